"""Grouped aggregates over a table of many row groups, as Python sees them at
every worker count: the pipelined road (8192-row row groups, many workers)
gives the same rows in the same first-encounter order as a single worker and
as a reference computed here, byte for byte; data errors keep their class and
text; tight memory gives the rows or a ResourceError; no thread outlives its
statement."""

import decimal
import os

import pytest

import quorlix
from arrow_stream import decode
from conftest import connections_by_workers, memory_sweep, outcome, thread_count

SEED = 4096
DOUBLINGS = 6  # 4096 * 64 = 262,144 rows: 32 row groups of 8192


def seed_row(i):
    k = None if i % 97 == 0 else (i * 7919) % 1500
    dec = None if i % 89 == 0 else decimal.Decimal((i % 301) * 25 - 700) / 100
    s = None if i % 101 == 0 else f"key-{(i * 31) % 700}"
    x = None if i % 13 == 0 else (i % 1000) - 300
    return k, dec, s, x


def sql_value(v):
    if v is None:
        return "NULL"
    if isinstance(v, str):
        return f"'{v}'"
    return str(v)


SEED_VALUES = ", ".join("(" + ", ".join(sql_value(v) for v in seed_row(i)) + f", {4 << 60})"
                        for i in range(SEED))


def load(conn, doublings=DOUBLINGS):
    """The seed rows, repeated 2^doublings times (an INSERT takes at most
    100,000 cells, so one seed's worth at a time)."""
    conn.execute("CREATE TABLE t(k INTEGER, d DECIMAL(10,2), s TEXT, x INTEGER, big INTEGER)")
    for _ in range(1 << doublings):
        conn.execute(f"INSERT INTO t VALUES {SEED_VALUES}")


def reference(key_of):
    """(key, COUNT(*), SUM(x), AVG(x)) per group in first-encounter order: the
    doubled table repeats the seed rows, so every figure is 64 times the seed's."""
    order, totals = [], {}
    for i in range(SEED):
        row = seed_row(i)
        key = key_of(row)
        if key not in totals:
            order.append(key)
            totals[key] = [0, 0, 0]
        t = totals[key]
        t[0] += 1
        if row[3] is not None:
            t[1] += 1
            t[2] += row[3]
    m = 1 << DOUBLINGS
    out = []
    for key in order:
        n, counted, s = totals[key]
        out.append((key, n * m, s * m if counted else None, (s / counted) if counted else None))
    return out


QUERIES = [
    ("SELECT k, COUNT(*), SUM(x), AVG(x) FROM t GROUP BY k", lambda r: r[0]),
    ("SELECT d, COUNT(*), SUM(x), AVG(x) FROM t GROUP BY d", lambda r: r[1]),
    ("SELECT s, COUNT(*), SUM(x), AVG(x) FROM t GROUP BY s", lambda r: r[2]),
]


@pytest.fixture(scope="module")
def loaded(tmp_path_factory):
    with connections_by_workers(tmp_path_factory, "pipeline", load) as get:
        yield get


def test_every_worker_count_gives_the_reference_rows_byte_for_byte(loaded):
    for sql, key_of in QUERIES:
        expected = reference(key_of)
        streams = set()
        for workers in (1, 2, 4, 8, 16, 64):
            conn = loaded(workers)
            for _ in range(2):
                data, n = conn.execute(sql)
                streams.add(bytes(data))
                _, rows = decode(data)
                assert n == len(expected)
                assert [r[0] for r in rows] == [e[0] for e in expected], (sql, workers)
                assert [(r[1], r[2]) for r in rows] == [(e[1], e[2]) for e in expected], (sql, workers)
                for r, e in zip(rows, expected):
                    assert (r[3] is None) == (e[3] is None)
                    if e[3] is not None:
                        assert r[3] == pytest.approx(e[3], rel=1e-12)
        assert len(streams) == 1, sql


# Shapes beyond the reference queries: the same byte stream on the baseline
# road (one worker) and the pipelined road, or the same error.
SHAPES = [
    "SELECT x, COUNT(*), SUM(k), AVG(k) FROM t GROUP BY x",
    "SELECT k, COUNT(*), SUM(d), AVG(d) FROM t WHERE x > 0 GROUP BY k",
    "SELECT s, k, COUNT(*), SUM(x) FROM t GROUP BY s, k",
    "SELECT -k, COUNT(x), AVG(big) FROM t GROUP BY -k",
    "SELECT d, s, SUM(d), COUNT(*) FROM t WHERE k < 100 GROUP BY d, s",
    "SELECT k, SUM(big) FROM t GROUP BY k",
    # Numeric keys reach their owners by blocks of consecutive values and
    # dense ones are found through windows: keys on both sides of zero, all
    # in one owner's blocks, near 2^62, and scattered.
    "SELECT k - 750, COUNT(*), SUM(x), AVG(x) FROM t GROUP BY k - 750",
    "SELECT k * 32768, COUNT(*), SUM(d) FROM t GROUP BY k * 32768",
    "SELECT big + k, COUNT(*), SUM(x) FROM t GROUP BY big + k",
    "SELECT k * 1000003, COUNT(x), AVG(d) FROM t WHERE x > -200 GROUP BY k * 1000003",
]


@pytest.mark.parametrize("sql", SHAPES)
def test_table_of_shapes_is_the_same_on_both_roads(loaded, sql):
    outcomes = {outcome(loaded(workers), sql) for workers in (1, 2, 8)}
    assert len(outcomes) == 1, sql


def test_data_errors_keep_their_class_and_text(loaded):
    for workers in (1, 2, 4, 8, 16, 64):
        conn = loaded(workers)
        with pytest.raises(quorlix.SQLError) as info:
            conn.execute("SELECT k, COUNT(*) FROM t WHERE d / (d - d) > 0 GROUP BY k")
        assert info.value.native_message == "division by zero"
        with pytest.raises(quorlix.SQLError) as info:
            conn.execute("SELECT k, SUM(big) FROM t GROUP BY k")
        assert info.value.native_message == "BIGINT overflow"
        # The connection goes on working.
        assert conn.execute("SELECT COUNT(*) FROM t")[1] == 1


def test_memory_sweep_gives_the_rows_or_a_resource_error(tmp_path):
    # 131,072 rows: 16 row groups, enough for 8 producers.
    outcomes = memory_sweep(tmp_path, "SELECT s, k, COUNT(*), SUM(x) FROM t GROUP BY s, k",
                            (1024, 16, 24, 32, 40, 48, 56, 64), lambda conn: load(conn, doublings=5))
    assert outcomes


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc/self/task to count threads")
def test_no_thread_outlives_its_statement(loaded):
    conn = loaded(16)  # 16 producers over 32 row groups: the pipelined road
    before = thread_count()
    first = None
    for _ in range(30):
        data, _ = conn.execute("SELECT s, COUNT(*), SUM(x) FROM t GROUP BY s")
        if first is None:
            first = bytes(data)
        assert bytes(data) == first
    assert thread_count() == before
    assert conn.execute("SELECT COUNT(*) FROM t")[1] == 1
