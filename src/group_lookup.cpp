#include "group_lookup.h"

#include <bit>
#include <random>

namespace quorlix::group_lookup {

namespace {

uint64_t random_seed() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

template <class T>
uint64_t load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return uint64_t(v);
}

}  // namespace

size_t BytesHash::operator()(std::string_view s) const {
  // 64-bit multiply-mix over 8-byte words; seeded per map.
  uint64_t h = seed ^ (s.size() * 0x9E3779B97F4A7C15ULL);
  const char* p = s.data();
  size_t n = s.size();
  while (n >= 8) {
    h = (h ^ load<uint64_t>(p)) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    h = (h ^ (load<uint32_t>(p) << 32 | load<uint32_t>(p + n - 4))) * 0x94D049BB133111EBULL;
  } else if (n > 0) {
    h = (h ^ (uint64_t(uint8_t(p[0])) << 16 | uint64_t(uint8_t(p[n / 2])) << 8 |
              uint64_t(uint8_t(p[n - 1])))) *
        0x94D049BB133111EBULL;
  }
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 32);
}

EncodedGroups::EncodedGroups() : map_(0, BytesHash{random_seed()}, BytesEqual{}) {}

void EncodedGroups::insert(std::string_view key, uint64_t id) {
  auto it = map_.find(key);
  if (it != map_.end()) {
    it->second = id;
    return;
  }
  map_.emplace(std::string(key), id);
}

std::optional<uint64_t> ShortCache::bypass(const EncodedGroups& groups, std::string_view key) {
  if (slots_) ++bypasses;
  return groups.lookup(key);
}

std::optional<uint64_t> ShortCache::miss(const EncodedGroups& groups, std::string_view key,
                                         Slot& slot, const Probe& probe) {
  ++misses;
  auto found = groups.lookup(key);
  if (found) slot = Slot{probe.first, probe.last, probe.length, *found};
  return found;
}

}  // namespace quorlix::group_lookup
