// The index over a hash join's build-side key rows.
//
// Two storage forms, chosen once by JoinIndex::make:
//   dense   direct-address heads over the key range of one 128-bit numeric
//           key (4 bytes per slot), used while the range is at most
//           kDenseSlotsPerRow slots per build row;
//   hash    an open-addressing map from a key's encoded bytes to its head
//           row; the bytes are never copied, the map reads them from the
//           build keys (which must outlive the index).
// Both hold the newest build row of each key (its "head"); the caller's row
// chains link every build row to the next older row with the same key, so a
// key's rows are visited from the highest row number to the lowest. Rows
// whose key holds a NULL are in no chain and never match.
//
// Protocol: check_build_rows(rows) -> make(keys, rows, budget, dense
// allowed[, helpers]) -> populate(keys, chains[, helpers]) once -> optionally
// enable_rejection(probe rows, budget) -> read through lookup()/view() (from
// any number of threads once populated) -> dropped with the join. The
// reverse existence join also removes keys as it matches them (take()).
//
// Heads and hash slots live in pooled blocks (arrow::PodArray), so a join
// that follows one of a similar size reuses pages already mapped.
//
// The optional rejection bitmask holds one bit per value of a numeric key
// range, so a probe key that is no build key is usually discarded with one
// bit test instead of a hash lookup.
//
// Limits: build rows are numbered in signed 32 bits (-1 is the empty
// entry of heads and chains), so a build side may hold at most
// kMaxBuildRows rows; check_build_rows refuses more with
// "resource-limit: join build indices".
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "arrow/buffer.h"
#include "common/hash_mix.h"
#include "common/prefetch.h"
#include "common/result.h"
#include "keys.h"
#include "memory.h"
#include "rel/split_work.h"
#include "types.h"

namespace quorlix::join_index {

using types::int128;
using types::uint128;

// 2^31 - 1 rows: heads and row chains are signed 32-bit with -1 as empty,
// so a larger row number would wrap negative and read as "no row".
inline constexpr uint64_t kMaxBuildRows = 2147483647;
inline constexpr std::string_view kBuildIndicesMessage = "resource-limit: join build indices";
// The dense form is used while range <= rows x this many slots.
inline constexpr uint64_t kDenseSlotsPerRow = 12;
// Bytes reserved per build row: dense form (4 for the chain entry + 1), hash
// form (chain entry plus the map's slots at their largest).
inline constexpr uint64_t kDenseBytesPerRow = 5;
inline constexpr uint64_t kDenseBytesPerSlot = 4;
inline constexpr uint64_t kHashBytesPerRow = 64;
inline constexpr uint64_t kIndexBaseBytes = 256;
// Rejection bitmask: at most 2^26 bits (8 MiB), at most 16 bytes per
// distinct key, only with at least 8 keys and a probe 4 times the keys.
inline constexpr uint64_t kRejectionMaxRange = uint64_t(1) << 26;
inline constexpr uint64_t kRejectionMinKeys = 8;
inline constexpr uint64_t kRejectionProbeFactor = 4;
inline constexpr uint64_t kRejectionBytesPerKey = 16;
inline constexpr uint64_t kRejectionBaseBytes = 128;

inline constexpr int32_t kNoRow = -1;

// Fails with "resource-limit: join build indices" when a build side of
// `rows` rows cannot be numbered in the index's signed 32-bit rows.
Status check_build_rows(uint64_t rows);

// The map's hash of a 16-byte key (group_lookup::BytesHash of those bytes
// under `seed`, inlined for the one width).
inline uint64_t hash16(uint64_t seed, const char* p) { return hash_bytes(p, 16, seed); }

// A 16-byte in-place key read as its signed 128-bit value.
inline int128 key_value(std::string_view bytes) {
  int128 v;
  std::memcpy(&v, bytes.data(), 16);
  return v;
}
// key - minimum as a slot number when it neither overflows nor needs more
// than 64 bits.
inline std::optional<uint64_t> offset_of(int128 key, int128 minimum) {
  int128 diff;
  if (__builtin_sub_overflow(key, minimum, &diff)) return std::nullopt;
  if (diff < 0 || (uint128(diff) >> 64) != 0) return std::nullopt;
  return uint64_t(diff);
}

// The bit per key value of a numeric key range (see the file comment).
struct RejectionMask {
  memory::Reservation reservation;
  int128 minimum = 0;
  std::vector<uint8_t> bits;  // ceil(range / 8) bytes, least significant bit first

