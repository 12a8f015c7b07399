// Binding of HAVING and the SELECT list of a grouped query over the
// aggregation node.
//
// A binding is tried against the aggregation node's columns first. When it
// fails on an unknown or ambiguous column, it is tried again against the
// validation schema (the node's columns, then the pre-grouping fields); the
// result is accepted only when it no longer reads a pre-grouping column,
// otherwise the first attempt's message stands. Before that check the bound
// expression is simplified with value facts (rel/group_binding/facts.h), so a
// pre-grouping column inside a branch proved dead does not count.
#pragma once

#include <vector>

#include "arrow/type.h"
#include "common/result.h"
#include "expr.h"
#include "rel.h"
#include "sql/ast.h"

namespace quorlix::rel::group_binding {

// The aggregation node's fields followed by the pre-grouping fields.
arrow::SchemaRef validation_schema(const std::vector<arrow::FieldRef>& node_fields,
                                   const std::vector<arrow::FieldRef>& pre_grouping);

// Steps the 64-bit column analysis may take down the plan tree per column.
inline constexpr int kNarrowSteps = 128;

// True when column `column` of `node` is an INTEGER that passes unchanged
// from an Int32 or Int64 column of a scanned file.
bool raw_bigint_column(const Node& node, size_t column, int steps);
// One flag per validation-schema column: 1 when it holds 64-bit integers.
std::vector<uint8_t> validation_narrow_columns(const Node& node, const std::vector<arrow::FieldRef>& pre_grouping);

// HAVING over the aggregation node.
Result<expr::Expr> expression(const sql::Expr& expression, const Node& node,
                              const std::vector<arrow::FieldRef>& pre_grouping);

// The SELECT list (and ORDER BY) of `query` over the aggregation node, which
// becomes the new node's child.
Result<Node> projection(const sql::Query& query, Node node, const std::vector<arrow::FieldRef>& pre_grouping);

}  // namespace quorlix::rel::group_binding
