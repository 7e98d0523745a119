#!/usr/bin/env python3
"""Collector ingest: one collector on SQLite, one on PostgreSQL, two behind nginx on PostgreSQL.

Each setup is started fresh in a folder of its own (all under one base folder, on the same disk),
then loaded by two clients in turn:
  python   C client processes, each with one HTTPS keep-alive connection, posting bulks of 1,000
           records of the library's shape one after another; a bulk counts once answered 200
           (the collector answers 200 only after the commit).
  dll      H integration_host.exe processes under Wine at once, 2 threads each, logging through
           the real library; the time runs from their start until the database holds every record.
Figures are records/s per run (mean, min, max over --repeat runs) and, for the python client,
each bulk's answer time (mean, p50, p95, p99, max over every bulk of every run). Figures only:
nothing here fails on a slow figure.

    /usr/bin/python3 bench/collector_bench.py --build build/default [--records 20000]
        [--clients 4] [--hosts 3] [--repeat 3] [--only python|dll] [--base /tmp]

Needs Debian's postgresql, nginx and python3-psycopg (scripts/setup.sh); the dll client needs the
build's integration_host.exe and trust_ca.exe (the test CA it makes is trusted in the build's
Wine prefix only).
"""

import argparse
import http.client
import json
import multiprocessing
import os
import shutil
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TOOLS = os.path.join(ROOT, "tools", "collector")
sys.path[:0] = [TOOLS, os.path.join(ROOT, "deploy"), os.path.join(ROOT, "tests", "integration")]

import pg_cluster  # noqa: E402
import stack as stack_module  # noqa: E402
import wine_hosts  # noqa: E402

BULK_RECORDS = 1000
START_LIMIT_SECONDS = 60


def log(text):
    print(text, file=sys.stderr, flush=True)


def record_template(key):
    """A log record with the fields the library sends for one info() call."""
    return {
        "projectName": key,
        "projectVersion": "1.0.0.1",
        "logVersion": "v2",
        "logType": "NORMAL",
        "logSource": "gorse-logger",
        "logLevel": "INFO",
        "body": "",
        "SessionID": "5d0c6a1e-4f0b-4d0e-9a57-2f6c3e8b1a90",
        "UserID": "bench-user",
        "DeviceModel": "Windows 10 Pro",
        "Platform": "Windows",
        "SDKVersion": "1.0.0",
        "CountryCode": "KR",
        "lcat": "log",
        "txid": "",
        "UserFields": {"build": "bench", "thread": "main"},
    }


# -- setups -----------------------------------------------------------------------------------------

class Setup:
    """A collector arrangement: url, ca, database (for counting), stop()."""

    def __init__(self, name, base, certs):
        self.name = name
        self.folder = os.path.join(base, name)
        os.makedirs(self.folder)
        os.chmod(self.folder, 0o711)
        self.certs = certs
        self.procs = []
        self.cluster = None
        self.stack = None

    def start_collector(self, extra):
        state = os.path.join(self.folder, "state-%d.json" % len(self.procs))
        logf = open(os.path.join(self.folder, "collector-%d.log" % len(self.procs)), "ab")
        proc = subprocess.Popen(
            [sys.executable, os.path.join(TOOLS, "collector.py"), "--port", "0", "--control-port", "0",
             "--cert", os.path.join(self.certs, "server.crt"), "--key", os.path.join(self.certs, "server.key"),
             "--state-file", state, *extra],
            stdin=subprocess.DEVNULL, stdout=logf, stderr=logf, start_new_session=True,
        )
        logf.close()
        self.procs.append(proc)
        deadline = time.monotonic() + START_LIMIT_SECONDS
        while not os.path.exists(state):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("collector of %s did not start" % self.name)
            time.sleep(0.05)
        with open(state) as f:
            return json.load(f)

    def up(self):
        if self.name == "sqlite-1":
            data = os.path.join(self.folder, "data")
            state = self.start_collector(["--data-dir", data])
            self.database = os.path.join(data, "collector.db")
            self.url = "https://localhost:%d" % state["port"]
        elif self.name == "postgresql-1":
            self.cluster = pg_cluster.PgCluster(self.folder)
            self.database = self.cluster.start()
            state = self.start_collector(["--database", self.database])
            self.url = "https://localhost:%d" % state["port"]
        else:
            self.stack = stack_module.Stack(
                os.path.join(self.folder, "stack"),
                cert=os.path.join(self.certs, "server.crt"),
                key=os.path.join(self.certs, "server.key"),
                ca=os.path.join(self.certs, "ca.crt"),
            )
            info = self.stack.up()
            self.database = self.stack.cluster.dsn
            self.url = info["url"]
        self.counter = wine_hosts.RecordCounter(self.database)
        return self

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    proc.kill()
        if self.cluster is not None:
            self.cluster.stop()
        if self.stack is not None:
            self.stack.down()


