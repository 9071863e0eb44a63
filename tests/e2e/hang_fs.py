"""A file system whose chosen files never answer a read, and chosen names
never answer a lookup, until released: a hung network share or FUSE mount,
made on purpose.

The server (fuse_server.py, run in a process of its own: this file, run as
a program) serves a flat table of files in its root. A READ of a held file
is kept unanswered until the test releases the file system (SIGUSR1 to the
server); so is a LOOKUP of a held name in the root (a hard network mount
whose server stopped answering meets the first look at it). A held
directory is listed in the root as a directory, so a walk meets it; a held
name is not listed, so only a look-up by name (a restore to a path under
it) does. Once released, the held requests and every later one are
answered: a read with the file's bytes, a lookup of a held name "no such
file", or, for a name given a link target, a link (root's) to it: a share
that comes back and is written through. Every other request is answered at
once. With held_root, the attributes of the root are answered once (the
starter's own look, kept by the kernel not at all) and then held: a look
at the file system through its mount point (its entry in the directory
above, a bind mount of it) never answers, as a dead share's. With
parallel_lookups, the INIT answer asks the kernel to send lookups of one
directory in parallel (FUSE_PARALLEL_DIROPS), as a network file system's
client does: a lookup of one name is not queued behind a held one of
another. Each held request that
comes is noted as a line in the "reached" file. Clean-up aborts the
connection, so every request still waiting fails (ENOTCONN) instead of
waiting on. A file in the root may be removed (UNLINK), so an action on it
shows. A file may be given its own bytes; it is then served without the
page cache (direct I/O), so each read of it reaches the server; such a
file may hold the first read of one pass over it only (a pass begins with
a read from the start, after the last one read up to the end): the digest
pass that follows a scan's own pass, say, while every other pass is served.

    HangFs(mountpoint, {"a.com": 4096, ...}, held={"a.com"}, held_dirs={"d"})
    HangFs(mountpoint, held_names={"share"})
    HangFs(mountpoint, held={"a.com"}, contents={"a.com": b"..."})
    HangFs(mountpoint, contents={"a.com": b"..."}, held_pass={"a.com": 2})
    HangFs(mountpoint, held_names={"share"}, links={"share": "/some/dir"})
    HangFs(mountpoint, held_dirs={"d0", "d1"}, parallel_lookups=True)
    HangFs(mountpoint, {"a.txt": 100}, held_root=True)
    HangFs(mountpoint, contents={"a.zip": b"..."}, slow={"a.zip": 200})

Run as a program:
    hang_fs.py MOUNTPOINT REACHED_FILE [--files NAME:SIZE,...] [--held NAME,...]
               [--held-dirs NAME,...] [--held-names NAME,...]
               [--contents NAME:PATH,...] [--held-pass NAME:N,...] [--links NAME:TARGET,...]
               [--parallel-lookups] [--held-root] [--slow NAME:MS,...]
it prints "ready" once mounted.
"""

import argparse
import errno
import os
import signal
import sys
import time

from fuse_server import (ATTR, ATTR_OUT, DT_DIR, DT_REG, ENTRY_OUT, FUSE_PARALLEL_DIROPS, GETATTR, IN_HEADER, LOOKUP,
                         OPEN, OPEN_OUT, READDIR, ROOT, FuseServer, MountedFs, mount_and_serve)

FS_NAME = "hangfs"
UNLINK = 10
READLINK = 5
LOOKUP_REACHED = "lookup"  # the reached file's line for a held lookup; a held read's is the file's node
ROOT_REACHED = "root"  # the reached file's line for a held look at the root's attributes
LISTING_REACHED = "listing"  # the reached file's line for a held listing of the root
SLOW_REACHED = "slow"  # the reached file's line for each read of a slow file
FOPEN_DIRECT_IO = 1  # an open answered so: every read of the file reaches the server

__all__ = ["HangFs"]


# ---- the server (runs in its own process) ------------------------------------

