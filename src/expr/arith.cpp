#include "expr/arith.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "expr/remainder.h"
#include "expr/vector_level.h"
#include "numeric_float.h"

namespace quorlix::expr {

using arrow::ArrayData;
using arrow::ArrayRef;
using arrow::Buffer;
using arrow::BufferRef;
using types::Tag;
using types::uint128;

namespace {

// 10^18: the largest factor for which a 64-bit operand times the factor,
// doubled, stays below 10^38 (the per-row shortcut of add_sub).
constexpr int128 kShortcutFactorLimit = int128(1000000000000000000LL);
constexpr uint128 kTwo63 = uint128(1) << 63;

bool fits_i64(int128 v) { return v == int128(int64_t(v)); }

// The validity of `a` re-based to offset 0 as a fresh bitmap (all valid when
// it has no NULLs).
std::shared_ptr<Buffer> validity_copy(const ArrayData& a, int64_t n) {
  auto bits = Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
  if (a.null_count == 0 || a.validity() == nullptr) {
    std::memset(bits->mutable_data(), 0xFF, size_t(arrow::bytes_for_bits(n)));
  } else {
    arrow::copy_bits(a.validity(), a.offset, n, bits->mutable_data(), 0);
  }
  return bits;
}

// Bitmap of rows valid on both sides; null when neither side has NULLs.
BufferRef both_valid(const ArrayData& l, const ArrayData& r, int64_t n) {
  const bool ln = l.null_count > 0 || l.type->id == arrow::TypeId::Null;
  const bool rn = r.null_count > 0 || r.type->id == arrow::TypeId::Null;
  if (!ln && !rn) return nullptr;
  if (l.type->id == arrow::TypeId::Null || r.type->id == arrow::TypeId::Null) {
    return Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
  }
  auto bits = validity_copy(ln ? l : r, n);
  if (ln && rn) {
    // Both re-based to row 0, then combined a byte at a time.
    const auto right_bits = validity_copy(r, n);
    uint8_t* out = bits->mutable_data();
    const uint8_t* other = right_bits->data();
    const size_t bytes = size_t(arrow::bytes_for_bits(n));
    for (size_t i = 0; i < bytes; ++i) out[i] &= other[i];
  }
  return bits;
}

bool valid_at(const BufferRef& validity, int64_t i) {
  return validity == nullptr || arrow::get_bit(validity->data(), i);
}

// Clears the values of the NULL rows of a result whose rows were all
// computed (NULL rows carry zero values). `validity` starts at row 0.
void zero_null_rows(const uint8_t* validity, int64_t n, int128* out) {
  for (int64_t at = 0; at < n; at += 8) {
    const unsigned byte = validity[at >> 3];
    if (byte == 0xFF) continue;
    const int64_t rows = std::min<int64_t>(8, n - at);
    for (int64_t b = 0; b < rows; ++b) {
      const int128 keep = -int128((byte >> b) & 1);  // all ones or zero, no branch
      out[at + b] &= keep;
    }
  }
}

ArrayRef make_decimal(uint32_t scale, int64_t n, BufferRef validity, BufferRef values) {
  return arrow::make_array(arrow::decimal128(38, int32_t(scale)), n, {std::move(validity), std::move(values)});
}

const int128* decimal_values(const ArrayData& a) { return a.values<int128>(); }

// A fresh values buffer every row of which the kernel writes: not zeroed
// first (an empty one is allocated as before so its size figure is the same).
std::shared_ptr<Buffer> overwritten(size_t bytes) {
  return bytes == 0 ? Buffer::allocate(0) : Buffer::allocate_for_overwrite(bytes);
}

uint64_t magnitude(int64_t v) { return v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v); }

// What the 64-bit road learns while it runs: whether any operand needs more
// than 64 bits, and a bound on each side's magnitudes (the OR of them: never
// below the largest, at most twice it, and one cycle per row where a running
// maximum costs a compare-and-move chain). The rows it wrote count only when
// the proof holds afterwards.
struct NarrowProof {
  uint64_t wide = 0;
  uint64_t left = 0;
  uint64_t right = 0;
};

// The 128-bit values as pairs of 64-bit words, low word first, readable and
// writable whatever type the buffer was written as. Word loads (rather than
// int128 ones) are what lets the compiler vectorise the passes below.
static_assert(std::endian::native == std::endian::little);
using Word = uint64_t __attribute__((may_alias));

// One pass that both computes every row in wrapping 64-bit arithmetic and
// gathers the proof; when the proof holds every true result fits 64 bits, so
// the wrapped ones are exact. Branch-free, so the loop vectorises. `row` maps
// the two low words to the result's 64 bits.
template <class Row>
[[gnu::always_inline]] inline NarrowProof two_column_loop(const Word* __restrict l, const Word* __restrict r,
                                                          int64_t n, Word* __restrict out, Row row) {
  uint64_t wide = 0, ml = 0, mr = 0;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t a = int64_t(l[2 * i]), b = int64_t(r[2 * i]);
    wide |= (l[2 * i + 1] ^ uint64_t(a >> 63)) | (r[2 * i + 1] ^ uint64_t(b >> 63));
    ml |= magnitude(a);
    mr |= magnitude(b);
    const int64_t v = int64_t(row(uint64_t(a), uint64_t(b)));
    out[2 * i] = uint64_t(v);
    out[2 * i + 1] = uint64_t(v >> 63);
  }
  return NarrowProof{wide, ml, mr};
}

