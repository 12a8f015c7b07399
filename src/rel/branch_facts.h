// Constant aggregates of a FROM-less aggregate plan: SELECT COUNT(*) is 1,
// SELECT SUM(7) is 7, SELECT MAX(NULL-typed) is a typed NULL. The planner
// substitutes them for the aggregate's generated column.
#pragma once

#include <optional>
#include <vector>

#include "rel.h"
#include "sql/ast.h"

namespace quorlix::rel::branch_facts {

// One optional syntax expression per output of the node's plan; empty when
// the node is not a plan node.
std::vector<std::optional<sql::Expr>> aggregate_constants(const Node& node);

}  // namespace quorlix::rel::branch_facts
