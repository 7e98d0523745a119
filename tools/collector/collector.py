#!/usr/bin/env python3
"""Development collector and settings service for GorseLogger.

One program for the tests, the demo and anyone developing against a local
service. Python 3 standard library only.

HTTPS port (--port), what the library talks to:
  POST /v2/log                   a JSON array of log records (a bulk) or one
                                 JSON object (a crash record); every record is
                                 stored in SQLite, crash dumps ("dmpData") are
                                 decoded into files beside the database.
  GET  /v2/<projectKey>/logsconf the settings document of that project from
                                 <data-dir>/settings/<projectKey>.json, or a
                                 default document.

Control port (--control-port, plain HTTP, loopback only), for tests:
  POST /script          queue scripted answers for the HTTPS port (one object
                        or an array of objects, see SCRIPT_FIELDS)
  POST /listen          {"enabled": false|true}: close the HTTPS port and cut its
                        open connections / reopen it
  GET  /requests        every request seen on the HTTPS port; a scripted "hang"
                        adds "hang_end": "client" (the client hung up), "limit",
                        "reset" or "stop" once it is over
  GET  /records         stored records (?project=&type=&level=&session=)
  GET  /crashes         stored records that carried a dump
  PUT  /settings/<key>  store a settings document as given (POST works too)
  DELETE /settings/<key>
  POST /reset           forget requests, script, records, dumps and settings
  GET  /state           pid, ports, whether the HTTPS port listens
  GET  / or /ui         read-only web page of what arrived (collector_web.py)

Both ports bind to a loopback address only. With --state-file the program
writes {"pid", "port", "control_port"} once both ports listen and removes the
file when it stops (SIGTERM or SIGINT).
"""

import argparse
import base64
import binascii
import datetime
import gzip
import hashlib
import http.server
import ipaddress
import json
import os
import re
import select
import signal
import socket
import socketserver
import sqlite3
import ssl
import sys
import threading
import time
import urllib.parse

import collector_web

LOG_VERSION = "v2"

# Crash records carry the minidump in Base64 (the library caps dumps at
# 8 MiB); anything far beyond that is not a request this service answers.
MAX_BODY_BYTES = 64 * 1024 * 1024

# A scripted "hang" never answers; it still lets go eventually so that a
# client without time limits cannot pin the collector for ever.
HANG_LIMIT_SECONDS = 30.0

# Idle keep-alive connections and stalled TLS handshakes are dropped after
# this long.
SOCKET_TIMEOUT_SECONDS = 30.0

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

