// Bound, typed expressions; evaluated columns; evaluation inputs.
//
// An Expr is one node: a Kind (a variant of 14 node forms, tag = variant
// index) and a result types::Type. Children are owned through Box, which
// copies deeply, so copying an Expr copies the whole tree. Two expressions
// are equal when their kinds and types are structurally equal.
//
// A Value is one evaluated column: an Arrow array in the internal form of its
// type (INTEGER Decimal128(38,0), DECIMAL(s) Decimal128(38,s), REAL Float64,
// BOOLEAN Boolean, TEXT Utf8, BLOB Binary, DATE Date32, NULL Null) plus the
// shared reservation that pays for it. An Input is one batch: one optional
// Value per input position and the row count.
//
// Evaluation protocol: operators build an Input with normalize_input for each
// needed column, then call eval(expr, input, budget) per expression and
// batch. Every non-column node reserves rows * (64 + literal bytes) + 256
// bytes before it runs (see the evaluator); the kernels under src/expr/ take
// evaluated arrays.
//
// Internal faults (an array that does not have the form its bound type
// promises) are panics: numeric()/boolean() throw std::logic_error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "arrow/array.h"
#include "common/result.h"
#include "memory.h"
#include "types.h"

namespace quorlix::expr {

using types::int128;

// Operator codes of Binary nodes.
enum class Op : uint8_t {
  Add = 0, Sub = 1, Mul = 2, Div = 3, Mod = 4,
  Eq = 5, Ne = 6, Lt = 7, Le = 8, Gt = 9, Ge = 10,
  And = 11, Or = 12,
};
inline bool is_comparison(Op op) { return op >= Op::Eq && op <= Op::Ge; }
// The comparison that holds with the operands swapped (a < b is b > a).
inline Op mirrored(Op op) {
  switch (op) {
    case Op::Lt: return Op::Gt;
    case Op::Le: return Op::Ge;
    case Op::Gt: return Op::Lt;
    case Op::Ge: return Op::Le;
    default: return op;
  }
}
inline bool is_arithmetic(Op op) { return op <= Op::Mod; }
// "+", "-", ..., "AND", "OR".
const char* op_text(Op op);

// ---- literal values -----------------------------------------------------------
// Variant order: exact number (scale is that of the node type), boolean,
// text, byte string, date (days since 1970-01-01), NULL.
struct TextValue {
  std::string text;
  bool operator==(const TextValue&) const = default;
};
struct BytesValue {
  std::string bytes;
  bool operator==(const BytesValue&) const = default;
};
struct DateValue {
  int32_t days = 0;
  bool operator==(const DateValue&) const = default;
};
struct NullValue {
  bool operator==(const NullValue&) const = default;
};
using Datum = std::variant<int128, bool, TextValue, BytesValue, DateValue, NullValue>;

// ---- the tree -----------------------------------------------------------------
struct Expr;

// An owned child with deep copy.
class Box {
 public:
  Box();  // holds a NULL literal of type NULL
  Box(Expr e);  // NOLINT: implicit so children read naturally
  Box(const Box& other);
  Box(Box&& other) noexcept = default;
  Box& operator=(const Box& other);
  Box& operator=(Box&& other) noexcept = default;
  ~Box();
  Expr& operator*() const { return *ptr_; }
  Expr* operator->() const { return ptr_.get(); }
  Expr* get() const { return ptr_.get(); }

 public:
  // Detached only by the iterative teardown; never null otherwise.
  std::unique_ptr<Expr> ptr_;
};

namespace kind {
struct Column { uint64_t index = 0; };
struct Function { Box argument; std::string name; };  // "abs", "length", "factorial"
struct Position { Box needle; Box haystack; };
struct Nullif { Box first; Box second; };
struct Literal { Datum value; };
struct Binary { Op op = Op::Add; Box left; Box right; };
struct Not { Box operand; };
struct Negate { Box operand; };
struct IsNull { bool negated = false; Box operand; };
struct Like { bool negated = false; Box value; Box pattern; };
struct ExtractYear { Box operand; };
struct Substring { uint64_t skip = 0; uint64_t take = 0; Box value; };  // skip = FROM-1, take = FOR
struct CaseArm { Box condition; Box result; };
struct Case { Box else_branch; std::vector<CaseArm> arms; };
struct Cast { Box operand; };  // target = the node's own type
}  // namespace kind

using Kind = std::variant<kind::Column, kind::Function, kind::Position, kind::Nullif, kind::Literal,
                          kind::Binary, kind::Not, kind::Negate, kind::IsNull, kind::Like,
                          kind::ExtractYear, kind::Substring, kind::Case, kind::Cast>;

struct Value;
struct Input;

struct Expr {
  Kind kind;
  types::Type type;

