#!/usr/bin/env python3
"""Checks that scripts/setup.sh installs every Debian package the build finds.

A fresh Debian machine gets only what setup.sh's `packages=(...)` list
names, so each find_package, pkg_check_modules, find_program and plain
system library linked in a CMakeLists.txt must map to a package on that
list. Prints one line per gap (naming the package to add, or the lookup
this table does not know yet) and exits 1 when there is any.

Usage: check_setup_packages.py [repository root]   (default: this checkout)
"""

import pathlib
import re
import sys

# What the build looks up -> the Debian package that provides it (None: part
# of the C library or of CMake itself).
FIND_PACKAGE = {
    "Threads": None,
    "GTest": "libgtest-dev",
    "GMock": "libgmock-dev",
    "ICU": "libicu-dev",
    "Python3": "python3-dev",
    "benchmark": "libbenchmark-dev",
    "ZLIB": "zlib1g-dev",
    "zstd": "libzstd-dev",
    "Snappy": "libsnappy-dev",
    "lz4": "liblz4-dev",
}
PKG_CONFIG = {
    "icu-uc": "libicu-dev",
    "libzstd": "libzstd-dev",
    "liblz4": "liblz4-dev",
    "zlib": "zlib1g-dev",
    "snappy": "libsnappy-dev",
    "libbrotlidec": "libbrotli-dev",
    "python3": "python3-dev",
}
PROGRAMS = {
    "ccache": "ccache",
    "node": "nodejs",
    "npm": "npm",
}
# Plain library names handed to target_link_libraries (not CMake targets).
LIBRARIES = {
    "zstd": "libzstd-dev",
    "lz4": "liblz4-dev",
    "z": "zlib1g-dev",
    "brotlidec": "libbrotli-dev",
    "brotlienc": "libbrotli-dev",
    "snappy": "libsnappy-dev",
    "pthread": None,
    "dl": None,
    "m": None,
}
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "debug", "optimized", "general"}


def setup_packages(root: pathlib.Path) -> set[str]:
    text = (root / "scripts" / "setup.sh").read_text()
    found = re.search(r"^packages=\((.*?)\)", text, re.S | re.M)
    if not found:
        raise SystemExit("check_setup_packages: no packages=(...) list in scripts/setup.sh")
    body = "\n".join(line.split("#", 1)[0] for line in found.group(1).splitlines())
    names = set(body.split())
    # Packages setup.sh adds when their command is missing (node, npm).
    for extra in re.findall(r"packages\+=\(([^)]*)\)", text):
        names.update(extra.split())
    return names


def cmake_files(root: pathlib.Path):
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root)
        if rel.parts and rel.parts[0] in ("build", ".git") or "node_modules" in rel.parts:
            continue
        if path.name == "CMakeLists.txt" or path.suffix == ".cmake":
            yield rel, path.read_text()


def calls(text: str, command: str):
    """(line, argument list) of each call of a CMake command (comments dropped)."""
    code = "\n".join(line.split("#", 1)[0] for line in text.splitlines())
    for m in re.finditer(r"\b" + command + r"\s*\(([^)]*)\)", code, re.I):
        yield code.count("\n", 0, m.start()) + 1, m.group(1).split()


def lookups(root: pathlib.Path):
    """Yields (where, what, package-or-None, known) for each lookup the build makes."""
    files = list(cmake_files(root))
    targets = {args[0] for _, text in files for command in ("add_library", "add_executable")
               for _, args in calls(text, command) if args}
    for rel, text in files:
        for line, args in calls(text, "find_package"):
            name = args[0]
            yield f"{rel}:{line}", f"find_package({name})", FIND_PACKAGE.get(name), name in FIND_PACKAGE
        for line, args in calls(text, "pkg_check_modules"):
            modules = [a for a in args[1:] if a not in ("REQUIRED", "QUIET", "IMPORTED_TARGET", "GLOBAL")]
            for module in modules:
                module = re.split(r"[<>=]", module)[0]
                yield (f"{rel}:{line}", f"pkg_check_modules({module})", PKG_CONFIG.get(module),
                       module in PKG_CONFIG)
        for line, args in calls(text, "find_program"):
            names = args[2:] if len(args) > 2 and args[1] == "NAMES" else args[1:2]
            for name in names:
                yield f"{rel}:{line}", f"find_program({name})", PROGRAMS.get(name), name in PROGRAMS
        for line, args in calls(text, "target_link_libraries"):
            for name in args[1:]:
                if name in LINK_KEYWORDS or name in targets or "::" in name or "$" in name:
                    continue
                if name.startswith("-l"):
                    name = name[2:]
                yield (f"{rel}:{line}", f"target_link_libraries(... {name})", LIBRARIES.get(name),
                       name in LIBRARIES)


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    installed = setup_packages(root)
    gaps = []
    for where, what, package, known in lookups(root):
        if not known:
            gaps.append(f"{where}: {what}: no Debian package known for it; add its package to "
                        f"scripts/setup.sh and to the table in scripts/check_setup_packages.py")
        elif package and package not in installed:
            gaps.append(f"{where}: {what} needs the Debian package {package}, "
                        f"which scripts/setup.sh does not install")
    for gap in gaps:
        print("setup packages: " + gap, file=sys.stderr)
    return 1 if gaps else 0


if __name__ == "__main__":
    sys.exit(main())
