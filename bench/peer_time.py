"""Times SQL on the peer engine (duckdb from the Python package index), its
answer fetched as an Arrow table, for the benchmark scripts that time one
of our programs beside it.

  build/venv/bin/python bench/peer_time.py DATADIR THREADS REPS FILE.sql...
      one line per file: "<file name>\\trows=N\\tmin_ms=..\\tmedian_ms=.."
      (@DATA@ in the file stands for DATADIR; one untimed run first)
  build/venv/bin/python bench/peer_time.py --sql "SELECT ..." [--threads 1] [--reps 5]
      the minimum milliseconds over the repetitions, alone on one line

Exits 1 when a file cannot be read or a query fails.
"""
import argparse
import os
import sys
import time

import duckdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from answers import peer_table  # noqa: E402


def times(con, sql, reps):
    table = peer_table(con, sql)
    ms = []
    for _ in range(reps):
        t0 = time.perf_counter()
        table = peer_table(con, sql)
        ms.append((time.perf_counter() - t0) * 1000)
    ms.sort()
    return table.num_rows, ms


def main():
    ap = argparse.ArgumentParser(description="Times SQL on the peer engine.")
    ap.add_argument("--sql")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("args", nargs="*", help="DATADIR THREADS REPS FILE.sql...")
    a = ap.parse_args()
    con = duckdb.connect()
    if a.sql is not None:
        con.execute(f"SET threads = {a.threads}")
        print(f"{times(con, a.sql, a.reps)[1][0]:.2f}")
        return 0
    if len(a.args) < 4:
        ap.error("give DATADIR THREADS REPS FILE.sql... or --sql")
    data, threads, reps, files = a.args[0], int(a.args[1]), int(a.args[2]), a.args[3:]
    con.execute(f"SET threads = {threads}")
    status = 0
    for path in files:
        name = os.path.basename(path)
        try:
            with open(path) as f:
                sql = f.read().replace("@DATA@", data)
            rows, ms = times(con, sql, reps)
        except Exception as e:  # noqa: BLE001 - report, go on, fail at the end
            print(f"{name}\terror={e}", flush=True)
            status = 1
            continue
        print(f"{name}\trows={rows}\tmin_ms={ms[0]:.1f}\tmedian_ms={ms[len(ms) // 2]:.1f}", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
