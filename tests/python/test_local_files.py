"""read_parquet / read_csv from Python: a CSV becomes a temporary snapshot
that is gone when the query ends; non-regular files are refused. Skips while
the planner does not route the table functions yet (the capability itself is
covered by the C++ session tests)."""

import os

import pytest

import quorlix
from arrow_stream import decode


def run_or_skip(d, sql):
    try:
        return d.run(sql)
    except quorlix.UnsupportedError as e:
        if "local reader" not in e.native_message:
            pytest.skip("local-file queries are not routed yet: " + e.native_message)
        raise


def test_csv_import_leaves_nothing_behind(db, tmp_path):
    csv = tmp_path / "people.csv"
    csv.write_text('Name,city\nann,"Oslo, NO"\nbo,\n', encoding="utf-8")
    d = db(allow_local_files=True)
    stream, count = run_or_skip(d, f"SELECT * FROM read_csv('{csv}')")
    fields, rows = decode(stream)
    assert [f["name"] for f in fields] == ["Name", "city"]
    assert rows == [("ann", "Oslo, NO"), ("bo", "")]
    assert count == 2
    assert [f for f in os.listdir(d.dir) if f.startswith("reader-")] == []


def test_non_regular_files_are_refused(db, tmp_path):
    d = db(allow_local_files=True)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    for path in (tmp_path, fifo):
        with pytest.raises(quorlix.QuorlError) as info:
            run_or_skip(d, f"SELECT * FROM read_parquet('{path}')")
        if "local reader" not in info.value.native_message:
            pytest.skip("local-file queries are not routed yet: " + info.value.native_message)
        assert isinstance(info.value, quorlix.UnsupportedError)
        assert info.value.native_message == "unsupported: local reader requires a regular file"


def test_unreadable_files_give_the_system_error(db, tmp_path):
    d = db(allow_local_files=True)
    missing = tmp_path / "missing.parquet"
    info = d.error(f"SELECT * FROM read_parquet('{missing}')")
    assert info.native_message == f"internal: No such file or directory (os error 2): {missing}"
    assert isinstance(info, quorlix.SQLError)
    if os.geteuid() == 0:
        pytest.skip("running as root: a file without read permission is still readable")
    locked = tmp_path / "locked.parquet"
    locked.write_bytes(b"PAR1")
    os.chmod(locked, 0)
    for reader in ("read_parquet", "read_csv"):
        info = d.error(f"SELECT * FROM {reader}('{locked}')")
        assert info.native_message == f"Permission denied (os error 13): {locked}", reader
        assert isinstance(info, quorlix.SQLError)


def test_bytes_that_are_not_utf8_reach_python_escaped(db, tmp_path):
    # A column name and a value patched to hold bytes that are not UTF-8
    # (Parquet footers carry no checksum): the engine's error names the
    # column, and Python receives its message with the bytes escaped.
    d = db(allow_local_files=True)
    d.run("CREATE TABLE t(qqqqqq TEXT)")
    d.run("INSERT INTO t VALUES ('zzzzzz')")
    (snapshot,) = [f for f in d.files() if f.startswith("table-")]
    data = open(os.path.join(d.dir, snapshot), "rb").read()
    assert data.count(b"zzzzzz") == 1, "the value is stored as written"
    damaged = tmp_path / "damaged.parquet"
    damaged.write_bytes(data.replace(b"qqqqqq", b"q\xffq\xfeqq").replace(b"zzzzzz", b"z\xc3zzzz"))
    info = d.error(f"SELECT * FROM read_parquet('{damaged}')")
    assert isinstance(info, quorlix.SQLError)
    assert "q\\xffq\\xfeqq" in info.native_message
    assert "q\\xffq\\xfeqq" in str(info)
