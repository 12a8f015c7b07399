#include "expr/remainder.h"

#include <cmath>
#include <cstring>

#include "numeric_float.h"

namespace quorlix::expr::remainder {

using types::Tag;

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
