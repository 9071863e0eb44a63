"""Configuration storage of the staged wox_am: what the agent sends is stored
with its secrets enciphered, survives a restart and a kill -9 in the middle of
storing, and is applied again at start.

The daemon works in <scratch>/work; machine configurations live one level
above it, in <scratch>/guests/<machine id>/. A copy of the test module listens
at the dispatcher for the configuration events and logs what it receives.
"""

import os
import signal
import subprocess
import threading
import xml.etree.ElementTree as ElementTree

from test_cmd_socket import Client
from wox_am_harness import PATIENCE, WOX_AM, DaemonTestCase, no_core_files, use_test_modules, wait_until

VERSION_FILE = os.path.join(os.environ["WOX_AM_WORK_DIR"], "wox_agent.version")
SECRETS = ("proxy-secret-e2e-1", "db-secret-e2e-2", "device-secret-e2e-3", "harden-secret-e2e-4")
GLOBAL_EVENT = "receive 0x0011900d"
VM_EVENT = "receive 0x0011900e"


def global_body(host_name="first", nubra="true"):
    return ('<AmGlobalConfig hostName="%s" databaseKey="%s" yeltDeviceKey="%s" agentHardenPassword="%s">'
            '<NubraSetting swiftorEnabled="%s" swiftorServers="s1,s2" swiftorProxyIDForGlobal="1"/>'
            '<ProxyConfigurations><ProxyConfiguration id="1" address="proxy" port="8080" userName="u" psw="%s"/>'
            '</ProxyConfigurations></AmGlobalConfig>'
            % (host_name, SECRETS[1], SECRETS[2], SECRETS[3], nubra, SECRETS[0])).encode()


def vm_body(tag="first"):
    return ('<AmSecurityConfig>\n <AntiMalwares><AntiMalware id="1" name="%s"/></AntiMalwares>'
            '<AntiMalwareAssignments><AntiMalwareAssignment antiMalwareType="1" antiMalwareId="1"/>'
            '</AntiMalwareAssignments>\n</AmSecurityConfig>\n' % tag).encode()


