#include "expr/remainder.h"

#include <cmath>
#include <cstring>

#include "numeric_float.h"

namespace quorlix::expr::remainder {

using types::Tag;

namespace {

// INTEGER % INTEGER (a key % k is the usual shape): a row whose operands both
// fit 64 bits is divided in 64 bits, since the 128-bit division is a library
// call per row that costs several times more. Other rows keep the 128-bit
// division. NULLs, the zero divisor and -1 go as in the general loop.
Result<arrow::ArrayRef> integer_remainder(const arrow::ArrayData& left, const arrow::ArrayData& right, int64_t n) {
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
