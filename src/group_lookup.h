// Group ids of encoded (byte-comparable) group keys.
//
// EncodedGroups maps a key row's bytes to its group id through a seeded flat
// hash table over one run of key bytes. ShortCache is an optional per-batch, 128-slot direct-mapped cache in
// front of it for keys of at most 16 bytes: a key is identified by its length
// and its first and last machine words, so a hit costs one multiplicative
// hash and one slot compare.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/prefetch.h"
#include "common/same_bytes.h"

namespace quorlix::group_lookup {

struct BytesHash {
  using is_transparent = void;
  uint64_t seed;
  size_t operator()(std::string_view s) const;
};
struct BytesEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return same_bytes(a, b); }
};

// Keys back to back in one byte string, key i being bytes[ends[i - 1] ..
// ends[i]) (from 0 for the first): what EncodedGroups holds, in the order
// its keys were added, and what it hands over without a copy.
struct KeyRun {
  std::string bytes;
  std::vector<uint64_t> ends;
  size_t size() const { return ends.size(); }
  bool empty() const { return ends.empty(); }
  std::string_view at(size_t i) const {
    const uint64_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(size_t(begin), size_t(ends[i] - begin));
  }
};

// A flat open-addressing table (linear probing, at most half full) whose
// slots hold a key's full hash and its entry; the key bytes live in one
// KeyRun, so adding a key allocates nothing per key and a lookup compares
// bytes only when the hashes agree.
class EncodedGroups {
 public:
  EncodedGroups();
  // Takes a copy of the key bytes; an equal key gets its id replaced.
  void insert(std::string_view key, uint64_t id);
  // The same for a key the table does not hold (a lookup with its hash `h`
  // has just missed it): no search for an equal key first.
  void insert_absent(std::string_view key, uint64_t id, uint64_t h);
  std::optional<uint64_t> lookup(std::string_view key) const { return lookup(key, hash(key)); }
  // The table's hash of `key`, and the lookup and insertion that take it
  // (a key met for the first time is then hashed once, not twice).
  uint64_t hash(std::string_view key) const { return hash_(key); }
  std::optional<uint64_t> lookup(std::string_view key, uint64_t h) const {
    if (ids_.empty()) return std::nullopt;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.entry == 0) return std::nullopt;
      if (s.hash == h && equal(s.entry - 1, key)) return ids_[s.entry - 1];
    }
  }
  // For lookups of many keys in a row, each of which misses the cache on
  // its slot, its entry's end and id and its stored bytes one after the
  // other: what a later key's lookup (hash `h`) reads, fetched while the
  // earlier ones run, a stage at a time as each stage's address comes to
  // hand: the slot, then (the slot read) the entry's end and id, then (the
  // end read) the stored bytes. A key whose first slot holds another hash
  // is fetched no further.
  void prefetch(uint64_t h) const {
    if (!slots_.empty()) ::quorlix::prefetch(&slots_[h & mask_]);
  }
  void prefetch_entry(uint64_t h) const {
    if (const uint64_t e = first_entry(h)) {
      ::quorlix::prefetch(&keys_.ends[e - 1]);
      ::quorlix::prefetch(&ids_[e - 1]);
    }
  }
  void prefetch_bytes(uint64_t h) const {
    if (const uint64_t e = first_entry(h)) ::quorlix::prefetch(keys_.bytes.data() + (e == 1 ? 0 : keys_.ends[e - 2]));
  }
  size_t size() const { return ids_.size(); }
  // Room for `n` keys; growth stays geometric.
  void reserve(size_t n);
  // Bytes reserve(n) allocates (0 when there is room); the key bytes are
  // not included.
  uint64_t room_bytes(size_t n) const;
  // Calls f(key bytes, id) for every stored key, in the order added.
  template <class F>
  void each(F&& f) const {
    for (size_t e = 0; e < ids_.size(); ++e) f(keys_.at(e), ids_[e]);
  }
  // The keys in id order when the ids are 0, 1, 2, ... in the order the
  // keys were added (as an aggregation assigns them), handed over without
  // a copy; otherwise a copy in id order (ids must be below size()). The
  // table is left empty.
  KeyRun take_keys_by_id();

 private:
  struct Slot {
    uint64_t hash = 0;
    uint64_t entry = 0;  // entry index + 1; 0 marks an empty slot
  };
  // The entry (index + 1) of the first slot of hash `h` when that slot
  // holds `h`; 0 otherwise.
  uint64_t first_entry(uint64_t h) const {
    if (slots_.empty()) return 0;
    const Slot& s = slots_[h & mask_];
    return s.hash == h ? s.entry : 0;
  }
  bool equal(uint64_t entry, std::string_view key) const {
    const std::string_view stored = keys_.at(size_t(entry));
    return BytesEqual{}(stored, key);
  }
  void grow(size_t n);

  BytesHash hash_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  KeyRun keys_;
  std::vector<uint64_t> ids_;
};

inline std::optional<uint64_t> lookup(const EncodedGroups& groups, std::string_view key) {
  return groups.lookup(key);
}

class ShortCache {
 public:
  static constexpr size_t kSlots = 128;
  static constexpr uint64_t kBytes = 4352;  // 128 slots x 32 bytes + bookkeeping

  // A cache with every slot empty.
  static ShortCache make() {
    ShortCache c;
    c.slots_ = std::make_unique<std::array<Slot, kSlots>>();
    return c;
  }
  bool exists() const { return slots_ != nullptr; }
  void release() { slots_.reset(); }

  std::optional<uint64_t> get(const EncodedGroups& groups, std::string_view key) {
    if (!slots_ || key.size() > 16) return bypass(groups, key);
    const Probe probe = Probe::of(key);
    Slot& slot = (*slots_)[probe.index()];
    if (slot.id != UINT64_MAX && slot.first == probe.first && slot.last == probe.last &&
        slot.length == probe.length) {
      ++hits;
      return slot.id;
    }
    return miss(groups, key, slot, probe);
  }

  uint64_t hits = 0, misses = 0, bypasses = 0;

  // A key of at most 16 bytes as its length and first and last words; the
  // words overlap for lengths under 16, which still identifies the key.
  struct Probe {
    uint64_t first = 0, last = 0, length = 0;
    static Probe of(std::string_view key) {
      Probe p;
      const char* b = key.data();
      const size_t len = key.size();
      p.length = len;
      if (len >= 8) {
        p.first = word<uint64_t>(b);
        p.last = word<uint64_t>(b + len - 8);
      } else if (len >= 4) {
        p.first = word<uint32_t>(b);
        p.last = word<uint32_t>(b + len - 4);
      } else if (len >= 2) {
        p.first = word<uint16_t>(b);
        p.last = word<uint16_t>(b + len - 2);
      } else if (len == 1) {
        p.first = uint8_t(b[0]);
      }
      return p;
    }
    size_t index() const {
      return size_t(((length ^ ((last << 23) | (last >> 41)) ^ first) * 0x9E3779B97F4A7C15ULL) >> 57);
    }
    template <class T>
    static uint64_t word(const char* p) {
      T v;
      std::memcpy(&v, p, sizeof(T));
      return uint64_t(v);
    }
  };

 private:
  struct Slot {
    uint64_t first = 0, last = 0, length = 0, id = UINT64_MAX;
  };
  std::optional<uint64_t> bypass(const EncodedGroups& groups, std::string_view key);
  std::optional<uint64_t> miss(const EncodedGroups& groups, std::string_view key, Slot& slot,
                               const Probe& probe);
  std::unique_ptr<std::array<Slot, kSlots>> slots_;
};

}  // namespace quorlix::group_lookup
