#!/usr/bin/env bash
# The install tree as a Windows developer gets it: `cmake --install` of this build, then the
# example host configured and built on its own against that tree only (find_package), and run.
#
#   install_tree_test.sh CMAKE BUILD_DIR SOURCE_DIR WORK_DIR
#
# WINEPREFIX and the collector's variables come from the environment, as CTest sets them.
set -u
cmake="${1:?CMAKE missing}"
build="${2:?BUILD_DIR missing}"
src="${3:?SOURCE_DIR missing}"
work="${4:?WORK_DIR missing}"
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEDEBUG=-all
objdump=x86_64-w64-mingw32-objdump

fail() {
    echo "install_tree_test: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work"
prefix="$work/install"

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "cmake --install failed"; }
for f in bin/GorseLogger.dll bin/crashReporter.exe include/GorseLogger.h include/gorse_logger.h \
         lib/libGorseLogger.dll.a lib/GorseLogger.def \
         lib/cmake/GorseLogger/GorseLoggerConfig.cmake lib/cmake/GorseLogger/GorseLoggerConfigVersion.cmake \
         lib/cmake/GorseLogger/GorseLoggerTargets.cmake; do
    [ -s "$prefix/$f" ] || fail "the install tree lacks $f"
done

# Shipped stripped, with a CodeView record, and a debug file beside each that the collector's
# symbol store takes for it (matched by the debug link's name and CRC).
python3 - "$src/tools/collector" "$prefix/bin" <<'PY' || fail "the installed binaries and their debug files do not match"
import os, sys
sys.path.insert(0, sys.argv[1])
import collector_pe
for name in ("GorseLogger.dll", "crashReporter.exe"):
    path = os.path.join(sys.argv[2], name)
    shipped = collector_pe.PeFile(open(path, "rb").read())
    debug = open(path + ".debug", "rb").read()
    problems = []
    if shipped.has_dwarf():
        problems.append("still carries its debug information")
    if shipped.codeview() is None:
        problems.append("has no CodeView record")
    if shipped.debuglink() != (name + ".debug", collector_pe.gnu_debuglink_crc(debug)):
        problems.append("debug link %r does not name its debug file" % (shipped.debuglink(),))
    if not collector_pe.PeFile(debug).has_dwarf():
        problems.append("its .debug file holds no DWARF")
    if problems:
        sys.exit("%s: %s" % (name, "; ".join(problems)))
PY

# What ships must need nothing but Windows' own DLLs (the C++ runtime is linked in).
for f in bin/GorseLogger.dll bin/crashReporter.exe; do
    imports=$("$objdump" -p "$prefix/$f" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z')
    for dll in $imports; do
        case "$dll" in
        libstdc++*|libgcc*|libwinpthread*|libjsoncpp*) fail "$f imports $dll" ;;
        esac
    done
done

# A consumer that sees only the install tree: a copy of the example, outside the source tree.
cp -r "$src/examples" "$work/consumer"
"$cmake" -S "$work/consumer" -B "$work/consumer-build" \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw64.cmake" \
    -DGorseLogger_DIR="$prefix/lib/cmake/GorseLogger" >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log" >&2; fail "find_package(GorseLogger) against the install tree failed"; }
"$cmake" --build "$work/consumer-build" -j2 >"$work/build.log" 2>&1 \
    || { cat "$work/build.log" >&2; fail "the example host does not build against the install tree"; }
host="$work/consumer-build/gorse_example_host.exe"
[ -f "$host" ] || fail "no gorse_example_host.exe was built"
"$objdump" -p "$host" | grep -qi 'DLL Name: GorseLogger.dll' || fail "the example host does not import GorseLogger.dll"
[ -f "$work/consumer-build/GorseLogger.dll" ] && [ -f "$work/consumer-build/crashReporter.exe" ] \
    || fail "the package did not put GorseLogger.dll and crashReporter.exe beside the program"

# It runs and its logs reach the collector.
project="install-tree-$$"
(cd "$work/consumer-build" && wine gorse_example_host.exe --project "$project" --linger 3000 </dev/null) \
    || fail "the example host built against the install tree exited with $?"
: "${GORSE_TEST_CONTROL_URL:?GORSE_TEST_CONTROL_URL must be set}"
: "${GORSE_TEST_CONTROL_TOKEN_FILE:?GORSE_TEST_CONTROL_TOKEN_FILE must be set}"
count=$(python3 - "$GORSE_TEST_CONTROL_URL/records?project=$project&type=NORMAL" "$GORSE_TEST_CONTROL_TOKEN_FILE" <<'PY'
import json, sys, urllib.request
with open(sys.argv[2]) as f:
    token = f.read().strip()
request = urllib.request.Request(sys.argv[1], headers={"X-Gorse-Control-Token": token})
with urllib.request.urlopen(request, timeout=10) as answer:
    print(json.load(answer)["count"])
PY
) || fail "cannot read the collector's records"
[ "$count" -eq 12 ] || fail "the collector holds $count NORMAL logs of $project, expected the host's 12"
echo "install_tree_test: install tree complete; the example host built against it and delivered its 12 logs"
