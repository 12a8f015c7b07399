"""Subqueries from Python: IN / NOT IN with SQL's three-valued NULL rules,
EXISTS / NOT EXISTS, scalar subqueries (uncorrelated, correlated by
equalities, correlated COUNT(*) by any predicate) in the SELECT list, WHERE
and HAVING, and the refusals with their exact messages and hints.

Every expected answer is computed here in Python from the same rows the
tables hold (IN as an OR of equality comparisons, EXISTS and the correlated
aggregates as nested loops), never read back from the engine."""

import decimal

import pytest

import quorlix
from arrow_stream import decode

D = decimal.Decimal
U, S = quorlix.UnsupportedError, quorlix.SQLError

# The outer table o(id, k, k2, v) and the inner table i(k, k2, w).
O_ROWS = [(1, 1, 10, 5), (2, 2, 20, 7), (3, 3, 30, None), (4, None, 40, 1), (5, 2, 21, 9)]
I_ROWS = [(1, 10, 4), (1, 11, 6), (2, 20, None), (2, 20, 3), (3, 99, 8), (None, 40, 2)]


def query(d, sql):
    stream, count = d.run(sql)
    _, rows = decode(stream)
    assert count == len(rows)
    return rows


def values_sql(rows):
    return ", ".join("(" + ", ".join("NULL" if v is None else repr(v) for v in r) + ")" for r in rows)


@pytest.fixture
def sdb(db):
    d = db()
    d.count("CREATE TABLE o(id INTEGER, k INTEGER, k2 INTEGER, v INTEGER)")
    d.count("CREATE TABLE i(k INTEGER, k2 INTEGER, w INTEGER)")
    d.count("INSERT INTO o VALUES " + values_sql(O_ROWS))
    d.count("INSERT INTO i VALUES " + values_sql(I_ROWS))
    return d


# ---- IN / NOT IN -------------------------------------------------------------

def sql_in(x, values, negated):
    """x IN (values) as (x = v1) OR (x = v2) ...; FALSE for no values."""
    result = False
    for v in values:
        eq = None if x is None or v is None else x == v
        if eq is True:
            result = True
        elif eq is None and result is False:
            result = None
    if negated and result is not None:
        return not result
    return result


LEFT = [(1, 1), (2, None), (3, 3)]
VALUE_SETS = {0: [], 1: [2, None], 2: [1, None], 3: [None], 4: [1, 2], 5: [3, 3, 1]}


@pytest.fixture
def truth(db):
    d = db()
    d.count("CREATE TABLE l(id INTEGER, x INTEGER)")
    d.count("CREATE TABLE vals(g INTEGER, y INTEGER)")
    d.count("INSERT INTO l VALUES " + values_sql(LEFT))
    rows = [(g, y) for g, ys in VALUE_SETS.items() for y in ys]
    d.count("INSERT INTO vals VALUES " + values_sql(rows))
    return d


@pytest.mark.parametrize("group", sorted(VALUE_SETS))
def test_in_truth_table(truth, group):
    rows = query(truth, f"SELECT id, x IN (SELECT y FROM vals WHERE g = {group}) AS m, "
                        f"x NOT IN (SELECT y FROM vals WHERE g = {group}) AS n FROM l ORDER BY id")
    values = VALUE_SETS[group]
    assert rows == [(i, sql_in(x, values, False), sql_in(x, values, True)) for i, x in LEFT]
    # As WHERE conditions: a row stays only where the mark is TRUE.
    for negated in (False, True):
        op = "NOT IN" if negated else "IN"
        kept = query(truth, f"SELECT id FROM l WHERE x {op} (SELECT y FROM vals WHERE g = {group}) ORDER BY id")
        assert kept == [(i,) for i, x in LEFT if sql_in(x, values, negated) is True], (group, op)


