#include "parquet/encoding.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "parquet/error.h"

namespace quorlix::parquet {

bool read_uleb(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p >= end) return false;
    uint8_t b = *p++;
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      out = v;
      return true;
    }
  }
  return false;
}

namespace {

// Loads 8 bytes at `p`, reading only the bytes before `end` (zeros after).
inline uint64_t load64(const uint8_t* p, const uint8_t* end) {
  uint64_t v = 0;
  if (end - p >= 8) {
    std::memcpy(&v, p, 8);
  } else if (p < end) {
    std::memcpy(&v, p, size_t(end - p));
  }
  return v;
}

// Values of `bit_width` bits starting at bit `bit_offset` of `in`; the
// bytes [in, end) are all that may be read.
template <class T>
void unpack_from(const uint8_t* in, const uint8_t* end, uint64_t bit_offset, int bit_width, T* out, int64_t count) {
  if (bit_width == 0) {
    std::fill(out, out + count, T(0));
    return;
  }
  if (bit_width <= 56) {
    const uint64_t mask = (uint64_t(1) << bit_width) - 1;
    for (int64_t i = 0; i < count; ++i) {
      const uint64_t bit = bit_offset + uint64_t(i) * bit_width;
      out[i] = T((load64(in + (bit >> 3), end) >> (bit & 7)) & mask);
    }
    return;
  }
  for (int64_t i = 0; i < count; ++i) {
    const uint64_t bit = bit_offset + uint64_t(i) * bit_width;
    const uint8_t* p = in + (bit >> 3);
    const int shift = int(bit & 7);
    uint64_t lo = load64(p, end) >> shift;
    if (shift) lo |= load64(p + 8, end) << (64 - shift);
    out[i] = T(bit_width == 64 ? lo : lo & ((uint64_t(1) << bit_width) - 1));
  }
}

// Eight values of W bits from W bytes; reads 8 bytes past the group's
// start for each value, so callers guarantee 8 readable bytes beyond it.
template <int W, class T>
inline void unpack8(const uint8_t* in, T* out) {
  constexpr uint64_t mask = W == 64 ? ~uint64_t(0) : (uint64_t(1) << W) - 1;
  for (int k = 0; k < 8; ++k) {
    const int bit = k * W;
    uint64_t v;
    std::memcpy(&v, in + bit / 8, 8);
    out[k] = T((v >> (bit % 8)) & mask);
  }
}

// Whole groups of eight in one loop per width, so the width is a constant
// the compiler unrolls with (one indirect call per run, not per group).
template <int W, class T>
void unpack_groups(const uint8_t* in, T* out, int64_t groups) {
  if constexpr (W == 0) {
    std::fill(out, out + groups * 8, T(0));
  } else {
    for (int64_t g = 0; g < groups; ++g) {
      unpack8<W, T>(in, out);
      in += W;
      out += 8;
    }
  }
}

template <class T>
using UnpackGroups = void (*)(const uint8_t*, T*, int64_t);

template <class T, int... W>
constexpr std::array<UnpackGroups<T>, sizeof...(W)> unpack_table(std::integer_sequence<int, W...>) {
  return {&unpack_groups<W, T>...};
}

// Widths 0..56 have a fixed-width fast path (a value plus its bit shift
// fits one 8-byte load).
const auto kUnpack32 = unpack_table<uint32_t>(std::make_integer_sequence<int, 33>{});
const auto kUnpack64 = unpack_table<uint64_t>(std::make_integer_sequence<int, 57>{});

// `count` values starting at value `pos` of a bit-packed run at `in`.
template <class T>
void unpack_fast(const uint8_t* in, const uint8_t* end, int64_t pos, int bit_width, T* out, int64_t count) {
  // Values before the next group of 8 (a read that starts mid-group, as
  // reads after skips do) take the careful path; whole groups go through
  // the table while 8 bytes of slack stay readable after each group; the
  // rest takes the careful path again.
  int64_t i = std::min<int64_t>(count, (8 - pos % 8) % 8);
  if (i > 0) unpack_from(in, end, uint64_t(pos) * bit_width, bit_width, out, i);
  if (bit_width <= (sizeof(T) == 4 ? 32 : 56)) {
    const uint8_t* p = in + uint64_t(pos + i) / 8 * bit_width;
    int64_t groups = (count - i) / 8;
    if (bit_width > 0) {
      // Group g reads up to p + (g + 1) * W + 8.
      const int64_t avail = end - p;
      const int64_t safe = avail >= 8 ? (avail - 8) / bit_width : 0;
      groups = std::min(groups, safe);
    }
    if (groups > 0) {
      if constexpr (sizeof(T) == 4) kUnpack32[size_t(bit_width)](p, out + i, groups);
      else kUnpack64[size_t(bit_width)](p, out + i, groups);
      i += groups * 8;
    }
  }
  if (i < count) unpack_from(in, end, uint64_t(pos + i) * bit_width, bit_width, out + i, count - i);
}

// Entries of S in the dictionary, slots of T in the output: the same type,
// or INT32/INT64 decimals (S) sign-extended into 16-byte slots.
template <int W, class T, class S = T>
bool gather_groups(const uint8_t* packed, int64_t groups, const uint8_t* dict, uint32_t count, uint8_t* dst) {
  uint32_t bad = 0;
  for (int64_t g = 0; g < groups; ++g) {
    uint32_t idx[8];
    unpack8<W, uint32_t>(packed + g * W, idx);
    for (int k = 0; k < 8; ++k) {
      const uint32_t i = idx[k];
      bad |= uint32_t(i >= count);
      const uint32_t j = i < count ? i : 0;
      if constexpr (sizeof(S) == sizeof(T)) {
        std::memcpy(dst + sizeof(T) * size_t(8 * g + k), dict + sizeof(T) * j, sizeof(T));
      } else {
        put_widened<S>(dst + sizeof(T) * size_t(8 * g + k), dict + sizeof(S) * j);
      }
    }
  }
  return bad == 0;
}

struct Word128 {
  uint64_t lo, hi;
};

std::atomic<bool> vector_gather_allowed{true};

#if defined(__x86_64__)
// Eight W-bit indices of one group into eight 32-bit lanes: the low half of
// the register is loaded from the group's first byte, the high half from
// the byte holding value 4; lane k takes the four bytes from the one
// holding its first bit and shifts that bit down. W <= 16 keeps every
// value inside its lane's four bytes and every lane's bytes inside its
// half's sixteen.
struct GroupLayout {
  uint8_t shuffle[32] = {};
  uint32_t shift[8] = {};
  int high_base = 0;
};

constexpr GroupLayout group_layout(int w) {
  GroupLayout l;
  l.high_base = 4 * w / 8;
  for (int k = 0; k < 8; ++k) {
    const int base = k < 4 ? 0 : l.high_base;
    const int first = k * w / 8 - base;
    for (int j = 0; j < 4; ++j) l.shuffle[4 * k + j] = uint8_t(first + j);
    l.shift[k] = uint32_t(k * w % 8);
  }
  return l;
}

// Four 64-bit values as four 16-byte slots, each followed by its sign.
__attribute__((target("avx2"))) inline void store_widened4(uint8_t* out, __m256i v) {
  const __m256i sign = _mm256_cmpgt_epi64(_mm256_setzero_si256(), v);
  const __m256i even = _mm256_unpacklo_epi64(v, sign);  // values 0 and 2 with their signs
  const __m256i odd = _mm256_unpackhi_epi64(v, sign);   // values 1 and 3
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(even, odd, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(even, odd, 0x31));
}

// Groups by AVX2 gathers while both half loads stay within the bytes the
// caller guarantees (the groups' bytes and 8 more); returns the groups done,
// sets `bad` when an index was past the dictionary (that lane reads entry
// 0, as the scalar loop does). T and S as for gather_groups.
template <int W, class T, class S = T>
__attribute__((target("avx2"))) int64_t gather_groups_avx2(const uint8_t* packed, int64_t groups,
                                                           const uint8_t* dict, uint32_t count, uint8_t* dst,
                                                           bool& bad) {
  static constexpr GroupLayout kLayout = group_layout(W);
  const __m256i shuffle = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLayout.shuffle));
  const __m256i shift = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLayout.shift));
  const __m256i mask = _mm256_set1_epi32(int((1u << W) - 1));
  // Indices are below 2^16, so a signed compare with the last valid index
  // (capped at INT32_MAX) finds those past the dictionary.
  const __m256i last = _mm256_set1_epi32(int(std::min<uint32_t>(count - 1, uint32_t(INT32_MAX))));
  __m256i past = _mm256_setzero_si256();
  // A group's loads read up to high_base + 16 bytes from its start.
  const int64_t need = kLayout.high_base + 16;
  int64_t g = 0;
  for (; g < groups && (groups - g) * W + 8 >= need; ++g) {
    const uint8_t* p = packed + g * W;
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kLayout.high_base));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    v = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(v, shuffle), shift), mask);
    const __m256i over = _mm256_cmpgt_epi32(v, last);
    past = _mm256_or_si256(past, over);
    v = _mm256_andnot_si256(over, v);
    uint8_t* out = dst + sizeof(T) * size_t(8 * g);
    if constexpr (sizeof(T) == 16) {
      static_assert(sizeof(S) == 4 || sizeof(S) == 8);
      __m256i a, b;
      if constexpr (sizeof(S) == 4) {
        const __m256i got = _mm256_i32gather_epi32(reinterpret_cast<const int*>(dict), v, 4);
        a = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(got));
        b = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(got, 1));
      } else {
        const auto* base = reinterpret_cast<const long long*>(dict);
        a = _mm256_i32gather_epi64(base, _mm256_castsi256_si128(v), 8);
        b = _mm256_i32gather_epi64(base, _mm256_extracti128_si256(v, 1), 8);
      }
      store_widened4(out, a);
      store_widened4(out + 64, b);
    } else if constexpr (sizeof(T) == 4) {
      const __m256i got = _mm256_i32gather_epi32(reinterpret_cast<const int*>(dict), v, 4);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), got);
    } else {
      static_assert(sizeof(T) == 8);
      const auto* base = reinterpret_cast<const long long*>(dict);
      const __m256i a = _mm256_i32gather_epi64(base, _mm256_castsi256_si128(v), 8);
      const __m256i b = _mm256_i32gather_epi64(base, _mm256_extracti128_si256(v, 1), 8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), a);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), b);
    }
  }
  bad = !_mm256_testz_si256(past, past);
  return g;
}

