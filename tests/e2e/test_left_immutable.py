"""A test killed after it made files immutable leaves none so: a test
process of its own (this file, run as a program) makes a file immutable
through make_immutable and is killed as ctest kills a test at its time-out,
every process of its tree by its pid with SIGKILL. The file must be
mutable again within seconds.

Its watcher clears the flag before it ends; with the watcher gone and the
file still immutable nothing will clear it: the row fails at once then.
Needs root (chattr +i).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from e2e_support import PATIENCE, kill_tree, make_immutable, make_mutable, undo_pending


def immutable(path):
    listed = subprocess.run(["lsattr", "-d", path], capture_output=True, text=True, timeout=PATIENCE, check=True)
    return "i" in listed.stdout.split()[0]


class LeftImmutable(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("making a file immutable needs root")
        self.dir = tempfile.mkdtemp(prefix="left_immutable.")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_a_killed_test_leaves_no_immutable_file(self):
        path = os.path.join(self.dir, "kept.com")
        with open(path, "w") as f:
            f.write("kept")
        self.addCleanup(make_mutable, [path])
        proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), path], stdout=subprocess.PIPE, text=True,
                                start_new_session=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait, PATIENCE)
        self.addCleanup(kill_tree, proc.pid)
        self.assertEqual(proc.stdout.readline().strip(), "immutable", "the test process made nothing immutable")
        self.assertTrue(immutable(path))
        kill_tree(proc.pid)
        deadline = time.monotonic() + PATIENCE
        while True:
            # In this order: the watcher clears the flag before it ends.
            kept = undo_pending(path)
            if not immutable(path):
                break
            self.assertTrue(kept, "the test's files stay immutable and nothing will clear them")
            self.assertLess(time.monotonic(), deadline, "the file stayed immutable")
            time.sleep(0.05)


def make_and_wait(path):
    """The dying test: makes the file immutable and waits to be killed (at
    most PATIENCE)."""
    refusal = make_immutable([path])
    print(refusal or "immutable", flush=True)
    time.sleep(PATIENCE)


if __name__ == "__main__":
    make_and_wait(sys.argv[1])
