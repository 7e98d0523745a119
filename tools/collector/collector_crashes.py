"""Crash symbolication in the background: the analyser thread, and the views the ports serve.

The HTTPS handler only stores a crash record and wakes the analyser; the answer to the post never
waits for an analysis. The analyser takes every crash record that has a dump and no analysis,
oldest first, one at a time, and stores the result (or the reason the dump is unprocessable).
When symbol files are added (over the control port or by `collector.py add-symbols` while the
collector runs) the crashes whose stacks lacked some module's symbols are analysed again.
"""

import json
import sys
import threading
import traceback

import collector_crash_analysis
import collector_names
from collector_crash_tables import CrashTables
from collector_store import StoreError
from collector_symbols import SymbolStore

# Each dump has this long (walk and names); a 3,000-frame stack overflow ends at the frame limit
# well before it.
ANALYSIS_DEADLINE_SECONDS = 10.0
MAX_DUMP_BYTES = 256 * 1024 * 1024
POLL_SECONDS = 2.0


class CrashService:
    def __init__(self, store, log=None):
        self.store = store
        self.tables = CrashTables(store)
        self.symbols = SymbolStore(store, self.tables)
        self.log = log or (lambda fmt, *args: None)
        self.wake_event = threading.Event()
        self.stopping = threading.Event()
        self.thread = None
        self.generation = None

    # -- the analyser -------------------------------------------------------------

    def start(self):
        self.thread = threading.Thread(target=self._run, name="crash-analyser", daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.wake_event.set()
        if self.thread is not None:
            self.thread.join(timeout=ANALYSIS_DEADLINE_SECONDS + 5)
        self.symbols.close()
        collector_names.close_all()

    def wake(self):
        self.wake_event.set()

    def _run(self):
        while not self.stopping.is_set():
            try:
                self._check_symbols()
                did = self._analyse_some()
            except Exception:  # the analyser must outlive any one bad row, file or database outage
                sys.stderr.write("collector: crash analyser: %s\n" % traceback.format_exc(limit=3))
                did = False
            if did:
                continue
            self.wake_event.wait(POLL_SECONDS)
            self.wake_event.clear()

    def _check_symbols(self):
        generation = self.tables.symbols_generation()
        if generation != self.generation:
            if self.generation is not None:
                again = self.tables.forget_analyses_missing_symbols()
                if again:
                    self.log("symbols added: %d crashes analysed again", again)
            self.generation = generation

    def _analyse_some(self):
        rows = self.tables.unanalysed_crashes(8)
        for record_id, record_text, received_ts in rows:
            if self.stopping.is_set():
                return False
            self.analyse_record(record_id, record_text, received_ts)
        return bool(rows)

    def analyse_record(self, record_id, record_text, received_ts):
        try:
            record = json.loads(record_text)
        except ValueError:
            record = {}
        try:
            found = self.store.read_dump(record_id)
            if found is None:
                analysis = {"status": "unprocessable", "reason": "the dump cannot be read"}
            elif len(found[1]) > MAX_DUMP_BYTES:
                analysis = {"status": "unprocessable", "reason": "dump larger than %d bytes" % MAX_DUMP_BYTES}
            else:
                analysis = collector_crash_analysis.analyse(found[1], self.symbols.image_for, ANALYSIS_DEADLINE_SECONDS)
        except StoreError:
            raise  # the database is away: the crash stays unanalysed and is tried again
        except Exception as e:  # a fault of ours on a strange dump: say so on the crash, go on
            analysis = {"status": "unprocessable", "reason": "analysis failed: %s: %s" % (type(e).__name__, e)}
            self.log("analysis of crash %d failed: %s", record_id, traceback.format_exc())
        self.tables.put_analysis(record_id, analysis, record if isinstance(record, dict) else {}, received_ts)
        self.log("crash %d: %s %s", record_id, analysis["status"], analysis.get("signature") or analysis.get("reason"))

    # -- symbols ------------------------------------------------------------------

    def add_symbols(self, files):
        results = self.symbols.add_files(files)
        if any(r["ok"] for r in results):
            self.wake()
        return results

    # -- views --------------------------------------------------------------------

    def annotate(self, rows):
        """Adds "analysis", "stack", "signature" and "group" to crash rows of the store."""
        analyses = self.tables.analyses([r["id"] for r in rows])
        for row in rows:
            a = analyses.get(row["id"])
            row["analysis"] = None if a is None else {
                "status": a["status"], "reason": a["reason"], "exception": a["exception"],
                "missing_symbols": a["missing_symbols"]}
            row["stack"] = a["stack"] if a else None
            row["signature"] = a["signature"] if a else None
            row["group"] = a["group"] if a else None
        return rows

    def groups(self, limit=None):
        return self.tables.groups(limit)

    def reset(self):
        # The store's reset emptied crash_analyses with the records.
        self.wake()
