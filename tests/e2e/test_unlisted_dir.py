"""A directory whose listing fails is never taken for an empty one: the
staged wox_am scans a tree on a file system made for the test
(bad_listing_fs.py) whose `bad/` answers every listing with EIO, as a
failing disk or a broken network or FUSE mount does, while the two copies
of the test file in it can still be read by name. The scan counts `bad/` as
failed and names it in its log; `good/a.com` beside it is found as usual.
"""

import os

import bad_listing_fs
from test_deep_tree import COUNTERS
from test_scan_truth import PASS, TEST_FILE, VM, ScanTruthCase
from e2e_support import manual_scan_vm_body
from fuse_server import mount_for_test, skip_unless_mountable
from wox_am_harness import wait_until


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
        self.fs = mount_for_test(self, self.mount,
                                 lambda mount: bad_listing_fs.BadListingFs(mount, source, broken=["bad"]))

    def test_a_directory_whose_listing_fails_counts_as_failed_and_is_named(self):
        bad = os.path.join(self.mount, "bad")
        with self.assertRaises(OSError):
            os.listdir(bad)
        self.assertTrue(os.path.exists(os.path.join(bad, "t1.com")))
        c = self.start_daemon(extra=["-v", "6"])
        self.assertEqual(c.ask(2, seq=2, body=manual_scan_vm_body(self.mount, PASS), vm=VM)[1], 0)
        self.assertEqual(c.ask(4, seq=3, vm=VM)[1], 0)
        self.wait_end()
        # The files read (one, infected) and bad/ failed: never "1 file,
        # 1 infected, 0 failed" as if the tree had been read whole.
        self.scratch.wait_log(COUNTERS)
        counters = self.scratch.log_text().split(COUNTERS, 1)[1].split()[0].split(",")
        self.assertEqual(counters[:3], ["1", "1", "1"], counters)
        self.assertIn("Read dir %s failed: Input/output error" % bad, self.scratch.log_text())
        wait_until(lambda: self.detections(), "the detection of good/a.com")
        self.assertEqual(sorted(set(self.detections())), [os.fsencode(os.path.join(self.mount, "good", "a.com"))])
        self.stop()
