// The word-at-a-time roads of comparisons with a constant and of NULL-free
// AND/OR give byte for byte what the general kernels give: same values
// bytes (bits past the length clear), same absent validity.
#include <gtest/gtest.h>

#include <random>

#include "arrow/compute/boolean.h"
#include "expr/numeric_compare.h"
#include "support/bound.h"

namespace quorlix::expr {
namespace {

using types::Type;

const Op kComparisons[] = {Op::Eq, Op::Ne, Op::Lt, Op::Le, Op::Gt, Op::Ge};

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
TEST(ConstantRoads, ComparisonsMatchTheGeneralKernel) {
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

}  // namespace
}  // namespace quorlix::expr
