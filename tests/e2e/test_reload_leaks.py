"""Engine updates lose no memory: the staged wox_am takes twenty engine
updates (request 8), each of which builds a new engine generation in scan
control and retires the one before, and a SIGTERM then ends it.

Judged by a leak checker at the daemon's exit, which finds whatever it
allocated and can no longer reach (the state of a library unloaded without
freeing it is such): in the sanitizer build its own leak check (forced on),
which must report nothing; in other builds valgrind's, which must find
nothing definitely lost. The daemon must end with 0. Without either the
test skips.
"""

import os
import re
import shutil
import subprocess

from e2e_support import update_engine
from test_config_store import ConfigStore, global_body
from wox_am_harness import PATIENCE, WOX_AM, DaemonTestCase, no_core_files, wait_until

UPDATES = 20
SANITIZED = os.environ.get("ZORB_E2E_LEAK_CHECK") == "1"
VALGRIND = shutil.which("valgrind")
LEAK_REPORT = "LeakSanitizer"
DEFINITELY_LOST = re.compile(r"definitely lost: ([\d,]+) bytes")


class ReloadLeaks(DaemonTestCase):
    # The command socket and the daemon's end as the configuration tests
    # have them (not their tests).
    socket_path = ConfigStore.socket_path
    accepts = ConfigStore.accepts
    client = ConfigStore.client
    kill = ConfigStore.kill

    def setUp(self):
        super().setUp()
        self.work = self.scratch.dir
        self.proc = None
        self.out = open(self.scratch.path("stdout.txt"), "ab")
        self.addCleanup(self.out.close)
        self.addCleanup(self.kill)
        self.valgrind_log = self.scratch.path("valgrind.txt")

    def start_checked(self):
        """The daemon under the leak checker of this build."""
        daemon = [WOX_AM, "-n", "-d", self.work, "-g", self.scratch.dir]
        env = None
        if SANITIZED:
            options = os.environ.get("ASAN_OPTIONS", "")
            env = dict(os.environ, ASAN_OPTIONS=(options + ":" if options else "") + "detect_leaks=1")
        else:
            daemon = [VALGRIND, "--leak-check=full", "--show-leak-kinds=definite", "--log-file=" + self.valgrind_log,
                      "--num-callers=30"] + daemon
        self.proc = subprocess.Popen(daemon, stdout=self.out, stderr=subprocess.STDOUT, preexec_fn=no_core_files,
                                     env=env)
        self.scratch.wait_log("Change ZORB state ready done")
        wait_until(self.accepts, "the command socket to accept")

    def lost(self):
        """What the leak checker reports lost, "" when nothing."""
        if SANITIZED:
            output = self.scratch.read("stdout.txt")
            return output[output.find(LEAK_REPORT):] if LEAK_REPORT in output else ""
        report = self.scratch.read("valgrind.txt")
        if "All heap blocks were freed" in report:
            return ""
        lost = [int(n.replace(",", "")) for n in DEFINITELY_LOST.findall(report)]
        return report if not lost or any(lost) else ""  # no summary: valgrind did not judge

    def test_twenty_engine_updates_lose_nothing(self):
        if not SANITIZED and VALGRIND is None:
            self.skipTest("no leak checker: neither the sanitizer build nor valgrind")
        # The shipped pattern set: each update builds an engine object.
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], "brx$vpn.001"), self.work)
        self.start_checked()
        c = self.client()
        self.assertEqual(c.ask(1, seq=1, body=global_body(nubra="false"))[1], 0)
        self.assertFalse("Nubra is not supporterd." in self.scratch.log_text(), "the cloud plug-in was not loaded")
        for update in range(UPDATES):
            update_engine(self, lambda: c.ask(8, seq=2 + update)[1])
        self.proc.terminate()
        code = self.proc.wait(timeout=PATIENCE)
        self.assertEqual(self.lost(), "", "memory lost over the updates")
        self.assertEqual(code, 0, self.scratch.read("stdout.txt")[-4000:])
