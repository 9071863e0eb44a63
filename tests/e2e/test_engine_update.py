"""An engine update (request 8) switches scan control to a new engine
generation in place, as a pattern update does: nothing is reloaded, so work
in flight neither holds the update nor loses scanning. The staged wox_am,
driven as the agent drives it, with the daemon's hung-call bound at 2 s.

- A scan held on a share whose read never answers, then request 8: the new
  engine is in force at once; past the held read's give-up, two scans of
  another machine's tree holding the test file each end complete (9002)
  with its detection.
- The same with request 8 while a quarantine restore copies onto a share
  that answers each write late, a copy longer than the bound.
- Three large files on a share that answers each read late, each ending
  with the test file, two pool threads, request 8 while they are read:
  the scan ends complete with every file detected, and a configuration
  sent meanwhile answers within seconds.
- An open held on a dead share (a real-time provider's, played by a copy
  of the test module: its thread is no hung-call job's), a pattern set only
  the new engine reads, then request 8: a scan of a file only that set
  detects finds it; SIGTERM then ends the daemon with status 0 within its
  shutdown countdown, the held open left to the copies it is in.
"""

import os
import signal
import threading

import hang_fs
from e2e_support import manual_scan_vm_body, update_engine
from fuse_server import MountedFs, mount_for_test, skip_unless_mountable
from slow_disk import MEMORY_FS
from test_hung_read import ANY_END, HELD, HungRead, given_up, pool_body, scheduled_vm_body
from test_restore_progress import RestoreProgress
from test_reload_in_flight import Lines, two_scans_body
from test_engine_patterns import sealed_pattern
from test_resource_limits import am_global_body
from test_scan_truth import PASS, TEST_FILE
from wox_am_harness import PATIENCE, alive, wait_until

SANITIZED = os.environ.get("ZORB_E2E_LEAK_CHECK") == "1"
RTSCAN = 0x319000
PROVIDER = 0x600600
STATE_READY = 0x119016
BOUND = 2
WORK = 30  # a plain scan's end on a loaded machine, beyond the bound
ENGINE_UPDATE = 8
# A configuration's answer while files are inside the old engine: seconds,
# where a module reload held it at its door for a minute.
CONFIG_ANSWER_SECONDS = 15


class EngineUpdateCase(Lines):
    def update_engine(self, seq):
        """Request 8, answered 0; then the new engine in force."""
        update_engine(self, lambda: self.ask(ENGINE_UPDATE, seq), BOUND + WORK)

    ask = HungRead.ask

    def answer_within(self, seconds, code, seq, body):
        """The request's answer, which must come within seconds."""
        answer = {}
        asking = threading.Thread(target=lambda: answer.update(rc=self.ask(code, seq, body=body)))
        asking.start()
        self.addCleanup(asking.join)
        asking.join(seconds)
        self.assertIn("rc", answer, "request %d did not answer within %d s" % (code, seconds))
        return answer["rc"]

    def detected_scans(self, seq, count=2):
        """count scans, one after another, of another machine's tree with
        the test file: each ends complete with its detection."""
        for i in range(count):
            vm = b"vm-after-update-%d" % i
            tree = self.scratch.path("after%d" % i)
            os.mkdir(tree)
            with open(os.path.join(tree, "t.com"), "wb") as f:
                f.write(TEST_FILE)
            self.assertEqual(self.ask(2, seq + 2 * i, vm, manual_scan_vm_body(tree, PASS)), 0)
            self.assertEqual(self.ask(4, seq + 2 * i + 1, vm), 0)
            line = wait_until(lambda: self.lines(vm, ANY_END), "the end line of " + vm.decode(), BOUND + WORK)[0]
            self.assertRegex(line, rb"^9002\|", line)
            wait_until(lambda: self.detections(vm), "the detection of " + vm.decode(), WORK)
            self.assertEqual(self.detections(vm), [os.path.join(tree, "t.com").encode()])

    def sigterm_ends(self, share=None):
        """SIGTERM ends the daemon with status 0. A thread held in the
        share's read stays until the share answers: released once the
        daemon's main thread is gone, or before in the sanitized build,
        whose leak check at exit stops every thread."""
        self.proc.send_signal(signal.SIGTERM)
        if SANITIZED and share is not None:
            share.close()
        wait_until(lambda: not alive(self.proc.pid), "the daemon to end")
        if share is not None:
            share.close()
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)


