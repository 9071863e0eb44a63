"""Configuration storage of the staged wox_am: what the agent sends is stored
with its secrets enciphered, survives a restart and a kill -9 in the middle of
storing, and is applied again at start.

The daemon works in <scratch>/work; machine configurations live one level
above it, in <scratch>/guests/<machine id>/. A copy of the test module listens
at the dispatcher for the configuration events and logs what it receives.
"""

import os
import shutil
import signal
import subprocess
import threading
import time
import xml.etree.ElementTree as ElementTree

from e2e_support import manual_scan_vm_body, update_engine
from test_cmd_socket import Agent, Client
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


def versioned_body(version, stamp):
    """A global configuration naming the agent's version and the
    loop-prevention reset stamp."""
    return global_body().replace(b"<AmGlobalConfig ", b'<AmGlobalConfig agentVersion="%s" ' % version.encode(), 1).replace(
        b"</AmGlobalConfig>", b'<BSODLoopPreventionSetting resetTimestamp="%s"/></AmGlobalConfig>' % stamp.encode())


def vm_body(tag="first"):
    return ('<AmSecurityConfig>\n <AntiMalwares><AntiMalware id="1" name="%s"/></AntiMalwares>'
            '<AntiMalwareAssignments><AntiMalwareAssignment antiMalwareType="1" antiMalwareId="1"/>'
            '</AntiMalwareAssignments>\n</AmSecurityConfig>\n' % tag).encode()


class ConfigStore(DaemonTestCase):
    hook_args = ""  # added to the played hook module's argument string
    daemon_args = ()  # added to the daemon's command line
    shipped_args = None  # arguments of shipped modules (use_test_modules)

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
                          0x332000: "log=%s%s" % (self.calls, self.hook_args)}, mapping_dir=self.work,
                         shipped_args=self.shipped_args)
        self.proc = None
        self.out = open(self.scratch.path("stdout.txt"), "ab")
        self.addCleanup(self.out.close)
        self.addCleanup(self.kill)

    def start(self):
        starts = self.scratch.count("Change ZORB state ready done") + 1
        self.proc = subprocess.Popen([WOX_AM, "-n", "-d", self.work, "-g", self.scratch.dir] + list(self.daemon_args),
                                     stdout=self.out, stderr=subprocess.STDOUT, preexec_fn=no_core_files)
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
        """Asks with a connection per request, as the agent does: a test
        waits longer than the daemon keeps an idle connection."""
        return Agent(self.socket_path())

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
        # Applied by the start's own pass and, at most, the one scan control's
        # "engine loaded" asks: a pass does not bring on another.
        self.assertLessEqual(self.received(GLOBAL_EVENT) - 1, 2, "passes over the stored configuration at a start")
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

        # A kill at another moment leaves the temporary of another file:
        # one beside each file the daemon replaces here, as if it had.
        for target in [os.path.join(self.work, n) for n in ("amgblcfg.xml", "zorb_healthcheck.state",
                                                              "WardlynListCDF.dat")] + [vm_file]:
            self.assertTrue(os.path.exists(target), target)
            folder, name = os.path.split(target)
            with open(os.path.join(folder, ".%s.tmp.abc123" % name), "wb") as f:
                f.write(b"left by a kill")

        # The next start applies what was stored.
        before = self.received(GLOBAL_EVENT)
        logged = len(self.scratch.log_text())
        self.start()
        wait_until(lambda: self.received(GLOBAL_EVENT) > before, "the stored configuration to be applied")
        self.assertNotIn("could not load", self.scratch.log_text()[logged:])
        leftovers = [name for root, _, files in os.walk(self.scratch.dir) for name in files if ".tmp." in name]
        self.assertEqual(leftovers, [])  # what the kill interrupted is cleared at start
        self.stop()



