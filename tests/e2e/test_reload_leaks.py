"""Engine updates lose no memory: the staged wox_am takes twenty engine
updates (request 8), each of which unloads scan control, its cloud
reputation plug-in and the cloud handler's library and loads them again,
and a SIGTERM then ends it.

Judged by the leak checker of the sanitizer build, which reports at the
daemon's exit whatever it allocated and can no longer reach (the state of a
library unloaded without freeing it is such): the daemon ends with 0 and
reports nothing. A build without the checker skips the test.
"""

import os
import re
import subprocess

from test_config_store import ConfigStore, global_body
from wox_am_harness import PATIENCE, WOX_AM, no_core_files, wait_until

UPDATES = 20
RELOADED = re.compile(r"\[MODULE\] Reload module \S*libzorb_scanctrl\.so successfully")
LEAK_REPORT = "LeakSanitizer"


class ReloadLeaks(ConfigStore):
    def start_checked(self):
        """The daemon with the leak check on at its exit, whatever the
        suite's options say."""
        options = os.environ.get("ASAN_OPTIONS", "")
        env = dict(os.environ, ASAN_OPTIONS=(options + ":" if options else "") + "detect_leaks=1")
        self.proc = subprocess.Popen([WOX_AM, "-n", "-d", self.work, "-g", self.scratch.dir], stdout=self.out,
                                     stderr=subprocess.STDOUT, preexec_fn=no_core_files, env=env)
        self.scratch.wait_log("Change ZORB state ready done")
        wait_until(self.accepts, "the command socket to accept")

    def test_twenty_engine_updates_lose_nothing(self):
        if os.environ.get("ZORB_E2E_LEAK_CHECK") != "1":
            self.skipTest("this build has no leak checker")
        self.start_checked()
        c = self.client()
        self.assertEqual(c.ask(1, seq=1, body=global_body(nubra="false"))[1], 0)
        self.assertNotIn("Nubra is not supporterd.", self.scratch.log_text(), "the cloud plug-in was not loaded")
        for update in range(UPDATES):
            self.assertEqual(c.ask(8, seq=2 + update)[1], 0)
            wait_until(lambda: len(RELOADED.findall(self.scratch.log_text())) > update,
                       "scan control's reload %d" % (update + 1))
        c.close()
        self.proc.terminate()
        code = self.proc.wait(timeout=PATIENCE)
        with open(self.scratch.path("stdout.txt"), errors="replace") as f:
            output = f.read()
        report = output[output.find(LEAK_REPORT):] if LEAK_REPORT in output else ""
        self.assertEqual(report, "", "memory lost over the updates")
        self.assertEqual(code, 0, output[-4000:])