# Field name -> (accepted types, default) of one scripted answer.
SCRIPT_FIELDS = {
    "status": ((int,), 200),
    "body": ((str,), ""),
    "delay_ms": ((int,), 0),
    "hang": ((bool,), False),
    "close": ((bool,), False),
    "gzip": ((bool,), False),
    "no_content_length": ((bool,), False),
    "path": ((str,), None),
    "content_type": ((str,), "application/json; charset=utf-8"),
    "headers": ((dict,), None),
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


class UsageError(Exception):
    pass


def utc_now_text(ts):
    return (
        datetime.datetime.fromtimestamp(ts, tz=datetime.timezone.utc)
        .isoformat(timespec="milliseconds")
        .replace("+00:00", "Z")
    )


def check_loopback(address):
    """Returns the socket family for a loopback address; raises otherwise.

    The collector accepts anything from anybody who can reach it, and stores
    what it gets on disk: it must never be reachable from another machine.
    """
    if address == "localhost":
        address = "127.0.0.1"
    try:
        ip = ipaddress.ip_address(address)
    except ValueError:
        raise UsageError("--bind takes a loopback IP address, not %r" % address)
    if not ip.is_loopback:
        raise UsageError("refusing to listen on non-loopback address %s" % address)
    return (socket.AF_INET6 if ip.version == 6 else socket.AF_INET), str(ip)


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


class Collector:
    """Shared state of both ports."""

    def __init__(self, store, bind_family, bind_address, port, control_port, ssl_context, verbose):
        self.store = store
        self.bind_family = bind_family
        self.bind_address = bind_address
        self.port = port
        self.control_port = control_port
        self.ssl_context = ssl_context
        self.verbose = verbose
        self.lock = threading.Lock()
        self.script = []
        self.requests = []
        self.stopping = threading.Event()
        # Set and replaced by /reset so that hanging connections let go.
        self.release = threading.Event()
        self.https_server = None
        self.https_thread = None
        self.listen_lock = threading.Lock()
        self.control_server = None
        self.control_thread = None

    def log(self, fmt, *args):
        if self.verbose:
            sys.stderr.write("collector: " + (fmt % args) + "\n")
            sys.stderr.flush()

    # -- HTTPS port ------------------------------------------------------

    def start_https(self):
        with self.listen_lock:
            if self.https_server is not None:
                return
            server = HttpsServer(self, (self.bind_address, self.port), CollectorHandler)
            self.port = server.server_address[1]
            self.https_server = server
            self.https_thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
            self.https_thread.start()
            self.log("HTTPS listening on %s:%d", self.bind_address, self.port)

    def stop_https(self):
        with self.listen_lock:
            server = self.https_server
            if server is None:
                return
            server.shutdown()
            server.server_close()
            server.drop_connections()
            self.https_thread.join()
            self.https_server = None
            self.https_thread = None
            self.log("HTTPS port closed")

    def listening(self):
        with self.listen_lock:
            return self.https_server is not None

    def start_control(self):
        server = ControlServer(self, (self.bind_address, self.control_port), ControlHandler)
        self.control_port = server.server_address[1]
        self.control_server = server
        self.control_thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self.control_thread.start()

    def stop_all(self):
        self.stopping.set()
        self.release.set()
        self.stop_https()
        if self.control_server is not None:
            self.control_server.shutdown()
            self.control_server.server_close()

    # -- script and request log -----------------------------------------

    def take_scripted(self, path):
        with self.lock:
            for i, entry in enumerate(self.script):
                prefix = entry.get("path")
                if prefix is None or path.startswith(prefix):
                    return self.script.pop(i)
        return None

    def add_request(self, entry):
        with self.lock:
            entry["index"] = len(self.requests)
            self.requests.append(entry)

    def reset(self):
        with self.lock:
            self.script = []
            self.requests = []
            old = self.release
            self.release = threading.Event()
        old.set()
        self.store.reset()
        self.start_https()

    def wait_released(self, seconds):
        """Waits until stop, reset or the time is up."""
        with self.lock:
            release = self.release
        deadline = time.monotonic() + seconds
        while not self.stopping.is_set() and not release.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return
            release.wait(min(left, 0.2))


class LoopbackServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, collector, address, handler):
        self.collector = collector
        self.address_family = collector.bind_family
        super().__init__(address, handler)

    def server_bind(self):
        # HTTPServer.server_bind looks up the host's FQDN, a name-service
        # round trip that a loopback service has no use for.
        socketserver.TCPServer.server_bind(self)
        self.server_name = self.server_address[0]
        self.server_port = self.server_address[1]


class HttpsServer(LoopbackServer):
    def __init__(self, *args, **kwargs):
        self.connections = set()
        self.connections_lock = threading.Lock()
        super().__init__(*args, **kwargs)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so a
        # client that stalls in the handshake cannot block accept().
        request.settimeout(SOCKET_TIMEOUT_SECONDS)
        with self.connections_lock:
            self.connections.add(request)
        try:
            try:
                tls = self.collector.ssl_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.collector.log("TLS handshake with %s failed: %s", client_address, e)
                return
            with self.connections_lock:
                self.connections.discard(request)
                self.connections.add(tls)
            try:
                self.RequestHandlerClass(tls, client_address, self)
            finally:
                with self.connections_lock:
                    self.connections.discard(tls)
                try:
                    tls.close()
                except OSError:
                    pass
        finally:
            with self.connections_lock:
                self.connections.discard(request)

    def drop_connections(self):
        """Cuts every open connection.

        Clients keep idle connections open for reuse (WinINet pools them
        process-wide), so closing only the listening socket would not make
        the service unreachable for them.
        """
        with self.connections_lock:
            connections = list(self.connections)
        for conn in connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def handle_error(self, request, client_address):
        self.collector.log("connection %s ended with %s", client_address, sys.exc_info()[1])


class ControlServer(LoopbackServer):

    def handle_error(self, request, client_address):
        self.collector.log("control connection %s ended with %s", client_address, sys.exc_info()[1])


