// x [NOT] IN (subquery): the planning checks, the positive-filter plan, the
// membership keys and the two mark operators that run IN against a subquery.
//
// Marks are three-valued (K = the row's left value):
//   right side produced no row at all      -> `negated` (FALSE for IN)
//   K is NULL                              -> NULL
//   K equals a stored value                -> not `negated`
//   not found, a right value was NULL      -> NULL
//   not found, no right value was NULL     -> `negated`
//
// Run protocol (both operators): run `right` into the membership structure,
// then run `left` and append the mark to each of its batches.
//   NullAwareMark (key and subquery column of one exact, non-REAL type): the
//   distinct values, 128 bytes (+ text bytes) each; INTEGER, DECIMAL and
//   DATE values as 128-bit numbers (a bitmap over their range when it takes
//   at most 64 bytes a value, else an open-addressed table), the other types
//   as a hash set of execute::Key values.
//   TypedNullAwareMark (the other accepted pairs): `Set`, which keeps exact
//   values in arrival order and compares them at the larger of the two
//   scales, and REAL values by bit pattern (-0.0 folded to 0.0, NaN never
//   stored or found). Each stored value costs 256 bytes of budget; it suits
//   the short lists such subqueries produce (a probe scans every exact key).
// Limits: a probe batch reserves 16 x rows + 256 x columns + 512 bytes
// (rows < 2^60, columns < 2^56, else "membership batch metadata overflow").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "arrow/array.h"
#include "common/result.h"
#include "expr.h"
#include "memory.h"
#include "rel.h"
#include "rel/context.h"
#include "sql/ast.h"
#include "types.h"

namespace quorlix::rel::in_subquery {

// Bytes each stored value and the set itself charge to the budget.
inline constexpr uint64_t kKeyBytes = 256;
inline constexpr uint64_t kBaseBytes = 512;

// The subquery column's type, after checking that the subquery has exactly
// one column comparable with the bound left operand (INTEGER against REAL,
// either way round, is refused).
Result<types::Type> validate(const expr::Expr& operand, const std::vector<arrow::FieldRef>& fields);

// The rows of `outer` whose `key` is found among the subquery's values:
// TypedNullAwareMark -> Filter on the mark -> ColumnProject of the outer
// columns (sharing the outer schema). Every node keeps the outer estimate.
Node positive(Node outer, Node subquery, expr::Expr key, const std::string& mark_name);

// The REAL key (bit pattern, -0.0 folded to 0.0) of one row of a bound
// column of engine type `type` (REAL, INTEGER or DECIMAL); none for NaN.
Result<std::optional<uint64_t>> float_key(const arrow::ArrayData& column, types::Type type,
                                          int64_t row);

// The membership set of a TypedNullAwareMark.
struct Set {
  enum class Road : uint8_t { Exact, Real, None };

  std::vector<types::int128> exact;                  // arrival order, duplicates kept
  std::vector<memory::Reservation> key_reservations;  // one per stored value
  std::unordered_set<uint64_t> reals;                 // REAL bit patterns
  memory::Reservation base;
  types::Type left;
  types::Type right;
  bool non_empty = false;
  bool null_seen = false;

  // How values of (left, right) are compared; the same for storing and probing.
  static Result<Road> road(types::Type left, types::Type right);
  // The exact key of one row: an exact column's unscaled value; a REAL value
  // only when finite, integral and within the signed 128-bit range.
  static std::optional<types::int128> mixed_key(const arrow::ArrayData& column, bool is_real,
                                                int64_t row);
};

// TypedNullAwareMark: runs `right` into a Set, then marks every `left` batch.
Status run(const Node& node, const Node& left, const Node& right, const expr::Expr& key,
           uint8_t negated, RunContext& context, const Sink& sink);

// True as soon as one term is not an equality whose one side binds over
// `a` and whose other side binds over `b` (in either order).
bool has_non_cross_equality(const std::vector<sql::Expr>& terms, const std::vector<arrow::FieldRef>& a,
                            const std::vector<arrow::FieldRef>& b);

}  // namespace quorlix::rel::in_subquery

namespace quorlix::rel {

// A positive x IN (subquery) of WHERE as a semi join of `input` with the
// subquery on (x, column 0), placed below Filters, Renames and inner joins
// as far as the columns of x allow, where the join's key filter can reach
// the scan. Rebuilt nodes estimate a quarter of the node they replace.
Result<Node> membership(Node input, Node subquery, expr::Expr key);

}  // namespace quorlix::rel
