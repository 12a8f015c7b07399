/*
 * Checks exact numeric-to-double conversion by comparing results with known doubles. Generated
 * cases are text, since their integers may exceed any C++ literal, and go through parse before
 * ratio converts them. Equality is on bits, so a last-place rounding error fails. The hand-written
 * cases add signs, zero, refused input and the wrappers for scaled values and averages.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "numeric_float.h"

namespace quorlix::numeric_float {
namespace {

using types::I256;
using types::int128;

// Builds the magnitude digit by digit and negates last, so "-7" goes 0, 7, -7. The text must be
// non-empty decimal digits after an optional minus, with a magnitude that fits I256.
I256 parse(const std::string& text) {
  const bool negative = text[0] == '-';
  I256 v;
  for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
    v = *types::checked_add(*types::checked_mul(v, I256(int128(10))), I256(int128(text[i] - '0')));
  }
  return negative ? -v : v;
}

struct RatioCase { const char* numerator; const char* denominator; uint64_t bits; };
const RatioCase kCases[] = {
#include "ratio_cases.inc"
};

// Every generated case agrees bit for bit with the exact oracle.
TEST(NumericFloat, RatioMatchesExactOracle) {
  for (const RatioCase& c : kCases) {
    auto got = ratio(parse(c.numerator), parse(c.denominator));
    ASSERT_TRUE(got) << c.numerator << "/" << c.denominator << ": " << got.error();
    EXPECT_EQ(std::bit_cast<uint64_t>(*got), c.bits) << c.numerator << "/" << c.denominator;
    if (auto n = parse(c.numerator).to_int128(); n && std::string(c.denominator) == "1") {
      EXPECT_EQ(std::bit_cast<uint64_t>(from_int128(*n)), c.bits) << c.numerator;
    }
  }
}

TEST(NumericFloat, EdgeCases) {
  EXPECT_EQ(*ratio(I256(int128(1)), I256(int128(3))), 1.0 / 3.0);
  EXPECT_EQ(*ratio(I256(int128(-1)), I256(int128(3))), -1.0 / 3.0);
  const double zero = *ratio(I256(int128(0)), I256(int128(7)));
  EXPECT_EQ(zero, 0.0);
  // 0.0 == -0.0 holds, so only the sign bit shows that zero comes out positive.
  EXPECT_FALSE(std::signbit(zero));
  EXPECT_EQ(ratio(I256(int128(5)), I256(int128(0))).error(), "numeric conversion needs a positive denominator");
  EXPECT_EQ(ratio(I256(int128(5)), I256(int128(-2))).error(), "numeric conversion needs a positive denominator");
  EXPECT_EQ(*ratio(I256::min(), I256(int128(1))), -std::ldexp(1.0, 255));
  EXPECT_EQ(ratio(I256::min(), I256(int128(3))).error(), "unsupported: numeric-to-REAL magnitude overflow");
  // A huge denominator needs a left shift of the numerator beyond 255 bits.
  EXPECT_EQ(ratio(I256(int128(1)), I256::max()).error(),
            "unsupported: exact numeric-to-REAL conversion exceeds bounded workspace");

  const int128 two53 = int128(1) << 53;
  // 2^53 + 1 lies halfway between the doubles 2^53 and 2^53 + 2; the tie goes to the even one,
  // 2^53.
  EXPECT_EQ(*scaled_by(two53 + 1, 1), std::ldexp(1.0, 53));
  EXPECT_EQ(*scaled_by(12345, 100), 123.45);
  EXPECT_EQ(*scaled_by(1, *types::factor(20)), 1e-20);
  EXPECT_EQ(scaled_by(1, 0).error(), "numeric conversion needs a positive scale factor");
  // 10 at scale 1 is 1.0, and 1.0 over a count of 4 is 0.25.
  EXPECT_EQ(*average(I256(int128(10)), 1, 4), 0.25);
  EXPECT_EQ(average(I256(int128(10)), 1, 0).error(), "numeric conversion needs a positive denominator");
  EXPECT_EQ(average(I256(int128(10)), 39, 1).error(), "decimal scale outside 0..38");
  EXPECT_EQ(*average(parse("-7"), 0, 2), -3.5);
}

}  // namespace
}  // namespace quorlix::numeric_float
