#!/usr/bin/env bash
# Runs a Windows program under Wine in a private prefix, quietly and without the crash dialog.
# Usage: wine-run.sh PREFIX PROGRAM [ARGS...]. The prefix is made on first use.
#
# Once in a few hundred starts, Wine gives up on a process before any of its code runs (a
# nonzero code within a few milliseconds, nothing printed, the same program starting fine the
# next time). Such a start is said so on stderr and made once more; a program that ran and
# failed takes far longer than that to end, so its result is never hidden.
set -u
prefix="$1"; shift
export WINEPREFIX="$prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-winedbg.exe=d;mscoree=d;mshtml=d}"
if [ ! -f "$prefix/system.reg" ]; then
    mkdir -p "$(dirname "$prefix")"
    flock "$prefix.lock" "$(dirname "${BASH_SOURCE[0]}")/wine-prefix.sh" setup
fi
# No program under Wine ends within this many milliseconds of its start (an empty one takes
# about 60 here).
failed_start_ms=30
child=""
trap '[ -n "$child" ] && kill -TERM "$child" 2>/dev/null' TERM INT HUP
started=$(date +%s%N)
wine "$@" <&0 &
child=$!
wait "$child"
code=$?
# A signal that stopped the wait (ours, forwarded): wait for the child's own end.
while kill -0 "$child" 2>/dev/null; do wait "$child"; code=$?; done
elapsed=$(( ($(date +%s%N) - started) / 1000000 ))
if [ "$code" -ne 0 ] && [ "$elapsed" -lt "$failed_start_ms" ]; then
    echo "wine-run: Wine ended $1 with code $code after $elapsed ms, before it could run; starting it again" >&2
    trap - TERM INT HUP
    exec wine "$@"
fi
exit "$code"