bool avx2_present() {
  static const bool present = __builtin_cpu_supports("avx2");
  return present;
}
#endif

// 4- and 8-byte values, and 4- and 8-byte entries widened, by vector
// gathers where the processor has them (and tests have not turned them
// off), the rest of the groups by the loop above.
template <int W, class T, class S = T>
bool gather_groups_fast(const uint8_t* packed, int64_t groups, const uint8_t* dict, uint32_t count, uint8_t* dst) {
#if defined(__x86_64__)
  if constexpr (sizeof(S) == 4 || sizeof(S) == 8) {
    if (avx2_present() && vector_gather_allowed.load(std::memory_order_relaxed)) {
      bool bad = false;
      const int64_t done = gather_groups_avx2<W, T, S>(packed, groups, dict, count, dst, bad);
      const bool rest_good = gather_groups<W, T, S>(packed + done * W, groups - done, dict, count,
                                                    dst + sizeof(T) * size_t(8 * done));
      return !bad && rest_good;
    }
  }
#endif
  return gather_groups<W, T, S>(packed, groups, dict, count, dst);
}

using GatherGroups = bool (*)(const uint8_t*, int64_t, const uint8_t*, uint32_t, uint8_t*);

template <class T, class S, int... W>
constexpr std::array<GatherGroups, sizeof...(W)> gather_table(std::integer_sequence<int, W...>) {
  return {&gather_groups_fast<W + 1, T, S>...};
}

