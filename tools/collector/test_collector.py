#!/usr/bin/env python3
"""Tests of the development collector (standard library only).

Run: python3 -m unittest discover -s tools/collector -p 'test_*.py'
Needs openssl on PATH for the test certificate authority. The collector and store tests run on
both engines: on PostgreSQL against a private cluster this module starts in a temporary folder
(Debian's postgresql and python3-psycopg) and stops at the end. Without them those tests are
skipped, unless GORSE_REQUIRE_POSTGRES=1 (as under CTest), where they fail.
"""

import base64
import gzip
import hashlib
import html
import http.client
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import ssl
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTOR = os.path.join(HERE, "collector.py")
MAKE_CA = os.path.join(HERE, "make_test_ca.sh")

sys.path.insert(0, HERE)
import collector as collector_module  # noqa: E402
import collector_https  # noqa: E402
import collector_service  # noqa: E402
import collector_store  # noqa: E402
import collector_web  # noqa: E402
import pg_cluster  # noqa: E402

try:
    import psycopg  # noqa: F401

    POSTGRES_MISSING = None if pg_cluster.available() else "Debian's postgresql server binaries are not installed"
except ImportError:
    POSTGRES_MISSING = "python3-psycopg is not installed (or this is not Debian's python3)"
if POSTGRES_MISSING and os.environ.get("GORSE_REQUIRE_POSTGRES") == "1":
    raise RuntimeError("the PostgreSQL tests cannot run: " + POSTGRES_MISSING)

# One PostgreSQL cluster for the whole module, started by the first test that needs it.
_postgres = {}


def postgres_cluster():
    if "cluster" not in _postgres:
        folder = tempfile.mkdtemp(prefix="collector-pg-")
        cluster = pg_cluster.PgCluster(folder)
        _postgres["folder"] = folder
        _postgres["cluster"] = cluster
        cluster.start()
    return _postgres["cluster"]


def tearDownModule():
    cluster = _postgres.pop("cluster", None)
    if cluster is not None:
        try:
            cluster.stop()
        finally:
            shutil.rmtree(_postgres.pop("folder"), ignore_errors=True)

TOKEN_HEADER = "X-Gorse-Control-Token"


def make_ca(folder):
    subprocess.run(["sh", MAKE_CA, folder], check=True, stdout=subprocess.DEVNULL)


def start_collector(workdir, certs, data_dir, extra=()):
    state = os.path.join(workdir, "state.json")
    if os.path.exists(state):
        os.remove(state)
    log = open(os.path.join(workdir, "collector.log"), "ab")
    proc = subprocess.Popen(
        [
            sys.executable,
            COLLECTOR,
            "--port",
            "0",
            "--control-port",
            "0",
            "--cert",
            os.path.join(certs, "server.crt"),
            "--key",
            os.path.join(certs, "server.key"),
            *(("--data-dir", data_dir) if data_dir else ()),
            "--state-file",
            state,
            "--verbose",
            *extra,
        ],
        stdout=log,
        stderr=log,
    )
    log.close()
    deadline = time.monotonic() + 30
    while not os.path.exists(state):
        if proc.poll() is not None:
            raise RuntimeError("collector exited with %d" % proc.returncode)
        if time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError("collector did not become ready")
        time.sleep(0.05)
    with open(state) as f:
        return proc, json.load(f), state


