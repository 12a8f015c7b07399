"""Filtered Parquet reads whose kept rows come straight from the pages: a
join's key filter keeps a sparse, scattered or run-shaped set of a file's
rows, and the columns read for the kept rows are fixed-width values in
PLAIN and dictionary pages (repeats of one entry as RLE runs, bit-packed
indices), data pages of both versions, one page a column chunk or many,
columns with NULLs in some pages only, 64- and 32-bit integers, doubles,
dates, and decimals stored as INT64 and INT32. The rows equal those
pyarrow reads from the same file, filtered here, at 1 worker and at 8.

Skips, saying why, when pyarrow (which writes the files) is not installed."""

import decimal
import random

import pytest

import quorlix
from arrow_stream import decode
from conftest import MIB

pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (scripts/setup.sh installs it into build/venv)")
pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow.parquet is not available")

ROWS = 30_000
GROUP_ROWS = 7_000


def runs(rng, values, n, longest):
    """n values in runs of 1..longest repeats of one value."""
    out = []
    while len(out) < n:
        out.extend([rng.choice(values)] * (1 + rng.randrange(longest)))
    return out[:n]


def table(seed):
    rng = random.Random(seed)
    k = list(range(ROWS))
    a = runs(rng, [rng.randrange(-1 << 62, 1 << 62) for _ in range(40)], ROWS, 30)
    b = runs(rng, [rng.randrange(-1 << 31, 1 << 31) for _ in range(300)], ROWS, 3)
    # NULLs only in the second row group.
    b = [None if GROUP_ROWS <= i < 2 * GROUP_ROWS and i % 5 == 0 else v for i, v in enumerate(b)]
    c = [rng.uniform(-1e9, 1e9) for _ in range(ROWS)]
    d = runs(rng, [decimal.Decimal(rng.randrange(-10**11, 10**11)).scaleb(-2) for _ in range(50)], ROWS, 12)
    e = runs(rng, [decimal.Decimal(rng.randrange(-10**6, 10**6)).scaleb(-2) for _ in range(20)], ROWS, 1)
    f = [rng.randrange(0, 20_000) for _ in range(ROWS)]
    return pa.table({"k": pa.array(k, pa.int64()), "a": pa.array(a, pa.int64()), "b": pa.array(b, pa.int32()),
                     "c": pa.array(c, pa.float64()), "d": pa.array(d, pa.decimal128(13, 2)),
                     "e": pa.array(e, pa.decimal128(8, 2)), "f": pa.array(f, pa.date32())})


SHAPES = {
    "sparse": lambda i: (i * 2654435761) % 101 < 3,
    "scattered": lambda i: (i * 2654435761) % 97 < 40,
    "runs": lambda i: (i // 70) % 3 == 1,
}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("scanpages")
    made = []
    for version in ("1.0", "2.0"):
        for dictionary, page_size in ((["a", "b", "d", "e"], 1 << 30), (True, 4096), (False, 1 << 30)):
            t = table(len(made))
            path = d / f"lines{len(made)}.parquet"
            pq.write_table(t, str(path), row_group_size=GROUP_ROWS, compression="snappy",
                           use_dictionary=dictionary, data_page_version=version, data_page_size=page_size,
                           store_decimal_as_integer=True)
            made.append((str(path), t))
    for name, keep in SHAPES.items():
        keys = pa.table({"kk": pa.array([i for i in range(ROWS) if keep(i)], pa.int64())})
        pq.write_table(keys, str(d / f"keys_{name}.parquet"))
    return d, made


def answer(conn, sql):
    data, _ = conn.execute(sql)
    return sorted(decode(data)[1])


@pytest.mark.parametrize("workers", [1, 8])
def test_kept_rows_equal_pyarrow_filtered(tmp_path, files, workers):
    d, made = files
    conn = quorlix.NativeConnection(str(tmp_path), workers, 1024 * MIB, 64 * MIB, 512 * MIB, True)
    try:
        for path, _ in made:
            # Every column, as pyarrow reads the same file back.
            back = pq.read_table(path).to_pylist()
            for name, keep in SHAPES.items():
                sql = (f"SELECT l.k, l.a, l.b, l.c, l.d, l.e, l.f FROM read_parquet('{path}') l "
                       f"JOIN read_parquet('{d}/keys_{name}.parquet') s ON l.k = s.kk")
                want = sorted(tuple(r.values()) for r in back if keep(r["k"]))
                got = answer(conn, sql)
                assert len(got) == len(want), (path, name)
                assert got == want, (path, name)
    finally:
        conn.close()
