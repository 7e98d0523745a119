#!/usr/bin/env bash
# Runs the crash reporter's window tests on a private Xvfb display and keeps a screenshot of the
# question it asks.
#
#   dialog_under_xvfb.sh DIALOG_TEST_EXE OUT_DIR
#
# WINEPREFIX (and the collector's variables) come from the environment, as CTest sets them. The
# test program finds the reporter's window, checks the texts it shows, copies the X framebuffer
# while the window is up, and answers through the buttons. The copy becomes
# OUT_DIR/reporter_dialog.png. By hand, from a configured build tree:
#   WINEPREFIX=$PWD/build/default/wineprefix GORSE_TEST_CONTROL_URL=... GORSE_LOGGER_COLLECTOR_URL=... \
#       tests/reporter/dialog_under_xvfb.sh build/default/bin/reporter_dialog_tests.exe /tmp/shots
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exe="${1:?DIALOG_TEST_EXE missing}"
out="${2:?OUT_DIR missing}"
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-winedbg.exe=d;mscoree=d;mshtml=d}"

if ! command -v Xvfb >/dev/null 2>&1; then
    echo "dialog_under_xvfb: Xvfb is missing (package xvfb; scripts/setup.sh installs it)" >&2
    exit 1
fi
mkdir -p "$out"
rm -f "$out/reporter_dialog.xwd" "$out/reporter_dialog.png"
fb="$(mktemp -d)"
displayfile="$fb/display"

# -displayfd lets the server pick a free display, so parallel runs never collide.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -fbdir "$fb" 3>"$displayfile" </dev/null >"$out/xvfb.log" 2>&1 &
xvfb=$!
cleanup() {
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
    rm -rf "$fb"
}
trap cleanup EXIT

for _ in $(seq 1 100); do
    [ -s "$displayfile" ] && [ -s "$fb/Xvfb_screen0" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
done
if [ ! -s "$displayfile" ]; then
    echo "dialog_under_xvfb: Xvfb did not start; its log:" >&2
    cat "$out/xvfb.log" >&2
    exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' <"$displayfile")"
export GORSE_XVFB_FRAMEBUFFER="$(winepath -w "$fb/Xvfb_screen0" 2>/dev/null)"
export GORSE_SCREENSHOT_OUT="$(winepath -w "$out/reporter_dialog.xwd" 2>/dev/null)"

# Two passes: the Korean cases need the whole process tree in a Korean locale.
wine "$exe" --gtest_filter='-*Korean*' </dev/null
rc=$?
LC_ALL=ko_KR.UTF-8 wine "$exe" --gtest_filter='*Korean*' </dev/null || rc=1
if [ -s "$out/reporter_dialog.xwd" ]; then
    python3 "$here/xwd_to_png.py" "$out/reporter_dialog.xwd" "$out/reporter_dialog.png" && rm -f "$out/reporter_dialog.xwd"
    echo "dialog_under_xvfb: screenshot in $out/reporter_dialog.png"
elif [ "$rc" -eq 0 ]; then
    echo "dialog_under_xvfb: the test passed but took no screenshot" >&2
    rc=1
fi
exit "$rc"
