"""Runs generated queries on quorlix (at 1 and at 4 workers) and on the peer
engine, compares the answers and shrinks every departure to a small
reproduction.

Outcomes of one query:
- agreed: both engines give the same rows (as bags; in order where the
  ORDER BY covers every output column; REAL values within a relative
  tolerance), or both refuse it;
- refused: quorlix refuses the form with an "unsupported: " message of its
  dialect while the peer answers; tallied by the message's kind;
- peer refused: the peer fails while quorlix answers (no reference answer);
  tallied by kind;
- departure: quorlix fails with any other error where the peer answers, its
  rows differ from the peer's, or its 1- and 4-worker runs differ.
"""

import collections
import datetime
import decimal
import math
import os
import random
import re
import shutil
import tempfile
import time

import worlds as tbl
from sqlgen import Gen, TableRef

MIB = 1 << 20
WORKERS = (1, 4)
QUERIES_PER_WORLD = 40
# Answers are compared as Python rows; a query whose answer is larger than
# this (the generator keeps its inputs' products small) is not compared.
MAX_ROWS = 200_000

# Shapes of known faults being mended; the generator keeps away from them
# while they are listed here. Remove a name when its fix has landed.
KNOWN_FAULTS = frozenset()


class Outcome:
    __slots__ = ("kind", "rows", "cls", "message")

    def __init__(self, kind, rows=None, cls=None, message=None):
        self.kind, self.rows, self.cls, self.message = kind, rows, cls, message

    def __repr__(self):
        if self.kind == "rows":
            shown = self.rows[:20]
            more = f" ... ({len(self.rows)} rows)" if len(self.rows) > 20 else ""
            return "rows " + repr(shown) + more
        return f"{self.cls}: {self.message}"


def arrow_rows(table):
    cols = [table.column(i).to_pylist() for i in range(table.num_columns)]
    return [tuple(c[i] for c in cols) for i in range(table.num_rows)]


class Engines:
    """Quorlix connections (one per worker count) and a peer connection over
    one world of tables, in a temporary folder of their own."""

    def __init__(self, world, workers=WORKERS):
        import duckdb
        import quorlix
        self.quorlix = quorlix
        self.dir = tempfile.mkdtemp(prefix="qx-diff-")
        self.world = world
        tbl.write_files(world, self.dir)
        self.paths = {t.name: tbl.parquet_path(self.dir, t) for t in world if t.parquet is not None}
        self.conns = {}
        for w in workers:
            root = os.path.join(self.dir, f"w{w}")
            os.mkdir(root)
            conn = quorlix.NativeConnection(root, w, 256 * MIB, 32 * MIB, 16 * MIB, True)
            tbl.load_quorlix(conn, world, self.dir)
            self.conns[w] = conn
        self.peer = duckdb.connect()
        self.peer.execute("SET threads TO 1")
        self.peer.execute("SET memory_limit = '1GB'")
        tbl.load_peer(self.peer, world)

    def close(self):
        for c in self.conns.values():
            try:
                c.close()
            except Exception:
                pass
        self.peer.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def ctx(self, engine):
        return {"engine": engine, "paths": self.paths}

    def run_quorlix(self, workers, sql):
        import pyarrow as pa
        try:
            stream, _ = self.conns[workers].execute(sql)
        except self.quorlix.QuorlError as e:
            return Outcome("error", cls=type(e).__name__, message=e.native_message)
        return Outcome("rows", rows=arrow_rows(pa.ipc.open_stream(stream).read_all()))

    def run_peer(self, sql):
        try:
            table = self.peer.sql(sql).to_arrow_table()
        except Exception as e:  # the peer's errors are of many classes
            return Outcome("error", cls=type(e).__name__, message=str(e).split("\n")[0])
        if table.num_rows > MAX_ROWS:
            return Outcome("error", cls="TooLarge", message=f"peer answer over {MAX_ROWS} rows")
        return Outcome("rows", rows=arrow_rows(table))

    def run(self, node, info):
        q_sql = node.render(self.ctx("q"))
        d_sql = node.render(self.ctx("d"))
        ours = {w: self.run_quorlix(w, q_sql) for w in self.conns}
        peer = self.run_peer(d_sql)
        return judge(ours, peer, info), ours, peer


