"""The extension module as a Python user sees it: import, classes, the
constructor's argument checks, close/closed, exception attributes, panics
and threads."""

import os
import pathlib
import subprocess
import sys
import threading

import pytest

import quorlix
from quorlix import _native
from arrow_stream import decode
from conftest import MIB, session_dirs


def test_module_exports_class_and_exception_hierarchy():
    assert _native.NativeConnection.__module__ == "quorlix._native"
    assert _native.NativeConnection.__text_signature__ == (
        "(directory, workers, memory_bytes, catalog_bytes, max_result_bytes, allow_local_files)")
    assert _native.NativeConnection.execute.__text_signature__ == "($self, sql)"
    assert _native.NativeConnection.close.__text_signature__ == "($self)"
    assert issubclass(_native.QuorlError, Exception)
    for name in ["SQLError", "UnsupportedError", "ResourceError", "InternalError", "ConnectionClosedError"]:
        cls = getattr(_native, name)
        assert cls.__bases__ == (_native.QuorlError,)
        assert cls.__name__ == name and cls.__module__ == "_native"


def test_module_is_built_on_the_stable_abi():
    so = pathlib.Path(_native.__file__)
    assert so.name == "_native.abi3.so"
    # One build serves every interpreter: the pyenv python3 and Debian's too.
    for python in {sys.executable, "/usr/bin/python3", "python3"}:
        try:
            out = subprocess.run([python, "-c", "import quorlix._native as n; print(n.NativeConnection.__name__)"],
                                 env={**os.environ, "PYTHONPATH": str(so.parent.parent)},
                                 capture_output=True, text=True, timeout=60)
        except FileNotFoundError:
            continue
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "NativeConnection"


def test_constructor_creates_private_session_directory(tmp_path, connect):
    conn = connect(directory=tmp_path)
    dirs = session_dirs(tmp_path)
    assert len(dirs) == 1
    name = dirs[0]
    assert name.startswith(f"quorlix-session-{os.getpid()}-")
    assert (os.stat(tmp_path / name).st_mode & 0o777) == 0o700
    assert conn.closed is False
    conn.close()
    assert conn.closed is True
    assert session_dirs(tmp_path) == []


def test_constructor_accepts_keywords_and_path_like(tmp_path):
    conn = quorlix.NativeConnection(directory=tmp_path, workers=1, memory_bytes=4 * MIB,
                                    catalog_bytes=MIB, max_result_bytes=1, allow_local_files=True)
    assert len(session_dirs(tmp_path)) == 1
    conn.close()


def test_next_counter_skips_existing_directory_names(tmp_path, connect):
    first = connect(directory=tmp_path)
    (name,) = session_dirs(tmp_path)
    n = int(name.rsplit("-", 1)[1])
    # Occupy the next two names; the following session takes the one after.
    for k in (n + 1, n + 2):
        (tmp_path / f"quorlix-session-{os.getpid()}-{k}").mkdir()
    connect(directory=tmp_path)
    assert f"quorlix-session-{os.getpid()}-{n + 3}" in session_dirs(tmp_path)
    first.close()


ARGUMENT_ERRORS = [
    # (arguments, exception class, text fragment)
    (("d", 1, 1, 1, 1), TypeError, "missing required argument 'allow_local_files'"),
    (("d", 1, 1, 1, 1, False, 7), TypeError, "takes 6 positional arguments"),
    (("d", "1", 4 * MIB, MIB, 1, False), TypeError, "'workers'"),
    (("d", 1.0, 4 * MIB, MIB, 1, False), TypeError, "'workers'"),
    (("d", True, 4 * MIB, MIB, 1, False), TypeError, "'workers'"),
    (("d", -1, 4 * MIB, MIB, 1, False), OverflowError, "'workers'"),
    (("d", 1, 2**64, MIB, 1, False), OverflowError, "'memory_bytes'"),
    (("d", 1, 4 * MIB, -(2**63), 1, False), OverflowError, "'catalog_bytes'"),
    (("d", 1, 4 * MIB, MIB, -1, False), OverflowError, "'max_result_bytes'"),
    (("d", 1, 4 * MIB, MIB, 1, 1), TypeError, "'allow_local_files'"),
    ((3, 1, 4 * MIB, MIB, 1, False), TypeError, "'directory'"),
    (("a\0b", 1, 4 * MIB, MIB, 1, False), ValueError, "'directory'"),
]


