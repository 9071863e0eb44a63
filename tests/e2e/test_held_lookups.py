"""A lookup given up holds the file system it was made on, and only that
one. The staged wox_am (one scan thread, a bound of 2 s, a cap of 3 threads
given up) scans shares (hang_fs.py) whose lookups, or looks at their root,
never answer; every row ends with another machine's plain scan, which must
end complete.

- A share whose client looks names up in parallel (FUSE_PARALLEL_DIROPS in
  its INIT answer), 10 listed directories whose lookups never answer,
  scanned 8 times: the first lookup given up holds the share's file system,
  so no later scan looks the next name up: one lookup, one slot.
- A healthy directory holding the mount point of a share whose root never
  answers: the held lookup of that mount point holds the mounted file
  system only; its siblings are scanned, and a bind mount of the share
  costs no new look.
- A held lookup's file system lazily unmounted and a healthy one mounted at
  its path: the new one is scanned complete, at its root and below the
  held entry, while the old lookup is still out.
- The held-place line names the file system passed over (its mount point)
  and the call that holds it.

Mounts the test makes itself are undone by a watcher when the test ends,
however it ends (undo_when_gone.py); the shares' servers detach their own.
"""

import ctypes
import ctypes.util
import os

import hang_fs
from fuse_server import MNT_DETACH, mount_for_test
from test_hung_mount import BOUND, STUCK_VM, WORK, HeldTreeCase
from undo_when_gone import UNMOUNT, undo_when_gone

CAP = 3
SCANS = 8
DIRS = ["d%d" % i for i in range(10)]
GIVEN_UP_WALK = "no answer from the walk at"
GIVEN_UP_READ = "no answer from a read of"
HELD_LINE = "is held by a call given up that has not come back"
MS_BIND = 4096


def libc():
    lib = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
    lib.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
    lib.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
    return lib


