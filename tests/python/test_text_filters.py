"""Text filters over Parquet files the peer engine wrote (dictionary-encoded
text, several row groups): LIKE in its three pattern shapes, NOT LIKE,
equality and NULL tests on a text column, alone and under GROUP BY and
ORDER BY (other text columns grouped, sorted and returned beside it), at
1, 2, 4 and 8 workers. The scan drops the rows such a
predicate rejects from one test per dictionary entry, before the column's
text is built; the answers must be the peer's rows (in order when the query
orders them). Skips when numpy, pyarrow or duckdb is absent."""

import pytest

import quorlix
from arrow_stream import decode
from conftest import MIB
from tpch_queries import Peer, disagreement, generate_tpch

L = "read_parquet('@DATA@/lineitem.parquet')"
O = "read_parquet('@DATA@/orders.parquet')"
QUERIES = {
    "contains_grouped": f"SELECT l_returnflag, l_shipmode, MIN(l_extendedprice) AS lo, MAX(l_discount) AS hi, "
                        f"COUNT(*) AS n FROM {L} WHERE l_comment LIKE '%nt 12%' GROUP BY l_returnflag, l_shipmode "
                        f"ORDER BY l_returnflag, l_shipmode",
    "prefix_global": f"SELECT COUNT(*) AS n, SUM(l_quantity) AS q FROM {L} WHERE l_comment LIKE 'lineitem comment 77%'",
    "suffix_grouped": f"SELECT l_linestatus, COUNT(*) AS n FROM {L} WHERE l_comment LIKE '%99' "
                      f"GROUP BY l_linestatus ORDER BY l_linestatus",
    "contains_rows": f"SELECT l_orderkey, l_linenumber, l_comment FROM {L} WHERE l_comment LIKE '%ment 4%1' "
                     f"ORDER BY l_orderkey, l_linenumber",
    "not_like_count": f"SELECT COUNT(*) AS n, MAX(l_comment) AS m FROM {L} WHERE l_comment NOT LIKE '%1%'",
    "equal_rows": f"SELECT l_orderkey, l_linenumber, l_shipmode FROM {L} WHERE l_comment = 'lineitem comment 4242' "
                  f"ORDER BY l_orderkey, l_linenumber",
    "short_text": f"SELECT l_shipmode, COUNT(*) AS n FROM {L} WHERE l_shipmode LIKE '%AI%' GROUP BY l_shipmode "
                  f"ORDER BY l_shipmode",
    "or_null": f"SELECT COUNT(*) AS n FROM {L} WHERE l_comment IS NULL OR l_comment LIKE '%3_3'",
    "rare_comment": f"SELECT o_orderkey, o_comment FROM {O} WHERE o_comment LIKE 'special%' ORDER BY o_orderkey",
    "sorted_all": f"SELECT l_orderkey, l_linenumber, l_shipdate FROM {L} WHERE l_comment LIKE '%2%2%' "
                  f"ORDER BY l_shipdate, l_orderkey DESC, l_linenumber",
    "text_keys_grouped": f"SELECT l_shipinstruct, l_shipmode, l_returnflag, COUNT(*) AS n, MIN(l_comment) AS c "
                         f"FROM {L} WHERE l_comment LIKE '%7%' GROUP BY l_shipinstruct, l_shipmode, l_returnflag "
                         f"ORDER BY l_shipinstruct, l_shipmode, l_returnflag",
    "text_rows_out": f"SELECT l_orderkey, l_linenumber, l_shipmode, l_shipinstruct, l_comment FROM {L} "
                     f"WHERE l_comment LIKE 'lineitem comment 1%3' ORDER BY l_shipmode DESC, l_orderkey, l_linenumber",
    "text_sorted_by_key": f"SELECT l_shipinstruct, l_orderkey, l_linenumber FROM {L} WHERE l_comment NOT LIKE '%5%' "
                          f"ORDER BY l_shipinstruct, l_orderkey DESC, l_linenumber",
}


@pytest.fixture(scope="module")
def data():
    # Small row groups: several per file, each with dictionaries of its own,
    # as the peer's Parquet writer makes them.
    out = generate_tpch(0.02, "snappy", 20000, writer="duckdb")
    peer = Peer(threads=1)
    try:
        rows = {name: peer.rows(sql.replace("@DATA@", out)) for name, sql in QUERIES.items()}
    finally:
        peer.close()
    return out, rows


@pytest.mark.parametrize("workers", [1, 2, 4, 8])
def test_text_filters_agree_with_the_peer(data, workers, tmp_path):
    path, peer = data
    conn = quorlix.NativeConnection(str(tmp_path), workers, 1024 * MIB, 64 * MIB, 256 * MIB, True)
    try:
        for name, sql in QUERIES.items():
            text = sql.replace("@DATA@", path)
            stream, count = conn.execute(text)
            _, ours = decode(stream)
            assert count == len(peer[name]), name
            problem = disagreement(text, ours, peer[name])
            assert problem is None, (name, workers, problem)
    finally:
        conn.close()
