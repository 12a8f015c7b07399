/*
 * Feeds oversized or unaffordable inputs to the conversion, cast, NULLIF and gather routines and
 * checks that each refuses with the expected error and leaves nothing reserved. Row counts are
 * only claimed in array headers, so a guard that ran after the first row access would read past
 * the small buffers.
 */
#include <gtest/gtest.h>

#include "expr/casts.h"
#include "expr/nullif.h"
#include "support/bound.h"

namespace quorlix::expr {
namespace {

using types::Type;

// An array header claiming `rows` rows without data behind it: the size
// guards must refuse it before any row is read.
arrow::ArrayRef claimed(const arrow::TypeRef& type, int64_t rows) {
  return arrow::make_array(type, rows, {nullptr, arrow::Buffer::allocate(64), arrow::Buffer::allocate(64)});
}

TEST(SizeGuards, RefuseBeforeReadingRows) {
  memory::Budget budget(1 << 20);
  struct Case { std::string got, expected; };
  auto text = [](const Result<Value>& r) { return r ? std::string("ok") : r.error(); };
  // At 16 bytes per decimal value, 2^60 rows need 2^64 bytes, one more than 64 bits can express.
  const int64_t huge = int64_t(1) << 60;
  Value fake_int{claimed(arrow::decimal128(38, 0), int64_t(1) << 59), nullptr};
  Value fake_bool{claimed(arrow::boolean(), int64_t(1) << 58), nullptr};
  Value wide_text{claimed(arrow::decimal128(38, 0), int64_t(1) << 26), nullptr};
  // The budget holds just 1 MiB, so getting these messages instead of a memory refusal also shows
  // that the size checks precede the reservation.
  const std::vector<Case> cases = {
      {text(normalize_input(claimed(arrow::int64(), huge), Type::integer(), budget)), "integer conversion size overflow"},
      {text(casts::convert(fake_int, Type::integer(), Type::text(), budget)), "cast text size overflow"},
      {text(casts::convert(fake_bool, Type::boolean(), Type::real(), budget)), "batch size overflow"},
      {text(casts::convert(wide_text, Type::integer(), Type::text(), budget)),
       "resource-limit: cast text exceeds 32-bit offsets"},
      {text(nullif::combine(fake_int, Type::integer(), fake_int, Type::integer(), Type::integer(), budget)),
       "NULLIF mask size overflow"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
  EXPECT_EQ(budget.used(), 0u);
}

TEST(SizeGuards, RefusedGatherLeavesTheBudgetAlone) {
  memory::Budget big(1 << 20);
  auto in = bound::input(big, {bound::column(Type::binary(), R"(["abc", "de"])"), bound::column(Type::integer(), "[1, 2]")});
  // Too small for the gathered columns, so the refusal must also undo whatever was reserved before
  // it.
  memory::Budget small(200);
  auto taken = take_input(in.columns, {1, 0, 1}, small);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().substr(0, 32), memory::kMemoryExhaustedPrefix);
  EXPECT_EQ(small.used(), 0u);
}

}  // namespace
}  // namespace quorlix::expr
