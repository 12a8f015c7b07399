"""The benchmark: SQL files over TPC-H-shaped Parquet files, quorlix beside
the peer engine (duckdb from the Python package index), same files, same
thread count, in one run.

For every worker count and every query, the peer and we take turns: each
of our runs comes just after one of the peer's, so a slow stretch of a
shared machine lands on both sides alike. Both answers are fetched as
pyarrow tables (ours: the Arrow IPC stream execute() returns, read into a
table; the peer's: its Arrow result). Each side first runs the query once
untimed; the figure is the minimum of the timed repetitions, and the ratio
is ours / peer. Each line also gives both sides' mean CPU time per run
(cpu_ms, peer_cpu_ms: every thread's, which on a busy machine says more
about the work a worker count adds than the wall time). At the end a table
gives every query's ratio at every worker count and the geometric mean of
each column.

With --check, every answer is compared with the peer's (bench/answers.py):
the same rows (in the same order when the query ends with ORDER BY, as
multisets otherwise), values equal exactly, REAL values within a relative
1e-9.

Usage (after `make install`):
  build/venv/bin/python -P bench/run.py [--scale 1 [--writer pyarrow] | --data DIR]
      [--workers 1,2,4,8] [--reps 5] [--check] [--markdown] [--queries DIR] [--any-module] [names...]

It times the quorlix module installed in the interpreter's environment, the
one users get (bench/installed.py); --any-module times whichever copy Python
imports (e.g. another build put first on PYTHONPATH).

Without --data the files are written by bench/tpch/gen.py into
build/tpch/sf<scale> on first use. --queries bench/suite/queries runs the
single-table suite instead of the TPC-H queries and shapes of bench/queries. Exits 1 when a query fails on either
side or (with --check) the answers differ.
"""
import argparse
import math
import os
import platform
import re
import sys
import tempfile
import time

# numpy (through the data generator) starts a BLAS thread per core that
# neither engine uses; one is enough, so they take no core from either.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import duckdb  # noqa: E402
import pyarrow as pa  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "tpch")]
import answers  # noqa: E402
import gen  # noqa: E402
import installed  # noqa: E402

def run_peer(con, sql):
    return answers.peer_table(con, sql)


def run_ours(conn, sql):
    stream, _ = conn.execute(sql)
    if stream is None:
        return pa.table({})
    return pa.ipc.open_stream(stream).read_all()


