"""One small file never costs the daemon more than one scan's budget, and a
cancel or a stop reaches a file the engine is still working on: the staged
wox_am driven as the agent drives it, over files a few kilobytes on disk
that unfold into gigabytes or millions of objects (built by the engine's
tests' make_nest.py).

- Layers each holding the next deflated beside 200 MiB of stored zeros,
  eight deep, under an address space of the daemon's size and 512 MiB
  (RLIMIT_AS set on the running daemon): the scan ends complete with the
  file reported unscannable, and the daemon answers the next scan.
- A listing of 65,534 entries with 950-byte names, zipped twice more,
  under the daemon's size and 200 MB: it is listed (some 70 MB in blocks
  of the engine's bound), its members opened up to the count limit, its
  scan ends and the daemon stays.
- With `scanCompressedNumberOfFiles="-1"` (no limit), nests of entries
  sharing one member (10^6 and 10^7 test files in 1.2 and 1.3 KB), under
  the daemon's size and 512 MiB: each scan ends with one infected file and
  a bounded number of detection events.
- With no count limit, zips whose 20,000 and 65,533 entries all name one
  deflated member of 64 and 192 MiB end within seconds at the engine's
  work bound, told unscannable, and the next scan is served.
- A cancel of a scan busy in a tar whose first member is the test file,
  then fifteen tar layers around 1 GiB of zeros: the scan ends cancelled, and
  the detection already found is told in one event with no action taken.
- A cancel of a scan busy in sixteen tar layers around 1 GiB of zeros
  (holes on disk; read in place, so within the engine's work bound, yet
  seconds of work in all, with a stop question at each layer) ends it, frees its worker (one scan worker):
  another machine's plain scan ends complete within seconds; the daemon's
  stop while the engine is busy in that file again exits 0.
- In a memory control group of 1 GiB, with the manual-scan pool at eight
  threads, eight copies of a 254-KB zip holding a 250-MiB member beside
  the test file: the scan ends complete with eight detections and the
  daemon alive (members that large are scanned from temporary files).
- In a memory control group of 512 MiB, with as many scan threads as
  copies: 32 fat jars (9,000 classes, scanned, then a jar of as many
  entries holding the test file: a listing held while the next is made) at
  32 threads, 16 zips of the test file and 60,000 entries (92-byte names)
  at 16 threads, 32 such zips of 27,000 entries at 32 threads: each scan
  ends complete with every copy found, the daemon alive, and the group's
  peak well under the limit; the daemon idle after the 16-thread scan
  holds at most twice what a one-thread daemon holds after the same scan.
  (The memory rows run the fat jars only, without a group, in the
  sanitizer build.)
- The spill folder (`tolvi/tmp`) on a full tmpfs and on one of 8 MiB:
  zips whose one member of 3, 5 and 60 MiB ends with the test file are all
  found (in memory), and the engine's temporary bytes keep to half of what
  was free.
- The spill folder on a full tmpfs and a zip of the test file beside a
  member above the engine's memory bound: the test file is found, the
  member is left unread for want of the engine's room, and the scan's end
  line says not complete (9003, reason 12), never 9002.
- In a memory control group of 512 MiB, one scan thread, a zip holding a
  zip of 250 MiB of stored zeros and the test file, action clean and
  action delete: the scan ends complete, the action done, the daemon
  alive, the file a sound archive without the test file.

The address-space and control-group rows skip in the sanitizer build, whose
shadow memory cannot live under such a limit.
"""

import os
import resource
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

import uuid
import zipfile

from e2e_support import manual_scan_vm_body
from test_config_store import global_body
from test_scan_truth import PASS, TEST_FILE, VM, ScanTruthCase
from wox_am_harness import wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "brenx", "tests"))
import make_nest  # noqa: E402