template <class Row>
[[gnu::always_inline]] inline NarrowProof one_column_loop(const Word* __restrict v, int64_t n, Word* __restrict out,
                                                          Row row) {
  uint64_t wide = 0, m = 0;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t a = int64_t(v[2 * i]);
    wide |= v[2 * i + 1] ^ uint64_t(a >> 63);
    m |= magnitude(a);
    const int64_t x = int64_t(row(uint64_t(a)));
    out[2 * i] = uint64_t(x);
    out[2 * i + 1] = uint64_t(x >> 63);
  }
  return NarrowProof{wide, m, 0};
}

template <class Row>
NarrowProof two_column_plain(const Word* l, const Word* r, int64_t n, Word* out, Row row) {
  return two_column_loop(l, r, n, out, row);
}
template <class Row>
NarrowProof one_column_plain(const Word* v, int64_t n, Word* out, Row row) {
  return one_column_loop(v, n, out, row);
}

#if defined(__x86_64__)
// The same loops compiled for AVX-512 (eight rows per instruction, with a
// native 64-bit multiply), taken when the processor has it.
#define QX_WIDE_TARGET __attribute__((target("avx512f,avx512dq,avx512vl")))
template <class Row>
QX_WIDE_TARGET NarrowProof two_column_wide(const Word* l, const Word* r, int64_t n, Word* out, Row row) {
  return two_column_loop(l, r, n, out, row);
}
template <class Row>
QX_WIDE_TARGET NarrowProof one_column_wide(const Word* v, int64_t n, Word* out, Row row) {
  return one_column_loop(v, n, out, row);
}
#undef QX_WIDE_TARGET

// And for AVX2 (four rows per instruction; the 64-bit multiply made of
// 32-bit ones, the sign words of compares).
#define QX_AVX2_TARGET __attribute__((target("avx2")))
template <class Row>
QX_AVX2_TARGET NarrowProof two_column_avx2(const Word* l, const Word* r, int64_t n, Word* out, Row row) {
  return two_column_loop(l, r, n, out, row);
}
template <class Row>
QX_AVX2_TARGET NarrowProof one_column_avx2(const Word* v, int64_t n, Word* out, Row row) {
  return one_column_loop(v, n, out, row);
}
#undef QX_AVX2_TARGET

bool has_wide_vectors() { return vector_level::allowed() == vector_level::Level::Avx512; }
#ifdef QX_TEST_HOOKS
bool avx2_loops_enabled = true;
#else
constexpr bool avx2_loops_enabled = true;
#endif
bool has_avx2() { return avx2_loops_enabled && vector_level::allowed() == vector_level::Level::Avx2; }
#endif

template <class Row>
NarrowProof two_column_pass(const int128* l, const int128* r, int64_t n, int128* out, Row row) {
  const auto* lw = reinterpret_cast<const Word*>(l);
  const auto* rw = reinterpret_cast<const Word*>(r);
  auto* ow = reinterpret_cast<Word*>(out);
#if defined(__x86_64__)
  if (has_wide_vectors()) return two_column_wide(lw, rw, n, ow, row);
  if (has_avx2()) return two_column_avx2(lw, rw, n, ow, row);
#endif
  return two_column_plain(lw, rw, n, ow, row);
}

