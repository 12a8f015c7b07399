"""REAL keys holding NaN, read from Parquet files written with NaNs of both
signs (and with payloads), at 1 and 8 workers.

`=` has one rule on every road: a NaN key never matches, as a NULL key never
does (NaN = NaN is false), and -0.0 matches 0.0. That holds for inner and
LEFT joins, SEMI / ANTI joins and EXISTS / NOT EXISTS, marks (EXISTS and IN
in the SELECT list), IN and NOT IN subqueries and the equality road of
correlated scalar subqueries. Grouping is another rule: GROUP BY, DISTINCT,
UNION and COUNT(DISTINCT ...) keep every NaN bit pattern as one value, and
MIN / MAX order NaN above every number, whatever its sign.

The expected answers are computed here in Python from the rows written,
whose float == is the same rule (the peer engine matches NaN with NaN in
joins, so it is no reference for them)."""

import math

import pytest

import quorlix
from arrow_stream import decode
from conftest import MIB

pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (run scripts/setup.sh)")
pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow is not installed (run scripts/setup.sh)")

# Bit patterns: the quiet NaN, with the sign set, and two with payloads.
NAN = 0x7FF8000000000000
NEG_NAN = 0xFFF8000000000000
PAYLOAD_NAN = 0x7FF0000000000001
NEG_PAYLOAD_NAN = 0xFFF00000DEAD0001
NEG_ZERO = 0x8000000000000000
NANS = (NAN, NEG_NAN, PAYLOAD_NAN, NEG_PAYLOAD_NAN)


def bits(x):
    import struct
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def value(pattern):
    import struct
    return None if pattern is None else struct.unpack("<d", struct.pack("<Q", pattern))[0]


def write(path, ids, patterns, groups=None):
    """A Parquet file of (id INTEGER, r REAL[, g INTEGER]) whose REAL values
    have exactly the given bit patterns (None: NULL)."""
    r = pa.array(patterns, type=pa.uint64()).view(pa.float64())
    columns = {"id": pa.array(ids, type=pa.int64()), "r": r}
    if groups is not None:
        columns["g"] = pa.array(groups, type=pa.int64())
    pq.write_table(pa.table(columns), str(path), row_group_size=4096)
    # The file holds the patterns as written, NaN signs and payloads included.
    back = pq.read_table(str(path)).column("r").combine_chunks().view(pa.uint64()).to_pylist()
    assert back == list(patterns)


# The small fixture of the report, with a NaN of each kind on both sides.
A_ROWS = [(1, NAN), (2, bits(1.5)), (3, NEG_ZERO), (4, None), (5, NEG_NAN), (6, bits(2.5)),
          (7, PAYLOAD_NAN), (8, bits(0.0))]
B_ROWS = [(1, NEG_NAN), (2, bits(0.0)), (3, bits(2.5)), (4, NAN), (5, None), (6, NEG_PAYLOAD_NAN),
          (7, bits(2.5))]


def big_rows(n, seed):
    """n rows over a domain of 120 values (0.0 and -0.0 among them) with
    NaNs of every kind and NULLs spread through them."""
    rows = []
    for i in range(n):
        h = (i * 2654435761 + seed) % 1000
        if h < 60:
            p = NANS[h % 4]
        elif h < 90:
            p = None
        elif h < 110:
            p = NEG_ZERO
        else:
            p = bits((h % 120) / 4.0)
        rows.append((i, p, i % 3))
    return rows


BIG_A = big_rows(70000, 7)     # eight or more batches: the parallel roads
BIG_B = big_rows(2000, 11)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("nan_files")
    paths = {}
    for name, rows in (("a", A_ROWS), ("b", B_ROWS)):
        paths[name] = d / f"{name}.parquet"
        write(paths[name], [r[0] for r in rows], [r[1] for r in rows])
    for name, rows in (("big_a", BIG_A), ("big_b", BIG_B)):
        paths[name] = d / f"{name}.parquet"
        write(paths[name], [r[0] for r in rows], [r[1] for r in rows], [r[2] for r in rows])
    return {k: f"read_parquet('{v}')" for k, v in paths.items()}


