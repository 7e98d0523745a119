#!/usr/bin/env python3
"""Development collector and settings service for GorseLogger.

One program for the tests, the demo and anyone developing against a local
service. Python 3 standard library only.

HTTPS port (--port), what the library talks to:
  POST /v2/log                   a JSON array of log records (a bulk) or one
                                 JSON object (a crash record); every record is
                                 stored, crash dumps ("dmpData") are decoded and
                                 kept. 200 only once the request's records are
                                 committed; 503 when the database cannot take
                                 them now (the library keeps the bulk and resends).
  GET  /v2/<projectKey>/logsconf the settings document of that project, or a
                                 default document.

Store (collector_store.py): SQLite in --data-dir by default; with --database
postgresql://... every record, dump and settings document is in PostgreSQL, and
any number of collector processes on that database answer alike.

Control port (--control-port, plain HTTP, loopback only), for tests. Every
request carries the run's control token in the X-Gorse-Control-Token header
(the web pages also take ?token=) and a Host header naming this port on
127.0.0.1, localhost or [::1]; anything else gets 403. The token is made at
start, printed on stdout and written to the state file.
  The requests it answers are listed in collector_control.py.

Both ports bind to a loopback address only. With --state-file the program
writes {"pid", "port", "control_port", "control_token"} (mode 0600) once both
ports listen and removes the file when it stops (SIGTERM or SIGINT). The data
folder (when it makes it) and everything in it are the owner's only (0700 / 0600).

This file is the command line; the service is split by job:
  collector_service.py  shared state of both ports, starting and stopping them
  collector_https.py    the HTTPS port (log and settings endpoints)
  collector_script.py   scripted answers (queue, hang, close, gzip, chunked)
  collector_control.py  the control port
  collector_store.py    the store: one interface, SQLite and PostgreSQL engines
  collector_http.py     HTTP plumbing both ports share (bodies, answers, loopback)
  collector_web.py      the web page on the control port
  collector_crashes.py  crash symbolication in the background, symbol upload, crash groups
    (collector_minidump.py, collector_pe.py, collector_stackwalk.py, collector_names.py,
     collector_symbols.py, collector_crash_analysis.py, collector_crash_tables.py)

  collector.py add-symbols --data-dir DIR FILE...
                                 adds PE files and their debug files to the
                                 symbol store under DIR and exits.
"""

import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading

from collector_control import CONTROL_TOKEN_HEADER, new_control_token
from collector_crashes import CrashService
from collector_http import UsageError, check_loopback
from collector_service import Collector
from collector_store import DEFAULT_SETTINGS, SqliteStore, StoreError, open_store  # noqa: F401  (importers use them)

Store = SqliteStore


def write_state_file(path, state):
    # It holds the control token: owner only, written whole or not at all.
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        os.fchmod(fd, 0o600)
        json.dump(state, f)
    os.replace(tmp, path)


def parse_args(argv):
    p = argparse.ArgumentParser(description="GorseLogger development collector and settings service")
    p.add_argument("--port", type=int, default=8443, help="HTTPS port (0: any free port)")
    p.add_argument("--control-port", type=int, default=8444, help="plain-HTTP control port (0: any free port)")
    p.add_argument("--cert", required=True, help="server certificate (PEM)")
    p.add_argument("--key", required=True, help="server private key (PEM)")
    p.add_argument("--data-dir", help="folder for collector.db, dumps and settings (the SQLite store)")
    p.add_argument(
        "--database",
        help="postgresql://... : keep records, dumps and settings in PostgreSQL instead (shared by every"
        " collector process on it); libpq settings such as passfile= and sslmode= go in the address",
    )
    p.add_argument("--bind", default="127.0.0.1", help="loopback address to listen on")
    p.add_argument(
        "--state-file", help="write {pid, port, control_port, control_token} here once listening (mode 0600)"
    )
    p.add_argument("--verbose", action="store_true", help="log every request to stderr")
    return p.parse_args(argv)


