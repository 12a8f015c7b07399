"""Writes the eight TPC-H-shaped tables as Parquet files.

Every value is a deterministic function of its row number (a 64-bit mixing
hash of the row number and a per-column salt), so two runs at one scale
write the same rows. The columns and their types are those of the TPC-H
schema as the bench queries read them: keys and counts INT64, money and
quantities DECIMAL(15,2), dates DATE, everything else TEXT. The value
distributions follow TPC-H closely enough that every query selects rows
(p_name is made of colour words, a lineitem's supplier is one of its part's
four partsupp suppliers, a third of the customers place no orders, some
comments hold the words the queries look for).

Usage: python bench/tpch/gen.py OUTDIR [--scale 0.1] [--codec snappy]
                                       [--row-group-rows 122880] [--writer pyarrow]
       python bench/tpch/gen.py --ensure [same options]

--writer duckdb writes the same tables with the peer engine's Parquet
writer (for tests that read files another writer made). Other programs call
`ensure(scale)` (or --ensure, which prints the folder), which writes into
build/tpch/sf<scale> once and reuses the folder while this file is
unchanged; QX_TPCH_DIR names another parent folder.
"""
import argparse
import fcntl
import hashlib
import os
import shutil
import sys
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TABLES = ["region", "nation", "supplier", "customer", "part", "orders", "lineitem", "partsupp"]

NATIONS = ["ALGERIA", "ARGENTINA", "BRAZIL", "CANADA", "EGYPT", "ETHIOPIA", "FRANCE", "GERMANY",
           "INDIA", "INDONESIA", "IRAN", "IRAQ", "JAPAN", "JORDAN", "KENYA", "MOROCCO", "MOZAMBIQUE",
           "PERU", "CHINA", "ROMANIA", "SAUDI ARABIA", "VIETNAM", "RUSSIA", "UNITED KINGDOM",
           "UNITED STATES"]
NATION_REGION = [0, 1, 1, 1, 4, 0, 3, 3, 2, 2, 4, 4, 2, 4, 0, 0, 0, 1, 2, 3, 4, 2, 3, 3, 1]
REGIONS = ["AFRICA", "AMERICA", "ASIA", "EUROPE", "MIDDLE EAST"]
SEGMENTS = ["AUTOMOBILE", "BUILDING", "FURNITURE", "MACHINERY", "HOUSEHOLD"]
TYPE1 = ["STANDARD", "SMALL", "MEDIUM", "LARGE", "ECONOMY", "PROMO"]
TYPE2 = ["ANODIZED", "BURNISHED", "PLATED", "POLISHED", "BRUSHED"]
TYPE3 = ["TIN", "NICKEL", "BRASS", "STEEL", "COPPER"]
CONTAINER1 = ["SM", "LG", "MED", "JUMBO", "WRAP"]
CONTAINER2 = ["CASE", "BOX", "BAG", "JAR", "PKG", "PACK", "CAN", "DRUM"]
PRIORITIES = ["1-URGENT", "2-HIGH", "3-MEDIUM", "4-NOT SPECIFIED", "5-LOW"]
INSTRUCTIONS = ["DELIVER IN PERSON", "COLLECT COD", "NONE", "TAKE BACK RETURN"]
MODES = ["REG AIR", "AIR", "RAIL", "SHIP", "TRUCK", "MAIL", "FOB"]
COLOURS = ["almond", "antique", "aquamarine", "azure", "beige", "bisque", "black", "blanched", "blue",
           "blush", "brown", "burlywood", "burnished", "chartreuse", "chiffon", "chocolate", "coral",
           "cornflower", "cornsilk", "cream", "cyan", "dark", "deep", "dim", "dodger", "drab",
           "firebrick", "floral", "forest", "frosted", "gainsboro", "ghost", "goldenrod", "green",
           "grey", "honeydew", "hot", "indian", "ivory", "khaki", "lace", "lavender", "lawn", "lemon",
           "light", "lime", "linen", "magenta", "maroon", "medium", "metallic", "midnight", "mint",
           "misty", "moccasin", "navajo", "navy", "olive", "orange", "orchid", "pale", "papaya",
           "peach", "peru", "pink", "plum", "powder", "puff", "purple", "red", "rose", "rosy", "royal",
           "saddle", "salmon", "sandy", "seashell", "sienna", "sky", "slate", "smoke", "snow",
           "spring", "steel", "tan", "thistle", "tomato", "turquoise", "violet", "wheat", "white",
           "yellow"]
