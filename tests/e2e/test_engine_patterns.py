"""Pattern files through the staged wox_am: the newest file that Hyperscan
refuses is passed over for the next older one, whose zero-length and wide
gaps detect, and a manual scan whose profile cleans cuts the matched bytes.
The compiled databases are kept beside the pattern files. A daemon (its
standard error gone) names every refused newest file in its log. A pattern
update whose file is sealed but holds no signature is refused, and the test
file stays detected."""

import hashlib
import os
import shutil
import signal
import xml.etree.ElementTree as ElementTree

from e2e_support import manual_scan_vm_body
from test_agent_events import Listener
from test_config_store import ConfigStore, global_body
from wox_am_harness import alive, read_daemon_pid_file, run, wait_until

VM = b"vm-engine-patterns"
PASS, CLEAN = 1, 4  # the agent's action codes for pass and clean
# The well-known text, put together at run time, and the shipped demo
# pattern that detects it.
TEST_FILE = (r"X5O!P%@AP[4\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*").encode()
PATTERN = "brx$vpn.001"


def sealed_pattern(version, sigs):
    body = "BRENX-PATTERN 1\nfamily brx$vpn.\nversion %d\ntype 2 25 Test_Virus\n" % version
    body += "".join("sig %s\n" % s for s in sigs)
    return body + "checksum %s\n" % hashlib.sha256(body.encode()).hexdigest()


# A newest file with a signature that is more than Hyperscan will compile.
TOO_LARGE = sealed_pattern(100300, ["Too_large 0 0 clean " + "41 ?? " * 400 + "42"])


def write_pattern(directory, name, text):
    with open(os.path.join(directory, name), "w") as f:
        f.write(text)


def hexof(text):
    return text.encode().hex()


def vm_body(tree):
    return manual_scan_vm_body(tree, CLEAN)


def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return "" if mode == "r" else b""


