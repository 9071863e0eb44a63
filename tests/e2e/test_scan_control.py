"""The scan control module inside the staged wox_am: a global configuration
sent to the command socket reaches it through the real command handler, and
it loads the engine's patterns from the working directory, lists them in
"pattern.info" and updates the engine entry of a seeded "engines.xml"."""

import os
import shutil
import subprocess

from test_config_store import ConfigStore, global_body, vm_body
from wox_am_harness import wait_until

PATTERN = "brx$vpn.001"


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


class ScanControl(ConfigStore):
    # Reuses the configuration store's daemon set-up; its own tests run there.
    test_stored_configuration_is_applied_again_after_a_restart = None
    test_bad_bodies_and_kill_during_storing_leave_the_last_good_files = None

    def xpath(self, expr):
        r = subprocess.run(["xmllint", "--xpath", expr, os.path.join(self.work, "engines.xml")],
                           capture_output=True, text=True)
        return r.stdout.strip()

    def test_global_configuration_loads_patterns_and_writes_versions(self):
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], PATTERN), self.work)
        with open(os.path.join(self.work, "engines.xml"), "w") as f:
            f.write('<?xml version="1.0"?>\n<Engines>\n  <Engine soname="libbrenx.so" version="0"/>\n'
                    '  <Engine soname="libkept.so" version="1.2"/>\n</Engines>\n')
        self.start()
        c = self.client()
        # Cloud reputation off: with it on, the bound plug-in makes "nubra$oth."
        # the main pattern family, and this test ships a "brx$vpn." pattern.
        self.assertEqual(c.ask(1, seq=1, body=global_body(nubra="false"))[1], 0)
        info = os.path.join(self.work, "pattern.info")
        wait_until(lambda: read(info) == "brx$vpn.%s\n" % PATTERN, "pattern.info to list the loaded pattern")
        version = self.xpath("string(/Engines/Engine[@soname='libbrenx.so']/@version)")
        self.assertRegex(version, r"^\d+\.\d{3}\.\d+$")
        self.assertNotEqual(version, "0")
        self.assertEqual(self.xpath("string(/Engines/Engine[@soname='libkept.so']/@version)"), "1.2")
        self.assertEqual(c.ask(2, seq=2, body=vm_body(), vm=b"vm-sctrl")[1], 0)
        self.assertIn("[SCAN] TOLVI engine: " + version, self.scratch.log_text())
        self.stop()
