"""The answer comparison the bench runner and the peer tests rely on
(bench/answers.py): it must reject every difference a wrong answer can
show, and accept only the differences of form between the engines."""

import datetime
import decimal

import pytest

import tpch_queries  # noqa: F401 - puts bench/ on the path
import answers

D = decimal.Decimal
UNORDERED = "SELECT a, b FROM t"
ORDERED = "SELECT a, b FROM (SELECT a, b FROM t ORDER BY a) AS s ORDER BY b"
INNER_ORDER_ONLY = "SELECT a, b FROM (SELECT a, b FROM t ORDER BY a LIMIT 5) AS s"

CASES = [
    # (sql, ours, peer, agree)
    (UNORDERED, [(1, "x"), (2, "y")], [(2, "y"), (1, "x")], True),
    (ORDERED, [(1, "x"), (2, "y")], [(2, "y"), (1, "x")], False),
    (INNER_ORDER_ONLY, [(1, "x"), (2, "y")], [(2, "y"), (1, "x")], True),
    (UNORDERED, [(1, "x")], [(1, "x"), (1, "x")], False),
    (UNORDERED, [(1, "x"), (1, "x"), (2, "y")], [(1, "x"), (2, "y"), (2, "y")], False),
    (UNORDERED, [(D("1.00"), "x")], [(1, "x")], True),
    (UNORDERED, [(D("1.01"), "x")], [(1, "x")], False),
    (UNORDERED, [(1.0 + 1e-12, "x")], [(1.0, "x")], True),
    (UNORDERED, [(1.0 + 1e-6, "x")], [(1.0, "x")], False),
    (UNORDERED, [(0.5, "x")], [(D("0.5"), "x")], True),
    (UNORDERED, [(None, "x")], [(0, "x")], False),
    (UNORDERED, [(None, "x")], [(0.0, "x")], False),
    (UNORDERED, [(float("nan"), "x")], [(float("nan"), "x")], True),
    (UNORDERED, [(datetime.date(1995, 3, 15), "x")], [(datetime.date(1995, 3, 16), "x")], False),
    (UNORDERED, [(1, "x ")], [(1, "x")], False),
    (UNORDERED, [(1, "x", 2)], [(1, "x")], False),
]


@pytest.mark.parametrize("sql, ours, peer, agree", CASES)
def test_answers_agree_only_when_they_should(sql, ours, peer, agree):
    problem = answers.disagreement(sql, ours, peer)
    assert (problem is None) == agree, problem
