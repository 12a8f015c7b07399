#!/usr/bin/env python3
"""Checks that no Markdown file of the repository holds an absolute path of
one machine: a checkout's folder, a home folder, or any other absolute path
outside the system's own folders (a reader's machine has none of them; the
repository's own files are named relative to its root, e.g. build/tpch/sf1).
Paths under the system folders every Linux machine has (/usr, /tmp, /proc,
...) may appear, as may URLs. Prints one line per finding (file:line: path)
and exits 1 when there is any.

Usage: check_doc_paths.py [repository root]   (default: this checkout)
"""

import os
import pathlib
import re
import subprocess
import sys

# First components of absolute paths that name the same thing on every machine.
SYSTEM = {"usr", "etc", "proc", "sys", "dev", "tmp", "var", "bin", "sbin", "lib", "lib64", "opt", "run"}
# An absolute path of at least two components, not part of a URL, a word or
# a relative path (so "a/b", "1/2/4" and "https://host/x" are left alone).
ABSOLUTE = re.compile(r"(?<![\w.:/~\-])/(?:[\w.+-]+/)+[\w.+-]*")
SKIP_DIRS = {".git", "build", "node_modules", "env", "__pycache__"}


def markdown_files(root: pathlib.Path) -> list[pathlib.Path]:
    try:
        listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z", "--", "*.md"],
                                capture_output=True, check=True).stdout.decode().split("\0")
        return [root / name for name in listed if name]
    except (OSError, subprocess.CalledProcessError):  # no git, or not a checkout
        found = []
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if d not in SKIP_DIRS]
            found += [pathlib.Path(folder) / f for f in files if f.endswith(".md")]
        return found


def findings(root: pathlib.Path) -> list[str]:
    own = str(root.resolve())
    out = []
    for path in sorted(markdown_files(root)):
        try:
            text = path.read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError) as e:
            out.append(f"{path.relative_to(root)}: unreadable ({e})")
            continue
        for number, line in enumerate(text.splitlines(), 1):
            hits = [m.group(0) for m in ABSOLUTE.finditer(line) if m.group(0).split("/")[1] not in SYSTEM]
            if own in line and own != "/":
                hits.append(own)
            for hit in dict.fromkeys(hits):
                out.append(f"{path.relative_to(root)}:{number}: {hit}")
    return out


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    found = findings(root)
    for f in found:
        print(f"absolute path of a machine in Markdown: {f} (name it relative to the checkout)", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
