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

PRIVATE_DIR_MODE = 0o700
PRIVATE_FILE_MODE = 0o600

MAX_SETTINGS_KEY_BYTES = 200

DEFAULT_SETTINGS = {
    "status": 200,
    "result": {
        "log": {"enable": True},
        "session": {"enable": True},
        "crash": {"enable": True},
        "networkinsights": {"enable": False},
        "gzipUpload": {"enable": True},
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
-- The web page's filter lists read the distinct types and levels; without these that is a scan
-- of every row.
CREATE INDEX IF NOT EXISTS records_type ON records (log_type);
CREATE INDEX IF NOT EXISTS records_level ON records (level);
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
    # The name must fit a file name (255 bytes on Linux file systems) with ".json.tmp" after it;
    # open() would fail on a longer one instead of answering.
    if not key or len(key.encode("utf-8")) > MAX_SETTINGS_KEY_BYTES:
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


RECORD_SELECT = (
    "SELECT id, received_at, received_ts, project, log_type, level, body, session_id, record,"
    " dmp_data_length, dump_path, dump_size, dump_sha256, dump_error FROM records"
)

# IS, not =: a record without a type is a log, and NOT (NULL) would drop it from both lists.
CRASH_CONDITION = "(dmp_data_length IS NOT NULL OR log_type IS 'CRASH')"


def record_filter(project, log_type, level, session, crashes):
    """(" WHERE ..." or "", arguments) for the given filters; crashes: True, False or None."""
    where = []
    args = []
    for column, value in (("project", project), ("log_type", log_type), ("level", level), ("session_id", session)):
        if value is not None:
            where.append("%s = ?" % column)
            args.append(value)
    if crashes is True:
        where.append(CRASH_CONDITION)
    elif crashes is False:
        where.append("NOT " + CRASH_CONDITION)
    return (" WHERE " + " AND ".join(where) if where else ""), args


def record_row(r):
    return {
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


def open_private(path):
    """Opens path for writing (created or truncated), readable by its owner only."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, PRIVATE_FILE_MODE)
    try:
        os.fchmod(fd, PRIVATE_FILE_MODE)
        return os.fdopen(fd, "wb")
    except BaseException:
        os.close(fd)
        raise


class Store:
    """SQLite database, dump files and settings files under the data dir."""

    def __init__(self, data_dir):
        self.data_dir = os.path.abspath(data_dir)
        self.dump_dir = os.path.join(self.data_dir, "dumps")
        self.settings_dir = os.path.join(self.data_dir, "settings")
        # Records hold whatever the host logged; only the owner may read them.
        for d in (self.data_dir, self.dump_dir, self.settings_dir):
            os.makedirs(d, mode=PRIVATE_DIR_MODE, exist_ok=True)
        # The data folder may be one the caller made or shares: leave its mode alone. The
        # folders inside are ours and are closed even when an older run left them open.
        for d in (self.dump_dir, self.settings_dir):
            os.chmod(d, PRIVATE_DIR_MODE)
        self.db_path = os.path.join(self.data_dir, "collector.db")
        # SQLite creates its file (and its journals, with the same mode) under the umask; make
        # the file first, private, or close one an older run left open.
        os.close(os.open(self.db_path, os.O_RDWR | os.O_CREAT, PRIVATE_FILE_MODE))
        os.chmod(self.db_path, PRIVATE_FILE_MODE)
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
        with open_private(path) as f:
            f.write(dump)
        self.db.execute(
            "UPDATE records SET dump_path = ?, dump_size = ?, dump_sha256 = ? WHERE id = ?",
            (path, len(dump), hashlib.sha256(dump).hexdigest(), row_id),
        )

    def query_records(self, project=None, log_type=None, level=None, session=None, crashes_only=False):
        """Every matching record, oldest first (the control port's /records and /crashes)."""
        where, args = record_filter(project, log_type, level, session, True if crashes_only else None)
        with self.lock:
            rows = self.db.execute(RECORD_SELECT + where + " ORDER BY id", args).fetchall()
        return [record_row(r) for r in rows]

    def page_records(self, project=None, log_type=None, level=None, crashes=None, limit=100, offset=0):
        """One page of matching records, newest first; crashes: True, False or None for both."""
        where, args = record_filter(project, log_type, level, None, crashes)
        with self.lock:
            rows = self.db.execute(
                RECORD_SELECT + where + " ORDER BY id DESC LIMIT ? OFFSET ?", args + [limit, offset]
            ).fetchall()
        return [record_row(r) for r in rows]

    def count_records(self, project=None, log_type=None, level=None, crashes=None):
        where, args = record_filter(project, log_type, level, None, crashes)
        with self.lock:
            return self.db.execute("SELECT COUNT(*) FROM records" + where, args).fetchone()[0]

    def count_crashes_and_logs(self, project=None, log_type=None, level=None):
        """(crash records, other records) matching the filters, in one pass over the rows."""
        where, args = record_filter(project, log_type, level, None, None)
        with self.lock:
            total, crashes = self.db.execute(
                "SELECT COUNT(*), TOTAL(%s) FROM records%s" % (CRASH_CONDITION, where), args
            ).fetchone()
        return int(crashes), total - int(crashes)

    def record_by_id(self, row_id):
        with self.lock:
            row = self.db.execute(RECORD_SELECT + " WHERE id = ?", (row_id,)).fetchone()
        return record_row(row) if row else None

    def distinct_values(self, column, limit):
        """Up to limit distinct non-null values of project, log_type or level, sorted."""
        if column not in ("project", "log_type", "level"):
            raise ValueError("no such column: %s" % column)
        with self.lock:
            rows = self.db.execute(
                "SELECT DISTINCT %s FROM records WHERE %s IS NOT NULL ORDER BY 1 LIMIT ?" % (column, column),
                (limit,),
            ).fetchall()
        return [r[0] for r in rows]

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
        with open_private(tmp) as f:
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
