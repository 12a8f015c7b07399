"""Groupings by two keys, each a number, a date or a text (their groups
found by a pair of words, a text by the number of its value), against the peer
(duckdb from the package index) at 1, 2, 4 and 8 workers, and without
ORDER BY against a tally in first-appearance order worked out here: NULL
texts and numbers (whose keys do not pair) beside the rest, numbers past
64 bits, NULL dates and dates before 1970, empty texts, two text keys, text pages by dictionary and plain (a
dictionary that falls back to plain pages mid-file), a text the number
decides for half the file, an aggregation and a HAVING above, and budgets
too small. Also groupings whose scan holds batches to group them joined,
with a text key kept as dictionary entry numbers in the held batches: a
batch that cannot join the ones held before it (its text taken another
way, no room left) goes on in the form the grouping reads (a date or a
number beside that half-decided text). Skips when pyarrow or duckdb is
absent."""

import datetime
import random

import pytest

import quorlix
from conftest import MIB
from tpch_queries import TEXT_KEYS as MODES, disagreement, expect_first_appearance, peer_fixture, rows_of

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

ROWS = 60_000


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    rng = random.Random(29)
    n, big, mode, note, v, o, ot, day, w = [], [], [], [], [], [], [], [], []
    start = datetime.date(1995, 1, 1)
    for i in range(ROWS):
        n.append(None if i % 337 == 0 else rng.randrange(3000))
        # Past 64 bits now and then: such a key does not pair.
        big.append(None if i % 401 == 0 else (rng.randrange(50) + (10**20 if i % 97 == 0 else 0)))
        mode.append(None if i % 173 == 0 else rng.choice(MODES))
        # Few values early, then thousands of distinct long texts: the
        # writer's dictionary overflows and later pages are plain.
        note.append(f"n{rng.randrange(5)}" if i < ROWS // 3 else f"note {rng.randrange(20000):05d} " + "x" * 40)
        v.append(rng.randrange(-1000, 1000))
        # A text the number decides for the first half of the file (a
        # grouping may lead by the number there), not after it.
        o.append(i % 3000)
        day.append(start + datetime.timedelta(days=i % 3000))
        ot.append(f"t{(i % 3000) % 7}" if i < ROWS // 2 else rng.choice(MODES))
        # Days on both sides of 1970 (negative day numbers), NULL now and then.
        w.append(None if i % 211 == 0 else datetime.date(1900, 1, 1) + datetime.timedelta(days=97 * rng.randrange(400)))
    path = tmp_path_factory.mktemp("numtext") / "t.parquet"
    pq.write_table(pa.table({
        "n": pa.array(n, pa.int64()),
        "big": pa.array(big, pa.decimal128(38, 0)),
        "mode": pa.array(mode, pa.string()),
        "note": pa.array(note, pa.string()),
        "v": pa.array(v, pa.int64()),
        "o": pa.array(o, pa.int64()),
        "ot": pa.array(ot, pa.string()),
        "day": pa.array(day, pa.date32()),
        "w": pa.array(w, pa.date32()),
    }), path, row_group_size=8192, dictionary_pagesize_limit=16 * 1024)
    rows = pq.read_table(path).to_pylist()
    return path, rows


peer = peer_fixture(threads=2)

T = "read_parquet('{path}')"
ORDERED = [
    f"SELECT n, mode, COUNT(*), SUM(v) FROM {T} GROUP BY n, mode ORDER BY n, mode",
    f"SELECT mode, n, COUNT(*), MIN(v), MAX(v) FROM {T} GROUP BY mode, n ORDER BY 3 DESC, 1, 2 LIMIT 25",
    f"SELECT big, mode, COUNT(*) FROM {T} GROUP BY big, mode ORDER BY big, mode",
    f"SELECT mode, note, COUNT(*), AVG(v) FROM {T} GROUP BY mode, note ORDER BY mode, note",
    f"SELECT n, note, SUM(v) FROM {T} WHERE v > 0 GROUP BY n, note HAVING COUNT(*) > 1 ORDER BY n, note",
    f"SELECT COUNT(*), SUM(c), MAX(s) FROM (SELECT n, mode, COUNT(*) AS c, SUM(v) AS s FROM {T} GROUP BY n, mode) g",
    f"SELECT COUNT(*) FROM (SELECT DISTINCT n, note FROM {T}) d",
    f"SELECT w, mode, COUNT(*), SUM(v) FROM {T} GROUP BY w, mode ORDER BY w, mode",
    f"SELECT n, w, COUNT(*), MAX(v) FROM {T} GROUP BY n, w ORDER BY n, w",
    f"SELECT COUNT(*), MIN(w), MAX(day) FROM (SELECT DISTINCT day, w FROM {T}) d",
]


@pytest.mark.parametrize("workers", [1, 2, 4, 8])
@pytest.mark.parametrize("case", range(len(ORDERED)))
def test_number_and_text_groups_agree_with_the_peer(data, peer, case, workers, tmp_path):
    path, _ = data
    sql = ORDERED[case].format(path=path)
    problem = disagreement(sql, rows_of(sql, tmp_path, workers), peer.rows(sql))
    assert problem is None, (case, workers, problem)


@pytest.mark.parametrize("workers", [1, 2, 4, 8])
@pytest.mark.parametrize("keys", [("n", "mode"), ("mode", "big"), ("note", "mode"), ("o", "ot"),
                                  ("w", "mode"), ("n", "w"), ("day", "w")])
def test_groups_come_in_first_appearance_order(data, keys, workers, tmp_path):
    path, rows = data
    expect_first_appearance(path, rows, keys, tmp_path, workers)


@pytest.mark.parametrize("workers", [1, 4])
def test_a_budget_too_small_refuses_with_the_budget_message(data, workers, tmp_path):
    path, _ = data
    sql = f"SELECT note, n, COUNT(*) FROM read_parquet('{path}') GROUP BY note, n"
    conn = quorlix.NativeConnection(str(tmp_path), workers, 2 * MIB, MIB // 2, 64 * MIB, True)
    try:
        with pytest.raises(quorlix.QuorlError) as refused:
            conn.execute(sql)
    finally:
        conn.close()
    assert str(refused.value).startswith("resource-limit: accounted memory"), str(refused.value)


@pytest.mark.parametrize("workers", [1, 2, 4])
@pytest.mark.parametrize("keys", [("day", "ot"), ("o", "day", "ot"), ("ot", "day")])
def test_groups_of_held_text_batches_come_whole_and_in_order(data, keys, workers, tmp_path):
    path, rows = data
    expect_first_appearance(path, rows, keys, tmp_path, workers)
