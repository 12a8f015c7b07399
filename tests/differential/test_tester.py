"""The tester's own parts: its verdicts on answers made up here (a tester
that let a wrong answer through would hide the faults it is for), the
shrinker, and the generator's determinism and CTE pruning."""

import datetime
import decimal
import math
import os
import random
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import worlds  # noqa: E402
from harness import Outcome, judge, message_kind, shrink_query  # noqa: E402
from sqlgen import Gen, With, n  # noqa: E402

D = decimal.Decimal
NAN = float("nan")
INF = float("inf")


def rows(*r):
    return Outcome("rows", rows=list(r))


def err(cls, message):
    return Outcome("error", cls=cls, message=message)


BAG = {"total_order": False, "expected": set()}
ORDERED = {"total_order": True, "expected": set()}

CASES = [
    # (ours at 1 worker, ours at 4 workers, peer, info, verdict, kind)
    (rows((1, "a"), (2, "b")), rows((2, "b"), (1, "a")), rows((2, "b"), (1, "a")), BAG, "agreed", "rows"),
    (rows((1, "a"), (2, "b")), rows((1, "a"), (2, "b")), rows((2, "b"), (1, "a")), ORDERED, "departure", "rows differ"),
    (rows((1,), (1,)), rows((1,), (1,)), rows((1,),), BAG, "departure", "rows differ"),
    (rows((1,), (2,)), rows((1,), (2,)), rows((1,), (3,)), BAG, "departure", "rows differ"),
    (rows((1,)), rows((2,)), rows((1,)), BAG, "departure", "workers differ"),
    # INTEGER against the peer's wider integers and decimals: values compare.
    (rows((D("2.50"), 3)), rows((D("2.50"), 3)), rows((D("2.5000"), D("3"))), BAG, "agreed", "rows"),
    # REAL within a relative tolerance, the two zeros as one value.
    (rows((1 / 3, -0.0)), rows((1 / 3, -0.0)), rows((0.33333333333333337, 0.0)), BAG, "agreed", "rows"),
    (rows((0.5,)), rows((0.5,)), rows((0.5000001,)), BAG, "departure", "rows differ"),
    (rows((None,)), rows((None,)), rows((0,)), BAG, "departure", "rows differ"),
    (rows((True,)), rows((True,)), rows((1,)), BAG, "departure", "rows differ"),
    (rows((datetime.date(2020, 1, 1), "")), rows((datetime.date(2020, 1, 1), "")),
     rows((datetime.date(2020, 1, 1), "")), BAG, "agreed", "rows"),
    # Refusals: the dialect's "unsupported: " forms count by kind; any other
    # error where the peer answers is a departure unless the query expects it.
    (err("UnsupportedError", "unsupported: LIMIT/OFFSET"), err("UnsupportedError", "unsupported: LIMIT/OFFSET"),
     rows((1,)), BAG, "refused", "unsupported: LIMIT/OFFSET"),
    (err("SQLError", "unknown or ambiguous column: a.k"), err("SQLError", "unknown or ambiguous column: a.k"),
     rows((1,)), BAG, "departure", "SQLError: unknown or ambiguous column"),
    (err("SQLError", "unknown or ambiguous column: a.k"), err("SQLError", "unknown or ambiguous column: a.k"),
     rows((1,)), {"total_order": False, "expected": {"unknown or ambiguous column: a.k"}},
     "refused", "unknown or ambiguous column"),
    (rows((1,)), rows((1,)), err("BinderException", "Binder Error: x"), BAG, "peer_refused", "Binder Error"),
    # A name the peer finds ambiguous must not be answered, however it words that.
    (rows((1,)), rows((1,)), err("BinderException", 'Binder Error: Ambiguous reference to column name "b2"'), BAG,
     "departure", "ambiguous name answered"),
    (err("SQLError", "division by zero"), err("SQLError", "division by zero"), err("X", "Division by zero"), BAG,
     "agreed", "both refuse: division by zero"),
    (err("SQLError", "a"), err("SQLError", "b"), rows(), BAG, "departure", "workers differ"),
]


