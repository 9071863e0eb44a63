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

from test_hung_mount import BOUND, CANCEL, HELD_DIR, STUCK_VM, WORK, HeldTreeCase

CAP = 3
# Far beyond any wait of the rows: the cancel's end cannot come from it.
LONG_BOUND = 600
# An end line "within seconds" of its cancel.
CANCEL_ENDS_WITHIN = 5


class HeldPlaces(HeldTreeCase):
    def rtscan_args(self):
        return {
            "test_a_held_place_costs_one_thread_however_often_it_is_scanned":
                "rtscan_hung_call_seconds=%d,rtscan_hung_threads_max=%d" % (BOUND, CAP),
            "test_a_cancel_of_a_walk_held_in_a_lookup_ends_within_seconds_not_at_the_bound":
                "rtscan_hung_call_seconds=%d" % LONG_BOUND,
        }[self._testMethodName]

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def test_a_held_place_costs_one_thread_however_often_it_is_scanned(self):
        mount, fs = self.hang_fs("hung", held=(), held_dirs=(HELD_DIR,))
        self.start_daemon()
        seq = 2
        after_first = None
        for scan in range(1, CAP + 2):
            self.manual_scan(STUCK_VM, mount, seq)
            self.assert_not_complete(self.end_lines(STUCK_VM, scan, BOUND + WORK)[scan - 1])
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
