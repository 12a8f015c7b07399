"""The README says what it does: its Python example runs as written and
prints what the README shows, and every row of its "SQL it takes" tables
holds against the engine (refusals by exception class and exact message,
departures by the answer they describe)."""

import decimal
import os
import re
import subprocess
import sys

import pytest

import quorlix

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
MIB = 1 << 20


def readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def section(text, heading):
    start = text.index(heading)
    end = text.find("\n## ", start + len(heading))
    return text[start:end if end >= 0 else len(text)]


def fenced(text, language):
    return re.findall(r"^```" + language + r"\n(.*?)^```", text, re.S | re.M)


def table_rows(text):
    """(first cell, second cell) of each body row of the Markdown tables in
    `text`; `\\|` stands for a literal bar inside a cell."""
    rows = []
    for line in text.splitlines():
        if not line.startswith("| ") or line.startswith("|---"):
            continue
        cells = [c.strip().replace("\\|", "|") for c in re.split(r"(?<!\\)\|", line)[1:-1]]
        if cells[:2] in (["statement", "raises"], ["statement", "what you get"], ["argument", "what it means"]):
            continue
        rows.append(cells)
    return rows


def test_python_example_prints_what_the_readme_shows(tmp_path):
    pytest.importorskip("pyarrow", reason="pyarrow is not installed (pip install '.[arrow]')")
    python = section(readme(), "## Python")
    code, shown = fenced(python, "python")[0], fenced(python, "text")[0]
    (tmp_path / "example.py").write_text(code)
    # The same quorlix this run imports (an installed one, or python/ on PYTHONPATH).
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(quorlix.__file__))))
    run = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120, env=env)
    assert run.returncode == 0, run.stderr
    assert run.stdout == shown


@pytest.fixture
def conn(tmp_path):
    c = quorlix.NativeConnection(str(tmp_path), 2, 256 * MIB, 32 * MIB, 64 * MIB, True)
    sql = section(readme(), "## SQL it takes")
    for create in re.findall(r"`(CREATE TABLE [tu]\(.*?\))`", sql):
        c.execute(create)
    c.execute("INSERT INTO t VALUES (1, 1.5, 2.25, 'x'), (2, 2.5, 3.50, 'y')")
    c.execute("INSERT INTO u VALUES (1, 10), (1, 11), (3, 12)")
    (tmp_path / "f.csv").write_text("a,b\n1,x\n2,y\n")
    yield c, tmp_path
    c.close()


def refusals():
    rows = table_rows(section(readme(), "## SQL it takes"))
    return [r for r in rows if r[1].startswith("`") and "Error`" in r[1]]


@pytest.mark.parametrize("statement, raises", refusals())
def test_every_refusal_the_readme_lists(conn, statement, raises):
    c, folder = conn
    m = re.fullmatch(r'`(\w+)` "(.*?)"( \(.*\))?', raises)
    assert m, raises
    kind, message = m.group(1), m.group(2)
    sql = statement.strip("`")
    if "'dots.parquet'" in sql:
        sql = sql.replace("'dots.parquet'", f"'{dotted_parquet(folder)}'")
    if "more than 100,000 cells" in statement:
        sql = "INSERT INTO u VALUES " + ", ".join(f"({i}, {i})" for i in range(50001))
    with pytest.raises(getattr(quorlix, kind)) as e:
        c.execute(sql)
    assert e.value.native_message == message


def dotted_parquet(folder):
    """A Parquet file whose one column is named x.y."""
    pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (pip install '.[arrow]')")
    import pyarrow.parquet as pq
    path = folder / "dots.parquet"
    pq.write_table(pa.table({"x.y": pa.array([1, 2], pa.int64())}), path)
    return path


