"""Statements nested or chained too deeply for the thread that runs them:
left-deep chains the parser takes in a loop (10,000-term sums, thousands of
UNION / EXCEPT / UNION ALL branches, 1,000 joins, a 10,000-term view) must
come back with their answer or with the engine's recursion-limit error, on
the interpreter's main thread and on Python threads with 256 KiB and 1 MiB
stacks, and leave the connection usable. A stack overflow kills the whole
process, so each stack size runs in a child process of its own, whose death
fails the test instead of taking pytest down.

And WITH queries: a chain of 1,000 plans in well under a second, and one
whose plan doubles at every step (each reading the one before twice) is
refused within its budget instead of growing without bound."""

import json
import os
import subprocess
import sys
import time

import pytest

import quorlix  # noqa: F401 - the package the child imports too
from arrow_stream import decode

MIB = 1 << 20

CHILD = r"""
import json, sys, tempfile, threading
import quorlix
from arrow_stream import decode

stack = int(sys.argv[1])
cases = json.loads(sys.stdin.read())
folder = tempfile.mkdtemp()
conn = quorlix.NativeConnection(folder, 2, 256 << 20, 64 << 20, 64 << 20, False)
conn.execute("CREATE TABLE t(a INTEGER)")
conn.execute("INSERT INTO t VALUES (1), (2)")
seen = []

def run():
    for name, setup, sql in cases:
        outcome = {"name": name}
        try:
            for s in setup:
                conn.execute(s)
            stream, count = conn.execute(sql)
            outcome["rows"] = decode(stream)[1] if stream is not None else count
        except quorlix.QuorlError as e:
            outcome["error"] = [type(e).__name__, e.native_message, e.hint]
        # The connection still answers, with the table as it was.
        stream, _ = conn.execute("SELECT COUNT(*) AS n FROM t")
        outcome["after"] = decode(stream)[1][0][0]
        for s in setup:
            if s.startswith("CREATE VIEW v "):
                conn.execute("DROP VIEW IF EXISTS v")
        seen.append(outcome)

if stack:
    threading.stack_size(stack)
    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
else:
    run()
conn.close()
print(json.dumps(seen))
"""


def chain(term, n, op="+"):
    return op.join([term] * n)


# (name, setup statements, statement, the expected rows or count)
CASES = [
    ("sum of 10,000 terms", [], f"SELECT {chain('1', 10000)} AS x", [(10000,)]),
    ("UPDATE with 10,000 terms", [], f"UPDATE t SET a = a + {chain('0', 9999)}", 2),
    ("2,000 UNION branches", [], " UNION ".join(f"SELECT {i % 7} AS a" for i in range(2000)),
     [(i,) for i in range(7)]),
    ("2,000 EXCEPT branches", [], " EXCEPT ".join(f"SELECT {i} AS a" for i in range(2000)), [(0,)]),
    ("1,000 UNION ALL branches", [], "SELECT COUNT(*) AS n FROM (" + " UNION ALL ".join(["SELECT a FROM t"] * 1000) + ") s",
     [(2000,)]),
    ("1,000 chained joins", [],
     "SELECT COUNT(*) AS n FROM t t0" + "".join(f" JOIN t t{i} ON t{i}.a = t{i - 1}.a" for i in range(1, 1000)),
     [(2,)]),
    ("10,000-term view", [f"CREATE VIEW v AS SELECT {chain('a', 10000)} AS x FROM t"],
     "SELECT x FROM v ORDER BY x", [(10000,), (20000,)]),
    ("a short query", [], "SELECT a + 1 AS b FROM t ORDER BY b", [(2,), (3,)]),
]


