// Expression programs: the GROUP BY keys and aggregate arguments of one
// aggregating plan, compiled once per query so that every non-trivial
// subexpression occurring at least twice is evaluated once per batch, and
// aggregates with identical inputs share one evaluated column.
//
// Protocol: ExpressionProgram::make(plan, width, share) once per query;
// evaluate(input, budget) per batch, giving one Value per key and one
// optional Value per aggregate (none for COUNT(*)).
//
// Compilation: count every countable node of the keys and then of the
// aggregate arguments (children before parents, first-seen order; Column,
// Literal and CASE nodes are not counted and nothing inside a CASE is
// visited, so CASE keeps evaluating each arm only over the rows that reach
// it). Each subexpression seen twice or more becomes a step, rewritten over
// the earlier steps; a step k is appended to the batch as column width + k.
// Keys and inputs are rewritten over all steps; an input equal to an earlier
// one is stored as a reference to it.
//
// Walks are iterative, so long operator chains do not deepen the stack.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "arrow/array.h"
#include "bind/plan.h"
#include "common/result.h"
#include "expr.h"
#include "keys.h"
#include "memory.h"

namespace quorlix::expr_program {

// One aggregate's input: an expression, none (COUNT(*)), or the same column
// as an earlier input.
struct AggregateInput {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct SameAs {
    size_t index = 0;  // always below the input's own position
    bool operator==(const SameAs&) const = default;
  };
  std::variant<expr::Expr, None, SameAs> value;
  bool operator==(const AggregateInput&) const = default;
};

// The evaluated columns of one batch.
struct Evaluated {
  std::vector<expr::Value> keys;
  std::vector<std::optional<expr::Value>> inputs;
};

// Canonical ids of expression nodes: two nodes get the same id exactly when
// they are structurally equal (kinds, fields and types, recursively). Ids are
// assigned bottom-up from the node's own fields and its children's ids, so
// equality of whole subtrees costs one lookup per node.
class Interner {
 public:
  // Assigns ids to every node of `root` and remembers them by address.
  uint32_t intern(const expr::Expr& root);
  // The id recorded for a node of an interned tree.
  std::optional<uint32_t> id(const expr::Expr* node) const;

 private:
  struct Key {
    size_t kind = 0;
    uint16_t type = 0;
    std::string payload;
    uint32_t first = 0;
    uint32_t second = 0;
    auto operator<=>(const Key&) const = default;
  };
  uint32_t case_id(const expr::Expr& node);
  std::map<Key, uint32_t> table_;
  std::vector<const expr::Expr*> cases_;  // one representative per distinct CASE
  std::unordered_map<const expr::Expr*, uint32_t> ids_;
};

// Occurrence counts of countable subexpressions, in first-seen order. The
// entries point into the expressions counted, which must outlive the list.
struct Counts {
  struct Entry {
    const expr::Expr* expression;
    uint32_t id;
    size_t occurrences;
  };
  Interner interner;
  std::vector<Entry> entries;
  std::unordered_map<uint32_t, size_t> by_id;
};

// Adds the expression's countable subexpressions to `counts`.
void count(const expr::Expr& expression, Counts& counts);

// A copy of `expression` in which every subexpression equal to step k (first
// match) is Column(width + k) of that subexpression's type.
expr::Expr rewrite(const expr::Expr& expression, const std::vector<expr::Expr>& steps, size_t width);

class ExpressionProgram {
 public:
  // Compiles the keys and aggregate arguments of `plan` over `width` columns.
  static ExpressionProgram make(const bind::Plan& plan, size_t width, bool share);

  // Evaluates one batch; "expression program input width mismatch" when the
  // input does not have exactly `width` columns.
  Result<Evaluated> evaluate(const expr::Input& input, const memory::Budget& budget) const;
  // The same, taking the aggregate inputs `given` holds (by input index;
  // set ones) as they are instead of evaluating them.
  Result<Evaluated> evaluate(const expr::Input& input, const memory::Budget& budget,
                             const std::vector<std::optional<expr::Value>>& given) const;

  const std::vector<expr::Expr>& steps() const { return steps_; }
  const std::vector<expr::Expr>& keys() const { return keys_; }
  const std::vector<AggregateInput>& inputs() const { return inputs_; }
  // Per aggregate: the first earlier SUM/AVG with the same argument and
  // DISTINCT flag, else its own index.
  const std::vector<size_t>& sharing() const { return sharing_; }
  size_t width() const { return width_; }
  bool share() const { return share_; }
  // Whether composite TEXT group keys are delivered pre-encoded by the scan
  // (an optimised program: the encoding is then done on the scan lanes).
  bool encoded_keys() const { return share_; }

 private:
  std::vector<expr::Expr> steps_;
  std::vector<expr::Expr> keys_;
  std::vector<AggregateInput> inputs_;
  std::vector<size_t> sharing_;
  size_t width_ = 0;
  bool share_ = false;
};

// A batch that a scan already prepared for aggregation: the key-value
// columns first, then the aggregate inputs, and optionally one trailing
// LargeBinary column of pre-encoded group keys ("encoded_groups").
struct Projection {
  arrow::SchemaRef schema;                               // the expected batch schema
  size_t key_values = 0;                                 // leading key-value columns
  std::vector<std::optional<size_t>> aggregate_columns;  // per aggregate: its input column
  size_t prepared = 0;                                   // trailing prepared columns, 0 or 1

  // Fixed bytes reserved for the prepared keys on top of their buffers.
  static constexpr uint64_t kPreparedOverheadBytes = 376;

  struct Unpacked {
    std::vector<expr::Value> keys;
    std::vector<std::optional<expr::Value>> inputs;
    std::optional<keys::Keys> prepared;
  };
  // Takes a prepared batch apart; "aggregate projection schema mismatch" when
  // its schema differs from `schema`.
  Result<Unpacked> unpack(const arrow::RecordBatch& batch, const memory::Budget& budget) const;
};

// Structural hash consistent with expr::Expr equality (equal trees hash
// equally). Iterative.
size_t structural_hash(const expr::Expr& expression);

}  // namespace quorlix::expr_program
