"""The crash analysis tables of the collector's SQLite database: symbols, crash_analyses.

Kept apart from the records table's code: these rows are derived (they can be rebuilt from the
dumps and the symbol files) and only the background analyser and add-symbols write them.
Crash groups are not stored; they are counted from crash_analyses.
"""

import json
import time

SCHEMA = """
CREATE TABLE IF NOT EXISTS symbols (
    code_id         TEXT PRIMARY KEY,
    debug_id        TEXT,
    name            TEXT NOT NULL,
    pe_path         TEXT NOT NULL,
    debug_path      TEXT,
    debuglink_name  TEXT,
    debuglink_crc   INTEGER,
    size            INTEGER,
    added_ts        REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS symbols_debug_id ON symbols (debug_id);
CREATE INDEX IF NOT EXISTS symbols_debuglink ON symbols (debuglink_name, debuglink_crc);
CREATE TABLE IF NOT EXISTS crash_analyses (
    record_id       INTEGER PRIMARY KEY,
    status          TEXT NOT NULL,
    reason          TEXT,
    exception       TEXT,
    stack           TEXT,
    signature       TEXT,
    group_id        TEXT,
    missing         TEXT,
    project         TEXT,
    project_version TEXT,
    user_key        TEXT,
    received_ts     REAL,
    analysed_ts     REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS crash_analyses_group ON crash_analyses (group_id);
"""

SYMBOL_COLUMNS = ("code_id", "debug_id", "name", "pe_path", "debug_path", "debuglink_name", "debuglink_crc", "size",
                  "added_ts")


class CrashTables:
    def __init__(self, store):
        self.store = store
        with store.lock:
            store.db.executescript(SCHEMA)

    def _rows(self, sql, args=()):
        with self.store.lock:
            return self.store.db.execute(sql, args).fetchall()

    def _exec(self, sql, args=()):
        with self.store.lock:
            self.store.db.execute(sql, args)

    # -- symbols --------------------------------------------------------------

    def _symbols(self, where, args):
        rows = self._rows("SELECT %s FROM symbols %s" % (", ".join(SYMBOL_COLUMNS), where), args)
        return [dict(zip(SYMBOL_COLUMNS, r)) for r in rows]

    def put_symbol(self, entry):
        row = dict(entry, added_ts=time.time())
        self._exec(
            "INSERT OR REPLACE INTO symbols (%s) VALUES (%s)" % (", ".join(SYMBOL_COLUMNS), ", ".join("?" * len(SYMBOL_COLUMNS))),
            [row.get(c) for c in SYMBOL_COLUMNS],
        )

    def set_symbol_debug_path(self, code_id, path):
        self._exec("UPDATE symbols SET debug_path = ?, added_ts = ? WHERE code_id = ?", (path, time.time(), code_id))

    def symbol_by_code_id(self, code_id):
        found = self._symbols("WHERE code_id = ?", (code_id,))
        return found[0] if found else None

    def symbol_by_debug_id(self, debug_id):
        found = self._symbols("WHERE debug_id = ? ORDER BY added_ts DESC LIMIT 1", (debug_id,))
        return found[0] if found else None

    def symbols_by_debuglink(self, name, crc):
        return self._symbols("WHERE debuglink_name = ? AND debuglink_crc = ?", (name, crc))

    def list_symbols(self):
        return self._symbols("ORDER BY name, added_ts", ())

    def symbols_generation(self):
        """Changes whenever a symbol file is added (the analyser's cue to retry crashes)."""
        return tuple(self._rows("SELECT COUNT(*), MAX(added_ts) FROM symbols")[0])

    # -- analyses -------------------------------------------------------------

    def unanalysed_crashes(self, limit):
        """(record id, dump path, record JSON, received_ts) of crash records without an analysis."""
        return self._rows(
            "SELECT r.id, r.dump_path, r.record, r.received_ts FROM records r"
            " LEFT JOIN crash_analyses a ON a.record_id = r.id"
            " WHERE r.dump_path IS NOT NULL AND a.record_id IS NULL ORDER BY r.id LIMIT ?",
            (limit,),
        )

    def put_analysis(self, record_id, dump_path, analysis, record, received_ts):
        """Stores the analysis of a record, unless the record (or its dump) went away meanwhile:
        after a reset, row ids start again and the analysis would land on another record."""
        user = record.get("UserID") or record.get("DeviceID")
        text = lambda v: v if isinstance(v, str) else None  # noqa: E731
        self._exec(
            "INSERT OR REPLACE INTO crash_analyses (record_id, status, reason, exception, stack, signature, group_id,"
            " missing, project, project_version, user_key, received_ts, analysed_ts)"
            " SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?"
            " WHERE EXISTS (SELECT 1 FROM records WHERE id = ? AND dump_path = ?)",
            (
                record_id,
                analysis["status"],
                analysis.get("reason"),
                json.dumps(analysis.get("exception")),
                json.dumps(analysis.get("stack", []), ensure_ascii=False),
                analysis.get("signature"),
                analysis.get("group"),
                json.dumps(analysis.get("missing_symbols", [])),
                text(record.get("projectName")),
                text(record.get("projectVersion")),
                text(user),
                received_ts,
                time.time(),
                record_id,
                dump_path,
            ),
        )

    def forget_analyses_missing_symbols(self):
        """Makes crashes whose stacks lacked some module's symbols wait for analysis again."""
        with self.store.lock:
            cur = self.store.db.execute("DELETE FROM crash_analyses WHERE missing IS NOT NULL AND missing != '[]'")
            return cur.rowcount

    def analyses(self, record_ids=None):
        """{record id: analysis dict} for the given records (all when None)."""
        sql = ("SELECT record_id, status, reason, exception, stack, signature, group_id, missing FROM crash_analyses")
        args = ()
        if record_ids is not None:
            ids = [int(i) for i in record_ids]
            if not ids:
                return {}
            sql += " WHERE record_id IN (%s)" % ",".join("?" * len(ids))
            args = ids
        result = {}
        for rid, status, reason, exception, stack, signature, group, missing in self._rows(sql, args):
            result[rid] = {
                "status": status,
                "reason": reason,
                "exception": json.loads(exception) if exception else None,
                "stack": json.loads(stack) if stack else [],
                "signature": signature,
                "group": group,
                "missing_symbols": json.loads(missing) if missing else [],
            }
        return result

    def groups(self, limit=None):
        """Crash groups, most recent first: count, first and last seen, versions, distinct users."""
        sql = (
            "SELECT group_id, MIN(signature), COUNT(*), MIN(received_ts), MAX(received_ts), COUNT(DISTINCT user_key),"
            " GROUP_CONCAT(DISTINCT project_version), GROUP_CONCAT(DISTINCT project)"
            " FROM crash_analyses WHERE group_id IS NOT NULL GROUP BY group_id ORDER BY MAX(received_ts) DESC, group_id"
        )
        args = ()
        if limit is not None:
            sql += " LIMIT ?"
            args = (limit,)
        groups = []
        for gid, signature, count, first, last, users, versions, projects in self._rows(sql, args):
            groups.append({
                "group": gid,
                "signature": signature,
                "count": count,
                "first_seen": first,
                "last_seen": last,
                "users": users,
                "versions": sorted(v for v in (versions or "").split(",") if v),
                "projects": sorted(p for p in (projects or "").split(",") if p),
            })
        return groups

    def group_records(self, group_id):
        return [r[0] for r in self._rows(
            "SELECT record_id FROM crash_analyses WHERE group_id = ? ORDER BY record_id DESC", (group_id,))]

    def reset(self):
        self._exec("DELETE FROM crash_analyses")
