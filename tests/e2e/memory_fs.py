"""A writable file system held in memory, with the limits of the media a
restore or a replacement meets: no unnamed files (O_TMPFILE is refused, as
FUSE, vfat and network shares refuse it), and on request no hard links and
names checked as UTF-8.

The server (fuse_server.py, run in a process of its own: this file, run as
a program) keeps directories and regular files and answers creating,
writing, renaming, removing and changing the attributes of them.

    --no-link      LINK answers EPERM (vfat, exFAT, many shares)
    --no-rename2   a rename with flags answers ENOSYS, which the kernel
                   turns into EINVAL: no rename that never replaces
    --utf8-names   a name that is not valid UTF-8 is refused with EILSEQ
                   wherever one is looked up or made, as a file system
                   with strict UTF-8 names refuses it
    --whole-seconds  file times are kept in whole seconds (as ext4 with
                   small inodes, many network and FUSE file systems)
    --tick-times   file times come from the coarse real-time clock, so a
                   change time moves once per clock tick (as a kernel's
                   own file systems without fine-grained times)
    --step-ms N    file times are kept in steps of N ms (FAT: 2000, with
                   --ctime-is-mtime; exFAT: 10)
    --ctime-is-mtime  the change time reported is the modification time (a
                   file system that keeps no change time, as FAT)
    --clock-offset-ms N
                   file times come from a clock N ms ahead of this host's
                   (negative: behind), as a server's clock on a network share
    --no-unlink    UNLINK answers EPERM: a share where files are made but
                   not removed (an upload-only drop folder)
    --writeback-cache
                   the kernel keeps written data in its page cache and
                   stamps a write's times itself, with this host's clock
                   (in the step of --whole-seconds or --step-ms, at most a
                   second), as a FUSE or virtiofs share with the write-back
                   cache on; the server stamps creations and what it is sent
    --seed DIR     starts holding a copy of DIR's directories and regular
                   files (made before --held-create holds every create)
    --held-create  a CREATE or MKNOD is never answered (until the connection
                   is aborted), while everything else is: a share whose
                   create waits on something that does not come (a frozen
                   snapshot, an upload)
    --held-mkdir   a MKDIR is never answered, likewise (the kernel holds the
                   folder it is made in until then)
    --owner N      every file and directory is reported as user N's and
                   group N's, whoever made it (a share mounted with a fixed
                   owner, or one that maps every user to one)
    --changes-log FILE
                   each request that would change the tree (make, write,
                   rename, remove, change attributes) is appended to FILE as
                   it arrives, answered or not: "<request> <path>", the path
                   from the root (with the name the request carries)

    SIGUSR2 sets the server's clock back an hour (an NTP step, a NAS started
    with a wrong clock).
    --write-delay-ms N
                   each WRITE (of up to 64 KB) is answered N ms late: a
                   slow share that goes on answering, every other request
                   waiting behind the write in progress as on one
                   connection

    --sync-ms-per-write N
                   each FSYNC is answered N ms late for each WRITE to the
                   file since its last one: a client that keeps what is
                   written and sends it at a sync

    python3 memory_fs.py <mountpoint> [--no-link] [--no-rename2] [--utf8-names]
                         [--whole-seconds | --tick-times | --step-ms N] [--ctime-is-mtime]
                         [--clock-offset-ms N] [--write-delay-ms N] [--sync-ms-per-write N]
                         [--no-unlink] [--writeback-cache] [--held-create] [--held-mkdir]
                         [--owner N] [--changes-log FILE] [--seed DIR]
"""

import errno
import os
import signal
import struct
import sys
import time

from fuse_server import (FSYNC, ATTR, ATTR_OUT, DT_DIR, DT_REG, ENTRY_OUT, IN_HEADER, OPEN_OUT, ROOT, FuseServer,
                         mount_and_serve)

FS_NAME = "memoryfs"

SETATTR, SYMLINK, MKNOD, MKDIR, UNLINK, RMDIR, RENAME, LINK, WRITE, CREATE, RENAME2 = 4, 6, 8, 9, 10, 11, 12, 13, 16, 35, \
    45