@pytest.fixture(scope="module", params=[1, 8])
def conn(request, tmp_path_factory):
    c = quorlix.NativeConnection(str(tmp_path_factory.mktemp(f"nan{request.param}")), request.param,
                                 512 * MIB, 64 * MIB, 64 * MIB, True)
    yield c
    c.close()


def run(conn, sql):
    data, _ = conn.execute(sql)
    return decode(data)[1]


def canon(v):
    """One comparable form of a value: every NaN one token, -0.0 as 0.0."""
    if isinstance(v, float):
        if math.isnan(v):
            return "NaN"
        return v + 0.0
    return v


def bag(rows):
    return sorted((tuple(canon(v) for v in r) for r in rows), key=repr)


def floats(rows):
    return [(i, value(p)) for i, p, *_ in rows]


def eq(x, y):
    """SQL = of two REAL values as True / False / None (NULL)."""
    if x is None or y is None:
        return None
    return x == y


# ---- the reported fixture -------------------------------------------------------

A = floats(A_ROWS)
B = floats(B_ROWS)


def join_pairs(a, b):
    return [(i, k) for i, x in a for k, y in b if eq(x, y)]


def left_pairs(a, b):
    out = []
    for i, x in a:
        matched = [(i, k) for k, y in b if eq(x, y)]
        out += matched or [(i, None)]
    return out


def exists(a, b):
    return [i for i, x in a if any(eq(x, y) for _, y in b)]


def in_mark(x, b):
    """x IN (the r2 values of b), three-valued."""
    if not b:
        return False
    if x is None:
        return None
    if any(eq(x, y) for _, y in b):
        return True
    return None if any(y is None for _, y in b) else False


