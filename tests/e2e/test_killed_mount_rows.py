"""A unit row that mounts leaves no mount when it is killed: each row that
mounts a tmpfs (HeldDevice.*, Places/RtscanHeldWalkTest.*) runs over and
over (--gtest_repeat) in a process group of its own until one of its
processes is seen holding the row's mount; the group is stopped there, the
mount checked still held, and the group killed with SIGKILL, as a runner
stops a job or ctest a row at its time-out. The mount point must then be no
mount in this process's namespace (the host's). Needs root and a private
mount namespace (unshare -m); the rows' programs come from the environment
(ZORB_HELD_DEVICE_TESTS, ZORB_RTSCAN_MODULE_TESTS).

The same for the daemon's row that binds a held share elsewhere
(test_held_file_systems): killed with its daemon while the bind is there,
the bind must go (its watcher detaches it), and the share with its server.
Needs /dev/fuse too.
"""

import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

import fuse_server
import hang_fs
from e2e_support import PATIENCE, undo_pending, wait_until

# (program's variable, row, what the row names its tmpfs)
ROWS = [
    ("ZORB_HELD_DEVICE_TESTS", "HeldDevice.AGivenUpCallOnADescriptorHoldsItsFileSystemByEveryRoad", "held-device"),
    ("ZORB_HELD_DEVICE_TESTS", "HeldDevice.AGivenUpLookupHoldsTheFileSystemOfItsDirectory",
     "held-device"),
    ("ZORB_HELD_DEVICE_TESTS", "HeldDevice.AWaitBehindACallPastTheBoundEndsAsHeldNotPastItsOwnBound", "held-device"),
    ("ZORB_RTSCAN_MODULE_TESTS", "Places/RtscanHeldWalkTest.WhatLiesOnAHeldPlaceCountsFailedWithoutACall/Lookup",
     "rtscan-held"),
    ("ZORB_RTSCAN_MODULE_TESTS", "Places/RtscanHeldWalkTest.WhatLiesOnAHeldPlaceCountsFailedWithoutACall/Device",
     "rtscan-held"),
]


def mounts_of(pid, source):
    """The mount points of `source` the process sees."""
    try:
        with open("/proc/%s/mountinfo" % pid) as f:
            lines = f.read().splitlines()
    except OSError:
        return set()
    points = set()
    for line in lines:
        fields = line.split()
        after = fields[fields.index("-") + 1:]
        if len(after) >= 2 and after[1] == source:
            points.add(fields[4])
    return points


def group_members(pgid):
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] not in ("Z", "X"):
            yield int(name)


def group_gone(pgid):
    try:
        os.killpg(pgid, 0)
        return False
    except ProcessLookupError:
        return True


def held_mount(pgid, source):
    """The mount points of `source` some process of the group holds."""
    points = set()
    for pid in group_members(pgid):
        points |= mounts_of(pid, source)
    return points