template <class Row>
NarrowProof one_column_pass(const int128* v, int64_t n, int128* out, Row row) {
  const auto* vw = reinterpret_cast<const Word*>(v);
  auto* ow = reinterpret_cast<Word*>(out);
#if defined(__x86_64__)
  if (has_wide_vectors()) return one_column_wide(vw, n, ow, row);
  if (has_avx2()) return one_column_avx2(vw, n, ow, row);
#endif
  return one_column_plain(vw, n, ow, row);
}

// Rows of the 64-bit roads, all in wrapping unsigned arithmetic.
template <Op kOp>
struct ColumnsRow {  // a * lf op b * rf (factors 1 for *)
  uint64_t lf, rf;
  uint64_t operator()(uint64_t a, uint64_t b) const {
    if constexpr (kOp == Op::Mul) return a * b;
    else if constexpr (kOp == Op::Add) return a * lf + b * rf;
    else return a * lf - b * rf;
  }
};

template <Op kOp, bool kConstantLeft>
struct ConstantRow {  // a * k, a * f + k, k - a * f or a * f - k
  uint64_t f, k;
  uint64_t operator()(uint64_t a) const {
    if constexpr (kOp == Op::Mul) return a * k;
    else if constexpr (kOp == Op::Add) return a * f + k;
    else if constexpr (kConstantLeft) return k - a * f;
    else return a * f - k;
  }
};

template <Op kInner, bool kConstantLeft>
struct ProductRow {  // a times ConstantRow's sum of b
  uint64_t bf, k;
  uint64_t operator()(uint64_t a, uint64_t b) const { return a * ConstantRow<kInner, kConstantLeft>{bf, k}(b); }
};

Result<int128> scale_operand(int128 v, int128 f) {
  int128 out;
  if (__builtin_mul_overflow(v, f, &out)) return Err("numeric overflow");
  if (!types::fits_precision(out)) return Err("decimal precision 38 overflow");
  return out;
}

Result<std::pair<int128, int128>> add_sub_factors(Op op, types::Type left, types::Type right,
                                                  types::Type result) {
  if (op == Op::Mul) return std::pair<int128, int128>{1, 1};
  QX_ASSIGN_OR_RETURN(uint32_t ns, result.scale());
  QX_ASSIGN_OR_RETURN(uint32_t ls, left.scale());
  QX_ASSIGN_OR_RETURN(uint32_t rs, right.scale());
  if (ls > ns || rs > ns) return Err("implicit decimal scale loss is unsupported");
  QX_ASSIGN_OR_RETURN(int128 lf, types::factor(ns - ls));
  QX_ASSIGN_OR_RETURN(int128 rf, types::factor(ns - rs));
  return std::pair{lf, rf};
}

// The per-row shortcut inlined: operands within 64 bits need no check (a
// product of two is below 2^126 < 10^38; with factors <= 10^18 a sum or
// difference is below 2 * 2^63 * 10^18 < 10^38). False sends the row to the
// checked functions, which give the same value or the row's message.
inline bool quick_row(Op op, int128 a, int128 b, int128 fa, int128 fb, bool small_factors, int128* out) {
  if (!fits_i64(a) || !fits_i64(b)) return false;
  if (op == Op::Mul) {
    *out = a * b;
    return true;
  }
  if (!small_factors) return false;
  *out = op == Op::Add ? a * fa + b * fb : a * fa - b * fb;
  return true;
}

bool small(int128 fa, int128 fb) {
  return fa >= 0 && fb >= 0 && fa <= kShortcutFactorLimit && fb <= kShortcutFactorLimit;
}

inline Result<int128> apply(Op op, int128 a, int128 b, int128 fa, int128 fb) {
  return op == Op::Mul ? integer::multiply(a, b) : integer::add_sub(a, b, fa, fb, op == Op::Sub);
}

}  // namespace

// ---- per-row checked arithmetic ----------------------------------------------------