TYPED = [
    # (left type, left values, right type, right values)
    ("INTEGER", [15, 2, None, 7], "INTEGER", [15, 7, None]),
    ("INTEGER", [15, 2, None], "DECIMAL(10,1)", [D("1.5"), D("15.0")]),
    ("DECIMAL(10,2)", [D("1.50"), D("1.55"), None], "DECIMAL(10,1)", [D("1.5"), D("2.0")]),
    ("DECIMAL(10,2)", [D("1.50"), D("2.25")], "DECIMAL(10,2)", [D("1.50")]),
    ("TEXT", ["a", "b", None, "\u00e9"], "TEXT", ["b", "\u00e9", "c"]),
    ("DATE", ["2024-02-29", "1970-01-01", None], "DATE", ["2024-02-29"]),
    ("REAL", [0.5, -0.0, 2.0, None], "REAL", [0.0, 0.5, None]),
    ("REAL", [0.25, 0.1], "DECIMAL(10,2)", [D("0.25")]),
    ("DECIMAL(10,1)", [D("0.1"), D("0.2")], "REAL", [0.1]),
]


def literal(type_name, v):
    if v is None:
        return "NULL"
    if type_name == "DATE":
        return f"DATE '{v}'"
    if type_name == "TEXT":
        return "'" + v + "'"
    return str(v)


def python_value(type_name, v):
    import datetime
    if v is None or type_name != "DATE":
        return v
    return datetime.date.fromisoformat(v)


@pytest.mark.parametrize("left_type,left,right_type,right", TYPED)
def test_in_over_types(db, left_type, left, right_type, right):
    d = db()
    d.count(f"CREATE TABLE a(id INTEGER, x {left_type})")
    d.count(f"CREATE TABLE b(y {right_type})")
    d.count("INSERT INTO a VALUES " + ", ".join(f"({n}, {literal(left_type, v)})" for n, v in enumerate(left)))
    d.count("INSERT INTO b VALUES " + ", ".join(f"({literal(right_type, v)})" for v in right))

    def as_number(v):
        return float(v) if isinstance(v, (float, D)) and ("REAL" in (left_type, right_type)) else v

    lv = [as_number(v) for v in left]
    rv = [as_number(v) for v in right]
    rows = query(d, "SELECT id, x IN (SELECT y FROM b), x NOT IN (SELECT y FROM b) FROM a ORDER BY id")
    assert rows == [(n, sql_in(x, rv, False), sql_in(x, rv, True)) for n, x in enumerate(lv)]
    kept = query(d, "SELECT id, x FROM a WHERE x IN (SELECT y FROM b) ORDER BY id")
    assert kept == [(n, python_value(left_type, left[n])) for n, x in enumerate(lv) if sql_in(x, rv, False)]


# ---- EXISTS ------------------------------------------------------------------

def exists_reference(predicate):
    return [o[0] for o in O_ROWS if any(predicate(o, i) for i in I_ROWS)]


def eq(a, b):
    return a is not None and b is not None and a == b


EXISTS_CASES = [
    ("i.k = o.k", lambda o, i: eq(i[0], o[1])),
    ("i.k = o.k AND i.k2 = o.k2", lambda o, i: eq(i[0], o[1]) and eq(i[1], o[2])),
    ("i.k = o.k AND i.w > 5", lambda o, i: eq(i[0], o[1]) and i[2] is not None and i[2] > 5),
    ("i.k2 > o.k2", lambda o, i: i[1] is not None and i[1] > o[2]),
    ("i.k = o.k AND i.w < o.v", lambda o, i: eq(i[0], o[1]) and None not in (i[2], o[3]) and i[2] < o[3]),
]


@pytest.mark.parametrize("condition,predicate", EXISTS_CASES)
def test_exists_and_not_exists(sdb, condition, predicate):
    found = exists_reference(predicate)
    everyone = [o[0] for o in O_ROWS]
    rows = query(sdb, f"SELECT id FROM o WHERE EXISTS (SELECT * FROM i WHERE {condition}) ORDER BY id")
    assert rows == [(n,) for n in found]
    rows = query(sdb, f"SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM i WHERE {condition}) ORDER BY id")
    assert rows == [(n,) for n in everyone if n not in found]
    # In the SELECT list the answer is a mark per outer row.
    rows = query(sdb, f"SELECT id, EXISTS (SELECT i.w FROM i WHERE {condition}), "
                      f"NOT EXISTS (SELECT i.k FROM i WHERE {condition}) FROM o ORDER BY id")
    assert rows == [(n, n in found, n not in found) for n in everyone]


