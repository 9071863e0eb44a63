"""Findings at outbreak scale: the staged wox_am scans a tree of many copies
of the standard test file, finding them far faster than the command handler
writes detections to the agent, with the agent's queue bounded small
(`-o zorb_max_event=20`) or at its default.

- An agent that reads, after a busy spell of two seconds at the scan's
  start (long enough for the scan to find far more than the queue holds),
  gets every detection, then the end line, which counts them all; with
  action delete, every deleted file is named.
- An agent that stalls costs the scan one event deadline, not one per
  finding: the scan ends, and at SIGTERM the log counts, once each, the
  events the agent does not hold.
"""

import os
import re
import shutil
import threading
import xml.etree.ElementTree as ElementTree

from e2e_support import manual_scan_vm_body
from test_event_order import HeldListener, StalledAgent
from test_scan_truth import DELETE, PASS, PATTERN, ScanTruthCase, TEST_FILE, unescape
from wox_am_harness import PATIENCE, wait_until

VM = b"vm-outbreak-e2e"
SMALL_QUEUE = ("-o", "zorb_max_event=20")
BUSY_SECONDS = 2.0
NOT_SENT = re.compile(r"(\d+) events not sent since start")
END_LOGGED = re.compile(r"woxam_agentEvent \(%s, (9002\|[^)]*)\)" % VM.decode())
FOUND_LOGGED = re.compile(r"\[SCTRL\] \(%s, [^\n]*\) virus found: " % VM.decode())


def is_detection(event):
    return event["code"] == 2 and event["vm"].rstrip(b"\0") == VM


def is_end_line(event):
    return event["code"] == 1 and event["vm"].rstrip(b"\0") == VM and event["body"].startswith(b"9002|")


def infected(line):
    return int(line.split(b"|")[5])


class OutbreakCase(ScanTruthCase):
    """The daemon, a tree of copies and the agent's side; the tests are in
    the classes below it."""

    def setUp(self):
        # The scan tests' set-up, but the agent's listener is each test's own.
        super(ScanTruthCase, self).setUp()
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], PATTERN), self.work)
        self.event_socket = self.scratch.path("event_socket_am")

    def copies(self, count):
        root = self.scratch.path("tree")
        os.makedirs(root)
        paths = []
        for i in range(count):
            path = os.path.join(os.fsencode(root), b"c%05d.com" % i)
            with open(path, "wb") as f:
                f.write(TEST_FILE)
            paths.append(path)
        return root, paths

    def scan(self, count, action, extra):
        root, paths = self.copies(count)
        c = self.start_daemon(extra=extra)
        self.assertEqual(c.ask(2, seq=2, body=manual_scan_vm_body(root, action), vm=VM)[1], 0)
        self.assertEqual(c.ask(4, seq=3, vm=VM)[1], 0)
        return paths

    def reading_agent_hears_every_finding(self, count, action, extra):
        agent = HeldListener(self.event_socket, "am")
        self.addCleanup(agent.close)
        paths = self.scan(count, action, extra)
        busy = threading.Timer(BUSY_SECONDS, agent.reading.set)
        busy.start()
        self.addCleanup(busy.cancel)
        events = wait_until(lambda: any(is_end_line(e) for e in agent.snapshot()) and agent.snapshot(),
                            "the scan's end line", PATIENCE * 4)
        end = next(i for i, e in enumerate(events) if is_end_line(e))
        named = [unescape(ElementTree.fromstring(e["body"]).get("infectedFilePath"))
                 for e in events[:end] if is_detection(e)]
        self.assertEqual(len(named), count)
        self.assertEqual(sorted(named), sorted(paths))
        self.assertEqual(infected(events[end]["body"]), count, events[end]["body"])
        self.assertFalse(any(is_detection(e) for e in events[end:]))
        self.stop()
        return paths

    def stalled_agent_is_counted_at_stop(self, count):
        agent = StalledAgent(self.event_socket, "am")
        self.addCleanup(agent.close)
        self.scan(count, PASS, SMALL_QUEUE)
        # The scan goes on past the stall and ends complete, with the truth.
        # This waits out one event deadline (30 s, fixed: no argument sets
        # it); one deadline for the whole scan, not one per finding, is the
        # row's point.
        self.scratch.wait_log("woxam_agentEvent (%s, 9002|" % VM.decode(), timeout=PATIENCE * 4)
        line = END_LOGGED.search(self.scratch.log_text()).group(1).encode()
        self.assertEqual(infected(line), count, line)
        self.stop()
        self.scratch.wait_log("events not sent since start")
        counted = max(int(n) for n in NOT_SENT.findall(self.scratch.log_text()))
        held = agent.held()
        self.assertTrue(all(e["vm"].rstrip(b"\0") == VM for e in held), held)
        # Started, one detection per file, and the end line.
        produced = 1 + count + 1
        self.assertEqual(counted, produced - len(held), "held %d of %d" % (len(held), produced))
        self.assertLess(len(held), produced)  # the agent stalled inside the scan



class OutbreakReadingAgent(OutbreakCase):
    def test_a_reading_agent_hears_every_finding_of_a_small_queue(self):
        self.reading_agent_hears_every_finding(300, PASS, SMALL_QUEUE)

    def test_a_reading_agent_hears_every_deleted_file_named(self):
        paths = self.reading_agent_hears_every_finding(300, DELETE, SMALL_QUEUE)
        self.assertFalse([p for p in paths if os.path.exists(p)])

    def test_a_reading_agent_hears_every_finding_beyond_the_default_queue(self):
        self.reading_agent_hears_every_finding(8000, PASS, ())



class OutbreakStalledAgent(OutbreakCase):
    def test_a_stalled_agent_costs_one_deadline_and_every_event_is_counted_300(self):
        self.stalled_agent_is_counted_at_stop(300)

    def test_a_stalled_agent_costs_one_deadline_and_every_event_is_counted_8000(self):
        self.stalled_agent_is_counted_at_stop(8000)

    def test_a_stop_while_the_scan_waits_for_room_ends_it_and_counts_every_event(self):
        agent = StalledAgent(self.event_socket, "am")
        self.addCleanup(agent.close)
        self.scan(8000, PASS, SMALL_QUEUE)
        # Once the agent holds its connection, the scan cannot end within the
        # first event's deadline (30 s): the queue's thread soon waits on the
        # agent's full buffer, the queue fills to its bound, and the scan
        # waits for room.
        wait_until(lambda: agent.current is not None, "the agent's connection")
        self.stop()
        self.scratch.wait_log("events not sent since start")
        log = self.scratch.log_text()
        self.assertIn("woxam_agentEvent (%s, 9006|" % VM.decode(), log)  # stopped, not complete
        counted = max(int(n) for n in NOT_SENT.findall(log))
        found = len(FOUND_LOGGED.findall(log))
        self.assertLess(found, 8000)
        held = agent.held()
        # Started, one detection per file found (scan control logs each), and
        # the end line.
        produced = 1 + found + 1
        self.assertEqual(counted, produced - len(held), "held %d of %d" % (len(held), produced))
