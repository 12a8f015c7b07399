"""Interop with pyarrow, the reference Arrow and Parquet implementation:
result streams read with pyarrow.ipc, table snapshots read with
pyarrow.parquet, and read_parquet over files that pyarrow writes in every
type the engine reads, plain, dictionary (with fallback to plain), delta and
byte-stream-split encodings, data pages v1 and v2, every codec pyarrow offers,
small and large row groups and pages, with and without statistics and with
NULL-heavy columns: the engine's answer must equal pyarrow's own reading of
the file.

Skips, saying why, when pyarrow is not installed (scripts/setup.sh installs
the pinned version into build/venv)."""

import datetime
import decimal
import glob
import math
import os
import random

import pytest

import quorlix
from arrow_stream import decode
from conftest import MIB

pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (scripts/setup.sh installs it into build/venv)")
pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow.parquet is not available")

WIDE_MARKER = "quorl.internal.integer.v1"


def read_stream(stream):
    """A result stream as pyarrow reads it: (schema, batches)."""
    reader = pa.ipc.open_stream(stream)
    batches = list(reader)
    return reader.schema, batches


def table_of(stream):
    schema, batches = read_stream(stream)
    return pa.Table.from_batches(batches, schema=schema)


@pytest.fixture
def conn(tmp_path):
    c = quorlix.NativeConnection(str(tmp_path), 2, 512 * MIB, 64 * MIB, 256 * MIB, True)
    yield c
    c.close()


# ---- result streams -------------------------------------------------------

TYPED_ROWS = [
    (1, "1.50", 0.5, True, "one", datetime.date(2024, 2, 29)),
    (2, None, None, None, None, None),
    (3, "-7.25", -1e3, False, "\u00e9\u4e2d", datetime.date(1969, 12, 31)),
    (-(2 ** 63), "99999999.99", 1.7976931348623157e308, True, "", datetime.date(1, 1, 1)),
    (2 ** 63 - 1, "-0.01", 5e-324, False, "x" * 300, datetime.date(9999, 12, 31)),
]


def filled(conn):
    conn.execute("CREATE TABLE t(i INTEGER NOT NULL, d DECIMAL(10,2), r REAL, b BOOLEAN, s TEXT, dt DATE)")
    values = []
    for i, d, r, b, s, dt in TYPED_ROWS:
        cells = [str(i),
                 "NULL" if d is None else d,
                 "NULL" if r is None else repr(r),
                 "NULL" if b is None else ("TRUE" if b else "FALSE"),
                 "NULL" if s is None else "'" + s + "'",
                 "NULL" if dt is None else f"DATE '{dt.year:04d}-{dt.month:02d}-{dt.day:02d}'"]
        values.append("(" + ", ".join(cells) + ")")
    conn.execute("INSERT INTO t VALUES " + ", ".join(values))
    return conn


def test_every_result_type_reads_back_value_by_value(conn):
    filled(conn)
    stream, count = conn.execute(
        "SELECT i, d, r, b, s, dt, NULL AS n, X'00ff10' AS bl, i + 0.5 AS widened FROM t ORDER BY i")
    schema, batches = read_stream(stream)
    assert count == len(TYPED_ROWS) == sum(b.num_rows for b in batches)
    assert [(f.name, str(f.type)) for f in schema] == [
        ("i", "int64"), ("d", "decimal128(38, 2)"), ("r", "double"), ("b", "bool"), ("s", "string"),
        ("dt", "date32[day]"), ("n", "null"), ("bl", "binary"), ("widened", "decimal128(38, 1)")]
    table = pa.Table.from_batches(batches, schema=schema)
    want = sorted(TYPED_ROWS)
    assert table.column("i").to_pylist() == [r[0] for r in want]
    assert table.column("d").to_pylist() == [None if r[1] is None else decimal.Decimal(r[1]) for r in want]
    assert table.column("r").to_pylist() == [r[2] for r in want]
    assert table.column("b").to_pylist() == [r[3] for r in want]
    assert table.column("s").to_pylist() == [r[4] for r in want]
    assert table.column("dt").to_pylist() == [r[5] for r in want]
    assert table.column("n").to_pylist() == [None] * len(want)
    assert table.column("bl").to_pylist() == [b"\x00\xff\x10"] * len(want)
    assert table.column("widened").to_pylist() == [decimal.Decimal(r[0]) + decimal.Decimal("0.5") for r in want]
    table.validate(full=True)


