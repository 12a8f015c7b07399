"""Joins whose build side is large enough to be concatenated, widened and
indexed on helper threads and whose probe runs on batch workers, from Python
at workers 1, 2, 4 and 8: every worker count gives the same rows in the same
order (no ORDER BY: the delivery order itself is compared), and the rows of
one worker equal a join computed here over the files' rows.

Skips, saying why, when pyarrow (which writes the files) is not installed."""

import random

import pytest

import quorlix
from arrow_stream import decode
from conftest import MIB

pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (scripts/setup.sh installs it into build/venv)")
pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow.parquet is not available")

BIG = 1_100_000  # the build side: above the 2^20 rows that split the build
SMALL = 60_000  # the probe side
WORKERS = [1, 2, 4, 8]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    rng = random.Random(1412)
    d = tmp_path_factory.mktemp("joinpar")
    # Dense keys (a narrow range with duplicates) as INTEGER in 64 and 32
    # bits, and spread keys that take the hashed index.
    bk = [None if rng.random() < 0.03 else rng.randrange(800_000) for _ in range(BIG)]
    bs = [None if k is None else k * 1_000_003 for k in bk]
    bv = [rng.randrange(1000) for _ in range(BIG)]
    pq.write_table(pa.table({"k": pa.array(bk, pa.int64()), "k32": pa.array(bk, pa.int32()),
                             "s": pa.array(bs, pa.int64()), "v": pa.array(bv, pa.int64())}),
                   str(d / "big.parquet"), row_group_size=8192)
    sk = [None if rng.random() < 0.05 else rng.randrange(850_000) for _ in range(SMALL)]
    sw = [rng.randrange(1000) for _ in range(SMALL)]
    pq.write_table(pa.table({"k": pa.array(sk, pa.int64()), "w": pa.array(sw, pa.int64()),
                             "id": pa.array(range(SMALL), pa.int64())}),
                   str(d / "small.parquet"), row_group_size=4096)
    return str(d / "big.parquet"), str(d / "small.parquet"), list(zip(bk, bv)), list(zip(sk, sw, range(SMALL)))


def run(tmp_path, workers, sql):
    conn = quorlix.NativeConnection(str(tmp_path), workers, 1024 * MIB, 64 * MIB, 512 * MIB, True)
    try:
        stream, count = conn.execute(sql)
    finally:
        conn.close()
    _, rows = decode(stream)
    assert count == len(rows)
    return rows


def bag(rows):
    return sorted(rows, key=lambda r: [(x is None, x if x is not None else 0) for x in r])


def test_join_roads_agree_across_worker_counts(tmp_path, files):
    big, small, big_rows, small_rows = files
    index = {}
    for k, v in big_rows:
        if k is not None:
            index.setdefault(k, []).append(v)
    inner = [(i, v) for k, w, i in small_rows if k is not None for v in index.get(k, [])]
    left_residual = []
    for k, w, i in small_rows:
        vs = [v for v in index.get(k, [])] if k is not None else []
        vs = [v for v in vs if v < w]
        left_residual.extend((i, v) for v in vs) if vs else left_residual.append((i, None))
    semi = [(i,) for k, w, i in small_rows if k is not None and k in index]
    anti = [(i,) for k, w, i in small_rows if k is None or k not in index]
    semi_residual = [(i,) for k, w, i in small_rows if k is not None and any(v < w for v in index.get(k, []))]
    anti_residual = [(i,) for k, w, i in small_rows if k is None or not any(v < w for v in index.get(k, []))]
    cases = [
        (f"SELECT a.id, b.v FROM read_parquet('{small}') a JOIN read_parquet('{big}') b ON a.k = b.k", inner),
        (f"SELECT a.id, b.v FROM read_parquet('{small}') a JOIN read_parquet('{big}') b ON a.k = b.k32", inner),
        (f"SELECT a.id, b.v FROM read_parquet('{small}') a LEFT JOIN read_parquet('{big}') b "
         f"ON a.k = b.k AND b.v < a.w", left_residual),
        (f"SELECT a.id FROM read_parquet('{small}') a WHERE EXISTS "
         f"(SELECT 1 FROM read_parquet('{big}') b WHERE b.k = a.k)", semi),
        (f"SELECT a.id FROM read_parquet('{small}') a WHERE NOT EXISTS "
         f"(SELECT 1 FROM read_parquet('{big}') b WHERE b.k = a.k)", anti),
        # The small side built and the big side streamed past it (the
        # reverse existence join), whose subquery only picks columns: its
        # probe runs on the batch workers at 8 workers.
        (f"SELECT a.id FROM read_parquet('{small}') a WHERE EXISTS "
         f"(SELECT * FROM read_parquet('{big}') b WHERE b.k = a.k)", semi),
        (f"SELECT a.id FROM read_parquet('{small}') a WHERE NOT EXISTS "
         f"(SELECT * FROM read_parquet('{big}') b WHERE b.k = a.k)", anti),
        (f"SELECT a.id FROM read_parquet('{small}') a WHERE EXISTS "
         f"(SELECT * FROM read_parquet('{big}') b WHERE b.k = a.k AND b.v < a.w)", semi_residual),
        (f"SELECT a.id FROM read_parquet('{small}') a WHERE NOT EXISTS "
         f"(SELECT * FROM read_parquet('{big}') b WHERE b.k = a.k AND b.v < a.w)", anti_residual),
        (f"SELECT a.id, b.v FROM read_parquet('{small}') a JOIN read_parquet('{big}') b "
         f"ON a.k * 1000003 = b.s", inner),
        # A join stacked on a join.
        (f"SELECT a.id, b.v, c.w FROM read_parquet('{small}') a JOIN read_parquet('{big}') b ON a.k = b.k "
         f"JOIN read_parquet('{small}') c ON c.id = b.v", None),
    ]
    for sql, want in cases:
        first = None
        for workers in WORKERS:
            got = run(tmp_path, workers, sql)
            if first is None:
                first = got
                if want is not None:
                    assert bag(got) == bag(want), sql
            else:
                assert got == first, (sql, workers)
