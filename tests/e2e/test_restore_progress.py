"""A restore is bounded call by call, and held by what the kernel reached.

SlowShareRestores: restores onto a share that is slow but goes on
answering (memory_fs.py, each write answered late) at a bound of 2 s, with
copies that take longer than the bound: each answers 0 with the file in
place, nothing is given up, and a scan of the share while the copy runs
ends complete. Onto a dead share the restore still answers -110 at the
bound. Onto a slow disk whose writes are cached (slow_disk.py), where one
sync of a whole large file would take longer than the bound, at the default
bound and at 2 s: the restore answers 0 with the file whole, and a scan of
that disk during the copy ends complete; onto one slower than a megabyte
in the bound, too, and onto a share that keeps writes until a sync. Twelve restores at once onto the
slow share take turns there: each answers 0, or -16 (busy) when its turn
did not come within the bound, never -110; nothing is held, another
machine's scan of the share meanwhile ends complete, and asked again a
busy one writes its file.

LinkedTargetRestores: an item recorded through a link above a mount whose
root stopped answering (x/link -> x/real, x/real/share the mount): the
restore answers -110 naming that mount, and afterwards another machine's
plain scan of the host's own disk ends complete and a restore to the local
disk answers 0.
"""

import hashlib
import os
import threading

import hang_fs
from fuse_server import MountedFs, mount_for_test
from slow_disk import MEMORY_FS, mount_slow_disk
from test_hung_mount import HungMount
from test_hung_restore import BOUND, BUSY, NO_ANSWER, OTHER_VM, RESTORE, WORK, HungRestore
from wox_am_harness import wait_until

GIVEN_UP = "has not answered for"
HELD = "is still held"
DEFAULT_BOUND = 30


def open_file_size(pid, under):
    """The size of the largest file the process has open below the
    directory `under` (an unnamed one too), or -1."""
    largest = -1
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)).startswith(under + "/"):
                largest = max(largest, os.stat(os.path.join(fds, fd)).st_size)
        except OSError:
            pass  # closed meanwhile
    return largest


class RestoreProgress(HungRestore):
    # Its own rows only.
    test_a_restore_onto_a_mount_that_does_not_answer_holds_no_other_answer = None
    test_a_restore_given_up_writes_nothing_and_holds_its_place = None
    other_scan_ends = HungMount.other_scan_ends


