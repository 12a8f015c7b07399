"""Large result streams: written in parts on the connection's workers, they are
the same bytes at 1, 2, 4 and 8 workers, pyarrow reads them as the rows a
computation in pyarrow gives, and max_result_bytes still counts to the byte.

Skips, saying why, when pyarrow is not installed (scripts/setup.sh installs
the pinned version into build/venv)."""

import decimal
import os
import subprocess
import sys

import pytest

import quorlix
from conftest import MIB

pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (scripts/setup.sh installs it into build/venv)")
pc = pytest.importorskip("pyarrow.compute", reason="pyarrow.compute is not available")
pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow.parquet is not available")

ROWS = 250_000
WORKERS = (1, 2, 4, 8)


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """A file whose full results are several megabytes: unique keys in a
    scrambled order, DECIMAL and TEXT with NULLs, DATE and BOOLEAN."""
    keys = [(i * 7919) % ROWS for i in range(ROWS)]
    table = pa.table({
        "k": pa.array(keys, pa.int64()),
        "d": pa.array([None if k % 11 == 0 else decimal.Decimal(k * 37 - 4_000_000) / 100 for k in keys],
                      pa.decimal128(12, 2)),
        "s": pa.array([None if k % 13 == 0 else "t" * (k % 17) + str(k) for k in keys], pa.string()),
        "dt": pa.array([k % 9000 for k in keys], pa.date32()),
        "b": pa.array([None if k % 5 == 0 else k % 3 == 0 for k in keys], pa.bool_()),
    })
    path = tmp_path_factory.mktemp("result_stream") / "rows.parquet"
    pq.write_table(table, path, row_group_size=20_000)
    return str(path), table


def run(tmp_path, workers, sql, max_result_bytes=256 * MIB, memory_bytes=1024 * MIB):
    root = tmp_path / f"w{workers}-{max_result_bytes}"
    root.mkdir()
    conn = quorlix.NativeConnection(str(root), workers, memory_bytes, 64 * MIB, max_result_bytes, True)
    try:
        return conn.execute(sql)
    finally:
        conn.close()


def reference(table, shape):
    if shape == "sorted":
        return table.sort_by([("k", "descending")])
    if shape == "filtered":
        return table.filter(pc.equal(pc.bit_wise_and(table["k"], 1), 0)).select(["k", "d", "s"])
    if shape == "widened":
        return pa.table({"big": pc.multiply(table["k"], 1_000_000_007), "s": table["s"]})
    raise AssertionError(shape)


QUERIES = {
    # The sort's gather builds the output; every column of the file.
    "sorted": "SELECT k, d, s, dt, b FROM read_parquet('{path}') ORDER BY k DESC",
    # The projection's batches concatenated, in file order.
    "filtered": "SELECT k, d, s FROM read_parquet('{path}') WHERE k % 2 = 0",
    # INTEGER arithmetic is wide inside the engine and narrowed to 64 bits
    # for the result, in row ranges when the result is large.
    "widened": "SELECT k * 1000000007 AS big, s FROM read_parquet('{path}')",
}


@pytest.mark.parametrize("shape", sorted(QUERIES))
def test_large_results_are_the_same_bytes_at_every_worker_count(tmp_path, source, shape):
    path, table = source
    sql = QUERIES[shape].format(path=path)
    streams = {w: run(tmp_path, w, sql) for w in WORKERS}
    data, count = streams[1]
    assert len(data) > 4 * MIB  # past what one thread writes alone
    for w in WORKERS:
        assert streams[w][1] == count, w
        assert streams[w][0] == data, w
    expected = reference(table, shape)
    got = pa.ipc.open_stream(data).read_all()
    assert count == expected.num_rows == got.num_rows
    assert got.column_names == expected.column_names
    for name in expected.column_names:
        assert got[name].to_pylist() == expected[name].to_pylist(), name


