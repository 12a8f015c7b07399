#include "prune.h"

#include "platform/stack.h"


#include "cte.h"
#include "rel/planner.h"

namespace quorlix::prune {

using namespace rel::op;

namespace {

Result<arrow::SchemaRef> projected(const arrow::Schema& schema, const std::vector<size_t>& columns) {
  return schema.project(columns);
}

std::vector<size_t> kept_of(const std::set<size_t>& s) { return std::vector<size_t>(s.begin(), s.end()); }

Status remap(expr::Expr& e, const std::vector<std::optional<uint64_t>>& table) { return e.remap_columns(table); }

// Positions of `wanted` (old child positions) within the child's kept list.
std::vector<size_t> within(const std::vector<size_t>& wanted, const std::vector<size_t>& child_kept) {
  std::vector<size_t> out;
  for (size_t w : wanted) {
    for (size_t i = 0; i < child_kept.size(); ++i) {
      if (child_kept[i] == w) {
        out.push_back(i);
        break;
      }
    }
  }
  return out;
}

Result<rel::Node> barrier(rel::Node child) { return prune(std::move(child)); }

}  // namespace

std::vector<std::optional<uint64_t>> mapping(size_t n, const std::vector<size_t>& kept) {
  std::vector<std::optional<uint64_t>> table(n);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i] < n) table[kept[i]] = i;
  }
  return table;
}

Result<rel::Node> project(rel::Node node, const std::vector<size_t>& columns) {
  bool identity = columns.size() == node.schema->num_fields();
  for (size_t i = 0; identity && i < columns.size(); ++i) identity = columns[i] == i;
  if (identity) return node;
  QX_ASSIGN_OR_RETURN(arrow::SchemaRef s, projected(*node.schema, columns));
  const uint64_t rows = node.estimated_rows;
  return rel::Node(std::move(s), ColumnProject{std::move(node), columns}, rows);
}

Result<rel::Node> prune(rel::Node root) {
  std::set<size_t> all;
  for (size_t i = 0; i < root.schema->num_fields(); ++i) all.insert(i);
  QX_ASSIGN_OR_RETURN(auto walked, walk(std::move(root), std::move(all)));
  return std::move(walked.first);
}

using Out = std::pair<rel::Node, std::vector<size_t>>;

