#include "rel/group_binding/group_binding.h"

#include <set>

#include "bind.h"
#include "mixed_numeric/plans.h"
#include "rel/planner.h"

namespace quorlix::rel::group_binding {

namespace {
constexpr std::string_view kNameMiss = "unknown or ambiguous column:";

std::vector<mixed_numeric::Fact> joined(std::vector<mixed_numeric::Fact> node_facts,
                                        const std::vector<arrow::FieldRef>& pre_grouping) {
  std::vector<mixed_numeric::Fact> extra = mixed_numeric::fields(pre_grouping);
  node_facts.insert(node_facts.end(), extra.begin(), extra.end());
  return node_facts;
}

bool reads_beyond(const std::set<uint64_t>& columns, size_t n) { return !columns.empty() && *columns.rbegin() >= n; }
}  // namespace

arrow::SchemaRef validation_schema(const std::vector<arrow::FieldRef>& node_fields,
                                   const std::vector<arrow::FieldRef>& pre_grouping) {
  std::vector<arrow::FieldRef> fields = node_fields;
  fields.insert(fields.end(), pre_grouping.begin(), pre_grouping.end());
  return arrow::schema(std::move(fields));
}

Result<expr::Expr> expression(const sql::Expr& expression, const Node& node,
                              const std::vector<arrow::FieldRef>& pre_grouping) {
  QX_ASSIGN_OR_RETURN(std::vector<mixed_numeric::Fact> facts, mixed_numeric::node_mode(node, false));
  const std::vector<arrow::FieldRef>& fields = node.schema->fields;
  Result<expr::Expr> first = bind::Binder(fields, std::nullopt, &facts).expr(expression);
  if (first) return first;
  if (first.error().find(kNameMiss) == std::string::npos) return first;
  const std::vector<mixed_numeric::Fact> all_facts = joined(facts, pre_grouping);
  const arrow::SchemaRef wide = validation_schema(fields, pre_grouping);
  QX_ASSIGN_OR_RETURN(expr::Expr second, bind::Binder(wide->fields, std::nullopt, &all_facts).expr(expression));
  std::set<uint64_t> used;
  second.columns(used);
  if (reads_beyond(used, fields.size())) return first;
  return second;
}

Result<Node> projection(const sql::Query& query, Node node, const std::vector<arrow::FieldRef>& pre_grouping) {
  QX_ASSIGN_OR_RETURN(std::vector<mixed_numeric::Fact> facts, mixed_numeric::node_mode(node, false));
  const std::vector<arrow::FieldRef> fields = node.schema->fields;
  Result<bind::Plan> first = bind::bind_output(query, fields, std::nullopt, true, &facts);
  bind::Plan plan;
  if (first) {
    plan = std::move(*first);
  } else {
    if (first.error().find(kNameMiss) == std::string::npos) return Err(first.error());
    const std::vector<mixed_numeric::Fact> all_facts = joined(facts, pre_grouping);
    const arrow::SchemaRef wide = validation_schema(fields, pre_grouping);
    QX_ASSIGN_OR_RETURN(plan, bind::bind_output(query, wide->fields, std::nullopt, true, &all_facts));
    if (plan.grouped) return Err(first.error());
    std::set<uint64_t> used;
    if (plan.filter) plan.filter->columns(used);
    for (const bind::Output& out : plan.outputs) {
      if (const auto* e = std::get_if<bind::Output::Expr>(&out.value)) e->expression.columns(used);
    }
    if (reads_beyond(used, fields.size())) return Err(first.error());
    plan.columns.assign(used.begin(), used.end());
  }
  arrow::SchemaRef out = schema(plan.names, plan.types);
  const uint64_t rows = node.estimated_rows;
  return make(std::move(out), op::Plan{std::move(plan), std::move(node)}, rows);
}

}  // namespace quorlix::rel::group_binding