  // True when `key` may be a build key (always false for a key that is not
  // 16 bytes long or lies outside the range).
  bool passes(std::string_view key) const {
    if (key.size() != 16) return false;
    const auto k = offset_of(key_value(key), minimum);
    if (!k || *k / 8 >= bits.size()) return false;
    return (bits[size_t(*k / 8)] >> (*k % 8)) & 1;
  }
  uint64_t bytes() const { return bits.size(); }
};

// The key range of a dense index: slot i stands for key minimum + i.
struct DenseRange {
  int128 minimum = 0;
  uint64_t slots = 0;
  // The non-NULL keys come in ascending order (a file sorted by its key,
  // or a build side laid out key by key).
  bool ascending = false;
};

// The smallest and largest non-NULL key of one column of 128-bit keys,
// whether there is any, and whether the non-NULL keys come in ascending
// order (first and last: the first and last non-NULL key in row order).
struct KeyBounds {
  int128 lo = 0;
  int128 hi = 0;
  bool any = false;
  bool ascending = true;
  int128 first = 0;
  int128 last = 0;

  // The next non-NULL key in row order.
  void add(int128 v) {
    if (!any) {
      *this = KeyBounds{v, v, true, true, v, v};
      return;
    }
    ascending &= v >= last;
    last = v;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  // The bounds of the rows that follow these.
  void merge(const KeyBounds& next) {
    if (!next.any) return;
    if (!any) {
      *this = next;
      return;
    }
    lo = std::min(lo, next.lo);
    hi = std::max(hi, next.hi);
    ascending = ascending && next.ascending && next.first >= last;
    last = next.last;
  }
};

// The range a dense index over keys with these bounds would cover, or
// nothing (no non-NULL key, a range beyond 64 bits or above
// kDenseSlotsPerRow slots per row).
std::optional<DenseRange> dense_range_of(const KeyBounds& bounds, uint64_t rows);

// The range a dense index over these keys would cover, or nothing when the
// dense form does not apply (not one in-place numeric key, or as
// dense_range_of). JoinIndex::make takes the dense form exactly when this
// gives a range and dense is allowed.
std::optional<DenseRange> dense_range(const keys::Keys& keys, uint64_t rows,
                                      const rel::split_work::Helpers& helpers = rel::split_work::Helpers());

class JoinIndex;

// Row chains for `rows` build rows, to be passed to populate (which writes
// every entry; no fill beforehand).
arrow::PodArray<int32_t> row_chains(size_t rows);

// The heads of the two storage forms.
class Storage {
 public:
  // The head build row for these key bytes, or nothing.
  std::optional<uint32_t> get(std::string_view key) const;
  bool is_dense() const { return dense_; }
  // The number of distinct keys held (non-empty heads / map entries).
  uint64_t distinct_keys() const { return distinct_; }
  // Dense form: the head of key minimum + slot for every slot (kNoRow when
  // empty), for callers that read 128-bit key values straight from a key
  // column; get() gives the same head for the key's 16 bytes.
  struct DenseHeads {
    int128 minimum = 0;
    const int32_t* heads = nullptr;
    uint64_t slots = 0;
  };
  DenseHeads dense_heads() const { return DenseHeads{minimum_, heads_.data(), uint64_t(heads_.size())}; }