# -- python client ----------------------------------------------------------------------------------

def client_worker(job):
    """One client process: its bulks over one connection; returns (answer seconds of each bulk,
    non-200 count, time of the first send, time of the last answer)."""
    port, ca, key, first, count = job
    template = record_template(key)
    bodies = []
    for start in range(first, first + count, BULK_RECORDS):
        records = []
        for i in range(start, min(start + BULK_RECORDS, first + count)):
            record = dict(template)
            record["body"] = "ingest %d" % i
            records.append(record)
        bodies.append(json.dumps(records, separators=(",", ":")).encode())
    context = ssl.create_default_context(cafile=ca)
    conn = http.client.HTTPSConnection("localhost", port, context=context, timeout=60)
    conn.connect()
    times, failed = [], 0
    # The clock starts once the bodies are made and the connection is up (monotonic time is one
    # clock for every process of the machine).
    first = time.monotonic()
    for body in bodies:
        started = time.monotonic()
        try:
            conn.request("POST", "/v2/log", body=body, headers={"Content-Type": "application/json"})
            answer = conn.getresponse()
            answer.read()
            ok = answer.status == 200
        except (OSError, http.client.HTTPException):
            ok = False
            conn.close()
            conn = http.client.HTTPSConnection("localhost", port, context=context, timeout=60)
        times.append(time.monotonic() - started)
        failed += 0 if ok else 1
    last = time.monotonic()
    conn.close()
    return times, failed, first, last


def run_python(setup, records, clients, run):
    key = "bench-py-%s-%d-%d" % (setup.name, run, os.getpid())
    port = int(setup.url.rsplit(":", 1)[1])
    share = records // clients
    jobs = [(port, setup.ca, key, c * share, share) for c in range(clients)]
    with multiprocessing.get_context("fork").Pool(clients) as pool:
        results = pool.map(client_worker, jobs)
    elapsed = max(r[3] for r in results) - min(r[2] for r in results)
    stored = setup.counter.count(key) or 0
    times = [t for r in results for t in r[0]]
    failed = sum(r[1] for r in results)
    return {"rate": stored / elapsed, "stored": stored, "sent": share * clients, "times": times, "failed": failed}


# -- dll client -------------------------------------------------------------------------------------

def run_dll(setup, records, hosts, run, args):
    key_base = "bench-dll-%s-%d-%d" % (setup.name, run, os.getpid())
    threads = 2
    count = records // (hosts * threads)
    runs = []
    started = time.monotonic()
    for h in range(hosts):
        runs.append(wine_hosts.HostRun(args.wine_run, args.prefix, args.host, setup.url, "%s-h%d" % (key_base, h),
                                       threads, count))
    total = hosts * threads * count
    deadline = time.monotonic() + 600
    arrived = 0
    first = None  # (seconds, records) when the first records had arrived
    while time.monotonic() < deadline:
        arrived = sum(setup.counter.count(r.key) or 0 for r in runs)
        if first is None and arrived > 0:
            first = (time.monotonic() - started, arrived)
        if arrived >= total or any(r.proc.poll() is not None for r in runs):
            break
        time.sleep(0.1)
    elapsed = time.monotonic() - started
    for r in runs:
        r.finish(timeout=120)
    # The whole run includes starting the Wine host processes (about half a second): the rate
    # after the first arrival is the collector's share.
    steady = None
    if first is not None and elapsed > first[0]:
        steady = (arrived - first[1]) / (elapsed - first[0])
    return {"rate": arrived / elapsed, "steady": steady, "stored": arrived, "sent": total, "seconds": elapsed,
            "first": first[0] if first else None}


# -- report -----------------------------------------------------------------------------------------

def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return None
    k = min(len(ordered) - 1, max(0, int(round(p / 100.0 * (len(ordered) - 1)))))
    return ordered[k]


def summary(name, client, runs):
    rates = [r["rate"] for r in runs]
    line = "%-34s %-10s %4d  %9.0f %9.0f %9.0f" % (name, client, len(runs), statistics.mean(rates), min(rates), max(rates))
    times = [t for r in runs for t in r.get("times", [])]
    if times:
        ms = [t * 1000 for t in times]
        line += "   %7.0f %7.0f %7.0f %7.0f %7.0f" % (
            statistics.mean(ms), percentile(ms, 50), percentile(ms, 95), percentile(ms, 99), max(ms))
    failed = sum(r.get("failed", 0) for r in runs)
    lost = sum(r["sent"] - r["stored"] for r in runs)
    if failed or lost:
        line += "   (%d bulks not 200, %d records not stored)" % (failed, lost)
    return line


