"""scripts/check_doc_paths.py, the `make test` check that no Markdown file
names an absolute path of one machine: what it flags and what it leaves."""

import importlib.util
import pathlib

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_doc_paths.py"


def checker():
    spec = importlib.util.spec_from_file_location("check_doc_paths", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("line, flagged", [
    ("timed by `bench/run.py --data /work/main/build/tpch/sf1 --workers 1,8`", "/work/main/build/tpch/sf1"),
    ("a copy in (/home/alice/quorlix/python)", "/home/alice/quorlix/python"),
    ("`--data=/srv/tpch/sf1`", "/srv/tpch/sf1"),
    ("relative: build/tpch/sf1 and `bench/queries/q01.sql`", None),
    ("system folders: /usr/bin/python3, `\"/tmp\"`, /tmp/x/y, /proc/self/status", None),
    ("URLs and ratios: https://github.com/apache/parquet-testing, 1/2/4/8 workers, 0.57 / 0.59, +/-", None),
])
def test_what_the_check_flags(tmp_path, line, flagged):
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "notes.md").write_text("# notes\n\n" + line + "\n")
    (tmp_path / "other.txt").write_text("/work/main/build is fine outside Markdown\n")
    found = checker().findings(tmp_path)
    assert found == ([f"docs/notes.md:3: {flagged}"] if flagged else [])
