"""Statements that read one large Parquet file several times (EXISTS and NOT
EXISTS over the same file, IN over a grouping of it, self joins, a left join
under one aggregation), held against the peer engine (duckdb from the
package index) at 1 worker, where the reads are shared (read once into
memory and replayed), and at 8, where each is read on its own. Skips when
pyarrow, numpy or duckdb is absent."""

import pytest

from conftest import MIB
from tpch_queries import expect_peer_rows, peer_fixture

# Large enough that every repeated read counts as large (16 MiB of
# estimated columns) at 8 workers.
ROWS = 800_000


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (run scripts/setup.sh)")
    pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow is not installed (run scripts/setup.sh)")
    np = pytest.importorskip("numpy", reason="numpy is not installed (run scripts/setup.sh)")
    rng = np.random.default_rng(4040)
    ids = np.arange(ROWS, dtype=np.int64)
    orders = np.cumsum(rng.integers(0, 4, ROWS) == 0).astype(np.int64)
    supplier = rng.integers(0, 50, ROWS)
    w = rng.integers(-10, 11, ROWS)
    d = rng.integers(-20000, 80000, ROWS)
    t = pa.table({
        "id": pa.array(ids),
        "o": pa.array(orders),
        "s": pa.array(supplier, mask=rng.integers(0, 29, ROWS) == 0),
        "w": pa.array(w, mask=rng.integers(0, 13, ROWS) == 0),
        "d": pa.array(d, type=pa.int64()).cast(pa.decimal128(20, 0)).cast(pa.decimal128(12, 2)),
    })
    path = tmp_path_factory.mktemp("own_reads") / "t.parquet"
    pq.write_table(t, str(path), row_group_size=100_000)
    return str(path)


peer = peer_fixture(threads=4)


QUERIES = [
    # Suppliers of late lines in orders with another supplier and no other
    # late one (TPC-H Q21's shape).
    "SELECT a.s AS s, COUNT(*) AS n FROM @ a WHERE a.w > 2 AND EXISTS (SELECT * FROM @ b WHERE b.o = a.o AND "
    "b.s <> a.s) AND NOT EXISTS (SELECT * FROM @ c WHERE c.o = a.o AND c.s <> a.s AND c.w > 2) "
    "GROUP BY a.s ORDER BY n DESC, s LIMIT 20",
    # Large orders by IN over a grouping of the same file (TPC-H Q18's shape).
    "SELECT a.o AS o, SUM(a.w) AS t, SUM(a.d) FROM @ a WHERE a.o IN (SELECT o FROM @ GROUP BY o "
    "HAVING SUM(w) > 25) GROUP BY a.o ORDER BY t DESC, o",
    # Rows of a self join, a semi join and an anti join.
    "SELECT a.id, b.id, a.d FROM @ a JOIN @ b ON a.o = b.o AND a.s = b.s WHERE a.w < b.w AND a.id < 200000",
    "SELECT a.id, a.d FROM @ a WHERE a.o IN (SELECT o FROM @ WHERE d = 777)",
    "SELECT a.id, a.s FROM @ a WHERE NOT EXISTS (SELECT * FROM @ b WHERE b.o = a.o AND b.id <> a.id) AND a.w > 8",
    # A left join under one aggregation.
    "SELECT COUNT(*), COUNT(b.id), SUM(b.d), SUM(a.d), SUM(a.id), SUM(a.s) FROM @ a LEFT JOIN @ b "
    "ON a.o = b.o AND b.s = 3 WHERE a.w = 1",
]


@pytest.mark.parametrize("index", range(len(QUERIES)))
def test_repeated_reads_agree_with_the_peer(table, peer, tmp_path, index):
    sql = QUERIES[index].replace("@", f"read_parquet('{table}')")
    expected = peer.rows(sql)
    assert expected, f"the query selects no rows: the check would be empty ({sql})"
    expect_peer_rows(sql, expected, tmp_path, (1, 8), (2048 * MIB, 64 * MIB, 256 * MIB))
