"""Command line and settings file of wox_am, as a user runs it."""

import os
import unittest

from wox_am_harness import SHM_FILE, WORK_DIR, DaemonTestCase, Foreground, run

USAGE_FIRST = ("Usage : zorb [-h] [-n] [-v debug_level] [-d workdir] [-g logdir] [-c log file count] "
               "[-M log file size]  [-m module_name] [-m module_name] ...\n")


class Options(DaemonTestCase):
    def test_usage_for_help_unknown_and_missing_arguments(self):
        for args in (["-h"], ["-m", "mod"], ["-s"], ["-v"], ["-Z"]):
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stdout.startswith(USAGE_FIRST), r.stdout)
                self.assertIn("  -d workdir      working directory(%s)\n" % WORK_DIR, r.stdout)
                self.assertTrue(r.stdout.endswith("  -F              enable FIPS mode.\n"))

    def test_lines_logged_before_the_logger_starts_are_dropped(self):
        # -s reads a whole state block: one of its own when none is there.
        if not os.path.exists(SHM_FILE):
            with open(SHM_FILE, "wb") as f:
                f.write(bytes(176))
            self.addCleanup(os.unlink, SHM_FILE)
        # -v 7 first, so that every line the options cause is enabled.
        for args in (["-v", "7", "-h"], ["-v", "7", "-d", self.scratch.dir, "-s", "x"]):
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stderr, "")
                self.assertNotIn("[wox_am/", r.stdout)

    def test_unwritable_work_directory_ends_with_status_one(self):
        self.scratch.write("plain", "x")
        bad = self.scratch.path("plain") + "/work"
        r = run(["-n", "-d", bad])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "fail to write directory %s, exit.\n" % bad)

    def test_missing_work_directory_is_created(self):
        work = self.scratch.path("new_work")
        r = run(["-d", work, "-h"])
        self.assertEqual(r.returncode, 0)
        self.assertTrue(os.path.isdir(work))
        self.assertEqual(os.stat(work).st_mode & 0o777, 0o755 & ~_umask())

    def test_settings_file_main_line_wins_over_options(self):
        # -o sets level 7, the settings file's main line then sets 3: only
        # levels 0-2 are logged.
        self.scratch.write("custom.ini", "garbage line\n=\nmain=debug_level=3\nMain=debug_level=8\n")
        d = Foreground(self.scratch, ["-o", "debug_level=7", "-f", self.scratch.path("custom.ini")])
        d.wait_ready()
        self.assertEqual(d.stop(), 0)
        log = self.scratch.log_text()
        self.assertIn("Reload all config done", log)             # level 2
        self.assertNotIn("Init ZORB states successfully", log)   # level 3
        self.assertNotIn("Log setting:", log)                    # level 6

    def test_o_alone_applies(self):
        self.scratch.write("empty.ini", "")
        d = Foreground(self.scratch, ["-o", "debug_level=7,zorb_log_file_MB=20", "-q", "0",
                                      "-f", self.scratch.path("empty.ini")])
        d.wait_ready()
        self.assertEqual(d.stop(), 0)
        self.assertIn("Log setting: 20MB*5, queue size =10000", self.scratch.log_text())

    def test_missing_settings_file_is_reported_and_start_goes_on(self):
        missing = self.scratch.path("absent.ini")
        d = Foreground(self.scratch, ["-f", missing, "-v", "7", "-c", "1"])
        d.wait_ready()
        self.assertEqual(d.stop(), 0)
        self.assertIn("fopen(%s) failed" % missing, self.scratch.read("stdout.txt"))
        self.assertIn("Log setting: 10MB*2, queue size =10000", self.scratch.log_text())


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    unittest.main()
