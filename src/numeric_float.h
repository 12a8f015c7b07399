// Correctly rounded conversions of exact numbers to REAL (double).
//
// Each result is the double nearest to the exact rational value, ties to
// even, computed with fixed-size 256-bit integers on the stack:
//   ratio(n, d)         n / d for signed 256-bit n and positive d;
//   scaled_by(v, f)     v / f for a 128-bit value and factor (normally 10^s);
//   average(sum, s, c)  sum / (c * 10^s), the AVG result;
//   from_int128(v)      v itself.
// Small operands (magnitudes up to 2^53) take one IEEE division, which is
// then exact-rounded already.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "types.h"

namespace quorlix::numeric_float {

// 2^53: every integer up to this magnitude is exact in a double.
inline constexpr types::int128 kExactDoubleLimit = types::int128(1) << 53;

// The double nearest to v (ties to even).
double from_int128(types::int128 v);

Result<double> ratio(const types::I256& numerator, const types::I256& denominator);
Result<double> scaled_by(types::int128 value, types::int128 factor);
Result<double> average(const types::I256& sum, uint32_t scale, uint64_t count);

}  // namespace quorlix::numeric_float
