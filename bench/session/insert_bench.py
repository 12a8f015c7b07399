"""INSERT of 10,000 literal rows into tables holding 0, 100,000 and
1,000,000 rows: quorlix beside Python's sqlite3 (in memory, one
transaction per statement), the same SQL text for both.

Run after `make release`: PYTHONPATH=python python3 bench/session/insert_bench.py
"""

import sqlite3
import statistics
import sys
import tempfile
import time

import quorlix

ROWS = 10_000
# The largest table starts 50,000 rows below the 1,000,000-row table limit so
# that the five timed INSERTs end exactly on it.
SIZES = [0, 100_000, 950_000]
REPEATS = 5


def values(start, rows):
    return "INSERT INTO t VALUES " + ", ".join(
        f"({i}, 'name{i}', {i % 1000}.25)" for i in range(start, start + rows))


def fill(run, size):
    for start in range(0, size, 10_000):
        run(values(start, min(10_000, size - start)))


def median_insert_seconds(execute, size):
    """Creates t, fills it with `size` rows, then times REPEATS inserts of
    ROWS rows each through `execute`; returns the median."""
    execute("CREATE TABLE t(id INTEGER, name TEXT, amount DECIMAL(12,2))")
    fill(execute, size)
    times = []
    for k in range(REPEATS):
        sql = values(size + k * ROWS, ROWS)
        t0 = time.perf_counter()
        execute(sql)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def time_quorlix(size):
    with tempfile.TemporaryDirectory() as d:
        conn = quorlix.NativeConnection(d, 1, 4 << 30, 1 << 30, 64 << 20, False)
        seconds = median_insert_seconds(conn.execute, size)
        conn.close()
    return seconds


def time_sqlite(size):
    conn = sqlite3.connect(":memory:", isolation_level=None)
    seconds = median_insert_seconds(conn.execute, size)
    conn.close()
    return seconds


def main():
    print(f"{'table rows':>12} {'quorlix ms':>12} {'sqlite3 ms':>12} {'ratio':>8}")
    for size in SIZES:
        q = time_quorlix(size)
        s = time_sqlite(size)
        print(f"{size:>12} {q * 1000:>12.1f} {s * 1000:>12.1f} {q / s:>8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
