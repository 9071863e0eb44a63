#!/usr/bin/python3
"""A manual scan through the running staged wox_am against the engine run
alone (`brenxscan`) and against `clamscan -r`, all given the same
signatures: a tree of small files (read once first, so every tool scans
from the page cache). The daemon's CPU time is read from /proc around the
scan, from the request to the scan's end event on the agent's event socket,
which follows the last finding; the other tools' from wait4.

    bench/manual_scan_bench.py [--build build] [--small 10000] [--large 0] [--large-mb 8]
                               [--signatures 2000] [--runs 5] [--count-allocations] [--callgrind]

Prints, per file, the daemon's CPU time, the engine's own marginal CPU time
(brenxscan over every file less brenxscan over one for each run it took:
its start-up taken out; the files go in batches that fit on a command line)
and clamscan's, and the ratios, each the median of the runs paired run by
run, and the load average before and after. With --count-allocations the
daemon runs with build/lib/libbench_alloc_count.so preloaded and the heap
allocations it makes per file are printed too. With --callgrind the daemon
runs under `valgrind --tool=callgrind` instead and only its user-space
instructions per scan are counted (one scan to warm it, then --runs scans,
each between a zeroing and a dump of the counts; no other tool runs): a
figure the machine's load does not change. Run it alone: the daemon
keeps its pid file at a fixed place of the staged tree. Everything is written to a scratch directory, removed at the
end.
"""

import argparse
import hashlib
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEST_FILE = (r"X5O!P%@AP[4\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*").encode()
# The engine's demo signature; ClamAV refuses the one-byte tail after the
# range of its short form, so it gets the signature without it.
NDB_TEST = "Eicar_test_file:0:0:58354f21??2540\n"
PATTERN = "brx$vpn.001"
VM = b"vm-bench"
FINDINGS = 3
TICK = os.sysconf("SC_CLK_TCK")


def make_tree(tree, small, large, large_mb, seed=7):
    rnd = random.Random(seed)
    for i in range(small):
        d = os.path.join(tree, "d%03d" % (i % 100))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%05d.txt" % i), "wb") as f:
            f.write(rnd.randbytes(rnd.randint(200, 4000)))
    block = rnd.randbytes(1 << 20)
    for i in range(large):
        with open(os.path.join(tree, "large%02d.bin" % i), "wb") as f:
            for _ in range(large_mb):
                f.write(block)


def signatures(count, seed=11):
    """count literals of 20 to 200 letters and digits."""
    rnd = random.Random(seed)
    alphabet = b"abcdefghijklmnopqrstuvwxyz0123456789"
    return [bytes(rnd.choice(alphabet) for _ in range(rnd.randint(20, 200))) for _ in range(count)]


def write_patterns(pattern_dir, ndb, literals):
    """The engine's demo pattern file with the literals added, sealed as the
    engine checks it, and the same set as a ClamAV database."""
    lines = ["BRENX-PATTERN 1", "family brx$vpn.", "version 100100", "type 2 25 Test_Virus", "type 2 25 Virus",
             "type 2 25 Trojan", "type 25 25 Joke", "sig Eicar_test_file 0 0 clean " + TEST_FILE.hex()]
    lines += ["sig Bench_%d 0 0 clean %s" % (i, lit.hex()) for i, lit in enumerate(literals)]
    body = ("\n".join(lines) + "\n").encode()
    os.makedirs(pattern_dir, exist_ok=True)
    with open(os.path.join(pattern_dir, PATTERN), "wb") as f:
        f.write(body + b"checksum " + hashlib.sha256(body).hexdigest().encode() + b"\n")
    with open(ndb, "w") as f:
        f.write(NDB_TEST)
        for i, lit in enumerate(literals):
            f.write("Bench.Lit%d:0:*:%s\n" % (i, lit.hex()))


def plant(tree):
    paths = [os.path.join(tree, "d%03d" % n, "found.com") for n in (5, 50, 99)][:FINDINGS]
    for p in paths:
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(TEST_FILE)
    return paths


def all_files(tree):
    out = []
    for base, _, files in os.walk(tree):
        out.extend(os.path.join(base, name) for name in files)
    return sorted(out)


