"""Small random tables for the differential tests, and loading them into
quorlix and the peer engine.

A world is a handful of tables t1..tN. Each holds 0 to 40 rows of a few
columns drawn from INTEGER, DECIMAL(9,2), REAL, TEXT, DATE and BOOLEAN, with
about one value in five NULL. Values come from small domains so that keys
repeat and joins, groups and IN lists find matches. Some tables live in the
catalog (CREATE TABLE + INSERT); the others are Parquet files written by
pyarrow with varied writer settings (dictionary or plain pages, a dictionary
page that overflows into plain pages, small row groups, both data page
versions) and are read with read_parquet.

In some worlds REAL columns also hold the values at the edges of the type:
NaNs of both signs (one with a payload), infinities and -0.0 in Parquet
files, -0.0 in catalog tables (which store no NaN or infinity: "non-finite
float assignment"). Some column names are declared with capitals (unquoted
in CREATE TABLE, so the catalog folds them; as written in a Parquet file's
schema).
"""

import dataclasses
import datetime
import decimal
import os
import random
import struct

D = decimal.Decimal

TYPES = ("INT", "DEC", "REAL", "TEXT", "DATE", "BOOL")

# REAL values are multiples of 1/4, so sums, products and comparisons with
# DECIMAL values are exact in binary floating point in both engines: a
# departure is then a wrong answer, never a rounding of the peer's.
DOMAINS = {
    "INT": [-3, -1, 0, 1, 1, 2, 2, 3, 4, 5, 7, 10, 100],
    "DEC": [D("-2.50"), D("-1.00"), D("0.00"), D("0.25"), D("1.00"), D("1.50"), D("2.00"), D("3.75"),
            D("10.10"), D("99.99")],
    "REAL": [-2.5, -1.0, -0.25, 0.0, 0.5, 1.0, 1.25, 2.0, 3.0, 7.75],
    "TEXT": ["", "a", "b", "ab", "abc", "B", "ba", "x_y", "a%b", "zz", "hello", "Hello", "é", "über", "日本"],
    "DATE": [datetime.date(2020, 1, 1), datetime.date(2020, 2, 29), datetime.date(2020, 12, 31),
             datetime.date(2021, 1, 1), datetime.date(2021, 6, 15), datetime.date(1999, 12, 31)],
    "BOOL": [True, False],
}


