"""Memory the engine keeps for reuse between statements (freed blocks, group
lists, Parquet decode caches, footers, thread stacks) is bounded by one
process-wide cap while connections are open, and all of it is given back
when the last connection closes, with the allocator's free memory. Beside
a small budget the cap is smaller, and the free pages statements leave in
the allocator's heap are returned once they pass a bound, so that the
process stays within its budget and 64 MiB.

The workload runs in a fresh interpreter, so that no connection of another
test is open in the process; `_native._kept_memory()` reports (bytes kept,
the cap, connections open)."""

import json
import os
import subprocess
import sys

import pytest

import quorlix  # noqa: F401 - the package the child imports too
from tpch_queries import generate_tpch, query_text

SCRIPT = r"""
import glob, json, os, sys, tempfile
from quorlix import _native

MIB = 1 << 20
seen = []

def anonymous():
    # Resident pages not backed by a file (the heap, mappings, stacks), or
    # None where /proc does not tell.
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None

def note(label):
    held, cap, open_ = _native._kept_memory()
    seen.append({"label": label, "held": held, "cap": cap, "open": open_, "anon": anonymous()})

note("start")
with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
    first = _native.NativeConnection(a, 8, 256 * MIB, 32 * MIB, 64 * MIB, False)
    note("first open")
    first.execute("CREATE TABLE t(k INTEGER, v INTEGER, s TEXT)")
    first.execute("INSERT INTO t VALUES " + ", ".join(f"({i}, {i % 97}, 'w{i % 1013}')" for i in range(4096)))
    # Doublings to 262,144 rows with distinct keys (an INSERT takes at most
    # 100,000 cells, so each copy goes in slices).
    n = 4096
    while n < 262144:
        for low in range(0, n, 16384):
            first.execute(f"INSERT INTO t SELECT k + {n}, v, s FROM t WHERE k >= {low} AND k < {low + 16384}")
        n *= 2
    note("loaded")
    snapshot = max(glob.glob(os.path.join(a, "*", "table-*.parquet")), key=os.path.getmtime)
    second = _native.NativeConnection(b, 8, 256 * MIB, 32 * MIB, 64 * MIB, True)
    note("second open")
    statements = [
        "SELECT k, COUNT(*), SUM(v) FROM t GROUP BY k",
        "SELECT k, v, s FROM t ORDER BY s DESC, k LIMIT 1000",
        "SELECT a.k, b.v FROM t a JOIN t b ON a.k = b.k WHERE a.v < 50",
        "SELECT s, COUNT(DISTINCT k) FROM t GROUP BY s",
    ]
    for sql in statements:
        first.execute(sql)
        note(sql[:30])
    for sql in [f"SELECT k, SUM(v) FROM read_parquet('{snapshot}') GROUP BY k",
                f"SELECT s, MAX(k) FROM read_parquet('{snapshot}') WHERE s LIKE '%3%' GROUP BY s"]:
        second.execute(sql)
        note("parquet " + sql[:20])
    second.close()
    note("second closed")
    first.close()
    note("both closed")
print(json.dumps(seen))
"""


def run_child():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_kept_memory_stays_under_the_cap_and_is_given_back_at_the_last_close():
    seen = run_child()
    by_label = {s["label"]: s for s in seen}
    cap = seen[0]["cap"]
    assert cap == 32 << 20
    assert by_label["start"]["open"] == 0 and by_label["first open"]["open"] == 1
    assert by_label["second open"]["open"] == 2 and by_label["second closed"]["open"] == 1
    for s in seen:
        assert s["held"] <= cap, s
    # The workload gives the stores something to keep (in a build that keeps
    # at all), and closing one of two connections leaves the other's reuse.
    assert any(s["held"] > 0 for s in seen if s["open"] > 0)
    last = by_label["both closed"]
    assert last["open"] == 0
    assert last["held"] == 0, last


def test_the_last_close_brings_resident_memory_back_to_within_32_mib_of_the_start():
    # The workload runs on 8 workers, whose threads once each kept a heap of
    # their own whose free top was never given back: closing the last
    # connection left the process some 80 MiB above where it started.
    seen = run_child()
    start, last = seen[0], seen[-1]
    if start["anon"] is None:
        pytest.skip("/proc/self/status does not show resident anonymous memory here")
    assert last["label"] == "both closed"
    assert last["anon"] - start["anon"] <= 32 << 20, last


BUDGET_SCRIPT = r"""
import json, sys, tempfile
from quorlix import _native

MIB = 1 << 20
budget, workers, statements = json.loads(sys.stdin.read())

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

seen = []
before = status("VmRSS")
with tempfile.TemporaryDirectory() as d:
    conn = _native.NativeConnection(d, workers, budget, budget // 4, 64 * MIB, True)
    for name, sql in statements:
        reset_peak()
        try:
            conn.execute(sql)
            outcome = "rows"
        except _native.ResourceError:
            outcome = "ResourceError"
        held, cap, _ = _native._kept_memory()
        seen.append({"name": name, "outcome": outcome, "peak": status("VmHWM") - before,
                     "after": status("VmRSS") - before, "held": held, "cap": cap})
    conn.close()
print(json.dumps(seen))
"""


def test_a_64_mib_budget_on_8_workers_stays_within_64_mib_of_it():
    # Joins and groupings at scale 1 that fill a 64 MiB budget (two fail
    # with ResourceError). With 32 MiB kept beside the budget and the heap
    # keeping every page statements freed, the process grew to 135-148 MiB
    # over its start by q13, and sat 75-140 MiB over it between statements.
    # Two runs of the five gave at most 117 MiB and 14 MiB after this change.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pytest.skip("/proc/self/clear_refs cannot reset the peak resident size here")
    data = generate_tpch(1)
    names = ["q01", "q03", "q07", "q09", "q13"]
    budget = 64 << 20
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", BUDGET_SCRIPT], env=env, capture_output=True, text=True,
                          timeout=600, input=json.dumps([budget, 8, [(n, query_text(n, data)) for n in names]]))
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout); print("PEAKS", max(s["peak"]>>20 for s in seen), max(s["after"]>>20 for s in seen))
    assert [s["name"] for s in seen] == names
    assert any(s["outcome"] == "rows" for s in seen)
    for s in seen:
        assert s["peak"] <= budget + (64 << 20), s
        # The kept stores, the heap room left below the bound (32 MiB at
        # this budget) and the module's pages read in meanwhile.
        assert s["after"] <= budget // 8 + (32 << 20) + (16 << 20), s
        assert s["cap"] == budget // 8, s
        assert s["held"] <= s["cap"], s
