"""The collector's store: one interface, two database engines.

    store = open_store(data_dir, database=None)      # SQLite under data_dir (the default)
    store = open_store(None, "postgresql://...")     # PostgreSQL, shared by every collector on it

What the ports call (the same on both engines):
  store_records(records, received_ts, text=None)
                                        one request's records in one transaction, whole or not at
                                        all; returns one (ok, error text) per record. text: the
                                        JSON array they were parsed from, which an engine may
                                        read the rows from itself
  query_records / page_records / count_records / count_crashes_and_logs / record_by_id /
  distinct_values                       what the control port and the web page show
  read_dump(row_id)                     (file name, bytes) of a crash record's minidump, or None
  read_settings / write_settings / delete_settings   settings documents by project key
  reset(), close()
Every database failure (unreachable, slower than WRITE_DEADLINE_SECONDS, refusing the write,
disk full) is raised as StoreUnavailable, which the HTTPS port answers with 503: the library then
keeps the bulk and sends it again. No caller ever sees a half-stored request.

Engines
  SQLite      <data-dir>/collector.db (table "records"), minidumps as files
              <data-dir>/dumps/<id>_<session>.dmp, settings documents as files
              <data-dir>/settings/<key>.json. One process owns it.
  PostgreSQL  records, minidumps (table "dumps", bytea) and settings documents (table
              "settings", bytea) all in the database, so every collector process on the same
              database stores and serves all of them. A small pool of connections per process.
              The distinct projects, types and levels the web page offers are kept in
              "record_facets", written with the records, instead of two indexes on records.
              A bulk without minidumps is sent as its JSON text in one statement, and the server
              makes the rows (each keeps its record's text as received); the collector's own
              interpreter, the narrow resource of a busy collector, then does little per record.

Schema and its upgrades
  The collector creates and upgrades its schema itself at start. Table "schema_version" holds one
  row per applied step of MIGRATIONS below; a database made before that table existed (SQLite by
  an older collector) has its existing tables kept and is brought forward, never dropped. A
  database whose version is newer than this collector knows is refused (StoreError) rather than
  written with an older idea of its tables. PostgreSQL migrations run under an advisory lock, so
  collectors starting together upgrade once.

Adding a table (for a new collector module)
  1. Append a Migration to MIGRATIONS with the next version number and its statements for each
     engine (the DDL differs: INTEGER PRIMARY KEY AUTOINCREMENT / BIGSERIAL, BLOB / BYTEA, ...).
     Never edit a step that has shipped; add another.
  2. Add the table to RESET_TABLES (children before parents) if /reset should empty it.
  3. Read and write it through the store's portable calls; SQL uses "?" placeholders on both
     engines (the PostgreSQL engine rewrites them), and store.engine says which engine runs where
     the SQL has to differ:
         with store.transaction() as tx:          # BEGIN ... COMMIT, or ROLLBACK on any error
             new_id = tx.insert("INSERT INTO t (a, b) VALUES (?, ?)", (a, b))   # the new "id"
             tx.execute("UPDATE t SET a = ? WHERE id = ?", (a, new_id))
         rows = store.query("SELECT a, b FROM t WHERE b = ?", (b,))           # list of tuples
         row = store.query_one("SELECT COUNT(*) FROM t")                     # a tuple or None
     Binary values go in as bytes and come back as bytes on both engines.
"""

import base64
import binascii
import collections
import contextlib
import datetime
import hashlib
import json
import os
import re
import sqlite3
import threading
import time
import urllib.parse

PRIVATE_DIR_MODE = 0o700
PRIVATE_FILE_MODE = 0o600

MAX_SETTINGS_KEY_BYTES = 200

# The library waits 5 s for an answer. A write that cannot commit well within that is given up
# and answered 503; committing after the library gave up would store the bulk twice (it keeps
# the bulk and sends it again).
WRITE_DEADLINE_SECONDS = 3.0
# Connections each PostgreSQL collector process keeps open.
POSTGRES_POOL_SIZE = 8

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


class StoreError(Exception):
    """The store cannot be opened or used as it is (bad address, schema from a newer collector)."""


class StoreUnavailable(StoreError):
    """The database did not do what was asked this time (down, too slow, refused); try later."""


class JsonDisagreement(Exception):
    """The database read a bulk's JSON otherwise than the collector did: the bulk is rolled back
    and stored row by row."""


Migration = collections.namedtuple("Migration", "version name sqlite postgresql")

