"""A held place is what the kernel reached, whatever road named it. The
staged wox_am (a bound of 2 s, a cap of 3 places) scans trees holding a
share whose root or whose directories' lookups never answer (hang_fs.py);
each row then has another machine scan plain files on the host's own file
system, which must end complete, and restores an item to the local disk,
which must answer 0.

- x/real holds docs/ (4 files) and share/, a share whose root answers one
  look only; scanned through x/link -> real, through x/lnk2/.. with
  lnk2 -> real/docs, and through a directory renamed after the daemon read
  the mount table: the walk's lookup of share holds the share alone, and a
  second scan of the same root scans the 4 files beside it.
- A relative root is refused (not complete, reason 12) with its line.
- A share whose lookups of d0..d9 never answer: one machine's list of 5
  roots d0..d4 scanned 5 times, or 5 machines each with one root there,
  cost one walk given up and one slot; so do roots two levels inside it
  (dK/sub) and three (dK/e/sub), whose parents are reached one lookup at
  a time from "/"; so do roots that are links leading there (absolute or
  relative), and roots whose walk first found no descriptor free.
- The dead share's give-up made with no descriptor free in the daemon (its
  open-file limit lowered to its lowest free descriptor for the give-up,
  raised after) holds the share alone, never the host's file system.
- A folder named through /proc/<pid>/root of a process in its own mount
  namespace (a tmpfs there) whose host folder of the same path is a dead
  share: that process's files are scanned, complete, through its root and
  as its working directory, and nothing of the host's folder is looked at.
- A cancel of a scan whose walk waits for a slow listing logs a cancel,
  not a call given up.
"""

import contextlib
import os
import resource
import subprocess

import hang_fs
from e2e_support import manual_scan_vm_body
from fuse_server import mount_for_test
from test_held_lookups import GIVEN_UP_WALK, HELD_LINE
from test_hung_mount import BOUND, STUCK_VM, WORK, HeldTreeCase
from test_scan_control import ScanControl
from test_scan_truth import PASS
from wox_am_harness import wait_until

CAP = 3
RESTORE, CANCEL = 17, 6
DOCS = ["doc%d.txt" % i for i in range(4)]
ROOTS = ["d%d" % i for i in range(5)]
CANCEL_LINE = "is left at a cancel"
# The cancel row's bound: far beyond the row, so no give-up can come first.
CANCEL_BOUND = 30


@contextlib.contextmanager
def no_descriptor_free(pid, lowest_free=None):
    """Lowers the process's open-file limit to its lowest free descriptor
    (no new one can be had; or to `lowest_free`, below descriptors it will
    close), and sets it back after."""
    used = {int(fd) for fd in os.listdir("/proc/%d/fd" % pid)}
    if lowest_free is None:
        lowest_free = next(fd for fd in range(len(used) + 1) if fd not in used)
    was = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, was[1]))
    try:
        yield
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, was)


