// Join planning: which conditions become keys, filters under one input or the
// residual, which input is built, the greedy order of a FROM list, redundant
// keys, estimates and the refusals.
#include <functional>

#include "fixture.h"

namespace quorlix::planner_test {
namespace {

// The HashJoin nodes of a tree in pre-order.
void joins(const rel::Node& n, std::vector<const rel::Node*>& out) {
  if (n.is<rel::op::HashJoin>()) out.push_back(&n);
  for (const rel::Node* child : cte::children(n)) joins(*child, out);
}

// kind, key count, residual flag and both inputs of one join, as text.
std::string describe(const rel::Node& n) {
  const auto& j = *n.as<rel::op::HashJoin>();
  std::string s = "kind=" + std::to_string(j.kind) + " keys=" + std::to_string(j.keys.size());
  for (const auto& [l, r] : j.keys) {
    const auto* lc = l.as<expr::kind::Column>();
    const auto* rc = r.as<expr::kind::Column>();
    s += " (" + (lc ? j.left->schema->field(lc->index)->name : "expr") + "=" +
         (rc ? j.right->schema->field(rc->index)->name : "expr") + ")";
  }
  s += j.residual ? " residual" : " no-residual";
  s += " left=" + render(*j.left) + " right=" + render(*j.right) + " rows=" + std::to_string(n.estimated_rows);
  return s;
}

class JoinPlanning : public PlannerFixture {
 protected:
  // The description of every join of the planned tree, outermost first.
  std::vector<std::string> planned(const std::string& sql) {
    auto p = prepare(sql);
    if (!p) return {"error: " + p.error()};
    std::vector<const rel::Node*> found;
    joins(p->root, found);
    std::vector<std::string> out;
    for (const rel::Node* n : found) out.push_back(describe(*n));
    return out;
  }
};

TEST_F(JoinPlanning, ConditionsBecomeKeysFiltersOrResidual) {
  // t has 100 rows (a distinct 100), u 40 rows (a distinct 40).
  struct Case {
    const char* sql;
    std::vector<std::string> joins;
  };
  const Case cases[] = {
      // A key pair, and a left-only condition filters the probe side of an inner join.
      {"SELECT t.b FROM t JOIN u ON t.a = u.a AND t.c > 5",
       {"kind=0 keys=1 (t.a=u.a) no-residual left=ColumnProject[t.a,t.b]13(Filter[t.a,t.b,t.c]13("
        "Rename[t.a,t.b,t.c]100(Scan[a,b,c]100))) right=Rename[u.a]40(Scan[a]40) rows=13"}},
      // In a left join the left-only condition stays residual; a right-only one is pushed.
      {"SELECT t.b FROM t LEFT JOIN u ON t.a = u.a AND t.c > 5 AND u.b = 's1'",
       {"kind=1 keys=1 (t.a=u.a) residual left=Rename[t.a,t.b,t.c]100(Scan[a,b,c]100) "
        "right=ColumnProject[u.a]10(Filter[u.a,u.b]10(Rename[u.a,u.b]40(Scan[a,b]40))) rows=100"}},
      // Operands are swapped to match the inputs; parentheses do not matter.
      {"SELECT t.b FROM t JOIN u ON (u.a = t.a)",
       {"kind=0 keys=1 (t.a=u.a) no-residual left=Rename[t.a,t.b]100(Scan[a,b]100) "
        "right=Rename[u.a]40(Scan[a]40) rows=40"}},
      // A side without a column is no key: 1 = u.a filters u.
      {"SELECT t.b FROM t JOIN u ON 1 = u.a",
       {"kind=0 keys=0 no-residual left=Rename[t.b]100(Scan[b]100) "
        "right=Filter[u.a]1(Rename[u.a]40(Scan[a]40)) rows=100"}},
      // No equality at all: a residual join.
      {"SELECT t.b FROM t JOIN u ON t.a < u.a",
       {"kind=0 keys=0 residual left=Rename[t.a,t.b]100(Scan[a,b]100) right=Rename[u.a]40(Scan[a]40) rows=4000"}},
      // A semi join pushes left-only conditions; an anti join does not.
      {"SELECT t.b FROM t SEMI JOIN u ON t.a = u.a AND t.c > 5",
       {"kind=2 keys=1 (t.a=u.a) no-residual left=ColumnProject[t.a,t.b]13(Filter[t.a,t.b,t.c]13("
        "Rename[t.a,t.b,t.c]100(Scan[a,b,c]100))) right=Rename[u.a]40(Scan[a]40) rows=13"}},
      {"SELECT t.b FROM t ANTI JOIN u ON t.a = u.a AND t.c > 5",
       {"kind=3 keys=1 (t.a=u.a) residual left=Rename[t.a,t.b,t.c]100(Scan[a,b,c]100) "
        "right=Rename[u.a]40(Scan[a]40) rows=40"}},
      // A side nothing reads keeps one column to count its rows.
      {"SELECT t.b FROM t CROSS JOIN u",
       {"kind=0 keys=0 no-residual left=Rename[t.b]100(Scan[b]100) right=Rename[u.b]40(Scan[b]40) rows=4000"}},
      // Comma lists: the smaller input is built, conditions come from WHERE.
      {"SELECT t.b FROM t, u WHERE t.a = u.a AND u.b = 's2'",
       {"kind=0 keys=1 (t.a=u.a) no-residual left=Rename[t.a,t.b]100(Scan[a,b]100) "
        "right=ColumnProject[u.a]10(Filter[u.a,u.b]10(Rename[u.a,u.b]40(Scan[a,b]40))) rows=10"}},
      {"SELECT t.b FROM u, t WHERE u.a = t.a",
       {"kind=0 keys=1 (t.a=u.a) no-residual left=Rename[t.a,t.b]100(Scan[a,b]100) "
        "right=Rename[u.a]40(Scan[a]40) rows=40"}},
  };
  for (const Case& c : cases) EXPECT_EQ(planned(c.sql), c.joins) << c.sql;
}

TEST_F(JoinPlanning, GreedyOrderPrefersJoinsWithKeys) {
  // v is a third table of 10 rows; t and v share no condition, u joins both.
  Column a{"a"};
  for (int64_t i = 0; i < 10; ++i) a.ints.push_back(i);
  write_parquet(dir_ + "/v.parquet", {a}, 100);
  tables_["v"] = dir_ + "/v.parquet";
  // u is filtered to 10 rows and ties with v; u comes first in FROM order,
  // takes v (a key) and then t.
  const auto found = planned("SELECT t.b FROM t, u, v WHERE t.a = u.a AND u.b = 'x' AND v.a = u.a");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].substr(0, 24), "kind=0 keys=1 (t.a=u.a) ");
  EXPECT_EQ(found[1].substr(0, 24), "kind=0 keys=1 (v.a=u.a) ");
  // From v (the smallest), t shares a key and u does not: t is joined before
  // u although the product with u would be smaller.
  const auto keyed = planned("SELECT t.b FROM t, u, v WHERE t.a = v.a AND u.b = t.b");
  ASSERT_EQ(keyed.size(), 2u);
  EXPECT_NE(keyed[0].find("(u.b=t.b)"), std::string::npos) << keyed[0];
  EXPECT_NE(keyed[1].find("(t.a=v.a)"), std::string::npos) << keyed[1];
  // Without any key the smallest product comes first.
  const auto keyless = planned("SELECT t.b FROM t, u, v");
  ASSERT_EQ(keyless.size(), 2u);
  EXPECT_NE(keyless[1].find("rows=400"), std::string::npos) << keyless[1];
}