ORDER_DESC_NULLS_FIRST = {"total_order": False, "expected": set(), "order": [(0, True, True)]}
ORDER_ASC = {"total_order": False, "expected": set(), "order": [(0, False, False)]}
CASES += [
    # An order that is not total still binds quorlix's rows.
    (rows((None, 1), (2, 2), (1, 3)), rows((None, 1), (2, 2), (1, 3)), rows((1, 3), (2, 2), (None, 1)),
     ORDER_DESC_NULLS_FIRST, "agreed", "rows"),
    (rows((2, "b"), (1, "a")), rows((1, "a"), (2, "b")), rows((1, "a"), (2, "b")), ORDER_ASC,
     "departure", "rows out of ORDER BY order"),
    (rows((1, "a"), (None, "b")), rows((1, "a"), (None, "b")), rows((1, "a"), (None, "b")), ORDER_ASC,
     "agreed", "rows"),
    (rows((None, "b"), (1, "a")), rows((1, "a"), (None, "b")), rows((1, "a"), (None, "b")), ORDER_ASC,
     "departure", "rows out of ORDER BY order"),
    (rows(("b",), ("é",), ("日本",)), rows(("b",), ("é",), ("日本",)), rows(("b",), ("é",), ("日本",)), ORDER_ASC,
     "agreed", "rows"),
    # NaN sorts above every number in both engines (any sign: one value).
    (rows((1.0, "a"), (INF, "c"), (NAN, "b"), (-NAN, "a")), rows((1.0, "a"), (INF, "c"), (-NAN, "a"), (NAN, "b")),
     rows((1.0, "a"), (INF, "c"), (NAN, "a"), (NAN, "b")), ORDER_ASC, "agreed", "rows"),
    (rows((NAN, "a"), (INF, "b")), rows((NAN, "a"), (INF, "b")), rows((INF, "b"), (NAN, "a")), ORDER_ASC,
     "departure", "rows out of ORDER BY order"),
    (rows((NAN,), (1.0,)), rows((NAN,), (1.0,)), rows((NAN,), (NAN,)), BAG, "departure", "rows differ"),
]


@pytest.mark.parametrize("one, four, peer, info, verdict, kind", CASES)
def test_judge(one, four, peer, info, verdict, kind):
    assert judge({1: one, 4: four}, peer, info) == (verdict, kind)


def test_message_kind_drops_details():
    assert message_kind("unsupported: CAST Decimal(2) AS Text") == "unsupported: CAST"
    assert message_kind("unsupported: expression a.k IN (SELECT 1)") == "unsupported: expression"
    assert message_kind("unknown or ambiguous column: a1.k") == "unknown or ambiguous column"


class FakeEngines:
    """Departs ("rows differ") whenever the quorlix text holds BAD."""

    def __init__(self):
        self.runs = 0

    def run(self, node, info):
        self.runs += 1
        sql = node.render({"engine": "q", "paths": {}})
        return (("departure", "rows differ") if "BAD" in sql else ("agreed", "rows")), None, None


def test_shrinker_keeps_the_departure_and_drops_the_rest():
    where = n(" WHERE ", n("(", n("a1.x", alts=[n("TRUE")]), " AND ", n("a1.y > 2", alts=[n("TRUE")]), ")"),
              alts=[n("")])
    bad = n("(", n("a1.k", alts=[n("1")]), " + ", n("BAD"), ")", alts=[n("1")])
    query = n("SELECT ", bad, " AS c1, ", n("a1.z * 3", alts=[n("1")]), " AS c2 FROM t AS a1", where)
    engines = FakeEngines()
    shrink_query(engines, query, {}, "rows differ")
    assert query.render({"engine": "q", "paths": {}}) == "SELECT (1 + BAD) AS c1, 1 AS c2 FROM t AS a1"


def test_unused_ctes_are_not_written():
    q = With([("cte1", n("cte1 AS (SELECT 1)")), ("cte2", n("cte2 AS (SELECT * FROM cte1)")),
              ("cte3", n("cte3 AS (SELECT 3)"))], n("SELECT * FROM cte2"))
    assert q.render({"engine": "q"}) == "WITH cte1 AS (SELECT 1), cte2 AS (SELECT * FROM cte1) SELECT * FROM cte2"
    assert With([("cte1", n("cte1 AS (SELECT 1)"))], n("SELECT 2")).render({"engine": "q"}) == "SELECT 2"