  // Hash form: the hash get() takes of these key bytes; a request to bring
  // the slot its search starts at into cache (a probe asks for the slots of
  // rows ahead of the one it looks up); get() with that hash.
  uint64_t hash_of(std::string_view key) const { return hash(key); }
  void prefetch(uint64_t hash) const {
    if (!slots_.empty()) ::quorlix::prefetch(slots_.data() + size_t(hash & mask_));
  }
  // Over build keys of one fixed width laid back to back (16-byte numbers,
  // pairs): a request to bring the key row of the slot a search with this
  // hash starts at into cache, when that slot's tag is the hash's (a probe
  // asks once the slot itself should have arrived). Reads the slot, so
  // only after populate.
  void prefetch_key(uint64_t hash) const {
    if (fixed_rows_ == nullptr) return;
    const Slot& slot = slots_[size_t(hash & mask_)];
    if (slot.head < kErasedSlot && slot.tag == uint32_t(hash >> 32)) {
      ::quorlix::prefetch(fixed_rows_ + fixed_width_ * size_t(slot.head));
    }
  }
  std::optional<uint32_t> get_hashed(std::string_view key, uint64_t hash) const;

 private:
  friend class JoinIndex;
  static constexpr uint32_t kEmptySlot = 0xFFFFFFFFu;
  static constexpr uint32_t kErasedSlot = 0xFFFFFFFEu;
  struct Slot {
    uint32_t head = kEmptySlot;
    uint32_t tag = 0;  // upper bits of the key's hash
  };

  // Hash form: the slot holding these bytes, or the capacity when absent.
  size_t find_slot(std::string_view key, uint64_t hash) const;
  // find_slot for a key of the fixed width W the build keys share.
  template <size_t W>
  size_t find_fixed(const char* key, uint64_t hash) const;
  uint64_t hash(std::string_view key) const;

  bool dense_ = false;
  bool ascending_ = false;  // dense: the keys it was made over ascend
  uint64_t distinct_ = 0;
  // dense
  int128 minimum_ = 0;
  arrow::PodArray<int32_t> heads_;
  const keys::Keys* keys_ = nullptr;  // borrowed build keys
  // hash
  arrow::PodArray<Slot> slots_;       // power-of-two count
  uint64_t mask_ = 0;
  uint64_t seed_ = 0;
  // Build keys of one fixed width back to back (16-byte in-place numbers or
  // pairs): row r's bytes at fixed_rows_ + fixed_width_ x r, so a search
  // compares a key of that width in place, a fixed-size comparison the
  // compiler inlines, instead of through a key view and a library call.
  const char* fixed_rows_ = nullptr;
  size_t fixed_width_ = 0;
};

// What the probe reads: storage, optional rejection bitmask, row chains.
struct View {
  const Storage* storage = nullptr;
  const RejectionMask* rejection = nullptr;
  const int32_t* chains = nullptr;
  // Every key has one build row (each chain entry is kNoRow): a probe that
  // finds a head need not read the chains, a random read per matched row.
  bool single_rows = false;
};

class JoinIndex {
 public:
  // An empty index for `rows` build rows over `keys` (the build keys, which
  // must outlive the index and stay at one address: the map reads key bytes
  // through them); the budget's refusal on failure. With helpers, the scan
  // for the key range and the filling of the empty heads are split over
  // them (the index is the same).
  // `known`, when given, must be the bounds of the in-place keys (as the
  // key widening or a layout by key found them); it spares the scan for
  // the key range.
  static Result<JoinIndex> make(const keys::Keys& keys, uint64_t rows,
                                const memory::Budget& budget, bool dense_allowed,
                                const rel::split_work::Helpers& helpers = rel::split_work::Helpers(),
                                const std::optional<KeyBounds>& known = std::nullopt);

  JoinIndex(JoinIndex&&) noexcept = default;
  JoinIndex& operator=(JoinIndex&&) noexcept = default;

