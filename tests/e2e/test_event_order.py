"""The order and the accounting of a scan's events for the agent, read from
"event_socket_am" by an agent that is slow or stalls: the staged wox_am
scans a tree of copies of the standard test file, far more detections than
a socket buffer holds, driven as the agent drives it.

- A scan's start line is its first word and its end line its last: whether
  the agent reads at once or is busy at the scan's start, while the scan
  finds its files or until the end line is on its way, it gets the start
  line, then every detection of the scan, then the end line, and nothing is
  lost on the way.
- An agent that stops reading, then SIGTERM: every event of the scan is
  either in what the agent holds or counted in the log as not sent, once;
  whether the agent accepts one connection only or every connection the
  daemon makes.
"""

import os
import re
import shutil
import socket
import threading
import xml.etree.ElementTree as ElementTree

from e2e_support import manual_scan_vm_body
from test_agent_events import Listener
from test_scan_truth import END_CODES, PASS, PATTERN, ScanTruthCase, unescape
from wox_am_harness import PATIENCE, wait_until

VM = b"vm-order-e2e"
FILES = 300  # detections of about 1.5 kB each: several socket buffers
NOT_SENT = re.compile(r"(\d+) events not sent since start")
FOUND_LOGGED = re.compile(r"\[SCTRL\] \(%s, [^\n]*\) virus found: " % VM.decode())


class HeldListener(Listener):
    """The agent's end of "event_socket_am" that accepts every connection
    and reads nothing until `reading` is set; then it reads the connections
    it holds, in the order it accepted them, and every later one."""

    def __init__(self, path, name):
        self.reading = threading.Event()
        self.held_connections = []
        self.unread = 0  # held connections not yet read to their end
        super().__init__(path, name)

    def accepted(self):
        """Called for each connection accepted while not reading."""

    def run(self):
        while not self.stopping and not self.reading.is_set():
            conn = self.accept()
            if conn is None:
                continue
            if conn is False:  # no longer listening: keep what is held
                self.reading.wait(0.05)
                continue
            with self.lock:
                self.held_connections.append(conn)
                self.unread += 1
            if self.current is None:
                self.current = conn
            self.accepted()
        number = 0
        for conn in list(self.held_connections):
            if not self.read_to_end(conn, number):
                return
            with self.lock:
                self.unread -= 1
            number += 1
        self.serve_connections(number)

    def held(self):
        """Reads what the held connections hold (their sender is gone):
        the whole events, in order."""
        self.reading.set()
        wait_until(lambda: self.unread == 0, "the held connections read to their end")
        return self.snapshot()

    def close(self):
        self.stopping = True
        with self.lock:
            held = list(self.held_connections)
        for conn in held:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        super().close()
        for conn in held:
            conn.close()


class StalledAgent(HeldListener):
    """An agent that accepts one connection and listens no more after it, so
    later connections are refused; it reads nothing until `reading` is set
    (once the daemon has gone)."""

    def accepted(self):
        self.sock.close()


def ours(events):
    return [e for e in events if e["vm"].rstrip(b"\0") == VM]


def is_detection(event):
    return event["code"] == 2 and event["vm"].rstrip(b"\0") == VM


def is_start_line(event):
    return event["code"] == 1 and event["vm"].rstrip(b"\0") == VM and event["body"].startswith(b"9001|")


def is_end_line(event):
    return event["code"] == 1 and event["vm"].rstrip(b"\0") == VM and event["body"].startswith(END_CODES)


def words(events):
    """The scan's events in short: "start", "found", "end" or the code."""
    return ["start" if is_start_line(e) else "found" if is_detection(e) else "end" if is_end_line(e)
            else str(e["code"]) for e in events]


