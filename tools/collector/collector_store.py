"""The development collector's store: SQLite records, dump files and settings files.

Everything lives under the data folder given on the command line:
  collector.db               table "records", one row per received record
  dumps/<id>_<session>.dmp   the minidump of a crash record, decoded from "dmpData"
  settings/<key>.json        the settings document served to that project
"""

import base64
import binascii
import datetime
import hashlib
import json
import os
import re
import sqlite3
import threading
import urllib.parse

DEFAULT_SETTINGS = {
    "status": 200,
    "result": {
        "log": {"enable": True},
        "session": {"enable": True},
        "crash": {"enable": True},
        "networkinsights": {"enable": False},
        "filter": {
            "logLevelFilter": {"enable": False, "logLevel": "WARN"},
            "logTypeFilter": {"enable": False, "logType": []},
            "logDuplicateFilter": {"enable": False, "expiredTime": 2},
        },
    },
}


SCHEMA = """
CREATE TABLE IF NOT EXISTS records (
    id              INTEGER PRIMARY KEY AUTOINCREMENT,
    received_at     TEXT NOT NULL,
    received_ts     REAL NOT NULL,
    project         TEXT,
    log_type        TEXT,
    level           TEXT,
    body            TEXT,
    session_id      TEXT,
    record          TEXT NOT NULL,
    dmp_data_length INTEGER,
    dump_path       TEXT,
    dump_size       INTEGER,
    dump_sha256     TEXT,
    dump_error      TEXT
);
CREATE INDEX IF NOT EXISTS records_project ON records (project, log_type, level);
"""


def utc_now_text(ts):
    return (
        datetime.datetime.fromtimestamp(ts, tz=datetime.timezone.utc)
        .isoformat(timespec="milliseconds")
        .replace("+00:00", "Z")
    )



def settings_key_from_raw(raw):
    """Percent-decodes a project key taken from a URL path segment.

    Returns None for anything that could name a file outside the settings
    folder or is not a plain file name.
    """
    try:
        key = urllib.parse.unquote_to_bytes(raw).decode("utf-8")
    except (UnicodeDecodeError, ValueError):
        return None
    if not key or len(key) > 200:
        return None
    if key in (".", "..") or ".." in key or key.startswith("."):
        return None
    if any(c in key for c in "/\\:") or any(ord(c) < 0x20 or ord(c) == 0x7F for c in key):
        return None
    return key


def safe_file_part(text):
    return re.sub(r"[^A-Za-z0-9_.-]", "_", text or "")[:80].strip(".") or "nosession"


def record_text_field(record, name):
    value = record.get(name)
    if value is None:
        return None
    if isinstance(value, str):
        return value
    return json.dumps(value, ensure_ascii=False)


def prepare_record(record):
    """(record, stored copy without "dmpData", dmpData length, dump bytes, dump error)."""
    dmp_text = record.get("dmpData")
    kept = dict(record)
    dmp_length = None
    dump = None
    dump_error = None
    if "dmpData" in record:
        kept.pop("dmpData")
        if isinstance(dmp_text, str):
            dmp_length = len(dmp_text)
            try:
                # The library wraps its Base64 with CR LF; the decoder drops
                # everything outside the alphabet before decoding.
                dump = base64.b64decode(dmp_text, validate=False)
            except (binascii.Error, ValueError) as e:
                dump_error = "dmpData is not Base64: %s" % e
        else:
            dump_error = "dmpData is not a string"
    return record, kept, dmp_length, dump, dump_error


