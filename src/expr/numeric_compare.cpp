#include "expr/numeric_compare.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>
#include <stdexcept>

#include "arrow/compute/compare.h"
#include "expr/arith.h"
#include "expr/vector_level.h"
#include "numeric_float.h"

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

// The three relations the constant road computes; <=, >= and <> are the
// complements of >, < and = (neither side is NULL on this road).
enum class Base : uint8_t { Lt, Gt, Eq };

template <Base kBase, class T>
bool relation(const T& v, const T& c) {
  if constexpr (kBase == Base::Lt) return v < c;
  else if constexpr (kBase == Base::Gt) return v > c;
  else return v == c;
}

// Rows [0, n) with n <= 64 into one word, a row per bit.
template <Base kBase, class T>
uint64_t tail_word(const T* v, int64_t n, const T& c) {
  uint64_t word = 0;
  for (int64_t b = 0; b < n; ++b) word |= uint64_t(relation<kBase>(v[b], c)) << b;
  return word;
}

#if defined(__x86_64__)
// 32-bit values sixteen to an AVX-512 compare, straight into a mask.
template <Base kBase>
__attribute__((target("avx512f"))) void words_int32_avx512(const int32_t* v, int64_t full, int32_t c,
                                                            uint64_t* out) {
  const __m512i cv = _mm512_set1_epi32(c);
  for (int64_t w = 0; w < full; ++w) {
    uint64_t word = 0;
    for (int g = 0; g < 64; g += 16) {
      const __m512i x = _mm512_loadu_si512(v + w * 64 + g);
      __mmask16 m;
      if constexpr (kBase == Base::Lt) m = _mm512_cmplt_epi32_mask(x, cv);
      else if constexpr (kBase == Base::Gt) m = _mm512_cmpgt_epi32_mask(x, cv);
      else m = _mm512_cmpeq_epi32_mask(x, cv);
      word |= uint64_t(m) << g;
    }
    out[w] = word;
  }
}
#endif

// 32-bit values (DATE) four to an SSE2 compare (part of every x86-64
// target), or sixteen to an AVX-512 one where allowed.
template <Base kBase>
void words_int32(const int32_t* v, int64_t n, int32_t c, uint64_t* out) {
  const int64_t full = n / 64;
#if defined(__x86_64__)
  if (vector_level::allowed() == vector_level::Level::Avx512) {
    words_int32_avx512<kBase>(v, full, c, out);
    if (n % 64) out[full] = tail_word<kBase>(v + full * 64, n % 64, c);
    return;
  }
#endif
#if defined(__SSE2__)
  const __m128i cv = _mm_set1_epi32(c);
  for (int64_t w = 0; w < full; ++w) {
    uint64_t word = 0;
    for (int b = 0; b < 64; b += 4) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + w * 64 + b));
      __m128i m;
      if constexpr (kBase == Base::Lt) m = _mm_cmplt_epi32(x, cv);
      else if constexpr (kBase == Base::Gt) m = _mm_cmpgt_epi32(x, cv);
      else m = _mm_cmpeq_epi32(x, cv);
      word |= uint64_t(unsigned(_mm_movemask_ps(_mm_castsi128_ps(m)))) << b;
    }
    out[w] = word;
  }
#else
  for (int64_t w = 0; w < full; ++w) out[w] = tail_word<kBase>(v + w * 64, 64, c);
#endif
  if (n % 64) out[full] = tail_word<kBase>(v + full * 64, n % 64, c);
}

// 128-bit values eight rows to a byte: the constant-shift form keeps the
// compare-and-set chain short (a running 64-bit shift is slower).
template <Base kBase>
uint64_t word_int128(const int128* p, int128 c) {
  uint64_t word = 0;
  for (int k = 0; k < 8; ++k) {
    unsigned byte = 0;
    for (int b = 0; b < 8; ++b) byte |= unsigned(relation<kBase>(p[k * 8 + b], c)) << b;
    word |= uint64_t(byte) << (8 * k);
  }
  return word;
}

