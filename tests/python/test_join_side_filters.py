"""WHERE conditions of an explicit JOIN chain that bind one input and cannot
fail (an exact column against an exact literal of no larger scale, LIKE with
a literal pattern, text equality) filter that input below the join: self
joins of one Parquet file with a one-sided filter on each side, held against
the peer engine (duckdb from the package index) at 1 and 4 workers. A
condition that can fail stays above the join, where the rows the join drops
never reach it. Skips when pyarrow, numpy or duckdb is absent."""

import pytest

import quorlix
from conftest import MIB
from tpch_queries import answer, expect_peer_rows, peer_fixture

ROWS = 30_000


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (run scripts/setup.sh)")
    pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow is not installed (run scripts/setup.sh)")
    np = pytest.importorskip("numpy", reason="numpy is not installed (run scripts/setup.sh)")
    rng = np.random.default_rng(5757)
    ids = np.arange(ROWS, dtype=np.int64)
    orders = (ids // 4).astype(np.int64)
    part = rng.integers(0, 40, ROWS)
    cents = rng.integers(100, 5100, ROWS)
    comment = np.array([f"note {v} of {w}" for v, w in zip(rng.integers(0, 500, ROWS), rng.integers(0, 9, ROWS))])
    t = pa.table({
        "id": pa.array(ids),
        "o": pa.array(orders),
        "p": pa.array(part, mask=rng.integers(0, 31, ROWS) == 0),
        "q": pa.array(cents, type=pa.int64()).cast(pa.decimal128(20, 0)).cast(pa.decimal128(12, 2)),
        "d": pa.array(rng.integers(8000, 10000, ROWS).astype("int32"), type=pa.int32()).cast(pa.date32()),
        "c": pa.array(comment, mask=rng.integers(0, 23, ROWS) == 0),
    })
    path = tmp_path_factory.mktemp("side_filters") / "t.parquet"
    pq.write_table(t, str(path), row_group_size=8_000)
    return str(path)


peer = peer_fixture(threads=2)


QUERIES = [
    # Exact column against an integer literal on one side, a date range on the other.
    "SELECT a.id, b.id, a.q, b.d FROM @ a JOIN @ b ON a.o = b.o AND a.p = b.p "
    "WHERE a.q <= 200 AND b.d < DATE '1994-06-01' ORDER BY 1, 2",
    # LIKE on one side, text equality and an exact literal of smaller scale on the other.
    "SELECT a.id, b.id, b.c FROM @ a JOIN @ b ON a.o = b.o AND a.p = b.p "
    "WHERE a.c LIKE '%of 3%' AND b.q > 4500.5 ORDER BY 1, 2",
    # The same under one aggregation, the filters written in ON and WHERE.
    "SELECT COUNT(*), SUM(a.q), SUM(b.q), MIN(b.c) FROM @ a JOIN @ b ON a.o = b.o AND a.p = b.p "
    "AND b.c = 'note 7 of 2' WHERE a.q >= 1000",
    # A left join keeps its NULL-extended rows: only the preserved side's filter goes below.
    "SELECT a.id, b.id FROM @ a LEFT JOIN @ b ON a.o = b.o AND a.p = b.p AND a.id <> b.id "
    "WHERE a.q < 200 AND (b.q IS NULL OR b.q > 2000) ORDER BY 1, 2",
]


@pytest.mark.parametrize("index", range(len(QUERIES)))
def test_one_sided_filters_agree_with_the_peer(table, peer, tmp_path, index):
    sql = QUERIES[index].replace("@", f"read_parquet('{table}')")
    expected = peer.rows(sql)
    assert expected, f"the query selects no rows: the check would be empty ({sql})"
    expect_peer_rows(sql, expected, tmp_path, (1, 4), (512 * MIB, 64 * MIB, 64 * MIB))


def test_a_condition_that_can_fail_only_meets_joined_rows(tmp_path):
    # b.x * 2 * 10^37 overflows 38 digits on the one row of b without a
    # partner (x = 9); evaluated above the join it never meets that row.
    conn = quorlix.NativeConnection(str(tmp_path), 1, 64 * MIB, 16 * MIB, 16 * MIB, False)
    try:
        conn.execute("CREATE TABLE a(k INTEGER, x INTEGER)")
        conn.execute("CREATE TABLE b(k INTEGER, x INTEGER)")
        conn.execute("INSERT INTO a VALUES (1, 1), (2, 2)")
        conn.execute("INSERT INTO b VALUES (1, 1), (2, 2), (3, 9)")
        big = "b.x * 1000000000000000000 * 1000000000000000000 * 20"
        sql = f"SELECT a.k, b.x FROM a JOIN b ON a.k = b.k WHERE {big} > 30000000000000000000000000000000000000 AND a.x > 0 ORDER BY 1"
        assert answer(conn, sql) == [(2, 2)]
        with pytest.raises(quorlix.QuorlError, match="overflow"):
            conn.execute(f"SELECT b.k FROM b WHERE {big} > 0")
    finally:
        conn.close()
