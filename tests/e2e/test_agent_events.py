"""Agent events of the staged wox_am, read by a listener on both event
sockets one directory above the daemon's working directory.

A reporting module (ZORB_AGENT_EVENT_SOURCE, playing module 0x600400) sends a
scan state, a quarantine limit, detections from several threads, a cloud
connection and a suspicious object when request 39 reaches it; see its
source for the exact list.
"""

import json
import os
import signal
import socket
import struct
import subprocess
import threading

from test_cmd_socket import Client
from wox_am_harness import PATIENCE, WOX_AM, DaemonTestCase, no_core_files, use_test_modules, wait_until

HEADER = struct.Struct("=III48sII")
GLOBAL = 0x80000000
SOURCE = os.environ.get("ZORB_AGENT_EVENT_SOURCE", "")
DETECTIONS = 100


def padded(vm):
    return vm.encode() + b"\0" * (48 - len(vm))


class Listener:
    """The agent's end of one event socket. hang_up_inside: on the first
    connection, read one header and that many body bytes, then close."""

    def __init__(self, path, name, hang_up_inside=None):
        self.name = name
        self.events = []
        self.lock = threading.Lock()
        self.hang_up_inside = hang_up_inside
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.stopping = False
        self.current = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.serve_connections(0)

    def accept(self):
        """The next connection; None after a timeout, False once the socket
        no longer listens."""
        try:
            return self.sock.accept()[0]
        except socket.timeout:
            return None
        except OSError:
            return False

    def serve_connections(self, number):
        """Serves each connection to its end, in turn, the first as number."""
        while not self.stopping:
            conn = self.accept()
            if conn is None:
                continue
            if conn is False or not self.read_to_end(conn, number):
                return
            number += 1

    def read_to_end(self, conn, number):
        with conn:
            conn.settimeout(PATIENCE)
            self.current = conn
            try:
                self.serve(conn, number)
            except OSError:
                return False
            finally:
                self.current = None
        return True

    def read_exactly(self, conn, n):
        data = bytearray()
        while len(data) < n:
            chunk = conn.recv(min(n - len(data), 1 << 20))
            if not chunk:
                return None
            data += chunk
        return bytes(data)

    def serve(self, conn, connection):
        while not self.stopping:
            raw = self.read_exactly(conn, HEADER.size)
            if raw is None:
                return
            version, seq, code, vm, length, flags = HEADER.unpack(raw)
            if self.hang_up_inside is not None and connection == 0:
                self.read_exactly(conn, self.hang_up_inside)
                return
            body = self.read_exactly(conn, length) if length else b""
            if body is None:
                return
            with self.lock:
                self.events.append(dict(socket=self.name, connection=connection, version=version, seq=seq,
                                        code=code, vm=vm, flags=flags, body=body))

    def snapshot(self):
        with self.lock:
            return list(self.events)

    def close(self):
        self.stopping = True
        conn = self.current
        if conn is not None:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.sock.close()
        self.thread.join(PATIENCE)


