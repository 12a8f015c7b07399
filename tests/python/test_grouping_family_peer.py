"""Groupings without aggregates and what feeds groupings, over generated
TPC-H-shaped files, against the peer (duckdb from the package index), at
1, 2 and 8 workers: SELECT DISTINCT of two keys (counted above it, sorted,
filtered), UNION, INTERSECT and EXCEPT of key sets, UNION ALL of two files
into a GROUP BY (branches of the union's own types and a branch the union
converts), CASE with literal arms and EXTRACT(YEAR ...) inside the
aggregates and keys of a grouping (NULL arms, several arms, DECIMAL
results of several scales). Skips when numpy, pyarrow or duckdb is absent."""

import pytest

import quorlix
from arrow_stream import decode
from conftest import MIB
from tpch_queries import disagreement, generate_tpch, peer_fixture

LINEITEM = "read_parquet('{data}/lineitem.parquet')"
ORDERS = "read_parquet('{data}/orders.parquet')"
PARTSUPP = "read_parquet('{data}/partsupp.parquet')"

CASES = [
    # DISTINCT as a grouping without aggregates
    f"SELECT COUNT(*), SUM(l_suppkey) FROM (SELECT DISTINCT l_partkey, l_suppkey FROM {LINEITEM}) AS d",
    f"SELECT DISTINCT l_shipmode, l_returnflag FROM {LINEITEM} ORDER BY 1, 2",
    f"SELECT DISTINCT l_suppkey, l_linestatus FROM {LINEITEM} WHERE l_quantity > 45 ORDER BY 1, 2",
    # set operations
    (f"SELECT COUNT(*) FROM (SELECT l_orderkey FROM {LINEITEM} WHERE l_shipdate >= DATE '1996-01-01' "
     f"INTERSECT SELECT o_orderkey FROM {ORDERS} WHERE o_orderpriority = '1-URGENT') AS i"),
    (f"SELECT COUNT(*), SUM(k) FROM (SELECT l_suppkey AS k FROM {LINEITEM} UNION "
     f"SELECT ps_suppkey FROM {PARTSUPP}) AS u"),
    (f"SELECT COUNT(*) FROM (SELECT o_orderkey FROM {ORDERS} EXCEPT "
     f"SELECT l_orderkey FROM {LINEITEM} WHERE l_quantity < 30) AS e"),
    # UNION ALL of two files into a GROUP BY: same types, then a converted branch
    (f"SELECT k, COUNT(*), SUM(v) FROM (SELECT l_suppkey AS k, l_extendedprice AS v FROM {LINEITEM} "
     f"UNION ALL SELECT ps_suppkey, ps_supplycost FROM {PARTSUPP}) AS u GROUP BY k ORDER BY 3 DESC, 1 LIMIT 10"),
    (f"SELECT k, COUNT(*), SUM(v) FROM (SELECT l_suppkey AS k, l_quantity AS v FROM {LINEITEM} "
     f"UNION ALL SELECT ps_suppkey, ps_availqty FROM {PARTSUPP}) AS u GROUP BY k ORDER BY 2 DESC, 1 LIMIT 10"),
    (f"SELECT m, COUNT(*) FROM (SELECT l_shipmode AS m FROM {LINEITEM} WHERE l_quantity > 40 UNION ALL "
     f"SELECT o_orderpriority FROM {ORDERS} WHERE o_totalprice > 300000) AS u GROUP BY m ORDER BY m"),
    # CASE with literal arms and EXTRACT(YEAR ...) in a grouping
    (f"SELECT EXTRACT(YEAR FROM l_shipdate) AS y, SUM(CASE WHEN l_shipmode = 'AIR' THEN 1 ELSE 0 END), "
     f"COUNT(*) FROM {LINEITEM} GROUP BY EXTRACT(YEAR FROM l_shipdate) ORDER BY y"),
    (f"SELECT l_returnflag, SUM(CASE WHEN l_quantity > 40 THEN 2.5 WHEN l_quantity > 20 THEN 1 END), "
     f"COUNT(CASE WHEN l_discount > 0.05 THEN 1 END), SUM(CASE WHEN l_tax > 0.04 THEN 1.5 ELSE 0 END) "
     f"FROM {LINEITEM} GROUP BY l_returnflag ORDER BY 1"),
    (f"SELECT EXTRACT(YEAR FROM o_orderdate), MIN(o_orderdate), MAX(o_orderdate), COUNT(*) FROM {ORDERS} "
     f"GROUP BY EXTRACT(YEAR FROM o_orderdate) ORDER BY 1"),
]


@pytest.fixture(scope="module")
def small():
    return generate_tpch(0.05)


peer = peer_fixture(threads=4)


@pytest.mark.parametrize("workers", [1, 2, 8])
@pytest.mark.parametrize("case", range(len(CASES)))
def test_grouping_family_agrees_with_the_peer(small, peer, case, workers, tmp_path):
    sql = CASES[case].format(data=small)
    conn = quorlix.NativeConnection(str(tmp_path), workers, 1024 * MIB, 64 * MIB, 256 * MIB, True)
    try:
        stream, count = conn.execute(sql)
    finally:
        conn.close()
    _, ours = decode(stream)
    assert count == len(ours)
    problem = disagreement(sql, ours, peer.rows(sql))
    assert problem is None, (case, workers, problem)
