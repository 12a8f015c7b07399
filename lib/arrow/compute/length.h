// Value lengths of variable-width arrays, read from the offsets alone.
#pragma once

#include "arrow/array.h"

namespace quorlix::arrow::compute {

// The byte length of the longest non-NULL value of a Utf8, Binary, LargeUtf8
// or LargeBinary array (0 when there is none); an error for other types.
Result<int64_t> max_value_length(const ArrayData& array);

}  // namespace quorlix::arrow::compute
