// Three-valued (Kleene) AND and OR of Boolean arrays of one length.
//
//   AND: false wins over NULL (NULL AND false = false), else NULL if any NULL.
//   OR : true wins over NULL (NULL OR true = true), else NULL if any NULL.
// Computed a 64-bit word at a time from each side's "known true" and "known
// false" bits.
#pragma once

#include "arrow/array.h"

namespace quorlix::arrow::compute {

Result<ArrayRef> and_kleene(const ArrayData& left, const ArrayData& right);
Result<ArrayRef> or_kleene(const ArrayData& left, const ArrayData& right);

}  // namespace quorlix::arrow::compute
