// Numeric membership: answers "may this probe key match a build key?" for
// one or two 128-bit numeric keys without encoding key rows.
//
//   NumericMembership      a bitmap over [min, min + 8 x bytes): bit (v - min)
//                          is set exactly when v is a key.
//   NumericPairMembership  the exact set of key pairs, guarded by optional
//                          per-column bitmaps so that most non-matching pairs
//                          are rejected before any hashing.
//   direct_mask            tests the raw Int32, Int64 or Decimal128 key
//                          columns of a decoded batch against either
//                          structure and packs the answers 64 rows a word;
//                          a pair's leading bitmap is tested on every row
//                          a vector at a time, the other bitmap and the
//                          pair set only on the rows it kept.
//
// Protocol: build once (bitmap_of / NumericMembership::from_keys, or
// NumericPairMembership::build), share read-only between scan lanes (no
// locks), drop with the last filter copy. Construction never fails: every
// impossibility (a key that is not 16 bytes, a range above kMaxRange values,
// an overflowing span, a refused reservation) simply yields no structure and
// the caller falls back to key rows.
//
// Limits: a bitmap covers at most kMaxRange = 2^26 values (8 MiB of bits);
// its reservation is the bitmap's bytes + kBitmapBaseBytes. A pair set
// reserves kPairBytes per pair + kPairBaseBytes. A direct mask reserves
// ceil(rows / 8) + kMaskBaseBytes, held by the mask's buffer itself.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow/array.h"
#include "common/hash_mix.h"
#include "common/prefetch.h"
#include "common/result.h"
#include "expr.h"
#include "memory.h"
#include "types.h"

namespace quorlix::join_index {
class JoinIndex;
}

namespace quorlix::membership {

using types::int128;
using types::uint128;

// 2^26 values: a bitmap of at most 8,388,608 bytes, small enough to build
// per join and to stay in cache for the hot part of a probe.
inline constexpr uint64_t kMaxRange = uint64_t(1) << 26;
inline constexpr uint64_t kBitmapBaseBytes = 128;
inline constexpr uint64_t kPairBytes = 128;
inline constexpr uint64_t kPairBaseBytes = 256;
inline constexpr uint64_t kMaskBaseBytes = 256;

// Calls its argument once per key (the encoded key bytes), in any order.
using KeyVisitor = std::function<void(const std::function<void(std::string_view)>&)>;

struct NumericMembership {
  memory::Reservation reservation;  // bits.size() + kBitmapBaseBytes
  int128 min = 0;
  std::vector<uint8_t> bits;        // bit i: byte i / 8, bit i % 8 (LSB first)

  // One subtraction, one bound test, one bit test.
  bool contains(int128 value) const {
    int128 d;
    if (__builtin_sub_overflow(value, min, &d)) return false;
    if (d < 0 || (uint128(d) >> 64) != 0) return false;
    const uint64_t i = uint64_t(d);
    if (i / 8 >= bits.size()) return false;
    return (bits[size_t(i / 8)] >> (i % 8)) & 1;
  }

