// Sorting of query output.
//
// sort_indices is the in-memory ORDER BY step: the 32-bit permutation of the
// rows under the lexicographic order of the sort columns (each with its own
// descending / nulls-first options). Columns of the Null type cannot change
// the order and are dropped; with none left the permutation is the identity.
// Row indices are 32-bit, so 2^32 rows or more are refused.
#pragma once

#include <cstdint>
#include <vector>

#include "arrow/array.h"
#include "arrow/compute/sort.h"
#include "common/result.h"

namespace quorlix::external_sort {

inline constexpr uint64_t kMaxSortRows = uint64_t{1} << 32;

using SortColumn = arrow::compute::SortColumn;

// A UInt32 array of n row indices.
Result<arrow::ArrayRef> sort_indices(const std::vector<SortColumn>& columns, uint64_t rows);

}  // namespace quorlix::external_sort
