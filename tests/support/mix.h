// Test helper: a 64-bit finaliser that spreads a row number into values that
// look random but are the same on every run, so generated fixtures repeat.
#pragma once

#include <cstdint>

namespace quorlix::test_support {

inline uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

}  // namespace quorlix::test_support
