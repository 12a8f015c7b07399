"""Parallel Parquet scans over Snappy files whose row groups leave the last
round of lanes partly idle (13 and 9 groups for up to 8 lanes; one page a
column chunk, dictionary and plain pages, data pages of both versions), as
the TPC-H files do. At 2, 5 and 8 workers every query gives the 1-worker
outcome byte for byte (rows in delivery order, or the error's class and
text), and the 1-worker rows equal a reference computed here: filtered
reads, a join whose key filter reaches the scan, a grouping above it, LIMIT,
joins over a narrow or a wide range of the scan's rows, and an overflow in
the last group.

Skips, saying why, when pyarrow (which writes the files) is not installed."""

import random

import pytest

import quorlix
from arrow_stream import decode
from conftest import MIB, outcome

pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (scripts/setup.sh installs it into build/venv)")
pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow.parquet is not available")

GROUP_ROWS = 3000
WORKERS = [2, 5, 8]


def line_rows(groups, seed):
    """(ok, sk, price, disc, big) rows: ok rises with 1 to 7 lines an order
    as line items do; big is small except in one row of the last group,
    where four times it passes BIGINT."""
    rng = random.Random(seed)
    out, ok = [], 0
    while len(out) < groups * GROUP_ROWS:
        ok += 1 + rng.randrange(3)
        for _ in range(1 + rng.randrange(7)):
            out.append([ok, rng.randrange(100), rng.randrange(90_000, 10_500_000), rng.randrange(11), None])
    out = out[:groups * GROUP_ROWS]
    for r in out:
        r[4] = r[2] % 1000
    out[-5][3], out[-5][4] = 10, 1 << 62
    return [tuple(r) for r in out]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("scantail")
    made = {}
    for groups, version in ((13, "1.0"), (9, "2.0")):
        rows = line_rows(groups, groups)
        cols = list(zip(*rows))
        table = pa.table({"ok": pa.array(cols[0], pa.int64()), "sk": pa.array(cols[1], pa.int32()),
                          "price": pa.array(cols[2], pa.int64()), "disc": pa.array(cols[3], pa.int64()),
                          "big": pa.array(cols[4], pa.int64())})
        path = d / f"lines{groups}.parquet"
        pq.write_table(table, str(path), row_group_size=GROUP_ROWS, compression="snappy",
                       use_dictionary=["sk", "disc"], data_page_version=version,
                       data_page_size=1 << 30)
        # Orders: every third order key, with a date of its own.
        keys = sorted({r[0] for r in rows})[::3]
        orders = [(k, (k * 37) % 400) for k in keys]
        opath = d / f"orders{groups}.parquet"
        pq.write_table(pa.table({"ok": pa.array([o[0] for o in orders], pa.int64()),
                                 "day": pa.array([o[1] for o in orders], pa.int64())}),
                       str(opath), row_group_size=1000, compression="snappy")
        made[groups] = (str(path), rows, str(opath), orders)
    return made


def run_all(tmp_path, sql):
    """The outcome at 1 worker, after checking that every other worker
    count gives exactly it."""
    results = {}
    for workers in [1] + WORKERS:
        root = tmp_path / f"w{workers}"
        root.mkdir(exist_ok=True)
        conn = quorlix.NativeConnection(str(root), workers, 1024 * MIB, 64 * MIB, 512 * MIB, True)
        try:
            results[workers] = outcome(conn, sql)
        finally:
            conn.close()
    for workers in WORKERS:
        assert results[workers] == results[1], (workers, sql)
    return results[1]


def rows_of(result):
    assert result[0] == "rows", result
    return decode(result[1])[1]


@pytest.mark.parametrize("groups", [13, 9])
def test_filtered_reads_and_limit(tmp_path, files, groups):
    path, rows, _, _ = files[groups]
    got = rows_of(run_all(tmp_path, f"SELECT ok, price, disc FROM read_parquet('{path}') WHERE disc > 3"))
    assert got == [(r[0], r[2], r[3]) for r in rows if r[3] > 3]
    got = rows_of(run_all(tmp_path, f"SELECT ok, sk FROM read_parquet('{path}') WHERE sk < 50 LIMIT 7"))
    assert got == [(r[0], r[1]) for r in rows if r[1] < 50][:7]


