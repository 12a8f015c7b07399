#include "membership.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <atomic>
#include <memory>

#include "expr/vector_level.h"
#include "join_index.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorlix::membership {

namespace {

int128 read_value(std::string_view key) {
  int128 v;
  std::memcpy(&v, key.data(), 16);
  return v;
}

// span + 1 values when the span neither overflows nor exceeds the range
// limit.
std::optional<uint64_t> range_of(int128 min, int128 max) {
  int128 span;
  if (__builtin_sub_overflow(max, min, &span)) return std::nullopt;
  if (span < 0 || uint128(span) >= kMaxRange) return std::nullopt;
  return uint64_t(span) + 1;
}

std::optional<NumericMembership> allocate(int128 min, uint64_t values, const memory::Budget& budget) {
  const uint64_t bytes = (values + 7) / 8;
  auto reserved = budget.reserve(bytes + kBitmapBaseBytes);
  if (!reserved) return std::nullopt;
  NumericMembership m;
  m.reservation = std::move(*reserved);
  m.min = min;
  m.bits.assign(size_t(bytes), 0);
  return m;
}

void set(NumericMembership& m, int128 value) {
  const uint64_t i = uint64_t(uint128(value - m.min));
  m.bits[size_t(i / 8)] |= uint8_t(1u << (i % 8));
}

}  // namespace

std::optional<NumericMembership> bitmap_of(const KeyVisitor& keys, const memory::Budget& budget) {
  bool any = false, well_formed = true;
  int128 min = 0, max = 0;
  keys([&](std::string_view key) {
    if (key.size() != 16) {
      well_formed = false;
      return;
    }
    const int128 v = read_value(key);
    if (!any || v < min) min = v;
    if (!any || v > max) max = v;
    any = true;
  });
  if (!any || !well_formed) return std::nullopt;
  const auto values = range_of(min, max);
  if (!values) return std::nullopt;
  auto m = allocate(min, *values, budget);
  if (!m) return std::nullopt;
  keys([&](std::string_view key) { set(*m, read_value(key)); });
  return m;
}

std::pair<std::optional<NumericMembership>, std::optional<NumericMembership>> bitmaps_of_pairs(
    const PairVisitor& pairs, const memory::Budget& budget) {
  bool any = false;
  int128 min[2] = {0, 0}, max[2] = {0, 0};
  pairs([&](int128 a, int128 b) {
    if (!any) {
      min[0] = max[0] = a;
      min[1] = max[1] = b;
      any = true;
      return;
    }
    min[0] = std::min(min[0], a);
    max[0] = std::max(max[0], a);
    min[1] = std::min(min[1], b);
    max[1] = std::max(max[1], b);
  });
  std::pair<std::optional<NumericMembership>, std::optional<NumericMembership>> out;
  if (!any) return out;
  for (size_t column = 0; column < 2; ++column) {
    const auto values = range_of(min[column], max[column]);
    if (!values) continue;
    (column == 0 ? out.first : out.second) = allocate(min[column], *values, budget);
  }
  if (!out.first && !out.second) return out;
  NumericMembership* first = out.first ? &*out.first : nullptr;
  NumericMembership* second = out.second ? &*out.second : nullptr;
  pairs([&](int128 a, int128 b) {
    if (first) set(*first, a);
    if (second) set(*second, b);
  });
  return out;
}

std::optional<NumericMembership> bitmap_of_values(const std::vector<int128>& values,
                                                  const memory::Budget& budget) {
  if (values.empty()) return std::nullopt;
  int128 min = values[0], max = values[0];
  for (int128 v : values) {
    if (v < min) min = v;
    if (v > max) max = v;
  }
  const auto range = range_of(min, max);
  if (!range) return std::nullopt;
  auto m = allocate(min, *range, budget);
  if (!m) return std::nullopt;
  for (int128 v : values) set(*m, v);
  return m;
}