def run_child(stack):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    cases = [(name, setup, sql) for name, setup, sql, _ in CASES]
    done = subprocess.run([sys.executable, "-c", CHILD, str(stack)], env=env, input=json.dumps(cases),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"the child died (status {done.returncode}): {done.stderr[-2000:]}"
    return json.loads(done.stdout)


@pytest.mark.parametrize("stack", [0, 256 << 10, 1 << 20], ids=["main thread", "256 KiB thread", "1 MiB thread"])
def test_deep_statements_answer_or_fail_cleanly(stack):
    seen = run_child(stack)
    assert [s["name"] for s in seen] == [c[0] for c in CASES]
    answered = 0
    for outcome, (name, _, _, expected) in zip(seen, CASES):
        assert outcome["after"] == 2, name
        if "error" in outcome:
            kind, message, hint = outcome["error"]
            assert kind == "UnsupportedError", (name, outcome["error"])
            assert "recursion limit exceeded" in message, (name, message)
            assert hint and hint.startswith("Simplify deeply nested expressions"), (name, hint)
            assert name != "a short query", outcome
        else:
            rows = outcome["rows"]
            if isinstance(expected, list):
                rows = sorted(tuple(r) for r in rows)
            assert rows == expected, name
            answered += 1
    assert answered >= 1


def test_a_view_too_deep_to_run_is_refused_when_created(db):
    d = db()
    d.count("CREATE TABLE t(a INTEGER)")
    with pytest.raises(quorlix.UnsupportedError) as refused:
        d.count(f"CREATE VIEW v AS SELECT {chain('a', 10000)} AS x FROM t")
    assert "recursion limit exceeded" in refused.value.native_message
    with pytest.raises(quorlix.UnsupportedError):
        d.count("CREATE VIEW w AS " + " UNION ".join(f"SELECT {i} AS a" for i in range(2000)))
    # Nothing was created; a view of ordinary depth still is.
    with pytest.raises(quorlix.SQLError, match="unknown table: v"):
        d.conn.execute("SELECT x FROM v")
    d.count("INSERT INTO t VALUES (3)")
    d.count(f"CREATE VIEW v AS SELECT {chain('a', 100)} AS x FROM t")
    stream, _ = d.conn.execute("SELECT x FROM v")
    assert decode(stream)[1] == [(300,)]


def test_a_chain_of_1000_with_queries_plans_in_well_under_a_second(db):
    d = db()
    d.count("CREATE TABLE t(a INTEGER)")
    d.count("INSERT INTO t VALUES (1), (2), (3)")
    n = 1000
    sql = ("WITH c0 AS (SELECT a FROM t)" + "".join(f", c{i} AS (SELECT a FROM c{i - 1})" for i in range(1, n))
           + f" SELECT SUM(a) AS s FROM c{n - 1}")
    d.conn.execute(sql)  # warm
    start = time.perf_counter()
    stream, _ = d.conn.execute(sql)
    elapsed = time.perf_counter() - start
    assert decode(stream)[1] == [(6,)]
    assert elapsed < 0.5, elapsed


def fan_out(n):
    return ("WITH c0 AS (SELECT 1 AS a)"
            + "".join(f", c{i} AS (SELECT a FROM c{i - 1} UNION ALL SELECT a FROM c{i - 1})" for i in range(1, n + 1))
            + f" SELECT COUNT(*) AS n FROM c{n}")


FAN_CHILD = r"""
import json, resource, sys, tempfile
import quorlix
n, budget = json.loads(sys.stdin.read())
conn = quorlix.NativeConnection(tempfile.mkdtemp(), 2, budget, budget // 4, 64 << 20, False)
conn.execute("SELECT 1 AS x")
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
sql = ("WITH c0 AS (SELECT 1 AS a)"
       + "".join(f", c{i} AS (SELECT a FROM c{i - 1} UNION ALL SELECT a FROM c{i - 1})" for i in range(1, n + 1))
       + f" SELECT COUNT(*) AS n FROM c{n}")
try:
    conn.execute(sql)
    outcome = "rows"
except quorlix.QuorlError as e:
    outcome = [type(e).__name__, e.native_message]
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
conn.execute("SELECT 1 AS x")
print(json.dumps({"outcome": outcome, "grown": after - before}))
"""


def test_a_with_query_doubling_at_every_step_is_refused_within_its_budget():
    budget = 64 * MIB
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", FAN_CHILD], env=env, input=json.dumps([20, budget]),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    seen = json.loads(done.stdout)
    assert seen["outcome"] == ["ResourceError", "view expansion memory/depth budget exceeded"]
    assert seen["grown"] <= budget + 64 * MIB


def test_with_queries_read_several_times_keep_their_answers(db):
    d = db()
    # 2^8 rows from a plan shared by every reference, counted by hand.
    stream, _ = d.conn.execute(fan_out(8))
    assert decode(stream)[1] == [(256,)]