Result<int128> integer::add_sub(int128 a, int128 b, int128 fa, int128 fb, bool subtract) {
  if (fa >= 0 && fb >= 0 && fa <= kShortcutFactorLimit && fb <= kShortcutFactorLimit && fits_i64(a) &&
      fits_i64(b)) {
    const int128 x = a * fa, y = b * fb;
    return subtract ? x - y : x + y;
  }
  QX_ASSIGN_OR_RETURN(int128 x, scale_operand(a, fa));
  QX_ASSIGN_OR_RETURN(int128 y, scale_operand(b, fb));
  int128 out;
  if (subtract ? __builtin_sub_overflow(x, y, &out) : __builtin_add_overflow(x, y, &out)) {
    return Err("numeric overflow");
  }
  if (!types::fits_precision(out)) return Err("decimal precision 38 overflow");
  return out;
}

Result<int128> integer::multiply(int128 a, int128 b) {
  int128 out;
  if (__builtin_mul_overflow(a, b, &out)) return Err("numeric overflow");
  if (!types::fits_precision(out)) return Err("decimal precision 38 overflow");
  return out;
}

// ---- the 64-bit roads ----------------------------------------------------------------

uint128 largest_magnitude(std::span<const int128> values) {
  uint128 largest = 0;
  for (int128 v : values) {
    const uint128 m = v < 0 ? uint128(0) - uint128(v) : uint128(v);
    largest = m > largest ? m : largest;
  }
  return largest;
}

namespace {

bool qualifies(uint128 ml, uint128 mr, Op op, int128 lf, int128 rf) {
  if (ml >= kTwo63 || mr >= kTwo63 || lf < 0 || rf < 0 || uint128(lf) >= kTwo63 || uint128(rf) >= kTwo63) {
    return false;
  }
  if (op == Op::Mul) return ml * mr < kTwo63;  // both < 2^63: the product fits 128 bits
  if (op != Op::Add && op != Op::Sub) return false;
  return uint128(lf) * ml + uint128(rf) * mr < kTwo63;
}

}  // namespace

bool narrow_batch_arithmetic(std::span<const int128> left, std::span<const int128> right, Op op,
                             int128 left_factor, int128 right_factor, int128* out) {
  if (op != Op::Add && op != Op::Sub && op != Op::Mul) return false;
  const int64_t n = int64_t(std::min(left.size(), right.size()));
  const uint64_t lf = uint64_t(left_factor), rf = uint64_t(right_factor);
  NarrowProof p;
  switch (op) {
    case Op::Add: p = two_column_pass(left.data(), right.data(), n, out, ColumnsRow<Op::Add>{lf, rf}); break;
    case Op::Sub: p = two_column_pass(left.data(), right.data(), n, out, ColumnsRow<Op::Sub>{lf, rf}); break;
    default: p = two_column_pass(left.data(), right.data(), n, out, ColumnsRow<Op::Mul>{lf, rf}); break;
  }
  return p.wide == 0 && qualifies(p.left, p.right, op, left_factor, right_factor);
}

std::optional<std::pair<int128, int128>> narrow_factors(uint128 column_magnitude, uint128 constant_magnitude,
                                                        Op op, int128 column_factor, int128 constant_factor) {
  if (!qualifies(column_magnitude, constant_magnitude, op, column_factor, constant_factor)) return std::nullopt;
  return std::pair{column_factor, constant_factor};
}

// ---- exact +, -, * ----------------------------------------------------------------------

Result<ArrayRef> exact_arithmetic(Op op, const ArrayData& left, types::Type left_type, const ArrayData& right,
                                  types::Type right_type, types::Type result) {
  QX_ASSIGN_OR_RETURN(uint32_t scale, result.scale());
  QX_ASSIGN_OR_RETURN(auto factors, add_sub_factors(op, left_type, right_type, result));
  const auto [lf, rf] = factors;
  const int64_t n = std::min(left.length, right.length);
  numeric(left);
  numeric(right);
  const int128* l = decimal_values(left);
  const int128* r = decimal_values(right);
  BufferRef validity = both_valid(left, right, n);
  // Every row is written below (NULL rows as zero), so nothing is zeroed first.
  auto values = overwritten(size_t(n) * 16);
  auto* out = reinterpret_cast<int128*>(values->mutable_data());
  // The 64-bit road runs over NULL rows too: their slots may hold anything,
  // which can only make the proof fail (then the rows below redo the batch).
  if (n >= kNarrowBatchMinRows &&
      narrow_batch_arithmetic({l, size_t(n)}, {r, size_t(n)}, op, lf, rf, out)) {
    if (validity != nullptr) zero_null_rows(validity->data(), n, out);
    return make_decimal(scale, n, validity, values);
  }
  const bool small_factors = small(lf, rf);
  for (int64_t i = 0; i < n; ++i) {
    if (!valid_at(validity, i)) {
      out[i] = 0;
      continue;
    }
    if (quick_row(op, l[i], r[i], lf, rf, small_factors, &out[i])) continue;
    QX_ASSIGN_OR_RETURN(out[i], apply(op, l[i], r[i], lf, rf));
  }
  return make_decimal(scale, n, validity, values);
}

