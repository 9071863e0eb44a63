"""A scan root the administrator names through a symbolic link is scanned as
what the link names: the staged wox_am, driven as the agent drives it, scans
a tree `real/` holding the standard test file, and `link -> real` (also
given as `link/`) gives the same end line, with the detection named under
the link. A link inside the tree is still never followed; a root link to a
file scans that file, and its action acts on the file, never on the link; a
root link that leads nowhere ends the scan not complete (reason 12) with a
line at the daemon's default level naming it.
"""

import os

from e2e_support import manual_scan_vm_body
from test_scan_truth import DELETE, PASS, TEST_FILE, ScanTruthCase
from wox_am_harness import wait_until

NOT_COMPLETE = rb"^9003\|.*vm scan terminated\(reason=12,"


class LinkedRoots(ScanTruthCase):
    def setUp(self):
        super().setUp()
        top = self.scratch.path("roots")
        self.top = top
        for name in ("real/sub/t.com", "other/o.com"):
            os.makedirs(os.path.join(top, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(top, name), "wb") as f:
                f.write(TEST_FILE)
        with open(os.path.join(top, "real", "clean.txt"), "wb") as f:
            f.write(b"nothing to see here\n")
        # Inside the tree: links to a directory and to a file outside it.
        os.symlink("../other", os.path.join(top, "real", "inner"))
        os.symlink("../other/o.com", os.path.join(top, "real", "o.com"))
        os.symlink("real", os.path.join(top, "link"))
        os.symlink("real/sub/t.com", os.path.join(top, "flink"))
        os.symlink("nowhere", os.path.join(top, "dangling"))

    def scan(self, c, seq, vm, root, action=PASS):
        """Scans root as vm's manual scan; its end line."""
        self.assertEqual(c.ask(2, seq=seq, body=manual_scan_vm_body(root, action), vm=vm)[1], 0)
        self.assertEqual(c.ask(4, seq=seq + 1, vm=vm)[1], 0)
        return self.wait_end(vm)[0]

    def test_a_root_named_through_a_link_is_scanned_as_what_it_names(self):
        self.use_hook(hold=0)
        c = self.start_daemon()
        top = self.top
        real = self.scan(c, 2, b"vm-real", os.path.join(top, "real"))
        self.assertRegex(real, rb"^9002\|", real)
        # Two files, one infected; the links inside the tree never followed.
        self.assertEqual([int(n) for n in real.split(b"|")[5:7]], [2, 1], real)
        seq = 4
        for vm, root in ((b"vm-link", "link"), (b"vm-link-slash", "link/")):
            line = self.scan(c, seq, vm, os.path.join(top, root))
            seq += 2
            self.assertEqual(line, real, root)
            wait_until(lambda: self.detections(vm), "the detection under " + root)
            self.assertEqual(sorted(set(self.detections(vm))),
                             [os.fsencode(os.path.join(top, "link", "sub", "t.com"))], root)
        line = self.scan(c, seq, b"vm-file-link", os.path.join(top, "flink"))
        self.assertRegex(line, rb"^9002\|", line)
        self.assertEqual([int(n) for n in line.split(b"|")[5:7]], [1, 1], line)
        wait_until(lambda: self.detections(b"vm-file-link"), "the detection of the linked file")
        self.assertEqual(self.detections(b"vm-file-link"), [os.fsencode(os.path.join(top, "flink"))])
        self.assertEqual(sorted(set(self.detections(b"vm-real"))),
                         [os.fsencode(os.path.join(top, "real", "sub", "t.com"))])
        self.stop()

    def test_the_action_on_a_file_named_through_a_link_acts_on_that_file(self):
        self.use_hook(hold=0)
        c = self.start_daemon()
        flink = os.path.join(self.top, "flink")
        target = os.path.join(self.top, "real", "sub", "t.com")
        line = self.scan(c, 2, b"vm-file-delete", flink, DELETE)
        self.assertRegex(line, rb"^9002\|", line)
        self.assertEqual([int(n) for n in line.split(b"|")[5:7]], [1, 1], line)
        # The file the link names goes; the link, the administrator's own, stays.
        wait_until(lambda: not os.path.exists(target), "the linked file to be deleted")
        self.assertTrue(os.path.islink(flink))
        self.stop()

    def test_a_root_link_that_leads_nowhere_ends_the_scan_not_complete(self):
        self.use_hook(hold=0)
        c = self.start_daemon()
        dangling = os.path.join(self.top, "dangling")
        line = self.scan(c, 2, b"vm-dangling", dangling)
        self.assertRegex(line, NOT_COMPLETE, line)
        self.assertIn("Root %s not walked, the link it is named by leads nowhere" % dangling,
                      self.scratch.log_text())
        self.stop()