class ConcurrentStores(ConfigStore):
    """Request 1 from 8 connections at once, each with its own agent version,
    round after round: the configuration in force is the stored one.

    The played hook module takes its time over the loop-prevention reset, a
    synchronous event that the first store of a round (the only one whose
    reset stamp is new) sends between its rename and its apply: the other
    requests of the round store and apply meanwhile, so a store and its
    apply that are not one step show at once."""
    test_stored_configuration_is_applied_again_after_a_restart = None
    test_bad_bodies_and_kill_during_storing_leave_the_last_good_files = None
    hook_args = ",sleep_us=100000"
    CONNECTIONS = 8
    ROUNDS = 12
    TIME_FOR_ROUNDS = 90.0  # fewer rounds on a slow machine, never none

    def stored_version(self):
        return ElementTree.fromstring(self.stored_global()).get("agentVersion")

    def assert_stored_in_force(self, checker, seq, stamp, what):
        stored = self.stored_version()
        with open(VERSION_FILE, "rb") as f:
            in_force = f.read().rstrip(b"\0").decode(errors="replace")
        # Sent again, the stored configuration changes no version: no
        # "UpdateComponent" unless another one was in force.
        _, result, _, text = checker.ask(1, seq=seq, body=versioned_body(stored, stamp))
        self.assertEqual((result, text), (0, b""), "%s: %s stored, %s in force" % (what, stored, in_force))
        return stored

    def test_concurrent_stores_leave_the_stored_configuration_in_force(self):
        self.start()
        clients = [self.client() for _ in range(self.CONNECTIONS)]
        checker = self.client()
        barrier = threading.Barrier(self.CONNECTIONS)
        deadline = time.monotonic() + self.TIME_FOR_ROUNDS
        for rnd in range(self.ROUNDS):
            if rnd > 0 and time.monotonic() > deadline:
                break
            stamp = "round-%d" % rnd
            versions = ["105.%d.0.%d" % (rnd, i) for i in range(self.CONNECTIONS)]
            replies = [None] * self.CONNECTIONS

            def send(i):
                barrier.wait(PATIENCE)
                replies[i] = clients[i].ask(1, seq=rnd + 1, body=versioned_body(versions[i], stamp))

            threads = [threading.Thread(target=send, args=(i,)) for i in range(self.CONNECTIONS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(PATIENCE)
            self.assertEqual([r[1] if r else None for r in replies], [0] * self.CONNECTIONS)
            self.assertIn(self.stored_version(), versions)
            self.assert_stored_in_force(checker, 1000 + rnd, stamp, "round %d" % rnd)

        stored = self.stored_global()
        self.stop()
        self.start()
        self.assertEqual(self.stored_global(), stored)  # the reload rewrites nothing
        self.assert_stored_in_force(self.client(), 1, "after-restart", "after a restart")
        self.stop()


class DeletedMachine(ConfigStore):
    """Request 11 deletes a machine for good: neither an engine update
    (request 8) nor a restart applies its stored configuration again, and
    what else the machine left (its quarantine) stays."""
    test_stored_configuration_is_applied_again_after_a_restart = None
    test_bad_bodies_and_kill_during_storing_leave_the_last_good_files = None
    VM, OTHER = b"vm-deleted-e2e", b"vm-kept-e2e"

    def test_a_deleted_machine_stays_deleted(self):
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], "brx$vpn.001"), self.work)
        tree = self.scratch.path("sample")
        os.makedirs(tree)
        with open(os.path.join(tree, "clean.txt"), "wb") as f:
            f.write(b"nothing to see here\n")
        self.start()
        c = self.client()
        self.assertEqual(c.ask(1, seq=1, body=global_body(nubra="false"))[1], 0)
        for vm in (self.VM, self.OTHER):
            self.assertEqual(c.ask(2, seq=2, body=manual_scan_vm_body(tree, 1), vm=vm)[1], 0)
        machine = os.path.join(self.guests, self.VM.decode())
        quarantined = os.path.join(machine, "quarantined", "q-e2e")
        os.makedirs(os.path.dirname(quarantined))
        with open(quarantined, "wb") as f:
            f.write(b"quarantined bytes")

        self.assertEqual(c.ask(11, seq=3, vm=self.VM)[1], 0)
        self.assertFalse(os.path.exists(os.path.join(machine, "amvmcfg.xml")))
        with open(quarantined, "rb") as f:
            self.assertEqual(f.read(), b"quarantined bytes")
        self.assertEqual(c.ask(4, seq=4, vm=self.VM)[1], -2)
        self.assertEqual(c.ask(11, seq=5, vm=self.VM)[1], 0)  # once more: nothing left to remove

        # The engine update switches scan control's engine in place: the
        # configurations in force stay, none is applied again.
        vms_before = self.received(VM_EVENT)
        update_engine(self, lambda: c.ask(8, seq=6)[1])
        self.assertEqual(c.ask(4, seq=7, vm=self.VM)[1], -2)
        self.assertEqual(self.received(VM_EVENT), vms_before)

        self.stop()
        self.start()
        c = self.client()
        self.assertEqual(c.ask(4, seq=8, vm=self.VM)[1], -2)
        self.assertFalse(os.path.exists(os.path.join(machine, "amvmcfg.xml")))
        with open(quarantined, "rb") as f:
            self.assertEqual(f.read(), b"quarantined bytes")
        self.assertEqual(c.ask(4, seq=9, vm=self.OTHER)[1], 0)  # the kept machine was applied again
        self.stop()


if __name__ == "__main__":
    import unittest
    unittest.main()
