// CASE evaluation: rows are routed so that an arm's result only ever sees
// the rows its condition took (a failing expression on other rows never
// fails), NULL conditions fall through, results are brought to the CASE's
// type, and rows come back in batch order. The BLOB form pays for its own
// output and guards the 32-bit offset limit.
#include "expr/case.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "support/bound.h"

namespace quorlix::expr {
namespace {

using bound::col;
using bound::lit;
using bound::show;
using types::Type;

constexpr uint64_t kBudget = uint64_t{1} << 32;
const Type I = Type::integer(), B = Type::boolean(), D = Type::date();

Expr make(Kind k, Type t) { return Expr{std::move(k), t}; }

Expr case_of(std::vector<std::pair<Expr, Expr>> arms, Expr otherwise, Type type) {
  kind::Case c;
  c.else_branch = std::move(otherwise);
  for (auto& [cond, result] : arms) c.arms.push_back({std::move(cond), std::move(result)});
  return make(std::move(c), type);
}

// YEAR of column 1 fails on its out-of-range rows: a probe for whether an
// expression was evaluated on a row.
Expr year_of_dates() { return make(kind::ExtractYear{col(1, D)}, I); }
constexpr const char* kBadDay = "2147483647";

struct Fixture {
  memory::Budget budget{kBudget};
  Input input;
  uint64_t entry = 0;
  Fixture(const char* conditions, const std::string& days, const char* third = "[1, 2, 3, 4]") {
    input = bound::input(budget, {bound::column(B, conditions), bound::column(D, days),
                                  bound::column(I, third)});
    entry = budget.used();
  }
  std::string run(const Expr& e) {
    auto v = e.eval(input, budget);
    return v ? show(v->array) : "error: " + v.error();
  }
};

TEST(Case, ResultsOnlySeeTheRowsTheirArmTook) {
  // Rows 1 and 3 hold a day whose year is out of range; the arm that would
  // read it only takes rows 0 and 2.
  const std::string days = std::string("[0, ") + kBadDay + ", 365, " + kBadDay + "]";
  Fixture f("[true, false, true, null]", days);
  EXPECT_EQ(f.run(case_of({{col(0, B), year_of_dates()}}, lit(-1), I)), "[1970, -1, 1971, -1]");
  // The same expression as ELSE fails once a bad row reaches it.
  EXPECT_EQ(f.run(case_of({{col(0, B), lit(0)}}, year_of_dates(), I)), "error: date out of range");
  EXPECT_EQ(f.budget.used(), f.entry);
}

TEST(Case, FirstArmTakingEveryRowSkipsTheRest) {
  const std::string bad = std::string("[") + kBadDay + ", " + kBadDay + "]";
  Fixture f("[true, true]", bad, "[1, 2]");
  // Neither the later condition nor the ELSE is evaluated.
  EXPECT_EQ(f.run(case_of({{col(0, B), col(2, I)},
                           {bound::bin(Op::Gt, year_of_dates(), lit(0), B), lit(9)}},
                          year_of_dates(), I)),
            "[1, 2]");
}

TEST(Case, NullConditionsFallThroughAndOrderIsKept) {
  Fixture f("[null, true, false, true]", "[0, 0, 0, 0]");
  // Arm 1 takes rows 1 and 3; arm 2 (all NULL) takes nothing; ELSE rows 0, 2.
  EXPECT_EQ(f.run(case_of({{col(0, B), lit(10)}, {bound::null(B), lit(20)}}, col(2, I), I)),
            "[1, 10, 3, 10]");
  // A NULL-typed condition counts as NULL on every row.
  EXPECT_EQ(f.run(case_of({{bound::null(Type::null()), lit(20)}}, col(2, I), I)), "[1, 2, 3, 4]");
  // Conditions NULL for every row leave everything to the ELSE.
  Fixture g("[null, null, null, null]", "[0, 0, 0, 0]");
  EXPECT_EQ(g.run(case_of({{col(0, B), lit(10)}}, col(2, I), I)), "[1, 2, 3, 4]");
}

TEST(Case, ResultsAreBroughtToTheCaseType) {
  Fixture f("[true, false, true, false]", "[0, 0, 0, 0]");
  const Type D2 = Type::decimal(2), R = Type::real();
  struct Row {
    const char* name;
    Expr expr;
    const char* expected;
    const char* arrow_type;
  };
  std::vector<Row> rows;
  rows.push_back({"INTEGER arm in DECIMAL(2)",
                  case_of({{col(0, B), col(2, I)}}, bound::lit_decimal("0.25", 2), D2),
                  "[1.00, 0.25, 3.00, 0.25]", "Decimal128(38, 2)"});
  rows.push_back({"DECIMAL and INTEGER arms in REAL",
                  case_of({{col(0, B), bound::lit_decimal("0.1", 1)}}, col(2, I), R),
                  "[0.1, 2, 0.1, 4]", "Float64"});
  rows.push_back({"NULL literal arm", case_of({{col(0, B), bound::null(Type::null())}}, col(2, I), I),
                  "[null, 2, null, 4]", "Decimal128(38, 0)"});
  rows.push_back({"TEXT arms", case_of({{col(0, B), bound::lit_text("yes")}}, bound::lit_text("no"), Type::text()),
                  R"(["yes", "no", "yes", "no"])", "Utf8"});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto v = r.expr.eval(f.input, f.budget);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(show(v->array), r.expected);
    EXPECT_EQ(v->array->type->to_string(), r.arrow_type);
  }
  // Raising a piece past precision 38, or past 128 bits, fails with the
  // rescale message.
  Fixture big("[true, true]", "[0, 0]", "[10000000000000000000000000000000000000, 1]");
  EXPECT_EQ(big.run(case_of({{col(0, B), col(2, I)}}, bound::lit_decimal("0.5", 1), Type::decimal(1))),
            "error: decimal precision 38 overflow");
  Fixture huge("[true, true]", "[0, 0]", "[99999999999999999999999999999999999999, 1]");
  EXPECT_EQ(huge.run(case_of({{col(0, B), col(2, I)}}, bound::lit_decimal("0.5", 1), Type::decimal(1))),
            "error: numeric overflow");
  EXPECT_EQ(big.budget.used(), big.entry);
}

// Literal THEN and ELSE values of one fixed-width type: every row gets the
// value its condition picks (NULL and false the ELSE), in INTEGER,
// DECIMAL and REAL cases, with a NULL literal on either side, and a
// condition read from an offset into its column.
TEST(Case, LiteralArmsGiveEachRowItsPick) {
  Fixture f("[null, true, false, true]", "[0, 0, 0, 0]");
  const Type D1 = Type::decimal(1), R = Type::real();
  struct Row {
    Expr expr;
    const char* expected;
  };
  std::vector<Row> rows;
  rows.push_back({case_of({{col(0, B), lit(1)}}, lit(0), I), "[0, 1, 0, 1]"});
  rows.push_back({case_of({{col(0, B), bound::lit_decimal("2.5", 1)}}, lit(0), D1), "[0.0, 2.5, 0.0, 2.5]"});
  rows.push_back({case_of({{col(0, B), bound::lit_decimal("0.5", 1)}}, lit(1), R), "[1, 0.5, 1, 0.5]"});
  rows.push_back({case_of({{bound::null(Type::null()), lit(1)}}, lit(0), I), "[0, 0, 0, 0]"});
  rows.push_back({case_of({{col(0, B), bound::null(Type::null())}}, lit(0), I), "[0, null, 0, null]"});
  rows.push_back({case_of({{col(0, B), lit(7)}}, bound::null(Type::null()), I), "[null, 7, null, 7]"});
  for (const auto& r : rows) {
    EXPECT_EQ(f.run(r.expr), r.expected);
  }
  // 37 rows, read from the ninth on: true where i % 3 == 0, NULL where
  // i % 5 == 0.
  std::string conditions = "[", expected = "[";
  for (int i = 0; i < 37; ++i) {
    conditions += std::string(i ? ", " : "") + (i % 5 == 0 ? "null" : i % 3 == 0 ? "true" : "false");
    if (i >= 9) expected += std::string(i > 9 ? ", " : "") + (i % 5 != 0 && i % 3 == 0 ? "1" : "0");
  }
  conditions += "]";
  expected += "]";
  memory::Budget budget{kBudget};
  Input input = bound::input(budget, {arrow::slice(bound::column(B, conditions), 9, 28)});
  auto v = case_of({{col(0, B), lit(1)}}, lit(0), I).eval(input, budget);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(show(v->array), expected);
  EXPECT_EQ(f.budget.used(), f.entry);
}

TEST(Case, ZeroRowsGiveAnEmptyTypedColumn) {
  memory::Budget budget(kBudget);
  Input in = bound::input(budget, {bound::column(B, "[]")}, 0);
  for (Type t : {I, Type::decimal(3), Type::text(), Type::binary()}) {
    auto v = case_of({{col(0, B), bound::null(t)}}, bound::null(t), t).eval(in, budget);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->length(), 0);
    EXPECT_EQ(v->array->type->to_string(), t.internal_arrow_type()->to_string());
  }
}

