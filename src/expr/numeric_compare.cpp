#include "expr/numeric_compare.h"

#include <cmath>
#include <cstring>

#include "arrow/compute/compare.h"
#include "expr/arith.h"

namespace quorlix::expr {

using arrow::ArrayData;
using arrow::ArrayRef;
using arrow::Buffer;
using types::Tag;
using types::uint128;

namespace numeric_compare {

Ordering integer_real(int128 i, double x) {
  // 2^127 as a double; every 128-bit integer lies in [-2^127, 2^127).
  static const double kTwo127 = std::ldexp(1.0, 127);
  if (std::isnan(x)) return Ordering::Unordered;
  if (x < -kTwo127) return Ordering::Greater;
  if (x >= kTwo127) return Ordering::Less;
  // |x| < 2^127 here (or x == -2^127), so its truncation is an exact int128.
  const double td = std::trunc(x);
  const int128 t = int128(td);
  if (i != t) return i < t ? Ordering::Less : Ordering::Greater;
  const double f = x - td;  // exact: both share the exponent range of x
  if (f > 0) return Ordering::Less;
  if (f < 0) return Ordering::Greater;
  return Ordering::Equal;
}

bool holds(Op op, Ordering o) {
  switch (op) {
    case Op::Eq: return o == Ordering::Equal;
    case Op::Ne: return o != Ordering::Equal;
    case Op::Lt: return o == Ordering::Less;
    case Op::Le: return o == Ordering::Less || o == Ordering::Equal;
    case Op::Gt: return o == Ordering::Greater;
    case Op::Ge: return o == Ordering::Greater || o == Ordering::Equal;
    default: return false;
  }
}

Ordering reverse(Ordering o) {
  if (o == Ordering::Less) return Ordering::Greater;
  if (o == Ordering::Greater) return Ordering::Less;
  return o;
}

ArrayRef compare(Op op, const ArrayData& left, const ArrayData& right, bool left_is_integer) {
  const ArrayData& ints = left_is_integer ? left : right;
  const ArrayData& reals = left_is_integer ? right : left;
  const int64_t n = std::min(left.length, right.length);
  auto values = Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
  auto validity = Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
  bool any_null = false;
  const bool real_null_type = reals.type->id == arrow::TypeId::Null;
  for (int64_t i = 0; i < n; ++i) {
    if (real_null_type || !ints.is_valid(i) || !reals.is_valid(i)) {
      any_null = true;
      continue;
    }
    Ordering o = integer_real(ints.decimal_value(i), reals.values<double>()[i]);
    if (!left_is_integer) o = reverse(o);
    arrow::set_bit(validity->mutable_data(), i);
    if (holds(op, o)) arrow::set_bit(values->mutable_data(), i);
  }
  return arrow::make_array(arrow::boolean(), n, {any_null ? arrow::BufferRef(validity) : nullptr, values});
}

}  // namespace numeric_compare

namespace {

arrow::compute::CompareOp compare_op(Op op) {
  switch (op) {
    case Op::Eq: return arrow::compute::CompareOp::Eq;
    case Op::Ne: return arrow::compute::CompareOp::NotEq;
    case Op::Lt: return arrow::compute::CompareOp::Lt;
    case Op::Le: return arrow::compute::CompareOp::LtEq;
    case Op::Gt: return arrow::compute::CompareOp::Gt;
    default: return arrow::compute::CompareOp::GtEq;
  }
}

template <class T>
bool ordered(Op op, const T& a, const T& b) {
  switch (op) {
    case Op::Eq: return a == b;
    case Op::Ne: return a != b;
    case Op::Lt: return a < b;
    case Op::Le: return a <= b;
    case Op::Gt: return a > b;
    default: return a >= b;
  }
}

// Per-row comparisons for the pairs the columnar kernel does not take.
// `row` returns the row's truth or a message.
template <class Row>
Result<ArrayRef> per_row(const ArrayData& left, const ArrayData& right, Row&& row) {
  const int64_t n = std::min(left.length, right.length);
  auto values = Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
  auto validity = Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
  bool any_null = false;
  for (int64_t i = 0; i < n; ++i) {
    if (!left.is_valid(i) || !right.is_valid(i)) {
      any_null = true;
      continue;
    }
    QX_ASSIGN_OR_RETURN(bool truth, row(i));
    arrow::set_bit(validity->mutable_data(), i);
    if (truth) arrow::set_bit(values->mutable_data(), i);
  }
  return arrow::make_array(arrow::boolean(), n, {any_null ? arrow::BufferRef(validity) : nullptr, values});
}

}  // namespace

Result<ArrayRef> compare_same_type(Op op, const ArrayRef& left, bool left_scalar, const ArrayRef& right,
                                   bool right_scalar) {
  using arrow::compute::Datum;
  Datum l = left_scalar ? Datum::scalar(left) : Datum(left);
  Datum r = right_scalar ? Datum::scalar(right) : Datum(right);
  // Library errors enter messages as their display text, unchanged.
  return arrow::compute::compare(compare_op(op), l, r);
}

Result<ArrayRef> comparison(Op op, const ArrayRef& left, types::Type left_type, const ArrayRef& right,
                            types::Type right_type) {
  const int64_t n = std::min(left->length, right->length);
  if (left_type.is_null() && right_type.is_null()) return null_column(types::Type::boolean(), n);
  if (left_type.tag == Tag::Int && right_type.tag == Tag::Float) {
    return numeric_compare::compare(op, *left, *right, true);
  }
  if (left_type.tag == Tag::Float && right_type.tag == Tag::Int) {
    return numeric_compare::compare(op, *left, *right, false);
  }
  if ((left_type.tag == Tag::Float && (right_type.tag == Tag::Decimal || right_type.tag == Tag::Float)) ||
      (right_type.tag == Tag::Float && left_type.tag == Tag::Decimal)) {
    QX_ASSIGN_OR_RETURN(ArrayRef l, to_float(left, left_type));
    QX_ASSIGN_OR_RETURN(ArrayRef r, to_float(right, right_type));
    return compare_same_type(op, l, false, r, false);
  }
  if (left_type == right_type) return compare_same_type(op, left, false, right, false);
  if (left_type.is_exact() && right_type.is_exact()) {
    const uint32_t ls = left_type.exact_scale(), rs = right_type.exact_scale();
    const uint32_t s = std::max(ls, rs);
    const int128 lf = types::pow10(s - ls), rf = types::pow10(s - rs);
    return per_row(*left, *right, [&](int64_t i) -> Result<bool> {
      QX_ASSIGN_OR_RETURN(int128 a, integer::multiply(left->decimal_value(i), lf));
      QX_ASSIGN_OR_RETURN(int128 b, integer::multiply(right->decimal_value(i), rf));
      return ordered(op, a, b);
    });
  }
  // A guard for pairs the binder never builds: chosen by the left type.
  return per_row(*left, *right, [&](int64_t i) -> Result<bool> {
    switch (left_type.tag) {
      case Tag::Int:
      case Tag::Decimal: {
        QX_ASSIGN_OR_RETURN(uint32_t rs, right_type.scale());
        const uint32_t ls = left_type.exact_scale(), s = std::max(ls, rs);
        QX_ASSIGN_OR_RETURN(int128 a, types::rescale(left->decimal_value(i), ls, s));
        QX_ASSIGN_OR_RETURN(int128 b, types::rescale(numeric(*right).decimal_value(i), rs, s));
        return ordered(op, a, b);
      }
      case Tag::Bool: return ordered(op, left->bool_value(i), boolean(*right).bool_value(i));
      case Tag::Text: return ordered(op, left->binary_value(i), right->binary_value(i));
      case Tag::Date: return ordered(op, left->values<int32_t>()[i], right->values<int32_t>()[i]);
      default: return Err("unsupported comparison type");
    }
  });
}

}  // namespace quorlix::expr
