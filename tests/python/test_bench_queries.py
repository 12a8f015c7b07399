"""Every bench query (bench/queries: the 22 TPC-H queries and the shapes
beside them) over generated TPC-H-shaped files: our rows must be the
peer's rows (duckdb from the package index), in the same order when the
query orders them, exact for INTEGER, DECIMAL, TEXT and DATE, REAL within
1e-9 relative. The join and subquery queries run at scale 1 as well.
Skips when numpy, pyarrow or duckdb is absent."""

import pytest

import quorlix
from conftest import MIB
from tpch_queries import answer, disagreement, generate_tpch, peer_fixture, query_names, query_text

JOIN_QUERIES = ["q03", "q04", "q05", "q10", "q12", "q13", "q14", "q18", "q19"]


@pytest.fixture(scope="module")
def small():
    return generate_tpch(0.05)


peer = peer_fixture(threads=4)


@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("name", query_names())
def test_bench_queries_agree_with_the_peer(small, peer, name, workers, tmp_path):
    sql = query_text(name, small)
    conn = quorlix.NativeConnection(str(tmp_path), workers, 4096 * MIB, 64 * MIB, 256 * MIB, True)
    try:
        ours = answer(conn, sql)
    finally:
        conn.close()
    expected = peer.rows(sql)
    assert expected, f"{name} selects no rows at this scale: the check would be empty"
    problem = disagreement(sql, ours, expected)
    assert problem is None, (name, workers, problem)


@pytest.mark.parametrize("name", JOIN_QUERIES)
def test_join_queries_agree_with_the_peer_at_scale_1(peer, name, tmp_path):
    data = generate_tpch(1)
    sql = query_text(name, data)
    conn = quorlix.NativeConnection(str(tmp_path), 4, 4096 * MIB, 64 * MIB, 256 * MIB, True)
    try:
        ours = answer(conn, sql)
    finally:
        conn.close()
    problem = disagreement(sql, ours, peer.rows(sql), 1e-12)
    assert problem is None, (name, problem)


def test_a_qualified_output_is_not_named_by_its_bare_column(small, tmp_path):
    # The peer resolves ORDER BY o_orderdate to the output o.o_orderdate;
    # here an unaliased output is named by its text, so the bare name names
    # nothing.
    sql = (f"SELECT o.o_orderkey, o.o_orderdate FROM read_parquet('{small}/orders.parquet') o "
           f"ORDER BY o_orderdate LIMIT 3")
    conn = quorlix.NativeConnection(str(tmp_path), 1, 256 * MIB, 64 * MIB, 64 * MIB, True)
    try:
        with pytest.raises(quorlix.SQLError) as info:
            conn.execute(sql)
        assert info.value.native_message == "ORDER BY name must identify one output column"
    finally:
        conn.close()