namespace {

// Each operator is rewritten in its own function, reached from a thin
// dispatcher, so that the frames on the recursive path stay small: deep trees
// (long UNION ALL chains) recurse walk -> barrier -> prune -> walk per level.
struct Step {
  const std::set<size_t>& needed;
  const std::vector<size_t>& kept;
  arrow::SchemaRef schema;
  uint64_t rows;
};

[[gnu::noinline]] Result<Out> walk_scan(rel::Node node, Step step) {
  const auto* s = node.as<Scan>();
  Scan scan;
  scan.path = s->path;
  scan.keyed = s->keyed;
  for (size_t k : step.kept) {
    scan.projection.push_back(s->projection.at(k));
    if (k < s->distinct.size()) scan.distinct.push_back(s->distinct[k]);
    if (k < s->statistics.size()) scan.statistics.push_back(s->statistics[k]);
  }
  return Out{rel::Node(step.schema, std::move(scan), step.rows), step.kept};
}

[[gnu::noinline]] Result<Out> walk_filter(rel::Node node, Step step) {
  auto* f = node.as<Filter>();
  std::set<size_t> child_needed = step.needed;
  std::set<uint64_t> used;
  f->predicate.columns(used);
  child_needed.insert(used.begin(), used.end());
  const size_t child_width = f->child->schema->num_fields();
  QX_ASSIGN_OR_RETURN(Out child, walk(std::move(*f->child), std::move(child_needed)));
  expr::Expr predicate = std::move(f->predicate);
  QX_RETURN_IF_ERROR(remap(predicate, mapping(child_width, child.second)));
  arrow::SchemaRef cs = child.first.schema;
  rel::Node rebuilt(cs, Filter{std::move(predicate), std::move(child.first)}, step.rows);
  QX_ASSIGN_OR_RETURN(rel::Node p, project(std::move(rebuilt), within(step.kept, child.second)));
  return Out{std::move(p), step.kept};
}

[[gnu::noinline]] Result<Out> walk_rename(rel::Node node, Step step) {
  auto* r = node.as<Rename>();
  QX_ASSIGN_OR_RETURN(Out child, walk(std::move(*r->child), step.needed));
  return Out{rel::Node(step.schema, Rename{std::move(child.first)}, step.rows), step.kept};
}

[[gnu::noinline]] Result<Out> walk_limit(rel::Node node, Step step) {
  auto* l = node.as<Limit>();
  const uint64_t count = l->count;
  QX_ASSIGN_OR_RETURN(Out child, walk(std::move(*l->child), step.needed));
  return Out{rel::Node(step.schema, Limit{std::move(child.first), count}, step.rows), step.kept};
}

[[gnu::noinline]] Result<Out> walk_column_project(rel::Node node, Step step) {
  auto* cp = node.as<ColumnProject>();
  std::set<size_t> child_needed;
  std::vector<size_t> wanted;
  for (size_t k : step.kept) {
    child_needed.insert(cp->columns.at(k));
    wanted.push_back(cp->columns[k]);
  }
  QX_ASSIGN_OR_RETURN(Out child, walk(std::move(*cp->child), std::move(child_needed)));
  QX_ASSIGN_OR_RETURN(rel::Node p, project(std::move(child.first), within(wanted, child.second)));
  return Out{std::move(p), step.kept};
}

// Output j needs no building when nothing above reads it, no ORDER BY of
// the plan sorts by it, and building it cannot fail: a group key of a
// grouping (the key still groups), or a plain column of a projection
// without aggregates above a grouping, through renames and filters only
// (its rows stay what the filter keeps; such a projection names a
// grouping's outputs, and would otherwise read every key). The rows, their
// order and every other output stay as they are. An INTEGER put out in 64
// bits (node field Int64) fails with "BIGINT overflow" for a wider value,
// so it is left out only where it is a column of a 64-bit or narrower
// input field. Aggregates and computed outputs are always built: their
// checks (38 digits, 64-bit counts, arithmetic) may fail.
bool unread_output(const bind::Plan& plan, const arrow::Schema& own,
                   const std::vector<arrow::FieldRef>& child_fields, bool above_grouping,
                   const std::set<size_t>& needed, size_t j) {
  if (needed.contains(j) || j >= own.num_fields() || j >= plan.types.size()) return false;
  for (const bind::Order& o : plan.order) {
    if (o.index == j) return false;
  }
  const expr::Expr* value = nullptr;
  if (plan.grouped) {
    const auto* g = std::get_if<bind::Output::Group>(&plan.outputs[j].value);
    if (g && g->index < plan.group_by.size()) value = &plan.group_by[g->index];
  } else if (above_grouping && plan.aggregates.empty() && plan.group_by.empty()) {
    const auto* e = std::get_if<bind::Output::Expr>(&plan.outputs[j].value);
    if (e && e->expression.as<expr::kind::Column>()) value = &e->expression;
  }
  if (!value) return false;
  if (plan.types[j].tag != types::Tag::Int || types::Type::is_wide_integer(*own.field(j))) return true;
  const auto* c = value->as<expr::kind::Column>();
  if (!c || c->index >= child_fields.size()) return false;
  const arrow::TypeId id = child_fields[c->index]->type->id;
  return id == arrow::TypeId::Int64 || id == arrow::TypeId::Int32;
}

// Leaves the outputs not in `outputs` out of `plan` (ascending positions),
// with the input columns a projection then reads; false when every output
// stays.
Result<bool> keep_outputs(bind::Plan& plan, const std::vector<size_t>& outputs) {
  if (outputs.empty() || outputs.size() >= plan.outputs.size()) return false;
  const auto moved = mapping(plan.outputs.size(), outputs);
  std::vector<bind::Output> kept_outputs;
  std::vector<std::string> names;
  std::vector<types::Type> kept_types;
  for (size_t j : outputs) {
    kept_outputs.push_back(std::move(plan.outputs[j]));
    if (j < plan.names.size()) names.push_back(std::move(plan.names[j]));
    kept_types.push_back(plan.types[j]);
  }
  plan.outputs = std::move(kept_outputs);
  plan.names = std::move(names);
  plan.types = std::move(kept_types);
  for (bind::Order& o : plan.order) {
    if (o.index >= moved.size() || !moved[o.index]) return Err("planner removed a required column");
    o.index = size_t(*moved[o.index]);
  }
  if (!plan.grouped) {
    std::set<uint64_t> read;
    if (plan.filter) plan.filter->columns(read);
    for (const bind::Output& out : plan.outputs) {
      if (const auto* e = std::get_if<bind::Output::Expr>(&out.value)) e->expression.columns(read);
    }
    std::vector<uint64_t> columns;
    for (uint64_t c : plan.columns) {
      if (read.contains(c)) columns.push_back(c);
    }
    plan.columns = std::move(columns);
  }
  return true;
}

[[gnu::noinline]] Result<Out> walk_plan(rel::Node node, Step step) {
  auto* pn = node.as<Plan>();
  bind::Plan plan = std::move(pn->plan);
  arrow::SchemaRef own = node.schema;
  const rel::Node* below = pn->child.get();
  while (below->is<Rename>() || below->is<Filter>()) {
    below = below->is<Rename>() ? below->as<Rename>()->child.get() : below->as<Filter>()->child.get();
  }
  const auto* grouping = below->as<Plan>();
  const bool above_grouping = grouping && grouping->plan.grouped;
  std::vector<size_t> outputs;
  for (size_t j = 0; j < plan.outputs.size(); ++j) {
    if (!unread_output(plan, *own, pn->child->schema->fields, above_grouping, step.needed, j)) {
      outputs.push_back(j);
    }
  }
  QX_ASSIGN_OR_RETURN(bool narrowed, keep_outputs(plan, outputs));
  if (narrowed) {
    QX_ASSIGN_OR_RETURN(own, projected(*own, outputs));
  } else {
    outputs.clear();
    for (size_t j = 0; j < plan.outputs.size(); ++j) outputs.push_back(j);
  }
  std::set<size_t> child_needed(plan.columns.begin(), plan.columns.end());
  const size_t child_width = pn->child->schema->num_fields();
  QX_ASSIGN_OR_RETURN(Out child, walk(std::move(*pn->child), std::move(child_needed)));
  const auto table = mapping(child_width, child.second);
  if (plan.filter) QX_RETURN_IF_ERROR(remap(*plan.filter, table));
  for (expr::Expr& key : plan.group_by) QX_RETURN_IF_ERROR(remap(key, table));
  for (bind::Agg& agg : plan.aggregates) {
    if (agg.argument) QX_RETURN_IF_ERROR(remap(*agg.argument, table));
  }
  for (bind::Output& out : plan.outputs) {
    if (auto* e = std::get_if<bind::Output::Expr>(&out.value)) QX_RETURN_IF_ERROR(remap(e->expression, table));
  }
  for (uint64_t& c : plan.columns) {
    if (c >= table.size() || !table[c]) return Err("planner removed a required column");
    c = *table[c];
  }
  rel::Node rebuilt(own, Plan{std::move(plan), std::move(child.first)}, step.rows);
  QX_ASSIGN_OR_RETURN(rel::Node p, project(std::move(rebuilt), within(step.kept, outputs)));
  return Out{std::move(p), step.kept};
}

[[gnu::noinline]] Result<Out> walk_join(rel::Node node, Step step) {
  auto* j = node.as<HashJoin>();
  const size_t left_width = j->left->schema->num_fields();
  const size_t right_width = j->right->schema->num_fields();
  std::set<size_t> all = step.needed;
  if (j->residual) {
    std::set<uint64_t> used;
    j->residual->columns(used);
    all.insert(used.begin(), used.end());
  }
  std::set<size_t> left_needed, right_needed;
  for (size_t p : all) {
    if (p < left_width) left_needed.insert(p); else right_needed.insert(p - left_width);
  }
  for (auto& [lk, rk] : j->keys) {
    std::set<uint64_t> lu, ru;
    lk.columns(lu);
    rk.columns(ru);
    left_needed.insert(lu.begin(), lu.end());
    right_needed.insert(ru.begin(), ru.end());
  }
  QX_ASSIGN_OR_RETURN(Out left, walk(std::move(*j->left), std::move(left_needed)));
  QX_ASSIGN_OR_RETURN(Out right, walk(std::move(*j->right), std::move(right_needed)));
  const auto lt = mapping(left_width, left.second);
  const auto rt = mapping(right_width, right.second);
  for (auto& [lk, rk] : j->keys) {
    QX_RETURN_IF_ERROR(remap(lk, lt));
    QX_RETURN_IF_ERROR(remap(rk, rt));
  }
  std::vector<std::optional<uint64_t>> both = lt;
  const uint64_t new_left = left.second.size();
  for (const auto& r : rt) both.push_back(r ? std::optional<uint64_t>(*r + new_left) : std::nullopt);
  if (j->residual) QX_RETURN_IF_ERROR(remap(*j->residual, both));
  const bool semi = j->kind == rel::kSemiJoin || j->kind == rel::kAntiJoin;
  std::vector<arrow::FieldRef> fields = left.first.schema->fields;
  std::vector<size_t> join_kept = left.second;
  if (!semi) {
    // Inner and left joins output nullable copies of both sides' fields, as
    // the planner built them: a left join puts NULLs under right columns a
    // Parquet file declares required.
    fields = rel::combined(left.first.schema->fields, right.first.schema->fields)->fields;
    for (size_t r : right.second) join_kept.push_back(r + left_width);
  }
  HashJoin rebuilt_join{std::move(left.first), std::move(right.first), std::move(j->keys), std::move(j->residual),
                        j->kind};
  rel::Node rebuilt(arrow::schema(std::move(fields)), std::move(rebuilt_join), step.rows);
  QX_ASSIGN_OR_RETURN(rel::Node p, project(std::move(rebuilt), within(step.kept, join_kept)));
  return Out{std::move(p), step.kept};
}

// Barriers: each input pruned on its own, keeping all its columns.
[[gnu::noinline]] Result<Out> walk_barrier(rel::Node node, Step step) {
  for (rel::Node* c : cte::children(node)) {
    Result<rel::Node> pruned = barrier(std::move(*c));
    if (!pruned) return Err(pruned.error());
    *c = std::move(*pruned);
  }
  Result<rel::Node> p = project(std::move(node), step.kept);
  if (!p) return Err(p.error());
  return Out{std::move(*p), step.kept};
}

}  // namespace

Result<Out> walk(rel::Node node, std::set<size_t> needed) {
  QX_CHECK_STACK();
  const size_t width = node.schema->num_fields();
  if (needed.empty() && width > 0) needed.insert(0);
  const std::vector<size_t> kept = kept_of(needed);
  Result<arrow::SchemaRef> schema = projected(*node.schema, kept);
  if (!schema) return Err(schema.error());
  Step step{needed, kept, std::move(*schema), node.estimated_rows};
  if (node.is<Scan>()) return walk_scan(std::move(node), std::move(step));
  if (node.is<Filter>()) return walk_filter(std::move(node), std::move(step));
  if (node.is<Rename>()) return walk_rename(std::move(node), std::move(step));
  if (node.is<Limit>()) return walk_limit(std::move(node), std::move(step));
  if (node.is<ColumnProject>()) return walk_column_project(std::move(node), std::move(step));
  if (node.is<Plan>()) return walk_plan(std::move(node), std::move(step));
  if (node.is<HashJoin>()) return walk_join(std::move(node), std::move(step));
  // One and Empty have no inputs; they are projected like barriers.
  return walk_barrier(std::move(node), std::move(step));
}

}  // namespace quorlix::prune
