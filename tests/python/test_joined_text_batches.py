"""Groupings whose scan holds batches to group them joined, with a text key
kept as dictionary entry numbers in the held batches: a batch that cannot
join the ones held before it (its text taken another way, no room left)
goes on in the form the grouping reads. Over a file whose text key has a
few values for its first half and others after (the first half's
groupings joined, the rest not), at 1, 2 and 4 workers, against a tally
in first-appearance order worked out here. Skips when pyarrow is
absent."""

import datetime
import random

import pytest

import quorlix
from arrow_stream import decode
from conftest import MIB

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

ROWS = 60_000
MODES = ["MAIL", "SHIP", "AIR", "", "TRUCK", "REG AIR", "a mode of more than sixteen bytes"]


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    rng = random.Random(29)
    start = datetime.date(1995, 1, 1)
    day = [start + datetime.timedelta(days=i % 3000) for i in range(ROWS)]
    o = [i % 3000 for i in range(ROWS)]
    mode = [f"t{(i % 3000) % 7}" if i < ROWS // 2 else rng.choice(MODES) for i in range(ROWS)]
    path = tmp_path_factory.mktemp("joinedtext") / "t.parquet"
    pq.write_table(pa.table({
        "day": pa.array(day, pa.date32()),
        "o": pa.array(o, pa.int64()),
        "mode": pa.array(mode, pa.string()),
    }), path, row_group_size=8192)
    return path, pq.read_table(path).to_pylist()


@pytest.mark.parametrize("workers", [1, 2, 4])
@pytest.mark.parametrize("keys", [("day", "mode"), ("o", "day", "mode"), ("mode", "day")])
def test_groups_of_held_text_batches_come_whole_and_in_order(data, keys, workers, tmp_path):
    path, rows = data
    order, counts = [], {}
    for r in rows:
        k = tuple(r[c] for c in keys)
        if k not in counts:
            counts[k] = 0
            order.append(k)
        counts[k] += 1
    columns = ", ".join(keys)
    sql = f"SELECT {columns}, COUNT(*) FROM read_parquet('{path}') GROUP BY {columns}"
    conn = quorlix.NativeConnection(str(tmp_path), workers, 512 * MIB, 64 * MIB, 64 * MIB, True)
    try:
        stream, _ = conn.execute(sql)
    finally:
        conn.close()
    _, ours = decode(stream)
    assert [tuple(r[:-1]) for r in ours] == order
    assert [r[-1] for r in ours] == [counts[k] for k in order]
