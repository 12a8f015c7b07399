"""The TPC-H-shaped join and subquery queries of ../shared/bench/queries over scale-1
files written by the peer engine: our rows must be the peer's rows, in the
same order, exact for INTEGER, DECIMAL, TEXT and DATE (REAL within 1e-12
relative). Skips when ../shared or the peer's npm package is absent.
Queries that ORDER BY the bare name of a qualified output run with ordinals
(tpch_queries.py says why); the written form is refused with its message."""

import datetime
import decimal
import json
import os
import subprocess

import pytest

import quorlix
from arrow_stream import decode
from conftest import MIB, NODE_DIR
from tpch_queries import ORDINAL_ORDER_BY, SHARED, generate_tpch, our_text, peer_text

JOIN_QUERIES = ["q03", "q04", "q05", "q10", "q12", "q13", "q14", "q18", "q19"]


@pytest.fixture(scope="module")
def tpch(tmp_path_factory):
    return generate_tpch(str(tmp_path_factory.mktemp("tpch-sf1")), "1")


def peer_rows(data, name):
    out = subprocess.run(["node", os.path.join(SHARED, "bench", "peer-bench.mjs"), data, "1", "1", "--rows", name],
                         cwd=NODE_DIR, check=True, capture_output=True, text=True, timeout=900)
    lines = out.stdout.splitlines()
    assert lines[0].startswith(name), out.stdout[:200]
    return json.loads(lines[1])


def same(ours, peer):
    if ours is None or peer is None:
        return ours is None and peer is None
    if isinstance(ours, float):
        p = float(peer)
        return ours == p or abs(ours - p) <= 1e-12 * max(abs(ours), abs(p))
    if isinstance(ours, decimal.Decimal):
        return ours == decimal.Decimal(str(peer))
    if isinstance(ours, bool):
        return ours == peer
    if isinstance(ours, int):
        return ours == int(peer)
    if isinstance(ours, datetime.date):
        return ours.isoformat() == str(peer)[:10]
    return ours == peer


@pytest.mark.parametrize("name", JOIN_QUERIES)
def test_join_queries_agree_with_the_peer(tpch, name, tmp_path):
    conn = quorlix.NativeConnection(str(tmp_path), 4, 4096 * MIB, 64 * MIB, 256 * MIB, True)
    try:
        if name in ORDINAL_ORDER_BY:
            with pytest.raises(quorlix.SQLError) as info:
                conn.execute(peer_text(name, tpch))
            assert info.value.native_message == "ORDER BY name must identify one output column"
        stream, count = conn.execute(our_text(name, tpch))
    finally:
        conn.close()
    _, ours = decode(stream)
    peer = peer_rows(tpch, name)
    assert count == len(peer)
    assert ours, name
    for i, (o, p) in enumerate(zip(ours, peer)):
        assert len(o) == len(p), (name, i, o, p)
        assert all(same(a, b) for a, b in zip(o, p)), (name, i, o, p)
