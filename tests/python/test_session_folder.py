"""The session folder as the host process sees it: a forked child cannot
touch the parent's tables, the directory is resolved once, the folder is
reached through its handle (a swapped folder is harmless), unsafe parents
are refused, folders of dead processes are cleaned, I/O errors name their
path, and a CSV byte-order mark is not part of a column name."""

import os
import shutil
import signal
import stat
import subprocess
import sys
import textwrap

import pytest

import quorlix
from arrow_stream import decode

MIB = 1 << 20
FOREIGN = "connection belongs to the parent process"


def connect(directory, local_files=False):
    return quorlix.NativeConnection(str(directory), 1, 64 * MIB, 16 * MIB, 64 * MIB, local_files)


def rows(conn, sql):
    return decode(conn.execute(sql)[0])[1]


def session_folders(directory):
    return sorted(n for n in os.listdir(directory) if n.startswith("quorlix-session-"))


def only_folder(directory):
    (name,) = session_folders(directory)
    return os.path.join(str(directory), name)


def snapshot(folder):
    """{file name: bytes} of a folder."""
    return {n: open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder))}


def run_python(code, **kwargs):
    """A fresh interpreter running `code` with this test's import path."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env, **kwargs)


# ---- fork ------------------------------------------------------------------


def child_status(pid):
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status), status
    return os.WEXITSTATUS(status)


@pytest.mark.parametrize("child_does", ["exit", "write", "drop"])
def test_a_forked_child_leaves_the_parents_tables_whole(tmp_path, child_does):
    conn = connect(tmp_path)
    conn.execute("CREATE TABLE t(a INTEGER PRIMARY KEY)")
    conn.execute("INSERT INTO t VALUES (1), (2)")
    folder = only_folder(tmp_path)
    before = snapshot(folder)
    pid = os.fork()
    if pid == 0:  # the child reports through its exit status only
        code = 0
        try:
            if child_does == "write":
                for sql in ("INSERT INTO t VALUES (3)", "CREATE TABLE u(b INTEGER)", "SELECT a FROM t"):
                    try:
                        conn.execute(sql)
                        code = 10
                    except quorlix.ConnectionClosedError as e:
                        if not e.native_message.startswith(FOREIGN):
                            code = 11
                try:
                    conn.close()
                    code = 12
                except quorlix.ConnectionClosedError:
                    pass
                if conn.closed is not True:
                    code = 13
            elif child_does == "drop":
                import gc
                del conn
                gc.collect()
        except BaseException:
            code = 20
        os._exit(code)  # "exit": at once, the connection still held
    assert child_status(pid) == 0
    assert snapshot(folder) == before
    assert rows(conn, "SELECT a FROM t ORDER BY a") == [(1,), (2,)]
    conn.execute("INSERT INTO t VALUES (3)")
    conn.execute("CREATE TABLE u(b INTEGER)")
    assert rows(conn, "SELECT a FROM t ORDER BY a") == [(1,), (2,), (3,)]
    assert conn.closed is False
    conn.close()
    assert os.listdir(tmp_path) == []


def test_a_child_that_exits_its_interpreter_normally(tmp_path):
    # The child runs its interpreter to the end, dropping the connection on
    # the way out; the parent's tables stay and its writes still go on.
    proc = run_python(f"""
        import os, sys
        import quorlix
        conn = quorlix.NativeConnection({str(tmp_path)!r}, 1, 64 << 20, 16 << 20, 64 << 20, False)
        conn.execute("CREATE TABLE t(a INTEGER)")
        conn.execute("INSERT INTO t VALUES (1)")
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        assert status == 0, status
        conn.execute("INSERT INTO t VALUES (2)")
        assert conn.execute("SELECT a FROM t")[1] == 2
        conn.close()
        print("ok")
    """, stdout=subprocess.PIPE)
    out, _ = proc.communicate(timeout=60)
    assert proc.returncode == 0 and out.strip() == b"ok"
    assert os.listdir(tmp_path) == []


# ---- the directory ---------------------------------------------------------


def test_a_relative_directory_survives_chdir(tmp_path, monkeypatch):
    (tmp_path / "rel").mkdir()
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path)
    conn = connect("rel")
    conn.execute("CREATE TABLE t(a INTEGER)")
    os.chdir(tmp_path / "elsewhere")
    conn.execute("INSERT INTO t VALUES (1), (2)")
    conn.execute("CREATE TABLE u(b INTEGER)")
    assert rows(conn, "SELECT a FROM t ORDER BY a") == [(1,), (2,)]
    conn.close()
    assert os.listdir(tmp_path / "rel") == []
    assert os.listdir(tmp_path / "elsewhere") == []


def test_an_empty_directory_is_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(quorlix.InternalError) as e:
        connect("")
    assert "directory" in e.value.native_message
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("mode, refused", [(0o777, True), (0o1777, False), (0o775, False)])
def test_a_parent_others_may_write_needs_the_sticky_bit(tmp_path, mode, refused):
    parent = tmp_path / "shared"
    parent.mkdir()
    os.chmod(parent, mode)
    if refused:
        with pytest.raises(quorlix.InternalError) as e:
            connect(parent)
        assert e.value.native_message == \
            f"directory is writable by other users and lacks the sticky bit: {parent}"
        assert os.listdir(parent) == []
    else:
        conn = connect(parent)
        conn.execute("CREATE TABLE t(a INTEGER)")
        conn.close()
        assert os.listdir(parent) == []


def test_a_swapped_session_folder_is_harmless(tmp_path):
    # Another party renames the live session folder and puts a link to a
    # folder of its own, holding forged snapshots under the same names, in
    # its place: queries still read the real tables, and writes go to the
    # real folder.
    home, forge, planted = tmp_path / "home", tmp_path / "forge", tmp_path / "planted"
    for d in (home, forge):
        d.mkdir()
    conn = connect(home)
    conn.execute("CREATE TABLE t(a INTEGER)")
    conn.execute("INSERT INTO t VALUES (1), (2)")
    folder = only_folder(home)
    forger = connect(forge)
    forger.execute("CREATE TABLE t(a INTEGER)")
    forger.execute("INSERT INTO t VALUES (666), (667)")
    (forged,) = [n for n in os.listdir(only_folder(forge)) if n.startswith("table-")]
    planted.mkdir()
    for name in list(os.listdir(folder)) + [f"table-{i}.parquet" for i in range(2, 6)]:
        shutil.copy(os.path.join(only_folder(forge), forged), planted / name)
    forger.close()
    planted_before = snapshot(planted)
    moved = folder + "-moved"
    os.rename(folder, moved)
    os.symlink(planted, folder)

    assert rows(conn, "SELECT a FROM t ORDER BY a") == [(1,), (2,)]
    conn.execute("INSERT INTO t VALUES (3)")
    conn.execute("CREATE TABLE u(b INTEGER)")
    conn.execute("INSERT INTO u SELECT a FROM t")
    assert rows(conn, "SELECT b FROM u ORDER BY b") == [(1,), (2,), (3,)]
    assert rows(conn, "SELECT COUNT(*) AS n FROM t JOIN u ON a = b") == [(3,)]
    assert snapshot(planted) == planted_before
    assert len([n for n in os.listdir(moved) if n.startswith("table-")]) == len(os.listdir(moved)) == 2
    conn.close()
    assert snapshot(planted) == planted_before
    assert os.path.islink(folder)
    assert os.listdir(moved) == []


# ---- stale folders ---------------------------------------------------------

HOLD = """
    import sys, time
    import quorlix
    conn = quorlix.NativeConnection(sys.argv[1], 1, 64 << 20, 16 << 20, 64 << 20, False)
    conn.execute("CREATE TABLE t(a INTEGER)")
    conn.execute("INSERT INTO t VALUES (1)")
    print("ready", flush=True)
    time.sleep(60)
