"""Joins whose build side is large enough to be concatenated, widened and
indexed on helper threads and whose probe runs on batch workers, from Python
at workers 1, 2, 4 and 8: every worker count gives the same rows in the same
order (no ORDER BY: the delivery order itself is compared), and the rows of
one worker equal a join computed here over the files' rows.

Skips, saying why, when pyarrow (which writes the files) is not installed."""

import os
import random

import pytest

import quorlix
from arrow_stream import decode
from conftest import MIB, thread_count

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
    small_rows = write_probe_side(d / "small.parquet", rng, 850_000)
    return str(d / "big.parquet"), str(d / "small.parquet"), list(zip(bk, bv)), small_rows


def write_probe_side(path, rng, key_range):
    """SMALL probe rows (k, w, id): keys below key_range, 5% NULL, written to
    `path`; returns the rows."""
    sk = [None if rng.random() < 0.05 else rng.randrange(key_range) for _ in range(SMALL)]
    sw = [rng.randrange(1000) for _ in range(SMALL)]
    pq.write_table(pa.table({"k": pa.array(sk, pa.int64()), "w": pa.array(sw, pa.int64()),
                             "id": pa.array(range(SMALL), pa.int64())}),
                   str(path), row_group_size=4096)
    return list(zip(sk, sw, range(SMALL)))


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


def reference_joins(big_rows, small_rows):
    """The build side's values by key, and the (id, v) rows of the inner join
    on k and of the LEFT join on k with v < w, computed here."""
    index = {}
    for k, v in big_rows:
        if k is not None:
            index.setdefault(k, []).append(v)
    inner = [(i, v) for k, w, i in small_rows if k is not None for v in index.get(k, [])]
    left_residual = []
    for k, w, i in small_rows:
        vs = [v for v in index.get(k, []) if v < w] if k is not None else []
        left_residual.extend((i, v) for v in vs) if vs else left_residual.append((i, None))
    return index, inner, left_residual


def assert_fails_alike(tmp_path, sql, worker_counts=WORKERS, error=quorlix.QuorlError):
    """`sql` raises `error` at every worker count, of one class with one
    message; returns (class, message)."""
    errors = []
    for workers in worker_counts:
        with pytest.raises(error) as raised:
            run(tmp_path, workers, sql)
        errors.append((type(raised.value), raised.value.native_message))
    assert all(e == errors[0] for e in errors), errors
    return errors[0]


def assert_roads_agree(tmp_path, cases, worker_counts=WORKERS):
    """Every worker count gives the first one's stream, whose bag is the
    reference when there is one."""
    for sql, want in cases:
        first = None
        for workers in worker_counts:
            got = run(tmp_path, workers, sql)
            if first is None:
                first = got
                if want is not None:
                    assert bag(got) == bag(want), sql
            else:
                assert got == first, (sql, workers)


def test_join_roads_agree_across_worker_counts(tmp_path, files):
    big, small, big_rows, small_rows = files
    index, inner, left_residual = reference_joins(big_rows, small_rows)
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
    assert_roads_agree(tmp_path, cases)


# An EXISTS side whose rows carry few columns besides the key (k and v): the
# small side (its first 20,000 rows) is built and the big side streamed past
# it; from two workers the big side's scan drops the rows whose key no
# small row has (a bitmap test on the scan lanes), which one worker leaves
# to the join. Rows and their order must be the one-worker road's, and a
# condition that can fail on a row the scan would drop must fail the same
# way at every worker count.
FIRST = 20_000


def test_narrow_exists_sides_agree_across_worker_counts(tmp_path, files):
    big, small, big_rows, small_rows = files
    low = {k for k, v in big_rows if k is not None and v < 500}
    first = [(k, w, i) for k, w, i in small_rows if i < FIRST]
    semi = [(i,) for k, w, i in first if k is not None and k in low]
    anti = [(i,) for k, w, i in first if k is None or k not in low]
    cases = [
        (f"SELECT a.id FROM read_parquet('{small}') a WHERE a.id < {FIRST} AND EXISTS "
         f"(SELECT 1 FROM read_parquet('{big}') b WHERE b.k = a.k AND b.v < 500)", semi),
        (f"SELECT a.id FROM read_parquet('{small}') a WHERE a.id < {FIRST} AND NOT EXISTS "
         f"(SELECT 1 FROM read_parquet('{big}') b WHERE b.k = a.k AND b.v < 500)", anti),
        (f"SELECT a.id, a.w FROM read_parquet('{small}') a WHERE a.id < {FIRST} AND EXISTS "
         f"(SELECT 1 FROM read_parquet('{big}') b WHERE b.k32 = a.k AND b.v < 500)",
         [(i, w) for k, w, i in first if k is not None and k in low]),
    ]
    assert_roads_agree(tmp_path, cases)


def test_narrow_exists_side_fails_alike_on_rows_a_scan_could_drop(tmp_path, files):
    big, small, big_rows, small_rows = files
    small_keys = {k for k, _, i in small_rows if k is not None and i < FIRST}
    # A big-side key that none of those small rows has: its rows overflow
    # the condition (v > 0).
    lone = next(k for k, v in big_rows if k is not None and v > 0 and k not in small_keys)
    overflow = "b.v * 9223372036854775807 * 9223372036854775807 * 100"
    sql = (f"SELECT a.id FROM read_parquet('{small}') a WHERE a.id < {FIRST} AND EXISTS "
           f"(SELECT 1 FROM read_parquet('{big}') b WHERE b.k = a.k AND "
           f"(CASE WHEN b.k = {lone} THEN {overflow} ELSE 0 END) = 0)")
    _, message = assert_fails_alike(tmp_path, sql)
    assert "overflow" in message, message


