"""A quarantine restore onto a mount whose server stopped answering costs
that restore, never the daemon's other answers. The staged wox_am restores
an item whose original path lies under a file system made for the test
(hang_fs.py) whose lookup of the item's directory never answers until
the test's clean-up. The daemon's bound is a few seconds here (the on-demand
module's argument sets the one bound of the daemon) so the row is quick.

While the restore waits there: status (request 7), a purge of another item,
a global configuration and another machine's scan answer; a purge of the
item in restore is refused busy; the restore itself answers -110 once the
bound has passed, and the item stays. Given up, it names nothing when the
share answers again, and the place it was held on answers later restores
at once until then.

A restore is held by the file system of the directory it writes into:
restores into five directories of one dead share, one after another, and
six at once into one of its directories, hold one thread and one slot of the
cap (3 here) between them; another machine's scan then ends complete.
"""

import os
import threading

import hang_fs
from fuse_server import mount_for_test, skip_unless_mountable
from test_config_store import global_body
from test_hung_read import HungRead
from test_hung_mount import HungMount
from test_scan_control import ScanControl
from test_scan_truth import ScanTruthCase
from wox_am_harness import wait_until

RTSCAN = 0x319000
BOUND = 2
WORK = 30  # another machine's plain scan on a loaded machine, beyond the bound
RESTORE, DELETE, STATUS = 17, 49, 7
BUSY, NO_ANSWER = -16, -110
OTHER_VM = b"vm-hung-restore-other"


class HungRestore(ScanTruthCase):
    ask = HungRead.ask
    lines = HungRead.lines
    plain_tree = HungRead.plain_tree
    manual_scan = HungRead.manual_scan
    end_lines = HungMount.end_lines
    quarantine_item = ScanControl.quarantine_item

    def rtscan_args(self):
        return "rtscan_hung_call_seconds=%d" % BOUND

    def setUp(self):
        skip_unless_mountable(self)
        super().setUp()
        self.use_hook(hold=0, shipped_args={RTSCAN: self.rtscan_args()})

    def test_a_restore_onto_a_mount_that_does_not_answer_holds_no_other_answer(self):
        mount = self.scratch.path("share_mnt")
        share = mount_for_test(self, mount, lambda m: hang_fs.HangFs(m, held_names=["share"]))
        self.start_daemon()
        held = self.quarantine_item("Held01", os.path.join(mount, "share", "victim.bin"), b"held bytes")
        other = self.quarantine_item("Othr02", self.scratch.path("other.bin"), b"other bytes")
        answer = {}
        restore = threading.Thread(target=lambda: answer.update(rc=self.ask(RESTORE, 2, body=b"Held01")))
        restore.start()
        self.addCleanup(restore.join)
        self.addCleanup(share.release)  # before the join: the restore's connection may wait on it
        wait_until(lambda: share.held_lookups() > 0, "the restore to look the item's directory up")

        self.assertIsInstance(self.ask(STATUS, 3, OTHER_VM), int)
        self.assertEqual(self.ask(DELETE, 4, body=b"Othr02"), 0)
        self.assertFalse(os.path.exists(other + ".qtn"))
        self.assertEqual(self.ask(DELETE, 5, body=b"Held01"), BUSY)
        self.assertEqual(self.ask(1, 6, body=global_body(nubra="false")), 0)
        self.manual_scan(OTHER_VM, self.plain_tree("plain", 3), 7)
        line = self.end_lines(OTHER_VM, 1, BOUND + WORK)[0]
        self.assertRegex(line, rb"^9002\|", line)

        wait_until(lambda: "rc" in answer, "the restore's answer", BOUND + WORK)
        self.assertEqual(answer["rc"], NO_ANSWER)
        self.scratch.wait_log("restore of ")
        self.assertTrue(os.path.exists(held + ".qtn"), "the item stays")

    def test_a_restore_given_up_writes_nothing_and_holds_its_place(self):
        """A restore whose share stops answering is given up; while its call
        is held, a restore of another item to that share answers at once
        without a thread of its own; when the share answers again (the held
        directory comes back writable, a link to a directory of the test's)
        the restore given up names nothing there, the item stays, and asked
        again both restores write their files."""
        mount = self.scratch.path("late_mnt")
        real = self.scratch.path("late_dir")
        os.mkdir(real, 0o755)
        share = mount_for_test(self, mount, lambda m: hang_fs.HangFs(m, held_names=["share"], links={"share": real}))
        self.start_daemon()
        first = self.quarantine_item("Late01", os.path.join(mount, "share", "late.bin"), b"late bytes")
        second = self.quarantine_item("Late02", os.path.join(mount, "share", "other.bin"), b"other late bytes")
        answer = {}
        restore = threading.Thread(target=lambda: answer.update(rc=self.ask(RESTORE, 2, body=b"Late01")))
        restore.start()
        self.addCleanup(restore.join)
        self.addCleanup(share.release)
        wait_until(lambda: share.held_lookups() > 0, "the restore to look the share up")
        wait_until(lambda: "rc" in answer, "the restore's answer", BOUND + WORK)
        self.assertEqual(answer["rc"], NO_ANSWER)
        given_up = "has not answered for"
        self.scratch.wait_log(given_up)

        # Its place is held: the other item's restore is answered at once.
        self.assertEqual(self.ask(RESTORE, 3, body=b"Late02"), NO_ANSWER)
        held_line = "lies where a call given up is still held"
        self.scratch.wait_log(held_line)
        self.assertEqual(self.scratch.count(held_line), 1)
        self.assertEqual(self.scratch.count(given_up), 1, "a second thread was given up")
        self.assertTrue(os.path.exists(second + ".qtn"))

        share.release()
        self.scratch.wait_log("came back after it was given up")
        self.assertEqual(os.listdir(real), [], "the restore given up wrote its file late")
        self.assertTrue(os.path.exists(first + ".qtn"), "the item stays")

        # Once the held call is back, its place answers: both restores work.
        for seq, (qid, name, data) in enumerate([(b"Late01", "late.bin", b"late bytes"),
                                                 (b"Late02", "other.bin", b"other late bytes")], 4):
            answers = []

            def asked():
                answers.append(self.ask(RESTORE, seq, body=qid))
                return answers[-1] != NO_ANSWER

            wait_until(asked, "the place to be free again")
            self.assertEqual(answers[-1], 0, qid)
            with open(os.path.join(real, name), "rb") as f:
                self.assertEqual(f.read(), data)