Result<ArrayRef> exact_with_constant(Op op, const ArrayData& column, types::Type column_type, int128 c,
                                     types::Type constant_type, bool constant_left, types::Type result) {
  QX_ASSIGN_OR_RETURN(uint32_t scale, result.scale());
  QX_ASSIGN_OR_RETURN(auto factors, constant_left ? add_sub_factors(op, constant_type, column_type, result)
                                                  : add_sub_factors(op, column_type, constant_type, result));
  const int128 cf = constant_left ? factors.second : factors.first;
  const int128 kf = constant_left ? factors.first : factors.second;
  numeric(column);
  const int64_t n = column.length;
  const int128* v = decimal_values(column);
  BufferRef validity = column.null_count > 0 ? BufferRef(validity_copy(column, n)) : nullptr;
  // Every row is written below (NULL rows as zero), so nothing is zeroed first.
  auto values = overwritten(size_t(n) * 16);
  auto* out = reinterpret_cast<int128*>(values->mutable_data());
  const uint128 cm = c < 0 ? uint128(0) - uint128(c) : uint128(c);
  // The constant side alone must pass the proof (a column of zeros) before
  // it is scaled into 64 bits; the column's magnitude (NULL slots included,
  // as in exact_arithmetic) is checked after.
  if (n >= kNarrowBatchMinRows && narrow_factors(0, cm, op, cf, kf)) {
    const uint64_t f = uint64_t(cf);
    const uint64_t k = uint64_t(int64_t(op == Op::Mul ? c : c * kf));  // |c| * kf < 2^63 by the proof
    NarrowProof p;
    if (op == Op::Mul) {
      p = one_column_pass(v, n, out, ConstantRow<Op::Mul, false>{f, k});
    } else if (op == Op::Add) {
      p = one_column_pass(v, n, out, ConstantRow<Op::Add, false>{f, k});
    } else if (!constant_left) {
      p = one_column_pass(v, n, out, ConstantRow<Op::Sub, false>{f, k});
    } else {
      p = one_column_pass(v, n, out, ConstantRow<Op::Sub, true>{f, k});
    }
    if (p.wide == 0 && narrow_factors(p.left, cm, op, cf, kf)) {
      if (validity != nullptr) zero_null_rows(validity->data(), n, out);
      return make_decimal(scale, n, validity, values);
    }
  }
  const bool small_factors = small(cf, kf);
  auto row = [&](int128 x) {
    return constant_left ? apply(op, c, x, kf, cf) : apply(op, x, c, cf, kf);
  };
  auto quick = [&](int128 x, int128* o) {
    return constant_left ? quick_row(op, c, x, kf, cf, small_factors, o)
                         : quick_row(op, x, c, cf, kf, small_factors, o);
  };
  for (int64_t i = 0; i < n; ++i) {
    if (!valid_at(validity, i)) {
      out[i] = 0;
      continue;
    }
    if (quick(v[i], &out[i])) continue;
    QX_ASSIGN_OR_RETURN(out[i], row(v[i]));
  }
  return make_decimal(scale, n, validity, values);
}

// ---- a product with a constant sum ---------------------------------------------------

