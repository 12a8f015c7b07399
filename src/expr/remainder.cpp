#include "expr/remainder.h"

#include <cmath>
#include <cstring>

#include "numeric_float.h"

namespace quorlix::expr::remainder {

using types::Tag;

namespace {

// The remainder of a by d (both below 2^32, d not 0) by a multiplication
// with d's 64-bit reciprocal m = floor((2^64 - 1) / d) + 1 (Lemire, Kaser
// and Kurz, "Faster remainder by direct computation", 2019): exact for
// every such a and d; m wraps to 0 for d = 1, which gives 0, as it should.
inline uint64_t remainder_by_reciprocal(uint64_t a, uint64_t m, uint64_t d) {
  return uint64_t((types::uint128(m * a) * d) >> 64);
}

constexpr int128 kNarrow = int128{1} << 32;

// INTEGER % d with one divisor d for every row (not 0, below 2^32 in
// magnitude): rows whose dividend is below 2^32 in magnitude take the
// remainder by d's reciprocal, without a division (a hardware division
// costs tens of cycles a row); others are divided in 64 bits, or 128.
// Dividing by |d| gives the same remainder, which takes the dividend's
// sign as C++'s % does. A row is NULL where `left` or the divisor's
// validity `right` (bit `right_offset + i`, none without it) is.
arrow::ArrayRef remainder_by(const arrow::ArrayData& left, int128 d, const uint8_t* right, int64_t right_offset,
                             int64_t n) {
  auto values = arrow::Buffer::allocate_for_overwrite(size_t(n) * 16);
  auto bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
  const uint8_t* a = left.buffers[1]->data() + 16 * left.offset;
  const uint8_t* va = left.validity();
  uint8_t* out = values->mutable_data();
  uint8_t* set = bits->mutable_data();
  const auto divisor = uint64_t(d < 0 ? -d : d);
  const uint64_t reciprocal = UINT64_MAX / divisor + 1;
  // Without NULLs on either side no bit is set row by row (a byte written
  // eight times over, each store waiting on the one before).
  const bool nullable = va != nullptr || right != nullptr;
  bool any_null = false;
  for (int64_t i = 0; i < n; ++i) {
    int128 r = 0;
    if (nullable && ((va != nullptr && !arrow::get_bit(va, left.offset + i)) ||
                     (right != nullptr && !arrow::get_bit(right, right_offset + i)))) {
      any_null = true;
    } else {
      uint64_t words[2];
      std::memcpy(words, a + 16 * i, 16);
      const auto low = int64_t(words[0]);
      const uint64_t sign = uint64_t(low >> 63);
      if (words[1] == sign && words[0] + uint64_t(kNarrow - 1) < uint64_t(2 * kNarrow - 1)) {
        // |x| below 2^32: its magnitude's remainder, given the sign back
        // without a branch.
        const uint64_t m = remainder_by_reciprocal((words[0] ^ sign) - sign, reciprocal, divisor);
        r = int128(int64_t((m ^ sign) - sign));
      } else {
        int128 x;
        std::memcpy(&x, words, 16);
        r = x == int128(low) ? int128(low % int64_t(divisor)) : x % int128(divisor);
      }
      if (nullable) arrow::set_bit(set, i);
    }
    std::memcpy(out + 16 * i, &r, 16);
  }
  return arrow::make_array(arrow::decimal128(38, 0), n, {any_null ? arrow::BufferRef(bits) : nullptr, values});
}

// INTEGER % INTEGER (a key % k is the usual shape): a row whose operands both
// fit 64 bits is divided in 64 bits, since the 128-bit division is a library
// call per row that costs several times more. Other rows keep the 128-bit
// division. A divisor column of one value below 2^32 in every slot goes by
// its reciprocal (remainder_by). NULLs, the zero divisor and -1 go as in the
// general loop.
Result<arrow::ArrayRef> integer_remainder(const arrow::ArrayData& left, const arrow::ArrayData& right, int64_t n) {
  if (n > 0) {
    const uint8_t* b = right.buffers[1]->data() + 16 * right.offset;
    int128 d;
    std::memcpy(&d, b, 16);
    bool one = d != 0 && d > -kNarrow && d < kNarrow;
    for (int64_t i = 1; i < n && one; ++i) one = std::memcmp(b, b + 16 * i, 16) == 0;
    if (one) return remainder_by(left, d, right.validity(), right.offset, n);
  }
  auto values = arrow::Buffer::allocate_for_overwrite(size_t(n) * 16);
  auto bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
  const uint8_t* a = left.buffers[1]->data() + 16 * left.offset;
  const uint8_t* b = right.buffers[1]->data() + 16 * right.offset;
  const uint8_t* va = left.validity();
  const uint8_t* vb = right.validity();
  uint8_t* out = values->mutable_data();
  uint8_t* set = bits->mutable_data();
  bool any_null = false;
  for (int64_t i = 0; i < n; ++i) {
    int128 r = 0;
    int128 x, y;
    std::memcpy(&x, a + 16 * i, 16);
    std::memcpy(&y, b + 16 * i, 16);
    const bool valid = (va == nullptr || arrow::get_bit(va, left.offset + i)) &&
                       (vb == nullptr || arrow::get_bit(vb, right.offset + i)) && y != 0;
    if (!valid) {
      any_null = true;
    } else {
      const int64_t x64 = int64_t(x), y64 = int64_t(y);
      if (x == int128(x64) && y == int128(y64)) {
        r = y64 == -1 ? 0 : x64 % y64;
      } else {
        r = y == -1 ? 0 : x % y;
        if (!types::fits_precision(r)) return Err("decimal precision 38 overflow");
      }
      arrow::set_bit(set, i);
    }
    std::memcpy(out + 16 * i, &r, 16);
  }
  return arrow::make_array(arrow::decimal128(38, 0), n, {any_null ? arrow::BufferRef(bits) : nullptr, values});
}

}  // namespace

Result<std::optional<int128>> operand(const arrow::ArrayData& array, types::Type type, int64_t row) {
  if (array.type->id == arrow::TypeId::Null || !array.is_valid(row)) return std::optional<int128>();
  if (type.tag == Tag::Int) return std::optional<int128>(numeric(array).decimal_value(row));
  if (type.tag == Tag::Float) {
    const double d = array.values<double>()[row];
    if (!std::isfinite(d)) return Err("floating arithmetic overflow");
    // Truncate toward zero, saturating at the signed 64-bit limits.
    int64_t t;
    if (d >= 9223372036854775808.0) {
      t = INT64_MAX;
    } else if (d < -9223372036854775808.0) {
      t = INT64_MIN;
    } else {
      t = int64_t(d);
    }
    return std::optional<int128>(int128(t));
  }
  return Err("internal: remainder input was not bound INTEGER/REAL");
}

Result<arrow::ArrayRef> by_constant(const arrow::ArrayData& left, int128 divisor) {
  const int64_t n = left.length;
  if (divisor != 0 && divisor > -kNarrow && divisor < kNarrow) return remainder_by(left, divisor, nullptr, 0, n);
  auto values = arrow::Buffer::allocate_for_overwrite(size_t(n) * 16);
  for (int64_t i = 0; i < n; ++i) std::memcpy(values->mutable_data() + 16 * i, &divisor, 16);
  const arrow::ArrayRef right = arrow::make_array(arrow::decimal128(38, 0), n, {nullptr, values});
  return integer_remainder(left, *right, n);
}

Result<arrow::ArrayRef> evaluate(const arrow::ArrayData& left, types::Type left_type,
                                 const arrow::ArrayData& right, types::Type right_type, types::Type result) {
  const int64_t n = std::min(left.length, right.length);
  const bool real = result.tag == Tag::Float;
  if (!real && left_type.tag == Tag::Int && right_type.tag == Tag::Int &&
      left.type->id == arrow::TypeId::Decimal128 && right.type->id == arrow::TypeId::Decimal128) {
    return integer_remainder(left, right, n);
  }
  auto values = arrow::Buffer::allocate(size_t(n) * (real ? 8 : 16));
  auto bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
  bool any_null = false;
  for (int64_t i = 0; i < n; ++i) {
    // Both operands are read for every row, the left first, so a non-finite
    // REAL fails even beside a NULL.
    QX_ASSIGN_OR_RETURN(std::optional<int128> a, operand(left, left_type, i));
    QX_ASSIGN_OR_RETURN(std::optional<int128> b, operand(right, right_type, i));
    if (!a || !b || *b == 0) {
      any_null = true;
      continue;
    }
    const int128 r = *b == -1 ? 0 : *a % *b;  // C++ % truncates: the sign follows the dividend
    if (!types::fits_precision(r)) return Err("decimal precision 38 overflow");
    if (real) {
      reinterpret_cast<double*>(values->mutable_data())[i] = numeric_float::from_int128(r);
    } else {
      reinterpret_cast<int128*>(values->mutable_data())[i] = r;
    }
    arrow::set_bit(bits->mutable_data(), i);
  }
  return arrow::make_array(real ? arrow::float64() : arrow::decimal128(38, 0), n,
                           {any_null ? arrow::BufferRef(bits) : nullptr, values});
}

}  // namespace quorlix::expr::remainder
