"""NOT NULL, PRIMARY KEY, UNIQUE and UNIQUE indexes on INSERT."""

import pytest

import quorlix

S = quorlix.SQLError

# (table definition, rows inserted one statement each, index of the failing statement or None)
CASES = [
    ("a INT, b INT, UNIQUE(a, b)", ["(1, NULL)", "(1, NULL)"], None),
    ("a INT, b INT, UNIQUE(a, b)", ["(1, 2)", "(1, 2)"], 1),
    ("a REAL UNIQUE", ["(0.0)", "(-0.0)"], 1),
    ("a TEXT UNIQUE", ["('a')", "('A')"], None),
    ("a TEXT UNIQUE", ["('ab')", "('ab')"], 1),
    ("a BOOLEAN PRIMARY KEY", ["(TRUE)", "(FALSE)", "(TRUE)"], 2),
    ("a DATE UNIQUE", ["(DATE '2020-01-01')", "(DATE '2020-01-02')", "(DATE '2020-01-01')"], 2),
    ("a DECIMAL(10,2) UNIQUE", ["(1.5)", "(1.50)"], 1),
    ("a INT UNIQUE UNIQUE", ["(1)", "(2)"], None),
    ("a INT, b TEXT, PRIMARY KEY(b, a)", ["(1, 'x')", "(2, 'x')", "(1, 'x')"], 2),
]


@pytest.mark.parametrize("definition,rows,failing", CASES)
def test_keys(db, definition, rows, failing):
    d = db()
    d.count(f"CREATE TABLE t({definition})")
    for n, row in enumerate(rows):
        if n == failing:
            before = d.state()
            assert d.error(f"INSERT INTO t VALUES {row}", S).native_message == "UNIQUE/PRIMARY KEY violation"
            assert d.state() == before
        else:
            assert d.count(f"INSERT INTO t VALUES {row}") == 1


def test_duplicates_within_one_statement(db):
    d = db()
    d.count("CREATE TABLE t(a INT PRIMARY KEY)")
    assert d.error("INSERT INTO t VALUES (1), (1)", S).native_message == "UNIQUE/PRIMARY KEY violation"
    assert d.rows() == []


def test_not_null_is_checked_before_keys(db):
    d = db()
    d.count("CREATE TABLE t(a INT PRIMARY KEY, b INT NOT NULL)")
    d.count("INSERT INTO t VALUES (1, 1)")
    assert d.error("INSERT INTO t (a) VALUES (1)", S).native_message == "NOT NULL violation: b"


def test_unique_index_checks_later_inserts(db):
    d = db()
    d.count("CREATE TABLE t(a INT, b TEXT)")
    d.count("INSERT INTO t VALUES (1, 'x'), (2, 'y')")
    d.count("CREATE UNIQUE INDEX ub ON t(b)")
    assert d.error("INSERT INTO t VALUES (3, 'x')", S).native_message == "UNIQUE/PRIMARY KEY violation"
    assert d.count("INSERT INTO t VALUES (3, 'z')") == 1
    d.count("DROP INDEX ub")
    assert d.count("INSERT INTO t VALUES (4, 'x')") == 1
