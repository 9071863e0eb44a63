"""A scan root the administrator names through a symbolic link is scanned as
what the link names: the staged wox_am, driven as the agent drives it, scans
a tree `real/` holding the standard test file, and `link -> real` (also
given as `link/`) gives the same end line, with the detection named under
the link. A link inside the tree is still never followed; a root link to a
file scans that file, and its action acts on the file, never on the link; a
root link that leads nowhere ends the scan not complete (reason 12) with a
line at the daemon's default level naming it, and so does a root that is not
there or lies below a file, alone or in a list beside one that is there (that
one scanned whole, counted true). A root that opens but holds nothing to
walk (a FIFO, a pattern below a file) ends not complete the same way, and a
file root whose real path passes the system's path limit (named through a
link to a link) is scanned and its detection reported under the name given.
A file quarantined through a root link (to
the file, or to a directory above it) is kept as the real file it is:
restored, it is back where it was and the link is still a link to it, while
the detection names the file under the root as given. A folder named
through `/proc/<pid>/root` of a process in its own mount namespace (a tmpfs
over a folder the host also has) is that process's folder: the test file
detected there, a file root there scanned, while the host's folder named
directly gives its own files.
"""

import os
import subprocess

from e2e_support import manual_scan_vm_body
from test_clean_truth import decrypt
from test_config_store import global_body
from test_deep_tree import COMPONENT, COUNTERS, make_chain
from test_scan_truth import DELETE, PASS, TEST_FILE, ScanTruthCase
from wox_am_harness import wait_until