def stop_collector(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise


@unittest.skipUnless(shutil.which("openssl"), "openssl is needed for the test certificate authority")
class CollectorTest(unittest.TestCase):
    """The collector process on SQLite, the default store."""

    engine = "sqlite"

    @classmethod
    def store_arguments(cls):
        """(data folder or None, extra command line) for this engine."""
        return cls.data_dir, ()

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="collector-test-")
        cls.certs = os.path.join(cls.workdir, "ca")
        make_ca(cls.certs)
        cls.data_dir = os.path.join(cls.workdir, "data")
        data_dir, extra = cls.store_arguments()
        cls.proc, state, cls.state_file = start_collector(cls.workdir, cls.certs, data_dir, extra)
        cls.port = state["port"]
        cls.control_port = state["control_port"]
        cls.token = state["control_token"]
        cls.tls = ssl.create_default_context(cafile=os.path.join(cls.certs, "ca.crt"))

    @classmethod
    def tearDownClass(cls):
        stop_collector(cls.proc)
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def setUp(self):
        status, _ = self.control("POST", "/reset")
        self.assertEqual(status, 200)

    # -- helpers ---------------------------------------------------------

    def https(self, method, path, body=None, headers=None, timeout=10, host="localhost"):
        conn = http.client.HTTPSConnection(host, self.port, context=self.tls, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {"Content-Type": "application/json"})
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read()
        finally:
            conn.close()

    def dump_download(self, row_id):
        """(status, file name, bytes) of the web page's download of a crash record's dump."""
        status, headers, body = self.control_raw("GET", "/ui/dump/%d?token=%s" % (row_id, self.token), token=False)
        name = re.search(r'filename="([^"]*)"', headers.get("Content-Disposition") or "")
        return status, name.group(1) if name else None, body

    def post_log(self, document):
        raw = document if isinstance(document, bytes) else json.dumps(document).encode()
        status, _, body = self.https("POST", "/v2/log", raw)
        return status, json.loads(body)

    def control_raw(self, method, path, body=None, headers=None, token=True):
        """(status, headers, body) of one control-port request; token=True sends the run's token."""
        conn = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=40)
        try:
            headers = dict(headers or {})
            if token is True:
                headers[TOKEN_HEADER] = self.token
            elif token is not None:
                headers[TOKEN_HEADER] = token
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read()
        finally:
            conn.close()

    def control(self, method, path, document=None, raw=None):
        body = raw if raw is not None else (None if document is None else json.dumps(document).encode())
        status, _, answer = self.control_raw(method, path, body)
        return status, json.loads(answer)

    def script(self, *entries):
        status, answer = self.control("POST", "/script", list(entries))
        self.assertEqual(status, 200, answer)

    # -- collector -------------------------------------------------------

    def test_bulk_is_stored_and_answered(self):
        bulk = [
            {"projectName": "alpha", "logType": "NORMAL", "logLevel": "INFO", "body": "one", "SessionID": "s-1"},
            {"projectName": "alpha", "logType": "NORMAL", "logLevel": "ERROR", "body": "tw\u00f6", "SessionID": "s-1"},
            {"projectName": "beta", "logType": "SESSION", "logLevel": "INFO", "body": "three", "SessionID": "s-2"},
        ]
        status, answer = self.post_log(bulk)
        self.assertEqual(status, 200)
        self.assertEqual(
            answer,
            {
                "header": {"isSuccessful": True, "resultCode": 0, "resultMessage": "SUCCESS"},
                "body": {"data": {"total": 3, "errors": 0, "resultList": [{"isSuccessful": True}] * 3}},
            },
        )
        _, got = self.control("GET", "/records")
        self.assertEqual(got["count"], 3)
        self.assertEqual([r["record"] for r in got["records"]], bulk)
        first = got["records"][1]
        self.assertEqual(
            (first["project"], first["log_type"], first["level"], first["body"], first["session_id"]),
            ("alpha", "NORMAL", "ERROR", "tw\u00f6", "s-1"),
        )
        self.assertTrue(first["received_at"].endswith("Z"))

        for query, bodies in (
            ("?project=alpha", ["one", "tw\u00f6"]),
            ("?level=INFO", ["one", "three"]),
            ("?project=alpha&type=SESSION", []),
            ("?type=SESSION&level=INFO", ["three"]),
        ):
            _, got = self.control("GET", "/records" + query)
            self.assertEqual([r["body"] for r in got["records"]], bodies, query)

    def test_bulk_element_that_is_not_an_object_is_counted_as_error(self):
        status, answer = self.post_log([{"body": "ok"}, 7, "text"])
        self.assertEqual(status, 200)
        self.assertTrue(answer["header"]["isSuccessful"])
        data = answer["body"]["data"]
        self.assertEqual((data["total"], data["errors"]), (3, 2))
        self.assertEqual([e["isSuccessful"] for e in data["resultList"]], [True, False, False])
        self.assertEqual(self.control("GET", "/records")[1]["count"], 1)

    def test_crash_dump_is_decoded_and_saved(self):
        dump = os.urandom(10000) + b"MDMP"
        encoded = base64.b64encode(dump).decode()
        # Base64 as the library writes it: lines of 76 characters ending in CR LF.
        wrapped = "\r\n".join(encoded[i : i + 76] for i in range(0, len(encoded), 76)) + "\r\n"
        crash = {
            "projectName": "alpha",
            "logType": "CRASH",
            "logLevel": "FATAL",
            "body": "EXCEPTION_ACCESS_VIOLATION",
            "SessionID": "0f3c-11",
            "dmpData": wrapped,
        }
        status, answer = self.post_log(crash)
        self.assertEqual(status, 200)
        self.assertEqual(answer["body"]["data"]["total"], 1)
        self.assertTrue(answer["body"]["data"]["resultList"][0]["isSuccessful"])

        _, got = self.control("GET", "/crashes")
        self.assertEqual(got["count"], 1)
        row = got["crashes"][0]
        self.assertNotIn("dmpData", row["record"])
        self.assertEqual(row["record"]["body"], "EXCEPTION_ACCESS_VIOLATION")
        self.assertEqual(row["dmp_data_length"], len(wrapped))
        self.assertEqual(row["dump_size"], len(dump))
        self.assertEqual(row["dump_sha256"], hashlib.sha256(dump).hexdigest())
        self.assertEqual(self.dump_download(row["id"]), (200, "%d_0f3c-11.dmp" % row["id"], dump))
        if self.engine == "sqlite":
            self.assertEqual(os.path.basename(row["dump_path"]), "%d_0f3c-11.dmp" % row["id"])
            with open(row["dump_path"], "rb") as f:
                self.assertEqual(f.read(), dump)

        # A normal log is not a crash.
        self.post_log([{"logType": "NORMAL", "body": "x"}])
        self.assertEqual(self.control("GET", "/crashes")[1]["count"], 1)

    def test_dump_file_name_stays_in_dump_folder(self):
        self.post_log({"logType": "CRASH", "SessionID": "../../../etc/x", "dmpData": base64.b64encode(b"abc").decode()})
        row = self.control("GET", "/crashes")[1]["crashes"][0]
        status, name, _ = self.dump_download(row["id"])
        self.assertEqual(status, 200)
        self.assertTrue(name.startswith("%d_" % row["id"]) and "/" not in name, name)
        if self.engine == "sqlite":
            self.assertEqual(os.path.dirname(row["dump_path"]), os.path.join(self.data_dir, "dumps"))

    def test_undecodable_dump_keeps_the_record(self):
        status, answer = self.post_log({"logType": "CRASH", "SessionID": "s", "dmpData": "abcde"})
        self.assertEqual(status, 200)
        self.assertFalse(answer["body"]["data"]["resultList"][0]["isSuccessful"])
        row = self.control("GET", "/crashes")[1]["crashes"][0]
        self.assertIsNone(row["dump_path"])
        self.assertTrue(row["dump_error"])

    def test_malformed_json_is_refused(self):
        for raw in (b"", b"{", b"[1,", b"\xff\xfe\x00", b"42", b'"text"', b"<html>"):
            with self.subTest(raw=raw):
                status, answer = self.post_log(raw)
                self.assertEqual(status, 400)
                self.assertFalse(answer["header"]["isSuccessful"])
        self.assertEqual(self.control("GET", "/records")[1]["count"], 0)

    def test_other_paths_and_methods(self):
        for method, path, expected in (
            ("POST", "/v2/logs", 404),
            ("POST", "/log", 404),
            ("GET", "/", 404),
            ("GET", "/v2/p/logsconf/extra", 404),
            ("GET", "/v2/log", 405),
            ("POST", "/v2/p/logsconf", 405),
        ):
            with self.subTest(method=method, path=path):
                self.assertEqual(self.https(method, path, b"[]")[0], expected)

    # -- settings --------------------------------------------------------

    def test_settings_default_and_per_project(self):
        status, _, body = self.https("GET", "/v2/projA/logsconf")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), collector_module.DEFAULT_SETTINGS)

        custom = b'{"status":200,"result":{"log":{"enable":false}}}'
        html = b"<html><body>502 Bad Gateway</body></html>"
        self.assertEqual(self.control("PUT", "/settings/projA", raw=custom)[0], 200)
        self.assertEqual(self.control("POST", "/settings/a%20b", raw=html)[0], 200)
        for path, expected in (
            ("/v2/projA/logsconf", custom),
            ("/v2/a%20b/logsconf", html),
            ("/v2/projB/logsconf", None),
        ):
            with self.subTest(path=path):
                status, _, body = self.https("GET", path)
                self.assertEqual(status, 200)
                if expected is None:
                    self.assertEqual(json.loads(body), collector_module.DEFAULT_SETTINGS)
                else:
                    self.assertEqual(body, expected)

        self.assertEqual(self.control("DELETE", "/settings/projA")[0], 200)
        self.assertEqual(json.loads(self.https("GET", "/v2/projA/logsconf")[2]), collector_module.DEFAULT_SETTINGS)

    def test_settings_key_cannot_escape_the_settings_folder(self):
        secret = os.path.join(self.data_dir, "secret.json")
        with open(secret, "w") as f:
            f.write('{"leak": true}')
        before = sorted(os.listdir(self.data_dir))
        for raw in ("..", "%2e%2e", "..%2Fsecret", "%2E%2E%2Fsecret", "a%2Fb", "a%5Cb", "x%00y", "%0a", ".hidden", "%ff"):
            with self.subTest(key=raw):
                status, _, body = self.https("GET", "/v2/%s/logsconf" % raw)
                self.assertEqual(status, 404)
                self.assertNotIn(b"leak", body)
                self.assertEqual(self.control("PUT", "/settings/" + raw, raw=b"{}")[0], 404)
        self.assertEqual(sorted(os.listdir(self.data_dir)), before)

    # -- control interface -------------------------------------------------

    def test_scripted_answers_in_order_and_by_path(self):
        self.script(
            {"status": 503, "body": "busy"},
            {"status": 200, "body": "plain text", "path": "/v2/p/logsconf"},
            {"status": 409, "body": '{"header":{"isSuccessful":true}}'},
        )
        self.assertEqual(self.https("POST", "/v2/log", b"[]")[::2], (503, b"busy"))
        # The next entry is bound to another path; this request takes the one after it.
        self.assertEqual(self.https("POST", "/v2/log", b"[]")[::2], (409, b'{"header":{"isSuccessful":true}}'))
        self.assertEqual(self.https("GET", "/v2/p/logsconf")[::2], (200, b"plain text"))
        # Script used up: normal behaviour again, and scripted requests stored nothing.
        status, answer = self.post_log([{"body": "real"}])
        self.assertEqual((status, answer["header"]["isSuccessful"]), (200, True))
        self.assertEqual([r["body"] for r in self.control("GET", "/records")[1]["records"]], ["real"])

    def test_scripted_body_encodings(self):
        big = "x" * 9000 + "end"
        self.script(
            {"status": 200, "body": big, "gzip": True},
            {"status": 200, "body": big, "no_content_length": True},
            {"status": 404, "body": "", "delay_ms": 50},
        )
        status, headers, body = self.https("POST", "/v2/log", b"[]")
        self.assertEqual(headers["Content-Encoding"], "gzip")
        self.assertEqual(gzip.decompress(body).decode(), big)

        status, headers, body = self.https("POST", "/v2/log", b"[]")
        self.assertIsNone(headers["Content-Length"])
        self.assertEqual(headers["Transfer-Encoding"], "chunked")
        self.assertEqual(body.decode(), big)

        self.assertEqual(self.https("POST", "/v2/log", b"[]")[0], 404)

    def test_scripted_close_and_hang(self):
        self.script({"close": True})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)):
            self.https("POST", "/v2/log", b"[]")

        self.script({"hang": True})
        with self.assertRaises((socket.timeout, TimeoutError)):
            self.https("POST", "/v2/log", b'[{"body":"held"}]', timeout=0.5)
        requests = self.control("GET", "/requests")[1]["requests"]
        self.assertEqual(requests[-1]["body"], '[{"body":"held"}]')
        # The collector notices that the client gave up.
        while "hang_end" not in self.control("GET", "/requests")[1]["requests"][-1]:
            time.sleep(0.02)
        self.assertEqual(self.control("GET", "/requests")[1]["requests"][-1]["hang_end"], "client")

        # A reset lets a hanging connection go: the client sees it closed.
        conn = http.client.HTTPSConnection("localhost", self.port, context=self.tls, timeout=20)
        self.script({"hang": True})
        conn.request("POST", "/v2/log", body=b"[]")
        while self.control("GET", "/requests")[1]["count"] < 3:
            time.sleep(0.02)
        self.control("POST", "/reset")
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)):
            conn.getresponse()
        conn.close()
        self.assertEqual(self.control("GET", "/requests")[1]["count"], 0)

    def test_bad_script_is_refused(self):
        for entry in ({"status": "200"}, {"stauts": 200}, {"hang": 1}, {"delay_ms": -1}, {"path": "v2"},
                      {"headers": {"X-A": "a\r\nb"}}, {"status": True}, 5):
            with self.subTest(entry=entry):
                self.assertEqual(self.control("POST", "/script", [entry])[0], 400)
        self.assertEqual(self.control("GET", "/script")[1]["pending"], [])

    def test_requests_are_recorded(self):
        self.https("POST", "/v2/log?x=1", b'[{"body":"b"}]', headers={"Content-Type": "application/json", "User-Agent": "UA test"})
        self.https("GET", "/v2/k/logsconf")
        _, got = self.control("GET", "/requests")
        self.assertEqual(got["count"], 2)
        post, get = got["requests"]
        self.assertEqual((post["method"], post["path"], post["body"]), ("POST", "/v2/log?x=1", '[{"body":"b"}]'))
        self.assertEqual(post["headers"]["user-agent"], "UA test")
        self.assertEqual(post["headers"]["content-type"], "application/json")
        self.assertIn(["User-Agent", "UA test"], post["raw_headers"])
        self.assertEqual((get["method"], get["path"], get["body"]), ("GET", "/v2/k/logsconf", ""))
        self.assertLessEqual(post["time"], get["time"])
        self.assertEqual(self.control("GET", "/requests?since=1")[1]["requests"][0]["path"], "/v2/k/logsconf")

    def test_listen_off_refuses_connections_and_on_restores(self):
        kept = http.client.HTTPSConnection("localhost", self.port, context=self.tls, timeout=10)
        kept.request("POST", "/v2/log", body=b"[]")
        self.assertEqual(kept.getresponse().read()[:1], b"{")
        status, answer = self.control("POST", "/listen", {"enabled": False})
        # An idle keep-alive connection is cut too: a client that pools connections must not
        # reach the service through it.
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)):
            kept.request("POST", "/v2/log", body=b"[]")
            kept.getresponse()
        kept.close()
        self.assertEqual((status, answer["listening"]), (200, False))
        with self.assertRaises(ConnectionRefusedError):
            self.https("POST", "/v2/log", b"[]")
        status, answer = self.control("POST", "/listen", {"enabled": True})
        self.assertEqual((status, answer["listening"], answer["port"]), (200, True, self.port))
        self.assertEqual(self.https("POST", "/v2/log", b"[]")[0], 200)
        self.assertEqual(self.control("POST", "/listen", {"enabled": "no"})[0], 400)

    def test_reset_clears_everything(self):
        self.post_log({"logType": "CRASH", "SessionID": "s", "dmpData": base64.b64encode(b"dump").decode()})
        self.control("PUT", "/settings/p", raw=b"x")
        self.script({"status": 500})
        self.control("POST", "/listen", {"enabled": False})
        crash = self.control("GET", "/crashes")[1]["crashes"][0]

        self.control("POST", "/reset")
        self.assertEqual(self.control("GET", "/records")[1]["count"], 0)
        self.assertEqual(self.control("GET", "/requests")[1]["count"], 0)
        self.assertEqual(self.control("GET", "/script")[1]["pending"], [])
        self.assertEqual(self.dump_download(crash["id"])[0], 404)
        if self.engine == "sqlite":
            self.assertFalse(os.path.exists(crash["dump_path"]))
        self.assertTrue(self.control("GET", "/state")[1]["listening"])
        self.assertEqual(json.loads(self.https("GET", "/v2/p/logsconf")[2]), collector_module.DEFAULT_SETTINGS)
        # Row ids start again, so dump names are predictable per test.
        self.post_log([{"body": "again"}])
        self.assertEqual(self.control("GET", "/records")[1]["records"][0]["id"], 1)

    def test_certificate_names_both_localhost_and_loopback_ip(self):
        self.assertEqual(self.https("GET", "/v2/p/logsconf", host="127.0.0.1")[0], 200)

    # -- hardening -------------------------------------------------------

    def raw_request(self, port, head, body, tls=False):
        """Sends head and body as given, keeps the connection open, returns the answer's status."""
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        if tls:
            sock = self.tls.wrap_socket(sock, server_hostname="localhost")
        try:
            sock.sendall(head + body)
            answer = http.client.HTTPResponse(sock)
            answer.begin()
            return answer.status
        finally:
            sock.close()

    def test_control_port_wants_the_token_and_a_loopback_host(self):
        port = self.control_port
        wrong = "A" * len(self.token)
        for method, path, headers, token, expected in (
            ("GET", "/state", {}, True, 200),
            ("GET", "/state", {"Host": "localhost:%d" % port}, True, 200),
            ("GET", "/state", {"Host": "LocalHost:%d" % port}, True, 200),
            ("GET", "/state", {"Host": "[::1]:%d" % port}, True, 200),
            ("GET", "/state", {}, None, 403),
            ("GET", "/state", {}, wrong, 403),
            ("GET", "/state", {}, self.token[:-1], 403),
            ("GET", "/state", {}, "", 403),
            # DNS rebinding: a page of another site reaches this port under its own name.
            ("GET", "/records", {"Host": "rebind.example:%d" % port}, True, 403),
            ("GET", "/ui?token=" + self.token, {"Host": "rebind.example:%d" % port}, None, 403),
            ("GET", "/state", {"Host": "127.0.0.1:%d" % (port + 1)}, True, 403),
            ("GET", "/state", {"Host": "127.0.0.1"}, True, 403),
            ("GET", "/state", {"Host": "127.0.0.2:%d" % port}, True, 403),
            # The query token opens the web pages only.
            ("GET", "/ui?token=" + self.token, {}, None, 200),
            ("GET", "/?token=" + self.token, {}, None, 200),
            ("GET", "/ui/dump/99?token=" + self.token, {}, None, 404),
            ("GET", "/ui", {}, None, 403),
            ("GET", "/ui?token=" + wrong, {}, None, 403),
            ("GET", "/ui/dump/1", {}, None, 403),
            ("GET", "/records?token=" + self.token, {}, None, 403),
            ("POST", "/reset?token=" + self.token, {}, None, 403),
        ):
            with self.subTest(method=method, path=path, headers=headers, token=token):
                self.assertEqual(self.control_raw(method, path, headers=headers, token=token)[0], expected)

        # What a web page can send without a preflight: a text/plain POST from another origin.
        self.post_log([{"body": "kept"}])
        for path, body in (("/settings/victim", b'{"status":200,"result":{"log":{"enable":false}}}'),
                           ("/reset", b""), ("/script", b'[{"status":500}]')):
            with self.subTest(path=path):
                status, _, _ = self.control_raw(
                    "POST", path, body, headers={"Content-Type": "text/plain", "Origin": "http://site.example"}, token=None
                )
                self.assertEqual(status, 403)
        self.assertEqual(json.loads(self.https("GET", "/v2/victim/logsconf")[2]), collector_module.DEFAULT_SETTINGS)
        self.assertEqual([r["body"] for r in self.control("GET", "/records")[1]["records"]], ["kept"])
        self.assertEqual(self.control("GET", "/script")[1]["pending"], [])

    def test_malformed_body_lengths_are_refused(self):
        # The collector must answer at once; a size it took for "read to the end" would leave the
        # client (which keeps its connection open) waiting for an answer that never comes.
        port_head = {
            "https": (self.port, True, b"POST /v2/log HTTP/1.1\r\nHost: localhost\r\n"),
            "control": (
                self.control_port,
                False,
                b"POST /script HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s: %s\r\n"
                % (self.control_port, TOKEN_HEADER.encode(), self.token.encode()),
            ),
        }
        chunked = b"Transfer-Encoding: chunked\r\n\r\n"
        for name, (port, tls, head) in port_head.items():
            for extra, body in (
                (chunked, b"-1\r\n" + b"[" * 100),
                (chunked, b"+5\r\n[{}]\r\n0\r\n\r\n"),
                (chunked, b"0x4\r\n[{}]\r\n0\r\n\r\n"),
                (chunked, b"1_0\r\n" + b"x" * 16 + b"\r\n0\r\n\r\n"),
                (chunked, b"zz\r\n"),
                (chunked, b"\r\n"),
                (chunked, b"2\r\n[]extra\r\n0\r\n\r\n"),
                (b"Content-Length: -1\r\n\r\n", b"[]"),
                (b"Content-Length: +2\r\n\r\n", b"[]"),
                (b"Content-Length: 0x2\r\n\r\n", b"[]"),
            ):
                with self.subTest(port=name, head=extra, body=body[:12]):
                    self.assertEqual(self.raw_request(port, head + extra, body, tls), 400)
        # Well-formed chunked bodies still arrive whole.
        good = b"3\r\n[{\"\r\nB;ext=1\r\nbody\":\"ab\"}\r\n1\r\n]\r\n0\r\n\r\n"
        self.assertEqual(self.raw_request(self.port, port_head["https"][2] + chunked, good, True), 200)
        self.assertEqual([r["body"] for r in self.control("GET", "/records")[1]["records"]], ["ab"])

    def test_records_per_request_are_capped(self):
        cap = collector_https.MAX_RECORDS_PER_REQUEST
        self.assertEqual(cap, 10000)
        status, answer = self.post_log([{}] * (cap + 1))
        self.assertEqual((status, answer["header"]["isSuccessful"]), (413, False))
        self.assertEqual(self.control("GET", "/records")[1]["count"], 0)
        status, answer = self.post_log([{}] * cap)
        self.assertEqual((status, answer["body"]["data"]["total"]), (200, cap))
        self.assertEqual(self.control("GET", "/records")[1]["count"], cap)

    def test_gzip_bodies_are_unpacked_under_the_plain_cap(self):
        bulk = [{"projectName": "gz", "body": "r%d" % i} for i in range(50)]
        raw = json.dumps(bulk).encode()
        packed = gzip.compress(raw)
        zipped = {"Content-Type": "application/json", "Content-Encoding": "gzip"}
        status, _, answer = self.https("POST", "/v2/log", packed, headers=zipped)
        self.assertEqual((status, json.loads(answer)["body"]["data"]["total"]), (200, 50))
        got = self.control("GET", "/records?project=gz")[1]["records"]
        self.assertEqual([r["record"] for r in got], bulk)
        request = self.control("GET", "/requests")[1]["requests"][-1]
        self.assertEqual((request["body"], request["wire_length"]), (raw.decode(), len(packed)))

        # A bomb: 64 KiB on the wire, one byte past the plain body's cap once unpacked.
        cap = collector_https.MAX_BODY_BYTES
        bomb = gzip.compress(b"[" + b" " * (cap - 1) + b"]", compresslevel=9)
        self.assertLess(len(bomb), cap // 100)
        for name, body, expected in (
            ("bomb", bomb, 413),
            ("not gzip", raw, 400),
            ("cut short", packed[: len(packed) // 2], 400),
            ("trailing bytes", packed + b"junk", 400),
        ):
            with self.subTest(name):
                status, _, _ = self.https("POST", "/v2/log", body, headers=zipped)
                self.assertEqual(status, expected)
        status, _, _ = self.https("POST", "/v2/log", raw, headers={"Content-Encoding": "br"})
        self.assertEqual(status, 415)
        self.assertEqual(self.control("GET", "/records")[1]["count"], 50, "nothing of a refused body is stored")

        # The default settings document says so; a stored document says what it says.
        _, _, document = self.https("GET", "/v2/anyproject/logsconf")
        self.assertEqual(json.loads(document)["result"]["gzipUpload"], {"enable": True})

    def test_connections_can_be_cut_on_demand(self):
        conn = http.client.HTTPSConnection("localhost", self.port, context=self.tls, timeout=10)
        try:
            conn.request("GET", "/v2/p/logsconf")
            conn.getresponse().read()
            self.assertEqual(self.control("POST", "/connections/drop"), (200, {"dropped": True}))
            with self.assertRaises((http.client.HTTPException, OSError)):
                conn.request("GET", "/v2/p/logsconf")
                conn.getresponse().read()
        finally:
            conn.close()
        status, _, _ = self.https("GET", "/v2/p/logsconf")
        self.assertEqual(status, 200, "still listening")

    def test_deep_json_and_long_settings_keys_get_an_answer(self):
        def nested(depth):
            return "[" * depth + "]" * depth

        # A bulk is one level, its record a second; the body below adds the rest.
        record_at = lambda depth: '[{"body": %s}]' % nested(depth - 2)  # noqa: E731
        for port, method, path, body, expected in (
            ("https", "POST", "/v2/log", nested(200000), 400),
            ("https", "POST", "/v2/log", record_at(65), 400),
            ("https", "POST", "/v2/log", record_at(64), 200),
            ("control", "POST", "/script", nested(200000), 400),
            ("control", "POST", "/listen", '{"enabled": %s}' % nested(100), 400),
            # 150 characters, 300 bytes: longer than a file name may be.
            ("https", "GET", "/v2/%s/logsconf" % ("%C3%A9" * 150), "", 404),
            ("control", "PUT", "/settings/" + "%C3%A9" * 150, "{}", 404),
            ("https", "GET", "/v2/%s/logsconf" % ("%C3%A9" * 101), "", 404),
            ("control", "PUT", "/settings/" + "%C3%A9" * 101, "{}", 404),
            ("control", "PUT", "/settings/" + "k" * 201, "{}", 404),
            ("control", "PUT", "/settings/" + "k" * 200, "{}", 200),
            ("https", "GET", "/v2/%s/logsconf" % ("k" * 200), "", 200),
        ):
            with self.subTest(port=port, path=path[:40], body=body[:20]):
                if port == "https":
                    status = self.https(method, path, body.encode())[0]
                else:
                    status = self.control_raw(method, path, body.encode())[0]
                self.assertEqual(status, expected)
        self.assertEqual(self.https("GET", "/v2/%s/logsconf" % ("k" * 200))[2], b"{}")

    def test_web_page_pages_through_records(self):
        self.post_log([{"projectName": "p", "logType": "NORMAL", "body": "log %d" % i} for i in range(250)])
        self.post_log([{"projectName": "q", "logType": "NORMAL", "body": "other %d" % i} for i in range(5)])
        self.post_log({"projectName": "p", "logType": "CRASH", "body": "the crash"})

        def page(url):
            status, headers, body = self.control_raw("GET", url, token=None)
            self.assertEqual(status, 200, url)
            self.assertEqual(headers["Referrer-Policy"], "no-referrer")
            return body.decode()

        def links(text, kind):
            found = re.findall(r'<a class="%s" href="([^"]+)"' % kind, text)
            return [html.unescape(f).split("#")[0] for f in found]

        url = "/ui?project=p&type=NORMAL&token=" + self.token
        seen = []
        visited = 0
        while url:
            text = page(url)
            visited += 1
            self.assertIn("Logs (250)", text)
            self.assertIn("Crash reports (0)", text)
            seen += [int(n) for n in re.findall(r'<tr class="log"><td>(\d+)</td>', text)]
            # Every link on the page keeps the token and the filter.
            for href in re.findall(r'href="([^"#]+)', text):
                self.assertIn("token=" + self.token, html.unescape(href))
            following = links(text, "next")
            if visited > 1:
                self.assertEqual(len(links(text, "previous")), 1)
            url = following[0] if following else None
            self.assertLess(visited, 5)
        self.assertEqual(visited, 3)
        self.assertEqual(seen, list(range(250, 0, -1)))
        self.assertIn("rows 201&ndash;250 of 250", text)
        # Walk back from the last page.
        back = page(links(text, "previous")[0])
        self.assertIn("rows 101&ndash;200 of 250", back)

        everything = page("/ui?token=" + self.token)
        self.assertIn("Crash reports (1)", everything)
        self.assertIn("Logs (255)", everything)
        # Offsets that are not numbers show the first page.
        self.assertIn("rows 1&ndash;100 of 255", page("/ui?log_offset=-5&crash_offset=x&token=" + self.token))

    def test_data_folder_and_state_file_are_private(self):
        if self.engine != "sqlite":
            self.skipTest("the data folder belongs to the SQLite store")
        self.post_log({"logType": "CRASH", "SessionID": "s", "dmpData": base64.b64encode(b"dump").decode()})
        self.control("PUT", "/settings/private", raw=b"{}")
        dump = self.control("GET", "/crashes")[1]["crashes"][0]["dump_path"]
        for path, mode in (
            (self.data_dir, 0o700),
            (os.path.join(self.data_dir, "dumps"), 0o700),
            (os.path.join(self.data_dir, "settings"), 0o700),
            (os.path.join(self.data_dir, "collector.db"), 0o600),
            (dump, 0o600),
            (os.path.join(self.data_dir, "settings", "private.json"), 0o600),
            (self.state_file, 0o600),
        ):
            with self.subTest(path=os.path.relpath(path, self.workdir)):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode)


@unittest.skipIf(POSTGRES_MISSING, POSTGRES_MISSING)
class PostgresCollectorTest(CollectorTest):
    """Every collector test again on PostgreSQL, and what only a shared database can do."""

    engine = "postgresql"

    @classmethod
    def store_arguments(cls):
        cls.cluster = postgres_cluster()
        # Nothing may land in a data folder: it stays empty.
        os.makedirs(cls.data_dir, exist_ok=True)
        return None, ("--database", cls.cluster.dsn)

    def test_second_collector_on_the_database_serves_everything(self):
        dump = os.urandom(3000)
        self.post_log({"logType": "CRASH", "SessionID": "s1", "dmpData": base64.b64encode(dump).decode()})
        self.control("PUT", "/settings/shared", raw=b'{"status":200,"result":{"shared":true}}')
        workdir = tempfile.mkdtemp(prefix="collector-second-", dir=self.workdir)
        proc, state, _ = start_collector(workdir, self.certs, None, ("--database", self.cluster.dsn))
        try:
            conn = http.client.HTTPConnection("127.0.0.1", state["control_port"], timeout=20)
            conn.request("GET", "/crashes", headers={TOKEN_HEADER: state["control_token"]})
            crashes = json.loads(conn.getresponse().read())["crashes"]
            self.assertEqual([c["session_id"] for c in crashes], ["s1"])
            conn.request("GET", "/ui/dump/%d?token=%s" % (crashes[0]["id"], state["control_token"]))
            answer = conn.getresponse()
            self.assertEqual((answer.status, answer.read()), (200, dump))
            conn.close()
            https = http.client.HTTPSConnection("localhost", state["port"], context=self.tls, timeout=20)
            https.request("GET", "/v2/shared/logsconf")
            self.assertEqual(json.loads(https.getresponse().read())["result"], {"shared": True})
            https.close()
            self.assertEqual(os.listdir(self.data_dir), [])
        finally:
            stop_collector(proc)

    def test_database_down_or_too_slow_is_503_and_stores_nothing(self):
        bulk = [{"projectName": "p", "body": "b%d" % i} for i in range(5)]
        # Slow: another session holds the table, and the write waits past its deadline.
        import psycopg

        with psycopg.connect(self.cluster.dsn) as blocker:
            blocker.execute("LOCK TABLE records IN ACCESS EXCLUSIVE MODE")
            status, _, body = self.https("POST", "/v2/log", json.dumps(bulk).encode(), timeout=30)
            self.assertEqual(status, 503, body)
            self.assertFalse(json.loads(body)["header"]["isSuccessful"])
        self.assertEqual(self.control("GET", "/records")[1]["count"], 0)

        # Down: the control port cannot read either, and answers so.
        self.cluster.stop()
        try:
            self.assertEqual(self.https("POST", "/v2/log", json.dumps(bulk).encode(), timeout=30)[0], 503)
            self.assertEqual(self.control("GET", "/records")[0], 503)
        finally:
            self.cluster.start(self.cluster.port)
        # Back: the pool connects again on the next request.
        self.assertEqual(self.post_log(bulk)[0], 200)
        self.assertEqual([r["body"] for r in self.control("GET", "/records")[1]["records"]], [r["body"] for r in bulk])


# The schema of collectors that kept no version: what an existing collector.db looks like.
OLD_SQLITE_SCHEMA = """
CREATE TABLE records (
    id INTEGER PRIMARY KEY AUTOINCREMENT, received_at TEXT NOT NULL, received_ts REAL NOT NULL,
    project TEXT, log_type TEXT, level TEXT, body TEXT, session_id TEXT, record TEXT NOT NULL,
    dmp_data_length INTEGER, dump_path TEXT, dump_size INTEGER, dump_sha256 TEXT, dump_error TEXT);
CREATE INDEX records_project ON records (project, log_type, level);
CREATE INDEX records_type ON records (log_type);
CREATE INDEX records_level ON records (level);
INSERT INTO records (received_at, received_ts, project, body, session_id, record)
    VALUES ('2026-01-01T00:00:00.000Z', 1.0, 'old', 'kept', 's', '{"body": "kept"}');
"""


class StoreContract:
    """What both engines must do the same way; subclasses make self.store."""

    def crash(self, session, dump):
        return {"logType": "CRASH", "SessionID": session, "dmpData": base64.b64encode(dump).decode()}

    def test_a_failure_inside_a_bulk_keeps_nothing_of_it(self):
        self.store.store_records([{"body": "earlier"}], 1.0)
        insert = self.store.insert_plain_records

        def failing_after_the_rows(tx, rows):
            insert(tx, rows)
            if rows:
                raise OSError("disk full")

        self.store.insert_plain_records = failing_after_the_rows
        bulk = [self.crash("a", b"first"), {"body": "second"}, {"body": "third"}]
        # Answered 503 by the HTTPS port: the library keeps the bulk and sends it again.
        with self.assertRaises(collector_store.StoreUnavailable):
            self.store.store_records(bulk, 2.0)
        rows = self.store.query_records()
        self.assertEqual([r["record"]["body"] for r in rows], ["earlier"])
        self.assertIsNone(self.store.read_dump(2))
        self.assertEqual(self.store.count_crashes_and_logs(), (0, 1))

    def test_text_no_database_column_can_hold_is_stored_not_refused(self):
        # A NUL (PostgreSQL text cannot hold it) and a lone surrogate escape (UTF-8 cannot): refusing
        # them would refuse their bulk for good, sent again forever.
        # Separators of the bulk load format (tab, line ends, backslash) come back as they were.
        bulk = [
            {"body": "a\x00b", "projectName": "p\x00"},
            {"body": "\ud800x", "SessionID": "\udfff"},
            {"body": "tab\there\nline\\N\r\\", "logLevel": "\\N"},
        ]
        self.assertEqual(self.store.store_records(bulk, 1.0), [(True, None)] * 3)
        rows = self.store.query_records()
        self.assertEqual([r["record"] for r in rows], bulk)
        self.assertEqual(rows[1]["body"], "\ufffdx")
        self.assertIn(rows[0]["body"], ("a\x00b", "a\ufffdb"))
        self.assertEqual((rows[2]["body"], rows[2]["level"]), (bulk[2]["body"], "\\N"))

    def test_a_bulk_given_with_its_json_text_is_stored_as_its_records(self):
        # The port hands the engine the array's text too; whatever the engine reads from it, the
        # rows must be the records Python read, in order, and nothing may be refused for good.
        cases = [
            ("plain", '[{"projectName":"p","logType":"NORMAL","logLevel":"INFO","body":"one","SessionID":"s"},'
             '{"body":"two"}]'),
            ("not every element an object", '[1,{"body":"a"},"x",null,{"body":"b"},[]]'),
            ("fields that are not strings", '[{"projectName":7,"logLevel":null,"body":{"k":[1,true]},"SessionID":false}]'),
            ("a facet written otherwise than Python would", '[{"projectName":1e2,"logType":"CRASH"},{"logLevel":true}]'),
            ("a facet that is an array", '[{"projectName":"p","logLevel":["x"]}]'),
            ("facets that repeat", '[{"projectName":"p","logLevel":"INFO"},{"projectName":"p","logLevel":"ERROR"},{"projectName":"q"}]'),
            ("escapes and non-ASCII", '[{"body":"t\\u00e9\\ud83d\\ude00\\n\\t\\\\\\"q","projectName":"\u00e9"}]'),
            ("a key twice", '[{"body":"first","body":"last"}]'),
            ("NUL escaped", '[{"body":"a\\u0000b"},{"body":"c"}]'),
            ("lone surrogate", '[{"body":"\\ud800x"},{"body":"c"}]'),
            ("NaN", '[{"body":"n","x":NaN},{"body":"c"}]'),
            ("with a crash", '[{"body":"before"},%s,{"body":"after"}]' % json.dumps(self.crash("s", b"dump"))),
        ]
        for name, text in cases:
            with self.subTest(name):
                self.store.reset()
                records = [r for r in json.loads(text) if isinstance(r, dict)]
                self.assertEqual(self.store.store_records(records, 1.0, text), [(True, None)] * len(records))
                rows = self.store.query_records()
                self.assertEqual([r["record"] for r in rows], [
                    {k: v for k, v in r.items() if k != "dmpData"} for r in records
                ])
                for row, record in zip(rows, records):
                    for column, field in (("project", "projectName"), ("level", "logLevel"), ("body", "body"),
                                          ("session_id", "SessionID")):
                        value = record.get(field)
                        if isinstance(value, str) or value is None:
                            expected = None if value is None else collector_store.storable_text(value)
                            self.assertIn(row[column], (expected, (expected or "").replace("\x00", "\ufffd") or None))
                        else:
                            self.assertEqual(json.loads(row[column]), value)
                # The filter choices are exactly the values the rows hold, whoever read them.
                for column in collector_store.FACET_COLUMNS:
                    self.assertEqual(
                        set(self.store.distinct_values(column, 100)),
                        {row[column] for row in rows if row[column] is not None},
                    )

    def test_filter_choices_are_the_distinct_values_stored_sorted_and_emptied_by_reset(self):
        self.store.store_records(
            [
                {"projectName": "b", "logType": "NORMAL", "logLevel": "INFO"},
                {"projectName": "a", "logType": "NORMAL", "logLevel": "ERROR"},
                {"projectName": "b", "logLevel": "INFO"},
            ],
            1.0,
        )
        self.store.store_records([self.crash("s", b"dump"), {"projectName": "c", "logType": "SESSION"}], 2.0)
        self.assertEqual(self.store.distinct_values("project", 10), ["a", "b", "c"])
        self.assertEqual(self.store.distinct_values("project", 2), ["a", "b"])
        self.assertEqual(self.store.distinct_values("log_type", 10), ["CRASH", "NORMAL", "SESSION"])
        self.assertEqual(self.store.distinct_values("level", 10), ["ERROR", "INFO"])
        with self.assertRaises(ValueError):
            self.store.distinct_values("body", 10)
        self.store.reset()
        self.assertEqual(self.store.distinct_values("project", 10), [])

    def test_dumps_come_back_by_record(self):
        self.store.store_records([{"body": "log"}, self.crash("s/1", b"\x00dump\xff")], 1.0)
        self.assertEqual(self.store.read_dump(2), ("2_s_1.dmp", b"\x00dump\xff"))
        self.assertIsNone(self.store.read_dump(1))
        self.assertIsNone(self.store.read_dump(99))

    def reopen(self):
        self.store.close()
        self.store = self.open_store()

    def test_schema_is_brought_forward_from_its_first_version_and_keeps_rows(self):
        self.store.store_records([{"body": "kept", "logType": "NORMAL"}], 1.0)
        latest = collector_store.latest_version()
        self.assertEqual(self.store.schema_version(), latest)
        # Back to version 1, as a database made before the later steps.
        with self.store.transaction() as tx:
            tx.execute("DROP INDEX records_session")
            tx.execute("DROP TABLE IF EXISTS record_facets")
            tx.execute("DELETE FROM schema_version WHERE version > 1")
        self.reopen()
        self.assertEqual(self.store.schema_version(), latest)
        self.assertEqual([r["body"] for r in self.store.query_records(session=None)], ["kept"])
        # What later steps derive from the rows is made from the rows already there.
        self.assertEqual(self.store.distinct_values("log_type", 10), ["NORMAL"])
        self.reopen()
        versions = self.store.query("SELECT version FROM schema_version ORDER BY version")
        self.assertEqual([v[0] for v in versions], [m.version for m in collector_store.MIGRATIONS])

    def test_schema_newer_than_the_collector_is_refused(self):
        with self.store.transaction() as tx:
            tx.execute("INSERT INTO schema_version (version, name, applied_at) VALUES (999, 'future', 'x')")
        self.store.close()
        try:
            with self.assertRaisesRegex(collector_store.StoreError, "999"):
                self.store = self.open_store()
        finally:
            self.execute_outside_store("DELETE FROM schema_version WHERE version = 999")
            self.store = self.open_store()


class StoreTest(StoreContract, unittest.TestCase):
    """The SQLite store on its own, in this process: how a bulk reaches the database."""

    def open_store(self):
        store = collector_store.SqliteStore(self.workdir)
        store.db.set_trace_callback(self.statements.append)
        return store

    def execute_outside_store(self, sql):
        db = sqlite3.connect(os.path.join(self.workdir, "collector.db"))
        with db:
            db.execute(sql)
        db.close()

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="collector-store-")
        self.statements = []
        self.store = self.open_store()

    def tearDown(self):
        self.store.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def test_a_bulk_is_one_transaction(self):
        bulk = [{"body": "r%d" % i, "SessionID": "s"} for i in range(300)] + [self.crash("c", b"dump")]
        self.statements.clear()
        results = self.store.store_records(bulk, 1.0)
        self.assertEqual(results, [(True, None)] * len(bulk))
        self.assertEqual(
            [s for s in self.statements if s.startswith(("BEGIN", "COMMIT", "ROLLBACK"))], ["BEGIN IMMEDIATE", "COMMIT"]
        )
        rows = self.store.query_records()
        self.assertEqual([r["record"].get("body") for r in rows[:-1]], ["r%d" % i for i in range(300)])
        with open(rows[-1]["dump_path"], "rb") as f:
            self.assertEqual(f.read(), b"dump")

    def test_a_failed_bulk_leaves_no_dump_file(self):
        self.store.insert_record, insert = None, self.store.insert_record
        written = []

        def failing_after_dump(tx, *args):
            insert(tx, *args)
            written.extend(self.store.written)
            raise OSError("disk full")

        self.store.insert_record = failing_after_dump
        with self.assertRaises(collector_store.StoreUnavailable):
            self.store.store_records([self.crash("a", b"first")], 2.0)
        self.assertTrue(written)
        self.assertEqual(os.listdir(self.store.dump_dir), [])

    def test_database_of_a_collector_without_versions_is_migrated_not_dropped(self):
        self.store.close()
        data = os.path.join(self.workdir, "older")
        os.makedirs(data)
        db = sqlite3.connect(os.path.join(data, "collector.db"))
        db.executescript(OLD_SQLITE_SCHEMA)
        db.close()
        self.store = collector_store.SqliteStore(data)
        self.assertEqual(self.store.schema_version(), collector_store.latest_version())
        self.assertEqual([(r["project"], r["body"]) for r in self.store.query_records()], [("old", "kept")])
        indexes = {r[0] for r in self.store.query("SELECT name FROM sqlite_master WHERE type = 'index'")}
        self.assertIn("records_session", indexes)
        self.store.store_records([{"body": "new"}], 2.0)
        self.assertEqual([r["id"] for r in self.store.query_records()], [1, 2])

    def test_existing_folders_and_database_are_closed_to_others(self):
        self.store.close()
        data = os.path.join(self.workdir, "older")
        for sub in ("dumps", "settings"):
            os.makedirs(os.path.join(data, sub))
            os.chmod(os.path.join(data, sub), 0o755)
        collector_store.SqliteStore(data).close()
        os.chmod(os.path.join(data, "collector.db"), 0o644)
        self.store = collector_store.SqliteStore(data)
        for name, mode in (("dumps", 0o700), ("settings", 0o700), ("collector.db", 0o600)):
            with self.subTest(name=name):
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(data, name)).st_mode), mode)

    def test_web_page_reads_one_page_whatever_the_database_holds(self):
        rows = [{"projectName": "p%d" % (i % 3), "logType": "NORMAL", "body": "b%d" % i} for i in range(5000)]
        self.store.store_records(rows, 1.0)
        self.store.store_records([self.crash("s", b"dump")], 2.0)
        self.statements.clear()
        page = collector_web.render_page(self.store, log_offset=4800, token="t")
        self.assertIn("rows 4801&ndash;4900 of 5000", page)
        self.assertEqual(len(re.findall(r'<tr class="log">', page)), collector_web.PAGE_ROWS)
        # Only statements with LIMIT (or one row by id) may read stored records.
        readers = [s for s in self.statements if s.lstrip().upper().startswith("SELECT") and " record," in s]
        self.assertTrue(readers)
        for statement in readers:
            self.assertRegex(statement, r"LIMIT|WHERE id = ")