  // The bitmap over the keys of a populated join index (every key must be a
  // 16-byte in-place row), or nothing.
  static std::optional<NumericMembership> from_keys(const join_index::JoinIndex& index,
                                                    const memory::Budget& budget);
};

// The bitmap over keys read as little-endian signed 128-bit values; nothing
// when there are no keys, a key is not 16 bytes long, the span overflows or
// exceeds kMaxRange values, or the budget refuses the bitmap.
std::optional<NumericMembership> bitmap_of(const KeyVisitor& keys, const memory::Budget& budget);
// The same over values already decoded.
std::optional<NumericMembership> bitmap_of_values(const std::vector<int128>& values,
                                                  const memory::Budget& budget);
// The same over values held as bits (bit i of words: value base + i), the
// least of them `min` and the greatest `max`: the bitmap bitmap_of_values
// makes of them, copied a word at a time instead of set value by value.
std::optional<NumericMembership> bitmap_of_bits(const std::vector<uint64_t>& words, int128 base, int128 min,
                                                int128 max, const memory::Budget& budget);

// Calls its argument once per pair, in any order.
using PairVisitor = std::function<void(const std::function<void(int128, int128)>&)>;
// The bitmaps bitmap_of makes of the first and of the second values of the
// pairs `pairs` visits (every call visits the same pairs), the first
// reserved before the second as two bitmap_of calls reserve them: one pass
// over the pairs finds both columns' bounds and one sets both bitmaps' bits,
// instead of two passes for each.
std::pair<std::optional<NumericMembership>, std::optional<NumericMembership>> bitmaps_of_pairs(
    const PairVisitor& pairs, const memory::Budget& budget);

struct PairHash {
  size_t operator()(const std::pair<int128, int128>& p) const {
    const uint128 a = uint128(p.first), b = uint128(p.second);
    uint64_t h = mix64(uint64_t(a) ^ 0x9e3779b97f4a7c15ULL);
    h = mix64(h ^ uint64_t(a >> 64));
    h = mix64(h ^ uint64_t(b));
    h = mix64(h ^ uint64_t(b >> 64));
    return size_t(h);
  }
};

// An exact set of 128-bit pairs in one flat table: open addressing, linear
// probing, a power-of-two slot count at most half full, so that a lookup
// is a hash, a mask and (mostly) one slot read, with no node to chase and
// no division. A free slot holds (kFree, kFree); that pair itself, when it
// is held, is kept by a flag. After reserve(n), n pairs fit without the
// table growing, in at most n x kPairBytes bytes.
class PairSet {
 public:
  using Pair = std::pair<int128, int128>;
  PairSet() = default;
  PairSet(std::initializer_list<Pair> pairs) {
    reserve(pairs.size());
    for (const Pair& p : pairs) emplace(p.first, p.second);
  }
  void reserve(size_t n);
  // False when the pair was held already.
  bool emplace(int128 a, int128 b);
  // emplace() of a pair the set does not hold (pairs from a set of distinct
  // keys): the same table, without the search that would find nothing.
  void emplace_new(int128 a, int128 b);
  static uint64_t hash(int128 a, int128 b) { return uint64_t(PairHash{}({a, b})); }
  // A hint that the pair of hash h is looked up soon.
  void prefetch(uint64_t h) const {
    if (!slots_.empty()) ::quorlix::prefetch(&slots_[size_t(h) & (slots_.size() - 1)]);
  }
  bool contains(int128 a, int128 b, uint64_t h) const {
    if (a == kFree && b == kFree) return free_held_;
    if (slots_.empty()) return false;
    const size_t mask = slots_.size() - 1;
    for (size_t at = size_t(h) & mask;; at = (at + 1) & mask) {
      const Slot& s = slots_[at];
      if (s.a == a && s.b == b) return true;
      if (s.a == kFree && s.b == kFree) return false;
    }
  }
  bool contains(int128 a, int128 b) const { return contains(a, b, hash(a, b)); }
  size_t count(const Pair& p) const { return contains(p.first, p.second) ? 1 : 0; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  static constexpr int128 kFree = int128(uint128(1) << 127);
  struct Slot {
    int128 a, b;
  };
  void rebuild(size_t capacity);
  std::vector<Slot> slots_;
  bool free_held_ = false;
  size_t size_ = 0;
};

struct NumericPairMembership {
  std::optional<NumericMembership> first;   // over the first values of all pairs
  std::optional<NumericMembership> second;  // over the second values
  PairSet pairs;
  memory::Reservation reservation;          // pairs.size() x kPairBytes + kPairBaseBytes
  // The direct mask tests the second column's bitmap on every row first,
  // and the first's only on the rows it kept (set when the second bitmap
  // holds the smaller share of its range, so rejects more rows).
  bool second_leads = false;

  // The bitmaps first (a value outside either rejects without hashing),
  // then the exact pair.
  bool contains(int128 a, int128 b) const {
    if (first && !first->contains(a)) return false;
    if (second && !second->contains(b)) return false;
    return pairs.contains(a, b);
  }
};

// How a key column is stored in a decoded batch.
enum class ColumnKind : uint8_t { Int32, Int64, Decimal128, Unsupported };

struct KeyColumn {
  ColumnKind kind = ColumnKind::Unsupported;
  const arrow::ArrayData* array = nullptr;
};

// The raw column behind one key: the key must be a plain column reference;
// a DECIMAL(s) key needs a Decimal128 column of scale s, an INTEGER key an
// Int32 or Int64 column; anything else is Unsupported.
KeyColumn column(const std::vector<arrow::ArrayRef>& columns, const expr::Expr& key);

// The bitmap over the non-NULL values of raw key columns (Int32, Int64 or
// Decimal128, each as column() finds it), with the number of distinct
// values it holds: the bitmap NumericMembership::from_keys makes of a join
// index built over those values, made without the index (a join's build
// side can then give its probe side's scan a key filter before it is
// indexed). Nothing when no value is present, a column is Unsupported, the
// span exceeds kMaxRange values, or the budget refuses the bitmap.
struct ColumnBitmap {
  NumericMembership bitmap;
  uint64_t distinct = 0;
};
std::optional<ColumnBitmap> bitmap_of_columns(const std::vector<KeyColumn>& columns, const memory::Budget& budget);

// The bytes of a direct mask's bit buffer and the reservation that paid for
// them; the mask's buffer owns it, so the charge lasts as long as the mask.
struct MaskStorage {
  std::vector<uint64_t> words;
  memory::Reservation reservation;
};

// The Boolean mask (no nulls; a NULL key is false) of the rows whose keys
// the membership may contain, computed on the raw key columns: one key with
// `numeric`, or two keys with `pair`. Nothing when the direct road does not
// apply (another key count, no matching membership, an unsupported column);
// the budget's refusal of the mask's reservation is the only error.
Result<std::optional<arrow::ArrayRef>> direct_mask(const std::vector<arrow::ArrayRef>& columns,
                                                   const std::vector<expr::Expr>& keys,
                                                   const NumericMembership* numeric,
                                                   const NumericPairMembership* pair,
                                                   const memory::Budget& budget);

namespace testing {
#ifdef QX_TEST_HOOKS
// Pair masks computed so far (process-wide; compiled only into builds with
// the tests).
uint64_t pair_masks();
#endif
}  // namespace testing

}  // namespace quorlix::membership
