"""wox_am -s and the state file wox_am.shm."""

import os
import stat
import struct
import time
import unittest

from wox_am_harness import (BLOCK, SHM_FILE, DaemonTestCase, Foreground, parse_block, run)


def remove_shm():
    try:
        if os.path.isdir(SHM_FILE) and not os.path.islink(SHM_FILE):
            os.rmdir(SHM_FILE)
        else:
            os.unlink(SHM_FILE)
    except FileNotFoundError:
        pass


def write_shm(data):
    with open(SHM_FILE, "wb") as f:
        f.write(data)


def shm_as_it_is():
    """What is at the state path: None, or its inode, type and mode, and a
    regular file's bytes."""
    try:
        st = os.lstat(SHM_FILE)
    except FileNotFoundError:
        return None
    data = None
    if stat.S_ISREG(st.st_mode):
        with open(SHM_FILE, "rb") as f:
            data = f.read()
    return st.st_ino, st.st_mode, data


class PrintStates(DaemonTestCase):
    def setUp(self):
        super().setUp()
        remove_shm()
        self.addCleanup(remove_shm)

    def test_a_state_file_that_cannot_be_read_whole_fails_with_its_reason(self):
        # A whole block elsewhere: a link to it is still not the daemon's file.
        whole = self.scratch.path("elsewhere")
        with open(whole, "wb") as f:
            f.write(bytes(BLOCK.size))
        rows = {
            "missing": (lambda: None, "No such file or directory"),
            "short": (lambda: write_shm(b"\x01" * 100), "it holds 100 bytes, less than a state block (176)"),
            "empty": (lambda: write_shm(b""), "it holds 0 bytes, less than a state block (176)"),
            "link": (lambda: os.symlink(whole, SHM_FILE), "it is a symbolic link"),
            "FIFO": (lambda: os.mkfifo(SHM_FILE, 0o600), "it is not a regular file"),
            "directory": (lambda: os.mkdir(SHM_FILE, 0o700), "it is not a regular file"),
        }
        for name, (make, why) in rows.items():
            with self.subTest(row=name):
                remove_shm()
                make()
                before = shm_as_it_is()
                r = run(["-s", "x"])
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, "wox_am: cannot read the state file %s: %s\n" % (SHM_FILE, why))
                self.assertEqual(shm_as_it_is(), before)  # left alone; a missing one is not made
        with open(whole, "rb") as f:
            self.assertEqual(f.read(), bytes(BLOCK.size))

    def test_printed_values_agree_with_struct_layout(self):
        values = list(range(1, 37)) + [3, 11, 12, 13, 14, 0, int(time.time()) + 3600]
        with open(SHM_FILE, "wb") as f:
            f.write(BLOCK.pack(*values))
        r = run(["-s", "ignored"])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, "")
        expected = [
            "AM:\t max=1 \tsize=2 \tadd=3 \texpire=4 \tevict=5 \tcollision=6",
            "  \t query=7 \thit=8 \tmiss=9",
            "AM-S:\t max=10 \tsize=11 \tadd=12 \texpire=13 \tevict=14 \tcollision=15",
            "  \t query=16 \thit=17 \tmiss=18",
            "AM-RT:\t max=19 \tsize=20 \tadd=21 \texpire=22 \tevict=23 \tcollision=24",
            "  \t query=25 \thit=26 \tmiss=27",
            "IM:\t max=28 \tsize=29 \tadd=30 \texpire=31 \tevict=32 \tcollision=33",
            "  \t query=34 \thit=35 \tmiss=36",
            "Restart reason (3) count:",
            "\tOut of memory: 11",
            "\tIPC command hang: 12",
            "\tChange thread pool mode: 13",
            "\tMoxel aggressive mode: 1",
        ]
        lines = r.stdout.splitlines()
        start = lines.index(expected[0])
        self.assertEqual(lines[start:start + len(expected)], expected)
        self.assertNotIn("14", r.stdout.split("Restart reason", 1)[1])  # the FD-leak count is not shown

    def test_d_before_s_still_reads_the_fixed_state_file(self):
        with open(SHM_FILE, "wb") as f:
            f.write(bytes(176))
        r = run(["-d", self.scratch.dir, "-s", "x"])
        self.assertEqual(r.returncode, 0)
        self.assertIn("Restart reason (0) count:", r.stdout)

    def test_foreign_state_file_is_used_as_it_is(self):
        # A longer file of other contents: start-up goes on, the file keeps its
        # length, the caches bind their statistics into its first bytes.
        foreign = bytes((i * 37 + 11) & 0xFF for i in range(300))
        with open(SHM_FILE, "wb") as f:
            f.write(foreign)
        d = Foreground(self.scratch)
        d.wait_ready()
        self.assertEqual(d.stop(), 0)
        with open(SHM_FILE, "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 300)
        self.assertEqual(data[176:], foreign[176:])
        block = parse_block(data)
        old = parse_block(foreign)
        self.assertEqual(block["counts"], old["counts"])  # only the watchdog zeroes the block

    def test_symlink_at_the_state_path_is_refused(self):
        target = self.scratch.path("elsewhere")
        with open(target, "wb") as f:
            f.write(b"keep")
        os.symlink(target, SHM_FILE)
        d = Foreground(self.scratch)
        self.assertEqual(d.wait(), 1)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"keep")
        self.assertIn("Open %s failed: Too many levels of symbolic links(40)" % SHM_FILE, self.scratch.log_text())


if __name__ == "__main__":
    unittest.main()
