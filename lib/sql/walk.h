// Walks over syntax-tree expressions.
//
// `rewrite(expr, callback)` visits an expression tree in pre-order with an
// explicit stack (no recursion, so chains of any length are safe). The
// callback gets each node by mutable reference and may overwrite it; it
// answers a message (the walk stops and returns it), true ("handled": do not
// visit this node's children) or false (visit them). Children of a node that
// was replaced are those of the replacement.
//
// Children, in visiting order (`for_each_child`):
//   IS [NOT] NULL, unary operators, (e): the operand;
//   IN list: the operand, then each element;  BETWEEN: operand, low, high;
//   binary operators: left, right;  LIKE: value, pattern;  CAST, EXTRACT: the
//   operand;  POSITION: needle, haystack;  SUBSTRING: string, start, length;
//   function calls with a plain argument list: each unnamed expression
//   argument (not named ones, wildcards, FILTER or OVER);
//   CASE: operand, then each WHEN condition and result, then ELSE.
// Every other node has no children here: names, literals, typed strings,
// subqueries (IN, EXISTS, scalar) are never entered, nor ILIKE, SIMILAR TO
// and the other forms the engine refuses.
#pragma once

#include <functional>

#include "common/result.h"
#include "sql/ast.h"

namespace quorlix::sql {

using RewriteCallback = std::function<Result<bool>(Expr&)>;

Status rewrite(Expr& root, const RewriteCallback& callback);

// Calls `fn` on each child of `e` in the order above.
void for_each_child(Expr& e, const std::function<void(Expr&)>& fn);
void for_each_child(const Expr& e, const std::function<void(const Expr&)>& fn);

}  // namespace quorlix::sql
