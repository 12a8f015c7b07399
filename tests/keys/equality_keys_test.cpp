// Keys for an equality against keys for grouping: a NaN REAL key value
// matches nothing (its row is invalid, as a NULL one), while grouping keeps
// every NaN bit pattern as one value and -0.0 as one with 0.0, in key rows
// and in the REAL key words of execute::Key.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "execute/key.h"
#include "expr/text.h"
#include "keys.h"

namespace quorlix::keys {
namespace {

using arrow::ArrayRef;

constexpr uint64_t kLargeBudget = uint64_t{1} << 40;

double from_bits(uint64_t bits) { return std::bit_cast<double>(bits); }

const double kNaN = from_bits(0x7FF8000000000000ULL);
const double kNegativeNaN = from_bits(0xFFF8000000000000ULL);
const double kPayloadNaN = from_bits(0x7FF0000000000001ULL);
const double kNegativePayloadNaN = from_bits(0xFFF00000DEAD0001ULL);

ArrayRef reals(const std::vector<std::optional<double>>& rows) {
  arrow::PrimitiveBuilder<double> b(arrow::float64());
  for (const auto& r : rows) r ? b.append(*r) : b.append_null();
  return b.finish();
}

ArrayRef ints(const std::vector<std::optional<int64_t>>& rows) {
  arrow::Decimal128Builder b(38, 0);
  for (const auto& r : rows) r ? b.append(*r) : b.append_null();
  return b.finish_unchecked();
}

std::vector<expr::Value> values(const std::vector<ArrayRef>& arrays, const memory::Budget& budget) {
  std::vector<expr::Value> out;
  for (const auto& a : arrays) out.push_back(*expr::Value::adopt(a, budget));
  return out;
}

std::vector<bool> validity(const Keys& keys) {
  std::vector<bool> out;
  for (uint64_t i = 0; i < keys.rows(); ++i) out.push_back(keys.valid(i));
  return out;
}

TEST(EqualityKeys, NaNIsInvalidForEqualityAndOneValueForGrouping) {
  memory::Budget budget(kLargeBudget);
  const ArrayRef r = reals({kNaN, kNegativeNaN, kPayloadNaN, 1.5, -0.0, 0.0, std::nullopt, kNegativePayloadNaN});
  struct Case {
    const char* name;
    std::vector<ArrayRef> columns;
    std::vector<bool> equality_valid;
  };
  const Case cases[] = {
      {"one REAL", {r}, {false, false, false, true, true, true, false, false}},
      {"INTEGER and REAL", {ints({1, 1, std::nullopt, 2, 3, 3, 4, 5}), r},
       {false, false, false, true, true, true, false, false}},
      {"REAL and REAL", {r, reals({1.0, 2.0, 3.0, kNaN, 5.0, 6.0, 7.0, 8.0})},
       {false, false, false, false, true, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<expr::Value> v = values(c.columns, budget);
    for (const bool text : {false, true}) {
      auto equality = Keys::for_equality(v, 8, budget, text);
      ASSERT_TRUE(equality.has_value()) << equality.error();
      EXPECT_EQ(validity(*equality), c.equality_valid);
      auto grouping = Keys::with_text_encoding(v, 8, budget, text);
      ASSERT_TRUE(grouping.has_value()) << grouping.error();
      // Grouping: only NULL is invalid; the rows' bytes are the same either way.
      for (uint64_t i = 0; i < 8; ++i) {
        bool has_null = false;
        for (const auto& column : c.columns) has_null = has_null || column->is_null(int64_t(i));
        EXPECT_EQ(grouping->valid(i), !has_null) << "row " << i;
        EXPECT_EQ(grouping->row(i), equality->row(i)) << "row " << i;
      }
    }
  }
  // Every NaN bit pattern gives one grouping key, -0.0 the key of 0.0.
  auto grouping = Keys::with_text_encoding(values({r}, budget), 8, budget, false);
  ASSERT_TRUE(grouping.has_value());
  EXPECT_EQ(grouping->row(0), grouping->row(1));
  EXPECT_EQ(grouping->row(0), grouping->row(2));
  EXPECT_EQ(grouping->row(0), grouping->row(7));
  EXPECT_EQ(grouping->row(4), grouping->row(5));
  EXPECT_NE(grouping->row(0), grouping->row(3));
}

TEST(EqualityKeys, KeysWithoutRealValuesAreTheGroupingKeys) {
  memory::Budget budget(kLargeBudget);
  const std::vector<expr::Value> v = values({ints({1, std::nullopt, 3})}, budget);
  auto equality = Keys::for_equality(v, 3, budget, true);
  auto grouping = Keys::with_text_encoding(v, 3, budget, true);
  ASSERT_TRUE(equality.has_value() && grouping.has_value());
  EXPECT_EQ(equality->encoding(), Encoding::InPlace);
  EXPECT_EQ(validity(*equality), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(validity(*equality), validity(*grouping));
  // A REAL column without NaN keeps its validity as it is: no copy.
  const std::vector<expr::Value> plain = values({reals({1.0, std::nullopt})}, budget);
  auto kept = Keys::for_equality(plain, 2, budget, false);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->validity(), expr::validity_bitmap(*plain[0].array));
}

TEST(EqualityKeys, RealKeyWordsFoldEveryNaNAndNegativeZero) {
  for (const double nan : {kNaN, kNegativeNaN, kPayloadNaN, kNegativePayloadNaN}) {
    EXPECT_EQ(execute::float_key_bits(nan), execute::kFloatKeyNaN);
  }
  EXPECT_EQ(execute::float_key_bits(-0.0), execute::float_key_bits(0.0));
  EXPECT_EQ(execute::float_key_bits(0.0), 0u);
  EXPECT_EQ(execute::float_key_bits(1.5), std::bit_cast<uint64_t>(1.5));
  // NaN orders above every number, whatever sign it was written with.
  const double inf = std::numeric_limits<double>::infinity();
  for (const double x : {-inf, -1.0, 0.0, 1.0, inf}) {
    EXPECT_TRUE(execute::float_total_less(execute::float_key_bits(x), execute::float_key_bits(kNegativeNaN)));
  }
}

}  // namespace
}  // namespace quorlix::keys
