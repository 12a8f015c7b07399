"""A Parquet scan on lanes takes fewer of them when their decode buffers (a
Snappy page and a decimal dictionary with its 16-byte copy, per lane and
column) do not fit the budget together: at a budget that one reader fits
and eight do not, 1, 2 and 8 workers give the same rows, those of the
peer engine (duckdb); at a budget that not even one reader fits, every
worker count fails with the budget's ResourceError. An aggregate (its
grouping on the lanes) and a sorted limit (rows thinned on the lanes).

Skips, saying why, when pyarrow, numpy or duckdb is absent."""

import pytest

import quorlix
from arrow_stream import decode
from conftest import MIB
from tpch_queries import Peer, disagreement

GROUPS = 16
GROUP_ROWS = 150_000  # one Snappy page of 1.2 MB and a dictionary of 1 MB a group
# Budgets that one reader fits and eight lanes' buffers together do not: at
# the first a lane's room for a group is more than the whole budget, so the
# calling thread reads every group; at the second lanes read some.
FITS_SOME = (8, 32)
# Not even one reader's buffers fit.
FITS_NONE = 3


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (run scripts/setup.sh)")
    pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow is not installed (run scripts/setup.sh)")
    np = pytest.importorskip("numpy", reason="numpy is not installed (run scripts/setup.sh)")
    rng = np.random.default_rng(37)
    rows = GROUPS * GROUP_ROWS
    entries = rng.integers(-10**12, 10**12, 120_000)
    m = entries[(np.arange(rows) * 7919) % len(entries)]
    t = pa.table({
        "x": pa.array(rng.integers(-(1 << 40), 1 << 40, rows), pa.int64()),
        "m": pa.array(m, pa.int64()).cast(pa.decimal128(19, 0)).cast(pa.decimal128(18, 0)),
    })
    path = tmp_path_factory.mktemp("scan_lanes") / "t.parquet"
    big = 1 << 30
    pq.write_table(t, str(path), row_group_size=GROUP_ROWS, compression="snappy", use_dictionary=["m"],
                   dictionary_pagesize_limit=big, data_page_size=big, max_rows_per_page=GROUP_ROWS,
                   store_decimal_as_integer=True)
    return str(path)


QUERIES = [
    "SELECT COUNT(*), SUM(x), SUM(m), MIN(m), MAX(x) FROM read_parquet('@')",
    "SELECT x, m FROM read_parquet('@') WHERE m > 0 ORDER BY x DESC LIMIT 5",
]


def run(tmp_path, workers, mib, sql):
    root = tmp_path / f"w{workers}m{mib}"
    root.mkdir()
    conn = quorlix.NativeConnection(str(root), workers, mib * MIB, mib * MIB // 4, 64 * MIB, True)
    try:
        stream, count = conn.execute(sql)
        rows = decode(stream)[1]
        assert count == len(rows)
        return rows
    finally:
        conn.close()


@pytest.mark.parametrize("index", range(len(QUERIES)))
def test_fewer_lanes_where_all_do_not_fit(table, tmp_path, index):
    sql = QUERIES[index].replace("@", table)
    peer = Peer(threads=4)
    try:
        expected = peer.rows(sql)
    finally:
        peer.close()
    for mib in FITS_SOME:
        one = run(tmp_path, 1, mib, sql)
        problem = disagreement(sql, one, expected)
        assert problem is None, (sql, mib, problem)
        for workers in (2, 8):
            got = run(tmp_path, workers, mib, sql)
            assert got == one, (sql, mib, workers)
    for workers in (1, 2, 8):
        with pytest.raises(quorlix.ResourceError) as e:
            run(tmp_path, workers, FITS_NONE, sql)
        assert e.value.native_message.startswith("resource-limit: accounted memory "), e.value.native_message
