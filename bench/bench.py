#!/usr/bin/env python3
"""Benchmark driver: runs gorse_bench.exe and spdlog_bench.exe under Wine, one measurement per
process, against a development collector that bench/run.sh started, and prints one table of
GorseLogger's figures beside the peer's, with the goals marked met or not met.

Figures only: nothing here fails on a slow figure. Exit status 0 unless a run could not be made
at all. bench/run.sh is the way to run it; it passes the collector's ports and folders.
"""

import argparse
import glob
import http.client
import json
import os
import socket
import sqlite3
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tls_stub import TlsStub  # noqa: E402

RECORDS = 20000          # end-to-end records, and records of the ingest client
BULK_RECORDS = 1000      # records per bulk of the ingest client (the library's bulk bound)
PENDING_RECORDS = 20000  # records kept pending for the memory figure
IDLE_SETTLE_S = 2.0
IDLE_MEASURE_S = 5.0
PROCESS_LIMIT_S = 150
STALL_LIMIT_S = 60
INIT_REPEATS = 3         # cheap initialize() states (up, refusing) are run this often; the median counts
DRIP_INTERVAL_S = 2.0
DRIP_LIMIT_S = 40.0


def log(text):
    print(text, file=sys.stderr, flush=True)


# -- the collector ---------------------------------------------------------------------------------

class Control:
    """The collector's control port. Every control call goes through call(), so a change of the
    port's protocol (an access token header, say) is made here and nowhere else."""

    def __init__(self, port):
        self.port = port

    def headers(self):
        headers = {"Content-Type": "application/json"}
        # The control port answers only requests that carry the collector's per-run token.
        token_file = os.environ.get("GORSE_BENCH_CONTROL_TOKEN_FILE", "")
        if token_file and os.path.exists(token_file):
            with open(token_file) as f:
                headers["X-Gorse-Control-Token"] = f.read().strip()
        return headers

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            data = None if body is None else json.dumps(body).encode()
            conn.request(method, path, body=data, headers=self.headers())
            answer = conn.getresponse()
            text = answer.read()
            return answer.status, text
        finally:
            conn.close()

    def script_hang(self, path):
        status, text = self.call("POST", "/script", [{"hang": True, "path": path}])
        if status != 200:
            raise RuntimeError("control port refused the script: %d %r" % (status, text[:200]))

    def requests_since(self, index):
        """The HTTPS requests from `index` on, without their bodies."""
        status, text = self.call("GET", "/requests?since=%d&bodies=0" % index)
        return json.loads(text)["requests"] if status == 200 else []

    def next_request_index(self):
        items = self.requests_since(0)
        return items[-1]["index"] + 1 if items else 0

    def clear_script(self):
        # A hang that the client never reached would answer a later run; /reset is too much
        # (it forgets stored records), an empty script is enough.
        self.call("POST", "/script", [])


class Store:
    """Reads the collector's record store directly: counting arrivals through the control port
    would send every body back and slow the collector down while it is being measured."""

    def __init__(self, data_dir):
        self.path = os.path.join(data_dir, "collector.db")

    def _query(self, sql, args):
        db = sqlite3.connect("file:%s?mode=ro" % self.path, uri=True, timeout=10)
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()

    def count(self, project, body_prefix):
        return self._query("SELECT COUNT(*) FROM records WHERE project = ? AND body LIKE ?",
                           (project, body_prefix + "%"))[0][0]

    def sample_record(self, project):
        rows = self._query("SELECT record FROM records WHERE project = ? ORDER BY id DESC LIMIT 1", (project,))
        return json.loads(rows[0][0]) if rows else None


# -- Wine processes --------------------------------------------------------------------------------

