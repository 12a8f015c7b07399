// The values of one group-key column, or of one MIN/MAX state, one per
// group in group order.
//
// Fixed-width types are packed at their width, with one validity bit per
// group: INTEGER/DECIMAL 8 bytes while every value fits 64 bits (16 from
// the first one that does not on), REAL 8 (the Key's bit pattern, -0.0
// folded to +0.0), DATE 4, BOOLEAN 1. A Key takes 48 bytes, and an
// aggregation over millions of groups held one per key column and extreme.
// TEXT and BLOB values are packed end to end in one byte run with each
// value's end beside it (a Key per value made one allocation per value past
// the short-string room, most of the cost of new groups keyed by several
// long texts); a list whose value is replaced in place (MIN/MAX) becomes
// Keys, since a run cannot change a value's length. A list that is handed
// a value of another kind than its type's stays Keys from then on: every
// value reads back as the Key it was made from. What a list reports it
// takes per value (value_bytes) is a Key's size for TEXT and BLOB in either
// form, so that what callers charge does not depend on the form.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow/array.h"
#include "common/prefetch.h"
#include "common/same_bytes.h"
#include "common/result.h"
#include "execute/key.h"
#include "types.h"

namespace quorlix::execute {

// The validity bitmap of an output column of `rows` rows, made at its
// first NULL (every other row valid, the bits past the last row clear):
// a builder keeps one only when some row is NULL, and so does this.
class NullBits {
 public:
  explicit NullBits(int64_t rows) : rows_(rows) {}
  void set_null(int64_t r);
  // The bitmap, or null when no row was NULL.
  arrow::BufferRef take() { return std::move(bits_); }

 private:
  int64_t rows_;
  std::shared_ptr<arrow::Buffer> bits_;
};

class KeyList {
 public:
  KeyList() : KeyList(types::Type::null()) {}
  // `packed` false keeps every value as a Key, whatever the type.
  explicit KeyList(types::Type type, bool packed = true);