EPOCH_1992 = 8035  # days from 1970-01-01 to 1992-01-01
CUTOFF = 9298      # 1995-06-17: lines received by then are returned or accepted, shipped after it open


def h(x, salt):
    """A pseudo-random value in [0, 2^31 - 1) for each element of `x`."""
    v = np.asarray(x, dtype=np.uint64) * np.uint64(1000003) + np.uint64(salt)
    v ^= v >> np.uint64(30)
    v *= np.uint64(0xBF58476D1CE4E5B9)
    v ^= v >> np.uint64(27)
    v *= np.uint64(0x94D049BB133111EB)
    v ^= v >> np.uint64(31)
    return (v % np.uint64(2147483647)).astype(np.int64)


def pick(words, index):
    return pa.array(words, pa.string()).take(pa.array(index))


def text(*parts):
    """Concatenates strings and integer arrays element-wise."""
    cols = [p if isinstance(p, str) else pc.cast(pa.array(p) if isinstance(p, np.ndarray) else p, pa.string())
            for p in parts]
    return pc.binary_join_element_wise(*cols, "")


def padded(values, width):
    return pc.utf8_lpad(pc.cast(pa.array(values), pa.string()), width, "0")


def money(cents):
    """DECIMAL(15,2) from integer cents."""
    cents = np.asarray(cents, dtype=np.int64)
    words = np.empty((len(cents), 2), dtype=np.int64)
    words[:, 0] = cents
    words[:, 1] = cents >> 63
    return pa.Array.from_buffers(pa.decimal128(15, 2), len(cents), [None, pa.py_buffer(words)])


def dates(days):
    return pa.array(np.asarray(days, dtype=np.int32), pa.date32())


