"""IN subqueries inside a correlated subquery's WHERE whose operand names the
outer query's columns: under EXISTS and NOT EXISTS in WHERE, EXISTS in the
SELECT list, and correlated COUNT(*) and equality-correlated scalars, with IN
and NOT IN, NULL operands and NULL or no values in the list, held against the
peer engine (duckdb from the package index) at 1 and 4 workers. The forms
still refused are checked by class and exact message. Skips when duckdb is
absent."""

import decimal

import pytest

import quorlix
from arrow_stream import decode
from conftest import MIB

D = decimal.Decimal


def t_rows():
    # k: small keys with NULLs; v: another key; d: k as a DECIMAL.
    rows = []
    for i in range(240):
        k = None if i % 11 == 0 else i % 9
        v = None if i % 7 == 0 else (i * 5) % 13
        d = None if k is None else D(k * 100 + (50 if i % 3 == 0 else 0)).scaleb(-2)
        rows.append((i, k, v, d))
    return rows


def u_rows():
    rows = []
    for i in range(160):
        e = None if i % 13 == 0 else (i * 3) % 11
        f = None if i % 5 == 0 else (i * 7) % 13
        g = i % 4
        rows.append((e, f, g))
    return rows


def values_sql(rows):
    return ", ".join("(" + ", ".join("NULL" if v is None else str(v) for v in r) + ")" for r in rows)


SETUP = [
    "CREATE TABLE t(id INTEGER, k INTEGER, v INTEGER, d DECIMAL(10,2))",
    "CREATE TABLE u(e INTEGER, f INTEGER, g INTEGER)",
    "INSERT INTO t VALUES " + values_sql(t_rows()),
    "INSERT INTO u VALUES " + values_sql(u_rows()),
]

# The lists the IN subqueries read: with a NULL (g = 0 holds e NULL at
# i = 0), without one, and empty.
WITH_NULL = "SELECT c.e FROM u c WHERE c.g = 0"
NO_NULL = "SELECT c.e FROM u c WHERE c.e IS NOT NULL AND c.e < 6"
EMPTY = "SELECT c.e FROM u c WHERE c.e > 100"

CASES = [
    # The reported shape and its neighbours in WHERE (semi and anti joins).
    f"SELECT a.id FROM t a WHERE EXISTS (SELECT 1 FROM u b WHERE a.k IN ({NO_NULL}))",
    f"SELECT a.id FROM t a WHERE EXISTS (SELECT 1 FROM u b WHERE b.f = a.v AND a.k IN ({WITH_NULL}))",
    f"SELECT a.id FROM t a WHERE EXISTS (SELECT 1 FROM u b WHERE b.f = a.v AND a.k NOT IN ({WITH_NULL}))",
    f"SELECT a.id FROM t a WHERE EXISTS (SELECT 1 FROM u b WHERE b.f = a.v AND a.k NOT IN ({NO_NULL}))",
    f"SELECT a.id FROM t a WHERE EXISTS (SELECT 1 FROM u b WHERE b.e = a.v AND a.k NOT IN ({EMPTY}))",
    f"SELECT a.id FROM t a WHERE NOT EXISTS (SELECT 1 FROM u b WHERE b.f = a.v AND a.k IN ({NO_NULL}))",
    f"SELECT a.id FROM t a WHERE NOT EXISTS (SELECT 1 FROM u b WHERE b.f = a.v AND a.k NOT IN ({WITH_NULL}))",
    f"SELECT a.id FROM t a WHERE NOT EXISTS (SELECT 1 FROM u b WHERE b.e < a.v AND a.k + a.v NOT IN ({NO_NULL}))",
    # Three-valued logic around the mark: under NOT, OR and a comparison.
    f"SELECT a.id FROM t a WHERE EXISTS (SELECT 1 FROM u b WHERE b.e = a.v AND NOT (a.k IN ({WITH_NULL})))",
    f"SELECT a.id FROM t a WHERE EXISTS (SELECT 1 FROM u b WHERE a.k IN ({WITH_NULL}) OR b.f = a.v)",
    f"SELECT a.id FROM t a WHERE NOT EXISTS (SELECT 1 FROM u b WHERE (a.k NOT IN ({NO_NULL})) = (b.g = 1))",
    # A DECIMAL operand against an INTEGER list (the typed mark).
    f"SELECT a.id FROM t a WHERE EXISTS (SELECT 1 FROM u b WHERE b.f = a.v AND a.d IN ({NO_NULL}))",
    # EXISTS in the SELECT list (a correlated mark).
    f"SELECT a.id, EXISTS (SELECT 1 FROM u b WHERE b.e = a.v AND a.k NOT IN ({WITH_NULL})) AS x FROM t a",
    f"SELECT a.id, NOT EXISTS (SELECT 1 FROM u b WHERE b.e < a.k AND a.v IN ({NO_NULL})) AS x FROM t a",
    # Correlated scalars: COUNT(*) by any predicate, and an equality road.
    f"SELECT a.id, (SELECT COUNT(*) FROM u b WHERE b.e < a.v AND a.k IN ({WITH_NULL})) AS x FROM t a",
    f"SELECT a.id, (SELECT COUNT(*) FROM u b WHERE b.f > a.k AND a.v NOT IN ({NO_NULL})) AS x FROM t a",
    f"SELECT a.id FROM t a WHERE (SELECT COUNT(*) FROM u b WHERE b.e <= a.k AND a.v IN ({NO_NULL})) > 20",
    f"SELECT a.id, (SELECT SUM(b.f) FROM u b WHERE (a.k IN ({NO_NULL})) = (b.g = 2)) AS x FROM t a",
    # A positive IN conjunct whose operand names outer and inner columns; the
    # lists hold repeated values, which must not count twice.
    f"SELECT a.id FROM t a WHERE EXISTS (SELECT 1 FROM u b WHERE a.k + b.e IN ({WITH_NULL}))",
    f"SELECT a.id FROM t a WHERE EXISTS (SELECT 1 FROM u b WHERE b.g = 1 AND a.k - b.e IN ({NO_NULL}))",
    f"SELECT a.id FROM t a WHERE NOT EXISTS (SELECT 1 FROM u b WHERE b.f < a.v AND (a.k * b.g IN ({NO_NULL})))",
    f"SELECT a.id FROM t a WHERE EXISTS (SELECT 1 FROM u b WHERE a.d + b.e IN ({NO_NULL}))",
    f"SELECT a.id FROM t a WHERE EXISTS (SELECT 1 FROM u b WHERE b.f = a.v AND a.k + b.g IN ({WITH_NULL}) "
    f"AND a.v IN ({NO_NULL}))",
    f"SELECT a.id, EXISTS (SELECT 1 FROM u b WHERE b.g = 2 AND a.k + b.e IN ({NO_NULL})) AS x FROM t a",
    f"SELECT a.id, (SELECT COUNT(*) FROM u b WHERE b.e < a.k AND a.v + b.g IN ({WITH_NULL})) AS x FROM t a",
    f"SELECT a.id, (SELECT COUNT(*) FROM u b WHERE a.k + b.e IN ({WITH_NULL} UNION ALL {WITH_NULL})) AS x "
    "FROM t a",
]

