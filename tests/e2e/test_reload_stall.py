"""An engine update (request 8) while a scan waits for room behind an agent
that accepts every connection and never reads: the staged wox_am scans a
tree of copies of the standard test file with the agent's queue bounded
small (`-o zorb_max_event=20`).

The update switches scan control's engine in place and waits for none of
the scans waiting for room, so the new engine serves at once, another
machine's scan is taken (request 4 answers 0) and a SIGTERM ends the
daemon, all before any event waited out the agent's first deadline (30 s);
every event is either held by the agent or counted once in the log as not
sent.
"""

import os
import re
import signal

import test_outbreak_events
from e2e_support import manual_scan_vm_body, update_engine
from test_config_store import global_body
from test_event_order import HeldListener
from test_scan_truth import PASS, TEST_FILE
from wox_am_harness import PATIENCE, wait_until

VM, OTHER_VM = b"vm-reload-stall-e2e", b"vm-reload-other-e2e"
COPIES = 2000  # far more detections than the agent's socket and the queue hold
WAITS = "A send has waited a second for room: "
DEADLINE_PASSED = "the agent took no event within its deadline"
STATE_LINES = re.compile(r"woxam_agentEvent \(")
FOUND = re.compile(r"\[SCTRL\] \([^\n]*\) virus found: ")


class ReloadStall(test_outbreak_events.OutbreakCase):
    def tree_of(self, name, count):
        root = self.scratch.path(name)
        os.makedirs(root)
        for i in range(count):
            with open(os.path.join(root, "c%05d.com" % i), "wb") as f:
                f.write(TEST_FILE)
        return root

    # With two scan workers the other machine's scan runs beside the stalled
    # one; with one it waits in the queue and the stop ends it there: its end
    # line keeps its place behind the stalled events, and nobody waits for it.
    def test_an_engine_update_behind_a_stalled_agent_holds_up_neither_scans_nor_the_stop(self):
        self.update_behind_a_stalled_agent(workers=2)

    def test_nor_does_the_end_of_a_scan_queued_behind_the_stalled_one(self):
        self.update_behind_a_stalled_agent(workers=1)

    def update_behind_a_stalled_agent(self, workers):
        agent = HeldListener(self.event_socket, "am")  # `reading` is never set while the daemon runs
        self.addCleanup(agent.close)
        root = self.tree_of("tree", COPIES)
        c = self.start_daemon(extra=test_outbreak_events.SMALL_QUEUE)
        scan_workers = global_body(nubra="false").replace(
            b"</AmGlobalConfig>", b'<ScanCacheSettings maxConcurrentScans="%d"/></AmGlobalConfig>' % workers)
        self.assertEqual(c.ask(1, seq=1, body=scan_workers)[1], 0)
        self.assertEqual(c.ask(2, seq=2, body=manual_scan_vm_body(root, PASS), vm=VM)[1], 0)
        self.assertEqual(c.ask(4, seq=3, vm=VM)[1], 0)
        # The agent's socket and then the queue are full: the scan waits,
        # longer than a reader that only lags would make it.
        self.scratch.wait_log(WAITS)
        update_engine(self, lambda: c.ask(8, seq=4)[1])
        # The agent never read, so an update that waited for its scans to
        # find room has seen the first event's deadline pass.
        self.assertFalse(DEADLINE_PASSED in self.scratch.log_text(), "the update waited for the agent")
        other = self.tree_of("other", 3)
        self.assertEqual(c.ask(2, seq=5, body=manual_scan_vm_body(other, PASS), vm=OTHER_VM)[1], 0)
        self.assertEqual(c.ask(4, seq=6, vm=OTHER_VM)[1], 0)
        # The scan goes on waiting for room; the stop ends that too.
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        log = self.scratch.log_text()
        # Nor did the stop wait for it.
        self.assertFalse(DEADLINE_PASSED in log, "the stop waited for the agent")
        # Every state line and every detection, of both machines, is held by
        # the agent or counted as not sent.
        produced = len(STATE_LINES.findall(log)) + len(FOUND.findall(log))
        counted = max(int(n) for n in test_outbreak_events.NOT_SENT.findall(log))
        agent.reading.set()
        wait_until(lambda: len(agent.snapshot()) + counted >= produced, "the agent to read what it holds")
        agent.close()
        held = agent.snapshot()
        self.assertEqual(counted + len(held), produced, "held %d, not sent %d" % (len(held), counted))
