"""scripts/skip-report over sample ctest JUnit files: it lists every skipped
test with its reason (GoogleTest's, unittest's or ctest's own), and fails
only when a row that needs FUSE, a mount or a control group skipped on a
machine that has what it needs."""

import ast
import os
import subprocess
import sys
import tempfile
import unittest
from xml.sax.saxutils import escape

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "skip-report")
EVERYTHING = "root,fuse,unshare,cgroup"


def gtest_skip(name, why):
    return "[ RUN      ] %s\n/src/x_test.cpp:12: Skipped\n%s\n\n[  SKIPPED ] %s (0 ms)\n" % (name, why, name)


def unittest_skip(why):
    """unittest's line: the reason as Python's repr, in double quotes when it
    holds a single quote."""
    return "test_x (m.C.test_x) ... skipped %r\n" % why


FUSE_QUOTED = "/dev/fuse cannot be opened: [Errno 19] No such device: '/dev/fuse'"


# (row, its output, ctest's word, what the machine has, whether the report fails)
ROWS = [
    ("Fuse.Row", gtest_skip("Fuse.Row", "/dev/fuse cannot be opened: No such device"), "SKIP_REGULAR_EXPRESSION_MATCHED",
     EVERYTHING, True),
    ("Fuse.Row", gtest_skip("Fuse.Row", "/dev/fuse cannot be opened: No such device"), "SKIP_REGULAR_EXPRESSION_MATCHED",
     "root,unshare,cgroup", False),
    ("Fuse.NotRoot", gtest_skip("Fuse.NotRoot", "mounting a FUSE file system with mount(2) needs root"),
     "SKIP_REGULAR_EXPRESSION_MATCHED", "fuse,unshare,cgroup", False),
    ("Ns.Row", gtest_skip("Ns.Row", "no private mount namespace can be made here (unshare -m)"),
     "SKIP_REGULAR_EXPRESSION_MATCHED", EVERYTHING, True),
    ("Ns.Row", gtest_skip("Ns.Row", "no private mount namespace can be made here (unshare -m)"),
     "SKIP_REGULAR_EXPRESSION_MATCHED", "root,fuse,cgroup", False),
    ("e2e.Limits", unittest_skip("no pids control group can be made here (needs root and the pids controller)"),
     "SKIP_RETURN_CODE=77", EVERYTHING, True),
    ("e2e.Limits", unittest_skip("no pids control group can be made here (needs root and the pids controller)"),
     "SKIP_RETURN_CODE=77", "root,fuse,unshare", False),
    ("e2e.Fuse", unittest_skip(FUSE_QUOTED), "SKIP_RETURN_CODE=77", EVERYTHING, True),
    ("e2e.Fuse", unittest_skip(FUSE_QUOTED), "SKIP_RETURN_CODE=77", "root,unshare,cgroup", False),
    ("Cpu.Row", gtest_skip("Cpu.Row", "a single CPU: nothing to place"), "SKIP_REGULAR_EXPRESSION_MATCHED",
     EVERYTHING, False),
    ("e2e.Amount", unittest_skip("the reporting module is not built"), "SKIP_RETURN_CODE=77", EVERYTHING, False),
]


def junit(cases):
    """A ctest JUnit file: cases are (name, output, skipped message or None)."""
    body = ""
    for name, out, word in cases:
        status = "notrun" if word else "run"
        skipped = '<skipped message="%s"/>' % escape(word) if word else ""
        body += ('<testcase name="%s" classname="%s" time="0" status="%s">%s<system-out>%s</system-out></testcase>\n'
                 % (name, name, status, skipped, escape(out)))
    return '<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="x" tests="%d">\n%s</testsuite>\n' % (
        len(cases), body)


class SkipReport(unittest.TestCase):
    def report(self, cases, has):
        with tempfile.NamedTemporaryFile("w", suffix=".xml") as f:
            f.write(junit(cases))
            f.flush()
            return subprocess.run([sys.executable, SCRIPT, "--machine", has, f.name], capture_output=True, text=True,
                                  timeout=60)

    def test_a_row_fails_the_report_only_where_it_could_have_run(self):
        for name, out, word, has, fails in ROWS:
            with self.subTest(row=name, machine=has):
                done = self.report([(name, out, word), ("Plain.Ran", "[       OK ] Plain.Ran\n", None)], has)
                why = out.split("Skipped\n")[-1].split("\n")[0] if "Skipped\n" in out else \
                    ast.literal_eval(out.split("skipped ", 1)[1].strip())
                self.assertIn("  %s: %s\n" % (name, why), done.stdout)
                self.assertNotIn("Plain.Ran", done.stdout)
                self.assertEqual(done.returncode, 1 if fails else 0, done.stdout + done.stderr)

    def test_every_skip_is_listed_with_ctest_word_when_the_test_said_none(self):
        done = self.report([("Missing.Exe", "Unable to find executable: /x", "Unable to find executable"),
                            ("Fuse.Row", gtest_skip("Fuse.Row", "/dev/fuse is missing"),
                             "SKIP_REGULAR_EXPRESSION_MATCHED")], "")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("skipped tests: 2", done.stdout)
        self.assertIn("  Missing.Exe: Unable to find executable\n", done.stdout)
        self.assertIn("  Fuse.Row: /dev/fuse is missing\n", done.stdout)


if __name__ == "__main__":
    unittest.main()
