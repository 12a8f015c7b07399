// The relational plan model and its push interpreter.
//
// A plan is a tree of Node values. The planner and its rewrite passes build
// and change trees; the interpreter runs them. A node owns its children
// exclusively (Child copies deeply), so a plan is a tree and never a DAG:
// work shared between parts of a query is expressed by a materialisation id
// (op::CteMaterialize), never by sharing nodes.
//
// Run protocol: Node::run(context, sink) produces the node's output as a
// sequence of record batches of `schema`, handing each to `sink` as soon as
// it exists. A sink that returns an error stops its producer, and the error
// travels up unchanged. While a plan runs it is borrowed immutably and stays
// at one address: the run context keys its per-query maps (pushed
// predicates, key filters) by node address, so a copy of a node is a
// different node for those maps.
//
// The RelOp variant order is fixed: profile labels are indexed by it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "arrow/array.h"
#include "arrow/type.h"
#include "bind/plan.h"
#include "common/result.h"
#include "expr.h"
#include "types.h"

namespace quorlix::rel {

struct Node;
struct RunContext;  // defined in rel/context.h

// Receives one output batch of a node; an error stops the producer.
using Sink = std::function<Status(arrow::BatchRef)>;

// An owned child node with value semantics. Never null once built.
//
// Copies share the node until one of them is changed: reading through a
// const Child never copies, while the non-const accessors first give this
// Child a node of its own (a copy of the node whose children are shared in
// turn) when another Child still holds it. So a WITH query referenced in
// many places, or a plan copied to be tried two ways, costs one node per
// changed level instead of a deep copy. Before a plan runs, `own_nodes`
// gives every position its own node: the interpreter keys per-query state
// by node address.
class Child {
 public:
  Child();  // an Empty node with an empty schema
  Child(Node node);  // NOLINT: implicit so operators read naturally
  Child(const Child& other) = default;
  Child(Child&& other) noexcept = default;
  Child& operator=(const Child& other) = default;
  Child& operator=(Child&& other) noexcept = default;
  ~Child();

  const Node& operator*() const { return *ptr_; }
  const Node* operator->() const { return ptr_.get(); }
  const Node* get() const { return ptr_.get(); }
  Node& operator*() { return *own(); }
  Node* operator->() { return own(); }
  Node* get() { return own(); }