constexpr auto kWidths = std::make_integer_sequence<int, kMaxGatherWidth>{};
const auto kGather4 = gather_table<uint32_t, uint32_t>(kWidths);
const auto kGather8 = gather_table<uint64_t, uint64_t>(kWidths);
const auto kGather16 = gather_table<Word128, Word128>(kWidths);
const auto kWiden4 = gather_table<Word128, int32_t>(kWidths);
const auto kWiden8 = gather_table<Word128, int64_t>(kWidths);

}  // namespace

bool gather_packed(const uint8_t* packed, int bit_width, int64_t groups, const uint8_t* dict, uint32_t count,
                   int value_width, uint8_t* dst) {
  const size_t w = size_t(bit_width - 1);
  switch (value_width) {
    case 4: return kGather4[w](packed, groups, dict, count, dst);
    case 8: return kGather8[w](packed, groups, dict, count, dst);
    default: return kGather16[w](packed, groups, dict, count, dst);
  }
}

bool gather_packed_widened(const uint8_t* packed, int bit_width, int64_t groups, const uint8_t* dict,
                           uint32_t count, int entry_width, uint8_t* dst) {
  const size_t w = size_t(bit_width - 1);
  return entry_width == 4 ? kWiden4[w](packed, groups, dict, count, dst) : kWiden8[w](packed, groups, dict, count, dst);
}