  types::Type type() const { return type_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void reserve(size_t n);
  // Bytes one value takes in the list (before growth), not counting the
  // bytes a TEXT or BLOB value owns.
  uint64_t value_bytes() const;
  // Bytes a value of the list's type takes in a packed list (48 for a Key):
  // INTEGER/DECIMAL at their wider width, which a list may take at any time.
  static uint64_t value_bytes(types::Type type);

  // Appends the value at `row` of an evaluated column of the list's type
  // (NULL for a NULL slot), as key(array, type, row) would make it.
  void append(const arrow::ArrayData& array, int64_t row);
  // The same for a valid INTEGER/DECIMAL value `v` at `row` that the
  // caller knows fits 64 bits: a list of such values takes it without a
  // call or a look at the array (a grouping of millions of new pair keys
  // appends two a row).
  void append_fitting(const arrow::ArrayData& array, int64_t row, int64_t v) {
    if (form_ != Form::Narrow) return append(array, row);
    narrow_.push_back(v);
    if (size_ % 64 == 0) validity_.push_back(0);
    validity_[size_ / 64] |= uint64_t{1} << (size_ % 64);
    ++size_;
  }
  void push_back(const Key& k);
  void push_null();
  // n NULLs, as n push_null() calls leave the list, each list resized once.
  void push_nulls(size_t n);
  // Replaces value i with the value at `row` (not NULL), or with `k`.
  void set(size_t i, const arrow::ArrayData& array, int64_t row);
  void set(size_t i, Key k);

  bool valid(size_t i) const;
  // An INTEGER/DECIMAL list holding packed values (not Keys), and value i
  // of such a list (valid(i) true).
  bool exact_packed() const { return form_ == Form::Narrow || form_ == Form::Wide; }
  types::int128 exact(size_t i) const { return exact_at(i); }
  // Value i as a Key (a copy of a TEXT or BLOB value's bytes).
  Key at(size_t i) const;
  Key operator[](size_t i) const { return at(i); }
  // The bytes a TEXT or BLOB value owns (0 for other values).
  size_t byte_length(size_t i) const;
  // The order of the valid value at `row` against valid value i, as
  // comparing key(array, type, row) with at(i) for MIN/MAX finds it (REAL
  // by its total order); nothing when value i is of another kind.
  std::optional<int> order_against(size_t i, const arrow::ArrayData& array, int64_t row) const;
  // MIN/MAX of INTEGER/DECIMAL values in a packed list (exact_packed()):
  // value i becomes v when it is NULL or v lies past it (above it for a
  // maximum, below for a minimum), as set() would keep it; a grouping's
  // extremes take a row this way without a Key, a call or an order made.
  void keep_exact_extreme(size_t i, types::int128 v, bool maximum) {
    const uint64_t bit = uint64_t{1} << (i % 64);
    if (form_ == Form::Narrow && v == types::int128(int64_t(v))) {
      uint64_t& word = validity_[i / 64];
      int64_t& slot = narrow_[i];
      const int64_t w = int64_t(v);
      if ((word & bit) == 0 || (maximum ? w > slot : w < slot)) {
        slot = w;
        word |= bit;
      }
      return;
    }
    if ((validity_[i / 64] & bit) != 0 && !(maximum ? v > exact_at(i) : v < exact_at(i))) return;
    put_exact(i, v);
    validity_[i / 64] |= bit;
  }
  // Brings value i's place toward the cache, for keep_exact_extreme.
  void prefetch_exact(size_t i) const {
    if (form_ == Form::Narrow) ::quorlix::prefetch_for_write(narrow_.data() + i);
    else if (form_ == Form::Wide) ::quorlix::prefetch_for_write(wide_.data() + i);
  }
  // Whether the valid value at `row` equals valid value i, as order_against
  // finding 0 says (false when value i is of another kind), without the
  // order: a packed TEXT or BLOB value is told apart by its length and then
  // word by word, not through a call per value.
  bool equals(size_t i, const arrow::ArrayData& array, int64_t row) const {
    if (form_ == Form::Bytes) return same_bytes(array.binary_value(row), bytes_at(i));
    const std::optional<int> order = order_against(i, array, row);
    return order && *order == 0;
  }
  // Brings toward the cache what equals(i, ...) reads of value i: its place
  // in the list (stage 0), then its bytes (stage 1, once stage 0 has had
  // time to arrive). A grouping whose rows revisit old groups in no order
  // overlaps those misses across rows this way.
  void prefetch(size_t i, int stage) const {
    switch (form_) {
      case Form::Bytes:
        if (stage == 0) {
          ::quorlix::prefetch(ends_.data() + i);
          if (i % 8 == 0 && i != 0) ::quorlix::prefetch(ends_.data() + i - 1);
        } else {
          ::quorlix::prefetch(bytes_at(i).data());
        }
        return;
      case Form::Narrow:
        if (stage == 0) {
          ::quorlix::prefetch(narrow_.data() + i);
        }
        return;
      default: return;
    }
  }
  // Byte-wise equality of two views (common/same_bytes.h).
  static bool same_bytes(std::string_view a, std::string_view b) { return ::quorlix::same_bytes(a, b); }

  // Whether the list keeps DATE values packed as days (date_packed) or REAL
  // values as bit patterns (float_packed): an output column made of several
  // such lists copies value i's 4 or 8 bytes (day, float_word) where
  // packed_valid(i), as gather would build it, without a Key or a call.
  bool date_packed() const { return form_ == Form::Date; }
  bool float_packed() const { return form_ == Form::Double; }
  int32_t day(size_t i) const { return days_[i]; }
  uint64_t float_word(size_t i) const { return words_[i]; }
  bool packed_valid(size_t i) const { return (validity_[i / 64] >> (i % 64)) & 1; }

  // The output column of `type` from values [first, end), as keys_array
  // gives it for their Keys.
  Result<arrow::ArrayRef> array(uint64_t first, uint64_t end, types::Type type) const;
  // The column of n values, value r being value .second of list .first
  // (lists of one type).
  static Result<arrow::ArrayRef> gather(int64_t n,
                                        const std::function<std::pair<const KeyList*, uint64_t>(int64_t)>& at,
                                        types::Type type);

 private:
  enum class Form : uint8_t { Keys, Narrow, Wide, Double, Date, Bool, Nulls, Bytes };
  static Form form_of(types::Type type);
  bool fits(const Key& k) const;
  void widen();
  // Narrow to Wide, for a value past 64 bits.
  void to_wide();
  // Stores v at i (i == size() appends), narrow while it fits.
  void put_exact(size_t i, types::int128 v);
  types::int128 exact_at(size_t i) const {
    return form_ == Form::Narrow ? types::int128(narrow_[i]) : wide_[i];
  }
  void grow_validity();
  // Bytes: value i's bytes (empty for a NULL).
  // A value ends at (chunk << 32 | offset); it starts where the value
  // before it ends when that one is in the same chunk, else at 0.
  std::string_view bytes_at(size_t i) const {
    const uint64_t end = ends_[i];
    const uint64_t before = i == 0 ? 0 : ends_[i - 1];
    const uint32_t start = (before >> 32) == (end >> 32) ? uint32_t(before) : 0;
    if (uint32_t(end) == start) return {};
    return std::string_view(chunks_[size_t(end >> 32)].data() + start, size_t(uint32_t(end) - start));
  }
  void push_bytes(std::string_view v);
  // Bytes: where the next value starts, in the form of an end.
  uint64_t bytes_end() const;

  types::Type type_;
  Form form_ = Form::Nulls;
  size_t size_ = 0;
  std::vector<Key> keys_;               // Keys
  std::vector<int64_t> narrow_;         // Narrow
  std::vector<types::int128> wide_;     // Wide
  std::vector<uint64_t> words_;         // Double (bit patterns)
  std::vector<int32_t> days_;           // Date
  std::vector<uint8_t> flags_;          // Bool
  std::vector<uint64_t> validity_;      // packed forms: one bit per value
  // Bytes: the values end to end in chunks that never move (a run grown
  // by doubling would hold its bytes up to three times over while it is
  // copied, past what a group's key bytes are charged), each chunk a
  // quarter of the bytes so far (1 KiB to 64 KiB) or one longer value.
  std::vector<std::vector<char>> chunks_;
  uint64_t chunk_bytes_ = 0;            // Bytes: the chunks' sizes, summed
  std::vector<uint64_t> ends_;          // Bytes: where value i ends (see bytes_at)
};

}  // namespace quorlix::execute