Result<ArrayRef> product_with_constant_sum(const ArrayRef& a, types::Type a_type, bool a_left, Op inner_op,
                                           const ArrayRef& b, types::Type b_type, int128 c,
                                           types::Type c_type, bool constant_left, types::Type inner_type,
                                           types::Type result) {
  const int64_t n = a->length;
  if (inner_op == Op::Add || inner_op == Op::Sub) {
    if (n >= kNarrowBatchMinRows && b->length == n && result.is_exact() && inner_type.is_exact() &&
        a_type.is_exact()) {
      QX_ASSIGN_OR_RETURN(uint32_t scale, result.scale());
      QX_ASSIGN_OR_RETURN(auto factors, constant_left ? add_sub_factors(inner_op, c_type, b_type, inner_type)
                                                      : add_sub_factors(inner_op, b_type, c_type, inner_type));
      const int128 bf = constant_left ? factors.second : factors.first;
      const int128 cf = constant_left ? factors.first : factors.second;
      const uint128 cm = c < 0 ? uint128(0) - uint128(c) : uint128(c);
      numeric(*a);
      numeric(*b);
      if (narrow_factors(0, cm, inner_op, bf, cf)) {
        auto values = overwritten(size_t(n) * 16);
        auto* out = reinterpret_cast<int128*>(values->mutable_data());
        const uint64_t k = uint64_t(int64_t(c * cf));  // |c| * cf < 2^63 by the proof
        const int128* x = decimal_values(*a);
        const int128* y = decimal_values(*b);
        NarrowProof p;
        if (inner_op == Op::Add) {
          p = two_column_pass(x, y, n, out, ProductRow<Op::Add, false>{uint64_t(bf), k});
        } else if (constant_left) {
          p = two_column_pass(x, y, n, out, ProductRow<Op::Sub, true>{uint64_t(bf), k});
        } else {
          p = two_column_pass(x, y, n, out, ProductRow<Op::Sub, false>{uint64_t(bf), k});
        }
        // Every sum is at most bf * |b| + cf * |c| and fits 64 bits; every
        // product is at most |a| times that bound.
        if (p.wide == 0 && narrow_factors(p.right, cm, inner_op, bf, cf)) {
          const uint128 sum_bound = uint128(bf) * p.right + uint128(cf) * cm;
          if (qualifies(p.left, sum_bound, Op::Mul, 1, 1)) {
            // NULL where either column is, as the two steps give it.
            BufferRef validity = both_valid(*a, *b, n);
            if (validity != nullptr) zero_null_rows(validity->data(), n, out);
            return make_decimal(scale, n, validity, values);
          }
        }
      }
    }
  }
  // The two steps one after the other, exactly as the nodes run unfused.
  QX_ASSIGN_OR_RETURN(ArrayRef sum, exact_with_constant(inner_op, *b, b_type, c, c_type, constant_left, inner_type));
  return a_left ? binary_arithmetic(Op::Mul, a, a_type, sum, inner_type, result)
                : binary_arithmetic(Op::Mul, sum, inner_type, a, a_type, result);
}

// ---- division -----------------------------------------------------------------------------

Result<ArrayRef> integer_division(const ArrayData& left, const ArrayData& right) {
  numeric(left);
  numeric(right);
  const int64_t n = std::min(left.length, right.length);
  const int128* l = decimal_values(left);
  const int128* r = decimal_values(right);
  auto values = Buffer::allocate(size_t(n) * 16);
  auto* out = reinterpret_cast<int128*>(values->mutable_data());
  BufferRef base = both_valid(left, right, n);
  auto bits = Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
  uint8_t* valid = bits->mutable_data();
  bool any_null = false;
  const int128 min128 = int128(uint128(1) << 127);
  for (int64_t i = 0; i < n; ++i) {
    if (!valid_at(base, i) || r[i] == 0) {
      any_null = true;
      continue;
    }
    if (l[i] == min128 && r[i] == -1) return Err("numeric overflow");
    const int128 q = l[i] / r[i];
    if (!types::fits_precision(q)) return Err("decimal precision 38 overflow");
    out[i] = q;
    arrow::set_bit(valid, i);
  }
  return make_decimal(0, n, any_null ? BufferRef(bits) : nullptr, values);
}

// ---- REAL ----------------------------------------------------------------------------------

Result<ArrayRef> to_float(const ArrayRef& array, types::Type type) {
  if (type.tag == Tag::Null) return arrow::new_null_array(arrow::float64(), array->length);
  if (type.tag == Tag::Float) return array;
  if (!type.is_exact()) return Err("expected numeric type, got " + type.debug());
  numeric(*array);
  const int128 f = types::pow10(type.exact_scale());
  const int64_t n = array->length;
  const int128* v = decimal_values(*array);
  auto values = Buffer::allocate(size_t(n) * 8);
  auto* out = reinterpret_cast<double*>(values->mutable_data());
  const double fd = double(f);  // exact whenever f <= 2^53
  const bool small_factor = f <= numeric_float::kExactDoubleLimit;
  for (int64_t i = 0; i < n; ++i) {
    if (array->null_count > 0 && !array->is_valid(i)) continue;
    const int128 x = v[i];
    if (small_factor && x <= numeric_float::kExactDoubleLimit && x >= -numeric_float::kExactDoubleLimit) {
      out[i] = f == 1 ? double(int64_t(x)) : double(int64_t(x)) / fd;
    } else {
      QX_ASSIGN_OR_RETURN(out[i], numeric_float::scaled_by(x, f));
    }
  }
  BufferRef validity = array->null_count > 0 ? BufferRef(validity_copy(*array, n)) : nullptr;
  return arrow::make_array(arrow::float64(), n, {validity, values});
}

