/*
 * Splits and joins AND chains, builds identifier nodes and spots aggregate calls, all on plain
 * syntax trees. conjuncts and and_all take their trees by value and move the nodes along, so
 * nothing is cloned. Joining split terms again gives a left-deep chain: a AND (b AND c) returns as
 * (a AND b) AND c.
 */
#include "syntax.h"

#include "sql/printer.h"

namespace quorlix::syntax {

Status rewrite(sql::Expr& expression, const sql::RewriteCallback& visitor) {
  return sql::rewrite(expression, visitor);
}

sql::Expr ident(const std::string& name) {
  sql::Ident id;
  id.value = name;
  return sql::Expr(std::move(id));
}

std::vector<sql::Expr> conjuncts(sql::Expr expression) {
  // Explicit stack, right side pushed first, so long AND chains stay off the
  // call stack and the terms come out in textual order.
  std::vector<sql::Expr> out;
  std::vector<sql::Expr> stack;
  stack.push_back(std::move(expression));
  while (!stack.empty()) {
    sql::Expr e = std::move(stack.back());
    stack.pop_back();
    // Parentheses go from around single terms too, so (a OR b) AND c yields a OR b, then c; from
    // here on the tree's shape alone holds the grouping.
    if (auto* nested = e.as<sql::Nested>()) {
      sql::Expr inner = std::move(*nested->expr);
      stack.push_back(std::move(inner));
      continue;
    }
    if (auto* binary = e.as<sql::BinaryOp>(); binary && binary->op == sql::BinaryOperator::And) {
      sql::Expr right = std::move(*binary->right);
      sql::Expr left = std::move(*binary->left);
      stack.push_back(std::move(right));
      stack.push_back(std::move(left));
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<sql::Expr> and_all(std::vector<sql::Expr> terms) {
  if (terms.empty()) return std::nullopt;
  sql::Expr acc = std::move(terms[0]);
  for (size_t i = 1; i < terms.size(); ++i) {
    sql::BinaryOp node;
    node.left = sql::box(std::move(acc));
    node.op = sql::BinaryOperator::And;
    node.right = sql::box(std::move(terms[i]));
    acc = sql::Expr(std::move(node));
  }
  return acc;
}

bool is_aggregate(const sql::Expr& expression) {
  const auto* call = expression.as<sql::Function>();
  if (call == nullptr) return false;
  std::string name = sql::to_sql(call->name);
  // Folds ASCII letters only, so the result does not depend on the locale.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name == "count" || name == "sum" || name == "avg" || name == "min" || name == "max";
}

}  // namespace quorlix::syntax