"""


def hold_connection(directory):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLD), str(directory)], env=env,
                            stdout=subprocess.PIPE)
    assert proc.stdout.readline().strip() == b"ready"
    return proc


def folder_of(directory, pid):
    (name,) = [n for n in session_folders(directory) if n.startswith(f"quorlix-session-{pid}-")]
    return os.path.join(str(directory), name)


def test_a_killed_processs_folder_is_removed_by_the_next_connection(tmp_path):
    killed = hold_connection(tmp_path)
    alive = hold_connection(tmp_path)
    try:
        here = connect(tmp_path)
        here.execute("CREATE TABLE t(a INTEGER)")
        killed_folder = folder_of(tmp_path, killed.pid)
        alive_folder, here_folder = folder_of(tmp_path, alive.pid), only_folder_of_here(tmp_path)
        alive_before, here_before = snapshot(alive_folder), snapshot(here_folder)
        killed.send_signal(signal.SIGKILL)
        killed.wait()
        assert os.path.isdir(killed_folder)

        # A folder of a dead process holding a file the engine did not make
        # loses the engine's files only; a link named like a folder is not
        # followed.
        kept = tmp_path / f"quorlix-session-{killed.pid}-999999"
        kept.mkdir(mode=0o700)
        (kept / "table-7.parquet").write_bytes(b"x")
        (kept / "notes.txt").write_bytes(b"mine")
        target = tmp_path / "target"
        target.mkdir()
        (target / "table-1.parquet").write_bytes(b"y")
        os.symlink(target, tmp_path / f"quorlix-session-{killed.pid}-1000000")

        later = connect(tmp_path)
        assert not os.path.exists(killed_folder)
        assert snapshot(alive_folder) == alive_before
        assert snapshot(here_folder) == here_before
        assert os.listdir(kept) == ["notes.txt"]
        assert snapshot(target) == {"table-1.parquet": b"y"}
        assert rows(here, "SELECT COUNT(*) AS n FROM t") == [(0,)]
        later.close()
        here.close()
        assert snapshot(alive_folder) == alive_before
    finally:
        for p in (killed, alive):
            if p.poll() is None:
                p.kill()
            p.wait()
            p.stdout.close()
    # Once its process is gone, the other folder goes with the next
    # connection as well.
    connect(tmp_path).close()
    assert not os.path.exists(alive_folder)


def only_folder_of_here(directory):
    return folder_of(directory, os.getpid())


# ---- error texts and CSV ---------------------------------------------------


def test_io_errors_end_with_the_path(tmp_path):
    conn = connect(tmp_path, local_files=True)
    conn.execute("CREATE TABLE t(a INTEGER)")  # table-0.parquet
    folder = only_folder(tmp_path)
    taken = os.path.join(folder, "table-1.parquet")
    os.mkdir(taken)  # the next snapshot's name is taken
    with pytest.raises(quorlix.InternalError) as e:
        conn.execute("INSERT INTO t VALUES (1)")
    assert e.value.native_message == f"File exists (os error 17): {taken}"
    conn.execute("INSERT INTO t VALUES (2)")  # the next number is free
    assert rows(conn, "SELECT a FROM t") == [(2,)]
    for reader in ("read_parquet", "read_csv"):
        missing = tmp_path / f"missing.{reader}"
        with pytest.raises(quorlix.SQLError) as e:
            conn.execute(f"SELECT * FROM {reader}('{missing}')")
        assert e.value.native_message == f"internal: No such file or directory (os error 2): {missing}"
    conn.close()
    # What the engine did not make stays, and the folder with it.
    assert os.listdir(folder) == ["table-1.parquet"]


def test_a_csv_byte_order_mark_is_not_part_of_the_first_name(tmp_path):
    csv = tmp_path / "export.csv"
    csv.write_bytes(b"\xef\xbb\xbfa,b\r\n1,x\r\n2,y\r\n")
    conn = connect(tmp_path, local_files=True)
    fields, got = decode(conn.execute(f"SELECT a, b FROM read_csv('{csv}') ORDER BY a")[0])
    assert [f["name"] for f in fields] == ["a", "b"]
    assert got == [("1", "x"), ("2", "y")]
    # Only a mark at the very start is dropped.
    inner = tmp_path / "inner.csv"
    inner.write_bytes(b"a,b\n\xef\xbb\xbf1,x\n")
    assert rows(conn, f"SELECT a FROM read_csv('{inner}')") == [("\ufeff1",)]
    conn.close()
