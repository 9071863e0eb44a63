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
- A digest wait behind a digest given up ends at once: two machines scan
  one mount with file hashing on, and the first read of the test file's
  digest pass (the second pass over it, after the scan's own) gets no
  answer. The first machine's digest pass holds the file's place in the
  inventory's digests; the second machine's scan waits for it there. Once
  the first thread is given up (its scan ends not complete), the second's
  wait ends at once and its finding comes without digests, while the first
  thread is still held: its read is past the bound, and then its file
  system is held, so the wait does not last a bound of its own. The second
  scan ends complete, or not complete when it still had files on that file
  system once the first thread was given up (they are counted failed, not
  read).
"""

import os
import xml.etree.ElementTree as ElementTree

import hang_fs
from e2e_support import manual_scan_vm_body
from fuse_server import mount_for_test
from test_digests import HASH_ALL
from test_hung_mount import BOUND, CANCEL, HELD, HELD_DIR, OTHER_VM, STUCK_VM, WORK, HeldTreeCase
from test_hung_read import pool_body
from test_scan_truth import PASS, TEST_FILE, unescape
from wox_am_harness import wait_until

CAP = 3
# Far beyond any wait of the rows: the cancel's end cannot come from it.
LONG_BOUND = 600
# An end line "within seconds" of its cancel.
CANCEL_ENDS_WITHIN = 5
# A scan's passes over the file it finds: the engine's, then the digests'.
DIGEST_PASS = 2
# Long enough for the second machine's scan to reach its digest wait while
# the first thread is still inside the bound, on a loaded machine too.
DIGEST_BOUND = 8
WAITING_VM = b"vm-held-digest-waiting"
# The test file, past the size a scan reads once into memory, so that each
# pass over it (the engine's, then the digests') reads the file.
DIGEST_FILE = TEST_FILE + b"\n" + b"x" * (96 << 10)
DIGESTS = ("fileMD5", "fileSHA1", "fileSHA256")


class HeldPlaces(HeldTreeCase):
    def rtscan_args(self):
        return {
            "test_a_held_place_costs_one_thread_however_often_it_is_scanned":
                "rtscan_hung_call_seconds=%d,rtscan_hung_threads_max=%d" % (BOUND, CAP),
            "test_a_cancel_of_a_walk_held_in_a_lookup_ends_within_seconds_not_at_the_bound":
                "rtscan_hung_call_seconds=%d" % LONG_BOUND,
            "test_a_digest_wait_behind_a_digest_given_up_ends_at_once":
                "rtscan_hung_call_seconds=%d" % DIGEST_BOUND,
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

    def digest_scan(self, vm, mount, seq):
        """The machine's manual scan of the mount, hashing every finding."""
        body = manual_scan_vm_body(mount, PASS).replace(b"</AmSecurityConfig>",
                                                         HASH_ALL.encode() + b"</AmSecurityConfig>")
        self.assertEqual(self.ask(2, seq, vm, body), 0)
        self.assertEqual(self.ask(4, seq + 1, vm), 0)

    def test_a_digest_wait_behind_a_digest_given_up_ends_at_once(self):
        mount = self.scratch.path("hung")
        fs = mount_for_test(self, mount, lambda m: hang_fs.HangFs(
            m, {"b.com": 100}, contents={HELD: DIGEST_FILE}, held_pass={HELD: DIGEST_PASS}))
        held = os.path.join(mount, HELD)
        self.start_daemon()
        # Two pool threads and two scans at once: one per machine.
        body = pool_body(2).replace(
            b"</AmGlobalConfig>", b'<ScanCacheSettings maxConcurrentScans="3"/></AmGlobalConfig>')
        self.assertEqual(self.ask(1, 2, body=body), 0)
        self.digest_scan(STUCK_VM, mount, 10)
        wait_until(lambda: fs.held_reads() > 0, "the first digest pass to read the test file")
        self.digest_scan(WAITING_VM, mount, 20)

        self.assert_not_complete(self.end_lines(STUCK_VM, 1, DIGEST_BOUND + WORK)[0])
        self.scratch.wait_log("no answer from a read of %s" % held)
        # Complete when it was done with the mount before the first thread
        # was given up; not complete (its other files lie on a held file
        # system) when it was not.
        line = self.end_lines(WAITING_VM, 1, DIGEST_BOUND + WORK)[0]
        self.assertRegex(line, rb"^(9002\||9003\|.*reason=11,)", line)
        # Its query answered when the first thread was given up, not at a
        # bound of its own: the line that says so came before its end line.
        behind_held = "The thread calculating the file hash was given up, the query goes on without it: %s" % held
        waited_out = "File hash is still being calculated by another thread after"
        self.assertEqual((self.scratch.count(behind_held), self.scratch.count(waited_out)), (1, 0),
                         "the digest wait behind the given-up thread lasted a bound of its own")
        found = [ElementTree.fromstring(e["body"]).attrib for e in self.am.snapshot()
                 if e["code"] == 2 and e["vm"].rstrip(b"\0") == WAITING_VM]
        self.assertEqual(len(found), 1, found)
        finding = found[0]
        self.assertEqual(unescape(finding["infectedFilePath"]), os.fsencode(held))
        self.assertEqual([finding.get(d, "") for d in DIGESTS], ["", "", ""], finding)
        # The first thread is still held in its digest read meanwhile.
        self.assertEqual(fs.held_reads(), 1)
        self.assertEqual(self.scratch.count("late answer for %s" % held), 0)
        self.other_scan_ends(30, 1)