# The requests that change the tree, and where their name starts in the body
# (None: the request names no entry, only its node).
CHANGES = {SETATTR: ("SETATTR", None), SYMLINK: ("SYMLINK", 0), MKNOD: ("MKNOD", 16), MKDIR: ("MKDIR", 8),
           UNLINK: ("UNLINK", 0), RMDIR: ("RMDIR", 0), RENAME: ("RENAME", 8), LINK: ("LINK", 8),
           WRITE: ("WRITE", None), CREATE: ("CREATE", 16), RENAME2: ("RENAME2", 16)}
SETATTR_IN = struct.Struct("<IIQQQQQQIIIIIIII")  # 88 bytes
CREATE_IN = struct.Struct("<IIII")  # flags, mode, umask, open flags
MKNOD_IN = struct.Struct("<IIII")  # mode, rdev, umask, padding
MKDIR_IN = struct.Struct("<II")  # mode, umask
WRITE_IN = struct.Struct("<QQIIQII")  # fh, offset, size, write flags, lock owner, flags, padding
WRITE_OUT = struct.Struct("<II")
RENAME2_IN = struct.Struct("<QII")  # new directory, flags, padding
FATTR_MODE, FATTR_UID, FATTR_GID, FATTR_SIZE, FATTR_ATIME, FATTR_MTIME = 1, 2, 4, 8, 16, 32
FATTR_ATIME_NOW, FATTR_MTIME_NOW, FATTR_CTIME = 128, 256, 1024
RENAME_NOREPLACE = 1
S_IFDIR, S_IFREG, S_IFMT = 0o040000, 0o100000, 0o170000
CLOCK_REALTIME_COARSE = getattr(time, "CLOCK_REALTIME_COARSE", 5)
FUSE_BIG_WRITES = 1 << 5  # INIT flag: a WRITE may carry more than one page
FUSE_WRITEBACK_CACHE = 1 << 16  # INIT flag: the kernel caches writes and stamps their times

# Added to this host's clock for the server's (ns); SIGUSR2 takes an hour off.
clock_offset_ns = 0

# The clock file times are read from; main() may coarsen it.
now_ns = time.time_ns


class Node:
    def __init__(self, mode, uid, gid):
        now = now_ns()
        self.mode, self.uid, self.gid = mode, uid, gid
        self.mtime = self.ctime = self.atime = now
        self.data = bytearray()
        self.children = {} if mode & S_IFMT == S_IFDIR else None
        self.nlink = 2 if self.children is not None else 1

    def touch(self, modified=True):
        now = now_ns()
        self.ctime = now
        if modified:
            self.mtime = now