# A file read twice in one query becomes a shared scan: here the big file,
# once inside an IN subquery and once as the build side of a join whose
# probe side the IN leaves small. From two workers the join runs its probe
# side first and the shared scan's replay keeps only the big rows whose key
# it has, so only those are indexed. Rows and order must be the one-worker
# road's (equal to a join computed here), and a condition on the big side
# that can fail on a row the replay would drop must fail alike everywhere.

def test_shared_build_side_filtered_by_the_probe_keys(tmp_path, files):
    big, small, big_rows, small_rows = files
    sums = {}
    for k, v in big_rows:
        if k is not None:
            sums[k] = sums.get(k, 0) + v
    heavy = {k for k, total in sums.items() if total > 2500}
    index = {}
    for k, v in big_rows:
        if k is not None:
            index.setdefault(k, []).append(v)
    chosen = [(k, w, i) for k, w, i in small_rows if k is not None and k in heavy]
    inner = [(i, v) for k, w, i in chosen for v in index.get(k, [])]
    within = f"a.k IN (SELECT k FROM read_parquet('{big}') GROUP BY k HAVING SUM(v) > 2500)"
    cases = [
        (f"SELECT a.id, b.v FROM read_parquet('{small}') a JOIN read_parquet('{big}') b ON a.k = b.k "
         f"WHERE {within}", inner),
        (f"SELECT a.id, b.v FROM read_parquet('{small}') a LEFT JOIN read_parquet('{big}') b ON a.k = b.k "
         f"WHERE {within}", inner),
        (f"SELECT a.id, b.v, b.s FROM read_parquet('{small}') a JOIN read_parquet('{big}') b ON a.k = b.k32 "
         f"WHERE {within}", [(i, v, k * 1_000_003) for k, w, i in chosen for v in index.get(k, [])]),
    ]
    assert_roads_agree(tmp_path, cases)
    lone = next(k for k, v in big_rows if k is not None and v > 0 and k not in heavy)
    overflow = "v * 9223372036854775807 * 9223372036854775807 * 100"
    failing = (f"SELECT a.id, b.v FROM read_parquet('{small}') a JOIN "
               f"(SELECT * FROM read_parquet('{big}') WHERE (CASE WHEN k = {lone} THEN {overflow} ELSE 0 END) = 0) b "
               f"ON a.k = b.k WHERE {within}")
    _, message = assert_fails_alike(tmp_path, failing)
    assert "overflow" in message, message


def test_shared_build_side_under_memory_limits(tmp_path, files):
    # The pre-run holds the probe side before the build runs; under every
    # limit each worker count gives the one-worker rows or the budget's
    # ResourceError, and the largest limit gives rows everywhere.
    big, small, _, _ = files
    sql = (f"SELECT a.id, b.v FROM read_parquet('{small}') a JOIN read_parquet('{big}') b ON a.k = b.k "
           f"WHERE a.k IN (SELECT k FROM read_parquet('{big}') GROUP BY k HAVING SUM(v) > 2500)")
    memories = [32, 192, 256, 320, 384, 768]
    outcomes = memory_outcomes(tmp_path, sql, memories, [1, 2, 8])
    assert all(outcomes[(memories[0], w)] == "resource" for w in [1, 2, 8]), outcomes
    assert all(outcomes[(memories[-1], w)] == "rows" for w in [1, 2, 8]), outcomes


# Grouping, filtering and projecting above a join: at two or more workers the
# operators above an in-memory join hand their per-batch work (the Filter's
# predicate, the aggregate's evaluation and batch grouping) to the join, which
# does it where its probe runs (on batch workers for a large probe). One
# worker is the road without it; every worker count must give its stream
# byte for byte, including the first-encounter order of groups without
# ORDER BY, the same error for an error raised inside the moved work, and
# under a tight budget either the same rows or a ResourceError.

FACT = 400_000  # the probe side: large enough for a parallel probe at 8 workers
DIM = 20_000


@pytest.fixture(scope="module")
def star(tmp_path_factory):
    rng = random.Random(1514)
    d = tmp_path_factory.mktemp("joinagg")
    fk = [None if rng.random() < 0.03 else rng.randrange(DIM + 2000) for _ in range(FACT)]
    fg = [rng.randrange(50) for _ in range(FACT)]
    fv = [rng.randrange(1000) for _ in range(FACT)]
    fc = [rng.randrange(100000) for _ in range(FACT)]  # cents of a DECIMAL(12, 2)
    ft = [rng.choice(["red", "green", "blue", None]) for _ in range(FACT)]
    import decimal as dec
    pq.write_table(pa.table({"k": pa.array(fk, pa.int64()), "g": pa.array(fg, pa.int64()),
                             "v": pa.array(fv, pa.int64()),
                             "c": pa.array([dec.Decimal(x).scaleb(-2) for x in fc], pa.decimal128(12, 2)),
                             "t": pa.array(ft, pa.string()), "id": pa.array(range(FACT), pa.int64())}),
                   str(d / "fact.parquet"), row_group_size=16384)
    # Dimension keys: every third one missing, so some fact rows find nothing.
    dk = [k for k in range(DIM + 2000) if k % 3 != 1]
    dw = [rng.randrange(1, 100) for _ in dk]
    dn = ["n%d" % (k % 300) for k in dk]
    pq.write_table(pa.table({"k": pa.array(dk, pa.int64()), "w": pa.array(dw, pa.int64()),
                             "name": pa.array(dn, pa.string())}),
                   str(d / "dim.parquet"), row_group_size=8192)
    fact = list(zip(fk, fg, fv, fc, ft, range(FACT)))
    dim = {k: (w, n) for k, w, n in zip(dk, dw, dn)}
    return str(d / "fact.parquet"), str(d / "dim.parquet"), fact, dim