def test_the_cap_counts_every_byte_of_a_stream_written_in_parts(tmp_path, source):
    path, _ = source
    sql = QUERIES["sorted"].format(path=path)
    data, count = run(tmp_path, 1, sql)
    assert run(tmp_path, 8, sql, max_result_bytes=len(data)) == (data, count)
    root = tmp_path / "over"
    root.mkdir()
    conn = quorlix.NativeConnection(str(root), 8, 1024 * MIB, 64 * MIB, len(data) - 1, True)
    try:
        with pytest.raises(quorlix.ResourceError) as info:
            conn.execute(sql)
        assert info.value.native_message == "Io error: Arrow result exceeds max_result_bytes"
        assert conn.execute("SELECT 1 AS one")[1] == 1
    finally:
        conn.close()


def test_a_value_past_64_bits_fails_the_narrowing_at_every_worker_count(tmp_path, source):
    path, _ = source
    # Keys above 92,233 give products past 2^63, in every row range but the first.
    sql = f"SELECT k * 100000000000000 AS big FROM read_parquet('{path}')"
    for workers in WORKERS:
        root = tmp_path / f"overflow{workers}"
        root.mkdir()
        conn = quorlix.NativeConnection(str(root), workers, 1024 * MIB, 64 * MIB, 256 * MIB, True)
        try:
            with pytest.raises(quorlix.SQLError) as info:
                conn.execute(sql)
            assert info.value.native_message == "BIGINT overflow", workers
        finally:
            conn.close()


LARGE_ROWS = 1_200_000


@pytest.fixture(scope="module")
def large_source(tmp_path_factory):
    """A file whose sorted results are 40 to 80 MiB of stream: unique keys in
    a scrambled order, DECIMAL and TEXT with NULLs."""
    k = pa.array([(i * 7919) % LARGE_ROWS for i in range(LARGE_ROWS)], pa.int64())
    d = pc.if_else(pc.equal(pc.bit_wise_and(k, 15), 0), pa.scalar(None, pa.decimal128(12, 2)),
                   pc.cast(pc.cast(pc.subtract(pc.multiply(k, 37), 4_000_000), pa.decimal128(21, 2)),
                           pa.decimal128(12, 2)))
    s = pc.if_else(pc.equal(pc.bit_wise_and(k, 7), 3), pa.scalar(None, pa.string()),
                   pc.binary_join_element_wise(pc.cast(pc.bit_wise_and(k, 63), pa.string()), "t", pc.cast(k, pa.string())))
    table = pa.table({"k": k, "d": d, "s": s})
    path = tmp_path_factory.mktemp("result_stream_large") / "rows.parquet"
    pq.write_table(table, path, row_group_size=100_000)
    return str(path), table


def same_values(got, want):
    """The same values, NULLs in the same places, whatever the chunking (a
    column compared in pyarrow: a million rows as Python objects take
    seconds)."""
    got = got.combine_chunks() if isinstance(got, pa.ChunkedArray) else got
    want = want.combine_chunks() if isinstance(want, pa.ChunkedArray) else want
    return len(got) == len(want) and got.equals(want.cast(got.type))


def mapped_bytes():
    """Bytes the C library's allocator has in blocks mapped one by one, or
    None where that is not known (not glibc, or a glibc before 2.33)."""
    import ctypes
    import platform

    if platform.libc_ver()[0] != "glibc":
        return None

    class MallInfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                     "keepcost")]

    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        return None
    libc.mallinfo2.restype = MallInfo2
    return libc.mallinfo2().hblkhd


