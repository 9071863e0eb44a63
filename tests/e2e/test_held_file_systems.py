"""A dead file system costs one thread, once, whatever its number of files,
paths or roads. The staged wox_am (one scan thread, a bound of 2 s, a cap of
3 threads given up) scans a share (hang_fs.py) whose listing answers but
whose reads never do, as a network share whose server died with its
directory cached; every row ends with another machine's plain scan, which
must end complete.

- A share of 8 such files scanned twice: one read is given up, after which
  the share's file system is held; its other files, and the second scan, are
  counted failed at once (not complete, reason 11) without a thread of their
  own.
- The same share reached by other roads (".", "..", "//", a bind mount):
  no read, no new thread.
- A healthy file system mounted at the path of a lazily unmounted dead one
  is a new device: scanned complete while the dead one's read is still held.
"""

import os
import subprocess

import hang_fs
from test_hung_mount import BOUND, OTHER_VM, STUCK_VM, WORK, HeldTreeCase
from undo_when_gone import UNMOUNT, undo_when_gone

CAP = 3
FILES = ["f%d.txt" % i for i in range(1, 9)]
GIVEN_UP = "no answer from a read of"


class HeldFileSystems(HeldTreeCase):
    def rtscan_args(self):
        return "rtscan_hung_call_seconds=%d,rtscan_hung_threads_max=%d" % (BOUND, CAP)

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def dead_share(self):
        """The daemon, and the share at scratch/share whose reads never answer."""
        mount, fs = self.hang_fs("share", held=FILES)
        self.start_daemon()
        return mount, fs

    def scan_not_complete(self, root, seq, nth):
        self.manual_scan(STUCK_VM, root, seq)
        self.assert_not_complete(self.end_lines(STUCK_VM, nth, BOUND + WORK)[nth - 1])

    def test_a_share_whose_reads_never_answer_costs_one_thread_however_often_it_is_scanned(self):
        mount, fs = self.dead_share()
        self.scan_not_complete(mount, 2, 1)
        self.scratch.wait_log(GIVEN_UP)
        self.other_scan_ends(4, 1)
        after_first = self.threads()
        self.scan_not_complete(mount, 6, 2)
        self.other_scan_ends(8, 2)
        self.assertLessEqual(self.threads(), after_first + 1, "threads grew with the second scan of the share")
        self.assertEqual(self.scratch.count(GIVEN_UP), 1, "more than one thread given up for one file system")
        self.assertEqual(fs.held_reads(), 1, "a file of a held file system was read")
        self.scratch.wait_log("is held by a call given up that has not come back")

    def test_the_same_share_by_other_roads_costs_no_new_thread(self):
        mount, fs = self.dead_share()
        self.scan_not_complete(mount, 2, 1)
        self.scratch.wait_log(GIVEN_UP)
        bind = self.scratch.path("bind")
        os.mkdir(bind)
        # The daemon must see the bind, so it lives in the host's mounts: a
        # watcher detaches it once this process has ended, however it ends.
        undo_when_gone(UNMOUNT, bind, "fuse." + hang_fs.FS_NAME)
        subprocess.run(["mount", "--bind", mount, bind], check=True)
        # Detached before the share's own clean-up (clean-ups run last first).
        self.addCleanup(subprocess.run, ["umount", "-l", bind], check=False)
        os.mkdir(self.scratch.path("d2"))
        scratch = os.path.dirname(mount)
        roads = [scratch + "/./share", scratch + "/d2/../share", scratch + "//share", bind]
        after_first = self.threads()
        for nth, road in enumerate(roads, start=2):
            with self.subTest(road=road):
                self.scan_not_complete(road, 2 * nth, nth)
        self.other_scan_ends(40, 1)
        self.assertLessEqual(self.threads(), after_first + 1, "threads grew with another road to the share")
        self.assertEqual(self.scratch.count(GIVEN_UP), 1, "another road to the share gave up another thread")
        self.assertEqual(fs.held_reads(), 1, "a file of a held file system was read")

    def test_a_healthy_mount_at_the_path_of_a_lazily_unmounted_dead_one_is_scanned_complete(self):
        mount, fs = self.dead_share()
        self.scan_not_complete(mount, 2, 1)
        self.scratch.wait_log(GIVEN_UP)
        subprocess.run(["umount", "-l", mount], check=True)
        healthy = hang_fs.HangFs(mount, {name: 100 for name in FILES})
        self.addCleanup(healthy.close)
        self.manual_scan(STUCK_VM, mount, 4)
        line = self.end_lines(STUCK_VM, 2, BOUND + WORK)[1]
        self.assertRegex(line, rb"^9002\|", line)
        self.assertEqual(line.split(b"|")[5], b"%d" % len(FILES), line)
        self.assertEqual(fs.held_reads(), 1, "the dead share's read is still held")
        self.other_scan_ends(6, 1)
