"""Comparing an answer of quorlix with the peer engine's, shared by the
benchmark runner (bench/run.py) and the tests that check answers.

Rows are tuples of Python values (pyarrow's to_pylist forms, or the tests'
own Arrow decoder's). They agree when there are as many, in the same order
when the statement ends with ORDER BY (as multisets otherwise), and every
value is equal: INTEGER and DECIMAL by number (1 == 1.00), DATE by day,
TEXT and BLOB by bytes, REAL within a relative REAL_TOLERANCE. Column names
and widths are not compared: this engine names an unaliased output by its
text and widens INTEGER and DECIMAL outputs.
"""
import datetime
import decimal
import math

REAL_TOLERANCE = 1e-9


def peer_table(con, sql):
    """The peer's answer (a duckdb connection's) as a pyarrow table, by the
    name the installed duckdb version gives that call."""
    relation = con.sql(sql)
    if hasattr(relation, "to_arrow_table"):
        return relation.to_arrow_table()
    result = relation.arrow()
    return result.read_all() if hasattr(result, "read_all") else result


def table_rows(table):
    columns = [table.column(i).to_pylist() for i in range(table.num_columns)]
    return [tuple(c[r] for c in columns) for r in range(table.num_rows)]


def _value(v):
    if isinstance(v, bool) or v is None or isinstance(v, float):
        return v
    if isinstance(v, (int, decimal.Decimal)):
        return decimal.Decimal(v)
    if isinstance(v, datetime.date):
        return v.isoformat()
    return v


def same(a, b, tolerance=REAL_TOLERANCE):
    if isinstance(a, float) or isinstance(b, float):
        if a is None or b is None:
            return a is None and b is None
        a, b = float(a), float(b)
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b or abs(a - b) <= tolerance * max(abs(a), abs(b))
    return a == b


def ordered(sql):
    """Whether the statement's own last clauses order its rows: ORDER BY
    after the last closing parenthesis."""
    text = sql.upper()
    return "ORDER BY" in text[text.rfind(")") + 1:]


def _sort_key(row):
    return tuple((x is None, type(x).__name__, x if isinstance(x, (str, bytes, decimal.Decimal)) else str(x))
                 for x in row)


def disagreement(sql, ours, peer, tolerance=REAL_TOLERANCE):
    """None when the rows agree, else a short account of the first
    difference."""
    mine = [tuple(_value(v) for v in r) for r in ours]
    theirs = [tuple(_value(v) for v in r) for r in peer]
    if len(mine) != len(theirs):
        return f"{len(mine)} rows, peer {len(theirs)}"
    if not ordered(sql):
        mine.sort(key=_sort_key)
        theirs.sort(key=_sort_key)
    for i, (x, y) in enumerate(zip(mine, theirs)):
        if len(x) != len(y):
            return f"row {i}: {len(x)} columns, peer {len(y)}"
        if not all(same(p, q, tolerance) for p, q in zip(x, y)):
            return f"row {i}: {x} != peer {y}"
    return None