SMALL_CASES = [
    # The report's four.
    ("SELECT a.id, b.id FROM {a} a JOIN {b} b ON a.r = b.r",
     lambda: join_pairs(A, B)),
    ("SELECT a.id FROM {a} a WHERE EXISTS (SELECT 1 FROM {b} b WHERE b.r = a.r)",
     lambda: [(i,) for i in exists(A, B)]),
    ("SELECT a.id FROM {a} a WHERE NOT EXISTS (SELECT 1 FROM {b} b WHERE b.r = a.r)",
     lambda: [(i,) for i, _ in A if i not in exists(A, B)]),
    ("SELECT a.id, (SELECT COUNT(*) FROM {b} b WHERE b.r = a.r) AS c FROM {a} a",
     lambda: [(i, sum(1 for _, y in B if eq(x, y))) for i, x in A]),
    # Their neighbours.
    ("SELECT a.id, b.id FROM {a} a LEFT JOIN {b} b ON a.r = b.r",
     lambda: left_pairs(A, B)),
    ("SELECT a.id, b.id FROM {a} a JOIN {b} b ON b.r = a.r AND a.id + 1 > b.id",
     lambda: [(i, k) for i, k in join_pairs(A, B) if i + 1 > k]),
    ("SELECT a.id FROM {a} a SEMI JOIN {b} b ON a.r = b.r",
     lambda: [(i,) for i in exists(A, B)]),
    ("SELECT a.id FROM {a} a ANTI JOIN {b} b ON a.r = b.r",
     lambda: [(i,) for i, _ in A if i not in exists(A, B)]),
    ("SELECT b.id FROM {b} b WHERE EXISTS (SELECT 1 FROM {a} a WHERE a.r = b.r)",
     lambda: [(k,) for k in exists(B, A)]),
    ("SELECT a.id, (SELECT SUM(b.id) FROM {b} b WHERE b.r = a.r) AS s FROM {a} a",
     lambda: [(i, sum(k for k, y in B if eq(x, y)) if any(eq(x, y) for _, y in B) else None) for i, x in A]),
    ("SELECT a.id, (SELECT MAX(b.id) FROM {b} b WHERE b.r = a.r AND b.id > 0) AS s FROM {a} a",
     lambda: [(i, max([k for k, y in B if eq(x, y)], default=None)) for i, x in A]),
    # Marks: EXISTS and IN in the SELECT list, EXISTS under OR.
    ("SELECT a.id, EXISTS (SELECT 1 FROM {b} b WHERE b.r = a.r) AS m FROM {a} a",
     lambda: [(i, i in exists(A, B)) for i, _ in A]),
    ("SELECT a.id FROM {a} a WHERE a.id = 2 OR EXISTS (SELECT 1 FROM {b} b WHERE b.r = a.r)",
     lambda: [(i,) for i, _ in A if i == 2 or i in exists(A, B)]),
    ("SELECT a.id, a.r IN (SELECT b.r FROM {b} b) AS m FROM {a} a",
     lambda: [(i, in_mark(x, B)) for i, x in A]),
    ("SELECT a.id, a.r IN (SELECT b.r FROM {b} b WHERE b.r IS NOT NULL) AS m FROM {a} a",
     lambda: [(i, in_mark(x, [r for r in B if r[1] is not None])) for i, x in A]),
    ("SELECT a.id FROM {a} a WHERE a.r IN (SELECT b.r FROM {b} b)",
     lambda: [(i,) for i, x in A if in_mark(x, B)]),
    ("SELECT a.id FROM {a} a WHERE a.r NOT IN (SELECT b.r FROM {b} b WHERE b.r IS NOT NULL)",
     lambda: [(i,) for i, x in A if in_mark(x, [r for r in B if r[1] is not None]) is False]),
    # Grouping: every NaN one value, -0.0 one with 0.0.
    ("SELECT DISTINCT a.r FROM {a} a",
     lambda: sorted({(canon(x),) for _, x in A}, key=repr)),
    ("SELECT COUNT(DISTINCT a.r) AS n, COUNT(a.r) AS m FROM {a} a",
     lambda: [(len({canon(x) for _, x in A if x is not None}), sum(1 for _, x in A if x is not None))]),
    ("SELECT a.r, COUNT(*) AS n FROM {a} a GROUP BY a.r",
     lambda: [(v, sum(1 for _, x in A if canon(x) == v)) for v in {canon(x) for _, x in A}]),
    ("SELECT a.r FROM {a} a UNION SELECT b.r FROM {b} b",
     lambda: [(v,) for v in {canon(x) for _, x in A + B}]),
    ("SELECT MIN(a.r) AS lo, MAX(a.r) AS hi, MAX(b.r) AS bhi FROM {a} a CROSS JOIN {b} b",
     lambda: [(min(x for _, x in A if x is not None and not math.isnan(x)), math.nan, math.nan)]),
]


@pytest.mark.parametrize("sql,expected", SMALL_CASES, ids=[c[0][:60] for c in SMALL_CASES])
def test_nan_keys(conn, files, sql, expected):
    assert bag(run(conn, sql.format(**files))) == bag(expected())


def test_count_distinct_over_nan_signs(conn, tmp_path):
    # The report's list: NaN, -NaN, 1.0, -5.0, -NaN: three values however
    # they are counted.
    path = tmp_path / "d.parquet"
    write(path, [1, 2, 3, 4, 5, 6], [NAN, NEG_NAN, bits(1.0), bits(-5.0), NEG_NAN, PAYLOAD_NAN])
    f = f"read_parquet('{path}')"
    assert run(conn, f"SELECT COUNT(DISTINCT r) AS n FROM {f}") == [(3,)]
    assert len(run(conn, f"SELECT DISTINCT r FROM {f}")) == 3
    assert bag(run(conn, f"SELECT id % 2 AS p, COUNT(DISTINCT r) AS n FROM {f} GROUP BY id % 2")) == [(0, 2), (1, 2)]


# ---- the parallel roads ------------------------------------------------------------

BA = [(i, value(p), g) for i, p, g in BIG_A]
BB = [(i, value(p), g) for i, p, g in BIG_B]


def by_value(rows):
    """value -> rows holding it (NULL and NaN rows left out: they match none)."""
    out = {}
    for row in rows:
        x = row[1]
        if x is not None and not math.isnan(x):
            out.setdefault(x + 0.0, []).append(row)
    return out


