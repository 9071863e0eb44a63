"""An engine update (request 8) while files are inside the engine: the
staged wox_am scans archives on a slow share (hang_fs.py, each read
answered late), each archive holding the standard test file.

- Manual and scheduled scans, with one pool thread and two: a scan met by
  the update ends with the same infected count and the same detection
  events as the same scan met by nothing. The files inside scan control
  when the update comes finish on the old engine; those that begin after
  it take the new one.
- A scan held on a share whose read never answers does not hold the
  update: the new engine is in force at once, a configuration answers and
  another machine's scan ends complete, and SIGTERM ends the daemon with
  status 0.
"""

import os
import signal

import hang_fs
from e2e_support import manual_scan_vm_body, update_engine
from fuse_server import mount_for_test, skip_unless_mountable
from test_config_store import global_body
from test_hung_read import ANY_END, HELD, given_up, pool_body, scheduled_vm_body
from test_scan_truth import PASS, TEST_FILE, ScanTruthCase, zip_of
from wox_am_harness import PATIENCE, alive, wait_until

SANITIZED = os.environ.get("ZORB_E2E_LEAK_CHECK") == "1"

ARCHIVES = 3
SLOW_MS = 40  # per read of 128 KB at most: about a second per archive
RTSCAN = 0x319000
HUNG_SECONDS = 6


def two_scans_body(host="first"):
    """Two scan workers and two pool threads: the held scan keeps one of
    each, another machine's scan needs neither."""
    return global_body(host_name=host, nubra="false").replace(
        b"</AmGlobalConfig>",
        b'<ScanLimitationSetting multiThreadScan="1" multiThreadScanCount="2"/>'
        b'<ScanCacheSettings maxConcurrentScans="2"/></AmGlobalConfig>')


def slow_archive(i):
    """The test file first, then filler that takes the share a while to give."""
    filler = bytes((i * 7 + n) % 251 for n in range(256)) * (4096 * (2 + i))
    return zip_of([("t.com", TEST_FILE), ("filler.bin", filler)])


class Lines(ScanTruthCase):
    def lines(self, vm, prefixes):
        return [e["body"] for e in self.am.snapshot()
                if e["code"] == 1 and e["vm"].rstrip(b"\0") == vm and e["body"].startswith(prefixes)]


class ReloadInFlight(Lines):
    def setUp(self):
        skip_unless_mountable(self)
        super().setUp()
        self.use_hook(hold=0)

    def slow_share(self, name):
        """A share of its own for each scan: nothing of an earlier scan of
        the same files is taken for this one's."""
        mount = self.scratch.path(name)
        os.mkdir(mount)
        contents = {"a%d.zip" % i: slow_archive(i) for i in range(ARCHIVES)}
        fs = hang_fs.HangFs(mount, contents=contents, slow={name: SLOW_MS for name in contents})
        self.addCleanup(fs.close)
        return mount, fs

    def scan(self, c, seq, vm, scheduled, update):
        """One scan of the slow archives; its end line's code and counters,
        and its detections."""
        mount, fs = self.slow_share(vm.decode())
        body = scheduled_vm_body(mount) if scheduled else manual_scan_vm_body(mount, PASS)
        self.assertEqual(c.ask(2, seq=seq, body=body, vm=vm)[1], 0)
        self.assertEqual(c.ask(3 if scheduled else 4, seq=seq + 1, vm=vm)[1], 0)
        if update:
            # An archive is inside the engine when the update comes.
            wait_until(lambda: fs.slow_reads() > 0, "the scan to read an archive")
            update_engine(self, lambda: c.ask(8, seq=seq + 2)[1])
        line = wait_until(lambda: self.lines(vm, ANY_END), "the scan's end line")[0]
        fields = line.split(b"|")
        # Detections travel apart from the end line.
        wait_until(lambda: len(self.detections(vm)) >= int(fields[-1]), "the scan's detections", 30)
        found = sorted(os.path.basename(path) for path in self.detections(vm))
        return fields[0][2:], fields[5:], found

    def test_files_in_flight_at_an_engine_update_are_counted_and_told_as_without_it(self):
        c = self.start_daemon()
        seq, control = 10, {}
        rows = [(threads, scheduled, update) for threads, scheduled in ((1, False), (2, False), (2, True))
                for update in (False, True)]
        for threads, scheduled, update in rows:
            with self.subTest(threads=threads, scheduled=scheduled, update=update):
                self.assertEqual(c.ask(1, seq=seq, body=pool_body(threads))[1], 0)
                vm = b"vm-inflight-%d-%d-%d" % (threads, scheduled, update)
                end, counters, found = self.scan(c, seq + 1, vm, scheduled, update)
                seq += 5
                self.assertEqual(end, b"02", counters)
                if not update:
                    self.assertEqual(len(found), ARCHIVES, found)
                    control[(threads, scheduled)] = (counters, found)
                else:
                    self.assertEqual((counters, found), control[(threads, scheduled)])


class ReloadBehindADeadShare(Lines):
    def setUp(self):
        skip_unless_mountable(self)
        super().setUp()
        self.mount = self.scratch.path("hung")
        self.fs = mount_for_test(self, self.mount, lambda mount: hang_fs.HangFs(
            mount, {HELD: 4096, "b.com": 100}, held=[HELD]))
        self.use_hook(hold=0, shipped_args={RTSCAN: "rtscan_hung_call_seconds=%d" % HUNG_SECONDS})

    def test_an_engine_update_behind_a_dead_share_ends_and_scanning_goes_on(self):
        c = self.start_daemon()
        self.assertEqual(c.ask(1, seq=2, body=two_scans_body())[1], 0)
        self.assertEqual(c.ask(2, seq=3, body=scheduled_vm_body(self.mount), vm=b"vm-dead-e2e")[1], 0)
        self.assertEqual(c.ask(3, seq=4, vm=b"vm-dead-e2e")[1], 0)
        wait_until(lambda: self.fs.held_reads() > 0, "the scan to read the dead share")
        # The new engine serves beside the held scan: a configuration answers
        # and another machine's scan ends complete.
        update_engine(self, lambda: c.ask(8, seq=5)[1])
        self.assertEqual(c.ask(1, seq=6, body=two_scans_body("second"))[1], 0)
        other = self.scratch.path("other")
        os.mkdir(other)
        with open(os.path.join(other, "x.txt"), "w") as f:
            f.write("plain\n")
        self.assertEqual(c.ask(2, seq=7, body=manual_scan_vm_body(other, PASS), vm=b"vm-third-e2e")[1], 0)
        self.assertEqual(c.ask(4, seq=8, vm=b"vm-third-e2e")[1], 0)
        line = wait_until(lambda: self.lines(b"vm-third-e2e", ANY_END), "the third scan's end line")[0]
        self.assertRegex(line, rb"^9002\|", line)
        # Stopped once the held scan is given up (a stop while a read is held
        # and not yet given up waits for it within the exit countdown).
        self.scratch.wait_log(given_up(os.path.join(self.mount, HELD)), timeout=HUNG_SECONDS + 20)
        self.proc.send_signal(signal.SIGTERM)
        if SANITIZED:
            # The leak check at exit stops every thread, and one held in the
            # kernel stops only once the share answers: released first.
            self.fs.close()
        wait_until(lambda: not alive(self.proc.pid), "the daemon to end")
        self.fs.close()
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
