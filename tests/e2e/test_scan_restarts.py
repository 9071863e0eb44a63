"""Scans a worker's end leaves behind are told, through the staged wox_am
under its watchdog, driven as the agent drives it (command socket, listener
on "event_socket_am").

With one scan worker, one machine's manual scan is held inside its first
file (the test module of the scan tests holds the per-file scan request) and
a second machine's scan waits in the queue behind it. Then the worker ends:

- killed by SIGSEGV: the watchdog starts a new worker, which tells both
  scans ended, terminated because the worker was lost (reason 14), and the
  status request then shows no scan;
- told a new thread-pool mode (request 1), on which it stops so that the
  watchdog starts it again: both scans end terminated by the daemon's stop
  (reason 13, rc 3, the restart reason of a thread-pool change), never with
  the cancel's line (9006) that no agent asked for.

Each scan gets exactly one end line, whatever the restarts after it.

A scan leaves the journal only once the agent has taken its end line. An
agent that stops reading (its socket full of a few hundred detections with
long names; the event deadline cut to a second) leaves the end line counted
not sent; then the worker is killed by SIGSEGV, or the daemon stops on
SIGTERM and starts again: once the agent reads again, it has one end line
for that scan, the terminated one (reason 14). With no agent listening when
a new worker tells what a crash left, the lines are told again once it
listens.
"""

import os
import re
import signal

from e2e_support import manual_scan_vm_body
from test_config_store import global_body
from test_agent_events import Listener
from test_event_order import HeldListener
from test_scan_truth import PASS, ScanTruthCase
from wox_am_harness import PATIENCE, alive, parent_of, read_daemon_pid_file, run, wait_until

RUNNING = b"vm-restart-running"
QUEUED = b"vm-restart-queued"
LATER = b"vm-restart-later"  # scanned after the restart
READY = "Change ZORB state ready done"
# The end reasons of a scan that a worker's end left behind.
WORKER_LOST = b"vm scan terminated(reason=14,rc=0,task_alive=0)"
POOL_MODE_RESTART = b"vm scan terminated(reason=13,rc=3,task_alive=0)"
UNREAD = b"vm-restart-unread"
CMD_HANDLER = 0x132000
# Detections of files with long names: this many fill the agent's socket.
UNREAD_FILES = 300


class RestartsCase(ScanTruthCase):
    """The daemon under its watchdog and the agent's side; the tests are in
    the classes below it."""

    def tearDown(self):
        monitor = getattr(self, "monitor", None)
        if monitor and alive(monitor):
            os.kill(monitor, signal.SIGTERM)
            wait_until(lambda: not alive(monitor), "the watchdog to end")

    def worker(self, previous=None):
        """The watchdog's live worker (not `previous`) once it has started."""
        def found():
            workers = [p for p in os.listdir("/proc") if p.isdigit() and parent_of(int(p)) == self.monitor
                       and int(p) != previous and alive(int(p))]
            return int(workers[0]) if len(workers) == 1 else None
        return wait_until(found, "the watchdog's worker")

    def start_watched(self):
        """The daemon under its watchdog, configured with one scan worker;
        the agent's client and the worker's pid."""
        starts = self.scratch.count(READY) + 1
        r = run(["-d", self.work, "-g", self.scratch.dir])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.monitor = wait_until(read_daemon_pid_file, "the pid file to name the daemon")
        self.scratch.wait_log(READY, starts)
        wait_until(self.accepts, "the command socket to accept")
        c = self.client()
        self.assertEqual(c.ask(1, seq=1, body=global_body(nubra="false"))[1], 0)
        return c, self.worker()

    def started(self, vm):
        return [e for e in self.am.snapshot()
                if e["code"] == 1 and e["vm"].rstrip(b"\0") == vm and e["body"].startswith(b"9001|")]

    def hold_one_and_queue_one(self):
        """RUNNING's scan held in its first file, QUEUED's waiting behind it."""
        self.use_hook(hold=1)
        root, _ = self.tree([b"c%d.com" % i for i in range(3)])
        c, worker = self.start_watched()
        for seq, vm in enumerate((RUNNING, QUEUED, LATER), start=2):
            self.assertEqual(c.ask(2, seq=seq, body=manual_scan_vm_body(root, PASS), vm=vm)[1], 0)
        self.assertEqual(c.ask(4, seq=5, vm=RUNNING)[1], 0)
        wait_until(lambda: os.path.exists(self.reached), "the first file to be held")
        wait_until(lambda: self.started(RUNNING), "the running scan's start line")
        self.assertEqual(c.ask(4, seq=6, vm=QUEUED)[1], 0)
        return c, worker

    def journal_ids(self):
        """The machines the journal of scans under way names."""
        with open(os.path.join(self.work, "wox_am.scans"), "rb") as f:
            lines = f.read().splitlines()
        return [bytes.fromhex(line.split(b" ")[2].decode()) for line in lines[1:]]

    def assertOneEnd(self, vm, text, wait=True):
        lines = self.wait_end(vm) if wait else self.end_lines(vm)
        self.assertEqual(len(lines), 1, self.am.snapshot())
        self.assertTrue(lines[0].startswith(b"9003|"), lines[0])
        self.assertTrue(lines[0].endswith(text), lines[0])