std::optional<NumericMembership> bitmap_of_bits(const std::vector<uint64_t>& words, int128 base, int128 min,
                                                int128 max, const memory::Budget& budget) {
  const auto range = range_of(min, max);
  if (!range) return std::nullopt;
  auto m = allocate(min, *range, budget);
  if (!m) return std::nullopt;
  // Output word k holds bits shift + 64k .. shift + 64k + 63 of the input.
  const uint64_t shift = uint64_t(uint128(min - base));
  const size_t first = size_t(shift / 64);
  const unsigned offset = unsigned(shift % 64);
  const size_t bytes = m->bits.size();
  uint8_t* out = m->bits.data();
  const auto word = [&](size_t i) { return i < words.size() ? words[i] : uint64_t(0); };
  for (size_t k = 0; k * 8 < bytes; ++k) {
    uint64_t chunk = word(first + k) >> offset;
    if (offset != 0) chunk |= word(first + k + 1) << (64 - offset);
    std::memcpy(out + k * 8, &chunk, std::min<size_t>(8, bytes - k * 8));
  }
  // Bits past `max` in the last byte stay clear, as bitmap_of_values leaves them.
  if (const unsigned tail = unsigned(*range % 8); tail != 0) out[bytes - 1] &= uint8_t((1u << tail) - 1);
  return m;
}

std::optional<NumericMembership> NumericMembership::from_keys(const join_index::JoinIndex& index,
                                                              const memory::Budget& budget) {
  if (!index.numeric_keys()) {
    return bitmap_of([&index](const std::function<void(std::string_view)>& visit) { index.each_key(visit); },
                     budget);
  }
  if (index.is_dense()) {
    // Direct-address heads: slot i holds key minimum + i when it is not
    // empty. The first and last occupied slots give the bounds, and the
    // bits are the occupied slots between them, packed eight at a time (a
    // walk of the heads instead of two walks that widen every slot to 128
    // bits and test it against the bounds: 1.5 million slots for a build of
    // order keys).
    const auto dense = index.storage().dense_heads();
    const int32_t* heads = dense.heads;
    uint64_t first = 0, end = dense.slots;
    while (first < end && heads[first] == join_index::kNoRow) ++first;
    if (first == end) return std::nullopt;
    while (heads[end - 1] == join_index::kNoRow) --end;
    const int128 min = int128(uint128(dense.minimum) + uint128(first));
    const int128 max = int128(uint128(dense.minimum) + uint128(end - 1));
    const auto values = range_of(min, max);
    if (!values) return std::nullopt;
    auto m = allocate(min, *values, budget);
    if (!m) return std::nullopt;
    const int32_t* from = heads + first;
    const uint64_t n = end - first;
    uint8_t* bits = m->bits.data();
    const uint64_t whole = n / 8;
    for (uint64_t b = 0; b < whole; ++b) {
      const int32_t* h = from + b * 8;
      uint8_t byte = 0;
      for (unsigned k = 0; k < 8; ++k) byte |= uint8_t(uint8_t(h[k] != join_index::kNoRow) << k);
      bits[b] = byte;
    }
    for (uint64_t i = whole * 8; i < n; ++i) {
      if (from[i] != join_index::kNoRow) bits[size_t(i / 8)] |= uint8_t(1u << (i % 8));
    }
    return m;
  }
  // One in-place numeric key: every key is 16 bytes, and the values come
  // straight from the index's keys (the same set as from each_key).
  bool any = false;
  int128 min = 0, max = 0;
  index.each_key_value([&](int128 v) {
    if (!any || v < min) min = v;
    if (!any || v > max) max = v;
    any = true;
  });
  if (!any) return std::nullopt;
  const auto values = range_of(min, max);
  if (!values) return std::nullopt;
  auto m = allocate(min, *values, budget);
  if (!m) return std::nullopt;
  index.each_key_value([&](int128 v) { set(*m, v); });
  return m;
}

void PairSet::reserve(size_t n) {
  // The least power of two (at least 8) that holds n pairs at most half
  // full: below 4n + 4 slots of 32 bytes, within n x kPairBytes +
  // kPairBaseBytes.
  size_t capacity = 8;
  while (capacity < 2 * (n + 1)) capacity *= 2;
  if (capacity > slots_.size()) rebuild(capacity);
}

