"""quorlix: an embedded analytical SQL engine.

The native module ``quorlix._native`` does the work; this package only holds
it. ``NativeConnection(directory, workers, memory_bytes, catalog_bytes,
max_result_bytes, allow_local_files).execute(sql)`` returns ``(arrow_ipc_bytes
or None, count)``.
"""

from ._native import (  # noqa: F401
    ConnectionClosedError,
    InternalError,
    NativeConnection,
    QuorlError,
    ResourceError,
    SQLError,
    UnsupportedError,
)
