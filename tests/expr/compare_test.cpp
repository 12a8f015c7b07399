#include <gtest/gtest.h>

#include <stdexcept>

#include <cmath>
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

std::string show(const Result<arrow::ArrayRef>& r) {
  if (!r) return r.error();
  EXPECT_TRUE(arrow::validate(**r));
  return arrow::array_to_string(**r);
}

TEST(Compare, IntegerAgainstRealIsExact) {
  const int128 two53p1 = (int128(1) << 53) + 1;
  struct Case { int128 i; double x; Ordering o; };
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
    const double x = double(int64_t(rng()) >> (rng() % 64)) + (rng() % 2 ? 0.5 : 0.0);
    const Ordering o = integer_real(a, x);
    const long double exact = (long double)a - (long double)x;  // 64-bit mantissa: exact here
    EXPECT_EQ(o, exact < 0 ? Ordering::Less : exact > 0 ? Ordering::Greater : Ordering::Equal) << a << " " << x;
  }
}

struct CompareCase {
  Op op;
  Type lt;
  std::string left;
  Type rt;
  std::string right;
  std::string expected;
};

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
  EXPECT_EQ(show(comparison(Op::Lt, column(Type::date(), "[1, null]"), Type::date(),
                            column(kInt, "[null, 2]"), kInt)),
            "[null, null]");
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
    cases.push_back({bin(Op::Lt, lit(5), col(0, dec(2)), kBool), "[false, false, null, true]"});
    cases.push_back({bin(Op::Gt, col(0, dec(2)), lit(5), kBool), "[false, false, null, true]"});
    cases.push_back({bin(Op::Eq, col(1, kInt), bound::lit_decimal("1.5", 1), kBool), "[false, false, false, null]"});
    cases.push_back({bin(Op::Ge, col(1, kInt), bound::lit_decimal("2.0", 1), kBool), "[false, true, true, null]"});
    cases.push_back({bin(Op::Eq, col(1, kInt), Expr::null_literal(kInt), kBool), "[null, null, null, null]"});
    cases.push_back({bin(Op::Ne, bound::lit_text("b"), Expr::literal(TextValue{"b"}, Type::text()), kBool), "[false, false, false, false]"});
    for (const Case& c : cases) {
      auto v = c.e.eval(in, budget);
      ASSERT_TRUE(v) << v.error();
      EXPECT_EQ(bound::show(v->array), c.expected);
      const auto* b = c.e.as<kind::Binary>();
      auto l = b->left->eval(in, budget), r = b->right->eval(in, budget);
      EXPECT_EQ(show(comparison(b->op, l->array, b->left->type, r->array, b->right->type)), c.expected);
    }
  }
  EXPECT_EQ(budget.used(), entry);
}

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
    EXPECT_EQ(budget.used(), 0u);
  }
  memory::Budget small(300);
  auto a = bound::value(memory::Budget(1 << 20), column(kInt, "[1, 2]"));
  EXPECT_EQ(nullif::combine(a, kInt, a, kInt, kInt, small).error().substr(0, 32), memory::kMemoryExhaustedPrefix);
}

TEST(Nullif, ThroughTheEvaluatorKeepsTheBudgetBalanced) {
  memory::Budget budget(1 << 20);
  auto in = bound::input(budget, {column(kInt, "[1, 5]")});
  const uint64_t entry = budget.used();
  {
    Expr e{kind::Nullif{Box(col(0, kInt)), Box(lit(5))}, kInt};
    auto v = e.eval(in, budget);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(bound::show(v->array), "[1, null]");
  }
  EXPECT_EQ(budget.used(), entry);
}

}  // namespace
}  // namespace quorlix::expr
