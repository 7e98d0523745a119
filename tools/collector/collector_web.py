"""Read-only web page of the development collector.

Served on the collector's control port (loopback only, with the control token):
  GET /  or  /ui           received logs and crash reports, newest first, PAGE_ROWS per table and
                           page; the query parameters project, type and level filter both lists,
                           crash_offset and log_offset page through them
  GET /ui/dump/<id>        the minidump saved from crash record <id>, as a download

A browser cannot send the control token as a header, so these pages also take it as the query
parameter "token", and every link and form on them carries it on.

Everything shown comes from clients, so every text is HTML-escaped and the page
allows no scripts at all (Content-Security-Policy).
"""

import html
import urllib.parse

PAGE_PATHS = ("/", "/ui")
DUMP_PREFIX = "/ui/dump/"

# Rows per table and page. Each page is one LIMIT/OFFSET query per table, so a database of a
# million records draws as fast as one of a hundred.
PAGE_ROWS = 100

# The filter lists offer at most this many values each.
MAX_CHOICES = 500

PAGE_HEADERS = {
    "Content-Security-Policy": "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'",
    "X-Content-Type-Options": "nosniff",
    "Cache-Control": "no-store",
    # The page's own URL carries the control token; no other site may see it.
    "Referrer-Policy": "no-referrer",
}

STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; } h2 { font-size: 1.15em; margin-top: 1.6em; }
table { border-collapse: collapse; width: 100%; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.5em; text-align: left; vertical-align: top; }
th { background: #eee; }
td.body { font-family: monospace; white-space: pre-wrap; word-break: break-word; }
form { margin: 1em 0; } form label { margin-right: 1em; }
p.pages a { margin: 0 0.5em; }
.muted { color: #777; }
"""


def handles(path, method):
    """True for the requests this page answers."""
    return method in ("GET", "HEAD") and (path in PAGE_PATHS or path.startswith(DUMP_PREFIX))


def serve(handler, store, path, query, token):
    """Answers one request through the control handler's send_bytes; token goes into every link."""
    if path.startswith(DUMP_PREFIX):
        serve_dump(handler, store, path[len(DUMP_PREFIX) :])
        return

    def arg(name):
        values = query.get(name) or [""]
        return values[0] or None

    page = render_page(
        store,
        arg("project"),
        arg("type"),
        arg("level"),
        crash_offset=offset_arg(arg("crash_offset")),
        log_offset=offset_arg(arg("log_offset")),
        token=token,
    )
    handler.send_bytes(200, page.encode("utf-8"), "text/html; charset=utf-8", PAGE_HEADERS)


def offset_arg(text):
    """A row offset from the query; anything but a plain number is the first page."""
    if text is None or not text.isdigit() or len(text) > 12:
        return 0
    return int(text)


def serve_dump(handler, store, raw_id):
    if not raw_id.isdigit() or len(raw_id) > 18:
        handler.send_bytes(404, b"no such dump\n", "text/plain; charset=utf-8")
        return
    found = store.read_dump(int(raw_id))
    if found is None:
        handler.send_bytes(404, b"no such dump\n", "text/plain; charset=utf-8")
        return
    name, data = found
    handler.send_bytes(
        200,
        data,
        "application/octet-stream",
        {
            "Content-Disposition": 'attachment; filename="%s"' % name,
            "X-Content-Type-Options": "nosniff",
            "Referrer-Policy": "no-referrer",
        },
    )


def esc(value):
    return html.escape("" if value is None else str(value), quote=True)


def select(name, label, choices, current):
    options = ['<option value="">any</option>']
    for choice in choices:
        chosen = " selected" if choice == current else ""
        options.append('<option value="%s"%s>%s</option>' % (esc(choice), chosen, esc(choice)))
    return '<label>%s <select name="%s">%s</select></label>' % (esc(label), esc(name), "".join(options))


def link(path, params):
    """path?query with the parameters that are set, HTML-escaped for an attribute."""
    query = urllib.parse.urlencode([(k, v) for k, v in params.items() if v not in (None, "", 0)])
    return esc(path + ("?" + query if query else ""))


def pager(anchor, total, offset, offset_name, params):
    """ "rows a-b of n" with previous/next links that change only offset_name."""
    if total <= PAGE_ROWS and offset == 0:
        return ""
    first = min(offset + 1, total)
    last = min(offset + PAGE_ROWS, total)
    parts = ['<p class="pages">']
    if offset > 0:
        previous = dict(params, **{offset_name: max(offset - PAGE_ROWS, 0)})
        parts.append('<a class="previous" href="%s#%s">newer</a>' % (link("/ui", previous), anchor))
    parts.append("rows %d&ndash;%d of %d" % (first, last, total))
    if offset + PAGE_ROWS < total:
        following = dict(params, **{offset_name: offset + PAGE_ROWS})
        parts.append('<a class="next" href="%s#%s">older</a>' % (link("/ui", following), anchor))
    parts.append("</p>")
    return " ".join(parts)


def render_page(store, project=None, log_type=None, level=None, crash_offset=0, log_offset=0, token=None):
    filters = {"project": project, "log_type": log_type, "level": level}
    crash_total, log_total = store.count_crashes_and_logs(**filters)
    crashes = store.page_records(crashes=True, limit=PAGE_ROWS, offset=crash_offset, **filters)
    logs = store.page_records(crashes=False, limit=PAGE_ROWS, offset=log_offset, **filters)
    # Parameters every link keeps; the pager links change one offset of them.
    params = {
        "token": token,
        "project": project,
        "type": log_type,
        "level": level,
        "crash_offset": crash_offset,
        "log_offset": log_offset,
    }
    token_field = '<input type="hidden" name="token" value="%s">' % esc(token) if token else ""

    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        '<meta name="referrer" content="no-referrer">',
        "<title>GorseLogger development collector</title>",
        "<style>%s</style></head><body>" % STYLE,
        "<h1>GorseLogger development collector</h1>",
        '<p class="muted">%d records received in all.</p>' % store.count_records(),
        '<form method="get" action="/ui">',
        token_field,
        select("project", "Project", store.distinct_values("project", MAX_CHOICES), project),
        select("type", "Type", store.distinct_values("log_type", MAX_CHOICES), log_type),
        select("level", "Level", store.distinct_values("level", MAX_CHOICES), level),
        '<button type="submit">Filter</button> <a href="%s">clear</a></form>' % link("/ui", {"token": token}),
    ]

    parts.append('<h2 id="crashes">Crash reports (%d)</h2>' % crash_total)
    parts.append(pager("crashes", crash_total, crash_offset, "crash_offset", params))
    if crashes:
        parts.append(
            "<table><tr><th>#</th><th>Received</th><th>Project</th><th>Session</th><th>Body</th>"
            "<th>Crash style</th><th>Resent</th><th>Dump</th></tr>"
        )
        for r in crashes:
            record = r["record"] if isinstance(r["record"], dict) else {}
            if r["dump_size"] is not None:
                dump = '<a href="%s">download</a> (%s bytes)' % (
                    link("%s%d" % (DUMP_PREFIX, r["id"]), {"token": token}),
                    esc(r["dump_size"]),
                )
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

    parts.append('<h2 id="logs">Logs (%d)</h2>' % log_total)
    parts.append(pager("logs", log_total, log_offset, "log_offset", params))
    if logs:
        parts.append(
            "<table><tr><th>#</th><th>Received</th><th>Project</th><th>Type</th><th>Level</th>"
            "<th>Body</th><th>User</th><th>Session</th></tr>"
        )
        for r in logs:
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
