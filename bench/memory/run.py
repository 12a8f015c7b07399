"""Resident memory beside the budget.

One process runs the bench queries (bench/queries: TPC-H q01..q22 and the
shapes beside them) and the speed-suite shapes (bench/suite/queries) one
after another on one connection, for every budget and worker count asked for, and prints, per
statement, the resident memory after it; per connection, the peak resident
memory while it was open and the resident memory after its close(); all
beside the budget and the resident memory before the first connection
opened. A query that does not fit its budget fails with ResourceError and
the run goes on; any other error is reported and counts as a failure.

Goals checked at the end: peak resident <= resident before the first
connection + budget + 64 MiB, and resident after every close() <= resident
before the first connection + 32 MiB.

Usage (after `make install`): build/venv/bin/python -P bench/memory/run.py
           [--data DIR | --scale 1] [--budgets 64,256,1024] [--workers 1,8]
           [--queries DIR]... [--result-mib 64] [--quiet] [--detail] [--any-module] [names...]
It measures the quorlix module installed in the interpreter's environment
(bench/installed.py); --any-module measures whichever copy Python imports.
--data names a folder holding the TPC-H tables as Parquet files; without
it they are generated once into build/tpch/sf<scale> (bench/tpch/gen.py, in
a child process, so that this one's memory holds only the engine).
"""
import argparse
import ctypes
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
QUERIES = [os.path.join(ROOT, "bench", "queries"), os.path.join(ROOT, "bench", "suite", "queries")]
sys.path.insert(0, os.path.join(ROOT, "bench"))
import installed  # noqa: E402

_native = None  # the module measured, imported by main()

MIB = 1 << 20


def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def resident():
    return status("VmRSS")


def reset_peak():
    # Writing 5 resets the peak resident size (VmHWM) to the current one.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak():
    return status("VmHWM")


class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def detail():
    """Where the resident memory is: anonymous and file pages, and glibc's
    heap (its arenas' system memory, what is in use there, its free room,
    the directly mapped blocks) and what the engine keeps for reuse."""
    out = f"anon={status('RssAnon') / MIB:.0f} file={status('RssFile') / MIB:.0f}"
    try:
        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = MallInfo2
        m = libc.mallinfo2()
        out += (f" heap={m.arena / MIB:.0f} used={m.uordblks / MIB:.0f} free={m.fordblks / MIB:.0f}"
                f" mapped={m.hblkhd / MIB:.0f}")
    except (OSError, AttributeError):
        pass
    held, cap, _ = _native._kept_memory()
    return out + f" kept={held / MIB:.0f}"


def load(dirs, names, data):
    found = []
    for d in dirs:
        if not os.path.isdir(d):
            print(f"# no queries at {d}", file=sys.stderr)
            continue
        for f in sorted(os.listdir(d)):
            if f.endswith(".sql") and (not names or f[:-4] in names):
                sql = open(os.path.join(d, f)).read().replace("@DATA@", data)
                found.append((f[:-4], sql))
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", help="folder of the TPC-H tables (default: generated at --scale)")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--budgets", default="64,256,1024", help="MiB, comma-separated")
    ap.add_argument("--workers", default="1,8")
    ap.add_argument("--queries", action="append", help="folders of .sql files (default: TPC-H and suite)")
    ap.add_argument("--result-mib", type=int, default=64, help="largest result stream, MiB")
    ap.add_argument("--quiet", action="store_true", help="no line per statement")
    ap.add_argument("--detail", action="store_true",
                    help="per statement also anonymous/file pages, the allocator's heap and the kept stores (MiB)")
    ap.add_argument("--any-module", action="store_true",
                    help="measure whichever quorlix module Python imports, not only the installed one")
    ap.add_argument("names", nargs="*")
    args = ap.parse_intermixed_args()
    global _native
    _native, module_path = installed.native(args.any_module)
    if args.data:
        data = os.path.abspath(args.data)
    else:
        gen = [sys.executable, os.path.join(ROOT, "bench", "tpch", "gen.py"), "--ensure", "--scale", str(args.scale)]
        data = subprocess.run(gen, check=True, capture_output=True, text=True).stdout.strip().splitlines()[-1]
    queries = load(args.queries or QUERIES, set(args.names), data)
    if not queries:
        sys.exit("no queries")
    before = resident()
    if args.detail:
        print(f"before: [{detail()}]")
    print(f"resident before the first connection: {before / MIB:.1f} MiB; {len(queries)} queries over {data}; "
          f"module {module_path}")
    summary, failures, missed = [], 0, []
    for budget_mib in [int(b) for b in args.budgets.split(",")]:
        for workers in [int(w) for w in args.workers.split(",")]:
            with tempfile.TemporaryDirectory() as d:
                conn = _native.NativeConnection(d, workers, budget_mib * MIB, 16 * MIB, args.result_mib * MIB, True)
                ran = refused = 0
                high = resident()
                for name, sql in queries:
                    reset_peak()
                    try:
                        data, rows = conn.execute(sql)
                        del data
                        outcome = f"rows={rows}"
                        ran += 1
                    except _native.ResourceError as e:
                        outcome = "ResourceError: " + str(e).splitlines()[0][:70]
                        refused += 1
                    except Exception as e:  # noqa: BLE001 - report and go on
                        outcome = f"ERROR {type(e).__name__}: " + str(e).splitlines()[0][:70]
                        failures += 1
                    statement_peak = peak()
                    high = max(high, statement_peak)
                    if not args.quiet:
                        print(f"  budget={budget_mib}MiB workers={workers} {name:<16} "
                              f"peak={(statement_peak - before) / MIB:+7.1f} "
                              f"after={(resident() - before) / MIB:+7.1f} MiB  {outcome}"
                              + (f"  [{detail()}]" if args.detail else ""), flush=True)
                conn.close()
                del conn
            after = resident()
            peak_over = (high - before) / MIB
            close_over = (after - before) / MIB
            ok_peak = peak_over <= budget_mib + 64
            ok_close = close_over <= 32
            if not ok_peak:
                missed.append(f"peak at {budget_mib} MiB, {workers} workers")
            if not ok_close:
                missed.append(f"close at {budget_mib} MiB, {workers} workers")
            summary.append((budget_mib, workers, ran, refused, peak_over, close_over, ok_peak, ok_close))
            print(f"budget={budget_mib}MiB workers={workers} ran={ran} refused={refused} "
                  f"peak={high / MIB:.1f} MiB (before+{peak_over:.1f}) "
                  f"after close={after / MIB:.1f} MiB (before{close_over:+.1f})"
                  + (f"  [{detail()}]" if args.detail else ""), flush=True)
    print()
    print("| budget | workers | ran / refused | peak - before | after close - before |")
    print("|---|---|---|---|---|")
    for b, w, ran, refused, p, c, okp, okc in summary:
        print(f"| {b} MiB | {w} | {ran} / {refused} | {p:.0f} MiB{'' if okp else ' (over)'} "
              f"| {c:+.0f} MiB{'' if okc else ' (over)'} |")
    if missed:
        print("goals missed: " + "; ".join(missed))
    sys.exit(1 if failures or missed else 0)


if __name__ == "__main__":
    main()
