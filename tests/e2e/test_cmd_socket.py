"""The command socket of the staged wox_am, driven as the agent drives it.

Copies of the test module play the modules that requests are relayed to; each
logs the event codes it receives and answers with a fixed number.
"""

import os
import socket
import struct
import threading
import time
import unittest

from wox_am_harness import PATIENCE, DaemonTestCase, Foreground, use_test_modules, wait_until

HEADER = struct.Struct("=III48sII")   # version, seq, code, vm_id, data_len, flags
REPLY = struct.Struct("=IiI")          # seq, result, len
HOST = b"0000-0000-0000"

# Module id -> the number its stand-in answers.
PLAYED = {0x232000: 7, 0x47d000: 0, 0x525800: 5, 0x596000: 9}
KNOWN = set(range(1, 21)) | set(range(22, 52))


def request(code, seq, body=b"", vm=HOST):
    return HEADER.pack(1, seq, code, vm, len(body), 0) + body


class Client:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        # Connect blocking: with a time-out set, a full backlog fails at once
        # with EAGAIN instead of waiting for the server to accept.
        self.sock.connect(path)
        self.sock.settimeout(PATIENCE)

    def send(self, data):
        self.sock.sendall(data)

    def read_exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("connection closed after %d of %d bytes" % (len(data), n))
            data += chunk
        return data

    def reply(self):
        seq, result, length = REPLY.unpack(self.read_exactly(REPLY.size))
        body = self.read_exactly(length) if result == 0 and length else b""
        return seq, result, length, body

    def ask(self, code, seq=1, body=b"", vm=HOST):
        self.send(request(code, seq, body, vm))
        return self.reply()

    def closed_by_server(self):
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


class Agent:
    """Asks as the agent does: a connection of its own for each request.
    The daemon closes a connection that brings no header within 3 s, so one
    kept across a wait of the test would meet a closed socket. Each
    connection ends with our close and then the daemon's, which comes once
    the daemon has given its slot back: requests in quick turn never find
    the previous one still counted against this process's share."""

    def __init__(self, path):
        self.path = path

    def ask(self, code, seq=1, body=b"", vm=HOST):
        c = Client(self.path)
        try:
            answer = c.ask(code, seq, body, vm)
            try:
                c.sock.shutdown(socket.SHUT_WR)
                c.closed_by_server()
            except OSError:
                pass  # the daemon is gone, and the slot with it
            return answer
        finally:
            c.close()