void PairSet::rebuild(size_t capacity) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{kFree, kFree});
  const size_t mask = capacity - 1;
  for (const Slot& s : old) {
    if (s.a == kFree && s.b == kFree) continue;
    size_t at = size_t(hash(s.a, s.b)) & mask;
    while (!(slots_[at].a == kFree && slots_[at].b == kFree)) at = (at + 1) & mask;
    slots_[at] = s;
  }
}

bool PairSet::emplace(int128 a, int128 b) {
  if (a == kFree && b == kFree) {
    if (free_held_) return false;
    free_held_ = true;
    ++size_;
    return true;
  }
  if (contains(a, b)) return false;
  emplace_new(a, b);
  return true;
}

void PairSet::emplace_new(int128 a, int128 b) {
  if (a == kFree && b == kFree) {
    free_held_ = true;
    ++size_;
    return;
  }
  if ((size_ + 2) * 2 > slots_.size()) rebuild(std::max<size_t>(8, slots_.size() * 2));
  const size_t mask = slots_.size() - 1;
  size_t at = size_t(hash(a, b)) & mask;
  while (!(slots_[at].a == kFree && slots_[at].b == kFree)) at = (at + 1) & mask;
  slots_[at] = Slot{a, b};
  ++size_;
}

KeyColumn column(const std::vector<arrow::ArrayRef>& columns, const expr::Expr& key) {
  const auto* ref = key.as<expr::kind::Column>();
  if (ref == nullptr || ref->index >= columns.size() || !columns[size_t(ref->index)]) return {};
  const arrow::ArrayData* array = columns[size_t(ref->index)].get();
  const arrow::TypeId id = array->type->id;
  switch (key.type.tag) {
    case types::Tag::Decimal:
      if (id == arrow::TypeId::Decimal128 && array->type->scale == int32_t(key.type.exact_scale())) {
        return {ColumnKind::Decimal128, array};
      }
      return {};
    case types::Tag::Int:
      if (id == arrow::TypeId::Int32) return {ColumnKind::Int32, array};
      if (id == arrow::TypeId::Int64) return {ColumnKind::Int64, array};
      return {};
    default:
      return {};
  }
}

namespace {

// Reads row i of a key column widened to signed 128 bits (sign extension
// for Int32 and Int64).
template <ColumnKind K>
struct Reader {
  const arrow::ArrayData& array;
  const uint8_t* validity;
  int64_t offset;
  explicit Reader(const arrow::ArrayData& a) : array(a), validity(a.validity()), offset(a.offset) {}
  bool valid(int64_t i) const { return validity == nullptr || arrow::get_bit(validity, offset + i); }
  int128 value(int64_t i) const {
    if constexpr (K == ColumnKind::Int32) {
      return int128(array.values<int32_t>()[i]);
    } else if constexpr (K == ColumnKind::Int64) {
      return int128(array.values<int64_t>()[i]);
    } else {
      return array.decimal_value(i);
    }
  }
};

// The least and greatest non-NULL value of an integer column, in one pass
// that the compiler vectorises when the column has no NULLs.
template <class T>
void integer_bounds(const arrow::ArrayData& array, bool& any, int128& min, int128& max) {
  const T* v = array.values<T>();
  const int64_t rows = array.length;
  const uint8_t* validity = array.null_count == 0 ? nullptr : array.validity();
  T lo = std::numeric_limits<T>::max(), hi = std::numeric_limits<T>::min();
  bool seen = false;
  if (validity == nullptr) {
    for (int64_t i = 0; i < rows; ++i) {
      lo = std::min(lo, v[i]);
      hi = std::max(hi, v[i]);
    }
    seen = rows > 0;
  } else {
    for (int64_t i = 0; i < rows; ++i) {
      if (!arrow::get_bit(validity, array.offset + i)) continue;
      lo = std::min(lo, v[i]);
      hi = std::max(hi, v[i]);
      seen = true;
    }
  }
  if (!seen) return;
  if (!any || int128(lo) < min) min = int128(lo);
  if (!any || int128(hi) > max) max = int128(hi);
  any = true;
}

// Sets the bit of every non-NULL value of an integer column (each lies in
// the bitmap: the bounds were taken over these values).
template <class T>
void set_integers(const arrow::ArrayData& array, uint8_t* bits, int128 min) {
  const T* v = array.values<T>();
  const int64_t rows = array.length;
  const uint8_t* validity = array.null_count == 0 ? nullptr : array.validity();
  // Every value lies within 2^26 of min, so the offsets fit 64 bits.
  const uint64_t base = uint64_t(uint128(min));
  for (int64_t i = 0; i < rows; ++i) {
    if (validity != nullptr && !arrow::get_bit(validity, array.offset + i)) continue;
    const uint64_t d = uint64_t(int64_t(v[i])) - base;
    bits[d / 8] |= uint8_t(1u << (d % 8));
  }
}

}  // namespace