# The columns whose distinct values the web page offers as filters.
FACET_COLUMNS = ("project", "log_type", "level")
# The record fields they are read from, in the same order.
FACET_FIELDS = ("projectName", "logType", "logLevel")

MIGRATIONS = [
    Migration(
        1,
        "records",
        # The schema of collectors from before the version table, statement for statement: on
        # their databases this step changes nothing and only records the version.
        sqlite=[
            """CREATE TABLE IF NOT EXISTS records (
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
            )""",
            "CREATE INDEX IF NOT EXISTS records_project ON records (project, log_type, level)",
            # The web page's filter lists read the distinct types and levels; without these that
            # is a scan of every row.
            "CREATE INDEX IF NOT EXISTS records_type ON records (log_type)",
            "CREATE INDEX IF NOT EXISTS records_level ON records (level)",
        ],
        postgresql=[
            """CREATE TABLE IF NOT EXISTS records (
                id              BIGSERIAL PRIMARY KEY,
                received_at     TEXT NOT NULL,
                received_ts     DOUBLE PRECISION NOT NULL,
                project         TEXT,
                log_type        TEXT,
                level           TEXT,
                body            TEXT,
                session_id      TEXT,
                record          TEXT NOT NULL,
                dmp_data_length BIGINT,
                dump_path       TEXT,
                dump_size       BIGINT,
                dump_sha256     TEXT,
                dump_error      TEXT
            )""",
            "CREATE INDEX IF NOT EXISTS records_project ON records (project, log_type, level)",
            "CREATE INDEX IF NOT EXISTS records_type ON records (log_type)",
            "CREATE INDEX IF NOT EXISTS records_level ON records (level)",
            # Minidumps and settings documents live in the database, so that every collector
            # process serves what any of them received.
            """CREATE TABLE IF NOT EXISTS dumps (
                record_id BIGINT PRIMARY KEY REFERENCES records (id) ON DELETE CASCADE,
                data      BYTEA NOT NULL
            )""",
            """CREATE TABLE IF NOT EXISTS settings (
                key      TEXT PRIMARY KEY,
                document BYTEA NOT NULL
            )""",
        ],
    ),
    Migration(
        2,
        "records by session",
        # The control port's ?session= filter (every crash test asks for its session's records).
        sqlite=["CREATE INDEX IF NOT EXISTS records_session ON records (session_id)"],
        postgresql=["CREATE INDEX IF NOT EXISTS records_session ON records (session_id)"],
    ),
    Migration(
        3,
        "crash analyses and symbols",
        # collector_crash_tables.py: the symbol store (files by SHA-256, so every collector on a
        # shared database has them) and one analysis per crash record.
        sqlite=[
            """CREATE TABLE IF NOT EXISTS symbol_files (
                sha256 TEXT PRIMARY KEY,
                data   BLOB NOT NULL
            )""",
            """CREATE TABLE IF NOT EXISTS symbols (
                code_id        TEXT PRIMARY KEY,
                debug_id       TEXT,
                name           TEXT NOT NULL,
                debuglink_name TEXT,
                debuglink_crc  INTEGER,
                size           INTEGER,
                sha256         TEXT NOT NULL,
                debug_name     TEXT,
                debug_sha256   TEXT,
                added_ts       REAL NOT NULL
            )""",
            "CREATE INDEX IF NOT EXISTS symbols_debug_id ON symbols (debug_id)",
            "CREATE INDEX IF NOT EXISTS symbols_debuglink ON symbols (debuglink_name, debuglink_crc)",
            """CREATE TABLE IF NOT EXISTS crash_analyses (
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
            )""",
            "CREATE INDEX IF NOT EXISTS crash_analyses_group ON crash_analyses (group_id)",
        ],
        postgresql=[
            """CREATE TABLE IF NOT EXISTS symbol_files (
                sha256 TEXT PRIMARY KEY,
                data   BYTEA NOT NULL
            )""",
            """CREATE TABLE IF NOT EXISTS symbols (
                code_id        TEXT PRIMARY KEY,
                debug_id       TEXT,
                name           TEXT NOT NULL,
                debuglink_name TEXT,
                debuglink_crc  BIGINT,
                size           BIGINT,
                sha256         TEXT NOT NULL,
                debug_name     TEXT,
                debug_sha256   TEXT,
                added_ts       DOUBLE PRECISION NOT NULL
            )""",
            "CREATE INDEX IF NOT EXISTS symbols_debug_id ON symbols (debug_id)",
            "CREATE INDEX IF NOT EXISTS symbols_debuglink ON symbols (debuglink_name, debuglink_crc)",
            """CREATE TABLE IF NOT EXISTS crash_analyses (
                record_id       BIGINT PRIMARY KEY REFERENCES records (id) ON DELETE CASCADE,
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
                received_ts     DOUBLE PRECISION,
                analysed_ts     DOUBLE PRECISION NOT NULL
            )""",
            "CREATE INDEX IF NOT EXISTS crash_analyses_group ON crash_analyses (group_id)",
        ],
    ),
    Migration(
        4,
        "record facets",
        # SQLite keeps answering the web page's filter lists from its indexes. On PostgreSQL a
        # bulk's rows cost the database most of its time, and the two single-column indexes were a
        # third of it: the distinct values live in a table of their own instead, filled by each
        # write (a few rows a bulk) and here from the rows already stored.
        sqlite=[],
        postgresql=[
            """CREATE TABLE IF NOT EXISTS record_facets (
                name  TEXT NOT NULL,
                value TEXT NOT NULL,
                PRIMARY KEY (name, value)
            )"""
        ]
        + [
            "INSERT INTO record_facets (name, value) SELECT '%s', %s FROM records WHERE %s IS NOT NULL"
            " GROUP BY %s ON CONFLICT DO NOTHING" % (column, column, column, column)
            for column in FACET_COLUMNS
        ]
        + ["DROP INDEX IF EXISTS records_type", "DROP INDEX IF EXISTS records_level"],
    ),
    Migration(
        5,
        "crash records by id",
        # The crash analyser asks every two seconds for crash records with a dump and no
        # analysis; without this index each ask reads the whole records table.
        sqlite=["CREATE INDEX IF NOT EXISTS records_dumps ON records (id) WHERE dump_size IS NOT NULL"],
        postgresql=["CREATE INDEX IF NOT EXISTS records_dumps ON records (id) WHERE dump_size IS NOT NULL"],
    ),
]

