#!/usr/bin/env bash
# The development collector's web page in headless Chromium: a logged message and a crash report
# sent over HTTPS appear on it, the type filter separates them, client text is shown as text
# (never as markup), and the crash's dump downloads byte for byte. The page is opened with the
# control token in its URL (as the collector prints it at start); without it the page is refused.
#
#   collector_page_test.sh SOURCE_DIR WORK_DIR
#
# Chromium is big, so this test installs it (Debian's package) when it is missing, as root.
# WORK_DIR/collector_page.png keeps a screenshot of the page.
set -u
src="${1:?SOURCE_DIR missing}"
work="${2:?WORK_DIR missing}"
tools="$src/tools/collector"
python="${PYTHON:-python3}"

fail() {
    echo "collector_page_test: $*" >&2
    exit 1
}

if ! command -v chromium >/dev/null 2>&1; then
    [ "$(id -u)" -eq 0 ] || fail "chromium is missing and only root can install it (apt-get install chromium)"
    echo "collector_page_test: installing chromium"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq --no-install-recommends chromium >/dev/null 2>&1 \
        || { apt-get update -qq && apt-get install -y -qq --no-install-recommends chromium >/dev/null; } \
        || fail "cannot install chromium"
fi

rm -rf "$work"
mkdir -p "$work"
"$tools/make_test_ca.sh" "$work/ca" || fail "cannot make the test CA"

state="$work/collector.state.json"
"$python" "$tools/collector.py" --port 0 --control-port 0 --cert "$work/ca/server.crt" --key "$work/ca/server.key" \
    --data-dir "$work/data" --state-file "$state" </dev/null >"$work/collector.log" 2>&1 &
collector=$!
cleanup() {
    kill -TERM "$collector" 2>/dev/null
    wait "$collector" 2>/dev/null
}
trap cleanup EXIT
for _ in $(seq 1 300); do
    [ -s "$state" ] && break
    kill -0 "$collector" 2>/dev/null || { cat "$work/collector.log" >&2; fail "the collector exited"; }
    sleep 0.1
done
[ -s "$state" ] || fail "the collector did not start"

chromium_run() {
    timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync \
        --user-data-dir="$work/profile" "$@" 2>>"$work/chromium.log"
}

"$python" - "$state" "$work" <<'PY' || fail "sending the records or checking the page failed"
import base64, html, json, os, ssl, subprocess, sys, urllib.error, urllib.request, uuid

state_path, work = sys.argv[1], sys.argv[2]
with open(state_path) as f:
    state = json.load(f)
https = "https://localhost:%d/v2/log" % state["port"]
bare_page = "http://127.0.0.1:%d/ui" % state["control_port"]
page = bare_page + "?token=" + state["control_token"]
tls = ssl.create_default_context(cafile=os.path.join(work, "ca", "ca.crt"))

tag = uuid.uuid4().hex[:12]
message = "page check %s: <script>alert('x')</script> & done" % tag
crash_body = "windowsCrash: page check %s EXCEPTION_ACCESS_VIOLATION" % tag
dump = os.urandom(3000)
dump_text = base64.encodebytes(dump).decode().replace("\n", "\r\n")  # the library's CR LF lines

def post(document):
    request = urllib.request.Request(https, data=json.dumps(document).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, context=tls, timeout=10) as answer:
        assert json.load(answer)["header"]["isSuccessful"], "the collector refused a record"

post([{"projectName": "web-check", "logType": "NORMAL", "logLevel": "INFO", "body": message,
       "UserID": "user-7", "SessionID": "s-" + tag}])
post({"projectName": "web-check", "logType": "CRASH", "logLevel": "FATAL", "body": crash_body,
      "CrashStyle": "EXCEPTION_ACCESS_VIOLATION", "SessionID": "s-" + tag, "dmpData": dump_text})

def dump_dom(url):
    flags = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + os.path.join(work, "profile")]
    with open(os.path.join(work, "chromium.log"), "ab") as log:
        out = subprocess.run(["timeout", "120", "chromium"] + flags + ["--dump-dom", url],
                             stdout=subprocess.PIPE, stderr=log, check=True).stdout.decode("utf-8")
    return out

def check(condition, what):
    if not condition:
        print("collector_page_test: " + what, file=sys.stderr)
        sys.exit(1)

everything = dump_dom(page)
with open(os.path.join(work, "page.html"), "w") as f:
    f.write(everything)
escaped = message.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
check(escaped in everything, "the logged message is not on the page")
check(crash_body in everything, "the crash report is not on the page")
check("<script" not in everything, "client text became markup on the page")
check('href="/ui/dump/' in everything, "the crash has no dump link")

crashes_only = dump_dom(page + "&type=CRASH")
check(crash_body in crashes_only and escaped not in crashes_only, "the type filter does not separate crashes from logs")
logs_only = dump_dom(page + "&project=web-check&level=INFO")
check(escaped in logs_only and crash_body not in logs_only, "the level filter does not separate logs from crashes")

start = everything.index('href="/ui/dump/') + len('href="')
link = html.unescape(everything[start:everything.index('"', start)])
with urllib.request.urlopen("http://127.0.0.1:%d%s" % (state["control_port"], link), timeout=10) as answer:
    check(answer.read() == dump, "the downloaded dump differs from the one sent")

# Without the token the page shows nothing that arrived.
refused = dump_dom(bare_page)
check(escaped not in refused and crash_body not in refused, "the page opens without the control token")
try:
    urllib.request.urlopen(bare_page, timeout=10)
    check(False, "the page answers without the control token")
except urllib.error.HTTPError as e:
    check(e.code == 403, "the page without the control token answers %d, not 403" % e.code)
with open(os.path.join(work, "page_url"), "w") as f:
    f.write(page)
print("collector_page_test: the page shows the log and the crash, filters them, and serves the dump")
PY

chromium_run --screenshot="$work/collector_page.png" --window-size=1280,720 "$(cat "$work/page_url")" >/dev/null \
    && echo "collector_page_test: screenshot in $work/collector_page.png"
exit 0
