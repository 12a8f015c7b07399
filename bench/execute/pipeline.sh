#!/usr/bin/env bash
# Grouped aggregates on the pipelined road beside the baseline road and the
# peer engine, at workers 1, 2, 4 and 8, in one run: q01 (4 groups) and
# groups.sql (one group per order: 1.5 million at scale 1). Prints the
# minimum times and the ratios ours / peer for both roads.
# Usage: bench/execute/pipeline.sh DATADIR   (QX_REPS, default 5; DATADIR from
#   bench/tpch/gen.py, e.g. build/tpch/sf1 after one bench/run.py)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:?usage: pipeline.sh DATADIR}
bin="$root/build/release/bench/execute/bench_execute"
python=${QX_PYTHON:-$root/build/venv/bin/python}
reps=${QX_REPS:-5}
files=("$root/bench/queries/q01.sql" "$root/bench/execute/groups.sql")
min_of() { awk -v q="$1" '$1==q {for (i=2;i<=NF;i++) if ($i ~ /^min_ms=/) {sub("min_ms=","",$i); print $i}}'; }
for w in 1 2 4 8; do
  peer=$("$python" "$root/bench/peer_time.py" "$data" $w "$reps" "${files[@]}")
  ours=$("$bin" "$data" $w "$reps" "${files[@]}")
  base=$(QX_ROAD=baseline "$bin" "$data" $w "$reps" "${files[@]}")
  for q in q01.sql groups.sql; do
    a=$(echo "$ours" | min_of $q); b=$(echo "$base" | min_of $q); p=$(echo "$peer" | min_of $q)
    awk -v q=$q -v w=$w -v a="$a" -v b="$b" -v p="$p" \
      'BEGIN {printf "%-10s workers=%s default=%.1f baseline=%.1f peer=%.1f ratio=%.2f baseline_ratio=%.2f\n", q, w, a, b, p, a/p, b/p}'
  done
done
