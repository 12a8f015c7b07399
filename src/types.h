// The engine's value types, their Arrow forms, and exact-number helpers.
//
// types::Type is two bytes: a tag and a detail byte that only DECIMAL uses
// (its scale). Exact numbers are signed 128-bit integers v at a decimal scale
// s standing for v / 10^s; INTEGER is scale 0. Every exact result must keep
// |v| <= 10^38 - 1 (precision 38), scales run 0..38.
//
// Wide integer: an INTEGER column may travel as Decimal128(38, 0) when its
// field metadata maps kWideIntegerKey to exactly "true"; plan schemas use that
// form. Files read by queries have the key stripped (external_schema), so a
// file can never declare a wide integer.
//
// I256 is a signed 256-bit two's-complement integer for the exact workspaces
// that 128 bits cannot hold (SUM accumulators, exact-to-REAL ratios).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow/array.h"
#include "arrow/type.h"
#include "common/result.h"

namespace quorlix::types {

using int128 = __int128;
using uint128 = unsigned __int128;

// Precision 38 and its largest scale.
inline constexpr uint32_t kMaxPrecision = 38;
inline constexpr uint32_t kMaxScale = 38;
// Metadata key (and its one accepted value) marking an INTEGER in 128-bit form.
inline constexpr std::string_view kWideIntegerKey = "quorl.internal.integer.v1";
inline constexpr std::string_view kWideIntegerValue = "true";

// Variant order is the tag value (0..7).
enum class Tag : uint8_t { Int = 0, Decimal = 1, Float = 2, Bool = 3, Text = 4, Binary = 5, Date = 6, Null = 7 };

struct Type {
  Tag tag = Tag::Null;
  uint8_t detail = 0;  // the scale of Decimal; 0 for every other tag

  constexpr Type() = default;
  constexpr Type(Tag t, uint8_t d = 0) : tag(t), detail(t == Tag::Decimal ? d : 0) {}
  static constexpr Type integer() { return Type(Tag::Int); }
  static constexpr Type decimal(uint8_t scale) { return Type(Tag::Decimal, scale); }
  static constexpr Type real() { return Type(Tag::Float); }
  static constexpr Type boolean() { return Type(Tag::Bool); }
  static constexpr Type text() { return Type(Tag::Text); }
  static constexpr Type binary() { return Type(Tag::Binary); }
  static constexpr Type date() { return Type(Tag::Date); }
  static constexpr Type null() { return Type(Tag::Null); }

  // Tags equal and, for Decimal, scales equal.
  constexpr bool operator==(const Type& o) const { return tag == o.tag && detail == o.detail; }

  constexpr bool is_exact() const { return tag == Tag::Int || tag == Tag::Decimal; }
  constexpr bool is_numeric() const { return is_exact() || tag == Tag::Float; }
  constexpr bool is_null() const { return tag == Tag::Null; }
  // Scale of an exact type without checking (0 for every non-Decimal tag).
  constexpr uint32_t exact_scale() const { return detail; }

  // 0 for Int, s for Decimal(s); otherwise "expected numeric type, got <debug>".
  Result<uint32_t> scale() const;
  // "Int", "Decimal(2)", "Float", "Bool", "Text", "Binary", "Date", "Null".
  std::string debug() const;

  // The internal (evaluation) Arrow form: Int Decimal128(38,0), Decimal(s)
  // Decimal128(38,s), Float64, Boolean, Utf8, Binary, Date32, Null.
  arrow::TypeRef internal_arrow_type() const;
  // The Arrow field of an output column (always nullable): Int is Int64, or
  // with `wide` Decimal128(38,0) carrying the marker; other types their form.
  arrow::FieldRef field(std::string name, bool wide) const;