namespace {

bool finite(double d) { return std::isfinite(d); }

template <Op kOp>
bool real_loop(const double* a, const double* b, double* out, int64_t n) {
  bool ok = true;
  for (int64_t i = 0; i < n; ++i) {
    double v;
    if constexpr (kOp == Op::Add) v = a[i] + b[i];
    else if constexpr (kOp == Op::Sub) v = a[i] - b[i];
    else v = a[i] * b[i];
    out[i] = v;
    ok &= finite(v);
  }
  return ok;
}

}  // namespace

Result<ArrayRef> real_arithmetic(Op op, const ArrayRef& left, types::Type left_type, const ArrayRef& right,
                                 types::Type right_type) {
  QX_ASSIGN_OR_RETURN(ArrayRef l, to_float(left, left_type));
  QX_ASSIGN_OR_RETURN(ArrayRef r, to_float(right, right_type));
  const int64_t n = std::min(l->length, r->length);
  BufferRef validity = both_valid(*l, *r, n);
  auto values = Buffer::allocate(size_t(n) * 8);
  auto* out = reinterpret_cast<double*>(values->mutable_data());
  const double* a = l->type->id == arrow::TypeId::Null ? nullptr : l->values<double>();
  const double* b = r->type->id == arrow::TypeId::Null ? nullptr : r->values<double>();
  if (op == Op::Div) {
    const bool decimal_operand = left_type.tag == Tag::Decimal || right_type.tag == Tag::Decimal;
    const size_t bytes = size_t(arrow::bytes_for_bits(n));
    auto bits = Buffer::allocate(bytes);
    if (validity != nullptr) {
      if (bytes) std::memcpy(bits->mutable_data(), validity->data(), bytes);
    } else if (bytes) {
      std::memset(bits->mutable_data(), 0xFF, bytes);
    }
    bool cleared = false;
    for (int64_t i = 0; i < n; ++i) {
      if (!valid_at(validity, i)) continue;
      if (b[i] == 0.0) {
        // A zero divisor is NULL, unless DECIMAL is involved, where it fails.
        if (decimal_operand) return Err("division by zero");
        arrow::clear_bit(bits->mutable_data(), i);
        cleared = true;
        continue;
      }
      out[i] = a[i] / b[i];
      if (!finite(out[i])) return Err("floating arithmetic overflow");
    }
    return arrow::make_array(arrow::float64(), n, {validity != nullptr || cleared ? BufferRef(bits) : nullptr, values});
  }
  if (validity == nullptr) {
    bool ok = op == Op::Add ? real_loop<Op::Add>(a, b, out, n)
              : op == Op::Sub ? real_loop<Op::Sub>(a, b, out, n)
                              : real_loop<Op::Mul>(a, b, out, n);
    if (!ok) return Err("floating arithmetic overflow");
    return arrow::make_array(arrow::float64(), n, {nullptr, values});
  }
  for (int64_t i = 0; i < n; ++i) {
    if (!valid_at(validity, i)) continue;
    const double v = op == Op::Add ? a[i] + b[i] : op == Op::Sub ? a[i] - b[i] : a[i] * b[i];
    if (!finite(v)) return Err("floating arithmetic overflow");
    out[i] = v;
  }
  return arrow::make_array(arrow::float64(), n, {validity, values});
}

