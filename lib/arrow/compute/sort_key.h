// Order-preserving unsigned images of fixed-width values, shared by the sort
// kernel and the row format so both order values identically:
//   - signed integers (and dates, times, Decimal128): sign bit flipped;
//   - floats: numeric order with -0.0 and +0.0 one value (both map to the
//     image of +0.0, as they compare equal everywhere else in the engine),
//     and every NaN (any sign or payload) mapped to the largest image, so
//     NaNs are greatest and equal to one another;
//   - Boolean: false 0, true 1; unsigned integers: themselves.
// Descending order is the bitwise complement of the image.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace quorlix::arrow::compute {

using uint128_t = unsigned __int128;

template <class U>
inline constexpr U flip_sign(U u) {
  return u ^ (U(1) << (sizeof(U) * 8 - 1));
}

inline uint32_t float_image(float f) {
  if (std::isnan(f)) return ~uint32_t{0};
  if (f == 0.0f) return uint32_t{1} << 31;
  const uint32_t u = std::bit_cast<uint32_t>(f);
  return (u >> 31) ? ~u : (u | 0x80000000u);
}

inline uint64_t double_image(double d) {
  if (std::isnan(d)) return ~uint64_t{0};
  if (d == 0.0) return uint64_t{1} << 63;
  const uint64_t u = std::bit_cast<uint64_t>(d);
  return (u >> 63) ? ~u : (u | (uint64_t{1} << 63));
}

inline uint128_t decimal_image(const uint8_t* le16) {
  uint128_t u;
  std::memcpy(&u, le16, 16);
  return flip_sign(u);
}

// Big-endian stores, so memcmp of the bytes orders like the integers.
inline void store_be(uint8_t* out, uint8_t v) { *out = v; }
inline void store_be(uint8_t* out, uint16_t v) { v = __builtin_bswap16(v); std::memcpy(out, &v, 2); }
inline void store_be(uint8_t* out, uint32_t v) { v = __builtin_bswap32(v); std::memcpy(out, &v, 4); }
inline void store_be(uint8_t* out, uint64_t v) { v = __builtin_bswap64(v); std::memcpy(out, &v, 8); }
inline void store_be(uint8_t* out, uint128_t v) {
  store_be(out, uint64_t(v >> 64));
  store_be(out + 8, uint64_t(v));
}

}  // namespace quorlix::arrow::compute
