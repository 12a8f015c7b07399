// Filter push-down tests.
//
// total(e): true when a predicate cannot fail while the Parquet decoder
// evaluates it (comparisons of same-typed columns and literals of INTEGER,
// BOOLEAN, TEXT, DATE or NULL type, IS [NOT] NULL of such operands, BOOLEAN
// columns and literals, and AND/OR/NOT of total predicates). Anything that
// can overflow, divide or convert is not total.
//
// target(node, e): the Scan a predicate placed directly above `node`
// reaches through Rename and ColumnProject nodes, with the predicate's
// column references rewritten to that Scan's output; nothing for any other
// node; an error when a rewrite meets a column the projection dropped.
// exact_target(node, e, context): the same, also reaching an in-memory hash
// join, which then filters its output batches where its probe runs, or a
// CTE replay, which filters the batches it replays (rel/replay.h), and
// passing Filter nodes when both predicates never fail.
#pragma once

#include <optional>
#include <utility>

#include "expr.h"
#include "rel.h"
#include "rel/context.h"

namespace quorlix::scan_predicate {

bool total(const expr::Expr& expression);

// never_fails(e): evaluating e over any rows can fail only by running out of
// memory: columns, literals, AND/OR/NOT, IS [NOT] NULL, LIKE with a literal
// pattern, and comparisons of operands of one type or of an exact value with
// an exact literal of no larger scale (raised once, exactly). Arithmetic,
// casts, CASE and functions may fail.
bool never_fails(const expr::Expr& expression);

using Target = std::optional<std::pair<const rel::Node*, expr::Expr>>;
Result<Target> target(const rel::Node& node, expr::Expr expression);

// target(), stopping also at a HashJoin or a CTE replay that takes its
// consumers' work (rel::probe::accepts_consumer_work,
// rel::replay::accepts_consumer_work): the node that applies a predicate
// handed to it to every batch it yields.
Result<Target> exact_target(const rel::Node& node, expr::Expr expression,
                            const rel::RunContext& context);

}  // namespace quorlix::scan_predicate
