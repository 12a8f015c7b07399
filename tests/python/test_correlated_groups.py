"""Scalar subqueries correlated by equalities, answered by grouping the
subquery once per key and joining the groups back, held against the peer
engine (duckdb from the package index) over one Parquet file read on both
sides: NULL keys, keys without a group, outer rows that share a key, one and
two keys of INTEGER, DECIMAL and REAL, SUM/AVG/COUNT/MIN/MAX (MIN/MAX only of REAL),
in WHERE and in the SELECT list, at 1 and 8 workers. Skips when pyarrow or
duckdb is absent."""

import decimal

import pytest

import quorlix
from conftest import MIB
from tpch_queries import answer, disagreement, peer_fixture

ROWS = 20000


def mix(x):
    x = (x + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
    return x ^ (x >> 31)


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (run scripts/setup.sh)")
    pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow is not installed (run scripts/setup.sh)")
    cols = {name: [] for name in ("id", "g", "k", "k2", "kd", "kr", "w", "d", "r")}
    for i in range(ROWS):
        h = mix(i)
        key = (h >> 12) % 15000
        cols["id"].append(i)
        cols["g"].append((h >> 4) % 80)
        cols["k"].append(None if h % 37 == 0 else key)
        cols["k2"].append(None if h % 43 == 0 else (h >> 28) % 4)
        cols["kd"].append(None if h % 41 == 0 else decimal.Decimal(key * 25).scaleb(-2))
        cols["kr"].append(None if h % 47 == 0 else (-0.0 if key == 0 else key / 8.0))
        cols["w"].append(None if h % 13 == 0 else (h >> 34) % 21 - 10)
        cols["d"].append(None if h % 17 == 0 else decimal.Decimal((h >> 40) % 500000 - 100000).scaleb(-2))
        cols["r"].append(None if h % 19 == 0 else ((h >> 44) % 1000) / 4.0)
    types = {"id": pa.int64(), "g": pa.int64(), "k": pa.int64(), "k2": pa.int64(), "kd": pa.decimal128(12, 2),
             "kr": pa.float64(), "w": pa.int64(), "d": pa.decimal128(15, 2), "r": pa.float64()}
    t = pa.table({name: pa.array(values, type=types[name]) for name, values in cols.items()})
    path = tmp_path_factory.mktemp("correlated") / "t.parquet"
    pq.write_table(t, str(path), row_group_size=3000)
    return str(path)


peer = peer_fixture(threads=4)


QUERIES = [
    # Outer rows under a fifth of their key's average, summed (TPC-H Q17's shape).
    "SELECT SUM(a.d), COUNT(*) FROM @ a WHERE a.g = 7 AND a.d < (SELECT 0.2 * AVG(b.d) FROM @ b WHERE b.k = a.k)",
    # NULL for a NULL key and for a key without a group: COUNT(s) leaves them out.
    "SELECT COUNT(*), COUNT(s), SUM(s), MIN(s), MAX(s) FROM (SELECT a.id, (SELECT SUM(b.w) FROM @ b "
    "WHERE b.k = a.k) AS s FROM @ a WHERE a.g = 7) x",
    # Two keys and a local condition; COUNT(*) is 0 for an empty group.
    "SELECT COUNT(*), SUM(c), MAX(c), SUM(CASE WHEN c = 0 THEN 1 ELSE 0 END) FROM (SELECT (SELECT COUNT(*) "
    "FROM @ b WHERE b.k = a.k AND a.k2 = b.k2 AND b.w > 0) AS c FROM @ a WHERE a.g = 3) x",
    # Two keys, half a sum against the outer row (TPC-H Q20's shape), outer keys repeated.
    "SELECT COUNT(*), SUM(a.w), SUM(a.id) FROM @ a WHERE a.g IN (11, 12, 13) AND a.w > (SELECT 0.5 * SUM(b.w) "
    "FROM @ b WHERE b.k = a.k AND b.k2 = a.k2)",
    # DECIMAL keys, two subqueries.
    "SELECT COUNT(*), SUM(m), COUNT(m), SUM(v) FROM (SELECT (SELECT MAX(b.d) FROM @ b WHERE b.kd = a.kd) AS m, "
    "(SELECT MIN(b.w) FROM @ b WHERE b.kd = a.kd) AS v FROM @ a WHERE a.g = 5) x",
    # REAL keys (-0.0 meets 0.0).
    "SELECT COUNT(*), SUM(c), MAX(c) FROM (SELECT (SELECT COUNT(b.r) FROM @ b WHERE a.kr = b.kr) AS c "
    "FROM @ a WHERE a.g = 9) x",
    # Row by row, and with REAL aggregates.
    "SELECT a.id, a.k, (SELECT SUM(b.w) FROM @ b WHERE b.k = a.k) FROM @ a WHERE a.g = 7 ORDER BY 1",
    "SELECT a.id, (SELECT MIN(b.r) FROM @ b WHERE b.kr = a.kr), (SELECT MAX(b.r) FROM @ b WHERE a.kr = b.kr) "
    "FROM @ a WHERE a.g = 9 ORDER BY 1",
    # Every outer row (more rows than groups), an average of INTEGER.
    "SELECT COUNT(*), SUM(a.w) FROM @ a WHERE a.w < (SELECT AVG(b.w) FROM @ b WHERE b.k2 = a.k2)",
]


@pytest.mark.parametrize("index", range(len(QUERIES)))
def test_correlated_aggregates_agree_with_the_peer(table, peer, tmp_path, index):
    sql = QUERIES[index].replace("@", f"read_parquet('{table}')")
    expected = peer.rows(sql)
    assert expected, f"the query selects no rows: the check would be empty ({sql})"
    for workers in (1, 8):
        conn = quorlix.NativeConnection(str(tmp_path), workers, 1024 * MIB, 64 * MIB, 256 * MIB, True)
        try:
            problem = disagreement(sql, answer(conn, sql), expected, 1e-9)
        finally:
            conn.close()
        assert problem is None, (sql, workers, problem)