void allow_vector_gather(bool allowed) { vector_gather_allowed.store(allowed, std::memory_order_relaxed); }

void unpack_bits(const uint8_t* in, int bit_width, uint32_t* out, int64_t count) {
  unpack_from(in, in + (uint64_t(count) * bit_width + 7) / 8, 0, bit_width, out, count);
}
void unpack_bits64(const uint8_t* in, int bit_width, uint64_t* out, int64_t count) {
  unpack_from(in, in + (uint64_t(count) * bit_width + 7) / 8, 0, bit_width, out, count);
}

// ---- RLE / bit-packed hybrid -------------------------------------------------

Status RleDecoder::next_run() {
  while (true) {
    uint64_t header;
    if (!read_uleb(p_, end_, header)) return parquet_error("RLE data ends early");
    if (header & 1) {
      const uint64_t groups = header >> 1;
      const size_t left = size_t(end_ - p_);
      if (bit_width_ == 0) {
        packed_left_ = int64_t(std::min<uint64_t>(groups * 8, uint64_t(INT64_MAX)));
      } else {
        // A final group may be cut short by the end of the data.
        const uint64_t bytes = std::min<uint64_t>(groups * uint64_t(bit_width_), left);
        packed_left_ = int64_t(std::min<uint64_t>(groups * 8, bytes * 8 / uint64_t(bit_width_)));
        packed_ = p_;
        p_ += bytes;
      }
      packed_pos_ = 0;
      if (packed_left_ > 0) return Ok();
      if (p_ >= end_) return parquet_error("RLE data ends early");
    } else {
      const int bytes = (bit_width_ + 7) / 8;
      if (end_ - p_ < bytes) return parquet_error("RLE data ends early");
      uint32_t v = 0;
      for (int i = 0; i < bytes; ++i) v |= uint32_t(p_[i]) << (8 * i);
      p_ += bytes;
      if (bit_width_ < 32 && (v >> bit_width_) != 0) return parquet_error("RLE value wider than its bit width");
      rle_value_ = v;
      rle_left_ = int64_t(std::min<uint64_t>(header >> 1, uint64_t(INT64_MAX)));
      if (rle_left_ > 0) return Ok();
    }
  }
}

Status RleDecoder::get(uint32_t* out, int64_t n) {
  while (n > 0) {
    if (rle_left_ == 0 && packed_left_ == 0) QX_RETURN_IF_ERROR(next_run());
    if (rle_left_ > 0) {
      const int64_t m = std::min(n, rle_left_);
      std::fill(out, out + m, rle_value_);
      out += m;
      n -= m;
      rle_left_ -= m;
    } else {
      const int64_t m = std::min(n, packed_left_);
      if (bit_width_ == 0) {
        std::fill(out, out + m, 0u);
      } else {
        unpack_fast(packed_, end_, packed_pos_, bit_width_, out, m);
      }
      packed_pos_ += m;
      packed_left_ -= m;
      out += m;
      n -= m;
    }
  }
  return Ok();
}

Status RleDecoder::next_batch(uint32_t* out, int64_t n, int64_t& got, bool& repeat, uint32_t& value) {
  if (rle_left_ == 0 && packed_left_ == 0) QX_RETURN_IF_ERROR(next_run());
  if (rle_left_ > 0) {
    got = std::min(n, rle_left_);
    rle_left_ -= got;
    repeat = true;
    value = rle_value_;
    return Ok();
  }
  got = std::min(n, packed_left_);
  repeat = false;
  if (bit_width_ == 0) {
    // Zero-width runs are repeats of 0 (and may be huge).
    repeat = true;
    value = 0;
  } else {
    unpack_fast(packed_, end_, packed_pos_, bit_width_, out, got);
  }
  packed_pos_ += got;
  packed_left_ -= got;
  return Ok();
}

