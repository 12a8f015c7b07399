"""Grouped aggregates with many groups on the relational road (a session with
a view plans every query there): at one worker the groups are folded and
output range by range on the calling thread; with more workers ranges of the
output are built at once and groups are folded by partitions on helper
threads. Every worker count must give the rows of a reference computed here,
in first-encounter order, as the same byte stream; errors keep their class,
text and the order in which one worker meets them; tight memory gives the
rows or a ResourceError."""

import decimal
import os

import pytest

import quorlix
from arrow_stream import decode
from conftest import MIB, connections_by_workers, memory_sweep, outcome, thread_count

SEED = 4096
DOUBLINGS = 5  # 131,072 rows: 16 row groups of 8192
STRIDE = 3 * SEED  # keys of one copy sit above the keys of the copies before


def seed_row(i):
    x = None if i % 13 == 0 else (i % 1000) - 300
    d = None if i % 89 == 0 else decimal.Decimal((i % 301) * 25 - 700) / 100
    return 3 * i, x, d


def rows():
    """Every row of the table in file order: the seed, then each doubling's
    copy of all rows so far with its keys moved up."""
    out = [seed_row(i) for i in range(SEED)]
    for j in range(DOUBLINGS):
        shift = STRIDE << j
        out += [(k + shift, x, d) for k, x, d in out]
    return out


def sql_value(v):
    return "NULL" if v is None else str(v)


def load(conn, doublings=DOUBLINGS):
    conn.execute("CREATE TABLE t(k INTEGER, x INTEGER, d DECIMAL(12,2), big INTEGER)")
    values = ", ".join(f"({k}, {sql_value(x)}, {sql_value(d)}, {4 << 60})"
                       for k, x, d in (seed_row(i) for i in range(SEED)))
    conn.execute(f"INSERT INTO t VALUES {values}")
    # An INSERT takes at most 100,000 cells: each copy goes in slices of
    # 16,384 rows, by key ranges (keys rise through the file, so the slices
    # keep the file's order).
    span = 3 * 16384
    for j in range(doublings):
        for low in range(0, STRIDE << j, span):
            conn.execute(f"INSERT INTO t SELECT k + {STRIDE << j}, x, d, big FROM t "
                         f"WHERE k >= {low} AND k < {low + span}")
    # With a view in the session every query takes the relational road.
    conn.execute("CREATE VIEW v AS SELECT 1 AS one")


def reference(key_of):
    """(key, COUNT(*), SUM(x)) per group in first-encounter order."""
    order, totals = [], {}
    for row in rows():
        key = key_of(row)
        if key not in totals:
            order.append(key)
            totals[key] = [0, 0, False]
        t = totals[key]
        t[0] += 1
        if row[1] is not None:
            t[1] += row[1]
            t[2] = True
    return [(key, totals[key][0], totals[key][1] if totals[key][2] else None) for key in order]


@pytest.fixture(scope="module")
def loaded(tmp_path_factory):
    with connections_by_workers(tmp_path_factory, "many", load) as get:
        yield get


WORKERS = (1, 2, 4, 8, 16)

REFERENCE_QUERIES = [
    # Every key its own group, rising through the file.
    ("SELECT k, COUNT(*), SUM(x) FROM t GROUP BY k", lambda r: r[0]),
    # Keys that come back from earlier copies, NULL among them.
    ("SELECT CASE WHEN x IS NULL THEN NULL ELSE k % 40009 END AS g, COUNT(*), SUM(x) FROM t GROUP BY g",
     lambda r: None if r[1] is None else r[0] % 40009),
    # Negative keys, falling through the file.
    ("SELECT -k AS g, COUNT(*), SUM(x) FROM t GROUP BY g", lambda r: -r[0]),
]


