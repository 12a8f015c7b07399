// Group ids of encoded (byte-comparable) group keys.
//
// EncodedGroups maps a key row's bytes to its group id through a seeded hash
// map. ShortCache is an optional per-batch, 128-slot direct-mapped cache in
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
#include <unordered_map>

namespace quorlix::group_lookup {

struct BytesHash {
  using is_transparent = void;
  uint64_t seed;
  size_t operator()(std::string_view s) const;
};
struct BytesEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
  }
};

class EncodedGroups {
 public:
  EncodedGroups();
  // Takes a copy of the key bytes; an equal key gets its id replaced.
  void insert(std::string_view key, uint64_t id);
  std::optional<uint64_t> lookup(std::string_view key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  size_t size() const { return map_.size(); }

 private:
  std::unordered_map<std::string, uint64_t, BytesHash, BytesEqual> map_;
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

  std::optional<uint64_t> get(const EncodedGroups& groups, std::string_view key);

  uint64_t hits = 0, misses = 0, bypasses = 0;

 private:
  struct Slot {
    uint64_t first = 0, last = 0, length = 0, id = UINT64_MAX;
  };
  std::unique_ptr<std::array<Slot, kSlots>> slots_;
};

}  // namespace quorlix::group_lookup
