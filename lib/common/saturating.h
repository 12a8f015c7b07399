// Saturating size arithmetic for byte estimates: a figure that would wrap
// becomes the largest value instead, which any budget then refuses.
#pragma once

#include <cstdint>

namespace quorlix {

inline uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace quorlix