std::optional<ColumnBitmap> bitmap_of_columns(const std::vector<KeyColumn>& columns, const memory::Budget& budget) {
  bool any = false;
  int128 min = 0, max = 0;
  for (const KeyColumn& c : columns) {
    switch (c.kind) {
      case ColumnKind::Int32: integer_bounds<int32_t>(*c.array, any, min, max); break;
      case ColumnKind::Int64: integer_bounds<int64_t>(*c.array, any, min, max); break;
      case ColumnKind::Decimal128: {
        const Reader<ColumnKind::Decimal128> r(*c.array);
        for (int64_t i = 0; i < c.array->length; ++i) {
          if (!r.valid(i)) continue;
          const int128 v = r.value(i);
          if (!any || v < min) min = v;
          if (!any || v > max) max = v;
          any = true;
        }
        break;
      }
      case ColumnKind::Unsupported: return std::nullopt;
    }
  }
  if (!any) return std::nullopt;
  const auto values = range_of(min, max);
  if (!values) return std::nullopt;
  auto m = allocate(min, *values, budget);
  if (!m) return std::nullopt;
  uint8_t* bits = m->bits.data();
  for (const KeyColumn& c : columns) {
    switch (c.kind) {
      case ColumnKind::Int32: set_integers<int32_t>(*c.array, bits, min); break;
      case ColumnKind::Int64: set_integers<int64_t>(*c.array, bits, min); break;
      case ColumnKind::Decimal128: {
        const Reader<ColumnKind::Decimal128> r(*c.array);
        for (int64_t i = 0; i < c.array->length; ++i) {
          if (r.valid(i)) set(*m, r.value(i));
        }
        break;
      }
      case ColumnKind::Unsupported: break;
    }
  }
  const uint64_t distinct = uint64_t(arrow::count_set_bits(bits, 0, int64_t(m->bits.size()) * 8));
  return ColumnBitmap{std::move(*m), distinct};
}

