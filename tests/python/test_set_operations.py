"""Set operations across column types, as Python sees them: UNION ALL,
UNION, EXCEPT and INTERSECT over every pair of branch column types the
common-type rule accepts, with NULLs. Each branch column is converted to the
common type (INTEGER to DECIMAL, a DECIMAL scale raised, INTEGER or DECIMAL
to REAL correctly rounded, NULL to anything); the expected rows are computed
here with Python's exact decimal and correctly rounded float conversions.
No conversion may fail with a message of the columnar layer."""

import collections
import datetime
import decimal

import pytest

import quorlix
from arrow_stream import decode

D = decimal.Decimal

# Column name -> (type name, SQL type, values). Row 2 is all NULL; the large
# DECIMAL and the INTEGER 2^53 + 1 are not exact in a double, so a conversion
# that divides in floating point or rounds twice gives other REAL values.
COLUMNS = {
    "i": ("INTEGER", "INTEGER", [1, None, -7, 9007199254740993, 1]),
    "d2": ("DECIMAL2", "DECIMAL(20,2)", [D("1.50"), None, D("12345678901234567.89"), D("2.00"), D("-0.07")]),
    "d4": ("DECIMAL4", "DECIMAL(12,4)", [D("1.5000"), None, D("-0.0001"), D("2.0000"), D("1.0000")]),
    "r": ("REAL", "REAL", [1.5, None, 0.1, 2.0, -7.0]),
    "b": ("BOOLEAN", "BOOLEAN", [True, None, False, True, True]),
    "s": ("TEXT", "TEXT", ["a", None, "b", "a", "\u00e9"]),
    "dt": ("DATE", "DATE", [datetime.date(2024, 1, 1), None, datetime.date(1999, 12, 31),
                            datetime.date(2024, 1, 1), datetime.date(2000, 2, 29)]),
}
NUMERIC = {"INTEGER": 0, "DECIMAL2": 2, "DECIMAL4": 4, "REAL": None}


def literal(value, sql_type):
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, datetime.date):
        return f"DATE '{value.isoformat()}'"
    if isinstance(value, str):
        return "'" + value + "'"
    return str(value)


def common(a, b):
    """The common type of two type names, or None when the rule refuses."""
    if a == b:
        return a
    if a == "NULL":
        return b
    if b == "NULL":
        return a
    if a in NUMERIC and b in NUMERIC:
        if "REAL" in (a, b):
            return "REAL"
        return a if NUMERIC[a] >= NUMERIC[b] else b
    return None


def convert(value, target):
    if value is None:
        return None
    if target == "REAL":
        return float(value)  # int and Decimal: correctly rounded
    if target in ("DECIMAL2", "DECIMAL4"):
        return D(value).quantize(D(1).scaleb(-NUMERIC[target]))
    return value


@pytest.fixture
def typed(connect):
    conn = connect()
    columns = ", ".join(f"{name} {shape[1]}" for name, shape in COLUMNS.items())
    conn.execute(f"CREATE TABLE t({columns})")
    rows = len(COLUMNS["i"][2])
    for r in range(rows):
        cells = ", ".join(literal(shape[2][r], shape[1]) for shape in COLUMNS.values())
        conn.execute(f"INSERT INTO t VALUES ({cells})")
    return conn


def branch(column):
    """(select expression, type name, values) of one branch."""
    if column == "NULL":
        return "NULL", "NULL", [None] * len(COLUMNS["i"][2])
    shape = COLUMNS[column]
    return column, shape[0], shape[2]


def expected(kind, left, right):
    if kind == "UNION ALL":
        return left + right
    if kind == "UNION":
        return list(dict.fromkeys(left + right))
    if kind == "EXCEPT":
        return [v for v in dict.fromkeys(left) if v not in set(right)]
    return [v for v in dict.fromkeys(left) if v in set(right)]


PAIRS = [(a, b) for a in list(COLUMNS) + ["NULL"] for b in list(COLUMNS) + ["NULL"]
         if common(branch(a)[1], branch(b)[1]) is not None]


@pytest.mark.parametrize("kind", ["UNION ALL", "UNION", "EXCEPT", "INTERSECT"])
def test_set_operations_convert_every_accepted_pair(typed, kind):
    checked = 0
    for a, b in PAIRS:
        (la, ta, va), (lb, tb, vb) = branch(a), branch(b)
        target = common(ta, tb)
        sql = f"SELECT {la} AS x FROM t {kind} SELECT {lb} FROM t"
        try:
            stream, count = typed.execute(sql)
        except quorlix.QuorlError as e:
            # Mixing INTEGER and REAL columns row by row is refused by the
            # engine's own rule, never by a conversion of the columnar layer.
            assert "Not yet implemented" not in e.native_message, sql
            assert {ta, tb} == {"INTEGER", "REAL"}, (sql, e.native_message)
            assert isinstance(e, quorlix.UnsupportedError), (sql, e.native_message)
            continue
        _, rows = decode(stream)
        assert count == len(rows)
        got = [row[0] for row in rows]
        want = expected(kind, [convert(v, target) for v in va], [convert(v, target) for v in vb])
        if kind == "UNION ALL":
            assert got == want, sql
        else:
            assert collections.Counter(got) == collections.Counter(want), sql
        for g, w in zip(sorted(got, key=repr), sorted(want, key=repr)):
            assert type(g) is type(w), (sql, g, w)
        checked += 1
    assert checked >= len(PAIRS) - 4


def test_literal_branches_of_other_types(typed):
    # The INTEGER and REAL columns against INTEGER literals, and an INTEGER
    # column against a DECIMAL literal.
    _, rows = decode(typed.execute("SELECT i, r FROM t UNION SELECT 1, 2")[0])
    assert collections.Counter(rows) == collections.Counter(
        [(1, 1.5), (None, None), (-7, 0.1), (9007199254740993, 2.0), (1, -7.0), (1, 2.0)])
    _, rows = decode(typed.execute("SELECT i FROM t UNION ALL SELECT 0.5")[0])
    assert [r[0] for r in rows] == [D(1), None, D(-7), D(9007199254740993), D(1), D("0.5")]
    # A raised scale that no longer fits 38 digits is the engine's overflow.
    with pytest.raises(quorlix.QuorlError) as e:
        typed.execute("SELECT 12345678901234567890123456789012345678 UNION ALL SELECT 0.5")
    assert "Not yet implemented" not in e.value.native_message
    assert "overflow" in e.value.native_message
