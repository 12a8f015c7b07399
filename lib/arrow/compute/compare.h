// Element-wise comparison of two operands into a Boolean array.
//
// Operands are arrays of one length or one-row scalars (Datum), the scalar
// on either side. Row i is NULL when either side's row is NULL (a NULL scalar
// makes every row NULL). Both sides must have the same type; Decimal128 may
// differ in precision but not in scale, because the raw 128-bit integers are
// compared. Orders: integers, dates and times numerically; Decimal128 by its
// 128-bit integer; Boolean false < true; Utf8/Binary (and Large forms,
// FixedSizeBinary) bytewise with a proper prefix first; floats with IEEE
// semantics (NaN is unequal to everything, so only <> holds; -0.0 == +0.0).
// Null against Null gives all-NULL.
#pragma once

#include <cstdint>

#include "arrow/array.h"
#include "arrow/compute/datum.h"

namespace quorlix::arrow::compute {

enum class CompareOp : uint8_t { Eq, NotEq, Lt, LtEq, Gt, GtEq };

// "=", "<>", "<", "<=", ">", ">=".
const char* compare_op_text(CompareOp op);

Result<ArrayRef> compare(CompareOp op, const Datum& left, const Datum& right);

#ifdef QX_TEST_HOOKS
namespace testing {
// false: text compared by = or <> with one short value goes through the
// general row loop as well; true again restores the in-line byte test.
// Process-wide; compiled only into builds with the tests.
void set_short_equality(bool enabled);
}  // namespace testing
#endif

}  // namespace quorlix::arrow::compute
