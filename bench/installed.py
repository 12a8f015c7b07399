"""The quorlix module the Python benchmarks time: by default only the one
installed in the running interpreter's own environment (what `make install`,
i.e. `pip install .`, puts into build/venv), compiled as users get it. The
copy `make release` leaves in python/quorlix/ links an engine whose objects
carry the test hooks, and the test copy under build/*/test-module carries
more; a figure taken with either is not the one users see, so such a copy
is timed only when asked for (for comparing two builds)."""
import os
import sys


def native(any_module=False):
    """Imports quorlix._native and returns it with the file it came from;
    exits with a message when it cannot be imported or, unless any_module,
    comes from outside sys.prefix."""
    try:
        from quorlix import _native
    except ImportError as e:
        sys.exit(f"cannot import quorlix ({e}): run `make install` and use build/venv/bin/python -P")
    path = os.path.realpath(_native.__file__)
    prefix = os.path.realpath(sys.prefix)
    if not any_module and os.path.commonpath([path, prefix]) != prefix:
        sys.exit(f"quorlix._native comes from {path}, outside this interpreter's environment ({prefix}).\n"
                 "The benchmarks time the module `make install` builds: run it, use build/venv/bin/python -P "
                 "and leave python/ off PYTHONPATH; or pass --any-module to time this copy.")
    return _native, path
