#!/usr/bin/env python3
"""Stress test: many host threads log at once; every record must reach the collector once.

Runs integration_host.exe ("stress" mode) under Wine against a collector instance of its own,
started with the collector fixture script in a working folder on tmpfs when there is one, so its
160,000 records stay out of the shared collector's database and off the disk. The check reads the collector's database directly: each expected body
"<key> t<thread> n<index>" exactly once, nothing else under the project.

Exit code 0 when every record arrived exactly once.
"""

import argparse
import glob
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

# Hang guards, not timing checks.
LOGGING_LIMIT_SECONDS = 600
STALL_LIMIT_SECONDS = 60
EXIT_LIMIT_SECONDS = 300


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--wine-run", required=True, help="scripts/wine-run.sh")
    p.add_argument("--prefix", required=True, help="the build's Wine prefix")
    p.add_argument("--host", required=True, help="integration_host.exe")
    p.add_argument("--fixture", required=True, help="tests/collector/collector_fixture.sh")
    p.add_argument("--trust-ca", required=True, help="trust_ca.exe")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--control-port", type=int, required=True)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--count", type=int, default=20000)
    return p.parse_args()


def count_records(db_path, key):
    if not os.path.exists(db_path):
        return 0
    db = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=30)
    try:
        return db.execute("SELECT COUNT(*) FROM records WHERE project = ?", (key,)).fetchone()[0]
    finally:
        db.close()


def body_counts(db_path, key):
    db = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=30)
    try:
        rows = db.execute(
            "SELECT body, log_type, COUNT(*) FROM records WHERE project = ? GROUP BY body, log_type", (key,)
        ).fetchall()
    finally:
        db.close()
    return rows


def main():
    args = parse_args()
    expected_total = args.threads * args.count
    base = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    work = tempfile.mkdtemp(prefix="gorse-stress-", dir=base)
    env = dict(os.environ)
    env["WINEPREFIX"] = args.prefix
    env["WINEDEBUG"] = "-all"
    env["GORSE_LOGGER_COLLECTOR_URL"] = "https://localhost:%d" % args.port
    env["GORSE_LOGGER_SETTINGS_URL"] = "https://localhost:%d" % args.port
    key = "it-stress-%d-%d" % (os.getpid(), int(time.time()))
    db_path = os.path.join(work, "data", "collector.db")
    failures = []
    host = None
    try:
        setup = subprocess.run(
            [args.fixture, "setup", work, str(args.port), str(args.control_port), args.trust_ca],
            env=env,
            stdin=subprocess.DEVNULL,
        )
        if setup.returncode != 0:
            print("stress: the collector did not start", file=sys.stderr)
            return 1

        started = time.time()
        host = subprocess.Popen(
            [args.wine_run, args.prefix, args.host, "stress", key, str(args.threads), str(args.count)],
            env=env,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            # Its own process group: the runner script and Wine are ended together if it hangs.
            start_new_session=True,
        )
        logged = threading.Event()

        def watch_output():
            for line in host.stdout:
                if line.strip() == b"logged":
                    logged.set()

        threading.Thread(target=watch_output, daemon=True).start()
        if not logged.wait(LOGGING_LIMIT_SECONDS):
            print("stress: the host did not finish logging (exit code %s)" % host.poll(), file=sys.stderr)
            return 1
        logged_at = time.time()

        # The backlog leaves at the collector's pace; wait while it grows.
        last, last_change = -1, time.time()
        while True:
            n = count_records(db_path, key)
            if n != last:
                last, last_change = n, time.time()
            if n >= expected_total or time.time() - last_change > STALL_LIMIT_SECONDS:
                break
            time.sleep(0.5)
        delivered_at = time.time()

        host.stdin.write(b"\n")
        host.stdin.close()
        try:
            code = host.wait(timeout=EXIT_LIMIT_SECONDS)
            if code != 0:
                failures.append("the host exited with %d" % code)
        except subprocess.TimeoutExpired:
            failures.append("the host did not end within %d s of being told to" % EXIT_LIMIT_SECONDS)

        rows = body_counts(db_path, key)
        seen = {}
        for body, log_type, count in rows:
            if log_type != "NORMAL":
                failures.append("unexpected %s record: %r" % (log_type, body))
                continue
            seen[body] = count
        missing = 0
        for t in range(args.threads):
            for i in range(args.count):
                body = "%s t%d n%d" % (key, t, i)
                c = seen.pop(body, 0)
                if c == 0:
                    missing += 1
                elif c > 1:
                    failures.append("%r arrived %d times" % (body, c))
        if missing:
            failures.append("%d of %d records never arrived" % (missing, expected_total))
        for body, c in list(seen.items())[:10]:
            failures.append("record nobody logged: %r (%d)" % (body, c))

        stored = glob.glob(os.path.join(args.prefix, "drive_c", "users", "*", "Temp", "vantor", key, "failedlogs", "*"))
        if stored:
            failures.append("%d bulks left in the failed-log store" % len(stored))

        print(
            "stress: %d threads x %d logs; logging took %.1f s, all delivered %.1f s after the start"
            % (args.threads, args.count, logged_at - started, delivered_at - started)
        )
    finally:
        if host is not None and host.poll() is None:
            try:
                os.killpg(host.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            host.wait()
        subprocess.run([args.fixture, "cleanup", work], env=env, stdin=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)

    for f in failures[:20]:
        print("stress: FAIL: " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