NOT_COMPLETE = rb"^9003\|.*vm scan terminated\(reason=12,"
QUARANTINE = 3  # the agent's action code for quarantine
HOST = b"0000-0000-0000"  # the host's own machine id: its items can be restored
RESTORE = 17
QUARANTINE_SETTING = (b'<QuarantineSetting maxQuarantinedSpaceMB="512" maxGuestQuarantinedSpaceMB="512" '
                      b'maxQuarantinedFileSizeBytes="10485760"/></AmGlobalConfig>')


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

    def hold_test_file(self, then=""):
        """A process in its own mount namespace with a tmpfs over roots/ns/data
        (a folder the host also has) holding the test file t.com, `then` run
        there next ("$1" the folder): the folder and the process's pid."""
        folder = os.path.join(self.top, "ns", "data")
        os.makedirs(folder, exist_ok=True)
        source = os.path.join(self.top, "test-file.com")
        with open(source, "wb") as f:
            f.write(TEST_FILE)
        script = ('mount -t tmpfs -o mode=0755 e2e-holder "$1" && cp "$2" "$1/t.com" && %s'
                  'echo $$ && exec sleep 600' % then)
        holder = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "holder",
                                   folder, source], stdout=subprocess.PIPE)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        return folder, int(holder.stdout.readline())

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

    def test_a_root_in_another_mount_namespace_is_what_its_process_sees(self):
        """A process in its own mount namespace with a tmpfs over a folder the
        host also has: the folder named through /proc/<pid>/root is that
        process's (the test file detected), a file there is scanned, and the
        host's folder named directly still gives its own three files."""
        self.use_hook(hold=0)
        folder = os.path.join(self.top, "ns", "data")
        os.makedirs(folder)
        for n in range(3):
            with open(os.path.join(folder, "host%d.txt" % n), "wb") as f:
                f.write(b"plain host file\n")
        folder, pid = self.hold_test_file('printf plain >"$1/plain.txt" && ')
        theirs = "/proc/%d/root%s" % (pid, folder)
        self.assertTrue(os.path.exists(os.path.join(theirs, "t.com")))
        c = self.start_daemon()
        # vm, root, files and infected, detections
        rows = ((b"vm-their-folder", theirs, [2, 1], [os.path.join(theirs, "t.com")]),
                (b"vm-their-file", os.path.join(theirs, "t.com"), [1, 1], [os.path.join(theirs, "t.com")]),
                (b"vm-host-folder", folder, [3, 0], []))
        for n, (vm, root, counters, found) in enumerate(rows):
            line = self.scan(c, 2 + 2 * n, vm, root)
            self.assertRegex(line, rb"^9002\|", (vm, line))
            self.assertEqual([int(x) for x in line.split(b"|")[5:7]], counters, (vm, line))
            if found:
                wait_until(lambda: self.detections(vm), "the detection of " + repr(vm))
            self.assertEqual(sorted(set(self.detections(vm))), [os.fsencode(p) for p in found], vm)
        self.stop()

    def test_a_file_another_mount_namespace_holds_open_is_scanned_and_left_to_it(self):
        """A process in its own mount namespace holds the test file open on a
        tmpfs over a folder where the host has a file of the same name: its
        /proc/<pid>/fd entry is scanned and detected, and the delete asked
        for removes neither that file (it has no name here to act on) nor
        the host's."""
        self.use_hook(hold=0)
        folder = os.path.join(self.top, "ns", "data")
        os.makedirs(folder)
        host_file = os.path.join(folder, "t.com")
        with open(host_file, "wb") as f:
            f.write(TEST_FILE)
        folder, pid = self.hold_test_file('exec 3<"$1/t.com" && ')
        theirs = "/proc/%d/fd/3" % pid
        c = self.start_daemon()
        line = self.scan(c, 2, b"vm-their-open-file", theirs, DELETE)
        self.assertRegex(line, rb"^9002\|", line)
        self.assertEqual([int(x) for x in line.split(b"|")[5:7]], [1, 1], line)
        wait_until(lambda: self.detections(b"vm-their-open-file"), "the detection of their open file")
        self.assertEqual(sorted(set(self.detections(b"vm-their-open-file"))), [os.fsencode(theirs)])
        self.stop()
        self.assertTrue(os.path.exists("/proc/%d/root%s" % (pid, host_file)))
        with open(host_file, "rb") as f:
            self.assertEqual(f.read(), TEST_FILE)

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

    def test_a_root_that_cannot_be_opened_by_its_name_ends_the_scan_not_complete(self):
        self.use_hook(hold=0)
        # Run as another user would (without the capabilities that let root
        # search any directory), so a directory it may not search is one.
        c = self.start_daemon(prefix=["setpriv", "--bounding-set=-dac_override,-dac_read_search"], extra=["-v", "6"])
        top = self.top
        missing, gone = os.path.join(top, "missing"), os.path.join(top, "gone")
        below = os.path.join(top, "real", "clean.txt", "below")
        real = os.path.join(top, "real")
        locked = os.path.join(top, "locked", "inner")
        os.makedirs(locked)
        os.chmod(os.path.dirname(locked), 0)
        self.addCleanup(os.chmod, os.path.dirname(locked), 0o700)
        # vm, roots, counters (files, infected, failed), detections, roots named
        rows = ((b"vm-missing", [missing], ["0", "0", "1"], [], [missing]),
                (b"vm-below-a-file", [below], ["0", "0", "1"], [], [below]),
                (b"vm-not-searchable", [locked], ["0", "0", "1"], [], [locked]),
                (b"vm-missing-pattern", [os.path.join(missing, "*.com")], ["0", "0", "1"], [], [missing]),
                (b"vm-missing-and-real", [missing, real, gone], ["2", "1", "2"],
                 [os.path.join(real, "sub", "t.com")], [missing, gone]))
        for n, (vm, roots, counters, found, named) in enumerate(rows):
            line = self.scan(c, 2 + 2 * n, vm, ",".join(roots))
            self.assertRegex(line, NOT_COMPLETE, (vm, line))
            self.scratch.wait_log(COUNTERS, n + 1)
            told = self.scratch.log_text().split(COUNTERS)[n + 1].split()[0].split(",")
            self.assertEqual(told[:3], counters, vm)
            if found:
                wait_until(lambda: len(set(self.detections(vm))) >= len(found), "the detections of " + repr(vm))
            self.assertEqual(sorted(set(self.detections(vm))), [os.fsencode(p) for p in found], vm)
            for root in named:
                self.assertIn("Root %s not walked, it cannot be opened" % root, self.scratch.log_text(), vm)
        self.stop()

    def test_a_root_that_opens_but_cannot_be_walked_is_never_passed_for_complete(self):
        self.use_hook(hold=0)
        c = self.start_daemon(extra=["-v", "6"])
        top = self.top
        fifo = os.path.join(top, "fifo")
        os.mkfifo(fifo)
        clean = os.path.join(top, "real", "clean.txt")
        # A file whose real path passes the system's path limit, named by a
        # link to a link, each link's text within the limit.
        half = "/".join([COMPONENT] * 12)
        make_chain(top, "deep", 24, {"t.com": TEST_FILE})
        os.symlink("deep/" + half, os.path.join(top, "l1"))
        os.symlink("l1/" + half + "/t.com", os.path.join(top, "long"))
        longer = os.path.join(top, "long")
        # vm, root, end line, counters (files, infected, failed), detections, root named
        rows = ((b"vm-fifo-root", fifo, NOT_COMPLETE, ["0", "0", "1"], [], fifo),
                (b"vm-pattern-below-a-file", os.path.join(clean, "*.com"), NOT_COMPLETE, ["0", "0", "1"], [], clean),
                (b"vm-long-file-root", longer, rb"^9002\|", ["1", "1", "0"], [longer], None))
        for n, (vm, root, end, counters, found, named) in enumerate(rows):
            with self.subTest(vm=vm):
                line = self.scan(c, 2 + 2 * n, vm, root)
                self.assertRegex(line, end, line)
                self.scratch.wait_log(COUNTERS, n + 1)
                told = self.scratch.log_text().split(COUNTERS)[n + 1].split()[0].split(",")
                self.assertEqual(told[:3], counters)
                if found:
                    wait_until(lambda: self.detections(vm), "the detection of " + repr(vm))
                self.assertEqual(sorted(set(self.detections(vm))), [os.fsencode(p) for p in found])
                if named:
                    self.assertIn("Root %s not walked, it cannot be opened: Not a directory" % named,
                                  self.scratch.log_text())
        self.stop()

    def test_a_file_quarantined_through_a_root_link_is_restored_where_it_was(self):
        self.use_hook(hold=0)
        c = self.start_daemon()
        # The store takes the test file.
        self.assertEqual(c.ask(1, seq=2, body=global_body(nubra="false").replace(b"</AmGlobalConfig>",
                                                                                 QUARANTINE_SETTING))[1], 0)
        target = os.path.join(self.top, "real", "sub", "t.com")
        store = os.path.join(self.guests, HOST.decode(), "quarantined")
        seq = 3
        # root as given, the detection's name
        for root, named in (("flink", "flink"), ("link", "link/sub/t.com")):
            given = os.path.join(self.top, root)
            ends, before = len(self.end_lines(HOST)), len(self.detections(HOST))
            self.assertEqual(c.ask(2, seq=seq, body=manual_scan_vm_body(given, QUARANTINE), vm=HOST)[1], 0)
            self.assertEqual(c.ask(4, seq=seq + 1, vm=HOST)[1], 0)
            line = wait_until(lambda: self.end_lines(HOST)[ends:], "the scan's end line")[0]
            self.assertRegex(line, rb"^9002\|", line)
            # The detection names the root as given.
            wait_until(lambda: self.detections(HOST)[before:], "the detection under " + root)
            self.assertEqual(self.detections(HOST)[before:], [os.fsencode(os.path.join(self.top, named))], root)
            wait_until(lambda: not os.path.exists(target), "the file to be quarantined through " + root)
            self.assertTrue(os.path.islink(given), root)
            # The item records the file the quarantine took, not the link.
            items = [n[:-len(".qtn")] for n in os.listdir(store) if n.endswith(".qtn")]
            self.assertEqual(len(items), 1, items)
            self.assertEqual(decrypt(os.path.join(store, items[0] + ".qtn")), (target, TEST_FILE), root)
            self.assertEqual(c.ask(RESTORE, seq=seq + 2, body=items[0].encode())[1], 0, root)
            with open(target, "rb") as f:
                self.assertEqual(f.read(), TEST_FILE, root)
            self.assertTrue(os.path.islink(given), root)
            self.assertEqual(os.listdir(store), [], root)
            seq += 3
        self.assertEqual(os.readlink(os.path.join(self.top, "flink")), "real/sub/t.com")
        self.stop()

    def test_a_file_quarantined_in_another_mount_namespace_is_restored_there(self):
        """The test file on a tmpfs a process of its own mount namespace keeps
        over a folder the host also has: quarantined through
        /proc/<pid>/root, the item records that name, and its restore puts it
        back into that process's folder, never into the host's."""
        self.use_hook(hold=0)
        folder, pid = self.hold_test_file()
        theirs = "/proc/%d/root%s" % (pid, folder)
        target = os.path.join(theirs, "t.com")
        c = self.start_daemon()
        self.assertEqual(c.ask(1, seq=2, body=global_body(nubra="false").replace(b"</AmGlobalConfig>",
                                                                                 QUARANTINE_SETTING))[1], 0)
        store = os.path.join(self.guests, HOST.decode(), "quarantined")
        self.assertEqual(c.ask(2, seq=3, body=manual_scan_vm_body(theirs, QUARANTINE), vm=HOST)[1], 0)
        self.assertEqual(c.ask(4, seq=4, vm=HOST)[1], 0)
        line = wait_until(lambda: self.end_lines(HOST), "the scan's end line")[0]
        self.assertRegex(line, rb"^9002\|", line)
        wait_until(lambda: not os.path.exists(target), "their file to be quarantined")
        items = [n[:-len(".qtn")] for n in os.listdir(store) if n.endswith(".qtn")]
        self.assertEqual(len(items), 1, items)
        self.assertEqual(decrypt(os.path.join(store, items[0] + ".qtn")), (target, TEST_FILE))
        self.assertEqual(c.ask(RESTORE, seq=5, body=items[0].encode())[1], 0)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), TEST_FILE)
        self.assertEqual(os.listdir(folder), [])
        self.stop()