@pytest.mark.parametrize("sql,key_of", REFERENCE_QUERIES)
def test_every_worker_count_gives_the_reference_rows_byte_for_byte(loaded, sql, key_of):
    expected = reference(key_of)
    streams = set()
    for workers in WORKERS:
        for _ in range(2):
            data, n = loaded(workers).execute(sql)
            streams.add(bytes(data))
            got = decode(data)[1]
            assert n == len(expected)
            assert got == expected, (sql, workers)
    assert len(streams) == 1, sql


# Several keys, one of them numeric: with more workers the groups are
# folded by partitions routed by a hash of that key.
SEVERAL_KEYS = [
    ("SELECT k % 40009 AS g, x, COUNT(*), SUM(x) FROM t GROUP BY g, x", lambda r: (r[0] % 40009, r[1])),
    ("SELECT x, k AS g, COUNT(*), SUM(x) FROM t GROUP BY x, g", lambda r: (r[1], r[0])),
]


@pytest.mark.parametrize("sql,key_of", SEVERAL_KEYS)
def test_several_keys_give_the_reference_rows_at_every_worker_count(loaded, sql, key_of):
    expected = [(*key, count, total) for key, count, total in reference(key_of)]
    streams = set()
    for workers in WORKERS:
        data, n = loaded(workers).execute(sql)
        streams.add(bytes(data))
        assert n == len(expected)
        assert decode(data)[1] == expected, (sql, workers)
    assert len(streams) == 1, sql


def test_group_lists_kept_from_other_queries_give_the_reference_rows(loaded):
    # Group lists outgrowing 64 KiB grow into memory earlier aggregations
    # left (the partitions' lists are kept when their output is dropped), so
    # each query below grows its lists over another query's values: keys of
    # another sign and counts of other groups. The rows must be the
    # reference's every time, at 8 workers and then at one.
    expected = {sql: reference(key_of) for sql, key_of in REFERENCE_QUERIES}
    for workers in (8, 1):
        for _ in range(2):
            for sql, _key_of in REFERENCE_QUERIES:
                data, n = loaded(workers).execute(sql)
                assert n == len(expected[sql])
                assert decode(data)[1] == expected[sql], (sql, workers)


# Shapes beyond the reference: one byte stream (or one error) for every
# worker count.
SHAPES = [
    "SELECT k * 1000003 AS g, COUNT(x), AVG(d), SUM(d) FROM t GROUP BY g",
    "SELECT k / 7 AS g, SUM(d), COUNT(*), AVG(x) FROM t WHERE x > -200 GROUP BY g",
    "SELECT d, COUNT(*), SUM(x) FROM t GROUP BY d",
    "SELECT k + big AS g, COUNT(*) FROM t GROUP BY g",
    "SELECT CAST(k % 30011 AS TEXT) AS g, COUNT(*), SUM(x) FROM t GROUP BY g",
    "SELECT k % 50021 AS g, MIN(x), MAX(d), COUNT(*) FROM t GROUP BY g",
    "SELECT k, COUNT(*), SUM(x) FROM t GROUP BY k ORDER BY 3 DESC, 1 LIMIT 50",
    "SELECT k % 9973 AS g, SUM(x) FROM t GROUP BY g HAVING SUM(x) > 0",
    "SELECT k % 10 AS g, COUNT(*) FROM t WHERE x = 12345 GROUP BY g",
    "SELECT d, k % 7919 AS g, SUM(x), AVG(d) FROM t GROUP BY d, g",
    "SELECT CAST(x AS TEXT) AS s, k % 30011 AS g, COUNT(*), MIN(d), MAX(x) FROM t GROUP BY s, g",
    "SELECT k, x, d, MIN(k), MAX(d) FROM t GROUP BY k, x, d ORDER BY 4 DESC LIMIT 20",
]


@pytest.mark.parametrize("sql", SHAPES)
def test_table_of_shapes_is_the_same_at_every_worker_count(loaded, sql):
    outcomes = {outcome(loaded(workers), sql) for workers in WORKERS}
    assert len(outcomes) == 1, sql
    assert next(iter(outcomes))[0] == "rows", outcomes


