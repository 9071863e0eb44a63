"""A slow disk with a page cache, as a share's client or a busy disk is:
ext4 on a loop device whose backing file lies on memory_fs.py with a write
delay. A write to a file on it lands in the page cache at once; a sync
waits for the loop device's writes of what is dirty, each write of up to
64 KB answered late by the backing share.

    disk = mount_slow_disk(case, path, size, delay_ms)

mounts it at path (made here) for the case, and unmounts it at the case's
clean-up; a test process that dies leaves no mount behind
(undo_when_gone.py), and the loop device goes with its mount.
"""

import os
import subprocess

from fuse_server import MountedFs, mount_for_test
from undo_when_gone import UNMOUNT, undo_when_gone

MEMORY_FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "memory_fs.py")
# Few metadata writes, so that making the file system costs little at the
# backing share's pace: 4-KB blocks, few inodes, inode tables and the
# journal left to be written when used, nothing written in the background.
MKFS = ["mkfs.ext4", "-q", "-F", "-b", "4096", "-T", "default", "-O", "^resize_inode", "-N", "128",
        "-E", "lazy_itable_init=1,lazy_journal_init=1,nodiscard"]
SLACK = 16 << 20  # the file system's own blocks beyond what the test writes


def mount_slow_disk(case, path, size, delay_ms):
    """ext4 of room for `size` bytes at path, over a share whose writes each
    answer delay_ms late. Returns path."""
    backing = path + ".backing"
    mount_for_test(case, backing, lambda m: MountedFs(m, MEMORY_FS, ["--write-delay-ms", str(delay_ms)]))
    image = os.path.join(backing, "disk.img")
    with open(image, "wb") as f:
        f.truncate(size + SLACK)
    subprocess.run(MKFS + [image], check=True, timeout=120)
    os.mkdir(path)
    undo_when_gone(UNMOUNT, path, "ext4")
    # "loop" frees the loop device with the mount; noinit_itable keeps the
    # background inode table writer off the slow backing share.
    subprocess.run(["mount", "-t", "ext4", "-o", "loop,noinit_itable", image, path], check=True, timeout=120)
    # Before the share's own clean-up (they run last first): a mount still
    # in use (a test that failed mid-copy) is detached.
    case.addCleanup(unmount, path)
    return path


def unmount(path):
    """Unmounts path, detaching it when the plain unmount fails or does not
    answer (a copy still flushing onto the slow share)."""
    try:
        if subprocess.run(["umount", path], timeout=300).returncode == 0:
            return
    except subprocess.TimeoutExpired:
        pass
    subprocess.run(["umount", "-l", path], timeout=60)
