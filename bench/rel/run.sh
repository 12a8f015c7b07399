#!/usr/bin/env bash
# q01 and q06 on the relational road beside the single-table road and the
# peer engine, same file, same thread count, in one run; prints the ratio
# ours / peer (min times).
# Usage: bench/rel/run.sh DATADIR   (DATADIR from gen-tpch.mjs, scale 1)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:?usage: run.sh DATADIR}
shared=${QX_SHARED:-$root/../shared}
queries="$shared/bench/queries"
bin=$root/build/release/bench/rel/bench_rel
for w in 1 8; do
  ours=$("$bin" "$data" $w 3 "$queries/q01.sql" "$queries/q06.sql")
  peer=$(cd "$root/tests/node" && node "$shared/bench/peer-bench.mjs" "$data" $w 3 q01 q06)
  echo "$ours"
  echo "$peer" | sed 's/^/peer /'
  for q in q01 q06; do
    a=$(echo "$ours" | awk -v q="$q.sql" '$1==q {sub("min_ms=","",$4); print $4}')
    b=$(echo "$peer" | awk -v q="$q" '$1==q {sub("min_ms=","",$3); print $3}')
    [ -n "$a" ] && [ -n "$b" ] && awk -v q=$q -v w=$w -v a="$a" -v b="$b" 'BEGIN {printf "%s workers=%s ratio_to_peer=%.2f\n", q, w, a/b}'
  done
done