# ---- comparing answers -------------------------------------------------------

def norm(v):
    """A sortable, comparable form of one value."""
    if v is None:
        return (0, 0)
    if isinstance(v, bool):
        return (1, v)
    if isinstance(v, (int, decimal.Decimal)):
        return (2, decimal.Decimal(v))
    if isinstance(v, float):
        return (2, v)
    if isinstance(v, str):
        return (3, v)
    if isinstance(v, datetime.date):
        return (4, v)
    return (5, repr(v))


def sort_key(row):
    """Keys in both engines' order: numbers by value (-0.0 as 0.0), every
    NaN one value above them all."""
    out = []
    for v in row:
        tag, x = norm(v)
        if tag == 2:
            x = float(x)
            if x != x:
                out.append((tag, 1, 0.0))
                continue
            if x == 0:
                x = 0.0
            out.append((tag, 0, x))
            continue
        out.append((tag, 0, x))
    return out


def same_value(a, b):
    ta, xa = norm(a)
    tb, xb = norm(b)
    if ta != tb:
        return False
    if ta == 2 and (isinstance(xa, float) or isinstance(xb, float)):
        fa, fb = float(xa), float(xb)
        if math.isnan(fa) or math.isnan(fb):
            return math.isnan(fa) and math.isnan(fb)
        return fa == fb or math.isclose(fa, fb, rel_tol=1e-9, abs_tol=1e-12)
    return xa == xb


def same_row(a, b):
    return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))


def same_rows(a, b, ordered):
    if len(a) != len(b):
        return False
    if ordered:
        return all(same_row(x, y) for x, y in zip(a, b))
    sa, sb = sorted(a, key=sort_key), sorted(b, key=sort_key)
    if all(same_row(x, y) for x, y in zip(sa, sb)):
        return True
    # Near-equal REAL values may sort apart: match row by row instead.
    left = list(sb)
    for x in sa:
        for i, y in enumerate(left):
            if same_row(x, y):
                del left[i]
                break
        else:
            return False
    return True


def order_cmp(a, b, desc, nulls_first):
    """-1, 0 or 1: how a sorts against b under one ORDER BY key (NULLs last
    unless NULLS FIRST, in either direction)."""
    if a is None or b is None:
        if a is None and b is None:
            return 0
        return (1 if a is None else -1) * (-1 if nulls_first else 1)
    ka, kb = sort_key((a,))[0], sort_key((b,))[0]
    c = (ka > kb) - (ka < kb)
    return -c if desc else c


def follows(rows, order):
    """Whether rows are sorted by the ORDER BY keys [(index, desc,
    nulls_first)]."""
    for x, y in zip(rows, rows[1:]):
        for i, desc, nulls_first in order:
            c = order_cmp(x[i], y[i], desc, nulls_first)
            if c < 0:
                break
            if c > 0:
                return False
    return True


def message_kind(message):
    """The kind of a message: its text up to the first quoted, numbered or
    bracketed detail."""
    for prefix in ("unsupported: expression", "unsupported: CAST", "unsupported: scalar function",
                   "unsupported: table factor"):
        if message.startswith(prefix):
            return prefix
    m = re.split(r"[\"'(\[0-9:]", message.replace("unsupported: ", "unsupported- ", 1), maxsplit=1)[0]
    return m.replace("unsupported- ", "unsupported: ").strip()[:70]


