"""Random queries over a world of small tables, written once for quorlix and
once for the peer engine.

A query is a tree of nodes. A node's text is made of plain strings, child
nodes, `Alt` parts (one text for quorlix, another for the peer, where the two
dialects spell the same thing differently) and table references (a catalog
name, or read_parquet of a file). Nodes may carry simpler replacements
(`alts`) that keep the query's shape valid: the shrinker swaps them in while
a departure persists.

Dialect differences the generator writes out for the peer:
- INTEGER / INTEGER truncates in quorlix; the peer's // does the same. A
  REAL % takes the remainder of its operands truncated to integers.
- CAST(x AS INTEGER) truncates a DECIMAL or REAL toward zero; the peer
  rounds, so its form truncates first. CAST(b AS TEXT) of a BOOLEAN gives
  '1' / '0'. REAL is the peer's DOUBLE (its REAL is single precision).
- SUBSTRING(s FROM a FOR b) is the peer's SUBSTRING(s, a, b).
- x IN () is FALSE in quorlix; the peer has no empty list.
- ORDER BY without NULLS FIRST / LAST places NULLs by quorlix's default;
  the peer's form says where.
- A comparison with a REAL operand follows IEEE in quorlix (NaN is
  unordered: =, <, <=, >, >= are false and <> true; NaN = NaN is false, also
  in joins and IN subqueries), where the peer orders NaN above every number
  and matches it with itself: the peer's form tests for NaN first. NULLIF
  and BETWEEN over REAL values are written as those comparisons, and an IN
  subquery's REAL values have NaN replaced by a value no operand holds.
- REAL arithmetic whose result is NaN or infinite fails in quorlix
  ("floating arithmetic overflow"); where a world's REAL columns hold such
  values, a query with REAL arithmetic may be refused so.
Divisors are wrapped in NULLIF(d, 0) so that no query divides by zero.

Identifiers are written in varied letter case (unquoted names match in any
case in both engines) and now and then quoted, as each engine stores the
name (quoted names match exactly in quorlix); aliases are declared in
either case. Subqueries now and then carry a WITH of their own.
"""

import dataclasses
import re

from worlds import is_special, stored_name

NUMERIC = ("INT", "DEC", "REAL")
BIG = 1000   # tables of this many rows or more are big
ALL_TYPES = ("INT", "DEC", "REAL", "TEXT", "DATE", "BOOL")


class Node:
    __slots__ = ("parts", "alts")

    def __init__(self, parts, alts=()):
        self.parts = parts
        self.alts = list(alts)

    def render(self, ctx):
        out = []
        for p in self.parts:
            if isinstance(p, str):
                out.append(p)
            else:
                out.append(p.render(ctx))
        return "".join(out)

    def walk(self, seen=None):
        """Every node under this one (itself first), each once."""
        if seen is None:
            seen = set()
        if id(self) in seen:
            return
        seen.add(id(self))
        yield self
        for p in self.parts:
            if isinstance(p, Node):
                yield from p.walk(seen)
            elif isinstance(p, Alt):
                yield from p.q.walk(seen)
                yield from p.d.walk(seen)


def n(*parts, alts=()):
    return Node([p for p in parts], alts)


class ColNode(Node):
    """A column reference; `spelled` = (reference, text) writes it as `text`
    (another letter case, or quoted) while its parts are the reference."""
    __slots__ = ("spelled",)

    def __init__(self, parts, alts=(), spelled=None):
        super().__init__(parts, alts)
        self.spelled = spelled

    def render(self, ctx):
        if self.spelled is not None and self.parts == [self.spelled[0]]:
            return self.spelled[1]
        return super().render(ctx)


def column(ref, typ, spelled=None):
    return ColNode([ref], [simple(typ)], spelled)


def has_column(node):
    return any(isinstance(x, ColNode) for x in node.walk())


class With(Node):
    """WITH over a query. Only the CTEs the query names (or a CTE it keeps
    names) are written: the peer does not bind a CTE nobody reads, quorlix
    plans every one, and a shrunk query may stop naming one."""
    __slots__ = ("names",)

    def __init__(self, ctes, main):
        super().__init__([node for _, node in ctes] + [main])
        self.names = [name for name, _ in ctes]

    def render(self, ctx):
        main = self.parts[-1].render(ctx)
        texts = [p.render(ctx) for p in self.parts[:-1]]
        needed = main
        kept = []
        for name, text in reversed(list(zip(self.names, texts))):
            if re.search(rf"\b{name}\b", needed):
                kept.insert(0, text)
                needed += text
        return ("WITH " + ", ".join(kept) + " " if kept else "") + main


class Alt:
    """One spelling for quorlix (q) and one for the peer (d)."""
    __slots__ = ("q", "d")

    def __init__(self, q, d):
        self.q = q if isinstance(q, Node) else n(q)
        self.d = d if isinstance(d, Node) else n(d)

    def render(self, ctx):
        return (self.q if ctx["engine"] == "q" else self.d).render(ctx)


class TableRef:
    """A table by name, or read_parquet of its file."""
    __slots__ = ("table",)

    def __init__(self, table):
        self.table = table

    def render(self, ctx):
        if self.table.parquet is None:
            return self.table.name
        return f"read_parquet('{ctx['paths'][self.table.name]}')"


def alt(q, d):
    return Alt(q, d)


@dataclasses.dataclass
class Col:
    ref: str
    typ: str
    # The column's name as quorlix stores it (a quoted reference must match
    # it exactly); the reference's last part folded to lower case if unset.
    stored: str = None


@dataclasses.dataclass
class Rel:
    alias: str
    cols: list
    node: Node
    rows: int


LITERALS = {
    "INT": ["0", "1", "2", "3", "5", "(-1)", "(-3)", "10"],
    "DEC": ["0.25", "1.50", "2.00", "(-1.00)", "3.75", "0.00", "10.10", "(-0.50)"],
    "TEXT": ["''", "'a'", "'b'", "'ab'", "'abc'", "'B'", "'zz'", "'hello'", "'x_y'", "'über'", "'é'"],
    "DATE": ["DATE '2020-01-01'", "DATE '2020-12-31'", "DATE '2021-01-01'", "DATE '2020-02-29'",
             "DATE '2021-06-15'", "DATE '1999-12-31'"],
    "BOOL": ["TRUE", "FALSE"],
}
REAL_LITERALS = ["0.5", "1.0", "2.0", "(-1.5)", "0.25", "3.0", "0.0"]
LIKE_PATTERNS = ["'_ber'", "'%本'", "'a%'", "'%b'", "'_'", "'%'", "'a_'", "'%a%'", "''", "'h%o'", "'%B%'", "'ab'", "'a%b'"]


