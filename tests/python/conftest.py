"""Shared fixtures for the Python-side suites.

The suites test the quorlix that the running interpreter imports: `make
test` installs this checkout's build into its own build/venv and runs pytest
from there (the header of the run names the module's file). With a plain
`make release`, `PYTHONPATH=python` serves as well.

`connect` opens connections in a fresh temporary directory with roomy limits
unless told otherwise; every connection made through it is closed at the end.
"""

import contextlib
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import quorlix  # noqa: E402
from quorlix import _native  # noqa: E402


def pytest_report_header(config):
    return f"quorlix: {_native.__file__}"


def pytest_configure(config):
    # `make test` names the environment its build was installed into; a
    # quorlix found anywhere else (another checkout's, a stale install) would
    # make the run test the wrong build.
    expected = os.environ.get("QX_EXPECT_PACKAGE_UNDER")
    if expected:
        found = os.path.realpath(_native.__file__)
        if os.path.commonpath([found, os.path.realpath(expected)]) != os.path.realpath(expected):
            raise pytest.UsageError(f"quorlix was imported from {found}, not from {expected}")

MIB = 1 << 20


def memory_sweep(tmp_path, sql, mibs, load_into):
    """Runs `sql` on a fresh connection per memory limit in `mibs` (MiB): at 1
    worker until one run gives rows (the reference), at 8 workers after that.
    `load_into(conn)` fills the table `t`; a limit too small to load it is
    skipped. Every 8-worker run must give exactly the reference rows or the
    budget's ResourceError, and leave the connection usable. Returns the
    outcomes of the 8-worker runs ("rows" or "resource")."""
    from arrow_stream import decode

    expected = None
    outcomes = []
    for mib in mibs:
        root = tmp_path / f"m{mib}"
        root.mkdir()
        workers = 1 if expected is None else 8
        conn = quorlix.NativeConnection(str(root), workers, mib * MIB, mib * MIB // 4, 64 * MIB, False)
        try:
            load_into(conn)
        except quorlix.ResourceError:
            conn.close()
            continue
        try:
            data, _ = conn.execute(sql)
            got = decode(data)[1]
            if expected is None:
                expected = got
            else:
                assert got == expected, mib
                outcomes.append("rows")
        except quorlix.ResourceError as e:
            assert e.native_message.startswith("resource-limit: accounted memory "), e.native_message
            outcomes.append("resource")
        assert conn.execute("SELECT COUNT(*) FROM t")[1] == 1
        conn.close()
    assert expected is not None, "no limit gave the 1-worker reference"
    return outcomes


@contextlib.contextmanager
def connections_by_workers(tmp_path_factory, name, load):
    """get(workers): one connection per worker count, each in a directory of
    its own and filled by `load(conn)` on first use; all are closed on exit.
    For module fixtures that load a table once per worker count."""
    made = {}

    def get(workers):
        if workers not in made:
            root = tmp_path_factory.mktemp(f"{name}{workers}")
            conn = quorlix.NativeConnection(str(root), workers, 512 * MIB, 64 * MIB, 64 * MIB, False)
            load(conn)
            made[workers] = conn
        return made[workers]

    try:
        yield get
    finally:
        for conn in made.values():
            conn.close()


def outcome(conn, sql):
    """("rows", the result stream, its row count), or (the error's class
    name, its message): what must agree between roads."""
    try:
        data, n = conn.execute(sql)
        return ("rows", bytes(data), n)
    except quorlix.QuorlError as e:
        return (type(e).__name__, e.native_message)


def thread_count():
    """Threads of this process (needs /proc/self/task), without pyarrow's
    allocator's background thread, which starts on its own once pyarrow
    has held enough memory (whichever test runs then)."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                if f.read().strip() == "jemalloc_bg_thd":
                    continue
        except OSError:
            continue  # ended meanwhile
        count += 1
    return count


@pytest.fixture
def connect(tmp_path):
    made = []

    def make(workers=2, memory_bytes=256 * MIB, catalog_bytes=32 * MIB, max_result_bytes=64 * MIB,
             allow_local_files=False, directory=None):
        conn = quorlix.NativeConnection(str(directory or tmp_path), workers, memory_bytes, catalog_bytes,
                                        max_result_bytes, allow_local_files)
        made.append(conn)
        return conn

    yield make
    for conn in made:
        try:
            conn.close()
        except quorlix.QuorlError:
            pass


def session_dirs(path):
    """The session directories a connection made inside `path`."""
    return sorted(p for p in os.listdir(path) if p.startswith("quorlix-session-"))


NODE_DIR = os.path.join(HERE, "..", "node")


def node_available(package):
    import shutil
    return shutil.which("node") is not None and os.path.isdir(os.path.join(NODE_DIR, "node_modules", package))


def read_parquet_files(paths):
    """Decodes Parquet files with the npm hyparquet package; one dict per file
    ({"columns", "row_groups", "rows"} or {"error"}). Skips the test when node
    or hyparquet is missing."""
    import json
    import subprocess
    if not node_available("hyparquet"):
        pytest.skip("node or tests/node/node_modules/hyparquet is missing (run scripts/setup.sh)")
    out = subprocess.run(["node", os.path.join(HERE, "parquet_rows.mjs"), *map(str, paths)], cwd=NODE_DIR,
                         capture_output=True, text=True, timeout=120, check=True)
    return [json.loads(line) for line in out.stdout.splitlines()]


class Db:
    """One connection in its own folder, with views of its session directory."""

    def __init__(self, root, **limits):
        params = dict(workers=2, memory_bytes=256 * MIB, catalog_bytes=32 * MIB, max_result_bytes=64 * MIB,
                      allow_local_files=False)
        params.update(limits)
        self.root = root
        self.conn = quorlix.NativeConnection(str(root), params["workers"], params["memory_bytes"],
                                             params["catalog_bytes"], params["max_result_bytes"],
                                             params["allow_local_files"])
        (name,) = session_dirs(root)
        self.dir = os.path.join(str(root), name)

    def run(self, sql):
        return self.conn.execute(sql)

    def count(self, sql):
        stream, n = self.conn.execute(sql)
        assert stream is None
        return n

    def error(self, sql, cls=None):
        """The exception a statement raises (of `cls` when given)."""
        with pytest.raises(cls or quorlix.QuorlError) as info:
            self.conn.execute(sql)
        return info.value

    def files(self):
        return sorted(os.listdir(self.dir))

    def table_files(self):
        return sorted(f for f in os.listdir(self.dir) if f.startswith("table-"))

    def newest(self):
        """The most recently written table snapshot."""
        return max(self.table_files(), key=lambda f: int(f[len("table-"):-len(".parquet")]))

    def state(self):
        """Everything a failed statement must leave as it was: file names, their
        bytes."""
        out = {}
        for f in self.files():
            with open(os.path.join(self.dir, f), "rb") as fh:
                out[f] = fh.read()
        return out

    def rows(self, table_file=None):
        """Rows of one snapshot (the only one when not named)."""
        if table_file is None:
            (table_file,) = self.table_files()
        (decoded,) = read_parquet_files([os.path.join(self.dir, table_file)])
        assert "error" not in decoded, decoded
        return [tuple(r) for r in decoded["rows"]]

    def close(self):
        self.conn.close()


@pytest.fixture
def db(tmp_path):
    made = []

    def make(**limits):
        root = tmp_path / f"db{len(made)}"
        root.mkdir()
        d = Db(root, **limits)
        made.append(d)
        return d

    yield make
    for d in made:
        try:
            d.close()
        except quorlix.QuorlError:
            pass
