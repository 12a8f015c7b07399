#!/bin/sh
# Spilled versus in-memory ORDER BY and GROUP BY at a quarter of the
# in-memory peak, then the peer engine with the same memory limits.
# Usage: bench/spill/run.sh DATADIR [reps]   (after make release)
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
data=$1
reps=${2:-3}
out=$("$root/build/release/bench/spill/bench_spill" "$data" "$reps")
echo "$out"
order_mb=$(echo "$out" | awk -F'\t' '$1=="order_by" && $2 ~ /^peer_memory_limit_mb=/ {split($2,a,"="); print a[2]}')
group_mb=$(echo "$out" | awk -F'\t' '$1=="group_by" && $2 ~ /^peer_memory_limit_mb=/ {split($2,a,"="); print a[2]}')
cd "$root/tests/node" && node "$here/peer_spill.mjs" "$data" "$order_mb" "$group_mb" "$reps"
