#!/usr/bin/env bash
# Runs the benchmark: GorseLogger beside its peer (spdlog's async logger), against a development
# collector of its own, and prints one table of figures with the goals marked met or not met.
#
#   bench/run.sh [BUILD_DIR] [-- bench.py options, e.g. --verbose or --only cost,init]
#
# BUILD_DIR defaults to build/default; build its gorse_bench target first
# (cmake --build BUILD_DIR --target gorse_bench builds the peer and trust_ca with it).
# GORSE_BENCH_PORT (default 18490) is the collector's HTTPS port; the next three ports are its
# control port, a port kept closed and the benchmark's own bad TLS server.
#
# The collector is started with the test fixture's script (fresh test CA, trusted in the build's
# Wine prefix only) with its data on tmpfs when there is one, and stopped afterwards.
set -u
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_arg="$root/build/default"
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
    build_arg="$1"
    shift
fi
[ "${1:-}" = "--" ] && shift
build="$(cd "$build_arg" && pwd)" || exit 2
port="${GORSE_BENCH_PORT:-18490}"
control_port=$((port + 1))
for program in gorse_bench trust_ca; do
    if [ ! -f "$build/bin/$program.exe" ]; then
        echo "run.sh: $build/bin/$program.exe is missing: cmake --build $build --target gorse_bench" >&2
        exit 2
    fi
done

base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base="${TMPDIR:-/tmp}"
work="$(mktemp -d "$base/gorse-bench.XXXXXX")"
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
fixture="$root/tests/collector/collector_fixture.sh"
cleanup() {
    "$fixture" cleanup "$work" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/wine-prefix.sh" setup || exit 1
"$fixture" setup "$work" "$port" "$control_port" "$build/bin/trust_ca.exe" >/dev/null || exit 1

GORSE_BENCH_CONTROL_TOKEN_FILE="$work/control_token" \
python3 "$root/bench/bench.py" --build "$build" --port "$port" --control-port "$control_port" \
    --data-dir "$work/data" --ca-dir "$work/ca" "$@" </dev/null
