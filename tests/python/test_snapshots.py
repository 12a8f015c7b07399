"""Table snapshots on disk: names, numbering, row groups, limits, and that a
failing statement of any kind leaves catalog, contents and files as before."""

import os

import pytest

import quorlix
from conftest import MIB, read_parquet_files

S, R, I = quorlix.SQLError, quorlix.ResourceError, quorlix.InternalError


def test_snapshots_are_parquet_with_8192_row_groups(db):
    d = db()
    d.count("CREATE TABLE t(a INT, b TEXT)")
    values = ", ".join(f"({i}, 'v{i}')" for i in range(8193))
    assert d.count(f"INSERT INTO t VALUES {values}") == 8193
    (decoded,) = read_parquet_files([os.path.join(d.dir, d.newest())])
    assert decoded["row_groups"] == 2
    assert decoded["columns"] == ["a", "b"]
    assert len(decoded["rows"]) == 8193
    assert decoded["rows"][8192] == ["8192", "v8192"]


def test_each_change_replaces_the_file(db):
    d = db()
    d.count("CREATE TABLE t(a INT)")
    d.count("CREATE TABLE u(a INT)")
    assert d.table_files() == ["table-0.parquet", "table-1.parquet"]
    d.count("INSERT INTO t VALUES (1)")
    assert d.table_files() == ["table-1.parquet", "table-2.parquet"]
    d.count("DROP TABLE u")
    assert d.table_files() == ["table-2.parquet"]
    d.close()
    assert not os.path.exists(d.dir)


def test_failed_write_consumes_its_number_and_leaves_no_file(db):
    d = db()
    d.count("CREATE TABLE t(a INT)")
    # Occupy the next snapshot name: the exclusive create fails.
    blocker = os.path.join(d.dir, "table-1.parquet")
    open(blocker, "wb").close()
    before = d.state()
    e = d.error("INSERT INTO t VALUES (1)", I)
    assert "File exists" in e.native_message
    assert d.state() == before
    os.unlink(blocker)
    assert d.count("INSERT INTO t VALUES (2)") == 1
    assert d.table_files() == ["table-2.parquet"]
    assert d.rows() == [("2",)]


def test_cell_and_budget_refusals_leave_everything(db):
    d = db(memory_bytes=8 * MIB, catalog_bytes=512 * 1024)
    d.count("CREATE TABLE t(a INT PRIMARY KEY, b TEXT NOT NULL)")
    d.count("INSERT INTO t VALUES (1, 'one')")
    cases = [
        ("INSERT INTO t VALUES (1, 'dup')", S, "UNIQUE/PRIMARY KEY violation"),
        ("INSERT INTO t VALUES (2, NULL)", S, "NOT NULL violation: b"),
        ("INSERT INTO t VALUES ('x', 'y')", S, "literal does not match column type"),
        ("INSERT INTO t VALUES (3, 'a'), (4)", S, "INSERT row/column count mismatch"),
        ("REPLACE INTO t VALUES (1, NULL)", S, "NOT NULL violation: b"),
    ]
    big = ", ".join(f"({i}, '{'y' * 500}')" for i in range(10, 1510))
    cases.append((f"INSERT INTO t VALUES {big}", R, "catalog memory limit exceeded"))
    # REPLACE skips the catalog pre-check; its scratch estimate exceeds the budget.
    many = ", ".join(f"({i}, 'z')" for i in range(10, 50010))
    cases.append((f"REPLACE INTO t VALUES {many}", R, None))
    for sql, cls, message in cases:
        before = d.state()
        e = d.error(sql, cls)
        if message is None:
            assert e.native_message.startswith("resource-limit: accounted memory "), e.native_message
        else:
            assert e.native_message == message, (message, e.native_message)
        assert d.state() == before
    assert d.rows() == [("1", "one")]
    assert d.count("INSERT INTO t VALUES (2, 'two')") == 1
