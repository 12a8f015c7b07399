// Group ids of one INTEGER/DECIMAL group-key column.
//
// NumericGroups maps a non-NULL 128-bit key to the id its owner assigned.
// Keys live in a seeded flat hash table (KeyTable), optionally fronted by a dense window: a
// direct-address array of 32-bit slots over a key range, rebuilt by prepare()
// between batches when the keys are dense enough (grouped x 96 >= 4 x slots +
// 256) and the window fits kMaxWindowBytes. A window only grows (each rebuild
// at least doubles) and keeps its old slots. Ids of 0xFFFFFFFF or more never
// enter a slot (slots are 32-bit); recording one sets the sticky mixed flag,
// after which an empty slot no longer proves absence.
//
// The index knows nothing of NULL: its owner keeps the NULL group apart.
//
// PairGroups maps a key of two 64-bit integers (two INTEGER/DECIMAL key
// columns whose values both fit 64 bits) to its id. Its owner keeps every
// other key of such a grouping (one with a NULL, or a value past 64 bits)
// in its encoded groups, so each key has one home, chosen by its values.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/prefetch.h"
#include "memory.h"
#include "types.h"

namespace quorlix::group_index {

inline constexpr uint32_t kEmptySlot = 0xFFFFFFFFu;
inline constexpr uint64_t kMaxWindowBytes = 33554432;  // 32 MiB of slots

struct Int128Hash {
  uint64_t seed;
  size_t operator()(types::int128 k) const {
    const auto u = static_cast<types::uint128>(k);
    uint64_t h = (uint64_t(u) ^ seed) * 0x9E3779B97F4A7C15ULL;
    h ^= uint64_t(u >> 64) + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 32);
  }
};

// The hash part of NumericGroups: a flat open-addressing table of (key, id)
// pairs with linear probing, kept at most half full, so a lookup usually
// touches one slot and no node is allocated per key. An id of UINT64_MAX
// marks an empty slot (owners never assign it). Keys are unique; entries are
// only added, or dropped all at once by a rebuild.
class KeyTable {
 public:
  explicit KeyTable(uint64_t seed) : hash_{seed} {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Slots allocated (a power of two, or 0 before the first insert).
  size_t capacity() const { return slots_.size(); }

  std::optional<uint64_t> find(types::int128 key) const {
    if (size_ == 0) return std::nullopt;
    const auto u = static_cast<types::uint128>(key);
    const uint64_t lo = uint64_t(u), hi = uint64_t(u >> 64);
    for (size_t i = hash_(key) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.id == kNoId) return std::nullopt;
      if (s.lo == lo && s.hi == hi) return s.id;
    }
  }
  // Brings the slot a key hashes to toward the cache, for batched lookups.
  void prefetch(types::int128 key) const {
    if (!slots_.empty()) ::quorlix::prefetch(&slots_[hash_(key) & mask_]);
  }
  // Adds a key that find() did not find.
  void add(types::int128 key, uint64_t id) {
    if ((size_ + 1) * 2 > slots_.size()) grow(size_ + 1);
    place(key, id);
    ++size_;
  }
  // Drops every entry and keeps the slots for the next keys.
  void clear() {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    size_ = 0;
  }
  // Room for `n` keys without a rebuild on the way.
  void reserve(size_t n) {
    if (n * 2 > slots_.size()) grow(n);
  }
  // Bytes the new slot array of reserve(n) takes (0 when there is room).
  uint64_t room_bytes(size_t n) const;
  // Calls f(key, id) for every entry, in slot order.
  template <class F>
  void each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.id != kNoId) f(types::int128((types::uint128(s.hi) << 64) | s.lo), s.id);
    }
  }
  // Keeps only the entries for which keep(key, id) is true, in a table sized
  // for them.
  template <class F>
  void retain(F&& keep) {
    std::vector<Slot> kept;
    for (const Slot& s : slots_) {
      if (s.id != kNoId && keep(key_of(s), s.id)) kept.push_back(s);
    }
    slots_.clear();
    slots_.shrink_to_fit();
    size_ = 0;
    mask_ = 0;
    if (kept.empty()) return;
    grow(kept.size());
    for (const Slot& s : kept) place(key_of(s), s.id);
    size_ = kept.size();
  }

 private:
  static constexpr uint64_t kNoId = UINT64_MAX;
  struct Slot {
    uint64_t lo = 0, hi = 0, id = kNoId;
  };
  static types::int128 key_of(const Slot& s) {
    return types::int128((types::uint128(s.hi) << 64) | s.lo);
  }
  void place(types::int128 key, uint64_t id) {
    const auto u = static_cast<types::uint128>(key);
    size_t i = hash_(key) & mask_;
    while (slots_[i].id != kNoId) i = (i + 1) & mask_;
    slots_[i] = Slot{uint64_t(u), uint64_t(u >> 64), id};
  }
  // Rebuilds with room for `n` keys at most half full, at least doubling.
  void grow(size_t n);

  Int128Hash hash_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

