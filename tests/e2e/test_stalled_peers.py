"""The staged wox_am among peers that stall, drip or crowd it, on a full disk
and beside a pid file someone holds a read lock on: answers stay truthful
and every wait stays bounded.
"""

import fcntl
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import unittest

from test_agent_events import SOURCE
from test_cmd_socket import Agent, Client
from test_config_store import GLOBAL_EVENT, VERSION_FILE, VM_EVENT, global_body, vm_body
from wox_am_harness import (PATIENCE, PID_FILE, WOX_AM, DaemonTestCase, Foreground, WatchdogTestCase, no_core_files,
                            read_pid_file, use_test_modules, wait_until)

IS_ROOT = os.geteuid() == 0
SIOCINQ = 0x541B  # bytes waiting in a socket's receive queue


class AgentEnd:
    """The agent's end of one event socket that accepts and then either
    never reads (stall) or reads one byte every 10 ms (drip)."""

    def __init__(self, path, drip):
        self.drip = drip
        self.read = 0
        self.conns = []
        self.stopping = threading.Event()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.conns.append(conn)
            if self.drip:
                threading.Thread(target=self.drip_from, args=(conn,), daemon=True).start()

    def drip_from(self, conn):
        conn.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                if not conn.recv(1):
                    return
                self.read += 1
            except socket.timeout:
                continue
            except OSError:
                return
            self.stopping.wait(0.01)

    def waiting_bytes(self):
        total = 0
        for conn in list(self.conns):
            try:
                total += struct.unpack("i", fcntl.ioctl(conn.fileno(), SIOCINQ, b"\0" * 4))[0]
            except OSError:
                pass
        return total

    def close(self):
        self.stopping.set()
        self.sock.close()
        self.thread.join(PATIENCE)
        for conn in self.conns:
            conn.close()


class StalledAgent(DaemonTestCase):
    """SIGTERM while the command handler is inside an event the agent does
    not take: the stop is not cut short, every module stops and the daemon
    exits 0 before the exit timeout would end it with 1."""

    def setUp(self):
        super().setUp()
        if not SOURCE:
            self.skipTest("the reporting module is not built")
        self.work = self.scratch.path("work")
        os.mkdir(self.work)
        self.out = open(self.scratch.path("stdout.txt"), "ab")
        self.addCleanup(self.out.close)
        self.proc = None
        self.addCleanup(self.kill)

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def agent(self, name, drip):
        end = AgentEnd(self.scratch.path("event_socket_" + name), drip)
        self.addCleanup(end.close)
        return end

    def check_stop(self, drip):
        am = self.agent("am", drip)
        ac = self.agent("ac", drip)
        # A large application-control notice, then detections: far more
        # than the socket buffers hold.
        use_test_modules(self, self.scratch, "zorb_stalle2e", {0x600400: "big_ac=%d" % (8 << 20)},
                         mapping_dir=self.work, library=SOURCE)
        self.proc = subprocess.Popen([WOX_AM, "-n", "-d", self.work, "-g", self.scratch.dir], stdout=self.out,
                                     stderr=subprocess.STDOUT, preexec_fn=no_core_files)
        self.scratch.wait_log("Change ZORB state ready done")
        socket_path = os.path.join(self.work, "am_cmd_socket")
        wait_until(lambda: os.path.exists(socket_path), "the command socket")
        client = Client(socket_path)
        self.addCleanup(client.close)
        # Request 39 makes the reporting module send its events from the
        # request's thread; it stays inside the big notice.
        client.send(struct.pack("=III48sII", 1, 1, 39, b"0000-0000-0000", 0, 0))
        if drip:
            wait_until(lambda: ac.read >= 100, "the agent to drip-read the notice")
        else:
            wait_until(lambda: ac.waiting_bytes() > 0, "the notice to stall in the agent's socket")
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        log = self.scratch.log_text()
        self.assertNotIn("[MainExit] << main_exit", log)
        self.assertIn("[AMEVENTIPC] Could not send event - event_code: 7", log)
        self.assertIn("events not sent since start", log)
        self.assertIn("Unload module", log)
        self.assertIsNotNone(am)

    def test_stalled_agent(self):
        self.check_stop(drip=False)

    def test_dripping_agent(self):
        self.check_stop(drip=True)