@pytest.mark.parametrize("args,cls,fragment", ARGUMENT_ERRORS)
def test_argument_conversion_failures_name_the_parameter(tmp_path, args, cls, fragment):
    args = (str(tmp_path),) + args[1:] if args[0] == "d" else args
    with pytest.raises(cls) as info:
        quorlix.NativeConnection(*args)
    assert fragment in str(info.value)
    assert not isinstance(info.value, quorlix.QuorlError)
    assert session_dirs(tmp_path) == []


def test_unknown_and_duplicate_keywords_are_refused(tmp_path):
    with pytest.raises(TypeError, match="unexpected keyword argument 'worker'"):
        quorlix.NativeConnection(str(tmp_path), worker=1, memory_bytes=1, catalog_bytes=1,
                                 max_result_bytes=1, allow_local_files=False)
    with pytest.raises(TypeError, match="multiple values for argument 'workers'"):
        quorlix.NativeConnection(str(tmp_path), 1, workers=1, memory_bytes=1, catalog_bytes=1,
                                 max_result_bytes=1, allow_local_files=False)


# (workers, memory, catalog, class, message)
LIMIT_ERRORS = [
    (0, 4 * MIB, MIB, quorlix.ResourceError, "invalid worker/batch limits"),
    (65, 4 * MIB, MIB, quorlix.ResourceError, "invalid worker/batch limits"),
    (1, 4 * MIB, MIB + 1, quorlix.ResourceError,
     "catalog limit must be positive and <= one quarter of query memory limit"),
    (1, 4 * MIB, 0, quorlix.ResourceError,
     "catalog limit must be positive and <= one quarter of query memory limit"),
    (1, 3, 0, quorlix.ResourceError,
     "catalog limit must be positive and <= one quarter of query memory limit"),
]


@pytest.mark.parametrize("workers,memory,catalog,cls,message", LIMIT_ERRORS)
def test_session_limits_are_checked(tmp_path, workers, memory, catalog, cls, message):
    with pytest.raises(cls) as info:
        quorlix.NativeConnection(str(tmp_path), workers, memory, catalog, MIB, False)
    assert str(info.value) == message
    assert info.value.native_message == message
    assert not hasattr(info.value, "hint")
    assert session_dirs(tmp_path) == []


def test_boundary_limits_are_accepted(tmp_path, connect):
    connect(workers=1, memory_bytes=4 * MIB, catalog_bytes=MIB)
    connect(workers=64, memory_bytes=4 * MIB, catalog_bytes=MIB)
    assert len(session_dirs(tmp_path)) == 2


def test_zero_max_result_bytes_is_refused_directly(tmp_path):
    with pytest.raises(quorlix.ResourceError) as info:
        quorlix.NativeConnection(str(tmp_path), 1, 4 * MIB, MIB, 0, False)
    assert str(info.value) == "max_result_bytes must be positive"
    assert not hasattr(info.value, "native_message")
    assert not hasattr(info.value, "hint")
    assert session_dirs(tmp_path) == []


def test_missing_parent_directory_is_internal(tmp_path):
    with pytest.raises(quorlix.InternalError) as info:
        quorlix.NativeConnection(str(tmp_path / "absent" / "deeper"), 1, 4 * MIB, MIB, 1, False)
    assert "No such file or directory" in info.value.native_message


def test_closed_connection(connect):
    conn = connect()
    assert conn.close() is None
    assert conn.close() is None
    assert conn.closed is True
    with pytest.raises(quorlix.ConnectionClosedError) as info:
        conn.execute("SELECT 1")
    assert str(info.value) == "connection is closed"
    assert info.value.native_message == "connection is closed"
    assert not hasattr(info.value, "hint")


def test_execute_argument_checks(connect):
    conn = connect()
    with pytest.raises(TypeError, match="'sql'"):
        conn.execute(b"SELECT 1")
    with pytest.raises(TypeError, match="missing required argument 'sql'"):
        conn.execute()
    with pytest.raises(TypeError):
        conn.execute("SELECT 1", "SELECT 2")
    with pytest.raises(AttributeError):
        conn.closed = True


def test_sql_size_limit(connect):
    conn = connect()
    with pytest.raises(quorlix.ResourceError) as info:
        conn.execute(" " * (MIB + 1))
    assert info.value.native_message == "SQL exceeds 1 MiB"
    assert conn.closed is False


