"""MIN and MAX of INTEGER and DECIMAL values per group, and the INTERSECT
and EXCEPT that group by their branches' rows, against the peer (duckdb
from the package index) over one small file, at 1, 2 and 4 workers: values
of both signs, at the 64-bit limits, past 64 bits (a group's kept value
then leaves its 8-byte place), NULL values and NULL-only groups, groups
revisited in no order (many keys) and in runs (few keys, batches grouped
on the scan lanes first). Skips when pyarrow or duckdb is absent."""

import decimal
import random

import pytest

import quorlix
from arrow_stream import decode
from conftest import MIB
from tpch_queries import disagreement, peer_fixture

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

ROWS = 40_000


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    rng = random.Random(7)
    edges = [-(2**63), 2**63 - 1, -1, 0]
    many, few, ints, decs = [], [], [], []
    for i in range(ROWS):
        many.append(rng.randrange(6000))
        few.append(None if i % 997 == 0 else (i // 500) % 7)
        r = rng.random()
        if r < 0.05:
            ints.append(None)
        elif r < 0.08:
            ints.append(rng.choice(edges))
        else:
            ints.append(rng.randrange(-10**6, 10**6))
        r = rng.random()
        if r < 0.05:
            decs.append(None)
        elif r < 0.07:
            # Past 64 bits as an unscaled value, of either sign.
            decs.append(decimal.Decimal(rng.choice([-1, 1]) * rng.randrange(10**20, 10**30)).scaleb(-2))
        else:
            decs.append(decimal.Decimal(rng.randrange(-10**8, 10**8)).scaleb(-2))
    # Group 5999 of `many` holds NULL values only.
    for i in range(0, ROWS, 4000):
        many[i] = 5999
        ints[i] = None
        decs[i] = None
    many = [5998 if m == 5999 and ints[i] is not None else m for i, m in enumerate(many)]
    path = tmp_path_factory.mktemp("extremes") / "t.parquet"
    pq.write_table(pa.table({
        "many": pa.array(many, pa.int64()),
        "few": pa.array(few, pa.int64()),
        "i": pa.array(ints, pa.int64()),
        "d": pa.array(decs, pa.decimal128(38, 2)),
    }), path, row_group_size=8192)
    return path


peer = peer_fixture(threads=2)


T = "read_parquet('{path}')"
CASES = [
    f"SELECT many, MIN(i), MAX(i), MIN(d), MAX(d), COUNT(*) FROM {T} GROUP BY many ORDER BY many",
    f"SELECT few, MIN(i), MAX(i), MIN(d), MAX(d), COUNT(i) FROM {T} GROUP BY few ORDER BY few",
    f"SELECT few, many % 3 AS k, MAX(d), MIN(i) FROM {T} GROUP BY few, many % 3 ORDER BY 1, 2",
    (f"SELECT COUNT(*), SUM(many) FROM (SELECT many FROM {T} WHERE i > 0 "
     f"EXCEPT SELECT many FROM {T} WHERE i < -900000) AS e"),
    (f"SELECT COUNT(*), SUM(many) FROM (SELECT many FROM {T} WHERE d > 0 "
     f"INTERSECT SELECT many FROM {T} WHERE i < 0) AS x"),
    f"SELECT COUNT(*) FROM (SELECT few FROM {T} EXCEPT SELECT few FROM {T} WHERE i > 999000) AS e",
]


@pytest.mark.parametrize("workers", [1, 2, 4])
@pytest.mark.parametrize("case", range(len(CASES)))
def test_exact_extremes_agree_with_the_peer(data, peer, case, workers, tmp_path):
    sql = CASES[case].format(path=data)
    conn = quorlix.NativeConnection(str(tmp_path), workers, 512 * MIB, 64 * MIB, 64 * MIB, True)
    try:
        stream, count = conn.execute(sql)
    finally:
        conn.close()
    _, ours = decode(stream)
    assert count == len(ours)
    problem = disagreement(sql, ours, peer.rows(sql))
    assert problem is None, (case, workers, problem)