class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.join(args.build, "bin")
        self.gorse = os.path.join(self.bin, "gorse_bench.exe")
        self.peer = os.path.join(self.bin, "spdlog_bench.exe")
        self.has_peer = os.path.isfile(self.peer)
        self.collector = "https://localhost:%d" % args.port
        self.control = Control(args.control_port)
        self.store = Store(args.data_dir)
        self.cert = os.path.join(args.ca_dir, "server.crt")
        self.key = os.path.join(args.ca_dir, "server.key")
        self.closed_port = find_closed_port(args.port + 2)
        self.stub_port = args.port + 3
        self.serial = 0
        self.raw = []  # lines of every process, for --verbose

    def new_key(self, label):
        self.serial += 1
        return "bench-%s-%d-%d-%d" % (label, os.getpid(), int(time.time()), self.serial)

    def env(self, collector=None, settings=None):
        env = dict(os.environ)
        env["GORSE_LOGGER_COLLECTOR_URL"] = collector or self.collector
        env["GORSE_LOGGER_SETTINGS_URL"] = settings or self.collector
        return env

    def run(self, argv, env=None, timeout=PROCESS_LIMIT_S):
        """Runs one process to its end; returns its RESULT lines as a dict."""
        started = time.monotonic()
        try:
            done = subprocess.run(["wine"] + argv, env=env or self.env(), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired:
            log("  %s: still running after %d s, stopped" % (" ".join(argv[1:]), timeout))
            return {"timed_out": True}
        out = done.stdout.decode(errors="replace")
        self.note(argv, out, done.stderr.decode(errors="replace"), time.monotonic() - started)
        results = parse_results(out)
        if done.returncode != 0:
            log("  %s: exit code %d" % (" ".join(os.path.basename(a) for a in argv), done.returncode))
            results["failed"] = True
        return results

    def start(self, argv, env=None):
        """Starts a process that talks with the driver; a watchdog ends it after PROCESS_LIMIT_S,
        so a library that hangs cannot hang the benchmark."""
        # stderr goes to a file: nobody reads it while the process runs, and a full pipe would block it.
        process = subprocess.Popen(["wine"] + argv, env=env or self.env(), stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=tempfile.TemporaryFile())
        process.watchdog = threading.Timer(PROCESS_LIMIT_S, process.kill)
        process.watchdog.daemon = True
        process.watchdog.start()
        return process

    def note(self, argv, out, err, seconds):
        self.raw.append("$ %s   (%.1f s)" % (" ".join(os.path.basename(a) for a in argv), seconds))
        self.raw.extend("  " + line for line in (out + err).splitlines() if line.strip())


def parse_results(text):
    results = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] == "RESULT":
            results[parts[1]] = float(parts[2])
    return results


def expect(process, word, timeout=PROCESS_LIMIT_S):
    """Reads the process's stdout up to a line `word`; returns the RESULT lines seen on the way."""
    deadline = time.monotonic() + timeout
    results = {}
    while time.monotonic() < deadline:
        line = process.stdout.readline().decode(errors="replace")
        if not line:
            process.wait()
            raise RuntimeError("process ended (exit code %s) before it said %s" % (process.returncode, word))
        line = line.strip()
        results.update(parse_results(line))
        if line == word:
            return results
    raise RuntimeError("no %s within %d s" % (word, timeout))


def tell(process):
    process.stdin.write(b"go\n")
    process.stdin.flush()


def finish(process):
    process.watchdog.cancel()
    try:
        tell(process)
    except OSError:
        pass
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def find_closed_port(start):
    for port in range(start, start + 50):
        with socket.socket() as s:
            s.settimeout(1)
            if s.connect_ex(("127.0.0.1", port)) != 0:
                return port
    raise RuntimeError("no closed port near %d" % start)


# -- measurements ----------------------------------------------------------------------------------

def measure_cost(bench, figures, repeat):
    """`repeat` processes per side, run in turns; each statistic is the median over the runs."""
    log("info() cost (%d run(s) per side) ..." % repeat)
    runs = {"gorse": [], "peer": []}
    for _ in range(repeat):
        runs["gorse"].append(bench.run([bench.gorse, "cost", bench.new_key("cost")]))
        if bench.has_peer:
            runs["peer"].append(bench.run([bench.peer, "cost"]))
    for side, results in runs.items():
        for name in sorted(set().union(*results)) if results else []:
            if name.startswith("info."):
                figures[side][name] = median([r.get(name) for r in results])
        figures[side]["cost.runs"] = [r.get("info.1t.median_us") for r in results], \
            [r.get("info.8t.median_us") for r in results]


def measure_init(bench, figures):
    log("initialize() per settings state ...")
    g = figures["gorse"]

    def times(settings, repeats, prepare=None):
        values = []
        for _ in range(repeats):
            key = bench.new_key("init")
            if prepare:
                prepare(key)
            r = bench.run([bench.gorse, "init", key], env=bench.env(settings=settings))
            if "init.ms" in r:
                values.append(r["init.ms"])
        return values

    g["init.up"] = times(bench.collector, INIT_REPEATS)
    g["init.refusing"] = times("https://localhost:%d" % bench.closed_port, INIT_REPEATS)
    try:
        g["init.silent"] = times(bench.collector, 1,
                                 prepare=lambda key: bench.control.script_hang("/v2/%s/logsconf" % key))
    except Exception as error:  # noqa: BLE001
        log("  silent state skipped: the collector could not be scripted: %s" % error)
    finally:
        try:
            bench.control.clear_script()
        except Exception:  # noqa: BLE001
            pass
    stub = TlsStub(bench.stub_port, bench.cert, bench.key, "drip", DRIP_INTERVAL_S, DRIP_LIMIT_S).start()
    try:
        g["init.dripping"] = times("https://localhost:%d" % bench.stub_port, 1)
        g["init.dripping.held_to_limit"] = stub.held_to_limit()
    finally:
        stub.stop()
    if bench.has_peer:
        figures["peer"]["init.up"] = [bench.run([bench.peer, "init"]).get("init.ms") for _ in range(INIT_REPEATS)]


