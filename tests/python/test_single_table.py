"""Single-table queries as a Python user sees them: result streams decoded
into rows, counts, INSERT ... SELECT, and the errors of the query road."""
import datetime
from decimal import Decimal

import pytest

import quorlix
from arrow_stream import decode


def read_stream(stream):
    fields, rows = decode(stream)
    return [f["name"] for f in fields], [f["type"] for f in fields], rows

S, U, R = quorlix.SQLError, quorlix.UnsupportedError, quorlix.ResourceError


@pytest.fixture
def t(db):
    d = db()
    d.count("CREATE TABLE t(a INT, b TEXT, c DECIMAL(10,2), f REAL, d DATE, ok BOOLEAN)")
    d.count("INSERT INTO t VALUES (1, 'x', 1.50, 0.5, DATE '2020-01-02', true), "
            "(2, 'y', 2.25, -1.5, DATE '1999-12-31', false), (NULL, 'x', NULL, 2.0, NULL, NULL), "
            "(4, NULL, 4.00, NULL, DATE '2020-01-02', true), (2, 'x', -1.00, 3.25, DATE '1970-01-01', false)")
    return d


def rows(d, sql):
    stream, count = d.run(sql)
    names, types, out = read_stream(stream)
    assert count == len(out)
    return out


CASES = [
    ("SELECT a, b FROM t WHERE a >= 2 ORDER BY a, b", [(2, "x"), (2, "y"), (4, None)]),
    ("SELECT COUNT(*), COUNT(a), SUM(a), MIN(b), MAX(c) FROM t", [(5, 4, 9, "x", Decimal("4.00"))]),
    ("SELECT b, SUM(c), AVG(a) FROM t GROUP BY b ORDER BY b",
     [("x", Decimal("0.50"), 1.5), ("y", Decimal("2.25"), 2.0), (None, Decimal("4.00"), 4.0)]),
    ("SELECT a, COUNT(*) FROM t GROUP BY a ORDER BY a DESC NULLS FIRST", [(None, 1), (4, 1), (2, 2), (1, 1)]),
    ("SELECT COUNT(DISTINCT a), COUNT(DISTINCT b) FROM t", [(3, 2)]),
    ("SELECT d, ok FROM t WHERE d > DATE '2000-01-01' ORDER BY 1",
     [(datetime.date(2020, 1, 2), True), (datetime.date(2020, 1, 2), True)]),
    ("SELECT a * 10 + 1, f / 2 FROM t WHERE a = 1", [(11, 0.25)]),
    ("SELECT 1 + 1, 'q'", [(2, "q")]),
    ("SELECT SUM(a) FROM t WHERE a > 100", [(None,)]),
]


@pytest.mark.parametrize("sql,expected", CASES)
def test_query_results(t, sql, expected):
    assert rows(t, sql) == expected


def test_result_names_are_printed_expressions(t):
    names, types, _ = read_stream(t.run("SELECT a+1, \"b\", c AS total FROM t")[0])
    assert names == ["a + 1", "\"b\"", "total"]
    assert types == ["Int64", "Utf8", "Decimal128(38, 2)"]
    names, types, _ = read_stream(t.run("SELECT count(*) FROM t")[0])
    assert (names, types) == (["count(*)"], ["Int64"])


def test_insert_select_copies_rows(t):
    t.count("CREATE TABLE u(a INT, b TEXT)")
    assert t.count("INSERT INTO u SELECT a, b FROM t WHERE a IS NOT NULL") == 4
    assert rows(t, "SELECT a, b FROM u ORDER BY a, b") == [(1, "x"), (2, "x"), (2, "y"), (4, None)]


def test_query_errors_leave_the_connection_usable(t):
    assert rows(t, "SELECT a / 0 FROM t WHERE a = 1") == [(None,)]  # INTEGER / 0 is NULL
    assert t.error("SELECT c / 0 FROM t", S).native_message == "division by zero"
    assert t.error("SELECT zz FROM t").native_message.startswith("unknown")
    e = t.error("SELECT * FROM nowhere", S)
    assert e.native_message == "unknown table: nowhere"
    assert rows(t, "SELECT COUNT(*) FROM t") == [(5,)]


def test_over_budget_query_is_a_resource_error(db):
    d = db(memory_bytes=400 * 1024, catalog_bytes=100 * 1024)
    d.count("CREATE TABLE big(s TEXT)")
    values = ", ".join("('v%06d')" % i for i in range(2000))
    d.count("INSERT INTO big VALUES " + values)
    e = d.error("SELECT s, COUNT(*) FROM big GROUP BY s ORDER BY s", R)
    assert e.native_message.startswith("resource-limit: accounted memory")
    assert rows(d, "SELECT COUNT(*) FROM big") == [(2000,)]