def test_uncorrelated_exists(sdb):
    assert query(sdb, "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.w > 7) ORDER BY id") == \
        [(o[0],) for o in O_ROWS]
    assert query(sdb, "SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM i WHERE i.w > 100)") == \
        [(o[0],) for o in O_ROWS]
    assert query(sdb, "SELECT COUNT(*) FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.w > 100)") == [(0,)]


# ---- scalar subqueries -------------------------------------------------------

def test_scalar_rows(sdb):
    assert query(sdb, "SELECT id, (SELECT w FROM i WHERE i.k2 = 99) FROM o WHERE id < 3 ORDER BY id") == \
        [(1, 8), (2, 8)]
    assert query(sdb, "SELECT id, (SELECT w FROM i WHERE i.k2 = 12345) FROM o WHERE id < 3 ORDER BY id") == \
        [(1, None), (2, None)]
    e = sdb.error("SELECT id, (SELECT w FROM i WHERE i.k = 1) FROM o", S)
    assert e.native_message == "scalar subquery returned multiple rows"
    # A scalar subquery in WHERE, against the largest w computed here.
    top = max(r[2] for r in I_ROWS if r[2] is not None)
    rows = query(sdb, "SELECT id FROM o WHERE v * 2 > (SELECT MAX(w) FROM i) ORDER BY id")
    assert rows == [(o[0],) for o in O_ROWS if o[3] is not None and o[3] * 2 > top]


def correlated(agg, predicate):
    out = []
    for o in O_ROWS:
        ws = [i[2] for i in I_ROWS if predicate(o, i)]
        if agg == "count":
            out.append((o[0], len(ws)))
        else:
            present = [w for w in ws if w is not None]
            out.append((o[0], sum(present) if present else None))
    return out


@pytest.mark.parametrize("condition,predicate", [
    ("i.k = o.k", lambda o, i: eq(i[0], o[1])),
    ("i.k = o.k AND i.k2 = o.k2", lambda o, i: eq(i[0], o[1]) and eq(i[1], o[2])),
    ("o.k = i.k AND i.w > 3", lambda o, i: eq(i[0], o[1]) and i[2] is not None and i[2] > 3),
])
def test_correlated_by_equality(sdb, condition, predicate):
    assert query(sdb, f"SELECT id, (SELECT COUNT(*) FROM i WHERE {condition}) FROM o ORDER BY id") == \
        correlated("count", predicate)
    assert query(sdb, f"SELECT id, (SELECT SUM(w) FROM i WHERE {condition}) FROM o ORDER BY id") == \
        correlated("sum", predicate)


def test_correlated_count_by_any_predicate(sdb):
    predicate = lambda o, i: i[1] is not None and i[1] < o[2]  # noqa: E731
    assert query(sdb, "SELECT id, (SELECT COUNT(*) FROM i WHERE i.k2 < o.k2) FROM o ORDER BY id") == \
        correlated("count", predicate)
    rows = query(sdb, "SELECT id FROM o WHERE (SELECT COUNT(*) FROM i WHERE i.k2 < o.k2) > 2 ORDER BY id")
    assert rows == [(n,) for n, c in correlated("count", predicate) if c > 2]


