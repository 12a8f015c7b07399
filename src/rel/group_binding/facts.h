// Value facts of bound expressions: exact INTEGER intervals, constant
// classes and REAL magnitude bounds, used to simplify a grouped query's
// expressions before checking that they read only the aggregation node.
//
// visit() computes a node's facts from its children's and rewrites, in
// place, every node proved NULL, TRUE, FALSE or an INTEGER constant into a
// literal, and a CASE whose taken branch is proved into that branch. The walk
// visits at most a fixed number of nodes; running out only means fewer facts.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "arrow/type.h"
#include "expr.h"
#include "types.h"

namespace quorlix::rel::facts {

// Nodes visited per expression.
inline constexpr int kVisitBudget = 256;

enum class Class : uint8_t { Unknown, Null, Boolean, Integer };

struct Facts {
  bool known = false;
  std::optional<std::pair<types::int128, types::int128>> interval;
  Class cls = Class::Unknown;
  bool boolean = false;
  types::int128 integer = 0;
  std::optional<uint16_t> real_bits;  // |value| < 2^real_bits
};

Facts visit(expr::Expr& expression, int& budget, const std::vector<uint8_t>& flags);
// flags[i] = 1 marks column i as holding 64-bit integers only (Int32/Int64
// fields count as such whatever the flag).
void simplify(expr::Expr& expression, const std::vector<arrow::FieldRef>& fields, const std::vector<uint8_t>& flags);

Facts arithmetic(expr::Op op, const Facts& a, const Facts& b);
Facts integer_division(const Facts& a, const Facts& b);
Facts float_add_sub(const Facts& a, const Facts& b, types::Type ta, types::Type tb);

}  // namespace quorlix::rel::facts
