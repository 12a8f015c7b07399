"""GROUP BY over TEXT keys read from Parquet files that pyarrow writes with
dictionary-coded chunks, plain chunks, a dictionary that falls back to
plain pages in the middle of a chunk, and a mix of those per column, in
many small row groups: NULL keys, empty strings, multi-byte characters and
long values that agree in their first 24 bytes. On several workers the
scan lanes group each batch by the chunk dictionary's entry numbers without
building the key text row by row; at one worker and at 2, 4 and 8 the
answer must be exactly the groups a computation in Python finds, in order
of first appearance (no ORDER BY), with the same aggregates. Invalid UTF-8
and memory limits fail the same way on every worker count.

Skips, saying why, when pyarrow is not installed."""

import decimal
import random

import pytest

import quorlix
from arrow_stream import decode
from conftest import MIB

pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (scripts/setup.sh installs it into build/venv)")
pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow.parquet is not available")

ROWS = 30_000
LONG = "x" * 24  # values beyond the coder's 24 identifying bytes
K1 = ["REG AIR", "AIR", "", "TRUCK", "\u00e9t\u00e9", LONG + "a", LONG + "b", "MAIL", None]
K2 = ["DELIVER IN PERSON", "NONE", "COLLECT COD", None, "TAKE BACK RETURN"]


def table(rng):
    k1 = [K1[min(int(rng.expovariate(0.6)), len(K1) - 1)] for _ in range(ROWS)]
    k2 = [rng.choice(K2) for _ in range(ROWS)]
    # Many distinct values: a small dictionary page limit makes the writer
    # fall back to plain pages in the middle of each chunk.
    k3 = [None if rng.random() < 0.01 else f"key {rng.randrange(1500):05d}" for _ in range(ROWS)]
    # A thousand short values: each row group's dictionary stays small while
    # its batches hold too many groups to shrink alone, so the lanes hold
    # them to be joined and grouped together.
    k4 = [None if rng.random() < 0.02 else f"{rng.randrange(1000):03d}" for _ in range(ROWS)]
    n = [None if rng.random() < 0.05 else rng.randrange(-50, 1000) for _ in range(ROWS)]
    d = [decimal.Decimal(rng.randrange(-10**6, 10**6)).scaleb(-2) for _ in range(ROWS)]
    # Mostly small, now and then at or just past either end of 64 bits
    # (unscaled), or far beyond.
    edges = [2**63 - 1, 2**63, 2**63 + 1, -2**63, -2**63 - 1, -2**63 + 1, 10**30, -10**30]
    w = [decimal.Decimal(rng.choice(edges) if rng.random() < 0.002 else rng.randrange(-500, 500)).scaleb(-2)
         for _ in range(ROWS)]
    return pa.table({
        "k1": pa.array(k1, pa.string()), "k2": pa.array(k2, pa.string()), "k3": pa.array(k3, pa.string()),
        "k4": pa.array(k4, pa.string()),
        "n": pa.array(n, pa.int64()), "d": pa.array(d, pa.decimal128(12, 2)),
        "w": pa.array(w, pa.decimal128(38, 2)),
    })


LAYOUTS = {
    "dictionary": dict(use_dictionary=True),
    "plain": dict(use_dictionary=False),
    "fallback": dict(use_dictionary=True, dictionary_pagesize_limit=2048),
    "mixed": dict(use_dictionary=["k1", "k3"]),
}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("text-keys")
    t = table(random.Random(23))
    out = {}
    for name, options in LAYOUTS.items():
        path = root / f"{name}.parquet"
        pq.write_table(t, path, compression="snappy", row_group_size=2500, data_page_size=4096, **options)
        out[name] = path
    meta = pq.ParquetFile(out["fallback"]).metadata.row_group(0)
    assert {"PLAIN", "RLE_DICTIONARY"} <= set(meta.column(2).encodings)  # k3 fell back mid-chunk
    return out, t.to_pylist()