def literal(rng, typ):
    if typ == "REAL":
        v = rng.choice(REAL_LITERALS)
        return n(alt(f"CAST({v} AS REAL)", f"CAST({v} AS DOUBLE)"))
    return n(rng.choice(LITERALS[typ]))


def typed_null(typ):
    if typ == "INT":
        return n(alt("CAST(NULL AS INTEGER)", "CAST(NULL AS BIGINT)"), alts=[simple(typ)])
    if typ == "REAL":
        return n(alt("CAST(NULL AS REAL)", "CAST(NULL AS DOUBLE)"), alts=[simple(typ)])
    sql = {"DEC": "DECIMAL(9,2)", "TEXT": "TEXT", "DATE": "DATE", "BOOL": "BOOLEAN"}[typ]
    return n(f"CAST(NULL AS {sql})", alts=[simple(typ)])


def simple(typ):
    """The simplest expression of a type: what the shrinker reduces to."""
    if typ == "REAL":
        return n(alt("CAST(1.0 AS REAL)", "CAST(1.0 AS DOUBLE)"))
    return n({"INT": "1", "DEC": "1.50", "TEXT": "'a'", "DATE": "DATE '2020-01-01'", "BOOL": "TRUE"}[typ])


def peer_isnan(x):
    """The peer's test for NaN. Through text: over a Parquet column whose
    statistics (which leave NaN out) show no NULL, the peer folds isnan(x)
    and comparisons of x to false from the statistics."""
    return n("isnan(CAST(CAST(CAST(", x, " AS DOUBLE) AS VARCHAR) AS DOUBLE))")


def comma(nodes, sep=", "):
    parts = []
    for i, x in enumerate(nodes):
        if i:
            parts.append(sep)
        parts.append(x)
    return n(*parts)