class EngineUpdateBehindADeadShare(EngineUpdateCase):
    def setUp(self):
        skip_unless_mountable(self)
        super().setUp()
        self.mount = self.scratch.path("dead")
        self.fs = mount_for_test(self, self.mount, lambda mount: hang_fs.HangFs(mount, {HELD: 4096}, held=[HELD]))
        self.use_hook(hold=0, shipped_args={RTSCAN: "rtscan_hung_call_seconds=%d" % BOUND})

    def test_scans_after_an_update_behind_a_dead_share_end_complete_with_their_detection(self):
        self.start_daemon()
        self.assertEqual(self.ask(1, 2, body=two_scans_body()), 0)
        self.assertEqual(self.ask(2, 3, b"vm-dead-e2e", scheduled_vm_body(self.mount)), 0)
        self.assertEqual(self.ask(3, 4, b"vm-dead-e2e"), 0)
        wait_until(lambda: self.fs.held_reads() > 0, "the scan to read the dead share")
        self.update_engine(5)
        self.scratch.wait_log(given_up(os.path.join(self.mount, HELD)), timeout=BOUND + WORK)
        self.detected_scans(6)
        self.sigterm_ends(self.fs)


class EngineUpdateDuringASlowRestore(RestoreProgress, EngineUpdateCase):
    lines = EngineUpdateCase.lines
    ask = EngineUpdateCase.ask
    SIZE = 512 << 10
    WRITE_DELAY_MS = 300  # 8 steps of 64 KiB, each one or two writes: some 3 to 5 s, past the bound

    def test_scans_after_an_update_during_a_slow_restore_end_complete_with_their_detection(self):
        share = self.scratch.path("slow")
        mount_for_test(self, share, lambda m: MountedFs(m, MEMORY_FS, ["--write-delay-ms", str(self.WRITE_DELAY_MS)]))
        self.start_daemon()
        data = os.urandom(self.SIZE)
        target = os.path.join(share, "restored.bin")
        self.quarantine_item("Upd001", target, data)
        answer = {}
        restore = threading.Thread(target=lambda: answer.update(rc=self.ask(17, 2, body=b"Upd001")))
        restore.start()
        self.addCleanup(restore.join)
        wait_until(lambda: "rc" in answer or any(n.startswith(".brenx.") for n in os.listdir(share)),
                   "the copy to begin")
        self.assertNotIn("rc", answer, "the copy ended before the update")
        self.update_engine(3)
        self.assertNotIn("rc", answer, "the copy ended before the new engine served")
        wait_until(lambda: "rc" in answer, "the restore's answer", WORK + self.SIZE / 65536 * 2 * self.WRITE_DELAY_MS)
        self.assertEqual(answer["rc"], 0)
        with open(target, "rb") as f:
            self.assertTrue(f.read() == data, "the restored file differs")
        self.detected_scans(4)
        self.sigterm_ends()


class EngineUpdateOverBigFiles(EngineUpdateCase):
    """The files: a short one, so that a pool thread takes the next file
    while the update is under way, and two that the share gives slowly."""
    MIB = [1, 3, 10]
    SLOW_MS = 150  # per read of 128 KiB at most: the last file is read past the old reload's 7-s bound

    def setUp(self):
        skip_unless_mountable(self)
        super().setUp()
        self.use_hook(hold=0, shipped_args={RTSCAN: "rtscan_hung_call_seconds=%d" % BOUND})

    def test_files_read_across_an_update_are_all_detected_and_a_configuration_answers(self):
        mount = self.scratch.path("big")
        os.mkdir(mount)
        contents = {}
        for i, mib in enumerate(self.MIB):
            filler = bytes((i * 7 + n) % 251 for n in range(256)) * (4096 * mib)
            contents["f%d.bin" % i] = filler[:len(filler) - len(TEST_FILE)] + TEST_FILE
        fs = hang_fs.HangFs(mount, contents=contents, slow={name: self.SLOW_MS for name in contents})
        self.addCleanup(fs.close)
        self.start_daemon()
        self.assertEqual(self.ask(1, 2, body=pool_body(2)), 0)
        vm = b"vm-big-files-e2e"
        self.assertEqual(self.ask(2, 3, vm, manual_scan_vm_body(mount, PASS)), 0)
        self.assertEqual(self.ask(4, 4, vm), 0)
        wait_until(lambda: fs.slow_reads() > 0, "the scan to read a file")
        self.update_engine(5)
        self.assertEqual(self.answer_within(CONFIG_ANSWER_SECONDS, 1, 6, pool_body(2)), 0)
        line = wait_until(lambda: self.lines(vm, ANY_END), "the scan's end line")[0]
        fields = line.split(b"|")
        wait_until(lambda: len(self.detections(vm)) >= len(contents), "every file's detection", WORK)
        self.assertEqual(sorted(os.path.basename(p) for p in self.detections(vm)),
                         sorted(name.encode() for name in contents))
        self.assertEqual((fields[0], fields[-2:]), (b"9002", [b"3", b"3"]), line)
        self.sigterm_ends()