def test_schema_metadata_and_nullability_agree_with_the_stream_itself(conn):
    """Field names, nullability and field metadata as pyarrow reads them
    equal what the stream declares (read by the tests' own decoder), on the
    single-table road and on the relational one (a view, a union)."""
    filled(conn)
    conn.execute("CREATE VIEW v AS SELECT i, s FROM t")
    for sql in ["SELECT i, d, s FROM t", "SELECT i, s FROM v", "SELECT i FROM t UNION ALL SELECT i FROM t",
                "SELECT COUNT(*) AS c, SUM(i) AS total FROM t", "SELECT i AS \"Mixed Case\", s AS \"\u00e9\" FROM t"]:
        stream, _ = conn.execute(sql)
        schema, _ = read_stream(stream)
        fields, _ = decode(stream)
        assert [f.name for f in schema] == [f["name"] for f in fields], sql
        assert [f.nullable for f in schema] == [f["nullable"] for f in fields], sql
        assert [dict((k.decode(), v.decode()) for k, v in (f.metadata or {}).items()) for f in schema] == \
            [f["metadata"] for f in fields], sql
        # INTEGER results always leave as Int64, never as the 128-bit form
        # with its marker.
        for f in schema:
            assert WIDE_MARKER.encode() not in (f.metadata or {}), sql
    stream, _ = conn.execute("SELECT i AS \"Mixed Case\", s AS \"\u00e9\" FROM t")
    assert read_stream(stream)[0].names == ["Mixed Case", "\u00e9"]


def test_empty_result_is_a_stream_pyarrow_reads(conn):
    filled(conn)
    stream, count = conn.execute("SELECT i, s, dt FROM t WHERE i = 12345")
    schema, batches = read_stream(stream)
    assert count == 0
    assert [(f.name, str(f.type)) for f in schema] == [("i", "int64"), ("s", "string"), ("dt", "date32[day]")]
    assert sum(b.num_rows for b in batches) == 0


def test_results_gathered_from_many_batches(conn, tmp_path):
    """A result built from many scan batches and row groups (more rows than
    one batch or row group holds) reads back whole and in order."""
    n = 50_000
    rng = random.Random(7)
    ids = list(range(n))
    words = [None if rng.random() < 0.3 else f"w{rng.randrange(1000)}" for _ in ids]
    amounts = [decimal.Decimal(rng.randrange(-10 ** 6, 10 ** 6)).scaleb(-2) for _ in ids]
    path = tmp_path / "many.parquet"
    pq.write_table(pa.table({"id": pa.array(ids, pa.int64()), "w": words,
                             "amount": pa.array(amounts, pa.decimal128(12, 2))}), path, row_group_size=3000)
    stream, count = conn.execute(f"SELECT id, w, amount FROM read_parquet('{path}') WHERE id % 3 <> 1 ORDER BY id")
    got = table_of(stream)
    keep = [i for i in ids if i % 3 != 1]
    assert count == len(keep) == got.num_rows
    assert got.column("id").to_pylist() == keep
    assert got.column("w").to_pylist() == [words[i] for i in keep]
    assert got.column("amount").to_pylist() == [amounts[i] for i in keep]
    conn.execute("CREATE TABLE big(id INTEGER, w TEXT)")
    conn.execute(f"INSERT INTO big SELECT id, w FROM read_parquet('{path}')")
    stream, count = conn.execute("SELECT w, COUNT(*) AS c FROM big GROUP BY w ORDER BY w")
    got = table_of(stream)
    want = {}
    for w in words:
        want[w] = want.get(w, 0) + 1
    assert count == len(want)
    assert dict(zip(got.column("w").to_pylist(), got.column("c").to_pylist())) == want


# ---- snapshots ------------------------------------------------------------

def session_dir(tmp_path):
    (d,) = glob.glob(os.path.join(str(tmp_path), "quorlix-session-*"))
    return d


def test_snapshots_read_with_pyarrow_recover_the_arrow_schema(conn, tmp_path):
    filled(conn)
    d = session_dir(tmp_path)
    (name,) = [f for f in os.listdir(d) if f.startswith("table-")]
    path = os.path.join(d, name)
    stored = pq.read_table(path)
    # The embedded Arrow schema is recovered exactly: the types a query
    # returns, field by field.
    result = table_of(conn.execute("SELECT * FROM t")[0])
    assert [(f.name, f.type) for f in stored.schema] == [(f.name, f.type) for f in result.schema]
    assert b"ARROW:schema" in pq.read_metadata(path).metadata
    want = table_of(conn.execute("SELECT * FROM t")[0])
    assert stored.to_pylist() == want.to_pylist()
    meta = pq.ParquetFile(path).metadata
    assert meta.num_rows == len(TYPED_ROWS)
    for g in range(meta.num_row_groups):
        for c in range(meta.num_columns):
            col = meta.row_group(g).column(c)
            assert col.compression == "UNCOMPRESSED"
            assert not any("DICTIONARY" in e for e in col.encodings), col.encodings