def test_what_the_refusal_notes_say(conn):
    c, folder = conn
    with pytest.raises(quorlix.SQLError) as e:
        c.execute(f"SELECT \"x.y\" FROM read_parquet('{dotted_parquet(folder)}')")
    assert e.value.native_message == "unknown or ambiguous column: x.y"
    assert c.execute("SELECT COALESCE(r, 0.0) AS x FROM t")[1] == 2
    assert c.execute("SELECT * FROM (SELECT t.a AS a FROM t) AS x")[1] == 2
    assert c.execute("SELECT a FROM t WHERE a IN (SELECT a FROM u)")[1] == 1
    assert c.execute("SELECT a, (SELECT MAX(b) FROM u) AS x FROM u GROUP BY a")[1] == 2
    assert c.execute("SELECT ID FROM (SELECT a AS id FROM t) AS x ORDER BY Id")[1] == 2


def rows_of(c, sql):
    pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (pip install '.[arrow]')")
    table = pa.ipc.open_stream(c.execute(sql)[0]).read_all()
    return table


DEPARTURES = {
    "SELECT a + 1, t.a, COUNT(*) FROM t GROUP BY a":
        lambda t: t.column_names == ["a + 1", "t.a", "COUNT(*)"],
    "SELECT t.a FROM t ORDER BY 1":
        lambda t: t.column("t.a").to_pylist() == [1, 2],
    'SELECT t.a FROM t ORDER BY "t.a"':
        lambda t: t.column_names == ["t.a"] and t.column("t.a").to_pylist() == [1, 2],
    "SELECT a, r, d FROM t":
        lambda t: [str(f.type) for f in t.schema] == ["int64", "double", "decimal128(38, 2)"],
    "SELECT 1.5 AS x":
        lambda t: str(t.schema.field("x").type) == "decimal128(38, 1)",
    "SELECT 7 / 2 AS q, a / 0 AS z FROM t":
        lambda t: t.column("q").to_pylist() == [3, 3] and t.column("z").to_pylist() == [None, None],
    "SELECT CAST('12abc' AS INTEGER) AS x":
        lambda t: t.column("x").to_pylist() == [12],
    "SELECT * FROM read_csv('f.csv')":
        lambda t: [str(f.type) for f in t.schema] == ["string", "string"] and t.column("a").to_pylist() == ["1", "2"],
    "SELECT a FROM t WHERE a IN (SELECT b FROM u)":
        lambda t: t.num_rows == 0,
}


def test_departure_rows_are_the_ones_checked_here():
    rows = table_rows(section(readme(), "## SQL it takes"))
    listed = [r[0].strip("`") for r in rows if not (r[1].startswith("`") and "Error`" in r[1])]
    assert listed == list(DEPARTURES)


@pytest.mark.parametrize("statement", list(DEPARTURES))
def test_every_departure_the_readme_lists(conn, statement):
    c, folder = conn
    sql = statement.replace("'f.csv'", f"'{folder / 'f.csv'}'")
    assert DEPARTURES[statement](rows_of(c, sql))


def test_the_rest_of_what_the_departures_say(conn):
    c, folder = conn
    pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (pip install '.[arrow]')")
    import pyarrow.parquet as pq
    pq.write_table(pa.table({"i": pa.array([1, None], pa.int32()),
                             "d": pa.array([decimal.Decimal("1.25"), None], pa.decimal128(10, 2))}),
                   folder / "w.parquet")
    widened = rows_of(c, f"SELECT i, d FROM read_parquet('{folder / 'w.parquet'}')")
    assert [str(f.type) for f in widened.schema] == ["int64", "decimal128(38, 2)"]
    assert widened.to_pylist() == [{"i": 1, "d": decimal.Decimal("1.25")}, {"i": None, "d": None}]
    with pytest.raises(quorlix.SQLError) as e:
        c.execute("SELECT d / 0 AS z FROM t")
    assert e.value.native_message == "division by zero"
    assert rows_of(c, "SELECT r / 0 AS z, CAST('abc' AS INTEGER) AS n FROM t").to_pylist() == \
        [{"z": None, "n": 0}, {"z": None, "n": 0}]
    assert rows_of(c, "SELECT a, COALESCE((SELECT COUNT(*) FROM u WHERE u.a = t.a), 0) AS n FROM t ORDER BY a"
                   ).to_pylist() == [{"a": 1, "n": 2}, {"a": 2, "n": 0}]


