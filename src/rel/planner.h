// The relational planner: SQL text to a checked operator tree.
//
// prepare_with_local_files is the relational road of query preparation. It
// parses the statement, collects the statement's words (generated column
// names must avoid them), plans the syntax tree into a rel::Node tree with a
// Planner, runs the passes that follow (single-use CTE inlining, column
// pruning, shared reads of repeated Parquet scans, the INTEGER/REAL check)
// and returns the tree with an output plan that forwards its columns.
//
// A Planner lives for one preparation. It plans one query at a time,
// recursively for WITH entries, set-operation branches, derived tables and
// views: the query walk (WITH, set operations, SELECT with FROM, WHERE,
// GROUP BY, HAVING, ORDER BY, DISTINCT, LIMIT) and the table references
// (CTEs in scope, views, catalog tables, read_parquet/read_csv, derived
// tables, joins), and the subqueries of WHERE, HAVING and the SELECT list
// (rel/subqueries.cpp, rel/correlated.cpp, rel/in_subquery.cpp).
//
// Output column names of a table reference are qualifier + "." + column, which
// is how the binder resolves qualified names over a node's fields.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/type.h"
#include "bind/plan.h"
#include "common/result.h"
#include "execute/options.h"
#include "expr.h"
#include "rel.h"
#include "session/catalog.h"
#include "sql/ast.h"
#include "types.h"

namespace quorlix::rel {

// A stored view: its parsed query and declared column names (may be empty).
using ViewDefinition = session::view::Definition;
using TableMap = std::map<std::string, std::string>;
using ViewMap = std::map<std::string, const ViewDefinition*>;
// (lower-cased reader name, path literal) -> the Parquet file to scan.
using LocalFiles = std::function<Result<std::string>(std::string_view reader, std::string_view path)>;
// Lower-cased CTE name -> its planned node.
using Scope = std::map<std::string, Node>;

// How a subquery refers to the query around it: the fields of its own FROM
// relations, and the WHERE conjuncts that read outer columns (in WHERE order).
struct Correlation {
  arrow::SchemaRef inner;
  std::vector<sql::Expr> conditions;
};

// A positive IN conjunct of a correlated subquery whose operand names both
// the outer and the subquery's rows, rewritten to `operand = name`: the
// subquery's rows are joined with the distinct values of `query` under
// `name`, so an outer row passes where some subquery row's operand equals
// one of them (as IN, a NULL on either side never matches).
struct InListJoin {
  size_t condition = 0;
  std::string name;
  sql::Query query;
  std::string refusal;
};

// Nesting and count limits of view expansion within one statement.
inline constexpr size_t kMaxViewDepth = 64;
inline constexpr uint64_t kMaxViewExpansions = 256;
// The most nodes a statement's plan may hold with every WITH query counted
// at each place it is read (a WITH query read twice by the next, and that
// one twice by the next, doubles the plan at every step). Past it the
// statement fails as a view expanded too often does.
inline constexpr uint64_t kMaxPlanNodes = 32768;

// A prepared relational query.
struct PreparedQuery {
  bind::Plan plan;           // forwards the root's columns unchanged
  arrow::SchemaRef schema;   // the root's output schema
  Node root;
  uint8_t mode = 0;
};

class Planner {
 public:
  Planner(const TableMap& tables, const ViewMap& views, const execute::Options& options,
          std::set<std::string> identifiers, const LocalFiles* local_files);

  // One query (WITH, body, ORDER BY, LIMIT) into a node. The scope is read
  // only; CTEs of this query are added to a private copy.
  Result<Node> query(sql::Query query, const Scope& scope);
  // One FROM item with its joins, nested to the left.
  Result<Node> table_with_joins(const sql::TableWithJoins& item, const Scope& scope, bool wildcard);
  // One table reference.
  Result<Node> relation(const sql::TableFactor& factor, const Scope& scope, bool wildcard);
  // The Scan of one Parquet file, with footer statistics.
  Result<Node> scan_path(const std::string& path, bool wildcard);
  // One HashJoin of `left` (the probe side) and `right` (the build side)
  // under the condition list: equality keys, conditions pushed into one
  // input, the rest as the residual. kind: kInnerJoin .. kAntiJoin.
  Result<Node> join(Node left, Node right, uint8_t kind, std::vector<sql::Expr> conditions);
  // Joins the relations of a FROM list (at least one) into one node: local
  // conditions filter each relation first, then a greedy order joins them.
  // The conjuncts used are removed from `conjuncts`.
  Result<Node> join_relations(std::vector<Node> relations, std::vector<sql::Expr>& conjuncts);
  // The SELECT tail over a planned FROM/WHERE input.
  Result<Node> select(sql::Query query, Node input, const Scope& scope);

