#!/usr/bin/env bash
# q01 and q06 on the relational road beside the single-table road and the
# peer engine, same file, same thread count, in one run; prints the ratio
# ours / peer (min times).
# Usage: bench/rel/run.sh DATADIR   (DATADIR from bench/tpch/gen.py, scale 1)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec "$root/bench/peer_ratio.sh" "$root/build/release/bench/rel/bench_rel" ratio_to_peer "${1:?usage: run.sh DATADIR}"
