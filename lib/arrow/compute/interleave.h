// interleave and zip: rows drawn from several same-typed arrays.
//
// interleave(arrays, indices): output row k is row indices[k].second of
// arrays[indices[k].first]. Every flat type (Null included) is supported;
// consecutive picks of adjacent rows of one array are copied as one range,
// which is what a k-way merge produces. An empty array list, differing types
// or a pick out of range are errors.
//
// zip(mask, truthy, falsy): row i is truthy's row where the mask is true and
// falsy's row where it is false or NULL. truthy and falsy are arrays of the
// mask's length or one-row scalars, of one type.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "arrow/array.h"
#include "arrow/compute/datum.h"

namespace quorlix::arrow::compute {

using RowPick = std::pair<size_t, size_t>;  // (array, row)

Result<ArrayRef> interleave(const std::vector<ArrayRef>& arrays, std::span<const RowPick> indices);
// Column-wise interleave of batches of one schema (the first batch's schema
// is the result's).
Result<BatchRef> interleave_batches(const std::vector<BatchRef>& batches,
                                    std::span<const RowPick> indices);

Result<ArrayRef> zip(const ArrayData& mask, const Datum& truthy, const Datum& falsy);

}  // namespace quorlix::arrow::compute