ERRORS = [
    ("SELECT k, COUNT(*) FROM t WHERE d / (d - d) > 0 GROUP BY k", "division by zero"),
    # Each of the many groups sums to 4 * 2^60 or more: met when output.
    ("SELECT k % 70001 AS g, SUM(big) FROM t GROUP BY g", "BIGINT overflow"),
]


@pytest.mark.parametrize("sql,message", ERRORS)
def test_errors_keep_their_class_and_text(loaded, sql, message):
    for workers in WORKERS:
        conn = loaded(workers)
        with pytest.raises(quorlix.SQLError) as info:
            conn.execute(sql)
        assert info.value.native_message == message, workers
        assert conn.execute("SELECT COUNT(*) FROM t")[1] == 1


def test_the_first_failing_group_in_output_order_decides_the_message(connect):
    # Two failing groups far apart in the output: a DECIMAL sum beyond 38
    # digits early on, an INTEGER sum beyond 64 bits much later. One worker
    # meets the DECIMAL one first (its range comes first); so must every
    # worker count, though later ranges are built at the same time.
    big_decimal = "9" * 37
    expected = None
    for workers in WORKERS:
        conn = connect(workers=workers, memory_bytes=512 * MIB, catalog_bytes=64 * MIB)
        conn.execute("CREATE TABLE f(k INTEGER, i INTEGER, d DECIMAL(38,0))")
        for part in range(0, 60000, 20000):
            conn.execute("INSERT INTO f VALUES " + ", ".join(
                f"({k}, 1, 1)" for k in range(part, part + 20000)))
        conn.execute(f"INSERT INTO f VALUES (100, 1, {big_decimal}), (100, 1, {big_decimal}), "
                     f"(100, 1, {big_decimal}), (100, 1, {big_decimal}), "
                     f"(100, 1, {big_decimal}), (100, 1, {big_decimal}), "
                     f"(100, 1, {big_decimal}), (100, 1, {big_decimal}), "
                     f"(100, 1, {big_decimal}), (100, 1, {big_decimal}), (100, 1, {big_decimal})")
        conn.execute(f"INSERT INTO f VALUES (55000, {4 << 60}, 1), (55000, {4 << 60}, 1)")
        conn.execute("CREATE VIEW v AS SELECT 1 AS one")
        with pytest.raises(quorlix.SQLError) as info:
            conn.execute("SELECT k, SUM(i), SUM(d) FROM f GROUP BY k")
        if expected is None:
            expected = info.value.native_message
            assert expected == "decimal precision 38 overflow"
        assert info.value.native_message == expected, workers


def test_memory_sweep_gives_the_rows_or_a_resource_error(tmp_path):
    outcomes = memory_sweep(tmp_path, "SELECT k, COUNT(*), SUM(x), AVG(d) FROM t GROUP BY k",
                            (1024, 12, 16, 20, 24, 32, 40, 48, 64),
                            lambda conn: load(conn, doublings=4))  # 65,536 rows: 8 row groups
    assert "rows" in outcomes, outcomes


def test_memory_sweep_of_several_keys_gives_the_rows_or_a_resource_error(tmp_path):
    outcomes = memory_sweep(tmp_path, "SELECT k, x, COUNT(*), SUM(x), MIN(d) FROM t GROUP BY k, x",
                            (1024, 12, 16, 20, 24, 32, 40, 48, 64),
                            lambda conn: load(conn, doublings=4))
    assert "rows" in outcomes, outcomes


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc/self/task to count threads")
def test_no_thread_outlives_its_statement(loaded):
    conn = loaded(16)
    conn.execute("SELECT COUNT(*) FROM t")
    before = thread_count()
    for _ in range(5):
        conn.execute("SELECT k, COUNT(*), SUM(x) FROM t GROUP BY k")
        with pytest.raises(quorlix.SQLError):
            conn.execute("SELECT k % 70001 AS g, SUM(big) FROM t GROUP BY g")
    assert thread_count() == before