def test_having_and_select_list_together(sdb):
    # Groups of o by k whose size exceeds the number of i rows with k = 1.
    ones = sum(1 for r in I_ROWS if r[0] == 1)
    groups = {}
    for o in O_ROWS:
        groups[o[1]] = groups.get(o[1], 0) + 1
    rows = query(sdb, "SELECT k, COUNT(*) AS n FROM o GROUP BY k "
                      "HAVING COUNT(*) >= (SELECT COUNT(*) FROM i WHERE i.k = 1) ORDER BY k")
    assert rows == sorted(((k, n) for k, n in groups.items() if n >= ones), key=lambda r: (r[0] is None, r[0] or 0))
    rows = query(sdb, "SELECT id, v + (SELECT MIN(w) FROM i) AS shifted FROM o WHERE id IN (SELECT k FROM i) "
                      "ORDER BY id")
    low = min(r[2] for r in I_ROWS if r[2] is not None)
    keys = {r[0] for r in I_ROWS}
    assert rows == [(o[0], None if o[3] is None else o[3] + low) for o in O_ROWS if o[0] in keys]


# ---- refusals ----------------------------------------------------------------

REFUSALS = [
    ("SELECT id FROM o WHERE k IN (SELECT r FROM f)", U, "unsupported: mixed Int/Float IN subquery comparison",
     True),
    ("SELECT id FROM o WHERE k IN (SELECT k, w FROM i)", S, "semantic: IN subquery must return exactly one column",
     False),
    ("SELECT id FROM o WHERE k IN (SELECT 'a' FROM i)", U,
     "unsupported: IN subquery comparison requires compatible types", False),
    ("SELECT CASE WHEN EXISTS (SELECT 1 FROM i WHERE i.k = o.k) THEN 1 ELSE 0 END FROM o", U,
     "unsupported: conditional EXISTS requires masked subquery evaluation", False),
    ("SELECT COALESCE((SELECT COUNT(*) FROM i WHERE i.k2 > o.k2), 0) FROM o", U,
     "unsupported: conditional correlated COUNT requires masked subquery evaluation", False),
    ("SELECT (SELECT w FROM i WHERE i.k = o.k) FROM o", U, "unsupported: correlated scalar requires aggregate",
     False),
    ("SELECT (SELECT SUM(w) FROM i WHERE i.k = o.k LIMIT 1) FROM o", U, "unsupported: correlated scalar modifiers",
     False),
    ("SELECT (SELECT SUM(w) FROM i WHERE i.k2 < o.k2) FROM o", U,
     "unsupported: non-equality correlated scalar requires COUNT(*)", False),
    # The mark carries the bare count, so arithmetic around it is refused.
    ("SELECT (SELECT COUNT(*) + 1 FROM i WHERE i.k2 < o.k2) FROM o", U, "unsupported: scalar argument", False),
    ("SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.k = o.k LIMIT 1)", U,
     "unsupported: correlated EXISTS with LIMIT", False),
    ("SELECT id FROM o WHERE EXISTS (SELECT COUNT(*) FROM i WHERE i.k = o.k)", U,
     "unsupported: EXISTS aggregate projection", False),
    ("SELECT id FROM o WHERE EXISTS (SELECT k FROM i GROUP BY k)", U, "unsupported: EXISTS aggregation", False),
    ("SELECT id FROM o WHERE EXISTS (SELECT 1 UNION SELECT 2)", U, "unsupported: subquery set operation", False),
    ("SELECT (SELECT k, w FROM i) FROM o", S, "scalar subquery requires one column", False),
    ("SELECT (SELECT * FROM f) FROM o", U, "unsupported: scalar wildcard", False),
    ("SELECT EXISTS (SELECT 1 FROM i WHERE i.k = o.k ORDER BY 1) FROM o", U,
     "unsupported: correlated marker ORDER BY/LIMIT", False),
    ("SELECT EXISTS (SELECT i.nosuch FROM i WHERE i.k = o.k) FROM o", S, "unknown local column: i.nosuch", False),
    ("SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.k = o.nosuch)", S,
     "unknown or ambiguous column: o.nosuch", False),
]


