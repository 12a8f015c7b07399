// The word-at-a-time roads of comparisons with a constant and of NULL-free
// AND/OR give byte for byte what the general kernels give: same values
// bytes (bits past the length clear), same absent validity.
#include <gtest/gtest.h>

#include <random>

#include "arrow/compute/boolean.h"
#include "expr/arith.h"
#include "expr/evaluate.h"
#include "expr/numeric_compare.h"
#include "expr/vector_level.h"
#include "support/bound.h"

namespace quorlix::expr {
namespace {

using types::Type;

const Op kComparisons[] = {Op::Eq, Op::Ne, Op::Lt, Op::Le, Op::Gt, Op::Ge};

// Runs f once per vector road this machine has (plain first), restoring the
// widest afterwards.
template <class F>
void for_each_vector_level(F&& f) {
  using vector_level::Level;
  for (Level level : {Level::Plain, Level::Avx2, Level::Avx512}) {
    if (int(level) > int(vector_level::available())) break;
    vector_level::cap(level);
    SCOPED_TRACE("vector level " + std::to_string(int(level)));
    f();
  }
  vector_level::cap(Level::Avx512);
}

// Same type, length, validity presence and values bytes.
void expect_same_bytes(const arrow::ArrayRef& got, const arrow::ArrayRef& want, const std::string& where) {
  ASSERT_TRUE(arrow::validate(*got)) << where;
  ASSERT_TRUE(arrow::array_equals(*got, *want)) << where << "\n"
                                                << arrow::array_to_string(*got) << "\n"
                                                << arrow::array_to_string(*want);
  EXPECT_EQ(got->buffers[0] == nullptr, want->buffers[0] == nullptr) << where;
  const size_t bytes = size_t(arrow::bytes_for_bits(got->length));
  ASSERT_EQ(got->offset, 0) << where;
  ASSERT_GE(got->buffers[1]->size(), bytes) << where;
  if (want->offset == 0 && bytes > 0) {
    EXPECT_EQ(std::memcmp(got->buffers[1]->data(), want->buffers[1]->data(), bytes), 0) << where;
  }
  EXPECT_EQ(got->buffers[1]->capacity(), arrow::round_up_64(bytes)) << where;
}

arrow::ArrayRef decimal_column(const std::vector<int128>& v, int32_t scale) {
  arrow::Decimal128Builder b(38, scale);
  for (int128 x : v) b.append(x);
  return b.finish_unchecked();
}

arrow::ArrayRef date_column(const std::vector<int32_t>& v) {
  arrow::PrimitiveBuilder<int32_t> b(arrow::date32());
  for (int32_t x : v) b.append(x);
  return b.finish();
}

// Every operator, both operand orders, lengths around word edges, slices
// at odd offsets, constants inside, at and beyond 64 bits, and exact columns
// with an occasional value wider than 64 bits.
void comparisons_match_the_general_kernel() {
  const int128 two63 = int128(1) << 63;
  const int128 constants[] = {0, 5, -5, two63 - 1, -two63, two63, -two63 - 1, int128(1) << 100};
  std::mt19937_64 rng(7);
  for (int64_t n : {0, 1, 7, 63, 64, 65, 130, 1000}) {
    for (int64_t skip : {0, 3}) {
      for (int wide_every : {0, 37}) {
        std::vector<int128> dv(static_cast<size_t>(n + skip));
        std::vector<int32_t> tv(dv.size());
        for (size_t i = 0; i < dv.size(); ++i) {
          dv[i] = int128(int64_t(rng() % 21) - 10);
          if (wide_every && i % size_t(wide_every) == 5) dv[i] = (rng() % 2 ? two63 : -two63 - 1) + int128(i);
          tv[i] = int32_t(rng() % 21) - 10;
        }
        if (!dv.empty()) dv[dv.size() / 2] = 5;  // an equal row
        const auto dec = arrow::slice(decimal_column(dv, 2), skip, n);
        const auto date = arrow::slice(date_column(tv), skip, n);
        for (Op op : kComparisons) {
          for (bool constant_left : {false, true}) {
            for (int128 c : constants) {
              const auto scalar = decimal_column({c}, 2);
              const std::string where = "decimal n=" + std::to_string(n) + " skip=" + std::to_string(skip) +
                                        " op=" + op_text(op) + (constant_left ? " left" : " right") +
                                        " c>>1=" + std::to_string(int64_t(c >> 1));
              auto got = compare_with_constant(op, *dec, *scalar, constant_left);
              ASSERT_TRUE(got.has_value()) << where;
              auto want = constant_left ? compare_same_type(op, scalar, true, dec, false)
                                        : compare_same_type(op, dec, false, scalar, true);
              ASSERT_TRUE(want) << where;
              expect_same_bytes(*got, *want, where);
            }
            for (int32_t c : {-3, 0, 5, INT32_MIN, INT32_MAX}) {
              const auto scalar = date_column({c});
              const std::string where = "date n=" + std::to_string(n) + " skip=" + std::to_string(skip) +
                                        " op=" + op_text(op) + " c=" + std::to_string(c);
              auto got = compare_with_constant(op, *date, *scalar, constant_left);
              ASSERT_TRUE(got.has_value()) << where;
              auto want = constant_left ? compare_same_type(op, scalar, true, date, false)
                                        : compare_same_type(op, date, false, scalar, true);
              ASSERT_TRUE(want) << where;
              expect_same_bytes(*got, *want, where);
            }
          }
        }
      }
    }
  }
}

TEST(ConstantRoads, ComparisonsMatchTheGeneralKernel) {
  for_each_vector_level(comparisons_match_the_general_kernel);
}

// Pairs the road leaves to the general kernel: NULLs in the column, a NULL
// constant, differing scales or types.
TEST(ConstantRoads, ComparisonsDeclineWhatTheyDoNotCover) {
  auto with_null = bound::column(Type::decimal(2), "[1.00, null, 3.00]");
  auto two = bound::column(Type::decimal(2), "[2.00]");
  auto null_two = bound::column(Type::decimal(2), "[null]");
  auto other_scale = bound::column(Type::decimal(1), "[2.0]");
  auto plain = bound::column(Type::decimal(2), "[1.00, 2.00, 3.00]");
  auto text = bound::column(Type::text(), R"(["a"])");
  EXPECT_FALSE(compare_with_constant(Op::Lt, *with_null, *two, false));
  EXPECT_FALSE(compare_with_constant(Op::Lt, *plain, *null_two, false));
  EXPECT_FALSE(compare_with_constant(Op::Lt, *plain, *other_scale, false));
  EXPECT_FALSE(compare_with_constant(Op::Lt, *text, *text, false));
  EXPECT_FALSE(compare_with_constant(Op::Add, *plain, *two, false));
  // Through the evaluator the declined pairs still answer.
  memory::Budget budget(uint64_t(1) << 30);
  auto in = bound::input(budget, {with_null});
  Expr e = bound::bin(Op::Le, bound::col(0, Type::decimal(2)), bound::lit(200, Type::decimal(2)), Type::boolean());
  auto v = e.eval(in, budget);
  ASSERT_TRUE(v);
  EXPECT_EQ(bound::show(v->array), "[true, null, false]");
}

// Through the evaluator a comparison with a literal reserves what the
// literal's one-row column did beside the node's own reservation, whether
// the word road takes it (no NULLs) or the general kernel does (NULLs), and
// answers the same either way.
TEST(ConstantRoads, ComparisonsKeepTheReservationFigures) {
  const Type d2 = Type::decimal(2);
  struct Case {
    Type type;
    std::string column;
    Expr literal;
    Op op;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {d2, "[1.00, 2.50, 3.00]", bound::lit(250, d2), Op::Le, "[true, true, false]"},
      {d2, "[1.00, null, 3.00]", bound::lit(250, d2), Op::Le, "[true, null, false]"},
      {d2, "[1.00, 2.00, 3.00]", bound::lit(2), Op::Eq, "[false, true, false]"},  // INTEGER literal raised
      {Type::date(), "[10, 20, 30]", Expr::literal(DateValue{20}, Type::date()), Op::Gt, "[false, false, true]"},
      {Type::date(), "[10, null, 30]", Expr::literal(DateValue{20}, Type::date()), Op::Ge, "[false, null, true]"},
  };
  for (const Case& c : cases) {
    for (bool literal_left : {false, true}) {
      memory::Budget budget(uint64_t(1) << 30);
      auto in = bound::input(budget, {bound::column(c.type, c.column)});
      const uint64_t base = budget.used();
      // literal op column reads the other way round: flip the operator so
      // both spellings mean the same.
      const Op op = !literal_left ? c.op
                    : c.op == Op::Le ? Op::Ge
                    : c.op == Op::Ge ? Op::Le
                    : c.op == Op::Gt ? Op::Lt
                    : c.op == Op::Lt ? Op::Gt
                                     : c.op;
      Expr e = literal_left ? bound::bin(op, c.literal, bound::col(0, c.type), Type::boolean())
                            : bound::bin(op, bound::col(0, c.type), c.literal, Type::boolean());
      auto got = e.eval(in, budget);
      ASSERT_TRUE(got) << c.column;
      EXPECT_EQ(bound::show(got->array), c.expected) << c.column << (literal_left ? " literal left" : "");
      const uint64_t node = 3 * kEvalBytesPerRow + kEvalBaseBytes;
      const uint64_t one_row = kEvalBytesPerRow + kEvalBaseBytes;
      EXPECT_EQ(budget.peak() - base, node + one_row) << c.column;
      memory::Budget tight(base + node + one_row - 1);
      auto tight_in = bound::input(tight, {bound::column(c.type, c.column)});
      EXPECT_FALSE(e.eval(tight_in, tight)) << c.column;
    }
  }
}

arrow::ArrayRef bools(const std::vector<std::optional<bool>>& v) {
  arrow::BooleanBuilder b;
  for (const auto& x : v) b.append_option(x);
  return b.finish();
}

// AND/OR through the evaluator against the Kleene kernel, with and without
// NULLs, sliced at byte and non-byte offsets (the source's bits past a
// slice's end are set, so an unmasked tail would show).
TEST(ConstantRoads, LogicMatchesKleene) {
  std::mt19937_64 rng(3);
  memory::Budget budget(uint64_t(1) << 30);
  for (int64_t n : {1, 8, 13, 64, 100}) {
    for (int64_t skip : {0, 8, 5}) {
      for (bool nulls : {false, true}) {
        std::vector<std::optional<bool>> a(static_cast<size_t>(n + skip + 9)), b(a.size());
        for (size_t i = 0; i < a.size(); ++i) {
          a[i] = i >= size_t(n + skip) || rng() % 2;
          b[i] = i >= size_t(n + skip) || rng() % 3 != 0;
          if (nulls && rng() % 5 == 0) a[i].reset();
        }
        auto l = arrow::slice(bools(a), skip, n);
        auto r = arrow::slice(bools(b), skip, n);
        auto in = bound::input(budget, {l, r});
        for (Op op : {Op::And, Op::Or}) {
          const std::string where = std::string(op_text(op)) + " n=" + std::to_string(n) +
                                    " skip=" + std::to_string(skip) + (nulls ? " nulls" : "");
          Expr e = bound::bin(op, bound::col(0, Type::boolean()), bound::col(1, Type::boolean()), Type::boolean());
          auto got = e.eval(in, budget);
          ASSERT_TRUE(got) << where;
          auto want = op == Op::And ? arrow::compute::and_kleene(*l, *r) : arrow::compute::or_kleene(*l, *r);
          ASSERT_TRUE(want) << where;
          expect_same_bytes(got->array, *want, where);
        }
      }
    }
  }
}

std::string show(const Result<arrow::ArrayRef>& r) {
  if (!r) return r.error();
  EXPECT_TRUE(arrow::validate(**r));
  return arrow::array_to_string(**r);
}

arrow::ArrayRef optional_decimals(const std::vector<std::optional<int128>>& v, uint32_t scale) {
  auto a = decimal(v, scale);
  if (!a) throw std::runtime_error(a.error());
  return *a;
}

// a * (c op b) and its mirrors through the evaluator against the two unfused
// kernels run one after the other: same values or the same first message,
// whatever the edge values, NULLs, slices and scales.
void fused_product_matches_the_two_steps() {
  const int128 two63 = int128(1) << 63;
  const int128 edges[] = {two63 - 1, -two63, two63, int128(1) << 62, int128(3037000500LL), int128(99999999999LL)};
  struct Shape {
    Type a, b, c, sum, product;
  };
  const Type kInt = Type::integer();
  const Shape shapes[] = {
      {Type::decimal(2), Type::decimal(2), kInt, Type::decimal(2), Type::decimal(4)},  // price * (1 - discount)
      {Type::decimal(4), Type::decimal(2), kInt, Type::decimal(2), Type::decimal(6)},  // ... * (1 + tax)
      {kInt, Type::decimal(3), Type::decimal(1), Type::decimal(3), Type::decimal(3)},
      {kInt, kInt, kInt, kInt, kInt},
  };
  std::mt19937_64 rng(5);
  memory::Budget budget(uint64_t(1) << 32);
  for (const Shape& s : shapes) {
    for (int64_t n : {10, 64, 300}) {
      for (int trial = 0; trial < 12; ++trial) {
        const int64_t skip = trial % 3;
        std::vector<std::optional<int128>> av(static_cast<size_t>(n + skip)), bv(av.size());
        for (size_t i = 0; i < av.size(); ++i) {
          av[i] = int128(int64_t(rng() % 20000001) - 10000000);
          bv[i] = int128(int64_t(rng() % 21) - 10);
        }
        const size_t at = size_t(skip) + size_t(rng() % uint64_t(n));
        if (trial % 4 == 1) av[at] = edges[rng() % std::size(edges)];
        if (trial % 4 == 2) bv[at] = edges[rng() % std::size(edges)];
        if (trial == 3) av[at].reset();
        if (trial == 7) bv[at].reset();
        const int128 c = trial == 11 ? edges[rng() % std::size(edges)] : int128(1 + trial % 2);
        auto a = arrow::slice(optional_decimals(av, s.a.exact_scale()), skip, n);
        auto b = arrow::slice(optional_decimals(bv, s.b.exact_scale()), skip, n);
        auto in = bound::input(budget, {a, b});
        for (Op inner : {Op::Add, Op::Sub}) {
          for (bool constant_left : {false, true}) {
            for (bool sum_right : {false, true}) {
              const std::string where = std::string(op_text(inner)) + " n=" + std::to_string(n) + " trial " +
                                        std::to_string(trial) + (constant_left ? " c-left" : " c-right") +
                                        (sum_right ? " sum-right" : " sum-left") + " " + s.product.debug();
              Expr sum = constant_left ? bound::bin(inner, bound::lit(c, s.c), bound::col(1, s.b), s.sum)
                                       : bound::bin(inner, bound::col(1, s.b), bound::lit(c, s.c), s.sum);
              Expr e = sum_right ? bound::bin(Op::Mul, bound::col(0, s.a), std::move(sum), s.product)
                                 : bound::bin(Op::Mul, std::move(sum), bound::col(0, s.a), s.product);
              auto got = e.eval(in, budget);
              auto step = exact_with_constant(inner, *b, s.b, c, s.c, constant_left, s.sum);
              Result<arrow::ArrayRef> want = step ? (sum_right ? binary_arithmetic(Op::Mul, a, s.a, *step, s.sum, s.product)
                                                              : binary_arithmetic(Op::Mul, *step, s.sum, a, s.a, s.product))
                                                  : Result<arrow::ArrayRef>(Err(step.error()));
              EXPECT_EQ(got ? show(got->array) : got.error(), show(want)) << where;
            }
          }
        }
      }
    }
  }
}

TEST(ConstantRoads, FusedProductMatchesTheTwoSteps) {
  for_each_vector_level(fused_product_matches_the_two_steps);
}

// Messages come in the unfused order: the operand written first fails first,
// and a sum written first fails before the product's other operand.
TEST(ConstantRoads, FusedProductKeepsTheMessageOrder) {
  const Type d2 = Type::decimal(2);
  memory::Budget budget(uint64_t(1) << 30);
  const std::string near_limit = "[-999999999999999999999999999999999999.99]";
  expr::Input in = bound::input(budget, {bound::column(d2, near_limit)});
  in.columns.emplace_back();  // column 1 is missing
  in.rows = 1;
  auto sum = [&] { return bound::bin(Op::Sub, bound::lit(1), bound::col(0, d2), d2); };
  auto missing = [&] { return bound::col(1, d2); };
  Expr sum_first = bound::bin(Op::Mul, sum(), missing(), Type::decimal(4));
  Expr missing_first = bound::bin(Op::Mul, missing(), sum(), Type::decimal(4));
  auto a = sum_first.eval(in, budget);
  auto b = missing_first.eval(in, budget);
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error(), "decimal precision 38 overflow");
  EXPECT_EQ(b.error(), "missing projected column");
}

// The fused product holds what the two nodes held at their peak: both node
// reservations and the constant's one-row evaluation.
TEST(ConstantRoads, FusedProductKeepsTheReservationFigures) {
  const Type d2 = Type::decimal(2);
  for (int64_t n : {1, 100, 8192}) {
    memory::Budget budget(uint64_t(1) << 32);
    std::vector<std::optional<int128>> v(static_cast<size_t>(n), int128(7));
    auto in = bound::input(budget, {optional_decimals(v, 2), optional_decimals(v, 2)});
    const uint64_t base = budget.used();
    Expr e = bound::bin(Op::Mul, bound::col(0, d2), bound::bin(Op::Sub, bound::lit(1), bound::col(1, d2), d2),
                        Type::decimal(4));
    auto got = e.eval(in, budget);
    ASSERT_TRUE(got);
    const uint64_t node = uint64_t(n) * kEvalBytesPerRow + kEvalBaseBytes;
    const uint64_t one_row = kEvalBytesPerRow + kEvalBaseBytes;
    EXPECT_EQ(budget.peak() - base, 2 * node + one_row) << n;
    EXPECT_EQ(budget.used() - base, node) << n;  // the result keeps the product's reservation
    // One byte short of that peak fails as the unfused nodes would.
    memory::Budget tight(base + 2 * node + one_row - 1);
    auto tight_in = bound::input(tight, {optional_decimals(v, 2), optional_decimals(v, 2)});
    EXPECT_FALSE(e.eval(tight_in, tight)) << n;
  }
}

}  // namespace
}  // namespace quorlix::expr
