#!/usr/bin/env bash
# Prints which folder of src/ includes which (edges with their number of #include lines), then
# the arrows that point up the layer order given as arguments (lowest first), e.g.
#   scripts/include_graph.sh platform record pipeline crash api
# Folders on one level are joined with '+': "pipeline+crash" lets neither include the other.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../src"
edges="$(grep -rHoE '#include "[a-z_]+/[a-z_0-9]+\.h"' --include='*.h' --include='*.cpp' . |
    sed -E 's#^\./([a-z_]+)/[^:]*:\#include "([a-z_]+)/.*#\1 \2#' |
    awk '$1 != $2' | sort | uniq -c | sort -k2,2 -k3,3)"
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
while read -r count from to; do
    [ -z "${from:-}" ] && continue
    lf=${level[$from]:-}; lt=${level[$to]:-}
    if [ -z "$lf" ] || [ -z "$lt" ] || [ "$lt" -ge "$lf" ]; then
        echo "against the order: $from -> $to ($count)"
        up=$((up + 1))
    fi
done <<<"$edges"
echo "arrows against the order: $up"
