#!/usr/bin/env bash
# Runs q01 and q06 with one of our benchmark programs and with the peer engine
# (../shared/bench/peer-bench.mjs, DuckDB from tests/node) on the same file at
# the same thread count, for 1 and 8 workers, in one run, and prints the
# ratio of the minimum times (ours / peer).
# Usage: bench/peer_ratio.sh PROGRAM LABEL DATADIR
#   QX_REPS (default 7) repetitions for both engines; more repetitions make
#   the minimum less sensitive to other work on the machine.
#   PROGRAM prints "<file>.sql\t...\tmin_ms=..." lines (bench_execute, bench_rel).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:?usage: peer_ratio.sh PROGRAM LABEL DATADIR}
label=${2:?usage: peer_ratio.sh PROGRAM LABEL DATADIR}
data=${3:?usage: peer_ratio.sh PROGRAM LABEL DATADIR}
shared=${QX_SHARED:-$root/../shared}
queries="$shared/bench/queries"
reps=${QX_REPS:-7}
for w in 1 8; do
  ours=$("$bin" "$data" $w "$reps" "$queries/q01.sql" "$queries/q06.sql")
  peer=$(cd "$root/tests/node" && node "$shared/bench/peer-bench.mjs" "$data" $w "$reps" q01 q06)
  echo "$ours"
  echo "$peer" | sed 's/^/peer /'
  for q in q01 q06; do
    a=$(echo "$ours" | awk -v q="$q.sql" '$1==q {sub("min_ms=","",$4); print $4}')
    b=$(echo "$peer" | awk -v q="$q" '$1==q {sub("min_ms=","",$3); print $3}')
    [ -n "$a" ] && [ -n "$b" ] && awk -v q=$q -v w=$w -v l="$label" -v a="$a" -v b="$b" 'BEGIN {printf "%s workers=%s %s=%.2f\n", q, w, l, a/b}'
  done
done
