// Correlated subqueries whose correlation is an arbitrary predicate:
// EXISTS, NOT EXISTS and COUNT(*) as a CorrelatedMark over the outer rows.
//
// Planning (Planner::correlated_marker, defined in correlated.cpp): the
// subquery keeps its local WHERE; its SELECT list is replaced by its local
// columns under fresh "exported" names; the correlation conjuncts refer to
// those names and to the outer columns, and are bound over the outer fields
// followed by the exported ones.
//
// Run protocol (run_correlated_mark): keep every inner batch with its
// reservation (with a spill store instead: spill files of at most batch
// rows each, read back once per outer row), then for each outer batch, in
// slices of the options' batch rows, evaluate the predicate of every outer row against every inner
// row (in slices of the same step) and count the pairs where it is TRUE.
// The mark is count > 0 (EXISTS), count = 0 (NOT EXISTS) or the count as a
// wide INTEGER (COUNT(*)). That work is quadratic: it is what remains for a
// predicate of any other form, and for every predicate with a spill store.
// A predicate of comparisons between single columns counts by search
// instead (with the optimisation, without a spill store: when it is an AND
// of comparisons, each between one outer and one inner column of one type,
// equalities and bounds on one inner column, the inner rows are grouped and
// sorted once and each outer row's matches are counted by look-up and
// binary search), in the same slices and with the same output.
// Limits: outer row positions fit 32 bits ("correlated row overflow"), the
// count fits 64 bits ("aggregate count overflow").
#pragma once

#include <string>
#include <vector>

#include "arrow/type.h"
#include "common/result.h"
#include "sql/ast.h"

namespace quorlix::rel::correlated {

// Modes of a CorrelatedMark.
inline constexpr uint8_t kExists = 0;
inline constexpr uint8_t kNotExists = 1;
inline constexpr uint8_t kCount = 2;

// Fields whose name, up to its last ".", equals `qualifier` (ASCII case
// ignored); fields without a "." never match.
std::vector<arrow::FieldRef> qualified_columns(const std::vector<arrow::FieldRef>& fields,
                                               const std::string& qualifier);
// Nothing, or "unsupported: EXISTS wildcard modifiers" for any wildcard option.
Status validate_wildcard_options(const sql::WildcardOptions& options);
// The local column a reference names: its index, none when it is not a
// local column, or the binder's message when it names one that cannot bind.
Result<std::optional<size_t>> local_column(const std::vector<arrow::FieldRef>& local,
                                           const sql::Expr& expression);
// Checks the SELECT list of an EXISTS subquery against its local and outer
// columns (the list itself is replaced afterwards).
Status validate_exists_projection(const std::vector<sql::SelectItem>& items,
                                  const std::vector<arrow::FieldRef>& local,
                                  const std::vector<arrow::FieldRef>& outer,
                                  const std::vector<std::string>& exported);
// An identifier or a compound identifier.
bool is_column_reference(const sql::Expr& e);
// Copies of the EXISTS and scalar subqueries that stand inside a CASE or a
// COALESCE call of `expression`, in walk order.
std::vector<sql::Query> conditional_subqueries(const sql::Expr& expression);

}  // namespace quorlix::rel::correlated
