"""Read-only web page of the development collector.

Served on the collector's control port (loopback only, with the control token):
  GET /  or  /ui           received logs and crash reports, newest first, PAGE_ROWS per table and
                           page; the query parameters project, type and level filter both lists,
                           crash_offset and log_offset page through them
  GET /ui/dump/<id>        the minidump saved from crash record <id>, as a download
  GET /ui/crash/<id>       one crash record: its symbolicated stack, exception, fields, recent logs

The page starts with the crash groups (same signature: exception kind and top frames of the
application's own modules), each opening (a <details> element, no script) to its crashes, and
ends with the symbol store's files.

A browser cannot send the control token as a header, so these pages also take it as the query
parameter "token", and every link and form on them carries it on.

Everything shown comes from clients, so every text is HTML-escaped and the page
allows no scripts at all (Content-Security-Policy).
"""

import html
import urllib.parse

PAGE_PATHS = ("/", "/ui")
DUMP_PREFIX = "/ui/dump/"
CRASH_PREFIX = "/ui/crash/"
# Groups on the page, and crashes shown inside each group.
GROUP_ROWS = 100
GROUP_CRASHES = 20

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
details { margin: 0.3em 0; } summary { cursor: pointer; }
table.stack td { font-family: monospace; font-size: 0.95em; }
tr.inlined td { color: #555; font-style: italic; }
pre { background: #f6f6f6; padding: 0.5em; white-space: pre-wrap; word-break: break-word; }
"""


def handles(path, method):
    """True for the requests this page answers."""
    return method in ("GET", "HEAD") and (
        path in PAGE_PATHS or path.startswith(DUMP_PREFIX) or path.startswith(CRASH_PREFIX))


def serve(handler, store, path, query, token, crashes=None):
    """Answers one request through the control handler's send_bytes; token goes into every link."""
    if path.startswith(DUMP_PREFIX):
        serve_dump(handler, store, path[len(DUMP_PREFIX) :])
        return
    if path.startswith(CRASH_PREFIX):
        raw_id = path[len(CRASH_PREFIX) :]
        row = store.record_by_id(int(raw_id)) if raw_id.isdigit() and len(raw_id) <= 18 else None
        if row is None or row["dump_size"] is None and not row["dmp_data_length"]:
            handler.send_bytes(404, b"no such crash\n", "text/plain; charset=utf-8")
            return
        if crashes is not None:
            crashes.annotate([row])
        page = "\n".join(page_head("Crash %d" % row["id"]) + [
            '<p><a href="%s">back</a></p>' % link("/ui", {"token": token}),
            crash_detail(row, token), "</body></html>"])
        handler.send_bytes(200, page.encode("utf-8"), "text/html; charset=utf-8", PAGE_HEADERS)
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
        crashes=crashes,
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


def page_head(title):
    return [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        '<meta name="referrer" content="no-referrer">',
        "<title>%s</title>" % esc(title),
        "<style>%s</style></head><body>" % STYLE,
        "<h1>%s</h1>" % esc(title),
    ]


def when(ts):
    import datetime

    if ts is None:
        return ""
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")


def stack_table(stack):
    if not stack:
        return '<p class="muted">No frames.</p>'
    rows = ["<table class=\"stack\"><tr><th>#</th><th>Module</th><th>Offset</th><th>Function</th>"
            "<th>File:line</th><th>Found by</th></tr>"]
    number = 0
    for frame in stack:
        inlined = frame.get("inlined")
        place = ""
        if frame.get("file"):
            place = "%s:%s" % (frame["file"], frame["line"] if frame.get("line") else "?")
        rows.append('<tr class="frame%s"><td>%s</td><td>%s</td><td>0x%x</td><td>%s</td><td>%s</td><td>%s</td></tr>' % (
            " inlined" if inlined else "", "" if inlined else number, esc(frame.get("module") or "?"),
            frame.get("offset") or 0, esc(frame.get("function") or "?") + (" (inlined)" if inlined else ""),
            esc(place), esc(frame.get("how"))))
        if not inlined:
            number += 1
    rows.append("</table>")
    return "".join(rows)


def crash_detail(row, token):
    """A crash: exception, stack, the record's fields, recent logs, dump link."""
    record = row["record"] if isinstance(row["record"], dict) else {}
    analysis = row.get("analysis")
    parts = ['<div class="crash-detail" id="crash-%d">' % row["id"]]
    if analysis is None:
        parts.append('<p class="muted">Not analysed yet.</p>')
    elif analysis["status"] != "done":
        parts.append('<p class="unprocessable">Dump unprocessable: %s</p>' % esc(analysis.get("reason")))
    else:
        exc = analysis.get("exception") or {}
        parts.append('<p class="exception">Exception <b>%s</b> (%s) at %s, thread %s</p>' % (
            esc(exc.get("name")), esc(exc.get("code")), esc(exc.get("address")), esc(exc.get("thread_id"))))
        if analysis.get("missing_symbols"):
            parts.append('<p class="muted">No symbols for: %s</p>' % esc(", ".join(analysis["missing_symbols"])))
        if analysis.get("reason"):
            parts.append('<p class="muted">%s</p>' % esc(analysis["reason"]))
        parts.append(stack_table(row.get("stack")))
    if row.get("dump_size") is not None:
        parts.append('<p><a class="dump" href="%s">download the dump</a> (%s bytes)</p>' % (
            link("%s%d" % (DUMP_PREFIX, row["id"]), {"token": token}), esc(row["dump_size"])))
    fields = [(k, v) for k, v in sorted(record.items()) if k not in ("recentLogs", "dmpData")]
    parts.append('<details class="fields"><summary>Fields (%d)</summary><table>' % len(fields))
    for key, value in fields:
        parts.append('<tr><th>%s</th><td class="body">%s</td></tr>' % (esc(key), esc(value)))
    parts.append("</table></details>")
    recent = record.get("recentLogs")
    if recent:
        import json

        text = recent
        try:
            text = json.dumps(json.loads(recent), indent=2, ensure_ascii=False) if isinstance(recent, str) else \
                json.dumps(recent, indent=2, ensure_ascii=False)
        except ValueError:
            pass
        parts.append('<details class="recent-logs" open><summary>Recent logs</summary><pre>%s</pre></details>' % esc(text))
    parts.append("</div>")
    return "\n".join(parts)


def render_groups(store, crashes, token):
    parts = []
    groups = crashes.groups(GROUP_ROWS)
    parts.append('<h2 id="groups">Crash groups (%d)</h2>' % len(groups))
    if not groups:
        parts.append('<p class="muted">None yet (crashes are grouped once their dumps are analysed).</p>')
    for g in groups:
        parts.append('<details class="group"><summary><b class="count">%d</b> &times; <span class="signature">%s</span>'
                     ' &mdash; versions %s, %d users, last seen %s</summary>' % (
                         g["count"], esc(g["signature"]), esc(", ".join(g["versions"]) or "?"), g["users"],
                         esc(when(g["last_seen"]))))
        ids = crashes.tables.group_records(g["group"], GROUP_CRASHES)
        rows = [store.record_by_id(i) for i in ids]
        rows = crashes.annotate([r for r in rows if r is not None])
        for r in rows:
            parts.append('<details class="group-crash"><summary>crash #%d, %s, %s (<a href="%s">page</a>)</summary>%s</details>' % (
                r["id"], esc(r["received_at"]), esc(r["project"]),
                link("%s%d" % (CRASH_PREFIX, r["id"]), {"token": token}), crash_detail(r, token)))
        if g["count"] > len(rows):
            parts.append('<p class="muted">and %d more.</p>' % (g["count"] - len(rows)))
        parts.append("</details>")
    return parts


def render_symbols(crashes):
    listing = crashes.symbols.listing()
    parts = ['<h2 id="symbols">Symbol store (%d)</h2>' % len(listing)]
    if not listing:
        parts.append('<p class="muted">Empty. Add files with <code>collector.py add-symbols</code> or'
                     ' <code>PUT /symbols/&lt;name&gt;</code>.</p>')
        return parts
    parts.append("<table><tr><th>File</th><th>Key</th><th>CodeView</th><th>Debug information</th><th>Added</th></tr>")
    for e in listing:
        debug = e["debug_name"] if e.get("debug_sha256") else "none yet" + (
            " (expects %s)" % e["debuglink_name"] if e.get("debuglink_name") else "")
        parts.append('<tr class="symbol"><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>' % (
            esc(e["name"]), esc(e["code_id"]), esc(e.get("debug_id") or ""), esc(debug), esc(when(e["added_ts"]))))
    parts.append("</table>")
    return parts


def render_page(store, project=None, log_type=None, level=None, crash_offset=0, log_offset=0, token=None,
                crashes=None):
    filters = {"project": project, "log_type": log_type, "level": level}
    crash_total, log_total = store.count_crashes_and_logs(**filters)
    crash_rows = store.page_records(crashes=True, limit=PAGE_ROWS, offset=crash_offset, **filters)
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

    if crashes is not None:
        parts.extend(render_groups(store, crashes, token))
        crashes.annotate(crash_rows)

    parts.append('<h2 id="crashes">Crash reports (%d)</h2>' % crash_total)
    parts.append(pager("crashes", crash_total, crash_offset, "crash_offset", params))
    if crash_rows:
        parts.append(
            "<table><tr><th>#</th><th>Received</th><th>Project</th><th>Session</th><th>Body</th>"
            "<th>Crash style</th><th>Resent</th><th>Dump</th><th>Stack</th></tr>"
        )
        for r in crash_rows:
            record = r["record"] if isinstance(r["record"], dict) else {}
            if r["dump_size"] is not None:
                dump = '<a href="%s">download</a> (%s bytes)' % (
                    link("%s%d" % (DUMP_PREFIX, r["id"]), {"token": token}),
                    esc(r["dump_size"]),
                )
            else:
                dump = '<span class="muted">%s</span>' % esc(r["dump_error"] or "none")
            analysis = r.get("analysis")
            if analysis is None:
                stack = '<span class="muted">%s</span>' % ("not analysed yet" if r["dump_size"] is not None else "")
            elif analysis["status"] != "done":
                stack = '<span class="muted">unprocessable</span>'
            else:
                stack = esc(r.get("signature"))
            stack = '<a href="%s">%s</a>' % (link("%s%d" % (CRASH_PREFIX, r["id"]), {"token": token}), stack or "open")
            parts.append(
                '<tr class="crash"><td>%d</td><td>%s</td><td>%s</td><td>%s</td><td class="body">%s</td>'
                "<td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>"
                % (
                    r["id"],
                    esc(r["received_at"]),
                    esc(r["project"]),
                    esc(r["session_id"]),
                    esc(r["body"]),
                    esc(record.get("CrashStyle")),
                    esc(record.get("resend", "")),
                    dump,
                    stack,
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

    if crashes is not None:
        parts.extend(render_symbols(crashes))
    parts.append("</body></html>")
    return "\n".join(parts)
