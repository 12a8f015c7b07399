"""Names in ORDER BY, WITH inside correlated subqueries and a scalar
subquery ordered by its own output, held against the peer engine (duckdb)
at 1 and 4 workers; the forms still refused by class and exact message.

- An unquoted ORDER BY name matches an output name in any case, as a column
  reference matches a column (SELECT ID ... ORDER BY ID names the output
  written ID); a quoted one matches exactly, and an unaliased quoted column
  is named by its name (SELECT "id" ... ORDER BY "id").
- A correlated EXISTS, NOT EXISTS or scalar subquery may read CTEs of its
  own WITH.
- A scalar subquery whose ORDER BY names its own output runs (its output is
  renamed inside the plan).
- A bare name that two relations of a comma FROM list share is refused in
  WHERE, even where one of them alone would bind the condition."""

import decimal

import pytest

import quorlix
from arrow_stream import decode
from conftest import MIB

D = decimal.Decimal

SETUP = [
    "CREATE TABLE t(id INTEGER, k INTEGER, s TEXT)",
    "CREATE TABLE u(k INTEGER, w INTEGER)",
    "INSERT INTO t VALUES (1, 10, 'a'), (2, 20, 'b'), (3, 10, NULL), (4, NULL, 'd'), (5, 30, 'a'), (6, 20, 'f')",
    "INSERT INTO u VALUES (10, 1), (10, 5), (20, 7), (40, 2), (NULL, 9), (20, NULL)",
]

# Each query's ORDER BY covers every output, so the rows compare in order.
ORDERED = [
    "SELECT ID FROM t ORDER BY ID",
    "SELECT ID FROM t ORDER BY id DESC",
    "SELECT id FROM t ORDER BY Id DESC",
    "SELECT K, COUNT(*) FROM t GROUP BY K ORDER BY K NULLS FIRST",
    "SELECT DISTINCT K FROM t ORDER BY k DESC NULLS LAST",
    'SELECT "id" FROM t ORDER BY "id" DESC',
    'SELECT ID FROM t ORDER BY "ID"',
    'SELECT "id", K FROM t ORDER BY k NULLS FIRST, "id"',
    "SELECT id AS X FROM t ORDER BY x DESC",
    'SELECT id AS "X" FROM t ORDER BY X',
    'SELECT id AS "X" FROM t ORDER BY "X" DESC',
    "SELECT t.id AS Ident, u.w AS W FROM t JOIN u ON t.k = u.k ORDER BY IDENT, w NULLS FIRST",
    "SELECT T.K, SUM(u.w) AS Total FROM t JOIN u ON t.k = u.k GROUP BY T.K ORDER BY total DESC, 1",
    # A scalar subquery ordered by its own output.
    "SELECT id, (SELECT w FROM u ORDER BY w DESC NULLS LAST LIMIT 1) AS c FROM t ORDER BY id",
    "SELECT id, (SELECT W FROM u WHERE w IS NOT NULL ORDER BY w LIMIT 1) AS c FROM t ORDER BY id",
    "SELECT id, (SELECT w AS z FROM u WHERE w IS NOT NULL ORDER BY Z DESC LIMIT 1) AS c FROM t ORDER BY id",
    "SELECT id FROM t WHERE k = (SELECT k FROM u WHERE k IS NOT NULL ORDER BY k LIMIT 1) ORDER BY id",
]

# Answers compared as bags.
UNORDERED = [
    # WITH inside a correlated subquery: EXISTS, NOT EXISTS, scalar
    # (equality road, COUNT(*) by search), EXISTS as a mark.
    "SELECT id FROM t WHERE EXISTS (WITH x AS (SELECT k FROM u) SELECT 1 FROM x WHERE x.k = t.k)",
    "SELECT id FROM t WHERE NOT EXISTS (WITH x AS (SELECT k FROM u WHERE w > 1) SELECT 1 FROM x WHERE x.k = t.k)",
    "SELECT id, (WITH x AS (SELECT k, w FROM u) SELECT SUM(w) FROM x WHERE x.k = t.k) AS s FROM t",
    "SELECT id, (WITH x AS (SELECT k, w FROM u) SELECT COUNT(*) FROM x WHERE x.k < t.k) AS c FROM t",
    "SELECT id, EXISTS (WITH x AS (SELECT k FROM u) SELECT 1 FROM x WHERE x.k = t.k) AS e FROM t",
    "SELECT id FROM t WHERE id > 4 OR EXISTS (WITH x AS (SELECT k FROM u) SELECT 1 FROM x WHERE x.k = t.k)",
    # A CTE reading another, and one joined to a table inside the subquery.
    "SELECT id FROM t WHERE EXISTS (WITH x AS (SELECT k, w FROM u), y AS (SELECT k FROM x WHERE w < 6) "
    "SELECT 1 FROM y WHERE y.k = t.k)",
    "SELECT id, (WITH x AS (SELECT k FROM u WHERE w IS NOT NULL) SELECT COUNT(*) FROM x JOIN u ON x.k = u.k "
    "WHERE u.k = t.k) AS c FROM t",
    # An outer CTE of the same name is hidden by the subquery's own.
    "WITH x AS (SELECT id AS k FROM t) SELECT id FROM t WHERE EXISTS "
    "(WITH x AS (SELECT k FROM u) SELECT 1 FROM x WHERE x.k = t.k)",
    # The same WITH in an uncorrelated IN subquery (which already ran).
    "SELECT id FROM t WHERE k IN (WITH x AS (SELECT k FROM u) SELECT k FROM x)",
]