# Emptied by reset(), in this order (children before parents). The symbol store stays: its files
# are keyed by build and never go stale.
RESET_TABLES = ["crash_analyses", "records"]

VERSION_TABLE = (
    "CREATE TABLE IF NOT EXISTS schema_version ("
    " version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL)"
)


def latest_version():
    return max(m.version for m in MIGRATIONS)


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


def dump_file_name(row_id, session_id):
    return "%d_%s.dmp" % (row_id, safe_file_part(session_id))


def storable_text(text):
    """text with lone surrogates (JSON allows "\\ud800", UTF-8 does not) replaced by U+FFFD.

    Neither engine can store them, and refusing the record would refuse its whole bulk for
    good: the library would send it again and again.
    """
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return text.encode("utf-16", "surrogatepass").decode("utf-16", "replace")


def record_text_field(record, name):
    value = record.get(name)
    if value is None:
        return None
    if isinstance(value, str):
        return storable_text(value)
    return storable_text(json.dumps(value, ensure_ascii=False))


def record_json(kept):
    text = json.dumps(kept, ensure_ascii=False, sort_keys=True)
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        # The escaped form keeps the exact value, lone surrogates included.
        return json.dumps(kept, ensure_ascii=True, sort_keys=True)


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

# COALESCE: a record without a type is a log, and NOT (NULL) would drop it from both lists.
CRASH_CONDITION = "(dmp_data_length IS NOT NULL OR COALESCE(log_type, '') = 'CRASH')"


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


def open_store(data_dir=None, database=None):
    """The store for the command line's --data-dir and --database (None: SQLite in data_dir)."""
    if database:
        if not database.startswith(("postgresql://", "postgres://")):
            raise StoreError("--database takes a postgresql:// address")
        return PostgresStore(database)
    if not data_dir:
        raise StoreError("a data folder is needed for the SQLite store")
    return SqliteStore(data_dir)


class Transaction:
    """One open transaction of either engine: execute() and insert() with "?" placeholders."""

    def __init__(self, cursor, convert, returning_id):
        self.cursor = cursor
        self.convert = convert
        self.returning_id = returning_id
        # Statements whose answer nobody reads, run just before the COMMIT (on PostgreSQL in the
        # same round trip as the COMMIT).
        self.deferred = []

    def execute_with_commit(self, sql, args=()):
        self.deferred.append((sql, tuple(args)))

    def execute(self, sql, args=()):
        self.cursor.execute(self.convert(sql), tuple(args))
        return self.cursor

    def executemany(self, sql, rows):
        self.cursor.executemany(self.convert(sql), [tuple(r) for r in rows])

    def insert(self, sql, args=()):
        """Runs an INSERT of one row and returns the new row's "id"."""
        if self.returning_id:
            self.cursor.execute(self.convert(sql + " RETURNING id"), tuple(args))
            return self.cursor.fetchone()[0]
        self.cursor.execute(sql, tuple(args))
        return self.cursor.lastrowid