namespace {

// Packs test(i) for every row into words, 64 rows a word, LSB first.
template <class Test>
void pack(std::vector<uint64_t>& words, int64_t rows, const Test& test) {
  int64_t i = 0;
  for (size_t w = 0; w < words.size(); ++w) {
    uint64_t word = 0;
    const int64_t end = std::min<int64_t>(rows, i + 64);
    for (int bit = 0; i < end; ++i, ++bit) word |= uint64_t(test(i)) << bit;
    words[w] = word;
  }
}

// The verdicts of rows [from, rows) packed into words[from / 64...]
// (from a multiple of 64): value v is in exactly when v >= min and v - min
// (then exact in unsigned 64 bits) is below the bitmap's bit count and its
// bit is set. No branch depends on the data, so scattered verdicts cost no
// mispredictions.
template <class T>
void narrow_words(std::vector<uint64_t>& words, int64_t from, int64_t rows, const T* v, int64_t min,
                  uint64_t nbits, const uint8_t* bits) {
  int64_t i = from;
  for (size_t w = size_t(from / 64); w < words.size(); ++w) {
    uint64_t word = 0;
    const int64_t end = std::min<int64_t>(rows, i + 64);
    for (int bit = 0; i < end; ++i, ++bit) {
      const int64_t x = int64_t(v[i]);
      const uint64_t d = uint64_t(x) - uint64_t(min);
      const bool inside = (x >= min) & (d < nbits);
      const uint64_t at = inside ? d : 0;
      const uint64_t hit = uint64_t(inside) & ((bits[at >> 3] >> (at & 7)) & 1);
      word |= hit << bit;
    }
    words[w] = word;
  }
}

#if defined(__x86_64__)
// The same verdicts for the whole words of rows [0, rows), eight rows a
// step under AVX-512: the bound tests give the lanes to look up, and each
// such lane gathers the four bitmap bytes that start at its value's byte,
// or end at it near the bitmap's end (so no lane reads outside the
// bitmap, which needs at least 4 bytes), and shifts its bit down. Returns
// the rows done. (GCC 12 takes the intrinsics' undefined fill values for
// uninitialised reads.)
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <class T>
__attribute__((target("avx512f,avx512vl"))) int64_t narrow_words_avx512(std::vector<uint64_t>& words, int64_t rows,
                                                                     const T* v, int64_t min, uint64_t nbits,
                                                                     const uint8_t* bits, uint64_t nbytes) {
  const __m512i min_v = _mm512_set1_epi64(min);
  const __m512i nbits_v = _mm512_set1_epi64(int64_t(nbits));
  const __m512i last_v = _mm512_set1_epi64(int64_t(nbytes - 4));
  const __m512i seven = _mm512_set1_epi64(7);
  const __m256i one = _mm256_set1_epi32(1);
  const int64_t full = rows / 64;
  for (int64_t w = 0; w < full; ++w) {
    uint64_t word = 0;
    for (int g = 0; g < 64; g += 8) {
      const T* p = v + w * 64 + g;
      __m512i x;
      if constexpr (sizeof(T) == 8) {
        x = _mm512_loadu_si512(p);
      } else {
        x = _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
      }
      const __m512i d = _mm512_sub_epi64(x, min_v);
      const __mmask8 inside = _mm512_cmpge_epi64_mask(x, min_v) & _mm512_cmplt_epu64_mask(d, nbits_v);
      const __m512i byte = _mm512_srli_epi64(d, 3);
      const __m512i start = _mm512_min_epu64(byte, last_v);
      const __m512i shift =
          _mm512_add_epi64(_mm512_slli_epi64(_mm512_sub_epi64(byte, start), 3), _mm512_and_si512(d, seven));
      const __m256i four = _mm512_mask_i64gather_epi32(_mm256_setzero_si256(), inside, start, bits, 1);
      const __m256i bit = _mm256_srlv_epi32(four, _mm512_cvtepi64_epi32(shift));
      word |= uint64_t(_mm256_mask_test_epi32_mask(inside, bit, one)) << g;
    }
    words[size_t(w)] = word;
  }
  return full * 64;
}
#pragma GCC diagnostic pop
#endif

// A 64-bit road for Int32 and Int64 key columns against a bitmap whose
// minimum fits 64 bits, the same answer as NumericMembership::contains on
// the widened value. NULL rows are cleared by the validity bits afterwards.
template <class T>
bool narrow_single_mask(std::vector<uint64_t>& words, int64_t rows, const arrow::ArrayData& a,
                        const NumericMembership& m) {
  if (m.min < int128(INT64_MIN) || m.min > int128(INT64_MAX)) return false;
  const int64_t min = int64_t(m.min);
  const uint64_t nbits = uint64_t(m.bits.size()) * 8;
  const uint8_t* bits = m.bits.data();
  if (nbits == 0) return false;
  const T* v = a.values<T>();
  int64_t done = 0;
#if defined(__x86_64__)
  if (expr::vector_level::allowed() == expr::vector_level::Level::Avx512 && m.bits.size() >= 4) {
    done = narrow_words_avx512<T>(words, rows, v, min, nbits, bits, uint64_t(m.bits.size()));
  }
#endif
  narrow_words<T>(words, done, rows, v, min, nbits, bits);
  if (const uint8_t* validity = a.validity()) {
    for (size_t w = 0; w < words.size(); ++w) {
      uint64_t valid = 0;
      const int64_t base = int64_t(w) * 64;
      const int64_t n = std::min<int64_t>(64, rows - base);
      for (int64_t k = 0; k < n; ++k) valid |= uint64_t(arrow::get_bit(validity, a.offset + base + k)) << k;
      words[w] &= valid;
    }
  }
  return true;
}

template <ColumnKind K>
void single_mask(std::vector<uint64_t>& words, int64_t rows, const arrow::ArrayData& a,
                 const NumericMembership& m) {
  if constexpr (K == ColumnKind::Int32) {
    if (narrow_single_mask<int32_t>(words, rows, a, m)) return;
  } else if constexpr (K == ColumnKind::Int64) {
    if (narrow_single_mask<int64_t>(words, rows, a, m)) return;
  }
  const Reader<K> r(a);
  pack(words, rows, [&](int64_t i) { return r.valid(i) && m.contains(r.value(i)); });
}

#ifdef QX_TEST_HOOKS
std::atomic<uint64_t> pair_mask_count{0};
#endif

// Bit i set for every row whose column value is not NULL.
void valid_words(std::vector<uint64_t>& words, int64_t rows, const arrow::ArrayData& a) {
  const uint8_t* validity = a.validity();
  for (size_t w = 0; w < words.size(); ++w) {
    const int64_t base = int64_t(w) * 64;
    const int64_t n = std::min<int64_t>(64, rows - base);
    uint64_t word = n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
    if (validity != nullptr) {
      uint64_t valid = 0;
      for (int64_t k = 0; k < n; ++k) valid |= uint64_t(arrow::get_bit(validity, a.offset + base + k)) << k;
      word &= valid;
    }
    words[w] = word;
  }
}

// Bit i set where row i's pair of values is in the membership (both not
// NULL). Most probe rows of a pair filter carry a value that one column's
// bitmap rejects (a probe of 6 million rows by a part key and a supplier
// key keeps about 1% of its rows by the part key alone), so the leading
// bitmap is tested on every row as single keys are, a vector at a time and without branches; the other
// bitmap and the exact pair only on the rows it kept, a word of them at a
// time with their pair slots asked for ahead of the comparisons.
template <ColumnKind A, ColumnKind B>
void pair_mask(std::vector<uint64_t>& words, int64_t rows, const arrow::ArrayData& a,
               const arrow::ArrayData& b, const NumericPairMembership& m) {
#ifdef QX_TEST_HOOKS
  pair_mask_count.fetch_add(1, std::memory_order_relaxed);
#endif
  const bool second_leads = m.second && (m.second_leads || !m.first);
  if (second_leads) {
    single_mask<B>(words, rows, b, *m.second);
  } else if (m.first) {
    single_mask<A>(words, rows, a, *m.first);
  } else {
    valid_words(words, rows, a);
  }
  const NumericMembership* first = second_leads && m.first ? &*m.first : nullptr;
  const NumericMembership* second = second_leads ? nullptr : (m.second ? &*m.second : nullptr);
  const Reader<A> ra(a);
  const Reader<B> rb(b);
  struct Candidate {
    int128 x, y;
    uint64_t hash;
    unsigned bit;
  };
  Candidate candidates[64];
  for (size_t w = 0; w < words.size(); ++w) {
    uint64_t word = words[w];
    if (word == 0) continue;
    const int64_t base = int64_t(w) * 64;
    unsigned n = 0;
    for (uint64_t left = word; left != 0; left &= left - 1) {
      const unsigned bit = unsigned(__builtin_ctzll(left));
      const int64_t i = base + int64_t(bit);
      if (!ra.valid(i) || !rb.valid(i)) continue;
      const int128 x = ra.value(i), y = rb.value(i);
      if (first != nullptr && !first->contains(x)) continue;
      if (second != nullptr && !second->contains(y)) continue;
      const uint64_t h = PairSet::hash(x, y);
      m.pairs.prefetch(h);
      candidates[n++] = {x, y, h, bit};
    }
    uint64_t kept = 0;
    for (unsigned k = 0; k < n; ++k) {
      const Candidate& c = candidates[k];
      if (m.pairs.contains(c.x, c.y, c.hash)) kept |= uint64_t(1) << c.bit;
    }
    words[w] = kept;
  }
}

template <ColumnKind A>
void pair_mask_second(std::vector<uint64_t>& words, int64_t rows, const KeyColumn& a,
                      const KeyColumn& b, const NumericPairMembership& m) {
  switch (b.kind) {
    case ColumnKind::Int32: return pair_mask<A, ColumnKind::Int32>(words, rows, *a.array, *b.array, m);
    case ColumnKind::Int64: return pair_mask<A, ColumnKind::Int64>(words, rows, *a.array, *b.array, m);
    case ColumnKind::Decimal128:
      return pair_mask<A, ColumnKind::Decimal128>(words, rows, *a.array, *b.array, m);
    case ColumnKind::Unsupported: return;
  }
}

Result<std::shared_ptr<MaskStorage>> mask_storage(int64_t rows, const memory::Budget& budget) {
  const uint64_t n = uint64_t(rows);
  auto storage = std::make_shared<MaskStorage>();
  QX_ASSIGN_OR_RETURN(storage->reservation, budget.reserve((n + 7) / 8 + kMaskBaseBytes));
  storage->words.assign(size_t((n + 63) / 64), 0);
  return storage;
}

arrow::ArrayRef mask_array(std::shared_ptr<MaskStorage> storage, int64_t rows) {
  const auto* data = reinterpret_cast<const uint8_t*>(storage->words.data());
  const size_t bytes = size_t((uint64_t(rows) + 7) / 8);
  arrow::BufferRef buffer = arrow::Buffer::wrap(data, bytes, std::move(storage));
  return arrow::make_array(arrow::boolean(), rows, {nullptr, std::move(buffer)});
}

}  // namespace

