/*
 * Decides at bind time which CASE and COALESCE branches can still produce a value, then types the
 * node from those alone. Both builders first fold a common type over the arms as written, which is
 * where incompatible types are refused. They then pass conditions or arguments one by one to the
 * folder, which checks the tree's shape and size before evaluating it. A fold answers "NULL",
 * "TRUE", "FALSE" or "some constant", and that answer drops an arm, ends the scan or leaves the
 * arm in place. The arms that survive are moved into the new node.
 */
#include "bind/branch_types.h"

#include <cmath>

#include "bind/typing.h"

namespace quorlix::bind::branch_types {

using expr::Expr;
using types::Tag;
using types::Type;
namespace k = expr::kind;

bool constant_bounded(const Expr& e, int& budget) {
  // Iterative over the left operand of Binary/Nullif chains; the node budget
  // bounds the whole walk anyway, so recursion depth is at most the budget.
  if (budget <= 0) return false;
  // The counter is shared by reference across the whole tree, so sibling operands draw on the same
  // allowance. Starting at 64, a tree of 64 nodes passes and the 65th visit returns false.
  --budget;
  return std::visit(
      [&](const auto& node) -> bool {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, k::Not> || std::is_same_v<T, k::Negate> ||
                      std::is_same_v<T, k::Cast>) {
          return constant_bounded(*node.operand, budget);
        } else if constexpr (std::is_same_v<T, k::IsNull>) {
          return constant_bounded(*node.operand, budget);
        } else if constexpr (std::is_same_v<T, k::Binary>) {
          return constant_bounded(*node.left, budget) && constant_bounded(*node.right, budget);
        } else if constexpr (std::is_same_v<T, k::Nullif>) {
          return constant_bounded(*node.first, budget) && constant_bounded(*node.second, budget);
        } else if constexpr (std::is_same_v<T, k::Literal>) {
          // Literals holding another value, such as a date, end the walk. A REAL can still arise
          // inside a foldable tree, for instance from a Cast of an integer.
          return std::holds_alternative<types::int128>(node.value) ||
                 std::holds_alternative<bool>(node.value) ||
                 std::holds_alternative<expr::NullValue>(node.value);
        } else if constexpr (std::is_same_v<T, k::Function>) {
          return (node.name == "factorial" || node.name == "abs") &&
                 constant_bounded(*node.argument, budget);
        } else {
          // Column nodes end up here, which is what lets constant() evaluate over an input that
          // has no columns.
          return false;
        }
      },
      e.kind);
}

