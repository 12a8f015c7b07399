// Group and sort key values, and the conversions of evaluated columns into
// the form in which results leave a plan.
//
// execute::Key is the owned value of one row of one key column: Null,
// Integer (unscaled 128-bit; the scale is the column's), Text, Binary, Bool,
// Date (days) or Float (the IEEE bit pattern with -0.0 folded to +0.0 and
// every NaN to one quiet NaN, float_key_bits).
// Keys are totally ordered by variant in that order, then by value; Float by
// its bit pattern read as an unsigned integer (MIN/MAX of REAL compare Float
// keys numerically themselves, see float_total_less). Keys hash consistently
// with equality, so DISTINCT keeps them in hash sets.
//
// materialize / keys_array / output_array produce output columns:
//   INTEGER leaves as Int64 ("BIGINT overflow" outside 64 bits) unless the
//   output field is a wide integer; DECIMAL(s) is relabelled Decimal128(38, s)
//   sharing its buffers; every other type passes through unchanged.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "arrow/array.h"
#include "common/result.h"
#include "memory.h"
#include "types.h"

namespace quorlix::execute {

struct Key {
  struct Null {
    auto operator<=>(const Null&) const = default;
  };
  struct Text {
    std::string value;
    auto operator<=>(const Text&) const = default;
  };
  struct Binary {
    std::string value;
    auto operator<=>(const Binary&) const = default;
  };
  struct Date {
    int32_t days = 0;
    auto operator<=>(const Date&) const = default;
  };
  struct Float {
    uint64_t bits = 0;
    auto operator<=>(const Float&) const = default;
  };
  // Variant order is the key order of the variants.
  std::variant<Null, types::int128, Text, Binary, bool, Date, Float> value;

  bool is_null() const { return value.index() == 0; }
  bool operator==(const Key& other) const { return value == other.value; }
  std::strong_ordering operator<=>(const Key& other) const;
  size_t hash() const;
  // Bytes a Text or Binary key owns (0 otherwise).
  size_t byte_length() const;
};

struct KeyHash {
  size_t operator()(const Key& k) const { return k.hash(); }
};

// The bit pattern of a REAL key value: -0.0 is +0.0 and every NaN, whatever
// its sign and payload, the one quiet NaN with the sign clear, so equal
// values (and all NaNs) give one pattern, and NaN sorts above +inf.
inline constexpr uint64_t kFloatKeyNaN = 0x7FF8000000000000ULL;
inline uint64_t float_key_bits(double d) {
  if (d != d) return kFloatKeyNaN;
  uint64_t bits = 0;
  if (d != 0.0) std::memcpy(&bits, &d, 8);
  return bits;
}

// Numeric order of two REAL bit patterns (negative values below positive
// ones, NaN with the sign clear above +inf, with the sign set below -inf).
inline bool float_total_less(uint64_t a, uint64_t b) {
  auto ordered = [](uint64_t bits) {
    return int64_t(bits >> 63 ? bits ^ 0x7FFFFFFFFFFFFFFFull : bits);
  };
  return ordered(a) < ordered(b);
}

// The key of one slot of an evaluated column of engine type `type`.
Key key(const arrow::ArrayData& array, types::Type type, int64_t row);

// Appends key(array, type, row) to `out`, built where it lands (no
// temporary key moved into place). The same key, and nothing appended when
// the text copy cannot be allocated.
void append_key(std::vector<Key>& out, const arrow::ArrayData& array, types::Type type, int64_t row);

// For a Binary array, reserves (longest non-null value + 128) bytes of
// scratch for building its keys; none for any other array.
Result<std::optional<memory::Reservation>> binary_key_scratch(const arrow::ArrayData& array,
                                                              const memory::Budget& budget);

// An evaluated column in its result form (see the module comment).
Result<arrow::ArrayRef> materialize(const arrow::ArrayRef& array, types::Type type);

// One output column from the keys of one column.
Result<arrow::ArrayRef> keys_array(std::span<const Key> keys, types::Type type);
// The same column from keys read where they are kept (no copy of a text
// key's bytes, no allocation per key).
Result<arrow::ArrayRef> keys_array(std::span<const Key* const> keys, types::Type type);

// Casts a computed column to a wide-integer output field's exact type when
// they differ; otherwise returns the column itself.
Result<arrow::ArrayRef> output_array(const arrow::ArrayRef& array, const arrow::Field& field);

}  // namespace quorlix::execute
