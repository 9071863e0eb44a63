"""A file system whose chosen files never answer a read until released: a
hung network share or FUSE mount, made on purpose.

The server (fuse_server.py, run in a process of its own: this file, run as
a program) serves a flat table of files in its root. A READ of a held file
is kept unanswered until the test releases the files (SIGUSR1 to the
server); so is a LOOKUP of a held directory, listed in the root as a
directory (a hard network mount whose server stopped answering meets the
walk's first look at it). Every other request is answered at once.
Clean-up aborts the connection, so every request still waiting fails
(ENOTCONN) instead of waiting on.

    HangFs(mountpoint, {"a.com": 4096, ...}, held={"a.com"}, held_dirs={"d"})
"""

import errno
import os
import signal
import sys

from fuse_server import DT_DIR, DT_REG, IN_HEADER, LOOKUP, ROOT, FuseServer, MountedFs, mount_and_serve

FS_NAME = "hangfs"

__all__ = ["HangFs"]


# ---- the server (runs in its own process) ------------------------------------

class HangServer(FuseServer):
    def __init__(self, fd, files, held, reached, held_dirs=()):
        super().__init__(fd)
        self.held_dirs = sorted(held_dirs)
        self.pending_lookups = []  # unanswered lookups of a held directory: unique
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
        # A held directory is listed with a node of its own past the files'.
        dirs = [(len(self.names) + 2 + i, n.encode(), DT_DIR) for i, n in enumerate(self.held_dirs)]
        return dirs + [(self.inode[n.encode()], n.encode(), DT_REG) for n in self.names]

    def handle(self, request):
        _, opcode, unique, node, _, _, _, _, _ = IN_HEADER.unpack_from(request)
        name = request[IN_HEADER.size:].split(b"\0", 1)[0]
        if opcode == LOOKUP and node == ROOT and name.decode() in self.held_dirs and not self.released:
            self.pending_lookups.append(unique)  # the hung lookup
            with open(self.reached, "a") as f:
                f.write("lookup\n")
            return True
        return super().handle(request)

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
            for unique in self.pending_lookups:
                self.reply(unique, error=errno.ENOENT)
            self.pending_lookups = []

    def serve(self):
        signal.signal(signal.SIGUSR1, lambda *_: self.wanted.append(1))
        super().serve()


def serve_main(mountpoint, spec, held, reached, held_dirs):
    files = {}
    for item in spec:
        name, size = item.split(":")
        files[name] = (b"X5O-hung-read-file-%s\n" % name.encode()) * max(1, int(size) // 24)
    return mount_and_serve(FS_NAME, mountpoint, lambda fd: HangServer(fd, files, set(held), reached, held_dirs))


# ---- the test's side ---------------------------------------------------------

class HangFs(MountedFs):
    """Mounts the file system at mountpoint (an empty directory) with files
    {name: size} in its root, and directories held_dirs; a read of a file in
    held, or a lookup of a directory in held_dirs, never returns until
    release() or close()."""

    def __init__(self, mountpoint, files, held, held_dirs=()):
        spec = ["%s:%d" % (name, size) for name, size in files.items()]
        self.reached = mountpoint.rstrip("/") + ".reached"
        super().__init__(mountpoint, __file__, [",".join(spec), ",".join(held), self.reached, ",".join(held_dirs)])

    def _reached(self):
        try:
            with open(self.reached) as f:
                return f.read().split()
        except OSError:
            return []

    def held_reads(self):
        """How many reads of a held file have come (answered or not)."""
        return len([r for r in self._reached() if r != "lookup"])

    def held_lookups(self):
        """How many lookups of a held directory have come."""
        return self._reached().count("lookup")

    def release(self):
        """Answers the held reads and every later one."""
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGUSR1)


if __name__ == "__main__":
    sys.exit(serve_main(sys.argv[1], [s for s in sys.argv[2].split(",") if s],
                        [s for s in sys.argv[3].split(",") if s], sys.argv[4],
                        [s for s in sys.argv[5].split(",") if s] if len(sys.argv) > 5 else []))
