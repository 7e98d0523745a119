#!/usr/bin/env python3
"""A bad HTTPS server for the benchmark: it completes the TLS handshake, reads the request, then
either never answers ("silent") or answers one byte every few seconds ("drip").

A drip keeps every single read of the client shorter than its per-read time limit, so a client
that only has per-read limits stays in the call for as long as the server keeps dripping. The
server gives up after `limit` seconds (closing the connection) so that a run always ends; a
client that was still waiting then is recorded as held to the limit.

Loopback only; Python standard library only. Used by bench.py; runnable by hand:

    python3 bench/tls_stub.py --mode drip --port 18763 --cert server.crt --key server.key
"""

import argparse
import socket
import ssl
import threading
import time

# A settings answer that the library would accept, so a drip that finishes would be a success.
DRIP_ANSWER = (
    b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"
)


class TlsStub:
    def __init__(self, port, cert, key, mode="silent", interval=2.0, limit=40.0):
        if mode not in ("silent", "drip"):
            raise ValueError("mode must be silent or drip")
        self.mode = mode
        self.interval = interval
        self.limit = limit
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        # One entry per connection: {"accepted", "request_bytes", "sent", "ended": "client"|"limit"|"done"|"stop"}
        self.connections = []
        self.thread = threading.Thread(target=self._accept_loop, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        try:
            self.listener.close()
        except OSError:
            pass
        self.thread.join(timeout=5)

    def held_to_limit(self):
        with self.lock:
            return any(c.get("ended") == "limit" for c in self.connections)

    def _accept_loop(self):
        self.listener.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                raw, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            entry = {"accepted": time.monotonic(), "request_bytes": 0, "sent": 0}
            with self.lock:
                self.connections.append(entry)
            threading.Thread(target=self._serve, args=(raw, entry), daemon=True).start()

    def _serve(self, raw, entry):
        deadline = time.monotonic() + self.limit
        try:
            raw.settimeout(10)
            conn = self.context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            entry["ended"] = "handshake"
            raw.close()
            return
        try:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    entry["ended"] = "client"
                    return
                request += chunk
            entry["request_bytes"] = len(request)
            conn.settimeout(0.2)
            sent = 0
            next_byte = time.monotonic() + self.interval
            while True:
                if self.stopping.is_set():
                    entry["ended"] = "stop"
                    return
                now = time.monotonic()
                if now >= deadline:
                    entry["ended"] = "limit"
                    return
                if self.mode == "drip" and now >= next_byte:
                    if sent >= len(DRIP_ANSWER):
                        entry["ended"] = "done"
                        return
                    conn.sendall(DRIP_ANSWER[sent:sent + 1])
                    sent += 1
                    entry["sent"] = sent
                    next_byte = now + self.interval
                # Notices a client that gave up (its close shows as a read of nothing).
                try:
                    if conn.recv(4096) == b"":
                        entry["ended"] = "client"
                        return
                except (socket.timeout, ssl.SSLWantReadError):
                    pass
        except (OSError, ssl.SSLError):
            entry.setdefault("ended", "client")
        finally:
            try:
                conn.close()
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mode", choices=("silent", "drip"), default="drip")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--interval", type=float, default=2.0, help="seconds between two bytes of a drip")
    parser.add_argument("--limit", type=float, default=40.0, help="seconds before a connection is closed")
    args = parser.parse_args()
    stub = TlsStub(args.port, args.cert, args.key, args.mode, args.interval, args.limit).start()
    print("tls_stub: %s on https://localhost:%d" % (args.mode, stub.port), flush=True)
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        stub.stop()


if __name__ == "__main__":
    main()
