"""INSERT ... VALUES: literal conversion per column type, statement shapes,
limits, and what reaches the snapshot."""

import pytest

import quorlix

U, S, R, I = quorlix.UnsupportedError, quorlix.SQLError, quorlix.ResourceError, quorlix.InternalError

# (column type, literal, expected cell as hyparquet decodes it) -- accepted
ACCEPTED = [
    ("INTEGER", "-9223372036854775808", "-9223372036854775808"),
    ("INTEGER", "9223372036854775807", "9223372036854775807"),
    ("INTEGER", "+7", "7"),
    ("INTEGER", "((NULL))", None),
    ("INTEGER", "(-(3))", None),  # placeholder, replaced below: parenthesised sign operand is refused
    ("REAL", "1e3", 1000.0),
    ("REAL", "-0.5", -0.5),
    ("REAL", "1e-400", 0.0),
    ("DECIMAL(10,2)", "1.5", 1.5),
    ("DECIMAL(10,2)", "-12.25", -12.25),
    ("DECIMAL(3,0)", "999", 999),
    ("BOOLEAN", "TRUE", True),
    ("BOOLEAN", "false", False),
    ("TEXT", "'it''s'", "it's"),
    ("TEXT", "'\u00e9\u20ac'", "\u00e9\u20ac"),
    ("DATE", "DATE '2024-02-29'", "2024-02-29"),
    ("DATE", "DATE '1969-12-31'", "1969-12-31"),
]
ACCEPTED = [c for c in ACCEPTED if c[1] != "(-(3))"]


@pytest.mark.parametrize("column_type,text,expected", ACCEPTED)
def test_literals_accepted(db, column_type, text, expected):
    d = db()
    d.count(f"CREATE TABLE t(a {column_type})")
    assert d.count(f"INSERT INTO t VALUES ({text})") == 1
    (row,) = d.rows(d.newest())
    assert row == (expected,)


# (column type, literal, class, message)
REFUSED = [
    ("INTEGER", "1.5", S, "integer literal/type overflow"),
    ("INTEGER", "9223372036854775808", S, "integer literal/type overflow"),
    ("INTEGER", "1e3", U, "exponent literal for exact numeric column"),
    ("DECIMAL(10,2)", "1e3", U, "exponent literal for exact numeric column"),
    ("DECIMAL(10,1)", "1.25", U, "implicit decimal scale loss is unsupported"),
    ("DECIMAL(3,0)", "1000", S, "decimal precision overflow"),
    ("DECIMAL(3,0)", "-1000", S, "decimal precision overflow"),
    ("INTEGER", "-(5)", U, "INSERT numeric expression"),
    ("INTEGER", "-(-5)", U, "INSERT numeric expression"),
    ("INTEGER", "1+1", U, "INSERT supports typed literals, NULL and signed numeric literals"),
    ("INTEGER", "NOT 1", U, "INSERT supports typed literals, NULL and signed numeric literals"),
    ("INTEGER", "abs(1)", U, "INSERT supports typed literals, NULL and signed numeric literals"),
    ("DATE", "'2024-01-01'", S, "literal does not match column type"),
    ("DATE", "DATE '2024-02-30'", S, "invalid DATE literal"),
    ("TEXT", "DATE '2024-02-01'", U, "INSERT supports typed literals, NULL and signed numeric literals"),
    ("TEXT", "X'00'", U, "INSERT literal syntax"),
    ("TEXT", "E'x'", U, "INSERT literal syntax"),
    ("TEXT", '"x"', U, "INSERT literal syntax"),
    ("TEXT", "TRUE", S, "literal does not match TEXT column"),
    ("TEXT", "1", S, "numeric literal does not match column type"),
    ("BOOLEAN", "'t'", S, "literal does not match BOOLEAN column"),
    ("BOOLEAN", "1", S, "numeric literal does not match column type"),
    ("INTEGER", "TRUE", S, "literal does not match column type"),
    ("REAL", "1e400", S, "non-finite float literal"),
    ("INTEGER", "12L", U, "INSERT literal syntax"),
]


@pytest.mark.parametrize("column_type,text,cls,message", REFUSED)
def test_literals_refused(db, column_type, text, cls, message):
    d = db()
    d.count(f"CREATE TABLE t(a {column_type})")
    before = d.state()
    assert d.error(f"INSERT INTO t VALUES ({text})", cls).native_message == message
    assert d.state() == before


