"""Queries through the session as Python sees them: Arrow IPC results decoded
here (and cross-checked with the npm apache-arrow package), counts, the
result cap, and INSERT ... SELECT. Skips while the execution layer is not
linked in."""

import datetime
import decimal
import json
import os
import subprocess

import pytest

import quorlix
from arrow_stream import decode
from conftest import HERE, MIB, NODE_DIR, node_available

R, S = quorlix.ResourceError, quorlix.SQLError


@pytest.fixture
def qdb(db):
    def make(**limits):
        d = db(**limits)
        try:
            d.run("SELECT 1")
        except quorlix.UnsupportedError as e:
            if "not available yet" in e.native_message:
                pytest.skip("queries are not linked in yet: " + e.native_message)
            raise
        return d
    return make


def query(d, sql):
    stream, count = d.run(sql)
    assert isinstance(stream, bytes)
    fields, rows = decode(stream)
    assert count == len(rows)
    return fields, rows


def filled(qdb, **limits):
    d = qdb(**limits)
    d.count("CREATE TABLE t(i INT NOT NULL, d DECIMAL(10,2), r REAL, b BOOLEAN, s TEXT, dt DATE)")
    d.count("INSERT INTO t VALUES (1, 1.50, 0.5, TRUE, 'one', DATE '2024-02-29'), "
            "(2, NULL, NULL, NULL, NULL, NULL), (3, -7.25, -1e3, FALSE, '\u00e9', DATE '1969-12-31')")
    return d


def test_select_returns_the_rows(qdb):
    d = filled(qdb)
    fields, rows = query(d, "SELECT i, d, r, b, s, dt FROM t ORDER BY i")
    assert [f["name"] for f in fields] == ["i", "d", "r", "b", "s", "dt"]
    assert rows == [
        (1, decimal.Decimal("1.50"), 0.5, True, "one", datetime.date(2024, 2, 29)),
        (2, None, None, None, None, None),
        (3, decimal.Decimal("-7.25"), -1000.0, False, "\u00e9", datetime.date(1969, 12, 31)),
    ]


def test_empty_result_is_a_complete_stream(qdb):
    d = filled(qdb)
    stream, count = d.run("SELECT i FROM t WHERE i > 100")
    assert count == 0
    fields, rows = decode(stream)
    assert [f["name"] for f in fields] == ["i"] and rows == []
    assert stream.endswith(b"\xff\xff\xff\xff\x00\x00\x00\x00")


def test_queries_see_every_committed_change(qdb):
    d = filled(qdb)
    d.count("UPDATE t SET s = 'two' WHERE i = 2")
    d.count("DELETE FROM t WHERE i = 1")
    d.count("REPLACE INTO t VALUES (3, 0, 0, TRUE, 'three', NULL)")  # t has no key: appended
    _, rows = query(d, "SELECT i, s FROM t ORDER BY i, s")
    assert rows == [(2, "two"), (3, "three"), (3, "\u00e9")]


def test_result_cap_is_exact_and_failure_keeps_connection(qdb, tmp_path):
    d = filled(qdb)
    sql = "SELECT i, s FROM t ORDER BY i"
    stream, _ = d.run(sql)
    for cap, ok in [(len(stream), True), (len(stream) - 1, False)]:
        c = quorlix.NativeConnection(str(tmp_path), 2, 256 * MIB, 32 * MIB, cap, False)
        c.execute("CREATE TABLE t(i INT NOT NULL, s TEXT)")
        c.execute("INSERT INTO t VALUES (1, 'one'), (2, NULL), (3, '\u00e9')")
        if ok:
            assert c.execute(sql) == (stream, 3)
        else:
            with pytest.raises(R) as info:
                c.execute(sql)
            assert info.value.native_message == "Io error: Arrow result exceeds max_result_bytes"
            assert c.closed is False
            assert c.execute("SELECT i FROM t WHERE i = 1")[1] == 1
        c.close()


def test_apache_arrow_decodes_results_identically(qdb, tmp_path):
    if not node_available("apache-arrow"):
        pytest.skip("node or tests/node/node_modules/apache-arrow is missing (run scripts/setup.sh)")
    d = filled(qdb)
    stream, _ = d.run("SELECT i, d, s, b FROM t ORDER BY i")
    path = tmp_path / "result.arrows"
    path.write_bytes(stream)
    script = os.path.join(HERE, "..", "session", "arrow_rows.mjs")
    out = subprocess.run(["node", script, str(path)], cwd=NODE_DIR, capture_output=True, text=True, timeout=120,
                         check=True)
    theirs = json.loads(out.stdout)["rows"]
    _, ours = decode(stream)
    as_json = [[None if v is None else (str(v) if isinstance(v, (int, decimal.Decimal)) and not isinstance(v, bool)
                                       else v) for v in row] for row in ours]
    assert theirs == as_json


def test_insert_select(qdb):
    d = filled(qdb)
    d.count("CREATE TABLE u(i INT PRIMARY KEY, s TEXT)")
    assert d.count("INSERT INTO u SELECT i, s FROM t WHERE i >= 2") == 2
    _, rows = query(d, "SELECT i, s FROM u ORDER BY i")
    assert rows == [(2, None), (3, "\u00e9")]
    files = d.table_files()
    assert d.count("INSERT INTO u SELECT i, s FROM t WHERE i > 100") == 0
    assert d.table_files() != files  # an empty result still rewrites the snapshot
    before = d.state()
    assert d.error("INSERT INTO u SELECT i, s FROM t WHERE i = 3", S).native_message == "UNIQUE/PRIMARY KEY violation"
    assert d.error("INSERT INTO u (i) SELECT r FROM t", S).native_message == "assignment type mismatch: Float to Int"
    assert d.error("INSERT INTO u SELECT i FROM t", S).native_message == "INSERT query/column count mismatch"
    assert d.state() == before
    assert d.count("REPLACE INTO u SELECT i, 'r' FROM t WHERE i = 3") == 1
    _, rows = query(d, "SELECT i, s FROM u ORDER BY i")
    assert rows == [(2, None), (3, "r")]
