/*
 * Checks `rewrite`, which walks an expression tree and lets a callback replace nodes, and
 * `for_each_child`, which lists a node's direct children. Expressions are parsed from text, and
 * callbacks record each node as SQL, so a walk is compared as a list of strings. The callback's
 * result steers the walk: false goes on into the children, true skips them, and an error ends it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/parser.h"
#include "sql/printer.h"
#include "sql/walk.h"

namespace quorlix::sql {
namespace {

constexpr Dialect kQuery{"QueryDialect", true};

Expr expr_of(std::string_view text) {
  auto r = parse_expression(text, kQuery);
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(*r) : Expr();
}

// The callback never claims a node, so the list holds everything the walk reaches, each parent
// before its children.
std::vector<std::string> visits(std::string_view text) {
  Expr e = expr_of(text);
  std::vector<std::string> seen;
  auto st = rewrite(e, [&](Expr& n) -> Result<bool> {
    seen.push_back(to_sql(n));
    return false;
  });
  EXPECT_TRUE(st);
  return seen;
}

TEST(Walk, VisitsInPreOrderWithTheWalkersChildren) {
  // The lists also pin what is not reached: in the call to `f` only the positional `a` is visited,
  // not the named argument, the stars or the filter. Subqueries are not entered, and `x IN (SELECT
  // y)` does not offer `x` either. Parentheses are a node of their own.
  struct Case {
    const char* text;
    std::vector<std::string> seen;
  } cases[] = {
      {"a + b * c", {"a + b * c", "a", "b * c", "b", "c"}},
      {"x IN (1, y)", {"x IN (1, y)", "x", "1", "y"}},
      {"x BETWEEN l AND h", {"x BETWEEN l AND h", "x", "l", "h"}},
      {"NOT (a IS NULL)", {"NOT (a IS NULL)", "(a IS NULL)", "a IS NULL", "a"}},
      {"s LIKE p", {"s LIKE p", "s", "p"}},
      {"CAST(a AS INT)", {"CAST(a AS INT)", "a"}},
      {"EXTRACT(YEAR FROM d)", {"EXTRACT(YEAR FROM d)", "d"}},
      {"POSITION(n IN h)", {"POSITION(n IN h)", "n", "h"}},
      {"SUBSTRING(s FROM f FOR l)", {"SUBSTRING(s FROM f FOR l)", "s", "f", "l"}},
      {"f(a, n => b, *, t.*) FILTER (WHERE z)", {"f(a, n => b, *, t.*) FILTER (WHERE z)", "a"}},
      {"CASE o WHEN c THEN r ELSE e END", {"CASE o WHEN c THEN r ELSE e END", "o", "c", "r", "e"}},
      {"x IN (SELECT y)", {"x IN (SELECT y)"}},
      {"EXISTS (SELECT y)", {"EXISTS (SELECT y)"}},
      {"(SELECT y) + 1", {"(SELECT y) + 1", "(SELECT y)", "1"}},
      {"a ILIKE b", {"a ILIKE b"}},
      {"DATE '2020-01-01'", {"DATE '2020-01-01'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(visits(c.text), c.seen);
  }
}

TEST(Walk, HandledNodesAreNotEnteredAndReplacementsStay) {
  Expr e = expr_of("f(a + 1, b) + g(c)");
  std::vector<std::string> seen;
  auto st = rewrite(e, [&](Expr& n) -> Result<bool> {
    seen.push_back(to_sql(n));
    // `f` points into `n`, so its name is read before `n` is overwritten.
    if (Function* f = n.as<Function>(); f && to_sql(f->name) == "f") {
      n = identifier("__f");  // replaced and handled: its children are not walked
      return true;
    }
    return false;
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(to_sql(e), "__f + g(c)");
  EXPECT_EQ(seen, (std::vector<std::string>{"f(a + 1, b) + g(c)", "f(a + 1, b)", "g(c)", "c"}));
}

TEST(Walk, ReplacementChildrenAreWalkedWhenNotHandled) {
  Expr e = expr_of("x");
  std::vector<std::string> seen;
  ASSERT_TRUE(rewrite(e, [&](Expr& n) -> Result<bool> {
    seen.push_back(to_sql(n));
    if (n.is<Ident>() && n.as<Ident>()->value == "x") n = expr_of("y + 1");
    return false;
  }));
  // The replacement `y + 1` is missing because the new node is not offered to the callback again;
  // only its children are.
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "y", "1"}));
}

TEST(Walk, FailureStopsTheWalk) {
  Expr e = expr_of("f(a, bad, c)");
  std::vector<std::string> seen;
  auto st = rewrite(e, [&](Expr& n) -> Result<bool> {
    seen.push_back(to_sql(n));
    if (n.is<Ident>() && n.as<Ident>()->value == "bad") return Err("stop at bad");
    return false;
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "stop at bad");
  // `c` is absent: siblings after the failing node are not visited.
  EXPECT_EQ(seen, (std::vector<std::string>{"f(a, bad, c)", "a", "bad"}));
}

TEST(Walk, ForEachChildMatchesTheWalk) {
  const Expr e = expr_of("CASE WHEN a THEN b END");
  std::vector<std::string> kids;
  for_each_child(e, [&](const Expr& c) { kids.push_back(to_sql(c)); });
  // The CASE itself is not listed, and its absent operand and ELSE add no entries.
  EXPECT_EQ(kids, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace quorlix::sql
