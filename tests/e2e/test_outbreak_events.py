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
- After such a stall, once the agent reads again (its connections in turn,
  at a steady rate), a later scan that finds faster than it reads loses
  nothing and its end line arrives; the stall counted what it dropped.
"""

import os
import re
import shutil
import socket
import threading
import time
import xml.etree.ElementTree as ElementTree

from e2e_support import manual_scan_vm_body
from test_agent_events import HEADER
from test_event_order import HeldListener, StalledAgent
from test_scan_truth import DELETE, PASS, PATTERN, ScanTruthCase, TEST_FILE, unescape
from wox_am_harness import PATIENCE, wait_until

VM = b"vm-outbreak-e2e"
SMALL_QUEUE = ("-o", "zorb_max_event=20")
BUSY_SECONDS = 2.0
NOT_SENT = re.compile(r"(\d+) events not sent since start")
END_LOGGED = re.compile(r"woxam_agentEvent \(%s, (9002\|[^)]*)\)" % VM.decode())
CMD_HANDLER = 0x132000
# The command handler's event deadline (seconds) by the test's name: a
# stalled agent never reads, so any will do; after the stall each event of
# the later scan must reach an agent reading at its rate, a few seconds'
# room under load.
EVENT_DEADLINES = [
    ("test_a_stalled_agent_costs_one_deadline", 3),
    ("test_a_scan_after_the_agent_reads_again", 5),
]
FOUND_LOGGED = re.compile(r"\[SCTRL\] \(%s, [^\n]*\) virus found: " % VM.decode())


def is_detection(event):
    return event["code"] == 2 and event["vm"].rstrip(b"\0") == VM


def is_end_line(event):
    return event["code"] == 1 and event["vm"].rstrip(b"\0") == VM and event["body"].startswith(b"9002|")


def is_told_terminated(event):
    return event["code"] == 1 and event["body"].endswith(b"vm scan terminated(reason=14,rc=0,task_alive=0)")


def is_end_line_of(event, vm):
    return event["code"] == 1 and event["vm"].rstrip(b"\0") == vm and event["body"].startswith(b"9002|")


def infected(line):
    return int(line.split(b"|")[5])


class OutbreakCase(ScanTruthCase):
    """The daemon, a tree of copies and the agent's side; the tests are in
    the classes below it."""

    def setUp(self):
        # A row whose agent stalls waits out an event's deadline once; the
        # default (30 s) would only make it slow.
        deadline = next((seconds for prefix, seconds in EVENT_DEADLINES if self._testMethodName.startswith(prefix)),
                        None)
        if deadline:
            self.shipped_args = {CMD_HANDLER: "event_deadline_seconds=%d" % deadline}
        # The scan tests' set-up, but the agent's listener is each test's own.
        super(ScanTruthCase, self).setUp()
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], PATTERN), self.work)
        self.event_socket = self.scratch.path("event_socket_am")

    def tree_of(self, name, count):
        root = self.scratch.path(name)
        os.makedirs(root)
        paths = []
        for i in range(count):
            path = os.path.join(os.fsencode(root), b"c%05d.com" % i)
            with open(path, "wb") as f:
                f.write(TEST_FILE)
            paths.append(path)
        return root, paths

    def copies(self, count):
        return self.tree_of("tree", count)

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
        # This waits out one event deadline; one deadline for the whole scan,
        # not one per finding (at 3 s each, 900 s for 300 findings), is the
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
        # first event's deadline (the default 30 s): the queue's thread soon
        # waits on the agent's full buffer, the queue fills to its bound, and
        # the scan waits for room.
        wait_until(lambda: agent.current is not None, "the agent's connection")
        self.stop()
        self.scratch.wait_log("events not sent since start")
        log = self.scratch.log_text()
        # Terminated by the daemon's stop, neither complete nor cancelled.
        self.assertIn("woxam_agentEvent (%s, 9003|" % VM.decode(), log)
        counted = max(int(n) for n in NOT_SENT.findall(log))
        found = len(FOUND_LOGGED.findall(log))
        self.assertLess(found, 8000)
        held = agent.held()
        # Started, one detection per file found (scan control logs each), and
        # the end line.
        produced = 1 + found + 1
        self.assertEqual(counted, produced - len(held), "held %d of %d" % (len(held), produced))


class StallThenRead:
    """The agent's end of "event_socket_am": it accepts one connection, then
    stalls: it neither reads nor accepts (a backlog of one), until `reading`
    is set. From then on it serves its connections in turn, each to its end,
    reading at most `rate` bytes a second, a tenth of a second's worth after
    each tenth of a second."""

    TICK = 0.1

    def __init__(self, path, rate):
        self.rate = rate
        self.reading = threading.Event()
        self.stopping = False
        self.lock = threading.Lock()
        self.events = []
        self.read = 0
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(0)
        self.sock.settimeout(0.2)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def accept(self):
        while not self.stopping:
            try:
                return self.sock.accept()[0]
            except socket.timeout:
                continue
            except OSError:
                return None
        return None

    def run(self):
        conn = self.accept()
        while conn is not None and not self.reading.wait(0.05):
            if self.stopping:
                conn.close()
                return
        while conn is not None:
            with conn:
                self.serve(conn)
            conn = self.accept()

    def serve(self, conn):
        conn.settimeout(0.2)
        data = bytearray()
        while not self.stopping:
            time.sleep(self.TICK)
            try:
                chunk = conn.recv(int(self.rate * self.TICK))
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return  # what is left in data is an event cut off: not one
            data += chunk
            with self.lock:
                self.read += len(chunk)
                while len(data) >= HEADER.size:
                    version, seq, code, vm, length, flags = HEADER.unpack_from(data)
                    if len(data) < HEADER.size + length:
                        break
                    self.events.append(dict(code=code, vm=vm, body=bytes(data[HEADER.size:HEADER.size + length])))
                    del data[:HEADER.size + length]

    def bytes_read(self):
        with self.lock:
            return self.read

    def snapshot(self):
        with self.lock:
            return list(self.events)

    def close(self):
        self.stopping = True
        self.sock.close()
        self.thread.join(PATIENCE)


STALLED_VM = b"vm-stalled-e2e"
NOT_SENT_FOR = "Could not send event - event_code: %s, seq: [0-9]+, uuid: %s"


class OutbreakAfterAStall(OutbreakCase):
    """Rows of (stall, the agent's reading rate after it): a scan of STALLED
    copies meets the stalled agent and passes an event's deadline; once the
    agent reads again, a scan of LATER copies on the same daemon reaches it
    whole. The counts are the least that show a link left stalled: one scan
    fills more than two socket buffers."""

    STALLED = 300
    LATER = 300

    def scan(self, client, seq, vm, root):
        self.assertEqual(client.ask(2, seq=seq, body=manual_scan_vm_body(root, PASS), vm=vm)[1], 0)
        self.assertEqual(client.ask(4, seq=seq + 1, vm=vm)[1], 0)

    def of(self, events, vm):
        return [e for e in events if e["vm"].rstrip(b"\0") == vm]

    def stall_then_read(self, rate):
        stalled_root, _ = self.tree_of("stalled", self.STALLED)
        later_root, later_paths = self.tree_of("later", self.LATER)
        agent = StallThenRead(self.event_socket, rate)
        self.addCleanup(agent.close)
        c = self.start_daemon()
        self.scan(c, 2, STALLED_VM, stalled_root)
        self.scratch.wait_log("[AMEVENTIPC] the agent took no event within its deadline", timeout=PATIENCE * 2)
        # The stalled scan's end line is its last event: refused, it is the
        # last the stall drops.
        dropped_end = re.compile(NOT_SENT_FOR % ("1", STALLED_VM.decode()))
        wait_until(lambda: dropped_end.search(self.scratch.log_text()), "the stalled scan's end line dropped")
        agent.reading.set()
        wait_until(lambda: agent.bytes_read() > 0, "the agent to read again")

        self.scan(c, 4, VM, later_root)
        dropped_later = re.compile("Could not send event - event_code: [0-9]+, seq: [0-9]+, uuid: %s" % VM.decode())
        wait_until(lambda: any(is_end_line(e) for e in agent.snapshot())
                   or dropped_later.search(self.scratch.log_text()), "the later scan's end line or a drop",
                   PATIENCE * 4)
        self.assertIsNone(dropped_later.search(self.scratch.log_text()), "an event of the later scan was dropped")
        later = self.of(agent.snapshot(), VM)
        end = next(i for i, e in enumerate(later) if is_end_line(e))
        self.assertEqual(end, len(later) - 1)
        named = [unescape(ElementTree.fromstring(e["body"]).get("infectedFilePath"))
                 for e in later[:end] if is_detection(e)]
        self.assertEqual(sorted(named), sorted(later_paths))
        self.assertEqual(infected(later[end]["body"]), self.LATER, later[end]["body"])
        self.assertIn("[AMEVENTIPC] the agent reads again", self.scratch.log_text())
        # The stall dropped findings of the stalled scan, each counted once;
        # the agent holds the others, ahead of the later scan's.
        dropped = len(re.findall(NOT_SENT_FOR % ("2", STALLED_VM.decode()), self.scratch.log_text()))
        held = self.of(agent.snapshot(), STALLED_VM)
        self.assertGreater(dropped, 0)
        self.assertEqual(len([e for e in held if e["code"] == 2]) + dropped, self.STALLED)
        self.assertTrue(held[0]["body"].startswith(b"9001|"), held[0]["body"])
        # Its end line was dropped: once the agent reads again it is told
        # ended, terminated, once, after its findings.
        told = wait_until(lambda: [e for e in self.of(agent.snapshot(), STALLED_VM) if is_told_terminated(e)],
                          "the stalled scan told ended")
        self.stop()
        held = self.of(agent.snapshot(), STALLED_VM)
        self.assertEqual(len([e for e in held if is_told_terminated(e) or is_end_line_of(e, STALLED_VM)]), 1)
        self.assertEqual(held[-1]["body"], told[0]["body"])


# Rows of (stall, the agent's reading rate after it), each a test of its own.
# The row waits out an event's deadline once (5 s here), the one way into a
# stall of an agent that holds its connection unread.
AFTER_A_STALL_ROWS = [
    ("unread_past_the_deadline", 300 * 1024),
]
for _stall, _rate in AFTER_A_STALL_ROWS:
    setattr(OutbreakAfterAStall, "test_a_scan_after_the_agent_reads_again_at_%d_bytes_a_second_loses_nothing_%s"
            % (_rate, _stall), lambda self, rate=_rate: self.stall_then_read(rate))

