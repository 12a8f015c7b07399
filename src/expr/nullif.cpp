/*
 * Computes NULLIF by keeping a's values and building a new validity bitmap for them. combine
 * reserves budget, then walks the rows and asks equal about those where both operands are
 * non-NULL; a match leaves the row's bit clear. An error from equal ends the whole batch. The
 * trimmed reservation travels with the returned Value.
 */
#include "expr/nullif.h"

#include "expr/numeric_compare.h"
#include "numeric_float.h"

namespace quorlix::expr::nullif {

using types::Tag;

namespace {

// Throws instead of returning Err: a row past the end means mismatched operand lengths, not bad
// data.
double real_at(const arrow::ArrayData& a, int64_t row) {
  if (row >= a.length) throw std::logic_error("internal: NULLIF row beyond the REAL column");
  return a.values<double>()[row];
}

}  // namespace

Result<bool> equal(const arrow::ArrayData& a, types::Type at, const arrow::ArrayData& b, types::Type bt,
                   int64_t row) {
  using numeric_compare::integer_real;
  using numeric_compare::Ordering;
  if (at.tag == Tag::Float) {
    const double x = real_at(a, row);
    // The integer goes first whichever side it came from; equality is symmetric, so the Ordering
    // needs no reversal. NaN gives Unordered, hence not equal, and a's value stays.
    if (bt.tag == Tag::Int) return integer_real(numeric(b).decimal_value(row), x) == Ordering::Equal;
    if (bt.tag == Tag::Decimal) {
      QX_ASSIGN_OR_RETURN(double y, numeric_float::scaled_by(b.decimal_value(row), types::pow10(bt.exact_scale())));
      return x == y;
    }
    if (bt.tag == Tag::Float) return x == real_at(b, row);
  } else if (at.is_exact() && bt.tag == Tag::Float) {
    const double y = real_at(b, row);
    if (at.tag == Tag::Int) return integer_real(numeric(a).decimal_value(row), y) == Ordering::Equal;
    QX_ASSIGN_OR_RETURN(double x, numeric_float::scaled_by(a.decimal_value(row), types::pow10(at.exact_scale())));
    return x == y;
  } else if (at.is_exact() && bt.is_exact()) {
    // For 1.5 (15 at scale 1) against 1.50 (150 at scale 2), s is 2 and 15 becomes 150, so they
    // match. A failed rescale is returned as an error, not as "different".
    const uint32_t s = std::max(at.exact_scale(), bt.exact_scale());
    QX_ASSIGN_OR_RETURN(int128 x, types::rescale(numeric(a).decimal_value(row), at.exact_scale(), s));
    QX_ASSIGN_OR_RETURN(int128 y, types::rescale(numeric(b).decimal_value(row), bt.exact_scale(), s));
    return x == y;
  } else if (at.tag == bt.tag) {
    switch (at.tag) {
      case Tag::Bool: return a.bool_value(row) == b.bool_value(row);
      case Tag::Text:
      case Tag::Binary: return a.binary_value(row) == b.binary_value(row);
      case Tag::Date: return a.values<int32_t>()[row] == b.values<int32_t>()[row];
      default: break;
    }
  }
  return Err("invalid NULLIF comparison types");
}

Result<Value> combine(const Value& a, types::Type a_type, const Value& b, types::Type b_type,
                      types::Type node_type, const memory::Budget& budget) {
  const uint64_t rows = uint64_t(a.array->length);
  uint64_t mask = 0, total = 0;
  // Checked arithmetic, since a wrapped size would reserve too little. 1000 rows give 32 * 1000 +
  // 256 = 32256 bytes on top of a's size.
  if (__builtin_mul_overflow(rows, uint64_t(32), &mask) || __builtin_add_overflow(mask, uint64_t(256), &mask)) {
    return Err("NULLIF mask size overflow");
  }
  if (__builtin_add_overflow(mask, uint64_t(arrow::memory_size(*a.array)), &total)) {
    return Err("NULLIF output size overflow");
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation reservation, budget.reserve(total));
  // An untyped NULL a has no values to share, so the result is built in the node's type and b is
  // not read.
  if (a_type.is_null()) {
    arrow::ArrayRef out = null_column(node_type, int64_t(rows));
    reservation.release_excess(arrow::memory_size(*out));
    return Value::allocated(std::move(out), std::move(reservation));
  }
  const arrow::ArrayData& x = *a.array;
  const arrow::ArrayData& y = *b.array;
  // Nothing equals an untyped NULL, so each non-NULL row of a is kept without calling equal, which
  // has no case for that type.
  const bool b_all_null = y.type->id == arrow::TypeId::Null;
  // The keep flags become a's new validity, indexed from a's own offset.
  auto bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(x.offset + int64_t(rows))));
  for (int64_t i = 0; i < int64_t(rows); ++i) {
    if (!x.is_valid(i)) continue;
    bool keep = true;
    if (!b_all_null && y.is_valid(i)) {
      QX_ASSIGN_OR_RETURN(bool same, equal(x, a_type, y, b_type, i));
      keep = !same;
    }
    // With offset 3, row 0 sets bit 3.
    if (keep) arrow::set_bit(bits->mutable_data(), x.offset + i);
  }
  arrow::ArrayRef out = arrow::with_validity(a.array, bits);
  reservation.release_excess(arrow::memory_size(*out));
  return Value::allocated(std::move(out), std::move(reservation));
}

}  // namespace quorlix::expr::nullif
