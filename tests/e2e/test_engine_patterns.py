"""Pattern files through the staged wox_am: the newest file that Hyperscan
refuses is passed over for the next older one, whose zero-length and wide
gaps detect, and a manual scan whose profile cleans cuts the matched bytes.
The compiled databases are kept beside the pattern files."""

import hashlib
import os
import xml.etree.ElementTree as ElementTree

from e2e_support import manual_scan_vm_body
from test_agent_events import Listener
from test_config_store import ConfigStore, global_body
from wox_am_harness import wait_until

VM = b"vm-engine-patterns"
CLEAN = 4  # the agent's action code for clean


def sealed_pattern(version, sigs):
    body = "BRENX-PATTERN 1\nfamily brx$vpn.\nversion %d\ntype 2 25 Test_Virus\n" % version
    body += "".join("sig %s\n" % s for s in sigs)
    return body + "checksum %s\n" % hashlib.sha256(body.encode()).hexdigest()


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
        with open(os.path.join(self.work, "brx$vpn.002"), "w") as f:
            f.write(sealed_pattern(100200, [
                "Zero_gap 0 0 clean %s {0-0} %s" % (hexof("ZERO"), hexof("GAP-OK")),
                "Wide_gap 0 0 clean %s {0-200} %s" % (hexof("WIDE"), hexof("END!"))]))
        # Newest, but one signature is more than Hyperscan will compile.
        with open(os.path.join(self.work, "brx$vpn.003"), "w") as f:
            f.write(sealed_pattern(100300, ["Too_large 0 0 clean " + "41 ?? " * 400 + "42"]))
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
