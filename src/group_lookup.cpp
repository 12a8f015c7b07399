/*
 * Maps byte-string keys to ids through an open-addressing table, and holds the paths a short-key
 * cache takes when it cannot answer. Each table slot has the full hash and a 1-based entry number,
 * which selects both the id in ids_ and the key in keys_, so those lists must grow together.
 */
#include "group_lookup.h"

#include <algorithm>

#include "common/hash_mix.h"
#include "common/huge_pages.h"

#include <bit>
#include <random>

namespace quorlix::group_lookup {

namespace {

uint64_t random_seed() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

}  // namespace

size_t BytesHash::operator()(std::string_view s) const { return hash_bytes(s.data(), s.size(), seed); }

EncodedGroups::EncodedGroups() : hash_{random_seed()} {}

void EncodedGroups::grow(size_t n) {
  const std::vector<Slot> old = regrow_table(slots_, n);
  mask_ = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.entry == 0) continue;
    // The stored hash saves reading the key bytes again.
    size_t i = s.hash & mask_;
    while (slots_[i].entry != 0) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

void EncodedGroups::reserve(size_t n) {
  if (n * 2 > slots_.size()) grow(n);
  if (n > ids_.capacity()) {
    ids_.reserve(std::max(n, 2 * ids_.capacity()));
    // Follows the capacity ids_ really got, so both lists fill up together.
    keys_.ends.reserve(ids_.capacity());
  }
}

uint64_t EncodedGroups::room_bytes(size_t n) const {
  uint64_t bytes = n * 2 > slots_.size() ? uint64_t(regrow_capacity(slots_.size(), n)) * sizeof(Slot) : 0;
  if (n > ids_.capacity()) {
    // Key bytes are not counted. With capacity 100 and n = 120, room for 200 keys is 3200 bytes.
    bytes += uint64_t(std::max(n, 2 * ids_.capacity())) * (sizeof(uint64_t) + sizeof(uint64_t));
  }
  return bytes;
}

void EncodedGroups::insert(std::string_view key, uint64_t id) {
  const uint64_t h = hash_(key);
  // An empty index may have no slots to probe.
  if (!ids_.empty()) {
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.entry == 0) break;
      if (s.hash == h && equal(s.entry - 1, key)) {
        ids_[s.entry - 1] = id;
        return;
      }
    }
  }
  insert_absent(key, id, h);
}

void EncodedGroups::insert_absent(std::string_view key, uint64_t id, uint64_t h) {
  if ((ids_.size() + 1) * 2 > slots_.size()) grow(ids_.size() + 1);
  size_t i = h & mask_;
  while (slots_[i].entry != 0) i = (i + 1) & mask_;
  keys_.bytes.append(key);
  keys_.ends.push_back(keys_.bytes.size());
  ids_.push_back(id);
  // ids_ has already grown, so the first key gets entry 1 and 0 still means empty.
  slots_[i] = Slot{h, ids_.size()};
}

KeyRun EncodedGroups::take_keys_by_id() {
  bool in_order = true;
  for (size_t e = 0; in_order && e < ids_.size(); ++e) in_order = ids_[e] == e;
  KeyRun out;
  if (in_order) {
    out = std::move(keys_);
  } else {
    // The ids must be exactly 0 to size - 1. Ids {2, 0, 1} give entry_of {1, 2, 0}, the order in
    // which keys are copied.
    std::vector<size_t> entry_of(ids_.size());
    for (size_t e = 0; e < ids_.size(); ++e) entry_of[size_t(ids_[e])] = e;
    for (size_t e : entry_of) {
      out.bytes.append(keys_.at(e));
      out.ends.push_back(out.bytes.size());
    }
  }
  *this = EncodedGroups();
  return out;
}

std::optional<uint64_t> ShortCache::bypass(const EncodedGroups& groups, std::string_view key) {
  if (slots_) ++bypasses;
  return groups.lookup(key);
}

std::optional<uint64_t> ShortCache::miss(const EncodedGroups& groups, std::string_view key,
                                         Slot& slot, const Probe& probe) {
  ++misses;
  auto found = groups.lookup(key);
  // Only a found id is cached, so a failed lookup cannot hide a key inserted later.
  if (found) slot = Slot{probe.first, probe.last, probe.length, *found};
  return found;
}

}  // namespace quorlix::group_lookup
