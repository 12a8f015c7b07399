/*
 * Checks column comparisons and NULLIF across mixed numeric types, where rounding, NaN and NULL
 * decide the answer. Where a shortcut exists, for a literal operand or for a REAL column holding
 * one value, its result is set beside that of the general road for the same rows. Hand-worked
 * tables fix the expected answers, and seeded random cases widen the coverage. Tests that use a
 * budget also check that charges match the result and are given back once the values are gone.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>

#include "expr/arith.h"
#include "expr/nullif.h"
#include "expr/numeric_compare.h"
#include "numeric_float.h"
#include "support/bound.h"

namespace quorlix::expr {
namespace {

using bound::bin;
using bound::col;
using bound::column;
using bound::lit;
using numeric_compare::integer_real;
using numeric_compare::Ordering;
using types::Type;

const Type kInt = Type::integer();
const Type kReal = Type::real();
const Type kBool = Type::boolean();
Type dec(uint8_t s) { return Type::decimal(s); }

// An error is returned as its text, so one expected string can describe success or failure. Each
// successful array is validated on the way.
std::string show(const Result<arrow::ArrayRef>& r) {
  if (!r) return r.error();
  EXPECT_TRUE(arrow::validate(**r));
  return arrow::array_to_string(**r);
}

TEST(Compare, IntegerAgainstRealIsExact) {
  // 2^53 + 1 has no double of its own. Converting it would round to 9007199254740992 and report
  // Equal, where the exact answer is Greater.
  const int128 two53p1 = (int128(1) << 53) + 1;
  struct Case { int128 i; double x; Ordering o; };
  // The last two rows sit at the ends of int128. The largest value is one below 2^127 and so Less,
  // while the smallest is exactly -2^127 and so Equal; it is built by subtracting 1 last because
  // +2^127 does not fit.
  const std::vector<Case> cases = {
      {two53p1, 9007199254740992.0, Ordering::Greater},
      {3, 3.0, Ordering::Equal}, {3, 3.5, Ordering::Less}, {-3, -3.5, Ordering::Greater},
      {0, -0.0, Ordering::Equal}, {5, NAN, Ordering::Unordered}, {-5, INFINITY, Ordering::Less},
      {5, -INFINITY, Ordering::Greater}, {-(int128(1) << 126), -1e300, Ordering::Greater},
      {int128((types::uint128(1) << 127) - 1), std::ldexp(1.0, 127), Ordering::Less},
      {-int128((types::uint128(1) << 127) - 1) - 1, -std::ldexp(1.0, 127), Ordering::Equal},
  };
  for (const Case& c : cases) EXPECT_EQ(integer_real(c.i, c.x), c.o) << types::int128_to_string(c.i) << " " << c.x;
  // Seeded property: agrees with an exact comparison through long double-free
  // reasoning: for integral doubles the order is that of the two integers.
  std::mt19937_64 rng(3);
  for (int k = 0; k < 20000; ++k) {
    const int64_t a = int64_t(rng()) >> (rng() % 64);
    // The added half yields fractions for smaller magnitudes; well past 2^53 the sum rounds back
    // to an integral double.
    const double x = double(int64_t(rng()) >> (rng() % 64)) + (rng() % 2 ? 0.5 : 0.0);
    const Ordering o = integer_real(a, x);
    const long double exact = (long double)a - (long double)x;  // 64-bit mantissa: exact here
    EXPECT_EQ(o, exact < 0 ? Ordering::Less : exact > 0 ? Ordering::Greater : Ordering::Equal) << a << " " << x;
  }
}

// The types travel beside the printed columns because comparison takes them as separate arguments.
// `expected` is a boolean column or an error text.
struct CompareCase {
  Op op;
  Type lt;
  std::string left;
  Type rt;
  std::string right;
  std::string expected;
};

// NaN is unordered, so Ne is true for it and the other operators are false. An INTEGER meeting a
// DECIMAL is raised to its scale: 10^37 times 10 still fits 128 bits but needs 39 digits, giving
// the precision error, while 38 nines times 10 passes 2^127 and gives the numeric overflow.
TEST(Compare, Roads) {
  const std::vector<CompareCase> cases = {
      {Op::Eq, kInt, "[9007199254740993, 3, 0]", kReal, "[9007199254740992, 3, -0.0]", "[false, true, true]"},
      {Op::Lt, kInt, "[3, -3, 1, 1]", kReal, "[3.5, -3.5, inf, nan]", "[true, false, true, false]"},
      {Op::Ne, kReal, "[nan, 1]", kInt, "[1, 1]", "[true, false]"},
      {Op::Gt, kInt, "[1]", kReal, "[-inf]", "[true]"},
      {Op::Eq, dec(1), "[0.1, null]", kReal, "[0.1, 1]", "[true, null]"},
      {Op::Eq, kReal, "[nan, 0.0]", kReal, "[nan, -0.0]", "[false, true]"},
      {Op::Ge, dec(2), "[5.00, 4.99]", kInt, "[5, 5]", "[true, false]"},
      {Op::Lt, kInt, "[1, 2]", dec(1), "[1.5, 1.5]", "[true, false]"},
      {Op::Eq, kInt, "[10000000000000000000000000000000000000]", dec(1), "[1.0]", "decimal precision 38 overflow"},
      {Op::Eq, kInt, "[99999999999999999999999999999999999999]", dec(1), "[1.0]", "numeric overflow"},
      {Op::Lt, Type::text(), R"(["abc", "ab"])", Type::text(), R"(["abd", "abc"])", "[true, true]"},
      {Op::Lt, kBool, "[false, true]", kBool, "[true, null]", "[true, null]"},
      {Op::Le, Type::date(), "[1, 2]", Type::date(), "[1, 1]", "[true, false]"},
      {Op::Eq, Type::null(), "[null, null]", Type::null(), "[null, null]", "[null, null]"},
  };
  for (const CompareCase& c : cases) {
    EXPECT_EQ(show(comparison(c.op, column(c.lt, c.left), c.lt, column(c.rt, c.right), c.rt)), c.expected)
        << c.left << " " << op_text(c.op) << " " << c.right;
  }
}

// Pairs the binder never builds reach the guard, which chooses by the left
// type: a right operand of another Arrow form is an internal fault (a
// panic), never a read of the wrong array type; NULL rows read nothing.
TEST(Compare, GuardRefusesAnOperandOfTheWrongForm) {
  const Type kBlob = Type::binary();
  EXPECT_THROW((void)comparison(Op::Lt, column(Type::date(), "[1, 2]"), Type::date(),
                                column(kInt, "[1, 2]"), kInt),
               std::logic_error);
  EXPECT_THROW((void)comparison(Op::Eq, column(Type::text(), R"(["a"])"), Type::text(),
                                column(kBlob, R"(["a"])"), kBlob),
               std::logic_error);
  EXPECT_THROW((void)comparison(Op::Eq, column(kBool, "[true]"), kBool, column(kInt, "[1]"), kInt),
               std::logic_error);
  // Each row has a NULL on one side, so no value is read and the mismatched form goes unnoticed:
  // the answer is two NULLs, not a throw.
  EXPECT_EQ(show(comparison(Op::Lt, column(Type::date(), "[1, null]"), Type::date(),
                            column(kInt, "[null, 2]"), kInt)),
            "[null, null]");
  // With a numeric left type the bad right operand comes back as an ordinary error result instead
  // of a throw.
  EXPECT_EQ(show(comparison(Op::Lt, column(kInt, "[1]"), kInt, column(Type::text(), R"(["a"])"), Type::text())),
            "expected numeric type, got Text");
}

// The literal road gives the same column as the general road, on both sides.
TEST(Compare, LiteralRoadMatchesGeneralRoad) {
  memory::Budget budget(1 << 24);
  const uint64_t entry = budget.used();
  {
    auto in = bound::input(budget, {column(dec(2), "[4.99, 5.00, null, 5.01]"), column(kInt, "[1, 2, 3, null]")});
    struct Case { Expr e; std::string expected; };
    std::vector<Case> cases;
    // This case and the next ask the same question with the sides swapped, so the literal road
    // must turn the operator round when the literal is on the left.
    cases.push_back({bin(Op::Lt, lit(5), col(0, dec(2)), kBool), "[false, false, null, true]"});
    cases.push_back({bin(Op::Gt, col(0, dec(2)), lit(5), kBool), "[false, false, null, true]"});
    // No integer equals 1.5, so non-NULL rows are false. The literal must not be rounded to 1 or 2
    // to fit the column's type.
    cases.push_back({bin(Op::Eq, col(1, kInt), bound::lit_decimal("1.5", 1), kBool), "[false, false, false, null]"});
    cases.push_back({bin(Op::Ge, col(1, kInt), bound::lit_decimal("2.0", 1), kBool), "[false, true, true, null]"});
    cases.push_back({bin(Op::Eq, col(1, kInt), Expr::null_literal(kInt), kBool), "[null, null, null, null]"});
    // Neither side is a column here, so the four rows come from the input's row count.
    cases.push_back({bin(Op::Ne, bound::lit_text("b"), Expr::literal(TextValue{"b"}, Type::text()), kBool), "[false, false, false, false]"});
    for (const Case& c : cases) {
      auto v = c.e.eval(in, budget);
      ASSERT_TRUE(v) << v.error();
      EXPECT_EQ(bound::show(v->array), c.expected);
      const auto* b = c.e.as<kind::Binary>();
      // Evaluating each operand on its own yields two arrays, and comparing those gives the
      // general road's answer for the same expression.
      auto l = b->left->eval(in, budget), r = b->right->eval(in, budget);
      EXPECT_EQ(show(comparison(b->op, l->array, b->left->type, r->array, b->right->type)), c.expected);
    }
  }
  // The input and all results lived in the inner scope, so the budget must be back where it stood
  // before the input was built.
  EXPECT_EQ(budget.used(), entry);
}

// A DECIMAL column against a REAL column holding one value meets it at an
// integer threshold instead of converting every row; the rows, NULLs and
// result form must be those of the per-value road, which a REAL column
// with a NULL takes (the same operands with a NULL row appended to both,
// that row's answer left out).
class DecimalAgainstConstantReal : public ::testing::Test {
 protected:
  // Values are unscaled units: 25 at scale 1 is 2.5. An empty optional becomes a NULL row.
  static arrow::ArrayRef decimals(const std::vector<std::optional<int128>>& values, uint8_t scale) {
    arrow::Decimal128Builder b(38, scale);
    for (const auto& v : values) v ? b.append(*v) : b.append_null();
    return b.finish_unchecked();
  }
  // Repeats one constant n times. With `null_after` the array has n + 1 rows, the last one NULL,
  // which is enough to keep it off the threshold road.
  static arrow::ArrayRef reals(double c, int64_t n, bool null_after = false) {
    arrow::PrimitiveBuilder<double> b(arrow::float64());
    for (int64_t i = 0; i < n; ++i) b.append(c);
    if (null_after) b.append_null();
    return b.finish();
  }
  // The comparison's rows, after "v" when it has a validity buffer ("-"
  // without); with `per_value`, through a NULL row appended to both sides.
  static std::string both(Op op, std::vector<std::optional<int128>> column, uint8_t scale, double c,
                          bool decimal_left, bool per_value) {
    const int64_t n = int64_t(column.size());
    if (per_value) column.push_back(std::nullopt);
    const auto d = decimals(column, scale);
    const auto r = reals(c, n, per_value);
    // The operator is not mirrored when the sides swap, so Lt with the REAL on the left asks c <
    // d, a different question from d < c.
    auto out = decimal_left ? comparison(op, d, dec(scale), r, kReal) : comparison(op, r, kReal, d, dec(scale));
    if (!out) return out.error();
    EXPECT_TRUE(arrow::validate(**out));
    if (per_value) {
      const auto rows = arrow::slice(*out, 0, n);
      // The appended row forces a validity buffer on this result, so the prefix is worked out from
      // the input instead, leaving out that last row. The direct road must therefore carry a
      // validity buffer exactly when the column itself has a NULL.
      return std::string(std::any_of(column.begin(), column.end() - 1, [](const auto& v) { return !v; }) ? "v" : "-") +
             arrow::array_to_string(*rows);
    }
    return std::string((*out)->buffers[0] ? "v" : "-") + arrow::array_to_string(**out);
  }
};

TEST_F(DecimalAgainstConstantReal, HandCases) {
  // Expected answers worked out by hand from the doubles involved.
  struct Case { Op op; uint8_t scale; std::string decimals; double c; std::string expected; };
  // The next double after 0.1. The decimal 0.1 converts to a double just below it, so both Gt and
  // Ge are false for 0.1 and turn true at 0.2.
  const double above_tenth = std::nextafter(0.1, 1.0);
  const std::vector<Case> cases = {
      {Op::Eq, 1, "[0.0, 0.1, 0.2, null]", 0.1, "[false, true, false, null]"},
      {Op::Gt, 1, "[0.0, 0.1, 0.2]", above_tenth, "[false, false, true]"},
      {Op::Ge, 1, "[0.1, 0.2]", above_tenth, "[false, true]"},
      {Op::Le, 1, "[2.4, 2.5, 2.6]", 2.5, "[true, true, false]"},
      {Op::Lt, 1, "[2.4, 2.5, 2.6]", 2.5, "[true, false, false]"},
      {Op::Ne, 1, "[2.4, 2.5]", 2.5, "[true, false]"},
      {Op::Ne, 2, "[1.00, null]", NAN, "[true, null]"},
      {Op::Ge, 2, "[1.00, -1.00]", NAN, "[false, false]"},
      {Op::Lt, 0, "[-99999999999999999999999999999999999999]", -INFINITY, "[false]"},
      {Op::Lt, 0, "[99999999999999999999999999999999999999]", INFINITY, "[true]"},
      {Op::Eq, 0, "[0, 1]", -0.0, "[true, false]"},
  };
  for (const Case& c : cases) {
    const auto d = bound::column(dec(c.scale), c.decimals);
    // One repeated value without NULLs, as long as the decimal column, is the shape that leads to
    // the threshold road.
    const auto r = reals(c.c, d->length);
    EXPECT_EQ(show(comparison(c.op, d, dec(c.scale), r, kReal)), c.expected) << c.decimals << " " << c.c;
  }
}

TEST_F(DecimalAgainstConstantReal, MatchesThePerValueRoad) {
  // Per scale, constants that are exact, between two decimals, next to a
  // decimal's double, past 2^53 scaled units (where the conversion changes
  // form), huge, tiny, infinite and NaN; the column holds the decimals
  // around each constant's threshold, the extremes and a NULL, over more
  // than one 64-row word.
  std::mt19937_64 rng(11);
  const int128 top = types::pow10(38) - 1;
  // Read before the loops so that the final check can prove the threshold road ran. Otherwise both
  // calls could take the per-value road and agree without testing anything.
  const uint64_t thresholds_before = numeric_compare::testing::threshold_compares();
  for (uint8_t scale : {0, 1, 2, 4, 18, 38}) {
    const int128 factor = types::pow10(scale);
    std::vector<double> constants = {0.0, -0.0, 0.1, -0.1, 2.5, -2.5, 1e-30, -1e-300, 123456.789, 9007199254740993.0,
                                     1e37, -1e38, 1e300, INFINITY, -INFINITY, NAN};
    for (int k = 0; k < 12; ++k) {
      // Dividing random units by the scale's factor puts the constant at or near a decimal. Its
      // two neighbouring doubles then probe a threshold that is off by one unit.
      const double base = double(int64_t(rng() >> (rng() % 64))) / double(factor) * (rng() % 2 ? 1 : -1);
      constants.push_back(base);
      constants.push_back(std::nextafter(base, INFINITY));
      constants.push_back(std::nextafter(base, -INFINITY));
    }
    for (double c : constants) {
      std::vector<std::optional<int128>> values = {std::nullopt, top, -top, 0};
      const double scaled = c * double(factor);
      // Converting a double outside the int128 range is undefined, and NaN or infinity has no
      // centre. Such constants keep just the extremes, zero, the NULL and the random filler.
      if (std::isfinite(scaled) && std::fabs(scaled) < 1e37) {
        const int128 centre = int128(std::trunc(scaled));
        // Adds 81 values, from 40 units below the truncated constant to 40 above, so the point
        // where answers flip lies inside the column. The filler then brings it to 150 rows, which
        // spans three 64-row words.
        for (int128 delta = -40; delta <= 40; ++delta) values.push_back(centre + delta);
      }
      while (values.size() < 150) values.push_back(int128(int64_t(rng())) % top);
      // Shuffling mixes true, false and NULL within each word, so a misplaced bit shows up.
      std::shuffle(values.begin(), values.end(), rng);
      for (bool with_null : {true, false}) {
        std::vector<std::optional<int128>> column = values;
        // Dropping the NULL leaves 149 rows and tests the result form without a validity buffer.
        if (!with_null) std::erase(column, std::nullopt);
        for (Op op : {Op::Eq, Op::Ne, Op::Lt, Op::Le, Op::Gt, Op::Ge}) {
          for (bool decimal_left : {true, false}) {
            EXPECT_EQ(both(op, column, scale, c, decimal_left, false), both(op, column, scale, c, decimal_left, true))
                << "scale " << int(scale) << " c " << c << " " << op_text(op) << (decimal_left ? " left" : " right");
          }
        }
      }
    }
  }
  EXPECT_GT(numeric_compare::testing::threshold_compares(), thresholds_before);
}

// A REAL column of more than one value, or with a NULL, keeps the per-value
// road; the answer is the same either way.
TEST_F(DecimalAgainstConstantReal, OtherRealColumnsKeepTheirAnswers) {
  // The three columns cover several values, one value with a NULL, and NULLs alone. A NULL in the
  // REAL column gives a NULL answer for its own row and leaves the others as they were.
  const auto d = bound::column(dec(1), "[0.1, 0.2, 0.3]");
  EXPECT_EQ(show(comparison(Op::Lt, d, dec(1), bound::column(kReal, "[0.15, 0.15, 0.35]"), kReal)),
            "[true, false, true]");
  EXPECT_EQ(show(comparison(Op::Lt, d, dec(1), bound::column(kReal, "[0.15, null, 0.15]"), kReal)),
            "[true, null, false]");
  EXPECT_EQ(show(comparison(Op::Lt, d, dec(1), bound::column(kReal, "[null, null, null]"), kReal)),
            "[null, null, null]");
}

// A row turns NULL only when the comparison is true. Against 1.0, 1.5, 2.0 and NULL, the integers
// 1, 1, 2, 2 give NULL, 1, NULL, 2. NaN does not equal NaN, so it is kept, and surviving values
// keep the first operand's type even when compared as DECIMAL or REAL.
TEST(Nullif, Table) {
  struct Case { Type at; std::string a; Type bt; std::string b; std::string expected; };
  const std::vector<Case> cases = {
      {kInt, "[1, 1, 2, 2, null]", dec(1), "[1.0, 1.5, 2.0, null, 1.0]", "[null, 1, null, 2, null]"},
      {kReal, "[nan, 2, 2.5, 1]", kReal, "[nan, 2, 2, null]", "[nan, null, 2.5, 1]"},
      {kInt, "[2, 2]", kReal, "[2.0, 2.5]", "[null, 2]"},
      {kReal, "[2.0, 0.1]", kInt, "[2, 0]", "[null, 0.1]"},
      {dec(1), "[0.1]", kReal, "[0.1]", "[null]"},
      {kReal, "[0.1]", dec(1), "[0.1]", "[null]"},
      {Type::text(), R"(["x", "y"])", Type::text(), R"(["x", "yy"])", R"([null, "y"])"},
      {kInt, "[7]", Type::null(), "[null]", "[7]"},
      {Type::null(), "[null, null]", kInt, "[1, 2]", "[null, null]"},
      {Type::text(), R"(["x"])", kInt, "[1]", "invalid NULLIF comparison types"},
  };
  for (const Case& c : cases) {
    memory::Budget budget(1 << 20);
    {
      auto a = bound::value(budget, column(c.at, c.a)), b = bound::value(budget, column(c.bt, c.b));
      // Both operands are already charged here, so on success the budget may grow by the result's
      // own reservation and nothing more; on failure it may not grow at all.
      const uint64_t before = budget.used();
      auto out = nullif::combine(a, c.at, b, c.bt, c.at, budget);
      EXPECT_EQ(out ? bound::show(out->array) : out.error(), c.expected) << c.a << " vs " << c.b;
      if (out) {
        EXPECT_TRUE(arrow::validate(*out->array));
        EXPECT_EQ(out->reservation->bytes(), arrow::memory_size(*out->array));
        EXPECT_EQ(budget.used(), before + out->reservation->bytes());
      } else {
        EXPECT_EQ(budget.used(), before);
      }
    }
    // Operands and result are gone at the end of the inner scope, so the whole charge must have
    // been returned.
    EXPECT_EQ(budget.used(), 0u);
  }
  memory::Budget small(300);
  // The operand is charged to a separate budget, so the refusal concerns only what combine asks of
  // the 300 bytes.
  auto a = bound::value(memory::Budget(1 << 20), column(kInt, "[1, 2]"));
  EXPECT_EQ(nullif::combine(a, kInt, a, kInt, kInt, small).error().substr(0, 32), memory::kMemoryExhaustedPrefix);
}

TEST(Nullif, ThroughTheEvaluatorKeepsTheBudgetBalanced) {
  memory::Budget budget(1 << 20);
  auto in = bound::input(budget, {column(kInt, "[1, 5]")});
  const uint64_t entry = budget.used();
  {
    // The same rule as an expression node: column value 5 equals the literal and becomes NULL,
    // while 1 passes through.
    Expr e{kind::Nullif{Box(col(0, kInt)), Box(lit(5))}, kInt};
    auto v = e.eval(in, budget);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(bound::show(v->array), "[1, null]");
  }
  EXPECT_EQ(budget.used(), entry);
}

}  // namespace
}  // namespace quorlix::expr
