/*
 * Stores group keys and their ids in two indexes: single 128-bit keys in a hash table with an
 * optional dense window in front, and pairs of 64-bit values in a table that starts narrow and may
 * widen once. Inserts do not search for duplicates, so the caller looks a key up first. A single
 * key inside the window goes into its slot, others into the hash part, from which a window rebuild
 * moves them.
 */
#include "group_index.h"

#include "common/huge_pages.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <random>

namespace quorlix::group_index {

namespace {
uint64_t random_seed() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}
}  // namespace

void KeyTable::grow(size_t n) {
  // The new mask must be set before placing, which depends on it. size_ stays untouched: add()
  // raises it after placing, and retain() sets it itself.
  const std::vector<Slot> old = regrow_table(slots_, n);
  mask_ = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.id != kNoId) place(key_of(s), s.id);
  }
}

uint64_t KeyTable::room_bytes(size_t n) const {
  return n * 2 > slots_.size() ? uint64_t(regrow_capacity(slots_.size(), n)) * sizeof(Slot) : 0;
}

NumericGroups::NumericGroups() : map_(random_seed()) {}

// compact_ stays set for good and keeps the 5/8 fill rule even after widen() clears narrow_.
PairGroups::PairGroups(bool compact) : seed_(random_seed()), compact_(compact), narrow_(compact) {}

void PairGroups::grow(size_t n) {
  if (narrow_) return grow_narrow(n);
  if (compact_) {
    // At most 5/8 full, at least doubled.
    size_t capacity = 16;
    while (capacity * 5 < n * 8) capacity *= 2;
    // For n = 10 the loop stops at 16 slots, as 80 is not below 80; n = 11 needs 32.
    capacity = std::max(capacity, slots_.size() * 2);
    slots_ = filled_table(capacity, uint64_t{0});
  } else {
    regrow_table(slots_, n);
  }
  mask_ = slots_.size() - 1;
  // Keys in id order; the slot of the key kAhead places on is fetched
  // while this one is placed. Hashes wait in a ring of kAhead entries.
  constexpr size_t kAhead = 16;
  uint64_t ring[kAhead];
  const uint64_t count = keys_.size();
  const auto hash_of = [&](uint64_t id) {
    const Key& k = keys_[size_t(id)];
    return hash(k.a, k.b);
  };
  for (uint64_t id = 0; id < count && id < kAhead; ++id) {
    ring[id] = hash_of(id);
    ::quorlix::prefetch_for_write(slots_.data() + (ring[id] & mask_));
  }
  size_t skip = 0;
  for (uint64_t id = 0; id < count; ++id) {
    const uint64_t h = ring[id % kAhead];
    if (id + kAhead < count) {
      const uint64_t next = hash_of(id + kAhead);
      ring[id % kAhead] = next;
      ::quorlix::prefetch_for_write(slots_.data() + (next & mask_));
    }
    // Ids kept elsewhere have a zero key here and must get no slot. The check follows the ring
    // refill, or the id 16 further on would be placed by a stale hash.
    if (skip < elsewhere_.size() && elsewhere_[skip] == id) {
      ++skip;
      continue;
    }
    size_t i = h & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = (h & ~kIdMask) | (id + 1);
  }
}

void PairGroups::grow_narrow(size_t n) {
  // At most 5/8 full, at least doubled; from 8 slots, so that the smallest
  // table stays below the bytes charged for it.
  size_t capacity = 8;
  while (capacity * 5 < n * 8) capacity *= 2;
  // Read before the move below empties the old table. Five keys fit 8 slots (40 is not below 40),
  // six need 16.
  capacity = std::max(capacity, narrow_slots_.size() * 2);
  const std::vector<NarrowSlot> old = std::move(narrow_slots_);
  narrow_slots_ = filled_table(capacity, NarrowSlot{});
  mask_ = capacity - 1;
  // The old slots in turn; the new place of the key kAhead keys on is
  // fetched while this one is placed.
  constexpr size_t kAhead = 16;
  struct Pending {
    uint64_t h;
    NarrowSlot slot;
  };
  Pending ring[kAhead];
  size_t queued = 0, placed = 0;
  const auto place = [&](const Pending& p) {
    size_t i = p.h & mask_;
    while (narrow_slots_[i].id1 != 0) i = (i + 1) & mask_;
    narrow_slots_[i] = p.slot;
  };
  for (const NarrowSlot& s : old) {
    if (s.id1 == 0) continue;
    // With 16 keys waiting, the oldest is placed first, which frees the very ring entry the new
    // one takes.
    if (queued - placed == kAhead) place(ring[placed++ % kAhead]);
    const uint64_t h = hash(s.a, s.b);
    ::quorlix::prefetch_for_write(narrow_slots_.data() + (h & mask_));
    ring[queued++ % kAhead] = Pending{h, s};
  }
  while (placed < queued) place(ring[placed++ % kAhead]);
}

