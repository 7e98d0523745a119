"""Read-only web page of the development collector.

Served on the collector's control port (loopback only):
  GET /  or  /ui           received logs and crash reports, newest first; the query
                           parameters project, type and level filter both lists
  GET /ui/dump/<id>        the minidump saved from crash record <id>, as a download

Everything shown comes from clients, so every text is HTML-escaped and the page
allows no scripts at all (Content-Security-Policy).
"""

import html
import os
import urllib.parse

PAGE_PATHS = ("/", "/ui")
DUMP_PREFIX = "/ui/dump/"

# Only the newest rows are drawn; the counts above each table say how many matched.
MAX_ROWS = 1000

PAGE_HEADERS = {
    "Content-Security-Policy": "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'",
    "X-Content-Type-Options": "nosniff",
    "Cache-Control": "no-store",
}

STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; } h2 { font-size: 1.15em; margin-top: 1.6em; }
table { border-collapse: collapse; width: 100%; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.5em; text-align: left; vertical-align: top; }
th { background: #eee; }
td.body { font-family: monospace; white-space: pre-wrap; word-break: break-word; }
form { margin: 1em 0; } form label { margin-right: 1em; }
.muted { color: #777; }
"""


def handles(path, method):
    """True for the requests this page answers."""
    return method in ("GET", "HEAD") and (path in PAGE_PATHS or path.startswith(DUMP_PREFIX))


def serve(handler, store, path, query):
    """Answers one request through the control handler's send_bytes."""
    if path.startswith(DUMP_PREFIX):
        serve_dump(handler, store, path[len(DUMP_PREFIX) :])
        return

    def arg(name):
        values = query.get(name) or [""]
        return values[0] or None

    page = render_page(store, arg("project"), arg("type"), arg("level"))
    handler.send_bytes(200, page.encode("utf-8"), "text/html; charset=utf-8", PAGE_HEADERS)


def serve_dump(handler, store, raw_id):
    if not raw_id.isdigit():
        handler.send_bytes(404, b"no such dump\n", "text/plain; charset=utf-8")
        return
    wanted = int(raw_id)
    row = next((r for r in store.query_records(crashes_only=True) if r["id"] == wanted), None)
    path = row["dump_path"] if row else None
    # The stored path must lead into the collector's own dump folder and nowhere else.
    if not path or os.path.dirname(os.path.realpath(path)) != os.path.realpath(store.dump_dir):
        handler.send_bytes(404, b"no such dump\n", "text/plain; charset=utf-8")
        return
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        handler.send_bytes(404, b"no such dump\n", "text/plain; charset=utf-8")
        return
    name = os.path.basename(path)
    handler.send_bytes(
        200,
        data,
        "application/octet-stream",
        {"Content-Disposition": 'attachment; filename="%s"' % name, "X-Content-Type-Options": "nosniff"},
    )


def esc(value):
    return html.escape("" if value is None else str(value), quote=True)


def is_crash(row):
    return row["dmp_data_length"] is not None or row["log_type"] == "CRASH"


def select(name, label, choices, current):
    options = ['<option value="">any</option>']
    for choice in choices:
        chosen = " selected" if choice == current else ""
        options.append('<option value="%s"%s>%s</option>' % (esc(choice), chosen, esc(choice)))
    return '<label>%s <select name="%s">%s</select></label>' % (esc(label), esc(name), "".join(options))


def render_page(store, project=None, log_type=None, level=None):
    everything = store.query_records()
    rows = store.query_records(project=project, log_type=log_type, level=level)
    crashes = [r for r in rows if is_crash(r)]
    logs = [r for r in rows if not is_crash(r)]

    def choices(key):
        return sorted({r[key] for r in everything if r[key] is not None})

    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        "<title>GorseLogger development collector</title>",
        "<style>%s</style></head><body>" % STYLE,
        "<h1>GorseLogger development collector</h1>",
        '<p class="muted">%d records received in all.</p>' % len(everything),
        '<form method="get" action="/ui">',
        select("project", "Project", choices("project"), project),
        select("type", "Type", choices("log_type"), log_type),
        select("level", "Level", choices("level"), level),
        '<button type="submit">Filter</button> <a href="/ui">clear</a></form>',
    ]

    parts.append('<h2 id="crashes">Crash reports (%d)</h2>' % len(crashes))
    if crashes:
        parts.append(
            "<table><tr><th>#</th><th>Received</th><th>Project</th><th>Session</th><th>Body</th>"
            "<th>Crash style</th><th>Resent</th><th>Dump</th></tr>"
        )
        for r in sorted(crashes, key=lambda r: -r["id"])[:MAX_ROWS]:
            record = r["record"] if isinstance(r["record"], dict) else {}
            if r["dump_path"]:
                dump = '<a href="%s%d">download</a> (%s bytes)' % (DUMP_PREFIX, r["id"], esc(r["dump_size"]))
            else:
                dump = '<span class="muted">%s</span>' % esc(r["dump_error"] or "none")
            parts.append(
                '<tr class="crash"><td>%d</td><td>%s</td><td>%s</td><td>%s</td><td class="body">%s</td>'
                "<td>%s</td><td>%s</td><td>%s</td></tr>"
                % (
                    r["id"],
                    esc(r["received_at"]),
                    esc(r["project"]),
                    esc(r["session_id"]),
                    esc(r["body"]),
                    esc(record.get("CrashStyle")),
                    esc(record.get("resend", "")),
                    dump,
                )
            )
        parts.append("</table>")
    else:
        parts.append('<p class="muted">None.</p>')

    parts.append('<h2 id="logs">Logs (%d)</h2>' % len(logs))
    if logs:
        if len(logs) > MAX_ROWS:
            parts.append('<p class="muted">The newest %d are shown.</p>' % MAX_ROWS)
        parts.append(
            "<table><tr><th>#</th><th>Received</th><th>Project</th><th>Type</th><th>Level</th>"
            "<th>Body</th><th>User</th><th>Session</th></tr>"
        )
        for r in sorted(logs, key=lambda r: -r["id"])[:MAX_ROWS]:
            record = r["record"] if isinstance(r["record"], dict) else {}
            parts.append(
                '<tr class="log"><td>%d</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td class="body">%s</td>'
                "<td>%s</td><td>%s</td></tr>"
                % (
                    r["id"],
                    esc(r["received_at"]),
                    esc(r["project"]),
                    esc(r["log_type"]),
                    esc(r["level"]),
                    esc(r["body"]),
                    esc(record.get("UserID")),
                    esc(r["session_id"]),
                )
            )
        parts.append("</table>")
    else:
        parts.append('<p class="muted">None.</p>')

    parts.append("</body></html>")
    return "\n".join(parts)
