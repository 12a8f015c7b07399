// The distinct argument values of one DISTINCT aggregate, for every group at
// once: one open-addressing hash table of (group id, value) entries, so a
// row costs one hash and one probe, and a new value costs no allocation of
// its own (text and blob bytes go to one growing byte arena; the table
// doubles when half full). While every group id and value fits 32 bits
// (values from 0 to 2^32 - 1, as keys and dates mostly are) the entries
// are 8 bytes, group and value in one word; while every value fits 64 bits
// 16 bytes (value, group), so more of them fit the caches; the first value
// that does not fit moves the table to the wider entries (32 bytes: group,
// hash, two value words).
//
// Values are compared as execute::key compares them for one argument type:
// INTEGER/DECIMAL by their unscaled 128-bit value, DATE by days, BOOLEAN by
// value, REAL by bit pattern with -0.0 folded to +0.0 and every NaN to one
// (execute::float_key_bits), TEXT and BLOB by their bytes. NULLs never enter.
//
// INTEGER, DECIMAL and DATE values also get a dense window once enough of
// them are known: one bit per (group, value) over a range of values, built
// when the range is dense enough (its bits take at most 32 bytes per
// distinct value held, each of which the caller has charged at least 128:
// while a window is built, the old bits, the new ones and the 16-byte
// entries it empties, at least a quarter of them in use, take at most
// 32 + 32 + 64 bytes per value), widened at least twofold when values keep
// falling outside it. A value inside the window, of a group that existed
// when the window was built, lives in its bit only; every other value lives
// in the table; a rebuild moves every table entry the new window covers
// into its bits. The window only ever grows, so a value never changes sides
// but to move into bits.
//
// Protocol: find(group, column, row) -> Probe; when !probe.found the caller
// pays for the value (its budget charge) and then calls insert(probe). No
// other call may come between the two. bytes_of(column, row) is the length a
// TEXT or BLOB value adds to that charge (0 otherwise).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "arrow/array.h"
#include "common/prefetch.h"
#include "common/result.h"
#include "types.h"

namespace quorlix::execute::distinct_values {

class DistinctValues {
 public:
  struct Probe {
    bool found = false;
    uint64_t slot = 0;
    uint64_t hash = 0;
    uint64_t group = 0;
    uint64_t lo = 0, hi = 0;    // fixed-width value, or (bytes, length) of a text
    std::string_view bytes;     // text and blob values
    bool widens = false;        // the value needs wider entries than the table's
    bool in_window = false;     // slot is the value's bit in its group's window
  };

  explicit DistinctValues(types::Type type);

  // Whether (group, the value at `row`) is present; `row` must not be NULL.
  Probe find(uint64_t group, const arrow::ArrayData& column, int64_t row) const {
    return find(group, column, row, hash(group, column, row));
  }
  // The same in two steps, so that a batch can hash its rows first and
  // prefetch the slots of rows ahead while it probes (the table is usually
  // far larger than the caches, and a probe is one memory miss).
  uint64_t hash(uint64_t group, const arrow::ArrayData& column, int64_t row) const;
  // A prefetch never faults, so an empty table needs no test; the address
  // is computed as an integer, never as arithmetic on a null pointer. A
  // hash with its top bit set names a window bit (group and bit, see
  // hash_fixed); table hashes never have it.
  void prefetch(uint64_t hash) const {
    uintptr_t at;
    if ((hash >> 63) != 0) {
      const uint64_t group = (hash >> 32) & 0x7FFFFFFF, bit = hash & 0xFFFFFFFF;
      if (group >= bits_.size() || bit >= span_) return;
      at = uintptr_t(bits_[group].data()) + uintptr_t(bit >> 6) * 8;
    } else if (wide_) {
      at = uintptr_t(table_.data()) + uintptr_t(hash & mask_) * sizeof(Entry);
    } else if (compact_) {
      at = uintptr_t(compact_table_.data()) + uintptr_t(hash & mask_) * sizeof(uint64_t);
    } else {
      at = uintptr_t(narrow_.data()) + uintptr_t(hash & mask_) * sizeof(Narrow);
    }
    ::quorlix::prefetch(reinterpret_cast<const void*>(at));
  }
  // hash() of a fixed-width value given as its two words (INTEGER/DECIMAL:
  // the 128-bit value; DATE, REAL, BOOLEAN: the low word as hash() reads
  // it), without reading a column.
  uint64_t hash_fixed(uint64_t group, uint64_t lo, uint64_t hi) const;
  Probe find(uint64_t group, const arrow::ArrayData& column, int64_t row, uint64_t hash) const;
  void insert(const Probe& probe);
  static uint64_t bytes_of(const arrow::ArrayData& column, int64_t row, types::Type type);

  // The table hash of a fixed-width value given as its two words; its top
  // bit is always clear.
  static uint64_t hash_words(uint64_t group, uint64_t lo, uint64_t hi);
  // A cheap hash of the value alone, independent of the table hash, for
  // splitting values among tables: equal values (as this table compares
  // them) give equal spreads. INTEGER, DECIMAL and DATE values spread by
  // their block of 512 consecutive values (spread_block), so that a table
  // given some blocks touches only its own cache lines of a window's bits.
  static uint64_t spread(types::Type type, const arrow::ArrayData& column, int64_t row);
  static uint64_t spread_words(uint64_t lo, uint64_t hi) {
    return (lo ^ (hi * 0xC2B2AE3D27D4EB4FULL)) * 0x9E3779B97F4A7C15ULL;
  }
  // The spread of an INTEGER/DECIMAL value's block of kSpreadBlock values
  // (the value shifted right, arithmetically, by 9 bits).
  static uint64_t spread_block(uint64_t lo, uint64_t hi) {
    return spread_words((lo >> 9) | (hi << 55), uint64_t(int64_t(hi) >> 9));
  }

