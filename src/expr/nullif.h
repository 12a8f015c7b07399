// NULLIF(a, b): a's values, NULL in the rows where a equals b.
//
// Equality follows the comparison rules: INTEGER against REAL exactly,
// DECIMAL against REAL as doubles, exact pairs at the larger scale. The
// kernel pays for its own output: it reserves a's memory size + 32 * rows +
// 256 bytes first and trims the reservation to the output's size.
#pragma once

#include "expr.h"

namespace quorlix::expr::nullif {

// Evaluates a, then b (Expr::eval), then combine(). The evaluator releases
// its own per-node reservation before calling this.
Result<Value> evaluate(const Expr& a, const Expr& b, types::Type node_type, const Input& input,
                       const memory::Budget& budget);
// The kernel over evaluated operands.
Result<Value> combine(const Value& a, types::Type a_type, const Value& b, types::Type b_type,
                      types::Type node_type, const memory::Budget& budget);
// Per-row equality of non-NULL rows by type pair.
Result<bool> equal(const arrow::ArrayData& a, types::Type a_type, const arrow::ArrayData& b,
                   types::Type b_type, int64_t row);

}  // namespace quorlix::expr::nullif
