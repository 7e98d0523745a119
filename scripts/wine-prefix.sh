#!/usr/bin/env bash
# Test fixture: "setup" makes the build tree's private Wine prefix (once) and starts a persistent
# wineserver so later test processes start fast and Wine's services never hold CTest's pipes;
# "cleanup" stops the wineserver.
set -u
export WINEPREFIX="${WINEPREFIX:?WINEPREFIX must be set}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
case "${1:-setup}" in
setup)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        mkdir -p "$WINEPREFIX"
        wineboot -i </dev/null >/dev/null 2>&1
        wineserver -w </dev/null >/dev/null 2>&1
        wine winecfg -v win10 </dev/null >/dev/null 2>&1
        wineserver -w </dev/null >/dev/null 2>&1
    fi
    wineserver -p </dev/null >/dev/null 2>&1
    wine cmd /c exit 0 </dev/null >/dev/null 2>&1
    test -f "$WINEPREFIX/system.reg"
    ;;
cleanup)
    wineserver -k </dev/null >/dev/null 2>&1
    exit 0
    ;;
esac