  // ---- subqueries (rel/subqueries.cpp, rel/correlated.cpp) ----
  // Plans every subquery of `expression` on top of `input` and replaces it by
  // the name of the column that carries its value per input row.
  Result<Node> subqueries(sql::Expr& expression, Node input, const Scope& scope);
  // The WHERE conjuncts left after the joins: positive IN and [NOT] EXISTS
  // conjuncts become (semi/anti) joins or marks and leave the list; the
  // subqueries of the others are planned and the conjuncts rewritten.
  Result<Node> where_subqueries(Node current, std::vector<sql::Expr>& conjuncts, const Scope& scope);
  // The SELECT list's subqueries, item by item, on top of `current` (an
  // unaliased item with an empty IN list keeps its printed name first).
  Status select_list_subqueries(sql::Select& select, Node& current, const Scope& scope);
  // Separates the outer references of `subquery` from its own conditions
  // (its WHERE keeps the local conjuncts).
  Result<Correlation> correlations(sql::Query& subquery, const std::vector<arrow::FieldRef>& outer,
                                   const Scope& scope);
  // Plans the IN subqueries of the correlation conditions whose operands
  // name outer columns only as marks on `outer`; each becomes the name of
  // its mark column, which the conditions then use like any outer column.
  Result<Node> outer_in_marks(Node outer, Correlation& correlation, const Scope& scope);
  // Rewrites the positive IN conditions left after `outer_in_marks` (their
  // operands name the subquery's rows) as equalities with a fresh name.
  std::vector<InListJoin> in_list_conditions(std::vector<sql::Expr>& conditions);
  // Joins the planned subquery with the value lists of `lists`; refuses a
  // list compared as REAL with the IN's own message.
  Result<Node> join_in_lists(const Node& outer, Node subquery, const std::vector<sql::Expr>& conditions,
                             std::vector<InListJoin> lists, const Scope& scope);
  // WHERE [NOT] EXISTS as a semi or anti join of `outer` with the subquery.
  Result<Node> exists(Node outer, sql::Query subquery, bool negated, const Scope& scope);
  // A CorrelatedMark over `outer` (mode 0 EXISTS, 1 NOT EXISTS, 2 COUNT(*)).
  Result<Node> correlated_marker(Node outer, sql::Query subquery, const Correlation& correlation,
                                 uint8_t mode, const std::string& mark_name, const Scope& scope);

  // A column name "__m2_" + n that is no word of the statement or its views
  // and no column name of a table, file or view planned so far (a table
  // column may carry such a name and sit beside the generated one).
  std::string fresh();
  // Advances the counter shared by generated names and materialisation ids.
  uint64_t advance() { return ++counter_; }

  const execute::Options& options() const { return options_; }

  // Ok when `node`, every WITH query it reads counted at each place it is
  // read, holds at most kMaxPlanNodes nodes; else the view expansion budget
  // message. A WITH query's count is kept by its materialisation id.
  Status check_spread(const Node& node);

 private:
  Result<Node> set_operation(sql::Query query, const Scope& scope);
  Result<Node> select_block(sql::Query query, const Scope& scope);
  Result<Node> expand_view(const std::string& key, const ViewDefinition& view);
  Result<Node> table_function(const sql::TableFactor& factor, bool wildcard);
  Status add_words(std::string_view text);