class AgentEvents(DaemonTestCase):
    def setUp(self):
        super().setUp()
        if not SOURCE:
            self.skipTest("the reporting module is not built")
        self.work = self.scratch.path("work")
        os.mkdir(self.work)
        self.proc = None
        self.out = open(self.scratch.path("stdout.txt"), "ab")
        self.addCleanup(self.out.close)
        self.addCleanup(self.kill)

    def listen(self, name, **kwargs):
        listener = Listener(self.scratch.path("event_socket_" + name), name, **kwargs)
        self.addCleanup(listener.close)
        return listener

    def start(self, args=""):
        use_test_modules(self, self.scratch, "zorb_evte2e", {0x600400: args}, mapping_dir=self.work, library=SOURCE)
        self.proc = subprocess.Popen([WOX_AM, "-n", "-d", self.work, "-g", self.scratch.dir], stdout=self.out,
                                     stderr=subprocess.STDOUT, preexec_fn=no_core_files)
        self.scratch.wait_log("Change ZORB state ready done")
        wait_until(self.accepts, "the command socket to accept")

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def accepts(self):
        try:
            Client(os.path.join(self.work, "am_cmd_socket")).close()
            return True
        except OSError:
            return False

    def ask(self, code, body=b""):
        client = Client(os.path.join(self.work, "am_cmd_socket"))
        try:
            return client.ask(code, body=body)
        finally:
            client.close()

    def wait_events(self, listeners, count):
        return wait_until(lambda: sum(len(l.snapshot()) for l in listeners) >= count and
                          [e for l in listeners for e in l.snapshot()], "%d agent events" % count)

    def assert_xml(self, body):
        path = self.scratch.path("event.xml")
        with open(path, "wb") as f:
            f.write(body)
        r = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr + body.decode(errors="replace"))

    def test_events_reach_the_agent_numbered_in_order_with_their_forms(self):
        am = self.listen("am")
        ac = self.listen("ac")
        self.start("big_ac=3000")
        self.assertEqual(self.ask(39)[1], 0)
        # Scan state, AC notice, quarantine, detections, cloud, suspicious.
        total = 1 + 1 + 1 + DETECTIONS + 1 + 1
        events = self.wait_events([am, ac], total)
        events.sort(key=lambda e: e["seq"])
        self.assertEqual([e["seq"] for e in events], list(range(total)))
        for e in events:
            self.assertEqual(e["version"], 1)
            self.assertEqual(len(e["vm"]), 48)

        by_code = {}
        for e in events:
            by_code.setdefault(e["code"], []).append(e)
        started = by_code[1][0]
        self.assertEqual((started["body"], started["vm"], started["flags"]), (b"9001|0|0", padded("vm-e2e"), 0))
        notice = by_code[7][0]
        self.assertEqual((notice["socket"], notice["vm"], len(notice["body"])), ("ac", padded("0"), 3000))
        texts = [e["body"] for e in by_code[1]]
        self.assertIn(b"9010|2|500|77|vm quarantine limit", texts)
        cloud = [e for e in by_code[1] if e["body"].startswith(b"9013|")]
        self.assertEqual(len(cloud), 1)
        self.assertEqual(cloud[0]["body"], b"9013|swiftor.e2e|Swiftor Server Connected")
        self.assertEqual((cloud[0]["flags"], cloud[0]["vm"]), (GLOBAL, b"\0" * 48))
        for e in by_code[1]:
            if e is not cloud[0]:
                self.assertEqual(e["flags"], 0)

        detections = by_code[2]
        self.assertEqual(len(detections), DETECTIONS)
        names = []
        for e in detections:
            self.assertEqual((e["socket"], e["vm"], e["flags"]), ("am", padded("vm-e2e"), 0))
            self.assert_xml(e["body"])
            names.append(e["body"].split(b'malwareName="', 1)[1].split(b'"', 1)[0])
        # The serial pool keeps the order in which they were reported.
        expected = [b"e2e-%d" % n for n in range(DETECTIONS)]
        expected[-1] += b"&lt;&amp;&quot;'&gt;"
        self.assertEqual(names, expected)

        suspicious = by_code[22][0]
        self.assertEqual(suspicious["vm"], padded("0000-0000-0000"))
        r = subprocess.run(["jq", "-e", ".infectedFilePath"], input=suspicious["body"], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), '/srv/e2e/sus"picious".sh')

    def test_a_listener_that_closes_inside_an_event_gets_it_whole_again(self):
        am = self.listen("am")
        ac = self.listen("ac", hang_up_inside=1000)
        self.start("big_ac=%d,detections=0" % (4 << 20))
        self.assertEqual(self.ask(39)[1], 0)
        notices = wait_until(lambda: ac.snapshot(), "the notice on a new connection")
        self.assertEqual(len(notices), 1)
        notice = notices[0]
        self.assertEqual(notice["connection"], 1)
        self.assertEqual(len(notice["body"]), 4 << 20)
        self.assertEqual(notice["body"][:26], b"abcdefghijklmnopqrstuvwxyz")
        # seq 0 went to the scan state on "am", 1 to the attempt cut short.
        self.assertEqual(notice["seq"], 2)
        self.scratch.wait_log("[AMEVENTIPC] evt_sync() write evt_body failed")
        self.wait_events([am], 3)

    def test_metrics_report_carries_pools_and_memory_of_the_daemon(self):
        self.start()
        seq, result, _, body = self.ask(22)
        self.assertEqual(result, 0)
        path = self.scratch.path("metrics.xml")
        with open(path, "wb") as f:
            f.write(body)
        r = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

        def attribute(element, name):
            r = subprocess.run(["xmllint", "--xpath", "string(//%s/@%s)" % (element, name), path],
                               capture_output=True, text=True)
            return int(r.stdout)

        self.assertEqual(attribute("ProcessStatus", "pid"), self.proc.pid)
        rss = attribute("ProcessStatus", "physicalMemSizeInKb")
        with open("/proc/%d/status" % self.proc.pid) as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        now = int(status["VmRSS"].split()[0])
        self.assertGreater(rss, 0)
        # The same source a moment apart: the same order of size.
        self.assertLess(abs(now - rss), max(now, rss))
        self.assertGreaterEqual(attribute("ProcessStatus", "virtualMemMaxSizeInKb"),
                                attribute("ProcessStatus", "virtualMemSizeInKb"))
        # Running mode 1: its two growable pools and the serial pool.
        self.assertEqual(attribute("ThreadPoolEvent", "mode"), 1)
        self.assertEqual(attribute("ThreadPoolEvent", "maxConcurrentEventCount"), 5000)
        self.assertGreaterEqual(attribute("singleThreadPool", "maxAllowedThreads"), 1)
        # The metadata inventory module fills its own block of the report.
        r = subprocess.run(["xmllint", "--xpath", "string(//MetaInv/@engineVersion)", path],
                           capture_output=True, text=True)
        self.assertEqual(r.stdout.strip(), "1.1.1037")
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
