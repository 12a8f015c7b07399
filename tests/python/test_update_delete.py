"""UPDATE and DELETE through the session: counts, refusals, constraint and
index rules, chunking, and that failures leave everything as it was."""

import os

import pytest

import quorlix

U, S, R = quorlix.UnsupportedError, quorlix.SQLError, quorlix.ResourceError


def make(db, definition, values):
    d = db()
    d.count(f"CREATE TABLE t({definition})")
    if values:
        d.count(f"INSERT INTO t VALUES {values}")
    return d


def test_update_counts_matches_and_rewrites(db):
    d = make(db, "id INT PRIMARY KEY, v TEXT, n INT", "(1, 'a', 10), (2, 'b', 20), (3, 'c', 30)")
    assert d.count("UPDATE t SET n = n + 1 WHERE id >= 2") == 2
    assert d.rows() == [("1", "a", "10"), ("2", "b", "21"), ("3", "c", "31")]
    assert d.count("UPDATE t SET v = 'z'") == 3
    files = d.table_files()
    assert d.count("UPDATE t SET v = 'q' WHERE NULL") == 0
    assert d.table_files() != files  # rewritten even when nothing matched
    assert d.rows() == [("1", "z", "10"), ("2", "z", "21"), ("3", "z", "31")]
    assert d.count("UPDATE t SET n = 1, n = 2 WHERE t.id = 1") == 1
    assert d.rows()[0] == ("1", "z", "2")


def test_last_assignment_wins_and_earlier_is_never_bound(db):
    d = make(db, "x INT", "(1)")
    assert d.count("UPDATE t SET x = no_such_column, x = 2") == 1
    assert d.error("UPDATE t SET x = 2, x = no_such_column", S)


def test_guarded_values_are_not_computed_on_unmatched_rows(db):
    d = make(db, "d DECIMAL(10,2), y REAL", "(0, 1.0), (2, 1.0)")
    assert d.count("UPDATE t SET y = 1.5 / d WHERE d <> 0") == 1
    assert d.rows() == [(0, 1.0), (2, 0.75)]


UPDATE_ERRORS = [
    ("UPDATE t SET x = 1 WHERE x", S, "UPDATE WHERE requires BOOLEAN"),
    ("UPDATE t SET zz = 1", S, "unknown column: zz"),
    ("UPDATE t SET t.x = 1", U, "qualified table names"),
    ("UPDATE t SET x = 'a'", S, "assignment type mismatch: Text to Int"),
    ("UPDATE t SET x = 1.5", S, "assignment type mismatch: Decimal(1) to Int"),
    ("UPDATE t AS a SET x = 1", U, "UPDATE modifiers/target"),
    ("UPDATE t SET x = 1 RETURNING x", U, "UPDATE modifiers/target"),
    ("UPDATE missing SET x = 1", S, "unknown table: missing"),
    ("UPDATE t SET x = NULL", S, "NOT NULL violation: x"),
    ("DELETE t WHERE x = 1", U, "DELETE requires FROM table"),
    ("DELETE FROM t AS a", U, "DELETE modifiers/target"),
    ("DELETE FROM t WHERE x", S, "DELETE WHERE requires BOOLEAN"),
    ("DELETE FROM missing", S, "unknown table: missing"),
]


@pytest.mark.parametrize("sql,cls,message", UPDATE_ERRORS)
def test_refusals_change_nothing(db, sql, cls, message):
    d = make(db, "x INT NOT NULL", "(1), (2)")
    before = d.state()
    assert d.error(sql, cls).native_message == message
    assert d.state() == before


def test_unique_index_moves_keys_row_by_row(db):
    d = make(db, "x INT", "(1), (2)")
    d.count("CREATE UNIQUE INDEX ux ON t(x)")
    before = d.state()
    assert d.error("UPDATE t SET x = x + 1", S).native_message == "UNIQUE/PRIMARY KEY violation"
    assert d.state() == before
    assert d.count("UPDATE t SET x = NULL") == 2
    assert d.count("UPDATE t SET x = 5 WHERE FALSE") == 0
    # The table's own key is checked on the final state only.
    k = make(db, "x INT PRIMARY KEY", "(1), (2)")
    assert k.count("UPDATE t SET x = x + 1") == 2
    assert k.rows() == [("2",), ("3",)]


def test_update_rebuilds_in_chunks_of_8192(db):
    from conftest import read_parquet_files
    d = db()
    d.count("CREATE TABLE t(a INT)")
    for start in (0, 10_000):
        d.count("INSERT INTO t VALUES " + ", ".join(f"({i})" for i in range(start, start + 10_000)))
    assert d.count("UPDATE t SET a = a * 2 WHERE a < 5") == 5
    (decoded,) = read_parquet_files([os.path.join(d.dir, d.newest())])
    assert len(decoded["rows"]) == 20_000
    assert decoded["rows"][:5] == [["0"], ["2"], ["4"], ["6"], ["8"]]


def test_delete(db):
    d = make(db, "a INT, b TEXT", "(1, 'x'), (2, 'y'), (3, NULL)")
    files = d.table_files()
    assert d.count("DELETE FROM t WHERE a > 10") == 0
    assert d.table_files() == files  # nothing matched: no new file
    assert d.count("DELETE FROM t WHERE b IS NULL OR a = 1") == 2
    assert d.rows() == [("2", "y")]
    assert d.count("DELETE FROM t") == 1
    assert d.rows() == []
    assert d.count("INSERT INTO t VALUES (4, 'w')") == 1


def test_update_over_catalog_limit_is_refused(db):
    d = db(memory_bytes=4 * 1024 * 1024, catalog_bytes=64 * 1024)
    d.count("CREATE TABLE t(a TEXT)")
    d.count("INSERT INTO t VALUES " + ", ".join(["('x')"] * 100))
    before = d.state()
    e = d.error("UPDATE t SET a = '" + "y" * 1000 + "'", R)
    assert e.native_message == "UPDATE exceeds catalog memory limit"
    assert d.state() == before