def groups(rows, key, fold, where=lambda r: True):
    """Groups in order of first appearance: key -> folded state."""
    out = {}
    for r in rows:
        if where(r):
            k = key(r)
            out[k] = fold(out.get(k), r)
    return out


def count(state, r):
    return (state or 0) + 1


def add(x, y):
    return y if x is None else x if y is None else x + y


def extreme(pick):
    return lambda x, y: y if x is None else x if y is None else pick(x, y)


def text_min(x, y):
    return y if x is None else x if y is None else min(x, y, key=lambda s: s.encode())


# name -> (SQL over @F, Python answer as a list of rows)
def cases(rows):
    def k1_stats(state, r):
        c, s, m = state or (0, None, None)
        return c + 1, add(s, r["d"]), extreme(max)(m, r["n"])

    def pair_stats(state, r):
        c, m = state or (0, None)
        return c + 1, extreme(min)(m, r["d"])

    def min_other(state, r):
        c, m = state or (0, None)
        return c + 1, text_min(m, r["k2"])

    def extremes(state, r):
        c, s, hi, lo, whi = state or (0, None, None, None, None)
        return (c + 1, add(s, r["d"]), extreme(max)(hi, r["d"]), extreme(min)(lo, r["w"]),
                extreme(max)(whi, r["w"]))

    def length(s):
        return None if s is None else len(s)

    def conditional(state, r):
        c, m, t = state or (0, None, None)
        n = r["n"]
        c += n is not None and n > 1
        m = extreme(max)(m, 0 if n is None else n)
        return c, m, text_min(t, r["k2"] if n is not None and n > 500 else None)

    return {
        "one_key": ("SELECT k1, COUNT(*) AS c, SUM(d) AS s, MAX(n) AS m FROM @F GROUP BY k1",
                    [(k, *v) for k, v in groups(rows, lambda r: r["k1"], k1_stats).items()]),
        "two_keys": ("SELECT k1, k2, COUNT(*) AS c, MIN(d) AS m FROM @F GROUP BY k1, k2",
                     [(*k, *v) for k, v in groups(rows, lambda r: (r["k1"], r["k2"]), pair_stats).items()]),
        "many_values": ("SELECT k3, COUNT(*) AS c FROM @F GROUP BY k3",
                        list(groups(rows, lambda r: r["k3"], count).items())),
        "key_and_text_argument": ("SELECT k1, COUNT(*) AS c, MIN(k2) AS m FROM @F GROUP BY k1",
                                  [(k, *v) for k, v in groups(rows, lambda r: r["k1"], min_other).items()]),
        "filtered": ("SELECT k1, COUNT(*) AS c FROM @F WHERE n > 500 GROUP BY k1",
                     list(groups(rows, lambda r: r["k1"], count,
                                 lambda r: r["n"] is not None and r["n"] > 500).items())),
        "text_and_number": ("SELECT k2, n, COUNT(*) AS c FROM @F WHERE n < 3 GROUP BY k2, n",
                            [(*k, v) for k, v in groups(rows, lambda r: (r["k2"], r["n"]), count,
                                                        lambda r: r["n"] is not None and r["n"] < 3).items()]),
        "key_in_output": ("SELECT LENGTH(k1) AS l, k1, COUNT(*) AS c FROM @F GROUP BY k1",
                          [(length(k), k, v) for k, v in groups(rows, lambda r: r["k1"], count).items()]),
        "through_a_subquery": ("SELECT k2, COUNT(*) AS c, SUM(n) AS s FROM (SELECT n, k2, k1 FROM @F) AS t GROUP BY k2",
                               [(k, *v) for k, v in groups(
                                   rows, lambda r: r["k2"],
                                   lambda st, r: ((st or (0, None))[0] + 1, add((st or (0, None))[1], r["n"]))).items()]),
        # MIN/MAX of NULL-free decimals beside a sum, some of them holding
        # values beyond 64 bits.
        "extremes_beside_sums": ("SELECT k1, COUNT(*) AS c, SUM(d) AS s, MAX(d) AS hi, MIN(w) AS lo, "
                                 "MAX(w) AS whi FROM @F GROUP BY k1",
                                 [(k, *v) for k, v in groups(rows, lambda r: r["k1"], extremes).items()]),
        "wide_extremes_first": ("SELECT k2, MAX(w) AS whi, MIN(w) AS lo, SUM(d) AS s FROM @F GROUP BY k2",
                                [(k, v[4], v[3], v[1]) for k, v in groups(rows, lambda r: r["k2"], extremes).items()]),
        # Conditional arguments beside a key the lanes may hold as entry
        # numbers: the CASE arms gather rows of the columns they read.
        "conditional_arguments": ("SELECT k1, COUNT(CASE WHEN n > 1 THEN n END) AS c, "
                                  "MAX(COALESCE(n, 0)) AS m, MIN(CASE WHEN n > 500 THEN k2 END) AS t FROM @F "
                                  "GROUP BY k1",
                                  [(k, *v) for k, v in groups(rows, lambda r: r["k1"], conditional).items()]),
        # Batches held by their lane and grouped joined, the text key as
        # entry numbers into the row groups' dictionaries one after another
        # (alone, and beside a number key with too many values to shrink).
        "joined_text_key": ("SELECT k4, COUNT(*) AS c, SUM(n) AS s FROM @F GROUP BY k4",
                            [(k, *v) for k, v in groups(
                                rows, lambda r: r["k4"],
                                lambda st, r: ((st or (0, None))[0] + 1, add((st or (0, None))[1], r["n"]))).items()]),
        "joined_number_and_text": ("SELECT n, k1, COUNT(*) AS c, MIN(k4) AS m FROM @F GROUP BY n, k1",
                                   [(*k, *v) for k, v in groups(
                                       rows, lambda r: (r["n"], r["k1"]),
                                       lambda st, r: ((st or (0, None))[0] + 1,
                                                      text_min((st or (0, None))[1], r["k4"]))).items()]),
        "key_filtered_by_text": ("SELECT k1, COUNT(*) AS c FROM @F WHERE k2 = 'NONE' GROUP BY k1",
                                 list(groups(rows, lambda r: r["k1"], count,
                                             lambda r: r["k2"] == "NONE").items())),
    }