REFUSED = [
    # An operand over outer and inner columns, except in a positive IN that
    # is a conjunct of its own.
    ("SELECT a.id FROM t a WHERE EXISTS (SELECT 1 FROM u b WHERE a.k + b.e NOT IN (SELECT c.e FROM u c))",
     quorlix.UnsupportedError, "unsupported: expression a.k + b.e NOT IN (SELECT c.e FROM u AS c)"),
    ("SELECT a.id FROM t a WHERE EXISTS (SELECT 1 FROM u b WHERE a.k + b.e IN (SELECT c.e FROM u c) OR b.f = 1)",
     quorlix.UnsupportedError, "unsupported: expression a.k + b.e IN (SELECT c.e FROM u AS c)"),
    ("SELECT a.id FROM t a WHERE EXISTS (SELECT 1 FROM u b WHERE "
     "CAST(a.k + b.e AS REAL) IN (SELECT CAST(c.e AS REAL) FROM u c))",
     quorlix.UnsupportedError,
     "unsupported: expression CAST(a.k + b.e AS REAL) IN (SELECT CAST(c.e AS REAL) FROM u AS c)"),
    # An outer column inside the IN subquery itself (two levels up).
    ("SELECT a.id FROM t a WHERE EXISTS (SELECT 1 FROM u b WHERE b.f = a.v AND "
     "b.e IN (SELECT c.e FROM u c WHERE c.f = a.k))",
     quorlix.SQLError, "unknown or ambiguous column: a.k"),
]


def canonical(rows):
    return sorted((tuple(D(str(v)) if isinstance(v, D) else v for v in r) for r in rows), key=repr)


@pytest.fixture(scope="module")
def peer():
    duckdb = pytest.importorskip("duckdb", reason="duckdb is not installed (run scripts/setup.sh)")
    con = duckdb.connect()
    for s in SETUP:
        con.execute(s)
    yield con
    con.close()


@pytest.fixture(scope="module", params=[1, 4])
def ours(request, tmp_path_factory):
    conn = quorlix.NativeConnection(str(tmp_path_factory.mktemp(f"cin{request.param}")), request.param,
                                    256 * MIB, 32 * MIB, 64 * MIB, False)
    for s in SETUP:
        conn.execute(s)
    yield conn
    conn.close()


@pytest.mark.parametrize("sql", CASES)
def test_outer_operand_in(ours, peer, sql):
    data, n = ours.execute(sql)
    got = canonical(decode(data)[1])
    want = canonical(peer.execute(sql).fetchall())
    assert n == len(got)
    assert got == want, sql


def test_cases_tell_rows_apart(peer):
    # A case whose answer is every row or none would not show a wrong mark,
    # except where a NULL in the list makes the negated test never true.
    for sql in CASES:
        if f"NOT IN ({WITH_NULL})" in sql or f"NOT (a.k IN ({WITH_NULL}))" in sql:
            continue
        rows = peer.execute(sql).fetchall()
        if " AS x " not in sql:
            assert 0 < len(rows) < len(t_rows()), sql
        else:
            assert len({r[1] for r in rows}) > 1, sql


@pytest.mark.parametrize("sql,cls,message", REFUSED)
def test_refused(ours, sql, cls, message):
    with pytest.raises(cls) as e:
        ours.execute(sql)
    assert e.value.native_message == message
