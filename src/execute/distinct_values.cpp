#include "execute/distinct_values.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/hash_mix.h"
#include "common/huge_pages.h"
#include "common/prefetch.h"
#include "execute/key.h"
#include "execute/key_list.h"

namespace quorlix::execute::distinct_values {

namespace {

constexpr uint64_t kStartSlots = 64;

uint64_t hash_bytes(std::string_view s) { return ::quorlix::hash_bytes(s.data(), s.size(), 0x9E3779B97F4A7C15ULL); }

// The table hash of a text or blob whose bytes hash to `bytes_hash`.
inline uint64_t text_hash(uint64_t group, uint64_t bytes_hash) {
  return mix64(bytes_hash ^ (group * 0x9E3779B97F4A7C15ULL)) >> 1;
}

}  // namespace

DistinctValues::DistinctValues(types::Type type)
    : type_(type),
      wide_(type.tag == types::Tag::Text || type.tag == types::Tag::Binary),
      // REAL values are bit patterns, which seldom fit 32 bits.
      compact_(!wide_ && type.tag != types::Tag::Float) {}

uint64_t DistinctValues::hash_words(uint64_t group, uint64_t lo, uint64_t hi) {
  return mix64(mix64(lo ^ mix64(hi)) ^ (group * 0x9E3779B97F4A7C15ULL)) >> 1;
}

uint64_t DistinctValues::bytes_of(const arrow::ArrayData& column, int64_t row, types::Type type) {
  if (type.tag != types::Tag::Text && type.tag != types::Tag::Binary) return 0;
  return column.binary_value(row).size();
}

namespace {

// The value of a row as (lo, hi) words, or its bytes for TEXT and BLOB.
inline void value_of(types::Tag tag, const arrow::ArrayData& column, int64_t row, uint64_t& lo,
                     uint64_t& hi, std::string_view& bytes) {
  using types::Tag;
  switch (tag) {
    case Tag::Int:
    case Tag::Decimal: {
      const types::int128 v = column.decimal_value(row);
      lo = uint64_t(v);
      hi = uint64_t(types::uint128(v) >> 64);
      break;
    }
    case Tag::Float: {
      // -0.0 and +0.0 are one value, and so is every NaN.
      lo = float_key_bits(column.values<double>()[row]);
      break;
    }
    case Tag::Bool: lo = column.bool_value(row); break;
    case Tag::Date: lo = uint32_t(column.values<int32_t>()[row]); break;
    case Tag::Text:
    case Tag::Binary: bytes = column.binary_value(row); break;
    case Tag::Null: break;
  }
}

// The window's view of a fixed-width value: INTEGER/DECIMAL as their 128-bit
// value, DATE as its days (the low word, sign-extended from 32 bits).
inline types::int128 window_value(types::Tag tag, uint64_t lo, uint64_t hi) {
  if (tag == types::Tag::Date) return types::int128(int32_t(uint32_t(lo)));
  return types::int128((types::uint128(hi) << 64) | lo);
}

}  // namespace

uint64_t DistinctValues::spread(types::Type type, const arrow::ArrayData& column, int64_t row) {
  uint64_t lo = 0, hi = 0;
  std::string_view bytes;
  value_of(type.tag, column, row, lo, hi, bytes);
  if (type.tag == types::Tag::Text || type.tag == types::Tag::Binary) {
    return hash_bytes(bytes) * 0x9E3779B97F4A7C15ULL;
  }
  if (type.tag == types::Tag::Date) {
    const int64_t days = int32_t(uint32_t(lo));
    return spread_block(uint64_t(days), uint64_t(days >> 63));
  }
  if (type.tag == types::Tag::Int || type.tag == types::Tag::Decimal) return spread_block(lo, hi);
  return spread_words(lo, hi);
}

const uint16_t* DistinctValues::entry_numbers(const arrow::ArrayData& column) {
  const uint16_t* numbers = bytes_valued() ? arrow::entry_numbers(column) : nullptr;
  if (numbers == nullptr) return nullptr;
  const arrow::DictionaryCodes* dc = column.codes.get();
  if (dc->entries->length > int64_t(kHashedEntries)) return nullptr;
  if (hashed_entries_.lock() != dc->entries) {
    hashed_entries_ = dc->entries;
    // 0: not hashed yet (a text whose hash is 0 is only hashed again).
    entry_hashes_.assign(size_t(dc->entries->length), 0);
  }
  return numbers;
}

uint64_t DistinctValues::hash(uint64_t group, const arrow::ArrayData& column, int64_t row) const {
  uint64_t lo = 0, hi = 0;
  std::string_view bytes;
  value_of(type_.tag, column, row, lo, hi, bytes);
  if (bytes_valued()) return text_hash(group, hash_bytes(bytes));
  return hash_fixed(group, lo, hi);
}

uint64_t DistinctValues::hash_fixed(uint64_t group, uint64_t lo, uint64_t hi) const {
  // A value the window holds is never looked up in the table (and stays in
  // the window as it grows): its "hash" names its bit, for prefetch().
  uint64_t bit;
  if (span_ != 0 && group < (uint64_t{1} << 31) &&
      window_slot(group, window_value(type_.tag, lo, hi), bit)) {
    return (uint64_t{1} << 63) | (group << 32) | bit;
  }
  return hash_words(group, lo, hi);
}

DistinctValues::Probe DistinctValues::find(uint64_t group, const arrow::ArrayData& column,
                                           int64_t row, uint64_t hash) const {
  Probe p;
  p.group = group;
  p.hash = hash;
  value_of(type_.tag, column, row, p.lo, p.hi, p.bytes);
  if (span_ != 0 && window_slot(group, window_value(type_.tag, p.lo, p.hi), p.slot)) {
    const std::vector<uint64_t>& bits = bits_[group];
    p.in_window = true;
    p.found = (bits[p.slot >> 6] >> (p.slot & 63)) & 1;
    return p;
  }
  if (compact_) {
    // Every value the compact table holds fits it.
    if (!fits_compact(group, p.lo, p.hi)) {
      p.widens = true;
      return p;
    }
    if (compact_table_.empty()) return p;
    const uint64_t entry = (group << 32) | p.lo;
    uint64_t slot = p.hash & mask_;
    while (true) {
      const uint64_t e = compact_table_[slot];
      if (e == kEmpty) break;
      if (e == entry) {
        p.found = true;
        break;
      }
      slot = (slot + 1) & mask_;
    }
    p.slot = slot;
    return p;
  }
  if (!wide_) {
    // A value beyond 64 bits (or the one group id kept for free slots)
    // cannot be in the narrow table.
    if (!fits_narrow(group, p.lo, p.hi)) {
      p.widens = true;
      return p;
    }
    if (narrow_.empty()) return p;
    uint64_t slot = p.hash & mask_;
    while (true) {
      const Narrow& e = narrow_[slot];
      if (e.group == kEmpty) break;
      if (e.value == p.lo && e.group == group) {
        p.found = true;
        break;
      }
      slot = (slot + 1) & mask_;
    }
    p.slot = slot;
    return p;
  }
  if (table_.empty()) return p;
  uint64_t slot = p.hash & mask_;
  while (true) {
    const Entry& e = table_[slot];
    if (e.group == kEmpty) break;
    if (e.hash == p.hash && e.group == group && equal(e, p)) {
      p.found = true;
      break;
    }
    slot = (slot + 1) & mask_;
  }
  p.slot = slot;
  return p;
}

bool DistinctValues::equal(const Entry& e, const Probe& p) const {
  if (!bytes_valued()) return e.lo == p.lo && e.hi == p.hi;
  // The equal lengths compared word by word in place, not through a call
  // per row (most rows of a DISTINCT over texts find their value).
  return e.hi == p.bytes.size() &&
         (p.bytes.empty() || KeyList::same_bytes(std::string_view(arena_.data() + e.lo, p.bytes.size()), p.bytes));
}

void DistinctValues::note_value(uint64_t group, types::int128 value) {
  if (!seen_any_) {
    min_ = max_ = value;
    seen_any_ = true;
  } else {
    min_ = std::min(min_, value);
    max_ = std::max(max_, value);
  }
  groups_ = std::max(groups_, group + 1);
}

void DistinctValues::insert(const Probe& probe) {
  if (probe.in_window) {
    std::vector<uint64_t>& bits = bits_[probe.group];
    bits[probe.slot >> 6] |= uint64_t{1} << (probe.slot & 63);
    ++size_;
    note_value(probe.group, window_value(type_.tag, probe.lo, probe.hi));
    return;
  }
  insert_in_table(probe);
  if (windowed()) {
    note_value(probe.group, window_value(type_.tag, probe.lo, probe.hi));
    ++outside_;
    maybe_widen_window();
  }
}

void DistinctValues::maybe_widen_window() {
  // Tried after every 1024 values the table took since the last build, or
  // every 64 while the set is small and has no window.
  const uint64_t retry = span_ == 0 && size_ < kWindowRetryValues ? kWindowFirstTry : kWindowRetryValues;
  if (outside_ < retry || !seen_any_) return;
  outside_ = 0;
  types::int128 low = min_, high = max_;
  if (span_ != 0) {
    low = std::min(low, base_);
    high = std::max(high, base_ + types::int128(span_ - 1));
  }
  // Values of 38 digits and opposite signs lie further apart than 128 bits
  // reach: no window then.
  types::int128 needed;
  if (__builtin_sub_overflow(high, low, &needed) || needed >= types::int128(kMaxWindowSpan)) return;
  ++needed;
  uint64_t span = std::max<uint64_t>(uint64_t(needed), 2 * span_);
  span = (span + 63) / 64 * 64;
  if (span > kMaxWindowSpan) span = (uint64_t(needed) + 63) / 64 * 64;
  const uint64_t groups = groups_;
  uint64_t bytes;
  if (__builtin_mul_overflow(span / 8, groups, &bytes) || bytes > kMaxWindowBytes) return;
  // The density test: the bits take at most 32 bytes per value held. A
  // stricter one (16) kept each helper's share of a wide SUM(DISTINCT) in
  // the table for its first 80,000 values (a participant's window spans
  // every value, only its own blocks of them used): a tenth or more of the
  // helpers' time went to probes that miss the caches and table growth.
  if (bytes > 32 * size_) return;
  // Spare room above the values rather than below: keys tend to grow.
  const types::int128 base = low - types::int128((span - uint64_t(needed)) / 4);
  std::vector<std::vector<uint64_t>> bits(groups);
  for (auto& b : bits) b.assign(span / 64, 0);
  auto set = [&](uint64_t g, types::int128 value) {
    const uint64_t at = uint64_t(value - base);
    bits[g][at >> 6] |= uint64_t{1} << (at & 63);
  };
  // The old window's bits, then every table entry: the new window covers
  // every value held, so the table empties.
  for (uint64_t g = 0; g < window_groups_ && g < bits_.size(); ++g) {
    const std::vector<uint64_t>& old = bits_[g];
    for (uint64_t w = 0; w < old.size(); ++w) {
      for (uint64_t word = old[w]; word != 0; word &= word - 1) {
        set(g, base_ + types::int128(w * 64 + uint64_t(__builtin_ctzll(word))));
      }
    }
  }
  if (wide_) {
    for (const Entry& e : table_) {
      if (e.group != kEmpty) set(e.group, window_value(type_.tag, e.lo, e.hi));
    }
  } else if (compact_) {
    for (const uint64_t e : compact_table_) {
      if (e != kEmpty) set(e >> 32, window_value(type_.tag, e & UINT32_MAX, 0));
    }
  } else {
    for (const Narrow& e : narrow_) {
      if (e.group != kEmpty) set(e.group, window_value(type_.tag, e.value, uint64_t(int64_t(e.value) >> 63)));
    }
  }
  std::vector<uint64_t>().swap(compact_table_);
  std::vector<Narrow>().swap(narrow_);
  std::vector<Entry>().swap(table_);
  mask_ = 0;
  table_size_ = 0;
  bits_ = std::move(bits);
  base_ = base;
  span_ = span;
  window_groups_ = groups;
  ++generation_;
}

Status DistinctValues::apply_rows(const arrow::ArrayData& column, const uint64_t* ids,
                                  const uint32_t* rows, size_t n, std::vector<uint64_t>& hashes,
                                  const std::function<Status(uint64_t)>& charge,
                                  std::vector<uint32_t>& fresh, uint32_t& failed_row) {
  // INTEGER and DECIMAL values are read as their two words in place.
  const bool words = (type_.tag == types::Tag::Int || type_.tag == types::Tag::Decimal) &&
                     column.id() == arrow::TypeId::Decimal128;
  const uint64_t* w =
      words ? reinterpret_cast<const uint64_t*>(column.buffers[1]->data()) + 2 * column.offset
            : nullptr;
  hashes.resize(n);
  auto hash_from = [&](size_t from) {
    if (words) {
      // hash_fixed written out here: as a call per row it took a tenth of
      // a grouped DISTINCT over a small range, whose probe is one bit test.
      const bool windowed = span_ != 0;
      for (size_t r = from; r < n; ++r) {
        const uint32_t i = rows[r];
        const uint64_t g = ids ? ids[i] : 0;
        const uint64_t lo = w[2 * i], hi = w[2 * i + 1];
        uint64_t bit;
        hashes[r] = windowed && g < (uint64_t{1} << 31) && window_slot(g, value_of_words(lo, hi), bit)
                        ? (uint64_t{1} << 63) | (g << 32) | bit
                        : hash_words(g, lo, hi);
      }
      return;
    }
    if (const uint16_t* code = entry_numbers(column)) {
      // A text decoded from a dictionary: its bytes hashed once per entry.
      const arrow::ArrayData& entries = *column.codes->entries;
      uint64_t* known = entry_hashes_.data();
      const size_t count = entry_hashes_.size();
      for (size_t r = from; r < n; ++r) {
        const uint32_t i = rows[r];
        const uint64_t g = ids ? ids[i] : 0;
        const size_t e = code[i];
        if (e >= count) {
          // Not an entry of the dictionary: the row's own bytes.
          hashes[r] = hash(g, column, int64_t(i));
          continue;
        }
        uint64_t h = known[e];
        if (h == 0) h = known[e] = hash_bytes(entries.binary_value(int64_t(e)));
        hashes[r] = text_hash(g, h);
      }
      return;
    }
    for (size_t r = from; r < n; ++r) {
      const uint32_t i = rows[r];
      const uint64_t g = ids ? ids[i] : 0;
      hashes[r] = words ? hash_fixed(g, w[2 * i], w[2 * i + 1]) : hash(g, column, int64_t(i));
    }
  };
  hash_from(0);
  uint64_t generation = generation_;
  constexpr size_t kAhead = 12;
  // Text and blob values are compared with the bytes a matching entry
  // keeps in the arena, a second miss per row that finds its value: the
  // bytes of the entry in the slot of a row kBytesAhead on (its slot
  // fetched kAhead - kBytesAhead rows ago) are fetched in turn.
  constexpr size_t kBytesAhead = 5;
  const bool bytes_ahead = wide_ && bytes_valued() && !table_.empty();
  for (size_t r = 0; r < n; ++r) {
    // A window built by an insert below moves the bits that earlier hashes
    // name: the rest of the rows are hashed again.
    if (generation != generation_) {
      hash_from(r);
      generation = generation_;
    }
    if (r + kAhead < n) prefetch(hashes[r + kAhead]);
    if (bytes_ahead && r + kBytesAhead < n) {
      const uint64_t ahead = hashes[r + kBytesAhead];
      const Entry& e = table_[ahead & mask_];
      if (e.hash == ahead && e.hi != 0) ::quorlix::prefetch(arena_.data() + e.lo);
    }
    const uint32_t i = rows[r];
    const uint64_t g = ids ? ids[i] : 0;
    const uint64_t h = hashes[r];
    if (words && (h >> 63) != 0) {
      // The value's bit in its group's window.
      const uint64_t bit = h & 0xFFFFFFFF;
      uint64_t& word = bits_[(h >> 32) & 0x7FFFFFFF][bit >> 6];
      const uint64_t mask = uint64_t{1} << (bit & 63);
      if (word & mask) continue;
      if (Status paid = charge(128); !paid) {
        failed_row = i;
        return paid;
      }
      word |= mask;
      ++size_;
      note_value(g, value_of_words(w[2 * i], w[2 * i + 1]));
      fresh.push_back(i);
      continue;
    }
    const Probe probe = find(g, column, int64_t(i), h);
    if (probe.found) continue;
    if (Status paid = charge(128 + bytes_of(column, int64_t(i), type_)); !paid) {
      failed_row = i;
      return paid;
    }
    insert(probe);
    fresh.push_back(i);
  }
  return Ok();
}

void DistinctValues::insert_in_table(const Probe& probe) {
  uint64_t slot = probe.slot;
  if (compact_ && !probe.widens) {
    if (compact_table_.empty()) {
      // The probe saw no table, so its slot is the first one it hashes to.
      compact_table_.assign(kStartSlots, kEmpty);
      mask_ = kStartSlots - 1;
      slot = probe.hash & mask_;
    }
    compact_table_[slot] = (probe.group << 32) | probe.lo;
    ++size_;
    ++table_size_;
    if (table_size_ * 2 > compact_table_.size()) grow();
    return;
  }
  if (compact_) {
    uncompact();
    // The value was not present; find its free slot in the 16-byte table.
    if (fits_narrow(probe.group, probe.lo, probe.hi) && !narrow_.empty()) {
      slot = probe.hash & mask_;
      while (narrow_[slot].group != kEmpty) slot = (slot + 1) & mask_;
    }
  }
  if (!wide_ && !fits_narrow(probe.group, probe.lo, probe.hi)) {
    widen();
    // The value was not present; find its free slot in the wide table.
    slot = probe.hash & mask_;
    while (table_[slot].group != kEmpty) slot = (slot + 1) & mask_;
  }
  if (!wide_) {
    if (narrow_.empty()) {
      // The probe saw no table, so its slot is the first one it hashes to.
      narrow_.assign(kStartSlots, Narrow{kEmpty, 0});
      mask_ = kStartSlots - 1;
      slot = probe.hash & mask_;
    }
    narrow_[slot] = Narrow{probe.group, probe.lo};
    ++size_;
    ++table_size_;
    if (table_size_ * 2 > narrow_.size()) grow();
    return;
  }
  if (table_.empty()) {
    table_.assign(kStartSlots, Entry{kEmpty, 0, 0, 0});
    mask_ = kStartSlots - 1;
    slot = probe.hash & mask_;
  }
  Entry& e = table_[slot];
  e = Entry{probe.group, probe.hash, probe.lo, probe.hi};
  if (bytes_valued()) {
    e.lo = arena_.size();
    e.hi = probe.bytes.size();
    arena_.insert(arena_.end(), probe.bytes.begin(), probe.bytes.end());
  }
  ++size_;
  ++table_size_;
  if (table_size_ * 2 > table_.size()) grow();
}

// A grown table is advised to huge pages before it is filled: it is probed
// at random, row after row, and with small pages nearly every probe of a
// table of some megabytes also missed the TLB (262,144 text entries of 32
// bytes: 8 MiB, 2,048 pages).
void DistinctValues::grow() {
  if (compact_) {
    std::vector<uint64_t> old = std::move(compact_table_);
    compact_table_ = filled_table(old.size() * 2, kEmpty);
    mask_ = compact_table_.size() - 1;
    for (const uint64_t e : old) {
      if (e == kEmpty) continue;
      uint64_t slot = hash_words(e >> 32, e & UINT32_MAX, 0) & mask_;
      while (compact_table_[slot] != kEmpty) slot = (slot + 1) & mask_;
      compact_table_[slot] = e;
    }
    return;
  }
  if (!wide_) {
    std::vector<Narrow> old = std::move(narrow_);
    narrow_ = filled_table(old.size() * 2, Narrow{kEmpty, 0});
    mask_ = narrow_.size() - 1;
    for (const Narrow& e : old) {
      if (e.group == kEmpty) continue;
      uint64_t slot = hash_words(e.group, e.value, uint64_t(int64_t(e.value) >> 63)) & mask_;
      while (narrow_[slot].group != kEmpty) slot = (slot + 1) & mask_;
      narrow_[slot] = e;
    }
    return;
  }
  std::vector<Entry> old = std::move(table_);
  table_ = filled_table(old.size() * 2, Entry{kEmpty, 0, 0, 0});
  mask_ = table_.size() - 1;
  for (const Entry& e : old) {
    if (e.group == kEmpty) continue;
    uint64_t slot = e.hash & mask_;
    while (table_[slot].group != kEmpty) slot = (slot + 1) & mask_;
    table_[slot] = e;
  }
}

void DistinctValues::uncompact() {
  std::vector<uint64_t> old = std::move(compact_table_);
  compact_table_ = {};
  compact_ = false;
  if (old.empty()) {
    mask_ = 0;
    return;
  }
  // As many slots, so the table stays at most half full.
  narrow_ = filled_table(old.size(), Narrow{kEmpty, 0});
  mask_ = narrow_.size() - 1;
  for (const uint64_t e : old) {
    if (e == kEmpty) continue;
    const uint64_t group = e >> 32, value = e & UINT32_MAX;
    uint64_t slot = hash_words(group, value, 0) & mask_;
    while (narrow_[slot].group != kEmpty) slot = (slot + 1) & mask_;
    narrow_[slot] = Narrow{group, value};
  }
}

void DistinctValues::widen() {
  std::vector<Narrow> old = std::move(narrow_);
  narrow_ = {};
  wide_ = true;
  uint64_t slots = kStartSlots;
  while (slots < old.size() || (table_size_ + 1) * 2 > slots) slots *= 2;
  table_ = filled_table(size_t(slots), Entry{kEmpty, 0, 0, 0});
  mask_ = slots - 1;
  for (const Narrow& e : old) {
    if (e.group == kEmpty) continue;
    const uint64_t hi = uint64_t(int64_t(e.value) >> 63);
    const uint64_t h = hash_words(e.group, e.value, hi);
    uint64_t slot = h & mask_;
    while (table_[slot].group != kEmpty) slot = (slot + 1) & mask_;
    table_[slot] = Entry{e.group, h, e.value, hi};
  }
}

}  // namespace quorlix::execute::distinct_values
