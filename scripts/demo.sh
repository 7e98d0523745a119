#!/usr/bin/env bash
# The whole job in one command, on a fresh Debian 12 machine (as root):
#   installs what is missing, builds the DLL, crashReporter.exe and the example host, makes a test
#   certificate authority and trusts it in a demo Wine prefix, starts the development collector,
#   then runs the example host under Wine three times:
#     1. logging: twelve logs at every level, narrow and wide text, with user fields;
#     2. a crash with crash silence mode on, while the collector is unreachable, so the report
#        stays on disk beside its dump (and the logs of that run go to the failed-log store);
#     3. a second start with the collector back: the library resends the crash report and the
#        stored logs.
#   Finally it prints what the collector stored and stops everything it started.
#
# Environment: GORSE_DEMO_BUILD (build folder, default build/demo), GORSE_DEMO_PORT (HTTPS port
# of the collector, default 18543; the control port is the next one), GORSE_DEMO_CRASH (the kind
# of crash: access-violation, pure-virtual, invalid-parameter or terminate), GORSE_DEMO_KEEP=1
# (keep the collector running at the end, with its web page, until Ctrl-C).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${GORSE_DEMO_BUILD:-$here/build/demo}"
port="${GORSE_DEMO_PORT:-18543}"
control_port=$((port + 1))
crash_kind="${GORSE_DEMO_CRASH:-access-violation}"
project="gorse-demo"
work="$build/demo"
control="http://127.0.0.1:$control_port"

say() { printf '\n== %s\n' "$*"; }

say "Installing what is missing"
bash "$here/scripts/setup.sh"

say "Building GorseLogger.dll, crashReporter.exe and the example host in $build"
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" -j2 --target GorseLogger crashReporter gorse_example_host trust_ca >/dev/null
bin="$build/bin"

export WINEPREFIX="$work/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
collector_pid=""
cleanup() {
    if [ -n "$collector_pid" ] && kill -0 "$collector_pid" 2>/dev/null; then
        kill -TERM "$collector_pid" 2>/dev/null || true
        wait "$collector_pid" 2>/dev/null || true
    fi
    wineserver -k </dev/null >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "Preparing the demo Wine prefix and trusting a fresh test CA in it"
mkdir -p "$work"
"$here/scripts/wine-prefix.sh" setup
"$here/tools/collector/make_test_ca.sh" "$work/ca"
wine "$bin/trust_ca.exe" "$(winepath -w "$work/ca/ca.der")" </dev/null

say "Starting the development collector on https://localhost:$port"
rm -rf "$work/data" "$work/collector.state.json"
# Its log holds the control token: owner only.
(umask 077 && exec python3 "$here/tools/collector/collector.py" --port "$port" --control-port "$control_port" \
    --cert "$work/ca/server.crt" --key "$work/ca/server.key" --data-dir "$work/data" \
    --state-file "$work/collector.state.json" </dev/null >"$work/collector.log" 2>&1) &
collector_pid=$!
for _ in $(seq 1 300); do
    [ -s "$work/collector.state.json" ] && break
    kill -0 "$collector_pid" 2>/dev/null || { cat "$work/collector.log" >&2; exit 1; }
    sleep 0.1
done
[ -s "$work/collector.state.json" ] || { echo "demo: the collector did not start" >&2; exit 1; }
# Every request to the control port carries the token the collector made for this run.
control_token="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["control_token"])' \
    "$work/collector.state.json")"
export GORSE_DEMO_CONTROL_TOKEN="$control_token"

export GORSE_LOGGER_COLLECTOR_URL="https://localhost:$port"
export GORSE_LOGGER_SETTINGS_URL="https://localhost:$port"
temp_unix="$(winepath -u "$(wine cmd /c echo %TEMP% </dev/null 2>/dev/null | tr -d '\r')")"
dump_folder="$temp_unix/vantor/dmpfile"
rm -rf "$temp_unix/vantor"

control_post() { python3 - "$control$1" "$2" <<'EOF'
import os, sys, urllib.request
request = urllib.request.Request(sys.argv[1], data=sys.argv[2].encode(), method="POST",
                                 headers={"X-Gorse-Control-Token": os.environ["GORSE_DEMO_CONTROL_TOKEN"]})
urllib.request.urlopen(request, timeout=10).read()
EOF
}
show_dump_folder() {
    echo "dump folder ($dump_folder):"
    if ls "$dump_folder"/* >/dev/null 2>&1; then
        ls -l "$dump_folder" | tail -n +2 | sed 's/^/    /'
    else
        echo "    (empty)"
    fi
}
run_host() {
    set +e
    (cd "$bin" && wine gorse_example_host.exe --project "$project" "$@" </dev/null)
    local rc=$?
    set -e
    echo "example host exit code: $rc"
}

say "Run 1: logging"
run_host --linger 3000

say "Run 2: a crash ($crash_kind) with crash silence mode on, the collector unreachable"
control_post /listen '{"enabled": false}'
run_host --silence on --linger 0 --crash "$crash_kind"
show_dump_folder
control_post /listen '{"enabled": true}'

say "Run 3: a second start, the collector back: the library resends what was left"
run_host --linger 8000
show_dump_folder

say "What the collector stored"
python3 - "$control" "$project" <<'EOF'
import collections, json, os, sys, urllib.request

control, project = sys.argv[1], sys.argv[2]

def get(path):
    request = urllib.request.Request(control + path,
                                     headers={"X-Gorse-Control-Token": os.environ["GORSE_DEMO_CONTROL_TOKEN"]})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.load(answer)

records = get("/records")["records"]
print("records: %d in all" % len(records))
counts = collections.Counter((r["project"], r["log_type"], r["level"]) for r in records)
print("  %-22s %-10s %-6s %s" % ("project", "logType", "level", "count"))
for (proj, log_type, level), n in sorted(counts.items(), key=lambda item: tuple(str(x) for x in item[0])):
    print("  %-22s %-10s %-6s %d" % (proj, log_type, level, n))

crashes = get("/crashes")["crashes"]
print("\ncrash reports: %d" % len(crashes))
keys = ("projectName", "projectVersion", "logType", "logLevel", "body", "CrashStyle", "SymMethod",
        "SessionID", "UserID", "build", "resend")
for crash in crashes:
    record = crash["record"]
    print("  report #%d, received %s" % (crash["id"], crash["received_at"]))
    for key in keys:
        if key in record:
            print("    %-15s %s" % (key, record[key]))
    others = sorted(k for k in record if k not in keys)
    print("    %-15s %s" % ("other fields", ", ".join(others)))
    if crash["dump_size"] is not None:
        print("    %-15s %d bytes, saved as %s" % ("dump", crash["dump_size"], crash["dump_path"]))
    else:
        print("    %-15s none (%s)" % ("dump", crash["dump_error"] or "no dmpData"))
if not any(c["record"].get("resend") == "true" for c in crashes):
    print("\nno resent crash report arrived: see the example host's output above")
EOF

echo
echo "The collector's web page: $control/ui?token=$control_token"
if [ "${GORSE_DEMO_KEEP:-0}" = "1" ]; then
    echo "(the collector keeps running; Ctrl-C stops it)"
    wait "$collector_pid" || true
fi

say "Stopping the collector and the demo Wine prefix"