SANITIZED = os.environ.get("ZORB_E2E_LEAK_CHECK") == "1"
OTHER_VM = b"vm-costs-other"
STOPPED_VM = b"vm-costs-stopped"
MIB = 1 << 20
# Bounds of the rows' waits: far beyond what each needs, far below what the
# work it guards against would take (hours).
ENDS_WITHIN = 60
# A worker left free by a cancel serves the next scan within seconds, and a
# nest cut at the engine's bound ends within seconds (a million objects
# without it take minutes).
FREED_WITHIN = BOUNDED_WITHIN = 20
CANCEL = 6
UNSCANNED = "content not scanned (-74"
NOT_COMPLETE = rb"^9003\|.*vm scan terminated\(reason=12,"
# Detections one result keeps (scan control's list bound).
LISTED = 4096


CLEAN, DELETE = 4, 2  # the agent's action codes


def memory_hierarchy():
    """The directory under which a memory control group can be made, or None."""
    v1 = "/sys/fs/cgroup/memory"
    if os.path.isfile(os.path.join(v1, "cgroup.procs")) and os.access(v1, os.W_OK):
        return v1, "memory.limit_in_bytes"
    for v2 in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
        try:
            with open(os.path.join(v2, "cgroup.subtree_control")) as f:
                if "memory" in f.read().split() and os.access(v2, os.W_OK):
                    return v2, "memory.max"
        except OSError:
            pass
    return None


class MemoryLimit:
    """A memory control group of the test's own holding the daemon, as a
    service manager or a container runtime limits it; it goes at the test's
    end, its members moved back first."""

    def __init__(self, test, pid, limit):
        found = memory_hierarchy()
        if found is None or os.geteuid() != 0:
            test.skipTest("no memory control group can be made here (needs root and the memory controller)")
        self.root, knob = found
        self.dir = os.path.join(self.root, "wox_am_e2e_%s" % uuid.uuid4().hex[:12])
        os.mkdir(self.dir)
        test.addCleanup(self.remove)
        with open(os.path.join(self.dir, knob), "w") as f:
            f.write(str(limit))
        with open(os.path.join(self.dir, "cgroup.procs"), "w") as f:
            f.write(str(pid))

    def peak(self):
        """The most the group held at once since it was made."""
        for knob in ("memory.max_usage_in_bytes", "memory.peak"):
            try:
                with open(os.path.join(self.dir, knob)) as f:
                    return int(f.read())
            except OSError:
                pass
        raise AssertionError("the memory group tells no peak")

    def remove(self):
        try:
            with open(os.path.join(self.dir, "cgroup.procs")) as f:
                members = f.read().split()
        except OSError:
            members = []
        for pid in members:
            try:
                with open(os.path.join(self.root, "cgroup.procs"), "w") as f:
                    f.write(pid)
            except OSError:
                pass  # ended meanwhile
        try:
            os.rmdir(self.dir)
        except OSError:
            pass


def compressed(body, count=None):
    extra = b'scanCompressed="1"'
    if count is not None:
        extra += b' scanCompressedNumberOfFiles="%s"' % count.encode()
    return body.replace(b'scanAction="2"', b'scanAction="2" ' + extra, 1)


