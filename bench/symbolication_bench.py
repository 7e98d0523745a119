#!/usr/bin/env python3
"""Time of the collector's crash analysis per dump, beside LLDB 16 on the same dumps.

  bench/symbolication_bench.py [BUILD_DIR] [--repeat N]

Uses the dumps and binaries the crash_symbolication test left under
BUILD_DIR/tests/crash/symbolication (run `ctest -R crash_symbolication` first). For each dump:
the collector's whole analysis (validation, walk, names from addr2line) once cold and N times with
the symbol store warm, and LLDB 16 (`lldb-16 --batch ... bt`, one process per run, as a server would have to
run it) N times. Prints mean, median, p95 and max per dump and over all. Figures only.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "collector"))

import collector_crash_analysis  # noqa: E402
from collector_crashes import CrashService  # noqa: E402
from collector_store import SqliteStore as Store  # noqa: E402


def figures(samples):
    ordered = sorted(samples)
    p95 = ordered[min(len(ordered) - 1, int(round(0.95 * (len(ordered) - 1))))]
    return "mean %7.1f  median %7.1f  p95 %7.1f  max %7.1f ms" % (
        1000 * statistics.mean(ordered), 1000 * statistics.median(ordered), 1000 * p95, 1000 * ordered[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build", nargs="?", default=os.path.join(ROOT, "build", "default"))
    p.add_argument("--repeat", type=int, default=10)
    args = p.parse_args()
    runs = os.path.join(args.build, "tests", "crash", "symbolication", "runs")
    if not os.path.isdir(runs):
        sys.exit("no dumps under %s: run ctest -R crash_symbolication first" % runs)
    lldb = shutil.which("lldb-16")
    ours_all, lldb_all = [], []
    work = os.path.join(args.build, "bench-symbolication")
    shutil.rmtree(work, ignore_errors=True)
    store = Store(work)
    service = CrashService(store)
    print("%-26s %-6s %s" % ("dump", "who", "time per dump (%d runs)" % args.repeat))
    for kind in sorted(os.listdir(runs)):
        bin_dir = os.path.join(runs, kind, "bin")
        dumps = []
        for folder in (os.path.join(runs, kind, "snapshot"), os.path.join(runs, kind, "tmp", "vantor", "dmpfile")):
            if os.path.isdir(folder):
                dumps += [os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".dmp")]
        if not dumps:
            continue
        dump = dumps[0]
        files = [os.path.join(bin_dir, n) for n in os.listdir(bin_dir)]
        shipped = os.path.join(args.build, "tests", "crash", "symbolication", "shipped", kind.replace("-shipped", ""))
        if kind.endswith("-shipped"):
            files = [os.path.join(shipped, n) for n in os.listdir(shipped)]
        service.add_symbols([(os.path.basename(f), open(f, "rb").read()) for f in files])
        data = open(dump, "rb").read()
        ours = []
        frames = 0
        # The first analysis of a build also reads its PE and debug files and parses their unwind
        # tables; later ones find them in the store's cache.
        started = time.perf_counter()
        collector_crash_analysis.analyse(data, service.symbols.image_for)
        first = time.perf_counter() - started
        for _ in range(args.repeat):
            started = time.perf_counter()
            result = collector_crash_analysis.analyse(data, service.symbols.image_for)
            ours.append(time.perf_counter() - started)
            frames = len(result.get("stack", []))
        ours_all += ours
        print("%-26s %-6s %s  (%d frames; first analysis of this build %.1f ms)" % (
            kind, "ours", figures(ours), frames, 1000 * first))
        if lldb and "stack_overflow" not in kind:
            theirs = []
            for _ in range(args.repeat):
                started = time.perf_counter()
                try:
                    subprocess.run([lldb, "--batch", "-o", "settings set target.exec-search-paths " + bin_dir,
                                    "-o", "target create --core " + dump, "-o", "bt"],
                                   capture_output=True, timeout=60, stdin=subprocess.DEVNULL, check=False)
                except subprocess.TimeoutExpired:
                    pass
                theirs.append(time.perf_counter() - started)
            lldb_all += theirs
            print("%-26s %-6s %s" % ("", "lldb", figures(theirs)))
    if ours_all:
        print("%-26s %-6s %s" % ("all dumps", "ours", figures(ours_all)))
    if lldb_all:
        print("%-26s %-6s %s  (stack overflow left out: LLDB crashes on it)" % ("", "lldb", figures(lldb_all)))
    store.close()


if __name__ == "__main__":
    main()
