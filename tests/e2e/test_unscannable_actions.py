"""What is done to a file the engine cannot scan is told to the agent: the
staged wox_am driven as the agent drives it (command socket, listener on
"event_socket_am"), manual scans with compressed scanning on and members up
to 1 MiB, over three unscannable files: a ZIP whose member is larger than
that (-74), a password-protected ZIP (-92) and a file holding a cloud-checked
signature while the cloud answers every query 503 (-66).

For each unscannable-file action: pass keeps every file and sends nothing;
delete, quarantine and deny each send one event per file, naming the file,
its outcome code (errorCode) and the action done (scanAction1, answered 0);
delete and quarantine leave no file, deny keeps it. The end line counts the
three files scanned and none infected.
"""

import os
import subprocess
import threading
import xml.etree.ElementTree as ElementTree
import zipfile

from e2e_support import manual_scan_vm_body
from test_clean_truth import CLOUD_ONLY, CleanTruth, CloudServer, global_body
from test_scan_truth import unescape, zip_of
from wox_am_harness import PATIENCE, wait_until

# The agent's action codes in unScannableFileAction, and what the event's
# scanAction1 says for each on a manual scan (deny there maps to 1).
PASS, DELETE, QUARANTINE, DENY = 1, 2, 3, 5
EVENT_ACTION = {DELETE: "2", QUARANTINE: "3", DENY: "1"}
ROWS = ((PASS, "pass"), (DELETE, "delete"), (QUARANTINE, "quarantine"), (DENY, "deny"))
# Each file and the outcome code its event carries.
OUTCOMES = {"big_member.zip": "-74", "locked.zip": "-92", "cloud_marked.bin": "-66"}


def vm_body(tree, action):
    body = manual_scan_vm_body(tree, PASS).decode()
    return body.replace('scanAction="2"', 'scanAction="2" scanCompressed="1" scanCompressedLayer="2" '
                        'scanCompressedSmaller="1" unScannableFileAction="%d"' % action, 1).encode()


class UnscannableActions(CleanTruth):
    test_a_clean_answers_0_only_for_a_file_that_is_clean = None

    def setUp(self):
        super().setUp()
        self.down = CloudServer(query_error=503)
        threading.Thread(target=self.down.serve_forever, daemon=True).start()
        self.addCleanup(self.down.server_close)
        self.addCleanup(self.down.shutdown)

    def tree_of(self, name):
        tree = self.scratch.path(name)
        os.mkdir(tree)
        with open(os.path.join(tree, "big_member.zip"), "wb") as f:
            f.write(zip_of([("inner/big.bin", b"\0" * (2 << 20))], zipfile.ZIP_DEFLATED))
        with open(os.path.join(tree, "notes.txt"), "wb") as f:
            f.write(b"an innocent member\n")
        subprocess.run(["zip", "-q", "-j", "-P", "secret", os.path.join(tree, "locked.zip"),
                        os.path.join(tree, "notes.txt")], check=True, timeout=PATIENCE)
        os.unlink(os.path.join(tree, "notes.txt"))
        with open(os.path.join(tree, "cloud_marked.bin"), "wb") as f:
            f.write(b"left " + CLOUD_ONLY + b" right\n")
        return {name: self.read(os.path.join(tree, name)) for name in OUTCOMES}, tree

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    def events(self, vm):
        return [ElementTree.fromstring(e["body"]).attrib for e in self.am.snapshot()
                if e["code"] == 2 and e["vm"].rstrip(b"\0") == vm]

    def stored(self, vm):
        where = os.path.join(self.guests, vm.decode(), "quarantined")
        return sorted(n for n in os.listdir(where) if n.endswith(".qtn")) if os.path.isdir(where) else []

    def test_every_action_but_pass_is_told_with_the_file_and_its_outcome(self):
        self.start()
        c = self.client()
        url = "http://127.0.0.1:%d/" % self.down.server_address[1]
        self.assertEqual(c.ask(1, seq=1, body=global_body(url))[1], 0)
        seq = 2
        for action, name in ROWS:
            with self.subTest(action=name):
                vm = ("vm-unscannable-" + name).encode()
                files, tree = self.tree_of("tree-" + name)
                self.assertEqual(c.ask(2, seq=seq, body=vm_body(tree, action), vm=vm)[1], 0)
                self.assertEqual(c.ask(4, seq=seq + 1, vm=vm)[1], 0)
                seq += 2
                end = wait_until(lambda: self.end_lines(vm), "the scan's end line")[0]
                # Three files scanned, none infected.
                self.assertTrue(end.startswith(b"9002|"), end)
                self.assertEqual(end.split(b"|")[5:7], [b"3", b"0"], end)
                if action == PASS:
                    # Findings go ahead of their end line: none came.
                    self.assertEqual(self.events(vm), [])
                    for f, data in files.items():
                        self.assertEqual(self.read(os.path.join(tree, f)), data, f)
                    continue
                # Findings go ahead of their end line: they are on their way.
                wait_until(lambda: len(self.events(vm)) >= len(files), "an event for each file", 30)
                events = self.events(vm)
                by_file = {os.path.basename(unescape(e["infectedFilePath"]).decode()): e for e in events}
                self.assertEqual(len(events), len(files), events)
                self.assertEqual(sorted(by_file), sorted(files), events)
                for f, e in by_file.items():
                    self.assertEqual(unescape(e["infectedFilePath"]).decode(), os.path.join(tree, f), e)
                    self.assertEqual((e.get("errorCode"), e.get("scanAction1"), e.get("scanResultAction1")),
                                     (OUTCOMES[f], EVENT_ACTION[action], "0"), (f, e))
                for f, data in files.items():
                    path = os.path.join(tree, f)
                    if action == DENY:
                        self.assertEqual(self.read(path), data, f)
                    else:
                        self.assertFalse(os.path.exists(path), "%s left by %s" % (f, name))
                self.assertEqual(len(self.stored(vm)), len(files) if action == QUARANTINE else 0, self.stored(vm))
        self.assertGreater(self.down.queries, 0, "the cloud was never asked")
        self.stop()
        self.assertIn("[AMEVENTIPC] 0 events not sent since start", self.scratch.log_text())
        # Every event the daemon sent has come by its stop: none came late,
        # for pass or one more for a file already told.
        for action, name in ROWS:
            vm = ("vm-unscannable-" + name).encode()
            self.assertEqual(len(self.events(vm)), 0 if action == PASS else len(OUTCOMES), name)
