"""scripts/check_setup_packages.py: every package the build looks up is on
scripts/setup.sh's list, and a lookup missing from it fails naming the
package. Runs the checker over this checkout and over small made-up trees."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECKER = os.path.join(ROOT, "scripts", "check_setup_packages.py")


def check(root):
    run = subprocess.run([sys.executable, CHECKER, str(root)], capture_output=True, text=True)
    return run.returncode, run.stderr


def test_this_checkout_installs_what_its_build_finds():
    code, err = check(ROOT)
    assert (code, err) == (0, "")


def tree(tmp_path, packages, cmake):
    (tmp_path / "scripts").mkdir()
    (tmp_path / "scripts" / "setup.sh").write_text(
        "#!/bin/sh\npackages=(g++ cmake\n          " + " ".join(packages) + ")\n"
        "command -v node >/dev/null 2>&1 || packages+=(nodejs)\n")
    for path, text in cmake.items():
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text(text)
    return tmp_path


@pytest.mark.parametrize("packages, cmake, expected", [
    # The gap of the fresh-machine build: ICU found but not installed.
    ([], {"lib/sql/CMakeLists.txt": "find_package(ICU REQUIRED COMPONENTS uc)\n"},
     ["lib/sql/CMakeLists.txt:1: find_package(ICU) needs the Debian package libicu-dev"]),
    (["libicu-dev"], {"CMakeLists.txt": "find_package(Threads REQUIRED)\nfind_package(ICU REQUIRED)\n"}, []),
    # A lookup the table does not know is a gap too, not a silent pass.
    (["libicu-dev"], {"CMakeLists.txt": "# find_package(Ignored)\nfind_package(Arrow REQUIRED)\n"},
     ["CMakeLists.txt:2: find_package(Arrow): no Debian package known"]),
    ([], {"x/CMakeLists.txt": "pkg_check_modules(Z REQUIRED IMPORTED_TARGET libzstd>=1.5)\n"},
     ["x/CMakeLists.txt:1: pkg_check_modules(libzstd) needs the Debian package libzstd-dev"]),
    # Plain system libraries count; the tree's own targets and imported ones do not.
    (["liblz4-dev"], {"p/CMakeLists.txt": "add_library(own a.cpp)\n"
                      "target_link_libraries(own PUBLIC Threads::Threads\n  PRIVATE zstd lz4)\n"
                      "target_link_libraries(user PRIVATE own)\n"},
     ["p/CMakeLists.txt:2: target_link_libraries(... zstd) needs the Debian package libzstd-dev"]),
    ([], {"CMakeLists.txt": "find_program(NODE node)\n"}, []),  # nodejs added when node is missing
])
def test_gaps_are_named(tmp_path, packages, cmake, expected):
    code, err = check(tree(tmp_path, packages, cmake))
    lines = err.splitlines()
    assert code == (1 if expected else 0), err
    assert len(lines) == len(expected), err
    for line, want in zip(lines, expected):
        assert line.startswith("setup packages: " + want), line
