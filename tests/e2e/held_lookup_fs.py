"""A file system whose chosen names never answer a lookup until released: a
hard network mount whose server stopped answering, made on purpose.

The server (fuse_server.py, run in a process of its own: this file, run as
a program) serves an empty root. A LOOKUP of a held name in the root is
kept unanswered until the test releases it (SIGUSR1 to the server), then
answered "no such file", as is every other name at once. Each held lookup
that comes is noted as a line in the "reached" file. Clean-up aborts the
connection, so every lookup still waiting fails (ENOTCONN) instead of
waiting on.

    HeldLookupFs(mountpoint, held={"share"})

Run as a program: held_lookup_fs.py MOUNTPOINT NAME[,NAME...] REACHED_FILE;
it prints "ready" once mounted.
"""

import errno
import os
import signal
import sys

from fuse_server import IN_HEADER, LOOKUP, ROOT, FuseServer, MountedFs, mount_and_serve

FS_NAME = "heldlookupfs"

__all__ = ["HeldLookupFs"]


# ---- the server (runs in its own process) ------------------------------------

class HeldLookupServer(FuseServer):
    def __init__(self, fd, held, reached):
        super().__init__(fd)
        self.held = {name.encode() for name in held}
        self.reached = reached
        self.pending = []  # unanswered lookups: unique ids
        self.released = False
        self.wanted = []  # set by SIGUSR1

    def attr(self, node):
        return self.dir_attr(node)

    def child(self, node, name):
        return None

    def entries(self, node):
        return []

    def handle(self, request):
        _, opcode, unique, node, _, _, _, _, _ = IN_HEADER.unpack_from(request)
        name = request[IN_HEADER.size:].split(b"\0", 1)[0]
        if opcode == LOOKUP and node == ROOT and name in self.held and not self.released:
            self.pending.append(unique)  # the hung lookup
            with open(self.reached, "a") as f:
                f.write("%s\n" % name.decode(errors="replace"))
            return True
        return super().handle(request)

    def tick(self):
        if self.wanted and not self.released:
            self.released = True
            for unique in self.pending:
                self.reply(unique, error=errno.ENOENT)
            self.pending = []

    def serve(self):
        signal.signal(signal.SIGUSR1, lambda *_: self.wanted.append(1))
        super().serve()


def serve_main(mountpoint, held, reached):
    return mount_and_serve(FS_NAME, mountpoint, lambda fd: HeldLookupServer(fd, held, reached))


# ---- the test's side ---------------------------------------------------------

class HeldLookupFs(MountedFs):
    """Mounts the file system at mountpoint (an empty directory); a lookup of
    a name in held in its root never returns until release() or close()."""

    def __init__(self, mountpoint, held):
        self.reached = mountpoint.rstrip("/") + ".reached"
        super().__init__(mountpoint, __file__, [",".join(held), self.reached])

    def held_lookups(self):
        """How many lookups of a held name have come (answered or not)."""
        try:
            with open(self.reached) as f:
                return len(f.read().split())
        except OSError:
            return 0

    def release(self):
        """Answers the held lookups, and every later one, "no such file"."""
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGUSR1)


if __name__ == "__main__":
    sys.exit(serve_main(sys.argv[1], [s for s in sys.argv[2].split(",") if s], sys.argv[3]))