class MemoryServer(FuseServer):
    def __init__(self, fd, no_link, no_rename2, utf8_names, write_delay=0.0, ctime_is_mtime=False,
                 sync_delay=0.0):
        super().__init__(fd)
        self.ctime_is_mtime = ctime_is_mtime
        self.no_link, self.no_rename2, self.utf8_names = no_link, no_rename2, utf8_names
        self.write_delay = write_delay  # seconds each WRITE is answered late
        self.no_unlink = False  # UNLINK answers EPERM
        self.held_create = False  # CREATE and MKNOD are never answered
        self.held_mkdir = False  # MKDIR is never answered
        self.owner = None  # the user and group every node is reported with
        self.changes_log = None  # where each request that changes the tree is written
        if write_delay or sync_delay:
            # Writes of up to 64 KB in one request, as a share's client sends them.
            self.init_flags |= FUSE_BIG_WRITES
        # Seconds a sync takes per write since the node's last one, as a
        # client that keeps writes and sends them at a sync.
        self.sync_delay = sync_delay
        self.unsynced = {}
        self.nodes = {ROOT: Node(S_IFDIR | 0o755, 0, 0)}
        self.parents = {ROOT: ROOT}
        self.next_node = ROOT + 1

    def seed(self, path, node=ROOT):
        """Copies the directories and regular files under path into node."""
        for entry in sorted(os.scandir(path), key=lambda e: e.name):
            name = entry.name.encode()
            if entry.is_dir(follow_symlinks=False):
                child = self.next_node
                self.next_node += 1
                self.nodes[child] = Node(S_IFDIR | 0o755, 0, 0)
                self.nodes[node].nlink += 1
                self.parents[child] = node
                self.nodes[node].children[name] = child
                self.seed(entry.path, child)
            elif entry.is_file(follow_symlinks=False):
                child = self.next_node
                self.next_node += 1
                self.nodes[child] = Node(S_IFREG | 0o644, 0, 0)
                with open(entry.path, "rb") as f:
                    self.nodes[child].data = bytearray(f.read())
                self.parents[child] = node
                self.nodes[node].children[name] = child

    def attr(self, node):
        n = self.nodes[node]
        ctime = n.mtime if self.ctime_is_mtime else n.ctime
        uid, gid = (n.uid, n.gid) if self.owner is None else (self.owner, self.owner)
        return ATTR.pack(node, len(n.data), (len(n.data) + 511) // 512, n.atime // 10**9, n.mtime // 10**9,
                         ctime // 10**9, n.atime % 10**9, n.mtime % 10**9, ctime % 10**9, n.mode, n.nlink,
                         uid, gid, 0, 4096, 0)

    def path_of(self, node):
        names = []
        while node != ROOT:
            parent = self.parents.get(node, ROOT)
            names.append(next((name for name, child in self.nodes[parent].children.items() if child == node),
                              b"?"))
            node = parent
        return b"/" + b"/".join(reversed(names))

    def log_change(self, opcode, node, body):
        what, name_at = CHANGES[opcode]
        path = self.path_of(node) if node in self.nodes else b"?"
        if name_at is not None:
            path = path.rstrip(b"/") + b"/" + body[name_at:].split(b"\0", 1)[0]
        with open(self.changes_log, "ab") as f:
            f.write(what.encode() + b" " + path + b"\n")

    def parent(self, node):
        return self.parents.get(node, ROOT)

    def child(self, node, name):
        children = self.nodes[node].children
        return None if children is None else children.get(name)

    def entries(self, node):
        return [(child, name, DT_DIR if self.nodes[child].children is not None else DT_REG)
                for name, child in sorted(self.nodes[node].children.items())]

    def data(self, node):
        return bytes(self.nodes[node].data)

    def read(self, unique, node, offset, size):
        # Only the part asked for is copied: a disk image here is large.
        self.reply(unique, bytes(self.nodes[node].data[offset:offset + size]))

    def bad_name(self, name):
        if not self.utf8_names:
            return False
        try:
            name.decode("utf-8", "strict")
            return False
        except UnicodeDecodeError:
            return True

    def entry(self, node):
        return ENTRY_OUT.pack(node, 0, 0, 0, 0, 0) + self.attr(node)

    def make(self, unique, parent, name, mode, uid, gid):
        """A new node named name in parent; its number, or None (answered)."""
        if self.bad_name(name):
            self.reply(unique, error=errno.EILSEQ)
            return None
        directory = self.nodes[parent]
        if name in directory.children:
            self.reply(unique, error=errno.EEXIST)
            return None
        node = self.next_node
        self.next_node += 1
        self.nodes[node] = Node(mode, uid, gid)
        self.parents[node] = parent
        directory.children[name] = node
        directory.touch()
        return node

    def drop(self, parent, name):
        node = self.nodes[parent].children.pop(name)
        n = self.nodes[node]
        n.nlink -= 1
        n.touch(modified=False)
        self.nodes[parent].touch()
        return node

    def handle(self, request):
        _, opcode, unique, node, uid, gid, _, _, _ = IN_HEADER.unpack_from(request)
        body = request[IN_HEADER.size:]
        if self.changes_log is not None and opcode in CHANGES:
            self.log_change(opcode, node, body)
        if opcode == 1:  # LOOKUP: entries are never cached, so every look reaches the server
            name = body.split(b"\0", 1)[0]
            if self.bad_name(name):
                self.reply(unique, error=errno.EILSEQ)
                return True
            child = self.child(node, name)
            if child is None:
                self.reply(unique, error=errno.ENOENT)
            else:
                self.reply(unique, self.entry(child))
        elif opcode == 3:  # GETATTR
            self.reply(unique, ATTR_OUT.pack(0, 0, 0) + self.attr(node))
        elif opcode == SETATTR:
            valid, _, _, size, _, atime, mtime, _, atimensec, mtimensec, _, mode, _, new_uid, new_gid, _ = \
                SETATTR_IN.unpack_from(body)
            n = self.nodes[node]
            if valid & FATTR_MODE:
                n.mode = (n.mode & S_IFMT) | (mode & 0o7777)
            if valid & FATTR_UID:
                n.uid = new_uid
            if valid & FATTR_GID:
                n.gid = new_gid
            if valid & FATTR_SIZE:
                del n.data[size:]
                n.data.extend(b"\0" * (size - len(n.data)))
            n.touch(modified=bool(valid & FATTR_SIZE))
            if valid & FATTR_MTIME:
                n.mtime = now_ns() if valid & FATTR_MTIME_NOW else mtime * 10**9 + mtimensec
            if valid & FATTR_ATIME:
                n.atime = now_ns() if valid & FATTR_ATIME_NOW else atime * 10**9 + atimensec
            self.reply(unique, ATTR_OUT.pack(0, 0, 0) + self.attr(node))
        elif (opcode in (CREATE, MKNOD) and self.held_create) or (opcode == MKDIR and self.held_mkdir):
            pass  # never answered: the kernel waits until the connection is aborted
        elif opcode == CREATE:
            _, mode, umask, _ = CREATE_IN.unpack_from(body)
            name = body[CREATE_IN.size:].split(b"\0", 1)[0]
            child = self.make(unique, node, name, S_IFREG | (mode & ~umask & 0o7777), uid, gid)
            if child is not None:
                self.reply(unique, self.entry(child) + OPEN_OUT.pack(child, 0, 0))
        elif opcode == MKNOD:
            mode, _, umask, _ = MKNOD_IN.unpack_from(body)
            if mode & S_IFMT != S_IFREG:
                self.reply(unique, error=errno.EPERM)
                return True
            name = body[MKNOD_IN.size:].split(b"\0", 1)[0]
            child = self.make(unique, node, name, S_IFREG | (mode & ~umask & 0o7777), uid, gid)
            if child is not None:
                self.reply(unique, self.entry(child))
        elif opcode == MKDIR:
            mode, umask = MKDIR_IN.unpack_from(body)
            name = body[MKDIR_IN.size:].split(b"\0", 1)[0]
            child = self.make(unique, node, name, S_IFDIR | (mode & ~umask & 0o7777), uid, gid)
            if child is not None:
                self.nodes[node].nlink += 1
                self.reply(unique, self.entry(child))
        elif opcode in (UNLINK, RMDIR):
            name = body.split(b"\0", 1)[0]
            child = self.child(node, name)
            if child is None:
                self.reply(unique, error=errno.ENOENT)
            elif opcode == UNLINK and self.no_unlink:
                self.reply(unique, error=errno.EPERM)
            elif (self.nodes[child].children is not None) != (opcode == RMDIR):
                self.reply(unique, error=errno.EISDIR if opcode == UNLINK else errno.ENOTDIR)
            elif opcode == RMDIR and self.nodes[child].children:
                self.reply(unique, error=errno.ENOTEMPTY)
            else:
                self.drop(node, name)
                self.reply(unique)
        elif opcode in (RENAME, RENAME2):
            if opcode == RENAME2:
                new_dir, flags, _ = RENAME2_IN.unpack_from(body)
                names = body[RENAME2_IN.size:]
                if self.no_rename2:
                    self.reply(unique, error=errno.ENOSYS)
                    return True
            else:
                new_dir, = struct.unpack_from("<Q", body)
                flags, names = 0, body[8:]
            old_name, new_name = names.split(b"\0")[:2]
            self.rename(unique, node, old_name, new_dir, new_name, flags)
        elif opcode == LINK:
            old, = struct.unpack_from("<Q", body)
            name = body[8:].split(b"\0", 1)[0]
            if self.no_link:
                self.reply(unique, error=errno.EPERM)
                return True
            if self.bad_name(name):
                self.reply(unique, error=errno.EILSEQ)
            elif name in self.nodes[node].children:
                self.reply(unique, error=errno.EEXIST)
            else:
                self.nodes[node].children[name] = old
                self.nodes[old].nlink += 1
                self.nodes[old].touch(modified=False)
                self.nodes[node].touch()
                self.reply(unique, self.entry(old))
        elif opcode == WRITE:
            if self.write_delay:
                time.sleep(self.write_delay)
            self.unsynced[node] = self.unsynced.get(node, 0) + 1
            _, offset, size, _, _, _, _ = WRITE_IN.unpack_from(body)
            data = body[WRITE_IN.size:WRITE_IN.size + size]
            n = self.nodes[node]
            n.data.extend(b"\0" * max(0, offset - len(n.data)))
            n.data[offset:offset + len(data)] = data
            n.touch()
            self.reply(unique, WRITE_OUT.pack(len(data), 0))
        elif opcode == FSYNC and self.sync_delay:
            time.sleep(self.sync_delay * self.unsynced.pop(node, 0))
            self.reply(unique)
        else:
            return super().handle(request)
        return True

    def rename(self, unique, parent, old_name, new_dir, new_name, flags):
        if flags & ~RENAME_NOREPLACE:
            self.reply(unique, error=errno.EINVAL)
            return
        if self.bad_name(new_name):
            self.reply(unique, error=errno.EILSEQ)
            return
        node = self.child(parent, old_name)
        if node is None:
            self.reply(unique, error=errno.ENOENT)
            return
        target = self.nodes[new_dir].children
        if new_name in target:
            if flags & RENAME_NOREPLACE:
                self.reply(unique, error=errno.EEXIST)
                return
            self.drop(new_dir, new_name)
        del self.nodes[parent].children[old_name]
        target[new_name] = node
        self.parents[node] = new_dir
        self.nodes[node].touch(modified=False)
        self.nodes[parent].touch()
        self.nodes[new_dir].touch()
        self.reply(unique)


