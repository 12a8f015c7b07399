// The % kernel: INTEGER % INTEGER (Decimal128(38,0)) or, with a REAL operand,
// the integer remainder of the truncated operands as a Float64.
//
// A zero divisor gives NULL, a divisor of -1 gives 0, and the sign follows the
// dividend. REAL operands are truncated toward zero to 64 bits (saturating);
// a NaN or infinity fails with "floating arithmetic overflow" even when the
// other operand of its row is NULL.
#pragma once

#include <optional>

#include "expr.h"

namespace quorlix::expr::remainder {

Result<std::optional<int128>> operand(const arrow::ArrayData& array, types::Type type, int64_t row);
Result<arrow::ArrayRef> evaluate(const arrow::ArrayData& left, types::Type left_type,
                                 const arrow::ArrayData& right, types::Type right_type,
                                 types::Type result);
// INTEGER % `divisor` for every row of `left` (Decimal128(38,0)): what
// evaluate gives with a column of that divisor in every row, without the
// column.
Result<arrow::ArrayRef> by_constant(const arrow::ArrayData& left, int128 divisor);

}  // namespace quorlix::expr::remainder