def judge(ours, peer, info):
    """(verdict, kind): verdict is agreed, refused, peer_refused or departure."""
    first = ours[min(ours)]
    for w, o in ours.items():
        if o.kind != first.kind:
            return "departure", "workers differ"
        if o.kind == "error" and (o.cls, o.message) != (first.cls, first.message):
            return "departure", "workers differ"
        if o.kind == "rows" and not same_rows(o.rows, first.rows, info["total_order"]):
            return "departure", "workers differ"
    if first.kind == "rows" and info.get("order"):
        for o in ours.values():
            if not follows(o.rows, info["order"]):
                return "departure", "rows out of ORDER BY order"
    if first.kind == "error":
        if peer.kind == "error":
            return "agreed", "both refuse: " + message_kind(first.message)
        if first.cls == "UnsupportedError" and first.message.startswith("unsupported: "):
            return "refused", message_kind(first.message)
        if first.cls == "ResourceError":
            # A budget refusal is no wrong answer; its kind shows in the
            # figures.
            return "refused", message_kind(first.message)
        if first.message in info.get("expected", ()):
            return "refused", message_kind(first.message)
        return "departure", f"{first.cls}: {message_kind(first.message)}"
    if peer.kind == "error":
        if "ambiguous" in peer.message.lower():
            # A name two columns share must not be answered.
            return "departure", "ambiguous name answered"
        return "peer_refused", message_kind(peer.message)
    if not same_rows(first.rows, peer.rows, info["total_order"]):
        return "departure", "rows differ"
    return "agreed", "rows"


# ---- shrinking -----------------------------------------------------------------

def shrink_query(engines, node, info, kind, budget=400):
    """Swaps simpler forms into the query while the departure of `kind`
    persists. Returns the number of runs spent."""
    runs = 0
    changed = True
    while changed and runs < budget:
        changed = False
        for x in list(node.walk()):
            for a in list(x.alts):
                if runs >= budget:
                    return runs
                saved = (x.parts, x.alts)
                x.parts, x.alts = a.parts, a.alts
                runs += 1
                (verdict, k), _, _ = engines.run(node, info)
                if verdict == "departure" and k == kind:
                    changed = True
                    break
                x.parts, x.alts = saved
            if changed:
                break
    return runs


def referenced_tables(node):
    names = set()
    for x in node.walk():
        for p in x.parts:
            if isinstance(p, TableRef):
                names.add(p.table.name)
    return names


