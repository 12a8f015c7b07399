/*
 * Converts an array to a requested type, sending every integer width through one template that
 * scales values into 128-bit integers. cast bounds the target's precision and scale before it
 * picks an instantiation, and int_to_decimal relies on that when it builds its powers of ten.
 */
#include "arrow/compute/cast.h"

#include "arrow/compute/bitmap_words.h"

namespace quorlix::arrow::compute {

namespace {

// Largest Decimal128 precision; 10^38 - 1 still fits in 127 bits.
constexpr int kMaxDecimalPrecision = 38;

// p must not exceed 38: 10^38 fits in a signed 128-bit integer (about 1.7 * 10^38), 10^39 does
// not.
int128_t pow10(int p) {
  int128_t v = 1;
  for (int i = 0; i < p; ++i) v *= 10;
  return v;
}

template <class T>
Result<ArrayRef> int_to_decimal(const ArrayData& a, const TypeRef& to) {
  const int128_t factor = pow10(to->scale);
  const int128_t max = pow10(to->precision) - 1;
  const T* in = a.values<T>();
  auto values = Buffer::allocate(size_t(a.length) * 16);
  auto* out = reinterpret_cast<int128_t*>(values->mutable_data());
  for (int64_t i = 0; i < a.length; ++i) {
    // Skipping NULL rows also keeps a leftover value beneath a NULL from failing the whole cast.
    if (!a.is_valid(i)) continue;  // NULL slots stay 0
    int128_t v;
    // For Decimal128(5, 2) the factor is 100 and max is 99999: 999 becomes 99900 and fits, 1000
    // becomes 100000 and is refused. The builtin catches products that leave 128 bits, which the
    // range test could not see.
    if (__builtin_mul_overflow(int128_t(in[i]), factor, &v) || v > max || v < -max) {
      return Err("Invalid argument error: " + std::to_string(in[i]) + " is too large to store in a " +
                 to->to_string());
    }
    out[i] = v;
  }
  BufferRef validity;
  if (a.null_count > 0) {
    auto bits = Buffer::allocate(size_t(bytes_for_bits(a.length)));
    // The output starts at row 0 while the source may be a slice, so its bits are shifted down to
    // bit 0.
    copy_bit_range(a.validity(), a.offset, a.length, bits->mutable_data(), 0);
    validity = std::move(bits);
  }
  return make_array(to, a.length, {std::move(validity), std::move(values)});
}

}  // namespace

Result<ArrayRef> cast(const ArrayRef& array, const TypeRef& to) {
  const DataType& from = *array->type;
  if (from == *to) return array;
  if (from.id == TypeId::Null) return new_null_array(to, array->length);
  if (to->id == TypeId::Decimal128 && to->precision >= 1 &&
      to->precision <= kMaxDecimalPrecision && to->scale >= 0 && to->scale <= to->precision) {
    switch (from.id) {
      case TypeId::Int8: return int_to_decimal<int8_t>(*array, to);
      case TypeId::Int16: return int_to_decimal<int16_t>(*array, to);
      case TypeId::Int32: return int_to_decimal<int32_t>(*array, to);
      case TypeId::Int64: return int_to_decimal<int64_t>(*array, to);
      case TypeId::UInt8: return int_to_decimal<uint8_t>(*array, to);
      case TypeId::UInt16: return int_to_decimal<uint16_t>(*array, to);
      case TypeId::UInt32: return int_to_decimal<uint32_t>(*array, to);
      case TypeId::UInt64: return int_to_decimal<uint64_t>(*array, to);
      default: break;
    }
  }
  return Err("Not yet implemented: cast from " + from.to_string() + " to " + to->to_string());
}

}  // namespace quorlix::arrow::compute
