"""A hung mount costs the files held in it, never the host's scanning: every
call the on-demand scan makes on the tree (the walk's opens, stats and
listings as well as the reads) is watched, with one bound and one cap for
the daemon. The staged wox_am, with its one full-scan worker and one scan
thread, scans trees on file systems made for the test (hang_fs.py) whose
chosen files answer no read, or whose chosen directory answers no lookup,
until the test's clean-up. The bound is a few seconds here (the module's
argument) so the rows are quick; every row ends with another machine's plain
scan, which must end within the bound plus its work.

- The same tree scanned again after its held file was given up ends, not
  complete, as the first scan did.
- A directory whose lookup never answers (a hard network mount whose server
  stopped answering) ends the scan not complete within the bound.
- A cancel of a scan whose walk is held in such a lookup ends it with its
  end line within the bound: the walk is given up, never joined.
- Past the cap of threads given up (a cap of 2, and the daemon's default of
  32), scans running at once whose files wait behind held threads end (not
  complete), a new scan is refused at its start with its own code, and once
  the reads return scans run again.
- A read held past the bound at the cap ends its scan not complete while
  other pool threads still serve (its thread stays held, its answer is
  dropped when it comes).
- A scan's end line is its last word: the test file, its read held past the
  bound and then released, is neither reported nor acted on for that scan
  (its thread was given up; the file was counted failed).
"""

import os

import hang_fs
from e2e_support import manual_scan_vm_body
from fuse_server import mount_for_test, skip_unless_mountable
from test_hung_read import ANY_END, HungRead, pool_body
from test_scan_truth import DELETE, TEST_FILE, ScanTruthCase
from wox_am_harness import wait_until

RTSCAN = 0x319000
BOUND = 2
# The plain scans' own work on a loaded machine, beyond the bound.
WORK = 30
CAP = 2
# The daemon's cap of threads given up when no module sets it.
DEFAULT_CAP = 32
RTSCAN_ARGS = {
    "test_past_the_cap_held_scans_end_and_a_new_scan_is_refused_with_its_own_code":
        "rtscan_hung_call_seconds=%d,rtscan_hung_threads_max=%d" % (BOUND, CAP),
    "test_a_read_held_at_the_cap_ends_its_scan_while_other_pool_threads_serve":
        "rtscan_hung_call_seconds=%d,rtscan_hung_threads_max=1" % BOUND,
    # The pool's threads meet the held reads eight at a time, each given up
    # at the bound: the shortest bound keeps 32 of them quick.
    "test_past_the_default_cap_held_scans_end_and_a_new_scan_is_refused_with_its_own_code":
        "rtscan_hung_call_seconds=1",
}
HELD, HELD_DIR = "a-held.com", "gone"
STUCK_VM, OTHER_VM = b"vm-hung-mount-e2e", b"vm-hung-mount-other"
CANCEL, MANUAL = 6, 4
# The start answer of a scan refused while the daemon's given-up threads are
# at their cap (ZORB_ODS_REFUSED_HELD).
REFUSED_HELD = -16


class HeldTreeCase(ScanTruthCase):
    """Rows on trees whose chosen calls never answer: the daemon's module
    arguments come from rtscan_args()."""
    # The request and end-line helpers of the hung-read rows.
    ask = HungRead.ask
    lines = HungRead.lines
    detections = ScanTruthCase.detections
    plain_tree = HungRead.plain_tree
    manual_scan = HungRead.manual_scan

    def rtscan_args(self):
        return RTSCAN_ARGS.get(self._testMethodName, "rtscan_hung_call_seconds=%d" % BOUND)

    def setUp(self):
        skip_unless_mountable(self)
        super().setUp()
        self.use_hook(hold=0, shipped_args={RTSCAN: self.rtscan_args()})

    def hang_fs(self, name, held=(HELD,), held_dirs=()):
        """A file system of its own: a held file (or none), a plain one and
        held directories."""
        mount = self.scratch.path(name)
        files = {"b.com": 100}
        files.update({h: 4096 for h in held})
        fs = mount_for_test(self, mount, lambda m: hang_fs.HangFs(m, files, held=list(held), held_dirs=held_dirs))
        return mount, fs

    def end_lines(self, vm, count, within):
        """The machine's first `count` end lines, which must come `within` seconds."""
        return wait_until(lambda: (lambda found: found if len(found) >= count else None)(self.lines(vm, ANY_END)),
                          "end line %d of %s" % (count, vm.decode()), timeout=within)

    def assert_not_complete(self, line):
        self.assertRegex(line, rb"^9003\|.*reason=11,", line)

    def other_scan_ends(self, seq, nth=1):
        """Another machine's scan of plain files (its nth) ends complete
        within the bound plus its work, all its files counted."""
        self.manual_scan(OTHER_VM, self.plain_tree("plain-%d" % seq, 5), seq)
        line = self.end_lines(OTHER_VM, nth, BOUND + WORK)[nth - 1]
        self.assertRegex(line, rb"^9002\|", line)
        self.assertEqual(line.split(b"|")[5], b"5", line)

    def scan_held_in_a_lookup(self):
        """The daemon, and a scan whose walk waits for a lookup that never answers."""
        mount, fs = self.hang_fs("hung", held=(), held_dirs=(HELD_DIR,))
        self.start_daemon()
        self.manual_scan(STUCK_VM, mount, 2)
        wait_until(lambda: fs.held_lookups() > 0, "the walk to look the directory up")


