"""The crash analysis tables, through the store's portable calls (SQLite or PostgreSQL).

  symbols         one row per PE file as shipped: its keys, debug link and the hashes of its
                  bytes and of its debug file's bytes
  symbol_files    the bytes of those files by SHA-256, so every collector on one database has them
  crash_analyses  one row per analysed crash record: status, stack, signature, group, and the
                  record's project, version and user for the groups

The tables are created by the store's schema migration (collector_store.MIGRATIONS). Crash
groups are not stored; they are counted from crash_analyses.
"""

import json
import time

# A symbol upload may be tens of megabytes: more time than a record write gets.
SYMBOL_WRITE_DEADLINE = 60.0

SYMBOL_COLUMNS = ("code_id", "debug_id", "name", "debuglink_name", "debuglink_crc", "size", "sha256", "debug_name",
                  "debug_sha256", "added_ts")


class CrashTables:
    def __init__(self, store):
        self.store = store

    # -- symbols --------------------------------------------------------------

    def _symbols(self, where, args):
        rows = self.store.query("SELECT %s FROM symbols %s" % (", ".join(SYMBOL_COLUMNS), where), args)
        return [dict(zip(SYMBOL_COLUMNS, r)) for r in rows]

    def put_symbol(self, entry, files):
        """Stores a symbols row and the files it names ({sha256: bytes}) in one transaction."""
        row = dict(entry, added_ts=time.time())
        with self.store.transaction(deadline=SYMBOL_WRITE_DEADLINE) as tx:
            for digest, data in files.items():
                tx.execute("INSERT INTO symbol_files (sha256, data) VALUES (?, ?) ON CONFLICT (sha256) DO NOTHING",
                           (digest, bytes(data)))
            tx.execute(
                "INSERT INTO symbols (%s) VALUES (%s) ON CONFLICT (code_id) DO UPDATE SET %s" % (
                    ", ".join(SYMBOL_COLUMNS), ", ".join("?" * len(SYMBOL_COLUMNS)),
                    ", ".join("%s = excluded.%s" % (c, c) for c in SYMBOL_COLUMNS[1:])),
                [row.get(c) for c in SYMBOL_COLUMNS],
            )

    def set_symbol_debug(self, code_ids, name, digest, data):
        with self.store.transaction(deadline=SYMBOL_WRITE_DEADLINE) as tx:
            tx.execute("INSERT INTO symbol_files (sha256, data) VALUES (?, ?) ON CONFLICT (sha256) DO NOTHING",
                       (digest, bytes(data)))
            for code_id in code_ids:
                tx.execute("UPDATE symbols SET debug_name = ?, debug_sha256 = ?, added_ts = ? WHERE code_id = ?",
                           (name, digest, time.time(), code_id))

    def symbol_file(self, digest):
        row = self.store.query_one("SELECT data FROM symbol_files WHERE sha256 = ?", (digest,))
        return bytes(row[0]) if row else None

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
        return tuple(self.store.query_one("SELECT COUNT(*), MAX(added_ts) FROM symbols"))

    # -- analyses -------------------------------------------------------------

    def unanalysed_crashes(self, limit):
        """(record id, record JSON, received_ts) of crash records with a dump and no analysis."""
        return self.store.query(
            "SELECT r.id, r.record, r.received_ts FROM records r"
            " LEFT JOIN crash_analyses a ON a.record_id = r.id"
            " WHERE r.dump_size IS NOT NULL AND a.record_id IS NULL ORDER BY r.id LIMIT ?",
            (limit,),
        )

    def put_analysis(self, record_id, analysis, record, received_ts):
        """Stores the analysis of a record, unless the record went away meanwhile (a reset)."""
        user = record.get("UserID") or record.get("DeviceID")
        text = lambda v: v if isinstance(v, str) else None  # noqa: E731
        values = (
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
        )
        with self.store.transaction() as tx:
            tx.execute("DELETE FROM crash_analyses WHERE record_id = ?", (record_id,))
            tx.execute(
                "INSERT INTO crash_analyses (record_id, status, reason, exception, stack, signature, group_id,"
                " missing, project, project_version, user_key, received_ts, analysed_ts)"
                " SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM records WHERE id = ?)",
                values,
            )

    def forget_analyses_missing_symbols(self):
        """Makes crashes that lacked some module's symbols wait for analysis again."""
        with self.store.transaction() as tx:
            return tx.execute("DELETE FROM crash_analyses WHERE missing IS NOT NULL AND missing <> '[]'").rowcount

    def analyses(self, record_ids):
        """{record id: analysis dict} for the given records."""
        ids = [int(i) for i in record_ids]
        if not ids:
            return {}
        rows = self.store.query(
            "SELECT record_id, status, reason, exception, stack, signature, group_id, missing FROM crash_analyses"
            " WHERE record_id IN (%s)" % ",".join("?" * len(ids)), ids)
        result = {}
        for rid, status, reason, exception, stack, signature, group, missing in rows:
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
        """Crash groups, most recently seen first: count, first and last seen, versions, distinct users."""
        sql = (
            "SELECT group_id, MIN(signature), COUNT(*), MIN(received_ts), MAX(received_ts), COUNT(DISTINCT user_key)"
            " FROM crash_analyses WHERE group_id IS NOT NULL GROUP BY group_id ORDER BY MAX(received_ts) DESC, group_id"
        )
        args = ()
        if limit is not None:
            sql += " LIMIT ?"
            args = (limit,)
        groups = []
        for gid, signature, count, first, last, users in self.store.query(sql, args):
            groups.append({"group": gid, "signature": signature, "count": count, "first_seen": first,
                           "last_seen": last, "users": users, "versions": [], "projects": []})
        if groups:
            by_id = {g["group"]: g for g in groups}
            marks = ",".join("?" * len(by_id))
            for gid, version, project in self.store.query(
                    "SELECT DISTINCT group_id, project_version, project FROM crash_analyses WHERE group_id IN (%s)"
                    % marks, list(by_id)):
                g = by_id[gid]
                if version and version not in g["versions"]:
                    g["versions"].append(version)
                if project and project not in g["projects"]:
                    g["projects"].append(project)
            for g in groups:
                g["versions"].sort()
                g["projects"].sort()
        return groups

    def group_records(self, group_id, limit):
        return [r[0] for r in self.store.query(
            "SELECT record_id FROM crash_analyses WHERE group_id = ? ORDER BY record_id DESC LIMIT ?",
            (group_id, limit))]
