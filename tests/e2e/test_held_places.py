"""A dead place costs one thread, once; a cancel of a walk held there ends
in seconds. The staged wox_am scans a tree (hang_fs.py) whose directory
answers no lookup until the test's clean-up; every row ends with another
machine's plain scan, which must end.

- The same held tree scanned one more time than the cap of threads given
  up: each scan ends not complete (reason 11), the other machine's scan after
  each ends complete, and the daemon's threads grow by at most one for the
  place: once its lookup is given up, later walks count what lies under it as
  failed without a call of their own.
- A cancel of a walk held in such a lookup ends its scan with its end line
  within seconds, at a bound of ten minutes: the walk is given up at the
  cancel, never waited for to the bound.
"""

import os

from fuse_server import skip_unless_mountable
from test_hung_mount import BOUND, HELD_DIR, OTHER_VM, STUCK_VM, WORK, HungMount
from test_scan_truth import ScanTruthCase

RTSCAN = 0x319000
CAP = 3
# Far beyond any wait of the rows: the cancel's end cannot come from it.
LONG_BOUND = 600
# An end line "within seconds" of its cancel.
CANCEL_ENDS_WITHIN = 5
CANCEL = 6


class HeldPlaces(ScanTruthCase):
    # The hung-mount rows' helpers: requests, end lines, the held file system.
    ask = HungMount.ask
    lines = HungMount.lines
    plain_tree = HungMount.plain_tree
    manual_scan = HungMount.manual_scan
    hang_fs = HungMount.hang_fs
    end_lines = HungMount.end_lines
    assert_not_complete = HungMount.assert_not_complete
    scan_held_in_a_lookup = HungMount.scan_held_in_a_lookup

    def setUp(self):
        skip_unless_mountable(self)
        super().setUp()
        args = {
            "test_a_held_place_costs_one_thread_however_often_it_is_scanned":
                "rtscan_hung_call_seconds=%d,rtscan_hung_threads_max=%d" % (BOUND, CAP),
            "test_a_cancel_of_a_walk_held_in_a_lookup_ends_within_seconds_not_at_the_bound":
                "rtscan_hung_call_seconds=%d" % LONG_BOUND,
        }[self._testMethodName]
        self.use_hook(hold=0, shipped_args={RTSCAN: args})

    def other_scan_ends(self, seq, nth):
        """Another machine's scan of plain files (its nth) ends complete, all
        its files counted."""
        self.manual_scan(OTHER_VM, self.plain_tree("plain-%d" % seq, 5), seq)
        line = self.end_lines(OTHER_VM, nth, BOUND + WORK)[nth - 1]
        self.assertRegex(line, rb"^9002\|", line)
        self.assertEqual(line.split(b"|")[5], b"5", line)

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def test_a_held_place_costs_one_thread_however_often_it_is_scanned(self):
        mount, fs = self.hang_fs("hung", held=(), held_dirs=(HELD_DIR,))
        self.start_daemon()
        seq = 2
        after_first = None
        for scan in range(1, CAP + 2):
            self.manual_scan(STUCK_VM, mount, seq)
            self.assert_not_complete(self.end_lines(STUCK_VM, scan, BOUND + 30)[scan - 1])
            if scan == 1:
                self.scratch.wait_log("no answer from the walk at")
            self.other_scan_ends(seq + 2, scan)
            if after_first is None:
                after_first = self.threads()
            self.assertLessEqual(self.threads(), after_first + 1, "threads grew with scan %d of one place" % scan)
            seq += 4
        self.assertLessEqual(fs.held_lookups(), 1, "a later walk looked the held place up again")
        self.scratch.wait_log("is held by a call given up that has not come back")

    def test_a_cancel_of_a_walk_held_in_a_lookup_ends_within_seconds_not_at_the_bound(self):
        self.scan_held_in_a_lookup()
        self.assertEqual(self.ask(CANCEL, 4, STUCK_VM), 0)
        line = self.end_lines(STUCK_VM, 1, CANCEL_ENDS_WITHIN)[0]
        self.assertRegex(line, rb"^900[36]\|", line)
        self.other_scan_ends(6, 1)