Result<ArrayRef> binary_arithmetic(Op op, const ArrayRef& left, types::Type left_type, const ArrayRef& right,
                                   types::Type right_type, types::Type result) {
  if (left_type.is_null() && right_type.is_null()) return null_column(result, left->length);
  if (op == Op::Mod) return remainder::evaluate(*left, left_type, *right, right_type, result);
  if (result.tag == Tag::Float) return real_arithmetic(op, left, left_type, right, right_type);
  if (op == Op::Add || op == Op::Sub || op == Op::Mul) {
    return exact_arithmetic(op, *left, left_type, *right, right_type, result);
  }
  if (op == Op::Div) return integer_division(*left, *right);
  return Err("internal: operator " + std::string(op_text(op)) + " is not arithmetic");
}

// ---- unary ------------------------------------------------------------------------------------

namespace {

template <class F>
Result<ArrayRef> exact_unary(const ArrayRef& operand, types::Type result, F&& f) {
  QX_ASSIGN_OR_RETURN(uint32_t scale, result.scale());
  numeric(*operand);
  const int64_t n = operand->length;
  const int128* v = decimal_values(*operand);
  auto values = Buffer::allocate(size_t(n) * 16);
  auto* out = reinterpret_cast<int128*>(values->mutable_data());
  const int128 min128 = int128(uint128(1) << 127);
  for (int64_t i = 0; i < n; ++i) {
    if (operand->null_count > 0 && !operand->is_valid(i)) continue;
    if (v[i] == min128) return Err("numeric overflow");
    if (!types::fits_precision(v[i])) return Err("decimal precision 38 overflow");
    out[i] = f(v[i]);
  }
  BufferRef validity = operand->null_count > 0 ? BufferRef(validity_copy(*operand, n)) : nullptr;
  return make_decimal(scale, n, validity, values);
}

template <class F>
Result<ArrayRef> real_unary(const ArrayRef& operand, types::Type operand_type, F&& f) {
  QX_ASSIGN_OR_RETURN(ArrayRef x, to_float(operand, operand_type));
  const int64_t n = x->length;
  auto values = Buffer::allocate(size_t(n) * 8);
  auto* out = reinterpret_cast<double*>(values->mutable_data());
  const double* in = x->values<double>();
  for (int64_t i = 0; i < n; ++i) out[i] = f(in[i]);
  BufferRef validity = x->null_count > 0 ? BufferRef(validity_copy(*x, n)) : nullptr;
  return arrow::make_array(arrow::float64(), n, {validity, values});
}

}  // namespace

Result<ArrayRef> negate(const ArrayRef& operand, types::Type operand_type, types::Type result) {
  if (operand_type.is_null()) return null_column(result, operand->length);
  if (operand_type.tag == Tag::Float) return real_unary(operand, operand_type, [](double d) { return -d; });
  return exact_unary(operand, result, [](int128 v) { return -v; });
}

Result<ArrayRef> absolute(const ArrayRef& operand, types::Type operand_type, types::Type result) {
  if (operand_type.is_null()) return null_column(result, operand->length);
  if (operand_type.tag == Tag::Float) {
    return real_unary(operand, operand_type, [](double d) { return d < 0 ? -d : d; });
  }
  return exact_unary(operand, result, [](int128 v) { return v < 0 ? -v : v; });
}

Result<ArrayRef> absolute(const ArrayRef& operand, types::Type operand_type) {
  return absolute(operand, operand_type, operand_type);
}

Result<ArrayRef> factorial(const ArrayData& operand) {
  // 20! is the largest factorial below 2^63.
  static constexpr int64_t kMaxArgument = 20;
  numeric(operand);
  const int64_t n = operand.length;
  const int128* v = decimal_values(operand);
  auto values = Buffer::allocate(size_t(n) * 16);
  auto* out = reinterpret_cast<int128*>(values->mutable_data());
  for (int64_t i = 0; i < n; ++i) {
    if (operand.null_count > 0 && !operand.is_valid(i)) continue;
    if (v[i] < 0 || v[i] > kMaxArgument) return Err("FACTORIAL argument outside 0..20");
    int128 f = 1;
    for (int64_t k = 2; k <= int64_t(v[i]); ++k) f *= k;
    out[i] = f;
  }
  BufferRef validity = operand.null_count > 0 ? BufferRef(validity_copy(operand, n)) : nullptr;
  return make_decimal(0, n, validity, values);
}

#ifdef QX_TEST_HOOKS
namespace testing {
void set_avx2_loops(bool enabled) {
#if defined(__x86_64__)
  avx2_loops_enabled = enabled;
#else
  (void)enabled;
#endif
}
}  // namespace testing
#endif

}  // namespace quorlix::expr