class HungMount(HeldTreeCase):
    def test_the_same_tree_scanned_again_ends_and_other_scans_go_on(self):
        mount, _ = self.hang_fs("hung")
        self.start_daemon()
        self.manual_scan(STUCK_VM, mount, 2)
        self.assert_not_complete(self.end_lines(STUCK_VM, 1, BOUND + WORK)[0])
        self.scratch.wait_log("no answer from a read of %s" % os.path.join(mount, HELD))
        # Again, with the first read still held: whatever call of the tree
        # now waits behind it is given up too.
        self.manual_scan(STUCK_VM, mount, 4)
        self.assert_not_complete(self.end_lines(STUCK_VM, 2, BOUND + WORK)[1])
        self.other_scan_ends(6)

    def test_a_directory_whose_lookup_never_answers_ends_the_scan_not_complete(self):
        self.scan_held_in_a_lookup()
        self.assert_not_complete(self.end_lines(STUCK_VM, 1, BOUND + WORK)[0])
        self.scratch.wait_log("no answer from the walk at")
        self.other_scan_ends(4)

    def test_a_cancel_of_a_walk_held_in_a_lookup_ends_with_its_end_line(self):
        self.scan_held_in_a_lookup()
        self.assertEqual(self.ask(CANCEL, 4, STUCK_VM), 0)
        # Ended by the cancel, or by the watch if the bound passed first;
        # either way within the bound, never by a join of the held walk.
        line = self.end_lines(STUCK_VM, 1, BOUND + WORK)[0]
        self.assertRegex(line, rb"^900[36]\|", line)
        self.other_scan_ends(6)

    def held_past_the_cap(self, cap, held, threads=1):
        """`held` scans running at once, each on a mount of its own with one
        held file, past a cap of `cap` threads given up: each ends not
        complete, a new scan is refused at its start with its own code, and
        once the reads return scans run again. `threads`: the scan pool's
        threads, which meet the held reads that many at a time."""
        mounts = [self.hang_fs("hung-%d" % i) for i in range(held)]
        self.start_daemon()
        # A full-scan worker for every held scan and the ones after them.
        at_once = pool_body(threads).replace(
            b"</AmGlobalConfig>", b'<ScanCacheSettings maxConcurrentScans="%d"/></AmGlobalConfig>' % (held + 2))
        self.assertEqual(self.ask(1, 2, body=at_once), 0)
        vms = [b"vm-hung-cap-%d" % i for i in range(held)]
        for i, (vm, (mount, _)) in enumerate(zip(vms, mounts)):
            self.manual_scan(vm, mount, 10 + 10 * i)
        # The pool's live threads meet the held reads: each is given up at
        # the bound, until the cap.
        given_up = 0
        while given_up < cap:
            given_up = wait_until(lambda: (lambda n: n if n > given_up else None)(
                self.scratch.count("no answer from a read of %s" % self.scratch.path("hung-"))),
                "held read %d of %d given up" % (given_up + 1, cap), timeout=BOUND + 1 + WORK)
        # Then each scan ends not complete: given up, or behind a pool whose
        # every thread is held with none more to give up.
        for vm in vms:
            self.assert_not_complete(self.end_lines(vm, 1, BOUND + 1 + WORK)[0])
        # A new scan is refused at its start with its own code.
        seq = 10 + 10 * held
        self.manual_scan(OTHER_VM, self.plain_tree("refused", 2), seq)
        line = self.end_lines(OTHER_VM, 1, WORK)[0]
        self.assertRegex(line, rb"^9008\|.*starting vm scan failed\(rc=%d," % REFUSED_HELD, line)
        self.scratch.wait_log("refused: %d scan threads are held" % cap)
        # Once the reads return, the threads are free again and scans run.
        for _, fs in mounts:
            fs.release()
        self.scratch.wait_log("late answer for %s" % self.scratch.path("hung-"), count=cap)
        self.manual_scan(b"vm-hung-cap-after", self.plain_tree("after", 5), seq + 10)
        line = self.end_lines(b"vm-hung-cap-after", 1, BOUND + WORK)[0]
        self.assertRegex(line, rb"^9002\|", line)

    def test_past_the_cap_held_scans_end_and_a_new_scan_is_refused_with_its_own_code(self):
        # One more held file than threads may be given up (RTSCAN_ARGS).
        self.held_past_the_cap(CAP, CAP + 1)

    def test_past_the_default_cap_held_scans_end_and_a_new_scan_is_refused_with_its_own_code(self):
        # Two more held files than the daemon gives threads up by default,
        # met eight at a time: one at a time they would take 32 bounds.
        self.held_past_the_cap(DEFAULT_CAP, DEFAULT_CAP + 2, threads=8)

    def test_a_read_held_at_the_cap_ends_its_scan_while_other_pool_threads_serve(self):
        # A cap of one thread given up and a pool of three: one held read is
        # given up, the other stays held at the cap while two pool threads
        # still serve. Its scan ends all the same, not complete.
        mounts = [self.hang_fs("hung-%d" % i) for i in range(2)]
        self.start_daemon()
        body = pool_body(3).replace(
            b"</AmGlobalConfig>", b'<ScanCacheSettings maxConcurrentScans="4"/></AmGlobalConfig>')
        self.assertEqual(self.ask(1, 2, body=body), 0)
        vms = [b"vm-hung-at-cap-%d" % i for i in range(len(mounts))]
        for i, (vm, (mount, _)) in enumerate(zip(vms, mounts)):
            self.manual_scan(vm, mount, 10 + 10 * i)
        for vm in vms:
            self.assert_not_complete(self.end_lines(vm, 1, 2 * BOUND + 1 + WORK)[0])
        self.scratch.wait_log("has not answered for")
        for _, fs in mounts:
            fs.release()
        self.scratch.wait_log("late answer for %s" % self.scratch.path("hung-"), count=2)

    def test_a_given_up_file_answering_late_is_neither_reported_nor_acted_on(self):
        # The test file, deleted when found, on a mount whose read of it is
        # held (served without the page cache, so the engine's read reaches
        # the server).
        mount = self.scratch.path("hung")
        fs = mount_for_test(self, mount, lambda m: hang_fs.HangFs(
            m, {"b.com": 100}, held=[HELD], contents={HELD: TEST_FILE}))
        held = os.path.join(mount, HELD)
        self.start_daemon()
        self.assertEqual(self.ask(2, 2, STUCK_VM, manual_scan_vm_body(mount, DELETE)), 0)
        self.assertEqual(self.ask(MANUAL, 3, STUCK_VM), 0)
        self.assert_not_complete(self.end_lines(STUCK_VM, 1, BOUND + WORK)[0])
        self.scratch.wait_log("no answer from a read of %s" % held)
        self.other_scan_ends(4)
        # The read answers now: its thread finds the test file, late.
        fs.release()
        self.scratch.wait_log("late answer for %s dropped" % held)
        # Findings travel in order ahead of later end lines: once this scan
        # has ended, any finding of the late thread would have come.
        self.manual_scan(b"vm-hung-mount-last", self.plain_tree("last", 1), 6)
        line = self.end_lines(b"vm-hung-mount-last", 1, WORK)[0]
        self.assertRegex(line, rb"^9002\|", line)
        # The mount serves removals: a delete taken now would show.
        with open(held, "rb") as f:
            self.assertEqual(f.read(), TEST_FILE, "the file is still there, unchanged")
        self.assertEqual(self.detections(STUCK_VM), [], "no finding after the scan's end line")