class ScanCosts(ScanTruthCase):
    def write(self, name, parts):
        root = self.scratch.path("tree-" + name)
        os.makedirs(root, exist_ok=True)
        path = os.path.join(root, name)
        make_nest.write(path, parts)
        return root, path

    def scan(self, c, seq, vm, root, count=None, action=PASS):
        self.assertEqual(c.ask(2, seq=seq, body=compressed(manual_scan_vm_body(root, action), count), vm=vm)[1], 0)
        self.assertEqual(c.ask(4, seq=seq + 1, vm=vm)[1], 0)

    def end(self, vm, within=ENDS_WITHIN):
        """The scan's end line; a daemon that ended meanwhile fails at once."""
        wait_until(lambda: self.end_lines(vm) or self.proc.poll() is not None, "the end line of " + vm.decode(), within)
        self.assertIsNone(self.proc.poll(), "the daemon ended during the scan of " + vm.decode())
        return self.end_lines(vm)[0]

    def limit_address_space(self, headroom):
        if SANITIZED:
            self.skipTest("the sanitizer's shadow memory cannot live under a lowered address space")
        with open("/proc/%d/statm" % self.proc.pid) as f:
            size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        limit = size + headroom
        resource.prlimit(self.proc.pid, resource.RLIMIT_AS, (limit, limit))

    def plain_scan_ends(self, c, seq, vm, within=ENDS_WITHIN):
        root = self.scratch.path("plain-" + vm.decode())
        os.makedirs(root, exist_ok=True)
        with open(os.path.join(root, "x.com"), "wb") as f:
            f.write(TEST_FILE)
        self.scan(c, seq, vm, root)
        line = self.end(vm, within)
        self.assertTrue(line.startswith(b"9002|"), line)
        self.assertEqual([int(n) for n in line.split(b"|")[5:7]], [1, 1], line)

    def test_deep_padded_layers_under_a_lowered_address_space_end_unscannable(self):
        self.use_hook(hold=0)
        root, _ = self.write("deep.zip", make_nest.padded(8, 200 * MIB))
        c = self.start_daemon()
        self.limit_address_space(512 * MIB)
        self.scan(c, 2, VM, root)
        line = self.end(VM)
        self.assertTrue(line.startswith(b"9002|"), line)
        self.assertEqual(int(line.split(b"|")[5]), 1, line)
        self.scratch.wait_log(UNSCANNED)
        self.plain_scan_ends(c, 4, OTHER_VM)
        self.stop()

    def test_a_large_listing_under_a_lowered_address_space_is_listed_and_its_scan_ends(self):
        self.use_hook(hold=0)
        root, _ = self.write("listing.zip", make_nest.listing(65534, 950, 2))
        c = self.start_daemon()
        self.limit_address_space(200 * 1000 * 1000)
        self.scan(c, 2, VM, root)
        line = self.end(VM)
        self.assertTrue(line.startswith(b"9002|"), line)
        # Listed within the bound, outside the heap: its members opened up
        # to the count limit.
        self.scratch.wait_log("content not scanned (-82")
        self.plain_scan_ends(c, 4, OTHER_VM)
        self.stop()

    def test_shared_entry_nests_without_a_count_limit_end_within_the_engines_bound(self):
        self.use_hook(hold=0)
        c = self.start_daemon()
        self.limit_address_space(512 * MIB)
        seq = 2
        for depth in (6, 7):
            vm = b"vm-shared-%d" % depth
            with self.subTest(depth=depth):
                root, _ = self.write("shared%d.zip" % depth, make_nest.shared(10, depth))
                self.scan(c, seq, vm, root, "-1")
                line = self.end(vm, BOUNDED_WITHIN)
                self.assertTrue(line.startswith(b"9002|"), line)
                self.assertEqual([int(n) for n in line.split(b"|")[5:7]], [1, 1], line)
                # Detections travel apart from the end line: the result's
                # list bound holds them, the rest are counted.
                wait_until(lambda: len(self.detections(vm)) >= LISTED, "the listed detections of " + vm.decode())
            seq += 2
        self.stop()
        # Every detection the daemon sent has come by its stop: none past
        # the list's bound came late.
        for depth in (6, 7):
            with self.subTest(depth=depth):
                self.assertEqual(len(self.detections(b"vm-shared-%d" % depth)), LISTED)

    def test_a_shared_entry_zip_without_a_count_limit_ends_unscannable_within_the_work_bound(self):
        self.use_hook(hold=0)
        c = self.start_daemon()
        seq = 2
        for count, member in ((20000, 64 * MIB), (65533, 192 * MIB)):
            vm = b"vm-wide-%d" % count
            with self.subTest(count=count):
                root, _ = self.write("wide%d.zip" % count, make_nest.wide(count, member))
                self.scan(c, seq, vm, root, "-1")
                line = self.end(vm, BOUNDED_WITHIN)
                self.assertTrue(line.startswith(b"9002|"), line)
            seq += 2
        self.scratch.wait_log(UNSCANNED)
        self.plain_scan_ends(c, seq, OTHER_VM)
        self.stop()

    def limit_memory(self, limit):
        if SANITIZED:
            self.skipTest("the sanitizer's shadow memory cannot live under a memory limit")
        MemoryLimit(self, self.proc.pid, limit)

    def set_threads(self, c, seq, threads):
        pool = ('<ScanLimitationSetting multiThreadScan="true" multiThreadScanCount="%d"/>'
                '</AmGlobalConfig>' % threads).encode()
        self.assertEqual(c.ask(1, seq=seq, body=global_body(nubra="false").replace(b"</AmGlobalConfig>", pool))[1], 0)

    def copies(self, name, parts, count):
        root = self.scratch.path("tree-" + name)
        os.makedirs(root, exist_ok=True)
        for i in range(count):
            make_nest.write(os.path.join(root, "copy%d.zip" % i), parts)
        return root

    def resident(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) << 10
        raise AssertionError("the daemon tells no resident size")

    def scan_copies(self, root, copies, threads, vm, count=None, limit=None):
        """A daemon with that many scan threads (in a memory group of limit
        bytes) scans the copies; every one is found, the daemon alive. The
        group's peak (None without one) and the idle daemon's resident
        size after; the daemon is stopped."""
        c = self.start_daemon()
        self.set_threads(c, 2, threads)
        group = MemoryLimit(self, self.proc.pid, limit) if limit is not None else None
        self.scan(c, 4, vm, root, count)
        line = self.end(vm)
        # Every copy scanned and found.
        self.assertEqual([int(n) for n in line.split(b"|")[5:7]], [copies, copies], line)
        outcome = group.peak() if group else None, self.resident()
        self.stop()
        return outcome

    def test_many_threads_over_large_listings_keep_to_the_engines_bound_in_a_512_mib_memory_group(self):
        self.use_hook(hold=0)
        idle = {}
        for kind, entries, name_bytes, copies, count in (("fat", 9000, 200, 32, "-1"),
                                                         ("crowded", 60000, 92, 16, None),
                                                         ("crowded", 27000, 92, 32, None)):
            if SANITIZED and kind == "crowded":
                continue  # only about memory, which is not the daemon's under the sanitizer
            with self.subTest(kind=kind, entries=entries, threads=copies):
                root = self.copies("%s%d" % (kind, entries), make_nest.BUILDERS[kind](entries, name_bytes), copies)
                peak, resident = self.scan_copies(root, copies, copies, b"vm-%s-%d" % (kind.encode(), entries),
                                                  count, None if SANITIZED else 512 * MIB)
                if not SANITIZED:
                    # The engine's bound (128 MiB), the daemon's own memory
                    # and its threads' beside it: well within the group.
                    self.assertLess(peak, 320 * MIB)
                if (kind, entries) == ("crowded", 60000):
                    idle[16] = resident
        if SANITIZED:
            return
        # The same copies with one thread: after 16 the idle daemon holds
        # not much more.
        _, idle[1] = self.scan_copies(self.scratch.path("tree-crowded60000"), 16, 1, b"vm-one-thread")
        self.assertLessEqual(idle[16], 2 * idle[1], idle)

    def spill_folder(self, size, fill):
        """A tmpfs of size bytes on the daemon's spill folder, filled with
        fill bytes of someone else's; it goes at the test's end."""
        spill = os.path.join(self.work, "tolvi", "tmp")
        os.makedirs(spill, exist_ok=True)
        if subprocess.call(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", spill]) != 0:
            self.skipTest("no tmpfs can be mounted here (needs root)")
        self.addCleanup(subprocess.call, ["umount", "-l", spill], stderr=subprocess.DEVNULL)
        if fill:
            try:
                with open(os.path.join(spill, "others"), "wb") as f:
                    while True:
                        f.write(bytes(1 << 20))
                        f.flush()
            except OSError:
                pass
        return spill

    def test_members_the_spill_folder_refuses_are_scanned_in_memory(self):
        self.use_hook(hold=0)
        root = self.scratch.path("tree-spill")
        os.makedirs(root)
        for mib in (3, 5, 60):
            make_nest.write(os.path.join(root, "m%d.zip" % mib), make_nest.stack("z", mib * MIB - len(TEST_FILE)))
        c = self.start_daemon()
        seq = 2
        for case, fill in (("full", True), ("8 MiB", False)):
            with self.subTest(spill=case):
                spill = self.spill_folder(8 * MIB, fill)
                st = os.statvfs(spill)
                free, used_before = st.f_bavail * st.f_frsize, (st.f_blocks - st.f_bfree) * st.f_frsize
                most = [0]

                def ended(vm):
                    st = os.statvfs(spill)
                    most[0] = max(most[0], (st.f_blocks - st.f_bfree) * st.f_frsize - used_before)
                    return self.end_lines(vm) or self.proc.poll() is not None

                vm = b"vm-spill-%d" % seq
                self.scan(c, seq, vm, root)
                wait_until(lambda: ended(vm), "the end line of " + vm.decode(), ENDS_WITHIN)
                line = self.end(vm)
                # Every member found.
                self.assertEqual([int(n) for n in line.split(b"|")[5:7]], [3, 3], line)
                # The engine's temporary bytes kept to a share of what was free.
                self.assertLessEqual(most[0], free // 2)
                self.assertEqual(sorted(os.listdir(spill)), ["others"] if fill else [])
                subprocess.call(["umount", "-l", spill], stderr=subprocess.DEVNULL)
            seq += 2
        self.stop()

    def test_a_member_the_engine_has_no_room_for_leaves_the_scan_not_complete(self):
        self.use_hook(hold=0)
        root, _ = self.write("headed.zip", make_nest.headed(129 * MIB))
        c = self.start_daemon()
        self.spill_folder(MIB, True)
        self.scan(c, 2, VM, root)
        line = self.end(VM)
        # Its test file found, its member above the engine's memory bound
        # (no disk to spill it to) unread: not complete.
        self.assertRegex(line, NOT_COMPLETE)
        wait_until(lambda: self.detections(VM), "the detection")
        self.stop()

    def test_eight_threads_in_a_1_gib_memory_group_find_eight_large_members(self):
        self.use_hook(hold=0)
        root = self.scratch.path("tree-big")
        os.makedirs(root, exist_ok=True)
        parts = make_nest.stack("z", 250 * MIB)
        for i in range(8):
            make_nest.write(os.path.join(root, "copy%d.zip" % i), parts)
        c = self.start_daemon()
        pool = ('<ScanLimitationSetting multiThreadScan="true" multiThreadScanCount="8"/>'
                '</AmGlobalConfig>').encode()
        self.assertEqual(c.ask(1, seq=2, body=global_body(nubra="false").replace(b"</AmGlobalConfig>", pool))[1], 0)
        self.limit_memory(1 << 30)
        self.scan(c, 4, VM, root)
        line = self.end(VM)
        self.assertTrue(line.startswith(b"9002|"), line)
        wait_until(lambda: len(set(self.detections(VM))) >= 8, "the eight detections")
        self.assertEqual(len(set(self.detections(VM))), 8)
        self.stop()

    def test_a_clean_or_delete_in_a_big_nested_zip_in_a_512_mib_memory_group(self):
        self.use_hook(hold=0)
        c = self.start_daemon()
        self.limit_memory(512 << 20)
        seq = 2
        for action in (CLEAN, DELETE):
            vm = b"vm-costs-action-%d" % action
            with self.subTest(action=action):
                root, path = self.write("backup%d.zip" % action, make_nest.cleanable(250 * MIB))
                self.scan(c, seq, vm, root, action=action)
                line = self.end(vm)
                self.assertTrue(line.startswith(b"9002|"), line)
                wait_until(lambda: self.detections(vm), "the detection of " + vm.decode())
                # What is left is a sound archive without the test file.
                if os.path.exists(path):
                    with zipfile.ZipFile(path) as z:
                        self.assertIsNone(z.testzip())
                        with z.open("inner.zip") as inner, open(path + ".inner", "wb") as out:
                            while True:
                                chunk = inner.read(1 << 20)
                                if not chunk:
                                    break
                                out.write(chunk)
                    with zipfile.ZipFile(path + ".inner") as z:
                        self.assertIsNone(z.testzip())
                        for name in z.namelist():
                            self.assertNotIn(TEST_FILE, z.read(name), name)
            seq += 2
        self.stop()

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def wait_busy(self, seconds=3):
        busy_from = self.cpu_seconds()
        wait_until(lambda: self.cpu_seconds() - busy_from >= seconds, "the engine to work on the file")

    def test_a_cancel_tells_the_detection_already_found_with_no_action_taken(self):
        self.use_hook(hold=0)
        # The test file first, then fifteen tar layers around 1 GiB of zeros
        # (holes on disk): found at once, then seconds of reading in place.
        nest = [make_nest.Zeros(1024 * MIB)]
        for _ in range(15):
            nest = make_nest.tar(b"in.tar", nest)
        root, path = self.write("headed.tar", make_nest.tar_of([(b"e.com", [TEST_FILE]), (b"in.tar", nest)]))
        c = self.start_daemon()
        self.scan(c, 2, VM, root, "-1")
        self.wait_busy(0.5)
        self.assertEqual(c.ask(CANCEL, seq=4, vm=VM)[1], 0)
        line = self.end(VM)
        self.assertTrue(line.startswith(b"9006|"), line)
        self.stop()
        # Every event the daemon sent has come by its stop: one, no more.
        found = [ElementTree.fromstring(e["body"]).attrib for e in self.am.snapshot() if e["code"] == 2]
        self.assertEqual(len(found), 1, found)
        event = found[0]
        self.assertEqual(event["infectedFilePath"], path + "(e.com)")
        # No action taken: neither action set, no action result.
        self.assertEqual([event[k] for k in ("scanAction1", "scanAction2", "scanResultAction1", "scanResultAction2")],
                         ["0", "0", "0", "0"], event)

    def test_a_cancel_reaches_the_file_in_the_engine_and_frees_its_worker(self):
        self.use_hook(hold=0)
        root, _ = self.write("deep.tar", make_nest.stack("t" * 16, 1024 * MIB))
        c = self.start_daemon()
        self.scan(c, 2, VM, root, "-1")
        # The engine busy in the file: seconds of work, many more left.
        busy_from = self.cpu_seconds()
        wait_until(lambda: self.cpu_seconds() - busy_from >= 0.5, "the engine to work on the file")
        cancelled = time.monotonic()
        self.assertEqual(c.ask(CANCEL, seq=4, vm=VM)[1], 0)
        line = self.end(VM)
        self.assertFalse(line.startswith(b"9002|"), line)
        # The one scan worker is free: another machine's scan ends within
        # seconds (a worker left in the file would hold it for hours).
        self.plain_scan_ends(c, 6, OTHER_VM, FREED_WITHIN)
        self.assertLess(time.monotonic() - cancelled, ENDS_WITHIN)
        self.scratch.wait_log("left unfinished: its task was stopped or the daemon stops")
        # The daemon's stop while the engine is busy in a file of that kind
        # again (a copy of its own): scan control's stop returns, and the
        # daemon exits 0 within its countdown.
        again, _ = self.write("again.tar", make_nest.stack("t" * 16, 1024 * MIB))
        self.scan(c, 8, STOPPED_VM, again, "-1")
        busy_from = self.cpu_seconds()
        wait_until(lambda: self.cpu_seconds() - busy_from >= 0.5, "the engine to work on the file again")
        self.stop()