class CmdSocket(DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.calls = self.scratch.path("calls.log")
        use_test_modules(self, self.scratch, "zorb_cmde2e",
                         {module: "log=%s,answer=%d" % (self.calls, answer) for module, answer in PLAYED.items()})
        self.daemon = Foreground(self.scratch)
        self.addCleanup(self.daemon.kill)
        self.daemon.wait_ready()
        self.socket_path = self.scratch.path("am_cmd_socket")
        # The socket file appears at bind, a moment before the server listens.
        wait_until(self.accepts, "the command socket to accept")

    def accepts(self):
        try:
            Client(self.socket_path).close()
            return True
        except OSError:
            return False

    def client(self):
        c = Client(self.socket_path)
        self.addCleanup(c.close)
        return c

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.daemon.proc.pid))

    def received(self):
        try:
            with open(self.calls) as f:
                return f.read().split("\n")
        except OSError:
            return []

    def assert_serving(self):
        seq, result, length, _ = self.client().ask(52, seq=4242)
        self.assertEqual((seq, result, length), (4242, -1, 0))
        self.assertIsNone(self.daemon.proc.poll())

    def test_every_code(self):
        c = self.client()
        for code in list(range(0, 61)) + [0xFFFFFFFF]:
            if code == 33:
                continue  # stops the daemon; its own test
            seq, result, length, body = c.ask(code, seq=1000 + (code & 0xFFFF), body=struct.pack("=i", 1))
            self.assertEqual(seq, 1000 + (code & 0xFFFF))
            if code not in KNOWN:
                self.assertEqual((result, length), (-1, 0), code)
        self.assertEqual(os.stat(self.socket_path).st_mode & 0o777, 0o600)

    def test_bodies_orders_and_time_outs(self):
        c = self.client()
        body = bytes(i % 251 for i in range(10000))
        data = request(19, 1, body)
        for at in range(0, len(data), 1500):
            c.send(data[at:at + 1500])
            time.sleep(0.01)
        self.assertEqual(c.reply()[:2], (1, 0))
        c.send(request(52, 2) + request(0, 3) + request(21, 4))
        self.assertEqual([c.reply()[0] for _ in range(3)], [2, 3, 4])
        split = request(5, 5, b'{"batchID":"b","traceID":"t","action":1,"fileLists":[]}')
        for at in range(0, len(split), 5):
            c.send(split[at:at + 5])
            time.sleep(0.005)
        seq, result, length, report = c.reply()
        self.assertEqual((seq, result), (5, 0))
        self.assertEqual(len(report), length)
        # The on-access scan module runs but answers the synchronous manual scan with nothing.
        self.assertIn(b'"errorCode":255', report)
        idle = time.monotonic()
        self.assertTrue(c.closed_by_server())
        self.assertGreaterEqual(time.monotonic() - idle, 2.5)

    def test_relayed_requests_reach_their_modules(self):
        c = self.client()
        cases = [
            (4, b"", 0x232001, 7), (3, b"", 0x232001, 7), (6, b"", 0x232002, 7),
            (12, b"", 0x0ffffc06, 0), (17, b"q-1", 0x47d009, 0), (49, b"f.qtn", 0x47d011, 0),
            (26, b"rules", 0x525802, 5), (24, b"inv", 0x525801, 5), (42, b"", 0x596002, 9),
            (44, b"rs", 0x596004, 9),
        ]
        for code, body, event, answer in cases:
            # Only what this request made the modules receive: 3 and 4 send
            # the same event.
            seen = len(self.received())
            seq, result, _, _ = c.ask(code, seq=code, body=body, vm=b"vm-e2e")
            self.assertEqual((seq, result), (code, answer), code)
            self.assertIn("receive 0x%.08x" % event, "\n".join(self.received()[max(seen - 1, 0):]), hex(event))
        before = len(self.received())
        for body, vm in ((b"../../x", b"vm-e2e"), (b"..", b"vm-e2e"), (b"f.qtn", b"../..")):
            self.assertEqual(c.ask(49, body=body, vm=vm)[1], -1)
        self.assertEqual(len(self.received()), before)

    def test_malformed_input_leaves_the_daemon_serving(self):
        baseline = self.threads()
        garbage = self.client()
        garbage.send(os.urandom(68 * 3 + 5))
        wait_until(garbage.closed_by_server, "the garbage connection to close", 15)
        short = self.client()
        short.send(request(19, 1)[:40])
        short.sock.shutdown(socket.SHUT_WR)
        self.assertTrue(short.closed_by_server())
        liar = self.client()
        liar.send(request(19, 2)[:60] + struct.pack("=II", 100000, 0) + b"only this")
        liar.sock.shutdown(socket.SHUT_WR)
        self.assertTrue(liar.closed_by_server())
        huge = self.client()
        huge.send(request(19, 3)[:60] + struct.pack("=II", 0xFFFFFFF0, 0))
        self.assertTrue(huge.closed_by_server())

        many = []
        for _ in range(1000):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.socket_path)  # blocking: waits while the backlog is full
            many.append(s)
        for s in many:
            try:
                s.sendall(request(5, 9, b"{}"))
            except OSError:
                pass  # connections beyond the cap are closed at once
            s.close()  # gone before the reply is written
        self.assert_serving()
        wait_until(lambda: self.threads() <= baseline + 1, "connection threads to end", 30)
        self.assert_serving()

    def serves_new_connection(self):
        try:
            return self.client().ask(52, seq=99)[:2] == (99, -1)
        except (OSError, EOFError):
            return False

    def test_slow_peers_cannot_lock_the_agent_out(self):
        slow = [self.client() for _ in range(64)]
        for c in slow:
            try:
                c.send(request(19, 1, b"x" * 1000)[:HEADER.size + 1])
            except OSError:
                pass  # a connection still ending from start-up may hold a slot: this one was refused
        stop = threading.Event()

        def trickle():
            # A byte a second to each: every read makes progress.
            while not stop.wait(1.0):
                for c in slow:
                    try:
                        c.send(b"x")
                    except OSError:
                        pass

        feeder = threading.Thread(target=trickle)
        feeder.start()
        self.addCleanup(feeder.join)
        self.addCleanup(stop.set)
        # With every slot taken a new connection is told so, not just closed.
        refused = self.client()
        try:
            self.assertEqual(refused.reply()[:3], (0, -1, 0))
        except (OSError, EOFError):
            pass  # a slow peer's deadline may already have freed a slot
        # Their bodies' deadlines free the slots while they still trickle.
        wait_until(self.serves_new_connection, "a new connection to be served", 60)

    def peak_rss_kb(self):
        with open("/proc/%d/status" % self.daemon.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise AssertionError("no VmHWM")

    def test_large_machine_configuration_keeps_memory_bounded(self):
        items = 100000
        body = (b'<?xml version="1.0" encoding="UTF-8"?><AmSecurityConfig>' + b"<AntiMalware/>" * items +
                b"</AmSecurityConfig>")
        self.assertGreater(len(body), 1400000)
        before = self.peak_rss_kb()
        c = self.client()
        seq, result, length, _ = c.ask(2, seq=22, body=body)
        self.assertEqual(seq, 22)
        self.assertIn(result, (0, -1))  # handled or refused, never the daemon's end
        self.assert_serving()
        peak = self.peak_rss_kb()
        # A sanitizer build starts far heavier: there only the growth counts.
        limit = 100 * 1024 if before < 60 * 1024 else before + 100 * 1024
        self.assertLess(peak, limit, "peak RSS %d kB (before %d kB)" % (peak, before))

    def test_stop_request_refuses_later_requests_and_stops_the_daemon(self):
        other = self.client()
        self.assertEqual(other.ask(52, seq=1)[1], -1)
        seq, result, _, _ = self.client().ask(33, seq=33)
        self.assertEqual((seq, result), (33, 0))
        try:
            self.assertEqual(other.ask(4, seq=2)[:2], (2, -1))
            seq, result, _, report = other.ask(5, seq=3, body=b"{}")
            self.assertEqual((seq, result), (3, 0))
            self.assertIn(b'"errorCode":247', report)
        except (EOFError, ConnectionError):
            pass  # the daemon may already have closed it on its way out
        self.assertEqual(self.daemon.wait(), 0)
        self.assertIn("[CmdHandler] Stop IPC channel, ZORB is going to shutdown", self.scratch.log_text())


if __name__ == "__main__":
    unittest.main()
