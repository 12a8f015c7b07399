/*
 * Evaluates a bound expression tree over one batch of rows. evaluate() is the hub: an input column
 * is returned without a reservation, AND/OR trees go to evaluate_logic(), and other nodes reserve
 * memory through reserve_node() before dispatch() evaluates their operands and computes the
 * result. Operands come back through evaluate(), so a node's reservation is normally held together
 * with those of the subtree below it, and then travels with the finished value. Bad data and
 * exceeded limits are returned as errors, while a broken promise about the tree or its columns is
 * thrown as std::logic_error.
 */
#include "expr/evaluate.h"

#include <cstring>
#include <limits>
#include <string_view>
#include <stdexcept>

#include "arrow/compute/boolean.h"
#include "expr/arith.h"
#include "expr/case.h"
#include "expr/casts.h"
#include "expr/nullif.h"
#include "platform/stack.h"
#include "expr/numeric_compare.h"
#include "expr/text.h"

namespace quorlix::expr {

namespace {

using arrow::ArrayData;
using arrow::ArrayRef;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Declared early because the helpers below evaluate their operands through it, while it in turn
// dispatches to them.
Result<Value> evaluate(const Expr& e, const Input& input, const memory::Budget& budget);

bool is_logic(const Expr& e) {
  const auto* bin = e.as<kind::Binary>();
  return bin != nullptr && (bin->op == Op::And || bin->op == Op::Or);
}

// Byte length of a TEXT or BLOB literal's payload, 0 for every other node.
uint64_t literal_bytes(const Expr& e) {
  const auto* lit = e.as<kind::Literal>();
  if (lit == nullptr) return 0;
  if (const auto* t = std::get_if<TextValue>(&lit->value)) return t->text.size();
  if (const auto* b = std::get_if<BytesValue>(&lit->value)) return b->bytes.size();
  return 0;
}

bool is_blob_literal(const Expr& e) {
  const auto* lit = e.as<kind::Literal>();
  return lit != nullptr && std::holds_alternative<BytesValue>(lit->value);
}

const ArrayData& utf8(const Value& v) {
  if (v.array->id() != arrow::TypeId::Utf8) {
    throw std::logic_error("internal: bound text array is not a Utf8 column");
  }
  return *v.array;
}

// A Null-typed operand of AND/OR counts as NULL in every row.
ArrayRef as_boolean(const Value& v) {
  if (v.array->id() == arrow::TypeId::Null) return arrow::new_null_array(arrow::boolean(), v.array->length);
  boolean(v);  // the bound type promises a Boolean column
  return v.array;
}

// AND/OR of two NULL-free Boolean columns whose slices start on a byte: the
// bits combined a word at a time, giving the same bytes and no validity,
// exactly as the Kleene kernel does when nothing is NULL. Nothing for any
// other pair.
std::optional<ArrayRef> plain_logic(Op op, const ArrayData& l, const ArrayData& r) {
  // A column with NULLs needs the three-valued kernel, and one whose slice starts inside a byte
  // would need its bits shifted. Either one sends the pair to the general path in combine_logic().
  if (l.id() != arrow::TypeId::Boolean || r.id() != arrow::TypeId::Boolean || l.null_count != 0 ||
      r.null_count != 0 || l.length != r.length || l.offset % 8 != 0 || r.offset % 8 != 0) {
    return std::nullopt;
  }
  const int64_t n = l.length;
  const size_t bytes = size_t(arrow::bytes_for_bits(n));
  auto values = arrow::Buffer::allocate(bytes);
  uint8_t* out = values->mutable_data();
  const uint8_t* a = l.buffers[1]->data() + l.offset / 8;
  const uint8_t* b = r.buffers[1]->data() + r.offset / 8;
  // Eight bytes at a time (the buffers may not be word aligned), then the rest.
  const bool is_and = op == Op::And;
  size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    const uint64_t z = is_and ? x & y : x | y;
    std::memcpy(out + i, &z, 8);
  }
  for (; i < bytes; ++i) out[i] = uint8_t(is_and ? a[i] & b[i] : a[i] | b[i]);
  // Clears the bits past the last row, which come from whatever follows the slices in the input
  // buffers. For n = 70 there are 9 bytes, one word and one tail byte, and 70 % 8 = 6 keeps the
  // low six bits of that last byte.
  if (n % 8 != 0) out[bytes - 1] &= uint8_t((1u << (n % 8)) - 1);
  return arrow::make_array(arrow::boolean(), n, {nullptr, std::move(values)});
}

Result<ArrayRef> combine_logic(Op op, const Value& left, const Value& right) {
  if (auto plain = plain_logic(op, *left.array, *right.array)) return std::move(*plain);
  const ArrayRef l = as_boolean(left);
  const ArrayRef r = as_boolean(right);
  return op == Op::And ? arrow::compute::and_kleene(*l, *r) : arrow::compute::or_kleene(*l, *r);
}

// AND/OR trees with an explicit stack: each frame is one AND/OR node that
// holds its evaluation reservation and, once evaluated, its left value. The
// order of reservations, evaluations and releases is that of the recursive
// definition: node reserves, (OR: tries membership), left, right, combine.
Result<Value> evaluate_logic(const Expr& root, const Input& input, const memory::Budget& budget) {
  struct Frame {
    const Expr* node;
    memory::Reservation reservation;
    // Together with `carry` this tells the loop where a frame stands: no carry means the left
    // operand has not been started, a carry with `left` empty is the left result, and a carry with
    // `left` set is the right result.
    std::optional<Value> left;
  };
  // One instance serves all OR nodes of this tree, so it has to outlive the single call to
  // start().
  MembershipShapes shapes;
  std::vector<Frame> stack;
  std::optional<Value> carry;

  // Starts one node: a finished value lands in `carry`; an AND/OR node whose
  // children are still to be evaluated becomes a frame.
  auto start = [&](const Expr& node) -> Status {
    if (!is_logic(node)) {
      // Only AND/OR nesting is kept off the call stack. Any other operand recurses here, and an
      // AND/OR below it, for instance under a NOT, begins its own evaluate_logic().
      QX_ASSIGN_OR_RETURN(Value v, evaluate(node, input, budget));
      carry = std::move(v);
      return Ok();
    }
    QX_ASSIGN_OR_RETURN(memory::Reservation reservation, reserve_node(node, input.rows, budget));
    const auto& bin = *node.as<kind::Binary>();
    if (bin.op == Op::Or && shapes.applies(node)) {
      // An empty optional means the OR does not have the membership shape and is evaluated as an
      // ordinary frame. A present optional is final even when it holds an error, which is returned
      // instead of trying the operands again.
      if (auto membership = string_membership(node, input, budget)) {
        QX_ASSIGN_OR_RETURN(ArrayRef column, std::move(*membership));
        carry = Value::allocated(std::move(column), std::move(reservation));
        return Ok();
      }
    }
    stack.push_back(Frame{&node, std::move(reservation), std::nullopt});
    return Ok();
  };

  QX_RETURN_IF_ERROR(start(root));
  while (!stack.empty()) {
    Frame& top = stack.back();
    const auto& bin = *top.node->as<kind::Binary>();
    if (!carry) {  // a fresh frame: its left operand comes first
      QX_RETURN_IF_ERROR(start(*bin.left));
      continue;
    }
    if (!top.left) {
      top.left = std::move(carry);
      // A moved-from std::optional still counts as holding a value. Without the reset, a right
      // operand that becomes a frame would take this stale value for its own left result.
      carry.reset();
      // start() may push a frame and reallocate the stack, so `top` must not be used after this
      // call. The loop fetches it again.
      QX_RETURN_IF_ERROR(start(*bin.right));
      continue;
    }
    Value right = std::move(*carry);
    carry.reset();
    ArrayRef out;
    // Tested only after both operands have been evaluated, so an error in either one still
    // surfaces.
    if (bin.left->type.is_null() && bin.right->type.is_null()) {
      out = null_column(top.node->type, int64_t(input.rows));
    } else {
      QX_ASSIGN_OR_RETURN(out, combine_logic(bin.op, *top.left, right));
    }
    // Taken out before the frame is destroyed, because it has to stay with the result.
    memory::Reservation reservation = std::move(top.reservation);
    stack.pop_back();  // the operands' values go with the frame
    carry = Value::allocated(std::move(out), std::move(reservation));
  }
  return std::move(*carry);
}

// Binary operators other than AND/OR (those run in evaluate_logic).
Result<ArrayRef> evaluate_binary(const Expr& node, const kind::Binary& bin, const Input& input,
                                 const memory::Budget& budget) {
  // The shortcuts look at the unevaluated operands and return nothing when they do not apply. They
  // must be tried before the two evaluate() calls below, or the operands would be computed first
  // for nothing. A shortcut's error is final, as with membership. The fused product is tried only
  // after scalar arithmetic has declined.
  if (is_comparison(bin.op)) {
    if (auto scalar = scalar_comparison(bin.op, *bin.left, *bin.right, input, budget)) {
      return std::move(*scalar);
    }
  } else if (auto scalar = scalar_arithmetic(bin.op, *bin.left, *bin.right, node.type, input, budget)) {
    return std::move(*scalar);
  } else if (auto fused = fused_product(bin.op, *bin.left, *bin.right, node.type, input, budget)) {
    return std::move(*fused);
  }
  QX_ASSIGN_OR_RETURN(Value left, evaluate(*bin.left, input, budget));
  QX_ASSIGN_OR_RETURN(Value right, evaluate(*bin.right, input, budget));
  if (bin.left->type.is_null() && bin.right->type.is_null()) {
    return null_column(node.type, int64_t(input.rows));
  }
  if (is_comparison(bin.op)) {
    return comparison(bin.op, left.array, bin.left->type, right.array, bin.right->type);
  }
  return binary_arithmetic(bin.op, left.array, bin.left->type, right.array, bin.right->type,
                           node.type);
}

Result<ArrayRef> evaluate_not(const Value& operand) {
  const ArrayRef array = as_boolean(operand);
  const ArrayData& a = *array;
  const int64_t n = a.length;
  auto bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
  uint8_t* out = bits->mutable_data();
  for (int64_t i = 0; i < n; ++i) {
    // Only a valid FALSE sets a bit, so TRUE, FALSE, NULL give the value bits 0, 1, 0. The NULL
    // row is marked by the copied validity, and its value bit stays clear.
    if (a.is_valid(i) && !a.bool_value(i)) arrow::set_bit(out, i);
  }
  return arrow::make_array(arrow::boolean(), n, {validity_bitmap(a), bits});
}

Result<ArrayRef> evaluate_is_null(const Value& operand, bool operand_is_null_type, bool negated) {
  const ArrayData& a = *operand.array;
  const int64_t n = a.length;
  auto bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
  uint8_t* out = bits->mutable_data();
  for (int64_t i = 0; i < n; ++i) {
    const bool is_null = operand_is_null_type || a.is_null(i);
    // With `negated` set, a NULL row compares true with true and its bit stays 0, which is the
    // answer for IS NOT NULL. The result itself is never NULL, so it has no validity bitmap.
    if (is_null != negated) arrow::set_bit(out, i);
  }
  return arrow::make_array(arrow::boolean(), n, {nullptr, bits});
}

Result<ArrayRef> evaluate_literal(const Expr& node, const kind::Literal& lit, uint64_t rows) {
  if (std::holds_alternative<TextValue>(lit.value)) {
    const uint64_t bytes = std::get<TextValue>(lit.value).text.size();
    uint64_t total = 0;
    // TEXT literals are checked here, after the node's reservation, whereas BLOB literals are
    // checked in reserve_node() before it. A TEXT literal that is too large can therefore fail on
    // the budget first.
    if (__builtin_mul_overflow(rows, bytes, &total) || total >= kLiteralOffsetLimit) {
      return Err("resource-limit: text array exceeds 32-bit offsets");
    }
  }
  return literal_column(lit.value, node.type, int64_t(rows));
}

Result<ArrayRef> evaluate_function(const Expr& node, const kind::Function& f, const Input& input,
                                   const memory::Budget& budget) {
  QX_ASSIGN_OR_RETURN(Value argument, evaluate(*f.argument, input, budget));
  if (f.name == "abs") return absolute(argument.array, f.argument->type);
  if (f.name == "length") return length_column(utf8(argument));
  if (f.name == "factorial") return factorial(numeric(argument));
  throw std::logic_error("internal: unknown function " + f.name);
}

// The kind dispatch of a non-Column node, paid for by `reservation`.
Result<Value> dispatch(const Expr& node, const Input& input, const memory::Budget& budget,
                       memory::Reservation reservation) {
  const uint64_t rows = input.rows;
  // Moves the node's reservation into the result, so a branch may call it only once. On an error
  // the reservation is not moved and is released when dispatch() returns.
  auto paid = [&](Result<ArrayRef> column) -> Result<Value> {
    if (!column) return Err(std::move(column).error());
    return Value::allocated(std::move(*column), std::move(reservation));
  };
  return std::visit(
      [&](const auto& k) -> Result<Value> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, kind::Column>) {
          throw std::logic_error("internal: column node dispatched");
        } else if constexpr (std::is_same_v<K, kind::Literal>) {
          return paid(evaluate_literal(node, k, rows));
        } else if constexpr (std::is_same_v<K, kind::Function>) {
          return paid(evaluate_function(node, k, input, budget));
        } else if constexpr (std::is_same_v<K, kind::Position>) {
          QX_ASSIGN_OR_RETURN(Value needle, evaluate(*k.needle, input, budget));
          QX_ASSIGN_OR_RETURN(Value haystack, evaluate(*k.haystack, input, budget));
          return paid(position_column(utf8(needle), utf8(haystack)));
        } else if constexpr (std::is_same_v<K, kind::Nullif>) {
          // NULLIF is given the budget and returns a complete Value, so the node's reservation is
          // dropped before it runs. That reservation still had to fit the budget when evaluate()
          // took it.
          reservation = memory::Reservation();
          return nullif::evaluate(*k.first, *k.second, node.type, input, budget);
        } else if constexpr (std::is_same_v<K, kind::Binary>) {
          return paid(evaluate_binary(node, k, input, budget));
        } else if constexpr (std::is_same_v<K, kind::Not>) {
          QX_ASSIGN_OR_RETURN(Value operand, evaluate(*k.operand, input, budget));
          return paid(evaluate_not(operand));
        } else if constexpr (std::is_same_v<K, kind::Negate>) {
          QX_ASSIGN_OR_RETURN(Value operand, evaluate(*k.operand, input, budget));
          if (k.operand->type.is_null()) return paid(null_column(node.type, int64_t(rows)));
          return paid(negate(operand.array, k.operand->type, node.type));
        } else if constexpr (std::is_same_v<K, kind::IsNull>) {
          QX_ASSIGN_OR_RETURN(Value operand, evaluate(*k.operand, input, budget));
          return paid(evaluate_is_null(operand, k.operand->type.is_null(), k.negated));
        } else if constexpr (std::is_same_v<K, kind::Like>) {
          QX_ASSIGN_OR_RETURN(Value value, evaluate(*k.value, input, budget));
          const auto* lit = k.pattern->template as<kind::Literal>();
          const auto* text = lit ? std::get_if<TextValue>(&lit->value) : nullptr;
          // A literal pattern is prepared once for all rows and is never expanded into a column,
          // so it takes no reservation of its own. Any other pattern is evaluated and matched row
          // by row.
          if (text != nullptr) {
            const LikePattern pattern(text->text);
            return paid(like_column(utf8(value), pattern, k.negated));
          }
          QX_ASSIGN_OR_RETURN(Value pattern, evaluate(*k.pattern, input, budget));
          return paid(like_columns(utf8(value), utf8(pattern), k.negated));
        } else if constexpr (std::is_same_v<K, kind::ExtractYear>) {
          QX_ASSIGN_OR_RETURN(Value operand, evaluate(*k.operand, input, budget));
          return paid(year_column(*operand.array));
        } else if constexpr (std::is_same_v<K, kind::Substring>) {
          QX_ASSIGN_OR_RETURN(Value value, evaluate(*k.value, input, budget));
          return paid(substring_column(utf8(value), k.skip, k.take));
        } else if constexpr (std::is_same_v<K, kind::Case>) {
          if (node.type == types::Type::binary()) {
            auto out = binary_case(k.arms, *k.else_branch, input, budget);
            // Unlike NULLIF and CAST, a BLOB CASE keeps the node's reservation while it runs and
            // drops it only afterwards, so both count against the budget during the evaluation.
            reservation = memory::Reservation();
            return out;
          }
          return paid(evaluate_case(k, node.type, input, budget));
        } else {
          // Makes a newly added node kind fail to compile until it has a branch above, instead of
          // being treated as a cast.
          static_assert(std::is_same_v<K, kind::Cast>);
          // convert() takes the cast's own reservation, so keeping this one would charge the node
          // twice.
          reservation = memory::Reservation();
          return casts::evaluate(*k.operand, node.type, input, budget);
        }
      },
      node.kind);
}

