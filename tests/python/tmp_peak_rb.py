"""Resident memory over a sequence of statements on one connection stays
within the budget and 64 MiB of where the process stood when the connection
opened, as one statement's does.

Heap room freed mid-statement below blocks still in use stays resident
(glibc gives back only the free room at a heap's top), and statements after
one another left the heaps full of such holes: over the bench queries at a
64 MiB budget on 8 workers the process reached +129 MiB, a sort whose peak
alone was +87 MiB among them. While a statement runs, the engine now
returns the heaps' free pages once the process passes the budget and
40 MiB.

Each workload runs in a fresh interpreter, so that nothing another test
left in the process counts."""

import json
import os
import subprocess
import sys

import pytest

import quorlix  # noqa: F401 - the package the child imports too
from tpch_queries import generate_tpch, query_text

MIB = 1 << 20

COMMON = r"""
import json, os, sys, tempfile
from quorlix import _native

MIB = 1 << 20

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
"""

# Heap holes made by the interpreter itself, after the connection opened:
# 24 MiB of 64 KiB blocks freed below 40 MiB of blocks still held, beside a
# 4 MiB budget. The process is then past the budget and 40 MiB, and less
# free room is left than returning it after a statement asks for (32 MiB),
# so only a return while a statement runs gives the holes back.
HOLES = COMMON + r"""
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "k.parquet")
    pq.write_table(pa.table({"k": np.arange(1_000_000, dtype=np.int64)}), path)
    os.mkdir(os.path.join(d, "db"))
    conn = _native.NativeConnection(os.path.join(d, "db"), 1, 4 * MIB, MIB, 16 * MIB, True)
    start = status("RssAnon")
    freed = [b"\x01" * 65536 for _ in range(384)]
    held = [b"\x02" * 65536 for _ in range(640)]
    del freed
    before = status("RssAnon")
    sums = []
    for _ in range(40):
        table, rows = conn.execute(f"SELECT SUM(k) FROM read_parquet('{path}')")
        sums.append(rows)
        if status("RssAnon") < before - 12 * MIB:
            break
    after = status("RssAnon")
    conn.close()
    del held
print(json.dumps({"before": before - start, "after": after - start, "statements": len(sums), "rows": sums}))
"""

# The bench shapes that reached the highest peaks at a 64 MiB budget on 8
# workers, one after another; some are refused by the budget.
SEQUENCE = COMMON + r"""
budget, workers, statements = json.loads(sys.stdin.read())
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
        seen.append({"name": name, "outcome": outcome, "peak": status("VmHWM") - before})
    conn.close()
print(json.dumps(seen))
"""


def run_child(script, stdin=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                          timeout=600, input=stdin)
    assert done.returncode == 0, done.stderr
    r = json.loads(done.stdout); print("PEAKS", max(s["peak"]>>20 for s in r) if isinstance(r, list) else r); return r


def readable_status():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        with open("/proc/self/status") as f:
            return "RssAnon:" in f.read()
    except OSError:
        return False


@pytest.fixture(scope="module", autouse=True)
def linux_status():
    if not readable_status():
        pytest.skip("/proc/self/status and clear_refs do not show or reset resident memory here")


def test_heap_room_freed_past_the_budget_goes_back_while_a_statement_runs():
    pytest.importorskip("numpy")
    pytest.importorskip("pyarrow")
    seen = run_child(HOLES)
    # The set-up did what it is for: past the 4 MiB budget and 40 MiB.
    assert seen["before"] > 44 * MIB, seen
    # Most of the 24 MiB of holes went back, within the statements that ran,
    # and the process is within the budget and 40 MiB again.
    assert seen["after"] < seen["before"] - 12 * MIB, seen
    assert seen["after"] <= 44 * MIB, seen
    assert seen["rows"] == [1] * seen["statements"], seen


def test_a_sequence_of_heavy_statements_peaks_within_the_budget_and_64_mib():
    data = generate_tpch(1)
    names = ["self_join_filtered", "wide_lineitem", "sort_urgent", "q13", "star_filtered", "top10_orders"]
    budget = 64 * MIB
    seen = run_child(SEQUENCE, json.dumps([budget, 8, [(n, query_text(n, data)) for n in names]]))
    assert [s["name"] for s in seen] == names
    assert any(s["outcome"] == "rows" for s in seen), seen
    for s in seen:
        assert s["peak"] <= budget + 64 * MIB, s