class Store:
    """What both engines share: the record queries, on top of transaction() and query()."""

    engine = None

    # -- portable access (engines implement transaction) --------------------

    def query(self, sql, args=()):
        with self.transaction(write=False) as tx:
            return tx.execute(sql, args).fetchall()

    def query_one(self, sql, args=()):
        with self.transaction(write=False) as tx:
            return tx.execute(sql, args).fetchone()

    def schema_version(self):
        row = self.query_one("SELECT MAX(version) FROM schema_version")
        return row[0] if row else None

    def migrate(self, tx, current):
        """Applies every step after version current (None: no version table yet) inside tx."""
        if current is not None and current > latest_version():
            raise StoreError(
                "the database has schema version %d; this collector knows up to %d" % (current, latest_version())
            )
        for step in sorted(MIGRATIONS, key=lambda m: m.version):
            if current is not None and step.version <= current:
                continue
            for statement in getattr(step, self.engine):
                tx.execute(statement)
            tx.execute(
                "INSERT INTO schema_version (version, name, applied_at) VALUES (?, ?, ?)",
                (step.version, step.name, utc_now_text(time.time())),
            )

    # -- records ---------------------------------------------------------

    def store_records(self, records, received_ts, text=None, deadline=WRITE_DEADLINE_SECONDS):
        """Stores the record objects of one request in one transaction.

        Returns one (ok, error text) per record. A commit costs a disk sync,
        and a bulk of a few hundred records committed one by one takes longer
        than the library waits for its answer. Anything that fails rolls the
        whole request back (dump files included) and raises StoreUnavailable.
        """
        prepared = [prepare_record(record) for record in records]
        if not prepared:
            return []
        with self.transaction(write=True, deadline=deadline) as tx:
            plain = []
            for record, kept, dmp_length, dump, dump_error in prepared:
                if dump is None:
                    plain.append(self.record_values(record, kept, dmp_length, dump_error, received_ts))
                    continue
                # Rows keep the order of the request: the ones before this crash go first.
                self.insert_plain_records(tx, plain)
                plain = []
                self.insert_record(tx, record, kept, dmp_length, dump, dump_error, received_ts)
            self.insert_plain_records(tx, plain)
        return [(p[4] is None, p[4]) for p in prepared]

    def insert_plain_records(self, tx, rows):
        """Rows without a dump, in one round trip to the database."""
        if rows:
            tx.executemany(self.INSERT_RECORD, [self.column_values(values) for values in rows])

    def column_values(self, values):
        """The engine's form of one row's values (PostgreSQL text cannot hold NUL)."""
        return values

    def record_values(self, record, kept, dmp_length, dump_error, received_ts):
        return (
            utc_now_text(received_ts),
            received_ts,
            record_text_field(record, "projectName"),
            record_text_field(record, "logType"),
            record_text_field(record, "logLevel"),
            record_text_field(record, "body"),
            record_text_field(record, "SessionID"),
            record_json(kept),
            dmp_length,
            dump_error,
        )

    INSERT_RECORD = (
        "INSERT INTO records (received_at, received_ts, project, log_type, level,"
        " body, session_id, record, dmp_data_length, dump_error)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
    )

    def query_records(self, project=None, log_type=None, level=None, session=None, crashes_only=False):
        """Every matching record, oldest first (the control port's /records and /crashes)."""
        where, args = record_filter(project, log_type, level, session, True if crashes_only else None)
        return [record_row(r) for r in self.query(RECORD_SELECT + where + " ORDER BY id", args)]

    def page_records(self, project=None, log_type=None, level=None, crashes=None, limit=100, offset=0):
        """One page of matching records, newest first; crashes: True, False or None for both."""
        where, args = record_filter(project, log_type, level, None, crashes)
        rows = self.query(RECORD_SELECT + where + " ORDER BY id DESC LIMIT ? OFFSET ?", args + [limit, offset])
        return [record_row(r) for r in rows]

    def count_records(self, project=None, log_type=None, level=None, crashes=None):
        where, args = record_filter(project, log_type, level, None, crashes)
        return int(self.query_one("SELECT COUNT(*) FROM records" + where, args)[0])

    def count_crashes_and_logs(self, project=None, log_type=None, level=None):
        """(crash records, other records) matching the filters, in one pass over the rows."""
        where, args = record_filter(project, log_type, level, None, None)
        total, crashes = self.query_one(
            "SELECT COUNT(*), COALESCE(SUM(CASE WHEN %s THEN 1 ELSE 0 END), 0) FROM records%s"
            % (CRASH_CONDITION, where),
            args,
        )
        return int(crashes), int(total) - int(crashes)

    def record_by_id(self, row_id):
        row = self.query_one(RECORD_SELECT + " WHERE id = ?", (row_id,))
        return record_row(row) if row else None

    def distinct_values(self, column, limit):
        """Up to limit distinct non-null values of project, log_type or level, sorted."""
        if column not in FACET_COLUMNS:
            raise ValueError("no such column: %s" % column)
        rows = self.query(
            "SELECT DISTINCT %s FROM records WHERE %s IS NOT NULL ORDER BY 1 LIMIT ?" % (column, column), (limit,)
        )
        return [r[0] for r in rows]