def measure_end_to_end(bench):
    """One run: returns arrived, seconds, log_ms, rate and the project key."""
    log("end to end (%d records) ..." % RECORDS)
    key = bench.new_key("e2e")
    first_request = bench.control.next_request_index()
    process = bench.start([bench.gorse, "e2e", key, str(RECORDS)])
    try:
        expect(process, "READY")
        start = time.monotonic()
        start_wall = time.time()
        tell(process)
        logged = expect(process, "LOGGED")
        arrived, last_change, last_count = 0, time.monotonic(), 0
        while arrived < RECORDS:
            arrived = bench.store.count(key, "e2e ")
            now = time.monotonic()
            if arrived != last_count:
                last_count, last_change = arrived, now
            elif now - last_change > STALL_LIMIT_S:
                break
            time.sleep(0.02)
        elapsed = time.monotonic() - start
    finally:
        finish(process)
    # Every post of the run (its bulks, and the few records of the session log), with the body's
    # size as sent and as plain JSON: the collector notes both when the body came gzipped.
    posts = [r for r in bench.control.requests_since(first_request) if r.get("method") == "POST"
             and r.get("path") == "/v2/log"]
    wire = sum(r.get("wire_length", r.get("body_length", 0)) for r in posts)
    plain = sum(r.get("body_length", 0) for r in posts)
    ports = {r.get("client_port") for r in posts}
    # Where the time goes: from the first call to the first bulk's arrival, and between arrivals.
    times = sorted(r["time"] for r in posts if "time" in r and r.get("body_length", 0) > 10000)
    gaps = [b - a for a, b in zip(times, times[1:])]
    gets = [r["time"] for r in bench.control.requests_since(first_request)
            if r.get("method") == "GET" and "time" in r]
    return {"first_post_s": times[0] - start_wall if times else None,
            "settings_s": gets[0] - start_wall if gets else None,
            "post_gap_ms": mean(gaps) * 1000 if gaps else None,
            "post_gap_max_ms": max(gaps) * 1000 if gaps else None,"arrived": arrived, "seconds": elapsed, "log_ms": logged.get("e2e.log_ms"),
            "rate": arrived / elapsed if elapsed > 0 else None, "key": key, "posts": len(posts),
            "connections": len(ports), "gzipped": sum(1 for r in posts if r.get("wire_length", 0) < r.get("body_length", 0)),
            "wire_per_record": wire / arrived if arrived else None,
            "plain_per_record": plain / arrived if arrived else None}


def measure_ingest(bench, e2e_key):
    """The collector's own rate: the same bulks (1000 records each, the library's record shape)
    posted one after another over one HTTPS connection."""
    log("collector ingest (python client, %d records in bulks of %d) ..." % (RECORDS, BULK_RECORDS))
    template = bench.store.sample_record(e2e_key)
    if template is None:
        log("  no record of the end-to-end run to copy its shape from; skipped")
        return None
    key = bench.new_key("ingest")
    template["projectName"] = key
    bodies = []
    for first in range(0, RECORDS, BULK_RECORDS):
        records = []
        for i in range(first, min(first + BULK_RECORDS, RECORDS)):
            record = dict(template)
            record["body"] = "ingest %d" % i
            records.append(record)
        bodies.append(json.dumps(records, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))
    context = ssl.create_default_context(cafile=os.path.join(bench.args.ca_dir, "ca.crt"))
    conn = http.client.HTTPSConnection("localhost", bench.args.port, context=context, timeout=30)
    start = time.monotonic()
    failures = 0
    for body in bodies:
        conn.request("POST", "/v2/log", body=body, headers={"Content-Type": "application/json"})
        answer = conn.getresponse()
        answer.read()
        if answer.status != 200:
            failures += 1
    elapsed = time.monotonic() - start
    conn.close()
    stored = bench.store.count(key, "ingest ")
    return {"records": stored, "seconds": elapsed, "rate": stored / elapsed,
                         "bulk_bytes": statistics.mean(len(b) for b in bodies), "failures": failures}


