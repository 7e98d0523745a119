#!/usr/bin/env bash
# Runs gorse_bench against a development collector of its own.
#
#   bench/run.sh [BUILD_DIR]        (default build/default; build the gorse_bench and trust_ca
#                                    targets there first)
#
# The collector is started with the test fixture's script (fresh test CA, trusted in the build's
# Wine prefix) on spare ports, with its data on tmpfs when there is one, and stopped afterwards.
set -u
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build/default}" && pwd)" || exit 2
port="${GORSE_BENCH_PORT:-18490}"
control_port=$((port + 1))
for program in gorse_bench trust_ca; do
    if [ ! -f "$build/bin/$program.exe" ]; then
        echo "run.sh: $build/bin/$program.exe is missing: cmake --build $build --target $program" >&2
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

GORSE_LOGGER_COLLECTOR_URL="https://localhost:$port" \
GORSE_LOGGER_SETTINGS_URL="https://localhost:$port" \
GORSE_TEST_CONTROL_URL="http://127.0.0.1:$control_port" \
GORSE_TEST_CONTROL_TOKEN_FILE="$work/control_token" \
    wine "$build/bin/gorse_bench.exe" </dev/null