class BodyError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class BaseHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "GorseCollector/1"
    timeout = SOCKET_TIMEOUT_SECONDS

    @property
    def collector(self):
        return self.server.collector

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        self.collector.log("%s %s", self.address_string(), fmt % args)

    def read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            return self.read_chunked()
        length_text = self.headers.get("Content-Length")
        if length_text is None:
            return b""
        try:
            length = int(length_text)
        except ValueError:
            raise BodyError(400, "bad Content-Length")
        if length < 0:
            raise BodyError(400, "bad Content-Length")
        if length > MAX_BODY_BYTES:
            raise BodyError(413, "body too large")
        data = self.rfile.read(length)
        if len(data) != length:
            raise BodyError(400, "body shorter than Content-Length")
        return data

    def read_chunked(self):
        parts = []
        total = 0
        while True:
            line = self.rfile.readline(1024)
            if not line:
                raise BodyError(400, "truncated chunked body")
            try:
                size = int(line.split(b";", 1)[0].strip(), 16)
            except ValueError:
                raise BodyError(400, "bad chunk size")
            if size == 0:
                while True:
                    trailer = self.rfile.readline(8192)
                    if trailer in (b"\r\n", b"\n", b""):
                        return b"".join(parts)
            total += size
            if total > MAX_BODY_BYTES:
                raise BodyError(413, "body too large")
            chunk = self.rfile.read(size)
            if len(chunk) != size:
                raise BodyError(400, "truncated chunked body")
            parts.append(chunk)
            self.rfile.readline(16)

    def send_bytes(self, status, body, content_type="application/json; charset=utf-8", extra_headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (extra_headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, status, value):
        self.send_bytes(status, json.dumps(value, ensure_ascii=False).encode("utf-8"))

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()


def collector_answer(results):
    errors = sum(1 for ok in results if not ok)
    return {
        "header": {"isSuccessful": True, "resultCode": 0, "resultMessage": "SUCCESS"},
        "body": {
            "data": {
                "total": len(results),
                "errors": errors,
                "resultList": [{"isSuccessful": ok} for ok in results],
            }
        },
    }


def failure_answer(code, message):
    return {"header": {"isSuccessful": False, "resultCode": code, "resultMessage": message}}


class CollectorHandler(BaseHandler):
    """The HTTPS side: what the library sees."""

    def dispatch(self):
        received = time.time()
        path = urllib.parse.urlsplit(self.path).path
        try:
            body = self.read_body()
        except BodyError as e:
            self.close_connection = True
            self.send_json(e.status, failure_answer(e.status, str(e)))
            return
        request_entry = {
                "method": self.command,
                "path": self.path,
                "version": self.request_version,
                "headers": {k.lower(): ", ".join(self.headers.get_all(k)) for k in self.headers.keys()},
                "raw_headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", errors="replace"),
                "body_length": len(body),
                "time": received,
                "time_text": utc_now_text(received),
        }
        self.collector.add_request(request_entry)
        scripted = self.collector.take_scripted(path)
        if scripted is not None:
            self.answer_scripted(scripted, request_entry)
            return
        if path == "/%s/log" % LOG_VERSION:
            if self.command != "POST":
                self.send_json(405, failure_answer(405, "POST only"))
                return
            self.handle_log(body, received)
            return
        parts = path.split("/")
        if len(parts) == 4 and parts[0] == "" and parts[1] == LOG_VERSION and parts[3] == "logsconf":
            if self.command not in ("GET", "HEAD"):
                self.send_json(405, failure_answer(405, "GET only"))
                return
            key = settings_key_from_raw(parts[2])
            document = self.collector.store.read_settings(key) if key is not None else None
            if document is None:
                self.send_json(404, {"status": 404, "message": "no such project"})
                return
            self.send_bytes(200, document)
            return
        self.send_json(404, {"status": 404, "message": "not found"})

    def handle_log(self, body, received):
        try:
            document = json.loads(body.decode("utf-8-sig"))
        except (UnicodeDecodeError, ValueError) as e:
            self.send_json(400, failure_answer(400, "malformed JSON: %s" % e))
            return
        if isinstance(document, dict):
            records = [document]
        elif isinstance(document, list):
            records = document
        else:
            self.send_json(400, failure_answer(400, "expected a JSON array or object"))
            return
        objects = [record for record in records if isinstance(record, dict)]
        stored = iter(self.collector.store.store_records(objects, received))
        results = []
        for record in records:
            if not isinstance(record, dict):
                results.append(False)
                continue
            ok, error = next(stored)
            if error:
                self.collector.log("record stored with error: %s", error)
            results.append(ok)
        self.send_json(200, collector_answer(results))

    def hold_connection(self):
        """Keeps a request unanswered; returns why that ended.

        "client": the client closed the connection (it gave up on its own),
        "limit": HANG_LIMIT_SECONDS passed, "reset" or "stop": the collector
        let go. Tests read this back to tell a client's own time limit from
        the collector giving up.
        """
        with self.collector.lock:
            release = self.collector.release
        deadline = time.monotonic() + HANG_LIMIT_SECONDS
        conn = self.connection
        while True:
            if self.collector.stopping.is_set():
                return "stop"
            if release.is_set():
                return "reset"
            left = deadline - time.monotonic()
            if left <= 0:
                return "limit"
            try:
                readable, _, _ = select.select([conn], [], [], min(left, 0.1))
            except (OSError, ValueError):
                return "client"
            if not readable:
                continue
            try:
                data = conn.recv(1)
            except ssl.SSLWantReadError:
                continue
            except (OSError, ssl.SSLError):
                return "client"
            if not data:
                return "client"

    def answer_scripted(self, entry, request_entry):
        delay = entry.get("delay_ms", 0)
        if delay > 0:
            self.collector.wait_released(delay / 1000.0)
        if entry.get("hang"):
            ended = self.hold_connection()
            with self.collector.lock:
                request_entry["hang_end"] = ended
            self.close_connection = True
            return
        if entry.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        body = entry.get("body", "").encode("utf-8")
        headers = {}
        if entry.get("gzip"):
            body = gzip.compress(body)
            headers["Content-Encoding"] = "gzip"
        for name, value in (entry.get("headers") or {}).items():
            headers[name] = value
        self.send_response(entry.get("status", 200))
        self.send_header("Content-Type", entry.get("content_type"))
        chunked = False
        if entry.get("no_content_length"):
            if self.request_version == "HTTP/1.1":
                chunked = True
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.close_connection = True
                self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(len(body)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        if self.command == "HEAD":
            return
        if chunked:
            # Several chunks, so a client's read loop sees more than one piece.
            step = 1000
            for i in range(0, len(body), step):
                piece = body[i : i + step]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(body)


def validate_script_entry(entry):
    if not isinstance(entry, dict):
        raise ValueError("each scripted answer is a JSON object")
    out = {}
    for name, value in entry.items():
        if name not in SCRIPT_FIELDS:
            raise ValueError("unknown field %r" % name)
        types, _ = SCRIPT_FIELDS[name]
        if value is None and name in ("path", "headers"):
            continue
        # bool is an int in Python; keep the two apart.
        if not isinstance(value, types) or (bool not in types and isinstance(value, bool)):
            raise ValueError("field %r has the wrong type" % name)
        out[name] = value
    for name, (_, default) in SCRIPT_FIELDS.items():
        out.setdefault(name, default)
    if not 100 <= out["status"] <= 999:
        raise ValueError("status out of range")
    if not 0 <= out["delay_ms"] <= 600000:
        raise ValueError("delay_ms out of range")
    if out["path"] is not None and not out["path"].startswith("/"):
        raise ValueError("path must start with /")
    texts = [out["content_type"]]
    for name, value in (out["headers"] or {}).items():
        if not isinstance(value, str) or not re.fullmatch(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+", name):
            raise ValueError("bad header %r" % name)
        texts.append(value)
    if any(("\r" in t or "\n" in t) for t in texts):
        raise ValueError("header values cannot hold line breaks")
    return out


class ControlHandler(BaseHandler):
    """The plain-HTTP control side, for tests."""

    def dispatch(self):
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        query = urllib.parse.parse_qs(split.query)
        try:
            body = self.read_body()
        except BodyError as e:
            self.close_connection = True
            self.send_json(e.status, {"error": str(e)})
            return
        c = self.collector
        method = self.command
        try:
            if path == "/script" and method == "POST":
                document = json.loads(body.decode("utf-8") or "null")
                entries = document if isinstance(document, list) else [document]
                checked = [validate_script_entry(e) for e in entries]
                with c.lock:
                    c.script.extend(checked)
                    pending = len(c.script)
                self.send_json(200, {"queued": len(checked), "pending": pending})
            elif path == "/script" and method == "GET":
                with c.lock:
                    pending = list(c.script)
                self.send_json(200, {"pending": pending})
            elif path == "/listen" and method == "POST":
                document = json.loads(body.decode("utf-8") or "null")
                enabled = document.get("enabled") if isinstance(document, dict) else None
                if not isinstance(enabled, bool):
                    raise ValueError('expected {"enabled": true|false}')
                try:
                    c.start_https() if enabled else c.stop_https()
                except OSError as e:
                    self.send_json(500, {"error": "cannot listen: %s" % e})
                    return
                self.send_json(200, {"listening": c.listening(), "port": c.port})
            elif path == "/requests" and method == "GET":
                since = int(query.get("since", ["0"])[0])
                with c.lock:
                    items = c.requests[since:]
                self.send_json(200, {"count": len(items), "requests": items})
            elif path in ("/records", "/crashes") and method == "GET":

                def arg(name):
                    return query[name][0] if name in query else None

                rows = c.store.query_records(
                    project=arg("project"),
                    log_type=arg("type"),
                    level=arg("level"),
                    session=arg("session"),
                    crashes_only=(path == "/crashes"),
                )
                self.send_json(200, {"count": len(rows), path[1:]: rows})
            elif path.startswith("/settings/") and method in ("PUT", "POST", "DELETE"):
                key = settings_key_from_raw(path[len("/settings/") :])
                if key is None:
                    self.send_json(404, {"error": "bad project key"})
                    return
                ok = c.store.delete_settings(key) if method == "DELETE" else c.store.write_settings(key, body)
                self.send_json(200 if ok else 404, {"stored": ok, "key": key})
            elif path == "/reset" and method == "POST":
                c.reset()
                self.send_json(200, {"reset": True})
            elif collector_web.handles(path, method):
                collector_web.serve(self, c.store, path, query)
            elif path == "/state" and method == "GET":
                self.send_json(
                    200,
                    {"pid": os.getpid(), "port": c.port, "control_port": c.control_port, "listening": c.listening()},
                )
            else:
                self.send_json(404, {"error": "not found"})
        except ValueError as e:
            # json.JSONDecodeError and UnicodeDecodeError are ValueErrors too.
            self.send_json(400, {"error": str(e)})


def write_state_file(path, state):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.replace(tmp, path)


def parse_args(argv):
    p = argparse.ArgumentParser(description="GorseLogger development collector and settings service")
    p.add_argument("--port", type=int, default=8443, help="HTTPS port (0: any free port)")
    p.add_argument("--control-port", type=int, default=8444, help="plain-HTTP control port (0: any free port)")
    p.add_argument("--cert", required=True, help="server certificate (PEM)")
    p.add_argument("--key", required=True, help="server private key (PEM)")
    p.add_argument("--data-dir", required=True, help="folder for collector.db, dumps and settings")
    p.add_argument("--bind", default="127.0.0.1", help="loopback address to listen on")
    p.add_argument("--state-file", help="write {pid, port, control_port} here once listening")
    p.add_argument("--verbose", action="store_true", help="log every request to stderr")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    try:
        family, address = check_loopback(args.bind)
    except UsageError as e:
        sys.stderr.write("collector: %s\n" % e)
        return 2
    for port in (args.port, args.control_port):
        if not 0 <= port <= 65535:
            sys.stderr.write("collector: bad port %d\n" % port)
            return 2

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    try:
        context.load_cert_chain(args.cert, args.key)
    except (OSError, ssl.SSLError) as e:
        sys.stderr.write("collector: cannot load certificate: %s\n" % e)
        return 1

    store = Store(args.data_dir)
    collector = Collector(store, family, address, args.port, args.control_port, context, args.verbose)

    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    try:
        collector.start_https()
        collector.start_control()
    except OSError as e:
        sys.stderr.write("collector: cannot listen: %s\n" % e)
        collector.stop_all()
        store.close()
        return 1

    if args.state_file:
        write_state_file(args.state_file, {"pid": os.getpid(), "port": collector.port, "control_port": collector.control_port})
    collector.log("ready: https %d, control %d, data %s", collector.port, collector.control_port, store.data_dir)

    while not stop.wait(0.5):
        pass

    collector.stop_all()
    store.close()
    if args.state_file:
        try:
            os.remove(args.state_file)
        except OSError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
