"""The HTTPS port: what the library talks to.

  POST /v2/log                   a JSON array of log records (a bulk) or one JSON object (a crash
                                 record); every record is stored, crash dumps are decoded into files.
  GET  /v2/<projectKey>/logsconf the settings document of that project, or the default document.

A POST body may come with "Content-Encoding: gzip" (the settings document's "gzipUpload" says the
library may send it so); it is unpacked before anything else sees it, under the plain body's cap.

A request that a scripted answer applies to gets that answer instead (collector_script.py).
"""

import socket
import ssl
import sys
import threading
import time
import urllib.parse
import zlib

from collector_http import (
    SOCKET_TIMEOUT_SECONDS,
    BaseHandler,
    MAX_BODY_BYTES,
    BodyError,
    JsonDepthError,
    LoopbackServer,
    parse_json,
)
from collector_script import answer_scripted
from collector_store import settings_key_from_raw, utc_now_text

LOG_VERSION = "v2"

# A request with more records than this is refused whole (413) and stores nothing. The library
# sends at most 1,000 per bulk; the cap keeps one request from holding the store's lock for long.
MAX_RECORDS_PER_REQUEST = 10000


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


def unpack_body(content_encoding, body):
    """The request body with its Content-Encoding undone (none or gzip; another coding: 415).

    The unpacked size has the plain body's cap: a small body that unpacks beyond it (a gzip bomb)
    is refused with 413 after unpacking at most one byte more than the cap.
    """
    coding = (content_encoding or "").strip().lower()
    if coding in ("", "identity"):
        return body
    if coding != "gzip":
        raise BodyError(415, "unsupported Content-Encoding %r" % coding)
    unpacker = zlib.decompressobj(wbits=16 + zlib.MAX_WBITS)
    try:
        data = unpacker.decompress(body, MAX_BODY_BYTES + 1)
    except zlib.error as e:
        raise BodyError(400, "bad gzip body: %s" % e)
    if len(data) > MAX_BODY_BYTES or unpacker.unconsumed_tail:
        raise BodyError(413, "body too large once unpacked")
    if not unpacker.eof or unpacker.unused_data:
        raise BodyError(400, "gzip body is truncated or followed by other data")
    return data


class CollectorHandler(BaseHandler):
    """The HTTPS side: what the library sees."""

    def dispatch(self):
        received = time.time()
        path = urllib.parse.urlsplit(self.path).path
        try:
            wire_body = self.read_body()
            body = unpack_body(self.headers.get("Content-Encoding"), wire_body)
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
                "wire_length": len(wire_body),
                "client_port": self.client_address[1],
                "time": received,
                "time_text": utc_now_text(received),
        }
        self.collector.add_request(request_entry)
        scripted = self.collector.script.take(path)
        if scripted is not None:
            answer_scripted(self, scripted, request_entry)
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
            text = body.decode("utf-8-sig")
            document = parse_json(text)
        except JsonDepthError as e:
            self.send_json(400, failure_answer(400, str(e)))
            return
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
        if len(records) > MAX_RECORDS_PER_REQUEST:
            self.send_json(
                413, failure_answer(413, "more than %d records in one request" % MAX_RECORDS_PER_REQUEST)
            )
            return
        objects = [record for record in records if isinstance(record, dict)]
        stored = iter(
            self.collector.store.store_records(objects, received, text if isinstance(document, list) else None)
        )
        if any("dmpData" in record for record in objects):
            self.collector.crashes.wake()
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