class SqliteStore(Store):
    """SQLite database, dump files and settings files under the data dir."""

    engine = "sqlite"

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
        # Files written by the open write transaction, removed again if it rolls back.
        self.written = []
        try:
            with self.transaction(write=True, deadline=None) as tx:
                tx.execute(VERSION_TABLE)
                self.migrate(tx, tx.execute("SELECT MAX(version) FROM schema_version").fetchone()[0])
        except BaseException:
            self.db.close()
            raise

    def close(self):
        with self.lock:
            self.db.close()

    @contextlib.contextmanager
    def transaction(self, write=True, deadline=WRITE_DEADLINE_SECONDS):
        # One connection, one lock: a request that cannot have it within the deadline is answered
        # 503 rather than left waiting behind a long one.
        if not self.lock.acquire(timeout=-1 if deadline is None else deadline):
            raise StoreUnavailable("the database is busy")
        try:
            tx = Transaction(self.db.cursor(), lambda sql: sql, returning_id=False)
            if not write:
                try:
                    yield tx
                except sqlite3.Error as e:
                    raise StoreUnavailable("database: %s" % e) from e
                return
            self.written = []
            try:
                self.db.execute("BEGIN IMMEDIATE")
                yield tx
                for sql, args in tx.deferred:
                    tx.execute(sql, args)
                self.db.execute("COMMIT")
            except BaseException as e:
                if self.db.in_transaction:
                    try:
                        self.db.execute("ROLLBACK")
                    except sqlite3.Error:
                        pass
                for path in self.written:
                    try:
                        os.remove(path)
                    except OSError:
                        pass
                if isinstance(e, (sqlite3.Error, OSError)):
                    raise StoreUnavailable("database: %s" % e) from e
                raise
            finally:
                self.written = []
        finally:
            self.lock.release()

    def insert_record(self, tx, record, kept, dmp_length, dump, dump_error, received_ts):
        """One row and its dump file; called inside the caller's transaction."""
        values = self.record_values(record, kept, dmp_length, dump_error, received_ts)
        row_id = tx.insert(self.INSERT_RECORD, values)
        if dump is None:
            return
        path = os.path.join(self.dump_dir, dump_file_name(row_id, values[6]))
        self.written.append(path)
        with open_private(path) as f:
            f.write(dump)
        tx.execute(
            "UPDATE records SET dump_path = ?, dump_size = ?, dump_sha256 = ? WHERE id = ?",
            (path, len(dump), hashlib.sha256(dump).hexdigest(), row_id),
        )

    def read_dump(self, row_id):
        row = self.record_by_id(row_id)
        path = row["dump_path"] if row else None
        # The stored path must lead into the collector's own dump folder and nowhere else.
        if not path or os.path.dirname(os.path.realpath(path)) != os.path.realpath(self.dump_dir):
            return None
        try:
            with open(path, "rb") as f:
                return os.path.basename(path), f.read()
        except OSError:
            return None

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
        with self.transaction(write=True, deadline=None) as tx:
            for table in RESET_TABLES:
                tx.execute("DELETE FROM %s" % table)
                tx.execute("DELETE FROM sqlite_sequence WHERE name = ?", (table,))
        for folder, suffixes in ((self.dump_dir, (".dmp",)), (self.settings_dir, (".json", ".tmp"))):
            for name in os.listdir(folder):
                if name.endswith(suffixes):
                    try:
                        os.remove(os.path.join(folder, name))
                    except OSError:
                        pass