PANIC_VARIABLE = "QUORLIX_TEST_PANIC_SQL"


def hooked_module_dir():
    """The folder holding the test copy of the module (quorlix/ with the panic
    hook compiled in), which only builds with the tests make. `make test`
    names it in QX_TEST_MODULE_DIR; otherwise the release build's is used
    when it is there."""
    named = os.environ.get("QX_TEST_MODULE_DIR")
    if named:
        return pathlib.Path(named), True
    root = pathlib.Path(__file__).resolve().parents[2]
    return root / "build" / "release" / "test-module", False


# Run by the test copy of the module in a subprocess: the panic closes the
# connection and removes its folder, and the connection stays closed.
PANIC_SCRIPT = r"""
import os, sys
import quorlix
from quorlix import _native
assert os.path.realpath(_native.__file__).startswith(os.path.realpath(sys.argv[2])), _native.__file__
root = sys.argv[1]
def dirs():
    return sorted(p for p in os.listdir(root) if p.startswith("quorlix-session-"))
conn = quorlix.NativeConnection(root, 1, 4 << 20, 1 << 20, 1 << 20, False)
assert len(dirs()) == 1
assert conn.execute("SELECT 1")[1] == 1
try:
    conn.execute("SELECT 'boom'")
    raise SystemExit("no panic")
except quorlix.InternalError as e:
    assert str(e) == "engine panicked; connection closed", str(e)
    assert e.native_message == "engine panicked; connection closed"
    assert not hasattr(e, "hint")
assert conn.closed is True
assert dirs() == [], dirs()
try:
    conn.execute("SELECT 1")
    raise SystemExit("closed connection ran a statement")
except quorlix.ConnectionClosedError as e:
    assert str(e) == "connection is closed"
print("panic handled")
"""


def test_panic_closes_connection_and_removes_directory(tmp_path):
    folder, named = hooked_module_dir()
    if not (folder / "quorlix" / "_native.abi3.so").exists():
        if named:
            pytest.fail(f"QX_TEST_MODULE_DIR names {folder}, which holds no quorlix/_native.abi3.so")
        pytest.skip(f"no test copy of the module with the panic hook at {folder} "
                    "(built by `make release`, i.e. CMake with QX_BUILD_TESTS=ON)")
    out = subprocess.run([sys.executable, "-P", "-c", PANIC_SCRIPT, str(tmp_path), str(folder)],
                         env={**os.environ, "PYTHONPATH": str(folder), PANIC_VARIABLE: "SELECT 'boom'"},
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.strip() == "panic handled"


def test_shipped_module_has_no_panic_hook(tmp_path, monkeypatch):
    # The module under test is the one users get: the hook's variable means
    # nothing to it, and its name is not even in the file.
    assert PANIC_VARIABLE.encode() not in pathlib.Path(_native.__file__).read_bytes()
    monkeypatch.setenv(PANIC_VARIABLE, "SELECT 'boom'")
    conn = quorlix.NativeConnection(str(tmp_path), 1, 4 * MIB, MIB, MIB, False)
    stream, rows = conn.execute("SELECT 'boom'")
    assert rows == 1
    assert decode(stream)[1] == [("boom",)]
    assert conn.closed is False
    conn.close()
    assert session_dirs(tmp_path) == []


def test_dropping_the_object_removes_the_session(tmp_path):
    conn = quorlix.NativeConnection(str(tmp_path), 1, 4 * MIB, MIB, MIB, False)
    assert len(session_dirs(tmp_path)) == 1
    del conn
    assert session_dirs(tmp_path) == []


def test_foreign_file_keeps_the_directory(tmp_path):
    conn = quorlix.NativeConnection(str(tmp_path), 1, 4 * MIB, MIB, MIB, False)
    (name,) = session_dirs(tmp_path)
    (tmp_path / name / "foreign.txt").write_text("x")
    conn.close()
    assert session_dirs(tmp_path) == [name]


def test_many_threads_share_one_connection_and_close_races(connect):
    conn = connect()
    errors = []

    def worker():
        for _ in range(200):
            try:
                conn.execute(" " * (MIB + 1))
            except quorlix.ResourceError as e:
                if e.native_message != "SQL exceeds 1 MiB":
                    errors.append(e)
            except quorlix.ConnectionClosedError:
                return
            except Exception as e:  # noqa: BLE001
                errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    conn.close()
    for t in threads:
        t.join()
    assert errors == []
    assert conn.closed