def measure_end_to_end_and_ingest(bench, figures, repeat):
    # In turns, so a change of the machine's load falls on both figures alike.
    e2e_runs, ingest_runs = [], []
    for _ in range(repeat):
        e2e_runs.append(measure_end_to_end(bench))
        ingest_runs.append(measure_ingest(bench, e2e_runs[-1]["key"]))
    ingest_runs = [r for r in ingest_runs if r]
    figures["gorse"]["e2e.runs"] = e2e_runs
    figures["gorse"]["e2e.rate"] = median([r["rate"] for r in e2e_runs])
    figures["gorse"]["e2e.rate.mean"] = mean([r["rate"] for r in e2e_runs])
    figures["gorse"]["e2e.rate.worst"] = worst([r["rate"] for r in e2e_runs])
    figures["gorse"]["e2e.wire_per_record"] = median([r["wire_per_record"] for r in e2e_runs])
    figures["gorse"]["e2e.plain_per_record"] = median([r["plain_per_record"] for r in e2e_runs])
    if ingest_runs:
        figures["ingest"] = {"runs": ingest_runs, "rate": median([r["rate"] for r in ingest_runs]),
                             "rate.mean": mean([r["rate"] for r in ingest_runs]),
                             "rate.worst": worst([r["rate"] for r in ingest_runs])}


