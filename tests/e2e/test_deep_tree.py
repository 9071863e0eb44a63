"""A manual scan reaches every file under its root whatever the length of
its path: the staged wox_am over a tree holding the standard anti-malware
test file near the root, at a path of about 3,800 bytes (past the lengths a
fixed path buffer holds) and at one of about 6,000 bytes (past the system's
path limit), driven as the agent drives it. Every copy is reported in a
detection event and handled by the profile's action.

A path past the system's limit cannot be named to the kernel in one piece:
the tree is made and looked at relative to directory descriptors, and the
scratch directory's removal (shutil.rmtree, which walks by descriptor on
Linux) reaches it too.

A walk holds a few directory descriptors whatever the depth: three scans at
once of trees 500 levels deep reach the file at the bottom of each with the
daemon started under a limit of 256 descriptors.
"""

import os
import xml.etree.ElementTree as ElementTree

from e2e_support import manual_scan_vm_body
from test_clean_truth import decrypt
from test_config_store import global_body
from test_scan_truth import DELETE, PASS, TEST_FILE, VM, ScanTruthCase, unescape
from wox_am_harness import wait_until

COMPONENT = "d" * 200
COUNTERS = "send_zorb_event_sync(STOP_ODS) ok: "
QUARANTINE = 3  # the agent's action code
# Low enough that one descriptor per level of three 500-level walks runs out.
DESCRIPTOR_LIMIT = 256
DEEP_VMS = (b"vm-deep-walk-1", b"vm-deep-walk-2", b"vm-deep-walk-3")
QUARANTINE_SETTING = (b'<QuarantineSetting maxQuarantinedSpaceMB="512" maxGuestQuarantinedSpaceMB="512" '
                      b'maxQuarantinedFileSizeBytes="10485760"/></AmGlobalConfig>')


def make_chain(root, top, levels, files, component=COMPONENT):
    """Makes root/top/<levels directories named `component`>/ holding
    `files` (name -> bytes), one directory at a time relative to its
    parent's descriptor; answers the files' full paths (bytes)."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    path = os.fsencode(root)
    try:
        for name in [top] + [component] * levels:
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
    def deep_tree(self):
        """The copies near the root, at about 3,800 and at about 6,000 bytes,
        and a clean file beside the deepest copy."""
        root = self.scratch.path("tree")
        os.mkdir(root)
        top = make_chain(root, "keep", 0, {"a.com": TEST_FILE})
        middle = make_chain(root, "longkeep", 19, {"a.com": TEST_FILE})
        deep = make_chain(root, "deeper", 30, {"a.com": TEST_FILE, "clean.txt": b"nothing to see here\n"})
        copies = top + middle + deep[:1]
        lengths = [len(p) for p in copies]
        self.assertLess(lengths[0], 1024)
        self.assertTrue(3700 < lengths[1] < 4096, lengths)
        self.assertTrue(6000 < lengths[2], lengths)
        return root, copies, deep[1]

    def findings(self):
        """path -> first action's answer of each detection event."""
        found = {}
        for e in self.am.snapshot():
            if e["code"] == 2 and e["vm"].rstrip(b"\0") == VM:
                x = ElementTree.fromstring(e["body"])
                found[unescape(x.get("infectedFilePath"))] = int(x.get("scanResultAction1"))
        return found

    def test_files_at_any_path_length_are_reported_and_deleted(self):
        root, copies, clean = self.deep_tree()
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

    def test_files_at_any_path_length_are_quarantined_or_answered_failure(self):
        # The quarantine store records each item's whole original path. One
        # the store cannot record (past the system's path limit) is never
        # passed for quarantined: its action answers failure and the file
        # stays where it was.
        root, copies, clean = self.deep_tree()
        c = self.start_daemon()
        self.assertEqual(c.ask(1, seq=2, body=global_body(nubra="false").replace(b"</AmGlobalConfig>",
                                                                                 QUARANTINE_SETTING))[1], 0)
        self.assertEqual(c.ask(2, seq=3, body=manual_scan_vm_body(root, QUARANTINE), vm=VM)[1], 0)
        self.assertEqual(c.ask(4, seq=4, vm=VM)[1], 0)
        line = self.wait_end()[0]
        fields = line.split(b"|")
        self.assertEqual((fields[0], int(fields[5]), int(fields[6])), (b"9002", 4, 3), line)
        found = wait_until(lambda: len(self.findings()) >= len(copies) and self.findings(), "every copy's detection")
        self.assertEqual(sorted(found), sorted(copies))
        where = os.path.join(self.guests, VM.decode(), "quarantined")
        stored = dict(decrypt(os.path.join(where, n)) for n in os.listdir(where) if n.endswith(".qtn"))
        for path in copies:
            if found[path] == 0:
                self.assertFalse(exists(path), path[-40:])
                self.assertEqual(stored.get(os.fsdecode(path)), TEST_FILE, path[-40:])
            else:
                self.assertTrue(exists(path), path[-40:])
                self.assertNotIn(os.fsdecode(path), stored)
        # Within the system's path limit every copy is quarantined.
        self.assertEqual([found[p] for p in copies[:2]], [0, 0])
        self.assertTrue(exists(clean))
        self.stop()

    def test_concurrent_deep_walks_within_a_low_descriptor_limit_reach_the_bottom(self):
        bottoms = {}
        for n, vm in enumerate(DEEP_VMS):
            root = self.scratch.path("deep%d" % n)
            os.mkdir(root)
            bottoms[vm] = (root, make_chain(root, "top", 499, {"a.com": TEST_FILE}, component="d")[0])
        c = self.start_daemon(prefix=["prlimit", "--nofile=%d:%d" % (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT), "--"],
                              extra=["-v", "6"])
        body = global_body(nubra="false").replace(
            b"</AmGlobalConfig>", b'<ScanCacheSettings maxConcurrentScans="3"/></AmGlobalConfig>')
        self.assertEqual(c.ask(1, seq=2, body=body)[1], 0)
        seq = 3
        for vm, (root, _) in bottoms.items():
            self.assertEqual(c.ask(2, seq=seq, body=manual_scan_vm_body(root, PASS), vm=vm)[1], 0)
            seq += 1
        for vm in bottoms:
            self.assertEqual(c.ask(4, seq=seq, vm=vm)[1], 0)
            seq += 1
        for vm, (_, bottom) in bottoms.items():
            line = self.wait_end(vm)[0]
            fields = line.split(b"|")
            # Complete, the one file found.
            self.assertEqual((fields[0], int(fields[5]), int(fields[6])), (b"9002", 1, 1), line)
            wait_until(lambda: self.detections(vm), "the detection of " + vm.decode())
            self.assertEqual(set(self.detections(vm)), {bottom})
        self.assertNotIn("Too many open files", self.scratch.log_text())
        self.stop()
