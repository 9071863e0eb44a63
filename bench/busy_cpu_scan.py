#!/usr/bin/python3
"""A manual scan through the staged wox_am while a busy loop of another
process runs on the CPU the scan's walk keeps to, against the same scan
without the loop: the wall time of both and their ratio, with the daemon at
nice 0 and under nice 10 (the loop always at nice 0).

    bench/busy_cpu_scan.py [--build build] [--small 10000] [--signatures 2000] [--runs 5] [--nice 0,10]

The tree, the signatures and the daemon's set-up are those of
manual_scan_bench.py. The loop (a shell `while :`) is started once and kept
stopped between scans; in each loaded scan, as soon as a thread of the
daemon keeps to one CPU (the walk, found by polling /proc), the loop is put
on that CPU and let run until the scan's end event. Quiet and loaded scans
alternate, and each ratio is the median of the loaded / quiet pairs. Run it
alone: the daemon keeps its pid file at a fixed place of the staged tree.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

import manual_scan_bench as msb


def walk_cpu(pid, deadline_s=5.0):
    """The one CPU a thread of pid keeps to, polled for up to deadline_s;
    None when no thread keeps to one."""
    from test_manual_scan import threads_cpus
    end = time.time() + deadline_s
    while time.time() < end:
        for cpus in threads_cpus(pid).values():
            if len(cpus) == 1:
                return next(iter(cpus))
        time.sleep(0.001)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(msb.ROOT, "build"))
    ap.add_argument("--small", type=int, default=10000)
    ap.add_argument("--signatures", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--nice", default="0,10", help="the daemon's nice values, one daemon each")
    args = ap.parse_args()
    load_before = os.getloadavg()
    msb.stage_environment(args.build)
    scratch = tempfile.mkdtemp(prefix="busy_cpu_scan.")
    loop = subprocess.Popen(["sh", "-c", "while :; do :; done"])
    os.kill(loop.pid, signal.SIGSTOP)
    try:
        tree = os.path.join(scratch, "tree")
        msb.make_tree(tree, args.small, 0, 0)
        msb.plant(tree)
        patterns = os.path.join(scratch, "patterns")
        msb.write_patterns(patterns, os.path.join(scratch, "sigs.ndb"), msb.signatures(args.signatures))
        n = len(msb.all_files(tree))
        print("tree: %d files; %d signatures; %d CPUs" % (n, args.signatures, os.cpu_count()))
        for nice in (int(v) for v in args.nice.split(",")):
            run_dir = os.path.join(scratch, "nice%d" % nice)
            os.mkdir(run_dir)
            daemon = msb.ScanDaemon(run_dir, tree, patterns, prefix=["nice", "-n", str(nice)])
            quiet, loaded, found = [], [], 0
            try:
                def busy(pid):
                    nonlocal found
                    cpu = walk_cpu(pid)
                    if cpu is not None:
                        found += 1
                        os.sched_setaffinity(loop.pid, {cpu})
                        os.kill(loop.pid, signal.SIGCONT)

                for _ in range(args.runs):
                    msb.plant(tree)
                    msb.warm(tree)
                    quiet.append(daemon.scan()[0])
                    msb.plant(tree)
                    msb.warm(tree)
                    try:
                        loaded.append(daemon.scan(started=busy)[0])
                    finally:
                        os.kill(loop.pid, signal.SIGSTOP)
            finally:
                daemon.close()
            print("nice %d: quiet scan %.3f s, with the loop on the walk's CPU %.3f s (medians of %d; "
                  "the walk's CPU found in %d of %d)" %
                  (nice, statistics.median(quiet), statistics.median(loaded), len(quiet), found, len(loaded)))
            msb.median_ratio("loaded/quiet wall, daemon at nice %d" % nice, loaded, quiet)
        print("load average %.2f before, %.2f after" % (load_before[0], os.getloadavg()[0]))
    finally:
        loop.kill()
        loop.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
