"""A file whose read never returns (a hung network or FUSE mount) holds no
command of the daemon: the staged wox_am, with its one full-scan worker,
scans a tree on a file system made for the test (hang_fs.py) whose first
file answers no read until the test's clean-up; everything checked here
happens while that read still hangs.

- A cancel (request 6) ends the stuck scan with its end line, whether it
  runs or waits for its pause (another machine's manual scan, request 4,
  pre-empts it).
- A pre-emption behind it does not hold the worker for ever: the pause
  fails at its bound, the stuck scan ends with reason 3, and the
  pre-empting scan starts; a cancel ends that one too.
- The held file costs its scan that file only: past the bound of one
  call, the file counts as failed, a log line names it and its pool thread
  is replaced, so another machine's scan, after the stuck one is
  cancelled, ends, with one pool thread or several each held so. Threads
  given up stay bounded: past the bound a new scan fails at its start, and
  once the read returns scans run again.
- An engine update (request 8) during it is in force at once, and again
  at the next one: the stuck scan keeps the engine it began on, and the
  daemon goes on taking requests. A SIGTERM after the update ends the
  daemon within its shutdown countdown.
- Beside it, a global configuration (request 1) answers and is in force,
  and another machine's manual scan runs to its end line on the new
  engine.
"""

import os
import signal

import hang_fs
from e2e_support import manual_scan_vm_body, update_engine
from fuse_server import mount_for_test, skip_unless_mountable
from test_config_store import global_body
from test_scan_truth import END_CODES, PASS, ScanTruthCase
from wox_am_harness import PATIENCE, alive, wait_until

STUCK_VM, OTHER_VM = b"vm-hung-read-e2e", b"vm-hung-other-e2e"
RTSCAN = 0x319000
FULL_SCAN = 0x232000
# Module arguments, by test: a pause bound of 3 s, with a held read given up
# well after it, so the pause meets a file still under way; a held read
# given up soon after the cancels that must come before it; or after one
# second with one thread to give up.
TEST_ARGS = {
    "test_a_pause_that_cannot_finish_fails_and_the_preempting_scan_runs":
        {FULL_SCAN: "pause_bound_seconds=3", RTSCAN: "rtscan_hung_call_seconds=8"},
    "test_after_a_cancel_another_machines_scan_ends_with_one_pool_thread": {RTSCAN: "rtscan_hung_call_seconds=8"},
    "test_after_cancels_another_machines_scan_ends_with_every_pool_thread_held":
        {RTSCAN: "rtscan_hung_call_seconds=8"},
    "test_threads_given_up_stay_bounded": {RTSCAN: "rtscan_hung_call_seconds=1,rtscan_hung_threads_max=1"},
}
SCHEDULED, MANUAL, CANCEL, STATUS, ENGINE_UPDATE = 3, 4, 6, 7, 8
HELD = "a-held.com"
LAST_DIR_REFERENCE = "[RTSCAN][%s][STACK]dir_fd refcnt is ZERO now"
CONFIGURED = "cmd_handler - am_set_global_config()"
# End lines of a scheduled scan (9200 + n) besides a manual one's (9000 + n).
ANY_END = END_CODES + tuple(b"92" + code[2:] for code in END_CODES)


def scheduled_vm_body(tree):
    """The machine's scheduled scan (assignment type 2) walks tree."""
    return manual_scan_vm_body(tree, PASS).replace(b'antiMalwareType="1"', b'antiMalwareType="2"')


def pool_body(threads):
    """A global configuration with a scan pool of threads (1: the default)."""
    limits = ('<ScanLimitationSetting multiThreadScan="true" multiThreadScanCount="%d"/>' % threads
              if threads > 1 else "")
    return global_body(nubra="false").replace(b"</AmGlobalConfig>", limits.encode() + b"</AmGlobalConfig>")


def given_up(path):
    return "no answer from a read of %s" % path