def real_time_vm_body(tree):
    """A machine configuration whose real-time scan covers tree at every
    hour of the week."""
    return ('<AmSecurityConfig><Schedules><Schedule id="1" hourOfWeek="%s"/></Schedules>'
            '<AntiMalwares><AntiMalware id="3" name="rt" scanDirList="4"/></AntiMalwares>'
            '<AntiMalwareAssignments><AntiMalwareAssignment antiMalwareId="3" antiMalwareType="0" '
            'antiMalwareRealTimeScheduleId="1"/></AntiMalwareAssignments>'
            '<ScanDirectoryLists><ScanDirectoryList id="4" items="%s"/></ScanDirectoryLists></AmSecurityConfig>'
            % ("1" * 168, tree)).encode()


class EngineUpdateBehindAHeldOpen(EngineUpdateCase):
    OPEN_VM = b"vm-open-e2e"
    SIGNATURE = "othersignature"

    def setUp(self):
        skip_unless_mountable(self)
        super().setUp()
        self.mount = self.scratch.path("dead")
        self.fs = mount_for_test(self, self.mount, lambda mount: hang_fs.HangFs(mount, {HELD: 4096}, held=[HELD]))
        self.requests = self.scratch.path("provider_requests")
        self.answers = self.scratch.path("provider_answers")
        provider = ("register=0x%x/1/1,provider_on=0x%x,provider_vm=%s,provider_requests=%s,provider_answers=%s"
                    % (STATE_READY, STATE_READY, self.OPEN_VM.decode(), self.requests, self.answers))
        self.use_hook(hold=0, shipped_args={RTSCAN: "rtscan_hung_call_seconds=%d" % BOUND}, more={PROVIDER: provider})

    def test_an_open_held_on_a_dead_share_holds_neither_the_update_nor_the_stop(self):
        self.start_daemon(extra=("-P", "1"))  # the host agent's platform, where providers send opens
        self.assertEqual(self.ask(1, 2, body=am_global_body(deferred=False)), 0)
        self.assertEqual(self.ask(2, 3, self.OPEN_VM, real_time_vm_body(self.scratch.dir)), 0)
        with open(self.requests, "a") as f:
            f.write(os.path.join(self.mount, HELD) + "\n")
        wait_until(lambda: self.fs.held_reads() > 0, "the open to read the dead share", WORK)
        with open(os.path.join(self.work, "brx$vpn.002"), "w") as f:
            f.write(sealed_pattern(100200, ["Other_sig 0 0 - %s" % self.SIGNATURE.encode().hex()]))
        self.update_engine(4)
        vm = b"vm-new-pattern"
        tree = self.scratch.path("new-pattern")
        os.mkdir(tree)
        dropper = os.path.join(tree, "dropper.bin")
        with open(dropper, "wb") as f:
            f.write(b"has %s inside" % self.SIGNATURE.encode())
        self.assertEqual(self.ask(2, 5, vm, manual_scan_vm_body(tree, PASS)), 0)
        self.assertEqual(self.ask(4, 6, vm), 0)
        line = wait_until(lambda: self.lines(vm, ANY_END), "the end line of the new pattern's scan", WORK)[0]
        self.assertRegex(line, rb"^9002\|", line)
        wait_until(lambda: self.detections(vm), "the new pattern's detection", WORK)
        self.assertEqual(self.detections(vm), [dropper.encode()])
        self.assertEqual(self.fs.held_reads(), 1, "the held open came back")
        self.sigterm_ends(self.fs)