TEST(Case, BlobCasePaysForItsOutput) {
  memory::Budget budget(kBudget);
  const Type Bl = Type::binary();
  Input in = bound::input(budget, {bound::column(B, "[true, false, null]"),
                                   bound::column(Bl, R"(["\x01\x02", "\x03", null])")});
  const uint64_t entry = budget.used();
  {
    auto v = case_of({{col(0, B), col(1, Bl)}}, bound::null(Bl), Bl).eval(in, budget);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(show(v->array), "[x'0102', null, null]");
    EXPECT_EQ(v->reservation->bytes(), arrow::memory_size(*v->array));
  }
  EXPECT_EQ(budget.used(), entry);

  // A BLOB-typed result that is not a Binary column is refused.
  Input wrong = bound::input(budget, {bound::column(B, "[true]"), bound::column(Type::text(), R"(["a"])")});
  auto refused = case_of({{col(0, B), col(1, Bl)}}, bound::null(Bl), Bl).eval(wrong, budget);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid binary CASE arm");
}

TEST(Case, BlobPiecesPastThirtyTwoBitOffsetsAreRefused) {
  // Offsets that claim the bytes; the counter never reads the data.
  auto claim = [](int32_t bytes) {
    auto offsets = arrow::Buffer::allocate(8);
    reinterpret_cast<int32_t*>(offsets->mutable_data())[1] = bytes;
    return arrow::make_array(arrow::binary(), 1, {nullptr, offsets, arrow::Buffer::allocate(0)});
  };
  auto under = binary_piece_bytes({claim(std::numeric_limits<int32_t>::max()), claim(0)});
  ASSERT_TRUE(under.has_value());
  EXPECT_EQ(*under, (uint64_t{1} << 31) - 1);
  auto over = binary_piece_bytes({claim(std::numeric_limits<int32_t>::max()), claim(1)});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "resource-limit: binary array exceeds 32-bit offsets");
}

}  // namespace
}  // namespace quorlix::expr
