#!/usr/bin/env python3
"""A part of the team deployment fails in the middle of a load; nothing logged may be lost.

Starts the stack (deploy/stack.py: PostgreSQL, two collectors, nginx terminating TLS) in a
folder of its own, runs integration_host.exe under Wine logging THREADS x COUNT records through
nginx, and once a quarter of them arrived does one of:
  collector-kill     SIGKILL one collector process (nginx sends the rest to the other; what got
                     no answer is stored by the library and sent again)
  postgres-stop      stop PostgreSQL for 10 s, then start it again on the same port (the
                     collectors answer 503 meanwhile; the library stores and resends)
  nginx-restart      stop nginx and start it again (connections refused meanwhile)
Then it lets the host deliver its backlog, shuts it down and runs short hosts of the same project
until the failed-log store is empty. Every record logged must be in the database at least once;
the test prints how many arrived twice (a bulk whose answer was lost on the way is stored by the
collector and sent again by the library: the wire has no bulk identity) and fails only on a
record missing, a record nobody logged, or a host that did not end.
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "deploy"))
sys.path.insert(0, HERE)

import stack as stack_module  # noqa: E402
import wine_hosts  # noqa: E402

# Hang guards, not timing checks. The whole run ends itself before CTest's limit (900 s), so that
# it still stops the stack it started.
RUN_LIMIT_SECONDS = 780
LOGGING_LIMIT_SECONDS = 300
POSTGRES_DOWN_SECONDS = 10


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--fault", required=True, choices=("collector-kill", "postgres-stop", "nginx-restart"))
    p.add_argument("--wine-run", required=True)
    p.add_argument("--prefix", required=True)
    p.add_argument("--host", required=True, help="integration_host.exe")
    p.add_argument("--trust-ca", required=True, help="trust_ca.exe")
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--count", type=int, default=5000)
    return p.parse_args()


def inject(fault, stack):
    info = stack.info
    if fault == "collector-kill":
        pid = info["collector_pids"][0]
        os.kill(pid, signal.SIGKILL)
        return "killed collector %d" % pid
    if fault == "postgres-stop":
        port = stack.cluster.port
        stack.cluster.stop("fast")
        time.sleep(POSTGRES_DOWN_SECONDS)
        stack.cluster.start(port)
        return "PostgreSQL stopped for %d s and started again" % POSTGRES_DOWN_SECONDS
    stack.restart_nginx()
    return "nginx stopped and started again"


def still_running(pid):
    """True for a live process (a zombie left for a parent to collect has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


class RunLimit(Exception):
    pass


def on_limit(signum, frame):
    raise RunLimit("the run took longer than %d s" % RUN_LIMIT_SECONDS)


def main():
    args = parse_args()
    signal.signal(signal.SIGALRM, on_limit)
    signal.signal(signal.SIGTERM, on_limit)
    signal.alarm(RUN_LIMIT_SECONDS)
    base = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    work = tempfile.mkdtemp(prefix="gorse-faults-", dir=base)
    # As root, PostgreSQL runs as an unprivileged user who must pass through this folder.
    os.chmod(work, 0o711)
    key = "it-fault-%s-%d-%d" % (args.fault, os.getpid(), int(time.time()))
    failures = []
    stack = stack_module.Stack(os.path.join(work, "stack"))
    host = None
    try:
        info = stack.up()
        wine_hosts.trust_ca(args.wine_run, args.prefix, args.trust_ca, os.path.join(stack.folder, "ca", "ca.der"))
        counter = wine_hosts.RecordCounter(stack.cluster.dsn)
        total = args.threads * args.count
        host = wine_hosts.HostRun(args.wine_run, args.prefix, args.host, info["url"], key, args.threads, args.count)

        # The fault falls in the middle of the load: a quarter delivered, most of it still to go.
        deadline = time.monotonic() + LOGGING_LIMIT_SECONDS
        while (counter.count(key) or 0) < total // 4:
            if host.proc.poll() is not None or time.monotonic() > deadline:
                failures.append("the load never reached a quarter (host exit %s)" % host.proc.poll())
                break
            time.sleep(0.1)
        if not failures:
            at = counter.count(key)
            print("faults: %s at %d of %d records stored" % (inject(args.fault, stack), at, total))
            if not host.logged.wait(LOGGING_LIMIT_SECONDS):
                failures.append("the host did not finish logging")
            wine_hosts.wait_for_records(counter, key, total, stall_seconds=30)
            code = host.finish()
            if code != 0:
                failures.append("the host exited with %s" % code)
            stored_after_run = len(wine_hosts.stored_bulks(args.prefix, key))
            if not wine_hosts.drain(args.wine_run, args.prefix, args.host, info["url"], key):
                failures.append("bulks left in the failed-log store after draining")
            missing, twice, unexpected = wine_hosts.tally(counter, key, wine_hosts.expected_bodies(key, args.threads, args.count))
            print(
                "faults: %s: %d records logged, %d missing, %d arrived twice or more; %d bulks were in the"
                " failed-log store when the host ended" % (args.fault, total, missing, twice, stored_after_run)
            )
            if missing:
                failures.append("%d of %d records never arrived" % (missing, total))
            for body, c in list(unexpected.items())[:10]:
                failures.append("record nobody logged: %r (%d)" % (body, c))
    except RunLimit as e:
        failures.append(str(e))
    finally:
        signal.alarm(0)
        if host is not None:
            host.kill()
        try:
            running = []
            if stack.info is not None:
                running = stack.info["collector_pids"] + [stack.nginx_pid_file(), stack.cluster.pid()]
            stack.down()
            # A server's last moments may outlast its pid file by a little.
            settle = time.monotonic() + 5
            left = [pid for pid in running if pid and still_running(pid)]
            while left and time.monotonic() < settle:
                time.sleep(0.1)
                left = [pid for pid in left if still_running(pid)]
            if left:
                failures.append("stack.down left processes running: %s" % left)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    for f in failures[:20]:
        print("faults: FAIL: " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
