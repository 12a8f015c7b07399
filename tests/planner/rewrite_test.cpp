// Grouped-query binding with value facts, 64-bit column analysis, column
// equivalence, constant aggregates of FROM-less queries and empty IN lists.
#include "equivalence.h"
#include "fixture.h"
#include "rel/branch_facts.h"
#include "rel/empty_in.h"
#include "rel/group_binding/facts.h"
#include "rel/group_binding/group_binding.h"
#include "sql/printer.h"
#include "syntax.h"

namespace quorlix::planner_test {
namespace {

using types::Type;

// Column c is neither a group key nor aggregated, so reading it above the grouping normally fails
// with an unknown-column error. The "ok" cases hold because value facts prove that the read cannot
// matter, for instance when WHEN 1 = NULL never selects its arm. c * 0 is still refused, since a
// NULL in c would make the product NULL rather than 0.
TEST_F(PlannerFixture, GroupedItemsBindWithValueFacts) {
  struct Case {
    const char* sql;
    const char* outcome;  // "ok" or the error message
  };
  const Case cases[] = {
      {"SELECT a, sum(c) AS s FROM t GROUP BY a", "ok"},
      // A dead branch that reads a pre-grouping column is dropped.
      {"SELECT a, CASE WHEN 1 = 1 THEN a ELSE c END AS x FROM t GROUP BY a", "ok"},
      {"SELECT a, CASE WHEN 1 = 2 THEN c ELSE a END AS x FROM t GROUP BY a", "ok"},
      {"SELECT a, CASE WHEN 1 = NULL THEN c ELSE a END AS x FROM t GROUP BY a", "ok"},
      // An unproved CASE keeps every arm.
      {"SELECT a, CASE WHEN a > 0 THEN a ELSE c END AS x FROM t GROUP BY a", "unknown or ambiguous column: c"},
      // ... unless every reachable result is NULL: then the CASE is NULL.
      {"SELECT a, CASE WHEN a > 0 THEN NULL ELSE c + NULL END AS x FROM t GROUP BY a", "ok"},
      {"SELECT a, c * 0 FROM t GROUP BY a", "unknown or ambiguous column: c"},
      {"SELECT a FROM t GROUP BY a HAVING c IS NULL AND FALSE", "ok"},
      {"SELECT a FROM t GROUP BY a HAVING c > 1", "unknown or ambiguous column: c"},
      {"SELECT a, sum(c) + max(a) FROM t GROUP BY a", "ok"},
      {"SELECT a, b FROM t GROUP BY a", "unknown or ambiguous column: b"},
  };
  for (const Case& c : cases) {
    auto p = prepare(c.sql);
    // The error text is compared exactly, so a statement that fails for a different reason than
    // expected fails the test too.
    EXPECT_EQ(p ? std::string("ok") : p.error(), c.outcome) << c.sql;
  }
}

// Wraps the text in a SELECT, takes the first projection item from the syntax tree and binds that
// item alone against the given fields. No table or planner is involved, so names resolve through
// the field list, and the caller hands the same list to simplify.
expr::Expr bound(const std::string& text, const std::vector<arrow::FieldRef>& fields) {
  auto parsed = bind::parse("SELECT " + text);
  EXPECT_TRUE(parsed) << parsed.error();
  const auto& item = parsed->body->as<sql::Select>()->projection.front();
  auto e = bind::Binder(fields).expr(item.expr);
  EXPECT_TRUE(e) << text << ": " << e.error();
  return *e;
}

TEST(ValueFacts, FoldsWhatItProves) {
  const std::vector<arrow::FieldRef> fields = {Type::integer().field("k", true), Type::integer().field("b", true)};
  struct Case {
    const char* text;
    const char* folded;  // the literal's SQL text, or "" when it must stay unfolded
  };
  // The integer division 7 / 2 folds to 3, while 7 / 0 has no value to fold to and stays an
  // expression. b is nullable, so b * 0 may be NULL or 0 and must stay as well, whereas k IS NULL
  // OR TRUE is true for whatever k holds.
  const Case cases[] = {
      {"3 + 4", "7"},           {"7 / 2", "3"},          {"7 / 0", ""},
      {"NULLIF(5, 5)", "NULL"}, {"NULLIF(5, 6)", "5"},   {"b IS NULL AND FALSE", "false"},
      {"1 = NULL", "NULL"},     {"-(2 * 3)", "-6"},      {"b * 0", ""},
      {"NOT (1 < 2)", "false"}, {"k IS NULL OR TRUE", "true"},
      // An INTEGER CASE whose every reachable result is NULL is NULL.
      {"CASE WHEN k > 0 THEN NULL ELSE b + NULL END", "NULL"},
      {"CASE WHEN k > 0 THEN b * NULL WHEN k > 1 THEN NULL END", "NULL"},
      {"CASE WHEN k > 0 THEN NULL ELSE b END", ""},
      {"CASE WHEN k > 0 THEN NULL WHEN k > 1 THEN b + 1 END", ""},
  };
  for (const Case& c : cases) {
    expr::Expr e = bound(c.text, fields);
    // The expression is rewritten in place, so the check below looks at the same object to see
    // whether a literal has replaced it.
    rel::facts::simplify(e, fields, {});
    const auto* lit = e.as<expr::kind::Literal>();
    // An empty string means that no fold is allowed. A fold to NULL is spelled "NULL" in the
    // table, so the two outcomes cannot be confused.
    if (std::string(c.folded).empty()) {
      EXPECT_EQ(lit, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(lit, nullptr) << c.text;
    std::string text;
    // NULL, boolean and integer literals are turned into text. Another kind of literal leaves the
    // text empty, which fails the comparison because the expected text is not empty at this point.
    if (std::holds_alternative<expr::NullValue>(lit->value)) text = "NULL";
    if (const bool* b = std::get_if<bool>(&lit->value)) text = *b ? "true" : "false";
    // std::to_string has no 128-bit overload. The narrowing loses nothing for the small values in
    // the table.
    if (const auto* v = std::get_if<types::int128>(&lit->value)) text = std::to_string(static_cast<int64_t>(*v));
    EXPECT_EQ(text, c.folded) << c.text;
  }
}

// The sum of two 38-digit maxima needs 39 digits, so the result has to be reported as unknown
// instead of as a wrapped number. Subtracting 1 stays within the bound and must remain known.
TEST(ValueFacts, ArithmeticStaysWithinThePrecisionBound) {
  types::int128 b = 0;
  // Builds 10^38 - 1 digit by digit, since C++ has no literal form for an integer of this size.
  for (int i = 0; i < 38; ++i) b = b * 10 + 9;
  rel::facts::Facts big;
  big.known = true;
  big.cls = rel::facts::Class::Integer;
  big.integer = b;
  big.interval = std::make_pair(b, b);
  EXPECT_FALSE(rel::facts::arithmetic(expr::Op::Add, big, big).known);
  // The copy keeps the known flag and the class. The value and the interval are both replaced,
  // because the two must describe the same number.
  rel::facts::Facts one = big;
  one.integer = 1;
  one.interval = std::make_pair(types::int128(1), types::int128(1));
  auto diff = rel::facts::arithmetic(expr::Op::Sub, big, one);
  ASSERT_TRUE(diff.known);
  EXPECT_EQ(diff.integer, b - 1);
}

TEST_F(PlannerFixture, SixtyFourBitColumnAnalysis) {
  auto direct = prepare("SELECT a FROM t WHERE a > 1");
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_TRUE(rel::group_binding::raw_bigint_column(direct->root, 0, rel::group_binding::kNarrowSteps));
  // One arm that computes a + 1 is enough for a negative answer, even though the other arm
  // forwards the stored column unchanged.
  auto computed = prepare("SELECT a FROM t UNION ALL SELECT a + 1 FROM t");
  ASSERT_TRUE(computed) << computed.error();
  EXPECT_FALSE(rel::group_binding::raw_bigint_column(computed->root, 0, rel::group_binding::kNarrowSteps));
  EXPECT_FALSE(rel::group_binding::raw_bigint_column(direct->root, 0, 2));  // out of steps
  auto text = prepare("SELECT b FROM t");
  ASSERT_TRUE(text) << text.error();
  EXPECT_FALSE(rel::group_binding::raw_bigint_column(text->root, 0, rel::group_binding::kNarrowSteps));
}

// The result gives each output column a class number, and equal numbers mean equal values in each
// row. Left x is joined to right y, which is output 3, so output 3 takes class 0 in the INTEGER
// inner join. A left join leaves NULLs on the right for unmatched rows, so there the two columns
// keep separate classes.
TEST(Equivalence, InnerJoinKeysOfOneExactType) {
  auto ints = arrow::schema({Type::integer().field("x", true), Type::integer().field("y", true)});
  auto reals = arrow::schema({Type::real().field("x", true), Type::real().field("y", true)});
  // Both inputs use the same two-column schema, so right column i appears at position 2 + i of the
  // joined output.
  auto join = [](arrow::SchemaRef s, Type t, uint8_t kind) {
    rel::op::HashJoin j{rel::Node(s, rel::op::Empty{}, 1), rel::Node(s, rel::op::Empty{}, 1), {}, std::nullopt, kind};
    j.keys.emplace_back(expr::Expr::column(0, t), expr::Expr::column(1, t));
    auto both = rel::combined(s->fields, s->fields);
    return rel::Node(both, std::move(j), 1);
  };
  EXPECT_EQ(equivalence::columns_equal(join(ints, Type::integer(), rel::kInnerJoin)),
            (std::vector<size_t>{0, 1, 2, 0}));
  EXPECT_EQ(equivalence::columns_equal(join(reals, Type::real(), rel::kInnerJoin)),
            (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(equivalence::columns_equal(join(ints, Type::integer(), rel::kLeftJoin)),
            (std::vector<size_t>{0, 1, 2, 3}));
  // A projection that repeats a column keeps the two outputs in one class.
  rel::Node project(ints, rel::op::ColumnProject{join(ints, Type::integer(), rel::kInnerJoin), {3, 1, 0}}, 1);
  // The projection picks join columns 3, 1 and 0. Columns 3 and 0 are the joined pair, so outputs
  // 0 and 2 share a class while output 1 stays apart.
  auto classes = equivalence::columns_equal(project);
  EXPECT_EQ(classes[0], classes[2]);
  EXPECT_NE(classes[0], classes[1]);
}

// The condition is only parsed, not bound, so its column names need not exist anywhere. The WHERE
// is part of the text built here, which is why selection can be read directly.
sql::Expr where_of(const std::string& condition) {
  auto parsed = bind::parse("SELECT 1 WHERE " + condition);
  EXPECT_TRUE(parsed) << parsed.error();
  return *parsed->body->as<sql::Select>()->selection;
}

// An empty list prints as an empty string, the expected value wherever no term is implied.
std::string printed(const std::vector<sql::Expr>& terms) {
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? "" : "; ") + sql::to_sql(t);
  return out;
}

TEST(ImpliedTerms, CommonTermsAndEqualityClosure) {
  struct Case {
    const char* condition;
    const char* terms;
  };
  // A term is implied by an OR when it occurs in each of its branches, as x = 1 does in the first
  // case. Without an OR, nested ANDs are flattened into one list, and a NOT is kept as a single
  // term. In the last case the order follows the first branch.
  const Case cases[] = {
      {"(x = 1 AND y = 2) OR (x = 1 AND z = 3)", "x = 1"},
      {"((a AND b) AND (c AND d))", "a; b; c; d"},
      {"NOT (a AND (b AND c))", "NOT (a AND (b AND c))"},
      {"x = 1 OR y = 2", ""},
      {"(x = 1 AND y = 2) OR (y = 2 AND x = 1 AND w = 0)", "x = 1; y = 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(printed(rel::common_terms(where_of(c.condition))), c.terms) << c.condition;
  // a = b and b = c leave one missing pair, c = a. d = e shares no column with them and adds
  // nothing.
  EXPECT_EQ(printed(rel::equality_closure(syntax::conjuncts(where_of("a = b AND b = c AND d = e")))), "c = a");
  // The last equality merges {a, b} with {c, d}. Four names form six pairs, three of which are
  // given, so three new terms appear.
  EXPECT_EQ(printed(rel::equality_closure(syntax::conjuncts(where_of("a = b AND c = d AND b = c")))),
            "b = d; c = a; a = d");
  EXPECT_EQ(printed(rel::equality_closure(syntax::conjuncts(where_of("a = 1 AND b = c")))), "");
}

TEST_F(PlannerFixture, ImpliedTermsSharpenFilterEstimates) {
  // The OR alone is not understood (a quarter); the implied a = 1 is.
  auto p = prepare("SELECT a FROM t WHERE (a = 1 AND b = 's1') OR (a = 1 AND c = 1)");
  ASSERT_TRUE(p) << p.error();
  // Column a has 100 distinct values in 100 rows, so a = 1 leaves one row, where a quarter would
  // give 25.
  EXPECT_EQ(p->root.estimated_rows, 1u);
}

TEST(CombinedSchema, FieldsAreNullableCopies) {
  // A left join puts NULLs under the right side, so no field may stay
  // non-nullable; the inputs' own fields are left as they are.
  auto left = arrow::field("l", arrow::int64(), false);
  auto right = arrow::field("r", arrow::utf8(), false, {{"k", "v"}});
  auto both = rel::combined({left}, {right});
  ASSERT_EQ(both->num_fields(), 2u);
  EXPECT_TRUE(both->field(0)->nullable);
  EXPECT_TRUE(both->field(1)->nullable);
  EXPECT_EQ(both->field(1)->name, "r");
  EXPECT_EQ(both->field(1)->metadata, right->metadata);
  EXPECT_FALSE(left->nullable);
  EXPECT_FALSE(right->nullable);
}

TEST(BranchFacts, ConstantAggregatesWithoutFrom) {
  auto parsed = bind::parse(
      "SELECT count(*), count(NULL), count(5), sum(7), max(-3), sum(CAST(NULL AS BIGINT)), "
      "avg(2), sum(1.5)");
  ASSERT_TRUE(parsed) << parsed.error();
  auto node = rel::unary(*parsed, rel::Node(arrow::schema({}), rel::op::One{}, 1));
  ASSERT_TRUE(node) << node.error();
  auto constants = rel::branch_facts::aggregate_constants(*node);
  std::vector<std::string> texts;
  // There is one entry per aggregate, in select-list order, and "-" marks an aggregate without a
  // constant. The input is a single row, so count(*) is 1, count(NULL) is 0 and sum(7) is 7.
  for (const auto& c : constants) texts.push_back(c ? sql::to_sql(*c) : "-");
  EXPECT_EQ(texts, (std::vector<std::string>{"1", "0", "1", "7", "-3", "CAST(NULL AS BIGINT)", "-", "-"}));
}

TEST_F(PlannerFixture, ConstantAggregatesAndEmptyInLists) {
  // SELECT COUNT(*) without FROM is answered by the constant 1.
  auto p = prepare("SELECT count(*) AS n");
  ASSERT_TRUE(p) << p.error();
  const auto* top = p->root.as<rel::op::Plan>();
  ASSERT_NE(top, nullptr);
  const auto* out = std::get_if<bind::Output::Expr>(&top->plan.outputs[0].value);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->expression.is<expr::kind::Literal>());
  // An item holding an empty IN list keeps its printed name.
  EXPECT_EQ(plan("SELECT a IN () FROM t"), "ProjectSort[a IN ()]100(Rename[t.a]100(Scan[a]100))");
  // An aggregate that only stands under an empty IN list reads no column.
  EXPECT_EQ(plan("SELECT sum(a) IN () AS e, max(c) AS m FROM t"),
            "ProjectSort[e,m]100(ColumnProject[__m2_2]100(Aggregate[__m2_1,__m2_2]100(Rename[t.c]100(Scan[c]100))))");
}

TEST(EmptyIn, SuppressDeadInputsChecksItsInput) {
  rel::Node not_plan(arrow::schema({}), rel::op::One{}, 1);
  EXPECT_EQ(rel::empty_in::suppress_dead_inputs(not_plan, {}).error(),
            "internal: empty IN expected bound aggregate plan");
  auto parsed = bind::parse("SELECT sum(a), sum(b)");
  ASSERT_TRUE(parsed);
  std::vector<arrow::FieldRef> fields = {Type::integer().field("a", true), Type::integer().field("b", true)};
  rel::Node input(arrow::schema(fields), rel::op::Empty{}, 1);
  auto node = rel::unary(*parsed, input);
  ASSERT_TRUE(node) << node.error();
  // The list must hold one flag per aggregate. The plan has two aggregates, so a single flag is
  // refused.
  EXPECT_EQ(rel::empty_in::suppress_dead_inputs(*node, {true}).error(), "internal: empty IN aggregate usage mismatch");
  ASSERT_TRUE(rel::empty_in::suppress_dead_inputs(*node, {true, false}));
  EXPECT_EQ(node->as<rel::op::Plan>()->plan.columns, (std::vector<uint64_t>{0}));
}

}  // namespace
}  // namespace quorlix::planner_test