SHAPES = [
    ("INSERT INTO t (a, a) VALUES (1, 1)", S, "duplicate INSERT column: a"),
    ("INSERT INTO t (zz, zz) VALUES (1, 1)", S, "unknown column: zz"),
    ("INSERT INTO t VALUES (1)", S, "INSERT row/column count mismatch"),
    ("INSERT INTO t (b) VALUES (1, 2)", S, "INSERT row/column count mismatch"),
    ("INSERT OR IGNORE INTO t VALUES (1, 2)", U, "INSERT modifiers/constraints"),
    ("INSERT INTO t VALUES (1, 2) ON CONFLICT DO NOTHING", U, "INSERT modifiers/constraints"),
    ("INSERT INTO t VALUES (1, 2) RETURNING a", U, "INSERT modifiers/constraints"),
    ("INSERT INTO t DEFAULT VALUES", U, "INSERT requires a source query"),
    ("INSERT INTO t VALUES (1, 2) LIMIT 1", U, "INSERT VALUES query modifiers"),
    ("INSERT INTO missing VALUES (1)", S, "unknown table: missing"),
    ("INSERT INTO v VALUES (1)", S, "unknown table: v"),
    ("INSERT INTO t (b) VALUES (5)", S, "NOT NULL violation: a"),
]


@pytest.mark.parametrize("sql,cls,message", SHAPES)
def test_statement_shapes(db, sql, cls, message):
    d = db()
    d.count("CREATE TABLE t(a INT NOT NULL, b INT)")
    d.count("CREATE VIEW v AS SELECT 1")
    before = d.state()
    assert d.error(sql, cls).native_message == message
    assert d.state() == before


def test_insert_appends_and_rewrites_snapshot(db):
    d = db()
    d.count("CREATE TABLE t(a INT, b TEXT, c INT)")
    assert d.table_files() == ["table-0.parquet"]
    assert d.count("INSERT INTO t VALUES (1, 'x', 10), (2, NULL, 20)") == 2
    assert d.table_files() == ["table-1.parquet"]
    assert d.count("INSERT INTO t (c) VALUES (5)") == 1
    assert d.table_files() == ["table-2.parquet"]
    assert d.rows() == [("1", "x", "10"), ("2", None, "20"), (None, None, "5")]  # INT64 decodes as text


def test_cell_limit_counts_all_table_columns(db):
    d = db()
    d.count("CREATE TABLE t(" + ", ".join(f"c{i} INT" for i in range(50)) + ")")
    rows = ", ".join(["(1)"] * 2000)
    assert d.count(f"INSERT INTO t (c0) VALUES {rows}") == 2000
    rows = ", ".join(["(1)"] * 2001)
    assert d.error(f"INSERT INTO t (c0) VALUES {rows}", R).native_message == "INSERT exceeds 100000 cells"


def test_row_limit_per_table(db):
    d = db(memory_bytes=1024 * 1024 * 1024, catalog_bytes=128 * 1024 * 1024)
    d.count("CREATE TABLE t(a INT)")
    d.count("CREATE TABLE r(a INT PRIMARY KEY)")
    for start in range(0, 999_999, 100_000):
        n = min(100_000, 999_999 - start)
        for table in ("t", "r"):
            d.count(f"INSERT INTO {table} VALUES " + ", ".join(f"({start + i})" for i in range(n)))
    before = d.state()
    assert d.error("INSERT INTO t VALUES (1), (2)", R).native_message == "table row limit exceeded"
    assert d.state() == before
    # REPLACE skips the early check: one row replaces, one is new -> 1,000,000 rows.
    assert d.count("REPLACE INTO r VALUES (5), (1000000)") == 2
    assert d.error("REPLACE INTO r VALUES (1000001), (1000002)", R).native_message == "table row limit exceeded"


def test_catalog_limit_on_insert(db):
    d = db(memory_bytes=4 * 1024 * 1024, catalog_bytes=64 * 1024)
    d.count("CREATE TABLE t(a TEXT)")
    value = "x" * 1000
    inserted = 0
    with pytest.raises(R) as info:
        for _ in range(200):
            inserted += d.count(f"INSERT INTO t VALUES ('{value}')")
    assert info.value.native_message == "catalog memory limit exceeded"
    assert 0 < inserted < 64
    assert len(d.rows()) == inserted
