"""A scan's state lines as true boundaries for the agent reading
"event_socket_am": the staged wox_am scans trees of copies of the standard
test file while the agent stalls or another machine's scan pre-empts it.

- A cancel (request 6) while the scan's findings wait for room behind an
  agent that does not read: the end line comes after every detection of the
  scan, with no wait for the files still under way to give up.
- A scheduled scan pre-empted by another machine's manual scan, one scan
  worker: each of its detections comes before its paused line (9004) or
  after its resumed line (9005).
- A cancel of a scan whose start line waits behind a stalled agent: the
  scan ends without walking, and its end line reports no files.
"""

import os
import re

from e2e_support import manual_scan_vm_body
from test_config_store import global_body
from test_event_order import VM, EventOrder, HeldListener
from test_outbreak_events import SMALL_QUEUE
from test_scan_truth import END_CODES, PASS, TEST_FILE, ScanTruthCase
from wox_am_harness import PATIENCE, wait_until

OTHER_VM = b"vm-order-other-e2e"
WAITS = "A send has waited a second for room: "
GAVE_UP = "Task traveler wait 5s"
# Logged as a full-scan worker asks for a scan's filter, before its walk.
WALK_ASKED = "send_zorb_event_sync(start module ods)"


def word(event):
    """An event of any machine in short: "start", "found", "paused",
    "resumed", "end" or the code."""
    if event["code"] == 2:
        return "found"
    body = event["body"] if event["code"] == 1 else b""
    for prefix, name in ((b"9001|", "start"), (b"9004|", "paused"), (b"9005|", "resumed")):
        if body.startswith(prefix):
            return name
    return "end" if body.startswith(END_CODES) else str(event["code"])


