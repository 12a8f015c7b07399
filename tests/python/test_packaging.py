"""The package as pip builds it: a wheel of this checkout installs into a
fresh virtual environment, holding only the package and its stable-ABI
module, and imports from another folder.

Skips, saying why, when the build backend is not installed (scripts/setup.sh
installs the pinned version into build/venv) or when this is not a checkout."""

import os
import subprocess
import sys
import zipfile

import pytest

from conftest import HERE

REPO = os.path.abspath(os.path.join(HERE, "..", ".."))


def run(args, **kw):
    out = subprocess.run(args, capture_output=True, text=True, timeout=900, **kw)
    assert out.returncode == 0, f"{args}\n{out.stdout[-4000:]}\n{out.stderr[-4000:]}"
    return out.stdout


def test_wheel_installs_into_a_fresh_environment_and_imports_elsewhere(tmp_path):
    pytest.importorskip("scikit_build_core", reason="scikit-build-core is not installed (run scripts/setup.sh)")
    if not os.path.isfile(os.path.join(REPO, "pyproject.toml")):
        pytest.skip("not run from a checkout with pyproject.toml")
    wheels = tmp_path / "wheels"
    env = {**os.environ, "CMAKE_BUILD_PARALLEL_LEVEL": os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")}
    # The build reuses the checkout's build folder, so after `make test`'s
    # own install this only packs what is there.
    run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", str(wheels), REPO],
        env=env)
    (wheel,) = wheels.iterdir()
    assert wheel.name.startswith("quorlix-") and "-cp311-abi3-" in wheel.name
    with zipfile.ZipFile(wheel) as z:
        package = sorted(n for n in z.namelist() if not n.startswith("quorlix-"))
    assert package == ["quorlix/__init__.py", "quorlix/_native.abi3.so"]

    venv = tmp_path / "env"
    base = getattr(sys, "_base_executable", sys.executable)
    run([base, "-m", "venv", str(venv)])
    python = str(venv / "bin" / "python")
    run([python, "-m", "pip", "install", "-q", "--no-index", "--disable-pip-version-check", str(wheel)])
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    clean_env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    out = run([python, "-c",
               "import quorlix, tempfile\n"
               "with tempfile.TemporaryDirectory() as d:\n"
               "    c = quorlix.NativeConnection(d, 1, 64 << 20, 1 << 20, 1 << 20, False)\n"
               "    stream, n = c.execute('SELECT 41 + 1 AS answer')\n"
               "    c.close()\n"
               "print(quorlix._native.__file__)\n"
               "print(n, stream[:4] == b'\\xff\\xff\\xff\\xff')\n"],
              cwd=elsewhere, env=clean_env)
    module, result = out.strip().splitlines()
    assert module.startswith(str(venv)), module
    assert result == "1 True"
