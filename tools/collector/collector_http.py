"""HTTP plumbing shared by the collector's two ports: loopback servers, request bodies, answers."""

import http.server
import ipaddress
import json
import re
import socket
import socketserver
import ssl

from collector_store import StoreUnavailable

# Crash records carry the minidump in Base64 (the library caps dumps at
# 8 MiB); anything far beyond that is not a request this service answers.
MAX_BODY_BYTES = 64 * 1024 * 1024

# Idle keep-alive connections and stalled TLS handshakes are dropped after
# this long.
SOCKET_TIMEOUT_SECONDS = 30.0

# JSON bodies nested deeper than this are refused with 400. The library's own documents are two
# or three levels deep; Python's parser and serialiser recurse, and far deeper nesting would end
# in a RecursionError that drops the connection instead of answering.
MAX_JSON_DEPTH = 64

CONTENT_LENGTH = re.compile(r"[0-9]{1,18}")
# Hex digits, then optional chunk extensions, then the line end.
CHUNK_SIZE_LINE = re.compile(rb"[ \t]*([0-9A-Fa-f]{1,15})[ \t]*(?:;[^\r\n]*)?\r?\n")
MAX_TRAILER_LINES = 100


class UsageError(Exception):
    pass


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


class JsonDepthError(ValueError):
    pass


def json_depth_at_most(value, limit):
    """True when value nests no deeper than limit arrays and objects (iterative, no recursion)."""
    stack = [(value, 1)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, dict):
            children = item.values()
        elif isinstance(item, list):
            children = item
        else:
            continue
        if depth > limit:
            return False
        stack.extend((child, depth + 1) for child in children if isinstance(child, (dict, list)))
    return True


def parse_json(text):
    """json.loads, with nesting beyond MAX_JSON_DEPTH refused as a ValueError like any bad JSON."""
    try:
        value = json.loads(text)
    except RecursionError:
        raise JsonDepthError("JSON nested deeper than %d levels" % MAX_JSON_DEPTH)
    if not json_depth_at_most(value, MAX_JSON_DEPTH):
        raise JsonDepthError("JSON nested deeper than %d levels" % MAX_JSON_DEPTH)
    return value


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
        # int() would take "+5", " 1_0 " and "-1" too; only plain digits are a length.
        if not CONTENT_LENGTH.fullmatch(length_text.strip()):
            raise BodyError(400, "bad Content-Length")
        length = int(length_text)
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
            # A size int(..., 16) accepts but HTTP does not ("-1", "+5", "0x10", "1_0") must not
            # reach rfile.read: read(-1) reads until the client closes, past every cap.
            match = CHUNK_SIZE_LINE.fullmatch(line)
            if match is None:
                raise BodyError(400, "bad chunk size")
            size = int(match.group(1), 16)
            if size == 0:
                for _ in range(MAX_TRAILER_LINES):
                    trailer = self.rfile.readline(8192)
                    if trailer in (b"\r\n", b"\n", b""):
                        return b"".join(parts)
                raise BodyError(400, "too many trailer lines")
            total += size
            if total > MAX_BODY_BYTES:
                raise BodyError(413, "body too large")
            chunk = self.rfile.read(size)
            if len(chunk) != size:
                raise BodyError(400, "truncated chunked body")
            parts.append(chunk)
            if self.rfile.readline(16) not in (b"\r\n", b"\n"):
                raise BodyError(400, "chunk longer than its size")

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

    def send_response(self, code, message=None):
        self.answer_started = True
        super().send_response(code, message)

    def guarded_dispatch(self):
        """dispatch(), with an unexpected failure answered by 500 instead of a dropped connection."""
        self.answer_started = False
        try:
            self.dispatch()
        except StoreUnavailable as e:
            # The database is down, slow or refused: nothing was stored, and 503 tells the library
            # to keep the bulk and send it again.
            self.collector.log("%s %s: store unavailable: %s", self.command, self.path, e)
            if self.answer_started:
                raise
            self.send_json(503, {"header": {"isSuccessful": False, "resultCode": 503,
                                            "resultMessage": "store unavailable"}})
        except (OSError, ssl.SSLError):
            # The connection itself failed; nothing can be answered on it.
            raise
        except Exception as e:
            self.collector.log("%s %s failed: %r", self.command, self.path, e)
            if self.answer_started:
                raise
            self.close_connection = True
            self.send_json(500, {"error": "internal error: %s" % type(e).__name__})

    def do_GET(self):
        self.guarded_dispatch()

    def do_POST(self):
        self.guarded_dispatch()

    def do_PUT(self):
        self.guarded_dispatch()

    def do_DELETE(self):
        self.guarded_dispatch()

    def do_HEAD(self):
        self.guarded_dispatch()