Status RleDecoder::take_packed_bytes(int64_t max_values, const uint8_t*& data, int64_t& bytes) {
  bytes = 0;
  if (rle_left_ == 0 && packed_left_ == 0) QX_RETURN_IF_ERROR(next_run());
  if (rle_left_ > 0 || bit_width_ == 0 || 8 % bit_width_ != 0) return Ok();
  const int64_t per = 8 / bit_width_;
  if (packed_pos_ % per != 0) return Ok();
  // packed_left_ never counts values past the run's readable bytes.
  const int64_t values = std::min(max_values, packed_left_) / per * per;
  data = packed_ + packed_pos_ / per;
  bytes = values / per;
  packed_pos_ += values;
  packed_left_ -= values;
  return Ok();
}

Status RleDecoder::take_packed_groups(int64_t max_values, const uint8_t*& data, int64_t& groups) {
  groups = 0;
  if (rle_left_ == 0 && packed_left_ == 0) QX_RETURN_IF_ERROR(next_run());
  if (rle_left_ > 0 || bit_width_ == 0 || packed_pos_ % 8 != 0) return Ok();
  const uint8_t* p = packed_ + packed_pos_ / 8 * bit_width_;
  // Group g's values are read with 8-byte loads ending before p + (g + 1) * W + 8.
  const int64_t avail = end_ - p;
  const int64_t safe = avail >= 8 ? (avail - 8) / bit_width_ : 0;
  groups = std::min(std::min(max_values, packed_left_) / 8, safe);
  if (groups <= 0) {
    groups = 0;
    return Ok();
  }
  data = p;
  packed_pos_ += groups * 8;
  packed_left_ -= groups * 8;
  return Ok();
}

Status RleDecoder::take_repeat(uint32_t value, int64_t n, bool& taken) {
  taken = false;
  if (n <= 0) {
    taken = true;
    return Ok();
  }
  if (rle_left_ == 0 && packed_left_ == 0) QX_RETURN_IF_ERROR(next_run());
  if (rle_left_ >= n && rle_value_ == value) {
    rle_left_ -= n;
    taken = true;
  }
  return Ok();
}

Status RleDecoder::skip(int64_t n) {
  while (n > 0) {
    if (rle_left_ == 0 && packed_left_ == 0) QX_RETURN_IF_ERROR(next_run());
    const int64_t m = std::min(n, rle_left_ > 0 ? rle_left_ : packed_left_);
    if (rle_left_ > 0) {
      rle_left_ -= m;
    } else {
      packed_pos_ += m;
      packed_left_ -= m;
    }
    n -= m;
  }
  return Ok();
}

Status RleDecoder::equal_mask(uint32_t value, uint8_t* out, int64_t n, int64_t& equal_count) {
  uint32_t scratch[256];
  while (n > 0) {
    if (rle_left_ == 0 && packed_left_ == 0) QX_RETURN_IF_ERROR(next_run());
    if (rle_left_ > 0) {
      const int64_t m = std::min(n, rle_left_);
      const bool eq = rle_value_ == value;
      std::memset(out, eq, size_t(m));
      equal_count += eq ? m : 0;
      out += m;
      n -= m;
      rle_left_ -= m;
    } else {
      const int64_t m = std::min<int64_t>({n, packed_left_, 256});
      QX_RETURN_IF_ERROR(get(scratch, m));
      for (int64_t i = 0; i < m; ++i) {
        const bool eq = scratch[i] == value;
        out[i] = eq;
        equal_count += eq;
      }
      out += m;
      n -= m;
    }
  }
  return Ok();
}

// ---- DELTA_BINARY_PACKED -------------------------------------------------------

namespace {
inline int64_t unzigzag(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }
// Within one chunk of a miniblock, values are unpacked this many at a time
// (a multiple of 8, so every chunk starts on a byte boundary).
constexpr int64_t kDeltaChunk = 512;
}  // namespace

Status DeltaBinaryPackedDecoder::init(const uint8_t* data, size_t size) {
  p_ = data;
  end_ = data + size;
  uint64_t total, first;
  if (!read_uleb(p_, end_, block_size_) || !read_uleb(p_, end_, miniblocks_) || !read_uleb(p_, end_, total) ||
      !read_uleb(p_, end_, first))
    return parquet_error("DELTA_BINARY_PACKED header ends early");
  if (block_size_ == 0 || block_size_ % 128 != 0 || block_size_ > (uint64_t(1) << 20) || miniblocks_ == 0 ||
      block_size_ % miniblocks_ != 0 || (block_size_ / miniblocks_) % 32 != 0)
    return parquet_error("invalid DELTA_BINARY_PACKED block layout");
  if (total > uint64_t(INT32_MAX)) return parquet_error("DELTA_BINARY_PACKED value count out of range");
  per_miniblock_ = block_size_ / miniblocks_;
  total_ = int64_t(total);
  emitted_ = 0;
  last_ = uint64_t(unzigzag(first));
  first_pending_ = total_ > 0;
  widths_ = nullptr;
  miniblock_index_ = miniblocks_;
  mb_left_ = 0;
  buffered_ = buffer_pos_ = 0;
  return Ok();
}