def timed_pair(peer, ours, reps):
    """Runs the peer and then ours once untimed, then `reps` times each,
    alternating (the peer's run just before ours every time), so that a
    busy stretch of the machine lands on both alike. Returns, per side,
    (minimum ms, median ms, answer of the last run, mean CPU ms per run of
    every thread of the process: both engines run their threads here, one
    at a time); an exception of either side propagates, tagged with the
    side."""
    sides = [("peer", peer), ("ours", ours)]
    answers_, times, cpu = {}, {"peer": [], "ours": []}, {"peer": [], "ours": []}
    for rep in range(reps + 1):
        for side, fn in sides:
            c0, t0 = time.process_time(), time.perf_counter()
            try:
                answers_[side] = fn()
            except Exception as e:
                raise SideError(side, e) from e
            if rep:
                times[side].append((time.perf_counter() - t0) * 1000)
                cpu[side].append((time.process_time() - c0) * 1000)
    out = {}
    for side, ms in times.items():
        ms.sort()
        out[side] = (ms[0], ms[len(ms) // 2], answers_[side], sum(cpu[side]) / len(cpu[side]))
    return out


class SideError(Exception):
    def __init__(self, side, error):
        super().__init__(f"{type(error).__name__}: {error}")
        self.side = side


def geomean(values):
    values = [v for v in values if v is not None and v > 0]
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", help="a folder holding the eight tables (default: generated at --scale)")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--writer", choices=["pyarrow", "duckdb"], default="pyarrow",
                    help="the Parquet writer of the generated files")
    ap.add_argument("--workers", default="1,2,4,8")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--check", action="store_true", help="compare every answer with the peer's")
    ap.add_argument("--markdown", action="store_true", help="print the closing table as Markdown")
    ap.add_argument("--queries", default=os.path.join(HERE, "queries"))
    ap.add_argument("--memory-gib", type=float, default=8.0, help="our memory budget")
    ap.add_argument("--any-module", action="store_true",
                    help="time whichever quorlix module Python imports, not only the installed one")
    ap.add_argument("names", nargs="*", help="query names (file names without .sql); default all")
    args = ap.parse_args()
    _native, module_path = installed.native(args.any_module)

    data = os.path.abspath(args.data) if args.data else gen.ensure(args.scale, writer=args.writer)
    # The TPC-H queries (q01..q22) first, then the other shapes.
    available = sorted((f[:-4] for f in os.listdir(args.queries) if f.endswith(".sql")),
                       key=lambda n: (re.fullmatch(r"q\d+", n) is None, n))
    unknown = [n for n in args.names if n not in available]
    if unknown:
        sys.exit(f"no such query in {args.queries}: {' '.join(unknown)}")
    names = args.names or available
    counts = [int(w) for w in args.workers.split(",")]
    texts = {}
    for name in names:
        with open(os.path.join(args.queries, name + ".sql")) as f:
            texts[name] = f.read().replace("@DATA@", data)

    print(f"# data {data}; quorlix beside duckdb {duckdb.__version__}; reps {args.reps}; "
          f"{os.cpu_count()} cores; load {' '.join(f'{x:.1f}' for x in os.getloadavg())}; "
          f"python {platform.python_version()}; module {module_path}", flush=True)
    ratios = {name: {} for name in names}
    failures = 0
    for workers in counts:
        con = duckdb.connect()
        con.execute(f"SET threads = {workers}")
        with tempfile.TemporaryDirectory() as scratch:
            conn = _native.NativeConnection(scratch, workers, int(args.memory_gib * (1 << 30)), 64 << 20,
                                            2 << 30, True)
            try:
                for name in names:
                    sql = texts[name]
                    line = f"{name}\tworkers={workers}"
                    try:
                        timing = timed_pair(lambda: run_peer(con, sql), lambda: run_ours(conn, sql), args.reps)
                    except SideError as e:
                        print(f"{line}\t{'peer error' if e.side == 'peer' else 'error'}: {e}", flush=True)
                        failures += 1
                        continue
                    peer_min, peer_median, peer, peer_cpu = timing["peer"]
                    our_min, our_median, ours, our_cpu = timing["ours"]
                    ratio = our_min / peer_min if peer_min > 0 else float("nan")
                    ratios[name][workers] = ratio
                    line += (f"\trows={ours.num_rows}\tmin_ms={our_min:.1f}\tmedian_ms={our_median:.1f}"
                             f"\tpeer_min_ms={peer_min:.1f}\tpeer_median_ms={peer_median:.1f}\tratio={ratio:.2f}"
                             f"\tcpu_ms={our_cpu:.1f}\tpeer_cpu_ms={peer_cpu:.1f}")
                    if args.check:
                        problem = answers.disagreement(sql, answers.table_rows(ours), answers.table_rows(peer))
                        line += "\tanswer=" + ("agrees" if problem is None else "DIFFERS " + problem)
                        failures += problem is not None
                    print(line, flush=True)
            finally:
                conn.close()
                con.close()

    print()
    header = ["query"] + [f"{w} worker{'s' if w > 1 else ''}" for w in counts]
    rows = [[name] + [f"{ratios[name][w]:.2f}" if w in ratios[name] else "-" for w in counts] for name in names]
    means = [geomean([ratios[n].get(w) for n in names]) for w in counts]
    rows.append(["geometric mean"] + [f"{m:.2f}" if m else "-" for m in means])
    if args.markdown:
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        for r in rows:
            print("| " + " | ".join(r) + " |")
    else:
        widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]
        for r in [header] + rows:
            print("  ".join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i]) for i, c in enumerate(r)))
    print(f"# load at the end {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
