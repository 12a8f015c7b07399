"""Statement dispatch: REINDEX, parsing, routing, error kinds and hints."""

import pytest

import quorlix
from conftest import MIB

U, S, R = quorlix.UnsupportedError, quorlix.SQLError, quorlix.ResourceError

REINDEX_OK = ["REINDEX", "REINDEX;", "reindex ; ", "  -- note\nreindex", "/* a /* b */ c */ REINDEX",
              "REINDEX t", "REINDEX i;", "ReIndex T  ;  "]


@pytest.mark.parametrize("sql", REINDEX_OK)
def test_reindex_accepts(db, sql):
    d = db()
    d.count("CREATE TABLE t(a INT)")
    d.count("CREATE INDEX i ON t(a)")
    before = d.state()
    assert d.run(sql) == (None, 0)
    assert d.state() == before


REINDEX_ERRORS = [
    ("REINDEX nope", S, "unknown table or index: nope"),
    ("REINDEX NoPe", S, "unknown table or index: nope"),
    ('REINDEX "t"', U, "REINDEX supports one unquoted table or index name"),
    ("REINDEX 5", U, "REINDEX supports one unquoted table or index name"),
    ("REINDEX; SELECT 1", U, "REINDEX supports one unquoted table or index name"),
    ("REINDEX s.t", U, "REINDEX supports one unqualified table or index name"),
    ("REINDEX t u", U, "REINDEX supports one unqualified table or index name"),
]


@pytest.mark.parametrize("sql,cls,message", REINDEX_ERRORS)
def test_reindex_refusals(db, sql, cls, message):
    d = db()
    d.count("CREATE TABLE t(a INT)")
    assert d.error(sql, cls).native_message == message


def test_words_that_only_start_like_reindex_go_to_the_parser(db):
    d = db()
    for sql in ["reindexer", "REINDEX_x", "/* never closed REINDEX"]:
        e = d.error(sql, U)
        assert e.native_message.startswith("SQL parser: "), sql


def test_parse_and_routing_errors(db):
    d = db()
    assert d.error("SELECT 1; SELECT 2", U).native_message == "exactly one SQL statement required"
    assert d.error("", U).native_message == "exactly one SQL statement required"
    assert d.error("SET NAMES utf8", U).native_message == "unsupported session statement"
    assert d.error("DROP SCHEMA s", U).native_message == "unsupported session statement"


def test_sql_size_limit_is_exact(db):
    d = db()
    text = "REINDEX" + " " * (MIB - 7)
    assert len(text) == MIB
    assert d.run(text) == (None, 0)
    assert d.error(text + " ", R).native_message == "SQL exceeds 1 MiB"


def test_recursion_limit_carries_a_hint(db):
    d = db()
    e = d.error("CREATE VIEW v AS SELECT " + "(" * 200 + "1" + ")" * 200, U)
    assert "recursion limit" in e.native_message
    assert e.hint.startswith("Simplify deeply nested expressions")
    assert str(e) == e.native_message + "\nHint: " + e.hint


def test_errors_without_hint_have_no_hint_attribute(db):
    d = db()
    e = d.error("DROP TABLE nope", S)
    assert not hasattr(e, "hint")
    assert str(e) == "unknown table: nope"
