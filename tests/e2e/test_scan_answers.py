"""A file is counted scanned, and found clean, only from a scan that ran:
the staged wox_am over small trees of copies of the standard test file,
driven as the agent drives it, its end line (9002: files, infected), the
full-scan module's counters (files, infected, failed) and the detections
the agent receives compared with what the tree holds.

- A scan request in flight while scan control is reloaded is made on
  purpose: the played kernel hook reloads scan control when request 41
  reaches it, and a copy of the test module holds the walk's first request
  ahead of the on-access module and lets it go on when the reloaded machine
  configuration (0x11900e) reaches it, ahead of scan control, and only then
  passes that configuration on. The reloaded module takes the request only
  once it holds the machine's configuration.
- A directory that can be listed but not searched is played by mode 0644
  under a daemon without the capabilities that let root read any file
  (setpriv, as in test_scan_truth).
- A file over the configured scan size limit beside an empty file.
"""

import os
import re
import struct

from e2e_support import manual_scan_vm_body
from test_config_store import global_body
from test_scan_truth import PASS, TEST_FILE, VM, ScanTruthCase
from wox_am_harness import wait_until

COUNTERS = re.compile(r"send_zorb_event_sync\(STOP_ODS\) ok: (\d+),(\d+),(\d+)")
NO_CONFIGURATION = "sctrl_do_scan(): sctrl_am_get_config_info_by_uuid() return NULL."
NO_DAC = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"]


class ScanAnswers(ScanTruthCase):
    def write_tree(self, files):
        """files: relative path (bytes) -> content; the tree's root and the
        full paths in the same order."""
        root = os.fsencode(self.scratch.path("tree"))
        paths = []
        for name, data in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            paths.append(path)
        return root, paths

    def scan(self, c, root, seq=2):
        self.assertEqual(c.ask(2, seq=seq, body=manual_scan_vm_body(os.fsdecode(root), PASS), vm=VM)[1], 0)
        self.assertEqual(c.ask(4, seq=seq + 1, vm=VM)[1], 0)

    def counters(self):
        """Files, infected and failed of the finished scan, as the full-scan
        module logs them at level 5."""
        found = wait_until(lambda: COUNTERS.findall(self.scratch.log_text()), "the scan's counters")
        self.assertEqual(len(found), 1, found)
        return tuple(int(n) for n in found[0])

    def assertComplete(self, line, files, infected):
        fields = line.split(b"|")
        self.assertEqual(fields[0], b"9002", line)
        self.assertEqual((int(fields[5]), int(fields[6])), (files, infected), line)

    def test_request_during_a_reload_of_scan_control_is_scanned_with_the_machines_configuration(self):
        self.use_hook(hold=1, release_on=(0x11900e, 0), kernel_hook_args=",reload_code=0x33200f,reload_id=0x47d000")
        root, copies = self.write_tree({b"c%d.com" % i: TEST_FILE for i in range(4)})
        c = self.start_daemon(extra=["-v", "6"])
        self.scan(c, root)
        wait_until(lambda: os.path.exists(self.reached), "the first file to be held")
        # Scan control is reloaded and given the global configuration, then
        # the machine's, which releases the held file.
        self.assertEqual(c.ask(41, seq=4, body=struct.pack("<i", 1))[1], 0)
        line = self.wait_end()[0]
        # The held file waited at the reloaded module's door until it held
        # the machine's configuration: it never met scan control without it.
        self.assertNotIn(NO_CONFIGURATION, self.scratch.log_text())
        self.assertComplete(line, len(copies), len(copies))
        self.assertTruthful(line, copies)
        self.assertEqual(self.counters(), (len(copies), len(copies), 0))
        self.stop()

    def test_entries_of_a_directory_listed_but_not_searched_count_as_failed(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to drop the capabilities that read any file")
        self.use_hook(hold=0)
        root, copies = self.write_tree({b"c0.com": TEST_FILE, b"c1.com": TEST_FILE, b"listed/l0.com": TEST_FILE,
                                        b"listed/l1.com": TEST_FILE, b"listed/l2.com": TEST_FILE})
        listed = os.path.join(root, b"listed")
        os.chmod(listed, 0o644)
        self.addCleanup(os.chmod, listed, 0o755)
        c = self.start_daemon(prefix=NO_DAC, extra=["-v", "6"])
        self.scan(c, root)
        line = self.wait_end()[0]
        # Five files, the two readable ones found, the three in "listed" failed.
        self.assertComplete(line, 5, 2)
        self.assertEqual(self.counters(), (5, 2, 3))
        wait_until(lambda: len(set(self.detections())) >= 2, "the readable copies' detections")
        self.assertEqual(sorted(set(self.detections())), sorted(copies[:2]))
        self.stop()

    def test_file_over_the_size_limit_is_not_counted_scanned(self):
        self.use_hook(hold=0)
        big = TEST_FILE + b"\0" * (2 << 20)
        root, copies = self.write_tree({b"c0.com": TEST_FILE, b"big.com": big, b"empty.com": b""})
        # -v 7: level 6 too, the level of the skip line.
        c = self.start_daemon(extra=["-v", "7"])
        limited = global_body(nubra="false").replace(b"</AmGlobalConfig>",
                                                     b'<ScanLimitationSetting maxFileScanSize="1"/></AmGlobalConfig>')
        self.assertEqual(c.ask(1, seq=2, body=limited)[1], 0)
        self.scan(c, root, seq=3)
        line = self.wait_end()[0]
        # Three files, one found; the big one failed, the empty one scanned.
        self.assertComplete(line, 3, 1)
        self.assertEqual(self.counters(), (3, 1, 1))
        wait_until(lambda: self.detections(), "the small copy's detection")
        self.assertEqual(sorted(set(self.detections())), [copies[0]])
        skips = [l for l in self.scratch.log_text().splitlines() if "[RTSCAN]SKIP not scanned" in l]
        self.assertEqual(len(skips), 1, skips)
        self.assertIn("[wox_am/6]", skips[0])
        self.assertIn(os.fsdecode(copies[1]), skips[0])
        self.stop()
