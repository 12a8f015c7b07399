/*
 * Handles empty IN lists in two independent steps: one fixes a SELECT item's output name from its
 * printed text, the other blanks unused aggregate arguments and recomputes the columns the bound
 * plan reads.
 */
#include "rel/empty_in.h"

#include <set>

#include "sql/printer.h"
#include "sql/walk.h"

namespace quorlix::rel::empty_in {

Status preserve_projection_name(sql::SelectItem& item) {
  if (item.kind != sql::SelectItemKind::UnnamedExpr) return Ok();
  bool found = false;
  // The walk needs a mutable expression, so it gets a copy and item.expr stays intact for
  // printing.
  sql::Expr copy = item.expr;
  QX_RETURN_IF_ERROR(sql::rewrite(copy, [&](sql::Expr& e) -> Result<bool> {
    if (const auto* in = e.as<sql::InList>(); in && in->list.empty()) found = true;
    return false;
  }));
  if (!found) return Ok();
  item.alias = sql::quoted_ident(sql::to_sql(item.expr));
  item.kind = sql::SelectItemKind::ExprWithAlias;
  return Ok();
}

Status suppress_dead_inputs(Node& node, const std::vector<bool>& live) {
  auto* p = node.as<op::Plan>();
  if (p == nullptr) return Err("internal: empty IN expected bound aggregate plan");
  bind::Plan& plan = p->plan;
  if (live.size() != plan.aggregates.size()) return Err("internal: empty IN aggregate usage mismatch");
  bool all = true;
  for (bool b : live) all = all && b;
  if (all) return Ok();
  for (size_t i = 0; i < live.size(); ++i) {
    // The aggregate keeps its slot and argument type, so positions in plan.aggregates stay valid.
    if (!live[i] && plan.aggregates[i].argument) {
      plan.aggregates[i].argument = expr::Expr::null_literal(plan.aggregates[i].argument->type);
    }
  }
  // Collected after the blanking: for SUM(a), MAX(b) with live {true, false}, b drops out unless
  // the filter, a key or an output reads it.
  std::set<uint64_t> used;
  if (plan.filter) plan.filter->columns(used);
  for (const expr::Expr& key : plan.group_by) key.columns(used);
  for (const bind::Agg& agg : plan.aggregates) {
    if (agg.argument) agg.argument->columns(used);
  }
  for (const bind::Output& out : plan.outputs) {
    if (const auto* e = std::get_if<bind::Output::Expr>(&out.value)) e->expression.columns(used);
  }
  plan.columns.assign(used.begin(), used.end());
  return Ok();
}

}  // namespace quorlix::rel::empty_in
