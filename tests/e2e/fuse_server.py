"""The raw /dev/fuse protocol (no library needed) for the tests' own file
systems: the server side (a request loop answering INIT, LOOKUP, GETATTR,
OPEN, OPENDIR, READDIR, READ, STATFS, RELEASE and the like, mounted with
mount(2) from a process of its own) and the test's side (starting that
process and cleaning up after it).

A file system of its own subclasses FuseServer for what it serves and
MountedFs for how it is started; see hang_fs.py and bad_listing_fs.py.

Clean-up never leaves anything hung: the mount is detached (MNT_DETACH), the
connection aborted through the FUSE control file system when it is mounted,
and the server killed; the kernel aborts a connection whose server is gone,
so every request still waiting fails (ENOTCONN) instead of waiting on.

A test that dies before its clean-up (killed at its time-out, alone, with
its whole process group, or process by process with the server too) leaves
no mount either. The server runs in a session of its own, out of reach of a
kill aimed at the test's group, and asks the kernel for SIGTERM when the
test's thread that started it ends (PR_SET_PDEATHSIG); on it the server
detaches the mount and ends, which aborts the connection. The signal comes
even while another thread of the dying test still waits in a read of the
mount, which a pipe's end of file would not: a process's descriptors close
only with its last thread. A server killed itself runs no handler: a
watcher of its own, started before it mounts, detaches the mount once the
server has ended by any means (undo_when_gone.py).

The starter names itself in the server's environment (FUSE_TEST_PARENT, its
pid), so that a test that died before the server asked for its signal is
seen as gone; the C++ tests' starter (tests/support/fuse_test_mount.h) does
the same.
"""

import ctypes
import ctypes.util
import errno
import os
import select
import signal
import struct
import subprocess
import sys
import time

from undo_when_gone import UNMOUNT, undo_when_gone

IN_HEADER = struct.Struct("<IIQQIIIHH")  # len, opcode, unique, nodeid, uid, gid, pid, extlen, padding
OUT_HEADER = struct.Struct("<IiQ")  # len, error, unique
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")  # fuse_attr: 88 bytes
ENTRY_OUT = struct.Struct("<QQQQII")  # nodeid, generation, entry/attr valid (+nsec); then the attr
ATTR_OUT = struct.Struct("<QII")  # attr valid (+nsec), dummy; then the attr
OPEN_OUT = struct.Struct("<QII")
READ_IN = struct.Struct("<QQII")  # fh, offset, size, read flags
INIT_IN = struct.Struct("<IIII")
INIT_OUT = struct.Struct("<IIIIHHIIHHI7I")  # 64 bytes
STATFS_OUT = struct.Struct("<QQQQQIIII6I")  # 80 bytes
DIRENT = struct.Struct("<QQII")

LOOKUP, FORGET, GETATTR, OPEN, READ, STATFS, RELEASE, FLUSH, INIT = 1, 2, 3, 14, 15, 17, 18, 25, 26
OPENDIR, READDIR, RELEASEDIR, ACCESS, INTERRUPT, DESTROY, BATCH_FORGET = 27, 28, 29, 34, 36, 38, 42
FSYNC, FSYNCDIR = 20, 30

ROOT = 1
# INIT flag: lookups and listings of one directory are sent in parallel, as
# a network file system's client does, not one after another.
FUSE_PARALLEL_DIROPS = 1 << 18
DT_DIR, DT_REG = 4, 8
MS_NOSUID, MS_NODEV = 2, 4
MNT_DETACH = 2
PR_SET_PDEATHSIG = 1
CONTROL_DIR = "/sys/fs/fuse/connections"
PARENT_VARIABLE = "FUSE_TEST_PARENT"  # the pid of the test that starts the server


def _libc():
    libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
    libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
    return libc


def unavailable_reason():
    """Why this machine cannot mount the file system, or None."""
    if os.geteuid() != 0:
        return "mounting a FUSE file system with mount(2) needs root"
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing"
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as e:
        return "/dev/fuse cannot be opened: %s" % e
    return None


# ---- the server (runs in its own process) ------------------------------------

