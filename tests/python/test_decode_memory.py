"""A Parquet scan's decode buffers (the decompressed page, the dictionary and
its copy in output form) are charged to the statement's budget: a file whose
buffers do not fit the budget fails with the budget's ResourceError, while
the same values in a file read in place (uncompressed PLAIN pages, no
buffers) fit that budget; under a larger budget both give the sum computed
here. At 1 worker and at 8 (four row groups, so the scan runs on lanes).

Skips, saying why, when pyarrow (which writes the files) is not installed."""

import decimal
import random

import pytest

import quorlix
from arrow_stream import decode
from conftest import MIB

pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (scripts/setup.sh installs it into build/venv)")
pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow.parquet is not available")

ROWS = 1_200_000
GROUP_ROWS = 300_000  # one page of 2.4 MB of values per group


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("decodemem")
    rng = random.Random(37)
    values = [rng.randrange(-1 << 40, 1 << 40) for _ in range(ROWS)]
    # 250,000 entries: a dictionary of 2 MB, 4 MB as 16-byte decimals.
    entries = [rng.randrange(-10**15, 10**15) for _ in range(250_000)]
    cents = [entries[(i * 7919) % len(entries)] for i in range(ROWS)]
    t = pa.table({"x": pa.array(values, pa.int64()),
                  "m": pa.array([v // 100 for v in cents], pa.int64())})
    big = 1 << 30
    made = {}
    made["in place"] = d / "plain.parquet"
    pq.write_table(t, str(made["in place"]), row_group_size=GROUP_ROWS, compression="none",
                   use_dictionary=False, data_page_size=big, max_rows_per_page=GROUP_ROWS)
    made["snappy pages"] = d / "snappy.parquet"
    pq.write_table(t, str(made["snappy pages"]), row_group_size=GROUP_ROWS, compression="snappy",
                   use_dictionary=False, data_page_size=big, max_rows_per_page=GROUP_ROWS)
    dec = pa.table({"x": pa.array(values, pa.int64()),
                    "m": pa.array([decimal.Decimal(v) for v in cents], pa.decimal128(18, 0))})
    made["decimal dictionary"] = d / "dict.parquet"
    pq.write_table(dec, str(made["decimal dictionary"]), row_group_size=GROUP_ROWS, compression="none",
                   use_dictionary=["m"], dictionary_pagesize_limit=big, data_page_size=big,
                   max_rows_per_page=GROUP_ROWS, store_decimal_as_integer=True)
    return made, sum(values), sum(cents), sum(v // 100 for v in cents)


def run(tmp_path, workers, mib, sql):
    root = tmp_path / f"w{workers}m{mib}"
    root.mkdir()
    conn = quorlix.NativeConnection(str(root), workers, mib * MIB, mib * MIB // 4, 64 * MIB, True)
    try:
        data, _ = conn.execute(sql)
        return decode(data)[1]
    finally:
        conn.close()


@pytest.mark.parametrize("workers", [1, 8])
def test_decode_buffers_are_charged(tmp_path, files, workers):
    made, x_sum, cents_sum, m_sum = files
    col = {"in place": "m", "snappy pages": "x", "decimal dictionary": "m"}
    want = {"in place": m_sum, "snappy pages": x_sum, "decimal dictionary": cents_sum}
    # The column read: 2.4 MB of values a group; the snappy page and the
    # dictionary (2 MB, widened to 4 MB) need more than 2 MiB a lane.
    tight = 2
    for name, path in made.items():
        sql = f"SELECT SUM({col[name]}) FROM read_parquet('{path}')"
        here = tmp_path / name.replace(" ", "_")
        here.mkdir()
        got = run(here, workers, 256, sql)
        assert len(got) == 1 and int(got[0][0]) == want[name], name
        if name == "in place":
            got = run(here, workers, tight, sql)
            assert int(got[0][0]) == want[name]
        else:
            with pytest.raises(quorlix.ResourceError) as e:
                run(here, workers, tight, sql)
            assert e.value.native_message.startswith("resource-limit: accounted memory "), e.value.native_message
