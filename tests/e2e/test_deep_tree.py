"""A manual scan reaches every file under its root whatever the length of
its path: the staged wox_am over a tree holding the standard anti-malware
test file near the root, at a path of about 3,800 bytes (past the lengths a
fixed path buffer holds) and at one of about 6,000 bytes (past the system's
path limit), driven as the agent drives it. Every copy is reported in a
detection event and handled by the profile's action.

A path past the system's limit cannot be named to the kernel in one piece:
the tree is made, looked at and removed relative to directory descriptors.
"""

import os

from e2e_support import manual_scan_vm_body
from test_scan_truth import DELETE, TEST_FILE, VM, ScanTruthCase
from wox_am_harness import wait_until

COMPONENT = "d" * 200
COUNTERS = "send_zorb_event_sync(STOP_ODS) ok: "


def make_chain(root, top, levels, files):
    """Makes root/top/<levels directories of COMPONENT>/ holding `files`
    (name -> bytes), one directory at a time relative to its parent's
    descriptor; answers the files' full paths (bytes)."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    path = os.fsencode(root)
    try:
        for name in [top] + [COMPONENT] * levels:
            os.mkdir(name, dir_fd=fd)
            child = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = child
            path += b"/" + os.fsencode(name)
        paths = []
        for name, data in files.items():
            out = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=fd)
            with os.fdopen(out, "wb") as f:
                f.write(data)
            paths.append(path + b"/" + os.fsencode(name))
        return paths
    finally:
        os.close(fd)


def exists(path):
    """Whether a file exists at a path of any length: looked up one
    component at a time."""
    parts = path.split(b"/")
    fd = os.open(b"/", os.O_RDONLY | os.O_DIRECTORY)
    try:
        for name in parts[1:-1]:
            try:
                child = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            except FileNotFoundError:
                return False
            os.close(fd)
            fd = child
        try:
            os.stat(parts[-1], dir_fd=fd, follow_symlinks=False)
            return True
        except FileNotFoundError:
            return False
    finally:
        os.close(fd)


class DeepTree(ScanTruthCase):
    def test_files_at_any_path_length_are_reported_and_deleted(self):
        root = self.scratch.path("tree")
        os.mkdir(root)
        top = make_chain(root, "keep", 0, {"a.com": TEST_FILE})
        middle = make_chain(root, "longkeep", 19, {"a.com": TEST_FILE})
        deep = make_chain(root, "deeper", 30, {"a.com": TEST_FILE, "clean.txt": b"nothing to see here\n"})
        copies = top + middle + deep[:1]
        clean = deep[1]
        lengths = [len(p) for p in copies]
        self.assertLess(lengths[0], 1024)
        self.assertTrue(3700 < lengths[1] < 4096, lengths)
        self.assertTrue(6000 < lengths[2], lengths)

        c = self.start_daemon(extra=["-v", "6"])
        self.assertEqual(c.ask(2, seq=2, body=manual_scan_vm_body(root, DELETE), vm=VM)[1], 0)
        self.assertEqual(c.ask(4, seq=3, vm=VM)[1], 0)
        line = self.wait_end()[0]
        # Complete: four files, three of them infected.
        fields = line.split(b"|")
        self.assertEqual(fields[0], b"9002", line)
        self.assertEqual((int(fields[5]), int(fields[6])), (4, 3), line)
        # None failed (the full-scan module's counters: files, infected, failed).
        self.scratch.wait_log(COUNTERS)
        counters = self.scratch.log_text().split(COUNTERS, 1)[1].split()[0]
        self.assertEqual(counters.split(",")[:3], ["4", "3", "0"], counters)
        # Each copy reported under its whole path, and deleted; the clean file stays.
        wait_until(lambda: len(set(self.detections())) >= len(copies), "every copy's detection")
        self.assertEqual(sorted(set(self.detections())), sorted(copies))
        wait_until(lambda: not any(exists(p) for p in copies), "every copy to be deleted")
        self.assertTrue(exists(clean))
        self.stop()