# Any 64-bit number of our own: the key of the advisory lock that serialises schema upgrades.
MIGRATION_LOCK_KEY = 0x476F727365436F6C


def postgres_sql(sql, _cache={}):
    """The SQL with "?" placeholders in psycopg's "%s" style ("%" itself doubled)."""
    converted = _cache.get(sql)
    if converted is None:
        converted = sql.replace("%", "%%").replace("?", "%s")
        if len(_cache) < 1000:
            _cache[sql] = converted
    return converted


COPY_ESCAPES = str.maketrans({"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r", "\x00": "\ufffd"})


def copy_field(value):
    """One value in COPY's text format (NULL as \\N; text with its separators escaped)."""
    if value is None:
        return "\\N"
    if isinstance(value, str):
        return value.translate(COPY_ESCAPES)
    if isinstance(value, float):
        return repr(value)
    return str(value)


COPY_SPECIAL = re.compile("[\\\\\t\n\r\x00]")


def copy_text(rows):
    """Rows in COPY's text format. A row whose texts hold nothing to escape (nearly all of them)
    is joined as it is; the collector's time per bulk is mostly spent in Python."""
    lines = []
    special = COPY_SPECIAL.search
    for values in rows:
        if special("".join([v for v in values if v.__class__ is str])):
            lines.append("\t".join(map(copy_field, values)))
        else:
            lines.append("\t".join(["\\N" if v is None else v if v.__class__ is str else copy_field(v) for v in values]))
    lines.append("")
    return "\n".join(lines)


def postgres_text(value):
    # PostgreSQL text cannot hold NUL; the record's JSON column keeps the exact value (escaped).
    return value.replace("\x00", "\ufffd") if isinstance(value, str) else value


