/*
 * Binds a grouped query's expressions to the columns its aggregation node puts out. expression and
 * projection bind against the node alone first; on a name miss they bind over the wide schema, run
 * facts::simplify with the flags of validation_narrow_columns, and judge the result by the largest
 * column index still read. joined, validation_schema and validation_narrow_columns must keep the
 * same order, node columns before pre-grouping ones, because one index addresses all three.
 */
#include "rel/group_binding/group_binding.h"

#include <set>

#include "bind.h"
#include "mixed_numeric/plans.h"
#include "rel/group_binding/facts.h"
#include "rel/planner.h"

namespace quorlix::rel::group_binding {

namespace {
// Looked for inside the binder's message, so the retry depends on this exact wording; an error of
// another kind is returned at once.
constexpr std::string_view kNameMiss = "unknown or ambiguous column:";

std::vector<mixed_numeric::Fact> joined(std::vector<mixed_numeric::Fact> node_facts,
                                        const std::vector<arrow::FieldRef>& pre_grouping) {
  std::vector<mixed_numeric::Fact> extra = mixed_numeric::fields(pre_grouping);
  node_facts.insert(node_facts.end(), extra.begin(), extra.end());
  return node_facts;
}

// The set is ordered, so its last entry is the largest index: with n = 3, {0, 2} passes and {1, 3}
// does not. An empty set reads no column at all.
bool reads_beyond(const std::set<uint64_t>& columns, size_t n) { return !columns.empty() && *columns.rbegin() >= n; }
bool integer_field(const arrow::Field& f) {
  auto type = types::Type::from_field(f);
  return type && type->tag == types::Tag::Int;
}

}  // namespace

// Follows one column down the tree, renumbering c where a node maps columns differently, until a
// Scan gives the file's type. False means only that nothing was proved, as when the steps run out,
// and costs no more than a wider interval.
bool raw_bigint_column(const Node& start, size_t column, int steps) {
  const Node* node = &start;
  size_t c = column;
  while (steps-- > 0) {
    if (c >= node->schema->num_fields() || !integer_field(*node->schema->field(c))) return false;
    if (node->is<op::Scan>()) {
      const auto id = node->schema->field(c)->type->id;
      return id == arrow::TypeId::Int32 || id == arrow::TypeId::Int64;
    }
    if (const auto* n = node->as<op::CteMaterialize>()) { node = n->child.get(); continue; }
    if (const auto* n = node->as<op::ScalarCardinality>()) { node = n->child.get(); continue; }
    if (const auto* n = node->as<op::Filter>()) { node = n->child.get(); continue; }
    if (const auto* n = node->as<op::Rename>()) { node = n->child.get(); continue; }
    if (const auto* n = node->as<op::Limit>()) { node = n->child.get(); continue; }
    if (const auto* n = node->as<op::UnionAll>()) {
      // Both inputs must qualify. steps is passed by value, so the left walk takes none from the
      // right one.
      if (!raw_bigint_column(*n->left, c, steps)) return false;
      node = n->right.get();
      continue;
    }
    auto left_only = [&](const Child& left) {
      if (c >= left->schema->num_fields()) return false;
      node = left.get();
      return true;
    };
    if (const auto* n = node->as<op::NullAwareMark>()) { if (!left_only(n->left)) return false; continue; }
    if (const auto* n = node->as<op::TypedNullAwareMark>()) { if (!left_only(n->left)) return false; continue; }
    if (const auto* n = node->as<op::CorrelatedMark>()) { if (!left_only(n->left)) return false; continue; }
    if (const auto* n = node->as<op::Plan>()) {
      if (c >= n->plan.outputs.size()) return false;
      const expr::Expr* e = nullptr;
      const auto& out = n->plan.outputs[c].value;
      if (const auto* x = std::get_if<bind::Output::Expr>(&out)) e = &x->expression;
      // A group key is traced through its group_by entry: key 0 over column 4 goes on as column 4
      // of the child. An output that is neither an expression nor a key leaves e null and ends the
      // walk.
      if (const auto* g = std::get_if<bind::Output::Group>(&out); g && g->index < n->plan.group_by.size()) {
        e = &n->plan.group_by[g->index];
      }
      const auto* col = e ? e->as<expr::kind::Column>() : nullptr;
      if (col == nullptr || e->type.tag != types::Tag::Int) return false;
      c = col->index;
      node = n->child.get();
      continue;
    }
    if (const auto* n = node->as<op::ColumnProject>()) {
      if (c >= n->columns.size()) return false;
      c = n->columns[c];
      node = n->child.get();
      continue;
    }
    if (const auto* n = node->as<op::HashJoin>()) {
      // With a left width of 3, column 5 is column 2 of the right input. NULLs added by a left
      // join do no harm, as an interval bounds non-NULL values only.
      const size_t lw = n->left->schema->num_fields();
      if (c < lw) {
        node = n->left.get();
      } else {
        c -= lw;
        node = n->right.get();
      }
      continue;
    }
    return false;  // One, Empty, ScalarEmptyDefault
  }
  return false;
}

// Walks down to the grouped Plan first, because the pre-grouping columns can only be traced from
// that Plan's input; the node's own columns are traced from the node.
std::vector<uint8_t> validation_narrow_columns(const Node& node, const std::vector<arrow::FieldRef>& pre_grouping) {
  const Node* cur = &node;
  const Node* source = nullptr;
  for (int steps = 0; steps < kNarrowSteps; ++steps) {
    if (const auto* n = cur->as<op::CteMaterialize>()) { cur = n->child.get(); continue; }
    if (const auto* n = cur->as<op::NullAwareMark>()) { cur = n->left.get(); continue; }
    if (const auto* n = cur->as<op::CorrelatedMark>()) { cur = n->left.get(); continue; }
    if (const auto* n = cur->as<op::TypedNullAwareMark>()) { cur = n->left.get(); continue; }
    if (const auto* n = cur->as<op::Filter>()) { cur = n->child.get(); continue; }
    if (const auto* n = cur->as<op::Rename>()) { cur = n->child.get(); continue; }
    if (const auto* n = cur->as<op::ColumnProject>()) { cur = n->child.get(); continue; }
    if (const auto* n = cur->as<op::Limit>()) { cur = n->child.get(); continue; }
    if (const auto* n = cur->as<op::Plan>(); n && n->plan.grouped) {
      const auto& child_fields = n->child->schema->fields;
      bool same = child_fields.size() == pre_grouping.size();
      // Position j means the same column in both lists only if the fields match one by one;
      // otherwise source stays null and the pre-grouping flags are 0.
      for (size_t i = 0; same && i < child_fields.size(); ++i) same = child_fields[i] == pre_grouping[i];
      if (same) source = n->child.get();
    }
    break;
  }
  std::vector<uint8_t> flags;
  for (size_t i = 0; i < node.schema->num_fields(); ++i) flags.push_back(raw_bigint_column(node, i, kNarrowSteps));
  for (size_t j = 0; j < pre_grouping.size(); ++j) {
    flags.push_back(source != nullptr && raw_bigint_column(*source, j, kNarrowSteps));
  }
  return flags;
}

// Node columns come first so that they keep their index: an expression accepted over this schema
// reads the node without renumbering.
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
  // If this second binding fails too, its own message is returned.
  QX_ASSIGN_OR_RETURN(expr::Expr second, bind::Binder(wide->fields, std::nullopt, &all_facts).expr(expression));
  // Must run before the columns are collected, or a column in a dropped branch would still count
  // as read.
  facts::simplify(second, wide->fields, validation_narrow_columns(node, pre_grouping));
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
    // The node below has already grouped, so a plan that would group the wide rows is refused with
    // the first message.
    if (plan.grouped) return Err(first.error());
    const std::vector<uint8_t> flags = validation_narrow_columns(node, pre_grouping);
    // One set gathers the columns of the filter and of the output expressions, so a pre-grouping
    // read in either rejects the plan.
    std::set<uint64_t> used;
    if (plan.filter) {
      facts::simplify(*plan.filter, wide->fields, flags);
      plan.filter->columns(used);
    }
    for (bind::Output& out : plan.outputs) {
      if (auto* e = std::get_if<bind::Output::Expr>(&out.value)) {
        facts::simplify(e->expression, wide->fields, flags);
        e->expression.columns(used);
      }
    }
    if (reads_beyond(used, fields.size())) return Err(first.error());
    // Simplifying may have removed reads, so the list is rebuilt from what is left, ascending and
    // without duplicates.
    plan.columns.assign(used.begin(), used.end());
  }
  arrow::SchemaRef out = schema(plan.names, plan.types);
  // Read before node is moved into the new Plan.
  const uint64_t rows = node.estimated_rows;
  return make(std::move(out), op::Plan{std::move(plan), std::move(node)}, rows);
}

}  // namespace quorlix::rel::group_binding
