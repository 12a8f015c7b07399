// CAST(x AS INTEGER | REAL | TEXT).
//
// bind() checks the operand/target pair against the allowed table and builds
// the node; evaluate() converts one evaluated column. Casts from text are
// lenient (whitespace skipped, trailing bytes ignored, no number gives 0,
// integers saturate at the signed 64-bit limits); casts that cannot represent
// a value are strict (NaN, non-finite REAL results, non-UTF-8 BLOB to TEXT).
//
// Accounting: one reservation per cast of output estimate + 64 * rows + 256
// bytes, taken before any row is converted and kept with the result.
#pragma once

#include <cstdint>
#include <string_view>

#include "expr.h"

namespace quorlix::expr::casts {

// TEXT outputs must stay below 2^31 bytes (32-bit offsets).
inline constexpr uint64_t kMaxTextBytes = uint64_t{1} << 31;
// Longest decimal text of a signed 128-bit integer, rounded up.
inline constexpr uint64_t kIntegerTextBytes = 40;

// A Cast node, a retyped NULL literal, or the operand itself (TEXT to TEXT);
// a refused pair gives "unsupported: CAST <from> AS <to>".
Result<Expr> bind(Expr operand, types::Type target);
// Evaluates the operand (Expr::eval), then convert().
Result<Value> evaluate(const Expr& operand, types::Type target, const Input& input,
                       const memory::Budget& budget);
// Converts an evaluated operand column of type `from` to `target`.
Result<Value> convert(const Value& operand, types::Type from, types::Type target,
                      const memory::Budget& budget);

// The bytes of one row of a Utf8 or Binary column.
std::string_view bytes_at(const arrow::ArrayData& array, types::Type type, int64_t row);
// One REAL row; NaN fails with "unsupported: cast from NaN".
Result<double> finite_float(const arrow::ArrayData& array, int64_t row);

// The lenient readings of text bytes.
int64_t lenient_integer(std::string_view bytes);
double lenient_number(std::string_view bytes);

}  // namespace quorlix::expr::casts
