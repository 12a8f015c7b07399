"""Roads taken for speed, over generated TPC-H-shaped files, against the
peer (duckdb from the package index), at 1, 2 and 8 workers: CTEs read
several times (materialised once, replayed to every reference on batch
workers from 5 workers on) read once, twice and three times, inside
subqueries, over no rows, with NULLs, grouped and filtered above the
replay; DISTINCT aggregates beside COUNTs (the DISTINCT sets split by value
over helpers while the caller counts) with few groups and many, no keys,
NULLs and no rows; uncorrelated scalar values beside every row (the probe's
columns passed through with the value repeated), in the output and in
filters, text and NULL values. Skips when numpy, pyarrow or duckdb is
absent."""

import pytest

import quorlix
from arrow_stream import decode
from conftest import MIB
from tpch_queries import disagreement, generate_tpch, peer_fixture

PER_ORDER = ("WITH per_order AS (SELECT l_orderkey, SUM(l_extendedprice * (1 - l_discount)) AS revenue, "
             "COUNT(*) AS lines, MAX(l_shipmode) AS mode FROM read_parquet('{data}/lineitem.parquet') "
             "GROUP BY l_orderkey) ")
# NULLs: a third of the customers place no orders, so their order columns
# are NULL after the outer join.
CUSTOMERS = ("WITH c AS (SELECT c_custkey, c_nationkey, o_totalprice, o_orderpriority "
             "FROM read_parquet('{data}/customer.parquet') LEFT JOIN read_parquet('{data}/orders.parquet') "
             "ON c_custkey = o_custkey) ")

CASES = [
    # read twice
    PER_ORDER + "SELECT COUNT(*), SUM(revenue) FROM per_order WHERE revenue > (SELECT AVG(revenue) FROM per_order)",
    # read once (inlined)
    PER_ORDER + "SELECT mode, COUNT(*), SUM(lines) FROM per_order WHERE revenue > 100000 GROUP BY mode ORDER BY mode",
    # read three times, rows in the replay's order
    PER_ORDER + ("SELECT l_orderkey, revenue FROM per_order WHERE revenue > (SELECT AVG(revenue) FROM per_order) "
                 "AND lines = (SELECT MAX(lines) FROM per_order)"),
    # grouped above the replay, and inside IN and scalar subqueries
    PER_ORDER + ("SELECT mode, COUNT(*), SUM(revenue), MIN(lines) FROM per_order WHERE l_orderkey IN "
                 "(SELECT l_orderkey FROM per_order WHERE lines > 5) GROUP BY mode ORDER BY mode"),
    PER_ORDER + ("SELECT COUNT(*) FROM (SELECT l_orderkey FROM per_order "
                 "WHERE revenue < (SELECT AVG(revenue) / 2 FROM per_order)) x"),
    # no rows
    ("WITH e AS (SELECT l_orderkey, SUM(l_quantity) AS q FROM read_parquet('{data}/lineitem.parquet') "
     "WHERE l_quantity < 0 GROUP BY l_orderkey) SELECT COUNT(*), SUM(q), AVG(q) FROM e WHERE q > (SELECT AVG(q) FROM e)"),
    PER_ORDER + "SELECT COUNT(*), SUM(revenue) FROM per_order WHERE revenue > (SELECT MAX(revenue) FROM per_order)",
    # NULLs through the replay, grouped and filtered
    CUSTOMERS + ("SELECT c_nationkey, COUNT(*), COUNT(o_totalprice), SUM(o_totalprice), "
                 "COUNT(DISTINCT o_orderpriority) FROM c WHERE o_totalprice IS NULL OR o_totalprice > "
                 "(SELECT AVG(o_totalprice) FROM c) GROUP BY c_nationkey ORDER BY c_nationkey"),
]

LINEITEM = "read_parquet('{data}/lineitem.parquet')"
CASES += [
    f"SELECT l_shipmode, COUNT(DISTINCT l_partkey), COUNT(*) FROM {LINEITEM} GROUP BY l_shipmode ORDER BY 1",
    (f"SELECT l_returnflag, l_linestatus, COUNT(*), COUNT(DISTINCT l_suppkey), SUM(DISTINCT l_quantity), "
     f"COUNT(l_comment) FROM {LINEITEM} GROUP BY l_returnflag, l_linestatus ORDER BY 1, 2"),
    f"SELECT COUNT(DISTINCT l_orderkey), COUNT(*), COUNT(DISTINCT l_shipinstruct) FROM {LINEITEM}",
    (f"SELECT l_suppkey, COUNT(DISTINCT l_partkey), COUNT(*) FROM {LINEITEM} WHERE l_quantity > 10 "
     f"GROUP BY l_suppkey ORDER BY 1"),
    f"SELECT l_shipmode, COUNT(DISTINCT l_partkey), COUNT(*) FROM {LINEITEM} WHERE l_quantity < 0 GROUP BY l_shipmode",
    # NULLs: order columns of customers without orders
    CUSTOMERS + ("SELECT c_nationkey, COUNT(DISTINCT o_orderpriority), COUNT(*), COUNT(o_totalprice) "
                 "FROM c GROUP BY c_nationkey ORDER BY 1"),
]

ORDERS = "read_parquet('{data}/orders.parquet')"
CUSTOMER = "read_parquet('{data}/customer.parquet')"
CASES += [
    (f"SELECT o_orderkey, o_totalprice, o_orderpriority, (SELECT AVG(o_totalprice) FROM {ORDERS}) AS a "
     f"FROM {ORDERS} WHERE o_totalprice > (SELECT AVG(o_totalprice) FROM {ORDERS}) ORDER BY o_orderkey"),
    (f"SELECT c_custkey, c_name, c_acctbal - (SELECT MIN(c_acctbal) FROM {CUSTOMER}), "
     f"(SELECT MAX(c_name) FROM {CUSTOMER}) FROM {CUSTOMER} WHERE c_custkey % 13 = 5 ORDER BY c_custkey"),
    # a NULL value (no rows), and a value compared in a grouping's filter
    (f"SELECT c_custkey, (SELECT SUM(o_totalprice) FROM {ORDERS} WHERE o_totalprice < 0) AS s "
     f"FROM {CUSTOMER} WHERE c_custkey < 50 ORDER BY c_custkey"),
    (f"SELECT c_mktsegment, COUNT(*), SUM(c_acctbal) FROM {CUSTOMER} "
     f"WHERE c_acctbal < (SELECT AVG(c_acctbal) FROM {CUSTOMER}) GROUP BY c_mktsegment ORDER BY 1"),
]


@pytest.fixture(scope="module")
def small():
    return generate_tpch(0.05)


peer = peer_fixture(threads=4)


@pytest.mark.parametrize("workers", [1, 2, 8])
@pytest.mark.parametrize("case", range(len(CASES)))
def test_speed_roads_agree_with_the_peer(small, peer, case, workers, tmp_path):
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