def add_symbols(argv):
    """`collector.py add-symbols --data-dir DIR FILE...`: PE files and their debug files into the
    symbol store of DIR (or of --database). A running collector on it picks them up within seconds."""
    p = argparse.ArgumentParser(prog="collector.py add-symbols",
                                description="add PE files and their debug files to the collector's symbol store")
    p.add_argument("--data-dir", help="the collector's data folder (SQLite)")
    p.add_argument("--database", help="postgresql://... address of a shared collector database")
    p.add_argument("files", nargs="+", help="shipped PE files (.dll, .exe) and their .debug files")
    args = p.parse_args(argv)
    os.umask(0o077)
    files = []
    failed = 0
    for path in args.files:
        try:
            with open(path, "rb") as f:
                files.append((os.path.basename(path), f.read()))
        except OSError as e:
            sys.stderr.write("add-symbols: %s: %s\n" % (path, e.strerror))
            failed += 1
    if not args.data_dir and not args.database:
        sys.stderr.write("add-symbols: --data-dir or --database is needed\n")
        return 2
    try:
        store = open_store(args.data_dir, args.database)
    except (OSError, sqlite3.Error, StoreError) as e:
        sys.stderr.write("add-symbols: cannot open the store: %s\n" % e)
        return 1
    service = CrashService(store)
    try:
        for result in service.add_symbols(files):
            if result["ok"]:
                what = result.get("debug_id") or result.get("code_id") or ", ".join(result.get("for", []))
                sys.stdout.write("added %s (%s: %s)\n" % (result["name"], result["kind"], what))
            else:
                sys.stderr.write("add-symbols: %s: %s\n" % (result["name"], result["reason"]))
                failed += 1
    except StoreError as e:
        sys.stderr.write("add-symbols: the store did not take the files: %s\n" % e)
        failed += 1
    finally:
        service.symbols.close()
        store.close()
    return 1 if failed else 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "add-symbols":
        return add_symbols(argv[1:])
    args = parse_args(argv)
    if not args.data_dir and not args.database:
        sys.stderr.write("collector: --data-dir or --database is needed\n")
        return 2
    try:
        family, address = check_loopback(args.bind)
    except UsageError as e:
        sys.stderr.write("collector: %s\n" % e)
        return 2
    for port in (args.port, args.control_port):
        if not 0 <= port <= 65535:
            sys.stderr.write("collector: bad port %d\n" % port)
            return 2

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    try:
        context.load_cert_chain(args.cert, args.key)
    except (OSError, ssl.SSLError) as e:
        sys.stderr.write("collector: cannot load certificate: %s\n" % e)
        return 1

    # Everything the collector writes (database, journals, dumps, settings, state file) is the
    # owner's alone.
    os.umask(0o077)
    try:
        store = open_store(args.data_dir, args.database)
    except (OSError, StoreError) as e:
        where = "the database" if args.database else "the data folder %s" % args.data_dir
        sys.stderr.write("collector: cannot open %s: %s\n" % (where, e))
        return 1
    token = new_control_token()
    collector = Collector(store, family, address, args.port, args.control_port, context, args.verbose, token)

    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    try:
        collector.start_https()
        collector.start_control()
        collector.start_analyser()
    except OSError as e:
        sys.stderr.write("collector: cannot listen: %s\n" % e)
        collector.stop_all()
        store.close()
        return 1

    if args.state_file:
        write_state_file(
            args.state_file,
            {"pid": os.getpid(), "port": collector.port, "control_port": collector.control_port, "control_token": token},
        )
    collector.log(
        "ready: https %d, control %d, store %s",
        collector.port,
        collector.control_port,
        "PostgreSQL" if args.database else store.data_dir,
    )
    host = "[%s]" % address if family == socket.AF_INET6 else address
    sys.stdout.write(
        "collector: control token %s (send it as %s)\n"
        "collector: web page http://%s:%d/ui?token=%s\n" % (token, CONTROL_TOKEN_HEADER, host, collector.control_port, token)
    )
    sys.stdout.flush()

    while not stop.wait(0.5):
        pass

    collector.stop_all()
    store.close()
    if args.state_file:
        try:
            os.remove(args.state_file)
        except OSError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
