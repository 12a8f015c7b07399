// Keeping names and column needs right when a SELECT list holds an empty IN
// list (x IN ()): such an item keeps its printed name as an explicit alias,
// and an aggregate that only stands under empty IN lists reads no column.
#pragma once

#include <vector>

#include "common/result.h"
#include "rel.h"
#include "sql/ast.h"

namespace quorlix::rel::empty_in {

Status preserve_projection_name(sql::SelectItem& item);
// `live` holds one flag per aggregate of the node's plan.
Status suppress_dead_inputs(Node& node, const std::vector<bool>& live);

}  // namespace quorlix::rel::empty_in
