// INTEGER/REAL provenance of bound expressions and single-input plans.
//
// INTEGER and REAL behave differently (INTEGER division truncates, FACTORIAL
// takes only integers) and a column has one Arrow type for all its rows, so
// an expression whose INTEGER-or-REAL nature depends on the row cannot be
// carried. The engine refuses such expressions before reading any data, in
// the three places where the nature matters: a CASE whose own result is a
// row-dependent mix, a division or remainder with such an operand, and a
// FACTORIAL of one. The proof propagates one Fact per column bottom-up
// through the tree; the same Facts also record what is known at plan time
// (an INTEGER constant, a known truth value, nullability), which the binder
// uses without refusing anything to type a CASE from its reachable arms.
//
// Two modes: `enforcing` computes and refuses; otherwise only computes.
//
// Walks iterate along the left operand of Binary chains, so the left-deep
// AND/OR chains of long IN lists and predicates do not deepen the stack.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "arrow/type.h"
#include "bind/plan.h"
#include "common/result.h"
#include "expr.h"

namespace quorlix::mixed_numeric {

// Truth values.
inline constexpr uint8_t kFalse = 0;
inline constexpr uint8_t kTrue = 1;
inline constexpr uint8_t kUnknownTruth = 2;
// numeric_kinds bits.
inline constexpr uint8_t kInteger = 1;
inline constexpr uint8_t kReal = 2;
// nullability bits.
inline constexpr uint8_t kMayBeNull = 1;
inline constexpr uint8_t kMayBeValue = 2;

inline constexpr const char* kRowDependentMix =
    "unsupported: row-dependent mixed Int/Float conditional requires tagged numeric representation";
inline constexpr const char* kReachableTypeScope =
    "unsupported: conditional reachable-type normalization proof limit or scope";
inline constexpr const char* kProvenanceColumn = "internal: mixed numeric provenance column";

// The binder retypes a CASE only up to this many nodes.
inline constexpr size_t kCaseRetypeNodeBudget = 256;

struct Fact {
  std::optional<types::int128> constant;  // every non-NULL value equals it (INTEGER only)
  bool row_dependent = false;
  bool mixed_by_row = false;
  uint8_t truth = kUnknownTruth;
  uint8_t numeric_kinds = 0;
  uint8_t nullability = kMayBeNull | kMayBeValue;

  bool always_null() const { return nullability == kMayBeNull; }
  bool never_null() const { return (nullability & kMayBeNull) == 0; }
  bool may_be_null() const { return (nullability & kMayBeNull) != 0; }
  bool row_dependent_mix() const {
    return numeric_kinds == (kInteger | kReal) && mixed_by_row && row_dependent;
  }
  // The Fact of a column whose values come from either source.
  static Fact union_of(const Fact& a, const Fact& b);
  // No constant, not row dependent, truth unknown, never a number, always NULL.
  static Fact always_null_fact();

  bool operator==(const Fact&) const = default;
};

// numeric_kinds of a result type: 1 INTEGER, 2 REAL, 0 otherwise.
uint8_t kinds_of(types::Type type);

// One Fact per field (unsupported field types count as neither kind).
std::vector<Fact> fields(const std::vector<arrow::FieldRef>& fields);
// The Fact at index, or "internal: mixed numeric provenance column".
Result<Fact> get(const std::vector<Fact>& facts, uint64_t index);

// Divisor status of `/` or `%`.
enum class Divisor : uint8_t { NonZero = 0, Zero = 1, Unknown = 2 };
Divisor constant_zero(const expr::Expr& divisor, expr::Op op);

// The Fact of a bound expression over column facts.
Result<Fact> expression_mode(const expr::Expr& expression, const std::vector<Fact>& facts,
                             bool enforcing);

// UPDATE: the WHERE predicate (if any) then every assigned value; DELETE:
// the WHERE predicate alone. Enforcing; the first refusal.
Status validate_expressions(const std::vector<arrow::FieldRef>& fields,
                            const std::vector<const expr::Expr*>& expressions);

// The facts of a plan's outputs given its input facts.
Result<std::vector<Fact>> plan_mode(const bind::Plan& plan, const std::vector<Fact>& facts,
                                    bool known_empty, bool enforcing);

namespace normalize {
// True when the tree has at most `budget` nodes.
bool bounded(const expr::Expr& expression, size_t budget);
}  // namespace normalize

}  // namespace quorlix::mixed_numeric
