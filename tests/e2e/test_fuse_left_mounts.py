"""A test that dies before its clean-up leaves no FUSE mount behind: a test
process of its own (this file, run as a program) mounts a file system of
the tests' own (hang_fs.py), has one of its threads hang in a read of the
held file, and is killed with SIGKILL: alone, with its whole process group,
as a runner that stops a job does, or as ctest kills a test at its time-out,
every process of its tree by its pid, the server included. The mount must
go within seconds, and the server with it.

What removes the mount is the server or, once the server is gone, its
watcher; with both gone and the mount still listed nothing will ever remove
it: the row fails at once then instead of waiting out its deadline. Needs
root and /dev/fuse.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import hang_fs
from e2e_support import PATIENCE, kill_tree, undo_pending
from fuse_server import MNT_DETACH, _libc, skip_unless_mountable

HELD = "held.com"
KILLS = {
    "the test process": lambda pid: os.kill(pid, signal.SIGKILL),
    "its process group": lambda pid: os.killpg(pid, signal.SIGKILL),
    "every process of its tree": kill_tree,
}


def mounted(path):
    """Whether path is a mount point in this mount namespace."""
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def gone(pid):
    """Whether the process has ended (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def end(proc):
    """Kills the test process's group. The process itself waits for its last
    thread, which a hung read of a mount left behind holds until the mount's
    server is gone."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait(timeout=PATIENCE)


class LeftMounts(unittest.TestCase):
    def setUp(self):
        skip_unless_mountable(self)
        self.dir = tempfile.mkdtemp(prefix="fuse_left_mounts.")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def dying_test(self, mount):
        """The test process, in a process group of its own; the pid of the
        file system's server once it holds the mount and a read hangs."""
        proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), mount], stdout=subprocess.PIPE,
                                text=True, start_new_session=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(end, proc)
        words = proc.stdout.readline().split()
        self.assertEqual(words[:1], ["hanging"], "the test process did not mount")
        return proc, int(words[1])

    @staticmethod
    def remove_left_mount(mount, server):
        """What the server should have done, for a row that failed: once
        the server is gone the kernel aborts its connection."""
        if mounted(mount):
            _libc().umount2(mount.encode(), MNT_DETACH)
        if not gone(server):
            os.kill(server, signal.SIGKILL)

    def test_a_killed_test_leaves_no_mount(self):
        for row, (kill_what, kill) in enumerate(KILLS.items()):
            with self.subTest(killed=kill_what):
                mount = os.path.join(self.dir, "mnt-%d" % row)
                os.mkdir(mount)
                proc, server = self.dying_test(mount)
                self.addCleanup(self.remove_left_mount, mount, server)
                self.assertTrue(mounted(mount))
                kill(proc.pid)
                deadline = time.monotonic() + PATIENCE
                while True:
                    # In this order: the watcher ends only once the mount is
                    # detached, and the server, unless killed, too; both
                    # seen gone with the mount still listed is a mount that
                    # nothing will remove.
                    kept = not gone(server) or undo_pending(mount)
                    if not mounted(mount):
                        break
                    self.assertTrue(kept, "the server ended and left its mount behind")
                    self.assertLess(time.monotonic(), deadline, "the mount outlived its test")
                    time.sleep(0.05)
                wait = time.monotonic() + PATIENCE
                while not gone(server) and time.monotonic() < wait:
                    time.sleep(0.05)
                self.assertTrue(gone(server), "the server outlived its test and its mount")


def hang_and_wait(mount):
    """The dying test: mounts, has a read of the held file hang, and waits to
    be killed (at most PATIENCE)."""
    fs = hang_fs.HangFs(mount, {HELD: 4096}, held=[HELD])

    def read_held():
        try:
            with open(os.path.join(mount, HELD), "rb") as f:
                f.read()
        except OSError:
            pass  # the connection aborted
    threading.Thread(target=read_held, daemon=True).start()
    deadline = time.monotonic() + PATIENCE
    while fs.held_reads() == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    print("hanging %d" % fs.proc.pid, flush=True)
    time.sleep(PATIENCE)


if __name__ == "__main__":
    hang_and_wait(sys.argv[1])
