"""A file system with a directory whose listing always fails: a failing disk
or a broken network or FUSE mount, made on purpose.

The same raw /dev/fuse protocol as hang_fs.py (no library needed), served
in a process of its own: a fixed tree of directories and files, where every
READDIR of a directory named in `broken` answers EIO. Its files can still be
looked up and read by name, as on a disk whose directory block is bad.

    BadListingFs(mountpoint, {"good/a.com": b"...", "bad/t1.com": b"..."}, broken={"bad"})
"""

import errno
import os
import select
import subprocess
import sys
import time

from hang_fs import (ATTR, ATTR_OUT, CONTROL_DIR, DIRENT, ENTRY_OUT, IN_HEADER, INIT_IN, INIT_OUT, MNT_DETACH,
                     MS_NODEV, MS_NOSUID, OPEN_OUT, OUT_HEADER, READ_IN, ROOT, STATFS_OUT, _libc,
                     unavailable_reason)

LOOKUP, FORGET, GETATTR, OPEN, READ, STATFS, RELEASE, FLUSH, INIT = 1, 2, 3, 14, 15, 17, 18, 25, 26
OPENDIR, READDIR, RELEASEDIR, ACCESS, INTERRUPT, DESTROY, BATCH_FORGET = 27, 28, 29, 34, 36, 38, 42
FS_NAME = "badlistfs"

__all__ = ["BadListingFs", "unavailable_reason"]


class Server:
    def __init__(self, fd, files, broken):
        self.fd = fd
        self.now = int(time.time())
        # node -> (parent, name, data or None for a directory)
        self.nodes = {ROOT: (ROOT, b"", None)}
        self.children = {ROOT: {}}
        for path in sorted(files):
            parent = ROOT
            parts = path.encode().split(b"/")
            for depth, part in enumerate(parts):
                last = depth == len(parts) - 1
                node = self.children[parent].get(part)
                if node is None:
                    node = len(self.nodes) + 1
                    self.nodes[node] = (parent, part, files[path] if last else None)
                    self.children[parent][part] = node
                    if not last:
                        self.children[node] = {}
                parent = node
        self.broken = {self.lookup_path(name) for name in broken}

    def lookup_path(self, path):
        node = ROOT
        for part in path.encode().split(b"/"):
            node = self.children[node][part]
        return node

    def attr(self, node):
        data = self.nodes[node][2]
        if data is None:
            return ATTR.pack(node, 0, 0, self.now, self.now, self.now, 0, 0, 0, 0o40755, 2, 0, 0, 0, 4096, 0)
        return ATTR.pack(node, len(data), (len(data) + 511) // 512, self.now, self.now, self.now, 0, 0, 0,
                         0o100644, 1, 0, 0, 0, 4096, 0)

    def reply(self, unique, payload=b"", error=0):
        try:
            os.write(self.fd, OUT_HEADER.pack(OUT_HEADER.size + len(payload), -error, unique) + payload)
        except OSError:
            pass

    def readdir(self, unique, node, body):
        if node in self.broken:
            self.reply(unique, error=errno.EIO)
            return
        _, offset, size, _ = READ_IN.unpack_from(body)
        entries = [(node, b".", 4), (self.nodes[node][0], b"..", 4)]
        entries += [(child, name, 4 if self.nodes[child][2] is None else 8)
                    for name, child in sorted(self.children[node].items())]
        out = b""
        for index in range(offset, len(entries)):
            child, name, kind = entries[index]
            record = DIRENT.pack(child, index + 1, len(name), kind) + name
            record += b"\0" * (-len(record) % 8)
            if len(out) + len(record) > size:
                break
            out += record
        self.reply(unique, out)

    def handle(self, request):
        _, opcode, unique, node, _, _, _, _, _ = IN_HEADER.unpack_from(request)
        body = request[IN_HEADER.size:]
        if opcode == INIT:
            _, minor, readahead, _ = INIT_IN.unpack_from(body)
            self.reply(unique, INIT_OUT.pack(7, min(minor, 31), readahead, 0, 16, 12, 65536, 1, 0, 0, 0, *[0] * 7))
        elif opcode == LOOKUP:
            child = self.children.get(node, {}).get(body.split(b"\0", 1)[0])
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
            self.reply(unique, (self.nodes[node][2] or b"")[offset:offset + size])
        elif opcode == READDIR:
            self.readdir(unique, node, body)
        elif opcode in (RELEASE, RELEASEDIR, FLUSH, ACCESS):
            self.reply(unique)
        elif opcode == STATFS:
            self.reply(unique, STATFS_OUT.pack(1024, 512, 512, 64, 32, 4096, 255, 4096, 0, *[0] * 6))
        elif opcode in (FORGET, BATCH_FORGET, INTERRUPT):
            pass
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


def serve_main(mountpoint, source, broken):
    """Mounts the tree copied from the directory `source` and serves it;
    prints "ready" once mounted, or the reason it cannot."""
    files = {}
    for top, _, names in os.walk(source):
        for name in names:
            full = os.path.join(top, name)
            with open(full, "rb") as f:
                files[os.path.relpath(full, source)] = f.read()
    fd = os.open("/dev/fuse", os.O_RDWR)
    options = "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other" % fd
    libc = _libc()
    if libc.mount(FS_NAME.encode(), mountpoint.encode(), ("fuse." + FS_NAME).encode(), MS_NOSUID | MS_NODEV,
                  options.encode()) != 0:
        print("mount failed", flush=True)
        return 1
    import signal

    def leave(*_):
        libc.umount2(mountpoint.encode(), MNT_DETACH)
        os._exit(0)
    signal.signal(signal.SIGTERM, leave)
    libc.prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG
    if os.getppid() == 1:
        leave()
    print("ready", flush=True)
    Server(fd, files, broken).serve()
    return 0


class BadListingFs:
    """Mounts, at mountpoint (an empty directory), a copy of the files under
    `source`; listing a directory in `broken` (paths relative to the root)
    fails with EIO."""

    def __init__(self, mountpoint, source, broken):
        self.mountpoint = mountpoint
        args = [sys.executable, os.path.abspath(__file__), mountpoint, source, ",".join(broken)]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            self.proc.wait()
            raise OSError("the file system did not mount: %s" % (line or "no answer"))
        self.connection = os.stat(mountpoint).st_dev

    def close(self):
        if self.proc.returncode is not None:
            return
        try:
            with open(os.path.join(CONTROL_DIR, str(os.minor(self.connection)), "abort"), "w") as f:
                f.write("1")
        except OSError:
            pass
        _libc().umount2(self.mountpoint.encode(), MNT_DETACH)
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


if __name__ == "__main__":
    sys.exit(serve_main(sys.argv[1], sys.argv[2], [s for s in sys.argv[3].split(",") if s]))
