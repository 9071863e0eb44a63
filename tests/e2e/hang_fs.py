"""A file system whose chosen files never answer a read until released: a
hung network share or FUSE mount, made on purpose.

The server (fuse_server.py, run in a process of its own: this file, run as
a program) serves a flat table of files in its root. A READ of a held file
is kept unanswered until the test releases the files (SIGUSR1 to the
server). Every other request is answered at once. Clean-up aborts the
connection, so every read still waiting fails (ENOTCONN) instead of
waiting on.

    HangFs(mountpoint, {"a.com": 4096, ...}, held={"a.com"})
"""

import os
import signal
import sys

from fuse_server import DT_REG, ROOT, FuseServer, MountedFs, mount_and_serve

FS_NAME = "hangfs"

__all__ = ["HangFs"]


# ---- the server (runs in its own process) ------------------------------------

class HangServer(FuseServer):
    def __init__(self, fd, files, held, reached):
        super().__init__(fd)
        self.reached = reached
        self.names = sorted(files, key=lambda n: (n not in held, n))  # held files first in the listing
        self.contents = {i + 2: files[n] for i, n in enumerate(self.names)}
        self.inode = {n.encode(): i + 2 for i, n in enumerate(self.names)}
        self.held = {self.inode[n.encode()] for n in held}
        self.pending = []  # unanswered reads: (unique, nodeid, offset, size)
        self.released = False
        self.wanted = []  # set by SIGUSR1

    def attr(self, node):
        return self.dir_attr(node) if node == ROOT else self.file_attr(node, len(self.contents[node]))

    def child(self, node, name):
        return self.inode.get(name) if node == ROOT else None

    def entries(self, node):
        return [(self.inode[n.encode()], n.encode(), DT_REG) for n in self.names]

    def data(self, node):
        return self.contents[node]

    def read(self, unique, node, offset, size):
        if node in self.held and not self.released:
            self.pending.append((unique, node, offset, size))  # the hung read
            with open(self.reached, "a") as f:
                f.write("%d\n" % node)
        else:
            super().read(unique, node, offset, size)

    def tick(self):
        if self.wanted and not self.released:
            self.released = True
            for unique, node, offset, size in self.pending:
                super().read(unique, node, offset, size)
            self.pending = []

    def serve(self):
        signal.signal(signal.SIGUSR1, lambda *_: self.wanted.append(1))
        super().serve()


def serve_main(mountpoint, spec, held, reached):
    files = {}
    for item in spec:
        name, size = item.split(":")
        files[name] = (b"X5O-hung-read-file-%s\n" % name.encode()) * max(1, int(size) // 24)
    return mount_and_serve(FS_NAME, mountpoint, lambda fd: HangServer(fd, files, set(held), reached))


# ---- the test's side ---------------------------------------------------------

class HangFs(MountedFs):
    """Mounts the file system at mountpoint (an empty directory) with files
    {name: size} in its root; a read of a file in held never returns until
    release() or close()."""

    def __init__(self, mountpoint, files, held):
        spec = ["%s:%d" % (name, size) for name, size in files.items()]
        self.reached = mountpoint.rstrip("/") + ".reached"
        super().__init__(mountpoint, __file__, [",".join(spec), ",".join(held), self.reached])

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


if __name__ == "__main__":
    sys.exit(serve_main(sys.argv[1], [s for s in sys.argv[2].split(",") if s],
                        [s for s in sys.argv[3].split(",") if s], sys.argv[4]))