def test_constructor_limits_the_readme_quotes(tmp_path):
    d = str(tmp_path)
    cases = [((d, 0, MIB, MIB // 4, MIB, False), quorlix.ResourceError, "invalid worker/batch limits"),
             ((d, 65, MIB, MIB // 4, MIB, False), quorlix.ResourceError, "invalid worker/batch limits"),
             ((d, 1, MIB, MIB // 2, MIB, False), quorlix.ResourceError,
              "catalog limit must be positive and <= one quarter of query memory limit"),
             ((d, 1, MIB, 0, MIB, False), quorlix.ResourceError,
              "catalog limit must be positive and <= one quarter of query memory limit"),
             ((d, 1, MIB, MIB // 4, 0, False), quorlix.ResourceError, "max_result_bytes must be positive"),
             ((d + "/missing", 1, MIB, MIB // 4, MIB, False), quorlix.InternalError, None)]
    text = readme()
    for args, kind, message in cases:
        with pytest.raises(kind) as e:
            quorlix.NativeConnection(*args)
        if message:  # errors of the constructor carry their message as the text alone
            assert str(e.value) == message
            assert f'"{message}"' in text


def test_constructor_argument_errors_carry_no_native_message(tmp_path):
    d = str(tmp_path)
    cases = [((d, 1, MIB, MIB // 4, MIB), TypeError),               # allow_local_files missing
             ((d, "2", MIB, MIB // 4, MIB, False), TypeError),
             ((d, 1, MIB, MIB // 4, MIB, 1), TypeError),
             ((d, -1, MIB, MIB // 4, MIB, False), OverflowError),
             ((d, 1, MIB, MIB // 4, 0, False), quorlix.ResourceError)]
    for args, kind in cases:
        with pytest.raises(kind) as e:
            quorlix.NativeConnection(*args)
        assert not hasattr(e.value, "native_message"), args
    assert os.listdir(tmp_path) == []
    text = " ".join(readme().split())
    assert "raise without `native_message`" in text and "`TypeError`" in text and "`OverflowError`" in text


def test_the_directory_is_scratch_space(tmp_path):
    c = quorlix.NativeConnection(str(tmp_path), 1, 64 * MIB, 16 * MIB, 1000, False)
    (session,) = os.listdir(tmp_path)
    assert re.fullmatch(rf"quorlix-session-{os.getpid()}-\d+", session)
    c.execute("CREATE TABLE t(a INTEGER)")
    c.execute("INSERT INTO t VALUES " + ", ".join(f"({i})" for i in range(1000)))
    with pytest.raises(quorlix.ResourceError) as e:
        c.execute("SELECT a FROM t")
    assert e.value.native_message == "Io error: Arrow result exceeds max_result_bytes"
    with pytest.raises(quorlix.UnsupportedError) as e:
        c.execute("SELECT * FROM read_parquet('x.parquet')")
    assert e.value.native_message == \
        "unsupported: local file readers are disabled; enable the Session local-files capability"
    c.close()
    assert os.listdir(tmp_path) == []
    again = quorlix.NativeConnection(str(tmp_path), 1, 64 * MIB, 16 * MIB, MIB, False)
    with pytest.raises(quorlix.SQLError) as e:
        again.execute("SELECT a FROM t")
    assert e.value.native_message == "unknown table: t"
    again.close()
    text = readme()
    for quoted in ("Io error: Arrow result exceeds max_result_bytes", "unknown table: t",
                   "unsupported: local file readers are disabled; enable the Session local-files capability"):
        assert f'"{quoted}"' in text


def test_catalog_limit_the_readme_quotes(tmp_path):
    c = quorlix.NativeConnection(str(tmp_path), 1, 4 * MIB, MIB, 64 * MIB, False)
    c.execute("CREATE TABLE t(a INTEGER, s TEXT)")
    with pytest.raises(quorlix.ResourceError) as e:
        for _ in range(100):
            c.execute("INSERT INTO t VALUES " + ", ".join(f"({i}, '{'x' * 50}')" for i in range(2000)))
    assert e.value.native_message == "catalog memory limit exceeded"
    c.close()
    assert '"catalog memory limit exceeded"' in readme()