  // Applies the listed rows of `column` (ascending row numbers, none NULL)
  // in order, each in group ids[row] (group 0 without ids): a (group, value)
  // not yet held is paid for with charge(bytes) (128 plus a text's length)
  // and then kept, and its row appended to `fresh`. Stops at the first
  // refused charge, returning its message with the refused row in
  // `failed_row`. `hashes` is scratch. Gives exactly what find() and
  // insert() row by row give, with the rows hashed first and the slot of a
  // row some steps ahead prefetched (a probe is usually one memory miss).
  Status apply_rows(const arrow::ArrayData& column, const uint64_t* ids, const uint32_t* rows,
                    size_t n, std::vector<uint64_t>& hashes,
                    const std::function<Status(uint64_t)>& charge, std::vector<uint32_t>& fresh,
                    uint32_t& failed_row);

  uint64_t size() const { return size_; }
  bool has_window() const { return span_ != 0; }

 private:
  struct Entry {
    uint64_t group;  // kEmpty marks a free slot
    uint64_t hash;
    uint64_t lo, hi;
  };
  struct Narrow {
    uint64_t group;  // kEmpty marks a free slot
    uint64_t value;  // the low word; the high word is its sign
  };
  // A compact entry: the group in the high 32 bits, the value in the low
  // ones; kEmpty (group 2^32 - 1, which never enters) marks a free slot.
  static bool fits_compact(uint64_t group, uint64_t lo, uint64_t hi) {
    return hi == 0 && lo <= UINT32_MAX && group < UINT32_MAX;
  }
  static bool fits_narrow(uint64_t group, uint64_t lo, uint64_t hi) {
    return hi == uint64_t(int64_t(lo) >> 63) && group != kEmpty;
  }
  // Values worth a window: INTEGER and DECIMAL (128-bit) and DATE (days).
  bool windowed() const {
    return type_.tag == types::Tag::Int || type_.tag == types::Tag::Decimal ||
           type_.tag == types::Tag::Date;
  }
  // The window bit of a value, when the window holds it. The distance is
  // taken unsigned: from a window near one end of the 128-bit range to a
  // value near the other it does not fit a signed 128-bit number (a value
  // at or above the base is never further than 2^128 - 1).
  bool window_slot(uint64_t group, types::int128 value, uint64_t& slot) const {
    if (group >= window_groups_ || value < base_) return false;
    const types::uint128 offset = types::uint128(value) - types::uint128(base_);
    if (offset >= types::uint128(span_)) return false;
    slot = uint64_t(offset);
    return true;
  }
  static types::int128 value_of_words(uint64_t lo, uint64_t hi) {
    return types::int128((types::uint128(hi) << 64) | lo);
  }
  void note_value(uint64_t group, types::int128 value);
  void insert_in_table(const Probe& probe);
  // A window build is tried after this many new table entries; while no
  // window exists and fewer values are held than that, after every
  // kWindowFirstTry (a small set, such as 50 quantities in a few groups,
  // would otherwise stay in the table for good and cost a hashed probe per
  // row where a bit test serves). A try that fails the density test costs
  // nothing but the test.
  static constexpr uint64_t kWindowRetryValues = 1024;
  static constexpr uint64_t kWindowFirstTry = 64;
  // 2^32 values per group and 256 MiB of bits at most.
  static constexpr uint64_t kMaxWindowSpan = uint64_t{1} << 32;
  static constexpr uint64_t kMaxWindowBytes = uint64_t{256} << 20;
  void maybe_widen_window();
  static constexpr uint64_t kEmpty = UINT64_MAX;
  bool bytes_valued() const { return type_.tag == types::Tag::Text || type_.tag == types::Tag::Binary; }
  bool equal(const Entry& e, const Probe& p) const;
  void grow();
  void widen();
  // Moves the compact entries to 16-byte ones.
  void uncompact();

  // Hashes of the texts of the last dictionary whose entry numbers a column
  // carried (apply_rows), by entry number, 0 where not hashed yet: a text
  // column decoded from a Parquet dictionary hashes each distinct text once
  // per dictionary instead of once per row. Only for dictionaries of at
  // most kHashedEntries entries (128 KiB of hashes beside the table).
  static constexpr uint64_t kHashedEntries = 16384;
  // The row's entry numbers (after the column's offset) when the column
  // carries them and the entry hashes are ready for its dictionary.
  const uint16_t* entry_numbers(const arrow::ArrayData& column);
  std::weak_ptr<const arrow::ArrayData> hashed_entries_;
  std::vector<uint64_t> entry_hashes_;

  types::Type type_;
  bool wide_ = false;
  bool compact_ = false;
  std::vector<uint64_t> compact_table_;
  std::vector<Narrow> narrow_;
  std::vector<Entry> table_;
  std::vector<char> arena_;
  uint64_t mask_ = 0;
  uint64_t size_ = 0;        // values held, window and table
  uint64_t table_size_ = 0;  // values held in the table

  // The dense window: bits_[g] holds span_ bits for the values base_ ..
  // base_ + span_ - 1 of group g, for the groups below window_groups_.
  std::vector<std::vector<uint64_t>> bits_;
  types::int128 base_ = 0;
  uint64_t span_ = 0;  // 0: no window
  uint64_t window_groups_ = 0;
  // Every value held (either side): their range and the largest group.
  bool seen_any_ = false;
  types::int128 min_ = 0, max_ = 0;
  uint64_t groups_ = 0;           // largest group + 1
  uint64_t outside_ = 0;          // table entries made since the last window build
  uint64_t generation_ = 0;       // window builds so far (window hashes go stale)
};

}  // namespace quorlix::execute::distinct_values
