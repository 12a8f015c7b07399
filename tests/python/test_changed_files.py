"""A Parquet file rewritten in place between statements of one connection:
to the same size (padded before its footer), with its modification time
put back, with a footer byte for byte the same as before (same layout,
other values) and with another footer, and finally turned into bytes that
are no Parquet file at all. Decoded footers are shared between statements,
so each statement must still read the file as it is then: the answers are
computed here, at 1, 2 and 4 workers, and the last statement fails as on
a connection that never read the file.

Skips, saying why, when pyarrow is not installed."""

import os
import struct

import pytest

from arrow_stream import decode
from conftest import outcome

pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (scripts/setup.sh installs it into build/venv)")
pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow.parquet is not available")

ROWS = 6000


def versions():
    """name -> (table, rows): the same keys with values permuted (same
    footer), other values, and fewer rows."""
    k = list(range(ROWS))
    out = {
        "first": [(i, f"t{i % 37}") for i in k],
        "same footer": [(i ^ 1, f"t{(i ^ 1) % 37}") for i in k],
        "other values": [(i * 3 - 5000, f"t{(i * 3) % 37}") for i in k],
        "fewer rows": [(i, f"t{i % 11}") for i in range(ROWS // 2)],
    }
    return {name: (pa.table({"k": pa.array([r[0] for r in rows], pa.int64()),
                             "s": pa.array([r[1] for r in rows], pa.string())}), rows)
            for name, rows in out.items()}


def padded(data, size):
    """The file's bytes with zeros between its last column chunk and its
    footer, to `size` bytes: every offset counts from the start, so it reads
    the same."""
    footer_len = struct.unpack("<I", data[-8:-4])[0]
    at = len(data) - 8 - footer_len
    return data[:at] + b"\0" * (size - len(data)) + data[at:]


def footer(data):
    footer_len = struct.unpack("<I", data[-8:-4])[0]
    return data[len(data) - 8 - footer_len:-8]


def expected(rows):
    groups = {}
    for k, s in rows:
        if s.startswith("t1") or k < 100:
            n, total = groups.get(s, (0, 0))
            groups[s] = (n + 1, total + k)
    return [(s, n, total) for s, (n, total) in sorted(groups.items(), key=lambda kv: kv[0].encode())]


@pytest.mark.parametrize("workers", [1, 2, 4])
def test_a_file_rewritten_in_place_is_read_as_it_is_now(tmp_path, connect, workers):
    made = {}
    for name, (table, rows) in versions().items():
        p = tmp_path / f"{name.replace(' ', '_')}.parquet"
        # The first two plain and uncompressed: values permuted inside each
        # row group then take the same bytes, so the footers are equal.
        plain = name in ("first", "same footer")
        pq.write_table(table, p, row_group_size=1000, compression="none" if plain else "snappy",
                       use_dictionary=not plain)
        made[name] = (p.read_bytes(), rows)
    assert footer(made["first"][0]) == footer(made["same footer"][0])
    assert footer(made["first"][0]) != footer(made["other values"][0])
    size = max(len(b) for b, _ in made.values())
    path = tmp_path / "t.parquet"
    conn = connect(workers=workers, allow_local_files=True)
    sql = (f"SELECT s, COUNT(*) AS n, SUM(k) AS total FROM read_parquet('{path}') "
           f"WHERE s LIKE 't1%' OR k < 100 GROUP BY s ORDER BY s")
    first = None
    for name, (data, rows) in made.items():
        with open(path, "r+b" if path.exists() else "wb") as f:  # the same inode every time
            f.truncate(0)
            f.write(padded(data, size))
        st = os.stat(path)
        if first is None:
            first = st
        else:
            assert st.st_size == first.st_size and st.st_ino == first.st_ino
            os.utime(path, ns=(first.st_atime_ns, first.st_mtime_ns))
        for _ in range(2):  # the second statement finds the footer the first decoded
            data_out, n = conn.execute(sql)
            got = [tuple(r) for r in decode(data_out)[1]]
            assert got == expected(rows), name
    # No longer a Parquet file: the same failure as a connection that never
    # read it.
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(b"x" * size)
    (tmp_path / "fresh").mkdir()
    fresh = connect(workers=workers, allow_local_files=True, directory=tmp_path / "fresh")
    assert outcome(conn, sql) == outcome(fresh, sql)
    assert outcome(conn, sql)[0] != "rows"
    assert "magic number" in outcome(conn, sql)[1]
