/*
 * Narrows a wide sum in two checks, because int128 itself reaches past 10^38.
 */
#include "aggregate_sum.h"

namespace quorlix::aggregate_sum {

Result<types::int128> finish(const types::I256& sum) {
  const auto narrow = sum.to_int128();
  if (!narrow || !types::fits_precision(*narrow)) return Err("decimal precision 38 overflow");
  return *narrow;
}

}  // namespace quorlix::aggregate_sum
