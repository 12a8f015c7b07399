#include "join_index.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>

#include "common/huge_pages.h"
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

}  // namespace

Status check_build_rows(uint64_t rows) {
  if (rows > kMaxBuildRows) return Err(std::string(kBuildIndicesMessage));
  return Ok();
}

uint64_t Storage::hash(std::string_view key) const {
  return group_lookup::BytesHash{seed_}(key);
}

size_t Storage::find_slot(std::string_view key, uint64_t h) const {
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
  if (slots_.empty()) return std::nullopt;
  const size_t at = find_slot(key, hash(key));
  if (at == slots_.size()) return std::nullopt;
  return slots_[at].head;
}

Result<JoinIndex> JoinIndex::make(const keys::Keys& keys, uint64_t rows,
                                  const memory::Budget& budget, bool dense_allowed) {
  QX_RETURN_IF_ERROR(check_build_rows(rows));
  JoinIndex index;
  index.numeric_ = keys.encoding() == keys::Encoding::InPlace;
  index.storage_.keys_ = &keys;

  std::optional<uint64_t> dense_range;
  int128 minimum = 0;
  if (dense_allowed && index.numeric_) {
    const arrow::ArrayData& column = *keys.numeric_column();
    bool any = false;
    int128 lo = 0, hi = 0;
    for (uint64_t r = 0; r < rows; ++r) {
      if (!keys.valid(r)) continue;
      const int128 v = column.decimal_value(int64_t(r));
      if (!any) {
        lo = hi = v;
        any = true;
      } else {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
    if (any) {
      const uint128 diff = uint128(hi) - uint128(lo);
      if (diff != ~uint128(0)) {
        const uint128 range = diff + 1;
        if ((range >> 64) == 0 && uint128(rows) * kDenseSlotsPerRow >= range) {
          dense_range = uint64_t(range);
          minimum = lo;
        }
      }
    }
  }

  uint64_t bytes = 0;
  if (dense_range) {
    bytes = sat_add(sat_add(sat_mul(rows, kDenseBytesPerRow), sat_mul(*dense_range, kDenseBytesPerSlot)),
                    kIndexBaseBytes);
  } else {
    bytes = sat_add(sat_mul(rows, kHashBytesPerRow), kIndexBaseBytes);
  }
  QX_ASSIGN_OR_RETURN(index.reservation_, budget.reserve(bytes));

  Storage& s = index.storage_;
  if (dense_range) {
    s.dense_ = true;
    s.minimum_ = minimum;
    s.heads_.reserve(size_t(*dense_range));
    advise_huge_pages(s.heads_.data(), s.heads_.capacity() * sizeof(int32_t));
    s.heads_.assign(size_t(*dense_range), kNoRow);
  } else {
    s.slots_.reserve(size_t(slot_count(rows)));
    advise_huge_pages(s.slots_.data(), s.slots_.capacity() * sizeof(Storage::Slot));
    s.slots_.assign(size_t(slot_count(rows)), Storage::Slot{});
    s.mask_ = s.slots_.size() - 1;
    s.seed_ = kHashSeed;
  }
  return index;
}

void JoinIndex::populate(const keys::Keys& keys, std::vector<int32_t>& chains) {
  if (populated_) throw std::logic_error("internal: join index populated twice");
  populated_ = true;
  rejection_.reset();
  Storage& s = storage_;
  const uint64_t rows = keys.rows();
  if (chains.size() < rows) throw std::logic_error("internal: join row chains too short");
  if (s.dense_) {
    const arrow::ArrayData& column = *keys.numeric_column();
    for (uint64_t r = 0; r < rows; ++r) {
      if (!keys.valid(r)) continue;
      const uint64_t slot = uint64_t(uint128(column.decimal_value(int64_t(r))) - uint128(s.minimum_));
      int32_t& head = s.heads_[size_t(slot)];
      chains[size_t(r)] = head;
      if (head == kNoRow) ++s.distinct_;
      head = int32_t(r);
    }
    return;
  }
  for (uint64_t r = 0; r < rows; ++r) {
    if (!keys.valid(r)) continue;
    const std::string_view key = keys.row(r);
    const uint64_t h = s.hash(key);
    const uint32_t tag = uint32_t(h >> 32);
    for (uint64_t at = h & s.mask_;; at = (at + 1) & s.mask_) {
      Storage::Slot& slot = s.slots_[size_t(at)];
      if (slot.head == Storage::kEmptySlot) {
        slot.head = uint32_t(r);
        slot.tag = tag;
        ++s.distinct_;
        break;
      }
      if (slot.tag != tag) continue;
      const std::string_view stored = keys.row(slot.head);
      if (same_bytes(stored, key)) {
        chains[size_t(r)] = int32_t(slot.head);
        slot.head = uint32_t(r);
        break;
      }
    }
  }
}

bool JoinIndex::enable_rejection(uint64_t probe_rows, const memory::Budget& budget) {
  const Storage& s = storage_;
  if (s.dense_ || !numeric_) return false;
  const uint64_t distinct = s.distinct_;
  if (distinct < kRejectionMinKeys) return false;
  if (probe_rows < sat_mul(kRejectionProbeFactor, distinct)) return false;
  bool any = false;
  int128 lo = 0, hi = 0;
  for (const Storage::Slot& slot : s.slots_) {
    if (slot.head >= Storage::kErasedSlot) continue;
    const std::string_view key = s.keys_->row(slot.head);
    if (key.size() != 16) return false;
    const int128 v = key_value(key);
    if (!any) {
      lo = hi = v;
      any = true;
    } else {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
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
  for (const Storage::Slot& slot : s.slots_) {
    if (slot.head >= Storage::kErasedSlot) continue;
    const uint64_t k = uint64_t(uint128(key_value(s.keys_->row(slot.head))) - uint128(lo));
    mask.bits[size_t(k / 8)] |= uint8_t(1u << (k % 8));
  }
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
  return found;
}

void JoinIndex::each_key(const std::function<void(std::string_view)>& visit) const {
  const Storage& s = storage_;
  if (s.dense_) {
    for (int32_t head : s.heads_) {
      if (head != kNoRow) visit(s.keys_->row(uint64_t(head)));
    }
    return;
  }
  for (const Storage::Slot& slot : s.slots_) {
    if (slot.head < Storage::kErasedSlot) visit(s.keys_->row(slot.head));
  }
}

}  // namespace quorlix::join_index