class Store:
    """SQLite database, dump files and settings files under the data dir."""

    def __init__(self, data_dir):
        self.data_dir = os.path.abspath(data_dir)
        self.dump_dir = os.path.join(self.data_dir, "dumps")
        self.settings_dir = os.path.join(self.data_dir, "settings")
        for d in (self.data_dir, self.dump_dir, self.settings_dir):
            os.makedirs(d, exist_ok=True)
        self.db_path = os.path.join(self.data_dir, "collector.db")
        self.lock = threading.Lock()
        self.db = sqlite3.connect(self.db_path, check_same_thread=False, isolation_level=None)
        self.db.executescript(SCHEMA)

    def close(self):
        with self.lock:
            self.db.close()

    # -- records ---------------------------------------------------------

    def store_records(self, records, received_ts):
        """Stores the record objects of one request in one transaction.

        Returns one (ok, error text) per record. A commit costs a disk sync,
        and a bulk of a few hundred records committed one by one takes longer
        than the library waits for its answer. Anything that fails rolls the
        whole request back, dump files included.
        """
        prepared = [prepare_record(record) for record in records]
        if not prepared:
            return []
        written = []
        with self.lock:
            self.db.execute("BEGIN")
            try:
                for record, kept, dmp_length, dump, dump_error in prepared:
                    self.insert_record(record, kept, dmp_length, dump, dump_error, received_ts, written)
                self.db.execute("COMMIT")
            except BaseException:
                self.db.execute("ROLLBACK")
                for path in written:
                    try:
                        os.remove(path)
                    except OSError:
                        pass
                raise
        return [(p[4] is None, p[4]) for p in prepared]

    def insert_record(self, record, kept, dmp_length, dump, dump_error, received_ts, written):
        """One row and its dump file; called inside the caller's transaction."""
        session_id = record_text_field(record, "SessionID")
        cur = self.db.execute(
            "INSERT INTO records (received_at, received_ts, project, log_type, level,"
            " body, session_id, record, dmp_data_length, dump_error)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (
                utc_now_text(received_ts),
                received_ts,
                record_text_field(record, "projectName"),
                record_text_field(record, "logType"),
                record_text_field(record, "logLevel"),
                record_text_field(record, "body"),
                session_id,
                json.dumps(kept, ensure_ascii=False, sort_keys=True),
                dmp_length,
                dump_error,
            ),
        )
        row_id = cur.lastrowid
        if dump is None:
            return
        name = "%d_%s.dmp" % (row_id, safe_file_part(session_id))
        path = os.path.join(self.dump_dir, name)
        written.append(path)
        with open(path, "wb") as f:
            f.write(dump)
        self.db.execute(
            "UPDATE records SET dump_path = ?, dump_size = ?, dump_sha256 = ? WHERE id = ?",
            (path, len(dump), hashlib.sha256(dump).hexdigest(), row_id),
        )

    def query_records(self, project=None, log_type=None, level=None, session=None, crashes_only=False):
        where = []
        args = []
        for column, value in (("project", project), ("log_type", log_type), ("level", level), ("session_id", session)):
            if value is not None:
                where.append("%s = ?" % column)
                args.append(value)
        if crashes_only:
            where.append("(dmp_data_length IS NOT NULL OR log_type = 'CRASH')")
        sql = (
            "SELECT id, received_at, received_ts, project, log_type, level, body, session_id, record,"
            " dmp_data_length, dump_path, dump_size, dump_sha256, dump_error FROM records"
        )
        if where:
            sql += " WHERE " + " AND ".join(where)
        sql += " ORDER BY id"
        with self.lock:
            rows = self.db.execute(sql, args).fetchall()
        out = []
        for r in rows:
            out.append(
                {
                    "id": r[0],
                    "received_at": r[1],
                    "received_ts": r[2],
                    "project": r[3],
                    "log_type": r[4],
                    "level": r[5],
                    "body": r[6],
                    "session_id": r[7],
                    "record": json.loads(r[8]),
                    "dmp_data_length": r[9],
                    "dump_path": r[10],
                    "dump_size": r[11],
                    "dump_sha256": r[12],
                    "dump_error": r[13],
                }
            )
        return out

    # -- settings --------------------------------------------------------

    def settings_path(self, key):
        path = os.path.join(self.settings_dir, key + ".json")
        # Belt and braces after the key check: the file must sit directly in
        # the settings folder.
        if os.path.dirname(os.path.realpath(path)) != os.path.realpath(self.settings_dir):
            return None
        return path

    def read_settings(self, key):
        path = self.settings_path(key)
        if path is None:
            return None
        try:
            with open(path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return json.dumps(DEFAULT_SETTINGS, separators=(",", ":")).encode()

    def write_settings(self, key, raw):
        path = self.settings_path(key)
        if path is None:
            return False
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(raw)
        os.replace(tmp, path)
        return True

    def delete_settings(self, key):
        path = self.settings_path(key)
        if path is None:
            return False
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
        return True

    # -- reset -----------------------------------------------------------

    def reset(self):
        with self.lock:
            self.db.execute("DELETE FROM records")
            self.db.execute("DELETE FROM sqlite_sequence WHERE name = 'records'")
            for folder, suffixes in ((self.dump_dir, (".dmp",)), (self.settings_dir, (".json", ".tmp"))):
                for name in os.listdir(folder):
                    if name.endswith(suffixes):
                        try:
                            os.remove(os.path.join(folder, name))
                        except OSError:
                            pass
