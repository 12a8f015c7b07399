"""src/README.md, the map of the engine, matches src/: every module (source
pair) is on it, every module it names exists, and every module that names
a thread it starts ("quorlix-...") is marked **threads** with that name."""

import pathlib
import re

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
# A thread's name (or the stem its index is appended to) as the code spells
# it, on a line that gives a thread its name; folder names such as
# "quorlix-spill-" are spelled on lines of their own.
NAME_LITERAL = re.compile(r'"(quorlix-[a-z][\w-]*?)(?:\d+)?"')


def modules():
    return {str(p.relative_to(SRC).with_suffix("")) for p in SRC.rglob("*") if p.suffix in (".cpp", ".h")}


def entries():
    """Each map line's first backticked names (before the dash) and its text."""
    out = []
    for line in (SRC / "README.md").read_text().splitlines():
        if line.startswith("- "):
            out.append((re.findall(r"`([\w/.]+)`", line), line))
    return out


def test_every_module_is_on_the_map_and_every_name_on_it_exists():
    mods = modules()
    named = {n.removesuffix(".cpp") for names, _ in entries() for n in names}
    assert sorted(mods - named) == []
    # Names of modules (a path, or a single word that is a module or folder).
    folders = {str(p.relative_to(SRC)) for p in SRC.rglob("*") if p.is_dir()}
    paths = {n.removesuffix(".cpp") for names, _ in entries() for n in names if "/" in n}
    assert sorted(paths - mods - folders) == []


def test_every_thread_name_is_marked_on_its_modules_line():
    lines = [line for _, line in entries()]
    for source in SRC.rglob("*"):
        if source.suffix not in (".cpp", ".h"):
            continue
        module = str(source.relative_to(SRC).with_suffix(""))
        code = [line.split("//")[0] for line in source.read_text().splitlines()]
        for name in {n for line in code if re.search(r"name|thread", line, re.I) for n in NAME_LITERAL.findall(line)}:
            mine = [line for line in lines if f"`{module}`" in line]
            assert mine, module
            assert any("**threads**" in line and f'"{name}' in line for line in mine), (module, name)