void PairGroups::reserve_keys(size_t n) {
  if (narrow_) {
    nominal_keys_ = std::max(nominal_keys_, n);
  } else {
    keys_.reserve(n);
    advise_huge_pages(keys_.data() + keys_.size(), (keys_.capacity() - keys_.size()) * sizeof(Key));
  }
}

// Hashes do not depend on the layout, so a hash taken before this call still serves the insert
// that triggered it.
void PairGroups::widen() {
  std::vector<Key> wide;
  wide.reserve(std::max(nominal_keys_, narrow_count_));
  advise_huge_pages(wide.data(), wide.capacity() * sizeof(Key));
  // Ids kept elsewhere hold zeros, as the 16-byte list keeps them.
  wide.resize(narrow_count_);
  for (const NarrowSlot& s : narrow_slots_) {
    if (s.id1 != 0) wide[s.id1 - 1] = Key{s.a, s.b};
  }
  keys_ = std::move(wide);
  // Frees the narrow table before the wide slots are allocated. narrow_ must be false by then, or
  // grow() would take the narrow path.
  std::vector<NarrowSlot>().swap(narrow_slots_);
  narrow_ = false;
  if (size_ > 0) grow(size_);
}

void PairGroups::reserve(size_t n) {
  if (n * 2 > nominal_slots_) nominal_slots_ = regrow_capacity(nominal_slots_, n);
  if (full_for(n)) grow(n);
  if (n > key_capacity()) reserve_keys(std::max(n, 2 * key_capacity()));
}

uint64_t PairGroups::room_bytes(size_t n) const {
  // What the non-compact index adds: a half-full table of 8-byte slots
  // and 16-byte keys (the key list's room, in keys, is the same on both).
  uint64_t bytes = 0;
  if (n * 2 > nominal_slots_) {
    size_t capacity = 16;
    while (capacity < n * 2) capacity *= 2;
    // For n = 100 on an empty index, 256 slots of 8 bytes are 2048, and the keys below add 1600:
    // 3648 in all.
    bytes += uint64_t(std::max(capacity, nominal_slots_ * 2)) * sizeof(uint64_t);
  }
  if (n > key_capacity()) bytes += uint64_t(std::max(n, 2 * key_capacity())) * sizeof(Key);
  return bytes;
}

void PairGroups::insert_absent(uint64_t a, uint64_t b, uint64_t h, uint64_t id) {
  assert(id <= kMaxId);
  if (narrow_ && (!fits_narrow(a, b) || id >= kNarrowIds)) widen();
  if ((size_ + 1) * 2 > nominal_slots_) nominal_slots_ = regrow_capacity(nominal_slots_, size_ + 1);
  // Rebuilt first: the rebuild places every key kept so far.
  if (full_for(size_ + 1)) grow(size_ + 1);
  const size_t kept = narrow_ ? narrow_count_ : keys_.size();
  assert(id >= kept);
  // With 3 ids covered and id 5, ids 3 and 4 are noted. As ids rise, the list stays sorted, which
  // the single skip cursor in grow() relies on.
  for (uint64_t gap = kept; gap < id; ++gap) elsewhere_.push_back(gap);
  if (id + 1 > key_capacity()) reserve_keys(std::max<size_t>(size_t(id) + 1, 2 * key_capacity()));
  if (narrow_) {
    size_t i = h & mask_;
    while (narrow_slots_[i].id1 != 0) i = (i + 1) & mask_;
    narrow_slots_[i] = NarrowSlot{uint32_t(a), uint32_t(b), uint32_t(id + 1)};
    // Counts the gaps too, so it can exceed size_.
    narrow_count_ = size_t(id) + 1;
    ++size_;
    return;
  }
  keys_.resize(size_t(id) + 1);
  keys_[size_t(id)] = Key{a, b};
  size_t i = h & mask_;
  while (slots_[i] != 0) i = (i + 1) & mask_;
  slots_[i] = (h & ~kIdMask) | (id + 1);
  ++size_;
}

NumericGroups NumericGroups::with_window(Dense window) {
  NumericGroups groups;
  groups.window_ = std::move(window);
  return groups;
}

void NumericGroups::insert(types::int128 key, uint64_t id) {
  assert(id != UINT64_MAX);
  // Such an id counts in neither range_ nor grouped_, so it has no influence on a window's place
  // or density.
  if (id >= kEmptySlot) {
    mixed_ = true;
    map_.add(key, id);
    return;
  }
  ++grouped_;
  if (!range_) {
    range_ = {key, key};
  } else {
    range_->first = std::min(range_->first, key);
    range_->second = std::max(range_->second, key);
  }
  if (window_) {
    // Unsigned, because key - base can exceed the signed range; the comparison with base rules out
    // a wrapped offset. With base 100 and 8 slots, key 107 gets offset 7 and key 108 is hashed.
    const types::uint128 offset = types::uint128(key) - types::uint128(window_->base);
    if (key >= window_->base && offset < window_->slots.size()) {
      window_->slots[size_t(offset)] = uint32_t(id);
      return;
    }
  }
  map_.add(key, id);
  ++pending_;
}