class ScanRestarts(RestartsCase):
    def test_a_crash_ends_the_running_and_the_queued_scan_terminated_after_the_restart(self):
        c, worker = self.hold_one_and_queue_one()
        self.assertFalse(self.started(QUEUED))
        os.kill(worker, signal.SIGSEGV)
        worker = self.worker(previous=worker)
        self.scratch.wait_log(READY, 2)
        wait_until(self.accepts, "the command socket to accept")
        # The new worker tells what the old one left before it takes a
        # scan: a scan started now has its start line after those lines.
        self.assertEqual(c.ask(4, seq=7, vm=LATER)[1], 0)
        wait_until(lambda: self.started(LATER), "the later scan's start line")
        for vm in (RUNNING, QUEUED):
            self.assertOneEnd(vm, WORKER_LOST, wait=False)
        for seq, vm in enumerate((RUNNING, QUEUED), start=8):
            seq, result, _, body = c.ask(7, seq=seq, vm=vm)
            self.assertEqual(result, 0)
            self.assertIn(b'scanStatus="4"', body)
        # Told once: neither a stop nor a further start tells them again.
        os.kill(self.monitor, signal.SIGTERM)
        wait_until(lambda: not alive(self.monitor), "the watchdog to end")
        self.assertEqual(self.scratch.count(READY), 2)
        for vm in (RUNNING, QUEUED):
            self.assertEqual(len(self.end_lines(vm)), 1, self.am.snapshot())

    def test_scans_a_crash_left_are_told_once_the_agent_listens_again(self):
        # The agent is gone when the worker dies (a host that lost power
        # starts the daemon before the agent): the new worker's lines find no
        # listener, and must still reach the agent once it listens again.
        c, worker = self.hold_one_and_queue_one()
        self.am.close()
        os.unlink(self.scratch.path("event_socket_am"))
        os.kill(worker, signal.SIGSEGV)
        self.worker(previous=worker)
        self.scratch.wait_log(READY, 2)
        self.scratch.wait_log("was under way when the worker ended: told terminated", 2)
        # Not taken: the journal still names them.
        self.assertEqual(sorted(self.journal_ids()), sorted((RUNNING, QUEUED)))
        self.am = Listener(self.scratch.path("event_socket_am"), "am")
        self.addCleanup(self.am.close)
        for vm in (RUNNING, QUEUED):
            self.assertOneEnd(vm, WORKER_LOST)

    def test_a_thread_pool_mode_change_ends_the_scans_terminated_not_cancelled(self):
        c, worker = self.hold_one_and_queue_one()
        changed = global_body(nubra="false").replace(b"<AmGlobalConfig ", b'<AmGlobalConfig threadPoolMode="2" ', 1)
        try:
            c.ask(1, seq=7, body=changed)
        except OSError:
            pass  # the worker may stop before it answers
        self.worker(previous=worker)
        self.scratch.wait_log(READY, 2)
        self.scratch.wait_log("[DAEMON] Restart child process due to Change Thread Pool detected")
        for vm in (RUNNING, QUEUED):
            self.assertOneEnd(vm, POOL_MODE_RESTART)
        os.kill(self.monitor, signal.SIGTERM)
        wait_until(lambda: not alive(self.monitor), "the watchdog to end")
        for vm in (RUNNING, QUEUED):
            self.assertEqual(len(self.end_lines(vm)), 1, self.am.snapshot())


class UntoldEnds(RestartsCase):
    """The agent's listener holds what it accepts unread until `reading`."""

    def setUp(self):
        super().setUp()
        self.am.close()
        os.unlink(self.scratch.path("event_socket_am"))
        self.am = HeldListener(self.scratch.path("event_socket_am"), "am")
        self.addCleanup(self.am.close)

    def end_unread(self):
        """UNREAD's scan ended, its end line counted not sent: the agent
        stopped reading before it."""
        self.use_hook(hold=0, shipped_args={CMD_HANDLER: "event_deadline_seconds=1"})
        root, _ = self.tree([b"n" * 200 + b"%04d.com" % i for i in range(UNREAD_FILES)])
        c, worker = self.start_watched()
        self.assertEqual(c.ask(2, seq=2, body=manual_scan_vm_body(root, PASS), vm=UNREAD)[1], 0)
        self.assertEqual(c.ask(4, seq=3, vm=UNREAD)[1], 0)
        self.scratch.wait_log("woxam_agentEvent (%s, 9002|" % UNREAD.decode(), timeout=PATIENCE * 4)
        not_sent = "Could not send event - event_code: 1, seq: \\d+, uuid: %s" % UNREAD.decode()
        wait_until(lambda: re.search(not_sent, self.scratch.log_text()), "the end line counted not sent")
        return worker

    def assertToldOnceTheAgentReads(self):
        # Told at the new start from the journal, which still names it.
        told = r"the scan of %s \(profile \d+, scan type \d+\) was under way when the worker ended" % UNREAD.decode()
        self.assertTrue(re.search(told, self.scratch.log_text()), "the journal no longer names the scan")
        self.am.reading.set()
        self.assertOneEnd(UNREAD, WORKER_LOST)
        os.kill(self.monitor, signal.SIGTERM)
        wait_until(lambda: not alive(self.monitor), "the watchdog to end")
        self.assertEqual(len(self.end_lines(UNREAD)), 1, self.am.snapshot())

    def test_a_crash_after_the_agent_stopped_reading_tells_the_scan_once_it_reads_again(self):
        worker = self.end_unread()
        os.kill(worker, signal.SIGSEGV)
        self.worker(previous=worker)
        self.scratch.wait_log(READY, 2)
        self.assertToldOnceTheAgentReads()

    def test_a_stop_after_the_agent_stopped_reading_tells_the_scan_at_the_next_start(self):
        self.end_unread()
        os.kill(self.monitor, signal.SIGTERM)
        wait_until(lambda: not alive(self.monitor), "the watchdog to end")
        self.start_watched()
        self.assertToldOnceTheAgentReads()
