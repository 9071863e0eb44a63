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
- With a scan pool of several threads (8 at the cap of 3, and 32 at the
  default cap), a share of 40 such files: the reads in progress on it when
  the first is given up go with it and share its one slot; the pool's
  threads held there are never more than the pool; the share scanned again
  by two other machines takes no slot and no thread more.
- A cancel while the share's listing is slow (it answers within the bound):
  the cancelled walk holds nothing, so another machine's scan of the share
  ends complete once the listing answers.
"""

import os
import subprocess

import hang_fs
from fuse_server import mount_for_test
from test_hung_mount import BOUND, CANCEL, OTHER_VM, STUCK_VM, WORK, HeldTreeCase
from test_hung_read import pool_body
from undo_when_gone import UNMOUNT, undo_when_gone
from wox_am_harness import wait_until

CAP = 3
FILES = ["f%d.txt" % i for i in range(1, 9)]
MANY = ["f%02d.txt" % i for i in range(40)]
GIVEN_UP = "no answer from a read of"
WITH_IT = "is read on a file system held by a call given up"
# Rows at the daemon's default cap: only the bound is set.
DEFAULT_CAP_ROWS = {"test_a_pool_of_32_reading_a_dead_share_takes_one_slot_at_the_default_cap",
                    "test_a_cancel_during_a_slow_listing_holds_no_place"}


class HeldFileSystems(HeldTreeCase):
    def rtscan_args(self):
        if self._testMethodName == "test_a_cancel_during_a_slow_listing_holds_no_place":
            return "rtscan_hung_call_seconds=30"  # the default bound: the slow listing answers within it
        if self._testMethodName in DEFAULT_CAP_ROWS:
            return "rtscan_hung_call_seconds=%d" % BOUND
        return "rtscan_hung_call_seconds=%d,rtscan_hung_threads_max=%d" % (BOUND, CAP)

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def threads_waiting_in_the_kernel(self):
        """The daemon's threads in an uninterruptible wait (a call on a FUSE
        mount, or a lock of the kernel's behind one)."""
        count = 0
        for task in os.listdir("/proc/%d/task" % self.proc.pid):
            try:
                with open("/proc/%d/task/%s/stat" % (self.proc.pid, task)) as f:
                    count += f.read().rsplit(")", 1)[1].split()[0] == "D"
            except OSError:
                pass
        return count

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

    def pool_reads_a_dead_share(self, pool):
        """A pool of `pool` threads scans a share of 40 files whose reads never
        answer: one slot, at most `pool` threads held; two other machines'
        scans of it take none more; each scan is followed by another
        machine's plain scan, which must end complete."""
        mount = self.scratch.path("share")
        fs = mount_for_test(self, mount, lambda m: hang_fs.HangFs(m, {n: 4096 for n in MANY}, held=MANY))
        self.start_daemon()
        body = pool_body(pool).replace(
            b"</AmGlobalConfig>", b'<ScanCacheSettings maxConcurrentScans="4"/></AmGlobalConfig>')
        self.assertEqual(self.ask(1, 2, body=body), 0)
        self.scan_not_complete(mount, 10, 1)
        self.scratch.wait_log(GIVEN_UP)
        self.other_scan_ends(12, 1)
        held = fs.held_reads()
        self.assertLessEqual(held, pool, "more reads held on the share than the pool has threads")
        after_first = self.threads()
        self.assertEqual(self.scratch.count(GIVEN_UP), 1, "more than one read passed its bound on the held share")
        given_up = self.scratch.count(WITH_IT)
        self.assertLessEqual(given_up, pool - 1)
        for nth, vm in enumerate([b"vm-held-pool-a", b"vm-held-pool-b"], start=1):
            self.manual_scan(vm, mount, 20 + 2 * nth)
            self.assert_not_complete(self.end_lines(vm, 1, BOUND + WORK)[0])
            self.other_scan_ends(30 + 2 * nth, 1 + nth)
        self.assertEqual(fs.held_reads(), held, "a file of the held share was read again")
        self.assertEqual(self.scratch.count(GIVEN_UP), 1, "another thread was given up on the held share")
        self.assertEqual(self.scratch.count(WITH_IT), given_up, "another thread was given up on the held share")
        self.assertLessEqual(self.threads(), after_first + 1, "threads grew with the share scanned again")

    def test_a_pool_of_8_reading_a_dead_share_takes_one_slot_at_a_cap_of_3(self):
        self.pool_reads_a_dead_share(8)

    def test_a_pool_of_32_reading_a_dead_share_takes_one_slot_at_the_default_cap(self):
        self.pool_reads_a_dead_share(32)

    def test_a_cancel_during_a_slow_listing_holds_no_place(self):
        mount = self.scratch.path("slow")
        fs = mount_for_test(self, mount, lambda m: hang_fs.HangFs(m, {n: 100 for n in FILES}, held_listing=True))
        self.start_daemon()
        self.manual_scan(STUCK_VM, mount, 2)
        wait_until(lambda: fs.held_listings() > 0, "the walk to list the share")
        self.assertEqual(self.ask(CANCEL, 4, STUCK_VM), 0)
        line = self.end_lines(STUCK_VM, 1, WORK)[0]
        self.assertRegex(line, rb"^9006\|", line)
        # Another machine's scan of the share: the cancelled listing holds
        # nothing, so it lists the share (slow too) and ends complete once
        # the listing answers.
        self.manual_scan(OTHER_VM, mount, 6)
        # Its listing waits in the kernel behind the first one's (a thread in
        # an uninterruptible wait), or reaches the server, or the scan ends.
        wait_until(lambda: self.threads_waiting_in_the_kernel() > 0 or fs.held_listings() > 1
                   or self.lines(OTHER_VM, (b"9003|", b"9002|")), "the other machine's walk to list the share")
        fs.release()
        line = self.end_lines(OTHER_VM, 1, WORK)[0]
        self.assertRegex(line, rb"^9002\|", line)
        self.assertEqual(line.split(b"|")[5], b"%d" % len(FILES), line)
        self.other_scan_ends(8, 2)