def grouped(rows, key, init, step):
    out = {}
    for r in rows:
        k = key(r)
        out[k] = step(out.get(k, init), r)
    return out


def star_cases(star):
    """(sql, reference bag or None) pairs; the reference is computed here."""
    import decimal as dec
    fact_path, dim_path, fact, dim = star
    F = f"read_parquet('{fact_path}') f"
    D = f"read_parquet('{dim_path}') d"
    inner = [(k, g, v, c, t, i, *dim[k]) for k, g, v, c, t, i in fact if k is not None and k in dim]
    left = [(k, g, v, c, t, i, *(dim[k] if k is not None and k in dim else (None, None)))
            for k, g, v, c, t, i in fact]
    cents = lambda x: dec.Decimal(x).scaleb(-2)  # noqa: E731

    by_name = grouped(inner, lambda r: r[7], (0, 0, None, None, 0),
                      lambda a, r: (a[0] + 1, a[1] + r[2], r[2] if a[2] is None else min(a[2], r[2]),
                                    r[3] if a[3] is None else max(a[3], r[3]), a[4] + r[3]))
    names = [(n, cnt, s, mn, cents(mx), cents(sc)) for n, (cnt, s, mn, mx, sc) in by_name.items()]
    weighted = grouped(inner, lambda r: r[1], 0, lambda a, r: a + r[3] * r[6])
    left_counts = grouped(left, lambda r: r[1], 0, lambda a, r: a + (r[6] is not None))
    kept = [r for r in inner if r[2] > r[6] * 5 or r[7] == "n7"]
    filtered = grouped(kept, lambda r: r[1], 0, lambda a, r: a + 1)
    two_text = grouped(inner, lambda r: (r[7], r[4]), 0, lambda a, r: a + 1)
    # TEXT beside INTEGER and DECIMAL keys (NULL TEXT keys among them).
    mixed = grouped(inner, lambda r: (r[7], r[1], r[4], r[6]), (0, 0), lambda a, r: (a[0] + 1, a[1] + r[3]))
    distinct = grouped(inner, lambda r: r[7], set(), lambda a, r: a | {r[1]})
    # Each branch restricts both sides (DECIMAL against INTEGER literals,
    # TEXT equality and LIKE): the rows no branch can keep are dropped at
    # both Scans, in the probe order of the road that keeps them.
    either = [(r[5], r[7]) for r in inner
              if (r[3] >= 90000 and r[7] == "n7") or (r[3] < 500 and r[6] > 90)
              or (r[4] == "red" and r[7].startswith("n29"))]
    return [
        (f"SELECT d.name, COUNT(*), SUM(f.v), MIN(f.v), MAX(f.c), SUM(f.c) FROM {F} JOIN {D} ON f.k = d.k "
         f"GROUP BY d.name", names),
        (f"SELECT f.g, SUM(f.c * d.w) FROM {F} JOIN {D} ON f.k = d.k GROUP BY f.g",
         [(g, cents(s)) for g, s in weighted.items()]),
        (f"SELECT f.g, COUNT(d.w) FROM {F} LEFT JOIN {D} ON f.k = d.k GROUP BY f.g",
         list(left_counts.items())),
        (f"SELECT f.g, COUNT(*) FROM {F} JOIN {D} ON f.k = d.k WHERE f.v > d.w * 5 OR d.name = 'n7' "
         f"GROUP BY f.g", list(filtered.items())),
        (f"SELECT f.id, d.w FROM {F} JOIN {D} ON f.k = d.k WHERE f.v < d.w",
         [(r[5], r[6]) for r in inner if r[2] < r[6]]),
        (f"SELECT COUNT(*), SUM(f.v), AVG(f.c) FROM {F} JOIN {D} ON f.k = d.k", None),
        (f"SELECT d.name, f.t, COUNT(*) FROM {F} JOIN {D} ON f.k = d.k GROUP BY d.name, f.t",
         [(n, t, c) for (n, t), c in two_text.items()]),
        (f"SELECT d.name, f.g, f.t, d.w, COUNT(*), SUM(f.c) FROM {F} JOIN {D} ON f.k = d.k "
         f"GROUP BY d.name, f.g, f.t, d.w", [(n, g, t, w, c, cents(s)) for (n, g, t, w), (c, s) in mixed.items()]),
        (f"SELECT d.name, COUNT(DISTINCT f.g) FROM {F} JOIN {D} ON f.k = d.k GROUP BY d.name",
         [(n, len(s)) for n, s in distinct.items()]),
        # INTEGER sums are checked row by row, so they are not grouped early.
        (f"SELECT d.w, SUM(f.v * d.w), AVG(f.v) FROM {F} JOIN {D} ON f.k = d.k WHERE f.g < 10 GROUP BY d.w",
         None),
        # Three joins stacked, the top one LEFT, without and with grouping.
        (f"SELECT f.id, d.w, e.w, x.name FROM {F} JOIN {D} ON f.k = d.k JOIN read_parquet('{dim_path}') e "
         f"ON e.k = f.g * 3 LEFT JOIN read_parquet('{dim_path}') x ON x.k = d.w + f.g",
         [(i, dim[k][0], dim[g * 3][0], dim.get(dim[k][0] + g, (None, None))[1])
          for k, g, v, c, t, i in fact if k is not None and k in dim and g * 3 in dim]),
        (f"SELECT x.name, COUNT(*), SUM(f.c) FROM {F} JOIN {D} ON f.k = d.k JOIN read_parquet('{dim_path}') e "
         f"ON e.k = f.g * 3 JOIN read_parquet('{dim_path}') x ON x.k = d.w + f.g GROUP BY x.name", None),
        (f"SELECT f.id, d.name FROM {F} JOIN {D} ON f.k = d.k WHERE (f.c >= 900 AND d.name = 'n7') "
         f"OR (f.c < 5 AND d.w > 90) OR (f.t = 'red' AND d.name LIKE 'n29%')", either),
        # A join stacked on a join, grouped above both.
        (f"SELECT e.name, COUNT(*) FROM {F} JOIN {D} ON f.k = d.k JOIN read_parquet('{dim_path}') e "
         f"ON e.k = f.g * 7 GROUP BY e.name", None),
    ]