class FuseServer:
    """Answers the requests on fd. A subclass says what is there: attr(node),
    child(node, name) (None when absent), entries(node) (the listing after
    "." and "..", as (node, name, DT_ kind)) and data(node); it may take over
    read(), readdir() or tick() (called between requests)."""

    def __init__(self, fd):
        self.fd = fd
        self.now = int(time.time())
        self.init_flags = 0  # what the INIT answer offers (FUSE_PARALLEL_DIROPS, say)
        self.time_gran = 1  # ns: the granularity of the times the kernel stamps itself

    def dir_attr(self, node):
        return ATTR.pack(node, 0, 0, self.now, self.now, self.now, 0, 0, 0, 0o40755, 2, 0, 0, 0, 4096, 0)

    def file_attr(self, node, size):
        return ATTR.pack(node, size, (size + 511) // 512, self.now, self.now, self.now, 0, 0, 0, 0o100644, 1, 0, 0,
                         0, 4096, 0)

    def parent(self, node):
        return ROOT

    def reply(self, unique, payload=b"", error=0):
        try:
            os.write(self.fd, OUT_HEADER.pack(OUT_HEADER.size + len(payload), -error, unique) + payload)
        except OSError:
            pass  # the request was interrupted or the connection aborted

    def read(self, unique, node, offset, size):
        self.reply(unique, self.data(node)[offset:offset + size])

    def readdir(self, unique, node, body):
        _, offset, size, _ = READ_IN.unpack_from(body)
        entries = [(node, b".", DT_DIR), (self.parent(node), b"..", DT_DIR)] + self.entries(node)
        out = b""
        for index in range(offset, len(entries)):
            child, name, kind = entries[index]
            record = DIRENT.pack(child, index + 1, len(name), kind) + name
            record += b"\0" * (-len(record) % 8)
            if len(out) + len(record) > size:
                break
            out += record
        self.reply(unique, out)

    def tick(self):
        pass

    def handle(self, request):
        _, opcode, unique, node, _, _, _, _, _ = IN_HEADER.unpack_from(request)
        body = request[IN_HEADER.size:]
        if opcode == INIT:
            _, minor, readahead, offered = INIT_IN.unpack_from(body)
            self.reply(unique, INIT_OUT.pack(7, min(minor, 31), readahead, self.init_flags & offered, 16, 12, 65536,
                                             self.time_gran, 0, 0, 0,
                                             *[0] * 7))
        elif opcode == LOOKUP:
            child = self.child(node, body.split(b"\0", 1)[0])
            if child is None:
                self.reply(unique, error=errno.ENOENT)
            else:
                self.reply(unique, ENTRY_OUT.pack(child, 0, 1, 1, 0, 0) + self.attr(child))
        elif opcode == GETATTR:
            self.reply(unique, ATTR_OUT.pack(1, 0, 0) + self.attr(node))
        elif opcode in (OPEN, OPENDIR):
            self.reply(unique, OPEN_OUT.pack(node, 0, 0))
        elif opcode == READ:
            _, offset, size, _ = READ_IN.unpack_from(body)
            self.read(unique, node, offset, size)
        elif opcode == READDIR:
            self.readdir(unique, node, body)
        elif opcode in (RELEASE, RELEASEDIR, FLUSH, FSYNC, FSYNCDIR, ACCESS):
            self.reply(unique)
        elif opcode == STATFS:
            self.reply(unique, STATFS_OUT.pack(1024, 512, 512, 64, 32, 4096, 255, 4096, 0, *[0] * 6))
        elif opcode in (FORGET, BATCH_FORGET, INTERRUPT):
            pass  # no answer; an interrupted request left unanswered stays so, as on a hard network mount
        elif opcode == DESTROY:
            self.reply(unique)
            return False
        else:
            self.reply(unique, error=errno.ENOSYS)
        return True

    def serve(self):
        poll = select.poll()
        poll.register(self.fd, select.POLLIN)
        while True:
            self.tick()
            if not poll.poll(200):
                continue
            try:
                request = os.read(self.fd, 65536 + 4096)
            except OSError as e:
                if e.errno in (errno.ENOENT, errno.EINTR, errno.EAGAIN):
                    continue
                return  # ENODEV: unmounted
            if not self.handle(request):
                return


def mount_and_serve(fs_name, mountpoint, make_server):
    """Mounts /dev/fuse at mountpoint and serves it with make_server(fd);
    prints "ready" once mounted, or the reason it cannot."""
    try:
        parent = int(os.environ[PARENT_VARIABLE])
    except (KeyError, ValueError):
        print("mount failed: the starter's pid is not in %s" % PARENT_VARIABLE, flush=True)
        return 1
    undo_when_gone(UNMOUNT, mountpoint, "fuse." + fs_name)
    fd = os.open("/dev/fuse", os.O_RDWR)
    options = "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other" % fd
    libc = _libc()
    if libc.mount(fs_name.encode(), mountpoint.encode(), ("fuse." + fs_name).encode(), MS_NOSUID | MS_NODEV,
                  options.encode()) != 0:
        print("mount failed: %s" % os.strerror(ctypes.get_errno()), flush=True)
        return 1

    # A test killed before its clean-up leaves nothing hung either: the
    # server detaches the mount and ends with it, which aborts the connection.
    # A test that died before the request took effect is no longer the
    # parent (its orphans go to init or to a subreaper).
    def leave(*_):
        libc.umount2(mountpoint.encode(), MNT_DETACH)
        os._exit(0)
    signal.signal(signal.SIGTERM, leave)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() != parent:
        leave()
    print("ready", flush=True)
    make_server(fd).serve()
    return 0


# ---- the test's side ---------------------------------------------------------

class MountedFs:
    """Starts the server program (a file system's own module, run with args)
    and waits until it has mounted at mountpoint. Made on the test's main
    thread: the server leaves when the thread that started it ends."""

    def __init__(self, mountpoint, program, args):
        self.mountpoint = mountpoint
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(program), mountpoint] + list(args),
                                     stdout=subprocess.PIPE, text=True, start_new_session=True,
                                     env=dict(os.environ, **{PARENT_VARIABLE: str(os.getpid())}))
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            self.proc.wait()
            raise OSError("the file system did not mount: %s" % (line or "no answer"))
        self.connection = os.stat(mountpoint).st_dev

    def close(self):
        """Aborts the connection and detaches the mount; again is harmless."""
        if self.proc.returncode is not None:
            return
        abort = os.path.join(CONTROL_DIR, str(os.minor(self.connection)), "abort")
        try:
            with open(abort, "w") as f:
                f.write("1")
        except OSError:
            pass  # no control file system: the server's end aborts the connection below
        _libc().umount2(self.mountpoint.encode(), MNT_DETACH)
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def skip_unless_mountable(case):
    """Skips the case, with the reason, on a machine that cannot mount one."""
    reason = unavailable_reason()
    if reason:
        case.skipTest(reason)


def mount_for_test(case, mountpoint, make):
    """make(mountpoint) on a fresh directory, closed by the case's clean-up.
    The case has checked that the machine can mount (skip_unless_mountable):
    a mount that fails then fails the case."""
    os.mkdir(mountpoint)
    try:
        fs = make(mountpoint)
    except OSError as e:
        case.fail(str(e))
    case.addCleanup(fs.close)
    return fs