LANE_QUERIES = [
    # DECIMAL sums and counts: each scan lane groups its own batches.
    "SELECT g, h, SUM(d), AVG(d), COUNT(*), COUNT(g) FROM {src} WHERE x % 3 <> 0 GROUP BY g, h ORDER BY g, h",
    # INTEGER sums: rows travel to the aggregation (with helper threads at 4 workers).
    "SELECT h, SUM(x), COUNT(*), AVG(d) FROM {src} GROUP BY h ORDER BY h",
    "SELECT SUM(d), COUNT(x), MIN(g) FROM {src}",
]


def test_scan_lanes_give_the_rows_of_one_worker(connect, tmp_path):
    """A table of several row groups, queried on the single-table road (the
    table) and on the relational road (a view), by one worker and by four."""
    words = ["'alpha'", "'b'", "''", "NULL"]
    def chunk(start):  # one INSERT holds at most 100,000 cells
        return ", ".join(
            "(%s, '%s', %d.%02d, %d)" % (words[(i * 7) % 4], "AN"[i % 3 == 0], (i * 37) % 1000 - 500,
                                         i % 100, (i * 13) % 2001 - 1000)
            for i in range(start, start + 10000))
    results = []
    for workers in (1, 4):
        directory = tmp_path / ("w%d" % workers)
        directory.mkdir()
        conn = connect(workers=workers, directory=directory)
        conn.execute("CREATE TABLE t(g TEXT, h TEXT, d DECIMAL(10,2), x INT)")
        for start in (0, 10000, 20000):
            conn.execute("INSERT INTO t VALUES " + chunk(start))
        conn.execute("CREATE VIEW v AS SELECT * FROM t")
        got = []
        for sql in LANE_QUERIES:
            for src in ("t", "v"):
                stream, _ = conn.execute(sql.format(src=src))
                got.append(read_stream(stream)[2])
        results.append(got)
    assert results[0] == results[1]
    assert results[0][0] == results[0][1]  # both roads agree too


def test_order_by_takes_both_zeros_as_one_value(connect, tmp_path):
    """-0.0 and 0.0 are one value to ORDER BY (as to equality, GROUP BY and
    DISTINCT): the next key orders them, and each row keeps its own zero.
    On the table and through a view, whole and with LIMIT, at 1 and 4 workers;
    the answer is Python's sort, in which the two zeros compare equal."""
    import math
    n = 20000
    values = [(k, [-1.0, 1.0, -0.0, 0.0, 2.5][(k * 7919) % 5]) for k in range(n)]
    zeros = [(k, 0 * r) for k, r in values]  # 0 * -1.0 is -0.0

    def same(got, want):
        return len(got) == len(want) and all(
            g == w and all(math.copysign(1, x) == math.copysign(1, y) for x, y in zip(g, w) if isinstance(x, float))
            for g, w in zip(got, want))

    cases = [
        ("SELECT (0 * r) AS z, k FROM {src} ORDER BY 1, 2",
         sorted(((z, k) for k, z in zeros), key=lambda x: (x[0], x[1]))),
        ("SELECT r, k FROM {src} ORDER BY r DESC, k DESC",
         sorted(((r, k) for k, r in values), key=lambda x: (-x[0], -x[1]))),
        ("SELECT r, k FROM {src} WHERE r = 0 ORDER BY r, k DESC LIMIT 7",
         sorted(((r, k) for k, r in values if r == 0), key=lambda x: (x[0], -x[1]))[:7]),
        ("SELECT (0 * r) AS z, k FROM {src} ORDER BY z DESC, k LIMIT 9",
         sorted(((z, k) for k, z in zeros), key=lambda x: (-x[0], x[1]))[:9]),
    ]
    for workers in (1, 4):
        directory = tmp_path / ("w%d" % workers)
        directory.mkdir()
        conn = connect(workers=workers, directory=directory)
        conn.execute("CREATE TABLE z(k INTEGER, r REAL)")
        conn.execute("INSERT INTO z VALUES " + ", ".join("(%d, %r)" % (k, r) for k, r in values))
        conn.execute("CREATE VIEW v AS SELECT * FROM z")
        for sql, want in cases:
            for src in ("z", "v"):
                stream, _ = conn.execute(sql.format(src=src))
                got = [tuple(r) for r in read_stream(stream)[2]]
                assert same(got, want), (workers, sql, src, got[:5], want[:5])