  const TableMap& tables_;
  const ViewMap& views_;
  const execute::Options& options_;
  std::set<std::string> identifiers_;
  std::set<std::string> column_names_;  // lower-cased, of every relation planned
  const LocalFiles* local_files_;
  std::vector<std::string> view_stack_;
  uint64_t view_expansions_ = 0;
  uint64_t counter_ = 0;
  std::unordered_map<uint64_t, uint64_t> cte_nodes_;  // by materialisation id
};

// Parses, plans and checks one query. `local_files` is null when the session
// does not allow local files.
Result<PreparedQuery> prepare_with_local_files(std::string_view sql, const TableMap& tables,
                                               const execute::Options& options, const ViewMap& views,
                                               const LocalFiles* local_files);

// One nullable field per (name, type), INTEGER in the wide form.
arrow::SchemaRef schema(const std::vector<std::string>& names, const std::vector<types::Type>& types);
// Left fields then right fields, each a copy marked nullable (an outer join
// puts NULLs under the right side, so no field may stay non-nullable).
arrow::SchemaRef combined(const std::vector<arrow::FieldRef>& left, const std::vector<arrow::FieldRef>& right);
// Binds a syntax expression over a node's columns with their provenance facts.
Result<expr::Expr> bind_node_expression(const Node& node, const sql::Expr& expression);
// Binds over two nodes' columns side by side (left first).
Result<expr::Expr> bind_pair_expression(const Node& left, const Node& right, const sql::Expr& expression);
// The part of `expression` that binds over `fields` alone, if any.
std::optional<sql::Expr> local_condition(const sql::Expr& expression, const std::vector<arrow::FieldRef>& fields);

// The terms a WHERE conjunct implies: AND splits, OR keeps the terms common
// to both sides, anything else is itself.
std::vector<sql::Expr> common_terms(const sql::Expr& expression);
// Column equalities implied transitively by a = b conjuncts, not already among them.
std::vector<sql::Expr> equality_closure(const std::vector<sql::Expr>& conjuncts);

// A plan node binding the query's SELECT list and ORDER BY over the input.
Result<Node> unary(const sql::Query& query, Node input);
// A Filter node; `optimise` chooses the selectivity estimate over rows / 4.
Result<Node> filtered(Node input, expr::Expr predicate, bool optimise);
// Distinct-value estimate of an expression over a node (at least 1).
uint64_t distinct(const Node& node, const expr::Expr& expression);

// Builds a node (shorthand).
Node make(arrow::SchemaRef schema, RelOp op, uint64_t rows);

// Scans marked keyed while planning correlated scalar subqueries stay
// keyed only in a statement whose answer no row order can change (one
// aggregation over all its rows, order-blind aggregates, no LIMIT): reading
// them on their own changes the batches the rest of the query sees, and
// with them the order in which a join puts out its rows. Elsewhere the
// marks are cleared.
void settle_keyed_reads(Node& root);

// True when every aggregate of the grouping gives the same value whatever
// order (and batches) its rows come in: no REAL argument.
bool order_blind(const bind::Plan& plan);
// True for a statement that answers with one order-blind aggregation over
// all its rows (then only projected), with no LIMIT and only order-blind
// aggregations below it: any order of the rows below gives the same answer.
bool answer_is_order_blind(const Node& root);
// True when the statement's rows and their order stay the same whatever
// batch boundaries its scans deliver the same rows in (see batch_blind in
// planner.cpp), or its answer is one order-blind aggregation.
bool answer_batch_blind(const Node& root);

// From 4 workers, a repeated Parquet read estimated at fewer bytes than this
// stays shared (planner.cpp, share_scans); tests may lower it.
inline constexpr uint64_t kOwnReadBytes = uint64_t(16) << 20;

namespace testing {
// Whether repeated Parquet reads may each be read on their own, in parallel
// lanes, instead of once into memory and replayed (see share_scans in
// planner.cpp); off, the statement's repeated reads are shared at every
// worker count. Both roads stay: reads of their own win from
// kOwnReadWorkers workers without a spill store (each read decodes on its
// own lanes, nothing held between them), shared reads below that and for
// reads under own_read_bytes (one decode, replayed). Off lets the
// tests of the shared road (replays, shared key filters, correlated
// subqueries' reads) run it at 8 workers too. Process-wide; compiled only
// into builds with the tests.
#ifdef QX_TEST_HOOKS
void set_own_parallel_reads(bool enabled);
bool own_parallel_reads();
void set_own_read_bytes(uint64_t bytes);
uint64_t own_read_bytes();
#else
constexpr bool own_parallel_reads() { return true; }
constexpr uint64_t own_read_bytes() { return kOwnReadBytes; }
#endif
}  // namespace testing

}  // namespace quorlix::rel