@pytest.mark.parametrize("workers", [1, 2, 4, 8])
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_text_groups_in_first_appearance_order(files, layout, workers, tmp_path):
    paths, rows = files
    conn = quorlix.NativeConnection(str(tmp_path), workers, 1024 * MIB, 64 * MIB, 256 * MIB, True)
    try:
        for name, (sql, want) in cases(rows).items():
            stream, count_rows = conn.execute(sql.replace("@F", f"read_parquet('{paths[layout]}')"))
            _, got = decode(stream)
            got = [tuple(r) for r in got]
            assert count_rows == len(want), name
            assert got == [tuple(w) for w in want], name
    finally:
        conn.close()


# A short text column holding the empty string, in each encoding, under
# every expression and aggregate form: (SQL over @F, answer from the rows).
SMALL = {"s": ["", "x", "", None, "x", "é"], "v": [1, 2, 3, 4, None, 6]}


def small_forms():
    rows = [dict(zip(SMALL, r)) for r in zip(*SMALL.values())]
    keys = list(dict.fromkeys(r["s"] for r in rows))

    def per_key(fold):
        return [(k, fold([r for r in rows if r["s"] == k])) for k in keys]

    def known(values):
        return [x for x in values if x is not None]

    def sql_sum(values):
        return sum(known(values)) if known(values) else None

    return {
        "count_case": ("SELECT s, COUNT(CASE WHEN v > 1 THEN v END) AS n FROM @F GROUP BY s",
                       per_key(lambda g: sum(1 for r in g if r["v"] is not None and r["v"] > 1))),
        "max_coalesce": ("SELECT s, MAX(COALESCE(v, 0)) AS n FROM @F GROUP BY s",
                         per_key(lambda g: max(r["v"] or 0 for r in g))),
        "sum_case_over_key": ("SELECT s, SUM(CASE WHEN s = '' THEN v ELSE 0 END) AS n FROM @F GROUP BY s",
                              per_key(lambda g: sql_sum([r["v"] if r["s"] == "" else 0 for r in g]))),
        "text_coalesce": ("SELECT COALESCE(s, '?') AS s, COUNT(*) AS n FROM @F GROUP BY COALESCE(s, '?')",
                          [(k if k is not None else "?", sum(1 for r in rows if r["s"] == k)) for k in keys]),
        "case_text_argument": ("SELECT s, MIN(CASE WHEN v > 2 THEN s END) AS n FROM @F GROUP BY s",
                               per_key(lambda g: min(known([r["s"] if r["v"] is not None and r["v"] > 2 else None
                                                            for r in g]), default=None))),
        "case_in_select": ("SELECT CASE WHEN s = '' THEN 'empty' ELSE s END AS s FROM @F",
                           [("empty" if r["s"] == "" else r["s"],) for r in rows]),
    }