#if defined(__x86_64__)
// With AVX2, four rows per compare of their low words: a word of 64 rows
// counts only when every row's high word is the sign of its low word (the
// value fits 64 bits, as exact columns from files nearly always do); other
// words are redone exactly. The constant fits 64 bits (checked by the caller).
template <Base kBase>
__attribute__((target("avx2"))) void words_int128_avx2(const int128* v, int64_t full, int64_t c, uint64_t* out) {
  // unpack below yields the rows of a group of four in the order 0, 2, 1, 3;
  // this puts their mask bits back in row order.
  static constexpr uint8_t kRowOrder[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
  const __m256i cv = _mm256_set1_epi64x(c);
  const __m256i zero = _mm256_setzero_si256();
  for (int64_t w = 0; w < full; ++w) {
    const int128* p = v + w * 64;
    __m256i spill = zero;
    uint64_t word = 0;
    for (int g = 0; g < 64; g += 4) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + g));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + g + 2));
      const __m256i lo = _mm256_unpacklo_epi64(x, y);
      const __m256i hi = _mm256_unpackhi_epi64(x, y);
      spill = _mm256_or_si256(spill, _mm256_xor_si256(hi, _mm256_cmpgt_epi64(zero, lo)));
      __m256i m;
      if constexpr (kBase == Base::Lt) m = _mm256_cmpgt_epi64(cv, lo);
      else if constexpr (kBase == Base::Gt) m = _mm256_cmpgt_epi64(lo, cv);
      else m = _mm256_cmpeq_epi64(lo, cv);
      word |= uint64_t(kRowOrder[_mm256_movemask_pd(_mm256_castsi256_pd(m))]) << g;
    }
    out[w] = _mm256_testz_si256(spill, spill) ? word : word_int128<kBase>(p, int128(c));
  }
}

// With AVX-512, eight rows per compare straight into a mask register; the
// low words are picked out of two loads by one permute.
template <Base kBase>
__attribute__((target("avx512f"))) void words_int128_avx512(const int128* v, int64_t full, int64_t c,
                                                             uint64_t* out) {
  const __m512i cv = _mm512_set1_epi64(c);
  const __m512i low_words = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i high_words = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
  for (int64_t w = 0; w < full; ++w) {
    const int128* p = v + w * 64;
    __m512i spill = _mm512_setzero_si512();
    uint64_t word = 0;
    for (int g = 0; g < 64; g += 8) {
      const __m512i x = _mm512_loadu_si512(p + g);
      const __m512i y = _mm512_loadu_si512(p + g + 4);
      const __m512i lo = _mm512_permutex2var_epi64(x, low_words, y);
      const __m512i hi = _mm512_permutex2var_epi64(x, high_words, y);
      spill = _mm512_or_si512(spill, _mm512_xor_si512(hi, _mm512_maskz_srai_epi64(0xFF, lo, 63)));
      __mmask8 m;
      if constexpr (kBase == Base::Lt) m = _mm512_cmplt_epi64_mask(lo, cv);
      else if constexpr (kBase == Base::Gt) m = _mm512_cmpgt_epi64_mask(lo, cv);
      else m = _mm512_cmpeq_epi64_mask(lo, cv);
      word |= uint64_t(m) << g;
    }
    out[w] = _mm512_test_epi64_mask(spill, spill) == 0 ? word : word_int128<kBase>(p, int128(c));
  }
}

#endif

template <Base kBase>
void words_int128(const int128* v, int64_t n, int128 c, uint64_t* out) {
  const int64_t full = n / 64;
#if defined(__x86_64__)
  const vector_level::Level level = vector_level::allowed();
  if (c == int128(int64_t(c)) && level == vector_level::Level::Avx512) {
    words_int128_avx512<kBase>(v, full, int64_t(c), out);
  } else if (c == int128(int64_t(c)) && level == vector_level::Level::Avx2) {
    words_int128_avx2<kBase>(v, full, int64_t(c), out);
  } else {
    for (int64_t w = 0; w < full; ++w) out[w] = word_int128<kBase>(v + w * 64, c);
  }
#else
  for (int64_t w = 0; w < full; ++w) out[w] = word_int128<kBase>(v + w * 64, c);
#endif
  if (n % 64) out[full] = tail_word<kBase>(v + full * 64, n % 64, c);
}

#ifdef QX_TEST_HOOKS
std::atomic<uint64_t> threshold_compares{0};
#endif

// The double a DECIMAL value of factor 10^s becomes on the REAL road: the
// correctly rounded quotient (to_float gives the same double, through the
// same conversion or its one-division form for small operands). Correct
// rounding keeps it non-decreasing in the integer.
std::optional<double> decimal_as_real(int128 v, int128 factor) {
  auto d = numeric_float::scaled_by(v, factor);
  if (!d) return std::nullopt;
  return *d;
}

// The least 128-bit integer i with decimal_as_real(i) > c (strict) or
// >= c; `none` when no integer qualifies.
struct Threshold {
  bool none = false;
  int128 at = 0;
};

