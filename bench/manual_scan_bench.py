#!/usr/bin/python3
"""A manual scan through the running staged wox_am against `clamscan -r`
given the same signature as an .ndb database: a tree of small files and a
few large ones (read once first, so both scan from the page cache), timed
from the scan request to the end of the scan that reports the last finding.
Prints files per second of each and the ratio of their wall times.

    bench/manual_scan_bench.py [--build build] [--small 10000] [--large 20] [--large-mb 8] [--runs 3]

Run it alone: the daemon keeps its pid file at a fixed place of the staged
tree. Everything is written to a scratch directory, removed at the end.
"""

import argparse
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
# The engine's demo pattern signature ("58354f21 ?? 2540 {0-4} 41") in
# ClamAV's extended format; ClamAV refuses the one-byte tail after the
# range, so it gets the signature without it.
NDB = "Eicar_test_file:0:0:58354f21??2540\n"
VM = b"vm-bench"
FINDINGS = 3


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


def plant(tree):
    paths = [os.path.join(tree, "d%03d" % n, "found.com") for n in (5, 50, 99)][:FINDINGS]
    for p in paths:
        with open(p, "wb") as f:
            f.write(TEST_FILE)
    return paths


def warm(tree):
    for base, _, files in os.walk(tree):
        for name in files:
            with open(os.path.join(base, name), "rb") as f:
                while f.read(1 << 20):
                    pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--small", type=int, default=10000)
    ap.add_argument("--large", type=int, default=20)
    ap.add_argument("--large-mb", type=int, default=8)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    stage = os.path.join(args.build, "stage")
    os.environ.setdefault("WOX_AM", os.path.join(stage, "opt/wox_agent/wox_am"))
    os.environ.setdefault("WOX_AM_WORK_DIR", os.path.join(stage, "var/opt/wox_agent/am/"))
    os.environ.setdefault("ZORB_CONTENT_CRYPT", os.path.join(args.build, "bin/zorb_content_crypt"))
    os.environ.setdefault("WOX_AM_MAPPING_XML", os.path.join(ROOT, "core/feature/feature_set_mapping.xml"))
    sys.path.insert(0, os.path.join(ROOT, "tests/e2e"))
    from test_agent_events import Listener
    from test_cmd_socket import Client
    from test_config_store import VERSION_FILE, global_body
    from test_manual_scan import PATTERN, vm_body

    scratch = tempfile.mkdtemp(prefix="manual_scan_bench.")
    work = os.path.join(scratch, "work")
    os.mkdir(work)
    with open(VERSION_FILE, "rb") as f:
        version = f.read()
    proc = None
    listener = None
    try:
        tree = os.path.join(scratch, "tree")
        make_tree(tree, args.small, args.large, args.large_mb)
        files = args.small + args.large + FINDINGS
        ndb = os.path.join(scratch, "sigs.ndb")
        with open(ndb, "w") as f:
            f.write(NDB)
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], "feature_set_mapping.cfg"), work)
        shutil.copy(os.path.join(os.environ["WOX_AM_WORK_DIR"], PATTERN), work)
        listener = Listener(os.path.join(scratch, "event_socket_am"), "am")
        out = open(os.path.join(scratch, "stdout.txt"), "wb")
        proc = subprocess.Popen([os.environ["WOX_AM"], "-n", "-d", work, "-g", scratch], stdout=out,
                                stderr=subprocess.STDOUT)
        sock = os.path.join(work, "am_cmd_socket")
        deadline = time.time() + 60
        while True:
            try:
                Client(sock).close()
                break
            except OSError:
                if time.time() > deadline or proc.poll() is not None:
                    raise SystemExit("wox_am did not come up")
                time.sleep(0.05)

        def ask(code, body=b"", vm=b"0000-0000-0000"):
            # One connection per request: the server drops idle ones.
            client = Client(sock)
            try:
                return client.ask(code, body=body, vm=vm)[1]
            finally:
                client.close()
        if ask(1, global_body()) != 0 or ask(2, vm_body(tree), VM) != 0:
            raise SystemExit("the configurations were not stored")

        ours, theirs = [], []
        for run in range(args.runs):
            plant(tree)
            warm(tree)
            before = len(listener.snapshot())
            t0 = time.perf_counter()
            if ask(4, vm=VM) != 0:
                raise SystemExit("the scan did not start")
            while not any(e["code"] == 1 and e["body"].startswith(b"9002|") for e in listener.snapshot()[before:]):
                time.sleep(0.002)
            ours.append(time.perf_counter() - t0)
            found = sum(1 for e in listener.snapshot()[before:] if e["code"] == 2)
            if found != FINDINGS:
                raise SystemExit("wox_am reported %d findings, not %d" % (found, FINDINGS))

            plant(tree)
            warm(tree)
            t0 = time.perf_counter()
            r = subprocess.run(["clamscan", "-r", "--no-summary", "--infected", "-d", ndb, tree],
                               capture_output=True, text=True)
            theirs.append(time.perf_counter() - t0)
            if r.returncode != 1 or r.stdout.count("FOUND") != FINDINGS:
                raise SystemExit("clamscan did not find the planted files: %s %s" % (r.stdout, r.stderr))
        print("tree: %d small files, %d of %d MiB, %d test files" % (args.small, args.large, args.large_mb, FINDINGS))
        for name, times in (("wox_am", ours), ("clamscan -r", theirs)):
            m = statistics.median(times)
            print("%-12s wall %.3f s (median of %d)  %.0f files/s" % (name, m, len(times), files / m))
        ratios = sorted(a / b for a, b in zip(ours, theirs))
        print("ratio wox_am/clamscan = %.2f (median of %d, %.2f-%.2f)" %
              (statistics.median(ratios), len(ratios), ratios[0], ratios[-1]))
    finally:
        if proc is not None and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if listener is not None:
            listener.close()
        with open(VERSION_FILE, "wb") as f:
            f.write(version)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
