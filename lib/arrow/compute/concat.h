// Concatenation of same-typed arrays and of record batches.
//
// concat(arrays): one fresh array holding the rows of every input in order;
// inputs may be slices; an empty list or differing types are errors, and
// Utf8/Binary data over 2^31-1 bytes is refused ("resource-limit: ").
// concat_batches(schema, batches): column i of the result concatenates
// column i of every batch; each batch must have the target's field count
// and exactly its column types (names, nullability and metadata come from
// the target schema, not from the batches). No batches gives the target's
// empty batch; batches without columns add up their row counts.
#pragma once

#include <vector>

#include "arrow/array.h"

namespace quorlix::arrow::compute {

Result<ArrayRef> concat(const std::vector<ArrayRef>& arrays);
Result<BatchRef> concat_batches(const SchemaRef& schema, const std::vector<BatchRef>& batches);

}  // namespace quorlix::arrow::compute