def shrink_rows(world, node, info, kind, budget=300):
    """Drops tables the query does not name and then rows, while the
    departure persists. Returns the smaller world."""
    names = referenced_tables(node)
    world = [t.copy() for t in world if t.name in names]
    runs = 0

    def still(candidate):
        nonlocal runs
        runs += 1
        e = Engines(candidate)
        try:
            (verdict, k), _, _ = e.run(node, info)
        finally:
            e.close()
        return verdict == "departure" and k == kind

    for i in range(len(world)):
        chunk = max(1, len(world[i].rows) // 2)
        while chunk >= 1 and runs < budget:
            rows = world[i].rows
            removed = False
            start = 0
            while start < len(rows) and runs < budget:
                trial = [t.copy() for t in world]
                trial[i].rows = rows[:start] + rows[start + chunk:]
                if still(trial):
                    world = trial
                    rows = trial[i].rows
                    removed = True
                else:
                    start += chunk
            if not removed:
                chunk //= 2
    _rebind(node, world)
    return world


def _rebind(node, world):
    by_name = {t.name: t for t in world}
    for x in node.walk():
        for p in x.parts:
            if isinstance(p, TableRef) and p.table.name in by_name:
                p.table = by_name[p.table.name]


def reproduction(world, node, info, kind):
    """Shrinks a departure and returns its text: tables, both queries, both
    answers."""
    e = Engines(world)
    try:
        shrink_query(e, node, info, kind)
    finally:
        e.close()
    small = shrink_rows(world, node, info, kind)
    e = Engines(small)
    try:
        verdict, ours, peer = e.run(node, info)
        plain = {"engine": "q", "paths": {t.name: f"{t.name}.parquet" for t in small}}
        peer_ctx = {"engine": "d", "paths": plain["paths"]}
        lines = [f"departure: {kind}", "tables:"]
        lines += ["  " + line for t in small for line in tbl.describe(t).splitlines()]
        lines.append("quorlix: " + node.render(plain))
        lines.append("peer:    " + node.render(peer_ctx))
        for w, o in ours.items():
            lines.append(f"ours ({w} worker{'s' if w > 1 else ''}): {o!r}")
        lines.append(f"peer: {peer!r}")
        return "\n".join(lines)
    finally:
        e.close()


# ---- a run -----------------------------------------------------------------------

class Tally:
    def __init__(self):
        self.queries = 0
        self.agreed = 0
        self.agreed_refusals = collections.Counter()
        self.refused = collections.Counter()
        self.peer_refused = collections.Counter()
        self.departures = []   # (where, kind, reproduction)
        self.examples = {}     # kind -> the first query that showed it
        self.seconds = 0.0
        self.empty = 0         # agreed answers without rows

    def example_text(self):
        return "\n".join(f"{k}:\n    {q}" for k, q in sorted(self.examples.items()))

    def summary(self):
        lines = [f"queries: {self.queries} in {self.seconds:.1f} s",
                 f"agreed: {self.agreed} (with rows: {self.agreed - self.empty - sum(self.agreed_refusals.values())}, "
                 f"no rows: {self.empty}, both refused: {sum(self.agreed_refusals.values())})",
                 f"refused by quorlix: {sum(self.refused.values())}"]
        lines += [f"  {n:6d}  {k}" for k, n in self.refused.most_common()]
        lines.append(f"refused by the peer: {sum(self.peer_refused.values())}")
        lines += [f"  {n:6d}  {k}" for k, n in self.peer_refused.most_common()]
        lines.append(f"both refused: {sum(self.agreed_refusals.values())}")
        lines += [f"  {n:6d}  {k}" for k, n in self.agreed_refusals.most_common(15)]
        lines.append(f"departures: {len(self.departures)}")
        return "\n".join(lines)


def run(seed, queries, steer=KNOWN_FAULTS, first_world=0, shrink=True, on_departure=None,
        per_world=QUERIES_PER_WORLD, max_departures=20):
    """Runs `queries` generated queries from `seed`, 40 to a world of tables.
    Query j of world w is the same for the same seed whatever else runs."""
    tally = Tally()
    start = time.monotonic()
    w = first_world
    while tally.queries < queries:
        world = tbl.make_world(tbl.rng_for(seed, w), steer)
        e = Engines(world)
        try:
            for j in range(min(per_world, queries - tally.queries)):
                rng = random.Random(f"{seed}:{w}:{j}")
                node, info = Gen(rng, world, steer).query()
                (verdict, kind), ours, peer = e.run(node, info)
                tally.queries += 1
                if verdict == "agreed":
                    tally.agreed += 1
                    if kind == "rows" and not peer.rows:
                        tally.empty += 1
                    if kind != "rows":
                        tally.agreed_refusals[kind] += 1
                elif verdict == "refused":
                    tally.refused[kind] += 1
                elif verdict == "peer_refused":
                    tally.peer_refused[kind] += 1
                if verdict != "departure" and kind != "rows" and kind not in tally.examples:
                    o = ours[min(ours)]
                    tally.examples[kind] = f"{node.render(e.ctx('q'))}\n    ours: {o!r}\n    peer: {peer!r}"
                if verdict == "departure":
                    where = f"seed {seed}, world {w}, query {j}"
                    text = reproduction(world, node, info, kind) if shrink else \
                        f"departure: {kind}\n{node.render(e.ctx('q'))}\nours: {ours}\npeer: {peer!r}"
                    text = f"[{where}]\n{text}"
                    tally.departures.append((where, kind, text))
                    if on_departure:
                        on_departure(text)
                    if len(tally.departures) >= max_departures:
                        tally.seconds = time.monotonic() - start
                        return tally
        finally:
            e.close()
        w += 1
    tally.seconds = time.monotonic() - start
    return tally