REFUSED = [
    # Genuinely ambiguous or unknown names stay refused.
    ("SELECT id, ID FROM t ORDER BY id", quorlix.SQLError, "ORDER BY name must identify one output column"),
    ("SELECT id AS x, k AS X FROM t ORDER BY X", quorlix.SQLError, "ORDER BY name must identify one output column"),
    ("SELECT id FROM t ORDER BY nope", quorlix.SQLError, "ORDER BY name must identify one output column"),
    # A quoted name matches exactly: the alias x is written in lower case.
    ('SELECT id AS x FROM t ORDER BY "X"', quorlix.SQLError, "ORDER BY name must identify one output column"),
    # A qualified output is named by its printed text.
    ("SELECT t.id FROM t ORDER BY id", quorlix.SQLError, "ORDER BY name must identify one output column"),
    ("SELECT id FROM t ORDER BY t.id", quorlix.UnsupportedError, "unsupported: ORDER BY must name an output or ordinal"),
    # A bare name two relations of a FROM list share is ambiguous in WHERE,
    # whichever relation or pair alone would bind the condition.
    ("SELECT t.id FROM t, u WHERE k = 10", quorlix.SQLError, "unknown or ambiguous column: k"),
    ("SELECT t.id FROM t, u WHERE w > 1 AND (k = 10 OR k IS NULL)", quorlix.SQLError,
     "unknown or ambiguous column: k"),
    ("SELECT t.id FROM t, u, u AS v WHERE t.k = w", quorlix.SQLError, "unknown or ambiguous column: w"),
    # A subquery's CTE is not visible outside it.
    ("SELECT id FROM t WHERE EXISTS (WITH x AS (SELECT k FROM u) SELECT 1 FROM x WHERE x.k = t.k) "
     "AND EXISTS (SELECT 1 FROM x WHERE x.k = t.k)", quorlix.SQLError, "unknown table: x"),
]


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
    conn = quorlix.NativeConnection(str(tmp_path_factory.mktemp(f"names{request.param}")), request.param,
                                    256 * MIB, 32 * MIB, 64 * MIB, False)
    for s in SETUP:
        conn.execute(s)
    yield conn
    conn.close()


def rows_of(conn, sql):
    data, _ = conn.execute(sql)
    return [tuple(int(v) if isinstance(v, D) else v for v in r) for r in decode(data)[1]]


@pytest.mark.parametrize("sql", ORDERED)
def test_ordered(ours, peer, sql):
    assert rows_of(ours, sql) == peer.execute(sql).fetchall()


@pytest.mark.parametrize("sql", UNORDERED)
def test_subquery_ctes(ours, peer, sql):
    assert sorted(rows_of(ours, sql), key=repr) == sorted(peer.execute(sql).fetchall(), key=repr)


@pytest.mark.parametrize("sql,cls,message", REFUSED)
def test_refused(ours, sql, cls, message):
    with pytest.raises(cls) as info:
        ours.execute(sql)
    assert info.value.native_message == message


def test_cases_tell_rows_apart(peer):
    # The fixture gives the cases something to get wrong: matches, misses,
    # NULL keys and more than one row per key.
    assert peer.execute(UNORDERED[0]).fetchall() and peer.execute(UNORDERED[1]).fetchall()
    assert sorted(peer.execute(UNORDERED[0]).fetchall()) != sorted(peer.execute("SELECT id FROM t").fetchall())
