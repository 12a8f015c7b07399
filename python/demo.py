"""A short tour of quorlix from Python: open a connection, run statements,
read the answers with pyarrow.

Run with `make demo`, or with any Python where `pip install .` and `pip
install pyarrow` were run: `python python/demo.py`. A query answers with an
Arrow IPC stream, which pyarrow reads into a table; the demo prints its rows.
Other statements print their count, failures their error class and message.
"""

import decimal
import os
import sys
import tempfile

# Run as a script, this file's folder (the package's source, without a built
# module unless `make release` put one there) comes first on sys.path and
# would shadow the installed package.
if sys.path and os.path.abspath(sys.path[0] or os.curdir) == os.path.dirname(os.path.abspath(__file__)):
    del sys.path[0]

import quorlix  # noqa: E402

try:
    import pyarrow as pa  # noqa: E402
except ImportError:  # the demo still runs, showing stream sizes instead of rows
    pa = None

STATEMENTS = [
    "CREATE TABLE trips (id INTEGER PRIMARY KEY, city TEXT NOT NULL, fare DECIMAL(10,2), day DATE)",
    "INSERT INTO trips VALUES (1, 'Lyon', 12.50, DATE '2024-03-01'), (2, 'Oslo', 31.00, DATE '2024-03-02'), "
    "(3, 'Lyon', 8.25, DATE '2024-03-02'), (4, 'Porto', NULL, DATE '2024-03-03')",
    "UPDATE trips SET fare = fare + 1 WHERE city = 'Lyon'",
    "REPLACE INTO trips VALUES (2, 'Bergen', 40.00, DATE '2024-03-04')",
    "SELECT id, city, fare, day FROM trips ORDER BY id",
    "SELECT city, COUNT(*) AS trips, SUM(fare) AS total, AVG(fare) AS average FROM trips GROUP BY city ORDER BY city",
    "SELECT fare FROM trips WHERE city = 42",
    "DROP TABLE trips",
]


def cell(value):
    if value is None:
        return "NULL"
    if isinstance(value, decimal.Decimal):
        return format(value, "f")
    if isinstance(value, float):
        return f"{value:.6g}"
    return str(value)


def format_rows(table):
    """The table as aligned text: a header of column names and types, then
    one line per row (numbers right-aligned)."""
    columns = [[cell(v) for v in column.to_pylist()] for column in table.columns]
    headers = [f"{field.name} ({field.type})" for field in table.schema]
    numeric = [pa.types.is_integer(f.type) or pa.types.is_floating(f.type) or pa.types.is_decimal(f.type)
               for f in table.schema]
    widths = [max([len(h)] + [len(v) for v in col]) for h, col in zip(headers, columns)]
    lines = [" | ".join(h.ljust(w) for h, w in zip(headers, widths)),
             "-+-".join("-" * w for w in widths)]
    for r in range(table.num_rows):
        lines.append(" | ".join(col[r].rjust(w) if num else col[r].ljust(w)
                                for col, w, num in zip(columns, widths, numeric)).rstrip())
    return "\n".join(lines)


def main() -> None:
    if pa is None:
        print("pyarrow is not installed (pip install pyarrow): results are shown as stream sizes only\n")
    with tempfile.TemporaryDirectory() as directory:
        conn = quorlix.NativeConnection(directory, 2, 256 << 20, 32 << 20, 64 << 20, False)
        for sql in STATEMENTS:
            print(sql)
            try:
                stream, count = conn.execute(sql)
            except quorlix.QuorlError as e:
                print(f"  -> {type(e).__name__}: {e.native_message}\n")
                continue
            if stream is None:
                print(f"  -> count {count}\n")
            elif pa is None:
                print(f"  -> {count} rows, {len(stream)} bytes of Arrow IPC\n")
            else:
                table = pa.ipc.open_stream(stream).read_all()
                print(format_rows(table))
                print(f"({count} rows)\n")
        conn.close()
    print("quorlix: demo finished")


if __name__ == "__main__":
    main()
