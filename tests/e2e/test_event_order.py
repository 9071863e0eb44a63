"""The order and the accounting of a scan's events for the agent, read from
"event_socket_am" by an agent that is slow or stalls: the staged wox_am
scans a tree of copies of the standard test file, far more detections than
a socket buffer holds, driven as the agent drives it.

- A scan's end line is its last word: an agent that takes a while to read
  gets every detection of the scan before the end line.
- An agent that accepts once and never reads, then SIGTERM: every event of
  the scan is either in what the agent holds or counted in the log as not
  sent, once.
"""

import os
import re
import shutil
import threading
import xml.etree.ElementTree as ElementTree

from e2e_support import manual_scan_vm_body
from test_agent_events import Listener
from test_scan_truth import PASS, PATTERN, ScanTruthCase, unescape
from wox_am_harness import PATIENCE, wait_until

VM = b"vm-order-e2e"
FILES = 300  # detections of about 1.5 kB each: several socket buffers
NOT_SENT = re.compile(r"(\d+) events not sent since start")


class HeldListener(Listener):
    """The agent's end of "event_socket_am" that accepts and reads nothing
    until `reading` is set."""

    def __init__(self, path, name):
        self.reading = threading.Event()
        super().__init__(path, name)

    def serve(self, conn, connection):
        while not self.reading.wait(0.05):
            if self.stopping:
                return
        super().serve(conn, connection)


class StalledAgent(HeldListener):
    """An agent that accepts one connection and listens no more after it, so
    later connections are refused; it reads nothing until `reading` is set
    (once the daemon has gone)."""

    def serve(self, conn, connection):
        self.sock.close()
        super().serve(conn, connection)

    def held(self):
        """The whole events the connection held, in order."""
        self.reading.set()
        self.thread.join(PATIENCE)
        return self.snapshot()


def is_detection(event):
    return event["code"] == 2 and event["vm"].rstrip(b"\0") == VM


def is_end_line(event):
    return event["code"] == 1 and event["vm"].rstrip(b"\0") == VM and event["body"].startswith(b"9002|")


class EventOrder(ScanTruthCase):
    def setUp(self):
        # The scan tests' set-up, but the agent's listener is each test's own.
        super(ScanTruthCase, self).setUp()
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], PATTERN), self.work)
        self.event_socket = self.scratch.path("event_socket_am")

    def scan(self, client):
        root, copies = self.tree([b"c%03d.com" % i for i in range(FILES)])
        self.assertEqual(client.ask(2, seq=2, body=manual_scan_vm_body(root, PASS), vm=VM)[1], 0)
        self.assertEqual(client.ask(4, seq=3, vm=VM)[1], 0)
        # The end line is on its way to the agent: every file was scanned.
        self.scratch.wait_log("woxam_agentEvent (%s, 9002|" % VM.decode())
        return copies

    def test_the_end_line_comes_after_every_detection_of_its_scan(self):
        self.am = HeldListener(self.event_socket, "am")
        self.addCleanup(self.am.close)
        c = self.start_daemon()
        copies = self.scan(c)
        self.am.reading.set()
        events = wait_until(lambda: [e for e in self.am.snapshot() if is_end_line(e)] and self.am.snapshot(),
                            "the scan's end line")
        end = next(i for i, e in enumerate(events) if is_end_line(e))
        found = [unescape(ElementTree.fromstring(e["body"]).get("infectedFilePath"))
                 for e in events[:end] if is_detection(e)]
        self.assertEqual(sorted(found), sorted(copies))
        self.assertEqual(int(events[end]["body"].split(b"|")[5]), FILES, events[end]["body"])
        self.stop()

    def test_at_stop_each_event_the_agent_does_not_hold_is_counted_once(self):
        agent = StalledAgent(self.event_socket, "am")
        self.addCleanup(agent.close)
        c = self.start_daemon()
        self.scan(c)
        self.stop()
        # The stop's own total is the last word on it; the logger writes
        # apart from the daemon's threads.
        self.scratch.wait_log("events not sent since start")
        counted = max(int(n) for n in NOT_SENT.findall(self.scratch.log_text()))
        held = agent.held()
        self.assertTrue(all(e["vm"].rstrip(b"\0") == VM for e in held), held)
        # Started, one detection per file, and the end line.
        produced = 1 + FILES + 1
        self.assertEqual(counted, produced - len(held), "held %d of %d" % (len(held), produced))
        self.assertLess(len(held), produced)  # the agent stalled inside the scan