def test_streams_written_over_a_dropped_result_are_the_same_bytes(tmp_path, large_source):
    # A stream of up to 64 MiB goes into memory the allocator's heap holds,
    # so a result the caller has dropped may leave its bytes where the next
    # stream is written: every byte must be written again. The dropped
    # results here are larger and full of other values (-1 - k is mostly
    # one bits); the stream written after them must be the bytes one worker
    # wrote before any of them, and the rows pyarrow's own sort gives.
    path, table = large_source
    sql = f"SELECT k, d, s FROM read_parquet('{path}') ORDER BY k DESC"
    cover = f"SELECT k, d, s, -1 - k AS x FROM read_parquet('{path}') ORDER BY k"
    expected, count = run(tmp_path, 1, sql)
    assert 32 * MIB < len(expected) < 64 * MIB  # past what the heap serves unasked
    got = pa.ipc.open_stream(expected).read_all()
    want = table.sort_by([("k", "descending")])
    assert count == want.num_rows == got.num_rows
    for name in want.column_names:
        assert same_values(got[name], want[name]), name
    root = tmp_path / "covered"
    root.mkdir()
    conn = quorlix.NativeConnection(str(root), 8, 1024 * MIB, 64 * MIB, 256 * MIB, True)
    try:
        from_heap = []
        for _ in range(4):
            dropped, _ = conn.execute(cover)
            assert len(dropped) > len(expected)
            del dropped
            before = mapped_bytes()
            data, n = conn.execute(sql)
            after = mapped_bytes()
            assert (data, n) == (expected, count)
            if before is not None:
                # Not a block mapped for it alone.
                from_heap.append(after - before < len(data))
            del data
        # At least one stream was not mapped afresh (a block the engine keeps
        # could also be mapped meanwhile, so one round must show it).
        assert not from_heap or any(from_heap)
    finally:
        conn.close()


PERTURBED = r"""
import hashlib, sys, tempfile
from quorlix import _native

MIB = 1 << 20
path, workers = sys.argv[1], int(sys.argv[2])
with tempfile.TemporaryDirectory() as root:
    conn = _native.NativeConnection(root, workers, 1024 * MIB, 64 * MIB, 256 * MIB, True)
    digests = []
    for _ in range(2):
        dropped, _ = conn.execute(f"SELECT k, d, s, -1 - k AS x FROM read_parquet('{path}') ORDER BY k")
        del dropped
        data, n = conn.execute(f"SELECT k, d, s FROM read_parquet('{path}') ORDER BY k DESC")
        digests.append(f"{len(data)} {n} {hashlib.sha256(data).hexdigest()}")
        del data
    conn.close()
print(" ".join(digests))
"""


@pytest.mark.parametrize("workers", (1, 8))
def test_every_byte_of_a_stream_is_written_whatever_the_memory_held_before(tmp_path, large_source, workers):
    # glibc's MALLOC_PERTURB_ fills every block it hands out (fresh or
    # reused) with one byte and every block freed with another: a byte of a
    # stream the writer skipped would show that filling, so the streams of
    # two runs with different fillings would differ from each other and from
    # the stream of a plain run. Each run drops a larger result first, so
    # the stream may also land on its freed bytes.
    import hashlib
    import platform

    if platform.libc_ver()[0] != "glibc":
        pytest.skip("MALLOC_PERTURB_ is glibc's")
    path, _ = large_source
    expected, count = run(tmp_path, 1, f"SELECT k, d, s FROM read_parquet('{path}') ORDER BY k DESC")
    want = f"{len(expected)} {count} {hashlib.sha256(expected).hexdigest()}"
    for fill in (0x5A, 0xC3):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), MALLOC_PERTURB_=str(fill))
        done = subprocess.run([sys.executable, "-c", PERTURBED, path, str(workers)], env=env,
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr
        assert done.stdout.split("\n")[0].split(" ") == (want + " " + want).split(" "), fill


def test_streams_past_the_heap_bound_are_the_same_bytes_at_every_worker_count(tmp_path, large_source):
    # Above 64 MiB the stream's object is mapped afresh (and advised into
    # huge pages), as before; the bytes are those of one worker.
    path, table = large_source
    sql = f"SELECT k, d, s, -1 - k AS x, d AS d2, s AS s2 FROM read_parquet('{path}') ORDER BY k"
    streams = {w: run(tmp_path, w, sql, memory_bytes=4096 * MIB) for w in (1, 8)}
    data, count = streams[1]
    assert len(data) > 64 * MIB
    assert streams[8] == (data, count)
    got = pa.ipc.open_stream(data).read_all()
    assert count == LARGE_ROWS == got.num_rows
    want = table.sort_by([("k", "ascending")])
    assert same_values(got["k"], pa.array(range(LARGE_ROWS), pa.int64()))
    assert same_values(got["x"], pc.subtract(-1, want["k"]))
    for name, source in (("d", "d"), ("s", "s"), ("d2", "d"), ("s2", "s")):
        assert same_values(got[name], want[source]), name