@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_empty_strings_under_conditional_forms(layout, workers, tmp_path):
    options = dict(LAYOUTS[layout])
    if layout == "mixed":
        options["use_dictionary"] = ["s"]
    path = tmp_path / "small.parquet"
    pq.write_table(pa.table({"s": pa.array(SMALL["s"], pa.string()), "v": pa.array(SMALL["v"], pa.int64())}),
                   path, **options)
    root = tmp_path / "db"
    root.mkdir()
    conn = quorlix.NativeConnection(str(root), workers, 256 * MIB, 32 * MIB, 64 * MIB, True)
    try:
        for name, (sql, want) in small_forms().items():
            stream, _ = conn.execute(sql.replace("@F", f"read_parquet('{path}')"))
            assert [tuple(r) for r in decode(stream)[1]] == want, name
    finally:
        conn.close()


def test_invalid_utf8_in_a_dictionary_fails_alike_on_every_worker_count(tmp_path):
    good = ["AIR", "RAIL", "SHIP", "TRUCK"] * 3000
    bad = pa.array([s.encode() for s in good[:-1]] + [b"\xffbad"], pa.binary()).view(pa.string())
    path = tmp_path / "bad.parquet"
    pq.write_table(pa.table({"k": bad, "n": pa.array(range(len(good)), pa.int64())}), path,
                   row_group_size=1000, use_dictionary=True)
    messages = set()
    for workers in [1, 2, 8]:
        root = tmp_path / f"w{workers}"
        root.mkdir()
        conn = quorlix.NativeConnection(str(root), workers, 512 * MIB, 64 * MIB, 64 * MIB, True)
        try:
            with pytest.raises(quorlix.QuorlError) as failure:
                conn.execute(f"SELECT k, COUNT(*) AS c, SUM(n) AS s FROM read_parquet('{path}') GROUP BY k")
            messages.add((type(failure.value), failure.value.native_message))
            assert not conn.closed
        finally:
            conn.close()
    assert len(messages) == 1, messages
    assert "UTF-8" in next(iter(messages))[1]