def big_join():
    index = by_value(BB)
    n = s = t = 0
    for i, x, _ in BA:
        if x is None or math.isnan(x):
            continue
        for k, _, _ in index.get(x + 0.0, []):
            n, s, t = n + 1, s + i, t + k
    return [(n, s, t)]


def big_two_keys():
    index = by_value(BB)
    n = 0
    for i, x, g in BA:
        if x is None or math.isnan(x):
            continue
        n += sum(1 for _, _, h in index.get(x + 0.0, []) if h == g)
    return [(n,)]


def big_exists(outer, inner):
    index = by_value(inner)
    hits = [i for i, x, _ in outer if x is not None and not math.isnan(x) and (x + 0.0) in index]
    return hits


BIG_CASES = [
    ("SELECT COUNT(*) AS n, SUM(a.id) AS s, SUM(b.id) AS t FROM {big_a} a JOIN {big_b} b ON a.r = b.r",
     big_join),
    ("SELECT COUNT(*) AS n FROM {big_a} a JOIN {big_b} b ON a.r = b.r AND a.g = b.g",
     big_two_keys),
    ("SELECT COUNT(*) AS n, SUM(a.id) AS s FROM {big_a} a WHERE EXISTS (SELECT 1 FROM {big_b} b WHERE b.r = a.r)",
     lambda: [(len(big_exists(BA, BB)), sum(big_exists(BA, BB)))]),
    ("SELECT COUNT(*) AS n, SUM(a.id) AS s FROM {big_a} a WHERE NOT EXISTS (SELECT 1 FROM {big_b} b WHERE b.r = a.r)",
     lambda: [(len(BA) - len(big_exists(BA, BB)), sum(i for i, _, _ in BA) - sum(big_exists(BA, BB)))]),
    # A few outer rows against many: the reverse existence join.
    ("SELECT b.id FROM {big_b} b WHERE b.id < 60 AND EXISTS (SELECT 1 FROM {big_a} a WHERE a.r = b.r)",
     lambda: [(i,) for i in big_exists([r for r in BB if r[0] < 60], BA)]),
    ("SELECT b.id FROM {big_b} b WHERE b.id < 60 AND NOT EXISTS (SELECT 1 FROM {big_a} a WHERE a.r = b.r)",
     lambda: [(i,) for i, _, _ in BB if i < 60 and i not in big_exists([r for r in BB if r[0] < 60], BA)]),
    ("SELECT SUM(c) AS s, COUNT(*) AS n FROM (SELECT a.id, (SELECT COUNT(*) FROM {big_b} b WHERE b.r = a.r) AS c "
     "FROM {big_a} a) AS x",
     lambda: [(big_join()[0][0], len(BA))]),
    ("SELECT COUNT(DISTINCT a.r) AS n FROM {big_a} a",
     lambda: [(len({canon(x) for _, x, _ in BA if x is not None}),)]),
    ("SELECT COUNT(*) AS n FROM (SELECT DISTINCT a.r FROM {big_a} a) AS x",
     lambda: [(len({canon(x) for _, x, _ in BA}),)]),
    ("SELECT COUNT(*) AS n FROM (SELECT a.g, a.r FROM {big_a} a GROUP BY a.g, a.r) AS x",
     lambda: [(len({(g, canon(x)) for _, x, g in BA}),)]),
]


@pytest.mark.parametrize("sql,expected", BIG_CASES, ids=[c[0][:60] for c in BIG_CASES])
def test_nan_keys_parallel_roads(conn, files, sql, expected):
    assert bag(run(conn, sql.format(**files))) == bag(expected())


def test_fixture_holds_every_kind_of_key():
    # The cases above mean something only if the rows hold NaNs of both
    # signs on both sides, -0.0 against 0.0, NULLs and repeated values.
    for rows in (A_ROWS + B_ROWS, [r[:2] for r in BIG_A], [r[:2] for r in BIG_B]):
        patterns = [p for _, p in rows]
        assert NAN in patterns and NEG_NAN in patterns and None in patterns
    assert NEG_ZERO in [p for _, p in A_ROWS] and bits(0.0) in [p for _, p in B_ROWS]
    assert join_pairs(A, B) == [(3, 2), (6, 3), (6, 7), (8, 2)]
