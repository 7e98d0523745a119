"""Scripted answers of the HTTPS port: what tests queue on the control port and how it is played.

A scripted answer replaces the collector's own for one request: a status and body, optionally
delayed, gzipped or chunked, or no answer at all (the connection hangs or is closed).
"""

import gzip
import re
import select
import socket
import ssl
import threading
import time

# A scripted "hang" never answers; it still lets go eventually so that a
# client without time limits cannot pin the collector for ever.
HANG_LIMIT_SECONDS = 30.0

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


class ScriptQueue:
    """Scripted answers waiting for their requests, in the order they were queued."""

    def __init__(self):
        self.lock = threading.Lock()
        self.entries = []

    def add(self, entries):
        """Queues checked entries; returns how many are pending now."""
        with self.lock:
            self.entries.extend(entries)
            return len(self.entries)

    def take(self, path):
        """The first entry that applies to a request for path, removed from the queue; or None."""
        with self.lock:
            for i, entry in enumerate(self.entries):
                prefix = entry.get("path")
                if prefix is None or path.startswith(prefix):
                    return self.entries.pop(i)
        return None

    def pending(self):
        with self.lock:
            return list(self.entries)

    def clear(self):
        with self.lock:
            self.entries = []


def hold_connection(handler):
    """Keeps a request unanswered; returns why that ended.

    "client": the client closed the connection (it gave up on its own),
    "limit": HANG_LIMIT_SECONDS passed, "reset" or "stop": the collector
    let go. Tests read this back to tell a client's own time limit from
    the collector giving up.
    """
    collector = handler.collector
    release = collector.current_release()
    deadline = time.monotonic() + HANG_LIMIT_SECONDS
    conn = handler.connection
    while True:
        if collector.stopping.is_set():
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


def answer_scripted(handler, entry, request_entry):
    """Plays one scripted answer on the HTTPS handler's connection."""
    collector = handler.collector
    delay = entry.get("delay_ms", 0)
    if delay > 0:
        collector.wait_released(delay / 1000.0)
    if entry.get("hang"):
        ended = hold_connection(handler)
        collector.set_hang_end(request_entry, ended)
        handler.close_connection = True
        return
    if entry.get("close"):
        handler.close_connection = True
        try:
            handler.connection.shutdown(socket.SHUT_RDWR)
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
    handler.send_response(entry.get("status", 200))
    handler.send_header("Content-Type", entry.get("content_type"))
    chunked = False
    if entry.get("no_content_length"):
        if handler.request_version == "HTTP/1.1":
            chunked = True
            handler.send_header("Transfer-Encoding", "chunked")
        else:
            handler.close_connection = True
            handler.send_header("Connection", "close")
    else:
        handler.send_header("Content-Length", str(len(body)))
    for name, value in headers.items():
        handler.send_header(name, value)
    handler.end_headers()
    if handler.command == "HEAD":
        return
    if chunked:
        # Several chunks, so a client's read loop sees more than one piece.
        step = 1000
        for i in range(0, len(body), step):
            piece = body[i : i + step]
            handler.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
        handler.wfile.write(b"0\r\n\r\n")
    else:
        handler.wfile.write(body)
