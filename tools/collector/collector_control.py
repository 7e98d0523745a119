"""The control port: plain HTTP on loopback, for tests and for people looking at what arrived.

  POST /script          queue scripted answers for the HTTPS port (collector_script.py)
  GET  /script          the answers still queued
  POST /listen          {"enabled": false|true}: close the HTTPS port and cut its open
                        connections / reopen it
  GET  /requests        requests seen on the HTTPS port
  GET  /records         stored records (?project=&type=&level=&session=)
  GET  /crashes         stored records that carried a dump
  PUT  /settings/<key>  store a settings document as given (POST works too)
  DELETE /settings/<key>
  POST /reset           forget requests, script, records, dumps and settings
  GET  /state           pid, ports, whether the HTTPS port listens
  GET  / or /ui         read-only web page of what arrived (collector_web.py)
"""

import json
import os
import sys
import urllib.parse

import collector_web
from collector_http import BaseHandler, BodyError, LoopbackServer
from collector_script import validate_script_entry
from collector_store import settings_key_from_raw


class ControlServer(LoopbackServer):

    def handle_error(self, request, client_address):
        self.collector.log("control connection %s ended with %s", client_address, sys.exc_info()[1])


class ControlHandler(BaseHandler):
    """The plain-HTTP control side, for tests."""

    def dispatch(self):
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        query = urllib.parse.parse_qs(split.query)
        try:
            body = self.read_body()
        except BodyError as e:
            self.close_connection = True
            self.send_json(e.status, {"error": str(e)})
            return
        c = self.collector
        method = self.command
        try:
            if path == "/script" and method == "POST":
                document = json.loads(body.decode("utf-8") or "null")
                entries = document if isinstance(document, list) else [document]
                checked = [validate_script_entry(e) for e in entries]
                pending = c.script.add(checked)
                self.send_json(200, {"queued": len(checked), "pending": pending})
            elif path == "/script" and method == "GET":
                self.send_json(200, {"pending": c.script.pending()})
            elif path == "/listen" and method == "POST":
                document = json.loads(body.decode("utf-8") or "null")
                enabled = document.get("enabled") if isinstance(document, dict) else None
                if not isinstance(enabled, bool):
                    raise ValueError('expected {"enabled": true|false}')
                try:
                    c.start_https() if enabled else c.stop_https()
                except OSError as e:
                    self.send_json(500, {"error": "cannot listen: %s" % e})
                    return
                self.send_json(200, {"listening": c.listening(), "port": c.port})
            elif path == "/requests" and method == "GET":
                since = int(query.get("since", ["0"])[0])
                items = c.requests_since(since)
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
                self.send_json(200, {"count": len(rows), path[1:]: rows})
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
                collector_web.serve(self, c.store, path, query)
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