NAMES = {
    "sqlite-1": "1 collector, SQLite",
    "postgresql-1": "1 collector, PostgreSQL",
    "postgresql-2-nginx": "2 collectors + nginx, PostgreSQL",
}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    p.add_argument("--records", type=int, default=20000)
    p.add_argument("--clients", type=int, default=4)
    p.add_argument("--hosts", type=int, default=3)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--only", choices=("python", "dll"))
    p.add_argument("--base", default=tempfile.gettempdir(), help="folder for the setups' data (one disk for all)")
    args = p.parse_args()
    args.prefix = os.path.join(os.path.abspath(args.build), "wineprefix")
    args.host = os.path.join(os.path.abspath(args.build), "bin", "integration_host.exe")
    args.wine_run = os.path.join(ROOT, "scripts", "wine-run.sh")
    trust = os.path.join(os.path.abspath(args.build), "bin", "trust_ca.exe")
    clients = ["python", "dll"] if args.only is None else [args.only]
    if "dll" in clients and not (os.path.exists(args.host) and os.path.exists(trust)):
        log("no %s or trust_ca.exe: the dll client is left out (build the tree first)" % args.host)
        clients.remove("dll")

    base = tempfile.mkdtemp(prefix="gorse-collector-bench-", dir=args.base)
    os.chmod(base, 0o711)
    certs = os.path.join(base, "ca")
    subprocess.run(["sh", os.path.join(TOOLS, "make_test_ca.sh"), certs], check=True, stdout=subprocess.DEVNULL)
    wine_env = dict(os.environ, WINEPREFIX=args.prefix)
    if "dll" in clients:
        wine_hosts.trust_ca(args.wine_run, args.prefix, trust, os.path.join(certs, "ca.der"))
        # Wine's server outlives its last process by a few seconds only; a run that started after
        # it ended paid for starting it again (about 2 s), and looked slow for nothing the
        # collector did. One server for the whole bench keeps every run's start alike.
        subprocess.run(["wineserver", "-p"], env=wine_env, check=False)
    lines = []
    try:
        for name in NAMES:
            setup = Setup(name, base, certs)
            setup.ca = os.path.join(certs, "ca.crt")
            log("%s: starting" % NAMES[name])
            try:
                setup.up()
                results = {c: [] for c in clients}
                # In turns, so a change of the machine's load falls on both clients alike.
                for run in range(args.repeat):
                    for client in clients:
                        if client == "python":
                            r = run_python(setup, args.records, args.clients, run)
                        else:
                            r = run_dll(setup, args.records, args.hosts, run, args)
                        log("  %s run %d: %.0f records/s%s" % (
                            client, run + 1, r["rate"], "" if r.get("steady") is None
                            else " (%.0f after the first arrival, %.2f s in)" % (r["steady"], r["first"])))
                        results[client].append(r)
                for client in clients:
                    label = "python x%d" % args.clients if client == "python" else "dll x%d" % args.hosts
                    lines.append(summary(NAMES[name], label, results[client]))
                    if client == "dll":
                        steady = [dict(r, rate=r["steady"]) for r in results[client] if r.get("steady")]
                        if steady:
                            lines.append(summary(NAMES[name], "dll, after", steady))
            finally:
                setup.stop()
    finally:
        shutil.rmtree(base, ignore_errors=True)
        if "dll" in clients:
            subprocess.run(["wineserver", "-k"], env=wine_env, check=False)

    print("Collector ingest, %d records per run, bulks of %d (python client); %d CPU cores, load average %s"
          % (args.records, BULK_RECORDS, os.cpu_count(), " ".join("%.1f" % x for x in os.getloadavg())))
    print("%-34s %-10s %4s  %9s %9s %9s   %7s %7s %7s %7s %7s" % (
        "setup", "client", "runs", "rec/s mean", "min", "max", "bulk ms", "p50", "p95", "p99", "max"))
    for line in lines:
        print(line)
    if any("dll, after" in line for line in lines):
        print("dll: the whole run, from starting the Wine hosts until the collector holds every record; dll, after:"
              " from the first record's arrival (Wine's start-up left out).")
    print("Limit: on %d cores every process (clients, Wine hosts, nginx, the collectors, PostgreSQL) shares"
          " the same CPUs, so N collector processes can ingest at most about what %d cores give; past that"
          " N adds only switching. The figures of N > 1 show the share of the work the database and TLS"
          " take, not how a fleet of machines would scale." % (os.cpu_count(), os.cpu_count()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
