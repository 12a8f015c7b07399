// Small tools the relational planner uses on syntax-tree expressions before
// binding: the pre-order rewriting walk (shared with the SQL front end),
// identifier construction, AND splitting and joining, and recognition of
// aggregate calls. Nothing here binds or types anything.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/ast.h"
#include "sql/walk.h"

namespace quorlix::syntax {

// Walks `expression` in pre-order; the callback may replace the node it is
// given and answers true (do not enter its children), false, or a message
// (the walk stops with it). Subqueries are never entered.
Status rewrite(sql::Expr& expression, const sql::RewriteCallback& visitor);

// An unquoted identifier holding `name`.
sql::Expr ident(const std::string& name);

// The AND terms of `expression` in textual order, parentheses removed.
std::vector<sql::Expr> conjuncts(sql::Expr expression);

// The terms joined left to right with AND; nothing for an empty list.
std::optional<sql::Expr> and_all(std::vector<sql::Expr> terms);

// A call of count, sum, avg, min or max (single-part name, any letter case).
bool is_aggregate(const sql::Expr& expression);

}  // namespace quorlix::syntax
