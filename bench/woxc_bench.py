#!/usr/bin/python3
"""woxc over a generated rule document of payload patterns, against
`xmllint --stream` reading the same file: wall time, CPU time and peak
memory (the child's maximum resident set) of each, and their ratios.

    bench/woxc_bench.py [--woxc build/bin/woxc] [--patterns 25000] [--runs 3]

The document holds one connection type and filters of 100 pattern rules
each; every rule has a literal pattern of 4 to 12 letters and digits and a
one-line program. Written to a scratch directory, removed at the end.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

RULES_PER_FILTER = 100


def document(patterns, seed):
    rnd = random.Random(seed)
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789"
    seen = set()
    words = []
    while len(words) < patterns:
        w = "".join(rnd.choice(alphabet) for _ in range(rnd.randint(4, 12)))
        if w.lower() not in seen:
            seen.add(w.lower())
            words.append(w)
    out = ['<fset>\n<SystemSetting name="agentPort" value="4118"/>\n',
           '<conType ctype="5" port="80" tcp="1" name="web"/>\n']
    for f in range(0, patterns, RULES_PER_FILTER):
        out.append('<filter ctype="5" name="f%d" id="%d">\n' % (f // RULES_PER_FILTER, f // RULES_PER_FILTER + 1))
        for w in words[f:f + RULES_PER_FILTER]:
            out.append('<rule pat="%s">eq r1 1</rule>\n' % w)
        out.append('</filter>\n')
    out.append('</fset>\n')
    return "".join(out)


def measure(argv, cwd):
    """Runs argv; returns (wall seconds, peak resident KiB, CPU seconds)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("%s failed (%d): %s" % (argv[0], proc.returncode, err[-2000:]))
    return elapsed, usage.ru_maxrss, usage.ru_utime + usage.ru_stime


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--woxc", default=os.path.join(here, "..", "build", "bin", "woxc"))
    ap.add_argument("--xmllint", default=shutil.which("xmllint") or "/usr/bin/xmllint")
    ap.add_argument("--patterns", type=int, default=25000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    scratch = tempfile.mkdtemp(prefix="woxc_bench.")
    try:
        doc = os.path.join(scratch, "rules.xml")
        with open(doc, "w") as f:
            f.write(document(args.patterns, 1))
        size = os.path.getsize(doc)
        print("document: %d patterns, %d bytes" % (args.patterns, size))
        ours, ref = [], []
        for _ in range(args.runs):
            ours.append(measure([os.path.abspath(args.woxc), "-r", "-o", "rules.kxf", "-c", "rules.xml"], scratch))
            ref.append(measure([args.xmllint, "--stream", "--noout", "rules.xml"], scratch))
        blob = os.path.getsize(os.path.join(scratch, "rules.kxf"))
        for name, runs in (("woxc", ours), ("xmllint --stream", ref)):
            print("%-17s wall %.3f s  cpu %.3f s (medians of %d)  peak rss %d KiB" %
                  (name, statistics.median(r[0] for r in runs), statistics.median(r[2] for r in runs), len(runs),
                   max(r[1] for r in runs)))
        print("blob: %d bytes (woxc's wall time includes writing and syncing it)" % blob)
        for label, k in (("wall time", 0), ("cpu time", 2), ("peak rss", 1)):
            q = sorted(o[k] / r[k] for o, r in zip(ours, ref) if r[k] > 0)
            if q:
                print("ratio woxc/xmllint %s = %.2f (median of %d, %.2f-%.2f)" %
                      (label, statistics.median(q), len(q), q[0], q[-1]))
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