def test_memory_limits_give_the_answer_or_the_budget_error(files, tmp_path):
    paths, rows = files
    sql, want = cases(rows)["two_keys"]
    sql = sql.replace("@F", f"read_parquet('{paths['dictionary']}')")
    outcomes = []
    for mib in [4, 8, 12, 16, 24, 32, 64]:
        root = tmp_path / f"m{mib}"
        root.mkdir()
        conn = quorlix.NativeConnection(str(root), 8, mib * MIB, mib * MIB // 4, 64 * MIB, True)
        try:
            try:
                stream, _ = conn.execute(sql)
            except quorlix.ResourceError as e:
                assert e.native_message.startswith("resource-limit: accounted memory"), e.native_message
                outcomes.append("resource")
            else:
                assert [tuple(r) for r in decode(stream)[1]] == [tuple(w) for w in want]
                outcomes.append("rows")
            stream, _ = conn.execute("SELECT 1 AS one")  # the connection still works
        finally:
            conn.close()
    assert outcomes[-1] == "rows"


def test_joined_dictionaries_past_the_entry_limit(tmp_path):
    # Sixteen row groups of 8,192 rows, each its own dictionary of 4,400
    # short values (every one of them in every group): one lane holds all
    # sixteen batches to group them joined, and their dictionaries together
    # pass the 65,536 entries an entry number can name, so the joined key
    # is built as text instead.
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    names = [digits[i // 1296] + digits[i // 36 % 36] + digits[i % 36] for i in range(4400)]
    rng = random.Random(31)
    keys = []
    for _ in range(16):
        group = names + [None if rng.random() < 0.05 else rng.choice(names) for _ in range(8192 - len(names))]
        rng.shuffle(group)
        keys += group
    path = tmp_path / "entries.parquet"
    pq.write_table(pa.table({"k": pa.array(keys, pa.string()), "n": pa.array(range(len(keys)), pa.int64())}),
                   path, row_group_size=8192, use_dictionary=True)
    assert pq.ParquetFile(path).metadata.num_row_groups == 16
    want = {}
    for i, k in enumerate(keys):
        c, s = want.get(k, (0, 0))
        want[k] = (c + 1, s + i)
    conn = quorlix.NativeConnection(str(tmp_path), 1, 1024 * MIB, 64 * MIB, 256 * MIB, True)
    try:
        stream, _ = conn.execute(f"SELECT k, COUNT(*) AS c, SUM(n) AS s FROM read_parquet('{path}') GROUP BY k")
        assert [tuple(r) for r in decode(stream)[1]] == [(k, *v) for k, v in want.items()]
    finally:
        conn.close()


@pytest.mark.parametrize("workers", [1, 2])
@pytest.mark.parametrize("keys", ["spread", "tailed"])
def test_joins_grow_over_many_groups(tmp_path, workers, keys):
    # 655,360 rows in row groups of 163,840, keyed by a number and a short
    # text. Spread: about 21,000 groups, which a join of 131,072 rows
    # nearly all makes, so one lane's joins grow past it. Tailed: the same
    # and one row in fourteen a number of its own, so a join's groups grow
    # with its rows and a grown join makes too many to group: the joins go
    # back to the size that grouped them. Either way the groups come in
    # order of first appearance, with their sums.
    rng = random.Random(37)
    modes = ["AIR", "MAIL", "SHIP", "TRUCK", "RAIL", "FOB", "REG AIR"]
    rows = 40 * 16384
    n = [10_000 + i if keys == "tailed" and rng.random() < 1 / 14 else rng.randrange(3000) for i in range(rows)]
    m = [None if rng.random() < 0.001 else rng.choice(modes) for _ in range(rows)]
    path = tmp_path / "many.parquet"
    pq.write_table(pa.table({"n": pa.array(n, pa.int64()), "m": pa.array(m, pa.string())}), path,
                   row_group_size=163840, use_dictionary=True)
    want = {}
    for i in range(rows):
        c, s = want.get((n[i], m[i]), (0, 0))
        want[(n[i], m[i])] = (c + 1, s + n[i] % 7)
    conn = quorlix.NativeConnection(str(tmp_path), workers, 1024 * MIB, 64 * MIB, 256 * MIB, True)
    try:
        stream, _ = conn.execute(f"SELECT n, m, COUNT(*) AS c, SUM(n % 7) AS s FROM read_parquet('{path}') "
                                 "GROUP BY n, m")
        got = [tuple(r) for r in decode(stream)[1]]
    finally:
        conn.close()
    assert got == [(k[0], k[1], c, s) for k, (c, s) in want.items()]
