"""MIN and MAX over TEXT keep one value per group, and the bytes of those
values are charged to the query's budget as they grow: a grouping whose
kept values need more than the budget fails with the budget's
ResourceError, while a roomy budget gives the rows of a reference computed
here. The file read has few rows of long values, so the kept values, not the
batches read, are what fills the budget."""

import pytest

import quorlix
from arrow_stream import decode
from conftest import MIB

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

GROUPS = 80_000
WIDTH = 2_000  # the long values: 160 MB (153 MiB) over all groups
SHORT = 8


@pytest.fixture(scope="module")
def text_file(tmp_path_factory):
    """Every group's long value first, then its short one (a prefix of it):
    MAX keeps the long values, MIN holds them until the short ones come."""
    path = tmp_path_factory.mktemp("extremes") / "t.parquet"
    keys = list(range(GROUPS)) * 2
    texts = [f"{g:0{SHORT}d}".ljust(WIDTH, "x") for g in range(GROUPS)] + [f"{g:0{SHORT}d}" for g in range(GROUPS)]
    pq.write_table(pa.table({"g": pa.array(keys, pa.int64()), "c": pa.array(texts)}), path, row_group_size=8192)
    return path


# (aggregate, workers, memory MiB, expected): "rows" is (groups, total length
# of the kept values); a budget below the 153 MiB the long values take
# fails, however little the rest of the query takes.
CASES = [
    ("MAX", 1, 1024, (GROUPS, GROUPS * WIDTH)),
    ("MIN", 1, 1024, (GROUPS, GROUPS * SHORT)),
    ("MAX", 8, 1024, (GROUPS, GROUPS * WIDTH)),
    ("MIN", 8, 1024, (GROUPS, GROUPS * SHORT)),
    ("MAX", 1, 128, "resource"),
    ("MIN", 1, 128, "resource"),
    ("MAX", 8, 128, "resource"),
    ("MIN", 8, 128, "resource"),
]


@pytest.mark.parametrize("kind, workers, mib, expected", CASES)
def test_kept_text_values_are_charged(tmp_path, text_file, kind, workers, mib, expected):
    sql = (f"SELECT COUNT(*), SUM(LENGTH(m)) FROM (SELECT g, {kind}(c) AS m "
           f"FROM read_parquet('{text_file}') GROUP BY g) AS x")
    conn = quorlix.NativeConnection(str(tmp_path), workers, mib * MIB, mib * MIB // 4, 64 * MIB, True)
    try:
        if expected == "resource":
            with pytest.raises(quorlix.ResourceError) as info:
                conn.execute(sql)
            assert info.value.native_message.startswith("resource-limit: accounted memory "), info.value.native_message
            # The connection stays usable.
            assert decode(conn.execute("SELECT 1")[0])[1] == [(1,)]
        else:
            data, rows = conn.execute(sql)
            assert rows == 1
            assert decode(data)[1] == [expected]
    finally:
        conn.close()
