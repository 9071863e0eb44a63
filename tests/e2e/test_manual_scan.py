"""A manual scan through the staged wox_am, the way the agent asks for one:
the global configuration (request 1) and the machine's configuration
(request 2) are stored, the machine's manual profile lists a sample tree
holding the standard anti-malware test file, request 4 starts the scan, and
the agent's listener on "event_socket_am" receives the detection; the file
is handled by the profile's action (delete).
"""

import os
import shutil
import xml.etree.ElementTree as ElementTree

from e2e_support import manual_scan_vm_body
from test_agent_events import Listener
from test_config_store import ConfigStore, global_body
from wox_am_harness import wait_until

VM = b"vm-manual-e2e"
# The well-known text, put together at run time.
TEST_FILE = (r"X5O!P%@AP[4\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*").encode()
PATTERN = "brx$vpn.001"  # the engine's shipped demo pattern: it detects the test file
PASS, DELETE = 1, 2  # the agent's action codes: pass, delete


def vm_body(tree):
    return manual_scan_vm_body(tree, DELETE)


def cpu_list(text):
    """The CPUs of a list such as "0-3,6"."""
    cpus = set()
    for part in text.strip().split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return frozenset(cpus)


def threads_cpus(pid):
    """Each thread's CPUs by thread id (threads that end meanwhile left out)."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith("Cpus_allowed_list:"):
                        out[int(tid)] = cpu_list(line.split(":", 1)[1])
        except OSError:
            pass
    return out


class ManualScan(ConfigStore):
    # Reuses the configuration store's daemon set-up; its own tests run there.
    test_stored_configuration_is_applied_again_after_a_restart = None
    test_bad_bodies_and_kill_during_storing_leave_the_last_good_files = None

    def test_manual_scan_reports_the_test_file_and_deletes_it(self):
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], PATTERN), self.work)
        tree = self.scratch.path("sample")
        os.makedirs(os.path.join(tree, "sub"))
        infected = os.path.join(tree, "sub", "eicar.com")
        with open(infected, "wb") as f:
            f.write(TEST_FILE)
        clean = os.path.join(tree, "clean.txt")
        with open(clean, "wb") as f:
            f.write(b"nothing to see here\n")
        am = Listener(self.scratch.path("event_socket_am"), "am")
        self.addCleanup(am.close)

        self.start()
        c = self.client()
        # Brings the scan engine up; cloud reputation off, as the demo pattern
        # is the only one here.
        self.assertEqual(c.ask(1, seq=1, body=global_body(nubra="false"))[1], 0)
        self.assertEqual(c.ask(2, seq=2, body=vm_body(tree), vm=VM)[1], 0)
        self.assertEqual(c.ask(4, seq=3, vm=VM)[1], 0)

        def detections():
            return [e for e in am.snapshot() if e["code"] == 2]
        found = wait_until(detections, "the detection event")
        self.assertEqual(len(found), 1)
        event = found[0]
        self.assertEqual(event["vm"], VM + b"\0" * (48 - len(VM)))
        element = ElementTree.fromstring(event["body"])
        self.assertEqual(element.get("malwareName"), "Eicar_test_file")
        self.assertEqual(element.get("infectedFilePath"), infected)
        # The configured action deletes the test file; the clean one stays.
        wait_until(lambda: not os.path.exists(infected), "the test file to be deleted")
        with open(clean, "rb") as f:
            self.assertEqual(f.read(), b"nothing to see here\n")
        # The scan's end reached the agent too: started, then stopped with reason 0.
        states = wait_until(lambda: [e["body"] for e in am.snapshot() if e["code"] == 1 and
                                     e["body"].startswith(b"9002|")], "the scan's end")
        self.assertEqual(states[0].split(b"|")[1:3], [b"1", b"0"])
        self.stop()

    def test_no_thread_keeps_to_one_cpu_after_a_scan(self):
        # The scan keeps its walk and its worker to one CPU, and its
        # detections grow the event pools from there; once each scan has
        # ended, every thread of the daemon runs on the CPUs it was started
        # with, those started during the scan too.
        original = frozenset(os.sched_getaffinity(0))
        if len(original) < 2:
            self.skipTest("a single CPU: nothing is placed")
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], PATTERN), self.work)
        tree = self.scratch.path("placed")
        infected = 40
        for i in range(400):
            os.makedirs(os.path.join(tree, "d%d" % (i % 8)), exist_ok=True)
            with open(os.path.join(tree, "d%d" % (i % 8), "f%03d.com" % i), "wb") as f:
                f.write(TEST_FILE if i % 10 == 0 else b"clean file %d\n" % i)
        am = Listener(self.scratch.path("event_socket_am"), "am")
        self.addCleanup(am.close)
        self.start()
        self.assertEqual(set(threads_cpus(self.proc.pid).values()), {original})
        c = self.client()
        self.assertEqual(c.ask(1, seq=1, body=global_body(nubra="false"))[1], 0)
        self.assertEqual(c.ask(2, seq=2, body=manual_scan_vm_body(tree, PASS), vm=VM)[1], 0)
        # Before the third scan an administrator narrows the running daemon
        # (`taskset -a -p`): its threads keep to the new set from then on.
        scans = [(1, original), (2, original)]
        if len(original) >= 3:
            scans.append((3, frozenset(sorted(original)[:2])))
        for n, cpus_now in scans:
            if cpus_now != original:
                for tid in threads_cpus(self.proc.pid):
                    try:
                        os.sched_setaffinity(tid, cpus_now)
                    except OSError:
                        pass  # ended meanwhile
            self.assertEqual(c.ask(4, seq=2 + n, vm=VM)[1], 0)
            wait_until(lambda: len([e for e in am.snapshot() if e["code"] == 1 and
                                    e["body"].startswith(b"9002|")]) >= n, "the scan's end")
            wait_until(lambda: len([e for e in am.snapshot() if e["code"] == 2]) >= n * infected,
                       "every detection")
            off = {tid: sorted(cpus) for tid, cpus in threads_cpus(self.proc.pid).items() if cpus != cpus_now}
            self.assertEqual(off, {}, "scan %d" % n)
        self.stop()

    def test_an_unusable_hash_size_limit_is_logged_once_not_per_file(self):
        # The profile has no file-hash setting, so every scan falls back to
        # the default size limit; the log says so once for the
        # configuration, however many files are scanned.
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], PATTERN), self.work)
        tree = self.scratch.path("many")
        files = 40
        for i in range(files):
            os.makedirs(os.path.join(tree, "d%d" % (i % 4)), exist_ok=True)
            with open(os.path.join(tree, "d%d" % (i % 4), "f%02d.txt" % i), "wb") as f:
                f.write(b"clean file %d\n" % i)
        am = Listener(self.scratch.path("event_socket_am"), "am")
        self.addCleanup(am.close)
        self.start()
        c = self.client()
        self.assertEqual(c.ask(1, seq=1, body=global_body(nubra="false"))[1], 0)
        self.assertEqual(c.ask(2, seq=2, body=vm_body(tree), vm=VM)[1], 0)
        line = "Invalid am config maxHashFileSizeMB(0)"
        walked = "Stop waiting for scan worker finished"

        def scan(seq, n):
            self.assertEqual(c.ask(4, seq=seq, vm=VM)[1], 0)
            # Every scan's lines are queued before the walk's last one.
            self.scratch.wait_log(walked, n)
            wait_until(lambda: len([e for e in am.snapshot() if e["code"] == 1 and
                                    e["body"].startswith(b"9002|")]) >= n, "the scan's end")
            return self.scratch.count(line)

        first = scan(3, 1)
        self.assertGreaterEqual(first, 1)
        self.assertLess(first, files)
        self.assertEqual(scan(4, 2), first)
        self.stop()