def test_snapshot_row_groups_and_an_empty_table(conn, tmp_path):
    conn.execute("CREATE TABLE e(a INTEGER, b TEXT)")
    d = session_dir(tmp_path)
    (name,) = os.listdir(d)
    empty = pq.read_table(os.path.join(d, name))
    assert empty.num_rows == 0 and empty.schema.names == ["a", "b"]
    assert pq.ParquetFile(os.path.join(d, name)).metadata.num_row_groups == 0
    src = tmp_path / "src.parquet"
    pq.write_table(pa.table({"a": pa.array(range(8193), pa.int64()), "b": [str(i) for i in range(8193)]}), src)
    conn.execute(f"INSERT INTO e SELECT a, b FROM read_parquet('{src}')")
    (name,) = os.listdir(d)
    f = pq.ParquetFile(os.path.join(d, name))
    assert [f.metadata.row_group(g).num_rows for g in range(f.metadata.num_row_groups)] == [8192, 1]
    assert f.read().column("a").to_pylist() == list(range(8193))


# ---- read_parquet over files pyarrow writes ------------------------------

ROWS = 4000


def column_data(rng, null_share):
    """Columns of every type the engine reads, with `null_share` of NULLs
    (id excepted), and the engine's form of each (name -> values as a query
    returns them)."""
    def nulls(values):
        return [None if rng.random() < null_share else v for v in values]

    n = ROWS
    data = {
        "id": pa.array(range(n), pa.int64()),
        "i32": pa.array(nulls([rng.randrange(-2 ** 31, 2 ** 31) for _ in range(n)]), pa.int32()),
        "i64": pa.array(nulls([rng.randrange(-2 ** 63, 2 ** 63) for _ in range(n)]), pa.int64()),
        "small": pa.array(nulls([rng.randrange(0, 40) for _ in range(n)]), pa.int64()),
        "f64": pa.array(nulls([rng.choice([rng.uniform(-1e6, 1e6), 0.0, -0.0, 1e-300, 1e300]) for _ in range(n)]),
                        pa.float64()),
        "d9": pa.array(nulls([decimal.Decimal(rng.randrange(-10 ** 9 + 1, 10 ** 9)).scaleb(-2) for _ in range(n)]),
                       pa.decimal128(9, 2)),
        "d18": pa.array(nulls([decimal.Decimal(rng.randrange(-10 ** 18 + 1, 10 ** 18)).scaleb(-6) for _ in range(n)]),
                        pa.decimal128(18, 6)),
        "d38": pa.array(nulls([decimal.Decimal(rng.randrange(-10 ** 38 + 1, 10 ** 38)).scaleb(-10)
                               for _ in range(n)]), pa.decimal128(38, 10)),
        "b": pa.array(nulls([rng.random() < 0.5 for _ in range(n)]), pa.bool_()),
        "s": pa.array(nulls([rng.choice(["", "a", "\u00e9t\u00e9", "x" * rng.randrange(50), f"k{rng.randrange(30)}"])
                             for _ in range(n)]), pa.string()),
        "ls": pa.array(nulls([f"long{rng.randrange(100)}" for _ in range(n)]), pa.large_string()),
        "bin": pa.array(nulls([bytes(rng.randrange(256) for _ in range(rng.randrange(12))) for _ in range(n)]),
                        pa.binary()),
        "lbin": pa.array(nulls([bytes([rng.randrange(4)]) * rng.randrange(5) for _ in range(n)]), pa.large_binary()),
        "dt": pa.array(nulls([datetime.date(1970, 1, 1) + datetime.timedelta(days=rng.randrange(-719000, 2932000))
                              for _ in range(n)]), pa.date32()),
        "d64": pa.array(nulls([datetime.date(2000, 1, 1) + datetime.timedelta(days=rng.randrange(-5000, 5000))
                               for _ in range(n)]), pa.date64()),
        "dict": pa.array(nulls([rng.choice(["red", "green", "blue"]) for _ in range(n)])).dictionary_encode(),
        "empty": pa.nulls(n, pa.int64()),
    }
    return pa.table(data)