def test_work_above_join_agrees_across_worker_counts(tmp_path, star):
    assert_roads_agree(tmp_path, star_cases(star), [1, 2, 8])


def several_key_cases(star):
    """Groupings by several keys, one of them INTEGER or DECIMAL, above the
    join: from 5 workers folded by partitions routed by a hash of that key
    (the dimension probing the fact table's index leaves the helpers their
    slots). (sql, reference bag) pairs; the references are computed here."""
    import decimal as dec
    fact_path, dim_path, fact, dim = star
    F = f"read_parquet('{fact_path}') f"
    D = f"read_parquet('{dim_path}') d"
    inner = [(k, g, v, c, t, i, *dim[k]) for k, g, v, c, t, i in fact if k is not None and k in dim]
    cents = lambda x: dec.Decimal(x).scaleb(-2)  # noqa: E731
    count_sum = lambda at: (lambda a, r: (a[0] + 1, a[1] + r[at]))  # noqa: E731
    name_g = grouped(inner, lambda r: (r[7], r[1]), (0, 0), count_sum(2))
    text_k_w = grouped(inner, lambda r: (r[4], r[0], r[6]), (0, 0), count_sum(3))
    id_name = grouped(inner, lambda r: (r[5], r[7]), 0, lambda a, r: a + r[3])
    name_c = grouped(inner, lambda r: (r[7], r[3]), 0, lambda a, r: a + 1)
    top = sorted(((n, g, c, s) for (n, g), (c, s) in name_g.items()), key=lambda x: (-x[3], x[0], x[1]))[:10]
    # Every dimension row, with its fact rows of v < 5 or, lacking any, NULLs.
    low = {}
    for k, g, v, c, t, i in fact:
        if k is not None and v < 5:
            low.setdefault(k, []).append(g)
    dim_left = [(g, n, w) for k, (w, n) in dim.items() for g in low.get(k, [None])]
    g_name = grouped(dim_left, lambda r: (r[0], r[1]), (0, 0), count_sum(2))
    return [
        (f"SELECT d.name, f.g, COUNT(*), SUM(f.v) FROM {D} JOIN {F} ON f.k = d.k GROUP BY d.name, f.g",
         [(n, g, c, s) for (n, g), (c, s) in name_g.items()]),
        # The fact table probing: the road may not find its slots free.
        (f"SELECT d.name, f.g, COUNT(*), SUM(f.v) FROM {F} JOIN {D} ON f.k = d.k GROUP BY d.name, f.g",
         [(n, g, c, s) for (n, g), (c, s) in name_g.items()]),
        # NULL TEXT keys beside the routing key and a second INTEGER key.
        (f"SELECT f.t, f.k, d.w, COUNT(*), SUM(f.c) FROM {D} JOIN {F} ON f.k = d.k GROUP BY f.t, f.k, d.w",
         [(t, k, w, c, cents(s)) for (t, k, w), (c, s) in text_k_w.items()]),
        # The routing key NULL for the dimension rows the LEFT join finds
        # nothing for.
        (f"SELECT f.g, d.name, COUNT(*), SUM(d.w) FROM {D} LEFT JOIN {F} ON f.k = d.k AND f.v < 5 "
         f"GROUP BY f.g, d.name", [(g, n, c, s) for (g, n), (c, s) in g_name.items()]),
        # About one group per row.
        (f"SELECT f.id, d.name, SUM(f.c) FROM {D} JOIN {F} ON f.k = d.k GROUP BY f.id, d.name",
         [(i, n, cents(s)) for (i, n), s in id_name.items()]),
        # A DECIMAL routing key after a TEXT one.
        (f"SELECT d.name, f.c, COUNT(*) FROM {D} JOIN {F} ON f.k = d.k WHERE d.w < 200 GROUP BY d.name, f.c",
         [(n, cents(c), cnt) for (n, c), cnt in name_c.items()]),
        (f"SELECT d.name, f.g, COUNT(*), SUM(f.v) FROM {D} JOIN {F} ON f.k = d.k GROUP BY d.name, f.g "
         f"ORDER BY 4 DESC, 1, 2 LIMIT 10", top),
    ]


def test_grouping_by_several_keys_above_join_agrees_across_worker_counts(tmp_path, star):
    # Groups come out in first-encounter order: every worker count must give
    # the one-worker stream byte for byte, and no helper outlives a query.
    before = thread_count() if os.path.isdir("/proc/self/task") else None
    assert_roads_agree(tmp_path, several_key_cases(star), [1, 2, 5, 8])
    if before is not None:
        assert thread_count() == before


