"""Shared fixtures for the Python-side suites.

`connect` opens connections in a fresh temporary directory with roomy limits
unless told otherwise; every connection made through it is closed at the end.
"""

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))
sys.path.insert(0, HERE)

import quorlix  # noqa: E402

MIB = 1 << 20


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
