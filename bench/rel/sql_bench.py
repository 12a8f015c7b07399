"""Bench queries (q01 and q06 unless named) with read_parquet through
NativeConnection.execute (the relational road: the single-table road takes
table names only), beside the peer engine in the same run, at 1 and 8
workers; prints min/median ms and the ratio ours / peer (min times). Each
query's peer reps run just before ours.
QX_WORKERS=1,2,4,8 names other worker counts (the scaling line).

Usage: build/venv/bin/python -P bench/rel/sql_bench.py DATADIR [reps=3] [q03 q05 ...]
"""
import os
import subprocess
import sys
import tempfile
import time

from quorlix import _native

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
from tpch_queries import SHARED, our_text  # noqa: E402


def peer_times(data, workers, reps, query):
    """The peer's minimum ms for `query`, keyed by query name."""
    peer = subprocess.run(
        ["node", os.path.join(SHARED, "bench", "peer-bench.mjs"), data, str(workers), str(reps), query],
        cwd=os.path.join(ROOT, "tests", "node"), capture_output=True, text=True).stdout
    peer_min = {}
    for line in peer.splitlines():
        parts = line.split("\t")
        peer_min[parts[0]] = float(parts[2].split("=")[1])
    return peer_min


def main():
    data = sys.argv[1]
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    queries = sys.argv[3:] or ["q01", "q06"]
    counts = [int(w) for w in os.environ.get("QX_WORKERS", "1,8").split(",")]
    for workers in counts:
        with tempfile.TemporaryDirectory() as d:
            conn = _native.NativeConnection(d, workers, 8 << 30, 64 << 20, 1 << 30, True)
            for q in queries:
                # The peer's reps run right before ours for each query, so a
                # slow stretch of a shared host lands on both sides alike.
                peer_min = peer_times(data, workers, reps, q)
                sql = our_text(q, data)
                times, rows = [], 0
                try:
                    for _ in range(reps):
                        t0 = time.perf_counter()
                        _, rows = conn.execute(sql)
                        times.append((time.perf_counter() - t0) * 1000)
                except Exception as e:  # noqa: BLE001 - report and go on
                    print(f"{q}\tworkers={workers}\terror={e}")
                    continue
                times.sort()
                ratio = times[0] / peer_min[q] if q in peer_min else float("nan")
                print(f"{q}\tworkers={workers}\trows={rows}\tmin_ms={times[0]:.1f}\tmedian_ms={times[len(times) // 2]:.1f}"
                      f"\tpeer_min_ms={peer_min.get(q, float('nan')):.1f}\tratio_to_peer={ratio:.2f}")
            conn.close()


if __name__ == "__main__":
    main()
