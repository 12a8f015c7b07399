"""The spill benchmark's queries on the peer engine (duckdb from the Python
package index) under a memory limit, one thread, spilling to a temporary
folder, beside the same query without a limit.

Usage: build/venv/bin/python bench/spill/peer_spill.py DATADIR REPS NAME=LIMIT_MB...
(one NAME=LIMIT_MB per query to run; bench_spill prints the limits).
Exits 1 when a query fails.
"""
import os
import sys
import tempfile
import time

import duckdb

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from answers import peer_table  # noqa: E402


def queries(data):
    lineitem = f"read_parquet('{data}/lineitem.parquet')"
    orders = f"read_parquet('{data}/orders.parquet')"
    customer = f"read_parquet('{data}/customer.parquet')"
    return {
        "order_by": f"""SELECT l_orderkey, l_linenumber, l_extendedprice, l_comment FROM {lineitem}
            ORDER BY l_comment, l_extendedprice DESC, l_orderkey, l_linenumber LIMIT 10""",
        "group_by": f"""SELECT l_orderkey, SUM(l_quantity) AS q, COUNT(*) AS n FROM {lineitem}
            GROUP BY l_orderkey HAVING SUM(l_quantity) > 350""",
        "q18": f"""SELECT c.c_name, c.c_custkey, o.o_orderkey, o.o_orderdate, o.o_totalprice,
                   SUM(l.l_quantity) AS total_qty
            FROM {customer} c JOIN {orders} o ON c.c_custkey = o.o_custkey
            JOIN {lineitem} l ON o.o_orderkey = l.l_orderkey
            WHERE o.o_orderkey IN (SELECT l_orderkey FROM {lineitem} GROUP BY l_orderkey
                                   HAVING SUM(l_quantity) > 300)
            GROUP BY c.c_name, c.c_custkey, o.o_orderkey, o.o_orderdate, o.o_totalprice
            ORDER BY o_totalprice DESC, o_orderdate, o_orderkey LIMIT 100""",
        "join": f"""SELECT o.o_orderpriority, COUNT(*) AS n, SUM(l.l_extendedprice) AS s
            FROM {lineitem} l JOIN {orders} o ON l.l_orderkey = o.o_orderkey
            GROUP BY o.o_orderpriority""",
        "order_limit": f"""SELECT l_orderkey, l_linenumber, l_shipdate, l_extendedprice FROM {lineitem}
            ORDER BY l_extendedprice DESC, l_orderkey, l_linenumber LIMIT 3000""",
    }


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    data, reps = sys.argv[1], int(sys.argv[2])
    limit_of = dict(a.split("=", 1) for a in sys.argv[3:])
    status = 0
    with tempfile.TemporaryDirectory(prefix="peer-spill-") as temp:
        for name, sql in queries(data).items():
            mb = limit_of.get(name)
            if not mb:
                continue
            for limit in (None, mb):
                con = duckdb.connect()
                con.execute("SET threads = 1")
                con.execute(f"SET temp_directory = '{temp}'")
                if limit:
                    con.execute(f"SET memory_limit = '{limit}MB'")
                times, rows = [], 0
                try:
                    for _ in range(reps):
                        t0 = time.perf_counter()
                        rows = peer_table(con, sql).num_rows
                        times.append((time.perf_counter() - t0) * 1000)
                except Exception as e:  # noqa: BLE001 - report, go on, fail at the end
                    print(f"{name}\tpeer\terror={e}", flush=True)
                    status = 1
                    continue
                finally:
                    con.close()
                times.sort()
                label = f"{limit}MB" if limit else "default"
                print(f"{name}\tpeer\tmemory_limit={label}\trows={rows}\tmin_ms={times[0]:.1f}", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
