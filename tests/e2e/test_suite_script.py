"""scripts/test ended by a signal in the middle of a step: its last line says
the suite was interrupted, never that it passed, and its exit status is not
zero. The script runs from a scratch copy of the tree whose steps are stubs:
the build step marks that it started and waits."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
DEADLINE = 60

INSTALL = "#!/bin/sh\nexit 0\n"
# The build step: marks that it runs, then waits to be interrupted.
BUILD = "#!/bin/sh\ntouch \"$(dirname \"$0\")/../building\"\nexec sleep 600\n"


class SuiteScript(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="suite_script.")
        self.addCleanup(shutil.rmtree, self.root, True)
        os.mkdir(os.path.join(self.root, "scripts"))
        shutil.copy(os.path.join(SCRIPTS, "test"), os.path.join(self.root, "scripts", "test"))
        for name, text in (("install-deps", INSTALL), ("build", BUILD)):
            path = os.path.join(self.root, "scripts", name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)

    def interrupted(self, sig, to_group):
        """The script's output and exit status after `sig` reached it (or its
        whole process group) while its build step ran."""
        marker = os.path.join(self.root, "building")
        if os.path.exists(marker):
            os.unlink(marker)
        env = dict(os.environ, SKIP_SANITIZE="1", SKIP_FUZZ="1", SKIP_TSAN="1", SKIP_BENCH_SMOKE="1")
        with open(os.path.join(self.root, "out.txt"), "w+") as out:
            proc = subprocess.Popen(["bash", os.path.join(self.root, "scripts", "test")], cwd=self.root, env=env,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    start_new_session=True)
            try:
                end = time.monotonic() + DEADLINE
                while not os.path.exists(marker):
                    self.assertIsNone(proc.poll(), "the script ended before its build step")
                    self.assertLess(time.monotonic(), end, "the build step never started")
                    time.sleep(0.05)
                (os.killpg if to_group else os.kill)(proc.pid, sig)
                status = proc.wait(timeout=DEADLINE)
            finally:
                # The stub's sleep outlives a script that alone was signalled.
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
            out.seek(0)
            return out.read(), status

    def test_an_interrupted_suite_says_so(self):
        # (signal, sent to the whole process group as a terminal's key does)
        for sig, to_group in ((signal.SIGTERM, False), (signal.SIGTERM, True), (signal.SIGINT, True)):
            with self.subTest(signal=sig.name, group=to_group):
                out, status = self.interrupted(sig, to_group)
                lines = out.splitlines()
                self.assertTrue(lines, "no output")
                self.assertRegex(lines[-1], r"^== suite: \d+ s, interrupted$", out)
                self.assertRegex(out, r"\n +build +INTERRUPTED\n", out)
                self.assertNotEqual(status, 0, out)


if __name__ == "__main__":
    unittest.main()