class HeldRoads(HeldTreeCase):
    quarantine_item = ScanControl.quarantine_item

    def rtscan_args(self):
        bound = CANCEL_BOUND if "cancel" in self._testMethodName else BOUND
        return "rtscan_hung_call_seconds=%d,rtscan_hung_threads_max=%d" % (bound, CAP)

    def files(self, line):
        return int(line.split(b"|")[5])

    def linked_tree(self):
        """x/real/{docs,share}, share a FUSE mount whose root answers one
        look only; x/link -> real, x/lnk2 -> real/docs."""
        x = self.scratch.path("x")
        real = os.path.join(x, "real")
        os.makedirs(os.path.join(real, "docs"))
        for name in DOCS:
            with open(os.path.join(real, "docs", name), "w") as f:
                f.write("plain\n")
        share = os.path.join(real, "share")
        mount_for_test(self, share, lambda m: hang_fs.HangFs(m, {"s.txt": 100}, held_root=True))
        os.symlink("real", os.path.join(x, "link"))
        os.symlink("real/docs", os.path.join(x, "lnk2"))
        return x

    def host_answers(self, seq):
        """Another machine's plain scan ends complete, and a restore to the
        local disk answers 0 with its file in place."""
        self.other_scans = getattr(self, "other_scans", 0) + 1
        self.other_scan_ends(seq, self.other_scans)
        qid = b"Local%d" % seq
        target = self.scratch.path("restored-%d.bin" % seq)
        self.quarantine_item(qid.decode(), target, b"local bytes")
        self.assertEqual(self.ask(RESTORE, seq + 2, body=qid), 0)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"local bytes")

    def scan_ends(self, vm, root, seq, nth):
        self.manual_scan(vm, root, seq)
        return self.end_lines(vm, nth, BOUND + WORK)[nth - 1]

    def assert_share_alone_held(self, root, share):
        """Scans `root`, whose walk meets the dead share: the share alone is
        held; scanned again, the files beside it are (its docs, and the
        share server's own note beside the mount point)."""
        line = self.scan_ends(STUCK_VM, root, 2, 1)
        self.assert_not_complete(line)
        self.scratch.wait_log(GIVEN_UP_WALK)
        self.host_answers(10)
        line = self.scan_ends(STUCK_VM, root, 4, 2)
        self.assertRegex(line, rb"^9003\|.*reason=11,rc=1,", line)
        parent = os.path.dirname(share)
        # Never a look at the share itself: it answers none.
        beside = len(DOCS) + len([n for n in os.listdir(parent) if n.endswith(".reached")])
        self.assertEqual(self.files(line), beside, line)
        self.assertIn("the file system at %s %s" % (share, HELD_LINE), self.scratch.log_text())
        self.assertEqual(self.scratch.count(GIVEN_UP_WALK), 1)
        self.host_answers(20)

    def test_a_dead_mount_below_a_root_named_through_a_link_holds_that_mount_only(self):
        x = self.linked_tree()
        self.start_daemon()
        self.assert_share_alone_held(os.path.join(x, "link"), os.path.join(x, "real", "share"))

    def test_a_dead_mount_below_a_root_named_with_dot_dot_after_a_link_holds_that_mount_only(self):
        x = self.linked_tree()
        self.start_daemon()
        self.assert_share_alone_held(os.path.join(x, "lnk2", ".."), os.path.join(x, "real", "share"))

    def test_a_dead_mount_below_a_directory_renamed_after_the_table_was_read_holds_that_mount_only(self):
        x = self.linked_tree()
        self.start_daemon()
        # A restore reads the mount table; no mount event tells of the rename.
        self.host_answers(30)
        real, moved = os.path.join(x, "real"), os.path.join(x, "moved")
        os.rename(real, moved)
        self.addCleanup(os.rename, moved, real)  # before the share's own clean-up
        # The share's server notes what reached it beside its old path.
        os.mkdir(real)
        os.symlink(os.path.join(moved, "share.reached"), os.path.join(real, "share.reached"))
        self.addCleanup(os.rmdir, real)
        self.addCleanup(os.unlink, os.path.join(real, "share.reached"))
        self.assert_share_alone_held(moved, os.path.join(moved, "share"))

    def test_a_relative_root_is_refused_with_its_line(self):
        x = self.linked_tree()
        self.start_daemon()
        relative = os.path.relpath(os.path.join(x, "link"), os.readlink("/proc/%d/cwd" % self.proc.pid))
        self.assertFalse(relative.startswith("/"))
        line = self.scan_ends(STUCK_VM, relative, 2, 1)
        self.assertRegex(line, rb"^9003\|.*reason=12,", line)
        self.assertIn("Root %s not walked, it is not an absolute path" % relative, self.scratch.log_text())
        self.host_answers(10)

    def dead_share(self):
        mount = self.scratch.path("mnt")
        fs = mount_for_test(self, mount, lambda m: hang_fs.HangFs(m, {}, held_dirs=["d%d" % i for i in range(10)]))
        self.start_daemon()
        return mount, fs

    def assert_roots_share_one_slot(self, below, machines, linked=None):
        """Roots d0..d4 of the dead share (`below` each, when given): one
        machine's list of them scanned 5 times, or 5 machines each with one
        of them, cost one walk given up and one lookup of the share; then
        another machine's plain scan ends complete and a local restore
        answers 0. With `linked` ("absolute" or "relative"), each root is
        named by a link outside the share that leads there."""
        mount, fs = self.dead_share()
        roots = [os.path.join(mount, root, below) if below else os.path.join(mount, root) for root in ROOTS]
        if linked:
            links = self.scratch.path("links")
            os.makedirs(links)
            for i, root in enumerate(roots):
                target = root if linked == "absolute" else os.path.relpath(root, links)
                os.symlink(target, os.path.join(links, "ln%d" % i))
            roots = [os.path.join(links, "ln%d" % i) for i in range(len(roots))]
        for scan in range(1, 6):
            if machines:
                line = self.scan_ends(b"vm-held-root-%d" % scan, roots[scan - 1], 2, 1)
            else:
                line = self.scan_ends(STUCK_VM, ",".join(roots), 2 * scan, scan)
            self.assert_not_complete(line)
            if scan == 1:
                self.scratch.wait_log(GIVEN_UP_WALK)
            self.assertEqual(self.scratch.count(GIVEN_UP_WALK), 1, "more than one walk given up in one share")
        self.assertEqual(fs.held_lookups(), 1, "another root of the held share was looked up")
        self.host_answers(100)

    def test_one_machines_roots_inside_one_dead_share_share_its_one_slot(self):
        self.assert_roots_share_one_slot("", machines=False)

    def test_machines_each_with_one_root_inside_one_dead_share_share_its_one_slot(self):
        self.assert_roots_share_one_slot("", machines=True)

    def test_one_machines_roots_two_levels_inside_one_dead_share_share_its_one_slot(self):
        self.assert_roots_share_one_slot("sub", machines=False)

    def test_machines_each_with_one_root_two_levels_inside_one_dead_share_share_its_one_slot(self):
        self.assert_roots_share_one_slot("sub", machines=True)

    def test_roots_three_levels_inside_one_dead_share_share_its_one_slot(self):
        self.assert_roots_share_one_slot(os.path.join("e", "sub"), machines=False)

    def test_roots_named_by_absolute_links_into_one_dead_share_share_its_one_slot(self):
        self.assert_roots_share_one_slot("sub", machines=False, linked="absolute")

    def test_roots_named_by_relative_links_into_one_dead_share_share_its_one_slot(self):
        self.assert_roots_share_one_slot("", machines=True, linked="relative")

    def test_a_give_up_with_no_descriptor_free_holds_the_dead_share_alone(self):
        dead = os.path.join(self.scratch.path("x"), "dead")
        share = os.path.join(dead, "share")
        os.makedirs(dead)
        fs = mount_for_test(self, share, lambda m: hang_fs.HangFs(m, {"s.txt": 100}, held_root=True))
        self.start_daemon()
        self.manual_scan(STUCK_VM, dead, 2)
        wait_until(lambda: fs.held_root_looks() > 0, "the walk to look at the share")
        with no_descriptor_free(self.proc.pid):
            self.scratch.wait_log(GIVEN_UP_WALK)
        self.assert_not_complete(self.end_lines(STUCK_VM, 1, BOUND + WORK)[0])
        self.host_answers(10)

    def test_roots_deep_in_a_dead_share_opened_when_a_descriptor_frees_share_its_one_slot(self):
        # The walk waits on a held listing first, so the limit is lowered
        # while it is held: the next root's walk finds no descriptor free,
        # and its open waits for one, which the limit raised again gives.
        slow = self.scratch.path("slow")
        listing = mount_for_test(self, slow, lambda m: hang_fs.HangFs(m, {}, held_listing=True))
        self.addCleanup(listing.release)
        mount, fs = self.dead_share()
        roots = [os.path.join(mount, root, "sub") for root in ROOTS]
        self.manual_scan(STUCK_VM, ",".join([slow, roots[0]]), 2)
        wait_until(lambda: listing.held_listings() > 0, "the walk to list the slow share")
        # The listing's own descriptor is closed before the next root.
        with no_descriptor_free(self.proc.pid, 3):
            listing.release()
            self.scratch.wait_log("%s: Too many open files, waiting for the resource" % roots[0])
        self.assert_not_complete(self.end_lines(STUCK_VM, 1, BOUND + WORK)[0])
        self.scratch.wait_log(GIVEN_UP_WALK)
        self.assert_not_complete(self.scan_ends(STUCK_VM, ",".join(roots[1:]), 4, 2))
        self.assertEqual(self.scratch.count(GIVEN_UP_WALK), 1, "more than one walk given up in one share")
        self.assertEqual(fs.held_lookups(), 1, "another root of the held share was looked up")
        self.host_answers(100)

    def test_a_cancel_of_a_slow_listing_logs_a_cancel(self):
        mount = self.scratch.path("slow")
        fs = mount_for_test(self, mount, lambda m: hang_fs.HangFs(m, {"a.txt": 100}, held_listing=True))
        self.addCleanup(fs.release)
        self.start_daemon()
        self.assertEqual(self.ask(2, 2, STUCK_VM, manual_scan_vm_body(mount, PASS)), 0)
        self.assertEqual(self.ask(4, 3, STUCK_VM), 0)
        wait_until(lambda: fs.held_listings() > 0, "the walk to list the slow share")
        self.assertEqual(self.ask(CANCEL, 4, STUCK_VM), 0)
        line = self.end_lines(STUCK_VM, 1, BOUND + WORK)[0]
        self.assertRegex(line, rb"^900[36]\|", line)
        log = self.scratch.log_text()
        self.assertIn(CANCEL_LINE, log)
        self.assertNotIn(GIVEN_UP_WALK, log)
        self.other_scan_ends(10, 1)

    def test_a_root_of_another_mount_namespace_never_looks_at_the_host_folder_of_its_path(self):
        top = self.scratch.path("ns")
        os.makedirs(top)
        data = os.path.join(top, "data")
        script = ('mount -t tmpfs e2e-holder "$1" && mkdir "$1/data" && printf plain >"$1/data/a.txt" && '
                  'printf plain >"$1/data/b.txt" && cd "$1/data" && echo $$ && exec sleep 600')
        holder = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "holder", top],
                                  stdout=subprocess.PIPE)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        pid = int(holder.stdout.readline())
        # Mounted after the process made its namespace: the host's alone.
        fs = mount_for_test(self, data, lambda m: hang_fs.HangFs(m, {"s.txt": 100}, held_root=True))
        self.start_daemon()
        # Its folder by its root, and as its working directory (a link whose
        # text names the host's dead folder).
        for n, root in enumerate(("/proc/%d/root%s" % (pid, data), "/proc/%d/cwd" % pid)):
            line = self.scan_ends(STUCK_VM, root, 2 + 2 * n, n + 1)
            self.assertRegex(line, rb"^9002\|", (root, line))
            self.assertEqual(self.files(line), 2, (root, line))
            self.assertEqual(fs.held_root_looks(), 0, root)
        self.host_answers(10)
