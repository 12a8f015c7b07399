// The vectorised evaluator: Expr::eval (declared in expr.h) computes one
// bound expression over one batch to one column, a whole column at a time.
//
// Protocol per node:
//   - a Column node returns the input's value itself (shared, nothing
//     reserved); an absent input column is "missing projected column";
//   - every other node first reserves rows x (64 + L) + 256 bytes, L being a
//     TEXT or BLOB literal's byte length (0 otherwise). That reservation pays
//     for the node's result whatever its real size; children's values are
//     released as soon as the result exists. NULLIF and CAST give it back at
//     once and account for their own results; a BLOB CASE holds it while it
//     runs and then pays for its own output;
//   - then dispatch by kind to the kernels (arithmetic, comparison, NULLIF,
//     CAST, CASE, text and YEAR).
// AND/OR trees are walked with an explicit stack, not recursion, so chains of
// tens of thousands of terms evaluate in constant native stack; each OR node
// first tries the TEXT membership road.
//
// Concurrency: the tree and the input are only read; one expression may be
// evaluated by several threads at once over different inputs. The only
// shared mutable state is the budget.
#pragma once

#include <cstdint>

#include "expr.h"

namespace quorlix::expr {

// Bytes every non-Column node reserves per row, besides literal bytes.
inline constexpr uint64_t kEvalBytesPerRow = 64;
// Fixed part of every non-Column node's reservation.
inline constexpr uint64_t kEvalBaseBytes = 256;
// A Utf8/Binary column of a literal repeated per row must stay below this.
inline constexpr uint64_t kLiteralOffsetLimit = uint64_t{1} << 31;

// The evaluation reservation of a non-Column node over `rows` rows, taken
// from `budget`, or the message that refuses it.
Result<memory::Reservation> reserve_node(const Expr& node, uint64_t rows,
                                         const memory::Budget& budget);

}  // namespace quorlix::expr