// Searches from c * factor outwards, then halves the bracket. Nothing when a
// conversion on the way fails (the caller then keeps the per-value road).
std::optional<Threshold> least_reaching(double c, int128 factor, bool strict) {
  const int128 lowest = int128(uint128(1) << 127), highest = int128((uint128(1) << 127) - 1);
  bool failed = false;
  auto reaches = [&](int128 i) {
    const std::optional<double> d = decimal_as_real(i, factor);
    if (!d) {
      failed = true;
      return false;
    }
    return strict ? *d > c : *d >= c;
  };
  // A start near c * factor: the answer is normally within a few steps.
  static const double kTwo126 = std::ldexp(1.0, 126);
  double scaled = c * double(factor);
  if (!(scaled < kTwo126)) scaled = kTwo126;
  if (!(scaled > -kTwo126)) scaled = -kTwo126;
  int128 probe = int128(std::trunc(scaled));
  // Brackets: below holds a non-reaching integer, above a reaching one.
  int128 below, above;
  // Steps are positive, so lowest + step and highest - step cannot overflow.
  auto step_down = [&](int128 from, int128 step) { return from <= lowest + step ? lowest : from - step; };
  auto step_up = [&](int128 from, int128 step) { return from >= highest - step ? highest : from + step; };
  if (reaches(probe)) {
    above = probe;
    int128 step = 1;
    for (;;) {
      if (above == lowest) {
        if (failed) return std::nullopt;
        return Threshold{false, lowest};
      }
      const int128 next = step_down(above, step);
      if (!reaches(next)) {
        below = next;
        break;
      }
      above = next;
      if (step < (int128(1) << 125)) step *= 2;
    }
  } else {
    below = probe;
    int128 step = 1;
    for (;;) {
      if (below == highest) {
        if (failed) return std::nullopt;
        return Threshold{true, 0};
      }
      const int128 next = step_up(below, step);
      if (reaches(next)) {
        above = next;
        break;
      }
      below = next;
      if (step < (int128(1) << 125)) step *= 2;
    }
  }
  // The gap is taken unsigned: it may pass the signed range.
  while (uint128(above) - uint128(below) > 1) {
    const int128 mid = below + int128((uint128(above) - uint128(below)) / 2);
    if (reaches(mid)) above = mid;
    else below = mid;
  }
  if (failed) return std::nullopt;
  return Threshold{false, above};
}

// Bits of rows whose value is at least t (n rows, whole words).
void at_least(const int128* v, int64_t n, const Threshold& t, uint64_t* out) {
  const int64_t words = (n + 63) / 64;
  if (t.none) {
    std::fill(out, out + words, uint64_t{0});
    return;
  }
  words_int128<Base::Lt>(v, n, t.at, out);
  for (int64_t w = 0; w < words; ++w) out[w] = ~out[w];
}

}  // namespace

std::optional<ArrayRef> decimal_against_constant_real(Op op, const ArrayData& decimal, uint32_t scale,
                                                      const ArrayData& real, bool decimal_left) {
  if (!is_comparison(op) || real.type->id != arrow::TypeId::Float64 || decimal.type->id != arrow::TypeId::Decimal128 ||
      real.null_count != 0 || real.length != decimal.length || decimal.length == 0) {
    return std::nullopt;
  }
  const int64_t n = decimal.length;
  const double* r = real.values<double>();
  uint64_t bits0;
  std::memcpy(&bits0, r, 8);
  for (int64_t i = 1; i < n; ++i) {
    uint64_t b;
    std::memcpy(&b, r + i, 8);
    if (b != bits0) return std::nullopt;
  }
  const double c = r[0];
  if (!decimal_left) op = mirrored(op);  // now `decimal op c`
  const int128 factor = types::pow10(scale);
  const int64_t words = (n + 63) / 64;
  const size_t bytes = size_t(arrow::bytes_for_bits(n));
  // Whole words are written: the 64-byte rounded capacity holds them, and
  // the last word's bits past n are cleared below.
  auto values = Buffer::allocate(bytes);
  uint64_t* out = reinterpret_cast<uint64_t*>(values->mutable_data());
  if (std::isnan(c)) {
    // Unordered: only <> holds.
    if (op == Op::Ne) std::fill(out, out + words, ~uint64_t{0});
  } else {
    // > c and <= c split at the least value above c; >= c and < c at the
    // least value reaching c; = c lies from the second to the first.
    const bool strict = op == Op::Gt || op == Op::Le;
    const std::optional<Threshold> split = least_reaching(c, factor, strict);
    if (!split) return std::nullopt;
    const int128* v = decimal.values<int128>();
    at_least(v, n, *split, out);
    if (op == Op::Eq || op == Op::Ne) {
      const std::optional<Threshold> above = least_reaching(c, factor, true);
      if (!above) return std::nullopt;
      std::vector<uint64_t> over(size_t(words), 0);
      at_least(v, n, *above, over.data());
      for (int64_t w = 0; w < words; ++w) out[w] &= ~over[size_t(w)];
    }
    if (op == Op::Lt || op == Op::Le || op == Op::Ne) {
      for (int64_t w = 0; w < words; ++w) out[w] = ~out[w];
    }
  }
  if (n % 64) out[words - 1] &= (uint64_t{1} << (n % 64)) - 1;
#ifdef QX_TEST_HOOKS
  threshold_compares.fetch_add(1, std::memory_order_relaxed);
#endif
  arrow::BufferRef validity;
  if (decimal.null_count != 0) {
    auto bits = Buffer::allocate(bytes);
    uint8_t* valid = bits->mutable_data();
    for (int64_t i = 0; i < n; ++i) {
      if (decimal.is_valid(i)) arrow::set_bit(valid, i);
    }
    for (int64_t w = 0; w < words; ++w) {
      uint64_t m = 0;
      const size_t at = size_t(w) * 8;
      std::memcpy(&m, valid + at, std::min<size_t>(8, bytes - at));
      out[w] &= m;
    }
    validity = std::move(bits);
  }
  return arrow::make_array(arrow::boolean(), n, {std::move(validity), std::move(values)});
}