class HangServer(FuseServer):
    def __init__(self, fd, files, held, reached, held_dirs=(), held_names=(), direct=(), held_pass=None, links=None,
                 parallel_lookups=False, held_root=False, held_listing=False, slow=None):
        super().__init__(fd)
        if parallel_lookups:
            self.init_flags |= FUSE_PARALLEL_DIROPS
        self.held_root = held_root
        self.root_looks = 0  # GETATTRs of the root that came
        self.pending_root = []  # unanswered GETATTRs of the root: unique
        self.held_listing = held_listing
        self.pending_listings = []  # unanswered listings of the root: (unique, body)
        self.held_dirs = sorted(held_dirs)  # listed
        self.held_lookups = {n.encode() for n in held_dirs} | {n.encode() for n in held_names}
        self.pending_lookups = []  # unanswered lookups of a held name: unique
        self.reached = reached
        self.names = sorted(files, key=lambda n: (n not in held, n))  # held files first in the listing
        self.contents = {i + 2: files[n] for i, n in enumerate(self.names)}
        self.inode = {n.encode(): i + 2 for i, n in enumerate(self.names)}
        self.held = {self.inode[n.encode()] for n in held}
        # node: seconds each read of it is answered late (a slow share)
        self.slow = {self.inode[n.encode()]: s for n, s in (slow or {}).items()}
        self.direct = {self.inode[n.encode()] for n in direct}
        # node: the pass over it (from 1) whose first read is held
        self.held_pass = {self.inode[n.encode()]: nth for n, nth in (held_pass or {}).items()}
        self.passes = {}  # node: [passes begun, whether the last one reached the end]
        self.pending = []  # unanswered reads: (unique, nodeid, offset, size)
        # name: (node, target) of the links a held name becomes once released
        self.links = {n.encode(): (1000 + i, t.encode()) for i, (n, t) in enumerate(sorted((links or {}).items()))}
        self.released = False
        self.wanted = []  # set by SIGUSR1

    def link_target(self, node):
        return next((t for n, t in self.links.values() if n == node), None)

    def attr(self, node):
        if node == ROOT:
            return self.dir_attr(node)
        target = self.link_target(node)
        if target is not None:
            return ATTR.pack(node, len(target), 0, self.now, self.now, self.now, 0, 0, 0, 0o120777, 1, 0, 0, 0, 4096, 0)
        return self.file_attr(node, len(self.contents[node]))

    def child(self, node, name):
        if node != ROOT:
            return None
        if self.released and name in self.links:
            return self.links[name][0]
        return self.inode.get(name)

    def entries(self, node):
        # A held directory is listed with a node of its own past the files'.
        dirs = [(len(self.names) + 2 + i, n.encode(), DT_DIR) for i, n in enumerate(self.held_dirs)]
        return dirs + [(self.inode[n.encode()], n.encode(), DT_REG) for n in self.names]

    def note_reached(self, what):
        with open(self.reached, "a") as f:
            f.write("%s\n" % what)

    def handle(self, request):
        _, opcode, unique, node, _, _, _, _, _ = IN_HEADER.unpack_from(request)
        name = request[IN_HEADER.size:].split(b"\0", 1)[0]
        if opcode == LOOKUP and node == ROOT and name in self.held_lookups and not self.released:
            self.pending_lookups.append((unique, name))  # the hung lookup
            self.note_reached(LOOKUP_REACHED)
            return True
        if opcode == GETATTR and node == ROOT and self.held_root:
            self.root_looks += 1
            if self.root_looks == 1 or self.released:
                self.reply(unique, ATTR_OUT.pack(0, 0, 0) + self.attr(ROOT))  # not kept by the kernel
            else:
                self.pending_root.append(unique)  # the hung look
                self.note_reached(ROOT_REACHED)
            return True
        if opcode == READDIR and node == ROOT and self.held_listing and not self.released:
            self.pending_listings.append((unique, request[IN_HEADER.size:]))  # a slow listing
            self.note_reached(LISTING_REACHED)
            return True
        if opcode == UNLINK and node == ROOT:
            # A file's removal is served, so an action on it can be seen.
            gone = self.inode.pop(name, None)
            if gone is not None:
                self.names.remove(name.decode())
            self.reply(unique, error=0 if gone is not None else errno.ENOENT)
            return True
        if opcode == READLINK and self.link_target(node) is not None:
            self.reply(unique, self.link_target(node))
            return True
        if opcode == OPEN and node in self.direct:
            self.reply(unique, OPEN_OUT.pack(node, FOPEN_DIRECT_IO, 0))
            return True
        return super().handle(request)

    def data(self, node):
        return self.contents[node]

    def pass_begins(self, node, offset, size):
        """The pass over the file (from 1) that a read begins, or None: a
        pass begins with a read from the start when none began yet or the
        last one read up to the end."""
        begun = self.passes.setdefault(node, [0, True])
        new = offset == 0 and begun[1]
        if new:
            begun[0] += 1
        begun[1] = offset + size >= len(self.contents[node])
        return begun[0] if new else None

    def read(self, unique, node, offset, size):
        held = node in self.held or (node in self.held_pass and
                                     self.pass_begins(node, offset, size) == self.held_pass[node])
        if held and not self.released:
            self.pending.append((unique, node, offset, size))  # the hung read
            self.note_reached(node)
        else:
            if node in self.slow:
                self.note_reached(SLOW_REACHED)
                time.sleep(self.slow[node])
            super().read(unique, node, offset, size)

    def tick(self):
        if self.wanted and not self.released:
            self.released = True
            for unique, node, offset, size in self.pending:
                super().read(unique, node, offset, size)
            self.pending = []
            for unique, name in self.pending_lookups:
                child = self.child(ROOT, name)
                if child is None:
                    self.reply(unique, error=errno.ENOENT)
                else:
                    self.reply(unique, ENTRY_OUT.pack(child, 0, 1, 1, 0, 0) + self.attr(child))
            self.pending_lookups = []
            for unique in self.pending_root:
                self.reply(unique, ATTR_OUT.pack(0, 0, 0) + self.attr(ROOT))
            self.pending_root = []
            for unique, body in self.pending_listings:
                self.readdir(unique, ROOT, body)
            self.pending_listings = []

    def serve(self):
        signal.signal(signal.SIGUSR1, lambda *_: self.wanted.append(1))
        super().serve()