def _float(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


# The edges of REAL: NaN, NaN with the sign set, a NaN with a payload, the
# infinities and -0.0 (Python floats keep these bit patterns).
SPECIAL_REALS = [_float(0x7FF8000000000000), _float(0xFFF8000000000000), _float(0x7FF0000000000ABC),
                 float("inf"), float("-inf"), -0.0]


def is_special(value):
    return isinstance(value, float) and (value != value or value in (float("inf"), float("-inf")))


QX_DDL = {"INT": "INTEGER", "DEC": "DECIMAL(9,2)", "REAL": "REAL", "TEXT": "TEXT", "DATE": "DATE",
          "BOOL": "BOOLEAN"}


@dataclasses.dataclass
class Table:
    name: str
    columns: list          # [(name, type)]
    rows: list             # [tuple]
    parquet: dict = None   # writer settings when the table is a Parquet file

    def copy(self, rows=None):
        return Table(self.name, list(self.columns), list(self.rows if rows is None else rows),
                     dict(self.parquet) if self.parquet is not None else None)


def literal(value, typ):
    """The SQL literal of one cell, as both engines read it in INSERT."""
    if value is None:
        return "NULL"
    if typ == "INT":
        return str(value)
    if typ == "DEC":
        return str(value)
    if typ == "REAL":
        if is_special(value):
            # Only in Parquet files, whose rows are shown as the peer writes them.
            return f"CAST('{value}' AS DOUBLE)"
        return repr(float(value))
    if typ == "TEXT":
        return "'" + value.replace("'", "''") + "'"
    if typ == "DATE":
        return f"DATE '{value.isoformat()}'"
    if typ == "BOOL":
        return "TRUE" if value else "FALSE"
    raise ValueError(typ)


BIG = 1000


def big_value(rng, typ):
    """A value from a wide domain: a big table has many groups."""
    if typ == "INT":
        return rng.randint(-500, 500)
    if typ == "DEC":
        return D(rng.randint(-5000, 5000)).scaleb(-2)
    if typ == "REAL":
        return rng.randint(-400, 400) / 4
    if typ == "TEXT":
        return rng.choice(DOMAINS["TEXT"]) if rng.random() < 0.3 else f"s{rng.randint(0, 300)}"
    return rng.choice(DOMAINS[typ])


def make_world(rng, steer=frozenset()):
    """A list of 3 to 5 random tables; in one world of five the last one is
    big (1,000 to 5,000 rows), so that work is split between workers; in
    one of three REAL values are now and then the type's edge values.
    `steer` names known faults whose shapes the tables keep away from (none
    at present)."""
    tables = []
    count = rng.randint(3, 5)
    big = rng.random() < 0.2
    edges = rng.random() < 0.35
    for i in range(count):
        name = f"t{i + 1}"
        # Every table has the INTEGER key k; the other columns are drawn so
        # that most types appear in most worlds. Column names repeat across
        # tables (queries qualify every column).
        cols = [("k", "INT")]
        for j, typ in enumerate(rng.sample(TYPES, rng.randint(2, 5))):
            col = f"{typ.lower()[0]}{j}" if typ != "DATE" else f"dt{j}"
            if rng.random() < 0.25:
                col = col[0].upper() + col[1:]
            cols.append((col, typ))
        nrows = 0 if rng.random() < 0.05 else rng.choice([1, 3, 6, 10, 15, 20, 25, 30, 40])
        is_big = big and i == count - 1
        if is_big:
            nrows = rng.choice([1000, 3000, 5000])
        parquet = None
        if rng.random() < 0.4:
            parquet = {
                "use_dictionary": rng.choice([True, False]),
                "row_group_size": rng.choice([100, 1000, 4096] if is_big else [3, 7, 16, 64]),
                "data_page_version": rng.choice(["1.0", "2.0"]),
                # A tiny dictionary page limit makes the writer fall back to
                # plain pages part way through a column chunk.
                "dictionary_pagesize_limit": rng.choice([None, None, 16]),
            }
        rows = []
        for _ in range(nrows):
            row = []
            for cname, typ in cols:
                if rng.random() < 0.2:
                    row.append(None)
                elif cname == "k":
                    row.append(rng.randint(0, 4))
                elif typ == "REAL" and edges and rng.random() < 0.2:
                    row.append(rng.choice(SPECIAL_REALS) if parquet is not None else -0.0)
                elif is_big:
                    row.append(big_value(rng, typ))
                else:
                    row.append(rng.choice(DOMAINS[typ]))
            rows.append(tuple(row))
        tables.append(Table(name, cols, rows, parquet))
    return tables


def arrow_table(t, names=None):
    import pyarrow as pa
    types = {"INT": pa.int64(), "DEC": pa.decimal128(9, 2), "REAL": pa.float64(), "TEXT": pa.string(),
             "DATE": pa.date32(), "BOOL": pa.bool_()}
    arrays = []
    for j, (_, typ) in enumerate(t.columns):
        if typ == "REAL":
            # By bit pattern, so that NaN signs and payloads stay as drawn.
            bits = [None if r[j] is None else struct.unpack("<Q", struct.pack("<d", r[j]))[0] for r in t.rows]
            arrays.append(pa.array(bits, type=pa.uint64()).view(pa.float64()))
        else:
            arrays.append(pa.array([r[j] for r in t.rows], type=types[typ]))
    return pa.Table.from_arrays(arrays, names=names or [c for c, _ in t.columns])


def stored_name(t, column):
    """A column's name as quorlix stores it: a catalog table's folded to
    lower case (declared unquoted), a Parquet file's as written."""
    return column if t.parquet is not None else column.lower()



def write_parquet(t, path):
    import pyarrow.parquet as pq
    opts = dict(t.parquet)
    limit = opts.pop("dictionary_pagesize_limit")
    if limit is not None:
        opts["dictionary_pagesize_limit"] = limit
    # Small data pages give a column chunk several pages to walk through.
    pq.write_table(arrow_table(t), path, data_page_size=64, **opts)


def parquet_path(directory, t):
    return os.path.join(directory, f"{t.name}.parquet")


def load_quorlix(conn, tables, directory):
    for t in tables:
        if t.parquet is not None:
            continue
        cols = ", ".join(f"{c} {QX_DDL[typ]}" for c, typ in t.columns)
        conn.execute(f"CREATE TABLE {t.name}({cols})")
        for start in range(0, len(t.rows), 500):
            part = t.copy(t.rows[start:start + 500])
            conn.execute(f"INSERT INTO {t.name} VALUES " + values_sql(part))


def values_sql(t):
    return ", ".join("(" + ", ".join(literal(v, typ) for v, (_, typ) in zip(r, t.columns)) + ")"
                     for r in t.rows)


def load_peer(conn, tables):
    for t in tables:
        if t.parquet is not None:
            continue
        conn.register("qx_diff_load", arrow_table(t))
        conn.execute(f"CREATE TABLE {t.name} AS SELECT * FROM qx_diff_load")
        conn.unregister("qx_diff_load")


def write_files(tables, directory):
    for t in tables:
        if t.parquet is not None:
            write_parquet(t, parquet_path(directory, t))


def describe(t):
    """The table as statements a reader can run (catalog tables) or as the
    rows and writer settings of its Parquet file."""
    cols = ", ".join(f"{c} {QX_DDL[typ]}" for c, typ in t.columns)
    if t.parquet is None:
        out = f"CREATE TABLE {t.name}({cols});"
        if t.rows:
            out += f"\nINSERT INTO {t.name} VALUES {values_sql(t)};"
        return out
    return (f"-- {t.name}.parquet written by pyarrow.parquet.write_table({t.parquet}, data_page_size=64)\n"
            f"--   columns: {cols}\n--   rows: {values_sql(t) or '(none)'}")


def rng_for(seed, index):
    return random.Random(f"{seed}:{index}")
