// From SQL text through the binder to evaluated columns: folded and retyped
// CASE/COALESCE nodes, IN lists with NULL items, and the literal forms all
// evaluate to what SQL says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bind.h"
#include "dialect.h"
#include "sql/parser.h"
#include "support/bound.h"

namespace quorlix::bind {
namespace {

using types::Type;

TEST(BoundEvaluation, TableOfCases) {
  // x INTEGER, r REAL, s TEXT, nn INTEGER NOT NULL.
  std::vector<arrow::FieldRef> fields = {arrow::field("x", arrow::int64()), arrow::field("r", arrow::float64()),
                                         arrow::field("s", arrow::utf8()), arrow::field("nn", arrow::int64(), false)};
  // NULL items follow three-valued logic: for x = 3, x NOT IN (1, NULL) is true AND null, which is
  // null, while x = 1 is already false. An empty list gives false even for the null row.
  const std::pair<const char*, const char*> cases[] = {
      {"x + 1", "[2, null, 4]"},
      {"x IN (1, NULL)", "[true, null, null]"},
      {"x NOT IN (1, NULL)", "[false, null, null]"},
      {"x IN ()", "[false, false, false]"},
      {"x BETWEEN 1 AND 2", "[true, null, false]"},
      {"COALESCE(x, 1.5)", "[1.0, 1.5, 3.0]"},
      {"COALESCE(NULL, x, nn)", "[1, 6, 3]"},
      {"CASE WHEN nn IS NULL THEN 2.5 ELSE nn END", "[5, 6, 7]"},
      {"CASE WHEN x > 1 THEN 'big' WHEN x IS NULL THEN NULL ELSE 'small' END", "[\"small\", null, \"big\"]"},
      {"CASE x WHEN 1 THEN 10 WHEN 3 THEN 30 END", "[10, null, 30]"},
      {"SUBSTRING(s FROM 2 FOR 1)", "[\"b\", null, \"\"]"},
      {"POSITION('c' IN s)", "[3, null, 0]"},
      {"LENGTH(s)", "[3, null, 1]"},
      {"5 / 2", "[2, 2, 2]"},
      {"NULLIF(x, 3)", "[1, null, null]"},
      {"CAST('1.25' AS DECIMAL(10,2)) * x", "[1.25, null, 3.75]"},
      {"DATE '2020-01-01'", "[18262, 18262, 18262]"},
      {"EXTRACT(YEAR FROM DATE '2020-01-01')", "[2020, 2020, 2020]"},
      {"r * 2", "[3, null, -4]"},
      {"-x", "[-1, null, -3]"},
      {"ABS(-x)", "[1, null, 3]"},
  };
  memory::Budget budget(16 << 20);
  auto x = bound::column(Type::integer(), "[1, null, 3]");
  auto r = bound::column(Type::real(), "[1.5, null, -2]");
  // The last item is one character stored in two bytes, so LENGTH must give 1 and SUBSTRING from
  // position 2 must give an empty string.
  auto s = bound::column(Type::text(), R"(["abc", null, "é"])");
  auto nn = bound::column(Type::integer(), "[5, 6, 7]");
  {
    // One input serves the whole table of cases. The scope releases it, and each case's result,
    // before the budget check at the end; the columns declared outside stay alive.
    expr::Input input = bound::input(budget, {x, r, s, nn});
    for (const auto& [text, expected] : cases) {
      auto parsed = sql::parse_expression(text, dialect::QueryDialect);
      ASSERT_TRUE(parsed.has_value()) << text;
      Binder binder(fields);
      auto bound_expr = binder.expr(*parsed);
      ASSERT_TRUE(bound_expr.has_value()) << text << ": " << bound_expr.error();
      auto value = bound_expr->eval(input, budget);
      ASSERT_TRUE(value.has_value()) << text << ": " << value.error();
      // Comparing printed text also exposes the result type: COALESCE(x, 1.5) prints 3.0 where r *
      // 2 prints 3, and a date prints as its day count.
      EXPECT_EQ(arrow::array_to_string(*value->array), expected) << text;
    }
  }
  EXPECT_EQ(budget.used(), 0u);
}

TEST(BoundEvaluation, NegativeZeroLiteral) {
  auto parsed = sql::parse_expression("-0.0", dialect::QueryDialect);
  std::vector<arrow::FieldRef> none;
  Binder binder(none);
  auto e = binder.expr(*parsed);
  ASSERT_TRUE(e.has_value()) << e.error();
  memory::Budget budget(1 << 20);
  expr::Input input;
  // There are no columns to take a length from, so the row count is set by hand for the literal to
  // fill one row.
  input.rows = 1;
  auto v = e->eval(input, budget);
  ASSERT_TRUE(v.has_value()) << v.error();
  // The type is asserted before the buffer is read as doubles.
  ASSERT_EQ(v->array->id(), arrow::TypeId::Float64);
  const double d = v->array->values<double>()[0];
  EXPECT_EQ(d, 0.0);
  // Negative zero compares equal to 0.0, so the check above would also pass for a plain zero; the
  // sign bit tells them apart.
  EXPECT_TRUE(std::signbit(d));
}

}  // namespace
}  // namespace quorlix::bind
