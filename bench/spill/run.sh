#!/bin/sh
# Spilled versus in-memory runs at a quarter of the in-memory peak, then the
# peer engine with the same memory limits.
# Usage: bench/spill/run.sh DATADIR [reps] [query names...]   (after make release;
#   DATADIR from bench/tpch/gen.py, e.g. build/tpch/sf1)
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
data=$1
reps=${2:-3}
shift; [ $# -gt 0 ] && shift
# A query whose spilled run fails is reported and skipped; the peer still
# runs the others, and the script exits 1 at the end.
status=0
out=$("$root/build/release/bench/spill/bench_spill" "$data" "$reps" "$@") || status=$?
echo "$out"
limits=$(echo "$out" | awk -F'\t' '$2 ~ /^peer_memory_limit_mb=/ {split($2,a,"="); print $1 "=" a[2]}')
"${QX_PYTHON:-$root/build/venv/bin/python}" "$here/peer_spill.py" "$data" "$reps" $limits
exit $status