 private:
  friend void own_nodes(Node& root);
  // This Child's node, copied first when another Child holds it too.
  Node* own();
  std::shared_ptr<Node> ptr_;
};

// Footer statistics of one Scan output column (filled by the planner).
struct ColumnStatistics {
  std::optional<std::pair<types::int128, types::int128>> bounds;  // (min, max)
  std::optional<uint64_t> null_count;
  uint64_t rows = 0;
};

namespace op {
// Reads one Parquet file; `projection` holds the file's root column indexes
// in output order (ascending), `distinct` and `statistics` one entry per
// output column.
struct Scan {
  std::string path;
  std::vector<size_t> projection;
  std::vector<uint64_t> distinct;
  std::vector<ColumnStatistics> statistics;
  // Read on its own, never through a shared read of the file: a join is
  // expected to filter it by the keys of its other side, which a read of
  // only the matching rows serves better than one full read kept in memory.
  bool keyed = false;
};
// One batch of one row and no columns (SELECT without FROM).
struct One {};
// No batch at all.
struct Empty {};
// Materialises `child` once per query under `id` and replays it to every
// reader with that id; `shared` marks a shared scan of a Parquet file.
struct CteMaterialize {
  Child child;
  uint64_t id = 0;
  bool shared = false;
};
// All rows of `left`, then all rows of `right`, cast to the node's types.
struct UnionAll {
  Child left;
  Child right;
};
// Scalar subquery guard: rows of `main` whose `test_column` is NULL get the
// value `default_value` yields in `value_column`.
struct ScalarEmptyDefault {
  Child main;
  Child default_value;
  size_t value_column = 0;
  size_t test_column = 0;
};
// At most one row of `child`; a second row is an error, none gives one
// all-NULL row.
struct ScalarCardinality {
  Child child;
};
// IN / NOT IN over a subquery of exactly the key's type; appends a nullable
// BOOLEAN mark to every `left` batch. negated: 0 IN, 1 NOT IN.
struct NullAwareMark {
  Child left;
  Child right;
  expr::Expr key;
  uint8_t negated = 0;
};
// Correlated EXISTS: `predicate` reads left columns then right columns.
// mode: 0 EXISTS, 1 NOT EXISTS, 2 COUNT(*).
struct CorrelatedMark {
  Child left;
  Child right;
  expr::Expr predicate;
  uint8_t mode = 0;
};
// A single-input query plan over the child's rows.
struct Plan {
  bind::Plan plan;
  Child child;
};
// Keeps the child's rows whose predicate is TRUE.
struct Filter {
  expr::Expr predicate;
  Child child;
};
// The child's columns under the node's names and field metadata.
struct Rename {
  Child child;
};
// The child's columns at `columns`, in list order (an index may repeat).
struct ColumnProject {
  Child child;
  std::vector<size_t> columns;
};
// The first `count` rows of the child.
struct Limit {
  Child child;
  uint64_t count = 0;
};
// Equality join on `keys` (left key, right key) with the non-equality rest of
// the ON condition as `residual` over left columns then right columns.
// kind: 0 inner, 1 left outer, 2 semi, 3 anti.
struct HashJoin {
  Child left;
  Child right;
  std::vector<std::pair<expr::Expr, expr::Expr>> keys;
  std::optional<expr::Expr> residual;
  uint8_t kind = 0;
};
// IN / NOT IN for the other accepted key/value type pairs (exact keys of
// differing scale, REAL keys, a NULL-typed side).
struct TypedNullAwareMark {
  Child left;
  Child right;
  expr::Expr key;
  uint8_t negated = 0;
};
}  // namespace op

using RelOp = std::variant<op::Scan, op::One, op::Empty, op::CteMaterialize, op::UnionAll,
                           op::ScalarEmptyDefault, op::ScalarCardinality, op::NullAwareMark,
                           op::CorrelatedMark, op::Plan, op::Filter, op::Rename,
                           op::ColumnProject, op::Limit, op::HashJoin, op::TypedNullAwareMark>;

// Join kinds of op::HashJoin.
inline constexpr uint8_t kInnerJoin = 0;
inline constexpr uint8_t kLeftJoin = 1;
inline constexpr uint8_t kSemiJoin = 2;
inline constexpr uint8_t kAntiJoin = 3;

struct Node {
  arrow::SchemaRef schema;  // output columns; INTEGER in the wide form
  RelOp op;
  uint64_t estimated_rows = 0;

  Node() : schema(arrow::schema({})), op(op::Empty{}) {}
  Node(arrow::SchemaRef schema_, RelOp op_, uint64_t estimated_rows_)
      : schema(std::move(schema_)), op(std::move(op_)), estimated_rows(estimated_rows_) {}

  template <class T> const T* as() const { return std::get_if<T>(&op); }
  template <class T> T* as() { return std::get_if<T>(&op); }
  template <class T> bool is() const { return std::holds_alternative<T>(op); }

  // The profile label: the variant's name, "SharedScan" for a shared
  // CteMaterialize, "Aggregate"/"ProjectSort" for a Plan by its aggregate flag.
  std::string_view label() const;

  // Runs this node: checks cancellation, counts rows passed to `sink`,
  // dispatches on the operator and appends one profile record to the
  // context's metrics (whether the operator succeeded or not).
  Status run(RunContext& context, const Sink& sink) const;
  // The operator dispatch; called by run() only.
  Status run_inner(RunContext& context, const Sink& sink) const;
};

// Gives every Child in the tree a node no other Child holds (see Child).
void own_nodes(Node& root);

// Profile labels by variant index.
std::string_view label_of(size_t variant_index);

}  // namespace quorlix::rel
