"""Groupings under a sort: a sort whose terms hold every group key tells
every group from every other, so the grouping may make its groups in any
order; a sort that leaves a key out keeps ties in the order the groups
first appear. Over a file large enough to be folded by partitions on
helper threads (a number and a text key, about 100,000 groups; a text
whose dictionary pages give way to plain ones part way), at 1, 4 and 8
workers: against the peer (duckdb from the package index) where the
order is total, against a tally in first-appearance order worked out here
where it is not. Skips when pyarrow or duckdb is absent."""

import random

import pytest

from tpch_queries import TEXT_KEYS, disagreement, first_appearance, peer_fixture, rows_of

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

ROWS = 700_000


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    rng = random.Random(41)
    k = [None if i % 9973 == 0 else rng.randrange(15_000) for i in range(ROWS)]
    t = [None if i % 7919 == 0 else rng.choice(TEXT_KEYS) for i in range(ROWS)]
    v = [rng.randrange(1, 1000) for _ in range(ROWS)]
    # Few values for the first rows, then thousands of long ones: the
    # writer's dictionary overflows and later pages are plain.
    u = [f"u{rng.randrange(5)}" if i < ROWS // 3 else f"u{rng.randrange(40_000):05d} " + "x" * 30
         for i in range(ROWS)]
    path = tmp_path_factory.mktemp("keysorted") / "t.parquet"
    pq.write_table(pa.table({
        "k": pa.array(k, pa.int64()),
        "t": pa.array(t, pa.string()),
        "v": pa.array(v, pa.int64()),
        "u": pa.array(u, pa.string()),
    }), path, row_group_size=65_536)
    return path, [{"k": a, "t": b} for a, b in zip(k, t)]


peer = peer_fixture(threads=2)

T = "read_parquet('{path}')"
TOTAL = [
    f"SELECT k, t, COUNT(*) AS n, SUM(v) AS s FROM {T} GROUP BY k, t ORDER BY t, k DESC",
    f"SELECT t, k, COUNT(*) AS n FROM {T} GROUP BY k, t ORDER BY n DESC, k, t LIMIT 40",
    f"SELECT k AS key, t, MAX(v) FROM {T} GROUP BY k, t ORDER BY t NULLS FIRST, key LIMIT 1000",
    f"SELECT n, k, t FROM (SELECT k, t, COUNT(*) AS n FROM {T} GROUP BY k, t) g ORDER BY n, k, t LIMIT 30",
    f"SELECT k, u, COUNT(*) AS n, SUM(v) FROM {T} GROUP BY k, u ORDER BY n DESC, k, u LIMIT 40",
]


@pytest.mark.parametrize("workers", [1, 4, 8])
@pytest.mark.parametrize("case", range(len(TOTAL)))
def test_a_sort_by_every_key_agrees_with_the_peer(data, peer, case, workers, tmp_path):
    path, _ = data
    sql = TOTAL[case].format(path=path)
    problem = disagreement(sql, rows_of(sql, tmp_path, workers), peer.rows(sql))
    assert problem is None, (case, workers, problem)


def stable(rows, key):
    return sorted(rows, key=key)  # Python's sort keeps ties in place


@pytest.mark.parametrize("workers", [1, 4, 8])
def test_a_sort_leaving_a_key_out_keeps_ties_in_first_appearance_order(data, workers, tmp_path):
    path, rows = data
    order, counts = first_appearance(rows, ("k", "t"))
    groups = [(k, t, counts[(k, t)]) for k, t in order]
    none_last = lambda v: (v is None, v)
    cases = [
        (f"SELECT k, t, COUNT(*) FROM {T} GROUP BY k, t ORDER BY k",
         stable(groups, lambda g: none_last(g[0]))),
        (f"SELECT k, t, COUNT(*) AS n FROM {T} GROUP BY k, t ORDER BY n DESC LIMIT 500",
         stable(groups, lambda g: -g[2])[:500]),
        (f"SELECT k, t, COUNT(*) AS n FROM {T} GROUP BY k, t ORDER BY t, n",
         stable(groups, lambda g: (none_last(g[1]), g[2]))),
    ]
    for sql, expected in cases:
        got = rows_of(sql.format(path=path), tmp_path, workers)
        assert [tuple(r) for r in got] == expected, (sql, workers)
