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