def names(text):
    return [s for s in text.split(",") if s]


def serve_main(argv):
    parser = argparse.ArgumentParser(prog="hang_fs.py")
    parser.add_argument("mountpoint")
    parser.add_argument("reached")
    parser.add_argument("--files", type=names, default=[], help="NAME:SIZE,... in the root")
    parser.add_argument("--held", type=names, default=[], help="files whose reads are held")
    parser.add_argument("--held-dirs", type=names, default=[], help="listed directories whose lookups are held")
    parser.add_argument("--held-names", type=names, default=[], help="unlisted names whose lookups are held")
    parser.add_argument("--contents", type=names, default=[], help="NAME:PATH,...: files with the bytes of PATH")
    parser.add_argument("--held-pass", type=names, default=[],
                        help="NAME:N,...: the first read of the Nth pass over NAME is held")
    parser.add_argument("--links", type=names, default=[],
                        help="NAME:TARGET,...: once released, a held name is a link to TARGET")
    parser.add_argument("--parallel-lookups", action="store_true", help="lookups of one directory in parallel")
    parser.add_argument("--held-root", action="store_true", help="the root's attributes answered once, then held")
    parser.add_argument("--held-listing", action="store_true", help="listings of the root are held")
    parser.add_argument("--slow", type=names, default=[], help="NAME:MS,...: each read of NAME answered MS late")
    args = parser.parse_args(argv)
    files = {}
    for item in args.files:
        name, size = item.split(":")
        files[name] = (b"X5O-hung-read-file-%s\n" % name.encode()) * max(1, int(size) // 24)
    direct = []
    for item in args.contents:
        name, path = item.split(":", 1)
        with open(path, "rb") as f:
            files[name] = f.read()
        direct.append(name)
    held_pass = {name: int(nth) for name, nth in (item.split(":") for item in args.held_pass)}
    return mount_and_serve(FS_NAME, args.mountpoint, lambda fd: HangServer(
        fd, files, set(args.held), args.reached, args.held_dirs, args.held_names, direct, held_pass,
        dict(item.split(":", 1) for item in args.links), args.parallel_lookups, args.held_root, args.held_listing,
        {name: int(ms) / 1000.0 for name, ms in (item.split(":") for item in args.slow)}))


# ---- the test's side ---------------------------------------------------------

class HangFs(MountedFs):
    """Mounts the file system at mountpoint (an empty directory) with files
    {name: size} in its root, and directories held_dirs; a read of a file in
    held, or a lookup of a directory in held_dirs or of a name in held_names
    (not listed), never returns until release() or close(). contents gives
    files bytes of their own (served with direct I/O); held_pass {name: n}
    holds the first read of the nth pass over such a file only, likewise.
    links {name: target}: once released, a held name is a link to target.
    parallel_lookups: lookups of one directory are sent in parallel.
    held_root: the root's attributes are answered to the first look only.
    held_listing: listings of the root wait until release() (a slow server).
    slow {name: ms}: each read of that file (one with contents) is answered
    ms late; the server answers nothing else meanwhile."""

    def __init__(self, mountpoint, files=None, held=(), held_dirs=(), held_names=(), contents=None,
                 held_pass=None, links=None, parallel_lookups=False, held_root=False, held_listing=False,
                 slow=None):
        files = dict(files or {})
        base = mountpoint.rstrip("/")
        given = []
        for name, data in (contents or {}).items():
            path = "%s.%s.bytes" % (base, name)
            with open(path, "wb") as f:
                f.write(data)
            files.setdefault(name, len(data))
            given.append("%s:%s" % (name, path))
        spec = ["%s:%d" % (name, size) for name, size in files.items()]
        self.reached = base + ".reached"
        super().__init__(mountpoint, __file__, [
            self.reached, "--files", ",".join(spec), "--held", ",".join(held),
            "--held-dirs", ",".join(held_dirs), "--held-names", ",".join(held_names),
            "--contents", ",".join(given),
            "--held-pass", ",".join("%s:%d" % item for item in (held_pass or {}).items()),
            "--links", ",".join("%s:%s" % item for item in (links or {}).items()),
            "--slow", ",".join("%s:%d" % item for item in (slow or {}).items())] +
            (["--parallel-lookups"] if parallel_lookups else []) + (["--held-root"] if held_root else []) +
            (["--held-listing"] if held_listing else []))

    def _reached(self):
        try:
            with open(self.reached) as f:
                return f.read().split()
        except OSError:
            return []

    def held_reads(self):
        """How many reads of a held file have come (answered or not)."""
        return len([r for r in self._reached()
                    if r not in (LOOKUP_REACHED, ROOT_REACHED, LISTING_REACHED, SLOW_REACHED)])

    def slow_reads(self):
        """How many reads of a slow file have come."""
        return self._reached().count(SLOW_REACHED)

    def held_root_looks(self):
        """How many looks at the root's attributes were held."""
        return self._reached().count(ROOT_REACHED)

    def held_lookups(self):
        """How many lookups of a held directory or name have come."""
        return self._reached().count(LOOKUP_REACHED)

    def held_listings(self):
        """How many listings of the root have come while held."""
        return self._reached().count(LISTING_REACHED)

    def release(self):
        """Answers the held requests and every later one: reads with the
        file's bytes, lookups of a held name "no such file" or its link."""
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGUSR1)


if __name__ == "__main__":
    sys.exit(serve_main(sys.argv[1:]))