class HungRead(ScanTruthCase):
    def setUp(self):
        skip_unless_mountable(self)
        super().setUp()
        self.mount = self.scratch.path("hung")
        # Closed before the daemon is killed (clean-ups run last first): the
        # connection is aborted, so nothing stays hung.
        self.fs = mount_for_test(self, self.mount,
                                 lambda mount: hang_fs.HangFs(mount, {HELD: 4096, "b.com": 100, "c.com": 100},
                                                              held=[HELD]))
        self.use_hook(hold=0, shipped_args=TEST_ARGS.get(self._testMethodName))

    def hang_fs(self, name):
        """One more file system of its own, with one held file and one plain."""
        mount = self.scratch.path(name)
        os.mkdir(mount)
        fs = hang_fs.HangFs(mount, {HELD: 4096, "b.com": 100}, held=[HELD])
        self.addCleanup(fs.close)
        return mount, fs

    def ask(self, code, seq, vm=None, body=None):
        """One request on a connection of its own, as the agent asks after a wait."""
        args = {"seq": seq}
        if vm is not None:
            args["vm"] = vm
        if body is not None:
            args["body"] = body
        return self.client().ask(code, **args)[1]

    def lines(self, vm, prefixes):
        return [e["body"] for e in self.am.snapshot()
                if e["code"] == 1 and e["vm"].rstrip(b"\0") == vm and e["body"].startswith(prefixes)]

    def start_stuck_scan(self, extra=()):
        """The daemon, and the machine's scheduled scan stuck on the held file."""
        self.start_daemon(extra=extra)
        self.assertEqual(self.ask(2, 2, STUCK_VM, scheduled_vm_body(self.mount)), 0)
        self.assertEqual(self.ask(SCHEDULED, 3, STUCK_VM), 0)
        wait_until(lambda: self.fs.held_reads() > 0, "the scan to read the held file")

    def preempt(self):
        """Another machine's manual scan, which pre-empts the stuck one."""
        other = self.scratch.path("other")
        os.mkdir(other)
        with open(os.path.join(other, "x.txt"), "w") as f:
            f.write("plain\n")
        self.assertEqual(self.ask(2, 4, OTHER_VM, manual_scan_vm_body(other, PASS)), 0)
        self.assertEqual(self.ask(MANUAL, 5, OTHER_VM), 0)
        self.scratch.wait_log("preempt_task(%s) done" % STUCK_VM.decode())

    def end_line(self, vm):
        return wait_until(lambda: self.lines(vm, ANY_END), "the end line of " + vm.decode())[0]

    def plain_tree(self, name, count):
        tree = self.scratch.path(name)
        os.mkdir(tree)
        for i in range(count):
            with open(os.path.join(tree, "p%d.txt" % i), "w") as f:
                f.write("plain\n")
        return tree

    def manual_scan(self, vm, tree, seq):
        self.assertEqual(self.ask(2, seq, vm, manual_scan_vm_body(tree, PASS)), 0)
        self.assertEqual(self.ask(MANUAL, seq + 1, vm), 0)

    def started(self, vm):
        wait_until(lambda: self.lines(vm, (b"9001|", b"9201|")), "the start line of " + vm.decode())

    def cancel_ends(self, vm, seq):
        self.assertEqual(self.ask(CANCEL, seq, vm), 0)
        line = self.end_line(vm)
        self.assertRegex(line, rb"^9[02]06\|", line)

    def test_a_cancel_ends_the_running_stuck_scan(self):
        self.start_stuck_scan()
        self.cancel_ends(STUCK_VM, 6)

    def test_a_cancel_ends_the_stuck_scan_waiting_for_its_pause(self):
        # -v 7: the on-demand scan module's level-6 line for the pause it is asked.
        self.start_stuck_scan(extra=["-v", "7"])
        self.preempt()
        self.scratch.wait_log(">>Receive event: ZORB_EVENT_RTSCAN_PAUSE_ODS")
        self.cancel_ends(STUCK_VM, 6)
        # The worker is free: the pre-empting scan starts.
        self.started(OTHER_VM)

    def test_a_pause_that_cannot_finish_fails_and_the_preempting_scan_runs(self):
        # The held read is given up only after the pause's bound, so the
        # pause meets a file still under way (TEST_ARGS).
        self.start_stuck_scan()
        self.preempt()
        # The pause gives up at its bound: the stuck scan ends with reason 3
        # (its pause failed) rather than wait for the file, and the worker
        # takes the pre-empting scan.
        line = self.end_line(STUCK_VM)
        self.assertRegex(line, rb"^9003\|.*reason=3,", line)
        self.started(OTHER_VM)
        # Its file waits behind the held one in the scan pool until the held
        # file is given up at its bound; then it is scanned and the scan
        # ends complete.
        line = self.end_line(OTHER_VM)
        self.assertRegex(line, rb"^9002\|", line)
        self.scratch.wait_log(given_up(os.path.join(self.mount, HELD)))

    def other_scans_run_after_cancels(self, threads):
        """As many stuck scans as pool threads, each on a mount of its own and
        each cancelled while its read hangs; then another machine's scan of
        plain files. Each read is given up some seconds after it starts
        (TEST_ARGS), well after its cancel."""
        self.start_daemon()
        self.assertEqual(self.ask(1, 2, body=pool_body(threads)), 0)
        held = []
        for i in range(threads):
            vm = b"vm-hung-%d" % i
            mount, fs = self.hang_fs("hung-%d" % i)
            self.manual_scan(vm, mount, 10 + 10 * i)
            wait_until(lambda: fs.held_reads() > 0, "the scan to read the held file")
            self.cancel_ends(vm, 12 + 10 * i)
            held.append(os.path.join(mount, HELD))
        # Every pool thread is held; the other scan still ends complete, with
        # its files counted.
        self.manual_scan(OTHER_VM, self.plain_tree("plain", 5), 90)
        line = self.end_line(OTHER_VM)
        self.assertRegex(line, rb"^9002\|", line)
        self.assertEqual(line.split(b"|")[5], b"5", line)
        # Each held file is named as given up.
        for path in held:
            self.scratch.wait_log(given_up(path))

    def test_after_a_cancel_another_machines_scan_ends_with_one_pool_thread(self):
        self.other_scans_run_after_cancels(1)

    def test_after_cancels_another_machines_scan_ends_with_every_pool_thread_held(self):
        self.other_scans_run_after_cancels(3)

    def test_threads_given_up_stay_bounded(self):
        # One thread may be given up, after one second of a read (TEST_ARGS).
        # -v 8: the level-7 line of the last reference to a scan's directory.
        self.start_daemon(extra=["-v", "8"])
        self.manual_scan(STUCK_VM, self.mount, 2)
        # The held file is given up: the scan ends by itself with its three
        # files, not complete but as one whose files went unanswered.
        line = self.end_line(STUCK_VM)
        self.assertRegex(line, rb"^9003\|.*reason=11,", line)
        self.assertEqual(line.split(b"|")[5], b"3", line)
        self.scratch.wait_log(given_up(os.path.join(self.mount, HELD)))
        # At the bound of threads given up, a new scan fails at its start
        # instead of waiting for ever.
        self.manual_scan(OTHER_VM, self.plain_tree("plain", 2), 4)
        line = self.end_line(OTHER_VM)
        self.assertRegex(line, rb"^9008\|.*starting vm scan failed", line)
        self.scratch.wait_log("scan threads are held by reads that never returned")
        # Once the read returns, its late answer is dropped, the thread is
        # free again and scans run. The held file's pool thread holds the
        # last reference to the scanned directory and lets it go after its
        # answer is settled, in the same thread, whether it was dropped or
        # (wrongly) counted: once that line is in the log, so is the drop.
        self.assertNotIn(LAST_DIR_REFERENCE % STUCK_VM.decode(), self.scratch.log_text())
        self.fs.release()
        self.scratch.wait_log(LAST_DIR_REFERENCE % STUCK_VM.decode())
        self.assertTrue("late answer for %s dropped" % os.path.join(self.mount, HELD) in self.scratch.log_text(),
                        "the late answer was not dropped")
        self.manual_scan(b"vm-after-e2e", self.plain_tree("after", 2), 6)
        line = self.end_line(b"vm-after-e2e")
        self.assertRegex(line, rb"^9002\|", line)

    def update_engine(self, seq):
        update_engine(self, lambda: self.ask(ENGINE_UPDATE, seq))

    def test_an_engine_update_during_it_is_in_force_at_once(self):
        self.start_stuck_scan()
        self.update_engine(4)
        self.update_engine(5)
        self.assertEqual(self.ask(STATUS, 6, STUCK_VM), 0)
        self.assertEqual(self.lines(STUCK_VM, END_CODES), [], "the stuck scan ended under the update")

    def test_a_configuration_and_another_machines_scan_go_on_behind_the_waiting_update(self):
        self.start_stuck_scan()
        # Two scan workers and two pool threads: the stuck scan keeps one of
        # each, and the other machine's scan needs neither of them.
        two = global_body(nubra="false").replace(
            b"</AmGlobalConfig>",
            b'<ScanLimitationSetting maxFileScanSize="64" multiThreadScan="1" multiThreadScanCount="2"/>'
            b'<ScanCacheSettings maxConcurrentScans="2"/></AmGlobalConfig>')
        self.assertEqual(self.ask(1, 4, body=two), 0)
        self.update_engine(5)
        configured = self.scratch.count(CONFIGURED)
        self.assertEqual(self.ask(1, 6, body=two.replace(b'hostName="first"', b'hostName="second"')), 0)
        # Logged before the answer, written by the asynchronous logger some
        # time after it.
        self.scratch.wait_log(CONFIGURED, configured + 1)
        other = self.scratch.path("other")
        os.mkdir(other)
        for name in ("x.txt", "y.txt"):
            with open(os.path.join(other, name), "w") as f:
                f.write("plain\n")
        self.assertEqual(self.ask(2, 7, OTHER_VM, manual_scan_vm_body(other, PASS)), 0)
        self.assertEqual(self.ask(MANUAL, 8, OTHER_VM), 0)
        line = self.end_line(OTHER_VM)
        self.assertRegex(line, rb"^9002\|", line)

    def test_a_sigterm_after_an_engine_update_during_it_ends_the_daemon(self):
        self.start_stuck_scan()
        self.update_engine(4)
        self.proc.send_signal(signal.SIGTERM)
        # Ended in order, or cut off by its shutdown countdown. A thread
        # inside the hung read of a FUSE file cannot be ended by anything
        # but the read's end (the kernel waits for the file system's
        # answer), so the process is gone for good only once the test aborts
        # the connection; until then every other thread has ended.
        wait_until(lambda: not alive(self.proc.pid), "the daemon to end")
        self.fs.close()
        self.assertIn(self.proc.wait(timeout=PATIENCE), (0, 1))
