// Constant folding and reachable-branch typing of CASE and COALESCE.
//
// A CASE or COALESCE takes its type from the arms that can produce its value,
// not from every arm written: an arm whose condition folds to FALSE or NULL
// is dropped, a COALESCE argument that folds to NULL is dropped, and a
// constant non-NULL argument or an always-TRUE condition ends the scan. The
// declared type over all arms is still computed first, so incompatible arms
// are reported even when they are unreachable.
//
// Folding is deliberately small and side-effect free: at most
// kFoldNodeBudget nodes of foldable kinds, evaluated over one row under a
// private budget of kFoldBudgetBytes, so a constant can never touch query
// memory or run long at bind time. Any evaluation failure simply means "not
// foldable" (the failure surfaces later, if the query evaluates it).
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "common/result.h"
#include "expr.h"

namespace quorlix::bind::branch_types {

// At most this many nodes are examined by the folder.
inline constexpr int kFoldNodeBudget = 64;
// The private evaluation budget of one fold.
inline constexpr uint64_t kFoldBudgetBytes = 65536;

// True when the tree has only foldable node kinds within `budget` nodes
// (budget is decremented per node visited).
bool constant_bounded(const expr::Expr& expression, int& budget);

// The constant value of a column-free expression: a Literal for INTEGER,
// DECIMAL, BOOLEAN and NULL values, the expression itself for a finite REAL;
// absent when not foldable.
std::optional<expr::Expr> constant(const expr::Expr& expression);

// The COALESCE node of at least two bound arguments.
Result<expr::Expr> coalesce(std::vector<expr::Expr> arguments);

// The CASE node of bound (condition, result) arms and a bound ELSE (a NULL
// literal of type NULL when the SQL had none).
Result<expr::Expr> case_(std::vector<std::pair<expr::Expr, expr::Expr>> arms, expr::Expr else_branch);

}  // namespace quorlix::bind::branch_types
