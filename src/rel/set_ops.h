// Duplicate removal without a dedicated operator: UNION, EXCEPT, INTERSECT
// (without ALL) and SELECT DISTINCT become a UnionAll of the inputs, a
// grouping plan over every column and, for EXCEPT and INTERSECT, a constant
// side column with MIN/MAX per group and a Filter on them; a final plan
// restores the output names.
//
// Generated names are fixed: "__set_key_<i>" for the value columns,
// "__set_side" (0 left, 1 right), "__set_min" and "__set_max".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arrow/type.h"
#include "bind/plan.h"
#include "arrow/array.h"
#include "common/result.h"
#include "memory.h"
#include "rel.h"
#include "types.h"

namespace quorlix::rel::set_ops {

// Operator bytes: the SQL operator's position.
inline constexpr uint8_t kUnion = 0;
inline constexpr uint8_t kExcept = 1;
inline constexpr uint8_t kIntersect = 2;
inline constexpr uint8_t kMinus = 3;

// The identity projection over the schema's columns under `names`.
Result<bind::Plan> projection(const arrow::Schema& input, std::vector<std::string> names);
// A plan node over `child`; schema from the plan's names and types.
Node unary(Node child, bind::Plan plan);
// The node's columns under `names` plus the INTEGER literal column "__set_side".
Result<Node> tagged(Node node, const std::vector<std::string>& names, int side);
// The common column types of two branches with equally many columns.
Result<std::vector<types::Type>> column_types(const Node& left, const Node& right);
// UNION / EXCEPT / INTERSECT without ALL.
Result<Node> distinct(Node left, Node right, uint8_t kind, const std::vector<std::string>& names,
                      const std::vector<types::Type>& types);
// SELECT DISTINCT over a bound projection node (its ORDER BY moves on top).
Result<Node> deduplicate_projection(Node node);

// One branch column in the form of the UnionAll field `to` (the common type
// of the branches): the column itself when the Arrow types agree; NULL
// columns become all-NULL columns of the field's type; INTEGER and DECIMAL
// values are raised to the field's scale (checked: "numeric overflow",
// "decimal precision 38 overflow"); INTEGER and DECIMAL to REAL take the
// correctly rounded conversion. Any other pair is refused with
// "unsupported: set operation column from <type> to <type>". `held` keeps
// the conversion's memory charged until the caller is done with the column.
Result<arrow::ArrayRef> union_column(const arrow::ArrayRef& column, const arrow::Field& from,
                                     const arrow::Field& to, const memory::Budget& budget,
                                     std::vector<memory::Reservation>& held);

}  // namespace quorlix::rel::set_ops