@unittest.skipIf(POSTGRES_MISSING, POSTGRES_MISSING)
class PostgresStoreTest(StoreContract, unittest.TestCase):
    """The PostgreSQL store on its own: the same contract on a shared database."""

    def open_store(self):
        return collector_store.open_store(None, self.cluster.dsn)

    def execute_outside_store(self, sql):
        import psycopg

        with psycopg.connect(self.cluster.dsn, autocommit=True) as db:
            db.execute(sql)

    def setUp(self):
        self.cluster = postgres_cluster()
        self.store = self.open_store()
        self.store.reset()

    def tearDown(self):
        self.store.close()

    def test_collectors_starting_together_upgrade_once(self):
        with self.store.transaction() as tx:
            tx.execute("DROP INDEX records_session")
            tx.execute("DELETE FROM schema_version WHERE version > 1")
        import concurrent.futures

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            stores = list(pool.map(lambda _: self.open_store(), range(4)))
        for store in stores:
            store.close()
        versions = self.store.query("SELECT version FROM schema_version ORDER BY version")
        self.assertEqual([v[0] for v in versions], [m.version for m in collector_store.MIGRATIONS])


STACK = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "stack.sh")
STACK_KEYS = {"url", "ca", "control", "control_token", "collector_pids", "nginx_pid", "postgres_port"}


