"""A file system with a directory whose listing always fails: a failing disk
or a broken network or FUSE mount, made on purpose.

The server (fuse_server.py, run in a process of its own: this file, run as
a program) serves a fixed tree of directories and files, where every
READDIR of a directory named in `broken` answers EIO. Its files can still be
looked up and read by name, as on a disk whose directory block is bad.
Entries named in `ghosts` are listed but looked up as absent (ENOENT), as an
entry removed between a listing and its open; one ending in "/" is listed
as a directory. With `untyped`, every listing gives its entries no type
(as network and user-space file systems may), and a LOOKUP of a path in
`failing` answers EIO: a subtree the walk sees only as a name.

    BadListingFs(mountpoint, source_dir, broken=["bad"], ghosts=["good/gone.com"])
    BadListingFs(mountpoint, source_dir, broken=[], untyped=True, failing=["sub"])
"""

import errno
import os
import sys

from fuse_server import DT_DIR, DT_REG, IN_HEADER, LOOKUP, ROOT, FuseServer, MountedFs, mount_and_serve

FS_NAME = "badlistfs"
DT_UNKNOWN = 0

__all__ = ["BadListingFs"]


class BadListingServer(FuseServer):
    def __init__(self, fd, files, broken, ghosts=(), untyped=False, failing=()):
        super().__init__(fd)
        self.untyped = untyped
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
        # parent node -> [(node never looked up, name, kind)]
        self.ghosts = {}
        for n, ghost in enumerate(ghosts):
            parent, _, name = ghost.rstrip("/").rpartition("/")
            kind = DT_DIR if ghost.endswith("/") else DT_REG
            node = (self.lookup_path(parent) if parent else ROOT)
            self.ghosts.setdefault(node, []).append((1000000 + n, name.encode(), kind))
        # (parent node, name) whose lookup fails
        self.failing = set()
        for path in failing:
            parent, _, name = path.rpartition("/")
            self.failing.add((self.lookup_path(parent) if parent else ROOT, name.encode()))

    def lookup_path(self, path):
        node = ROOT
        for part in path.encode().split(b"/"):
            node = self.children[node][part]
        return node

    def attr(self, node):
        data = self.nodes[node][2]
        return self.dir_attr(node) if data is None else self.file_attr(node, len(data))

    def parent(self, node):
        return self.nodes[node][0]

    def child(self, node, name):
        return self.children.get(node, {}).get(name)

    def entries(self, node):
        listed = [(child, name, DT_DIR if self.nodes[child][2] is None else DT_REG)
                  for name, child in sorted(self.children[node].items())] + self.ghosts.get(node, [])
        return [(child, name, DT_UNKNOWN) for child, name, _ in listed] if self.untyped else listed

    def data(self, node):
        return self.nodes[node][2] or b""

    def readdir(self, unique, node, body):
        if node in self.broken:
            self.reply(unique, error=errno.EIO)
        else:
            super().readdir(unique, node, body)

    def handle(self, request):
        _, opcode, unique, node, _, _, _, _, _ = IN_HEADER.unpack_from(request)
        if opcode == LOOKUP and (node, request[IN_HEADER.size:].split(b"\0", 1)[0]) in self.failing:
            self.reply(unique, error=errno.EIO)
            return True
        return super().handle(request)


def serve_main(mountpoint, source, broken, ghosts, untyped=False, failing=()):
    """Serves a copy of the tree under the directory `source`."""
    files = {}
    for top, _, names in os.walk(source):
        for name in names:
            full = os.path.join(top, name)
            with open(full, "rb") as f:
                files[os.path.relpath(full, source)] = f.read()
    return mount_and_serve(FS_NAME, mountpoint, lambda fd: BadListingServer(fd, files, broken, ghosts, untyped,
                                                                                    failing))


class BadListingFs(MountedFs):
    """Mounts, at mountpoint (an empty directory), a copy of the files under
    `source`; listing a directory in `broken` (paths relative to the root)
    fails with EIO; the `ghosts` are listed and never found; with `untyped`
    no entry is listed with its type, and looking up one of `failing` fails
    with EIO."""

    def __init__(self, mountpoint, source, broken, ghosts=(), untyped=False, failing=()):
        super().__init__(mountpoint, __file__, [source, ",".join(broken), ",".join(ghosts),
                                                "untyped" if untyped else "", ",".join(failing)])


if __name__ == "__main__":
    def listed(n):
        return [s for s in sys.argv[n].split(",") if s] if len(sys.argv) > n else []
    sys.exit(serve_main(sys.argv[1], sys.argv[2], listed(3), listed(4), listed(5) == ["untyped"], listed(6)))