@unittest.skipUnless(IS_ROOT, "mounting a small tmpfs needs root")
class FullStore(DaemonTestCase):
    """Requests 1 and 2 on a full disk answer -1: nothing is stored, no
    machine directory is left behind, and the configuration in force stays
    the one stored before."""

    def setUp(self):
        super().setUp()
        self.prep = self.scratch.path("prep")
        os.mkdir(self.prep)
        self.calls = self.scratch.path("calls.log")
        use_test_modules(self, self.scratch, "zorb_fulle2e",
                         {0x600400: "log=%s,register=0x11900d/1/0;0x11900e/1/0" % self.calls,
                          0x332000: "log=%s" % self.calls}, mapping_dir=self.prep)
        self.out = open(self.scratch.path("stdout.txt"), "ab")
        self.addCleanup(self.out.close)
        self.proc = None
        self.addCleanup(self.kill)

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def received(self, line):
        try:
            with open(self.calls) as f:
                return f.read().count(line)
        except OSError:
            return 0

    def test_requests_one_and_two_on_a_full_disk(self):
        # An older agent version: request 1 rewrites the file.
        with open(VERSION_FILE, "rb") as f:
            version = f.read()
        self.addCleanup(lambda: open(VERSION_FILE, "wb").write(version))
        with open(VERSION_FILE, "wb") as f:
            f.write(b"0.0.0-old\0")
        root = self.scratch.path("root")
        os.mkdir(root)
        # A private mount namespace: the small tmpfs ends with the daemon.
        script = ('mount -t tmpfs -o size=2m tmpfs "$1" || exit 99; mkdir "$1/work" && '
                  'cp "$2/feature_set_mapping.cfg" "$1/work/" || exit 98; '
                  'exec "$4" -n -d "$1/work" -g "$3"')
        self.proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                      root, self.prep, self.scratch.dir, WOX_AM],
                                     stdout=self.out, stderr=subprocess.STDOUT, preexec_fn=no_core_files)
        self.scratch.wait_log("Change ZORB state ready done")
        # The daemon's own view of its directory, across the namespaces.
        work = "/proc/%d/cwd" % self.proc.pid
        sock = os.path.join(work, "am_cmd_socket")
        wait_until(lambda: os.path.exists(sock), "the command socket")
        client = Agent(sock)
        self.assertEqual(client.ask(1, seq=1, body=global_body("kept"))[1], 0)
        self.assertEqual(client.ask(2, seq=2, body=vm_body("kept"), vm=b"vm-full")[1], 0)
        with open(VERSION_FILE, "rb") as f:
            self.assertNotEqual(f.read(), b"0.0.0-old\0")
        self.assertEqual(os.stat(VERSION_FILE).st_mode & 0o777, 0o644)  # others read it
        stored = {}
        for name in ("amgblcfg.xml", "../guests/vm-full/amvmcfg.xml"):
            with open(os.path.join(work, name), "rb") as f:
                stored[name] = f.read()
        applied = (self.received(GLOBAL_EVENT), self.received(VM_EVENT))

        try:
            with open(os.path.join(work, "../filler"), "wb") as f:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
        except OSError:
            pass  # the disk is full

        self.assertEqual(client.ask(1, seq=3, body=global_body("lost", nubra="false"))[1], -1)
        self.assertEqual(client.ask(2, seq=4, body=vm_body("lost"), vm=b"vm-full")[1], -1)
        # A machine first seen on the full disk: no directory stays behind
        # for each start to report as a machine without a configuration.
        self.assertEqual(client.ask(2, seq=5, body=vm_body("lost"), vm=b"vm-new")[1], -1)
        self.assertEqual(sorted(os.listdir(os.path.join(work, "../guests"))), ["vm-full"])
        for name, content in stored.items():
            with open(os.path.join(work, name), "rb") as f:
                self.assertEqual(f.read(), content, name)
        self.assertEqual((self.received(GLOBAL_EVENT), self.received(VM_EVENT)), applied)
        # The logger writes on its own thread, after the answers.
        self.scratch.wait_log("[AMCMDIPC] write am global cfg")
        self.scratch.wait_log("[AMCMDIPC] write am vm cfg")
        leftovers = [n for _, _, files in os.walk(os.path.join(work, "..")) for n in files if ".tmp." in n]
        self.assertEqual(leftovers, [])
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)


SLOW_PEERS = r"""
import socket, struct, sys, time
path, count = sys.argv[1], int(sys.argv[2])
header = struct.pack("=III48sII", 1, 9, 19, b"0000-0000-0000", 64 << 20, 0)
peers = [None] * count
ready = True
while True:
    for i in range(count):
        if peers[i] is None:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                s.sendall(header)
                peers[i] = s
            except OSError:
                continue
        try:
            peers[i].send(b"x")
        except OSError:
            peers[i].close()
            peers[i] = None
    if ready:
        print("ready", flush=True)
        ready = False
    time.sleep(2)
"""


class SlowPeers(DaemonTestCase):
    """64 connections of one local process that announce 64 MiB bodies and
    send a byte every 2 s, reconnecting when dropped: the agent's requests
    are still served."""

    def test_agent_is_served_beside_slow_peers(self):
        daemon = Foreground(self.scratch)
        self.addCleanup(daemon.kill)
        daemon.wait_ready()
        path = self.scratch.path("am_cmd_socket")
        wait_until(lambda: os.path.exists(path), "the command socket")
        peers = subprocess.Popen([sys.executable, "-c", SLOW_PEERS, path, "64"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (peers.kill(), peers.wait(), peers.stdout.close()))
        self.assertEqual(peers.stdout.readline().strip(), "ready")  # all 64 have connected once
        for seq in range(1, 31):
            client = Client(path)
            try:
                # An unknown code: answered -1, echoing seq, only when served.
                self.assertEqual(client.ask(52, seq=seq)[:2], (seq, -1))
            finally:
                client.close()
        # The peer met its share of the slots: the rest of it was refused.
        self.scratch.wait_log("[AMCMDIPC] too many connections")  # the logger writes apart
        self.assertEqual(daemon.stop(), 0)


class StalePidFile(WatchdogTestCase):
    """A stale pid file that another process holds a read lock on does not
    stop a start; the new file is the daemon's alone."""

    def test_read_locked_stale_pid_file(self):
        with open(PID_FILE, "w") as f:
            f.write("999999\n")
        os.chmod(PID_FILE, 0o644)
        holder = open(PID_FILE, "r")
        self.addCleanup(holder.close)
        fcntl.lockf(holder, fcntl.LOCK_SH | fcntl.LOCK_NB)  # a read lock (F_RDLCK)
        worker = self.start()
        self.assertEqual(read_pid_file(), self.monitor)
        self.assertEqual(os.stat(PID_FILE).st_mode & 0o777, 0o600)
        self.assertIn("is read-locked by another process, replace the file", self.scratch.log_text())
        os.kill(worker, signal.SIGTERM)
        self.wait_monitor_end()

if __name__ == "__main__":
    unittest.main()
