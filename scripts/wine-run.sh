#!/usr/bin/env bash
# Runs a Windows program under Wine in a private prefix, quietly and without the crash dialog.
# Usage: wine-run.sh PREFIX PROGRAM [ARGS...]. The prefix is made on first use.
set -u
prefix="$1"; shift
export WINEPREFIX="$prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-winedbg.exe=d;mscoree=d;mshtml=d}"
if [ ! -f "$prefix/system.reg" ]; then
    mkdir -p "$(dirname "$prefix")"
    flock "$prefix.lock" "$(dirname "${BASH_SOURCE[0]}")/wine-prefix.sh" setup
fi
exec wine "$@"