class HeldShareRestores(HungRestore):
    """Restores into a share whose lookups of its users' directories never
    answer (a home share whose server is down), at a cap of 3 places."""
    GIVEN_UP = "has not answered for"
    # Its own rows only.
    test_a_restore_onto_a_mount_that_does_not_answer_holds_no_other_answer = None
    test_a_restore_given_up_writes_nothing_and_holds_its_place = None

    def rtscan_args(self):
        return "rtscan_hung_call_seconds=%d,rtscan_hung_threads_max=3" % BOUND

    def dead_share(self, homes):
        mount = self.scratch.path("homes")
        share = mount_for_test(self, mount, lambda m: hang_fs.HangFs(m, held_names=homes))
        self.start_daemon()
        return mount, share

    def restore(self, seq, qid, answers):
        answers[qid] = self.ask(RESTORE, seq, body=qid.encode())

    def then_another_scan_ends(self, seq):
        self.manual_scan(OTHER_VM, self.plain_tree("plain", 3), seq)
        line = self.end_lines(OTHER_VM, 1, BOUND + WORK)[0]
        self.assertRegex(line, rb"^9002\|", line)

    def test_restores_into_five_directories_of_one_dead_share_hold_one_thread(self):
        homes = ["home%d" % i for i in range(5)]
        mount, share = self.dead_share(homes)
        self.addCleanup(share.release)
        items = [self.quarantine_item("Home%02d" % i, os.path.join(mount, home, "victim.bin"), b"bytes %d" % i)
                 for i, home in enumerate(homes)]
        answers = {}
        for i in range(len(homes)):
            self.restore(10 + i, "Home%02d" % i, answers)
        self.assertEqual([answers["Home%02d" % i] for i in range(len(homes))], [NO_ANSWER] * len(homes))
        self.scratch.wait_log(self.GIVEN_UP)
        self.assertEqual(self.scratch.count(self.GIVEN_UP), 1, "more than one restore thread given up on the share")
        self.assertEqual(share.held_lookups(), 1, "the share was looked up again")
        for item in items:
            self.assertTrue(os.path.exists(item + ".qtn"), "the item stays")
        self.then_another_scan_ends(20)

    def test_six_restores_at_once_into_one_directory_of_a_dead_share_hold_one_thread(self):
        mount, share = self.dead_share(["home"])
        self.addCleanup(share.release)
        qids = ["Same%02d" % i for i in range(6)]
        items = [self.quarantine_item(qid, os.path.join(mount, "home", "%s.bin" % qid), b"bytes") for qid in qids]
        answers = {}
        askers = [threading.Thread(target=self.restore, args=(10 + i, qid, answers)) for i, qid in enumerate(qids)]
        for asker in askers:
            asker.start()
        for asker in askers:
            self.addCleanup(asker.join)
        wait_until(lambda: len(answers) == len(qids), "the restores' answers", BOUND + WORK)
        self.assertEqual(sorted(answers.values()), [NO_ANSWER] * len(qids))
        self.scratch.wait_log(self.GIVEN_UP)
        self.assertEqual(self.scratch.count(self.GIVEN_UP), 1, "more than one restore thread given up on the share")
        for item in items:
            self.assertTrue(os.path.exists(item + ".qtn"), "the item stays")
        self.then_another_scan_ends(20)
