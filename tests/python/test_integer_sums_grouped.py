"""INTEGER SUM and AVG per group where the scan's batches are grouped before
they are folded (few keys, or keys of a narrow range such as days), against
the peer (duckdb from the package index) at 1, 2 and 4 workers; and the
38-digit limit an INTEGER sum must keep after every row, not only at the
end: a group's running sum that passes the limit inside a batch and comes
back fails as it does row by row, one that only dips does not. Skips when
pyarrow or duckdb is absent."""

import datetime
import random

import pytest

import quorlix
from arrow_stream import decode
from conftest import MIB
from tpch_queries import disagreement, peer_fixture

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

ROWS = 50_000
LIMIT = 10**38 - 1


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    rng = random.Random(11)
    edges = [-(2**63), 2**63 - 1, -1, 0]
    start = datetime.date(1994, 1, 1)
    few, day, ints, small = [], [], [], []
    for i in range(ROWS):
        few.append(None if i % 991 == 0 else rng.randrange(9))
        day.append(start + datetime.timedelta(days=rng.randrange(3000)))
        r = rng.random()
        ints.append(None if r < 0.05 else rng.choice(edges) if r < 0.06 else rng.randrange(-10**6, 10**6))
        small.append(rng.randrange(-50, 50))
    path = tmp_path_factory.mktemp("intsums") / "t.parquet"
    pq.write_table(pa.table({
        "few": pa.array(few, pa.int64()),
        "day": pa.array(day, pa.date32()),
        "i": pa.array(ints, pa.int64()),
        "s": pa.array(small, pa.int32()),
    }), path, row_group_size=8192)
    return path


peer = peer_fixture(threads=2)


T = "read_parquet('{path}')"
CASES = [
    f"SELECT few, SUM(s), AVG(s), COUNT(*) FROM {T} GROUP BY few ORDER BY few",
    f"SELECT day, SUM(s), SUM(CASE WHEN s > 0 THEN 1 ELSE 0 END) AS up FROM {T} GROUP BY day ORDER BY day",
    (f"SELECT EXTRACT(YEAR FROM day) AS y, SUM(CASE WHEN few = 3 THEN 1 ELSE 0 END) AS threes, "
     f"SUM(s * 7), MIN(s) FROM {T} GROUP BY EXTRACT(YEAR FROM day) ORDER BY y"),
    f"SELECT few, SUM(s) FROM {T} WHERE s % 4 = 1 GROUP BY few ORDER BY few",
    # NULLs and remainders of values at the ends of 64 bits.
    f"SELECT few, SUM(i % 100000), AVG(i % 100000), COUNT(i) FROM {T} GROUP BY few ORDER BY few",
    # Literal divisors of either sign about the ends of 32 bits.
    (f"SELECT few, SUM(i % -7), SUM(i % 1), SUM(i % -1), SUM(i % 4294967295), MIN(i % 4294967296), "
     f"MAX(i % -4294967295), SUM(s % 3) FROM {T} GROUP BY few ORDER BY few"),
]


@pytest.mark.parametrize("workers", [1, 2, 4])
@pytest.mark.parametrize("case", range(len(CASES)))
def test_integer_sums_agree_with_the_peer(data, peer, case, workers, tmp_path):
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


# Row 0 brings group 0's sum to 10^38 - 10^18 - 10 (an INTEGER past 64 bits,
# so its batch is folded as rows); later rows of group 0, in a batch of
# 64-bit values grouped before the fold, move it by `steps` and back.
HUGE = (10**19 - 1) * 10**19 + 9 * 10**18 - 10
STEP = 4 * 10**17


def limit_file(tmp_path, steps):
    v = [0] * 30_000
    for n, x in enumerate(steps):
        v[10_002 + 3 * n] = x
    path = tmp_path / "limit.parquet"
    pq.write_table(pa.table({"i": pa.array(range(len(v)), pa.int64()), "v": pa.array(v, pa.int64())}),
                   path, row_group_size=8192)
    return path


def leaves_the_limit(steps):
    running = HUGE
    for x in steps:
        running += x
        if abs(running) > LIMIT:
            return True
    return False


@pytest.mark.parametrize("steps", [[STEP] * 3 + [-STEP] * 3, [-STEP] * 3 + [STEP] * 3, [STEP, -STEP] * 3])
@pytest.mark.parametrize("workers", [1, 2, 8])
def test_a_running_integer_sum_fails_where_a_row_takes_it_past_38_digits(tmp_path, steps, workers):
    path = limit_file(tmp_path, steps)
    sql = (f"SELECT i % 3 AS g, SUM(CASE WHEN i = 0 THEN 9999999999999999999 * 10000000000000000000 "
           f"+ 9000000000000000000 - 10 ELSE v END) FROM read_parquet('{path}') GROUP BY i % 3")
    conn = quorlix.NativeConnection(str(tmp_path), workers, 512 * MIB, 64 * MIB, 64 * MIB, True)
    try:
        with pytest.raises(quorlix.QuorlError) as failure:
            conn.execute(sql)
    finally:
        conn.close()
    # Group 0's final sum is past BIGINT either way; the rows decide which
    # failure comes first.
    want = "decimal precision 38 overflow" if leaves_the_limit(steps) else "BIGINT overflow"
    assert failure.value.native_message == want, (steps, workers)
