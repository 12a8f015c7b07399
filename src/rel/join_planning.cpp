// Join planning: one HashJoin from two inputs and a condition list
// (Planner::join), the explicit JOIN chain of one FROM item
// (Planner::table_with_joins) and the greedy order in which the items of a
// comma-separated FROM list are joined (Planner::join_relations).
//
// Conditions are SQL syntax: a condition becomes an equality key when its two
// operands bind to the two inputs with one engine type, a filter under one
// input when it binds to that input alone and the join kind allows the push,
// and part of the residual predicate otherwise.
#include <algorithm>
#include <cmath>
#include <limits>

#include "bind.h"
#include "equivalence.h"
#include "mixed_numeric/plans.h"
#include "rel/filter.h"
#include "rel/planner.h"
#include "syntax.h"

namespace quorlix::rel {

namespace {

using Facts = std::vector<mixed_numeric::Fact>;
using KeyPair = std::pair<expr::Expr, expr::Expr>;

const sql::Expr& unparenthesized(const sql::Expr& expression) {
  const sql::Expr* e = &expression;
  while (const auto* nested = e->as<sql::Nested>()) e = nested->expr.get();
  return *e;
}

bool reads_column(const expr::Expr& e) {
  std::set<uint64_t> columns;
  e.columns(columns);
  return !columns.empty();
}

// The key pair of `condition` between two field lists: a = b with a bound to
// the first and b to the second (or the reverse), both reading a column and
// of one engine type. Facts are optional per side.
std::optional<KeyPair> equality_pair(const sql::Expr& condition, const std::vector<arrow::FieldRef>& first,
                                     const Facts* first_facts, const std::vector<arrow::FieldRef>& second,
                                     const Facts* second_facts) {
  const auto* eq = unparenthesized(condition).as<sql::BinaryOp>();
  if (eq == nullptr || eq->op != sql::BinaryOperator::Eq) return std::nullopt;
  const bind::Binder a_binder(first, std::nullopt, first_facts);
  const bind::Binder b_binder(second, std::nullopt, second_facts);
  for (const auto& [a, b] : {std::pair{eq->left.get(), eq->right.get()}, std::pair{eq->right.get(), eq->left.get()}}) {
    Result<expr::Expr> x = a_binder.expr(*a);
    if (!x) continue;
    Result<expr::Expr> y = b_binder.expr(*b);
    if (!y) continue;
    if (!reads_column(*x) || !reads_column(*y) || x->type != y->type) continue;
    return KeyPair{std::move(*x), std::move(*y)};
  }
  return std::nullopt;
}

bool binds(const sql::Expr& expression, const std::vector<arrow::FieldRef>& fields) {
  return bool(bind::Binder(fields).expr(expression));
}

uint64_t ceil_rows(double rows) {
  if (!(rows < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
  return std::max<uint64_t>(1, uint64_t(std::ceil(rows)));
}

// rows(left) x rows(right) divided by the largest distinct estimate of any
// key pair, rounded up and at least 1.
uint64_t join_rows(const Node& left, const Node& right, const std::vector<KeyPair>& pairs) {
  double rows = double(left.estimated_rows) * double(right.estimated_rows);
  uint64_t divisor = 0;
  for (const auto& [l, r] : pairs) divisor = std::max({divisor, distinct(left, l), distinct(right, r)});
  if (divisor > 0) rows /= double(divisor);
  return ceil_rows(rows);
}

// Pushes `conditions` into `input` as a Filter bound with its facts.
Result<Node> push_filter(Node input, std::vector<sql::Expr> conditions, bool optimise) {
  std::optional<sql::Expr> condition = syntax::and_all(std::move(conditions));
  if (!condition) return input;
  QX_ASSIGN_OR_RETURN(expr::Expr bound, bind_node_expression(input, *condition));
  return filtered(std::move(input), expr::Expr::simplify_boolean(std::move(bound)), optimise);
}

bool plain_column(const expr::Expr& e) { return e.as<expr::kind::Column>() != nullptr; }

// Drops key pairs of plain columns that an earlier kept pair already implies
// through columns each input proves equal.
std::vector<KeyPair> without_redundant_keys(std::vector<KeyPair> pairs, const Node& left, const Node& right) {
  const std::vector<size_t> left_classes = equivalence::columns_equal(left);
  const std::vector<size_t> right_classes = equivalence::columns_equal(right);
  using Seen = std::tuple<size_t, size_t, types::Type, types::Type>;
  std::vector<Seen> seen;
  std::vector<KeyPair> kept;
  for (KeyPair& pair : pairs) {
    if (plain_column(pair.first) && plain_column(pair.second)) {
      const uint64_t l = pair.first.as<expr::kind::Column>()->index;
      const uint64_t r = pair.second.as<expr::kind::Column>()->index;
      if (l < left_classes.size() && r < right_classes.size()) {
        const Seen key{left_classes[l], right_classes[r], pair.first.type, pair.second.type};
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
      }
    }
    kept.push_back(std::move(pair));
  }
  return kept;
}

// Places `condition` (which binds over `node`'s fields) as a Filter on the
// deepest input of `node`'s join chain that alone binds it and whose rows it
// may drop before the join: either input of an inner join, the preserved
// input of the other kinds. False when `node` is no join or no input binds
// it. The join's own estimate stays as planned, so the order chosen above it
// does not change with the placement.
Result<bool> push_into_join(Node& node, const sql::Expr& condition) {
  auto* join = node.as<op::HashJoin>();
  if (join == nullptr) return false;
  for (Child* side : {&join->left, &join->right}) {
    if (side == &join->right && join->kind != kInnerJoin) break;
    if (!binds(condition, (*side)->schema->fields)) continue;
    QX_ASSIGN_OR_RETURN(bool deeper, push_into_join(**side, condition));
    if (!deeper) {
      std::vector<sql::Expr> one{condition};
      QX_ASSIGN_OR_RETURN(Node filtered_side, push_filter(std::move(**side), std::move(one), true));
      *side = std::move(filtered_side);
    }
    return true;
  }
  return false;
}

// Whether no join residual of a JOIN ... ON chain can fail: then dropping
// rows below its joins changes no error the residuals raise.
bool residuals_never_fail(const Node& relation) {
  const auto* join = relation.as<op::HashJoin>();
  if (join == nullptr) return true;
  if (join->residual && !scan_predicate::never_fails(*join->residual)) return false;
  return residuals_never_fail(*join->left) && residuals_never_fail(*join->right);
}

// Whether every WHERE conjunct binds over the relations' fields to a
// predicate that cannot fail (one that does not bind may fail).
bool conjuncts_never_fail(const std::vector<Node>& relations, const std::vector<sql::Expr>& conjuncts) {
  std::vector<arrow::FieldRef> fields;
  for (const Node& r : relations) fields.insert(fields.end(), r.schema->fields.begin(), r.schema->fields.end());
  const bind::Binder binder(fields);
  for (const sql::Expr& c : conjuncts) {
    Result<expr::Expr> bound = binder.expr(c);
    if (!bound || !scan_predicate::never_fails(*bound)) return false;
  }
  return true;
}

// The WHERE conditions local to a JOIN ... ON chain that can go below its
// joins and bind to one input: those the Parquet decoder could test
// (scan_predicate::total), and, when neither the other WHERE conditions
// nor the chain's residuals can fail (`others_never_fail`), any other that
// cannot fail either (an exact column against an exact literal of no larger
// scale, LIKE with a literal pattern, IS NULL, and NOT/AND/OR of those).
// No row the join would drop then raises an error in them, and no error
// elsewhere is lost with the rows they drop. The rest stay in `local`.
Status push_below_joins(Node& relation, std::vector<sql::Expr>& local, bool others_never_fail) {
  if (!relation.is<op::HashJoin>()) return Ok();
  std::vector<sql::Expr> kept;
  for (sql::Expr& condition : local) {
    Result<expr::Expr> bound = bind_node_expression(relation, condition);
    if (bound && (scan_predicate::total(*bound) ||
                  (others_never_fail && scan_predicate::never_fails(*bound)))) {
      QX_ASSIGN_OR_RETURN(bool pushed, push_into_join(relation, condition));
      if (pushed) continue;
    }
    kept.push_back(std::move(condition));
  }
  local = std::move(kept);
  return Ok();
}

}  // namespace

Result<Node> Planner::join(Node left, Node right, uint8_t kind, std::vector<sql::Expr> conditions) {
  const bool optimise = options_.optimise;
  const std::vector<arrow::FieldRef> both = combined(left.schema->fields, right.schema->fields)->fields;
  const std::vector<arrow::FieldRef>& left_fields = left.schema->fields;
  const std::vector<arrow::FieldRef>& right_fields = right.schema->fields;
  // Facts are computed once; a side whose facts fail offers no key pair.
  Result<Facts> left_facts = mixed_numeric::node_mode(left, false);
  Result<Facts> right_facts = mixed_numeric::node_mode(right, false);

  std::vector<KeyPair> pairs;
  std::vector<sql::Expr> left_list;
  std::vector<sql::Expr> right_list;
  std::vector<sql::Expr> residual_list;
  for (sql::Expr& condition : conditions) {
    QX_RETURN_IF_ERROR(bind::Binder(both).expr(condition));
    if (left_facts && right_facts) {
      if (auto pair = equality_pair(condition, left_fields, &*left_facts, right_fields, &*right_facts)) {
        pairs.push_back(std::move(*pair));
        continue;
      }
    }
    if (optimise && binds(condition, right_fields)) {
      right_list.push_back(std::move(condition));
    } else if (optimise && (kind == kInnerJoin || kind == kSemiJoin) && binds(condition, left_fields)) {
      left_list.push_back(std::move(condition));
    } else {
      residual_list.push_back(std::move(condition));
    }
  }

  QX_ASSIGN_OR_RETURN(left, push_filter(std::move(left), std::move(left_list), optimise));
  QX_ASSIGN_OR_RETURN(right, push_filter(std::move(right), std::move(right_list), optimise));
  if (optimise) pairs = without_redundant_keys(std::move(pairs), left, right);

  std::optional<expr::Expr> residual;
  if (std::optional<sql::Expr> condition = syntax::and_all(std::move(residual_list))) {
    QX_ASSIGN_OR_RETURN(residual, bind_pair_expression(left, right, *condition));
    // The residual decides which pairs survive, as a WHERE decides rows.
    if (residual->type.is_null()) residual->type = types::Type::boolean();
    if (residual->type.tag != types::Tag::Bool) return Err("WHERE/ON requires boolean");
  }

  uint64_t rows = join_rows(left, right, pairs);
  if (kind == kLeftJoin) rows = std::max(rows, left.estimated_rows);
  arrow::SchemaRef out = kind == kInnerJoin || kind == kLeftJoin ? combined(left_fields, right_fields) : left.schema;
  return make(std::move(out), op::HashJoin{std::move(left), std::move(right), std::move(pairs), std::move(residual), kind},
              rows);
}

Result<Node> Planner::table_with_joins(const sql::TableWithJoins& item, const Scope& scope, bool wildcard) {
  QX_ASSIGN_OR_RETURN(Node current, relation(item.relation, scope, wildcard));
  for (const sql::Join& join : item.joins) {
    QX_ASSIGN_OR_RETURN(Node right, relation(join.relation, scope, wildcard));
    using K = sql::JoinOperatorKind;
    const sql::JoinOperator& op = join.join_operator;
    uint8_t kind = kInnerJoin;
    switch (op.kind) {
      case K::Join:
      case K::Inner:
      case K::CrossJoin:
        kind = kInnerJoin;
        break;
      case K::Left:
      case K::LeftOuter:
        kind = kLeftJoin;
        break;
      case K::Semi:
      case K::LeftSemi:
        kind = kSemiJoin;
        break;
      case K::Anti:
      case K::LeftAnti:
        kind = kAntiJoin;
        break;
      default:
        return Err("unsupported: join kind");
    }
    std::vector<sql::Expr> conditions;
    if (op.kind != K::CrossJoin) {
      switch (op.constraint.kind) {
        case sql::JoinConstraintKind::On:
          conditions = syntax::conjuncts(*op.constraint.on);
          break;
        case sql::JoinConstraintKind::None:
          break;
        default:
          return Err("unsupported: join requires ON");
      }
    }
    QX_ASSIGN_OR_RETURN(current, this->join(std::move(current), std::move(right), kind, std::move(conditions)));
  }
  return current;
}

Result<Node> Planner::join_relations(std::vector<Node> relations, std::vector<sql::Expr>& conjuncts) {
  const bool optimise = options_.optimise;
  // A condition that does not bind over the columns of every relation at
  // once names a column that two of them share without saying whose (or
  // holds a subquery): it is placed nowhere, not even where one relation
  // or pair alone would bind it, and stays for the caller, whose binding
  // over the joined rows reports the name.
  std::vector<sql::Expr> held;
  if (relations.size() > 1) {
    std::vector<arrow::FieldRef> all;
    for (const Node& r : relations) all.insert(all.end(), r.schema->fields.begin(), r.schema->fields.end());
    std::vector<sql::Expr> placed;
    for (sql::Expr& c : conjuncts) (binds(c, all) ? placed : held).push_back(std::move(c));
    conjuncts = std::move(placed);
  }
  if (optimise) {
    // A held condition does not bind here, so it may fail.
    const bool where_never_fails = held.empty() && conjuncts_never_fail(relations, conjuncts);
    // Each relation first takes the conditions it can check alone.
    for (Node& relation : relations) {
      const std::vector<arrow::FieldRef> fields = relation.schema->fields;
      std::vector<sql::Expr> local;
      std::vector<sql::Expr> rest;
      for (sql::Expr& c : conjuncts) {
        if (std::optional<sql::Expr> l = local_condition(c, fields)) local.push_back(std::move(*l));
        if (!binds(c, fields)) rest.push_back(std::move(c));
      }
      conjuncts = std::move(rest);
      QX_RETURN_IF_ERROR(push_below_joins(relation, local, where_never_fails && residuals_never_fail(relation)));
      QX_ASSIGN_OR_RETURN(relation, push_filter(std::move(relation), std::move(local), true));
    }
    std::stable_sort(relations.begin(), relations.end(),
                     [](const Node& a, const Node& b) { return a.estimated_rows < b.estimated_rows; });
  }

  Node current = std::move(relations.front());
  relations.erase(relations.begin());
  while (!relations.empty()) {
    size_t chosen = 0;
    if (optimise) {
      // Smallest (no equality with the current node, estimated rows) first;
      // the earliest candidate among equal keys.
      std::pair<bool, uint64_t> best{true, std::numeric_limits<uint64_t>::max()};
      for (size_t i = 0; i < relations.size(); ++i) {
        std::vector<KeyPair> pairs;
        for (const sql::Expr& c : conjuncts) {
          if (auto pair = equality_pair(c, current.schema->fields, nullptr, relations[i].schema->fields, nullptr)) {
            pairs.push_back(std::move(*pair));
          }
        }
        const std::pair<bool, uint64_t> key{pairs.empty(), join_rows(current, relations[i], pairs)};
        if (i == 0 || key < best) {
          best = key;
          chosen = i;
        }
      }
    }
    Node candidate = std::move(relations[chosen]);
    relations.erase(relations.begin() + std::ptrdiff_t(chosen));

    const std::vector<arrow::FieldRef> both = combined(current.schema->fields, candidate.schema->fields)->fields;
    std::vector<sql::Expr> conditions;
    std::vector<sql::Expr> rest;
    for (sql::Expr& c : conjuncts) (binds(c, both) ? conditions : rest).push_back(std::move(c));
    conjuncts = std::move(rest);

    // The input with fewer estimated rows is built; on a tie the current node.
    if (current.estimated_rows > candidate.estimated_rows) {
      QX_ASSIGN_OR_RETURN(current, join(std::move(current), std::move(candidate), kInnerJoin, std::move(conditions)));
    } else {
      QX_ASSIGN_OR_RETURN(current, join(std::move(candidate), std::move(current), kInnerJoin, std::move(conditions)));
    }
  }
  // Every condition that binds over all the relations was placed above.
  for (sql::Expr& c : held) conjuncts.push_back(std::move(c));
  return current;
}

}  // namespace quorlix::rel
