"""Real library hosts under Wine against a collector, for the fault tests and the collector bench.

A HostRun is integration_host.exe in "stress" mode: its threads log "<key> t<thread> n<index>",
it prints "logged" and keeps running (delivering its backlog) until told to shut down. drain()
runs short hosts of the same project that deliver whatever earlier runs left in the failed-log
store. Records are counted in the collector's database directly (PostgreSQL or SQLite), never
through a collector, which may be the part that is down.
"""

import glob
import os
import signal
import sqlite3
import subprocess
import threading
import time


def wine_path(path):
    """The Windows name of a Unix path (Wine's default Z: drive)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def host_env(prefix, url):
    env = dict(os.environ)
    env["WINEPREFIX"] = prefix
    env["WINEDEBUG"] = "-all"
    env["GORSE_LOGGER_COLLECTOR_URL"] = url
    env["GORSE_LOGGER_SETTINGS_URL"] = url
    return env


def trust_ca(wine_run, prefix, trust_ca_exe, ca_der):
    """Adds the CA (DER) to the ROOT store of the build's Wine prefix, and nowhere else."""
    subprocess.run([wine_run, prefix, trust_ca_exe, wine_path(ca_der)], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, env=dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all"))


def stored_bulks(prefix, key):
    """Files in the project's failed-log store of every user of the prefix."""
    return glob.glob(os.path.join(prefix, "drive_c", "users", "*", "Temp", "vantor", key, "failedlogs", "*"))


def expected_bodies(key, threads, count):
    return ["%s t%d n%d" % (key, t, i) for t in range(threads) for i in range(count)]


class HostRun:
    """One integration_host.exe "stress" process."""

    def __init__(self, wine_run, prefix, host, url, key, threads, count):
        self.key, self.threads, self.count = key, threads, count
        self.logged = threading.Event()
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            [wine_run, prefix, host, "stress", key, str(threads), str(count)],
            env=host_env(prefix, url), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            # Its own process group: the runner script and Wine are ended together if it hangs.
            start_new_session=True,
        )
        threading.Thread(target=self._watch, daemon=True).start()

    def _watch(self):
        for line in self.proc.stdout:
            if line.strip() == b"logged":
                self.logged.set()

    def finish(self, timeout=300):
        """Tells the host to shut down (it delivers or stores what is queued); its exit code."""
        try:
            self.proc.stdin.write(b"\n")
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()


def drain(wine_run, prefix, host, url, key, rounds=10):
    """Runs short hosts of the project until its failed-log store is empty; True when it is."""
    for n in range(rounds):
        if not stored_bulks(prefix, key):
            return True
        subprocess.run(
            [wine_run, prefix, host, "log", key, "1.0.0.1", "1", "%s drain %d" % (key, n), "drain"],
            env=host_env(prefix, url), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, timeout=120, start_new_session=True,
        )
    return not stored_bulks(prefix, key)


class RecordCounter:
    """Counts a project's records in the collector's database: a postgresql:// address or the path
    of a SQLite collector.db."""

    def __init__(self, database):
        self.database = database
        self.conn = None

    def rows(self, sql, args):
        if self.database.startswith("postgresql://"):
            import psycopg

            # One connection kept while it works: a login per count (a password check each) would
            # take a share of the server's time from the collectors being measured.
            try:
                if self.conn is None or self.conn.closed:
                    self.conn = psycopg.connect(self.database, connect_timeout=5, autocommit=True)
                return self.conn.execute(sql.replace("?", "%s"), args).fetchall()
            except Exception:
                if self.conn is not None:
                    self.conn.close()
                self.conn = None
                raise
        if not os.path.exists(self.database):
            return []
        db = sqlite3.connect("file:%s?mode=ro" % self.database, uri=True, timeout=30)
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()

    def count(self, key):
        """Records of the project, or None while the database cannot be read."""
        try:
            return self.rows("SELECT COUNT(*) FROM records WHERE project = ?", (key,))[0][0]
        except Exception:
            return None

    def body_counts(self, key):
        return dict(self.rows("SELECT body, COUNT(*) FROM records WHERE project = ? GROUP BY body", (key,)))


def wait_for_records(counter, key, expected, stall_seconds=60, limit_seconds=600):
    """Waits until expected records of key arrived or none arrived for stall_seconds; the count."""
    last, last_change, started = -1, time.monotonic(), time.monotonic()
    while True:
        n = counter.count(key)
        now = time.monotonic()
        if n is not None and n != last:
            last, last_change = n, now
        if (n is not None and n >= expected) or now - last_change > stall_seconds or now - started > limit_seconds:
            return max(last, 0)
        time.sleep(0.25)


def tally(counter, key, bodies):
    """(missing, arrived twice or more, unexpected) for the project's records against bodies."""
    seen = counter.body_counts(key)
    missing = twice = 0
    for body in bodies:
        c = seen.pop(body, 0)
        if c == 0:
            missing += 1
        elif c > 1:
            twice += 1
    unexpected = {b: c for b, c in seen.items() if " drain " not in (b or "")}
    return missing, twice, unexpected