# EARLY fails in a batch near the start of the probe side, LATE in one near
# its end (CASE evaluates a branch only for the rows that take it): the
# serial road reports the early one, and so must every other road, whichever
# batch a worker reaches first.
OVERFLOW = "f.v * 9223372036854775807 * 9223372036854775807 * 100"
FACT_ERR = "FACTORIAL(CASE WHEN f.id BETWEEN {lo} AND {hi} THEN 25 ELSE 1 END)"
EARLY_FACTORIAL = f"CASE WHEN f.id > 350000 THEN {OVERFLOW} ELSE {FACT_ERR.format(lo=100000, hi=100100)} END"
EARLY_OVERFLOW = (f"CASE WHEN f.id BETWEEN 90000 AND 90100 THEN {OVERFLOW} "
                  f"ELSE {FACT_ERR.format(lo=350000, hi=400000)} END")
# 38-digit values (9.0e37 and up at ids 90000.., 7.0e37 and up at ids
# 350000..): two of them in one group overflow its sum.
FOLD_EARLY = (f"CASE WHEN f.id BETWEEN 90000 AND 90100 THEN f.id * 1{'0' * 33} "
              f"ELSE {FACT_ERR.format(lo=350000, hi=400000)} END")
FOLD_LATE = (f"CASE WHEN f.id BETWEEN 350000 AND 350100 THEN f.id * 2{'0' * 32} "
             f"ELSE {FACT_ERR.format(lo=90000, hi=90100)} END")
# By fact key: 38-digit values (4.0e37 and up) for the keys below 100,
# FACTORIAL(25) for those above 20000, and the other way round.
WIDE_BY_ID = f"(f.id + 400000) * 1{'0' * 32}"
KEYED_FOLD_EARLY = (f"CASE WHEN f.k < 100 THEN {WIDE_BY_ID} "
                    f"ELSE FACTORIAL(CASE WHEN f.k > 20000 THEN 25 ELSE 1 END) END")
KEYED_FOLD_LATE = (f"CASE WHEN f.k > 20000 THEN {WIDE_BY_ID} "
                   f"ELSE FACTORIAL(CASE WHEN f.k < 100 THEN 25 ELSE 1 END) END")


@pytest.mark.parametrize("sql, message", [
    # Raised while evaluating an aggregate's argument, a group key, a
    # Filter's predicate under an aggregate and a Filter's predicate alone.
    (f"SELECT f.g, SUM({EARLY_FACTORIAL}) FROM {{F}} JOIN {{D}} ON f.k = d.k GROUP BY f.g",
     "FACTORIAL argument outside 0..20"),
    (f"SELECT f.g, SUM({EARLY_OVERFLOW}) FROM {{F}} JOIN {{D}} ON f.k = d.k GROUP BY f.g", "numeric overflow"),
    (f"SELECT {EARLY_FACTORIAL}, COUNT(*) FROM {{F}} JOIN {{D}} ON f.k = d.k GROUP BY {EARLY_FACTORIAL}",
     "FACTORIAL argument outside 0..20"),
    (f"SELECT f.g, COUNT(*) FROM {{F}} JOIN {{D}} ON f.k = d.k WHERE {EARLY_OVERFLOW} > 0 GROUP BY f.g",
     "numeric overflow"),
    (f"SELECT f.id FROM {{F}} JOIN {{D}} ON f.k = d.k WHERE {EARLY_FACTORIAL} > 0",
     "FACTORIAL argument outside 0..20"),
    (f"SELECT f.id, d.w FROM {{F}} LEFT JOIN {{D}} ON f.k = d.k WHERE {EARLY_OVERFLOW} > 0", "numeric overflow"),
    # An INTEGER sum past the BIGINT range, checked as rows are added.
    ("SELECT d.name, SUM(f.v * 922337203685477580) FROM {F} JOIN {D} ON f.k = d.k GROUP BY d.name",
     "BIGINT overflow"),
    # Raised inside the grouping's fold (an INTEGER sum leaving 38 digits,
    # rows 90000..90100) while a later batch fails its evaluation, and the
    # other way round; with ORDER BY the fold runs on the sorting road.
    (f"SELECT f.g, SUM({FOLD_EARLY}) FROM {{F}} JOIN {{D}} ON f.k = d.k GROUP BY f.g",
     "decimal precision 38 overflow"),
    (f"SELECT d.name, SUM({FOLD_EARLY}) FROM {{F}} JOIN {{D}} ON f.k = d.k GROUP BY d.name ORDER BY 2",
     "decimal precision 38 overflow"),
    (f"SELECT f.g, SUM({FOLD_LATE}) FROM {{F}} JOIN {{D}} ON f.k = d.k GROUP BY f.g",
     "FACTORIAL argument outside 0..20"),
    # The same inside a grouping by several keys (eight groups, so the wide
    # values meet), folded by partitions from 5 workers: the dimension probes
    # the fact rows in key order, so the fact rows of the first keys come
    # first.
    (f"SELECT f.t, f.g % 2, SUM({KEYED_FOLD_EARLY}) FROM {{D}} JOIN {{F}} ON f.k = d.k GROUP BY f.t, f.g % 2",
     "decimal precision 38 overflow"),
    (f"SELECT f.g % 2, f.t, SUM({KEYED_FOLD_LATE}) FROM {{D}} JOIN {{F}} ON f.k = d.k GROUP BY f.g % 2, f.t",
     "FACTORIAL argument outside 0..20"),
])
def test_errors_above_join_are_the_same_at_every_worker_count(tmp_path, star, sql, message):
    fact_path, dim_path, _, _ = star
    sql = sql.format(F=f"read_parquet('{fact_path}') f", D=f"read_parquet('{dim_path}') d")
    _, seen = assert_fails_alike(tmp_path, sql, [1, 2, 5, 8], quorlix.SQLError)
    if message is not None:
        assert seen == message