class ScanBoundaries(ScanTruthCase):
    setUp = EventOrder.setUp

    def tree_of(self, name, directories, per_directory):
        root = self.scratch.path(name)
        for d in range(directories):
            os.makedirs(os.path.join(root, "d%02d" % d))
            for i in range(per_directory):
                with open(os.path.join(root, "d%02d" % d, "c%04d.com" % i), "wb") as f:
                    f.write(TEST_FILE)
        return root

    def scan_workers(self, client, workers):
        body = global_body(nubra="false").replace(
            b"</AmGlobalConfig>", b'<ScanCacheSettings maxConcurrentScans="%d"/></AmGlobalConfig>' % workers)
        self.assertEqual(client.ask(1, seq=1, body=body)[1], 0)

    def begin(self, client, vm, root, request, seq):
        """Configures the machine to scan `root` (its manual and scheduled
        scans alike) and asks for the scan: request 3 scheduled, 4 manual."""
        manual = b'<AntiMalwareAssignment antiMalwareType="1" antiMalwareId="1"/>'
        body = manual_scan_vm_body(root, PASS).replace(manual, manual + manual.replace(b'"1" a', b'"2" a'))
        self.assertEqual(client.ask(2, seq=seq, body=body, vm=vm)[1], 0)
        self.assertEqual(client.ask(request, seq=seq + 1, vm=vm)[1], 0)

    def found(self, vm=VM):
        """Detections of the machine's scan logged by scan control."""
        return len(re.findall(r"\[SCTRL\] \(%s, [^\n]*\) virus found: " % re.escape(vm.decode()),
                              self.scratch.log_text()))

    def said(self, agent, vm=VM):
        return [word(e) for e in agent.snapshot() if e["vm"].rstrip(b"\0") == vm]

    def test_a_cancel_while_the_findings_wait_for_room_ends_the_scan_after_every_detection(self):
        agent = HeldListener(self.event_socket, "am")
        self.addCleanup(agent.close)
        root = self.tree_of("tree", 1, 300)
        c = self.start_daemon(extra=SMALL_QUEUE)
        self.begin(c, VM, root, 4, 2)
        # The agent's socket and then the queue are full: a finding waits.
        self.scratch.wait_log(WAITS)
        self.assertEqual(c.ask(6, seq=4, vm=VM)[1], 0)
        self.scratch.wait_log("woxam_agentEvent (%s, 9006|" % VM.decode())
        agent.reading.set()
        # Every detection the scan made reaches the agent, and the end line.
        wait_until(lambda: "end" in self.said(agent) and self.said(agent).count("found") >= self.found(),
                   "the end line and every detection", PATIENCE)
        said = self.said(agent)
        self.assertEqual(said[0], "start")
        self.assertEqual(said.count("end"), 1)
        self.assertEqual(said[-1], "end", said[-5:])
        self.assertEqual(said.count("found"), self.found())
        self.assertNotIn(GAVE_UP, self.scratch.log_text(), "the walk gave up waiting for its files")
        self.stop()

    def test_a_pre_empted_scans_detections_come_before_its_paused_line_or_after_its_resumed_line(self):
        agent = HeldListener(self.event_socket, "am")
        self.addCleanup(agent.close)
        root = self.tree_of("tree", 5, 200)
        other = self.tree_of("other", 1, 3)
        c = self.start_daemon(extra=SMALL_QUEUE)  # one scan worker
        self.begin(c, VM, root, 3, 2)  # scheduled
        # The scan waits for room behind the agent, which has not read yet,
        # when another machine's manual scan pre-empts it.
        self.scratch.wait_log(WAITS)
        self.begin(c, OTHER_VM, other, 4, 4)
        self.scratch.wait_log("woxam_agentEvent (%s, 9004|" % VM.decode())
        agent.reading.set()
        wait_until(lambda: "end" in self.said(agent), "the scheduled scan's end line", PATIENCE)
        said = self.said(agent)
        self.assertEqual(said.count("paused"), 1, "the scheduled scan was pre-empted once")
        self.assertEqual(said.count("resumed"), 1)
        paused = said.index("paused")
        self.assertEqual(said[paused:paused + 2], ["paused", "resumed"], said[max(paused - 3, 0):paused + 5])
        self.assertEqual(said[0], "start")
        self.assertEqual(said[-1], "end")
        self.assertEqual(said.count("found"), 5 * 200)
        self.assertEqual(self.said(agent, OTHER_VM), ["start", "found", "found", "found", "end"])
        self.stop()

    def test_a_cancel_of_a_scan_whose_start_line_waits_ends_it_before_its_walk(self):
        agent = HeldListener(self.event_socket, "am")
        self.addCleanup(agent.close)
        root = self.tree_of("tree", 1, 300)
        other = self.tree_of("other", 1, 2)
        c = self.start_daemon(extra=SMALL_QUEUE)
        self.scan_workers(c, 2)
        self.begin(c, VM, root, 4, 2)
        self.scratch.wait_log(WAITS)
        # The second scan's start line takes its place behind the stalled
        # events; it is cancelled while it waits there.
        self.begin(c, OTHER_VM, other, 4, 4)
        self.scratch.wait_log("woxam_agentEvent (%s, 9001|" % OTHER_VM.decode())
        self.assertEqual(c.ask(6, seq=6, vm=OTHER_VM)[1], 0)
        agent.reading.set()
        wait_until(lambda: "end" in self.said(agent, OTHER_VM), "the cancelled scan's end line", PATIENCE)
        self.assertEqual(self.said(agent, OTHER_VM), ["start", "end"])
        end = [e for e in agent.snapshot() if e["vm"].rstrip(b"\0") == OTHER_VM][-1]
        self.assertTrue(end["body"].startswith(b"9006|"), end["body"])
        self.assertEqual(int(end["body"].split(b"|")[5]), 0, "files scanned: %r" % end["body"])
        self.assertEqual(self.found(OTHER_VM), 0)
        self.assertEqual(self.scratch.count(WALK_ASKED), 1, "the cancelled scan's walk was asked for")
        self.stop()