  // Inserts every build row with a non-NULL key and writes every row's
  // chain entry (kNoRow for a key's oldest row and for a NULL key), so
  // `chains` (`count` entries, at least the key rows) needs no fill
  // beforehand. Called once, on the empty index, with the keys it was made
  // over. With helpers, a dense index over ascending keys is linked in parts
  // cut where the key changes (heads and chains are the serial ones).
  void populate(const keys::Keys& keys, int32_t* chains, size_t count,
                const rel::split_work::Helpers& helpers = rel::split_work::Helpers());
  void populate(const keys::Keys& keys, std::vector<int32_t>& chains,
                const rel::split_work::Helpers& helpers = rel::split_work::Helpers()) {
    populate(keys, chains.data(), chains.size(), helpers);
  }

  // Builds the rejection bitmask when it pays off (file comment); never
  // fails: a refused reservation just means no bitmask.
  bool enable_rejection(uint64_t probe_rows, const memory::Budget& budget);

  // Removes the key and returns its head row (reverse existence join's
  // consuming lookup); nothing when absent.
  std::optional<uint32_t> take(std::string_view key);

  // Every distinct build key's bytes: the hash form in map order, the dense
  // form in ascending key order.
  void each_key(const std::function<void(std::string_view)>& visit) const;
  // For one in-place numeric key (numeric_keys()): calls visit(value) with
  // the value of every key the index holds, some perhaps more than once and
  // in no particular order; the set of values visited is the set of keys
  // each_key visits. The dense form reads its heads (slot i is minimum + i);
  // the hash form walks the build keys in row order, a sequential read in
  // place of one scattered key row per map slot, until take() has removed a
  // key, after which it walks the map.
  template <class Visit>
  void each_key_value(Visit&& visit) const;

  const Storage& storage() const { return storage_; }
  const RejectionMask* rejection() const { return rejection_ ? &*rejection_ : nullptr; }
  View view(const int32_t* chains) const { return View{&storage_, rejection(), chains, single_rows_}; }
  View view(const std::vector<int32_t>& chains) const { return view(chains.data()); }
  bool is_dense() const { return storage_.dense_; }
  bool numeric_keys() const { return numeric_; }
  uint64_t distinct_keys() const { return storage_.distinct_; }
  uint64_t reserved_bytes() const { return reservation_.bytes(); }

  // Keys tested against / rejected by the bitmask (the reverse existence
  // join counts here; the hash join counts in its probe statistics).
  uint64_t rejection_tests = 0;
  uint64_t rejection_rejections = 0;

 private:
  JoinIndex() = default;
  Storage storage_;
  std::optional<RejectionMask> rejection_;
  memory::Reservation reservation_;
  bool numeric_ = false;
  bool populated_ = false;
  bool taken_ = false;  // take() has removed a key from the hash form
  // populate() linked no row to another (as many keys as rows with a key);
  // take() removes keys but links nothing, so it stays true.
  bool single_rows_ = false;
  void link(const keys::Keys& keys, int32_t* chains, size_t count, const rel::split_work::Helpers& helpers);
};

template <class Visit>
void JoinIndex::each_key_value(Visit&& visit) const {
  const Storage& s = storage_;
  if (!numeric_) throw std::logic_error("internal: key values of a join index without a numeric key");
  if (s.dense_) {
    const int32_t* heads = s.heads_.data();
    const size_t slots = s.heads_.size();
    for (size_t i = 0; i < slots; ++i) {
      if (heads[i] != kNoRow) visit(int128(uint128(s.minimum_) + uint128(i)));
    }
    return;
  }
  if (populated_ && !taken_) {
    const keys::Keys& keys = *s.keys_;
    const uint64_t rows = keys.rows();
    const int128* values = keys.numeric_column()->values<int128>();
    const uint8_t* validity = keys.validity() ? keys.validity()->data() : nullptr;
    for (uint64_t r = 0; r < rows; ++r) {
      if (validity == nullptr || arrow::get_bit(validity, int64_t(r))) visit(values[r]);
    }
    return;
  }
  for (const Storage::Slot& slot : s.slots_) {
    if (slot.head < Storage::kErasedSlot) visit(key_value(s.keys_->row(slot.head)));
  }
}

}  // namespace quorlix::join_index
