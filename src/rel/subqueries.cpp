// Subqueries in the relational planner: correlation analysis, WHERE
// [NOT] EXISTS as semi/anti joins, IN conjuncts, and the rewrite that plans
// every subquery of an expression on top of the current input and replaces
// it by the name of the column carrying its value.
//
// Roads, per form:
//   x [NOT] IN (q)   NullAwareMark when x and q's column have one exact,
//                    non-REAL type, else TypedNullAwareMark; in WHERE a
//                    positive IN is a semi join pushed towards its scan (or
//                    the typed mark with a filter).
//   [NOT] EXISTS (q) in WHERE: semi/anti join on the correlation; elsewhere
//                    a CorrelatedMark.
//   (q) scalar       uncorrelated: ScalarCardinality joined to every row;
//                    correlated by equalities: q grouped by its correlated
//                    columns, left-joined, with ScalarEmptyDefault putting
//                    q's value over no rows where no group matched (the
//                    scan below the grouping read on its own where the
//                    join will filter it by the outer keys);
//                    otherwise only COUNT(*) through a CorrelatedMark.
// In a correlated subquery's conditions, an IN whose operand names outer
// columns alone is a mark on the outer input; a positive IN conjunct whose
// operand also names the subquery's rows becomes an equality with the
// subquery's rows joined to the list's distinct values.
// Subqueries under CASE or COALESCE that would have to run only for the
// rows a condition selects are refused where their road would evaluate
// them for every row and fail or count differently.
#include <algorithm>
#include <atomic>

#include "bind.h"
#include "cte.h"
#include "mixed_numeric/plans.h"
#include "rel/correlated.h"
#include "rel/empty_in.h"
#include "rel/in_subquery.h"
#include "rel/key_filter.h"
#include "rel/planner.h"
#include "rel/set_ops.h"
#include "sql/printer.h"
#include "sql/tokenizer.h"
#include "syntax.h"

