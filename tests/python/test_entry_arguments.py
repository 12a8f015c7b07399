"""Aggregate arguments over one dictionary-encoded text column alone (CASE
over an equality, LIKE, IN, NULL tests; MAX of a CASE giving the text
itself), beside arguments and keys over other columns: the scan lanes
evaluate each such argument once per dictionary entry and pick it for every
row by its entry number. The file holds NULLs in the text columns, a column
written without dictionary and several row groups. Answers are held against
the peer engine (duckdb from the package index) at 1, 2 and 4 workers; an
argument that fails on one entry fails the statement with the message the
rows give at every worker count. Skips when pyarrow, numpy or duckdb is
absent."""

import pytest

import quorlix
from conftest import MIB
from tpch_queries import expect_peer_rows, peer_fixture

ROWS = 60_000


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (run scripts/setup.sh)")
    pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow is not installed (run scripts/setup.sh)")
    np = pytest.importorskip("numpy", reason="numpy is not installed (run scripts/setup.sh)")
    rng = np.random.default_rng(4242)
    modes = np.array(["AIR", "RAIL", "SHIP", "MAIL", "TRUCK", "REG AIR"])
    digits = np.array(["22", "333", "4444", "55555"])
    digits_or_not = digits[rng.integers(0, len(digits), ROWS)].astype(object)
    digits_or_not[ROWS - 10] = "x"  # the one entry of length 1: only the last row group holds it
    t = pa.table({
        "id": pa.array(np.arange(ROWS, dtype=np.int64)),
        "g": pa.array(rng.integers(0, 9, ROWS)),
        "n": pa.array(rng.integers(0, 50, ROWS)),
        "m": pa.array(modes[rng.integers(0, len(modes), ROWS)], mask=rng.integers(0, 11, ROWS) == 0),
        "d": pa.array(digits_or_not.tolist()),
        "c": pa.array([f"plain {v}" for v in rng.integers(0, 40, ROWS)]),
    })
    path = tmp_path_factory.mktemp("entry_arguments") / "t.parquet"
    pq.write_table(t, str(path), row_group_size=20_000, use_dictionary=["m", "d"])
    return str(path)


peer = peer_fixture(threads=1)


QUERIES = [
    "SELECT g, SUM(CASE WHEN m = 'AIR' THEN 1 ELSE 0 END) AS air, COUNT(*) AS n FROM @ GROUP BY g ORDER BY g",
    # LIKE, IN and NULL tests, an argument over another column beside them
    ("SELECT g, COUNT(CASE WHEN m LIKE '%AIR%' THEN 1 END) AS airs, "
     "SUM(CASE WHEN m IN ('MAIL', 'SHIP') THEN 2 ELSE 0 END) AS boats, "
     "SUM(CASE WHEN m IS NULL THEN 1 ELSE 0 END) AS unknown, SUM(n) AS total FROM @ GROUP BY g ORDER BY g"),
    # the text itself out of a CASE, and a column written without dictionary
    ("SELECT g, MAX(CASE WHEN m <> 'TRUCK' THEN m END) AS last_mode, "
     "SUM(CASE WHEN c = 'plain 7' THEN 1 ELSE 0 END) AS sevens FROM @ GROUP BY g ORDER BY g"),
    # no keys
    "SELECT SUM(CASE WHEN m = 'RAIL' THEN n ELSE 0 END), COUNT(m), MIN(m) FROM @",
    # keyed by the text column itself: not an argument over it alone
    "SELECT m, SUM(CASE WHEN m = 'AIR' THEN 1 ELSE 0 END), COUNT(*) FROM @ GROUP BY m ORDER BY m",
]


@pytest.mark.parametrize("index", range(len(QUERIES)))
def test_entry_arguments_agree_with_the_peer(table, peer, tmp_path, index):
    sql = QUERIES[index].replace("@", f"read_parquet('{table}')")
    expected = peer.rows(sql)
    assert expected, f"the query selects no rows: the check would be empty ({sql})"
    expect_peer_rows(sql, expected, tmp_path, (1, 2, 4), (256 * MIB, 32 * MIB, 64 * MIB))


def test_an_entry_that_fails_fails_as_its_row_does(table, tmp_path):
    # The row groups before the last do not hold 'x': their batches evaluate
    # per entry; the last one's entry fails (a division by zero), its rows
    # are evaluated, and the statement fails with the rows' own message.
    sql = f"SELECT g, MAX(10.5 / (LENGTH(d) - 1)) FROM read_parquet('{table}') GROUP BY g ORDER BY g"
    messages = set()
    for workers in (1, 2, 4):
        conn = quorlix.NativeConnection(str(tmp_path), workers, 256 * MIB, 32 * MIB, 64 * MIB, True)
        try:
            with pytest.raises(Exception) as failure:
                conn.execute(sql)
            messages.add(str(failure.value))
        finally:
            conn.close()
    assert len(messages) == 1 and "division by zero" in messages.pop(), messages
    # Without the row holding 'x' the same arguments pass.
    ok = f"SELECT g, MAX(10.5 / (LENGTH(d) - 1)) AS s FROM read_parquet('{table}') WHERE id < 40000 GROUP BY g"
    conn = quorlix.NativeConnection(str(tmp_path), 4, 256 * MIB, 32 * MIB, 64 * MIB, True)
    try:
        stream, count = conn.execute(ok)
    finally:
        conn.close()
    assert count == 9
