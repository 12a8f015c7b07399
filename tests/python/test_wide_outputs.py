"""Long results of column picks and computed columns: every row and column
of a Parquet file, or of a filter keeping a tenth or a third of its rows, as
a user's SELECT * reads them (INTEGER columns stored as INT32 and INT64,
NULLs in some row groups, text with and without NULLs, DECIMAL and DATE
columns), and a few columns computed from them, at 1, 2 and 8 workers. The
rows, their order and the Arrow types come out as pyarrow's own filter of
the same table gives them: batches are projected on the scan lanes and the
result assembled on several threads, text copied part by part and INTEGER
columns passed on as 64-bit values; of two failures, the one the serial
road meets first is the statement's. Skips when pyarrow is absent."""

import datetime
import decimal

import pytest

import quorlix
from conftest import MIB

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pc = pytest.importorskip("pyarrow.compute")

ROWS = 300_000


@pytest.fixture(scope="module")
def wide(tmp_path_factory):
    n = ROWS
    day0 = datetime.date(1995, 1, 1)
    table = pa.table({
        "k": pa.array(range(n), pa.int64()),
        # NULLs only in the second row group
        "small": pa.array([None if 50_000 <= i < 100_000 and i % 7 == 0 else (i * 37) % 100_003 - 50_000
                           for i in range(n)], pa.int32()),
        "price": pa.array([decimal.Decimal(i % 99_991) / 100 for i in range(n)], pa.decimal128(12, 2)),
        "day": pa.array([day0 + datetime.timedelta(days=i % 1000) for i in range(n)], pa.date32()),
        "note": pa.array(["note " + "x" * (i % 23) + str(i) for i in range(n)], pa.string()),
        "tag": pa.array([None if i % 11 == 0 else "t%d" % (i % 5) for i in range(n)], pa.string()),
    })
    path = tmp_path_factory.mktemp("wide") / "wide.parquet"
    pq.write_table(table, path, row_group_size=50_000)
    return str(path), table


def day_range(t, first, last):
    return t.filter(pc.and_(pc.greater_equal(t["day"], pa.scalar(first)), pc.less_equal(t["day"], pa.scalar(last))))


def computed(t):
    t = t.filter(pc.greater_equal(t["day"], pa.scalar(datetime.date(1996, 6, 1))))
    small = t["small"].to_pylist()
    return pa.table({"k3": pa.array([k * 3 for k in t["k"].to_pylist()], pa.int64()),
                     "s1": pa.array([None if v is None else v + 1 for v in small], pa.int64()),
                     "note": t["note"]})


# (SQL, the expected table from the whole one)
CASES = [
    ("SELECT * FROM read_parquet('{path}')", lambda t: t),
    # about a tenth of the rows: decoded for the kept rows only
    ("SELECT * FROM read_parquet('{path}') WHERE day BETWEEN DATE '1995-03-01' AND DATE '1995-06-09'",
     lambda t: day_range(t, datetime.date(1995, 3, 1), datetime.date(1995, 6, 9))),
    # a third, columns picked out of order and one twice
    ("SELECT tag, small, k, small AS again, note FROM read_parquet('{path}') WHERE k % 3 = 1",
     lambda t: (lambda f: pa.table({"tag": f["tag"], "small": f["small"], "k": f["k"], "again": f["small"],
                                    "note": f["note"]}))(t.filter(pa.array([v % 3 == 1 for v in t["k"].to_pylist()])))),
    # computed columns, projected batch by batch (on the scan lanes with workers)
    ("SELECT k * 3 AS k3, small + 1 AS s1, note FROM read_parquet('{path}') WHERE day >= DATE '1996-06-01'",
     computed),
]


@pytest.mark.parametrize("workers", [1, 2, 8])
@pytest.mark.parametrize("case", range(len(CASES)))
def test_long_picks_match_pyarrow(wide, case, workers, tmp_path):
    path, table = wide
    sql, make = CASES[case]
    sql = sql.format(path=path)
    conn = quorlix.NativeConnection(str(tmp_path), workers, 1024 * MIB, 64 * MIB, 512 * MIB, True)
    try:
        stream, count = conn.execute(sql)
    finally:
        conn.close()
    ours = pa.ipc.open_stream(stream).read_all()
    want = make(table)
    assert count == want.num_rows
    assert ours.num_rows == want.num_rows
    for name in want.column_names:
        column = ours[name]
        if pa.types.is_integer(want[name].type):  # INTEGER comes out as 64 bits
            assert column.type == pa.int64(), (name, column.type)
        elif pa.types.is_decimal(want[name].type):
            assert pa.types.is_decimal(column.type) and column.type.scale == 2, (name, column.type)
        else:
            assert column.type == want[name].type, (name, column.type)
        assert column.to_pylist() == want[name].to_pylist(), (case, workers, name)


# Two failures in one statement: a product past 64 bits from the 20,000th
# row on and a division by zero at row 290,000. Every batch's outputs are
# evaluated before the result is narrowed, so the division's failure is
# the statement's, at any worker count.
def test_the_first_failure_is_the_one_a_thread_meets(wide, tmp_path):
    path, _ = wide
    sql = (f"SELECT 10.5 / (k - 290000) AS q, CASE WHEN k >= 20000 THEN k * 100000000000000000 ELSE k END AS b "
           f"FROM read_parquet('{path}')")
    for workers in (1, 2, 8):
        conn = quorlix.NativeConnection(str(tmp_path), workers, 1024 * MIB, 64 * MIB, 512 * MIB, True)
        try:
            with pytest.raises(Exception, match="division by zero"):
                conn.execute(sql)
        finally:
            conn.close()
