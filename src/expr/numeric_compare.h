// Comparison kernels: =, <>, <, <=, >, >= over one batch.
//
// INTEGER meets REAL exactly (never through a rounded double); DECIMAL and
// REAL meet as doubles; exact values of different scales meet at the larger
// scale; everything of one type (and scale) uses the plain same-type compare.
// A row is NULL when either operand row is NULL. The result is a Boolean
// array; the evaluator pays for it with the node's reservation.
#pragma once

#include <optional>

#include "expr.h"

namespace quorlix::expr {

namespace numeric_compare {

enum class Ordering : uint8_t { Less, Equal, Greater, Unordered };

// The outcome of integer i (left) against double x (right).
Ordering integer_real(int128 i, double x);
// How operator `op` reads an outcome (unordered: only <> is true).
bool holds(Op op, Ordering outcome);
// Ordering seen from the other side.
Ordering reverse(Ordering outcome);

// INTEGER column against REAL column; `left_is_integer` says which of the two
// arrays is the Decimal128 one. Length: the shorter input's.
arrow::ArrayRef compare(Op op, const arrow::ArrayData& left, const arrow::ArrayData& right,
                        bool left_is_integer);

}  // namespace numeric_compare

// Steps 3..8 of a comparison node once both operands are evaluated.
Result<arrow::ArrayRef> comparison(Op op, const arrow::ArrayRef& left, types::Type left_type,
                                   const arrow::ArrayRef& right, types::Type right_type);

// The same-type comparison through the columnar compare kernel; a side marked
// scalar is a one-row array standing for every row.
Result<arrow::ArrayRef> compare_same_type(Op op, const arrow::ArrayRef& left, bool left_scalar,
                                          const arrow::ArrayRef& right, bool right_scalar);

// One non-NULL DATE or exact value standing for every row of a comparison.
struct ConstantOperand {
  bool date = false;
  int32_t days = 0;    // a DATE
  int128 value = 0;    // an exact value at `scale`
  uint32_t scale = 0;
};

// A NULL-free DATE or exact column against one non-NULL value of the same
// type and scale, 64 rows per result word. Gives what compare_same_type
// gives, or nothing when the pair does not qualify. `constant_left` keeps
// the written operand order.
std::optional<arrow::ArrayRef> compare_with_constant(Op op, const arrow::ArrayData& column,
                                                     const ConstantOperand& constant, bool constant_left);
// The same with the constant as a one-row array.
std::optional<arrow::ArrayRef> compare_with_constant(Op op, const arrow::ArrayData& column,
                                                     const arrow::ArrayData& constant, bool constant_left);

// A DECIMAL column of `scale` against a NULL-free REAL column holding one
// value in every row, `decimal_left` keeping the written operand order.
// Gives what the REAL road gives (every decimal converted to a double and
// compared) without converting: the conversion never decreases as the
// integer grows, so the rows where it exceeds (or reaches) the value are
// those at or above one integer, found once. Nothing when the operands do
// not qualify.
std::optional<arrow::ArrayRef> decimal_against_constant_real(Op op, const arrow::ArrayData& decimal, uint32_t scale,
                                                             const arrow::ArrayData& real, bool decimal_left);

namespace numeric_compare::testing {
#ifdef QX_TEST_HOOKS
// Comparisons answered through a threshold so far (process-wide).
uint64_t threshold_compares();
#endif
}  // namespace numeric_compare::testing

// The comparison-with-literal road: nothing when the node does not qualify.
// Evaluates its operands through Expr::eval (see operand_roads.cpp).
std::optional<Result<arrow::ArrayRef>> scalar_comparison(Op op, const Expr& left, const Expr& right,
                                                         const Input& input,
                                                         const memory::Budget& budget);

}  // namespace quorlix::expr