@pytest.mark.parametrize("sql,cls,message,hinted", REFUSALS)
def test_refusals(sdb, sql, cls, message, hinted):
    sdb.count("CREATE TABLE f(r REAL)")
    e = sdb.error(sql, cls)
    assert e.native_message == message
    if hinted:
        assert e.hint.startswith("Choose the same explicit type for the left expression and the subquery output.")
    else:
        assert getattr(e, "hint", None) is None
    # The connection stays usable.
    assert query(sdb, "SELECT COUNT(*) FROM o") == [(len(O_ROWS),)]


# ---- subqueries whose FROM holds SEMI / ANTI joins, ambiguity, mark names ---

# t(k, e): a SEMI or ANTI join inside the subquery gives its left input's
# columns alone; the expected rows are computed here by nested loops.
T_ROWS = [(1, 10), (2, 20), (3, None)]


@pytest.fixture
def jdb(db):
    d = db()
    d.count("CREATE TABLE t(k INTEGER, e INTEGER)")
    d.count("INSERT INTO t VALUES " + values_sql(T_ROWS))
    return d


def semi(rows):
    """a SEMI JOIN b ON a.e = b.e over t itself: the rows of a with a match."""
    return [a for a in rows if any(eq(a[1], b[1]) for b in rows)]


def anti(rows):
    return [a for a in rows if not any(eq(a[1], b[1]) for b in rows)]


SEMI_ANTI_CASES = [
    ("SELECT x.k FROM t x WHERE EXISTS (SELECT 1 FROM t a SEMI JOIN t b ON a.e = b.e WHERE a.k = x.k) ORDER BY 1",
     [(x[0],) for x in T_ROWS if any(a[0] == x[0] for a in semi(T_ROWS))]),
    ("SELECT x.k FROM t x WHERE NOT EXISTS (SELECT 1 FROM t a ANTI JOIN t b ON a.e = b.e) ORDER BY 1",
     [(x[0],) for x in T_ROWS if not anti(T_ROWS)]),
    ("SELECT x.k FROM t x WHERE EXISTS (SELECT a.k FROM t a ANTI JOIN t b ON a.e = b.e WHERE a.k >= x.k) "
     "ORDER BY 1",
     [(x[0],) for x in T_ROWS if any(a[0] >= x[0] for a in anti(T_ROWS))]),
    ("SELECT x.k, EXISTS (SELECT 1 FROM t a SEMI JOIN t b ON a.e = b.e WHERE a.k = x.k) FROM t x ORDER BY 1",
     [(x[0], any(a[0] == x[0] for a in semi(T_ROWS))) for x in T_ROWS]),
    ("SELECT x.k, (SELECT COUNT(*) FROM t a SEMI JOIN t b ON a.e = b.e WHERE a.k < x.k) FROM t x ORDER BY 1",
     [(x[0], sum(1 for a in semi(T_ROWS) if a[0] < x[0])) for x in T_ROWS]),
    ("SELECT x.k, (SELECT COUNT(*) FROM t a ANTI JOIN t b ON a.e = b.e WHERE a.k <= x.k) FROM t x ORDER BY 1",
     [(x[0], sum(1 for a in anti(T_ROWS) if a[0] <= x[0])) for x in T_ROWS]),
    ("SELECT x.k, (SELECT COUNT(*) FROM t a SEMI JOIN t b ON a.e = b.e WHERE a.k = x.k) FROM t x ORDER BY 1",
     [(x[0], sum(1 for a in semi(T_ROWS) if a[0] == x[0])) for x in T_ROWS]),
]


@pytest.mark.parametrize("sql,expected", SEMI_ANTI_CASES)
def test_subquery_over_semi_and_anti_joins(jdb, sql, expected):
    assert query(jdb, sql) == expected


def test_the_tested_side_of_a_semi_join_is_not_visible_in_the_subquery(jdb):
    e = jdb.error("SELECT x.k FROM t x WHERE EXISTS (SELECT 1 FROM t a SEMI JOIN t b ON a.e = b.e "
                  "WHERE b.k = x.k)", S)
    assert e.native_message == "unknown or ambiguous column: b.k"


