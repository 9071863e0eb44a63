"""Exclusion lists of any length: the staged wox_am's manual scan over a
small tree of copies of the standard test file, with action delete, and a
directory exclusion list that holds an entry of 1,100 characters between
two short ones. Every short entry stays in force beside it."""

import os

from e2e_support import manual_scan_vm_body
from test_deep_tree import exists, make_chain
from test_scan_truth import DELETE, TEST_FILE, ScanTruthCase, VM
from wox_am_harness import wait_until


class ExclusionLengths(ScanTruthCase):
    def test_a_long_entry_never_drops_the_other_exclusions(self):
        self.use_hook(hold=0)
        root = self.scratch.path("tree")
        for sub in ("excl", "excl2", "other"):
            os.makedirs(os.path.join(root, sub))
        root, copies = self.tree([b"excl/a.com", b"excl2/a.com", b"other/a.com"])
        excluded, scanned = copies[:2], copies[2:]
        long_entry = "%s/%s/*" % (root, "l" * 1100)
        c = self.start_daemon()
        body = manual_scan_vm_body(root, DELETE, excluded_dirs="%s/excl/*,%s,%s/excl2/*" % (root, long_entry, root))
        self.assertEqual(c.ask(2, seq=2, body=body, vm=VM)[1], 0)
        self.assertEqual(c.ask(4, seq=3, vm=VM)[1], 0)
        line = self.wait_end()[0]
        self.assertTrue(line.startswith(b"9002|"), line)
        wait_until(lambda: len(self.detections()) >= len(scanned), "the other file's detection")
        self.assertEqual(sorted(self.detections()), sorted(scanned))
        for path in scanned:
            wait_until(lambda: not os.path.exists(path), "%r to be deleted" % path)
        for path in excluded:
            with open(path, "rb") as f:
                self.assertEqual(f.read(), TEST_FILE, path)
        self.stop()

    def test_exclusions_hold_at_any_path_length(self):
        # Copies past a 1,024-byte path and past the system's path limit,
        # under an excluded directory, stay; the same depth elsewhere is
        # deleted, so the walk did reach that far.
        self.use_hook(hold=0)
        root = self.scratch.path("tree")
        os.mkdir(root)
        excluded = make_chain(root, "excl", 5, {"a.com": TEST_FILE}) + make_chain(root, "excl2", 30, {"a.com": TEST_FILE})
        scanned = make_chain(root, "other", 30, {"a.com": TEST_FILE})
        self.assertTrue(1024 < len(excluded[0]) < 4096 < len(excluded[1]), [len(p) for p in excluded])
        c = self.start_daemon()
        body = manual_scan_vm_body(root, DELETE, excluded_dirs="%s/excl/*,%s/excl2/*" % (root, root))
        self.assertEqual(c.ask(2, seq=2, body=body, vm=VM)[1], 0)
        self.assertEqual(c.ask(4, seq=3, vm=VM)[1], 0)
        line = self.wait_end()[0]
        self.assertTrue(line.startswith(b"9002|"), line)
        wait_until(lambda: len(self.detections()) >= len(scanned), "the deep copy's detection")
        self.assertEqual(sorted(self.detections()), sorted(scanned))
        wait_until(lambda: not exists(scanned[0]), "the deep copy outside the exclusions to be deleted")
        for path in excluded:
            self.assertTrue(exists(path), path[-40:])
        self.stop()