class PostgresStore(Store):
    """Records, dumps and settings documents in one PostgreSQL database."""

    engine = "postgresql"

    def __init__(self, dsn):
        try:
            import psycopg
        except ImportError as e:
            raise StoreError("PostgreSQL needs psycopg 3 (Debian: python3-psycopg): %s" % e)
        self.psycopg = psycopg
        self.dsn = dsn
        self.data_dir = None
        self.idle = []
        self.idle_lock = threading.Lock()
        self.slots = threading.BoundedSemaphore(POSTGRES_POOL_SIZE)
        self.closed = False
        try:
            with self.transaction(write=True, deadline=None) as tx:
                tx.execute("SELECT pg_advisory_xact_lock(?)", (MIGRATION_LOCK_KEY,))
                tx.execute(VERSION_TABLE)
                self.migrate(tx, tx.execute("SELECT MAX(version) FROM schema_version").fetchone()[0])
        except StoreUnavailable as e:
            self.close()
            raise StoreError(str(e)) from e
        except BaseException:
            self.close()
            raise

    def connect(self, seconds):
        return self.psycopg.connect(
            self.dsn, autocommit=True, connect_timeout=max(1, int(seconds + 0.999)), application_name="gorse-collector"
        )

    def close(self):
        with self.idle_lock:
            self.closed = True
            idle, self.idle = self.idle, []
        for conn in idle:
            try:
                conn.close()
            except self.psycopg.Error:
                pass

    @contextlib.contextmanager
    def transaction(self, write=True, deadline=WRITE_DEADLINE_SECONDS):
        """BEGIN ... COMMIT on a pooled connection, all of it within deadline seconds."""
        started = time.monotonic()

        def left():
            return None if deadline is None else deadline - (time.monotonic() - started)

        if not self.slots.acquire(timeout=-1 if deadline is None else deadline):
            raise StoreUnavailable("every database connection is busy")
        conn = None
        try:
            with self.idle_lock:
                conn = self.idle.pop() if self.idle else None
            try:
                if conn is None or conn.closed:
                    conn = self.connect(left() if deadline is not None else 10)
                # Round trips are few: each one is a wait for the server with the interpreter lock
                # given up and taken back, which costs a busy collector more than the statement.
                # The transaction opens with its time limit in one (no parameters: one query may
                # hold several statements), and closes with the deferred statements in one
                # (bound on the client, which allows several statements with parameters).
                cursor = conn.cursor()
                # The server ends whatever runs past the deadline (statements and lock waits).
                remaining = left()
                timeout_ms = 0 if remaining is None else max(int(remaining * 1000), 1)
                cursor.execute("BEGIN; SET LOCAL statement_timeout = %d" % timeout_ms)
                tx = Transaction(cursor, postgres_sql, returning_id=True)
                yield tx
                # Statement by statement within the time is not enough: the whole of it must
                # be, or the answer comes after the library stopped waiting for it.
                remaining = left()
                if remaining is not None and remaining <= 0:
                    raise StoreUnavailable("the write took longer than %.1f s" % deadline)
                # A failure anywhere before the COMMIT leaves the transaction open on a connection
                # that is closed below, never reused: the server rolls it back.
                statements = [postgres_sql(sql) for sql, _ in tx.deferred] + ["COMMIT"]
                self.psycopg.ClientCursor(conn).execute(
                    "; ".join(statements), [a for _, args in tx.deferred for a in args]
                )
            except (self.psycopg.Error, OSError) as e:
                raise StoreUnavailable("database: %s" % e) from e
        except BaseException as e:
            if isinstance(e.__cause__, self.psycopg.OperationalError):
                # The server went away or restarted: the idle connections are as dead as this one,
                # and each would cost a request its answer before it was found out.
                with self.idle_lock:
                    stale, self.idle = self.idle, []
                for other in stale:
                    try:
                        other.close()
                    except Exception:
                        pass
            # A connection that saw an error may be broken or mid-protocol: never reuse it.
            if conn is not None:
                try:
                    conn.close()
                except Exception:
                    pass
            conn = None
            raise
        finally:
            if conn is not None:
                with self.idle_lock:
                    if self.closed:
                        conn.close()
                    else:
                        self.idle.append(conn)
            self.slots.release()

    def column_values(self, values):
        return tuple(postgres_text(v) for v in values)

    # The bulk's JSON array in, its rows out, in the array's order. A field that is a string is
    # stored as its text, one that is null or missing as NULL, any other value as its JSON text:
    # as the row-by-row path stores them. Answers the rows' count.
    INSERT_FROM_JSON_ROWS = (
        "WITH source AS ("
        " SELECT e, n FROM json_array_elements(?::json) WITH ORDINALITY AS a (e, n)"
        " WHERE json_typeof(e) = 'object'),"
        " added AS ("
        " INSERT INTO records (received_at, received_ts, project, log_type, level, body, session_id, record)"
        " SELECT ?, ?, f.\"projectName\", f.\"logType\", f.\"logLevel\", f.body, f.\"SessionID\", e::text"
        " FROM source, json_to_record(e) AS f (\"projectName\" text, \"logType\" text, \"logLevel\" text,"
        " body text, \"SessionID\" text)"
        " ORDER BY n RETURNING project, log_type, level)"
    )
    INSERT_FROM_JSON = INSERT_FROM_JSON_ROWS + " SELECT COUNT(*) FROM added"
    # The same, with the facets of the new rows made by the server: for a bulk where one of them is
    # not a string, whose text as a column only the server's JSON reader knows (1e2 stays "1e2").
    # Sorted: two transactions adding the same new values lock them in one order.
    INSERT_FROM_JSON_WITH_FACETS = (
        INSERT_FROM_JSON_ROWS + ","
        " facets AS ("
        " INSERT INTO record_facets (name, value)"
        " SELECT DISTINCT v.name, v.value FROM added,"
        " LATERAL (VALUES ('project', project), ('log_type', log_type), ('level', level)) AS v (name, value)"
        " WHERE v.value IS NOT NULL ORDER BY 1, 2 ON CONFLICT DO NOTHING)"
        " SELECT COUNT(*) FROM added"
    )

    def store_records(self, records, received_ts, text=None, deadline=WRITE_DEADLINE_SECONDS):
        """Bulks of plain records go to the server as their JSON text; the rest, and any bulk
        the server's JSON reader refuses where Python's took it (NaN, a lone surrogate, a NUL
        in a text column), row by row."""
        started = time.monotonic()
        if (
            text is not None
            and records
            and "\\u0000" not in text
            and not any("dmpData" in record for record in records)
        ):
            # The facets are few and known here when they are strings (the library's always are):
            # sent with the commit they cost the server far less than its sort of every row's.
            facets = self.string_facets(records)
            try:
                with self.transaction(write=True, deadline=deadline) as tx:
                    statement = self.INSERT_FROM_JSON_WITH_FACETS if facets is None else self.INSERT_FROM_JSON
                    added = tx.execute(statement, (text, utc_now_text(received_ts), received_ts)).fetchone()[0]
                    if facets is not None:
                        self.insert_facets(tx, facets)
                    if added != len(records):
                        raise JsonDisagreement("the server read %d records, the collector %d" % (added, len(records)))
                return [(True, None)] * len(records)
            except StoreUnavailable as e:
                if not isinstance(e.__cause__, self.psycopg.DataError):
                    raise
            except JsonDisagreement:
                pass
        if deadline is not None:
            deadline = max(deadline - (time.monotonic() - started), 0.1)
        return super().store_records(records, received_ts, deadline=deadline)

    COPY_RECORDS = (
        "COPY records (received_at, received_ts, project, log_type, level, body, session_id, record,"
        " dmp_data_length, dump_error) FROM STDIN"
    )

    def insert_plain_records(self, tx, rows):
        # COPY takes a bulk in one stream: several times faster than row-by-row INSERTs, and the
        # rows still get their ids in the request's order. The text is made here in one piece:
        # the driver's per-value adaptation costs more than the database's side of it.
        if rows:
            with tx.cursor.copy(self.COPY_RECORDS) as copy:
                copy.write(copy_text(rows).encode("utf-8"))
            self.add_facets(tx, rows)

    @staticmethod
    def string_facets(records):
        """The (column, value) facets of records whose facet fields are all strings or missing,
        as their columns will hold them; None when one is another JSON value."""
        facets = set()
        for column, field in zip(FACET_COLUMNS, FACET_FIELDS):
            try:
                values = {record.get(field) for record in records}
            except TypeError:  # an object or an array
                return None
            values.discard(None)
            if not all(isinstance(value, str) for value in values):
                return None
            facets.update((column, postgres_text(storable_text(value))) for value in values)
        return facets

    def add_facets(self, tx, rows):
        """The rows' project, type and level in record_facets (columns 2-4 of a row's values)."""
        self.insert_facets(
            tx,
            {
                (name, postgres_text(value))
                for row in rows
                for name, value in zip(FACET_COLUMNS, row[2:5])
                if value is not None
            },
        )

    def insert_facets(self, tx, facets):
        if facets:
            # Sorted: two transactions adding the same new values take their locks in one order.
            tx.execute_with_commit(
                "INSERT INTO record_facets (name, value) VALUES %s ON CONFLICT DO NOTHING"
                % ", ".join(["(?, ?)"] * len(facets)),
                [x for facet in sorted(facets) for x in facet],
            )

    def distinct_values(self, column, limit):
        if column not in FACET_COLUMNS:
            raise ValueError("no such column: %s" % column)
        rows = self.query("SELECT value FROM record_facets WHERE name = ? ORDER BY value LIMIT ?", (column, limit))
        return [r[0] for r in rows]

    def insert_record(self, tx, record, kept, dmp_length, dump, dump_error, received_ts):
        values = self.column_values(self.record_values(record, kept, dmp_length, dump_error, received_ts))
        row_id = tx.insert(self.INSERT_RECORD, values)
        self.add_facets(tx, [values])
        if dump is None:
            return
        tx.execute("INSERT INTO dumps (record_id, data) VALUES (?, ?)", (row_id, dump))
        tx.execute(
            "UPDATE records SET dump_size = ?, dump_sha256 = ? WHERE id = ?",
            (len(dump), hashlib.sha256(dump).hexdigest(), row_id),
        )

    def read_dump(self, row_id):
        row = self.query_one(
            "SELECT r.id, r.session_id, d.data FROM dumps d JOIN records r ON r.id = d.record_id WHERE d.record_id = ?",
            (row_id,),
        )
        if row is None:
            return None
        return dump_file_name(row[0], row[1]), bytes(row[2])

    def read_settings(self, key):
        if key is None:
            return None
        row = self.query_one("SELECT document FROM settings WHERE key = ?", (key,))
        if row is None:
            return json.dumps(DEFAULT_SETTINGS, separators=(",", ":")).encode()
        return bytes(row[0])

    def write_settings(self, key, raw):
        with self.transaction() as tx:
            tx.execute(
                "INSERT INTO settings (key, document) VALUES (?, ?)"
                " ON CONFLICT (key) DO UPDATE SET document = excluded.document",
                (key, bytes(raw)),
            )
        return True

    def delete_settings(self, key):
        with self.transaction() as tx:
            tx.execute("DELETE FROM settings WHERE key = ?", (key,))
        return True

    def reset(self):
        with self.transaction(deadline=None) as tx:
            tx.execute(
                "TRUNCATE %s, dumps, settings, record_facets RESTART IDENTITY CASCADE" % ", ".join(RESET_TABLES)
            )
