"""Joins over tables whose columns are declared NOT NULL: an outer join
still puts NULLs under the right side's columns when a left row has no
match, whichever columns the query reads."""

import datetime
import itertools

import arrow_stream


def rows(conn, sql):
    data, _ = conn.execute(sql)
    return arrow_stream.decode(data)[1]


def test_left_join_nulls_under_required_right_columns(connect):
    c = connect()
    c.execute("CREATE TABLE a (k INTEGER NOT NULL, x INTEGER)")
    c.execute("CREATE TABLE b (k INTEGER NOT NULL, y TEXT NOT NULL, z DATE NOT NULL)")
    a = [(1, 10), (2, 20), (3, None), (1, 5)]
    b = [(1, "one", 1), (1, "uno", 2), (4, "four", 3)]
    c.execute("INSERT INTO a VALUES " + ", ".join(f"({k}, {'NULL' if x is None else x})" for k, x in a))
    c.execute("INSERT INTO b VALUES " + ", ".join(f"({k}, '{y}', DATE '2024-01-0{z}')" for k, y, z in b))
    # Every subset of the right columns, so that pruning keeps any of them.
    for width in range(0, 4):
        for picked in itertools.combinations(["b.k", "b.y", "b.z"], width):
            select = ", ".join(["a.k", "a.x", *picked])
            got = rows(c, f"SELECT {select} FROM a LEFT JOIN b ON a.k = b.k")
            expected = []
            for k, x in a:
                matches = [r for r in b if r[0] == k]
                for m in matches or [None]:
                    values = {"b.k": m and m[0], "b.y": m and m[1], "b.z": m and datetime.date(2024, 1, m[2])}
                    expected.append((k, x, *[values[p] for p in picked]))
            key = lambda r: tuple((v is None, str(v)) for v in r)  # noqa: E731
            assert sorted(got, key=key) == sorted(expected, key=key), select
