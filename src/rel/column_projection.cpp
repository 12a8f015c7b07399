/*
 * Decides whether a Plan node does nothing but pick input columns, and returns the picked
 * positions in output order. columns is the strict test, which also compares Arrow types, names
 * and the plan's own column list. picks tries that one first when column pruning is on, then falls
 * back to a looser test on SQL types alone.
 */
#include "rel/column_projection.h"

#include <algorithm>

#include "types.h"

namespace quorlix::rel::column_projection {

std::optional<std::vector<size_t>> columns(const bind::Plan& plan, const std::vector<arrow::FieldRef>& input,
                                           const std::vector<arrow::FieldRef>& output) {
  if (!plan.prune_columns || plan.grouped || plan.filter || !plan.order.empty() || !plan.group_by.empty() ||
      !plan.aggregates.empty()) {
    return std::nullopt;
  }
  const size_t n = plan.outputs.size();
  if (n == 0 || plan.types.size() != n || plan.names.size() != n || output.size() != n) return std::nullopt;
  std::vector<size_t> picks;
  for (size_t i = 0; i < n; ++i) {
    const auto* e = std::get_if<bind::Output::Expr>(&plan.outputs[i].value);
    if (e == nullptr) return std::nullopt;
    const auto* column = e->expression.as<expr::kind::Column>();
    if (column == nullptr || column->index >= input.size()) return std::nullopt;
    // The expression's type must already be the output's, or the plan would be converting values
    // and not just picking them.
    if (!(e->expression.type == plan.types[i])) return std::nullopt;
    const arrow::Field& in = *input[column->index];
    const arrow::Field& out = *output[i];
    const bool same_type = arrow::type_equals(in.type, out.type);
    // An INTEGER stored as Int32 or Int64 may come out in the wide integer form; this is the one
    // change of Arrow type accepted here.
    const bool widened = plan.types[i].tag == types::Tag::Int &&
                         (in.type->id == arrow::TypeId::Int32 || in.type->id == arrow::TypeId::Int64) &&
                         types::Type::is_wide_integer(out);
    if (!same_type && !widened) return std::nullopt;
    if (out.name != plan.names[i]) return std::nullopt;
    picks.push_back(column->index);
  }
  // plan.columns must list exactly the distinct picks in ascending order: picks {3, 1, 3} need
  // plan.columns {1, 3}. The size test runs first, so std::equal cannot read past the end.
  std::vector<size_t> sorted = picks;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  if (sorted.size() != plan.columns.size() || !std::equal(sorted.begin(), sorted.end(), plan.columns.begin())) {
    return std::nullopt;
  }
  return picks;
}

std::optional<std::vector<size_t>> picks(const Node& node, const execute::Options& options) {
  if (!options.optimise) return std::nullopt;
  const auto* p = node.as<op::Plan>();
  if (p == nullptr) return std::nullopt;
  const std::vector<arrow::FieldRef>& input = p->child->schema->fields;
  if (options.column_pruning) {
    if (auto exact = columns(p->plan, input, node.schema->fields)) return exact;
  }
  // Columns of their own SQL types in another Arrow form (a DECIMAL read at
  // its stored precision, a TEXT column): the per-batch road converts them.
  const bind::Plan& plan = p->plan;
  if (plan.grouped || plan.filter || !plan.order.empty() || !plan.group_by.empty() || !plan.aggregates.empty()) {
    return std::nullopt;
  }
  const size_t n = plan.outputs.size();
  if (n == 0 || plan.types.size() != n || node.schema->num_fields() != n) return std::nullopt;
  std::vector<size_t> picked;
  for (size_t i = 0; i < n; ++i) {
    const auto* e = std::get_if<bind::Output::Expr>(&plan.outputs[i].value);
    const auto* column = e == nullptr ? nullptr : e->expression.as<expr::kind::Column>();
    if (column == nullptr || column->index >= input.size() || !(e->expression.type == plan.types[i])) {
      return std::nullopt;
    }
    // Compares the SQL type read from the child's field, not the Arrow type, so a differing stored
    // form still counts as a pick.
    auto type = types::Type::from_field(*input[column->index]);
    if (!type || !(*type == plan.types[i])) return std::nullopt;
    picked.push_back(column->index);
  }
  return picked;
}

}  // namespace quorlix::rel::column_projection
