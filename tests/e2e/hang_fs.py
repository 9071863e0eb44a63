"""A file system whose chosen files never answer a read until released: a
hung network share or FUSE mount, made on purpose.

It speaks the raw /dev/fuse protocol (no library needed): the server runs in
a process of its own (this file, run as a program), mounts itself with
mount(2) and answers INIT, LOOKUP, GETATTR, OPEN, OPENDIR, READDIR, READ,
RELEASE and the like from a flat table of files in its root. A READ of a held
file is kept unanswered until the test releases the files (SIGUSR1 to the
server). Every other request is answered at once.

Clean-up never leaves anything hung: the mount is detached (MNT_DETACH), the
connection aborted through the FUSE control file system when it is mounted,
and the server killed; the kernel aborts a connection whose server is gone,
so every read still waiting fails (ENOTCONN) instead of waiting on.

    HangFs(mountpoint, {"a.com": b"...", ...}, held={"a.com"})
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
MS_NOSUID, MS_NODEV = 2, 4
MNT_DETACH = 2
FS_NAME = "hangfs"
CONTROL_DIR = "/sys/fs/fuse/connections"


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

class Server:
    def __init__(self, fd, files, held, reached):
        self.fd = fd
        self.reached = reached
        self.names = sorted(files, key=lambda n: (n not in held, n))  # held files first in the listing
        self.data = {i + 2: files[n] for i, n in enumerate(self.names)}
        self.inode = {n.encode(): i + 2 for i, n in enumerate(self.names)}
        self.held = {self.inode[n.encode()] for n in held}
        self.pending = []  # unanswered reads: (unique, nodeid, offset, size)
        self.released = False
        self.now = int(time.time())

    def attr(self, node):
        if node == ROOT:
            return ATTR.pack(ROOT, 0, 0, self.now, self.now, self.now, 0, 0, 0, 0o40755, 2, 0, 0, 0, 4096, 0)
        size = len(self.data[node])
        return ATTR.pack(node, size, (size + 511) // 512, self.now, self.now, self.now, 0, 0, 0, 0o100644, 1, 0, 0,
                         0, 4096, 0)

    def reply(self, unique, payload=b"", error=0):
        try:
            os.write(self.fd, OUT_HEADER.pack(OUT_HEADER.size + len(payload), -error, unique) + payload)
        except OSError:
            pass  # the request was interrupted or the connection aborted

    def answer_read(self, unique, node, offset, size):
        self.reply(unique, self.data[node][offset:offset + size])

    def release(self):
        self.released = True
        for unique, node, offset, size in self.pending:
            self.answer_read(unique, node, offset, size)
        self.pending = []

    def readdir(self, unique, body):
        _, offset, size, _ = READ_IN.unpack_from(body)
        entries = [(ROOT, b".", 4), (ROOT, b"..", 4)] + [(self.inode[n.encode()], n.encode(), 8) for n in self.names]
        out = b""
        for index in range(offset, len(entries)):
            node, name, kind = entries[index]
            record = DIRENT.pack(node, index + 1, len(name), kind) + name
            record += b"\0" * (-len(record) % 8)
            if len(out) + len(record) > size:
                break
            out += record
        self.reply(unique, out)

    def handle(self, request):
        _, opcode, unique, node, _, _, _, _, _ = IN_HEADER.unpack_from(request)
        body = request[IN_HEADER.size:]
        if opcode == INIT:
            major, minor, readahead, _ = INIT_IN.unpack_from(body)
            self.reply(unique, INIT_OUT.pack(7, min(minor, 31), readahead, 0, 16, 12, 65536, 1, 0, 0, 0, *[0] * 7))
        elif opcode == LOOKUP:
            child = self.inode.get(body.split(b"\0", 1)[0]) if node == ROOT else None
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
            if node in self.held and not self.released:
                self.pending.append((unique, node, offset, size))  # the hung read
                with open(self.reached, "a") as f:
                    f.write("%d\n" % node)
            else:
                self.answer_read(unique, node, offset, size)
        elif opcode == READDIR:
            self.readdir(unique, body)
        elif opcode in (RELEASE, RELEASEDIR, FLUSH, FSYNC, FSYNCDIR, ACCESS):
            self.reply(unique)
        elif opcode == STATFS:
            self.reply(unique, STATFS_OUT.pack(1024, 512, 512, 64, 32, 4096, 255, 4096, 0, *[0] * 6))
        elif opcode in (FORGET, BATCH_FORGET, INTERRUPT):
            pass  # no answer; an interrupted hung read stays hung, as on a hard network mount
        elif opcode == DESTROY:
            self.reply(unique)
            return False
        else:
            self.reply(unique, error=errno.ENOSYS)
        return True

    def serve(self):
        wanted = []
        signal.signal(signal.SIGUSR1, lambda *_: wanted.append(1))
        poll = select.poll()
        poll.register(self.fd, select.POLLIN)
        while True:
            if wanted and not self.released:
                self.release()
            if not poll.poll(200):
                continue
            try:
                request = os.read(self.fd, 65536 + 4096)
            except InterruptedError:
                continue
            except OSError as e:
                if e.errno in (errno.ENOENT, errno.EINTR, errno.EAGAIN):
                    continue
                return  # ENODEV: unmounted
            if not self.handle(request):
                return


def serve_main(mountpoint, spec, held, reached):
    """Mounts and serves; prints "ready" once mounted, or the reason it cannot."""
    files = {}
    for item in spec:
        name, size = item.split(":")
        files[name] = (b"X5O-hung-read-file-%s\n" % name.encode()) * max(1, int(size) // 24)
    fd = os.open("/dev/fuse", os.O_RDWR)
    options = "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other" % fd
    if _libc().mount(FS_NAME.encode(), mountpoint.encode(), ("fuse." + FS_NAME).encode(), MS_NOSUID | MS_NODEV,
                     options.encode()) != 0:
        print("mount failed: %s" % os.strerror(ctypes.get_errno()), flush=True)
        return 1
    # A test killed before its clean-up leaves nothing hung either: the
    # server detaches the mount and ends with it, which aborts the connection.
    def leave(*_):
        _libc().umount2(mountpoint.encode(), MNT_DETACH)
        os._exit(0)
    signal.signal(signal.SIGTERM, leave)
    PR_SET_PDEATHSIG = 1
    _libc().prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() == 1:
        leave()
    print("ready", flush=True)
    Server(fd, files, set(held), reached).serve()
    return 0


# ---- the test's side ---------------------------------------------------------

class HangFs:
    """Mounts the file system at mountpoint (an empty directory) with files
    {name: size} in its root; a read of a file in held never returns until
    release() or close()."""

    def __init__(self, mountpoint, files, held):
        self.mountpoint = mountpoint
        spec = ["%s:%d" % (name, size) for name, size in files.items()]
        self.reached = mountpoint.rstrip("/") + ".reached"
        args = [sys.executable, os.path.abspath(__file__), mountpoint, ",".join(spec), ",".join(held), self.reached]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            self.proc.wait()
            raise OSError("the hanging file system did not mount: %s" % (line or "no answer"))
        self.connection = os.stat(mountpoint).st_dev

    def held_reads(self):
        """How many reads of a held file have come (answered or not)."""
        try:
            with open(self.reached) as f:
                return len(f.read().split())
        except OSError:
            return 0

    def release(self):
        """Answers the held reads and every later one."""
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGUSR1)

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


if __name__ == "__main__":
    sys.exit(serve_main(sys.argv[1], [s for s in sys.argv[2].split(",") if s],
                        [s for s in sys.argv[3].split(",") if s], sys.argv[4]))
