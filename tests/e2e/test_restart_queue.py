"""Engine restarts while a pattern update loads, through the staged wox_am.
The update's new main pattern file lies on a FUSE mount whose read is held
until the test lets go (hang_fs.py), so the load in flight lasts exactly as
long as the test says.

- A global configuration that needs a restart is sent while the load is
  held, then another machine's configuration: the latter answers while the
  load is still held; the former once its own restart is in force.
- A SIGTERM while pattern updates are queued behind the held load: once the
  load lets go, no further set is built, and the daemon exits 0.
- At a start, the stored machine configurations reach scan control after
  the first set their global configuration builds: a scan of a stored
  machine detects without the machine's configuration sent again.
"""

import os
import shutil
import signal
import threading

import hang_fs
from fuse_server import mount_for_test, skip_unless_mountable
from e2e_support import manual_scan_vm_body
from test_agent_events import Listener
from test_config_store import GLOBAL_EVENT, ConfigStore, global_body, vm_body
from test_engine_patterns import PASS, PATTERN, TEST_FILE, sealed_pattern
from wox_am_harness import PATIENCE, wait_until

NEW_PATTERN = "brx$vpn.002"
HELD = "held-pattern"
# A request that waits for the held load is told from one that is merely
# slow by this much: the daemon answers a machine's configuration in well
# under a second, even under a sanitizer.
ANSWER_BOUND = 10
# Logged at level 2 as each set's build begins.
BUILD_LINE = "TOLVI engine:"
# Logged at level 6 as scan control takes up an event: a queued restart has
# entered and waits behind the one in flight.
RESTART_TAKEN = ">>Receive Event: ZORB_EVENT_SCANENGINE_RESTART"


def restart_body():
    """The first configuration with an engine setting changed: a new scan
    object is built for it."""
    return global_body(nubra="false").replace(b"</AmGlobalConfig>",
                                              b'<TolviXSetting scanEnabled="true"/></AmGlobalConfig>')


class Asked(threading.Thread):
    """One request answered on a thread of its own."""

    def __init__(self, client, code, seq, **args):
        super().__init__(daemon=True)
        self.client, self.code, self.seq, self.args = client, code, seq, args
        self.answer = None
        self.done = threading.Event()

    def run(self):
        try:
            self.answer = self.client.ask(self.code, seq=self.seq, **self.args)[1]
        finally:
            self.done.set()


class RestartQueue(ConfigStore):
    # Reuses the configuration store's daemon set-up; its own tests run there.
    test_stored_configuration_is_applied_again_after_a_restart = None
    test_bad_bodies_and_kill_during_storing_leave_the_last_good_files = None
    # Levels 0 to 6: the events scan control takes up and its unload show.
    daemon_args = ("-v", "7")

    def setUp(self):
        skip_unless_mountable(self)
        super().setUp()
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], PATTERN), self.work)
        self.mount = self.scratch.path("held")
        text = sealed_pattern(100200, ["Newer 0 0 - %s" % "newer signature".encode().hex()]).encode()
        self.fs = mount_for_test(self, self.mount,
                                 lambda mount: hang_fs.HangFs(mount, held=[HELD], contents={HELD: text}))

    def start_loading(self):
        """The daemon serving its first set, and an update whose load is held."""
        self.start()
        c = self.client()
        self.assertEqual(c.ask(1, seq=1, body=global_body(nubra="false"))[1], 0)
        os.symlink(os.path.join(self.mount, HELD), os.path.join(self.work, NEW_PATTERN))
        self.assertEqual(c.ask(9, seq=2)[1], 0)
        wait_until(lambda: self.fs.held_reads() > 0, "the update to read its held pattern file")
        return c

    def test_another_machines_configuration_answers_while_a_load_is_held(self):
        c = self.start_loading()
        applied = self.received(GLOBAL_EVENT)
        configuration = Asked(c, 1, 3, body=restart_body())
        configuration.start()
        # Delivered: from here on the configuration asks for its restart.
        wait_until(lambda: self.received(GLOBAL_EVENT) > applied, "the configuration to be delivered")
        machine = Asked(c, 2, 4, body=vm_body("other"), vm=b"vm-other-machine")
        machine.start()
        answered = machine.done.wait(ANSWER_BOUND)
        self.assertTrue(answered, "another machine's configuration waits for the held load")
        self.assertEqual(self.fs.held_reads(), 1, "answered while the load was held")
        self.assertEqual(machine.answer, 0)
        self.assertFalse(configuration.done.is_set(), "the configuration waits for its own restart")
        self.fs.release()
        self.assertTrue(configuration.done.wait(PATIENCE))
        self.assertEqual(configuration.answer, 0)
        self.stop()

    def test_sigterm_while_restarts_are_queued_builds_nothing_more(self):
        c = self.start_loading()
        queued = 5
        for seq in range(queued):
            self.assertEqual(c.ask(9, seq=10 + seq)[1], 0)
        # Each queued restart has entered and waits behind the held load.
        wait_until(lambda: self.scratch.count(RESTART_TAKEN) >= queued + 1,
                   "the queued restarts to wait behind the load")
        builds = self.scratch.count(BUILD_LINE)
        self.proc.send_signal(signal.SIGTERM)
        self.scratch.wait_log("scanctrl_unloaded()")
        self.fs.release()
        self.assertEqual(self.proc.wait(timeout=PATIENCE), 0)
        self.assertEqual(self.scratch.count(BUILD_LINE), builds, "no set is built once stopping")

    def test_stored_machines_reach_scan_control_at_a_start(self):
        tree = self.scratch.path("sample")
        os.makedirs(tree)
        with open(os.path.join(tree, "test-file.com"), "wb") as f:
            f.write(TEST_FILE)
        am = Listener(self.scratch.path("event_socket_am"), "am")
        self.addCleanup(am.close)
        vm = b"vm-stored-machine"
        self.start()
        c = self.client()
        self.assertEqual(c.ask(1, seq=1, body=global_body(nubra="false"))[1], 0)
        self.assertEqual(c.ask(2, seq=2, body=manual_scan_vm_body(tree, PASS), vm=vm)[1], 0)
        self.stop()
        # Started again: both configurations come from the stored files only.
        before = len(self.scratch.log_text())
        self.start()
        # Scan control takes the machine's configuration up, or refuses it for
        # want of a scan object; either way the line bears the machine's id.
        taken, refused = ">>Receive Event: ZORB_EVENT_DISPATCHER_VM_CONFIG", "SCTRL object has NOT been initialized."

        def first_meeting():
            for line in self.scratch.log_text()[before:].splitlines():
                if vm.decode() in line and (taken in line or refused in line):
                    return line
            return None
        self.assertIn(taken, wait_until(first_meeting, "scan control to meet the stored machine"))
        self.assertEqual(self.client().ask(4, seq=3, vm=vm)[1], 0)
        wait_until(lambda: [e for e in am.snapshot() if e["code"] == 1 and e["body"].startswith(b"9002|")],
                   "the scan to end")
        self.assertEqual(len([e for e in am.snapshot() if e["code"] == 2]), 1, "the test file is detected")
        self.stop()
