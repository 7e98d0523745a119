"""The collector's shared state: both ports, the scripted answers, the request log, the store."""

import sys
import threading
import time

from collector_control import ControlHandler, ControlServer
from collector_https import CollectorHandler, HttpsServer
from collector_script import ScriptQueue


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
        self.script = ScriptQueue()
        # Guards the request log and the release event.
        self.lock = threading.Lock()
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

    def add_request(self, entry):
        with self.lock:
            entry["index"] = len(self.requests)
            self.requests.append(entry)

    def requests_since(self, since):
        """Copies of the logged requests from index since on."""
        with self.lock:
            return [dict(entry) for entry in self.requests[since:]]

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
            self.requests = []
            old = self.release
            self.release = threading.Event()
        old.set()
        self.store.reset()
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
