#!/usr/bin/env bash
# Runs the crash reporter's window tests on a private Xvfb display and keeps a screenshot of the
# question it asks.
#
#   dialog_under_xvfb.sh DIALOG_TEST_EXE OUT_DIR TRUST_CA_EXE CA_DER
#
# The collector's variables come from the environment, as CTest sets them. The tests run in a Wine
# prefix of their own (OUT_DIR/wineprefix, trusting the collector's CA_DER), with its own
# wineserver: a window that some other program once failed to open without a display leaves a
# shared wineserver's desktop unusable for every later window. The test program finds the
# reporter's window, checks the texts it shows, copies the X framebuffer while the window is up,
# and answers through the buttons. The copy becomes OUT_DIR/reporter_dialog.png.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exe="${1:?DIALOG_TEST_EXE missing}"
out="${2:?OUT_DIR missing}"
trust_ca="${3:?TRUST_CA_EXE missing}"
ca_der="${4:?CA_DER missing}"
export WINEPREFIX="$out/wineprefix"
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
    wineserver -k </dev/null >/dev/null 2>&1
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
# The prefix is made (once) and its wineserver started with the display already set.
"$here/../../scripts/wine-prefix.sh" setup || { echo "dialog_under_xvfb: cannot prepare $WINEPREFIX" >&2; exit 1; }
wine "$trust_ca" "$(winepath -w "$ca_der" 2>/dev/null)" </dev/null || { echo "dialog_under_xvfb: cannot trust the collector's CA" >&2; exit 1; }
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
