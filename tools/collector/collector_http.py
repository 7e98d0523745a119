"""HTTP plumbing shared by the collector's two ports: loopback servers, request bodies, answers."""

import http.server
import ipaddress
import json
import socket
import socketserver

# Crash records carry the minidump in Base64 (the library caps dumps at
# 8 MiB); anything far beyond that is not a request this service answers.
MAX_BODY_BYTES = 64 * 1024 * 1024

# Idle keep-alive connections and stalled TLS handshakes are dropped after
# this long.
SOCKET_TIMEOUT_SECONDS = 30.0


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
