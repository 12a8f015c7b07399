// Exact and REAL arithmetic kernels over one batch.
//
// Each kernel takes whole evaluated arrays (Decimal128 at the operand type's
// scale for INTEGER/DECIMAL, Float64 for REAL, Null for NULL-typed operands)
// and returns one result array or the first failing row's message; nothing
// partial is returned. The evaluator pays for the result with its per-node
// reservation; these kernels reserve nothing.
//
// Exact +, -, * has three roads that give identical results:
//   checked     per row through integer::add_sub / integer::multiply;
//   per-row     add_sub's shortcut when both operands fit 64 bits and both
//               factors are <= 10^18 (no check can fail);
//   64-bit batch batches of >= kNarrowBatchMinRows rows computed in one
//               pass that also bounds the magnitudes of every slot (NULL
//               rows included); the rows count when the bounds prove every
//               row fits signed 64 bits, NULL rows then being zeroed.
//               Otherwise the per-row roads redo the batch.
// The literal road (scalar_arithmetic, operand_roads) scales the constant
// once per batch and uses the same 64-bit proof through narrow_factors; a
// product with such a node (a * (1 - b)) runs as one pass when the proof
// covers both steps (fused_product).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "expr.h"

namespace quorlix::expr {

// The 64-bit batch road is worth its magnitude pass only from 64 rows on.
inline constexpr int64_t kNarrowBatchMinRows = 64;

namespace integer {
// a * fa +/- b * fb, checked: "numeric overflow" / "decimal precision 38 overflow".
Result<int128> add_sub(int128 a, int128 b, int128 fa, int128 fb, bool subtract);
// a * b, checked the same way.
Result<int128> multiply(int128 a, int128 b);
}  // namespace integer

// Largest |v| of a NULL-free value span (0 when empty).
types::uint128 largest_magnitude(std::span<const int128> values);

// The whole-batch 64-bit road for +, -, *: writes min(left, right) results to
// `out` and returns true when the batch qualifies; false (nothing written
// that matters) when it does not.
bool narrow_batch_arithmetic(std::span<const int128> left, std::span<const int128> right, Op op,
                             int128 left_factor, int128 right_factor, int128* out);
// The same proof for a column with one constant: (column factor, constant
// factor) when 64-bit arithmetic is safe.
std::optional<std::pair<int128, int128>> narrow_factors(types::uint128 column_magnitude,
                                                        types::uint128 constant_magnitude, Op op,
                                                        int128 column_factor,
                                                        int128 constant_factor);

// The column-with-constant road for exact +, -, * (exactly one operand a
// numeric, non-NULL literal; both operands and the node exact), and for
// INTEGER % an INTEGER literal on the right (remainder::by_constant).
// Nothing when the node does not qualify; otherwise the result or a message.
// Evaluates the column side through Expr::eval (see operand_roads.cpp).
std::optional<Result<arrow::ArrayRef>> scalar_arithmetic(Op op, const Expr& left, const Expr& right,
                                                         types::Type result, const Input& input,
                                                         const memory::Budget& budget);

// Exact +, -, * of two Decimal128 arrays (node type `result`, exact).
Result<arrow::ArrayRef> exact_arithmetic(Op op, const arrow::ArrayData& left, types::Type left_type,
                                         const arrow::ArrayData& right, types::Type right_type,
                                         types::Type result);
// Column `column` (type column_type) with the constant c (type constant_type)
// for +, -, *; `constant_left` keeps the written operand order.
Result<arrow::ArrayRef> exact_with_constant(Op op, const arrow::ArrayData& column,
                                            types::Type column_type, int128 c,
                                            types::Type constant_type, bool constant_left,
                                            types::Type result);
// a * (b op c) (or (b op c) * a when !a_left) for exact + or - with the
// constant c, in one pass without the sum's column when the 64-bit proof
// holds for the sum and the product (NULL where either column is); otherwise
// exact_with_constant then the product, as the two nodes give them apart.
// Types are those of a, b, c, the sum node and the product node.
Result<arrow::ArrayRef> product_with_constant_sum(const arrow::ArrayRef& a, types::Type a_type, bool a_left,
                                                  Op inner_op, const arrow::ArrayRef& b, types::Type b_type,
                                                  int128 c, types::Type c_type, bool constant_left,
                                                  types::Type inner_type, types::Type result);
// The evaluator's road for a product one of whose operands is a column-with-
// constant + or - node: nothing when the node does not have that form.
// Takes the same reservations, in the same order, as the unfused nodes.
std::optional<Result<arrow::ArrayRef>> fused_product(Op op, const Expr& left, const Expr& right,
                                                     types::Type result, const Input& input,
                                                     const memory::Budget& budget);

// INTEGER / INTEGER truncating toward zero; a zero divisor gives NULL.
Result<arrow::ArrayRef> integer_division(const arrow::ArrayData& left, const arrow::ArrayData& right);
// REAL +, -, *, / (operands of any numeric or NULL type).
Result<arrow::ArrayRef> real_arithmetic(Op op, const arrow::ArrayRef& left, types::Type left_type,
                                        const arrow::ArrayRef& right, types::Type right_type);

// Steps 3..7 of a binary arithmetic node once both operands are evaluated:
// NULL/NULL, %, REAL result, exact +,-,*, exact /.
Result<arrow::ArrayRef> binary_arithmetic(Op op, const arrow::ArrayRef& left, types::Type left_type,
                                          const arrow::ArrayRef& right, types::Type right_type,
                                          types::Type result);

// The REAL form of a numeric column (REAL returned as it is; NULL type gives
// an all-NULL Float64 column); other types "expected numeric type, got ...".
Result<arrow::ArrayRef> to_float(const arrow::ArrayRef& array, types::Type type);

// Unary minus / ABS of an INTEGER, DECIMAL, REAL or NULL operand; the result
// has the node type `result` (the operand's type).
Result<arrow::ArrayRef> negate(const arrow::ArrayRef& operand, types::Type operand_type, types::Type result);
Result<arrow::ArrayRef> absolute(const arrow::ArrayRef& operand, types::Type operand_type);
Result<arrow::ArrayRef> absolute(const arrow::ArrayRef& operand, types::Type operand_type, types::Type result);
// FACTORIAL of an INTEGER column: 0..20, else "FACTORIAL argument outside 0..20".
Result<arrow::ArrayRef> factorial(const arrow::ArrayData& operand);

#ifdef QX_TEST_HOOKS
namespace testing {
// Turns the AVX2 loops of the 64-bit roads of exact +, -, * (and of a
// product with a constant sum) off (false: below AVX-512 those rows take
// the baseline loops) or back on. Process-wide; compiled only into builds
// with the tests.
void set_avx2_loops(bool enabled);
}  // namespace testing
#endif

}  // namespace quorlix::expr