  // The engine type of an Arrow field, or "unsupported input type: <type>".
  static Result<Type> from_field(const arrow::Field& field);
  static bool is_wide_integer(const arrow::Field& field);
  // A copy with the marker key removed from every field's metadata.
  static arrow::SchemaRef external_schema(const arrow::Schema& schema);
};

// 10^scale for 0..38, else "decimal scale outside 0..38".
Result<int128> factor(uint32_t scale);
// 10^scale for a scale already known to be 0..38.
int128 pow10(uint32_t scale);
// 10^38, the first magnitude beyond precision 38.
inline constexpr int128 kPrecisionLimit = int128(10000000000000000000ULL) * int128(10000000000000000000ULL);

// No value (128-bit overflow) -> "numeric overflow"; |v| >= 10^38 ->
// "decimal precision 38 overflow"; otherwise v.
Result<int128> checked(std::optional<int128> result);
inline bool fits_precision(int128 v) { return v < kPrecisionLimit && v > -kPrecisionLimit; }

// Raises v from scale `from` to scale `to` (to >= from), checked.
Result<int128> rescale(int128 value, uint32_t from, uint32_t to);

// Raises every non-NULL value of a Decimal128 column of type `type` (Int or
// Decimal) to `to_scale`; NULL rows stay NULL. First failure ends it.
Result<std::vector<std::optional<int128>>> rescale_column(const arrow::ArrayData& array, Type type,
                                                          uint32_t to_scale);

// An unsigned numeric literal ("12.50" -> (1250, 2)); see the module comment
// of types.cpp for the refusals.
Result<std::pair<int128, uint32_t>> decimal_literal(std::string_view text);
// Hexadecimal digits of a binary literal to bytes.
Result<std::string> binary_literal(std::string_view text);

// Decimal digits of a 128-bit integer ("-123", "0").
std::string int128_to_string(int128 v);

// ---- signed 256-bit integer --------------------------------------------------

struct I256 {
  // Little-endian limbs of the two's-complement value.
  uint64_t limb[4] = {0, 0, 0, 0};

  constexpr I256() = default;
  constexpr I256(int128 v) {  // NOLINT: implicit widening is exact
    limb[0] = uint64_t(uint128(v));
    limb[1] = uint64_t(uint128(v) >> 64);
    const uint64_t ext = v < 0 ? ~uint64_t{0} : 0;
    limb[2] = ext;
    limb[3] = ext;
  }
  static constexpr I256 min() { I256 r; r.limb[3] = uint64_t{1} << 63; return r; }
  static constexpr I256 max() {
    I256 r; r.limb[0] = r.limb[1] = r.limb[2] = ~uint64_t{0}; r.limb[3] = ~uint64_t{0} >> 1; return r;
  }

  bool is_negative() const { return (limb[3] >> 63) != 0; }
  bool is_zero() const { return (limb[0] | limb[1] | limb[2] | limb[3]) == 0; }
  // The value when it fits 128 bits.
  std::optional<int128> to_int128() const;
  // Number of significant bits of the value read as unsigned (0 for zero).
  uint32_t bit_length_unsigned() const;
  std::string to_string() const;

  friend bool operator==(const I256&, const I256&) = default;
  friend std::strong_ordering operator<=>(const I256& a, const I256& b);

  // Wrapping two's-complement arithmetic.
  friend I256 operator+(const I256& a, const I256& b);
  friend I256 operator-(const I256& a, const I256& b);
  I256 operator-() const;
  I256 shl(uint32_t bits) const;          // logical shift left (bits < 256)
  I256 lshr(uint32_t bits) const;         // logical shift right (bits < 256)
};

// Checked operations: no value on signed 256-bit overflow.
std::optional<I256> checked_add(const I256& a, const I256& b);
std::optional<I256> checked_sub(const I256& a, const I256& b);
std::optional<I256> checked_mul(const I256& a, const I256& b);
// Unsigned division of magnitudes (both read as unsigned 256-bit; 0 < divisor < 2^255).
void udivmod(const I256& n, const I256& d, I256* quotient, I256* remainder);

}  // namespace quorlix::types
