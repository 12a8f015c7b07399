// The kernel entry points that evaluate their own operands through
// Expr::eval: the literal roads of arithmetic and comparison, NULLIF and
// CAST. They live apart from the array kernels so that code using only the
// array kernels does not depend on the evaluator.
#include "expr/arith.h"
#include "expr/casts.h"
#include "expr/evaluate.h"
#include "expr/nullif.h"
#include "expr/remainder.h"
#include "expr/numeric_compare.h"

namespace quorlix::expr {

namespace {

bool is_literal(const Expr& e) { return e.is<kind::Literal>(); }

// A literal evaluated over an input of no columns and one row.
Result<Value> eval_constant(const Expr& literal, const memory::Budget& budget) {
  Input one;
  one.rows = 1;
  return literal.eval(one, budget);
}

// For a numeric literal whose value the road reads straight from the node:
// the reservation its one-row evaluation takes, to be held exactly as long
// as that evaluation's column would be, without building the column.
Result<memory::Reservation> reserve_constant(const Expr& literal, const memory::Budget& budget) {
  return reserve_node(literal, 1, budget);
}

int128 numeric_literal_value(const Expr& literal) { return std::get<int128>(literal.as<kind::Literal>()->value); }

}  // namespace

std::optional<Result<arrow::ArrayRef>> scalar_arithmetic(Op op, const Expr& left, const Expr& right,
                                                         types::Type result, const Input& input,
                                                         const memory::Budget& budget) {
  if (op == Op::Mod) {
    // INTEGER % literal (a key % k): by the literal itself, never made a
    // column of its value in every row.
    if (!right.is_numeric_literal() || left.type.tag != types::Tag::Int || right.type.tag != types::Tag::Int ||
        result.tag != types::Tag::Int) {
      return std::nullopt;
    }
    auto value = left.eval(input, budget);
    if (!value) return Result<arrow::ArrayRef>(Err(std::move(value).error()));
    auto constant = reserve_constant(right, budget);
    if (!constant) return Result<arrow::ArrayRef>(Err(std::move(constant).error()));
    return remainder::by_constant(numeric(*value), numeric_literal_value(right));
  }
  if (op != Op::Add && op != Op::Sub && op != Op::Mul) return std::nullopt;
  if (!left.type.is_exact() || !right.type.is_exact() || !result.is_exact()) return std::nullopt;
  const bool left_literal = left.is_numeric_literal(), right_literal = right.is_numeric_literal();
  if (left_literal == right_literal) return std::nullopt;
  const Expr& literal = left_literal ? left : right;
  const Expr& column = left_literal ? right : left;
  auto value = column.eval(input, budget);
  if (!value) return Result<arrow::ArrayRef>(Err(std::move(value).error()));
  auto constant = reserve_constant(literal, budget);
  if (!constant) return Result<arrow::ArrayRef>(Err(std::move(constant).error()));
  const int128 c = numeric_literal_value(literal);
  return exact_with_constant(op, numeric(*value), column.type, c, literal.type, left_literal, result);
}

namespace {

// The column-with-constant + or - node under a product (`column op literal`
// or `literal op column`, all exact), or null.
const kind::Binary* constant_sum(const Expr& e) {
  const auto* bin = e.as<kind::Binary>();
  if (bin == nullptr || (bin->op != Op::Add && bin->op != Op::Sub) || !e.type.is_exact()) return nullptr;
  const Expr& l = *bin->left;
  const Expr& r = *bin->right;
  if (!l.type.is_exact() || !r.type.is_exact() || l.is_numeric_literal() == r.is_numeric_literal()) return nullptr;
  // A plain column: its value costs no reservation, so holding it through
  // the product keeps every reservation figure of the unfused nodes.
  const Expr& column = l.is_numeric_literal() ? r : l;
  if (!column.is<kind::Column>()) return nullptr;
  return bin;
}

}  // namespace

std::optional<Result<arrow::ArrayRef>> fused_product(Op op, const Expr& left, const Expr& right,
                                                     types::Type result, const Input& input,
                                                     const memory::Budget& budget) {
  if (op != Op::Mul || !result.is_exact() || !left.type.is_exact() || !right.type.is_exact() ||
      is_literal(left) || is_literal(right)) {
    return std::nullopt;
  }
  const kind::Binary* sum = constant_sum(right);
  const bool sum_right = sum != nullptr;
  if (sum == nullptr) sum = constant_sum(left);
  if (sum == nullptr) return std::nullopt;
  const Expr& sum_node = sum_right ? right : left;
  const Expr& other = sum_right ? left : right;
  const bool constant_left = sum->left->is_numeric_literal();
  const Expr& literal = constant_left ? *sum->left : *sum->right;
  const Expr& column = constant_left ? *sum->right : *sum->left;
  // The unfused order: the product's operands left to right; the sum node
  // reserves as it would, evaluates its column, then its constant.
  std::optional<Value> a;
  if (sum_right) {
    auto v = other.eval(input, budget);
    if (!v) return Result<arrow::ArrayRef>(Err(std::move(v).error()));
    a = std::move(*v);
  }
  auto reservation = reserve_node(sum_node, input.rows, budget);
  if (!reservation) return Result<arrow::ArrayRef>(Err(std::move(reservation).error()));
  auto b = column.eval(input, budget);
  if (!b) return Result<arrow::ArrayRef>(Err(std::move(b).error()));
  auto constant = reserve_constant(literal, budget);
  if (!constant) return Result<arrow::ArrayRef>(Err(std::move(constant).error()));
  const int128 c = numeric_literal_value(literal);
  if (!a) {
    auto v = other.eval(input, budget);
    if (!v) {
      // Unfused, the sum ran before this operand: its message comes first.
      auto sum_column = exact_with_constant(sum->op, *b->array, column.type, c, literal.type, constant_left,
                                            sum_node.type);
      if (!sum_column) return Result<arrow::ArrayRef>(Err(std::move(sum_column).error()));
      return Result<arrow::ArrayRef>(Err(std::move(v).error()));
    }
    a = std::move(*v);
  }
  return product_with_constant_sum(a->array, other.type, sum_right, sum->op, b->array, column.type, c,
                                   literal.type, constant_left, sum_node.type, result);
}

std::optional<Result<arrow::ArrayRef>> scalar_comparison(Op op, const Expr& left, const Expr& right,
                                                         const Input& input, const memory::Budget& budget) {
  if (!is_comparison(op) || is_literal(left) == is_literal(right)) return std::nullopt;
  const bool literal_left = is_literal(left);
  const Expr& literal = literal_left ? left : right;
  const Expr& other = literal_left ? right : left;
  if (other.type.tag == types::Tag::Float || other.type.is_null()) return std::nullopt;
  Expr constant = literal;
  if (!(literal.type == other.type)) {
    // A literal of a smaller exact scale is raised once, so the column meets
    // a scalar of its own type.
    if (!literal.type.is_exact() || !other.type.is_exact() || !literal.is_numeric_literal() ||
        literal.type.exact_scale() > other.type.exact_scale()) {
      return std::nullopt;
    }
    auto raised = types::rescale(std::get<int128>(literal.as<kind::Literal>()->value), literal.type.exact_scale(),
                                 other.type.exact_scale());
    if (!raised) return std::nullopt;
    constant = Expr::literal(*raised, other.type);
  }
  const Datum& datum = constant.as<kind::Literal>()->value;
  std::optional<ConstantOperand> direct;
  if (const auto* d = std::get_if<DateValue>(&datum); d != nullptr && constant.type.tag == types::Tag::Date) {
    direct = ConstantOperand{true, d->days, 0, 0};
  } else if (const auto* v = std::get_if<int128>(&datum); v != nullptr && constant.type.is_exact()) {
    direct = ConstantOperand{false, 0, *v, constant.type.exact_scale()};
  }
  if (direct) {
    auto held = reserve_constant(constant, budget);
    if (!held) return Result<arrow::ArrayRef>(Err(std::move(held).error()));
    auto value = other.eval(input, budget);
    if (!value) return Result<arrow::ArrayRef>(Err(std::move(value).error()));
    if (auto out = compare_with_constant(op, *value->array, *direct, literal_left)) {
      return Result<arrow::ArrayRef>(std::move(*out));
    }
    // The one-row column the literal's evaluation would have built.
    auto scalar = literal_column(datum, constant.type, 1);
    if (!scalar) return Result<arrow::ArrayRef>(Err(std::move(scalar).error()));
    return literal_left ? compare_same_type(op, *scalar, true, value->array, false)
                        : compare_same_type(op, value->array, false, *scalar, true);
  }
  auto scalar = eval_constant(constant, budget);
  if (!scalar) return Result<arrow::ArrayRef>(Err(std::move(scalar).error()));
  auto value = other.eval(input, budget);
  if (!value) return Result<arrow::ArrayRef>(Err(std::move(value).error()));
  if (auto direct = compare_with_constant(op, *value->array, *scalar->array, literal_left)) {
    return Result<arrow::ArrayRef>(std::move(*direct));
  }
  return literal_left ? compare_same_type(op, scalar->array, true, value->array, false)
                      : compare_same_type(op, value->array, false, scalar->array, true);
}

Result<Value> nullif::evaluate(const Expr& a, const Expr& b, types::Type node_type, const Input& input,
                               const memory::Budget& budget) {
  QX_ASSIGN_OR_RETURN(Value first, a.eval(input, budget));
  QX_ASSIGN_OR_RETURN(Value second, b.eval(input, budget));
  return combine(first, a.type, second, b.type, node_type, budget);
}

Result<Value> casts::evaluate(const Expr& operand, types::Type target, const Input& input,
                              const memory::Budget& budget) {
  QX_ASSIGN_OR_RETURN(Value value, operand.eval(input, budget));
  return convert(value, operand.type, target, budget);
}

}  // namespace quorlix::expr