namespace quorlix::rel {

using types::Tag;
using types::Type;

namespace {

bool is_select(const sql::Query& q) { return q.body && q.body->is<sql::Select>(); }

bool has_grouping(const sql::Select& select) {
  return select.having || select.group_by.all || !select.group_by.exprs.empty() ||
         !select.group_by.modifiers.empty();
}

bool contains_aggregate(const sql::Expr& expression) {
  bool found = false;
  sql::Expr copy = expression;
  (void)syntax::rewrite(copy, [&](sql::Expr& e) -> Result<bool> {
    if (syntax::is_aggregate(e)) found = true;
    return false;
  });
  return found;
}

size_t count_aggregates(const sql::Expr& expression) {
  size_t n = 0;
  sql::Expr copy = expression;
  (void)syntax::rewrite(copy, [&](sql::Expr& e) -> Result<bool> {
    if (!syntax::is_aggregate(e)) return false;
    ++n;
    return true;
  });
  return n;
}

// Exactly the same engine type, and one the exact-key mark handles.
bool exact_key_pair(Type key, Type column) {
  return key == column && key.tag != Tag::Float && !key.is_null();
}

bool listed(const std::vector<sql::Query>& list, const sql::Query& q) {
  return std::find(list.begin(), list.end(), q) != list.end();
}

// The sides of a separable equality a = b: (inner side, outer side).
std::optional<std::pair<sql::Expr, sql::Expr>> separable(const sql::Expr& condition,
                                                         const std::vector<arrow::FieldRef>& inner,
                                                         const std::vector<arrow::FieldRef>& outer) {
  const auto* eq = condition.as<sql::BinaryOp>();
  if (eq == nullptr || eq->op != sql::BinaryOperator::Eq) return std::nullopt;
  bind::Binder inner_binder(inner);
  bind::Binder outer_binder(outer);
  if (inner_binder.expr(*eq->left) && outer_binder.expr(*eq->right)) {
    return std::make_pair(*eq->left, *eq->right);
  }
  if (inner_binder.expr(*eq->right) && outer_binder.expr(*eq->left)) {
    return std::make_pair(*eq->right, *eq->left);
  }
  return std::nullopt;
}

// The left join of outer rows with the grouped subquery caches the outer
// rows first and filters the scan below the grouping by their keys when
// they are few against its groups (the join's probe pre-run). That scan is
// then best read on its own, decoding only the matching rows' other
// columns, rather than shared with the query's other reads of the file,
// which would first hold every row of it in memory. Marks that scan when
// the join's shape lets the pre-run filter it and the outer side is
// expected to be the smaller (the pre-run itself also takes an equal one).
void keep_grouped_read_keyed(Node& joined, bool optimise) {
  auto* join = joined.as<op::HashJoin>();
  if (!optimise || join == nullptr || join->kind != kLeftJoin ||
      join->keys.empty() || join->left->estimated_rows >= join->right->estimated_rows) {
    return;
  }
  std::vector<expr::Expr> keys;
  for (const auto& pair : join->keys) keys.push_back(pair.second);
  Result<std::optional<ScanTarget>> target = aggregate_scan_target(*join->right, std::move(keys));
  if (!target || !*target || !keys_safe_at(**target)) return;
  // The target lies inside the tree this planner owns and is building.
  if (auto* scan = const_cast<Node*>((*target)->node)->as<op::Scan>()) scan->keyed = true;
}

}  // namespace

// An aggregate whose value is the same whatever order its rows come in:
// COUNT, and SUM, AVG, MIN and MAX of anything but REAL (a REAL sum rounds
// by the order of its terms, and MIN/MAX choose between -0.0 and 0.0 by it).
static bool order_blind(const bind::Agg& a) {
  return a.kind == bind::Aggregate::Count || !a.argument || a.argument->type.tag != Tag::Float;
}

bool order_blind(const bind::Plan& p) {
  return std::all_of(p.aggregates.begin(), p.aggregates.end(),
                     [](const bind::Agg& a) { return order_blind(a); });
}

// True when no part of the tree below makes its answer depend on the
// order of rows: no Limit, and every aggregation order-blind.
static bool blind_below(const Node& node) {
  if (node.is<op::Limit>()) return false;
  if (const auto* plan = node.as<op::Plan>(); plan && plan->plan.grouped && !order_blind(plan->plan)) return false;
  for (const Node* child : cte::children(node)) {
    if (!blind_below(*child)) return false;
  }
  return true;
}

// True for a statement that answers with one aggregation over all its rows
// (then only projected): every order in which rows reach the operators
// below it gives the same answer.
bool answer_is_order_blind(const Node& root) {
  const Node* at = &root;
  for (;;) {
    if (const auto* r = at->as<op::Rename>()) {
      at = r->child.get();
    } else if (const auto* c = at->as<op::ColumnProject>()) {
      at = c->child.get();
    } else if (const auto* plan = at->as<op::Plan>(); plan && !plan->plan.grouped) {
      at = plan->child.get();
    } else {
      break;
    }
  }
  const auto* plan = at->as<op::Plan>();
  return plan && plan->plan.grouped && plan->plan.group_by.empty() && order_blind(plan->plan) &&
         blind_below(*plan->child);
}

namespace {

void clear_keyed(Node& node) {
  if (auto* scan = node.as<op::Scan>()) scan->keyed = false;
  for (Node* child : cte::children(node)) clear_keyed(*child);
}

}  // namespace

void settle_keyed_reads(Node& root) {
  if (!answer_is_order_blind(root)) clear_keyed(root);
}

Result<Correlation> Planner::correlations(sql::Query& q, const std::vector<arrow::FieldRef>& outer,
                                          const Scope& scope) {
  if (!is_select(q)) return Err("unsupported: subquery set operation");
  sql::Select& select = *q.body->as<sql::Select>();
  // The subquery's own CTEs are in scope for its FROM items (planned here
  // for their columns only; the subquery's planning plans them again).
  Scope own = scope;
  if (q.with) {
    if (q.with->recursive) return Err("unsupported: recursive CTE");
    for (const sql::Cte& cte : q.with->cte_tables) {
      QX_ASSIGN_OR_RETURN(Node node, this->query(sql::Query(*cte.query), own));
      if (!cte.alias.columns.empty()) return Err("unsupported: CTE column aliases");
      own[sql::unicode_lower(cte.alias.name.value)] = std::move(node);
    }
  }
  // The inner fields are those the planned FROM items give: a SEMI or ANTI
  // join passes on its left input's columns alone, so the relation it
  // tests is not visible to the rest of the subquery.
  std::vector<arrow::FieldRef> inner;
  for (const sql::TableWithJoins& item : select.from) {
    QX_ASSIGN_OR_RETURN(Node node, table_with_joins(item, own, false));
    inner.insert(inner.end(), node.schema->fields.begin(), node.schema->fields.end());
  }
  std::vector<sql::Expr> conjuncts;
  if (select.selection) {
    conjuncts = syntax::conjuncts(std::move(*select.selection));
    select.selection.reset();
  }
  bind::Binder inner_binder(inner);
  bind::Binder outer_binder(outer);
  std::vector<sql::Expr> local;
  Correlation result;
  for (sql::Expr& conjunct : conjuncts) {
    bool outer_reference = false;
    sql::Expr walked = conjunct;
    sql::RewriteCallback classify = [&](sql::Expr& e) -> Result<bool> {
      // An IN subquery's operand is evaluated over this query's rows (its
      // own query sees none of them), so its references count here.
      if (auto* in = e.as<sql::InSubquery>()) {
        QX_RETURN_IF_ERROR(syntax::rewrite(*in->expr, classify));
        return true;
      }
      if (!correlated::is_column_reference(e)) return false;
      if (inner_binder.expr(e)) return true;
      // A name that some inner relation has but that does not bind there
      // (an ambiguous one) fails here; only a name no inner relation has
      // may refer to the outer query.
      QX_RETURN_IF_ERROR(correlated::local_column(inner, e));
      QX_RETURN_IF_ERROR(outer_binder.expr(e));
      outer_reference = true;
      return true;
    };
    QX_RETURN_IF_ERROR(syntax::rewrite(walked, classify));
    (outer_reference ? result.conditions : local).push_back(std::move(conjunct));
  }
  select.selection = syntax::and_all(std::move(local));
  result.inner = arrow::schema(std::move(inner));
  return result;
}

Result<Node> Planner::outer_in_marks(Node outer, Correlation& correlation, const Scope& scope) {
  bind::Binder inner_binder(correlation.inner->fields);
  // True when `operand` names no column of the subquery's own rows and
  // holds no subquery: it can be evaluated over the outer rows alone.
  auto outer_only = [&](const sql::Expr& operand) {
    bool outer = true;
    sql::Expr copy = operand;
    (void)syntax::rewrite(copy, [&](sql::Expr& e) -> Result<bool> {
      if (e.is<sql::InSubquery>() || e.is<sql::Exists>() || e.is<sql::Subquery>()) {
        outer = false;
        return true;
      }
      if (!correlated::is_column_reference(e)) return false;
      if (inner_binder.expr(e)) outer = false;
      return true;
    });
    return outer;
  };
  for (sql::Expr& condition : correlation.conditions) {
    QX_RETURN_IF_ERROR(syntax::rewrite(condition, [&](sql::Expr& e) -> Result<bool> {
      auto* in = e.as<sql::InSubquery>();
      if (in == nullptr) return false;
      if (outer_only(*in->expr)) {
        QX_ASSIGN_OR_RETURN(outer, subqueries(e, std::move(outer), scope));
      }
      return true;
    }));
  }
  return outer;
}

std::vector<InListJoin> Planner::in_list_conditions(std::vector<sql::Expr>& conditions) {
  std::vector<InListJoin> lists;
  for (size_t i = 0; i < conditions.size(); ++i) {
    auto* in = conditions[i].as<sql::InSubquery>();
    if (in == nullptr || in->negated) continue;
    InListJoin list{i, fresh(), *in->subquery, "unsupported: expression " + sql::to_sql(conditions[i])};
    conditions[i] = sql::binary(*in->expr, sql::BinaryOperator::Eq, syntax::ident(list.name));
    lists.push_back(std::move(list));
  }
  return lists;
}

Result<Node> Planner::join_in_lists(const Node& outer, Node subquery, const std::vector<sql::Expr>& conditions,
                                    std::vector<InListJoin> lists, const Scope& scope) {
  for (InListJoin& list : lists) {
    const auto& eq = *conditions.at(list.condition).as<sql::BinaryOp>();
    QX_ASSIGN_OR_RETURN(expr::Expr key, bind_pair_expression(outer, subquery, *eq.left));
    QX_ASSIGN_OR_RETURN(Node values, query(std::move(list.query), scope));
    QX_ASSIGN_OR_RETURN(Type column, in_subquery::validate(key, values.schema->fields));
    // REAL membership keys have rules of their own (NaN, -0.0, DECIMAL
    // values by their nearest REAL); an equality is only taken for the rest.
    if (key.type.tag == Tag::Float || column.tag == Tag::Float) return Err(list.refusal);
    // Distinct values, so that each subquery row meets at most one: a
    // correlated COUNT(*) counts the subquery's rows, not the matches.
    QX_ASSIGN_OR_RETURN(bind::Plan plan, set_ops::projection(*values.schema, {list.name}));
    plan.outputs.clear();
    for (size_t k = 0; k < plan.types.size(); ++k) {
      plan.group_by.push_back(expr::Expr::column(k, plan.types[k]));
      plan.outputs.push_back(bind::Output{bind::Output::Group{k}});
    }
    plan.grouped = true;
    Node distinct = set_ops::unary(std::move(values), std::move(plan));
    QX_ASSIGN_OR_RETURN(subquery, join(std::move(subquery), std::move(distinct), kInnerJoin, {}));
  }
  return subquery;
}

Result<Node> Planner::exists(Node outer, sql::Query q, bool negated, const Scope& scope) {
  if (q.limit_clause) return Err("unsupported: correlated EXISTS with LIMIT");
  QX_ASSIGN_OR_RETURN(Correlation correlation, correlations(q, outer.schema->fields, scope));
  QX_ASSIGN_OR_RETURN(outer, outer_in_marks(std::move(outer), correlation, scope));
  sql::Select& select = *q.body->as<sql::Select>();
  if (has_grouping(select)) return Err("unsupported: EXISTS aggregation");
  for (const sql::SelectItem& item : select.projection) {
    if (item.kind != sql::SelectItemKind::UnnamedExpr && item.kind != sql::SelectItemKind::ExprWithAlias) continue;
    if (contains_aggregate(item.expr)) return Err("unsupported: EXISTS aggregate projection");
  }
  const std::vector<arrow::FieldRef>& inner = correlation.inner->fields;
  std::vector<std::string> names;
  for (size_t i = 0; i < inner.size(); ++i) names.push_back(fresh());
  select.projection.clear();
  for (size_t i = 0; i < inner.size(); ++i) {
    select.projection.push_back(sql::aliased_item(syntax::ident(inner[i]->name), sql::ident(names[i])));
  }
  // A subquery without FROM still needs one output column.
  if (inner.empty()) select.projection.push_back(sql::aliased_item(sql::number("1"), sql::ident(fresh())));
  std::vector<InListJoin> lists = in_list_conditions(correlation.conditions);
  bind::Binder inner_binder(inner);
  for (sql::Expr& condition : correlation.conditions) {
    QX_RETURN_IF_ERROR(syntax::rewrite(condition, [&](sql::Expr& e) -> Result<bool> {
      if (!correlated::is_column_reference(e)) return false;
      Result<expr::Expr> bound = inner_binder.expr(e);
      if (bound) {
        if (const auto* c = bound->as<expr::kind::Column>()) e = syntax::ident(names.at(c->index));
      }
      return true;
    }));
  }
  QX_ASSIGN_OR_RETURN(Node subquery, query(std::move(q), scope));
  QX_ASSIGN_OR_RETURN(subquery, join_in_lists(outer, std::move(subquery), correlation.conditions,
                                              std::move(lists), scope));
  return join(std::move(outer), std::move(subquery), negated ? kAntiJoin : kSemiJoin,
              std::move(correlation.conditions));
}

Result<Node> Planner::where_subqueries(Node current, std::vector<sql::Expr>& conjuncts,
                                       const Scope& scope) {
  std::vector<sql::Expr> residual;
  for (sql::Expr& conjunct : conjuncts) {
    if (auto* in = conjunct.as<sql::InSubquery>(); in && !in->negated && options_.optimise) {
      QX_ASSIGN_OR_RETURN(expr::Expr key, bind_node_expression(current, *in->expr));
      QX_ASSIGN_OR_RETURN(Node subquery, query(std::move(*in->subquery), scope));
      QX_ASSIGN_OR_RETURN(Type column, in_subquery::validate(key, subquery.schema->fields));
      if (exact_key_pair(key.type, column)) {
        QX_ASSIGN_OR_RETURN(current, membership(std::move(current), std::move(subquery), std::move(key)));
      } else {
        current = in_subquery::positive(std::move(current), std::move(subquery), std::move(key), fresh());
      }
      continue;
    }
    if (auto* e = conjunct.as<sql::Exists>()) {
      QX_ASSIGN_OR_RETURN(current, exists(std::move(current), std::move(*e->subquery), e->negated, scope));
      continue;
    }
    QX_ASSIGN_OR_RETURN(current, subqueries(conjunct, std::move(current), scope));
    residual.push_back(std::move(conjunct));
  }
  conjuncts = std::move(residual);
  return current;
}

Status Planner::select_list_subqueries(sql::Select& select, Node& current, const Scope& scope) {
  for (sql::SelectItem& item : select.projection) {
    QX_RETURN_IF_ERROR(empty_in::preserve_projection_name(item));
    if (item.kind != sql::SelectItemKind::UnnamedExpr && item.kind != sql::SelectItemKind::ExprWithAlias) continue;
    QX_ASSIGN_OR_RETURN(current, subqueries(item.expr, std::move(current), scope));
  }
  return Ok();
}

Result<Node> Planner::subqueries(sql::Expr& expression, Node input, const Scope& scope) {
  const std::vector<sql::Query> conditional = correlated::conditional_subqueries(expression);
  Node current = std::move(input);

  auto in_subquery_step = [&](sql::InSubquery& in) -> Result<sql::Expr> {
    QX_ASSIGN_OR_RETURN(expr::Expr key, bind_node_expression(current, *in.expr));
    QX_ASSIGN_OR_RETURN(Node subquery, query(*in.subquery, scope));
    QX_ASSIGN_OR_RETURN(Type column, in_subquery::validate(key, subquery.schema->fields));
    const std::string name = fresh();
    std::vector<arrow::FieldRef> fields = current.schema->fields;
    fields.push_back(arrow::field(name, arrow::boolean(), true));
    arrow::SchemaRef schema = arrow::schema(std::move(fields));
    const uint64_t rows = current.estimated_rows;
    const uint8_t negated = in.negated ? 1 : 0;
    if (exact_key_pair(key.type, column)) {
      current = make(std::move(schema), op::NullAwareMark{std::move(current), std::move(subquery), std::move(key), negated},
                     rows);
    } else {
      current = make(std::move(schema),
                     op::TypedNullAwareMark{std::move(current), std::move(subquery), std::move(key), negated}, rows);
    }
    return syntax::ident(name);
  };

  auto exists_step = [&](sql::Exists& e) -> Result<sql::Expr> {
    if (listed(conditional, *e.subquery)) {
      return Err("unsupported: conditional EXISTS requires masked subquery evaluation");
    }
    sql::Query q = *e.subquery;
    QX_ASSIGN_OR_RETURN(Correlation correlation, correlations(q, current.schema->fields, scope));
    QX_ASSIGN_OR_RETURN(current, outer_in_marks(std::move(current), correlation, scope));
    const std::string name = fresh();
    const uint8_t mode = e.negated ? correlated::kNotExists : correlated::kExists;
    QX_ASSIGN_OR_RETURN(current, correlated_marker(std::move(current), std::move(q), correlation, mode, name, scope));
    return syntax::ident(name);
  };

  auto scalar_step = [&](sql::Subquery& s) -> Result<sql::Expr> {
    const bool conditional_use = listed(conditional, *s.query);
    sql::Query q = *s.query;
    QX_ASSIGN_OR_RETURN(Correlation correlation, correlations(q, current.schema->fields, scope));
    QX_ASSIGN_OR_RETURN(current, outer_in_marks(std::move(current), correlation, scope));
    sql::Select& select = *q.body->as<sql::Select>();
    if (select.projection.size() != 1) return Err("scalar subquery requires one column");
    const sql::SelectItem item = select.projection.front();
    if (item.kind != sql::SelectItemKind::UnnamedExpr && item.kind != sql::SelectItemKind::ExprWithAlias) {
      return Err("unsupported: scalar wildcard");
    }
    const std::string value_name = fresh();
    // The item is renamed below: an ORDER BY that names it by its own name
    // names it by its place instead, which the renaming keeps.
    if (q.order_by) {
      for (sql::OrderByExpr& key : q.order_by->exprs) {
        const auto* id = key.expr.as<sql::Ident>();
        if (id != nullptr && bind::order_names_item(*id, item)) key.expr = sql::number("1");
      }
    }
    select.projection = {sql::aliased_item(item.expr, sql::ident(value_name))};

    if (correlation.conditions.empty()) {
      QX_ASSIGN_OR_RETURN(Node planned, query(std::move(q), scope));
      std::vector<arrow::FieldRef> fields;
      for (const auto& f : planned.schema->fields) fields.push_back(f->with_nullable(true));
      Node guarded = make(arrow::schema(std::move(fields)), op::ScalarCardinality{std::move(planned)}, 1);
      QX_ASSIGN_OR_RETURN(current, join(std::move(current), std::move(guarded), kInnerJoin, {}));
      return syntax::ident(value_name);
    }

    if (q.limit_clause || has_grouping(select)) return Err("unsupported: correlated scalar modifiers");
    if (count_aggregates(item.expr) == 0) return Err("unsupported: correlated scalar requires aggregate");

    const std::vector<arrow::FieldRef>& inner = correlation.inner->fields;
    const std::vector<arrow::FieldRef> outer = current.schema->fields;
    if (in_subquery::has_non_cross_equality(correlation.conditions, inner, outer)) {
      if (conditional_use) {
        return Err("unsupported: conditional correlated COUNT requires masked subquery evaluation");
      }
      QX_ASSIGN_OR_RETURN(sql::Query count_query, bind::parse("SELECT COUNT(*)"));
      count_query.body->as<sql::Select>()->projection = select.projection;
      QX_ASSIGN_OR_RETURN(bind::Plan plan, bind::bind_output(count_query, inner, std::nullopt, true, nullptr));
      // The mark carries the count itself, so the item must be exactly the
      // count: COUNT(*) + 1 would otherwise lose its arithmetic.
      const bool bare_count =
          plan.aggregates.size() == 1 && plan.aggregates[0].kind == bind::Aggregate::Count &&
          !plan.aggregates[0].argument && !plan.aggregates[0].distinct && plan.outputs.size() == 1 &&
          std::holds_alternative<bind::Output::Aggregate>(plan.outputs[0].value);
      if (!bare_count) return Err("unsupported: non-equality correlated scalar requires COUNT(*)");
      QX_ASSIGN_OR_RETURN(current, correlated_marker(std::move(current), std::move(q), correlation,
                                                     correlated::kCount, value_name, scope));
      return syntax::ident(value_name);
    }

    // Equality road: group the subquery by its correlated columns.
    std::vector<sql::Expr> conditions;
    for (const sql::Expr& condition : correlation.conditions) {
      auto [inner_side, outer_side] = separable(condition, inner, outer).value();
      const std::string key_name = fresh();
      select.group_by.exprs.push_back(inner_side);
      select.projection.push_back(sql::aliased_item(inner_side, sql::ident(key_name)));
      conditions.push_back(sql::binary(outer_side, sql::BinaryOperator::Eq, syntax::ident(key_name)));
    }
    const size_t outer_width = current.schema->num_fields();
    QX_ASSIGN_OR_RETURN(Node grouped, query(std::move(q), scope));
    QX_ASSIGN_OR_RETURN(Node joined, join(std::move(current), std::move(grouped), kLeftJoin, std::move(conditions)));
    keep_grouped_read_keyed(joined, options_.optimise);

    // The subquery's value over no rows, for outer rows without a group.
    QX_ASSIGN_OR_RETURN(sql::Query empty_query, bind::parse("SELECT 1"));
    empty_query.body->as<sql::Select>()->projection = {sql::aliased_item(item.expr, sql::ident(value_name))};
    Node empty_input = make(correlation.inner, op::Empty{}, 0);
    QX_ASSIGN_OR_RETURN(Node empty_value, Planner::select(std::move(empty_query), std::move(empty_input), scope));
    arrow::SchemaRef schema = joined.schema;
    const uint64_t rows = joined.estimated_rows;
    current = make(std::move(schema),
                   op::ScalarEmptyDefault{std::move(joined), std::move(empty_value), outer_width, outer_width + 1},
                   rows);
    return syntax::ident(value_name);
  };

  QX_RETURN_IF_ERROR(syntax::rewrite(expression, [&](sql::Expr& e) -> Result<bool> {
    if (auto* in = e.as<sql::InList>(); in && in->list.empty()) {
      sql::Expr operand = *in->expr;
      QX_ASSIGN_OR_RETURN(Node checked, subqueries(operand, current, scope));
      bind::Binder binder(checked.schema->fields);
      QX_RETURN_IF_ERROR(binder.expr(operand));
      e = sql::boolean(in->negated);
      return true;
    }
    if (auto* in = e.as<sql::InSubquery>()) {
      QX_ASSIGN_OR_RETURN(e, in_subquery_step(*in));
      return true;
    }
    if (auto* ex = e.as<sql::Exists>()) {
      QX_ASSIGN_OR_RETURN(e, exists_step(*ex));
      return true;
    }
    if (auto* s = e.as<sql::Subquery>()) {
      QX_ASSIGN_OR_RETURN(e, scalar_step(*s));
      return true;
    }
    return false;
  }));
  return current;
}

}  // namespace quorlix::rel
