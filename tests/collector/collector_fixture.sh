#!/usr/bin/env bash
# CTest fixture around the development collector.
#
#   collector_fixture.sh setup   WORKDIR PORT CONTROL_PORT TRUST_CA_EXE
#   collector_fixture.sh cleanup WORKDIR
#
# setup: makes the test certificate authority in WORKDIR/ca, trusts it in the build's Wine prefix
# (WINEPREFIX from the environment) with trust_ca.exe, starts the collector in the background with
# its data in WORKDIR/data and waits until its state file says it listens. The collector's control
# token goes into WORKDIR/control_token (mode 0600, the token alone), where the tests' client finds
# it through GORSE_TEST_CONTROL_TOKEN_FILE: CTest fixes every test's environment before the
# collector, and so its token, exists.
# cleanup: stops the collector that setup started (by the pid in the state file).
#
# The collector runs detached from CTest's pipes (its output goes to WORKDIR/collector.log), or
# CTest would wait for it to close them.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tools="$here/../../tools/collector"
mode="${1:-}"
work="${2:?WORKDIR missing}"
state="$work/collector.state.json"
pidfile="$work/collector.pid"
tokenfile="$work/control_token"
# The state file, the token file and the collector's log hold the control token.
umask 077
python="${PYTHON:-python3}"

is_our_collector() {
    local pid="$1"
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && grep -q "collector.py" "/proc/$pid/cmdline" 2>/dev/null
}

stop_collector() {
    local pid=""
    [ -f "$pidfile" ] && pid="$(cat "$pidfile" 2>/dev/null)"
    if is_our_collector "$pid"; then
        kill -TERM "$pid" 2>/dev/null
        for _ in $(seq 1 100); do
            is_our_collector "$pid" || break
            sleep 0.1
        done
        if is_our_collector "$pid"; then
            echo "collector_fixture: collector $pid ignored SIGTERM, killing it" >&2
            kill -KILL "$pid" 2>/dev/null
        fi
    fi
    rm -f "$pidfile" "$state" "$tokenfile" "$tokenfile.tmp"
}

case "$mode" in
setup)
    port="${3:?PORT missing}"
    control_port="${4:?CONTROL_PORT missing}"
    trust_ca="${5:?TRUST_CA_EXE missing}"
    : "${WINEPREFIX:?WINEPREFIX must be set}"
    # Wine reports a missing program only as status c0000135, which reads like a missing DLL.
    if [ ! -f "$trust_ca" ]; then
        echo "collector_fixture: $trust_ca has not been built; build the whole tree (cmake --build <build dir>)" \
            "or at least its trust_ca target (cmake --build <build dir> --target trust_ca)" >&2
        exit 1
    fi
    export WINEDEBUG=-all
    mkdir -p "$work"
    # A collector left over from an interrupted run of this build tree would hold the ports.
    stop_collector

    "$tools/make_test_ca.sh" "$work/ca" || { echo "collector_fixture: cannot make the test CA" >&2; exit 1; }
    if ! wine "$trust_ca" "$(winepath -w "$work/ca/ca.der" 2>/dev/null)" </dev/null; then
        echo "collector_fixture: trust_ca.exe could not add the test CA to $WINEPREFIX" >&2
        exit 1
    fi

    rm -rf "$work/data"
    setsid "$python" "$tools/collector.py" --port "$port" --control-port "$control_port" \
        --cert "$work/ca/server.crt" --key "$work/ca/server.key" --data-dir "$work/data" \
        --state-file "$state" --verbose </dev/null >"$work/collector.log" 2>&1 &
    pid=$!
    echo "$pid" >"$pidfile"
    for _ in $(seq 1 300); do
        if [ -s "$state" ]; then
            if ! "$python" -c 'import json, sys; sys.stdout.write(json.load(open(sys.argv[1]))["control_token"])' \
                "$state" >"$tokenfile.tmp" || ! mv -f "$tokenfile.tmp" "$tokenfile"; then
                echo "collector_fixture: cannot read the control token from $state" >&2
                stop_collector
                exit 1
            fi
            echo "collector_fixture: collector $pid on https://localhost:$port, control port $control_port," \
                "control token in $tokenfile"
            exit 0
        fi
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "collector_fixture: the collector exited; its log:" >&2
            cat "$work/collector.log" >&2
            rm -f "$pidfile"
            exit 1
        fi
        sleep 0.1
    done
    echo "collector_fixture: the collector did not become ready within 30 s" >&2
    stop_collector
    exit 1
    ;;
cleanup)
    stop_collector
    exit 0
    ;;
*)
    echo "usage: $0 setup WORKDIR PORT CONTROL_PORT TRUST_CA_EXE | cleanup WORKDIR" >&2
    exit 2
    ;;
esac
