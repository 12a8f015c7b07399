"""A scan filter that is a conjunction of several terms over text columns
(equalities with literals, LIKE, NULL tests, NOT) beside other terms: each
term over one dictionary-encoded column keeps or drops rows by one test per
dictionary entry, the others are evaluated on the rows that remain. The
file mixes dictionary-encoded text columns with NULLs and a column written
without dictionary (its term is evaluated row by row), over several row
groups. Answers are held against the peer engine (duckdb from the package
index) at 1 and 4 workers. Skips when pyarrow, numpy or duckdb is absent."""

import pytest

from conftest import MIB
from tpch_queries import expect_peer_rows, peer_fixture

ROWS = 24_000


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (run scripts/setup.sh)")
    pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow is not installed (run scripts/setup.sh)")
    np = pytest.importorskip("numpy", reason="numpy is not installed (run scripts/setup.sh)")
    rng = np.random.default_rng(5858)
    modes = np.array(["AIR", "RAIL", "SHIP", "MAIL", "TRUCK"])
    kinds = np.array(["DELIVER IN PERSON", "COLLECT COD", "NONE", "TAKE BACK RETURN"])
    t = pa.table({
        "id": pa.array(np.arange(ROWS, dtype=np.int64)),
        "n": pa.array(rng.integers(0, 50, ROWS)),
        "m": pa.array(modes[rng.integers(0, len(modes), ROWS)], mask=rng.integers(0, 17, ROWS) == 0),
        "k": pa.array(kinds[rng.integers(0, len(kinds), ROWS)], mask=rng.integers(0, 13, ROWS) == 0),
        "c": pa.array([f"plain {v}" for v in rng.integers(0, 40, ROWS)]),
    })
    path = tmp_path_factory.mktemp("term_verdicts") / "t.parquet"
    pq.write_table(t, str(path), row_group_size=5_000, use_dictionary=["m", "k"])
    return str(path)


peer = peer_fixture(threads=1)


QUERIES = [
    # Two equalities over two dictionary-encoded columns.
    "SELECT id, m, k FROM @ WHERE m = 'AIR' AND k = 'COLLECT COD' ORDER BY 1",
    # A term that keeps the NULL rows of its column.
    "SELECT id, m, k FROM @ WHERE m <> 'SHIP' AND (k IS NULL OR k = 'NONE') ORDER BY 1",
    # LIKE and a negated equality beside a numeric term.
    "SELECT COUNT(*), SUM(n), MIN(k) FROM @ WHERE m LIKE '%A%' AND NOT (k = 'NONE') AND n > 20",
    # Two terms over the same column, and one over a column without dictionary.
    "SELECT id, m, c FROM @ WHERE k <> 'NONE' AND m = 'RAIL' AND m LIKE '%L' AND c = 'plain 7' ORDER BY 1",
    # Grouped, with an OR inside one term.
    "SELECT k, COUNT(*), SUM(n) FROM @ WHERE (m = 'MAIL' OR m = 'TRUCK') AND k LIKE 'T%' AND n < 45 "
    "GROUP BY k ORDER BY 1",
    # A term no entry passes.
    "SELECT COUNT(*) FROM @ WHERE m = 'AIR' AND k = 'nothing'",
]


@pytest.mark.parametrize("index", range(len(QUERIES)))
def test_text_terms_agree_with_the_peer(table, peer, tmp_path, index):
    sql = QUERIES[index].replace("@", f"read_parquet('{table}')")
    expected = peer.rows(sql)
    assert expected, f"the query selects no rows: the check would be empty ({sql})"
    expect_peer_rows(sql, expected, tmp_path, (1, 4), (256 * MIB, 32 * MIB, 64 * MIB))
