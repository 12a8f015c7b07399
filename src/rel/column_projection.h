// Recognises a plan that only picks input columns, so that a plain column
// projection can stand in for it (the planner's output types and the
// interpreter's fast path both rely on it).
#pragma once

#include <optional>
#include <vector>

#include "arrow/type.h"
#include "bind/plan.h"
#include "execute/options.h"
#include "rel.h"

namespace quorlix::rel::column_projection {

// The input column of each output, in output order, when the plan is a pure
// column pick whose outputs keep the input's Arrow types and the plan's
// names; absent otherwise.
std::optional<std::vector<size_t>> columns(const bind::Plan& plan, const std::vector<arrow::FieldRef>& input,
                                           const std::vector<arrow::FieldRef>& output);

// The child column of each output of `node` when it is a Plan that only
// picks child columns, each output of its column's own SQL type, and
// `options` optimise (its projection road, or the per-batch road where an
// Arrow form changes, hands batches a consumer above had shaped on
// unchanged, as Rename and ColumnProject do); absent for any other node.
// Walks from a consumer down to its scan pass such a node as they pass a
// ColumnProject.
std::optional<std::vector<size_t>> picks(const Node& node, const execute::Options& options);

}  // namespace quorlix::rel::column_projection
