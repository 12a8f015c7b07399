"""A short tour of quorlix from Python: open a connection, run statements.

Run with `make demo`. Each statement prints its count, or the row count and
size of the Arrow IPC stream it returned, or the error class and message.
"""

import tempfile

import quorlix

STATEMENTS = [
    "CREATE TABLE trips (id INTEGER PRIMARY KEY, city TEXT NOT NULL, fare DECIMAL(10,2))",
    "INSERT INTO trips VALUES (1, 'Lyon', 12.50), (2, 'Oslo', 31.00), (3, 'Lyon', 8.25)",
    "UPDATE trips SET fare = fare + 1 WHERE city = 'Lyon'",
    "REPLACE INTO trips VALUES (2, 'Bergen', 40.00)",
    "DELETE FROM trips WHERE id = 3",
    "SELECT city, fare FROM trips ORDER BY city",
    "DROP TABLE trips",
]


def main() -> None:
    with tempfile.TemporaryDirectory() as directory:
        conn = quorlix.NativeConnection(directory, 2, 256 << 20, 32 << 20, 64 << 20, False)
        for sql in STATEMENTS:
            try:
                stream, count = conn.execute(sql)
            except quorlix.QuorlError as e:
                print(f"{sql}\n  -> {type(e).__name__}: {e.native_message}")
                continue
            if stream is None:
                print(f"{sql}\n  -> count {count}")
            else:
                print(f"{sql}\n  -> {count} rows, {len(stream)} bytes of Arrow IPC")
        conn.close()
    print("quorlix: demo finished")


if __name__ == "__main__":
    main()
