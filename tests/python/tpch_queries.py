"""TPC-H-shaped data and the bench queries (bench/queries) for tests, with
the peer engine's answers (duckdb from the Python package index).

The data comes from the repository's generator, bench/tpch/gen.py, written
once into build/tpch and reused while the generator is unchanged. Tests
skip, saying why, when numpy, pyarrow or duckdb is not installed."""

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.join(HERE, "..", "..", "bench")
QUERIES = os.path.join(BENCH, "queries")
# Text keys of groupings under test: short and long (past 16 bytes), empty.
TEXT_KEYS = ["MAIL", "SHIP", "AIR", "", "TRUCK", "REG AIR", "a text of more than sixteen bytes"]
sys.path[:0] = [BENCH, os.path.join(BENCH, "tpch")]


def generate_tpch(scale, codec="snappy", row_group_rows=122880, writer="pyarrow"):
    """The folder of the eight tables at `scale` (written on first use)."""
    for module in ("numpy", "pyarrow") + (("duckdb",) if writer == "duckdb" else ()):
        pytest.importorskip(module, reason=f"{module} is not installed (run scripts/setup.sh)")
    import gen
    return gen.ensure(scale, codec, row_group_rows, writer)


def query_names():
    return sorted(f[:-4] for f in os.listdir(QUERIES) if f.endswith(".sql"))


def query_text(name, data):
    """The query over the files in `data`."""
    with open(os.path.join(QUERIES, name + ".sql")) as f:
        return f.read().replace("@DATA@", data)


class Peer:
    """One duckdb connection at a thread count; answers as row tuples."""

    def __init__(self, threads=1):
        duckdb = pytest.importorskip("duckdb", reason="duckdb is not installed (run scripts/setup.sh)")
        self.con = duckdb.connect()
        self.con.execute(f"SET threads = {threads}")

    def rows(self, sql):
        import answers
        return answers.table_rows(answers.peer_table(self.con, sql))

    def close(self):
        self.con.close()


def peer_fixture(threads):
    """A module-scoped `peer` fixture: one Peer at `threads` threads for
    the module's tests, closed after the last. Assign it to `peer`."""
    @pytest.fixture(scope="module")
    def peer():
        p = Peer(threads=threads)
        yield p
        p.close()
    return peer


def disagreement(sql, ours, peer, tolerance=None):
    import answers
    return answers.disagreement(sql, ours, peer, tolerance or answers.REAL_TOLERANCE)


def answer(conn, sql):
    """`sql`'s rows on `conn`, whose reported row count must be theirs."""
    from arrow_stream import decode
    stream, count = conn.execute(sql)
    _, rows = decode(stream)
    assert count == len(rows)
    return rows


def rows_of(sql, directory, workers, limits=(512 << 20, 64 << 20, 64 << 20)):
    """`sql`'s rows on a connection of its own in `directory` with the byte
    limits `limits` (memory, catalog, result) and local files allowed."""
    import quorlix
    conn = quorlix.NativeConnection(str(directory), workers, *limits, True)
    try:
        return answer(conn, sql)
    finally:
        conn.close()


def first_appearance(rows, columns):
    """The distinct values of `columns` over `rows` (dicts), as tuples in the
    order they first appear, and the count of each."""
    order, counts = [], {}
    for r in rows:
        k = tuple(r[c] for c in columns)
        if k not in counts:
            counts[k] = 0
            order.append(k)
        counts[k] += 1
    return order, counts


def expect_first_appearance(path, rows, keys, directory, workers):
    """A GROUP BY `keys` with COUNT(*) over the Parquet file `path` (whose
    rows, as dicts, are `rows`) gives every group once, in the order its
    key first appears, with its count."""
    order, counts = first_appearance(rows, keys)
    columns = ", ".join(keys)
    ours = rows_of(f"SELECT {columns}, COUNT(*) FROM read_parquet('{path}') GROUP BY {columns}", directory, workers)
    assert [tuple(r[:-1]) for r in ours] == order
    assert [r[-1] for r in ours] == [counts[k] for k in order]


def expect_peer_rows(sql, expected, directory, workers, limits):
    """`sql` gives the peer's rows `expected` at each worker count of
    `workers`, each on a connection of its own in `directory` with the
    byte limits `limits` (memory, spill, result) and local files allowed."""
    import quorlix
    for count in workers:
        conn = quorlix.NativeConnection(str(directory), count, *limits, True)
        try:
            problem = disagreement(sql, answer(conn, sql), expected)
        finally:
            conn.close()
        assert problem is None, (sql, count, problem)