def warm(tree):
    for path in all_files(tree):
        with open(path, "rb") as f:
            while f.read(1 << 20):
                pass


def process_cpu(pid):
    """User + system seconds of pid and its descendants (exited threads
    included: the kernel keeps them in the thread group's counts)."""
    total = 0.0
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / TICK
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            for child in f.read().split():
                total += process_cpu(int(child))
    except OSError:
        pass
    return total


def run_cpu(argv):
    """Runs argv; returns (exit status, stdout, CPU seconds)."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.read()
    proc.stdout.close()
    _, status, usage = os.wait4(proc.pid, 0)
    return os.waitstatus_to_exitcode(status), out, usage.ru_utime + usage.ru_stime


def argument_batches(fixed, paths):
    """paths split into lists that each fit on one command line after fixed
    (half the system's limit, less the environment, is left for them)."""
    room = os.sysconf("SC_ARG_MAX") // 2 - sum(len(k) + len(v) + 2 for k, v in os.environ.items())
    room -= sum(len(a) + 1 + 8 for a in fixed)
    batch, used = [], 0
    for path in paths:
        size = len(os.fsencode(path)) + 1 + 8  # the text, its end and its pointer
        if batch and used + size > room:
            yield batch
            batch, used = [], 0
        batch.append(path)
        used += size
    if batch:
        yield batch


def engine_marginal_cpu(brenxscan, patterns, files):
    """brenxscan's CPU for every file, its start-up taken out: the files go
    in as many runs as the command line needs, and each run's start-up is
    taken as that of a run over one file."""
    fixed = [brenxscan, "-p", patterns]
    whole, found, runs = 0.0, 0, 0
    for batch in argument_batches(fixed, files):
        rc, text, cpu = run_cpu(fixed + batch)
        if rc not in (0, 1):
            raise SystemExit("brenxscan failed (%d)" % rc)
        whole += cpu
        found += text.count(b"Eicar_test_file")
        runs += 1
    if found != FINDINGS:
        raise SystemExit("brenxscan found %d of the %d planted files" % (found, FINDINGS))
    rc, _, one = run_cpu(fixed + [files[0]])
    if rc not in (0, 1):
        raise SystemExit("brenxscan failed on one file (%d)" % rc)
    return max(whole - runs * one, 1e-6)


def median_ratio(label, num, den):
    q = sorted(a / b for a, b in zip(num, den) if b > 0)
    if not q:
        raise SystemExit("no ratio for " + label)
    print("ratio %s = %.2f (median of %d, %.2f-%.2f)" % (label, statistics.median(q), len(q), q[0], q[-1]))


def stage_environment(build):
    """The staged daemon's locations, for the e2e helpers this script uses."""
    stage = os.path.join(build, "stage")
    os.environ.setdefault("WOX_AM", os.path.join(stage, "opt/wox_agent/wox_am"))
    os.environ.setdefault("WOX_AM_WORK_DIR", os.path.join(stage, "var/opt/wox_agent/am/"))
    os.environ.setdefault("ZORB_CONTENT_CRYPT", os.path.join(build, "bin/zorb_content_crypt"))
    os.environ.setdefault("WOX_AM_MAPPING_XML", os.path.join(ROOT, "core/feature/feature_set_mapping.xml"))
    sys.path.insert(0, os.path.join(ROOT, "tests/e2e"))


class ScanDaemon:
    """The staged wox_am in scratch/work with the patterns of patterns_dir,
    configured to scan tree manually, with the agent's event socket listened
    to. prefix: a command the daemon is started under (such as nice)."""

    def __init__(self, scratch, tree, patterns_dir, prefix=(), env=None):
        from test_agent_events import Listener

        class IdleListener(Listener):
            """Waits on the daemon's connection for as long as it stays
            idle: between scans the reference tools run, over a large tree
            longer than the test harness's patience, which would end the
            listener and lose every later scan's events."""

            def serve(self, conn, connection):
                conn.settimeout(None)  # close() shuts the connection down
                super().serve(conn, connection)

        from test_cmd_socket import Client
        from test_config_store import VERSION_FILE, global_body
        from test_manual_scan import vm_body
        self.Client = Client
        self.version_file = VERSION_FILE
        with open(VERSION_FILE, "rb") as f:
            self.version = f.read()
        self.proc = self.listener = None
        try:
            self.work = os.path.join(scratch, "work")
            os.makedirs(self.work, exist_ok=True)
            shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], "feature_set_mapping.cfg"), self.work)
            shutil.copy(os.path.join(patterns_dir, PATTERN), self.work)
            self.listener = IdleListener(os.path.join(scratch, "event_socket_am"), "am")
            with open(os.path.join(scratch, "stdout.txt"), "wb") as out:
                self.proc = subprocess.Popen(list(prefix) + [os.environ["WOX_AM"], "-n", "-d", self.work,
                                                             "-g", scratch],
                                             stdout=out, stderr=subprocess.STDOUT, env=env)
            self.sock = os.path.join(self.work, "am_cmd_socket")
            deadline = time.time() + 60
            while True:
                try:
                    Client(self.sock).close()
                    break
                except OSError:
                    if time.time() > deadline or self.proc.poll() is not None:
                        raise SystemExit("wox_am did not come up")
                    time.sleep(0.05)
            # Cloud reputation off: a request to scan is refused while it is
            # on without a cloud client to answer.
            if self.ask(1, global_body(nubra="false")) != 0 or self.ask(2, vm_body(tree), VM) != 0:
                raise SystemExit("the configurations were not stored")
        except BaseException:
            self.close()
            raise

    def ask(self, code, body=b"", vm=b"0000-0000-0000"):
        # One connection per request: the server drops idle ones.
        client = self.Client(self.sock)
        try:
            return client.ask(code, body=body, vm=vm)[1]
        finally:
            client.close()

    def scan_ends(self):
        return [e for e in self.listener.snapshot() if e["code"] == 1 and e["body"].startswith(b"9002|")]

    def scan(self, started=None):
        """One manual scan: (wall seconds, daemon CPU seconds); started(pid)
        runs right after the request is answered."""
        before, ends = len(self.listener.snapshot()), len(self.scan_ends())
        cpu0 = process_cpu(self.proc.pid)
        t0 = time.perf_counter()
        if self.ask(4, vm=VM) != 0:
            raise SystemExit("the scan did not start")
        if started is not None:
            started(self.proc.pid)
        deadline = time.time() + 600
        while len(self.scan_ends()) <= ends:
            if time.time() > deadline or self.proc.poll() is not None:
                raise SystemExit("the scan did not end")
            time.sleep(0.002)
        wall, cpu = time.perf_counter() - t0, process_cpu(self.proc.pid) - cpu0
        found = sum(1 for e in self.listener.snapshot()[before:] if e["code"] == 2)
        if found != FINDINGS:
            raise SystemExit("wox_am reported %d findings, not %d" % (found, FINDINGS))
        return wall, cpu

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.listener is not None:
            self.listener.close()
        with open(self.version_file, "wb") as f:
            f.write(self.version)


