"""quorlix against the peer engine on generated queries over small random
tables (see README.md beside this file). A fixed seed keeps the run the same
from one CI run to the next; each chunk is its own test so a departure names
the worlds it came from. Every departure is printed as a shrunk reproduction."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

pytest.importorskip("pyarrow", reason="pyarrow is not installed (run scripts/setup.sh)")
pytest.importorskip("duckdb", reason="the peer engine (duckdb) is not installed (run scripts/setup.sh)")

import harness  # noqa: E402

SEED = "ci-1"
CHUNKS = 10
WORLDS_PER_CHUNK = 8   # 40 queries each


@pytest.mark.parametrize("chunk", range(CHUNKS))
def test_generated_queries_agree(chunk):
    queries = WORLDS_PER_CHUNK * harness.QUERIES_PER_WORLD
    tally = harness.run(SEED, queries, first_world=chunk * WORLDS_PER_CHUNK, max_departures=3)
    print(tally.summary())
    assert not tally.departures, "\n\n".join(text for _, _, text in tally.departures)
