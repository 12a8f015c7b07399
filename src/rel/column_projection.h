// Recognises a plan that only picks input columns, so that a plain column
// projection can stand in for it (the planner's output types and the
// interpreter's fast path both rely on it).
#pragma once

#include <optional>
#include <vector>

#include "arrow/type.h"
#include "bind/plan.h"

namespace quorlix::rel::column_projection {

// The input column of each output, in output order, when the plan is a pure
// column pick whose outputs keep the input's Arrow types and the plan's
// names; absent otherwise.
std::optional<std::vector<size_t>> columns(const bind::Plan& plan, const std::vector<arrow::FieldRef>& input,
                                           const std::vector<arrow::FieldRef>& output);

}  // namespace quorlix::rel::column_projection
