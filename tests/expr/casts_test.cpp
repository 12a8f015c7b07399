/*
 * Exercises CAST in three stages: choosing whether a pair of types may be bound, converting whole
 * columns, and reading numbers leniently from text. The table tests compare a printed column or an
 * error message with one expected string. Conversions run against a memory budget that is read
 * before and after, so a refused cast or a released result must leave no charge behind. The
 * lenient readers are also called directly for exponent limits and for agreement with the C
 * library, and a last test drives a bound cast through the evaluator.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "expr/casts.h"
#include "support/bound.h"

namespace quorlix::expr {
namespace {

using bound::column;
using types::Type;

const Type kInt = Type::integer();
const Type kReal = Type::real();
const Type kText = Type::text();

TEST(Casts, BindTable) {
  const std::vector<Type> all = {kInt, Type::decimal(2), kReal, Type::boolean(), kText,
                                 Type::binary(), Type::date(), Type::null()};
  // Rows: operand; columns: INTEGER, REAL, TEXT (1 allowed).
  const std::vector<std::string> allowed = {"111", "110", "110", "111", "111", "111", "000", "111"};
  for (size_t i = 0; i < all.size(); ++i) {
    for (Type target : all) {
      auto bound = casts::bind(bound::col(0, all[i]), target);
      // Targets other than Int, Float and Text get column 3, and the j < 3 test then stops before
      // the three-character row is indexed. Rows follow the order of `all`, so DATE, the seventh
      // type, reads "000" and is refused for every target.
      const size_t j = target.tag == types::Tag::Int ? 0 : target.tag == types::Tag::Float ? 1
                       : target.tag == types::Tag::Text ? 2 : 3;
      const bool ok = j < 3 && allowed[i][j] == '1';
      ASSERT_EQ(bool(bound), ok) << all[i].debug() << " AS " << target.debug();
      if (!ok) {
        EXPECT_EQ(bound.error(), "unsupported: CAST " + all[i].debug() + " AS " + target.debug());
      } else if (all[i] == kText && target == kText) {
        // TEXT to TEXT needs no conversion, so binding hands back the column itself with no Cast
        // node around it.
        EXPECT_TRUE(bound->is<kind::Column>());
      } else {
        EXPECT_TRUE(bound->is<kind::Cast>());
        EXPECT_EQ(bound->type, target);
      }
    }
  }
  EXPECT_EQ(casts::bind(bound::col(0, Type::date()), kInt).error(), "unsupported: CAST Date AS Int");
  // A NULL literal becomes a NULL literal of the target type, whereas a column of NULL type, as in
  // the loop above, still gets a Cast node.
  auto null_real = casts::bind(Expr::null_literal(Type::null()), kReal);
  EXPECT_EQ(*null_real, Expr::null_literal(kReal));
}

// `expected` holds either the printed output column or the whole error message, whichever the
// conversion yields.
struct ConvertCase {
  Type from;
  std::string operand;
  Type to;
  std::string expected;
};

// Fractions are cut toward zero (-2.99 gives -2), and values beyond 64 bits stop at the int64
// limits when they come from DECIMAL, REAL or TEXT. INTEGER to INTEGER is not clamped, so 10^20
// passes through whole. Text without a leading number reads as 0, while a NULL row stays NULL.
TEST(Casts, ConvertTable) {
  const std::vector<ConvertCase> cases = {
      {Type::decimal(2), "[2.99, -2.99, null]", kInt, "[2, -2, null]"},
      {Type::decimal(0), "[100000000000000000000, -100000000000000000000]", kInt,
       "[9223372036854775807, -9223372036854775808]"},
      {kReal, "[1e300, inf, -inf, -7.9]", kInt, "[9223372036854775807, 9223372036854775807, -9223372036854775808, -7]"},
      {kReal, "[nan]", kInt, "unsupported: cast from NaN"},
      {kReal, "[nan]", kReal, "unsupported: cast from NaN"},
      {kReal, "[inf]", kReal, "unsupported: REAL cast nonfinite result"},
      {kInt, "[100000000000000000000]", kInt, "[100000000000000000000]"},
      {kInt, "[-123, 0, null]", kText, R"(["-123", "0", null])"},
      {Type::boolean(), "[true, false]", kText, R"(["1", "0"])"},
      {Type::boolean(), "[true, false]", kReal, "[1, 0]"},
      {Type::boolean(), "[true, false]", kInt, "[1, 0]"},
      {kText, R"(["  12abc", "abc", "", "-", " 42", "-17abc", "+5", "1.9", "1e3", "0x10"])", kInt,
       "[12, 0, 0, 0, 42, -17, 5, 1, 1, 0]"},
      {kText, R"(["99999999999999999999", "-99999999999999999999", "\x09\n 7"])", kInt,
       "[9223372036854775807, -9223372036854775808, 7]"},
      {kText, R"(["3.25", "  -1e3xyz", ".5", "5.e3", "1e-999", "nan", "inf", "", "-", "5."])", kReal,
       "[3.25, -1000, 0.5, 5000, 0, 0, 0, 0, 0, 5]"},
      {kText, R"(["1e999"])", kReal, "unsupported: REAL cast nonfinite result"},
      {Type::binary(), R"(["42", null])", kInt, "[42, null]"},
      {Type::binary(), R"(["\xff"])", kText, "unsupported: BLOB to TEXT requires valid UTF-8"},
      {Type::binary(), R"(["h\xc3\xa9", null])", kText, R"(["hé", null])"},
      {Type::decimal(20), "[0.00000000000000000001]", kReal, "[1e-20]"},
      {Type::null(), "[null, null]", kText, "[null, null]"},
      {Type::null(), "[null]", kReal, "[null]"},
      {Type::decimal(1), "[1.5]", kText, "unsupported: numeric TEXT formatting"},
  };
  for (const ConvertCase& c : cases) {
    memory::Budget budget(1 << 20);
    auto v = bound::value(budget, column(c.from, c.operand));
    // Taken after the operand is charged, so the check on failure isolates what the conversion
    // itself left behind.
    const uint64_t before = budget.used();
    auto out = casts::convert(v, c.from, c.to, budget);
    EXPECT_EQ(out ? bound::show(out->array) : out.error(), c.expected) << c.operand << " AS " << c.to.debug();
    if (out) {
      EXPECT_TRUE(arrow::validate(*out->array));
      // Comparing the Arrow type catches a column that prints correctly but is stored in the wrong
      // form, such as the all-NULL ones.
      EXPECT_EQ(*out->array->type, *c.to.internal_arrow_type());
    } else {
      EXPECT_EQ(budget.used(), before);
    }
  }
}

TEST(Casts, SignsAndReservations) {
  memory::Budget budget(1 << 20);
  // Zero compares equal to minus zero, so only the sign bit shows that "-0" kept its sign. A lone
  // "-" has no digits and reads as positive zero.
  auto minus_zero = casts::convert(bound::value(budget, column(kText, R"(["-0"])")), kText, kReal, budget);
  EXPECT_TRUE(std::signbit(minus_zero->array->values<double>()[0]));
  EXPECT_FALSE(std::signbit(casts::lenient_number("-")));
  const uint64_t base = budget.used();
  {
    auto ints = casts::convert(bound::value(budget, column(kInt, "[1, 2, 3]")), kInt, kText, budget);
    // The charge is a bound per row plus a fixed 256 bytes: 568 for three integers, whatever the
    // length of their digits.
    EXPECT_EQ(ints->reservation->bytes(), 104u * 3 + 256);
    auto bools = casts::convert(bound::value(budget, column(Type::boolean(), "[true]")), Type::boolean(), kText, budget);
    EXPECT_EQ(bools->reservation->bytes(), 65u + 256);
  }
  EXPECT_EQ(budget.used(), base);
  memory::Budget tiny(100);
  // The operand is charged to the roomy budget and only the output to `tiny`, which is why the
  // message reports nothing live there.
  auto refused = casts::convert(bound::value(budget, column(kInt, "[1]")), kInt, kReal, tiny);
  EXPECT_EQ(refused.error(), "resource-limit: accounted memory 320 exceeds budget 100; requested 320, live 0");
}

// The written exponent accumulates until it passes 9999 and only then stays
// at the cap: with 10,005 leading fraction zeros, e10010 still lifts the
// value to 1e4, and only a further digit caps it.
TEST(Casts, LenientExponentCapsOnlyPastFourDigits) {
  // This text is 10^-10006, so the results are sums of exponents: -10006 + 10010 gives 1e4, and
  // -10006 + 9999 gives 1e-7.
  const std::string small = "0." + std::string(10005, '0') + "1";
  EXPECT_EQ(casts::lenient_number(small + "e10010"), 1e4);
  EXPECT_EQ(casts::lenient_number(small + "e100100"), 1e-6);  // 10010, then the cap 10000
  EXPECT_EQ(casts::lenient_number(small + "e9999"), 1e-7);
  EXPECT_EQ(casts::lenient_number("1e-99999"), 0.0);
  // The trailing x ends the number, and the reader returns infinity without an error. It is the
  // column conversion that refuses a nonfinite REAL.
  EXPECT_EQ(casts::lenient_number("5e1001x"), HUGE_VAL);
}

// Seeded property: the lenient readings agree with the C library on plain
// well-formed decimal texts.
TEST(Casts, LenientReadingsAgreeOnPlainNumbers) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    // The random shift spreads the values over all magnitudes instead of leaving nearly all of
    // them close to 2^63.
    const int64_t v = int64_t(rng()) >> (rng() % 64);
    EXPECT_EQ(casts::lenient_integer(std::to_string(v)), v);
    char text[64];
    // Keeping 53 random bits makes the integer exact as a double, and ldexp only moves its
    // exponent. Seventeen significant digits then identify the double, so the comparison can
    // demand equality.
    const double d = std::ldexp(double(int64_t(rng() >> 11)), int(rng() % 200) - 100) * (rng() % 2 ? 1 : -1);
    std::snprintf(text, sizeof text, "%.17g", d);
    EXPECT_EQ(casts::lenient_number(text), std::strtod(text, nullptr)) << text;
  }
}

// "x" becomes 0 but the NULL row stays NULL. The inner scope frees the result before the budget is
// compared.
TEST(Casts, ThroughTheEvaluator) {
  memory::Budget budget(1 << 20);
  auto in = bound::input(budget, {column(kText, R"(["12", null, "x"])")});
  const uint64_t entry = budget.used();
  {
    auto e = casts::bind(bound::col(0, kText), kInt);
    auto v = e->eval(in, budget);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(bound::show(v->array), "[12, null, 0]");
  }
  EXPECT_EQ(budget.used(), entry);
}

}  // namespace
}  // namespace quorlix::expr
