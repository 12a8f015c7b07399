"""CREATE TABLE / VIEW / INDEX and DROP as a Python user sees them: counts,
error classes and messages, and the snapshot files of tables."""

import pytest

import quorlix
from conftest import read_parquet_files

U, S, R = quorlix.UnsupportedError, quorlix.SQLError, quorlix.ResourceError

# (setup statements, statement, class, message)
CREATE_TABLE_ERRORS = [
    ([], "CREATE TABLE t(a VARCHAR(MAX))", U, "character length unit/syntax"),
    ([], "CREATE TABLE t(a VARCHAR(10 CHARACTERS))", U, "character length unit/syntax"),
    ([], "CREATE TABLE t(a DECIMAL(0))", U, "DECIMAL precision/scale"),
    ([], "CREATE TABLE t(a DECIMAL(39))", U, "DECIMAL precision/scale"),
    ([], "CREATE TABLE t(a DECIMAL(5, 6))", U, "DECIMAL precision/scale"),
    ([], "CREATE TABLE t(a INT(11))", U, "column type: INT(11)"),
    ([], "CREATE TABLE t(a FLOAT(24))", U, "column type: FLOAT(24)"),
    ([], "CREATE TABLE t(a SMALLINT)", U, "column type: SMALLINT"),
    ([], "CREATE TABLE t(b INT NULL PRIMARY KEY)", S, "conflicting NULL constraints"),
    ([], "CREATE TABLE t(b INT NULL NOT NULL)", S, "conflicting NULL constraints"),
    ([], "CREATE TABLE t(a INT PRIMARY KEY, b INT PRIMARY KEY)", S, "multiple primary keys"),
    ([], "CREATE TABLE t(a INT PRIMARY KEY, b INT, PRIMARY KEY(b))", S, "multiple primary keys"),
    ([], "CREATE TABLE t(a INT, UNIQUE(a, a))", S, "duplicate key column"),
    ([], "CREATE TABLE t(a INT, UNIQUE(a DESC))", U, "key ordering/operator class"),
    ([], "CREATE TABLE t(a INT, UNIQUE(zz))", S, "unknown key column: zz"),
    ([], "CREATE TABLE t(a INT, a TEXT)", S, "duplicate column: a"),
    ([], "CREATE TABLE t(a INT DEFAULT 1)", U, "column constraint/default"),
    ([], "CREATE TABLE t(a INT CONSTRAINT c NOT NULL)", U, "named column constraints"),
    ([], "CREATE TABLE t(a INT, CHECK (a > 0))", U, "table constraint"),
    ([], "CREATE TEMPORARY TABLE t(a INT)", U, "CREATE TABLE modifiers/constraints"),
    ([], "CREATE TABLE t AS SELECT 1", U, "CREATE TABLE modifiers/constraints"),
    ([], "CREATE TABLE s.t(a INT)", U, "qualified table names"),
    ([], 'CREATE TABLE "T"(a INT)', U, "quoted/non-ASCII identifiers"),
    ([], "CREATE TABLE t(\"A\" INT)", U, "quoted/non-ASCII identifiers"),
    (["CREATE TABLE t(a INT)"], "CREATE TABLE t(a INT)", S, "table already exists: t"),
    (["CREATE TABLE u(a INT)", "CREATE INDEX t ON u(a)"], "CREATE TABLE IF NOT EXISTS t(a INT)", S,
     "index already exists: t"),
    (["CREATE TABLE t(a INT)"], "CREATE TABLE IF NOT EXISTS t(a INT, b INT, UNIQUE(zz))", S, "unknown key column: zz"),
]


@pytest.mark.parametrize("setup,sql,cls,message", CREATE_TABLE_ERRORS)
def test_create_table_refusals(db, setup, sql, cls, message):
    d = db()
    for s in setup:
        d.count(s)
    before = d.state()
    e = d.error(sql, cls)
    assert e.native_message == message
    assert str(e) == message
    assert d.state() == before