@pytest.mark.parametrize("groups", [13, 9])
def test_join_with_key_filter_and_grouping(tmp_path, files, groups):
    path, rows, opath, orders = files[groups]
    day = dict(orders)
    sql = (f"SELECT l.sk, SUM(l.price * (100 - l.disc)) AS revenue, COUNT(*) AS n "
           f"FROM read_parquet('{opath}') o, read_parquet('{path}') l "
           f"WHERE l.ok = o.ok AND o.day < 100 GROUP BY l.sk ORDER BY 1")
    expected = {}
    for ok, sk, price, disc, _ in rows:
        if ok in day and day[ok] < 100:
            s, n = expected.get(sk, (0, 0))
            expected[sk] = (s + price * (100 - disc), n + 1)
    got = rows_of(run_all(tmp_path, sql))
    assert got == [(sk, s, n) for sk, (s, n) in sorted(expected.items())]
    sql = (f"SELECT l.ok, l.price, o.day FROM read_parquet('{opath}') o, read_parquet('{path}') l "
           f"WHERE l.ok = o.ok AND o.day < 100")
    got = rows_of(run_all(tmp_path, sql))
    want = [(ok, price, day[ok]) for ok, _, price, _, _ in rows if ok in day and day[ok] < 100]
    assert sorted(got) == sorted(want)


@pytest.mark.parametrize("groups", [13, 9])
def test_an_overflow_in_the_last_group(tmp_path, files, groups):
    path, _, _, _ = files[groups]
    assert run_all(tmp_path, f"SELECT ok, big * 4 FROM read_parquet('{path}')") == ("SQLError", "BIGINT overflow")
    assert run_all(tmp_path, f"SELECT ok, big * 4 FROM read_parquet('{path}') WHERE disc > 3") == \
        ("SQLError", "BIGINT overflow")


@pytest.mark.parametrize("groups", [13, 9])
def test_join_over_a_narrow_range_of_the_scan(tmp_path, files, groups):
    """Joins whose probe scan keeps a narrow range of its rows, or most of
    them, with a grouping above, as rows, and under LIMIT: the same outcome
    at every worker count, equal to a reference; an overflow among the kept
    rows of the last group is reported as at one worker."""
    path, rows, opath, orders = files[groups]
    day = dict(orders)
    for low, high in ((100_000, 400_000), (100_000, 9_000_000)):
        where = f"WHERE l.price >= {low} AND l.price < {high}"
        join = f"FROM read_parquet('{path}') l JOIN read_parquet('{opath}') o ON l.ok = o.ok "
        kept = [(ok, price, disc) for ok, _, price, disc, _ in rows if low <= price < high and ok in day]
        assert kept
        sql = ("SELECT SUM(CASE WHEN o.day < 200 THEN l.price * (100 - l.disc) ELSE 0 END) AS early, "
               "SUM(l.price * (100 - l.disc)) AS total, COUNT(*) AS n " + join + where)
        early = sum(p * (100 - d) for ok, p, d in kept if day[ok] < 200)
        total = sum(p * (100 - d) for _, p, d in kept)
        assert rows_of(run_all(tmp_path, sql)) == [(early, total, len(kept))]
        got = rows_of(run_all(tmp_path, "SELECT l.ok, l.price, o.day " + join + where))
        assert sorted(got) == sorted((ok, p, day[ok]) for ok, p, _ in kept)
        got = rows_of(run_all(tmp_path, "SELECT l.ok, l.price, o.day " + join + where + " LIMIT 5"))
        assert len(got) == 5 and set(got) <= {(ok, p, day[ok]) for ok, p, _ in kept}
    sql = (f"SELECT l.ok, l.big * 4, o.day FROM read_parquet('{path}') l "
           f"LEFT JOIN read_parquet('{opath}') o ON l.ok = o.ok WHERE l.disc >= 10 AND l.disc < 11")
    assert run_all(tmp_path, sql) == ("SQLError", "BIGINT overflow")