class ConfigStore(DaemonTestCase):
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
        self.guests = self.scratch.path("guests")
        self.calls = self.scratch.path("calls.log")
        use_test_modules(self, self.scratch, "zorb_cfge2e",
                         {0x600400: "log=%s,register=0x11900d/1/0;0x11900e/1/0" % self.calls,
                          0x332000: "log=%s" % self.calls}, mapping_dir=self.work)
        self.proc = None
        self.out = open(self.scratch.path("stdout.txt"), "ab")
        self.addCleanup(self.out.close)
        self.addCleanup(self.kill)

    def start(self):
        starts = self.scratch.count("Change ZORB state ready done") + 1
        self.proc = subprocess.Popen([WOX_AM, "-n", "-d", self.work, "-g", self.scratch.dir], stdout=self.out,
                                     stderr=subprocess.STDOUT, preexec_fn=no_core_files)
        self.scratch.wait_log("Change ZORB state ready done", starts)
        wait_until(self.accepts, "the command socket to accept")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def socket_path(self):
        return os.path.join(self.work, "am_cmd_socket")

    def accepts(self):
        try:
            Client(self.socket_path()).close()
            return True
        except OSError:
            return False

    def client(self):
        c = Client(self.socket_path())
        self.addCleanup(c.close)
        return c

    def received(self, line):
        try:
            with open(self.calls) as f:
                return f.read().count(line)
        except OSError:
            return 0

    def stored_global(self):
        with open(os.path.join(self.work, "amgblcfg.xml"), "rb") as f:
            return f.read()

    def assert_well_formed(self, path):
        r = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_stored_configuration_is_applied_again_after_a_restart(self):
        self.start()
        c = self.client()
        seq, result, _, text = c.ask(1, seq=1, body=global_body())
        self.assertEqual((seq, result, text), (1, 0, b"UpdateComponent"))  # nothing was known before
        self.assertEqual(c.ask(2, seq=2, body=vm_body(), vm=b"vm-e2e")[1], 0)
        self.assertEqual(self.received(GLOBAL_EVENT), 1)
        self.assertEqual(self.received(VM_EVENT), 1)
        # Each applied configuration asked the health-check library for a check.
        with open(os.path.join(self.work, "zorb_healthcheck.state")) as f:
            state = dict(line.strip().split("=", 1) for line in f if "=" in line)
        self.assertGreaterEqual(int(state["check_count"]), 2)

        stored = self.stored_global()
        root = ElementTree.fromstring(stored)
        self.assertEqual(root.tag, "AmGlobalConfig")
        for name in ("databaseKey", "yeltDeviceKey", "agentHardenPassword"):
            self.assertTrue(root.get(name).startswith("$crypto$"), name)
        self.assertTrue(root.find("ProxyConfigurations/ProxyConfiguration").get("psw").startswith("$crypto$"))
        self.assertIsNone(root.get("yeltServerKey"))  # left out by the agent, left out here
        vm_file = os.path.join(self.guests, "vm-e2e", "amvmcfg.xml")
        with open(vm_file, "rb") as f:
            self.assertEqual(f.read(), vm_body())
        self.assertEqual(os.stat(os.path.join(self.guests, "vm-e2e")).st_mode & 0o777, 0o700)

        self.stop()
        logged = len(self.scratch.log_text())
        self.start()
        wait_until(lambda: self.received(GLOBAL_EVENT) >= 2 and self.received(VM_EVENT) >= 2,
                   "the stored configurations to be applied at start")
        second_run = self.scratch.log_text()[logged:]
        self.assertIn("cmd_handler - am_set_global_config()", second_run)
        self.assertNotIn("could not decrypt", second_run)
        self.assertNotIn("could not load", second_run)
        # The reload made the same settings live: the same request changes nothing.
        seq, result, _, text = self.client().ask(1, seq=3, body=global_body())
        self.assertEqual((seq, result, text), (3, 0, b""))
        self.stop()

        for secret in SECRETS:
            r = subprocess.run(["grep", "-r", "-l", "-F", secret, self.scratch.dir], capture_output=True, text=True)
            self.assertEqual(r.returncode, 1, "%s found in %s" % (secret, r.stdout))

    def test_bad_bodies_and_kill_during_storing_leave_the_last_good_files(self):
        self.start()
        c = self.client()
        self.assertEqual(c.ask(1, seq=1, body=global_body("good"))[1], 0)
        self.assertEqual(c.ask(2, seq=2, body=vm_body("good"), vm=b"vm-kill")[1], 0)
        good = self.stored_global()
        self.assertEqual(c.ask(1, seq=3, body=b"<AmGlobalConfig hostName='cut")[1], -1)
        self.assertEqual(c.ask(2, seq=4, body=b"<AmSecurityConfig", vm=b"vm-kill")[1], -1)
        self.assertEqual(self.stored_global(), good)
        vm_file = os.path.join(self.guests, "vm-kill", "amvmcfg.xml")
        with open(vm_file, "rb") as f:
            self.assertEqual(f.read(), vm_body("good"))

        # Two writers store as fast as they can; the daemon dies under them.
        filler = "".join('<SuspiciousObject id="%d" ruleName="r%d" sha1="%040x"/>' % (i, i, i) for i in range(300))
        stop = threading.Event()
        sent = {"global": [], "vm": []}

        def writer(kind):
            try:
                w = Client(self.socket_path())
                n = 0
                while not stop.is_set():
                    n += 1
                    if kind == "global":
                        body = global_body("gen-%d" % n).replace(
                            b"</AmGlobalConfig>", b"<SuspiciousObjects>" + filler.encode() + b"</SuspiciousObjects></AmGlobalConfig>")
                        sent["global"].append("gen-%d" % n)
                        w.ask(1, seq=n, body=body)
                    else:
                        body = vm_body("gen-%d" % n) + b" " * 200000
                        sent["vm"].append(body)
                        w.ask(2, seq=n, body=body, vm=b"vm-kill")
            except (OSError, EOFError):
                pass  # the daemon is gone

        threads = [threading.Thread(target=writer, args=(k,)) for k in ("global", "vm")]
        for t in threads:
            t.start()
        wait_until(lambda: len(sent["global"]) >= 5 and len(sent["vm"]) >= 5, "the writers to get going")
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        stop.set()
        for t in threads:
            t.join(PATIENCE)

        path = os.path.join(self.work, "amgblcfg.xml")
        self.assert_well_formed(path)
        host = ElementTree.fromstring(self.stored_global()).get("hostName")
        self.assertIn(host, ["good"] + sent["global"])
        with open(vm_file, "rb") as f:
            self.assertIn(f.read(), [vm_body("good")] + sent["vm"])

        # The next start applies what was stored.
        before = self.received(GLOBAL_EVENT)
        logged = len(self.scratch.log_text())
        self.start()
        wait_until(lambda: self.received(GLOBAL_EVENT) > before, "the stored configuration to be applied")
        self.assertNotIn("could not load", self.scratch.log_text()[logged:])
        leftovers = [name for root, _, files in os.walk(self.scratch.dir) for name in files if ".tmp." in name]
        self.assertEqual(leftovers, [])  # what the kill interrupted is cleared at start
        self.stop()


if __name__ == "__main__":
    import unittest
    unittest.main()