def test_create_table_writes_empty_snapshot(db):
    d = db()
    assert d.run("CREATE TABLE t(a VARCHAR(10), b DECIMAL(38, 38), c DECIMAL, d INT PRIMARY KEY, "
                 "e REAL, f DOUBLE PRECISION, g BOOLEAN, h DATE, i TEXT, CONSTRAINT k UNIQUE(a))") == (None, 0)
    assert d.table_files() == ["table-0.parquet"]
    (decoded,) = read_parquet_files([f"{d.dir}/table-0.parquet"])
    assert decoded["columns"] == list("abcdefghi")
    assert decoded["rows"] == [] and decoded["row_groups"] == 0


def test_create_if_not_exists_keeps_old_definition(db):
    d = db()
    d.count("CREATE TABLE t(a INT)")
    assert d.count("CREATE TABLE IF NOT EXISTS t(b TEXT, c TEXT)") == 0
    assert d.table_files() == ["table-0.parquet"]
    assert d.count("INSERT INTO t VALUES (1)") == 1
    assert d.rows(d.newest()) == [("1",)]


def test_primary_key_column_is_not_nullable_and_null_plus_table_key_is_fine(db):
    d = db()
    d.count("CREATE TABLE t(b INT NULL, c INT, PRIMARY KEY(b))")
    assert d.error("INSERT INTO t (c) VALUES (1)", S).native_message == "NOT NULL violation: b"
    d.count("CREATE TABLE u(b INT PRIMARY KEY)")
    assert d.error("INSERT INTO u VALUES (NULL)", S).native_message == "NOT NULL violation: b"


def test_column_count_limits(db):
    d = db()
    cols = ", ".join(f"c{i} INT" for i in range(256))
    assert d.count(f"CREATE TABLE t({cols})") == 0
    e = d.error(f"CREATE TABLE u({cols}, c256 INT)", R)
    assert e.native_message == "column count outside session limit"


def test_object_count_limits(db):
    d = db()
    for i in range(127):
        d.count(f"CREATE TABLE t{i}(a INT)")
    d.count("CREATE VIEW v AS SELECT 1")
    assert d.error("CREATE TABLE x(a INT)", R).native_message == "table count limit exceeded"
    assert d.error("CREATE VIEW w AS SELECT 1", R).native_message == "table/view count limit exceeded"
    for i in range(128):
        d.count(f"CREATE INDEX i{i} ON t0(a)")
    assert d.error("CREATE INDEX i128 ON t0(a)", R).native_message == "index count limit exceeded"
    assert len(d.table_files()) == 127


VIEW_AND_INDEX_ERRORS = [
    ([], "CREATE VIEW v(a, a) AS SELECT 1, 2", S, "duplicate view column"),
    ([], "CREATE VIEW v(a INT) AS SELECT 1", U, "view column type/options"),
    ([], "CREATE OR REPLACE VIEW v AS SELECT 1", U, "CREATE VIEW modifiers"),
    (["CREATE VIEW v AS SELECT 1"], "CREATE VIEW v AS SELECT 2", S, "table/view already exists: v"),
    (["CREATE TABLE t(a INT)"], "CREATE VIEW t AS SELECT 2", S, "table/view already exists: t"),
    (["CREATE VIEW v AS SELECT 1"], "CREATE INDEX i ON v(x)", S, "unknown table: v"),
    (["CREATE TABLE t(a INT)"], "CREATE INDEX t ON t(a)", S, "catalog name already exists: t"),
    (["CREATE TABLE t(a INT)"], "CREATE INDEX i ON t(zz)", S, "unknown column: zz"),
    (["CREATE TABLE t(a INT)"], "CREATE INDEX i ON t(a + 1)", U, "index expressions/qualified columns"),
    (["CREATE TABLE t(a INT)"], "CREATE INDEX i ON t(a) WHERE a > 1", U, "CREATE INDEX modifiers"),
    (["CREATE TABLE t(a INT)"], "CREATE INDEX ON t(a)", U, "CREATE INDEX requires a name"),
    (["CREATE TABLE t(a INT)", "CREATE INDEX i ON t(a)"], "CREATE INDEX i ON t(a)", S, "index already exists: i"),
    (["CREATE TABLE t(a INT)"], "DROP VIEW IF EXISTS t", S, "use DROP TABLE for table: t"),
    (["CREATE VIEW v AS SELECT 1"], "DROP TABLE IF EXISTS v", S, "use DROP VIEW for view: v"),
    ([], "DROP VIEW v", S, "unknown view: v"),
    ([], "DROP INDEX i", S, "unknown index: i"),
    ([], "DROP TABLE t", S, "unknown table: t"),
    (["CREATE TABLE a(x INT)", "CREATE TABLE b(x INT)"], "DROP TABLE a, b", U, "unsupported session statement"),
    (["CREATE TABLE a(x INT)"], "DROP TABLE a CASCADE", U, "unsupported session statement"),
    (["CREATE TABLE t(a INT)", "INSERT INTO t VALUES (1), (1)"], "CREATE UNIQUE INDEX i ON t(a)", S,
     "UNIQUE/PRIMARY KEY violation"),
]


