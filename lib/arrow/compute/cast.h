// cast: the conversions the engine asks of the columnar layer, no more.
//
//   - any type to itself: the array unchanged;
//   - Null to any type: an all-NULL array;
//   - Int8..Int64 and UInt8..UInt64 to Decimal128(p, s): the value times 10^s,
//     refused when it does not fit p digits (never for (38, 0), which holds
//     every 64-bit integer).
// Anything else is refused with "Not yet implemented: cast from X to Y".
#pragma once

#include "arrow/array.h"

namespace quorlix::arrow::compute {

Result<ArrayRef> cast(const ArrayRef& array, const TypeRef& to);

}  // namespace quorlix::arrow::compute