std::vector<uint32_t> grown_slots(const Dense* old, types::int128 base, uint64_t count) {
  // Keys land at random in a window of up to millions of slots.
  std::vector<uint32_t> slots = filled_table(size_t(count), kEmptySlot);
  if (!old) return slots;
  const types::int128 old_base = old->base;
  const uint64_t old_count = old->slots.size();
  // A new window that contains the whole old one takes it as a block: base 100 with 8 slots lands
  // at offset 4 of base 96 with 16 slots, as 4 + 8 is at most 16.
  if (old_base >= base && types::uint128(old_base - base) + old_count <= count) {
    std::copy(old->slots.begin(), old->slots.end(), slots.begin() + size_t(old_base - base));
    return slots;
  }
  for (uint64_t i = 0; i < old_count; ++i) {
    if (old->slots[i] == kEmptySlot) continue;
    const types::int128 key = old_base + types::int128(i);
    slots[size_t(key - base)] = old->slots[i];
  }
  return slots;
}

bool NumericGroups::prepare(const memory::Budget& budget, uint64_t max_bytes) {
  if (pending_ == 0 || !range_) return false;
  return rebuild(budget, range_->first, range_->second, grouped_, max_bytes);
}

bool NumericGroups::cover(const memory::Budget& budget, types::int128 low, types::int128 high,
                          uint64_t incoming, uint64_t max_bytes) {
  const types::int128 smallest = range_ ? std::min(range_->first, low) : low;
  const types::int128 largest = range_ ? std::max(range_->second, high) : high;
  // A window has no holes, so testing both ends is enough.
  if (in_window(smallest) && in_window(largest)) return false;
  uint64_t grouped;
  // Saturates; rebuild() takes an overflow of its own product as dense enough.
  if (__builtin_add_overflow(grouped_, incoming, &grouped)) grouped = UINT64_MAX;
  return rebuild(budget, smallest, largest, grouped, max_bytes);
}

// A window over [smallest, largest] (at least doubling the current one)
// when `grouped` keys make it dense enough and its bytes are granted; every
// key of the hash part moves into it unless ids beyond 32 bits are mixed in.
bool NumericGroups::rebuild(const memory::Budget& budget, types::int128 smallest,
                            types::int128 largest, uint64_t grouped, uint64_t max_bytes) {
  types::int128 span;
  if (__builtin_sub_overflow(largest, smallest, &span)) return false;
  const types::uint128 n = types::uint128(span) + 1;
  if (n > UINT64_MAX) return false;
  uint64_t slots = 1;
  if (n >= 2) {
    // std::bit_ceil is undefined when its result does not fit, so larger spans stop here.
    if (n > (uint64_t{1} << 63)) return false;
    slots = std::bit_ceil(uint64_t(n));
  }
  if (window_) {
    const uint64_t doubled = window_->slots.size() * 2;
    slots = std::max(slots, doubled);
  }
  // Keeps slots * 4 from wrapping.
  if (slots >= (uint64_t{1} << 62)) return false;
  const uint64_t bytes = slots * 4;
  if (bytes > kMaxWindowBytes) return false;
  uint64_t density;
  // For 1000 values, 1024 slots take 4096 bytes; with 256 added, 45 keys (4320) are too few and 46
  // (4416) are enough.
  const bool overflow = __builtin_mul_overflow(grouped, uint64_t{96}, &density);
  if (!overflow && density < bytes + 256) return false;
  if (bytes + 256 > max_bytes) return false;
  // Last of the checks: a false return up to here leaves the index unchanged.
  auto reservation = budget.reserve(bytes + 256);
  if (!reservation) return false;

  // The spare slots are split around the range: 24 spare put base 12 below smallest. If that
  // underflows, they all go above.
  const uint64_t spare = slots - uint64_t(n);
  types::int128 base;
  if (__builtin_sub_overflow(smallest, types::int128(spare / 2), &base)) base = smallest;
  Dense fresh;
  fresh.reservation = std::move(*reservation);
  fresh.base = base;
  fresh.slots = grown_slots(window_ ? &*window_ : nullptr, base, slots);

  // Every key with an id that fits a slot must leave the hash part, since get() takes an empty
  // slot as absence while mixed_ is false.
  if (mixed_) {
    map_.retain([&](types::int128 key, uint64_t id) {
      if (id >= kEmptySlot) return true;
      fresh.slots[size_t(key - base)] = uint32_t(id);
      return false;
    });
  } else {
    map_.each([&](types::int128 key, uint64_t id) { fresh.slots[size_t(key - base)] = uint32_t(id); });
    map_ = KeyTable(random_seed());
  }
  window_ = std::move(fresh);
  pending_ = 0;
  return true;
}

}  // namespace quorlix::group_index