@pytest.mark.parametrize("setup,sql,cls,message", VIEW_AND_INDEX_ERRORS)
def test_view_index_and_drop_refusals(db, setup, sql, cls, message):
    d = db()
    for s in setup:
        d.count(s)
    before = d.state()
    assert d.error(sql, cls).native_message == message
    assert d.state() == before


def test_views_and_indexes_come_and_go(db):
    d = db()
    assert d.count("CREATE VIEW v AS SELECT * FROM missing") == 0  # checked when used
    assert d.count("CREATE VIEW IF NOT EXISTS v AS SELECT 1") == 0
    assert d.count("DROP VIEW v") == 0
    assert d.count("DROP VIEW IF EXISTS v") == 0
    d.count("CREATE TABLE t(a INT, b TEXT)")
    d.count("INSERT INTO t VALUES (1, NULL), (1, NULL)")
    assert d.count("CREATE UNIQUE INDEX ub ON t(b)") == 0  # NULL keys never conflict
    assert d.count("CREATE INDEX IF NOT EXISTS ub ON t(a)") == 0
    assert d.count("CREATE INDEX ia ON t(a DESC, a)") == 0
    assert d.count("DROP INDEX ia") == 0
    assert d.count("DROP INDEX IF EXISTS ia") == 0
    assert d.error("INSERT INTO t VALUES (2, 'x'), (3, 'x')", S).native_message == "UNIQUE/PRIMARY KEY violation"


def test_drop_table_removes_file_and_indexes(db):
    d = db()
    d.count("CREATE TABLE t(a INT)")
    d.count("CREATE UNIQUE INDEX i ON t(a)")
    d.count("INSERT INTO t VALUES (1)")
    assert d.table_files() == ["table-1.parquet"]
    assert d.count("DROP TABLE t") == 0
    assert d.table_files() == []
    assert d.count("DROP TABLE IF EXISTS t") == 0
    d.count("CREATE TABLE t(a INT)")
    # The unique index went with the old table: duplicates are fine now.
    assert d.count("INSERT INTO t VALUES (1), (1)") == 2
    assert d.count("CREATE INDEX i ON t(a)") == 0


def test_drop_table_whose_snapshot_vanished_still_drops(db):
    import os
    d = db()
    d.count("CREATE TABLE t(a INT)")
    os.unlink(f"{d.dir}/table-0.parquet")
    assert d.count("DROP TABLE t") == 0
    assert d.count("CREATE TABLE t(b TEXT)") == 0


def test_catalog_byte_limit_refuses_creation(db):
    d = db(memory_bytes=64 * 1024, catalog_bytes=2048)
    d.count("CREATE TABLE t(a INT)")  # 512 + 1 + 1 + 256 = 770 bytes
    d.count("CREATE TABLE u(a INT)")
    before = d.state()
    assert d.error("CREATE TABLE w(a INT)", R).native_message == "catalog memory limit exceeded"
    assert d.state() == before
    d.count("DROP TABLE u")
    assert d.count("CREATE TABLE w(a INT)") == 0
