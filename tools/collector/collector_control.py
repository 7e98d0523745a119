"""The control port: plain HTTP on loopback, for tests and for people looking at what arrived.

  POST /script          queue scripted answers for the HTTPS port (collector_script.py)
  GET  /script          the answers still queued
  POST /listen          {"enabled": false|true}: close the HTTPS port and cut its open
                        connections / reopen it
  GET  /requests        requests seen on the HTTPS port
  GET  /records         stored records (?project=&type=&level=&session=)
  GET  /crashes         stored records that carried a dump, each with its symbolicated
                        "stack", "signature" and "group" (null until analysed)
  GET  /crash-groups    crash groups: count, first and last seen, versions, users
  GET  /symbols         the symbol store's files
  PUT  /symbols/<name>  adds a PE file or its debug file to the symbol store
  PUT  /settings/<key>  store a settings document as given (POST works too)
  DELETE /settings/<key>
  POST /reset           forget requests, script, records, dumps and settings
  GET  /state           pid, ports, whether the HTTPS port listens
  GET  / or /ui         read-only web page of what arrived (collector_web.py)

Every request must carry the run's control token in the X-Gorse-Control-Token header (the web
pages also take it as the query parameter "token") and a Host header that names this port on
127.0.0.1, localhost or [::1]; anything else gets 403. A web page the developer happens to open
can send requests here (a cross-origin text/plain POST needs no preflight), and a name that
rebinds to 127.0.0.1 lets it read the answers too; the token stops the first, the Host check
the second.
"""

import hmac
import os
import secrets
import sys
import urllib.parse

import collector_web
from collector_http import BaseHandler, BodyError, LoopbackServer, parse_json
from collector_script import validate_script_entry
from collector_store import settings_key_from_raw


CONTROL_TOKEN_HEADER = "X-Gorse-Control-Token"
TOKEN_QUERY_PARAMETER = "token"
LOOPBACK_HOST_NAMES = ("127.0.0.1", "localhost", "[::1]")


def new_control_token():
    """A fresh token for one run of the collector."""
    return secrets.token_urlsafe(32)


def same_token(given, expected):
    if given is None or not expected:
        return False
    return hmac.compare_digest(given.encode("utf-8", "surrogateescape"), expected.encode("utf-8"))


def host_allowed(host_values, port):
    """True for exactly one Host header naming port on a loopback name (the port may be left out
    only where it is HTTP's default)."""
    if len(host_values) != 1:
        return False
    host = host_values[0].strip().lower()
    allowed = {"%s:%d" % (name, port) for name in LOOPBACK_HOST_NAMES}
    if port == 80:
        allowed.update(LOOPBACK_HOST_NAMES)
    return host in allowed


class ControlServer(LoopbackServer):

    def handle_error(self, request, client_address):
        self.collector.log("control connection %s ended with %s", client_address, sys.exc_info()[1])


class ControlHandler(BaseHandler):
    """The plain-HTTP control side, for tests."""

    def refusal(self, path, method, query):
        """Why this request is refused (403), or None."""
        if not host_allowed(self.headers.get_all("Host") or [], self.collector.control_port):
            return "the Host header must name this control port on 127.0.0.1, localhost or [::1]"
        expected = self.collector.control_token
        if same_token(self.headers.get(CONTROL_TOKEN_HEADER), expected):
            return None
        # Browsers cannot add a header to a link; the web pages take the token in the URL.
        if collector_web.handles(path, method):
            given = query.get(TOKEN_QUERY_PARAMETER)
            if given and same_token(given[0], expected):
                return None
        return "missing or wrong %s" % CONTROL_TOKEN_HEADER

    def dispatch(self):
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        query = urllib.parse.parse_qs(split.query)
        c = self.collector
        method = self.command
        # The body is read (within the usual caps) even for a request about to be refused: closing
        # a socket with unread data resets it, and the client would never see the 403.
        body_error = None
        try:
            body = self.read_body()
        except BodyError as e:
            body_error = e
            self.close_connection = True
        refusal = self.refusal(path, method, query)
        if refusal is not None:
            self.send_json(403, {"error": refusal})
            return
        if body_error is not None:
            self.send_json(body_error.status, {"error": str(body_error)})
            return
        try:
            if path == "/script" and method == "POST":
                document = parse_json(body.decode("utf-8") or "null")
                entries = document if isinstance(document, list) else [document]
                checked = [validate_script_entry(e) for e in entries]
                pending = c.script.add(checked)
                self.send_json(200, {"queued": len(checked), "pending": pending})
            elif path == "/script" and method == "GET":
                self.send_json(200, {"pending": c.script.pending()})
            elif path == "/listen" and method == "POST":
                document = parse_json(body.decode("utf-8") or "null")
                enabled = document.get("enabled") if isinstance(document, dict) else None
                if not isinstance(enabled, bool):
                    raise ValueError('expected {"enabled": true|false}')
                try:
                    c.start_https() if enabled else c.stop_https()
                except OSError as e:
                    self.send_json(500, {"error": "cannot listen: %s" % e})
                    return
                self.send_json(200, {"listening": c.listening(), "port": c.port})
            elif path == "/connections/drop" and method == "POST":
                self.send_json(200, {"dropped": c.drop_https_connections()})
            elif path == "/requests" and method == "GET":
                since = int(query.get("since", ["0"])[0])
                items = c.requests_since(since)
                if query.get("bodies", ["1"])[0] == "0":
                    # Sizes and headers only: what a benchmark reads without slowing the collector.
                    items = [{k: v for k, v in item.items() if k != "body"} for item in items]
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
                if path == "/crashes":
                    c.crashes.annotate(rows)
                self.send_json(200, {"count": len(rows), path[1:]: rows})
            elif path == "/crash-groups" and method == "GET":
                groups = c.crashes.groups()
                self.send_json(200, {"count": len(groups), "groups": groups})
            elif path == "/symbols" and method == "GET":
                listing = c.crashes.symbols.listing()
                self.send_json(200, {"count": len(listing), "symbols": listing})
            elif path.startswith("/symbols/") and method == "PUT":
                name = urllib.parse.unquote(path[len("/symbols/") :])
                result = c.crashes.add_symbols([(name, body)])[0]
                if result["ok"]:
                    self.send_json(200, result)
                else:
                    self.send_json(result["status"], {"error": result["reason"], "name": result["name"]})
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
                collector_web.serve(self, c.store, path, query, c.control_token, c.crashes)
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