Result<std::optional<arrow::ArrayRef>> direct_mask(const std::vector<arrow::ArrayRef>& columns,
                                                   const std::vector<expr::Expr>& keys,
                                                   const NumericMembership* numeric,
                                                   const NumericPairMembership* pair,
                                                   const memory::Budget& budget) {
  using Mask = std::optional<arrow::ArrayRef>;
  if (keys.size() == 1 && numeric != nullptr) {
    const KeyColumn c = column(columns, keys[0]);
    if (c.kind == ColumnKind::Unsupported) return Mask();
    const int64_t rows = c.array->length;
    QX_ASSIGN_OR_RETURN(std::shared_ptr<MaskStorage> storage, mask_storage(rows, budget));
    switch (c.kind) {
      case ColumnKind::Int32: single_mask<ColumnKind::Int32>(storage->words, rows, *c.array, *numeric); break;
      case ColumnKind::Int64: single_mask<ColumnKind::Int64>(storage->words, rows, *c.array, *numeric); break;
      case ColumnKind::Decimal128:
        single_mask<ColumnKind::Decimal128>(storage->words, rows, *c.array, *numeric);
        break;
      case ColumnKind::Unsupported: break;
    }
    return Mask(mask_array(std::move(storage), rows));
  }
  if (keys.size() == 2 && pair != nullptr) {
    const KeyColumn a = column(columns, keys[0]);
    const KeyColumn b = column(columns, keys[1]);
    if (a.kind == ColumnKind::Unsupported || b.kind == ColumnKind::Unsupported) return Mask();
    const int64_t rows = a.array->length;
    QX_ASSIGN_OR_RETURN(std::shared_ptr<MaskStorage> storage, mask_storage(rows, budget));
    switch (a.kind) {
      case ColumnKind::Int32: pair_mask_second<ColumnKind::Int32>(storage->words, rows, a, b, *pair); break;
      case ColumnKind::Int64: pair_mask_second<ColumnKind::Int64>(storage->words, rows, a, b, *pair); break;
      case ColumnKind::Decimal128:
        pair_mask_second<ColumnKind::Decimal128>(storage->words, rows, a, b, *pair);
        break;
      case ColumnKind::Unsupported: break;
    }
    return Mask(mask_array(std::move(storage), rows));
  }
  return Mask();
}

#ifdef QX_TEST_HOOKS
namespace testing {
uint64_t pair_masks() { return pair_mask_count.load(); }
}  // namespace testing
#endif

}  // namespace quorlix::membership