def memory_outcomes(tmp_path, sql, memories, worker_counts, unit=MIB):
    """{(memory, workers): "rows" or "resource"} of `sql` under each memory
    limit (in `unit` bytes, MiB unless told); rows must be the one-worker
    stream under a generous budget, a failure the budget's, and the
    connection usable after either."""
    want = None
    outcomes = {}
    for memory in memories:
        for workers in worker_counts:
            conn = quorlix.NativeConnection(str(tmp_path), workers, memory * unit, memory * unit // 8, 512 * MIB, True)
            try:
                try:
                    stream, _ = conn.execute(sql)
                    _, rows = decode(stream)
                    if want is None:
                        want = run(tmp_path, 1, sql)
                    assert rows == want, (memory, workers)
                    outcomes[(memory, workers)] = "rows"
                except quorlix.ResourceError as e:
                    assert e.native_message.startswith("resource-limit: accounted memory "), e.native_message
                    outcomes[(memory, workers)] = "resource"
                # The connection stays usable after either outcome.
                stream, count = conn.execute("SELECT 1")
                assert count == 1
            finally:
                conn.close()
    return outcomes


@pytest.mark.parametrize("where, memories, group", [
    ("f.v > d.w", [3, 4, 6, 10, 16], "d.name"),
    # Rows dropped at both Scans before the join: less memory is needed.
    ("(f.v > 900 AND d.w < 50) OR (f.v < 100 AND d.name LIKE 'n1%')", [1, 2, 3, 4, 6, 10, 16], "d.name"),
    # Many groups (one per fact row id and name): the grouping's own
    # states run out of memory while the batches are folded.
    ("f.v > d.w", [16, 64, 256, 1024], "f.id, d.name"),
    ("f.v > d.w", [16, 256, 1024], "f.id, d.name ORDER BY 3 DESC, 1"),
])
def test_memory_limits_above_join(tmp_path, star, where, memories, group):
    fact_path, dim_path, _, _ = star
    sql = (f"SELECT d.name, COUNT(*), SUM(f.c) FROM read_parquet('{fact_path}') f "
           f"JOIN read_parquet('{dim_path}') d ON f.k = d.k WHERE {where} GROUP BY {group}")
    outcomes = memory_outcomes(tmp_path, sql, memories, [1, 2, 8])
    # Worker threads need memory of their own (queued batches, scratch), so
    # the smallest budget that succeeds may differ with the worker count.
    assert all(outcomes[(memories[0], w)] == "resource" for w in [1, 2, 8]), outcomes
    assert all(outcomes[(memories[-1], w)] == "rows" for w in [1, 2, 8]), outcomes


def test_memory_limits_grouping_by_several_keys_above_join(tmp_path, star):
    # The dimension probing the fact rows, grouped by (id, name): about one
    # group per row, folded by partitions from 5 workers. Every budget gives
    # the one-worker stream or the budget's ResourceError.
    fact_path, dim_path, _, _ = star
    sql = (f"SELECT f.id, d.name, COUNT(*), SUM(f.c) FROM read_parquet('{dim_path}') d "
           f"JOIN read_parquet('{fact_path}') f ON f.k = d.k GROUP BY f.id, d.name")
    memories = [16, 64, 256, 1024]
    outcomes = memory_outcomes(tmp_path, sql, memories, [1, 2, 5, 8])
    assert all(outcomes[(memories[0], w)] == "resource" for w in [1, 2, 5, 8]), outcomes
    assert all(outcomes[(memories[-1], w)] == "rows" for w in [1, 2, 5, 8]), outcomes


# A build side read from a file sorted by its join key (as lineitem is by
# l_orderkey): keys ascending, about three rows per key, NULL keys among
# them, over 2^20 rows. At 8 workers its dense index is linked in parts on
# the build's helper threads, cut where the key changes; every worker count
# must give the one-worker stream, equal to a join computed here, and a
# budget too small for the build fails the same way on every road.

ASC = 1_100_000


@pytest.fixture(scope="module")
def ascending(tmp_path_factory):
    rng = random.Random(1607)
    d = tmp_path_factory.mktemp("joinasc")
    keys = sorted(rng.randrange(380_000) for _ in range(ASC))
    bk = [None if rng.random() < 0.02 else k for k in keys]
    bv = [rng.randrange(1000) for _ in range(ASC)]
    pq.write_table(pa.table({"k": pa.array(bk, pa.int64()), "v": pa.array(bv, pa.int64())}),
                   str(d / "sorted.parquet"), row_group_size=65536)
    probe_rows = write_probe_side(d / "probe.parquet", rng, 400_000)
    return str(d / "sorted.parquet"), str(d / "probe.parquet"), list(zip(bk, bv)), probe_rows


def test_ascending_build_side_agrees_across_worker_counts(tmp_path, ascending):
    big, small, big_rows, small_rows = ascending
    _, inner, left_residual = reference_joins(big_rows, small_rows)
    groups = {}
    for i, v in inner:
        n, s = groups.get(i % 7, (0, 0))
        groups[i % 7] = (n + 1, s + v)
    grouped = [(g, n, s) for g, (n, s) in groups.items()]
    cases = [
        (f"SELECT a.id, b.v FROM read_parquet('{small}') a JOIN read_parquet('{big}') b ON a.k = b.k", inner),
        (f"SELECT a.id, b.v FROM read_parquet('{small}') a LEFT JOIN read_parquet('{big}') b "
         f"ON a.k = b.k AND b.v < a.w", left_residual),
        (f"SELECT a.id % 7, COUNT(*), SUM(b.v) FROM read_parquet('{small}') a JOIN read_parquet('{big}') b "
         f"ON a.k = b.k GROUP BY a.id % 7", grouped),
    ]
    assert_roads_agree(tmp_path, cases)


def test_ascending_build_side_under_memory_limits(tmp_path, ascending):
    big, small, _, _ = ascending
    sql = f"SELECT a.id, b.v FROM read_parquet('{small}') a JOIN read_parquet('{big}') b ON a.k = b.k"
    outcomes = memory_outcomes(tmp_path, sql, [8, 24, 256], [1, 8])
    # The build side alone (values, keys, index) needs well over 8 MiB.
    assert all(outcomes[(8, w)] == "resource" for w in [1, 8]), outcomes
    assert all(outcomes[(256, w)] == "rows" for w in [1, 8]), outcomes


# A build side of 300,000 rows (between 2^18 and 2^20: enough for the
# build's helper threads) whose keys arrive scattered over a dense range,
# about three rows per key, NULL keys among them, with an INTEGER payload
# holding NULLs and a TEXT payload: at 8 workers it is laid out key by key
# on the helpers (rows counted, placed and moved there) before its dense
# index is built. The probe side's keys reach past both ends of the range.
# Every join kind, empty sides and a residual give at workers 1, 2, 5 and 8
# the one-worker stream, equal to a join computed here; budgets too small
# fail with the budget's message at every worker count.

SCATTERED = 300_000


@pytest.fixture(scope="module")
def scattered(tmp_path_factory):
    rng = random.Random(2718)
    d = tmp_path_factory.mktemp("joinlayout")
    bk = [None if rng.random() < 0.02 else rng.randrange(100_000) for _ in range(SCATTERED)]
    bv = [None if rng.random() < 0.1 else rng.randrange(1000) for _ in range(SCATTERED)]
    bt = [f"t{rng.randrange(5000)}" for _ in range(SCATTERED)]
    pq.write_table(pa.table({"k": pa.array(bk, pa.int64()), "v": pa.array(bv, pa.int64()),
                             "t": pa.array(bt, pa.string())}),
                   str(d / "build.parquet"), row_group_size=16384)
    sk = [None if rng.random() < 0.05 else rng.randrange(-50, 100_100) for _ in range(SMALL)]
    sw = [rng.randrange(1000) for _ in range(SMALL)]
    pq.write_table(pa.table({"k": pa.array(sk, pa.int64()), "w": pa.array(sw, pa.int64()),
                             "id": pa.array(range(SMALL), pa.int64())}),
                   str(d / "probe.parquet"), row_group_size=4096)
    return (str(d / "build.parquet"), str(d / "probe.parquet"), list(zip(bk, bv, bt)),
            list(zip(sk, sw, range(SMALL))))


def test_laid_out_build_side_agrees_across_worker_counts(tmp_path, scattered):
    big, small, big_rows, small_rows = scattered
    index = {}
    for k, v, t in big_rows:
        if k is not None:
            index.setdefault(k, []).append((v, t))
    inner = [(i, v, t) for k, w, i in small_rows if k is not None for v, t in index.get(k, [])]
    left = []
    left_residual = []
    for k, w, i in small_rows:
        found = index.get(k, []) if k is not None else []
        left.extend((i, v, t) for v, t in found) if found else left.append((i, None, None))
        kept = [(v, t) for v, t in found if v is not None and v < w]
        left_residual.extend((i, v, t) for v, t in kept) if kept else left_residual.append((i, None, None))
    semi = [(i,) for k, w, i in small_rows if k is not None and k in index]
    anti = [(i,) for k, w, i in small_rows if k is None or k not in index]
    joined = f"read_parquet('{small}') a JOIN read_parquet('{big}') b"
    cases = [
        (f"SELECT a.id, b.v, b.t FROM {joined} ON a.k = b.k", inner),
        (f"SELECT a.id, b.v, b.t FROM read_parquet('{small}') a LEFT JOIN read_parquet('{big}') b ON a.k = b.k",
         left),
        (f"SELECT a.id, b.v, b.t FROM read_parquet('{small}') a LEFT JOIN read_parquet('{big}') b "
         f"ON a.k = b.k AND b.v < a.w", left_residual),
        (f"SELECT a.id FROM read_parquet('{small}') a WHERE EXISTS "
         f"(SELECT 1 FROM read_parquet('{big}') b WHERE b.k = a.k)", semi),
        (f"SELECT a.id FROM read_parquet('{small}') a WHERE NOT EXISTS "
         f"(SELECT 1 FROM read_parquet('{big}') b WHERE b.k = a.k)", anti),
        # Empty sides: a build side no row passes, a probe side no row passes.
        (f"SELECT a.id, b.v FROM {joined} ON a.k = b.k WHERE b.v > 5000", []),
        (f"SELECT a.id, b.v FROM read_parquet('{small}') a LEFT JOIN "
         f"(SELECT * FROM read_parquet('{big}') WHERE v > 5000) b ON a.k = b.k",
         [(i, None) for _, _, i in small_rows]),
        (f"SELECT a.id, b.v FROM {joined} ON a.k = b.k WHERE a.w > 5000", []),
        # Grouped above the join.
        (f"SELECT b.t, COUNT(*), SUM(b.v) FROM {joined} ON a.k = b.k GROUP BY b.t", None),
    ]
    assert_roads_agree(tmp_path, cases, [1, 2, 5, 8])


def test_laid_out_build_side_under_memory_limits(tmp_path, scattered):
    big, small, _, _ = scattered
    sql = (f"SELECT a.id, b.v, b.t FROM read_parquet('{small}') a "
           f"JOIN read_parquet('{big}') b ON a.k = b.k")
    outcomes = memory_outcomes(tmp_path, sql, [2, 6, 12, 256], [1, 2, 8])
    assert all(outcomes[(2, w)] == "resource" for w in [1, 2, 8]), outcomes
    assert all(outcomes[(256, w)] == "rows" for w in [1, 2, 8]), outcomes


# Two joins whose build keys both reach the probe file's scan: the outer
# join's filter (on s) goes through the inner join, the inner join's (on k)
# is tested behind it on the rows the first kept. The road that keeps one
# filter per scan is the same query with the inner key written p.k + 0 (no
# plain column); both must give the same stream at every worker count, equal
# to a join computed here, with NULL keys on both sides and an empty build
# side.
TWO = 200_000


@pytest.fixture(scope="module")
def two_keys(tmp_path_factory):
    rng = random.Random(2212)
    d = tmp_path_factory.mktemp("twokeys")
    pk = [None if rng.random() < 0.03 else rng.randrange(100_000) for _ in range(TWO)]
    ps = [None if rng.random() < 0.04 else rng.randrange(50_000) for _ in range(TWO)]
    pad = [f"pad-{i % 977}-{i}" for i in range(TWO)]
    pq.write_table(pa.table({"k": pa.array(pk, pa.int64()), "s": pa.array(ps, pa.int64()),
                             "id": pa.array(range(TWO), pa.int64()), "pad": pa.array(pad, pa.string())}),
                   str(d / "probe.parquet"), row_group_size=16384)
    ak = rng.sample(range(100_000), 5000) + [None]
    ax = [rng.randrange(1000) for _ in ak]
    pq.write_table(pa.table({"k": pa.array(ak, pa.int64()), "x": pa.array(ax, pa.int64())}), str(d / "a.parquet"))
    bs = rng.sample(range(50_000), 300) + [None, None]
    by = [rng.randrange(1000) for _ in bs]
    pq.write_table(pa.table({"s": pa.array(bs, pa.int64()), "y": pa.array(by, pa.int64())}), str(d / "b.parquet"))
    pq.write_table(pa.table({"s": pa.array([], pa.int64()), "y": pa.array([], pa.int64())}), str(d / "none.parquet"))
    files = {name: str(d / f"{name}.parquet") for name in ("probe", "a", "b", "none")}
    return files, list(zip(pk, ps, range(TWO))), dict(zip(ak, ax)), dict(zip(bs, by))


def two_key_sql(files, b="b", inner_key="p.k"):
    return (f"SELECT p.id, p.pad, a.x, b.y FROM read_parquet('{files['probe']}') p "
            f"JOIN read_parquet('{files['a']}') a ON {inner_key} = a.k "
            f"JOIN read_parquet('{files[b]}') b ON p.s = b.s")


def test_two_key_filters_on_one_scan_agree_with_one(tmp_path, two_keys):
    files, probe_rows, a_rows, b_rows = two_keys
    joined = [(i, f"pad-{i % 977}-{i}", a_rows[k], b_rows[s]) for k, s, i in probe_rows
              if k is not None and s is not None and k in a_rows and s in b_rows]
    assert joined
    for b, want in (("b", joined), ("none", [])):
        two = two_key_sql(files, b)
        one = two_key_sql(files, b, "p.k + 0")
        assert_roads_agree(tmp_path, [(two, want), (one, want)])
        for workers in WORKERS:
            assert run(tmp_path, workers, two) == run(tmp_path, workers, one), (b, workers)


def test_two_key_filters_on_one_scan_under_memory_limits(tmp_path, two_keys):
    files, _, _, _ = two_keys
    sql = two_key_sql(files)
    memories = [64, 256, 512, 768, 1024, 2048, 65536]  # KiB
    outcomes = memory_outcomes(tmp_path, sql, memories, [1, 2, 8], unit=1024)
    assert all(outcomes[(memories[0], w)] == "resource" for w in [1, 2, 8]), outcomes
    assert all(outcomes[(memories[-1], w)] == "rows" for w in [1, 2, 8]), outcomes


# The probe pre-run hands the left keys to a large plain scan on the right
# (the big file, above 2^20 rows) so that the build indexes only the rows
# whose key the left side has. The road without it is the same query with
# the right key written b.k + 0 (no plain column): both give the same stream
# at every worker count, equal to a join computed here.
def test_prerun_filter_on_a_large_plain_scan_agrees_with_the_plain_road(tmp_path, files):
    big, small, big_rows, small_rows = files
    index, inner, left_residual = reference_joins(big_rows, small_rows)
    ids = {i for k, w, i in small_rows if i < 5000}
    cases = [
        ("JOIN", "a.k = {}", [r for r in inner if r[0] in ids]),
        ("LEFT JOIN", "a.k = {} AND b.v < a.w", [r for r in left_residual if r[0] in ids]),
    ]
    for join, on, want in cases:
        filtered, plain = (f"SELECT a.id, b.v FROM read_parquet('{small}') a {join} read_parquet('{big}') b "
                           f"ON {on.format(key)} WHERE a.id < 5000" for key in ("b.k", "b.k + 0"))
        assert_roads_agree(tmp_path, [(filtered, want), (plain, want)])
        for workers in WORKERS:
            assert run(tmp_path, workers, filtered) == run(tmp_path, workers, plain), (join, workers)


def test_prerun_filter_on_a_large_plain_scan_under_memory_limits(tmp_path, files):
    big, small, _, _ = files
    sql = (f"SELECT a.id, b.v FROM read_parquet('{small}') a JOIN read_parquet('{big}') b ON a.k = b.k "
           f"WHERE a.id < 5000")
    memories = [1, 4, 8, 16, 256]
    outcomes = memory_outcomes(tmp_path, sql, memories, [1, 2, 8])
    assert all(outcomes[(memories[0], w)] == "resource" for w in [1, 2, 8]), outcomes
    assert all(outcomes[(memories[-1], w)] == "rows" for w in [1, 2, 8]), outcomes