struct Dense {
  memory::Reservation reservation;
  types::int128 base = 0;
  std::vector<uint32_t> slots;  // power-of-two length, unless fixed (with_window)
};

// The slot list of a new window [base, base + count) carrying over the
// occupied slots of `old`.
std::vector<uint32_t> grown_slots(const Dense* old, types::int128 base, uint64_t count);

class NumericGroups {
 public:
  NumericGroups();
  // Groups whose window is `window` as given (any length, its slots empty)
  // and whose hash part is empty, for an owner that knows its key range in
  // advance: every key of that range then lands in a slot.
  static NumericGroups with_window(Dense window);

  // The window's answer inline (the common case of a grouping's row
  // loop), the hash part's out of line.
  [[gnu::always_inline]] std::optional<uint64_t> get(types::int128 key) const {
    if (window_) {
      const types::uint128 offset = types::uint128(key) - types::uint128(window_->base);
      if (key >= window_->base && offset < window_->slots.size()) {
        const uint32_t slot = window_->slots[size_t(offset)];
        if (slot != kEmptySlot) return slot;
        if (!mixed_) return std::nullopt;
      }
    }
    return find_in_map(key);
  }
  void insert(types::int128 key, uint64_t id);
  // Room for `n` keys in the hash map, so a known number of inserts does not
  // rehash on the way.
  // Growth stays geometric: at least doubling, so repeated calls with
  // slowly rising counts do not rehash every time.
  void reserve(size_t n) { map_.reserve(n); }
  // Bytes reserve(n) allocates (0 when the map has room).
  uint64_t room_bytes(size_t n) const { return map_.room_bytes(n); }
  // Fetches ahead what get(key) will read (its table slot), so a batch of
  // lookups overlaps its cache misses.
  void prefetch(types::int128 key) const {
    if (window_) {
      const types::uint128 offset = types::uint128(key) - types::uint128(window_->base);
      if (key >= window_->base && offset < window_->slots.size()) {
        ::quorlix::prefetch(window_->slots.data() + size_t(offset));
        return;
      }
    }
    map_.prefetch(key);
  }
  // Forgets every key (and any window), keeping the hash table's storage
  // for an owner that starts over with about as many keys.
  void clear() {
    range_.reset();
    window_.reset();
    map_.clear();
    grouped_ = 0;
    pending_ = 0;
    mixed_ = false;
  }
  // Rebuilds the dense window when worthwhile and its reservation (slots x 4
  // + 256 bytes) is at most `max_bytes`; true when a new one was built.
  bool prepare(const memory::Budget& budget, uint64_t max_bytes = UINT64_MAX);
  // The same for a window that also covers [low, high], where `incoming`
  // keys are about to be inserted, so they land in it rather than in the
  // hash part (for an owner that knows the keys it is about to merge).
  // Nothing changes when the window already covers them.
  bool cover(const memory::Budget& budget, types::int128 low, types::int128 high,
             uint64_t incoming, uint64_t max_bytes = UINT64_MAX);
  bool in_window(types::int128 key) const {
    return window_ && key >= window_->base &&
           types::uint128(key) - types::uint128(window_->base) < window_->slots.size();
  }

  // Bytes of the current window's reservation, if any.
  std::optional<uint64_t> window_bytes() const {
    if (!window_) return std::nullopt;
    return window_->slots.size() * 4 + 256;
  }
  const std::optional<Dense>& window() const { return window_; }
  size_t map_size() const { return map_.size(); }