def test_a_seed_gives_the_same_queries():
    import random

    def texts():
        world = worlds.make_world(worlds.rng_for("s", 0))
        out = []
        for j in range(20):
            node, _ = Gen(random.Random(f"s:0:{j}"), world).query()
            out.append(node.render({"engine": "q", "paths": {t.name: t.name for t in world}}))
        return out

    assert texts() == texts()


def test_edge_values_only_in_parquet_tables():
    # Catalog tables store no NaN or infinity; Parquet files hold NaNs of
    # both signs, infinities and -0.0 in some worlds.
    seen = set()
    for w in range(80):
        for t in worlds.make_world(worlds.rng_for("edges", w)):
            for r in t.rows:
                for v, (_, typ) in zip(r, t.columns):
                    if typ != "REAL" or v is None:
                        continue
                    if t.parquet is None:
                        assert not worlds.is_special(v)
                    elif v != v:
                        seen.add("-nan" if math.copysign(1.0, v) < 0 else "nan")
                    elif v in (INF, -INF) or (v == 0 and math.copysign(1.0, v) < 0):
                        seen.add(repr(v))
    assert seen == {"nan", "-nan", "inf", "-inf", "-0.0"}


def test_peer_forms_compare_real_values_as_quorlix_does():
    # The peer's spelling of a comparison with a REAL operand, run by the
    # peer, gives IEEE's three-valued answers (NaN unordered, NULL unknown).
    duckdb = pytest.importorskip("duckdb", reason="duckdb is not installed (run scripts/setup.sh)")
    import operator
    import struct
    values = [NAN, struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000000))[0], INF, -INF, -0.0, 0.0, 1.5, None]
    ops = {"=": operator.eq, "<>": operator.ne, "!=": operator.ne, "<": operator.lt, "<=": operator.le,
           ">": operator.gt, ">=": operator.ge}
    gen = Gen(random.Random(0), [])
    con = duckdb.connect()
    con.execute("CREATE TABLE v(i INTEGER, x DOUBLE)")
    con.executemany("INSERT INTO v VALUES (?, ?)", list(enumerate(values)))
    for op, f in ops.items():
        text = gen.compare(n("a.x"), op, n("b.x"), "REAL", "REAL").render({"engine": "d"})
        got = dict(((i, j), m) for i, j, m in
                   con.execute(f"SELECT a.i, b.i, {text} FROM v AS a, v AS b").fetchall())
        for i, x in enumerate(values):
            for j, y in enumerate(values):
                assert got[i, j] == (None if x is None or y is None else f(x, y)), (x, op, y)
    # quorlix's spelling is the comparison as written.
    assert gen.compare(n("a.x"), "=", n("b.x"), "REAL", "INT").render({"engine": "q"}) == "(a.x = b.x)"
    assert gen.compare(n("a.k"), "=", n("b.k"), "INT", "INT").render({"engine": "d"}) == "(a.k = b.k)"


def test_peer_forms_see_nan_in_parquet_files_without_nulls(tmp_path):
    # The peer folds isnan(x) to false from Parquet statistics (which leave
    # NaN out) where they show no NULL; its NaN test must see the NaN.
    duckdb = pytest.importorskip("duckdb", reason="duckdb is not installed (run scripts/setup.sh)")
    pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (run scripts/setup.sh)")
    import pyarrow.parquet as pq
    path = tmp_path / "nan.parquet"
    pq.write_table(pa.table({"k": [0, 2, 3], "r": [NAN, 2.0, -2.5]}), str(path), row_group_size=3)
    text = Gen(random.Random(0), []).compare(n("a.r"), "=", n("b.r"), "REAL", "REAL").render({"engine": "d"})
    f = f"read_parquet('{path}')"
    got = duckdb.connect().execute(f"SELECT a.k, b.k FROM {f} AS a, {f} AS b WHERE {text}").fetchall()
    assert sorted(got) == [(2, 2), (3, 3)]
