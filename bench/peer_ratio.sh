#!/usr/bin/env bash
# Runs q01 and q06 (bench/queries) with one of our benchmark programs and
# with the peer engine (bench/peer_time.py: duckdb from build/venv) on the
# same file at the same thread count, for 1 and 8 workers, in one run, and
# prints the ratio of the minimum times (ours / peer).
# Usage: bench/peer_ratio.sh PROGRAM LABEL DATADIR
#   QX_REPS (default 7) repetitions for both engines; more repetitions make
#   the minimum less sensitive to other work on the machine.
#   PROGRAM prints "<file>.sql\t...\tmin_ms=..." lines (bench_execute, bench_rel).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:?usage: peer_ratio.sh PROGRAM LABEL DATADIR}
label=${2:?usage: peer_ratio.sh PROGRAM LABEL DATADIR}
data=${3:?usage: peer_ratio.sh PROGRAM LABEL DATADIR}
python=${QX_PYTHON:-$root/build/venv/bin/python}
queries="$root/bench/queries"
reps=${QX_REPS:-7}
min_of() { awk -v q="$1" '$1==q {for (i=2;i<=NF;i++) if ($i ~ /^min_ms=/) {sub("min_ms=","",$i); print $i}}'; }
for w in 1 8; do
  for q in q01 q06; do
    # The peer's repetitions run just before ours, query by query.
    peer=$("$python" "$root/bench/peer_time.py" "$data" $w "$reps" "$queries/$q.sql")
    ours=$("$bin" "$data" $w "$reps" "$queries/$q.sql")
    echo "$ours"
    echo "$peer" | sed 's/^/peer /'
    a=$(echo "$ours" | min_of "$q.sql"); b=$(echo "$peer" | min_of "$q.sql")
    awk -v q=$q -v w=$w -v l="$label" -v a="$a" -v b="$b" 'BEGIN {printf "%s workers=%s %s=%.2f\n", q, w, l, a/b}'
  done
done