// WHERE conditions of an explicit JOIN chain go below its joins when they
// cannot fail and bind to an input whose rows they may drop first.
TEST_F(JoinPlanning, WhereConditionsGoBelowExplicitJoins) {
  auto p = prepare("SELECT t.b FROM t JOIN u ON t.a = u.a WHERE t.c > 5 AND u.b = 's1' AND t.c < u.a");
  ASSERT_TRUE(p) << p.error();
  std::string tree = render(p->root);
  EXPECT_NE(tree.find("HashJoin[t.a,t.b,t.c,u.a]"), std::string::npos) << tree;
  EXPECT_NE(tree.find("Filter[t.a,t.b,t.c]"), std::string::npos) << tree;
  EXPECT_NE(tree.find("Filter[u.a,u.b]"), std::string::npos) << tree;
  // The condition over both inputs stays above the join.
  EXPECT_LT(tree.find("Filter[t.b,t.c,u.a]"), tree.find("HashJoin")) << tree;

  struct Case {
    const char* sql;
    bool above;  // the condition stays above the join
  };
  const Case cases[] = {
      {"SELECT t.b FROM t LEFT JOIN u ON t.a = u.a WHERE u.b = 's1'", true},  // would keep NULL-extended rows
      {"SELECT t.b FROM t LEFT JOIN u ON t.a = u.a WHERE t.c > 5", false},
      {"SELECT t.b FROM t SEMI JOIN u ON t.a = u.a WHERE t.c > 5", false},
      {"SELECT t.b FROM t JOIN u ON t.a = u.a WHERE t.c + 1 > 5", true},  // arithmetic can fail
      {"SELECT t.b FROM t JOIN u ON t.a = u.a WHERE t.b = u.b", true},
      {"SELECT t.b FROM t JOIN u ON t.a = u.a WHERE u.b LIKE '%1'", false},
      {"SELECT t.b FROM t JOIN u ON t.a = u.a WHERE t.c > 2.5", true},  // the literal's scale is larger
  };
  for (const Case& c : cases) {
    auto q = prepare(c.sql);
    ASSERT_TRUE(q) << q.error();
    const std::string shape = render(q->root);
    const size_t join = shape.find("HashJoin");
    const size_t filter = shape.find("Filter");
    ASSERT_NE(join, std::string::npos) << shape;
    ASSERT_NE(filter, std::string::npos) << shape;
    EXPECT_EQ(filter < join, c.above) << c.sql << "\n" << shape;
  }
}