std::optional<Expr> constant(const Expr& e) {
  int budget = kFoldNodeBudget;
  if (!constant_bounded(e, budget)) return std::nullopt;
  std::optional<Expr> folded;
  {
    // Declared before the evaluated value, so the value is destroyed first and its memory goes
    // back to a budget that still exists. The result is kept outside this block for the same
    // reason.
    memory::Budget private_budget(kFoldBudgetBytes);
    expr::Input input;
    input.rows = 1;
    auto value = e.eval(input, private_budget);
    if (!value) return std::nullopt;
    const arrow::ArrayData& array = *value->array;
    if (array.length < 1) return std::nullopt;
    // The NULL keeps the expression's own type, so folding does not turn a typed NULL into an
    // untyped one.
    if (array.id() == arrow::TypeId::Null || array.is_null(0)) return Expr::null_literal(e.type);
    switch (e.type.tag) {
      case Tag::Int:
      case Tag::Decimal:
        // INTEGER and DECIMAL results are both read from a Decimal128 array. Another layout counts
        // as not foldable rather than being reinterpreted.
        if (array.id() != arrow::TypeId::Decimal128) return std::nullopt;
        folded = Expr::literal(array.decimal_value(0), e.type);
        break;
      case Tag::Bool:
        if (array.id() != arrow::TypeId::Boolean) return std::nullopt;
        folded = Expr::literal(array.bool_value(0), e.type);
        break;
      case Tag::Float: {
        if (array.id() != arrow::TypeId::Float64) return std::nullopt;
        double v = array.values<double>()[0];
        if (!std::isfinite(v)) return std::nullopt;
        // The callers need to know only that the value is a non-NULL constant, so the expression
        // stands for itself and no REAL literal is built.
        folded = e;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return folded;
}

namespace {

bool is_null_literal(const Expr& e) {
  const auto* lit = e.as<k::Literal>();
  return lit != nullptr && std::holds_alternative<expr::NullValue>(lit->value);
}

bool is_bool_literal(const Expr& e, bool value) {
  const auto* lit = e.as<k::Literal>();
  if (lit == nullptr) return false;
  const bool* b = std::get_if<bool>(&lit->value);
  return b != nullptr && *b == value;
}

}  // namespace

Result<Expr> coalesce(std::vector<Expr> arguments) {
  Type declared = Type::null();
  for (const Expr& a : arguments) {
    // Run over the arguments before any is dropped, so an unreachable TEXT argument beside an
    // INTEGER one is still an error.
    QX_ASSIGN_OR_RETURN(declared, common_type(declared, a.type));
  }
  std::vector<Expr> kept;
  for (Expr& a : arguments) {
    std::optional<Expr> c = constant(a);
    if (!c) {
      kept.push_back(std::move(a));
      continue;
    }
    if (is_null_literal(*c)) continue;  // can never be chosen
    kept.push_back(std::move(a));       // kept as written; later ones are unreachable
    break;
  }
  if (kept.empty()) return Expr::null_literal(declared);
  // A sole survivor is returned bare and keeps its own type, not the declared one: COALESCE(1, d)
  // with a DECIMAL column d is just the INTEGER 1.
  if (kept.size() == 1) return std::move(kept.front());
  Type type = kept.back().type;
  for (const Expr& a : kept) {
    QX_ASSIGN_OR_RETURN(type, common_type(type, a.type));
  }
  k::Case node;
  // The last survivor needs no test, because whatever it yields is the answer once the earlier
  // ones were NULL. COALESCE(a, b) becomes CASE WHEN a IS NOT NULL THEN a ELSE b END.
  node.else_branch = std::move(kept.back());
  kept.pop_back();
  for (Expr& a : kept) {
    // The test takes a copy of the argument, and it must be built before the next line moves the
    // original into the arm's result.
    Expr test{k::IsNull{true, a}, Type::boolean()};
    node.arms.push_back(k::CaseArm{std::move(test), std::move(a)});
  }
  return Expr{std::move(node), type};
}

Result<Expr> case_(std::vector<std::pair<Expr, Expr>> arms, Expr else_branch) {
  Type declared = else_branch.type;
  for (const auto& arm : arms) {
    QX_ASSIGN_OR_RETURN(declared, common_type(declared, arm.second.type));
  }
  std::vector<k::CaseArm> kept;
  for (auto& arm : arms) {
    std::optional<Expr> c = constant(arm.first);
    if (!c) {
      kept.push_back(k::CaseArm{std::move(arm.first), std::move(arm.second)});
      continue;
    }
    if (is_null_literal(*c) || is_bool_literal(*c, false)) continue;
    if (is_bool_literal(*c, true)) {
      // An always-true condition takes over the ELSE, and the arms after it are dropped. CASE WHEN
      // a THEN 1 WHEN TRUE THEN 2 WHEN b THEN 3 ELSE 4 END becomes CASE WHEN a THEN 1 ELSE 2 END.
      else_branch = std::move(arm.second);
      break;
    }
    kept.push_back(k::CaseArm{std::move(arm.first), std::move(arm.second)});
  }
  if (kept.empty()) {
    // With no arm left, an untyped NULL still has to carry the type the query declared: CASE WHEN
    // FALSE THEN 1 END yields an INTEGER NULL.
    if (is_null_literal(else_branch) && else_branch.type.is_null()) else_branch.type = declared;
    return else_branch;
  }
  Type type = else_branch.type;
  for (const auto& arm : kept) {
    QX_ASSIGN_OR_RETURN(type, common_type(type, arm.result->type));
  }
  k::Case node;
  node.else_branch = std::move(else_branch);
  node.arms = std::move(kept);
  return Expr{std::move(node), type};
}

}  // namespace quorlix::bind::branch_types
