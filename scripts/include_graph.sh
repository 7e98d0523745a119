#!/usr/bin/env bash
# Prints which folder of src/ includes which (edges with their number of #include lines), then
# the arrows that point up the layer order given as arguments (lowest first), e.g.
#   scripts/include_graph.sh platform record pipeline+crash api
# Folders on one level are joined with '+': "pipeline+crash" lets neither include the other.
# A folder of src/ missing from the order counts against it, so a new folder has to be placed.
# --src DIR reads another tree (the test of this script uses small planted trees).
# Exit status: 0 when no arrow points against the order, 1 when one does, 2 on wrong usage.
set -euo pipefail
src="$(dirname "${BASH_SOURCE[0]}")/../src"
if [ "${1:-}" = "--src" ]; then
    [ $# -ge 2 ] || { echo "usage: $0 [--src DIR] [level ...]" >&2; exit 2; }
    src="$2"
    shift 2
fi
cd "$src" || exit 2

# Only includes that name a folder of src/ count: <json/json.h> or "support/..." are not layers.
folders=" $(find . -mindepth 1 -maxdepth 1 -type d -printf '%f ') "
edges="$(grep -rHoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][A-Za-z0-9_]+/[^">]+[">]' \
        --include='*.h' --include='*.hpp' --include='*.inl' --include='*.c' --include='*.cpp' . |
    sed -E 's#^\./([^/:]+)/[^:]*:[[:space:]]*\#[[:space:]]*include[[:space:]]*["<]([A-Za-z0-9_]+)/.*#\1 \2#' |
    awk -v folders="$folders" 'index(folders, " " $2 " ") && $1 != $2' |
    sort | uniq -c | sort -k2,2 -k3,3 || true)"
echo "$edges" | awk 'NF { printf "%-10s -> %-10s %3d\n", $2, $3, $1 }'
echo "directions used: $(echo "$edges" | awk 'NF' | wc -l)"
[ $# -eq 0 ] && exit 0

declare -A level
i=0
for group in "$@"; do
    IFS=+ read -ra members <<<"$group"
    for m in "${members[@]}"; do level[$m]=$i; done
    i=$((i + 1))
done
up=0
for f in $folders; do
    if [ -z "${level[$f]:-}" ]; then
        echo "not in the order: $f"
        up=$((up + 1))
    fi
done
while read -r count from to; do
    [ -z "${from:-}" ] && continue
    lf=${level[$from]:-}; lt=${level[$to]:-}
    [ -z "$lf" ] || [ -z "$lt" ] && continue  # already named above
    if [ "$lt" -ge "$lf" ]; then
        echo "against the order: $from -> $to ($count)"
        up=$((up + 1))
    fi
done <<<"$edges"
echo "arrows against the order: $up"
[ "$up" -eq 0 ]
