"""A manual scan through the staged wox_am, the way the agent asks for one:
the global configuration (request 1) and the machine's configuration
(request 2) are stored, its manual profile lists
a sample tree holding the standard anti-malware test file, request 4 starts
the scan, and the agent's listener on "event_socket_am" receives the
detection; the file is handled by the profile's action (delete).
"""

import os
import shutil
import subprocess
import xml.etree.ElementTree as ElementTree

from test_agent_events import Listener
from test_cmd_socket import Client
from test_config_store import VERSION_FILE, global_body
from wox_am_harness import WOX_AM, DaemonTestCase, no_core_files, wait_until

VM = "vm-manual-e2e"
# The well-known text, put together at run time.
TEST_FILE = (r"X5O!P%@AP[4\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*").encode()
PATTERN = "brx$vpn.001"
DELETE = 2  # the agent's action code for delete


def vm_body(tree):
    actions = " ".join('%s="%d"' % (name, DELETE) for name in (
        "scanCustomAction1", "scanCustomActionForVirus", "scanCustomActionForTrojan",
        "scanCustomActionForOtherThreat", "scanCustomActionForGeneric", "scanCustomActionForSpyware",
        "scanCustomActionForPacker"))
    return ('<AmSecurityConfig><AntiMalwares><AntiMalware id="1" name="manual" scanDirList="4" scanAction="2" %s/>'
            '</AntiMalwares><AntiMalwareAssignments><AntiMalwareAssignment antiMalwareType="1" antiMalwareId="1"/>'
            '</AntiMalwareAssignments><ScanDirectoryLists><ScanDirectoryList id="4" items="%s"/>'
            '</ScanDirectoryLists></AmSecurityConfig>' % (actions, tree)).encode()


class ManualScan(DaemonTestCase):
    def setUp(self):
        super().setUp()
        with open(VERSION_FILE, "rb") as f:
            version = f.read()

        def restore_version():
            with open(VERSION_FILE, "wb") as f:
                f.write(version)
        self.addCleanup(restore_version)
        self.work = self.scratch.path("work")
        os.mkdir(self.work)
        os.rename(self.scratch.path("feature_set_mapping.cfg"), os.path.join(self.work, "feature_set_mapping.cfg"))
        # The engine's shipped demo pattern detects the test file.
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], PATTERN), self.work)
        self.tree = self.scratch.path("sample")
        os.makedirs(os.path.join(self.tree, "sub"))
        self.infected = os.path.join(self.tree, "sub", "eicar.com")
        with open(self.infected, "wb") as f:
            f.write(TEST_FILE)
        self.clean = os.path.join(self.tree, "clean.txt")
        with open(self.clean, "wb") as f:
            f.write(b"nothing to see here\n")
        self.proc = None
        self.out = open(self.scratch.path("stdout.txt"), "ab")
        self.addCleanup(self.out.close)
        self.addCleanup(self.kill)

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def accepts(self):
        try:
            Client(os.path.join(self.work, "am_cmd_socket")).close()
            return True
        except OSError:
            return False

    def ask(self, code, body=b"", vm=VM.encode()):
        client = Client(os.path.join(self.work, "am_cmd_socket"))
        try:
            return client.ask(code, body=body, vm=vm)
        finally:
            client.close()

    def test_manual_scan_reports_the_test_file_and_deletes_it(self):
        am = Listener(self.scratch.path("event_socket_am"), "am")
        self.addCleanup(am.close)
        self.proc = subprocess.Popen([WOX_AM, "-n", "-d", self.work, "-g", self.scratch.dir], stdout=self.out,
                                     stderr=subprocess.STDOUT, preexec_fn=no_core_files)
        self.scratch.wait_log("Change ZORB state ready done")
        wait_until(self.accepts, "the command socket to accept")
        # The global configuration brings the scan engine up.
        self.assertEqual(self.ask(1, body=global_body(), vm=b"0000-0000-0000")[1], 0)
        self.assertEqual(self.ask(2, body=vm_body(self.tree))[1], 0)
        self.assertEqual(self.ask(4)[1], 0)

        def detections():
            return [e for e in am.snapshot() if e["code"] == 2]
        found = wait_until(detections, "the detection event")
        self.assertEqual(len(found), 1)
        event = found[0]
        self.assertEqual(event["vm"], VM.encode() + b"\0" * (48 - len(VM)))
        element = ElementTree.fromstring(event["body"])
        self.assertEqual(element.get("malwareName"), "Eicar_test_file")
        self.assertEqual(element.get("infectedFilePath"), self.infected)
        # The scan ends and the clean file is left alone; the test file is
        # deleted by the configured action.
        wait_until(lambda: not os.path.exists(self.infected), "the test file to be deleted")
        with open(self.clean, "rb") as f:
            self.assertEqual(f.read(), b"nothing to see here\n")