Status DeltaBinaryPackedDecoder::next_block() {
  uint64_t zz;
  if (!read_uleb(p_, end_, zz)) return parquet_error("DELTA_BINARY_PACKED block ends early");
  min_delta_ = uint64_t(unzigzag(zz));
  if (uint64_t(end_ - p_) < miniblocks_) return parquet_error("DELTA_BINARY_PACKED block ends early");
  widths_ = p_;
  p_ += miniblocks_;
  miniblock_index_ = 0;
  return load_miniblock();
}

Status DeltaBinaryPackedDecoder::load_miniblock() {
  width_ = widths_[miniblock_index_++];
  if (width_ > 64) return parquet_error("DELTA_BINARY_PACKED bit width above 64");
  mb_data_ = p_;
  mb_left_ = int64_t(per_miniblock_);
  // The miniblock's bytes, clipped to the page: the last miniblocks of the
  // last block may be absent.
  const uint64_t bytes = per_miniblock_ * width_ / 8;
  p_ += std::min<uint64_t>(bytes, uint64_t(end_ - p_));
  return Ok();
}

Status DeltaBinaryPackedDecoder::refill() {
  if (mb_left_ == 0) {
    if (miniblock_index_ >= miniblocks_) {
      QX_RETURN_IF_ERROR(next_block());
    } else {
      QX_RETURN_IF_ERROR(load_miniblock());
    }
  }
  const int64_t want = std::min<int64_t>({kDeltaChunk, mb_left_, total_ - emitted_});
  const uint64_t need = (uint64_t(want) * width_ + 7) / 8;
  if (uint64_t(end_ - mb_data_) < need) return parquet_error("DELTA_BINARY_PACKED data ends early");
  unpack_fast(mb_data_, end_, 0, width_, buffer_, want);
  mb_data_ += uint64_t(want) * width_ / 8;
  mb_left_ -= want;
  // Values left in a miniblock after the last real one are padding.
  if (emitted_ + want >= total_) mb_left_ = 0;
  buffered_ = want;
  buffer_pos_ = 0;
  return Ok();
}

Status DeltaBinaryPackedDecoder::get(int64_t* out, int64_t n) {
  if (n > total_ - emitted_) return parquet_error("DELTA_BINARY_PACKED page holds fewer values than needed");
  int64_t i = 0;
  if (n > 0 && first_pending_) {
    out[i++] = int64_t(last_);
    first_pending_ = false;
    ++emitted_;
  }
  while (i < n) {
    if (buffer_pos_ == buffered_) QX_RETURN_IF_ERROR(refill());
    const int64_t m = std::min(n - i, buffered_ - buffer_pos_);
    uint64_t v = last_;
    for (int64_t k = 0; k < m; ++k) {
      v += min_delta_ + buffer_[buffer_pos_ + k];
      out[i + k] = int64_t(v);
    }
    last_ = v;
    buffer_pos_ += m;
    emitted_ += m;
    i += m;
  }
  return Ok();
}

Status DeltaBinaryPackedDecoder::get32(int32_t* out, int64_t n) {
  int64_t tmp[256];
  while (n > 0) {
    const int64_t m = std::min<int64_t>(n, 256);
    QX_RETURN_IF_ERROR(get(tmp, m));
    for (int64_t k = 0; k < m; ++k) out[k] = int32_t(uint32_t(uint64_t(tmp[k])));
    out += m;
    n -= m;
  }
  return Ok();
}

Status DeltaBinaryPackedDecoder::skip(int64_t n) {
  int64_t tmp[256];
  while (n > 0) {
    const int64_t m = std::min<int64_t>(n, 256);
    QX_RETURN_IF_ERROR(get(tmp, m));
    n -= m;
  }
  return Ok();
}

Result<const uint8_t*> DeltaBinaryPackedDecoder::end_of_data() {
  QX_RETURN_IF_ERROR(skip(total_ - emitted_));
  return p_;
}

}  // namespace quorlix::parquet
