#!/usr/bin/env python3
"""Tests of the development collector (standard library only).

Run: python3 -m unittest discover -s tools/collector -p 'test_*.py'
Needs openssl on PATH for the test certificate authority.
"""

import base64
import gzip
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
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
            "--data-dir",
            data_dir,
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
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="collector-test-")
        cls.certs = os.path.join(cls.workdir, "ca")
        make_ca(cls.certs)
        cls.data_dir = os.path.join(cls.workdir, "data")
        cls.proc, state, cls.state_file = start_collector(cls.workdir, cls.certs, cls.data_dir)
        cls.port = state["port"]
        cls.control_port = state["control_port"]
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

    def post_log(self, document):
        raw = document if isinstance(document, bytes) else json.dumps(document).encode()
        status, _, body = self.https("POST", "/v2/log", raw)
        return status, json.loads(body)

    def control(self, method, path, document=None, raw=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=40)
        try:
            body = raw if raw is not None else (None if document is None else json.dumps(document).encode())
            conn.request(method, path, body=body)
            resp = conn.getresponse()
            return resp.status, json.loads(resp.read())
        finally:
            conn.close()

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
        self.assertEqual(os.path.basename(row["dump_path"]), "%d_0f3c-11.dmp" % row["id"])
        with open(row["dump_path"], "rb") as f:
            self.assertEqual(f.read(), dump)

        # A normal log is not a crash.
        self.post_log([{"logType": "NORMAL", "body": "x"}])
        self.assertEqual(self.control("GET", "/crashes")[1]["count"], 1)

    def test_dump_file_name_stays_in_dump_folder(self):
        self.post_log({"logType": "CRASH", "SessionID": "../../../etc/x", "dmpData": base64.b64encode(b"abc").decode()})
        row = self.control("GET", "/crashes")[1]["crashes"][0]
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
        dump = self.control("GET", "/crashes")[1]["crashes"][0]["dump_path"]

        self.control("POST", "/reset")
        self.assertEqual(self.control("GET", "/records")[1]["count"], 0)
        self.assertEqual(self.control("GET", "/requests")[1]["count"], 0)
        self.assertEqual(self.control("GET", "/script")[1]["pending"], [])
        self.assertFalse(os.path.exists(dump))
        self.assertTrue(self.control("GET", "/state")[1]["listening"])
        self.assertEqual(json.loads(self.https("GET", "/v2/p/logsconf")[2]), collector_module.DEFAULT_SETTINGS)
        # Row ids start again, so dump names are predictable per test.
        self.post_log([{"body": "again"}])
        self.assertEqual(self.control("GET", "/records")[1]["records"][0]["id"], 1)

    def test_certificate_names_both_localhost_and_loopback_ip(self):
        self.assertEqual(self.https("GET", "/v2/p/logsconf", host="127.0.0.1")[0], 200)


class StoreTest(unittest.TestCase):
    """The store on its own, in this process: how a bulk reaches the database."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="collector-store-")
        self.store = collector_module.Store(self.workdir)
        self.statements = []
        self.store.db.set_trace_callback(self.statements.append)

    def tearDown(self):
        self.store.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def crash(self, session, dump):
        return {"logType": "CRASH", "SessionID": session, "dmpData": base64.b64encode(dump).decode()}

    def test_a_bulk_is_one_transaction(self):
        bulk = [{"body": "r%d" % i, "SessionID": "s"} for i in range(300)] + [self.crash("c", b"dump")]
        results = self.store.store_records(bulk, 1.0)
        self.assertEqual(results, [(True, None)] * len(bulk))
        self.assertEqual([s for s in self.statements if s in ("BEGIN", "COMMIT", "ROLLBACK")], ["BEGIN", "COMMIT"])
        rows = self.store.query_records()
        self.assertEqual([r["record"].get("body") for r in rows[:-1]], ["r%d" % i for i in range(300)])
        with open(rows[-1]["dump_path"], "rb") as f:
            self.assertEqual(f.read(), b"dump")

    def test_a_failure_inside_a_bulk_keeps_nothing_of_it(self):
        self.store.store_records([{"body": "earlier"}], 1.0)
        calls = []
        insert = self.store.insert_record

        def failing_third(*args):
            calls.append(args)
            if len(calls) == 3:
                raise OSError("disk full")
            insert(*args)

        self.store.insert_record = failing_third
        bulk = [self.crash("a", b"first"), {"body": "second"}, {"body": "third"}]
        with self.assertRaises(OSError):
            self.store.store_records(bulk, 2.0)
        self.assertEqual([r["record"]["body"] for r in self.store.query_records()], ["earlier"])
        self.assertEqual(os.listdir(self.store.dump_dir), [])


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

        proc, state, _ = start_collector(self.workdir, self.certs, self.data_dir)
        try:
            conn = http.client.HTTPConnection("127.0.0.1", state["control_port"], timeout=10)
            conn.request("GET", "/records")
            records = json.loads(conn.getresponse().read())["records"]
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