@unittest.skipIf(POSTGRES_MISSING or not shutil.which("nginx", path=os.environ.get("PATH", "") + ":/usr/sbin"),
                 POSTGRES_MISSING or "nginx is not installed")
class StackTest(unittest.TestCase):
    """scripts/stack.sh up, a request through nginx, down; what a team's deployment promises."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="collector-stack-")
        # As root, PostgreSQL runs as an unprivileged user who must pass through this folder.
        os.chmod(self.folder, 0o711)
        self.dir = os.path.join(self.folder, "stack")

    def tearDown(self):
        subprocess.run([STACK, "down", self.dir], capture_output=True, timeout=120)
        shutil.rmtree(self.folder, ignore_errors=True)

    def stack(self, command):
        result = subprocess.run([STACK, command, self.dir], capture_output=True, timeout=180)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return result

    def control(self, base, token, method, path, document=None):
        port = int(base.rsplit(":", 1)[1])
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        body = None if document is None else json.dumps(document).encode()
        conn.request(method, path, body=body, headers={TOKEN_HEADER: token})
        answer = conn.getresponse()
        result = answer.status, json.loads(answer.read() or b"null")
        conn.close()
        return result

    def post(self, info, bulk):
        port = int(info["url"].rsplit(":", 1)[1])
        tls = ssl.create_default_context(cafile=info["ca"])
        conn = http.client.HTTPSConnection("localhost", port, context=tls, timeout=20)
        conn.request("POST", "/v2/log", body=json.dumps(bulk).encode(), headers={"Content-Type": "application/json"})
        status = conn.getresponse().status
        conn.close()
        return status

    def test_up_serves_through_nginx_and_down_keeps_the_data(self):
        self.stack("up")
        with open(os.path.join(self.dir, "stack.json")) as f:
            info = json.load(f)
        self.assertEqual(set(info), STACK_KEYS)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.dir, "stack.json")).st_mode), 0o600)
        self.assertEqual(len(info["collector_pids"]), 2)
        self.assertTrue(info["url"].startswith("https://"))
        for port in (int(info["url"].rsplit(":", 1)[1]), info["postgres_port"]):
            self.assertFalse(18443 <= port <= 18640, port)

        # Every bulk through nginx is stored once, whichever collector took it.
        for i in range(4):
            self.assertEqual(self.post(info, [{"projectName": "team", "body": "b%d" % i}]), 200)
        _, got = self.control(info["control"], info["control_token"], "GET", "/records?project=team")
        self.assertEqual(sorted(r["body"] for r in got["records"]), ["b0", "b1", "b2", "b3"])

        pids = info["collector_pids"] + [info["nginx_pid"]]
        self.stack("down")
        for pid in pids:
            self.assertFalse(os.path.exists("/proc/%d" % pid) and "zombie" not in open("/proc/%d/status" % pid).read().lower(), pid)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "stack.json")))

        self.stack("up")
        with open(os.path.join(self.dir, "stack.json")) as f:
            info = json.load(f)
        _, got = self.control(info["control"], info["control_token"], "GET", "/records?project=team")
        self.assertEqual(got["count"], 4)

    def test_a_post_that_reached_a_collector_is_not_sent_to_the_other(self):
        self.stack("up")
        with open(os.path.join(self.dir, "stack.json")) as f:
            info = json.load(f)
        with open(os.path.join(self.dir, "collector-2", "state.json")) as f:
            second = json.load(f)
        first = (info["control"], info["control_token"])
        other = ("http://127.0.0.1:%d" % second["control_port"], second["control_token"])
        # The first collector drops the connection after reading the bulk: it may have stored it.
        self.assertEqual(self.control(*first, "POST", "/script", {"path": "/v2/log", "close": True})[0], 200)
        statuses = []
        for i in range(4):
            statuses.append(self.post(info, [{"projectName": "once", "body": "b%d" % i}]))
            if statuses[-1] != 200:
                break
        self.assertEqual(statuses[-1], 502, statuses)
        dropped = "b%d" % (len(statuses) - 1)

        def bodies(control):
            _, got = self.control(*control, "GET", "/requests")
            return [r["body"] for r in got["requests"] if r["path"] == "/v2/log"]

        self.assertTrue(any(dropped in b for b in bodies(first)))
        self.assertFalse(any(dropped in b for b in bodies(other)))


class RequestLogTest(unittest.TestCase):
    def test_keeps_the_newest_within_both_bounds(self):
        log = collector_service.RequestLog(max_entries=3, max_body_bytes=100)

        def indices(entries):
            return [e["index"] for e in entries]

        for _ in range(5):
            log.add({"body_length": 10})
        self.assertEqual(indices(log.since(0)), [2, 3, 4])
        for since, expected in ((0, [2, 3, 4]), (3, [3, 4]), (5, []), (99, []), (-1, [4]), (-2, [3, 4])):
            with self.subTest(since=since):
                self.assertEqual(indices(log.since(since)), expected)
        log.add({"body_length": 90})
        self.assertEqual(indices(log.since(0)), [4, 5])
        # The newest request stays, whatever its size.
        log.add({"body_length": 500})
        self.assertEqual(indices(log.since(0)), [6])
        self.assertEqual(
            (collector_service.MAX_LOGGED_REQUESTS, collector_service.MAX_LOGGED_BODY_BYTES), (10000, 256 << 20)
        )


@unittest.skipUnless(shutil.which("openssl"), "openssl is needed for the test certificate authority")
class LifecycleTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="collector-life-")
        self.certs = os.path.join(self.workdir, "ca")
        make_ca(self.certs)
        self.data_dir = os.path.join(self.workdir, "data")

    def tearDown(self):
        shutil.rmtree(self.workdir, ignore_errors=True)

    def test_non_loopback_bind_is_refused(self):
        state = os.path.join(self.workdir, "state.json")
        for address in ("0.0.0.0", "::", "192.0.2.10", "10.0.0.1", "example.com", ""):
            with self.subTest(address=address):
                result = subprocess.run(
                    [sys.executable, COLLECTOR, "--bind", address, "--port", "0", "--control-port", "0",
                     "--cert", os.path.join(self.certs, "server.crt"), "--key", os.path.join(self.certs, "server.key"),
                     "--data-dir", self.data_dir, "--state-file", state],
                    capture_output=True, timeout=30,
                )
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"loopback", result.stderr)
                self.assertFalse(os.path.exists(state))

    def test_stops_on_sigterm_and_keeps_records_across_restarts(self):
        proc, state, state_file = start_collector(self.workdir, self.certs, self.data_dir)
        tls = ssl.create_default_context(cafile=os.path.join(self.certs, "ca.crt"))
        conn = http.client.HTTPSConnection("localhost", state["port"], context=tls, timeout=10)
        conn.request("POST", "/v2/log", body=b'[{"body":"kept"}]')
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()
        self.assertEqual(stop_collector(proc), 0)
        self.assertFalse(os.path.exists(state_file))

        first_token = state["control_token"]
        proc, state, _ = start_collector(self.workdir, self.certs, self.data_dir)
        try:
            # Each run makes its own token, and says it at start.
            self.assertNotEqual(state["control_token"], first_token)
            self.assertGreaterEqual(len(state["control_token"]), 32)
            with open(os.path.join(self.workdir, "collector.log")) as f:
                self.assertIn(
                    "/ui?token=%s\n" % state["control_token"], f.read()
                )
            for token, expected in ((first_token, 403), (state["control_token"], 200)):
                conn = http.client.HTTPConnection("127.0.0.1", state["control_port"], timeout=10)
                conn.request("GET", "/records", headers={TOKEN_HEADER: token})
                answer = conn.getresponse()
                self.assertEqual(answer.status, expected)
                records = json.loads(answer.read()).get("records")
                conn.close()
            self.assertEqual([r["body"] for r in records], ["kept"])
        finally:
            self.assertEqual(stop_collector(proc), 0)

    def test_make_test_ca_is_idempotent(self):
        with open(os.path.join(self.certs, "ca.der"), "rb") as f:
            first = f.read()
        make_ca(self.certs)
        with open(os.path.join(self.certs, "ca.der"), "rb") as f:
            self.assertEqual(f.read(), first)
        # A damaged set is made anew.
        os.remove(os.path.join(self.certs, "server.key"))
        make_ca(self.certs)
        with open(os.path.join(self.certs, "ca.der"), "rb") as f:
            self.assertNotEqual(f.read(), first)


if __name__ == "__main__":
    unittest.main()