 private:
  [[gnu::noinline]] std::optional<uint64_t> find_in_map(types::int128 key) const { return map_.find(key); }
  bool rebuild(const memory::Budget& budget, types::int128 smallest, types::int128 largest,
               uint64_t grouped, uint64_t max_bytes);

  std::optional<std::pair<types::int128, types::int128>> range_;
  std::optional<Dense> window_;
  KeyTable map_;
  uint64_t grouped_ = 0;
  uint64_t pending_ = 0;
  bool mixed_ = false;
};

// Slots of 8 bytes: the group id + 1 in the low kPairIdBits bits and the
// top bits of the key's hash above them, in a seeded table; the keys
// themselves are kept once, by group id. A lookup reads one slot and, only
// when the hash bits agree, one key: a key row of 34 bytes in a byte run
// (and its end and id beside it) took three more reads and four times the
// bytes per group.
//
// Compact (the default): while every key's two values fit 32 bits (as
// unsigned words: small non-negative numbers, such as row numbers and ids)
// and every id fits 32 bits, the table holds the keys themselves, each
// slot the two values and the id + 1 as three 32-bit words, and is kept
// at most 5/8 full rather than half; the first key or id that does not fit
// turns the index into the 8-byte slots and 16-byte key list once. A
// lookup then reads one place instead of a slot and, at another address, a
// key (a grouping of 800,000 pairs spent a third of its time waiting for
// that second read). A grouping of millions of pairs, most rows making a
// new group, also spends much of its time having the system clear the
// fresh pages of these lists; a group takes 19 to 38 bytes of the compact
// table, against 32 to 64 in the non-compact slots and keys. Not compact:
// 16-byte keys and a half-full table, as before. Either way room_bytes()
// tells what the non-compact index would take, so that an owner charging
// it meets the same budget on both (the compact table never takes more:
// at 5/8 it has no more slots than the half-full one, and 12 bytes a slot
// stay below what that one's slots and keys take).
inline constexpr unsigned kPairIdBits = 40;

class PairGroups {
 public:
  // Ids must stay at or below this (a larger one is refused by the owner).
  static constexpr uint64_t kMaxId = (uint64_t{1} << kPairIdBits) - 2;

  explicit PairGroups(bool compact = true);