def engine_form(column):
    """pyarrow's reading of a column, as the engine returns it."""
    values = column.to_pylist()
    if pa.types.is_date64(column.type):
        return [None if v is None else (v if isinstance(v, datetime.date) and not isinstance(v, datetime.datetime)
                                        else v.date()) for v in values]
    return values


def same(a, b):
    """Equality that tells -0.0 from 0.0."""
    if isinstance(a, float) and isinstance(b, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return a == b and type(a) is type(b)


def assert_columns_equal(got, want, names):
    for name in names:
        g, w = got.column(name).to_pylist(), engine_form(want.column(name))
        assert len(g) == len(w), name
        bad = [k for k, (x, y) in enumerate(zip(g, w)) if not same(x, y)]
        assert not bad, f"{name}: row {bad[0]}: engine {g[bad[0]]!r}, pyarrow {w[bad[0]]!r}"


CODECS = ["none"] + [c for c in ["snappy", "gzip", "brotli", "lz4", "zstd"] if pa.Codec.is_available(c)]
# Delta and byte-stream-split encodings are chosen per column where the
# format allows them (they replace dictionary encoding); a small dictionary
# page limit makes the writer fall back from dictionary to plain pages in the
# middle of a column chunk, as it does on real data with many distinct values.
ENCODINGS = {
    "plain": dict(use_dictionary=False),
    "dictionary": dict(use_dictionary=True),
    "dictionary-fallback": dict(use_dictionary=True, dictionary_pagesize_limit=1024),
    "delta": dict(use_dictionary=False, column_encoding={
        "id": "DELTA_BINARY_PACKED", "i32": "DELTA_BINARY_PACKED", "i64": "DELTA_BINARY_PACKED",
        "small": "DELTA_BINARY_PACKED", "dt": "DELTA_BINARY_PACKED", "d64": "DELTA_BINARY_PACKED",
        "s": "DELTA_LENGTH_BYTE_ARRAY", "ls": "DELTA_BYTE_ARRAY", "bin": "DELTA_BYTE_ARRAY",
        "lbin": "DELTA_LENGTH_BYTE_ARRAY", "f64": "BYTE_STREAM_SPLIT", "empty": "DELTA_BINARY_PACKED"}),
    "byte-stream-split": dict(use_dictionary=False, column_encoding={
        name: "BYTE_STREAM_SPLIT" for name in ["id", "i32", "i64", "f64", "d9", "d18", "d38", "dt"]}),
}
LAYOUTS = {  # row group size, data page size in bytes, statistics, share of NULLs
    "small-groups-small-pages-stats": (500, 1024, True, 0.1),
    "one-group-nostats-nullheavy": (1_000_000, 1 << 20, False, 0.9),
}
CASES = [(codec, enc, page, layout) for codec in CODECS for enc in ENCODINGS for page in ["1.0", "2.0"]
         for layout in LAYOUTS]


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """Every file of the matrix, written once: case -> (path, pyarrow's table)."""
    root = tmp_path_factory.mktemp("pyarrow-files")
    out = {}
    tables = {}
    for codec, enc, page, layout in CASES:
        rows_per_group, page_bytes, stats, null_share = LAYOUTS[layout]
        if null_share not in tables:
            tables[null_share] = column_data(random.Random(int(null_share * 100)), null_share)
        table = tables[null_share]
        options = dict(ENCODINGS[enc])
        if "column_encoding" in options:
            table = table.drop(["dict"])  # a dictionary-typed column is always written with a dictionary
        path = root / f"{codec}-{enc}-v{page}-{layout}.parquet"
        pq.write_table(table, path, compression=codec, data_page_version=page, row_group_size=rows_per_group,
                       data_page_size=page_bytes, write_statistics=stats, **options)
        encodings = set(pq.ParquetFile(path).metadata.row_group(0).column(table.schema.names.index("i64")).encodings)
        expected = {"plain": "PLAIN", "dictionary": "RLE_DICTIONARY", "delta": "DELTA_BINARY_PACKED",
                    "byte-stream-split": "BYTE_STREAM_SPLIT"}.get(enc)
        if expected:  # the writer did what was asked
            assert expected in encodings, (path.name, encodings)
        if enc == "dictionary-fallback" and null_share < 0.5:
            assert {"PLAIN", "RLE_DICTIONARY"} <= encodings, (path.name, encodings)
        out[(codec, enc, page, layout)] = (path, pq.read_table(path))
    return out


@pytest.mark.parametrize("case", CASES, ids=["-".join(c) for c in CASES])
def test_read_parquet_equals_pyarrow(conn, written, case):
    path, want = written[case]
    stream, count = conn.execute(f"SELECT * FROM read_parquet('{path}') ORDER BY id")
    got = table_of(stream)
    assert count == want.num_rows == ROWS
    assert got.schema.names == want.schema.names
    assert_columns_equal(got, want, want.schema.names)
    # Pruning and filtering by value: a key range (row groups outside it can
    # be skipped by statistics), a text equality and NULL tests.
    ids = want.column("id").to_pylist()
    small = want.column("small").to_pylist()
    texts = want.column("s").to_pylist()
    for where, keep in [
        ("id >= 1234 AND id < 1789", lambda k: 1234 <= ids[k] < 1789),
        ("small = 7 OR s = 'a'", lambda k: small[k] == 7 or texts[k] == "a"),
        ("s IS NULL AND small IS NOT NULL", lambda k: texts[k] is None and small[k] is not None),
    ]:
        stream, count = conn.execute(f"SELECT id, i64, s, d38 FROM read_parquet('{path}') WHERE {where} ORDER BY id")
        got = table_of(stream)
        rows = [k for k in range(want.num_rows) if keep(k)]
        assert count == len(rows), where
        assert_columns_equal(got, want.take(rows), ["id", "i64", "s", "d38"])


def test_aggregates_over_a_pyarrow_file_match_python(conn, written):
    path, want = written[(CODECS[-1], "dictionary", "2.0", "small-groups-small-pages-stats")]
    stream, _ = conn.execute(f"SELECT small, COUNT(*) AS c, COUNT(i32) AS n, SUM(d9) AS total, MIN(s) AS lo, "
                             f"MAX(dt) AS hi FROM read_parquet('{path}') GROUP BY small ORDER BY small")
    got = table_of(stream).to_pylist()
    groups = {}
    for row in want.to_pylist():
        g = groups.setdefault(row["small"], {"c": 0, "n": 0, "total": None, "lo": None, "hi": None})
        g["c"] += 1
        g["n"] += row["i32"] is not None
        if row["d9"] is not None:
            g["total"] = row["d9"] if g["total"] is None else g["total"] + row["d9"]
        if row["s"] is not None and (g["lo"] is None or row["s"].encode() < g["lo"].encode()):
            g["lo"] = row["s"]  # text orders by its UTF-8 bytes
        if row["dt"] is not None:
            g["hi"] = row["dt"] if g["hi"] is None else max(g["hi"], row["dt"])
    keys = sorted(groups, key=lambda k: (k is None, k or 0))  # NULLs last
    assert [r["small"] for r in got] == keys
    for r in got:
        g = groups[r["small"]]
        assert (r["c"], r["n"], r["total"], r["lo"], r["hi"]) == (g["c"], g["n"], g["total"], g["lo"], g["hi"])


def test_types_the_engine_does_not_read_are_refused_cleanly(conn, tmp_path):
    for name, array in [("int8", pa.array([1], pa.int8())), ("uint32", pa.array([1], pa.uint32())),
                        ("float32", pa.array([1.5], pa.float32())),
                        ("timestamp", pa.array([0], pa.timestamp("us"))),
                        ("decimal256", pa.array([decimal.Decimal(1)], pa.decimal256(40, 0)))]:
        path = tmp_path / f"{name}.parquet"
        pq.write_table(pa.table({"x": array}), path)
        with pytest.raises(quorlix.UnsupportedError) as info:
            conn.execute(f"SELECT x FROM read_parquet('{path}')")
        assert info.value.native_message.startswith("unsupported input type: "), name
        assert conn.closed is False


def test_a_file_cannot_declare_a_wide_integer(conn, tmp_path):
    """The 128-bit INTEGER marker in a file's own schema is not honoured:
    the column reads as DECIMAL with scale 0."""
    field = pa.field("w", pa.decimal128(38, 0), metadata={WIDE_MARKER: "true"})
    path = tmp_path / "marked.parquet"
    pq.write_table(pa.table({"w": pa.array([decimal.Decimal(5), None], pa.decimal128(38, 0))},
                            schema=pa.schema([field])), path)
    got = table_of(conn.execute(f"SELECT w, w / 2 AS half FROM read_parquet('{path}')")[0])
    assert got.schema.field("w").type == pa.decimal128(38, 0)
    assert not (got.schema.field("w").metadata or {})
    assert got.column("w").to_pylist() == [decimal.Decimal(5), None]