def callgrind_scans(daemon, tree, n, runs, scratch):
    """Prints the daemon's instructions of each scan after a first one
    that warms it."""
    plant(tree)
    daemon.scan()
    counts = []
    for run in range(runs):
        plant(tree)
        warm(tree)
        subprocess.run(["callgrind_control", "-z", str(daemon.proc.pid)], check=True, capture_output=True)
        daemon.scan()
        before = set(os.listdir(scratch))
        subprocess.run(["callgrind_control", "-d", str(daemon.proc.pid)], check=True, capture_output=True)
        dumps = sorted(set(os.listdir(scratch)) - before)
        total = 0
        for name in dumps:
            if not name.startswith("callgrind."):
                continue
            with open(os.path.join(scratch, name)) as f:
                for line in f:
                    if line.startswith("summary:") or line.startswith("totals:"):
                        total = max(total, int(line.split()[1]))
        counts.append(total)
        print("scan %d: %.2f M instructions, %.0f per file" % (run + 2, total / 1e6, total / n))
    print("tree: %d files; median %.2f M instructions per scan" % (n, statistics.median(counts) / 1e6))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--small", type=int, default=10000)
    ap.add_argument("--large", type=int, default=0)
    ap.add_argument("--large-mb", type=int, default=8)
    ap.add_argument("--signatures", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--count-allocations", action="store_true")
    ap.add_argument("--callgrind", action="store_true")
    ap.add_argument("--alloc-preload", default=None,
                    help="the counting library (default: <build>/lib/libbench_alloc_count.so)")
    args = ap.parse_args()
    load_before = os.getloadavg()
    stage_environment(args.build)
    brenxscan = os.path.join(args.build, "bin/brenxscan")

    scratch = tempfile.mkdtemp(prefix="manual_scan_bench.")
    daemon = None
    try:
        tree = os.path.join(scratch, "tree")
        make_tree(tree, args.small, args.large, args.large_mb)
        plant(tree)
        files = all_files(tree)
        ndb = os.path.join(scratch, "sigs.ndb")
        patterns = os.path.join(scratch, "patterns")
        write_patterns(patterns, ndb, signatures(args.signatures))
        env = dict(os.environ)
        count_file = os.path.join(scratch, "allocations")
        if args.count_allocations:
            env["LD_PRELOAD"] = args.alloc_preload or os.path.join(args.build, "lib/libbench_alloc_count.so")
            env["BENCH_ALLOC_COUNT_FILE"] = count_file
        if args.callgrind:
            daemon = ScanDaemon(scratch, tree, patterns, env=env,
                                prefix=["valgrind", "--tool=callgrind", "--collect-atstart=yes",
                                        "--callgrind-out-file=" + os.path.join(scratch, "callgrind.%p")])
            callgrind_scans(daemon, tree, len(files), args.runs, scratch)
            return
        daemon = ScanDaemon(scratch, tree, patterns, env=env)

        def allocations():
            with open(count_file, "rb") as f:
                return int.from_bytes(f.read(8), "little")

        daemon_cpu, daemon_wall, engine_cpu, clam_cpu, clam_start, daemon_allocs = [], [], [], [], [], []
        for run in range(args.runs):
            plant(tree)
            warm(tree)
            allocs0 = allocations() if args.count_allocations else 0
            wall, cpu = daemon.scan()
            daemon_wall.append(wall)
            daemon_cpu.append(cpu)
            if args.count_allocations:
                daemon_allocs.append(allocations() - allocs0)

            plant(tree)
            warm(tree)
            engine_cpu.append(engine_marginal_cpu(brenxscan, patterns, files))

            rc, text, whole = run_cpu(["clamscan", "-r", "--no-summary", "--infected", "-d", ndb, tree])
            if rc != 1 or text.count(b"FOUND") != FINDINGS:
                raise SystemExit("clamscan did not find the planted files: %r" % text[-2000:])
            rc, _, one = run_cpu(["clamscan", "--no-summary", "--infected", "-d", ndb, files[0]])
            clam_cpu.append(whole)
            clam_start.append(max(whole - one, 1e-6))

        n = len(files)
        print("tree: %d files (%d small, %d of %d MiB, %d test files); %d signatures" %
              (n, args.small, args.large, args.large_mb, FINDINGS, args.signatures))
        for name, cpu in (("wox_am", daemon_cpu), ("brenxscan (start-up out)", engine_cpu),
                          ("clamscan -r", clam_cpu), ("clamscan (start-up out)", clam_start)):
            m = statistics.median(cpu)
            print("%-25s cpu %.3f s  %.1f us/file (median of %d)" % (name, m, m / n * 1e6, len(cpu)))
        print("wox_am wall %.3f s (median of %d)  %.0f files/s" %
              (statistics.median(daemon_wall), len(daemon_wall), n / statistics.median(daemon_wall)))
        if daemon_allocs:
            print("wox_am heap allocations %.1f per file (median of %d)" %
                  (statistics.median(daemon_allocs) / n, len(daemon_allocs)))
        median_ratio("wox_am/engine cpu per file", daemon_cpu, engine_cpu)
        median_ratio("wox_am/clamscan cpu", daemon_cpu, clam_cpu)
        median_ratio("wox_am/clamscan cpu (clamscan's start-up out)", daemon_cpu, clam_start)
        print("load average %.2f before, %.2f after (%d CPUs)" % (load_before[0], os.getloadavg()[0],
                                                                 os.cpu_count()))
    finally:
        if daemon is not None:
            daemon.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
