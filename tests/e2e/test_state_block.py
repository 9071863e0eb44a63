"""wox_am -s and the state file wox_am.shm."""

import os
import struct
import time
import unittest

from wox_am_harness import (BLOCK, SHM_FILE, DaemonTestCase, Foreground, parse_block, run)


def remove_shm():
    try:
        os.unlink(SHM_FILE)
    except FileNotFoundError:
        pass


class PrintStates(DaemonTestCase):
    def setUp(self):
        super().setUp()
        remove_shm()
        self.addCleanup(remove_shm)

    def test_missing_file_is_reported_and_not_created(self):
        r = run(["-s", "x"])
        self.assertEqual(r.returncode, 0)
        self.assertIn("Open %s failed: No such file or directory(2)" % SHM_FILE, r.stdout)
        self.assertFalse(os.path.exists(SHM_FILE))

    def test_short_file_is_reported_and_left_alone(self):
        with open(SHM_FILE, "wb") as f:
            f.write(b"\x01" * 100)
        r = run(["-s", "x"])
        self.assertEqual(r.returncode, 0)
        self.assertIn("less than a state block", r.stdout)
        with open(SHM_FILE, "rb") as f:
            self.assertEqual(f.read(), b"\x01" * 100)

    def test_printed_values_agree_with_struct_layout(self):
        values = list(range(1, 37)) + [3, 11, 12, 13, 14, 0, int(time.time()) + 3600]
        with open(SHM_FILE, "wb") as f:
            f.write(BLOCK.pack(*values))
        r = run(["-s", "ignored"])
        self.assertEqual(r.returncode, 0)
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