Result<Value> evaluate(const Expr& e, const Input& input, const memory::Budget& budget) {
  if (const auto* column = e.as<kind::Column>()) {
    if (column->index >= input.columns.size()) {
      throw std::logic_error("internal: column index beyond the evaluation input");
    }
    // An index out of range is a broken tree and throws above, while a slot that was never filled
    // is reported as an ordinary error.
    const auto& slot = input.columns[size_t(column->index)];
    if (!slot) return Err("missing projected column");
    return *slot;
  }
  // Each nested node that is not AND/OR uses more of the call stack, so the depth is checked
  // before going further down.
  QX_CHECK_STACK();
  if (is_logic(e)) return evaluate_logic(e, input, budget);
  QX_ASSIGN_OR_RETURN(memory::Reservation reservation, reserve_node(e, input.rows, budget));
  return dispatch(e, input, budget, std::move(reservation));
}

}  // namespace

// Handles an OR of string tests against one common operand, which is evaluated once instead of
// once per term. The first walk over the terms only counts them and finds the operand; fewer than
// two terms, or another shape, gives an empty optional before anything is evaluated.
std::optional<Result<ArrayRef>> string_membership(const Expr& expression, const Input& input,
                                                  const memory::Budget& budget) {
  const Expr* common = nullptr;
  uint64_t count = 0;
  if (!string_terms(expression, common, [&](std::string_view) { ++count; }) || count < 2) {
    return std::nullopt;
  }
  auto operand = common->eval(input, budget);
  if (!operand) return Result<ArrayRef>(Err(std::move(operand).error()));
  std::vector<std::string_view> literals;
  literals.reserve(size_t(count));
  // The second walk gets its own null pointer, as the first one did, so it starts from the same
  // state and visits the same terms.
  const Expr* again = nullptr;
  if (count <= kMembershipSlots) {
    string_terms(expression, again, [&](std::string_view l) { literals.push_back(l); });
    return Result<ArrayRef>(membership_column(*operand->array, literals));
  }
  if (count >= (uint64_t{1} << 58) ||
      count * kMembershipBytesPerTerm > std::numeric_limits<uint64_t>::max() - kMembershipBaseBytes) {
    return Result<ArrayRef>(Err("string membership size overflow"));
  }
  // Covers only the lookup workspace of a long list and is released on return. The result column
  // is paid for by the OR node's reservation, which evaluate_logic() holds.
  auto reservation = budget.reserve(count * kMembershipBytesPerTerm + kMembershipBaseBytes);
  if (!reservation) return Result<ArrayRef>(Err(std::move(reservation).error()));
  string_terms(expression, again, [&](std::string_view l) { literals.push_back(l); });
  return Result<ArrayRef>(membership_column(*operand->array, literals));
}

// Charges every row the fixed rate plus the literal's own length, since a literal is repeated for
// each row: 1,000 rows of a 20-byte literal add 20,000 bytes. The sum, the product and the final
// addition are each checked, so a huge batch gives an error and not a small wrapped reservation.
Result<memory::Reservation> reserve_node(const Expr& node, uint64_t rows,
                                         const memory::Budget& budget) {
  const uint64_t literal = literal_bytes(node);
  if (is_blob_literal(node)) {
    uint64_t total = 0;
    if (__builtin_mul_overflow(rows, literal, &total) || total >= kLiteralOffsetLimit) {
      return Err("resource-limit: binary array exceeds 32-bit offsets");
    }
  }
  uint64_t per_row = 0, bytes = 0;
  if (__builtin_add_overflow(kEvalBytesPerRow, literal, &per_row) ||
      __builtin_mul_overflow(rows, per_row, &bytes) || bytes > kMax - kEvalBaseBytes) {
    return Err("batch size overflow");
  }
  return budget.reserve(bytes + kEvalBaseBytes);
}

Result<Value> Expr::eval(const Input& input, const memory::Budget& budget) const {
  return evaluate(*this, input, budget);
}

}  // namespace quorlix::expr