TEST_F(JoinPlanning, RedundantKeysAreDropped) {
  // The left input proves t.a = u.a, so u.a = w.a adds nothing to t.a = w.a.
  const auto found = planned("SELECT t.b FROM (t JOIN u ON t.a = u.a) JOIN u AS w ON t.a = w.a AND u.a = w.a");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].substr(0, 24), "kind=0 keys=1 (t.a=w.a) ");
  options_.optimise = false;
  const auto kept = planned("SELECT t.b FROM (t JOIN u ON t.a = u.a) JOIN u AS w ON t.a = w.a AND u.a = w.a");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].substr(0, 34), "kind=0 keys=2 (t.a=w.a) (u.a=w.a) ");
}

TEST_F(JoinPlanning, WithoutOptimisationNothingIsPushed) {
  options_.optimise = false;
  const auto found = planned("SELECT t.b FROM t, u WHERE t.a = u.a AND t.c > 5 AND u.b = 's1'");
  ASSERT_EQ(found.size(), 1u);
  // FROM order, the smaller side built, both one-side conditions residual.
  EXPECT_EQ(found[0].substr(0, 34), "kind=0 keys=1 (t.a=u.a) residual l") << found[0];
  EXPECT_EQ(found[0].find("Filter"), std::string::npos) << found[0];
}

TEST_F(JoinPlanning, MixedTypesGiveNoKey) {
  // INTEGER against TEXT does not bind as a comparison at all; against a
  // DECIMAL it is a residual equality.
  EXPECT_EQ(planned("SELECT t.b FROM t JOIN u ON t.a = u.a * 1.5")[0].substr(0, 24),
            "kind=0 keys=0 residual l");
}

TEST_F(JoinPlanning, Refusals) {
  struct Case {
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"SELECT t.a FROM t RIGHT JOIN u ON t.a = u.a", "unsupported: join kind"},
      {"SELECT t.a FROM t FULL JOIN u ON t.a = u.a", "unsupported: join kind"},
      {"SELECT t.a FROM t FULL OUTER JOIN u ON t.a = u.a", "unsupported: join kind"},
      {"SELECT t.a FROM t JOIN u USING (a)", "unsupported: join requires ON"},
      {"SELECT t.a FROM t NATURAL JOIN u", "unsupported: join requires ON"},
      {"SELECT a FROM t, u", "unknown or ambiguous column: a"},
      {"SELECT t.a FROM t JOIN u ON t.a = u.nope AND t.a = u.a", "unknown or ambiguous column: u.nope"},
      {"SELECT t.a FROM t JOIN u ON t.a + u.a", "WHERE/ON requires boolean"},
  };
  for (const Case& c : cases) EXPECT_EQ(planned(c.sql), std::vector<std::string>{std::string("error: ") + c.message}) << c.sql;
}

}  // namespace
}  // namespace quorlix::planner_test
