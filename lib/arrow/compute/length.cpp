/*
 * Finds the longest value of a variable-width array, in bytes, from differences of neighbouring
 * offsets without reading the data.
 */
#include "arrow/compute/length.h"

#include <algorithm>

namespace quorlix::arrow::compute {

namespace {

template <class O>
int64_t max_length(const ArrayData& a, const O* o) {
  // Stays 0 for an array that is empty or all NULL.
  int64_t best = 0;
  if (a.null_count == 0) {
    for (int64_t i = 0; i < a.length; ++i) best = std::max(best, int64_t(o[i + 1] - o[i]));
  } else {
    // NULL slots may span bytes, so they must be skipped.
    for (int64_t i = 0; i < a.length; ++i)
      if (a.is_valid(i)) best = std::max(best, int64_t(o[i + 1] - o[i]));
  }
  return best;
}

}  // namespace

Result<int64_t> max_value_length(const ArrayData& a) {
  if (a.type->is_binary_like()) return max_length(a, a.offsets32());
  if (a.type->is_large_binary_like()) return max_length(a, a.offsets64());
  return Err("Invalid argument error: value lengths need a Utf8 or Binary array, got " +
             a.type->to_string());
}

}  // namespace quorlix::arrow::compute
