// CASE evaluation over one batch: rows are routed, not values. Each
// condition runs only on the rows no earlier arm has taken, each THEN only on
// the rows its condition took, the ELSE only on the rows left at the end, so
// an expression that would fail on some row (a division, a cast) fails only
// when such a row reaches it. The pieces are concatenated in production order
// and put back into row order with one gather at `positions`.
//
// Every CASE reaching here is searched with an ELSE (the binder rewrites the
// simple form, supplies a NULL ELSE, builds COALESCE as CASE) and has its
// type fixed. A non-BLOB CASE is paid for by the evaluator's per-node
// reservation; a BLOB CASE (binary_case) pays for its own output, and its
// pieces keep their reservations until the CASE is assembled.
#pragma once

#include <cstdint>
#include <vector>

#include "expr.h"

namespace quorlix::expr {

// Value bytes at which Binary output would pass 32-bit offsets.
inline constexpr uint64_t kBinaryOffsetLimit = uint64_t{1} << 31;

// Evaluates `result` (a THEN or the ELSE) on `rows` of `input`, brings it to
// `node_type` (NULL-typed results become NULL rows, REAL nodes convert exact
// results to doubles, exact nodes raise the scale), appends the array to
// `pieces` and records positions[row] = offset++ for each row. No rows: the
// result is not evaluated.
Status append_case(const Expr& result, const std::vector<uint32_t>& rows, const Input& input,
                   const memory::Budget& budget, types::Type node_type,
                   std::vector<arrow::ArrayRef>& pieces, std::vector<uint32_t>& positions,
                   uint32_t& offset);

// The non-BLOB CASE: the assembled column, to be paid for by the caller's
// reservation.
Result<arrow::ArrayRef> evaluate_case(const kind::Case& node, types::Type node_type,
                                      const Input& input, const memory::Budget& budget);

// Value bytes of the non-NULL rows of Binary pieces; fails with
// "resource-limit: binary array exceeds 32-bit offsets" as soon as they reach
// kBinaryOffsetLimit.
Result<uint64_t> binary_piece_bytes(const std::vector<arrow::ArrayRef>& pieces);

// The whole evaluation of a CASE typed BLOB, with its own reservation.
Result<Value> binary_case(const std::vector<kind::CaseArm>& arms, const Expr& else_branch,
                          const Input& input, const memory::Budget& budget);

}  // namespace quorlix::expr