def tables(scale):
    n = lambda x: max(1, round(x * scale))  # noqa: E731
    orders, customers, parts, suppliers = n(1500000), n(150000), n(200000), n(10000)
    clerks = n(1000)
    out = {}
    r = np.arange(5)
    out["region"] = pa.table({"r_regionkey": pa.array(r), "r_name": pa.array(REGIONS),
                              "r_comment": text("region comment ", r)})
    k = np.arange(25)
    out["nation"] = pa.table({"n_nationkey": pa.array(k), "n_name": pa.array(NATIONS),
                              "n_regionkey": pa.array(NATION_REGION, pa.int32()),
                              "n_comment": text("nation comment ", k)})
    s = np.arange(suppliers)
    s_comment = text("supplier comment ", h(s, 6) % 1000)
    s_comment = pc.if_else(pa.array(s % 97 == 0), "Customer Complaints noted", s_comment)
    out["supplier"] = pa.table({
        "s_suppkey": pa.array(s + 1), "s_name": text("Supplier#", padded(s + 1, 9)),
        "s_address": text("addr", h(s, 1)), "s_nationkey": pa.array(h(s, 2) % 25),
        "s_phone": text(padded(h(s, 3) % 90 + 10, 2), "-", h(s, 4) % 1000000),
        "s_acctbal": money(h(s, 5) % 1100000 - 100000), "s_comment": s_comment})
    c = np.arange(customers)
    out["customer"] = pa.table({
        "c_custkey": pa.array(c + 1), "c_name": text("Customer#", padded(c + 1, 9)),
        "c_address": text("addr", h(c, 11)), "c_nationkey": pa.array(h(c, 12) % 25),
        "c_phone": text(padded(h(c, 13) % 25 + 10, 2), "-", h(c, 14) % 1000000),
        "c_acctbal": money(h(c, 15) % 1100000 - 100000),
        "c_mktsegment": pick(SEGMENTS, h(c, 16) % 5),
        "c_comment": text("customer comment ", h(c, 17) % 1000)})
    p = np.arange(parts)
    key = p + 1
    name = [pick(COLOURS, h(p, 21 + 100 * w) % len(COLOURS)) for w in range(5)]
    out["part"] = pa.table({
        "p_partkey": pa.array(key),
        "p_name": pc.binary_join_element_wise(*name, " "),
        "p_mfgr": text("Manufacturer#", h(p, 22) % 5 + 1),
        "p_brand": text("Brand#", h(p, 22) % 5 + 1, h(p, 23) % 5 + 1),
        "p_type": text(pick(TYPE1, h(p, 24) % 6), " ", pick(TYPE2, h(p, 25) % 5), " ",
                       pick(TYPE3, h(p, 26) % 5)),
        "p_size": pa.array(h(p, 27) % 50 + 1),
        "p_container": text(pick(CONTAINER1, h(p, 28) % 5), " ", pick(CONTAINER2, h(p, 29) % 8)),
        "p_retailprice": money(90000 + (key // 10) % 20001 + 100 * (key % 1000)),
        "p_comment": text("part comment ", h(p, 30) % 1000)})
    # A part's four suppliers, as TPC-H spreads them over the supplier keys.
    def supplier_of(partkey, i):
        return (partkey + i * (suppliers // 4 + (partkey - 1) // suppliers)) % suppliers + 1

    ps_part = np.repeat(key, 4)
    ps_i = np.tile(np.arange(4), parts)
    ps_supp = supplier_of(ps_part, ps_i)
    ps_row = (ps_part * 4 + ps_i)
    out["partsupp"] = pa.table({
        "ps_partkey": pa.array(ps_part), "ps_suppkey": pa.array(ps_supp),
        "ps_availqty": pa.array((ps_part * 37 + ps_i * 1009) % 9999 + 1),
        "ps_supplycost": money((ps_part * 173 + ps_i * 7919) % 99901 + 100),
        "ps_comment": text("partsupp comment ", h(ps_row, 61) % 1000)})
    o = np.arange(orders)
    okey = o + 1
    odate = EPOCH_1992 + h(o, 34) % 2405
    o_comment = text("order comment ", h(o, 37) % 1000)
    o_comment = pc.if_else(pa.array(o % 53 == 0), "special requests noted", o_comment)
    lines = h(okey, 54) % 7 + 1
    l_order = np.repeat(okey, lines)
    starts = np.repeat(np.cumsum(lines) - lines, lines)
    l_number = np.arange(len(l_order)) - starts + 1
    l_odate = np.repeat(odate, lines)
    row = l_order * 8 + (l_number - 1)
    l_part = h(row, 41) % parts + 1
    l_supp = supplier_of(l_part, h(row, 42) % 4)
    quantity = h(row, 43) % 50 + 1
    price = pa.array((h(row, 44) % 10000000 + 90000))
    discount = h(row, 45) % 11
    tax = h(row, 46) % 9
    ship = l_odate + h(row, 48) % 121 + 1
    status = np.where(ship > CUTOFF, "O", "F")
    # o_orderstatus: F when every line is F, O when every line is O, P otherwise.
    f_lines = np.add.reduceat((status == "F").astype(np.int64), np.cumsum(lines) - lines)
    o_status = np.where(f_lines == lines, 1, np.where(f_lines == 0, 0, 2))
    price_np = np.asarray(price, dtype=np.int64)
    # The order's total: its lines' extended price with tax and discount.
    line_total = price_np * (100 + tax) * (100 - discount) // 10000
    o_total = np.add.reduceat(line_total, np.cumsum(lines) - lines)
    # As in TPC-H, a third of the customers (keys divisible by 3) place no
    # orders: the j-th key not divisible by 3 is j + j // 2 + 1.
    j = h(o, 31) % max(1, customers * 2 // 3)
    custkey = j + j // 2 + 1
    out["orders"] = pa.table({
        "o_orderkey": pa.array(okey), "o_custkey": pa.array(custkey),
        "o_orderstatus": pick(["O", "F", "P"], o_status), "o_totalprice": money(o_total),
        "o_orderdate": dates(odate), "o_orderpriority": pick(PRIORITIES, h(o, 35) % 5),
        "o_clerk": text("Clerk#", padded(h(o, 36) % clerks + 1, 9)),
        "o_shippriority": pa.array(np.zeros(orders, dtype=np.int64)), "o_comment": o_comment})
    receipt = ship + h(row, 50) % 30 + 1
    returnflag = np.where(receipt <= CUTOFF, np.where(h(row, 47) % 2 == 0, 1, 0), 2)
    out["lineitem"] = pa.table({
        "l_orderkey": pa.array(l_order), "l_partkey": pa.array(l_part), "l_suppkey": pa.array(l_supp),
        "l_linenumber": pa.array(l_number), "l_quantity": money(quantity * 100),
        "l_extendedprice": money(price_np), "l_discount": money(discount), "l_tax": money(tax),
        "l_returnflag": pick(["A", "R", "N"], returnflag),
        "l_linestatus": pick(["O", "F"], (ship <= CUTOFF).astype(np.int64)),
        "l_shipdate": dates(ship), "l_commitdate": dates(l_odate + h(row, 49) % 61 + 30),
        "l_receiptdate": dates(receipt),
        "l_shipinstruct": pick(INSTRUCTIONS, h(row, 51) % 4),
        "l_shipmode": pick(MODES, h(row, 52) % 7),
        "l_comment": text("lineitem comment ", h(row, 53) % 10000)})
    return out


def generate(out, scale=0.1, codec="snappy", row_group_rows=122880, writer="pyarrow", log=None):
    os.makedirs(out, exist_ok=True)
    con = None
    if writer == "duckdb":
        import duckdb
        con = duckdb.connect()
    elif writer != "pyarrow":
        raise ValueError(f"unknown writer {writer}")
    for name, table in tables(scale).items():
        path = os.path.join(out, name + ".parquet")
        if con is not None:
            con.register("generated", table)
            con.execute(f"COPY generated TO '{path}' (FORMAT parquet, COMPRESSION '{codec}', "
                        f"ROW_GROUP_SIZE {row_group_rows})")
            con.unregister("generated")
        else:
            # DECIMAL(15,2) as 64-bit integers, as most writers store a
            # DECIMAL of up to 18 digits (pyarrow's own default is
            # fixed-length byte arrays).
            pq.write_table(table, path, compression=codec, row_group_size=row_group_rows,
                           store_decimal_as_integer=True)
        if log:
            log(f"{name}: {table.num_rows} rows")
    return out


def _fingerprint():
    with open(os.path.abspath(__file__), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:16]


def ensure(scale, codec="snappy", row_group_rows=122880, writer="pyarrow", root=None):
    """The folder holding the tables at `scale`, written on first use under
    build/tpch and rewritten when this generator changes."""
    base = root or os.environ.get("QX_TPCH_DIR") or os.path.join(ROOT, "build", "tpch")
    options = (codec, row_group_rows, writer)
    tag = f"sf{scale:g}" + ("" if options == ("snappy", 122880, "pyarrow") else "-" + "-".join(map(str, options)))
    out = os.path.join(base, tag)
    stamp = os.path.join(out, "GENERATED")
    want = f"{_fingerprint()} {scale:g} {codec} {row_group_rows} {writer}\n"

    def current():
        try:
            with open(stamp) as f:
                return f.read() == want and all(os.path.isfile(os.path.join(out, t + ".parquet")) for t in TABLES)
        except OSError:
            return False

    if current():
        return out
    # One writer at a time per folder (tests run as many processes at once):
    # the others wait on the lock and then find the folder current. The files
    # are written beside it and renamed into place, so an interrupted run
    # leaves nothing that looks current.
    os.makedirs(base, exist_ok=True)
    with open(os.path.join(base, f".{tag}.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if current():
            return out
        work = f"{out}.tmp-{os.getpid()}"
        shutil.rmtree(work, ignore_errors=True)
        generate(work, scale, codec, row_group_rows, writer)
        with open(os.path.join(work, "GENERATED"), "w") as f:
            f.write(want)
        shutil.rmtree(out, ignore_errors=True)
        os.rename(work, out)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out", nargs="?")
    ap.add_argument("--ensure", action="store_true", help="write into build/tpch once; print the folder")
    ap.add_argument("--scale", type=float, default=0.1)
    ap.add_argument("--codec", default="snappy")
    ap.add_argument("--row-group-rows", type=int, default=122880)
    ap.add_argument("--writer", choices=["pyarrow", "duckdb"], default="pyarrow")
    args = ap.parse_args()
    if args.ensure == bool(args.out):
        ap.error("give either OUTDIR or --ensure")
    if args.ensure:
        print(ensure(args.scale, args.codec, args.row_group_rows, args.writer))
        return
    t0 = time.perf_counter()
    generate(args.out, args.scale, args.codec, args.row_group_rows, args.writer, log=print)
    print(f"written in {time.perf_counter() - t0:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
