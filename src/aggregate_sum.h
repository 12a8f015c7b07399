// Narrowing of a 256-bit SUM accumulator to a 38-digit exact value.
//
// SUM and AVG accumulate in 128 bits, and in 256 bits once a sum leaves
// 128 (execute/aggregation.h), so that DECIMAL sums may pass through
// intermediate values beyond 38 digits; only the final value must fit.
#pragma once

#include "common/result.h"
#include "types.h"

namespace quorlix::aggregate_sum {

// The sum as a 128-bit value when it fits and -10^38 < sum < 10^38, else
// "decimal precision 38 overflow".
Result<types::int128> finish(const types::I256& sum);

}  // namespace quorlix::aggregate_sum