def take_number(args, name, what="a number of milliseconds"):
    """The number after option name (both removed from args), None when
    absent; raises ValueError when it is not a number."""
    if name not in args:
        return None
    at = args.index(name)
    try:
        value = int(args[at + 1])
    except (IndexError, ValueError):
        raise ValueError("mount failed: %s needs %s" % (name, what))
    del args[at:at + 2]
    return value


def take_value(args, name, what):
    """The value after option name (both removed from args), None when
    absent; raises ValueError when there is none."""
    if name not in args:
        return None
    at = args.index(name)
    if at + 1 >= len(args):
        raise ValueError("mount failed: %s needs %s" % (name, what))
    value = args[at + 1]
    del args[at:at + 2]
    return value


def main(argv):
    global now_ns, clock_offset_ns
    mountpoint, args = argv[1], list(argv[2:])
    try:
        write_delay = (take_number(args, "--write-delay-ms") or 0) / 1000.0
        sync_delay = (take_number(args, "--sync-ms-per-write") or 0) / 1000.0
        step_ms = take_number(args, "--step-ms")
        clock_offset_ns = (take_number(args, "--clock-offset-ms") or 0) * 10**6
        owner = take_number(args, "--owner", "a user number")
        seed = take_value(args, "--seed", "a directory")
        changes_log = take_value(args, "--changes-log", "a file")
    except ValueError as e:
        print(e, flush=True)
        return 1
    options = set(args)
    unknown = options - {"--no-link", "--no-rename2", "--utf8-names", "--whole-seconds", "--tick-times",
                         "--ctime-is-mtime", "--no-unlink", "--writeback-cache", "--held-create",
                         "--held-mkdir"}
    if unknown:
        print("mount failed: unknown option %s" % sorted(unknown)[0], flush=True)
        return 1
    if "--whole-seconds" in options:
        step_ms = 1000
    if step_ms:
        step = step_ms * 10**6
        now_ns = lambda: (time.time_ns() + clock_offset_ns) // step * step
    elif "--tick-times" in options:
        now_ns = lambda: time.clock_gettime_ns(CLOCK_REALTIME_COARSE) + clock_offset_ns
    else:
        now_ns = lambda: time.time_ns() + clock_offset_ns

    def back_an_hour(*_):
        global clock_offset_ns
        clock_offset_ns -= 3600 * 10**9
    signal.signal(signal.SIGUSR2, back_an_hour)

    def serve(fd):
        server = MemoryServer(fd, "--no-link" in options, "--no-rename2" in options, "--utf8-names" in options,
                              write_delay, "--ctime-is-mtime" in options, sync_delay)
        server.no_unlink = "--no-unlink" in options
        server.held_create = "--held-create" in options
        server.held_mkdir = "--held-mkdir" in options
        server.owner = owner
        server.changes_log = changes_log
        if seed is not None:
            server.seed(seed)
        if "--writeback-cache" in options:
            server.init_flags |= FUSE_WRITEBACK_CACHE
            server.time_gran = min(step_ms or 0, 1000) * 10**6 or 1
        return server
    return mount_and_serve(FS_NAME, mountpoint, serve)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