  uint64_t hash(uint64_t a, uint64_t b) const {
    uint64_t h = (a ^ seed_) * 0x9E3779B97F4A7C15ULL;
    h ^= (b + 0x632BE59BD9B4E019ULL) * 0xC2B2AE3D27D4EB4FULL;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 32);
  }
  // The id of (a, b), whose hash is h, or nothing.
  std::optional<uint64_t> find(uint64_t a, uint64_t b, uint64_t h) const {
    if (size_ == 0) return std::nullopt;
    if (narrow_) {
      // Every key kept fits the narrow slots: one that does not is not kept.
      if (!fits_narrow(a, b)) return std::nullopt;
      const uint32_t a32 = uint32_t(a), b32 = uint32_t(b);
      for (size_t i = h & mask_;; i = (i + 1) & mask_) {
        const NarrowSlot& s = narrow_slots_[i];
        if (s.id1 == 0) return std::nullopt;
        if (s.a == a32 && s.b == b32) return s.id1 - 1;
      }
    }
    return probe(h, [&](uint64_t id) {
      const Key& k = keys_[size_t(id)];
      return k.a == a && k.b == b;
    });
  }
  // Brings the slot of hash h toward the cache, for a batch of lookups.
  void prefetch(uint64_t h) const {
    if (narrow_) {
      if (narrow_slots_.empty()) return;
      // A 12-byte slot may end in the next cache line, and a probe may go
      // on to the slot after it.
      const char* slot = reinterpret_cast<const char*>(narrow_slots_.data() + (h & mask_));
      ::quorlix::prefetch(slot);
      ::quorlix::prefetch(slot + 2 * sizeof(NarrowSlot) - 1);
      return;
    }
    if (!slots_.empty()) ::quorlix::prefetch(slots_.data() + (h & mask_));
  }
  // Brings the key of the group in h's own slot toward the cache when the
  // slot's hash bits agree (at most 5/8 full, the key is there most of the
  // time): called some rows after prefetch(h), when the slot is near, it
  // takes the lookup's second miss, on the key list, off its path.
  // The narrow slots hold their keys: nothing more to fetch.
  void prefetch_key(uint64_t h) const {
    if (narrow_ || slots_.empty()) return;
    const uint64_t s = slots_[h & mask_];
    if (s == 0 || (s & ~kIdMask) != (h & ~kIdMask)) return;
    ::quorlix::prefetch(keys_.data() + size_t((s & kIdMask) - 1));
  }
  // Adds (a, b), whose hash is h and which find() did not find, as group
  // `id` (at most kMaxId; ids rise from one insert to the next).
  void insert_absent(uint64_t a, uint64_t b, uint64_t h, uint64_t id);
  // Room for `n` keys with ids below about `n`, growing geometrically,
  // and the bytes the non-compact index's room adds at most.
  void reserve(size_t n);
  uint64_t room_bytes(size_t n) const;
  size_t size() const { return size_; }
  // The bytes the index's lists hold now (their capacities).
  uint64_t held_bytes() const {
    return slots_.capacity() * sizeof(uint64_t) + keys_.capacity() * sizeof(Key) +
           narrow_slots_.capacity() * sizeof(NarrowSlot) + elsewhere_.capacity() * sizeof(uint64_t);
  }
  // Whether the keys are still kept in the narrow slots.
  bool narrow() const { return narrow_; }

 private:
  static constexpr uint64_t kIdMask = (uint64_t{1} << kPairIdBits) - 1;
  struct Key {
    uint64_t a = 0, b = 0;
  };
  // A key of the narrow table and its id + 1 (0: an empty slot).
  struct NarrowSlot {
    uint32_t a = 0, b = 0, id1 = 0;
  };
  static bool fits_narrow(uint64_t a, uint64_t b) { return ((a | b) >> 32) == 0; }
  // Ids the narrow slots hold (id + 1 must fit their 32-bit word).
  static constexpr uint64_t kNarrowIds = 0xFFFFFFFFu;
  template <class Same>
  std::optional<uint64_t> probe(uint64_t h, Same same) const {
    const uint64_t tag = h & ~kIdMask;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const uint64_t s = slots_[i];
      if (s == 0) return std::nullopt;
      if ((s & ~kIdMask) == tag) {
        const uint64_t id = (s & kIdMask) - 1;
        if (same(id)) return id;
      }
    }
  }
  // Whether the table must grow to hold n keys.
  bool full_for(size_t n) const {
    const size_t slots = narrow_ ? narrow_slots_.size() : slots_.size();
    return compact_ ? n * 8 > slots * 5 : n * 2 > slots;
  }
  void grow(size_t n);
  // The narrow table's growth: rehashes its keys into at least twice the slots.
  void grow_narrow(size_t n);
  // The key list's room, in keys: while narrow, the room the list would
  // have had (room_bytes() charges by it).
  size_t key_capacity() const { return narrow_ ? nominal_keys_ : keys_.capacity(); }
  void reserve_keys(size_t n);
  // Moves the narrow table's keys into the 16-byte list (its room the
  // nominal one) and builds the 8-byte slots over them.
  void widen();

  uint64_t seed_;
  bool compact_;
  bool narrow_;
  std::vector<uint64_t> slots_;  // 0: empty
  // The slots the non-compact table would hold now (room_bytes charges by it).
  size_t nominal_slots_ = 0;
  std::vector<Key> keys_;        // by group id; ids kept elsewhere hold zeros
  // While narrow_: the keys and their ids (slots_ and keys_ stay empty),
  // the ids they cover (the highest + 1) and the key list's nominal room.
  std::vector<NarrowSlot> narrow_slots_;
  size_t narrow_count_ = 0;
  size_t nominal_keys_ = 0;
  // The ids below the key list's size kept elsewhere, rising: a rebuild
  // walks the keys in id order (reading them in turn, not at random) and
  // skips these.
  std::vector<uint64_t> elsewhere_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace quorlix::group_index