def task_counters(pid):
    """Context switches and CPU ticks of every thread of a Linux process (a Wine process's threads
    are its Linux tasks)."""
    counters = {}
    for folder in glob.glob("/proc/%d/task/*" % pid):
        try:
            with open(folder + "/status") as f:
                status = f.read()
            with open(folder + "/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = {}
        for line in status.splitlines():
            name, _, value = line.partition(":")
            fields[name] = value.strip()
        after_name = stat.rsplit(")", 1)[1].split()
        counters[os.path.basename(folder)] = {
            "switches": int(fields.get("voluntary_ctxt_switches", 0)) + int(fields.get("nonvoluntary_ctxt_switches", 0)),
            "cpu_ticks": int(after_name[11]) + int(after_name[12]),  # utime + stime
        }
    return counters


def measure_idle(bench, figures, side, argv):
    """Wake-ups of the threads the logger started, while nothing is logged: their context switches
    per second, read from /proc on the Linux side (Wine reports neither thread cycle times nor
    thread CPU times of its threads)."""
    process = bench.start(argv)
    try:
        expect(process, "READY")
        before_start = set(task_counters(process.pid))
        tell(process)
        expect(process, "STARTED")
        time.sleep(IDLE_SETTLE_S)
        first = task_counters(process.pid)
        time.sleep(IDLE_MEASURE_S)
        second = task_counters(process.pid)
    finally:
        finish(process)
    new = [t for t in second if t not in before_start and t in first]
    ticks_per_s = os.sysconf("SC_CLK_TCK")
    per_thread = {t: (second[t]["switches"] - first[t]["switches"]) / IDLE_MEASURE_S for t in new}
    cpu = sum(second[t]["cpu_ticks"] - first[t]["cpu_ticks"] for t in new) / ticks_per_s / IDLE_MEASURE_S
    figures[side]["idle.wakeups"] = sum(per_thread.values())
    figures[side]["idle.threads"] = len(new)
    figures[side]["idle.cpu_ms_per_s"] = cpu * 1000
    bench.raw.append("idle %s: new threads %s, context switches/s %s, CPU %.2f ms/s" % (
        side, new, {t: round(v, 1) for t, v in per_thread.items()}, cpu * 1000))


def measure_idle_all(bench, figures):
    log("idle wake-ups ...")
    measure_idle(bench, figures, "gorse", [bench.gorse, "idle", bench.new_key("idle")])
    if bench.has_peer:
        measure_idle(bench, figures, "peer", [bench.peer, "idle"])
    measure_idle(bench, figures, "tick", [bench.gorse, "tick"])


def measure_memory(bench, figures):
    log("memory per pending record ...")
    # A drip, not a silent server: a silent one makes the post give up after 5 s and the records
    # move to disk, which a slow logging loop would mix into the figure.
    stub = TlsStub(bench.stub_port, bench.cert, bench.key, "drip", DRIP_INTERVAL_S, limit=90).start()
    try:
        env = bench.env(collector="https://localhost:%d" % bench.stub_port,
                        settings="https://localhost:%d" % bench.closed_port)
        r = bench.run([bench.gorse, "memory", bench.new_key("memory"), str(PENDING_RECORDS)], env=env)
    finally:
        stub.stop()
    if "memory.records" in r:
        figures["gorse"]["memory.per_record"] = (r["memory.bytes_after"] - r["memory.bytes_before"]) / r["memory.records"]
        figures["gorse"]["memory.log_ms"] = r["memory.log_ms"]
    if bench.has_peer:
        p = bench.run([bench.peer, "memory"])
        if "memory.records" in p:
            figures["peer"]["memory.per_record"] = (p["memory.bytes_after"] - p["memory.bytes_before"]) / p["memory.records"]
            figures["peer"]["memory.slot_sizeof"] = p["memory.slot_sizeof"]


# -- the table -------------------------------------------------------------------------------------

def peak_memory(pid):
    """Peak resident bytes of a Linux process (VmHWM): Wine reports no private bytes."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def measure_soak(bench, figures, seconds, states=("healthy", "refusing", "silent")):
    """2x and 10x the collector's ingest from 1 and 8 threads, against a healthy, a refusing and a
    silent collector; the logger is shut down at the end and its counts read."""
    if "ingest" not in figures:
        measure_end_to_end_and_ingest(bench, figures, 1)
    ingest = figures.get("ingest", {}).get("rate")
    if not ingest:
        log("soak: no collector ingest figure; skipped")
        return
    runs = []
    for state in states:
        for factor in (2, 10):
            for threads in (1, 8):
                log("soak: %s collector, %dx ingest, %d thread(s), %d s ..." % (state, factor, threads, seconds))
                stub = None
                if state == "healthy":
                    collector = bench.collector
                elif state == "refusing":
                    collector = "https://localhost:%d" % bench.closed_port
                else:
                    stub = TlsStub(bench.stub_port, bench.cert, bench.key, "silent", DRIP_INTERVAL_S,
                                   limit=seconds + 60).start()
                    collector = "https://localhost:%d" % bench.stub_port
                env = bench.env(collector=collector, settings="https://localhost:%d" % bench.closed_port)
                process = bench.start([bench.gorse, "soak", bench.new_key("soak"), str(threads),
                                       str(ingest * factor), str(seconds)], env=env)
                try:
                    r = expect(process, "SHUTDOWN", timeout=seconds + 90)
                    r["peak_bytes"] = peak_memory(process.pid)
                except RuntimeError as error:
                    log("  %s" % error)
                    r = {}
                finally:
                    finish(process)
                    if stub:
                        stub.stop()
                r.update({"state": state, "factor": factor, "threads": threads, "seconds": seconds})
                runs.append(r)
    figures["soak"] = runs


def print_soak(figures):
    runs = figures.get("soak")
    if not runs:
        return
    print()
    print("Soak (logging at a multiple of the collector's ingest; counts after shutdown)")
    head = ("collector", "rate", "thr", "peak MB", "deliv/s", "calls", "delivered", "stored", "filtered",
            "refused", "store full", "expired", "held", "identity", "close ms", "close")
    print(" | ".join(head))
    for r in runs:
        if "soak.calls" not in r:
            print("%s | %dx | %d | (no figures)" % (r["state"], r["factor"], r["threads"]))
            continue
        drops = r["soak.dropped_store_full"] + r["soak.dropped_expired"]
        accounted = r["soak.delivered"] + r["soak.stored"] + r["soak.filtered"] + drops
        held = r["soak.logged"] - accounted
        identity = r["soak.calls"] == r["soak.logged"] + r["soak.refused"] and held == 0
        print(" | ".join(str(x) for x in (
            r["state"], "%dx" % r["factor"], r["threads"],
            fmt(r["peak_bytes"] / 1e6 if r.get("peak_bytes") else None),
            fmt(r["soak.delivered"] / (r["seconds"] + r.get("soak.close_ms", 0) / 1000)), int(r["soak.calls"]), int(r["soak.delivered"]),
            int(r["soak.stored"]), int(r["soak.filtered"]), int(r["soak.refused"]),
            int(r["soak.dropped_store_full"]), int(r["soak.dropped_expired"]), int(held),
            "exact" if identity else "OFF", fmt(r.get("soak.close_ms")), int(r.get("soak.close_result", -1)))))
    print("  identity: calls = logged + refused, logged = delivered + stored + filtered + drops; held is what")
    print("  the close left in memory (0 once gorse_shutdown exists; with only a flush, a silent collector")
    print("  holds the bulk on the wire). peak MB: VmHWM of the Wine process. close ms, close:")
    print("  gorse_shutdown(20000)'s time and result (1: every record delivered or stored). deliv/s: over")
    print("  the logging time and the close (the sender delivers during both).")


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "?"


def median(values):
    values = [v for v in (values or []) if v is not None]
    return statistics.median(values) if values else None


def mean(values):
    values = [v for v in (values or []) if v is not None]
    return statistics.mean(values) if values else None


def worst(values):
    values = [v for v in (values or []) if v is not None]
    return min(values) if values else None


def fmt(value, unit=""):
    if value is None:
        return "-"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if abs(value) >= 1000:
        text = "{:,.0f}".format(value)
    elif abs(value) >= 100:
        text = "%.0f" % value
    elif abs(value) >= 10:
        text = "%.1f" % value
    else:
        text = "%.2f" % value
    return text + unit


def runs_text(values):
    return ", ".join(fmt(v) for v in values) or "-"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def print_report(bench, figures):
    g, p = figures["gorse"], figures["peer"]
    ingest = figures.get("ingest", {})
    rows = []

    def row(measure, gv, pv=None, unit="", show_ratio=True, note=""):
        rows.append((measure, fmt(gv, unit), fmt(pv, unit) if pv is not None else ("-" if not note else note),
                     fmt(ratio(gv, pv), "x") if show_ratio and pv is not None else ""))

    for threads, label in (("1t", "1 thread x 20,000"), ("8t", "8 threads x 5,000")):
        for stat in ("median", "p99", "max", "mean", "whole_mean"):
            name = "info.%s.%s_us" % (threads, stat)
            shown = "mean (run timed whole)" if stat == "whole_mean" else stat
            row("info() %s, %s" % (shown, label), g.get(name), p.get(name), " us")
    row("initialize(), settings up (median of %d; spdlog: make pool + logger)" % INIT_REPEATS, median(g.get("init.up")),
        median(p.get("init.up")), " ms", note="")
    for state in ("refusing", "silent", "dripping"):
        value = median(g.get("init.%s" % state))
        label = "initialize(), settings %s" % state
        if state == "refusing":
            label += " (median of %d)" % INIT_REPEATS
        if state == "dripping" and g.get("init.dripping.held_to_limit"):
            label += " [held until the server gave up]"
        row(label, value, None, " ms", note="n/a")
    row("end to end, %d records (records/s, median of runs)" % RECORDS, g.get("e2e.rate"), None, note="n/a (null sink)")
    row("end to end (records/s, mean of runs)", g.get("e2e.rate.mean"), None, note="n/a (null sink)")
    row("end to end (records/s, slowest run)", g.get("e2e.rate.worst"), None, note="n/a (null sink)")
    row("collector ingest, python client (records/s, median of runs)", ingest.get("rate"), None, note="n/a")
    row("collector ingest (records/s, mean of runs)", ingest.get("rate.mean"), None, note="n/a")
    row("collector ingest (records/s, slowest run)", ingest.get("rate.worst"), None, note="n/a")
    row("request body bytes per record, as sent", g.get("e2e.wire_per_record"), None, note="n/a")
    row("request body bytes per record, as plain JSON (uncompressed)", g.get("e2e.plain_per_record"), None,
        note="n/a")
    row("idle: context switches of its threads (per s)", g.get("idle.wakeups"), p.get("idle.wakeups"), "",
        show_ratio=False)
    row("idle CPU of its threads (ms per s)", g.get("idle.cpu_ms_per_s"), p.get("idle.cpu_ms_per_s"), "",
        show_ratio=False)
    row("memory per pending record (bytes)", g.get("memory.per_record"), p.get("memory.per_record"), "")

    widths = [max(len(r[i]) for r in rows + [("measure", "GorseLogger", "spdlog", "ratio")]) for i in range(4)]
    line = "%-*s | %*s | %*s | %*s"
    print()
    print(line % (widths[0], "measure", widths[1], "GorseLogger", widths[2], "spdlog", widths[3], "ratio"))
    print("-+-".join("-" * w for w in widths))
    for r in rows:
        print(line % (widths[0], r[0], widths[1], r[1], widths[2], r[2], widths[3], r[3]))

    print()
    print("Goals")
    goals = []
    for threads, label in (("1t", "1 thread"), ("8t", "8 threads")):
        x = ratio(g.get("info.%s.median_us" % threads), p.get("info.%s.median_us" % threads))
        goals.append(("info() median <= 3x spdlog's, %s" % label, fmt(x, "x"), x is not None and x <= 3))
        for stat, shown in (("whole_mean", "mean (run timed whole)"), ("p99", "p99")):
            x = ratio(g.get("info.%s.%s_us" % (threads, stat)), p.get("info.%s.%s_us" % (threads, stat)))
            goals.append(("info() %s <= spdlog's, %s" % (shown, label), fmt(x, "x"), x is not None and x <= 1))
    refusing = median(g.get("init.refusing"))
    for state in ("up", "refusing", "silent", "dripping"):
        x = ratio(median(g.get("init.%s" % state)), refusing)
        goals.append(("initialize() < 2x refusing time, settings %s" % state, fmt(x, "x"), x is not None and x < 2))
    x = ratio(g.get("e2e.rate"), ingest.get("rate"))
    goals.append(("end to end >= 0.9x collector ingest (medians)", fmt(x, "x"), x is not None and x >= 0.9))
    x = ratio(g.get("e2e.rate.mean"), ingest.get("rate.mean"))
    goals.append(("end to end >= 0.9x collector ingest (means)", fmt(x, "x"), x is not None and x >= 0.9))
    # The same after the first bulk: the one-time start of the process's first HTTPS connection
    # (the settings fetch; about 0.2-0.3 s under Wine) left out. Bulk gaps against the ingest's time
    # per bulk.
    steady = median([r.get("post_gap_ms") for r in g.get("e2e.runs", [])])
    per_bulk = median([r["seconds"] * 1000 / (RECORDS // BULK_RECORDS) for r in ingest.get("runs", []) if r])
    x = ratio(per_bulk, steady)
    goals.append(("end to end after the first bulk >= 0.9x ingest (medians)", fmt(x, "x"), x is not None and x >= 0.9))
    x = ratio(g.get("e2e.wire_per_record"), g.get("e2e.plain_per_record"))
    goals.append(("body bytes per record <= 0.2x plain JSON", fmt(x, "x"), x is not None and x <= 0.2))
    w = max(len(goal[0]) for goal in goals)
    for name, value, met in goals:
        print("  %-*s  %8s  %s" % (w, name, value, "no figure" if value == "-" else "met" if met else "not met"))

    print()
    print("Notes")
    if figures.get("failed"):
        print("  steps that could not run (see the messages above the table): %s" % ", ".join(figures["failed"]))
    if not bench.has_peer:
        print("  spdlog_bench.exe was not built (no libspdlog-dev/libfmt-dev headers): peer figures are missing.")
    print("  machine: %d cores, load average %s at the start, %s at the end" % (
        os.cpu_count() or 0, figures.get("load.start"), figures.get("load.end")))
    print("    (other work on the machine slows every Wine server round trip, and GorseLogger's figures with it).")
    if "cost.runs" in g:
        print("  info() medians per run, 1 thread / 8 threads: GorseLogger %s / %s us, spdlog %s / %s us."
              % (runs_text(g["cost.runs"][0]), runs_text(g["cost.runs"][1]),
                 runs_text(p.get("cost.runs", ([], []))[0]), runs_text(p.get("cost.runs", ([], []))[1])))
    if "info.1t.median_us" in g:
        print("  info(): QueryPerformanceCounter around each call; message text built before the clock starts;")
        print("    GorseLogger with default settings, its sender posting to the collector; spdlog async logger,")
        print("    1 worker, queue of 8192 (blocks when full), null sink.")
    if "init.up" in g:
        print("  initialize(): one process each, timed inside; crash reporter off. refusing: closed port %d;"
              % bench.closed_port)
        print("    silent: collector scripted to read the request and never answer; dripping: one byte every")
        print("    %.0f s of a valid answer, connection closed after %.0f s. spdlog column: making its thread pool"
              % (DRIP_INTERVAL_S, DRIP_LIMIT_S))
        print("    and logger (it has no network step).")
    for r in g.get("e2e.runs", []):
        print("  end to end: %d of %d records stored by the collector %.2f s after the first call (logging took %s ms)."
              % (r["arrived"], RECORDS, r["seconds"], fmt(r["log_ms"])))
    for r in g.get("e2e.runs", []):
        if r.get("posts"):
            print("  end to end wire: %d posts (%d gzipped) on %d connection(s); %s body bytes per record sent,"
                  " %s as plain JSON." % (r["posts"], r["gzipped"], r["connections"], fmt(r["wire_per_record"]),
                                          fmt(r["plain_per_record"])))
        if r.get("post_gap_ms") is not None:
            print("  end to end timing: first bulk arrived %.2f s after the first call; bulks arrived every %s ms"
                  " (mean; max %s ms)%s." % (r["first_post_s"], fmt(r["post_gap_ms"]), fmt(r["post_gap_max_ms"]),
                                              "; the settings document was asked for %.2f s after it"
                                              % r["settings_s"] if r.get("settings_s") is not None else ""))
    for r in ingest.get("runs", []):
        print("  ingest: %d records stored in %.2f s, %d bulks of %d records (%s bytes each), one HTTPS connection%s."
              % (r["records"], r["seconds"], RECORDS // BULK_RECORDS, BULK_RECORDS,
                 fmt(r["bulk_bytes"]), ", %d bulks refused" % r["failures"] if r["failures"] else ""))
    if "idle.wakeups" in g:
        print("  idle: context switches of the threads that appeared when the logger started, %.0f s after it,"
              % IDLE_SETTLE_S)
        print("    over %.0f s (/proc of the Wine process); GorseLogger %s thread(s), spdlog %s thread(s)."
              % (IDLE_MEASURE_S, fmt(g.get("idle.threads")), fmt(p.get("idle.threads"))))
        tick = figures["tick"].get("idle.wakeups")
        if tick is not None:
            print("    Under Wine every wait, mutex or event call is a server round trip that blocks once, so one")
            print("    wake-up shows as several switches: a bare thread waking every 10 ms (100 wake-ups/s) shows")
            print("    %s switches/s here." % fmt(tick))
    if "memory.per_record" in g:
        print("  memory: working-set growth (Wine reports no private bytes) over %d info() calls while the"
              % PENDING_RECORDS)
        print("    collector drips its answer (one byte every %.0f s), so records stay pending (logging took %s ms)."
              % (DRIP_INTERVAL_S, fmt(g.get("memory.log_ms"))))
        print("    spdlog: growth of making its queue and filling it, per slot (its queue is allocated whole")
        print("    and never grows; one slot is %s bytes)." % fmt(p.get("memory.slot_sizeof")))

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="build folder with bin/gorse_bench.exe")
    parser.add_argument("--port", type=int, required=True, help="the collector's HTTPS port")
    parser.add_argument("--control-port", type=int, required=True)
    parser.add_argument("--data-dir", required=True, help="the collector's --data-dir")
    parser.add_argument("--ca-dir", required=True, help="folder of make_test_ca.sh's files")
    parser.add_argument("--verbose", action="store_true", help="print every process's own output too")
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs of the info() cost and of end to end + ingest; the table shows the median")
    parser.add_argument("--only", default="",
                        help="comma list of cost,init,e2e,idle,memory,soak (default: all but soak)")
    parser.add_argument("--soak-seconds", type=int, default=60, help="duration of each soak run")
    parser.add_argument("--soak-states", default="healthy,refusing,silent",
                        help="comma list of the collector states the soak runs against")
    args = parser.parse_args()

    bench = Bench(args)
    if not bench.has_peer:
        log("bench: %s is missing (no libspdlog-dev/libfmt-dev when the build was configured): "
            "GorseLogger's figures only" % bench.peer)
    figures = {"gorse": {}, "peer": {}, "tick": {}}
    only = set(filter(None, args.only.split(",")))
    figures["load.start"] = load_average()
    repeat = max(1, args.repeat)
    steps = [
        ("cost", lambda: measure_cost(bench, figures, repeat)),
        ("init", lambda: measure_init(bench, figures)),
        ("e2e", lambda: measure_end_to_end_and_ingest(bench, figures, repeat)),
        ("idle", lambda: measure_idle_all(bench, figures)),
        ("memory", lambda: measure_memory(bench, figures)),
        ("soak", lambda: measure_soak(bench, figures, args.soak_seconds,
                                            tuple(args.soak_states.split(",")))),
    ]
    for name, step in steps:
        if only and name not in only:
            continue
        if not only and name == "soak":
            continue  # 12 runs of a minute each: only when asked for
        # A step that cannot run (a collector that changed its control port, say) leaves its rows
        # without figures; the others still run.
        try:
            step()
        except Exception as error:  # noqa: BLE001
            log("bench: the %s step failed: %s: %s" % (name, type(error).__name__, error))
            figures.setdefault("failed", []).append(name)

    figures["load.end"] = load_average()
    if args.verbose:
        print("\n".join(bench.raw))
    print_report(bench, figures)
    print_soak(figures)
    return 0


if __name__ == "__main__":
    sys.exit(main())