class HeldLookups(HeldTreeCase):
    def rtscan_args(self):
        return "rtscan_hung_call_seconds=%d,rtscan_hung_threads_max=%d" % (BOUND, CAP)

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def files(self, line):
        """An end line's count of files."""
        return int(line.split(b"|")[5])

    def scan_ends(self, root, seq, nth):
        """The stuck machine's nth scan, of root: its end line."""
        self.manual_scan(STUCK_VM, root, seq)
        return self.end_lines(STUCK_VM, nth, BOUND + WORK)[nth - 1]

    def mount(self, fstype, source, target, flags=0, data=None):
        """mount(2), never looking at what is mounted (a held share's root
        answers no look); detached when the test ends, however it ends."""
        undo_when_gone(UNMOUNT, target, fstype)
        lib = libc()
        if lib.mount(source.encode(), target.encode(), fstype.encode() if flags == 0 else None, flags,
                     data.encode() if data else None) != 0:
            self.fail("mount %s at %s: %s" % (source, target, os.strerror(ctypes.get_errno())))
        self.addCleanup(lib.umount2, target.encode(), MNT_DETACH)

    def test_a_share_whose_lookups_are_sent_in_parallel_costs_one_slot_however_often_it_is_scanned(self):
        mount = self.scratch.path("share")
        fs = mount_for_test(self, mount, lambda m: hang_fs.HangFs(m, {}, held_dirs=DIRS, parallel_lookups=True))
        self.start_daemon()
        after_first = None
        for scan in range(1, SCANS + 1):
            self.assert_not_complete(self.scan_ends(mount, 2 * scan, scan))
            if scan == 1:
                self.scratch.wait_log(GIVEN_UP_WALK)
                after_first = self.threads()
            self.assertEqual(fs.held_lookups(), 1, "scan %d looked another name of a held share up" % scan)
            self.assertLessEqual(self.threads(), after_first + 1, "threads grew with scan %d of the share" % scan)
        self.assertEqual(self.scratch.count(GIVEN_UP_WALK), 1, "more than one walk given up for one share")
        self.other_scan_ends(100, 1)
        # Named once by each later scan.
        self.assertEqual(self.scratch.count("the file system at %s %s (on %s/d" % (mount, HELD_LINE, mount)),
                         SCANS - 1)

    def test_a_held_lookup_of_a_mount_point_holds_the_mounted_file_system_only(self):
        healthy = self.scratch.path("healthy")
        os.mkdir(healthy)
        for name in ("a.txt", "b.txt"):
            with open(os.path.join(healthy, name), "w") as f:
                f.write("plain\n")
        share = os.path.join(healthy, "share")
        fs = mount_for_test(self, share, lambda m: hang_fs.HangFs(m, {"s.txt": 100}, held_root=True))
        self.start_daemon()
        self.assert_not_complete(self.scan_ends(healthy, 2, 1))
        self.scratch.wait_log(GIVEN_UP_WALK)
        # Again: the siblings are scanned (the server's own note of what
        # reached it among them), the mount point alone counted failed.
        siblings = len([name for name in os.listdir(healthy) if name != "share"])
        line = self.scan_ends(healthy, 4, 2)
        self.assertRegex(line, rb"^9003\|.*reason=11,rc=1,", line)
        self.assertEqual(self.files(line), siblings, line)
        # The same file system by another road: held, no look at it.
        bind = self.scratch.path("bind")
        os.mkdir(bind)
        self.mount("fuse." + hang_fs.FS_NAME, share, bind, MS_BIND)
        self.assert_not_complete(self.scan_ends(bind, 6, 3))
        self.assertEqual(fs.held_root_looks(), 1, "a bind mount of the held share was looked at")
        self.assertEqual(self.scratch.count(GIVEN_UP_WALK), 1, "another road to the share gave up another walk")
        self.other_scan_ends(8, 1)

    def test_a_healthy_file_system_mounted_where_a_lookup_is_held_is_scanned_complete_below_it(self):
        mount = self.scratch.path("share")
        fs = mount_for_test(self, mount, lambda m: hang_fs.HangFs(m, {}, held_dirs=("d",)))
        self.start_daemon()
        self.assert_not_complete(self.scan_ends(mount, 2, 1))
        self.scratch.wait_log(GIVEN_UP_WALK)
        libc().umount2(mount.encode(), MNT_DETACH)
        self.mount("tmpfs", "held-lookups", mount, data="size=1m")
        os.makedirs(os.path.join(mount, "d", "sub"))
        files = ["top.txt"] + ["d/t%d.txt" % i for i in range(4)] + ["d/sub/s.txt"]
        for name in files:
            with open(os.path.join(mount, name), "w") as f:
                f.write("plain\n")
        for nth, (root, count) in enumerate([(mount, 6), (mount + "/d", 5), (mount + "/d/sub", 1)], start=2):
            with self.subTest(root=root):
                line = self.scan_ends(root, 2 * nth, nth)
                self.assertRegex(line, rb"^9002\|", line)
                self.assertEqual(self.files(line), count, line)
        self.assertEqual(fs.held_lookups(), 1, "the old lookup is still out")
        self.other_scan_ends(10, 1)

    def test_the_held_place_line_names_the_file_system_passed_over_and_the_call_holding_it(self):
        mount = self.scratch.path("share")
        names = ["f%d.txt" % i for i in range(10)]
        fs = mount_for_test(self, mount, lambda m: hang_fs.HangFs(m, {n: 100 for n in names}, held=["f7.txt"]))
        self.start_daemon()
        self.assert_not_complete(self.scan_ends(mount, 2, 1))
        self.scratch.wait_log(GIVEN_UP_READ)
        self.assert_not_complete(self.scan_ends(mount, 4, 2))
        self.scratch.wait_log(HELD_LINE)
        told = "the file system at %s %s (on %s/f7.txt): the whole file system is passed over" % (mount, HELD_LINE, mount)
        self.assertGreaterEqual(self.scratch.count(told), 1,
                                "the held-place line does not name the file system passed over")
        self.assertEqual(fs.held_reads(), 1)
        self.other_scan_ends(6, 1)
