"""The collector's shared state: both ports, the scripted answers, the request log, the store."""

import collections
import itertools
import sys
import threading
import time

from collector_control import ControlHandler, ControlServer
from collector_crashes import CrashService
from collector_https import CollectorHandler, HttpsServer
from collector_script import ScriptQueue


# The request log keeps the newest requests only: at most this many, and at most this many
# body bytes in all (the newest request is kept whatever its size). Tests read back what they
# just caused; a collector that runs for days must not keep every body it ever received.
MAX_LOGGED_REQUESTS = 10000
MAX_LOGGED_BODY_BYTES = 256 * 1024 * 1024


class RequestLog:
    """The newest requests of the HTTPS port, numbered from 0 since the last reset.

    Not thread-safe; the collector holds its lock around every call.
    """

    def __init__(self, max_entries=MAX_LOGGED_REQUESTS, max_body_bytes=MAX_LOGGED_BODY_BYTES):
        self.max_entries = max_entries
        self.max_body_bytes = max_body_bytes
        self.entries = collections.deque()
        self.next_index = 0
        self.body_bytes = 0

    def add(self, entry):
        entry["index"] = self.next_index
        self.next_index += 1
        self.entries.append(entry)
        self.body_bytes += entry.get("body_length", 0)
        while len(self.entries) > 1 and (
            len(self.entries) > self.max_entries or self.body_bytes > self.max_body_bytes
        ):
            self.body_bytes -= self.entries.popleft().get("body_length", 0)

    def since(self, since):
        if since < 0:
            return list(self.entries)[since:]
        first = self.entries[0]["index"] if self.entries else self.next_index
        return list(itertools.islice(self.entries, max(since - first, 0), None))

    def __len__(self):
        return len(self.entries)


class Collector:
    """Shared state of both ports."""

    def __init__(self, store, bind_family, bind_address, port, control_port, ssl_context, verbose, control_token):
        self.store = store
        self.control_token = control_token
        self.bind_family = bind_family
        self.bind_address = bind_address
        self.port = port
        self.control_port = control_port
        self.ssl_context = ssl_context
        self.verbose = verbose
        self.script = ScriptQueue()
        # Guards the request log and the release event.
        self.lock = threading.Lock()
        self.requests = RequestLog()
        self.stopping = threading.Event()
        # Set and replaced by /reset so that hanging connections let go.
        self.release = threading.Event()
        self.https_server = None
        self.https_thread = None
        self.listen_lock = threading.Lock()
        self.control_server = None
        self.control_thread = None
        # Crash symbolication runs on its own thread, never on a request's.
        self.crashes = CrashService(store, log=self.log)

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

    def drop_https_connections(self):
        """Cuts every open HTTPS connection and keeps listening: what a server does to idle
        keep-alive connections, on demand."""
        with self.listen_lock:
            server = self.https_server
        if server is not None:
            server.drop_connections()
        return server is not None

    def listening(self):
        with self.listen_lock:
            return self.https_server is not None

    def start_analyser(self):
        self.crashes.start()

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
        self.crashes.stop()
        if self.control_server is not None:
            self.control_server.shutdown()
            self.control_server.server_close()
    # -- script and request log -----------------------------------------

    def add_request(self, entry):
        with self.lock:
            self.requests.add(entry)

    def requests_since(self, since):
        """Copies of the logged requests with index since or later (a negative since: the last
        -since of them)."""
        with self.lock:
            return [dict(entry) for entry in self.requests.since(since)]

    def set_hang_end(self, entry, ended):
        with self.lock:
            entry["hang_end"] = ended

    def current_release(self):
        """The event that the next /reset sets."""
        with self.lock:
            return self.release

    def reset(self):
        self.script.clear()
        with self.lock:
            self.requests = RequestLog()
            old = self.release
            self.release = threading.Event()
        old.set()
        self.store.reset()
        self.crashes.reset()
        self.start_https()

    def wait_released(self, seconds):
        """Waits until stop, reset or the time is up."""
        release = self.current_release()
        deadline = time.monotonic() + seconds
        while not self.stopping.is_set() and not release.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return
            release.wait(min(left, 0.2))