class Gen:
    """Generates one query. `steer` names known faults whose shapes the
    generator keeps away from."""

    def __init__(self, rng, tables, steer=frozenset()):
        self.r = rng
        self.tables = tables
        self.steer = steer
        self.aliases = 0
        self.row_cap = 4000
        # Refusals the dialect documents for forms this query holds.
        self.expected = set()
        self.bare_tables = set()
        # REAL columns hold NaN or infinities somewhere in the world.
        self.edges = any(is_special(v) for t in tables for r in t.rows for v in r)

    def alias(self, prefix="a"):
        self.aliases += 1
        return f"{prefix}{self.aliases}"

    def chance(self, p):
        return self.r.random() < p

    # ---- expressions -------------------------------------------------------

    def cols_of(self, scope, typ):
        return [c for c in scope if c.typ == typ]

    def leaf(self, typ, env):
        cols = self.cols_of(env.scope, typ)
        if env.outer and self.chance(0.15):
            ocols = self.cols_of(env.outer, typ)
            if ocols:
                return self.colref(self.r.choice(ocols), env)
        if cols and self.chance(0.8):
            return self.colref(self.r.choice(cols), env)
        x = literal(self.r, typ)
        return x

    def colref(self, col, env):
        """A column reference, qualified or, now and then, by its bare name
        when no other visible column has that name (inner columns hide outer
        ones of the same name in both engines). Rarely a bare name that two
        inner columns share: both engines must refuse it."""
        bare = col.ref.rsplit(".", 1)[-1]
        # Outputs are named c1, c2, ...: the peer reads such a bare name in
        # GROUP BY or HAVING as the output, so derived columns stay qualified.
        if self.chance(0.2) and not re.fullmatch(r"c\d+", bare):
            # Names are compared in any case: two Parquet columns named b0 and
            # B0 make a bare "b0" exact in quorlix but ambiguous in the peer.
            inner = [c for c in env.scope if c.ref.rsplit(".", 1)[-1].lower() == bare.lower()]
            outer = [c for c in env.outer if c.ref.rsplit(".", 1)[-1].lower() == bare.lower()]
            if col in env.scope and len(inner) == 1 or col in env.outer and not inner and len(outer) == 1:
                return ColNode([bare], [simple(col.typ)], self.spelling(bare, col))
            if col in env.scope and len(inner) > 1 and self.chance(0.02):
                # Unquoted: a quoted name may pick one of names that differ
                # in case alone in quorlix.
                return ColNode([bare], [simple(col.typ)], self.spelling(bare, col, quoted=False))
        return column(col.ref, col.typ, self.spelling(col.ref, col))

    def spelling(self, ref, col, quoted=True):
        """Now and then another way to write a column reference: in capitals,
        with its first letters capitalised, or quoted as quorlix stores each
        name (aliases and table names folded, the column as `col.stored`)."""
        x = self.r.random()
        if x < 0.75:
            return None
        parts = ref.split(".")
        if x < 0.85:
            text = ".".join(p.upper() for p in parts)
        elif x < 0.92 or not quoted:
            text = ".".join(p[:1].upper() + p[1:].lower() for p in parts)
        else:
            stored = col.stored or parts[-1].lower()
            text = ".".join([f'"{p.lower()}"' for p in parts[:-1]] + [f'"{stored}"'])
        return (ref, text)

    def declare(self, name):
        """An alias or CTE name as declared: as generated, in capitals, or
        quoted in lower case (the case quorlix folds an unquoted one to)."""
        x = self.r.random()
        if x < 0.8:
            return name
        if x < 0.92:
            return name.upper()
        return f'"{name}"'

    def compare(self, a, op, b, ta, tb, alts=()):
        """a op b; with a REAL operand the peer's form tests for NaN first
        (quorlix: NaN is unordered, so only <> holds; NULL stays NULL)."""
        ours = n("(", a, f" {op} ", b, ")")
        if "REAL" not in (ta, tb):
            ours.alts = list(alts)
            return ours
        holds = "TRUE" if op in ("<>", "!=") else "FALSE"
        peer = n("(CASE WHEN ", peer_isnan(a), " OR ", peer_isnan(b), " THEN (CASE WHEN (",
                 a, ") IS NULL OR (", b, f") IS NULL THEN NULL ELSE {holds} END) ELSE (", a, f" {op} ", b, ") END)")
        return n(alt(ours, peer), alts=alts)

    def real_arithmetic(self):
        """Notes REAL arithmetic: over a world whose REAL values reach NaN
        or infinity quorlix may refuse it."""
        if self.edges:
            self.expected.add("floating arithmetic overflow")

    def expr(self, typ, env, depth):
        """A row-level expression of type `typ` over env.scope."""
        if depth <= 0 or self.chance(0.35):
            return self.leaf(typ, env)
        r = self.r
        forms = [("case", 2), ("coalesce", 2), ("nullif", 1)]
        if typ == "INT":
            forms += [("arith", 5), ("div", 2), ("mod", 1), ("neg", 1), ("abs", 1), ("cast", 2), ("length", 1),
                      ("year", 1), ("position", 1)]
        elif typ == "DEC":
            forms += [("arith", 5), ("neg", 1), ("abs", 1)]
        elif typ == "REAL":
            forms += [("arith", 4), ("div", 3), ("cast", 2), ("neg", 1), ("abs", 1), ("mod", 1)]
        elif typ == "TEXT":
            forms += [("cast", 2), ("substring", 2)]
        elif typ == "BOOL":
            forms = [("cmp", 6), ("and", 2), ("or", 3), ("not", 1), ("isnull", 2), ("between", 2), ("inlist", 2),
                     ("like", 2), ("case", 1), ("coalesce", 1)]
            if env.subqueries > 0:
                forms += [("exists", 2), ("insub", 2)]
        if env.subqueries > 0 and typ in ("INT", "DEC", "REAL", "TEXT", "DATE"):
            forms.append(("scalar", 1))
        if env.conditional:
            forms = [(f, w) for f, w in forms if f not in ("exists", "scalar")] + \
                [(f, 0.1) for f, w in forms if f in ("exists", "scalar")]
        form = weighted(r, forms)
        d = depth - 1
        fallback = [simple(typ)]
        if form in ("case", "coalesce") and not env.conditional:
            env = dataclasses.replace(env, conditional=True)
        if form == "case":
            arms = []
            for _ in range(r.randint(1, 3)):
                arms.append(n(" WHEN ", self.expr("BOOL", env, d), " THEN ", self.case_value(typ, env, d)))
            els = [n(" ELSE ", self.expr(typ, env, d), alts=[n("")])] if self.chance(0.7) else []
            if self.chance(0.25) and typ != "BOOL":
                # The simple form: CASE x WHEN v THEN ...
                otyp = r.choice(["INT", "TEXT"])
                arms = [n(" WHEN ", literal(r, otyp), " THEN ", self.case_value(typ, env, d))
                        for _ in range(r.randint(1, 3))]
                return n("CASE ", self.expr(otyp, env, d), *arms, *els, " END", alts=fallback)
            return n("CASE", *arms, *els, " END", alts=fallback + [arms[0].parts[3]])
        if form == "coalesce":
            args = [self.maybe_null(typ, env, d) for _ in range(r.randint(2, 3))]
            if all(a.parts == ["NULL"] for a in args):
                args[-1] = self.expr(typ, env, d)
            return n("COALESCE(", comma(args), ")", alts=fallback)
        if form == "nullif":
            a = self.expr(typ, env, d)
            btyp = typ if typ not in NUMERIC else r.choice(["INT", "DEC"] if typ != "REAL" else NUMERIC)
            b = self.expr(btyp, env, d)
            if typ == "REAL":
                # NULLIF(x, y) is x unless x = y: NaN = NaN is false in quorlix.
                return n(alt(n("NULLIF(", a, ", ", b, ")"),
                             n("(CASE WHEN ", self.compare(a, "=", b, typ, btyp), " THEN NULL ELSE ", a, " END)")),
                         alts=fallback + [a])
            return n("NULLIF(", a, ", ", b, ")", alts=fallback + [a])
        if form == "arith":
            op = r.choice(["+", "-", "*"])
            if typ == "INT":
                a, b = self.expr("INT", env, d), self.expr("INT", env, d)
            elif typ == "DEC":
                if op == "*":
                    # One exact factor stays INTEGER so that scales stay small.
                    a, b = self.expr("DEC", env, d), self.expr("INT", env, 0)
                else:
                    a, b = self.expr("DEC", env, d), self.expr(r.choice(["INT", "DEC"]), env, d)
            else:
                a, b = self.expr("REAL", env, d), self.expr(r.choice(NUMERIC), env, d)
                self.real_arithmetic()
            if self.chance(0.5):
                a, b = b, a
            return n("(", a, f" {op} ", b, ")", alts=fallback)
        if form == "div":
            if typ == "INT":
                a, b = self.expr("INT", env, d), self.expr("INT", env, d)
                return n("(", alt(n(a, " / "), n(a, " // ")), "NULLIF(", b, ", 0))", alts=fallback)
            ta, tb = r.choice([("INT", "REAL"), ("REAL", "INT"), ("REAL", "REAL"), ("DEC", "DEC"), ("DEC", "INT"),
                               ("INT", "DEC"), ("DEC", "REAL")])
            a, b = self.expr(ta, env, d), self.expr(tb, env, d)
            if "REAL" in (ta, tb):
                self.real_arithmetic()
            return n("(", a, " / NULLIF(", b, ", 0))", alts=fallback)
        if form == "mod":
            if typ == "INT":
                a, b = self.expr("INT", env, d), self.expr("INT", env, d)
                return n("(", a, " % NULLIF(", b, ", 0))", alts=fallback)
            # A REAL remainder is the remainder of the operands truncated to
            # integers, as a REAL.
            a, b = self.expr("REAL", env, d), self.expr(r.choice(["INT", "REAL"]), env, d)
            self.real_arithmetic()
            if self.chance(0.5):
                a, b = b, a
            return n(alt(n("(", a, " % NULLIF(", b, ", 0))"),
                         n("CAST((CAST(TRUNC(", a, ") AS BIGINT) % NULLIF(CAST(TRUNC(", b, ") AS BIGINT), 0)) AS DOUBLE)")),
                     alts=fallback)
        if form == "neg":
            a = self.expr(typ, env, d)
            if typ == "DEC" and not isinstance(a, ColNode):
                # The dialect reads a negated DECIMAL zero literal (also one
                # folded from a constant expression) as the REAL -0.0; other
                # DECIMAL expressions are negated by subtraction.
                return n("(0.00 - ", a, ")", alts=fallback + [a])
            return n("(-", a, ")", alts=fallback + [a])
        if form == "abs":
            a = self.expr(typ, env, d)
            return n("ABS(", a, ")", alts=fallback + [a])
        if form == "cast":
            if typ == "INT":
                src = r.choice(["DEC", "REAL", "BOOL", "INT"])
                a = self.expr(src, env, d)
                if src in ("DEC", "REAL"):
                    return n(alt(n("CAST(", a, " AS INTEGER)"), n("CAST(TRUNC(", a, ") AS BIGINT)")), alts=fallback)
                return n(alt(n("CAST(", a, " AS INTEGER)"), n("CAST(", a, " AS BIGINT)")), alts=fallback)
            if typ == "REAL":
                a = self.expr(r.choice(["INT", "DEC", "BOOL", "REAL"]), env, d)
                return n(alt(n("CAST(", a, " AS REAL)"), n("CAST(", a, " AS DOUBLE)")), alts=fallback)
            # TEXT
            src = r.choice(["INT", "BOOL", "TEXT"])
            a = self.expr(src, env, d)
            if src == "BOOL":
                return n(alt(n("CAST(", a, " AS TEXT)"),
                             n("CAST(CAST(", a, " AS INTEGER) AS VARCHAR)")), alts=fallback)
            return n("CAST(", a, " AS TEXT)", alts=fallback)
        if form == "length":
            return n("LENGTH(", self.expr("TEXT", env, d), ")", alts=fallback)
        if form == "year":
            return n("EXTRACT(YEAR FROM ", self.expr("DATE", env, d), ")", alts=fallback)
        if form == "position":
            needle = r.choice(["'a'", "'b'", "'l'", "'ab'", "'_'"])
            return n("POSITION(", needle, " IN ", self.expr("TEXT", env, d), ")", alts=fallback)
        if form == "substring":
            a = self.expr("TEXT", env, d)
            start, length = r.randint(1, 3), r.randint(0, 3)
            return n(alt(n("SUBSTRING(", a, f" FROM {start} FOR {length})"),
                         n("SUBSTRING(", a, f", {start}, {length})")), alts=fallback + [a])
        if form == "scalar":
            return self.scalar_subquery(typ, env)
        # BOOL forms
        if form == "cmp":
            ta, tb = self.comparable_pair()
            op = r.choice(["=", "<>", "<", "<=", ">", ">=", "!="])
            a = self.expr(ta, env, d)
            return self.compare(a, op, self.expr(tb, env, d), ta, tb, alts=fallback)
        if form in ("and", "or"):
            a, b = self.expr("BOOL", env, d), self.expr("BOOL", env, d)
            return n("(", a, f" {form.upper()} ", b, ")", alts=fallback + [a, b])
        if form == "not":
            a = self.expr("BOOL", env, d)
            return n("(NOT ", a, ")", alts=fallback + [a])
        if form == "isnull":
            t = r.choice(ALL_TYPES)
            return n("(", self.expr(t, env, d), r.choice([" IS NULL", " IS NOT NULL"]), ")", alts=fallback)
        if form == "between":
            t = r.choice(["INT", "DEC", "REAL", "TEXT", "DATE", "INT"])
            lo_t = t if t not in NUMERIC else r.choice(["INT", "DEC"])
            lo = literal(r, lo_t) if self.chance(0.7) else self.expr(lo_t, env, 0)
            hi = literal(r, lo_t) if self.chance(0.7) else self.expr(lo_t, env, 0)
            x = self.expr(t, env, d)
            between = r.choice([" BETWEEN ", " NOT BETWEEN "])
            ours = n("(", x, between, lo, " AND ", hi, ")")
            if t != "REAL":
                ours.alts = fallback
                return ours
            # x BETWEEN lo AND hi is x >= lo AND x <= hi, compared as REAL.
            peer = n("(", "NOT " if "NOT" in between else "", "(", self.compare(x, ">=", lo, t, lo_t), " AND ",
                     self.compare(x, "<=", hi, t, lo_t), "))")
            return n(alt(ours, peer), alts=fallback)
        if form == "inlist":
            t = r.choice(["INT", "DEC", "TEXT", "DATE", "INT", "BOOL"])
            x = self.expr(t, env, d)
            neg = r.choice(["", "NOT "])
            if self.chance(0.05):
                # An empty list: FALSE whatever x is (NOT IN (): TRUE).
                # The peer's form still names x, so that a bad x fails there too.
                return n(alt(n("(", x, f" {neg}IN ())"),
                             n("((", x, ") IS NULL OR TRUE)") if neg else n("((", x, ") IS NULL AND FALSE)")),
                         alts=fallback)
            items = []
            for _ in range(r.randint(1, 4)):
                it = t if t != "DEC" else r.choice(["INT", "DEC"])
                if self.chance(0.1):
                    items.append(n("NULL"))
                elif self.chance(0.2):
                    items.append(self.expr(it, env, 0))
                else:
                    items.append(literal(r, it))
            return n("(", x, f" {neg}IN (", comma(items), "))", alts=fallback)
        if form == "like":
            return n("(", self.expr("TEXT", env, d), r.choice([" LIKE ", " NOT LIKE "]), r.choice(LIKE_PATTERNS), ")",
                     alts=fallback)
        if form == "exists":
            return self.exists(env)
        if form == "insub":
            return self.in_subquery(env, d)
        raise AssertionError(form)

    def maybe_null(self, typ, env, depth):
        """An expression or, now and then, a NULL of the type (a bare NULL
        where another argument gives the type, a typed one in CASE arms, which
        may all be folded away but one)."""
        if self.chance(0.15):
            if env.conditional and self.chance(0.5):
                return n("NULL", alts=[simple(typ)])
            return typed_null(typ)
        return self.expr(typ, env, depth)

    def case_value(self, typ, env, depth):
        """A THEN value: a NULL in it is typed, so that the CASE keeps its
        type whichever arms constant conditions remove."""
        if self.chance(0.15):
            return typed_null(typ)
        return self.expr(typ, env, depth)

    def comparable_pair(self):
        r = self.r
        k = weighted(r, [("num", 6), ("TEXT", 2), ("DATE", 1), ("BOOL", 1)])
        if k == "num":
            return r.choice(NUMERIC), r.choice(NUMERIC)
        return k, k

    # ---- aggregate-level expressions ---------------------------------------

    def agg_call(self, typ, env, depth):
        """An aggregate of result type `typ` over row expressions."""
        r = self.r
        d = max(0, depth - 1)
        dist = "DISTINCT " if self.chance(0.2) else ""
        if typ == "INT":
            kind = weighted(r, [("count*", 3), ("count", 3), ("sum", 3), ("minmax", 3)])
            if kind == "count*":
                return n("COUNT(*)", alts=[])
            if kind == "count":
                return n(f"COUNT({dist}", self.expr(r.choice(ALL_TYPES), env, d), ")", alts=[n("COUNT(*)")])
            if kind == "sum":
                return n(f"SUM({dist}", self.expr("INT", env, d), ")", alts=[n("COUNT(*)")])
            return n(f"{r.choice(['MIN', 'MAX'])}({dist}", self.expr("INT", env, d), ")", alts=[n("COUNT(*)")])
        if typ == "DEC":
            kind = r.choice(["sum", "minmax"])
            fn = "SUM" if kind == "sum" else r.choice(["MIN", "MAX"])
            return n(f"{fn}({dist}", self.expr("DEC", env, d), ")")
        if typ == "REAL":
            if self.chance(0.6):
                at = r.choice(["INT", "DEC"])
                a = self.expr(at, env, d)
                if at == "INT":
                    return n(f"AVG({dist}", a, ")")
                # quorlix's AVG of a DECIMAL is the double nearest to the exact
                # mean; the peer's may be an ulp off, which an equality or an
                # order would magnify. Every generated DECIMAL has scale 2, so
                # the peer's form divides two exact doubles.
                return n(alt(n(f"AVG({dist}", a, ")"),
                             n(f"(CAST(SUM({dist}", a, f" * 100) AS DOUBLE) / (100 * COUNT({dist}", a, ")))")))
            return n(f"{r.choice(['MIN', 'MAX'])}({dist}", self.expr("REAL", env, d), ")")
        return n(f"{r.choice(['MIN', 'MAX'])}({dist}", self.expr(typ, env, d), ")")

    def agg_expr(self, typ, env, depth, keys, inner=False):
        """An expression over group keys and aggregates."""
        r = self.r
        same = [k for k in keys if k[1] == typ]
        if depth <= 0 or self.chance(0.5):
            if same and self.chance(0.4):
                return self.r.choice(same)[0]
            if typ == "BOOL":
                ta, tb = self.comparable_pair()
                a = self.agg_expr(ta, env, 0, keys, True)
                op = r.choice(['=', '<', '>=', '<>'])
                return self.compare(a, op, self.agg_expr(tb, env, 0, keys, True), ta, tb, alts=[simple("BOOL")])
            if inner and self.chance(0.15):
                return literal(r, typ)
            return self.agg_call(typ, env, depth)
        d = depth - 1
        if typ == "BOOL":
            form = weighted(r, [("cmp", 4), ("and", 1), ("or", 1), ("not", 1), ("isnull", 1)])
            if form == "cmp":
                ta, tb = self.comparable_pair()
                a = self.agg_expr(ta, env, d, keys, True)
                op = r.choice(['=', '<', '>=', '<>'])
                return self.compare(a, op, self.agg_expr(tb, env, d, keys, True), ta, tb, alts=[simple("BOOL")])
            if form == "not":
                return n("(NOT ", self.agg_expr("BOOL", env, d, keys, True), ")", alts=[simple("BOOL")])
            if form == "isnull":
                return n("(", self.agg_expr(r.choice(ALL_TYPES), env, d, keys, True), " IS NULL)", alts=[simple("BOOL")])
            a, b = self.agg_expr("BOOL", env, d, keys, True), self.agg_expr("BOOL", env, d, keys, True)
            return n("(", a, f" {form.upper()} ", b, ")", alts=[a, b])
        form = weighted(r, [("arith", 3 if typ in NUMERIC else 0), ("case", 2), ("coalesce", 2)])
        if form == "arith":
            if typ == "INT":
                a, b = self.agg_expr("INT", env, d, keys, True), self.agg_expr("INT", env, d, keys, True)
            elif typ == "DEC":
                a, b = self.agg_expr("DEC", env, d, keys, True), self.agg_expr(r.choice(["INT", "DEC"]), env, d, keys, True)
            else:
                a, b = self.agg_expr("REAL", env, d, keys, True), self.agg_expr(r.choice(NUMERIC), env, d, keys, True)
                self.real_arithmetic()
            op = r.choice(["+", "-"])
            return n("(", a, f" {op} ", b, ")", alts=[a])
        if form == "case":
            c = self.agg_expr("BOOL", env, d, keys, True)
            a, b = self.agg_expr(typ, env, d, keys, True), self.agg_expr(typ, env, d, keys, True)
            return n("CASE WHEN ", c, " THEN ", a, " ELSE ", b, " END", alts=[a])
        a, b = self.agg_expr(typ, env, d, keys, True), self.agg_expr(typ, env, d, keys, True)
        return n("COALESCE(", a, ", ", b, ")", alts=[a])

    # ---- subqueries ----------------------------------------------------------

    def sub_env(self, env):
        return Env(scope=[], outer=env.scope, subqueries=env.subqueries - 1)

    def sub_from(self, env, max_rels=2, ctes=None):
        """FROM of a subquery: one or two relations (of `ctes` too)."""
        return self.from_clause(self.r.randint(1, max_rels), env.subqueries - 1, ctes=ctes or {},
                                cap=self.row_cap // 10)

    def sub_with(self):
        """Now and then a CTE of a subquery's own, over the tables alone:
        ({name: (types, rows)}, [(name, declaration)]) or nothing."""
        if not self.chance(0.25):
            return {}, []
        name = self.alias("cte")
        block, types, rows = self.block(0, ctes={}, cap=self.row_cap // 10)
        return {name: (types, rows)}, [(name, n(f"{self.declare(name)} AS (", block, ")"))]

    def with_parts(self, parts, main):
        return With(parts, main) if parts else main

    def correlation(self, inner_scope, outer_scope, equality=True):
        """inner.x = outer.y (or another comparison) for a pair of compatible
        columns, or None when no pair exists."""
        pairs = []
        for ic in inner_scope:
            for oc in outer_scope:
                if compatible(ic.typ, oc.typ) and not (
                        {ic.typ, oc.typ} == {"INT", "REAL"}):
                    pairs.append((ic, oc))
        if not pairs:
            return None
        # Keys, then columns of one type, find matches more often than any
        # two comparable columns.
        keyish = [p for p in pairs if p[0].ref.endswith(".k") and p[1].ref.endswith(".k")]
        same = [p for p in pairs if p[0].typ == p[1].typ]
        if keyish and self.chance(0.6):
            pairs = keyish
        elif same and self.chance(0.7):
            pairs = same
        ic, oc = self.r.choice(pairs)
        op = "=" if equality else self.r.choice(["<", "<=", ">", "<>"])
        a = column(ic.ref, ic.typ, self.spelling(ic.ref, ic))
        b = column(oc.ref, oc.typ, self.spelling(oc.ref, oc))
        if "REAL" in (ic.typ, oc.typ):
            return self.compare(a, op, b, ic.typ, oc.typ)
        return n(a, f" {op} ", b)

    def sub_where(self, env, inner_scope, corr_p=0.7, equality=True, outer_refs=False):
        """WHERE of a subquery: a correlation (inner = outer, or another
        comparison) and a filter, which may name outer columns too when
        `outer_refs` is set."""
        r = self.r
        conds = []
        if env.scope and self.chance(corr_p):
            c = self.correlation(inner_scope, env.scope, equality)
            if c is not None:
                conds.append(c)
        if self.chance(0.5):
            ienv = Env(scope=inner_scope, outer=env.scope if outer_refs else [], subqueries=max(0, env.subqueries - 1),
                       inner=True)
            conds.append(self.expr("BOOL", ienv, r.randint(0, 2)))
        if not conds:
            return n("")
        return n(" WHERE ", comma(conds, " AND "), alts=[n("")])

    def exists(self, env):
        ctes, parts = self.sub_with()
        fr, scope = self.sub_from(env, ctes=ctes)
        neg = "NOT " if self.chance(0.4) else ""
        where = self.sub_where(env, scope, equality=self.chance(0.8), outer_refs=True)
        return n(f"({neg}EXISTS (", self.with_parts(parts, n("SELECT 1 FROM ", fr, where)), "))",
                 alts=[simple("BOOL")])

    def in_subquery(self, env, depth):
        r = self.r
        if self.chance(0.3):
            # A whole SELECT block: joins, grouping, DISTINCT.
            yt = r.choice(["INT", "DEC", "TEXT", "DATE", "BOOL", "REAL"])
            xt = r.choice(["INT", "DEC"]) if yt in ("INT", "DEC") else yt
            block, _, _ = self.block(env.subqueries - 1, ctes={}, types=[yt], cap=self.row_cap // 4)
            x = self.expr(xt, self.in_operand_env(env), min(depth, 1))
            neg = "NOT " if self.chance(0.4) else ""
            if yt == "REAL":
                # NaN matches nothing in quorlix: the peer's values have it
                # replaced by one no operand holds.
                peer = n("(SELECT CASE WHEN ", peer_isnan(n("s.c1")), " THEN 1e300 ELSE s.c1 END FROM (", block, ") AS s)")
                return n("(", x, f" {neg}IN ", alt(n("(", block, ")"), peer), ")", alts=[simple("BOOL")])
            return n("(", x, f" {neg}IN (", block, "))", alts=[simple("BOOL")])
        ctes, parts = self.sub_with()
        fr, scope = self.sub_from(env, ctes=ctes)
        cands = [c for c in scope if c.typ in ("INT", "DEC", "TEXT", "DATE", "REAL", "BOOL")]
        if not cands:
            return simple("BOOL")
        y = r.choice(cands)
        if y.typ in ("INT", "DEC"):
            xt = r.choice(["INT", "DEC"])
        else:
            xt = y.typ
        # The left operand is bound before subqueries are planned: it holds
        # none.
        x = self.expr(xt, self.in_operand_env(env), min(depth, 1))
        neg = "NOT " if self.chance(0.4) else ""
        where = self.sub_where(env, scope, corr_p=0.03)
        refs = {c.ref for c in env.scope}
        for x_ in where.walk():
            if isinstance(x_, ColNode) and x_.parts[0] in refs:
                # An IN subquery does not see the outer query's columns (the
                # message names a reference as the binder folds it).
                self.expected.add("unknown or ambiguous column: " + x_.parts[0].lower())
                if x_.spelled is not None:
                    self.expected.add("unknown or ambiguous column: " + x_.spelled[1].replace('"', ""))
        item = y.ref
        if y.typ == "REAL":
            item = alt(y.ref, n("CASE WHEN ", peer_isnan(n(y.ref)), f" THEN 1e300 ELSE {y.ref} END"))
        return n("(", x, f" {neg}IN (", self.with_parts(parts, n("SELECT ", item, " FROM ", fr, where)), "))",
                 alts=[simple("BOOL")])

    def in_operand_env(self, env):
        return dataclasses.replace(env, subqueries=0)

    def scalar_subquery(self, typ, env):
        r = self.r
        ctes, parts = self.sub_with()
        fr, scope = self.sub_from(env, ctes=ctes)
        ienv = Env(scope=scope, outer=[], subqueries=0)
        correlated = env.scope and self.chance(0.6)
        equality = not correlated or self.chance(0.7)
        if correlated and not equality or typ == "INT" and self.chance(0.4):
            agg = n("COUNT(*)")
            if typ != "INT":
                return simple(typ)
        else:
            agg = self.agg_call(typ, ienv, 1)
        # Only COUNT(*) may be correlated by more than equalities.
        where = self.sub_where(env, scope, corr_p=1.0 if correlated else 0.0, equality=equality,
                               outer_refs=agg.parts == ["COUNT(*)"])
        return n("(", self.with_parts(parts, n("SELECT ", agg, " FROM ", fr, where)), ")", alts=[simple(typ)])

    # ---- FROM --------------------------------------------------------------

    def relation(self, subqueries, ctes, budget):
        """One FROM item: a table, a CTE or a derived table, of at most
        `budget` rows where the tables allow."""
        r = self.r
        alias = self.alias()
        small_ctes = {k: v for k, v in ctes.items() if v[1] <= budget}
        choice = weighted(r, [("table", 10), ("cte", 3 if small_ctes else 0),
                              ("derived", 2 if subqueries > 0 and budget >= 10 else 0)])
        if choice == "cte":
            name = r.choice(sorted(small_ctes))
            types, rows = ctes[name]
            cols = [Col(f"{alias}.c{i + 1}", t) for i, t in enumerate(types)]
            return Rel(alias, cols, n(f"{name} AS {self.declare(alias)}"), rows)
        if choice == "derived":
            block, types, rows = self.block(subqueries - 1, ctes=ctes, cap=budget)
            if self.chance(0.15):
                # The first rows by an order over every output: the same
                # rows in both engines (rows that tie are equal).
                keys = [f"{i}{r.choice(['', ' DESC'])}{r.choice(['', ' NULLS FIRST', ' NULLS LAST'])}"
                        for i in r.sample(range(1, len(types) + 1), len(types))]
                peer_keys = [k if "NULLS" in k else k + " NULLS LAST" for k in keys]
                block = n(block, " ORDER BY ", alt(", ".join(keys), ", ".join(peer_keys)), f" LIMIT {r.randint(0, 6)}")
            cols = [Col(f"{alias}.c{i + 1}", t) for i, t in enumerate(types)]
            return Rel(alias, cols, n("(", block, f") AS {self.declare(alias)}"), rows)
        bigs = [t for t in self.tables if len(t.rows) >= BIG]
        if bigs and budget >= self.row_cap and self.chance(0.4):
            # A big table comes first in a FROM list, alone or with
            # one-row tables.
            t = r.choice(bigs)
        else:
            fits = [t for t in self.tables if max(1, len(t.rows)) <= budget and len(t.rows) < BIG] or \
                [min(self.tables, key=lambda t: len(t.rows))]
            t = r.choice(fits)
        if t.parquet is None and t.name not in self.bare_tables and self.chance(0.1) and \
                not any(c.lower() == t.name for u in self.tables for c, _ in u.columns):
            # A catalog table without an alias is named by its own name; once
            # a query at most, so that no two references share the name. Not
            # where a column has that name: the peer reads t1.t1 as a field
            # of a column t1 where one is visible, before the table t1.
            self.bare_tables.add(t.name)
            cols = [Col(f"{t.name}.{c}", typ, stored_name(t, c)) for c, typ in t.columns]
            return Rel(t.name, cols, n(TableRef(t)), len(t.rows))
        cols = [Col(f"{alias}.{c}", typ, stored_name(t, c)) for c, typ in t.columns]
        return Rel(alias, cols, n(TableRef(t), f" AS {self.declare(alias)}"), len(t.rows))

    def room(self, budget):
        """Whether another relation fits in `budget` rows."""
        return any(max(1, len(t.rows)) <= budget for t in self.tables)

    def from_clause(self, count, subqueries, ctes, cap=None):
        """`count` relations as one or more comma-separated join chains.
        Returns (node, visible columns); self.pending_est is a bound on its
        rows (a product of the inputs' rows, a join on keys counted as a
        third), which `cap` limits where the tables allow."""
        r = self.r
        items = []
        scope = []
        budget = cap or self.row_cap
        est = 1
        chains = 1 if count == 1 or self.chance(0.6) else r.randint(2, count)
        sizes = split(r, count, chains)
        where_links = []
        for size in sizes:
            if items and not self.room(budget):
                break
            rel = self.relation(subqueries, ctes, budget)
            budget = max(1, budget // max(1, rel.rows))
            est *= max(1, rel.rows)
            chain_scope = list(rel.cols)
            parts = [rel.node]
            for _ in range(size - 1):
                if not self.room(budget):
                    break
                right = self.relation(subqueries, ctes, budget)
                kinds = [("JOIN", 4), ("INNER JOIN", 1), ("LEFT JOIN", 4), ("LEFT OUTER JOIN", 1), ("CROSS JOIN", 1),
                         ("SEMI JOIN", 2), ("ANTI JOIN", 2)]
                kind = weighted(r, kinds)
                if kind == "CROSS JOIN":
                    budget = max(1, budget // max(1, right.rows))
                    est *= max(1, right.rows)
                    parts.append(n(" CROSS JOIN ", right.node, alts=[n("")]))
                    chain_scope += right.cols
                    continue
                on, on_keys = self.join_condition(chain_scope, right.cols)
                # The shrinker may drop a join whose columns nothing names.
                parts.append(n(f" {kind} ", right.node, " ON ", on, alts=[n("")]))
                if kind not in ("SEMI JOIN", "ANTI JOIN"):
                    grow = max(1, right.rows // 3 if on_keys else right.rows)
                    budget = max(1, budget // grow)
                    est *= grow
                    chain_scope += right.cols
            if items and self.chance(0.7):
                link = self.correlation(chain_scope, scope)
                if link is not None:
                    where_links.append(link)
            items.append(n(*parts) if not items else n(", ", *parts, alts=[n("")]))
            scope += chain_scope
        self.pending_links = where_links
        self.pending_est = est
        return n(*items), scope

    def join_condition(self, left, right):
        r = self.r
        conds = []
        c = self.correlation(right, left)
        keys = c is not None and isinstance(c.parts[0], ColNode) and c.parts[0].parts[0].endswith(".k") and \
            c.parts[1] == " = " and c.parts[2].parts[0].endswith(".k")
        if c is not None:
            conds.append(c)
            if self.chance(0.2):
                c2 = self.correlation(right, left)
                if c2 is not None:
                    conds.append(c2)
        if not conds or self.chance(0.2):
            # A residual condition: a filter on either side, or a comparison
            # across the two sides.
            env = Env(scope=left + right, outer=[], subqueries=0)
            conds.append(self.expr("BOOL", env, r.randint(1, 2)))
        return comma(conds, " AND "), keys

    # ---- SELECT blocks -----------------------------------------------------

    def block(self, subqueries, ctes, types=None, top=False, cap=None):
        """SELECT ... FROM ... [WHERE] [GROUP BY [HAVING]]. Returns (node,
        output types, estimated rows). Outputs are named c1..cn unless this is
        the top block and the draw leaves some unnamed."""
        r = self.r
        count = weighted(r, [(1, 3), (2, 4), (3, 3), (4, 2), (5, 1)])
        fr, scope = self.from_clause(count, subqueries, ctes, cap=cap)
        links = self.pending_links
        est = self.pending_est
        env = Env(scope=scope, outer=[], subqueries=subqueries)
        conds = list(links)
        if self.chance(0.5):
            conds.append(self.expr("BOOL", env, r.randint(1, 2)))
        where = n(" WHERE ", comma(conds, " AND "), alts=[n("")]) if conds else n("")
        grouped = self.chance(0.35)
        distinct = not grouped and self.chance(0.2)
        if types is None:
            types = [r.choice(ALL_TYPES) for _ in range(weighted(r, [(1, 3), (2, 4), (3, 3), (4, 1)]))]
        items = []
        tail = n("")
        if grouped:
            nkeys = 0 if self.chance(0.2) else r.randint(1, 3)
            keys = []
            kenv = Env(scope=scope, outer=[], subqueries=0)
            for _ in range(nkeys):
                # A constant key is refused by the dialect: keys name a column.
                for _ in range(8):
                    kt = r.choice(ALL_TYPES)
                    key = self.expr(kt, kenv, r.choice([0, 0, 1]))
                    if has_column(key):
                        keys.append((key, kt))
                        break
            aenv = Env(scope=scope, outer=[], subqueries=0)
            for t in types:
                items.append(self.agg_expr(t, aenv, r.choice([0, 0, 1, 2]), keys))
            if keys:
                tail = n(" GROUP BY ", comma([k for k, _ in keys]))
            if self.chance(0.35):
                tail = n(tail, n(" HAVING ", self.agg_expr("BOOL", aenv, 1, keys), alts=[n("")]))
        else:
            if top and not distinct and self.chance(0.05):
                # SELECT * (or one relation's columns): the outputs are the
                # visible columns in FROM order.
                star = "*"
                cols = scope
                if self.chance(0.3):
                    q = r.choice(sorted({c.ref.rsplit(".", 1)[0] for c in scope}))
                    star, cols = f"{q}.*", [c for c in scope if c.ref.rsplit(".", 1)[0] == q]
                types[:] = [c.typ for c in cols]
                self.named = False
                return n("SELECT ", star, " FROM ", fr, where), types, est
            for t in types:
                items.append(self.expr(t, env, r.randint(0, 3)))
        named = []
        self.named = True
        for i, it in enumerate(items):
            if top and self.chance(0.2):
                named.append(it)
                self.named = False
            else:
                named.append(n(it, f" AS {self.declare(f'c{i + 1}')}"))
        head = "SELECT DISTINCT " if distinct else "SELECT "
        return n(head, comma(named), " FROM ", fr, where, tail), types, est

    def query(self):
        """A whole query: optional WITH, one block or a set operation, and an
        optional ORDER BY with LIMIT. Returns (node, info)."""
        r = self.r
        ctes = {}
        with_parts = []
        if self.chance(0.2):
            for _ in range(r.randint(1, 2)):
                name = self.alias("cte")
                block, types, rows = self.block(1, ctes=dict(ctes), cap=self.row_cap // 10)
                ctes[name] = (types, rows)
                with_parts.append((name, n(f"{self.declare(name)} AS (", block, ")")))
        subqueries = 2 if self.chance(0.5) else 1
        setop = r.choice(["UNION", "UNION ALL", "EXCEPT", "INTERSECT"]) if self.chance(0.2) else None
        body, types, _ = self.block(subqueries, ctes, top=not setop)
        named = self.named
        if setop:
            other, _, _ = self.block(subqueries, ctes, types=types)
            body = n(body, f" {setop} ", other, alts=[body])
        info = {"total_order": False, "types": types, "expected": self.expected, "named": named}
        tail = n("")
        if self.chance(0.5):
            ordinals = list(range(1, len(types) + 1))
            r.shuffle(ordinals)
            total = self.chance(0.7)
            if not total:
                ordinals = ordinals[:r.randint(1, len(ordinals))]
            keys = []
            order = []
            for o in ordinals:
                direction = r.choice(["", " ASC", " DESC"])
                nulls = r.choice(["", "", " NULLS FIRST", " NULLS LAST"])
                peer_nulls = nulls or " NULLS LAST"   # quorlix's default for both directions
                # An output by its ordinal or, when it has one, its alias.
                name = self.declare(f"c{o}") if info["named"] and self.chance(0.3) else str(o)
                keys.append(n(f"{name}{direction}", alt(nulls, peer_nulls)))
                order.append((o - 1, direction == " DESC", nulls == " NULLS FIRST"))
            # quorlix's rows must follow the ORDER BY, total or not.
            info["order"] = order
            # An order the comparison relies on stays in the shrunk query.
            full = total and len(ordinals) == len(types)
            tail = n(" ORDER BY ", comma(keys))
            if setop:
                # ORDER BY and LIMIT do not apply to a set operation itself:
                # the set operation becomes a derived table.
                body = n("SELECT * FROM (", body, f") AS {self.alias('s')}")
            if full:
                info["total_order"] = True
                if self.chance(0.6):
                    lim = f" LIMIT {r.randint(0, 10)}"
                    if self.chance(0.03):
                        lim += f" OFFSET {r.randint(0, 5)}"
                    tail = n(tail, n(lim, alts=[n("")]))
        if with_parts:
            return With(with_parts, n(body, tail)), info
        return n(body, tail), info


@dataclasses.dataclass
class Env:
    scope: list
    outer: list
    subqueries: int
    # Under CASE or COALESCE: the dialect refuses EXISTS and correlated
    # COUNT(*) subqueries there, so they are drawn only now and then.
    conditional: bool = False
    # The WHERE of a subquery.
    inner: bool = False


def compatible(a, b):
    if a in NUMERIC and b in NUMERIC:
        return True
    return a == b


def weighted(rng, pairs):
    total = sum(w for _, w in pairs)
    x = rng.random() * total
    for v, w in pairs:
        x -= w
        if x < 0:
            return v
    return pairs[-1][0]


def split(rng, count, parts):
    sizes = [1] * parts
    for _ in range(count - parts):
        sizes[rng.randrange(parts)] += 1
    return sizes
