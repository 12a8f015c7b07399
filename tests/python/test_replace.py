"""REPLACE INTO / INSERT OR REPLACE by key, seen through the snapshot."""

import random

import pytest

import quorlix

S = quorlix.SQLError


def test_replace_keeps_order_and_last_duplicate(db):
    d = db()
    d.count("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)")
    d.count("INSERT INTO t VALUES (1, 'a'), (2, 'b')")
    assert d.count("REPLACE INTO t VALUES (1, 'c')") == 1
    assert d.rows() == [("2", "b"), ("1", "c")]
    assert d.count("INSERT OR REPLACE INTO t VALUES (3, 'x'), (3, 'y')") == 2
    assert d.rows() == [("2", "b"), ("1", "c"), ("3", "y")]


def test_one_new_row_removes_rows_matching_any_key(db):
    d = db()
    d.count("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT UNIQUE)")
    d.count("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')")
    assert d.count("REPLACE INTO t VALUES (1, 'b')") == 1
    assert d.rows() == [("3", "c"), ("1", "b")]


def test_null_keys_never_conflict(db):
    d = db()
    d.count("CREATE TABLE t(id INTEGER, v TEXT, UNIQUE(id))")
    d.count("INSERT INTO t VALUES (NULL, 'a')")
    assert d.count("REPLACE INTO t VALUES (NULL, 'b'), (NULL, 'c')") == 2
    assert d.rows() == [(None, "a"), (None, "b"), (None, "c")]


def test_unique_index_is_a_key_plain_index_is_not(db):
    d = db()
    d.count("CREATE TABLE t(a INTEGER, b INTEGER)")
    d.count("CREATE INDEX plain ON t(b)")
    d.count("INSERT INTO t VALUES (1, 1)")
    d.count("REPLACE INTO t VALUES (2, 1)")
    assert d.rows() == [("1", "1"), ("2", "1")]  # no key: both rows stay
    d.count("CREATE UNIQUE INDEX ua ON t(a)")
    d.count("REPLACE INTO t VALUES (1, 9)")
    assert d.rows() == [("2", "1"), ("1", "9")]


def test_replace_without_keys_appends_through_a_rewrite(db):
    d = db()
    d.count("CREATE TABLE t(a INTEGER)")
    d.count("INSERT INTO t VALUES (1)")
    assert d.count("REPLACE INTO t VALUES (1), (2)") == 2
    assert d.rows() == [("1",), ("1",), ("2",)]


def test_replace_keeps_constraints(db):
    d = db()
    d.count("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL)")
    d.count("INSERT INTO t VALUES (1, 'a')")
    before = d.state()
    assert d.error("REPLACE INTO t VALUES (1, NULL)", S).native_message == "NOT NULL violation: v"
    assert d.state() == before


def test_random_replace_matches_a_model(db):
    """Seeded property test: any sequence of INSERT/REPLACE statements on a
    table with two keys leaves exactly the rows a direct model predicts."""
    rng = random.Random(1213)
    d = db()
    d.count("CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, v INTEGER, UNIQUE(k))")
    model = []  # list of (id, k, v) in table order
    serial = 0
    for _ in range(60):
        rows = []
        for _ in range(rng.randint(0, 5)):
            serial += 1
            k = rng.choice([None, rng.randint(0, 6)])
            rows.append((rng.randint(0, 8), k, serial))
        if not rows:
            continue
        values = ", ".join(f"({i}, {'NULL' if k is None else k}, {v})" for i, k, v in rows)
        if rng.random() < 0.3:
            # Plain INSERT: must fail on any clash, and then change nothing.
            ids = [r[0] for r in model] + [r[0] for r in rows]
            ks = [r[1] for r in model if r[1] is not None] + [r[1] for r in rows if r[1] is not None]
            clash = len(set(ids)) != len(ids) or len(set(ks)) != len(ks)
            if clash:
                assert d.error(f"INSERT INTO t VALUES {values}", S).native_message == "UNIQUE/PRIMARY KEY violation"
            else:
                assert d.count(f"INSERT INTO t VALUES {values}") == len(rows)
                model += rows
            continue
        assert d.count(f"REPLACE INTO t VALUES {values}") == len(rows)
        everything = model + rows
        keep = [True] * len(everything)
        for key in (0, 1):
            holder = {}
            for n, row in enumerate(everything):
                if row[key] is None:
                    continue
                if row[key] in holder and n >= len(model):
                    keep[holder[row[key]]] = False
                holder[row[key]] = n
        model = [r for r, kept in zip(everything, keep) if kept]
    as_text = [tuple(None if x is None else str(x) for x in r) for r in model]
    assert d.rows() == as_text
