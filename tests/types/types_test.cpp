/*
 * Checks the engine's column types and the exact integer arithmetic beneath them. The type tests
 * map Arrow fields to engine types and back, including the metadata marker that tells a wide
 * integer from a decimal of scale 0. The exact-number tests cover rescaling, literals and 256-bit
 * integers, and pin the error text as well as the value. Many are tables of cases in which one
 * expected string stands for either a result or an error.
 */
#include <gtest/gtest.h>

#include <random>

#include "types.h"

namespace quorlix::types {
namespace {

using arrow::Metadata;

// The value is matched exactly: the case below with "TRUE" reads as Decimal(0), not Int.
const Metadata kMarker{{"quorl.internal.integer.v1", "true"}};

// The marker turns a field into Int only on decimal128(38, 0); at scale 1 the same marker is
// ignored and the field stays Decimal(1). Decimal scales outside 0 to 38 are refused, as are the
// narrower or larger relatives of supported types, such as float32 and large_utf8.
TEST(Type, FromField) {
  struct Case { arrow::FieldRef field; std::string expected; };
  const std::vector<Case> cases = {
      {arrow::field("a", arrow::int32()), "Int"},
      {arrow::field("a", arrow::int64()), "Int"},
      {arrow::field("a", arrow::decimal128(10, 2)), "Decimal(2)"},
      {arrow::field("a", arrow::decimal128(38, 0)), "Decimal(0)"},
      {arrow::field("a", arrow::decimal128(38, 0), true, kMarker), "Int"},
      {arrow::field("a", arrow::decimal128(38, 0), true, {{"quorl.internal.integer.v1", "TRUE"}}), "Decimal(0)"},
      {arrow::field("a", arrow::decimal128(38, 1), true, kMarker), "Decimal(1)"},
      {arrow::field("a", arrow::float64()), "Float"},
      {arrow::field("a", arrow::boolean()), "Bool"},
      {arrow::field("a", arrow::utf8()), "Text"},
      {arrow::field("a", arrow::binary()), "Binary"},
      {arrow::field("a", arrow::date32()), "Date"},
      {arrow::field("a", arrow::null()), "Null"},
      {arrow::field("a", arrow::float32()), "unsupported input type: Float32"},
      {arrow::field("a", arrow::large_utf8()), "unsupported input type: LargeUtf8"},
      {arrow::field("a", arrow::int16()), "unsupported input type: Int16"},
      {arrow::field("a", arrow::decimal128(10, 39)), "unsupported input type: Decimal128(10, 39)"},
      {arrow::field("a", arrow::decimal128(10, -1)), "unsupported input type: Decimal128(10, -1)"},
      {arrow::field("a", arrow::decimal256(40, 2)), "unsupported input type: Decimal256(40, 2)"},
  };
  for (const Case& c : cases) {
    auto t = Type::from_field(*c.field);
    EXPECT_EQ(t ? t->debug() : t.error(), c.expected) << c.field->to_string();
  }
}

TEST(Type, FieldAndWideMarker) {
  // For an integer the flag picks the storage: true gives decimal128(38, 0) with the marker, false
  // gives plain int64.
  auto wide = Type::integer().field("x", true);
  EXPECT_EQ(*wide->type, *arrow::decimal128(38, 0));
  EXPECT_TRUE(wide->nullable);
  EXPECT_EQ(wide->metadata, kMarker);
  EXPECT_TRUE(Type::is_wide_integer(*wide));
  EXPECT_EQ(*Type::integer().field("x", false)->type, *arrow::int64());
  auto d3 = Type::decimal(3).field("d", true);
  EXPECT_EQ(*d3->type, *arrow::decimal128(38, 3));
  EXPECT_TRUE(d3->metadata.empty());
  const std::vector<std::pair<Type, arrow::TypeRef>> forms = {
      {Type::real(), arrow::float64()}, {Type::boolean(), arrow::boolean()}, {Type::text(), arrow::utf8()},
      {Type::binary(), arrow::binary()}, {Type::date(), arrow::date32()}, {Type::null(), arrow::null()}};
  for (const auto& [t, arrow_type] : forms) {
    EXPECT_EQ(*t.field("c", true)->type, *arrow_type) << t.debug();
    // Round trip: the field made from a type must read back as that same type.
    EXPECT_EQ(*Type::from_field(*t.field("c", true)), t);
  }
  // Both conditions are needed: precision 38 without the marker is no wide integer, nor is the
  // marker on precision 37.
  EXPECT_FALSE(Type::is_wide_integer(*arrow::field("x", arrow::decimal128(38, 0))));
  EXPECT_FALSE(Type::is_wide_integer(*arrow::field("x", arrow::decimal128(37, 0), true, kMarker)));
}

TEST(Type, ExternalSchemaStripsOnlyTheMarker) {
  // Field b carries the marker's key with the value "no" and still loses it, so removal goes by
  // key alone. Field a keeps its unrelated "k" entry, its type and its non-nullability.
  arrow::Schema s({arrow::field("a", arrow::decimal128(38, 0), false,
                                {{"k", "v"}, {"quorl.internal.integer.v1", "true"}}),
                   arrow::field("b", arrow::utf8(), true, {{"quorl.internal.integer.v1", "no"}}),
                   arrow::field("c", arrow::int64())},
                  {{"schema", "meta"}});
  auto out = Type::external_schema(s);
  ASSERT_EQ(out->num_fields(), 3u);
  EXPECT_EQ(*out->field(0), *arrow::field("a", arrow::decimal128(38, 0), false, {{"k", "v"}}));
  EXPECT_TRUE(out->field(1)->metadata.empty());
  EXPECT_EQ(out->metadata, s.metadata);
  // Once stripped, a wide integer reads back as a decimal of scale 0, so the external schema no
  // longer tells the two apart.
  EXPECT_EQ(Type::from_field(*out->field(0))->debug(), "Decimal(0)");
}

TEST(Type, ScaleAndEquality) {
  EXPECT_EQ(*Type::integer().scale(), 0u);
  EXPECT_EQ(*Type::decimal(7).scale(), 7u);
  EXPECT_EQ(Type::text().scale().error(), "expected numeric type, got Text");
  // Both have scale 0, yet they are different types, so comparing scales cannot replace comparing
  // types.
  EXPECT_NE(Type::integer(), Type::decimal(0));
  EXPECT_NE(Type::decimal(1), Type::decimal(2));
  EXPECT_EQ(Type(Tag::Float, 5), Type::real());  // the detail byte only matters for Decimal
}

std::string show(const Result<int128>& r) { return r ? int128_to_string(*r) : r.error(); }

// Two limits apply, and the error tells which was hit. A value must stay below 10^38 in magnitude,
// while int128 itself reaches about 1.7 * 10^38. Rescaling 1 from scale 0 to 38 gives 10^38, which
// fits int128 but breaks the precision limit; rescaling 5 gives 5 * 10^38, which overflows int128
// first. Going from scale 2 to 1 is refused, since it could drop a digit.
TEST(Exact, FactorCheckedRescale) {
  const int128 p38 = kPrecisionLimit;
  EXPECT_EQ(*factor(38), p38);
  EXPECT_EQ(factor(39).error(), "decimal scale outside 0..38");
  struct Case { Result<int128> got; std::string expected; };
  const std::vector<Case> cases = {
      {checked(p38 - 1), "99999999999999999999999999999999999999"},
      {checked(-(p38 - 1)), "-99999999999999999999999999999999999999"},
      {checked(p38), "decimal precision 38 overflow"},
      {checked(-p38), "decimal precision 38 overflow"},
      {checked(std::nullopt), "numeric overflow"},
      {rescale(5, 2, 1), "implicit decimal scale loss is unsupported"},
      {rescale(1, 0, 38), "decimal precision 38 overflow"},
      {rescale(5, 0, 38), "numeric overflow"},
      {rescale(-5, 1, 3), "-500"},
      {rescale(123, 2, 2), "123"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(c.got), c.expected);
}

TEST(Exact, RescaleColumnKeepsNullsAndStopsAtFirstFailure) {
  arrow::Decimal128Builder b(38, 0);
  b.append(7);
  b.append_null();
  b.append(-2);
  auto col = b.finish_unchecked();
  // Going from scale 0 to 2 multiplies by 100: 7 becomes 700, -2 becomes -200, and the null stays
  // in its place.
  auto out = rescale_column(*col, Type::integer(), 2);
  ASSERT_TRUE(out);
  EXPECT_EQ(*(*out)[0], 700);
  EXPECT_FALSE((*out)[1]);
  EXPECT_EQ(*(*out)[2], -200);
  arrow::Decimal128Builder ten(38, 0);
  ten.append(10);
  // 10 * 10^37 is exactly 10^38, one past the largest allowed value, whereas 7 * 10^38 in the next
  // check no longer fits int128.
  EXPECT_EQ(rescale_column(*ten.finish_unchecked(), Type::integer(), 37).error(),
            "decimal precision 38 overflow");
  EXPECT_EQ(rescale_column(*col, Type::integer(), 38).error(), "numeric overflow");
  EXPECT_EQ(rescale_column(*col, Type::decimal(2), 1).error(), "implicit decimal scale loss is unsupported");
}

// A result is written as unscaled value @ scale. Trailing zeros count towards the scale, so
// "12.50" is 1250@2, while leading zeros vanish. Eighteen fraction digits are accepted and
// nineteen refused. A sign, an exponent or a missing integer part is unsupported, but a bare
// trailing point is fine. 10^38 fails on precision, 10^39 on int128 overflow.
TEST(Exact, DecimalLiterals) {
  struct Case { std::string text, expected; };
  const std::vector<Case> cases = {
      {"12.50", "1250@2"}, {"7", "7@0"}, {"7.", "7@0"}, {"0001.000", "1000@3"},
      {"0.123456789012345678", "123456789012345678@18"},
      {"0.1234567890123456789", "unsupported numeric literal: 0.1234567890123456789"},
      {".5", "unsupported numeric literal: .5"}, {"1e3", "unsupported numeric literal: 1e3"},
      {"1.2.3", "unsupported numeric literal: 1.2.3"}, {"-1", "unsupported numeric literal: -1"},
      {"", "unsupported numeric literal: "},
      {"99999999999999999999999999999999999999", "99999999999999999999999999999999999999@0"},
      {"100000000000000000000000000000000000000", "decimal precision 38 overflow"},
      {"1000000000000000000000000000000000000000", "numeric overflow"},
  };
  for (const Case& c : cases) {
    auto r = decimal_literal(c.text);
    EXPECT_EQ(r ? int128_to_string(r->first) + "@" + std::to_string(r->second) : r.error(), c.expected)
        << c.text;
  }
}

TEST(Exact, BinaryLiterals) {
  // Each pair of digits, in either case, makes one byte; an empty literal is valid and gives no
  // bytes.
  EXPECT_EQ(*binary_literal("0aFF"), std::string("\x0a\xff", 2));
  EXPECT_EQ(*binary_literal(""), "");
  EXPECT_EQ(binary_literal("0g").error(), "semantic: invalid hexadecimal binary literal");
  EXPECT_EQ(binary_literal("abc").error(),
            "semantic: binary literal requires an even number of hexadecimal digits");
}

// Seeded property: I256 arithmetic agrees with int128 wherever the result
// fits, and division reverses multiplication.
TEST(I256, AgreesWithInt128AndDivisionInvertsProduct) {
  std::mt19937_64 rng(42);
  auto random128 = [&] {
    int128 v = int128((uint128(rng()) << 64) | rng());
    // Shifting right by 0 to 126 bits varies the magnitude and keeps the sign. Without it nearly
    // all values would be close to full width, and few products would fit int128.
    return v >> (rng() % 127);
  };
  for (int i = 0; i < 20000; ++i) {
    const int128 a = random128(), b = random128();
    int128 s;
    // The builtin returns true on overflow, so s is compared only when it holds the true sum.
    if (!__builtin_add_overflow(a, b, &s)) {
      EXPECT_EQ(*(I256(a) + I256(b)).to_int128(), s);
      EXPECT_EQ(*checked_add(I256(a), I256(b)), I256(s));
    }
    int128 p;
    if (!__builtin_mul_overflow(a, b, &p)) {
      EXPECT_EQ(*checked_mul(I256(a), I256(b)), I256(p));
    }
    EXPECT_EQ(I256(a) < I256(b), a < b);
    // Full 256-bit product of two 128-bit values always fits.
    const auto big = checked_mul(I256(a), I256(b));
    // Each factor is at most 2^127 in magnitude, so the product is at most 2^254, below the 2^255
    // limit.
    ASSERT_TRUE(big);
    // Division is tried only with a non-negative dividend and a positive divisor, which also rules
    // out dividing by zero.
    if (b > 0 && a >= 0) {
      I256 q, r;
      udivmod(*big, I256(b), &q, &r);
      EXPECT_EQ(q, I256(a));
      EXPECT_TRUE(r.is_zero());
    }
  }
  EXPECT_FALSE(checked_add(I256::max(), I256(int128(1))));
  EXPECT_FALSE(checked_sub(I256::min(), I256(int128(1))));
  EXPECT_EQ(*checked_mul(I256::min(), I256(int128(1))), I256::min());
  // The range is lopsided: the minimum is -2^255 and the maximum 2^255 - 1, so negating the
  // minimum does not fit.
  EXPECT_FALSE(checked_mul(I256::min(), I256(int128(-1))));
  EXPECT_EQ(I256(int128(-12345)).to_string(), "-12345");
  // Bit 200 lies beyond the low 128 bits, so the value must cross into the upper half and come
  // back.
  EXPECT_EQ(I256(int128(1)).shl(200).lshr(200), I256(int128(1)));
}

}  // namespace
}  // namespace quorlix::types
