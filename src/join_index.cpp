#include "join_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/saturating.h"
#include "group_lookup.h"

namespace quorlix::join_index {

namespace {

// Fixed, so that a query behaves the same from run to run.
constexpr uint64_t kHashSeed = 0x2545F4914F6CDD1DULL;
// The hash form's slot count: a power of two holding every build row at a
// load of at most one half (at most 4 slots of 8 bytes per row).
constexpr uint64_t kMinSlots = 16;

// Byte equality; zero-length keys (a join without key columns) may carry
// null pointers, which memcmp must not see.
bool same_bytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

uint64_t slot_count(uint64_t rows) {
  const uint64_t wanted = std::max<uint64_t>(kMinSlots, rows * 2);
  return std::bit_ceil(wanted);
}

using Bounds = KeyBounds;

// Bounds of rows [begin, end).
Bounds key_bounds(const keys::Keys& keys, uint64_t begin, uint64_t end) {
  const int128* values = keys.numeric_column()->values<int128>();
  Bounds b;
  if (keys.validity() == nullptr) {
    if (begin >= end) return b;
    b = Bounds{values[begin], values[begin], true, true, values[begin], values[begin]};
    b.last = values[end - 1];
    {
      // Keys widened from 64-bit integers (most build keys): a pass over
      // the low words alone, which the compiler turns into vector
      // minimums, maximums and comparisons, while it checks that every
      // high word is the low word's sign; a key past 64 bits leaves the
      // rows to the 128-bit pass below.
      const char* bytes = reinterpret_cast<const char*>(values);
      const auto low = [bytes](uint64_t r) {
        int64_t v;
        std::memcpy(&v, bytes + 16 * r, 8);
        return v;
      };
      const auto high = [bytes](uint64_t r) {
        int64_t v;
        std::memcpy(&v, bytes + 16 * r + 8, 8);
        return v;
      };
      int64_t lo = low(begin), hi = lo;
      bool fits = high(begin) == (lo >> 63), ascending = true;
      for (uint64_t r = begin + 1; r < end; ++r) {
        const int64_t v = low(r);
        fits &= high(r) == (v >> 63);
        ascending &= v >= low(r - 1);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      if (fits) {
        b.lo = lo;
        b.hi = hi;
        b.ascending = ascending;
        return b;
      }
    }
    // Build keys often arrive sorted or nearly so: the branches are then
    // predicted, which a select of 128-bit values is not.
    bool ascending = true;
    for (uint64_t r = begin + 1; r < end; ++r) {
      const int128 v = values[r];
      ascending &= v >= values[r - 1];
      if (v < b.lo) b.lo = v;
      if (v > b.hi) b.hi = v;
    }
    b.ascending = ascending;
    b.last = values[end - 1];
    return b;
  }
  const uint8_t* validity = keys.validity()->data();
  for (uint64_t r = begin; r < end; ++r) {
    if (arrow::get_bit(validity, int64_t(r))) b.add(values[r]);
  }
  return b;
}

// Rows per task when the bounds and the heads' fill are split over helpers.
constexpr uint64_t kTaskRows = uint64_t(1) << 17;

size_t task_count(uint64_t n) { return size_t((n + kTaskRows - 1) / kTaskRows); }

// The bounds of every row, split over the helpers when there are any (the
// smallest and largest key do not depend on the order parts are combined).
Bounds key_bounds(const keys::Keys& keys, uint64_t rows, const rel::split_work::Helpers& helpers) {
  if (helpers.count() == 0 || rows < 2 * kTaskRows) return key_bounds(keys, 0, rows);
  std::vector<Bounds> parts(task_count(rows));
  const Status done = helpers.run(parts.size(), [&](size_t t) -> Status {
    parts[t] = key_bounds(keys, uint64_t(t) * kTaskRows, std::min(rows, uint64_t(t + 1) * kTaskRows));
    return Ok();
  });
  if (!done) throw std::logic_error("internal: join key bounds failed: " + done.error());
  Bounds b;
  for (const Bounds& part : parts) b.merge(part);
  return b;
}

// `n` copies of `value`, written by the helpers in parts when there are any.
template <class T>
arrow::PodArray<T> filled(size_t n, const T& value, const rel::split_work::Helpers& helpers) {
  if (helpers.count() == 0 || n < 2 * kTaskRows) return arrow::PodArray<T>::filled(n, value);
  arrow::PodArray<T> out = arrow::PodArray<T>::uninitialised(n);
  const Status done = helpers.run(task_count(n), [&](size_t t) -> Status {
    const size_t begin = t * size_t(kTaskRows);
    std::fill(out.data() + begin, out.data() + std::min(n, begin + size_t(kTaskRows)), value);
    return Ok();
  });
  if (!done) throw std::logic_error("internal: join index fill failed: " + done.error());
  return out;
}

}  // namespace

Status check_build_rows(uint64_t rows) {
  if (rows > kMaxBuildRows) return Err(std::string(kBuildIndicesMessage));
  return Ok();
}

uint64_t Storage::hash(std::string_view key) const {
  if (key.size() == 16) return hash16(seed_, key.data());
  return group_lookup::BytesHash{seed_}(key);
}

template <size_t W>
size_t Storage::find_fixed(const char* key, uint64_t h) const {
  const uint32_t tag = uint32_t(h >> 32);
  for (uint64_t at = h & mask_;; at = (at + 1) & mask_) {
    const Slot& s = slots_[size_t(at)];
    if (s.head == kEmptySlot) return slots_.size();
    if (s.head == kErasedSlot || s.tag != tag) continue;
    if (std::memcmp(fixed_rows_ + W * size_t(s.head), key, W) == 0) return size_t(at);
  }
}

size_t Storage::find_slot(std::string_view key, uint64_t h) const {
  if (fixed_rows_ != nullptr && key.size() == fixed_width_) {
    if (fixed_width_ == 16) return find_fixed<16>(key.data(), h);
    return find_fixed<size_t(keys::kPairRowBytes)>(key.data(), h);
  }
  const uint32_t tag = uint32_t(h >> 32);
  for (uint64_t at = h & mask_;; at = (at + 1) & mask_) {
    const Slot& s = slots_[size_t(at)];
    if (s.head == kEmptySlot) return slots_.size();
    if (s.head == kErasedSlot || s.tag != tag) continue;
    const std::string_view stored = keys_->row(s.head);
    if (same_bytes(stored, key)) return size_t(at);
  }
}

std::optional<uint32_t> Storage::get(std::string_view key) const {
  if (dense_) {
    if (key.size() != 16) return std::nullopt;
    const auto slot = offset_of(key_value(key), minimum_);
    if (!slot || *slot >= heads_.size()) return std::nullopt;
    const int32_t head = heads_[size_t(*slot)];
    if (head == kNoRow) return std::nullopt;
    return uint32_t(head);
  }
  return get_hashed(key, hash(key));
}

std::optional<uint32_t> Storage::get_hashed(std::string_view key, uint64_t hash) const {
  if (slots_.empty()) return std::nullopt;
  const size_t at = find_slot(key, hash);
  if (at == slots_.size()) return std::nullopt;
  return slots_[at].head;
}

std::optional<DenseRange> dense_range(const keys::Keys& keys, uint64_t rows,
                                     const rel::split_work::Helpers& helpers) {
  if (keys.encoding() != keys::Encoding::InPlace) return std::nullopt;
  return dense_range_of(key_bounds(keys, rows, helpers), rows);
}

std::optional<DenseRange> dense_range_of(const KeyBounds& bounds, uint64_t rows) {
  const int128 lo = bounds.lo, hi = bounds.hi;
  if (!bounds.any) return std::nullopt;
  const uint128 diff = uint128(hi) - uint128(lo);
  if (diff == ~uint128(0)) return std::nullopt;
  const uint128 range = diff + 1;
  if ((range >> 64) != 0 || uint128(rows) * kDenseSlotsPerRow < range) return std::nullopt;
  return DenseRange{lo, uint64_t(range), bounds.ascending};
}

Result<JoinIndex> JoinIndex::make(const keys::Keys& keys, uint64_t rows,
                                  const memory::Budget& budget, bool dense_allowed,
                                  const rel::split_work::Helpers& helpers,
                                  const std::optional<KeyBounds>& known) {
  QX_RETURN_IF_ERROR(check_build_rows(rows));
  JoinIndex index;
  index.numeric_ = keys.encoding() == keys::Encoding::InPlace;
  index.storage_.keys_ = &keys;

  std::optional<DenseRange> dense;
  if (dense_allowed && keys.encoding() == keys::Encoding::InPlace) {
    dense = known ? dense_range_of(*known, rows) : dense_range(keys, rows, helpers);
  }
  const std::optional<uint64_t> dense_slots = dense ? std::optional<uint64_t>(dense->slots) : std::nullopt;
  const int128 minimum = dense ? dense->minimum : 0;

  uint64_t bytes = 0;
  if (dense_slots) {
    bytes = sat_add(sat_add(sat_mul(rows, kDenseBytesPerRow), sat_mul(*dense_slots, kDenseBytesPerSlot)),
                    kIndexBaseBytes);
  } else {
    bytes = sat_add(sat_mul(rows, kHashBytesPerRow), kIndexBaseBytes);
  }
  QX_ASSIGN_OR_RETURN(index.reservation_, budget.reserve(bytes));

  Storage& s = index.storage_;
  if (dense_slots) {
    s.dense_ = true;
    s.ascending_ = dense->ascending;
    s.minimum_ = minimum;
    s.heads_ = filled(size_t(*dense_slots), kNoRow, helpers);
  } else {
    s.slots_ = filled(size_t(slot_count(rows)), Storage::Slot{}, helpers);
    s.mask_ = s.slots_.size() - 1;
    s.seed_ = kHashSeed;
  }
  return index;
}

arrow::PodArray<int32_t> row_chains(size_t rows) { return arrow::PodArray<int32_t>::uninitialised(rows); }

void JoinIndex::populate(const keys::Keys& keys, int32_t* chains, size_t count,
                         const rel::split_work::Helpers& helpers) {
  link(keys, chains, count, helpers);
  // Every row with a key made a key of its own: no chain entry links two.
  const uint64_t rows = keys.rows();
  const uint64_t keyed =
      keys.validity() ? uint64_t(arrow::count_set_bits(keys.validity()->data(), 0, int64_t(rows))) : rows;
  single_rows_ = storage_.distinct_ == keyed;
}

void JoinIndex::link(const keys::Keys& keys, int32_t* chains, size_t count,
                     const rel::split_work::Helpers& helpers) {
  if (populated_) throw std::logic_error("internal: join index populated twice");
  populated_ = true;
  rejection_.reset();
  Storage& s = storage_;
  const uint64_t rows = keys.rows();
  if (count < rows) throw std::logic_error("internal: join row chains too short");
  std::fill(chains + rows, chains + count, kNoRow);
  if (s.dense_) {
    // Every non-NULL key lies in [minimum, minimum + slots): make() took
    // the range over exactly these keys.
    const int128* values = keys.numeric_column()->values<int128>();
    const uint128 minimum = uint128(s.minimum_);
    int32_t* heads = s.heads_.data();
    const uint8_t* validity = keys.validity() ? keys.validity()->data() : nullptr;
    const auto valid = [validity](uint64_t r) { return validity == nullptr || arrow::get_bit(validity, int64_t(r)); };
    // Links rows [begin, end) in ascending order; returns the heads it
    // filled.
    const auto link = [&](uint64_t begin, uint64_t end) {
      uint64_t distinct = 0;
      for (uint64_t r = begin; r < end; ++r) {
        if (!valid(r)) {
          chains[r] = kNoRow;
          continue;
        }
        int32_t& head = heads[size_t(uint64_t(uint128(values[r]) - minimum))];
        chains[r] = head;
        distinct += head == kNoRow;
        head = int32_t(r);
      }
      return distinct;
    };
    if (!s.ascending_ || helpers.count() == 0 || rows < 2 * kTaskRows) {
      s.distinct_ += link(0, rows);
      return;
    }
    // Ascending keys: cut the rows into parts where the key changes, so that
    // every key's rows lie in one part. Each part then links its rows as the
    // serial walk does (a key's rows in ascending order, each chained to the
    // one before it), and parts touch disjoint heads: the heads and chains
    // are the serial ones entry for entry.
    std::vector<uint64_t> cuts{0};
    for (uint64_t at = kTaskRows; at < rows; at = std::max(at + 1, cuts.back() + kTaskRows)) {
      // The last non-NULL key of the part so far: the part takes every
      // further row up to the next different non-NULL key.
      uint64_t before = at;
      while (before > cuts.back() && !valid(before - 1)) --before;
      if (before > cuts.back()) {
        const int128 last = values[before - 1];
        while (at < rows && (!valid(at) || values[at] == last)) ++at;
      }
      if (at >= rows) break;
      cuts.push_back(at);
    }
    cuts.push_back(rows);
    std::vector<uint64_t> distinct(cuts.size() - 1, 0);
    const Status done = helpers.run(distinct.size(), [&](size_t t) -> Status {
      distinct[t] = link(cuts[t], cuts[t + 1]);
      return Ok();
    });
    if (!done) throw std::logic_error("internal: join index split populate failed: " + done.error());
    for (uint64_t d : distinct) s.distinct_ += d;
    return;
  }
  // A key equal to the last non-NULL row's (keys that arrive sorted or in
  // runs) joins that row's slot without a hash or a probe: the slot's head
  // is that very row. `key_at(r)` gives row r's key bytes, `same` compares
  // two keys and `hash_of` gives a key's hash; each road below instantiates
  // the walk with its own, so the calls inline.
  const auto link_rows = [&](auto key_at, auto same, auto hash_of) {
    Storage::Slot* last_slot = nullptr;
    std::string_view last_key;
    for (uint64_t r = 0; r < rows; ++r) {
      chains[r] = kNoRow;
      if (!keys.valid(r)) continue;
      const std::string_view key = key_at(r);
      if (last_slot != nullptr && same(last_key, key)) {
        chains[size_t(r)] = int32_t(last_slot->head);
        last_slot->head = uint32_t(r);
        last_key = key;
        continue;
      }
      const uint64_t h = hash_of(key);
      const uint32_t tag = uint32_t(h >> 32);
      for (uint64_t at = h & s.mask_;; at = (at + 1) & s.mask_) {
        Storage::Slot& slot = s.slots_[size_t(at)];
        if (slot.head == Storage::kEmptySlot) {
          slot.head = uint32_t(r);
          slot.tag = tag;
          ++s.distinct_;
          last_slot = &slot;
          break;
        }
        if (slot.tag != tag) continue;
        if (same(key_at(slot.head), key)) {
          chains[size_t(r)] = int32_t(slot.head);
          slot.head = uint32_t(r);
          last_slot = &slot;
          break;
        }
      }
      last_key = key;
    }
  };
  const auto hash_bytes = [&s](std::string_view key) { return s.hash(key); };
  // Pair keys sit back to back at a fixed width, and so do the 16-byte
  // in-place keys: they are read and compared in place (a fixed-size
  // comparison the compiler inlines) instead of through a key view and a
  // library call per row; the in-place keys' hash inlines too.
  if (keys.encoding() == keys::Encoding::Pairs && rows > 0) {
    constexpr size_t kWidth = size_t(keys::kPairRowBytes);
    const char* const base = keys.row(0).data();
    if (keys.row(rows - 1).data() == base + kWidth * (rows - 1)) {
      s.fixed_rows_ = base;
      s.fixed_width_ = kWidth;
      link_rows([base](uint64_t r) { return std::string_view(base + kWidth * r, kWidth); },
                [](std::string_view a, std::string_view b) { return std::memcmp(a.data(), b.data(), kWidth) == 0; },
                hash_bytes);
      return;
    }
  }
  if (keys.encoding() == keys::Encoding::InPlace && rows > 0) {
    const char* const base = reinterpret_cast<const char*>(keys.numeric_column()->values<int128>());
    const uint64_t seed = s.seed_;
    s.fixed_rows_ = base;
    s.fixed_width_ = 16;
    link_rows([base](uint64_t r) { return std::string_view(base + 16 * r, 16); },
              [](std::string_view a, std::string_view b) { return std::memcmp(a.data(), b.data(), 16) == 0; },
              [seed](std::string_view key) { return hash16(seed, key.data()); });
    return;
  }
  link_rows([&keys](uint64_t r) { return keys.row(r); }, same_bytes, hash_bytes);
}

bool JoinIndex::enable_rejection(uint64_t probe_rows, const memory::Budget& budget) {
  const Storage& s = storage_;
  if (s.dense_ || !numeric_) return false;
  const uint64_t distinct = s.distinct_;
  if (distinct < kRejectionMinKeys) return false;
  if (probe_rows < sat_mul(kRejectionProbeFactor, distinct)) return false;
  bool any = false;
  int128 lo = 0, hi = 0;
  each_key_value([&](int128 v) {
    if (!any) {
      lo = hi = v;
      any = true;
    } else {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  });
  if (!any) return false;
  const uint128 diff = uint128(hi) - uint128(lo);
  if (diff == ~uint128(0)) return false;
  const uint128 range = diff + 1;
  if ((range >> 64) != 0) return false;
  const uint64_t bitmap_bytes = uint64_t((range + 7) / 8);
  if (bitmap_bytes > sat_mul(kRejectionBytesPerKey, distinct)) return false;
  if (range > kRejectionMaxRange) return false;
  auto reservation = budget.reserve(bitmap_bytes + kRejectionBaseBytes);
  if (!reservation) return false;
  RejectionMask mask;
  mask.reservation = std::move(*reservation);
  mask.minimum = lo;
  mask.bits.assign(size_t(bitmap_bytes), 0);
  uint8_t* bits = mask.bits.data();
  each_key_value([&](int128 v) {
    const uint64_t k = uint64_t(uint128(v) - uint128(lo));
    bits[size_t(k / 8)] |= uint8_t(1u << (k % 8));
  });
  rejection_ = std::move(mask);
  return true;
}

std::optional<uint32_t> JoinIndex::take(std::string_view key) {
  Storage& s = storage_;
  if (s.dense_) {
    if (key.size() != 16) return std::nullopt;
    const auto slot = offset_of(key_value(key), s.minimum_);
    if (!slot || *slot >= s.heads_.size()) return std::nullopt;
    int32_t& head = s.heads_[size_t(*slot)];
    if (head == kNoRow) return std::nullopt;
    const uint32_t found = uint32_t(head);
    head = kNoRow;
    --s.distinct_;
    return found;
  }
  if (s.slots_.empty()) return std::nullopt;
  const size_t at = s.find_slot(key, s.hash(key));
  if (at == s.slots_.size()) return std::nullopt;
  const uint32_t found = s.slots_[at].head;
  // A tombstone, not an empty slot: keys placed after this one on its probe
  // sequence must stay reachable.
  s.slots_[at].head = Storage::kErasedSlot;
  --s.distinct_;
  taken_ = true;
  return found;
}

void JoinIndex::each_key(const std::function<void(std::string_view)>& visit) const {
  const Storage& s = storage_;
  if (s.dense_) {
    for (const int32_t head : s.heads_) {
      if (head != kNoRow) visit(s.keys_->row(uint64_t(head)));
    }
    return;
  }
  for (const Storage::Slot& slot : s.slots_) {
    if (slot.head < Storage::kErasedSlot) visit(s.keys_->row(slot.head));
  }
}

}  // namespace quorlix::join_index
