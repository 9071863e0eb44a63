"""A directory whose listing fails is never taken for an empty one: the
staged wox_am scans a tree on a file system made for the test
(bad_listing_fs.py) whose `bad/` answers every listing with EIO, as a
failing disk or a broken network or FUSE mount does, while the two copies
of the test file in it can still be read by name. The scan counts `bad/` as
failed, names it in its log and ends not complete (reason 12), whether
`bad/` lies below the root or is the root itself; `good/a.com` beside it is
found as usual. Entries of `good/` that are listed but gone at their open
(ENOENT, as an entry removed meanwhile) are no failure: a scan of `good/`
alone ends complete. An entry listed without a type (as network and
user-space file systems may list) whose look-up fails with EIO may be a
subtree: it counts as failed, is named in the log, and the scan is not
complete either.
"""

import os

import bad_listing_fs
from test_deep_tree import COUNTERS
from test_scan_truth import PASS, TEST_FILE, VM, ScanTruthCase
from e2e_support import manual_scan_vm_body
from fuse_server import mount_for_test, skip_unless_mountable
from wox_am_harness import wait_until

NOT_COMPLETE = rb"^9003\|.*vm scan terminated\(reason=12,"


class UnlistedDirectory(ScanTruthCase):
    def setUp(self):
        skip_unless_mountable(self)
        super().setUp()
        source = self.scratch.path("source")
        for name in ("good/a.com", "bad/t1.com", "bad/t2.com"):
            os.makedirs(os.path.join(source, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(source, name), "wb") as f:
                f.write(TEST_FILE)
        self.mount = self.scratch.path("mnt")
        self.fs = mount_for_test(self, self.mount, lambda mount: bad_listing_fs.BadListingFs(
            mount, source, broken=["bad"], ghosts=["good/gone.com", "good/gone_dir/"]))

    def scan(self, root):
        """Scans root; the end line and the full-scan module's counters
        (files, infected, failed)."""
        c = self.start_daemon(extra=["-v", "6"])
        self.assertEqual(c.ask(2, seq=2, body=manual_scan_vm_body(root, PASS), vm=VM)[1], 0)
        self.assertEqual(c.ask(4, seq=3, vm=VM)[1], 0)
        line = self.wait_end()[0]
        self.scratch.wait_log(COUNTERS)
        counters = self.scratch.log_text().split(COUNTERS, 1)[1].split()[0].split(",")
        return line, counters[:3]

    def test_a_directory_whose_listing_fails_counts_as_failed_is_named_and_the_scan_is_not_complete(self):
        bad = os.path.join(self.mount, "bad")
        with self.assertRaises(OSError):
            os.listdir(bad)
        self.assertTrue(os.path.exists(os.path.join(bad, "t1.com")))
        line, counters = self.scan(self.mount)
        # The files read (one, infected) and bad/ failed: never "1 file,
        # 1 infected, 0 failed" as if the tree had been read whole, nor an
        # end line that passes the tree for completely scanned.
        self.assertEqual(counters, ["1", "1", "1"], counters)
        self.assertRegex(line, NOT_COMPLETE, line)
        self.assertIn("Read dir %s failed: Input/output error" % bad, self.scratch.log_text())
        wait_until(lambda: self.detections(), "the detection of good/a.com")
        self.assertEqual(sorted(set(self.detections())), [os.fsencode(os.path.join(self.mount, "good", "a.com"))])
        self.stop()

    def test_a_scan_whose_only_root_cannot_be_listed_is_not_complete(self):
        line, counters = self.scan(os.path.join(self.mount, "bad"))
        self.assertEqual(counters, ["0", "0", "1"], counters)
        self.assertRegex(line, NOT_COMPLETE, line)
        self.stop()

    def test_entries_gone_at_their_open_leave_the_scan_complete(self):
        good = os.path.join(self.mount, "good")
        self.assertEqual(sorted(os.listdir(good)), ["a.com", "gone.com", "gone_dir"])
        line, counters = self.scan(good)
        self.assertEqual(counters, ["1", "1", "0"], counters)
        self.assertRegex(line, rb"^9002\|", line)
        self.stop()

    def test_an_untyped_entry_that_cannot_be_looked_up_leaves_the_scan_not_complete(self):
        source = self.scratch.path("untyped_source")
        for name in ("a.com", "sub/t3.com"):
            os.makedirs(os.path.join(source, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(source, name), "wb") as f:
                f.write(TEST_FILE)
        mount = self.scratch.path("untyped")
        mount_for_test(self, mount, lambda mount: bad_listing_fs.BadListingFs(
            mount, source, broken=[], untyped=True, failing=["sub"]))
        with self.assertRaises(OSError):
            os.stat(os.path.join(mount, "sub"))
        line, counters = self.scan(mount)
        # a.com read (infected), sub failed: never a file, never "complete".
        self.assertEqual(counters, ["1", "1", "1"], counters)
        self.assertRegex(line, NOT_COMPLETE, line)
        self.assertIn("Entry %s not walked, it cannot be stat'ed: Input/output error" % os.path.join(mount, "sub"),
                      self.scratch.log_text())
        self.stop()
