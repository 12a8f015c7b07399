"""The bench queries of ../shared/bench/queries as this engine runs them.

ORDER BY names an output by its name, and the name of an unaliased output
is its SQL text: `SELECT l.l_orderkey ... ORDER BY l_orderkey` names no
output here (the peer resolves it to the column). For the queries written
that way, the ORDER BY items are given as the ordinals of the same outputs,
which orders the rows exactly as the peer does."""

import os
import subprocess

import pytest

from conftest import NODE_DIR, node_available

HERE = os.path.dirname(os.path.abspath(__file__))
SHARED = os.environ.get("QX_SHARED", os.path.join(HERE, "..", "..", "..", "shared"))
QUERIES = os.path.join(SHARED, "bench", "queries")

ORDINAL_ORDER_BY = {
    "q03": ("ORDER BY revenue DESC, o_orderdate, l_orderkey", "ORDER BY revenue DESC, 3, 1"),
    "q04": ("ORDER BY o_orderpriority", "ORDER BY 1"),
    "q10": ("ORDER BY revenue DESC, c_custkey", "ORDER BY revenue DESC, 1"),
    "q12": ("ORDER BY l_shipmode", "ORDER BY 1"),
    "q18": ("ORDER BY o_totalprice DESC, o_orderdate, o_orderkey", "ORDER BY 5 DESC, 4, 3"),
}


def generate_tpch(out, *args, timeout=900):
    """Writes TPC-H-shaped Parquet files into `out` with the bench generator
    (its arguments after the directory: scale, codec, rows per group); skips
    the calling test when ../shared or the peer's npm package is absent."""
    if not os.path.isfile(os.path.join(SHARED, "bench", "gen-tpch.mjs")):
        pytest.skip("../shared/bench is absent")
    if not node_available("@duckdb/node-api"):
        pytest.skip("tests/node/node_modules/@duckdb/node-api is absent (run scripts/setup.sh)")
    subprocess.run(["node", os.path.join(SHARED, "bench", "gen-tpch.mjs"), out, *args], cwd=NODE_DIR,
                   check=True, capture_output=True, timeout=timeout)
    return out


def peer_text(name, data):
    """The query as written, over the files in `data`."""
    with open(os.path.join(QUERIES, name + ".sql")) as f:
        return f.read().replace("@DATA@", data)


def our_text(name, data):
    """The query with qualified-name ORDER BY items given as ordinals."""
    sql = peer_text(name, data)
    if name in ORDINAL_ORDER_BY:
        written, ordinals = ORDINAL_ORDER_BY[name]
        assert written in sql, name
        sql = sql.replace(written, ordinals)
    return sql