class EventOrder(ScanTruthCase):
    def setUp(self):
        # The scan tests' set-up, but the agent's listener is each test's own.
        super(ScanTruthCase, self).setUp()
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], PATTERN), self.work)
        self.event_socket = self.scratch.path("event_socket_am")

    def begin_scan(self, client):
        root, copies = self.tree([b"c%03d.com" % i for i in range(FILES)])
        self.assertEqual(client.ask(2, seq=2, body=manual_scan_vm_body(root, PASS), vm=VM)[1], 0)
        self.assertEqual(client.ask(4, seq=3, vm=VM)[1], 0)
        return copies

    def found(self):
        return len(FOUND_LOGGED.findall(self.scratch.log_text()))

    def heard_in_order(self, busy_until):
        """One scan heard by an agent that accepts at once and reads once
        `busy_until` (a condition on the daemon, or None: at once) holds:
        the start line first, every detection, then the end line, which
        counts them all; nothing is dropped."""
        agent = HeldListener(self.event_socket, "am")
        self.addCleanup(agent.close)
        if busy_until is None:
            agent.reading.set()
        c = self.start_daemon()
        copies = self.begin_scan(c)
        if busy_until is not None:
            wait_until(busy_until, "the moment the agent reads")
            agent.reading.set()
        events = ours(wait_until(lambda: any(is_end_line(e) for e in agent.snapshot()) and agent.snapshot(),
                                 "the scan's end line"))
        said = words(events)
        self.assertEqual(said[0], "start", said[:5])
        self.assertEqual(said.count("start"), 1)
        end = said.index("end")
        self.assertEqual(said[end:], ["end"])
        found = [unescape(ElementTree.fromstring(e["body"]).get("infectedFilePath"))
                 for e in events[:end] if is_detection(e)]
        self.assertEqual(sorted(found), sorted(copies))
        self.assertTrue(events[end]["body"].startswith(b"9002|"), events[end]["body"])
        self.assertEqual(int(events[end]["body"].split(b"|")[5]), FILES, events[end]["body"])
        self.assertNotIn("Could not send event", self.scratch.log_text())
        self.stop()

    def test_an_agent_that_reads_at_once_hears_the_start_line_first_and_the_end_line_last(self):
        self.heard_in_order(None)

    def test_an_agent_busy_at_the_scans_start_hears_the_start_line_first_and_the_end_line_last(self):
        self.heard_in_order(lambda: self.found() >= 1)

    def test_an_agent_busy_while_the_scan_finds_hears_the_start_line_first_and_the_end_line_last(self):
        self.heard_in_order(lambda: self.found() >= FILES)

    def test_the_end_line_comes_after_every_detection_of_its_scan(self):
        self.heard_in_order(lambda: "woxam_agentEvent (%s, 9002|" % VM.decode() in self.scratch.log_text())

    def held_or_counted_at_stop(self, agent):
        """SIGTERM: each event of the scan (its start line, one detection
        per file found, its end line) the agent does not hold is counted in
        the log as not sent, once; the agent holds the start line first.
        What the agent held, and the count of events produced."""
        self.stop()
        # The stop's own total is the last word on it; the logger writes
        # apart from the daemon's threads.
        self.scratch.wait_log("events not sent since start")
        log = self.scratch.log_text()
        counted = max(int(n) for n in NOT_SENT.findall(log))
        held = agent.held()
        self.assertEqual(ours(held), held)
        said = words(held)
        self.assertEqual(said[:1], ["start"])
        self.assertLessEqual(said.count("end"), 1)
        produced = 1 + len(FOUND_LOGGED.findall(log)) + 1
        self.assertEqual(counted, produced - len(held), "held %d of %d" % (len(held), produced))
        return held, produced

    def test_at_stop_each_event_the_agent_does_not_hold_is_counted_once(self):
        agent = StalledAgent(self.event_socket, "am")
        self.addCleanup(agent.close)
        c = self.start_daemon()
        self.begin_scan(c)
        # The end line is on its way to the agent: every file was scanned.
        self.scratch.wait_log("woxam_agentEvent (%s, 9002|" % VM.decode())
        held, produced = self.held_or_counted_at_stop(agent)
        self.assertLess(len(held), produced)  # the agent stalled inside the scan

    def test_at_stop_an_agent_that_accepts_every_connection_and_never_reads_holds_or_is_counted_each_event(self):
        agent = HeldListener(self.event_socket, "am")
        self.addCleanup(agent.close)
        c = self.start_daemon()
        self.begin_scan(c)
        # Every file found while the agent holds its connection unread: the
        # stop finds the events in the agent's full buffer and queued behind
        # it, and the connections it makes at stop are accepted too.
        wait_until(lambda: self.found() >= FILES, "every file found", PATIENCE)
        held, _ = self.held_or_counted_at_stop(agent)
        self.assertGreater(len({e["connection"] for e in held}), 1, "the stop wrote on new connections")