def namespace_possible():
    try:
        return os.geteuid() == 0 and subprocess.run(
            ["unshare", "-m", "--propagation", "private", "true"], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, timeout=60).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class KilledMountRows(unittest.TestCase):
    def setUp(self):
        if not namespace_possible():
            self.skipTest("no private mount namespace can be made here (unshare -m, needs root)")

    def kill_while_mounted(self, program, row, source):
        """Kills the repeating row's group at a moment it holds its mount;
        the mount points it held."""
        proc = subprocess.Popen([program, "--gtest_filter=" + row, "--gtest_repeat=-1"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(proc.wait)
        self.addCleanup(lambda: None if group_gone(proc.pid) else os.killpg(proc.pid, signal.SIGKILL))
        deadline = time.monotonic() + PATIENCE
        while True:
            self.assertIsNone(proc.poll(), "the row ended by itself")
            self.assertLess(time.monotonic(), deadline, "the row was never seen holding its mount")
            if held_mount(proc.pid, source):
                os.killpg(proc.pid, signal.SIGSTOP)
                # Stopped: what is held now stays held until the kill.
                points = held_mount(proc.pid, source)
                if points:
                    os.killpg(proc.pid, signal.SIGKILL)
                    break
                os.killpg(proc.pid, signal.SIGCONT)
            time.sleep(0.002)
        proc.wait(timeout=PATIENCE)
        end = time.monotonic() + PATIENCE
        while not group_gone(proc.pid):
            self.assertLess(time.monotonic(), end, "the row's processes outlived the kill")
            time.sleep(0.05)
        return points

    def test_a_killed_row_leaves_no_mount(self):
        for variable, row, source in ROWS:
            with self.subTest(row=row):
                program = os.environ.get(variable)
                self.assertTrue(program and os.access(program, os.X_OK), "%s names no program" % variable)
                points = self.kill_while_mounted(program, row, source)
                left = [p for p in points if p in mounts_of("self", source)]
                for point in left:
                    subprocess.run(["umount", "-l", point], check=False)
                # The killed row's scratch directory, which it had no time to remove.
                for point in points:
                    if not mounts_of("self", source) & {point}:
                        shutil.rmtree(os.path.dirname(point), ignore_errors=True)
                self.assertEqual(left, [], "the killed row left its mount in the host's namespace")

    def test_a_killed_daemon_row_leaves_no_bind_mount(self):
        # The held-share row that binds the share elsewhere for the daemon,
        # killed with the daemon it started (in its group) while the bind is
        # there. What detaches it is its watcher: with none left and the
        # bind still listed, nothing ever will, and the row fails at once.
        reason = fuse_server.unavailable_reason()
        self.assertIsNone(reason, reason)
        row = "test_held_file_systems.HeldFileSystems.test_the_same_share_by_other_roads_costs_no_new_thread"
        proc = subprocess.Popen([sys.executable, "run_e2e.py", row], cwd=os.path.dirname(os.path.abspath(__file__)),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                start_new_session=True)
        self.addCleanup(proc.wait)
        self.addCleanup(lambda: None if group_gone(proc.pid) else os.killpg(proc.pid, signal.SIGKILL))
        source_type = "fuse." + hang_fs.FS_NAME
        binds = lambda: {p for p in mounts_of_type("self", source_type) if os.path.basename(p) == "bind"}
        deadline = time.monotonic() + PATIENCE
        while True:
            wait_until(lambda: proc.poll() is not None or binds(), "the row's bind mount")
            self.assertIsNone(proc.poll(), "the row ended before it bound the share")
            os.killpg(proc.pid, signal.SIGSTOP)
            held = binds()
            if held:
                os.killpg(proc.pid, signal.SIGKILL)
                break
            os.killpg(proc.pid, signal.SIGCONT)
            self.assertLess(time.monotonic(), deadline, "the row was never stopped holding its bind")
        for point in held:
            self.addCleanup(subprocess.run, ["umount", "-l", point], check=False)
        deadline = time.monotonic() + PATIENCE
        while True:
            # In this order: the watcher ends only once the bind is detached.
            watched = any(undo_pending(point) for point in held)
            if not held & binds():
                break
            self.assertTrue(watched, "the killed row left its bind mount for good")
            self.assertLess(time.monotonic(), deadline, "the bind mount outlived its row")
            time.sleep(0.05)
        # The share goes with its server; then the killed row's scratch
        # directory, which it had no time to remove.
        scratch = {os.path.dirname(point) for point in held}
        wait_until(lambda: not any(os.path.dirname(p) in scratch for p in mounts_of_type("self", source_type)),
                   "the share's mount to go with its server")
        for directory in scratch:
            shutil.rmtree(directory, ignore_errors=True)

def mounts_of_type(pid, fstype):
    """The mount points of file systems of `fstype` the process sees."""
    with open("/proc/%s/mountinfo" % pid) as f:
        lines = f.read().splitlines()
    return {line.split()[4] for line in lines if line.split()[line.split().index("-") + 1] == fstype}


if __name__ == "__main__":
    unittest.main()
