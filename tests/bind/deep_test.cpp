// Deep input: a 30,000-item IN list and 30,000-term AND/OR chains bind, pass
// the provenance proof, fold and evaluate without exhausting the stack
// (these tests run under the sanitizers, whose frames are large).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bind.h"
#include "bind/branch_types.h"
#include "dialect.h"
#include "mixed_numeric/provenance.h"
#include "sql/parser.h"
#include "support/bound.h"

namespace quorlix::bind {
namespace {

constexpr int kTerms = 30000;

// The order matters: evaluate supplies its columns as a, then s, to match these positions.
std::vector<arrow::FieldRef> fields() {
  return {arrow::field("a", arrow::int64()), arrow::field("s", arrow::utf8())};
}

expr::Expr bind_deep(const std::string& text) {
  auto parsed = sql::parse_expression(text, dialect::QueryDialect);
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  auto f = fields();
  Binder binder(f, std::string("t"));
  auto bound = binder.expr(*parsed);
  EXPECT_TRUE(bound.has_value()) << bound.error();
  return std::move(*bound);
}

// Evaluates over a = [0, 1, 29999, 30000, null], s = ["v0", "x", "v29999", "", null].
std::string evaluate(const expr::Expr& e) {
  memory::Budget budget(256 << 20);
  std::string out;
  {
    // The inner scope destroys the columns, the input and the result before the budget is read.
    // Without it, memory still held by them could count as used in the check below. The printed
    // text is an ordinary string and outlives the scope.
    auto a = bound::column(types::Type::integer(), "[0, 1, 29999, 30000, null]");
    auto s = bound::column(types::Type::text(), R"(["v0", "x", "v29999", "", null])");
    expr::Input input = bound::input(budget, {a, s});
    auto value = e.eval(input, budget);
    EXPECT_TRUE(value.has_value()) << value.error();
    if (value) out = arrow::array_to_string(*value->array);
  }
  EXPECT_EQ(budget.used(), 0u);
  return out;
}

TEST(DeepInput, LongInList) {
  std::string text = "a IN (";
  // Items 0, 1, 4, 5, 8, 9, ...: every value that is 0 or 1 modulo 4.
  for (int i = 0; i < kTerms; ++i) text += (i ? ", " : "") + std::to_string(2 * i - i % 2);
  text += ")";
  expr::Expr e = bind_deep(text);
  EXPECT_EQ(e.type, types::Type::boolean());
  auto facts = mixed_numeric::fields(fields());
  EXPECT_TRUE(mixed_numeric::expression_mode(e, facts, true).has_value());
  // The expression reads column a, so it has no constant value however many of its items are
  // literals.
  EXPECT_FALSE(branch_types::constant(e).has_value());
  // 29999 leaves 3 modulo 4 and misses the list, while 30000 leaves 0 and is found at i = 15000.
  // The null row stays null.
  EXPECT_EQ(evaluate(e), "[true, true, false, true, null]");
  expr::Expr copy = e;
  // Copying, comparing and destroying the large expression must work too, not just evaluating it.
  EXPECT_TRUE(copy == e);
}

TEST(DeepInput, LongTextInListAndNegation) {
  std::string text = "s NOT IN (";
  for (int i = 0; i < kTerms; ++i) text += (i ? ", '" : "'") + ("v" + std::to_string(i)) + "'";
  text += ")";
  expr::Expr e = bind_deep(text);
  // The list holds v0 to v29999, so the first and third rows are found and negated to false. The
  // empty string is an ordinary value that is not in the list, unlike the null row.
  EXPECT_EQ(evaluate(e), "[false, true, false, true, null]");
}

TEST(DeepInput, LongAndOrChains) {
  std::string ands, ors;
  for (int i = 0; i < kTerms; ++i) {
    // The compared values are -1 down to -30000, none of which occurs in the column, so evaluation
    // cannot stop early on a false term for the non-null rows.
    ands += (i ? " AND " : "") + std::string("a <> ") + std::to_string(-1 - i);
    // The values are the multiples of 3 up to 89997: 30000 matches at i = 10000, while 29999
    // leaves 2 and matches nothing.
    ors += (i ? " OR " : "") + std::string("a = ") + std::to_string(i * 3);
  }
  expr::Expr all = bind_deep(ands);
  expr::Expr any = bind_deep(ors);
  auto facts = mixed_numeric::fields(fields());
  EXPECT_TRUE(mixed_numeric::expression_mode(all, facts, true).has_value());
  EXPECT_TRUE(mixed_numeric::expression_mode(any, facts, true).has_value());
  EXPECT_EQ(evaluate(all), "[true, true, true, true, null]");
  EXPECT_EQ(evaluate(any), "[true, false, false, true, null]");
  // A column-free chain is beyond the folding budget and stays unfolded.
  std::string constant_chain;
  for (int i = 0; i < kTerms; ++i) constant_chain += (i ? " OR " : "") + std::string("1 = 2");
  expr::Expr c = bind_deep("CASE WHEN " + constant_chain + " THEN 1 ELSE 2 END");
  EXPECT_TRUE(c.is<expr::kind::Case>());
  // The condition is false without reading a column, so the null row yields 2 like the others.
  EXPECT_EQ(evaluate(c), "[2, 2, 2, 2, 2]");
}

TEST(DeepInput, LongArithmeticChain) {
  std::string text = "a";
  for (int i = 0; i < kTerms; ++i) text += " + 1";
  // Division binds tighter than addition, so just the last 1 is divided by (a - a). That divisor
  // is zero for any non-null a, but this test binds and proves the expression and does not
  // evaluate it.
  expr::Expr e = bind_deep(text + " / (a - a)");
  auto facts = mixed_numeric::fields(fields());
  auto fact = mixed_numeric::expression_mode(e, facts, true);
  ASSERT_TRUE(fact.has_value()) << fact.error();
  EXPECT_EQ(fact->numeric_kinds, mixed_numeric::kInteger);
}

}  // namespace
}  // namespace quorlix::bind
