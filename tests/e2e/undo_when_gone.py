"""Undoes what a test process leaves behind when it ends, however it ends:
a FUSE mount whose server was killed, files a killed test made immutable.

    undo_when_gone(UNMOUNT, mountpoint, "fuse.hangfs")
    undo_when_gone(MAKE_MUTABLE, path, ...)

starts a watcher (this file, run as a program) that holds the read end of a
pipe whose only write end stays in the calling process. When that process
ends, by its own exit or by any signal, the pipe reaches its end and the
watcher undoes what it was told. The watcher detaches at once (a session of
its own, its parent gone, so init adopts it): a runner that kills a test's
whole tree, process by process or by group, does not reach it. Undoing what
is already undone does nothing, so a test that cleaned up after itself
leaves the watcher nothing to do.
"""

import ctypes
import ctypes.util
import os
import subprocess
import sys

UNMOUNT = "unmount"  # MOUNTPOINT FSTYPE: detach it while it is still a mount of that type
MAKE_MUTABLE = "make-mutable"  # PATH...: clear the immutable flag

MNT_DETACH = 2

# Each watcher's pipe stays open as long as the process that started it.
_held = []


def undo_when_gone(action, *args):
    """Has the action done once this process has ended; returns once the
    watcher is detached and waiting."""
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), action] + [str(a) for a in args],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True, cwd="/")
    # The first process leaves once its child, the watcher, has forked off.
    proc.wait()
    if proc.returncode != 0:
        raise OSError("the watcher did not start (%d)" % proc.returncode)
    _held.append(proc.stdin)


def _mounted_as(mountpoint, fstype):
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            # mount id, parent, dev, root, MOUNT POINT, options, [optional...], "-", FS TYPE, ...
            if fields[4] == mountpoint and fields[fields.index("-") + 1] == fstype:
                return True
    return False


def _unmount(mountpoint, fstype):
    libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
    libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
    # Detached one at a time: the same point may hold more than one.
    while _mounted_as(mountpoint, fstype) and libc.umount2(mountpoint.encode(), MNT_DETACH) == 0:
        pass


def _make_mutable(*paths):
    for path in paths:
        subprocess.run(["chattr", "-i", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


ACTIONS = {UNMOUNT: _unmount, MAKE_MUTABLE: _make_mutable}


def main(argv):
    action = ACTIONS[argv[0]]
    args = argv[1:]
    if argv[0] == UNMOUNT:
        args = [os.path.realpath(args[0])] + args[1:]  # as /proc/self/mountinfo shows it
    if os.fork() != 0:
        os._exit(0)
    # The watcher: its stdin reaches its end when the process that started it
    # has ended.
    while os.read(0, 4096):
        pass
    action(*args)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