  // Structural equality of kind and type (children compared with their types).
  bool operator==(const Expr& other) const;

  template <class K> const K* as() const { return std::get_if<K>(&kind); }
  template <class K> K* as() { return std::get_if<K>(&kind); }
  template <class K> bool is() const { return std::holds_alternative<K>(kind); }
  // True for a Literal node whose value is not NULL and is an exact number.
  bool is_numeric_literal() const;

  // ---- constructors of common nodes ----
  static Expr column(uint64_t index, types::Type type);
  static Expr literal(Datum value, types::Type type);
  static Expr null_literal(types::Type type);
  static Expr binary(Op op, Expr left, Expr right, types::Type type);

  // Hash consistent with operator== (for duplicate detection).
  size_t hash() const;

  // ---- tree utilities ----
  // Adds every Column index the tree reads to `out`.
  void columns(std::set<uint64_t>& out) const;
  // Renumbers Column nodes through mapping[old] (absent or out of range:
  // "planner removed a required column"; nodes already visited stay renumbered).
  Status remap_columns(const std::vector<std::optional<uint64_t>>& mapping);
  // Flattens AND/OR chains, drops duplicate terms, factors common conjuncts
  // out of an OR.
  static Expr simplify_boolean(Expr e);

  // Evaluates this expression over one batch. Defined by the vectorised
  // evaluator (src/expr/evaluate.cpp).
  Result<Value> eval(const Input& input, const memory::Budget& budget) const;
};

namespace simplify_boolean {
// Appends the terms of an `op` chain rooted at `e` (recursively splitting
// nodes of that operator) to `terms`, skipping structural duplicates.
void terms(const Expr& e, Op op, std::vector<Expr>& terms);
// Rebuilds a left-deep chain; an empty list is TRUE for AND, FALSE for OR.
Expr join(std::vector<Expr> terms, Op op);
}  // namespace simplify_boolean

// ---- evaluated columns and inputs ----------------------------------------------
struct Value {
  arrow::ArrayRef array;
  std::shared_ptr<memory::Reservation> reservation;

  // Reserves the array's memory size and wraps the array.
  static Result<Value> adopt(arrow::ArrayRef array, const memory::Budget& budget);
  // Wraps an array with bytes reserved before it was built.
  static Value allocated(arrow::ArrayRef array, memory::Reservation reservation);
  int64_t length() const { return array->length; }
};

struct Input {
  std::vector<std::optional<Value>> columns;
  uint64_t rows = 0;
};

// The array seen as Decimal128 / Boolean; anything else is an internal fault
// ("bound numeric array" / "bound boolean array").
const arrow::ArrayData& numeric(const Value& value);
const arrow::ArrayData& boolean(const Value& value);
const arrow::ArrayData& numeric(const arrow::ArrayData& array);
const arrow::ArrayData& boolean(const arrow::ArrayData& array);

// One incoming column into the internal form of `type`, charged to the budget.
Result<Value> normalize_input(const arrow::ArrayRef& array, types::Type type,
                              const memory::Budget& budget);

// The evaluation input of one batch for the columns in `read`: each converted
// to its field's engine type with normalize_input (and charged); the other
// columns stay absent. A position beyond the batch fails with "planner
// removed a required column".
Result<Input> batch_input(const arrow::RecordBatch& batch, const std::set<uint64_t>& read,
                          const memory::Budget& budget);
// The rows at `indices` (in that order, duplicates allowed) of every present
// column; absent columns stay absent; rows = indices.size(). With `only`,
// just the present columns it lists are gathered and the rest are absent
// (a column the expression at hand never reads may be one that only its
// consumer can read, such as text still held as dictionary entry numbers).
Result<Input> take_input(const std::vector<std::optional<Value>>& columns,
                         const std::vector<uint32_t>& indices, const memory::Budget& budget,
                         const std::set<uint64_t>* only = nullptr);

// Free-function spelling of Expr::eval.
inline Result<Value> eval(const Expr& e, const Input& input, const memory::Budget& budget) {
  return e.eval(input, budget);
}

// ---- result builders shared by the kernels ---------------------------------------
// Decimal128(38, scale) from optional values (missing -> NULL) / plain values.
// A scale above 38 is refused.
Result<arrow::ArrayRef> decimal(const std::vector<std::optional<int128>>& values, uint32_t scale);
Result<arrow::ArrayRef> decimal_non_null(const std::vector<int128>& values, uint32_t scale);
// An all-NULL column in the internal form of `type`.
arrow::ArrayRef null_column(types::Type type, int64_t rows);
// A constant column of `rows` copies of a literal in the internal form of
// `type` (NULL gives null_column).
Result<arrow::ArrayRef> literal_column(const Datum& value, types::Type type, int64_t rows);

}  // namespace quorlix::expr