class EnginePatterns(ConfigStore):
    # Reuses the configuration store's daemon set-up; its own tests run there.
    test_stored_configuration_is_applied_again_after_a_restart = None
    test_bad_bodies_and_kill_during_storing_leave_the_last_good_files = None

    def test_gapped_signatures_load_detect_and_clean(self):
        write_pattern(self.work, "brx$vpn.002", sealed_pattern(100200, [
            "Zero_gap 0 0 clean %s {0-0} %s" % (hexof("ZERO"), hexof("GAP-OK")),
            "Wide_gap 0 0 clean %s {0-200} %s" % (hexof("WIDE"), hexof("END!"))]))
        write_pattern(self.work, "brx$vpn.003", TOO_LARGE)
        tree = self.scratch.path("sample")
        os.makedirs(tree)
        files = {"zero.bin": (b"aaZEROGAP-OKbb", b"aabb"),
                 "wide.bin": (b"xxWIDE" + b"." * 150 + b"END!yy", b"xxyy"),
                 "clean.txt": (b"nothing to see here\n", b"nothing to see here\n")}
        for name, (data, _) in files.items():
            with open(os.path.join(tree, name), "wb") as f:
                f.write(data)
        am = Listener(self.scratch.path("event_socket_am"), "am")
        self.addCleanup(am.close)

        self.start()
        c = self.client()
        self.assertEqual(c.ask(1, seq=1, body=global_body(nubra="false"))[1], 0)
        info = os.path.join(self.work, "pattern.info")
        wait_until(lambda: read(info) == "brx$vpn.brx$vpn.002\n", "pattern.info to list the older, compiling file")
        self.assertTrue(os.path.exists(os.path.join(self.work, "brx$vpn.hsdb")))
        self.assertIn(b"brx$vpn.003 does not compile", read(self.scratch.path("stdout.txt"), "rb"))
        self.assertEqual(c.ask(2, seq=2, body=vm_body(tree), vm=VM)[1], 0)
        self.assertEqual(c.ask(4, seq=3, vm=VM)[1], 0)

        def detections():
            found = [e for e in am.snapshot() if e["code"] == 2]
            return found if len(found) >= 2 else None
        found = wait_until(detections, "both detection events")
        names = sorted(ElementTree.fromstring(e["body"]).get("malwareName") for e in found)
        self.assertEqual(names, ["Wide_gap", "Zero_gap"])
        for name, (_, cleaned) in files.items():
            path = os.path.join(tree, name)
            wait_until(lambda: read(path, "rb") == cleaned, "%s to hold %r" % (name, cleaned))
        self.stop()

    def test_daemon_log_names_refused_pattern_files(self):
        # Newest first: one that does not compile, one whose checksum fails,
        # then the good one; of the exception family only a damaged file.
        write_pattern(self.work, "brx$vpn.003", TOO_LARGE)
        write_pattern(self.work, "brx$vpn.002", sealed_pattern(100200, ["Two 0 0 - 54574f"]).replace("Two", "Tw0"))
        write_pattern(self.work, "brx$vpn.001", sealed_pattern(100100, ["One 0 0 - 4f4e45"]))
        write_pattern(self.work, "ovkblack.001", "BRENX-PATTERN 1\nfamily ovkblack.\n")
        # Detached from the terminal under its watchdog, as in service.
        r = run(["-d", self.work, "-g", self.scratch.dir])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        monitor = wait_until(read_daemon_pid_file, "the pid file to name the daemon")
        self.scratch.wait_log("Change ZORB state ready done")
        wait_until(self.accepts, "the command socket to accept")
        self.assertEqual(self.client().ask(1, seq=1, body=global_body(nubra="false"))[1], 0)
        self.scratch.wait_log("TOLVI pattern brx$vpn.003 refused, brx$vpn.001 loaded instead.")
        self.scratch.wait_log("TOLVI pattern ovkblack.001 refused, no usable ovkblack. pattern.")
        wait_until(lambda: read(os.path.join(self.work, "pattern.info")) == "brx$vpn.brx$vpn.001\n",
                   "pattern.info to list the older, usable file")
        os.kill(monitor, signal.SIGTERM)
        wait_until(lambda: not alive(monitor), "the watchdog to end")

    def test_an_update_with_no_signature_leaves_the_test_file_detected(self):
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], PATTERN), self.work)
        tree = self.scratch.path("sample")
        os.makedirs(tree)
        with open(os.path.join(tree, "eicar.com"), "wb") as f:
            f.write(TEST_FILE)
        am = Listener(self.scratch.path("event_socket_am"), "am")
        self.addCleanup(am.close)

        self.start()
        c = self.client()
        self.assertEqual(c.ask(1, seq=1, body=global_body(nubra="false"))[1], 0)
        self.assertEqual(c.ask(2, seq=2, body=manual_scan_vm_body(tree, PASS), vm=VM)[1], 0)

        def scan(n):
            self.assertEqual(c.ask(4, seq=10 + n, vm=VM)[1], 0)
            wait_until(lambda: len([e for e in am.snapshot() if e["code"] == 1 and
                                    e["body"].startswith(b"9002|")]) >= n, "scan %d to end" % n)
            return [e for e in am.snapshot() if e["code"] == 2]
        self.assertEqual(len(scan(1)), 1, "the shipped pattern detects the test file")
        # Whole and sealed, fitting its name, but with nothing to detect.
        write_pattern(self.work, "brx$vpn.002", sealed_pattern(100200, []))
        builds = self.scratch.count("TOLVI engine:")
        self.assertEqual(c.ask(9, seq=3)[1], 0)
        # Each build of an engine set logs the engine, empties pattern.info,
        # names a file it passes over as it loads the main family, then
        # lists the file it loaded there: read only once this build wrote it.
        info = os.path.join(self.work, "pattern.info")
        wait_until(lambda: self.scratch.count("TOLVI engine:") > builds, "the update's set to build")
        self.scratch.wait_log("TOLVI pattern brx$vpn.002 refused, %s loaded instead." % PATTERN)
        wait_until(lambda: read(info) == "brx$vpn.%s\n" % PATTERN, "pattern.info to list the older file")
        found = scan(2)
        self.assertEqual(len(found), 2, "the test file is still detected after the update")
        self.assertEqual(ElementTree.fromstring(found[1]["body"]).get("malwareName"), "Eicar_test_file")
        self.stop()
