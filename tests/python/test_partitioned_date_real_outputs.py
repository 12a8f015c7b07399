"""DATE and REAL values out of a grouping folded by partitions: group keys of
either type beside a number, and MIN/MAX of either type, over a file large
enough (100,000 groups and more) for helper threads to fold partitions and for
the output to be built in row chunks on several threads. NULLs in every
column, days before 1970, -0.0 beside 0.0 and negative and infinite
REALs. Every worker count must give the one worker's result stream byte
for byte (the serial output builds it another way), and its rows must be
the peer's (duckdb from the package index), compared sorted. A sorted
limit over such a grouping, whose output threads drop the rows that can no
longer be among the first k, must keep the rows a tally worked out here
keeps, ties in the order their groups first appear. Skips when pyarrow or
duckdb is absent."""

import datetime
import random

import pytest

from tpch_queries import disagreement, first_appearance, peer_fixture

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

ROWS = 700_000
EPOCH = datetime.date(1970, 1, 1)


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    rng = random.Random(7)
    k = [None if i % 9973 == 0 else rng.randrange(150_000) for i in range(ROWS)]
    day = [None if i % 89 == 0 else EPOCH + datetime.timedelta(days=rng.randrange(-3000, 9000))
           for i in range(ROWS)]
    reals = [0.0, -0.0, 2.5, -7.25, 1e300, float("inf"), float("-inf")]
    r = [None if i % 61 == 0 else (rng.choice(reals) if i % 5 == 0 else rng.randrange(-500, 500) / 8)
         for i in range(ROWS)]
    p = tmp_path_factory.mktemp("dates_reals") / "t.parquet"
    pq.write_table(pa.table({
        "k": pa.array(k, pa.int64()),
        "day": pa.array(day, pa.date32()),
        "r": pa.array(r, pa.float64()),
    }), p, row_group_size=50_000)
    return p, [{"k": a, "day": b} for a, b in zip(k, day)]


peer = peer_fixture(threads=2)

T = "read_parquet('{path}')"
CASES = [
    # about 700,000 groups of a number and a day, in first-appearance order
    # and under a sort by every key
    f"SELECT k, day, COUNT(*) AS n FROM {T} GROUP BY k, day",
    f"SELECT k, day, COUNT(*) AS n FROM {T} GROUP BY k, day ORDER BY n DESC, day, k LIMIT 20",
    # a REAL key: -0.0 and 0.0 are one group
    f"SELECT k % 5000 AS g, r, COUNT(*) AS n FROM {T} GROUP BY g, r",
    # MIN and MAX of each type over 150,000 groups, NULL where a group has no value
    f"SELECT k, MIN(day), MAX(day), MIN(r), MAX(r), COUNT(*) FROM {T} GROUP BY k",
    f"SELECT k, day IS NULL AS none, MAX(day), MIN(r) FROM {T} WHERE r > 0 OR r IS NULL GROUP BY k, none",
]


def streams(path, sql, tmp_path, workers):
    import quorlix
    directory = tmp_path / f"w{workers}"
    directory.mkdir(exist_ok=True)
    conn = quorlix.NativeConnection(str(directory), workers, 512 << 20, 64 << 20, 64 << 20, True)
    try:
        data, n = conn.execute(sql.format(path=path))
        return bytes(data), n
    finally:
        conn.close()


def unsigned_zero(rows):
    # -0.0 as 0.0: the peer's group keeps the sign it met first
    return [tuple(v + 0.0 if isinstance(v, float) else v for v in row) for row in rows]


@pytest.mark.parametrize("case", range(len(CASES)))
def test_every_worker_count_gives_one_stream_and_the_peers_rows(data, peer, case, tmp_path):
    from arrow_stream import decode
    path, _ = data
    sql = CASES[case]
    one, n = streams(path, sql, tmp_path, 1)
    for workers in (2, 4, 8):
        assert streams(path, sql, tmp_path, workers) == (one, n), (sql, workers)
    rows = decode(one)[1]
    assert len(rows) == n
    text = sql.format(path=path)
    problem = disagreement(text, unsigned_zero(rows), unsigned_zero(peer.rows(text)))
    assert problem is None, problem


@pytest.mark.parametrize("workers", [1, 2, 4, 8])
@pytest.mark.parametrize("limit", [1, 300, 5000])
def test_a_sorted_limit_keeps_its_ties_in_first_appearance_order(data, workers, limit, tmp_path):
    from arrow_stream import decode
    path, rows = data
    order, counts = first_appearance(rows, ("k", "day"))
    # most groups hold one row: the limit falls among thousands of ties
    expected = sorted(((k, day, counts[(k, day)]) for k, day in order), key=lambda g: -g[2])[:limit]
    sql = f"SELECT k, day, COUNT(*) AS n FROM {T} GROUP BY k, day ORDER BY n DESC LIMIT {limit}"
    stream, _ = streams(path, sql, tmp_path, workers)
    assert [tuple(r) for r in decode(stream)[1]] == expected
