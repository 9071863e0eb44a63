"""A share the daemon scans is never written into, and none of its folders
is held by the daemon: the memory file system (memory_fs.py) holding the
test file and plain files in a folder, whose every create and mkdir never
answers (a share frozen for a snapshot, a cloud mount waiting on its remote)
and which reports every file as another user's (a share mounted with a fixed
owner). The stand-in writes down each request that would change its tree.

The staged wox_am (a bound of 2 s) scans the folder with digests asked for
(the inventory's digest step asks whether each state is settled), in two
lives of the daemon. The first life starts with the record an earlier run
left (`clock_probe_dirs`) naming another folder of the share, which holds
what a probe of that run left (its folder, reported as the other user's, and
its one-byte file): that is removed at the start, and the record with it.
Then, while a user lists the share over and over:

- every scan ends complete (9002) with every file read and the test file
  detected;
- the share is asked to change nothing beyond that removal (no mkdir, no
  create, no write), nothing but its own files ever shows in a listing, and
  the scanned folder's modification time stays what it was;
- each listing of the share answers (no folder of it is held);
- a SIGTERM ends each life with code 0, and no new record is made.
"""

import os
import signal
import threading

from e2e_support import manual_scan_vm_body
from fuse_server import MountedFs, mount_for_test
from test_digests import HASH_ALL
from test_hung_mount import BOUND, MANUAL, STUCK_VM, WORK, HeldTreeCase
from test_scan_truth import PASS, TEST_FILE
from wox_am_harness import alive, wait_until

MEMORY_FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "memory_fs.py")
PLAIN = ["p%d.txt" % i for i in range(4)]
# The user every file of the share is reported as.
OTHER_OWNER = 4242
RECORD = "clock_probe_dirs"
LEFT_DIR = ".zorb-clock-probe"
# What removing the earlier run's leftover asks of the share; nothing else
# may be asked.
LEFTOVER_REMOVAL = {b"UNLINK /old/%s/probe" % LEFT_DIR.encode(), b"RMDIR /old/%s" % LEFT_DIR.encode()}


class Lister:
    """A user listing the share (every name, every status) over and over on
    a thread of their own; remembers every name seen."""

    def __init__(self, root):
        self.root = root
        self.done = 0
        self.seen = set()
        self.stopped = False
        self.error = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            self.list_until_stopped()
        except OSError as e:
            self.error = e

    def list_until_stopped(self):
        while not self.stopped:
            for top, dirs, files in os.walk(self.root):
                for name in dirs + files:
                    path = os.path.join(top, name)
                    try:
                        os.lstat(path)
                    except FileNotFoundError:
                        pass  # removed since it was listed (the leftover, at the daemon's start)
                    self.seen.add(os.path.relpath(path, self.root))
            self.done += 1

    def answers(self):
        """Waits until a listing begun from now has ended."""
        target = self.done + 2
        wait_until(lambda: self.done >= target or self.error, "a user's listing of the share to answer", timeout=WORK)
        if self.error:
            raise AssertionError("a user's listing of the share failed: %s" % self.error)


class UnansweredCreate(HeldTreeCase):
    def manual_scan(self, vm, tree, seq):
        """A manual scan of tree that reports the digests of what it detects."""
        body = manual_scan_vm_body(tree, PASS).replace(b"</AmSecurityConfig>",
                                                       HASH_ALL.encode() + b"</AmSecurityConfig>")
        self.assertEqual(self.ask(2, seq, vm, body), 0)
        self.assertEqual(self.ask(MANUAL, seq + 1, vm), 0)

    def share(self):
        seed = self.scratch.path("seed")
        os.makedirs(os.path.join(seed, "in"))
        with open(os.path.join(seed, "in", "test.com"), "wb") as f:
            f.write(TEST_FILE)
        for name in PLAIN:
            with open(os.path.join(seed, "in", name), "w") as f:
                f.write("plain\n")
        # What a probe of an earlier run left: its folder and its one byte.
        os.makedirs(os.path.join(seed, "old", LEFT_DIR))
        with open(os.path.join(seed, "old", LEFT_DIR, "probe"), "wb") as f:
            f.write(b"\0")
        with open(os.path.join(seed, "old", "kept.txt"), "w") as f:
            f.write("the user's\n")
        names = set()
        for top, dirs, files in os.walk(seed):
            names.update(os.path.relpath(os.path.join(top, n), seed) for n in dirs + files)
        mount = self.scratch.path("share")
        self.changes = self.scratch.path("share-changes")
        fs = mount_for_test(self, mount, lambda m: MountedFs(
            m, MEMORY_FS, ["--held-create", "--held-mkdir", "--owner", str(OTHER_OWNER), "--changes-log",
                           self.changes, "--seed", seed]))
        return mount, fs, names

    def asked_of_the_share(self):
        try:
            with open(self.changes, "rb") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def assert_nothing_made(self):
        asked = self.asked_of_the_share()
        self.assertEqual([line for line in asked if line not in LEFTOVER_REMOVAL], [], "asked of the share")

    def scan_ends_complete(self, tree, seq, nth):
        self.manual_scan(STUCK_VM, tree, seq)
        line = self.end_lines(STUCK_VM, nth, BOUND + WORK)[nth - 1]
        self.assertRegex(line, rb"^9002\|", line)
        self.assertEqual(line.split(b"|")[5], b"%d" % (len(PLAIN) + 1), line)

    def stop_daemon(self):
        self.proc.send_signal(signal.SIGTERM)
        wait_until(lambda: not alive(self.proc.pid), "the daemon to end")
        self.assertEqual(self.proc.wait(timeout=WORK), 0)

    def test_a_share_whose_create_and_mkdir_never_answer_is_scanned_complete_and_never_written(self):
        mount, _, names = self.share()
        folder = os.path.join(mount, "in")
        times = {path: os.stat(path).st_mtime_ns for path in (mount, folder)}
        with open(os.path.join(self.work, RECORD), "w") as f:
            f.write(os.path.join(mount, "old") + "\n")
        lister = Lister(mount)
        self.addCleanup(setattr, lister, "stopped", True)
        test_file = os.path.join(folder, "test.com").encode()
        scans = 0
        for life in range(2):
            self.start_daemon()
            for _ in range(2):
                scans += 1
                self.scan_ends_complete(folder, 10 * scans, scans)
                self.assertEqual(self.detections(STUCK_VM).count(test_file), scans)
                self.assert_nothing_made()
                lister.answers()
            if life == 0:
                self.scratch.wait_log("left by an earlier run")
                self.assertFalse(os.path.exists(os.path.join(mount, "old", LEFT_DIR)))
                self.assertTrue(os.path.exists(os.path.join(mount, "old", "kept.txt")))
            self.stop_daemon()
            self.assertFalse(os.path.exists(os.path.join(self.work, RECORD)), "a record was made")
        self.assertEqual(set(self.asked_of_the_share()), LEFTOVER_REMOVAL)
        lister.answers()
        self.assertEqual(lister.seen - names, set(), "the daemon's own names in the share")
        self.assertEqual({path: os.stat(path).st_mtime_ns for path in (mount, folder)}, times)