class SlowShareRestores(RestoreProgress):
    # {size, per-write delay}: each copy takes well over the bound (the
    # engine writes 64 KB a step, one or two requests of the share), each
    # write well within it.
    ROWS = [(4 << 20, 50), (512 << 10, 300)]

    def test_a_copy_that_goes_on_answering_is_never_given_up(self):
        shares = []
        for i, (_, delay) in enumerate(self.ROWS):
            share = self.scratch.path("slow%d" % i)
            mount_for_test(self, share, lambda m, d=delay: MountedFs(m, MEMORY_FS, ["--write-delay-ms", str(d)]))
            for k in range(3):
                with open(os.path.join(share, "p%d.txt" % k), "w") as f:
                    f.write("plain\n")
            shares.append(share)
        self.start_daemon()
        for i, ((size, delay), share) in enumerate(zip(self.ROWS, shares)):
            with self.subTest(size=size, delay=delay):
                data = os.urandom(size)
                target = os.path.join(share, "restored.bin")
                qid = "Slow%02d" % i
                stem = self.quarantine_item(qid, target, data)
                answer = {}
                restore = threading.Thread(target=lambda q=qid, s=10 * i + 10: answer.update(
                    rc=self.ask(RESTORE, s, body=q.encode())))
                restore.start()
                self.addCleanup(restore.join)
                wait_until(lambda: "rc" in answer or any(n.startswith(".brenx.") for n in os.listdir(share)),
                           "the copy to begin")
                self.assertNotIn("rc", answer, "the copy ended before the share was scanned")

                vm = b"vm-slow-share-%d" % i
                self.manual_scan(vm, share, 10 * i + 11)
                line = self.end_lines(vm, 1, BOUND + WORK)[0]
                self.assertRegex(line, rb"^9002\|", line)

                copy_time = (size >> 16) * 2 * delay / 1000.0
                wait_until(lambda: "rc" in answer, "the restore's answer", copy_time + WORK)
                self.assertEqual(answer["rc"], 0)
                with open(target, "rb") as f:
                    self.assertTrue(f.read() == data, "the restored file differs")
                self.assertFalse(os.path.exists(stem + ".qtn"), "the item stays after its restore")
                self.assertEqual([n for n in os.listdir(share) if n.startswith(".brenx.")], [], "a temporary was left")
                self.assertEqual(self.scratch.count(GIVEN_UP), 0)

    def rtscan_args(self):
        if "default_bound" in self._testMethodName:
            return "rtscan_hung_call_seconds=%d" % DEFAULT_BOUND
        return super().rtscan_args()

    def restore_onto_a_cached_disk(self, size, delay, bound):
        """An item of `size` bytes restored onto a slow disk whose writes are
        cached, each write of its backing share answered `delay` ms late: one
        sync of the whole file would take longer than the bound."""
        self.assertGreater((size >> 16) * delay / 1000.0, bound + 2, "the row would not need syncs as it copies")
        disk = os.path.realpath(mount_slow_disk(self, self.scratch.path("cached"), size, delay))
        for k in range(3):
            with open(os.path.join(disk, "p%d.txt" % k), "w") as f:
                f.write("plain\n")
        os.sync()
        self.start_daemon()
        data = os.urandom(size)
        target = os.path.join(disk, "restored.bin")
        stem = self.quarantine_item("Disk01", target, data)
        answer = {}
        restore = threading.Thread(target=lambda: answer.update(rc=self.ask(RESTORE, 10, body=b"Disk01")))
        restore.start()
        self.addCleanup(restore.join)
        wait_until(lambda: "rc" in answer or open_file_size(self.proc.pid, disk) > 0, "the copy to begin")
        self.assertNotIn("rc", answer, "the copy ended before the disk was scanned")

        vm = b"vm-cached-disk"
        self.manual_scan(vm, disk, 11)
        line = self.end_lines(vm, 1, bound + WORK)[0]
        self.assertRegex(line, rb"^9002\|", line)

        copy_time = (size >> 16) * delay / 1000.0 * 2
        wait_until(lambda: "rc" in answer, "the restore's answer", copy_time + bound + WORK)
        self.assertEqual(answer["rc"], 0)
        digest = hashlib.sha256()
        with open(target, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                digest.update(chunk)
        self.assertEqual(digest.hexdigest(), hashlib.sha256(data).hexdigest(), "the restored file differs")
        self.assertFalse(os.path.exists(stem + ".qtn"), "the item stays after its restore")
        self.assertEqual(self.scratch.count(GIVEN_UP), 0)

    def test_a_large_copy_onto_a_cached_slow_disk_at_the_default_bound_answers_whole(self):
        self.restore_onto_a_cached_disk(60 << 20, 34, DEFAULT_BOUND)

    def test_a_large_copy_onto_a_cached_slow_disk_at_a_bound_of_2_s_answers_whole(self):
        self.restore_onto_a_cached_disk(100 << 20, 5, BOUND)

    def test_a_copy_onto_a_disk_slower_than_a_mib_per_bound_answers_whole(self):
        # Each write answers in 300 ms, well within the bound, but a megabyte
        # takes longer than it: the first sync, before the disk's pace is
        # known, carries no more than one write.
        self.restore_onto_a_cached_disk(2 << 20, 300, BOUND)

    def test_a_copy_onto_a_share_that_writes_at_its_syncs_answers_whole(self):
        # Writes answer at once and each sync takes 100 ms for each write
        # since the last: one sync of 2 MiB would outlast the bound.
        share = self.scratch.path("at_sync")
        mount_for_test(self, share, lambda m: MountedFs(m, MEMORY_FS, ["--sync-ms-per-write", "100"]))
        self.start_daemon()
        data = os.urandom(2 << 20)
        target = os.path.join(share, "restored.bin")
        stem = self.quarantine_item("AtSync01", target, data)
        self.assertEqual(self.ask(RESTORE, 10, body=b"AtSync01"), 0)
        with open(target, "rb") as f:
            self.assertTrue(f.read() == data, "the restored file differs")
        self.assertFalse(os.path.exists(stem + ".qtn"), "the item stays after its restore")
        self.assertEqual(self.scratch.count(GIVEN_UP), 0)

    # {restores at once, per-write delay (ms), item size, whether one must be
    # busy, whether another machine scans the share meanwhile}: their calls
    # onto the share take turns, more than the bound's worth in all, each
    # call well within it (a write of 64 KB is one or two requests). Eight
    # at 400 ms: the last of the first round waits behind at least six
    # writes, 2.4 s; a scan's call on a file being written there waits
    # behind several of its writes, longer than the bound, so that share is
    # not scanned.
    AT_ONCE = [(12, 100, 128 << 10, False, True), (8, 400, 64 << 10, True, False)]

    def test_restores_at_once_onto_a_slow_share_answer_done_or_busy_and_hold_nothing(self):
        for row, (count, delay, *_) in enumerate(self.AT_ONCE):
            share = self.scratch.path("busy%d" % row)
            mount_for_test(self, share, lambda m, d=delay: MountedFs(m, MEMORY_FS, ["--write-delay-ms", str(d)]))
            for k in range(3):
                with open(os.path.join(share, "p%d.txt" % k), "w") as f:
                    f.write("plain\n")
        self.start_daemon()
        scans = 0
        for row, (count, delay, size, one_busy, scanned) in enumerate(self.AT_ONCE):
            with self.subTest(count=count, delay=delay):
                self.restores_at_once(row, count, delay, size, one_busy, scanned and scans + 1)
            scans += scanned

    def restores_at_once(self, row, count, delay, size, one_busy, nth_scan):
        share = self.scratch.path("busy%d" % row)
        items = {}
        for i in range(count):
            qid = "Busy%d%02d" % (row, i)
            data = os.urandom(size)
            items[qid] = (self.quarantine_item(qid, os.path.join(share, qid + ".bin"), data), data)
        answers = {}

        def restore(qid, seq):
            answers[qid] = self.ask(RESTORE, seq, body=qid.encode())

        askers = [threading.Thread(target=restore, args=(qid, 100 * row + 10 + i)) for i, qid in enumerate(items)]
        for asker in askers:
            asker.start()
        for asker in askers:
            self.addCleanup(asker.join)
        wait_until(lambda: answers or any(n.startswith(".brenx.") for n in os.listdir(share)), "the copies to begin")
        if nth_scan:
            self.manual_scan(OTHER_VM, share, 100 * row + 50)
            line = self.end_lines(OTHER_VM, nth_scan, BOUND + WORK)[nth_scan - 1]
            self.assertRegex(line, rb"^9002\|", line)
        copy_time = count * ((size >> 16) + 2) * 2 * delay / 1000.0
        wait_until(lambda: len(answers) == count, "the restores' answers", copy_time + BOUND + WORK)

        self.assertEqual(sorted(set(answers.values()) - {0, BUSY}), [], answers)
        if one_busy:
            self.assertIn(BUSY, answers.values(), "no restore waited out its turn")
        self.assertEqual(self.scratch.count(GIVEN_UP), 0)
        self.assertEqual(self.scratch.count(HELD), 0)
        # A busy one wrote nothing and its item stays; nothing is held, so
        # asked again alone it writes.
        busy = sorted(qid for qid, rc in answers.items() if rc == BUSY)
        if busy:
            self.assertEqual(self.ask(RESTORE, 100 * row + 60, body=busy[0].encode()), 0, busy[0])
        for qid, (stem, data) in items.items():
            target = os.path.join(share, qid + ".bin")
            if qid in busy[1:]:
                self.assertFalse(os.path.exists(target), "a busy restore wrote %s" % qid)
                self.assertTrue(os.path.exists(stem + ".qtn"), "a busy restore's item is gone")
                continue
            with open(target, "rb") as f:
                self.assertTrue(f.read() == data, "%s differs" % qid)
            self.assertFalse(os.path.exists(stem + ".qtn"), qid)
        self.assertEqual([n for n in os.listdir(share) if n.startswith(".brenx.")], [], "a temporary was left")

    def test_a_restore_onto_a_dead_share_answers_at_the_bound(self):
        mount = self.scratch.path("dead_mnt")
        share = mount_for_test(self, mount, lambda m: hang_fs.HangFs(m, held_names=["share"]))
        self.addCleanup(share.release)
        self.start_daemon()
        items = [self.quarantine_item("Dead%02d" % i, os.path.join(mount, "share", "dead%d.bin" % i),
                                      os.urandom(1 << 20)) for i in range(2)]
        self.assertEqual(self.ask(RESTORE, 2, body=b"Dead00"), NO_ANSWER)
        self.scratch.wait_log(GIVEN_UP)
        # Its place is held: the next one answers at once.
        self.assertEqual(self.ask(RESTORE, 3, body=b"Dead01"), NO_ANSWER)
        self.assertEqual(self.scratch.count(GIVEN_UP), 1, "a second thread was given up")
        for item in items:
            self.assertTrue(os.path.exists(item + ".qtn"), "the item stays")


class LinkedTargetRestores(RestoreProgress):
    def test_a_restore_through_a_link_above_a_dead_mount_holds_only_that_mount(self):
        x = self.scratch.path("x")
        real = os.path.join(x, "real")
        mount = os.path.join(real, "share")
        os.makedirs(os.path.join(real, "docs"))
        os.symlink("real", os.path.join(x, "link"))
        share = mount_for_test(self, mount, lambda m: hang_fs.HangFs(m, {"a.txt": 100}, held_root=True))
        self.addCleanup(share.release)
        self.start_daemon()
        self.quarantine_item("Link01", os.path.join(x, "link", "share", "f.bin"), b"behind the link")
        local_target = os.path.join(real, "docs", "local.bin")
        self.quarantine_item("Locl02", local_target, b"local bytes")

        self.assertEqual(self.ask(RESTORE, 2, body=b"Link01"), NO_ANSWER)
        self.assertGreater(share.held_root_looks(), 0, "the restore did not reach the dead mount")
        # Only the mount is held: the host's own disk scans and restores.
        self.other_scan_ends(10)
        self.assertEqual(self.ask(RESTORE, 20, body=b"Locl02"), 0)
        with open(local_target, "rb") as f:
            self.assertEqual(f.read(), b"local bytes")

        # (realpath of the mount point itself would look at the dead root)
        held = "the file system at %s is held" % os.path.join(os.path.realpath(real), "share")
        self.assertIn(held, self.scratch.log_text())
        self.assertNotIn("the file system at / is held", self.scratch.log_text())