#ifdef QX_TEST_HOOKS
namespace numeric_compare::testing {
uint64_t threshold_compares() { return quorlix::expr::threshold_compares.load(); }
}  // namespace numeric_compare::testing
#endif

std::optional<ArrayRef> compare_with_constant(Op op, const ArrayData& column, const ArrayData& constant,
                                              bool constant_left) {
  if (constant.length != 1 || !constant.is_valid(0)) return std::nullopt;
  ConstantOperand c;
  if (constant.type->id == arrow::TypeId::Date32) {
    c.date = true;
    c.days = constant.values<int32_t>()[0];
  } else if (constant.type->id == arrow::TypeId::Decimal128 && constant.type->scale >= 0) {
    c.value = constant.decimal_value(0);
    c.scale = uint32_t(constant.type->scale);
  } else {
    return std::nullopt;
  }
  return compare_with_constant(op, column, c, constant_left);
}

std::optional<ArrayRef> compare_with_constant(Op op, const ArrayData& column, const ConstantOperand& constant,
                                              bool constant_left) {
  const arrow::TypeId id = column.type->id;
  const bool date = id == arrow::TypeId::Date32 && constant.date;
  const bool exact = id == arrow::TypeId::Decimal128 && !constant.date && column.type->scale >= 0 &&
                     uint32_t(column.type->scale) == constant.scale;
  if (!is_comparison(op) || (!date && !exact) || column.null_count != 0) return std::nullopt;
  if (constant_left) op = mirrored(op);
  const int64_t n = column.length;
  const size_t bytes = size_t(arrow::bytes_for_bits(n));
  // Whole words are written: the 64-byte rounded capacity always holds them,
  // and the last word's bits past n are cleared below.
  auto values = bytes == 0 ? Buffer::allocate(0) : Buffer::allocate_for_overwrite(bytes);
  const int64_t words = (n + 63) / 64;
  uint64_t* out = reinterpret_cast<uint64_t*>(values->mutable_data());
  const Base base = op == Op::Lt || op == Op::Ge ? Base::Lt : op == Op::Gt || op == Op::Le ? Base::Gt : Base::Eq;
  auto run = [&]<Base kBase>() {
    if (date) {
      words_int32<kBase>(column.values<int32_t>(), n, constant.days, out);
    } else {
      words_int128<kBase>(column.values<int128>(), n, constant.value, out);
    }
  };
  if (base == Base::Lt) run.template operator()<Base::Lt>();
  else if (base == Base::Gt) run.template operator()<Base::Gt>();
  else run.template operator()<Base::Eq>();
  if (op == Op::Le || op == Op::Ge || op == Op::Ne) {
    for (int64_t w = 0; w < words; ++w) out[w] = ~out[w];
  }
  if (n % 64) out[words - 1] &= (uint64_t{1} << (n % 64)) - 1;
  return arrow::make_array(arrow::boolean(), n, {nullptr, std::move(values)});
}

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
  if (left_type.tag == Tag::Decimal && right_type.tag == Tag::Float) {
    if (auto out = decimal_against_constant_real(op, *left, left_type.exact_scale(), *right, true)) return *out;
  } else if (left_type.tag == Tag::Float && right_type.tag == Tag::Decimal) {
    if (auto out = decimal_against_constant_real(op, *right, right_type.exact_scale(), *left, false)) return *out;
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
  // The right operand must have the left operand's Arrow form; anything else
  // is a broken invariant, never a read of the wrong array type.
  auto same_form = [&]() {
    if (right->type->id != left->type->id) throw std::logic_error("comparison operand form");
  };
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
      case Tag::Text: same_form(); return ordered(op, left->binary_value(i), right->binary_value(i));
      case Tag::Date: same_form(); return ordered(op, left->values<int32_t>()[i], right->values<int32_t>()[i]);
      default: return Err("unsupported comparison type");
    }
  });
}

}  // namespace quorlix::expr
