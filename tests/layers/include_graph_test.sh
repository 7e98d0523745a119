#!/usr/bin/env bash
# Plants one include at a time in a small tree of the four layers and checks the verdict of
# scripts/include_graph.sh: exit status and the arrow it names.
set -uo pipefail
script="$1"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
order=(platform record pipeline+crash api)
failures=0

# A sound tree: every folder includes only downwards.
plant_base() {
    rm -rf "$tree/src"
    for f in platform record pipeline crash api; do mkdir -p "$tree/src/$f"; done
    printf '#include <json/json.h>\n#include <windows.h>\n' >"$tree/src/platform/files.h"
    printf '#include "platform/files.h"\n' >"$tree/src/record/log_record.h"
    printf '#include "record/log_record.h"\n#include "platform/files.h"\n' >"$tree/src/pipeline/capture.cpp"
    printf '#include "record/log_record.h"\n' >"$tree/src/crash/crash_log.cpp"
    printf '#include "pipeline/capture.h"\n#include "crash/crash_log.h"\n' >"$tree/src/api/exports.cpp"
}

# check NAME EXPECTED_STATUS EXPECTED_LINE FILE LINE: appends LINE to FILE of a sound tree.
check() {
    local name="$1" want="$2" line="$3" file="$4" text="$5"
    plant_base
    if [ -n "$file" ]; then
        mkdir -p "$(dirname "$tree/src/$file")"
        printf '%s\n' "$text" >>"$tree/src/$file"
    fi
    local out status
    out="$(bash "$script" --src "$tree/src" "${order[@]}" 2>&1)"
    status=$?
    if [ "$status" -ne "$want" ] || { [ -n "$line" ] && ! grep -qxF "$line" <<<"$out"; }; then
        echo "FAIL $name: status $status (wanted $want), expected line '$line' in:"
        echo "$out" | sed 's/^/    /'
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

check "sound tree" 0 "arrows against the order: 0" "" ""
check "system and outside headers are no layers" 0 "" "api/exports.cpp" '#include "support/temp_root.h"'
check "lowest layer includes the top" 1 "against the order: platform -> api (1)" \
    "platform/files.cpp" '#include "api/logger_core.h"'
check "one level up" 1 "against the order: record -> pipeline (1)" \
    "record/log_record.cpp" '#include "pipeline/capture.h"'
check "sideways between pipeline and crash" 1 "against the order: pipeline -> crash (1)" \
    "pipeline/log_sender.cpp" '#include "crash/crash_log.h"'
check "angle brackets" 1 "against the order: record -> api (1)" \
    "record/identity.h" '#include <api/endpoints.h>'
check "spaces around the hash" 1 "against the order: platform -> record (1)" \
    "platform/storage.cpp" '  #  include "record/types.h"'
check "file in a subfolder" 1 "against the order: platform -> pipeline (1)" \
    "platform/win/http.cpp" '#include "pipeline/log_queue.h"'
check "folder missing from the order" 1 "not in the order: util" "util/strings.h" '#include "platform/files.h"'

bash "$script" --src "$tree/missing" "${order[@]}" >/dev/null 2>&1
status=$?
if [ "$status" -ne 2 ]; then echo "FAIL missing tree: status $status (wanted 2)"; failures=$((failures + 1)); fi

[ "$failures" -eq 0 ]