AMBIGUOUS = [
    "SELECT k FROM t WHERE EXISTS (SELECT 1 FROM u, u AS v WHERE k = 1)",
    "SELECT k FROM t WHERE NOT EXISTS (SELECT 1 FROM u, u AS v WHERE k = 1)",
    "SELECT k, EXISTS (SELECT 1 FROM u, u AS v WHERE k = 1) FROM t",
    "SELECT k, (SELECT COUNT(*) FROM u, u AS v WHERE k < 1) FROM t",
    "SELECT k, (SELECT SUM(v.k) FROM u JOIN u AS v ON u.k = v.k WHERE k = 1) FROM t",
]


@pytest.mark.parametrize("sql", AMBIGUOUS)
def test_a_name_of_two_inner_columns_is_ambiguous_not_outer(db, sql):
    d = db()
    d.count("CREATE TABLE t(k INTEGER)")
    d.count("CREATE TABLE u(k INTEGER)")
    d.count("INSERT INTO t VALUES (1), (2)")
    d.count("INSERT INTO u VALUES (5)")
    assert d.error(sql, S).native_message == "unknown or ambiguous column: k"
    # A name no inner relation has still refers to the outer query.
    assert query(d, "SELECT k FROM t WHERE EXISTS (SELECT 1 FROM u, u AS v WHERE t.k = 1)") == [(1,)]
    assert query(d, "SELECT id FROM (SELECT k AS id FROM t) o "
                    "WHERE NOT EXISTS (SELECT 1 FROM u, u AS v WHERE id = 1)") == [(2,)]


# A table column named like a generated mark, selected by `*` beside marks.
M_ROWS = [(1, 1), (2, 5), (None, 3)]
N_ROWS = [1, 2, 3]


@pytest.mark.parametrize("sql,expected", [
    ("SELECT *, a IN (SELECT n FROM nn) FROM m ORDER BY a",
     [(c, a, a in N_ROWS) for c, a in sorted(M_ROWS, key=lambda r: r[1])]),
    ("SELECT * FROM m WHERE a IN (SELECT n * 1.0 FROM nn) ORDER BY a",
     [r for r in sorted(M_ROWS, key=lambda r: r[1]) if r[1] in N_ROWS]),
    ("SELECT * FROM m WHERE a NOT IN (SELECT n FROM nn) ORDER BY a",
     [r for r in sorted(M_ROWS, key=lambda r: r[1]) if r[1] not in N_ROWS]),
    ("SELECT *, EXISTS (SELECT 1 FROM nn WHERE nn.n < m.a) FROM m ORDER BY a",
     [(c, a, any(n < a for n in N_ROWS)) for c, a in sorted(M_ROWS, key=lambda r: r[1])]),
    ("SELECT * FROM m WHERE EXISTS (SELECT * FROM nn WHERE nn.n = m.a) ORDER BY a",
     [r for r in sorted(M_ROWS, key=lambda r: r[1]) if r[1] in N_ROWS]),
    ("SELECT *, (SELECT COUNT(*) FROM nn WHERE nn.n < m.a) FROM m ORDER BY a",
     [(c, a, sum(1 for n in N_ROWS if n < a)) for c, a in sorted(M_ROWS, key=lambda r: r[1])]),
    ("SELECT *, (SELECT SUM(n) FROM nn WHERE nn.n = m.a) FROM m ORDER BY a",
     [(c, a, a if a in N_ROWS else None) for c, a in sorted(M_ROWS, key=lambda r: r[1])]),
])
def test_generated_names_skip_the_columns_in_scope(db, sql, expected):
    d = db()
    d.count('CREATE TABLE m(__m2_1 INTEGER, a INTEGER)')
    d.count('CREATE TABLE nn(n INTEGER, __m2_2 INTEGER)')
    d.count("INSERT INTO m VALUES " + values_sql(M_ROWS))
    d.count("INSERT INTO nn VALUES " + values_sql([(n, n) for n in N_ROWS]))
    assert query(d, sql) == expected
