"""Threads: one connection shared by Python threads, connections in parallel,
and the interpreter lock released while the engine works."""

import threading
import time

import quorlix


def test_two_threads_share_one_connection(db):
    d = db()
    d.count("CREATE TABLE t(id INTEGER PRIMARY KEY, who TEXT)")
    errors = []

    def worker(who, start):
        try:
            for i in range(start, start + 200, 4):
                values = ", ".join(f"({i + k}, '{who}')" for k in range(4))
                assert d.count(f"INSERT INTO t VALUES {values}") == 4
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(w, s)) for w, s in (("a", 0), ("b", 1000))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    rows = d.rows()
    assert len(rows) == 400
    assert sorted(int(r[0]) for r in rows) == list(range(200)) + list(range(1000, 1200))
    # Each statement's four rows stay together: one statement at a time.
    for n in range(0, 400, 4):
        assert len({r[1] for r in rows[n:n + 4]}) == 1


def test_connections_run_in_parallel(db):
    dbs = [db() for _ in range(4)]
    errors = []

    def worker(d, n):
        try:
            d.count("CREATE TABLE t(a INTEGER UNIQUE)")
            for i in range(50):
                d.count(f"INSERT INTO t VALUES ({n * 1000 + i})")
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(d, n)) for n, d in enumerate(dbs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for n, d in enumerate(dbs):
        assert [int(r[0]) for r in d.rows()] == [n * 1000 + i for i in range(50)]
    assert len({d.dir for d in dbs}) == 4


def test_interpreter_lock_is_released_during_a_statement(db):
    d = db()
    d.count("CREATE TABLE t(a INTEGER PRIMARY KEY)")
    values = ", ".join(f"({i})" for i in range(100_000))
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    time.sleep(0.05)
    start_count = counter[0]
    started = time.perf_counter()
    assert d.count(f"INSERT INTO t VALUES {values}") == 100_000
    elapsed = time.perf_counter() - started
    during = counter[0] - start_count
    stop.set()
    spinner.join()
    # With the lock held for the whole call the spinner could only run in the
    # few switch intervals around it; released, it spins throughout.
    assert elapsed > 0.01
    assert during > 1000, (during, elapsed)
