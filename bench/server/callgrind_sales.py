#!/usr/bin/env python3
"""Instructions pravine executes per sale, per thread, under callgrind.

Runs pravine_sales twice with pravine under valgrind --tool=callgrind
(PRAVINE_TEST_WRAPPER), with few and with more sales after the same warm-up,
and divides the difference of each thread's instruction count by the
difference of the sales: start-up, warm-up and shutdown drop out. Instruction
counts do not move with the machine's load, so two builds can be compared on
a busy machine where CPU times cannot (bench/README.md).

    bench/server/callgrind_sales.py BUILD_DIR [--few N] [--more N] [--pravine PATH] [--keep DIR] -- [pravine_sales options]

for example

    bench/server/callgrind_sales.py build/release --few 3 --more 13 -- --rba
    bench/server/callgrind_sales.py build/release --few 100 --more 600 -- --devices 1 --memory-sales 0

Threads are named by their order of creation: 1 is the main (dialog)
thread; the event loop is the busiest of the others.
"""
import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile


PRAVINE = None


def run(build, sales, extra, outdir):
    out = os.path.join(outdir, "cg.%d" % sales)
    env = dict(os.environ)
    if PRAVINE:
        env["PRAVINE_TEST_BIN"] = PRAVINE
    env["PRAVINE_TEST_WRAPPER"] = ("valgrind --tool=callgrind --separate-threads=yes "
                                   "--callgrind-out-file=%s" % out)
    cmd = [os.path.join(build, "bench/server/pravine_sales"), "--sales", str(sales)] + extra
    r = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stdout)
        sys.exit("pravine_sales failed with %d sales" % sales)
    counts = {}
    for f in glob.glob(out + "-*"):
        thread = int(f.rsplit("-", 1)[1])
        with open(f) as fh:
            for line in fh:
                m = re.match(r"^(summary|totals):\s+(\d+)", line)
                if m:
                    counts[thread] = int(m.group(2))
                    break
        counts[thread] = counts.get(thread, 0) - startup_only(f)
    return counts


# The server's TLS key made at its first start: a search for primes whose
# cost varies from run to run by more than many sales cost.
STARTUP_ONLY = ("EVP_PKEY_Q_keygen",)


def startup_only(path):
    r = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", path],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    total = 0
    for line in r.stdout.splitlines():
        m = re.match(r"^\s*([\d,]+)\s.*:(\S+)\s", line)
        if m and m.group(2) in STARTUP_ONLY:
            total += int(m.group(1).replace(",", ""))
    return total


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build")
    p.add_argument("--few", type=int, default=3)
    p.add_argument("--more", type=int, default=13)
    p.add_argument("--pravine", help="another build's pravine to measure (PRAVINE_TEST_BIN)")
    p.add_argument("--keep", help="directory for the callgrind files (kept for callgrind_annotate)")
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:
        extra = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    a = p.parse_args(argv)
    a.extra = extra
    global PRAVINE
    PRAVINE = a.pravine
    outdir = a.keep or tempfile.mkdtemp(prefix="callgrind_sales_")
    os.makedirs(outdir, exist_ok=True)
    few = run(a.build, a.few, a.extra, outdir)
    more = run(a.build, a.more, a.extra, outdir)
    sales = a.more - a.few
    total = 0
    for t in sorted(set(few) | set(more)):
        d = more.get(t, 0) - few.get(t, 0)
        total += d
        if abs(d) >= sales * 1000:
            print("thread %d: %.0f instructions per sale" % (t, d / sales))
    print("pravine: %.0f instructions per sale (%d sales differenced)" % (total / sales, sales))
    if a.keep:
        print("callgrind files in %s" % outdir)


if __name__ == "__main__":
    main()
