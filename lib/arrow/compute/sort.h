// Sorting to indices: the permutation (UInt32 row numbers) that orders rows
// by one or more columns, lexicographically, each column with its options.
//
// Order of one column: values ascending (or descending), NULLs last by
// default in either direction (first with nulls_first). Floats order by
// value with -0.0 equal to +0.0 (so later columns and then row order decide
// between them) and NaN greater than every number (all NaNs equal).
// Utf8/Binary compare bytewise, a proper prefix first; Boolean false < true.
// The sort is stable: rows with equal keys keep their input order. Columns
// of the Null type do not affect the order. The order is exactly the byte
// order of the row format with the same options (row_format.h).
//
// Algorithm: rows are sorted by the first column - fixed-width values by an
// LSD radix sort of (order-preserving image - min, row), byte strings by a
// comparison sort of (value, row) - and then every group of rows with equal
// first keys is sorted the same way by the next column, and so on. Ties are
// broken by row number at each step, which makes the whole sort stable.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "arrow/array.h"

namespace quorlix::arrow::compute {

// Indices are 32-bit, so at most 2^32 - 1 rows sort at once.
inline constexpr int64_t kMaxSortRows = int64_t(UINT32_MAX);

struct SortOptions {
  bool descending = false;
  bool nulls_first = false;
};

struct SortColumn {
  ArrayRef values;
  SortOptions options;
};

Result<ArrayRef> sort_to_indices(const ArrayRef& values, SortOptions options = {});
// At least one column; all of one length.
Result<ArrayRef> lexsort_to_indices(const std::vector<SortColumn>& columns);

// The rows of `columns` that order strictly before row `pivot_row` of
// `pivot` (one array per column, same types) under the columns' options,
// exactly as lexsort_to_indices orders rows; a row that ties the pivot is
// not before it. Row numbers are appended to `before` in increasing order.
// Null-typed columns tie. Used as the threshold test of a bounded sort: the
// leading column is compared in one typed loop, later columns only for the
// rows that tie on every earlier one.
Status rows_before(const std::vector<SortColumn>& columns, const std::vector<ArrayRef>& pivot,
                   int64_t pivot_row, std::vector<uint32_t>& before);
// The rows that order before the pivot row or tie it on every column (the
// complement of the rows strictly after it), as rows_before reports them.
// The test of a bound built from rows whose places in the input are not
// known: a row that ties such a bound may come earlier than it.
Status rows_not_after(const std::vector<SortColumn>& columns, const std::vector<ArrayRef>& pivot,
                      int64_t pivot_row, std::vector<uint32_t>& kept);

// ---- fixed-width keys packed into one 64-bit word per row ----------------
// Columns with a fixed-width order image (booleans, integers, dates and
// times, floats, Decimal128) pack into one word per row: each column's
// image (complemented when descending) rebased to its smallest value over
// every row sorted, NULLs one slot below or above every value, earlier
// columns in the higher bits. Words compare as lexsort_to_indices orders
// the rows, equal words being ties (it packs them so itself when they fit).

// The images' smallest and largest valid value and whether NULLs occur.
struct KeyRange {
  unsigned __int128 lo = ~(unsigned __int128)0, hi = 0;
  bool any = false;    // some valid value
  bool nulls = false;  // some NULL

  void unite(const KeyRange& other) {
    if (other.any) {
      lo = std::min(lo, other.lo);
      hi = std::max(hi, other.hi);
      any = true;
    }
    nulls |= other.nulls;
  }
};

// One column's share of the word: field value = image - lo (+ shift past a
// leading NULL slot), NULL = null_field, in `bits` bits.
struct KeyField {
  unsigned __int128 lo = 0;
  int bits = 0;
  uint64_t null_field = 0;
  uint64_t shift = 0;
};

// The range of a column (or a slice of one) under `o`; nothing for a type
// without a fixed-width image.
std::optional<KeyRange> key_range(const ArrayData& a, SortOptions o);
// The fields of columns with these (united) ranges and options, and their
// total width in `bits`; nothing when they need more than 64 bits.
std::optional<std::vector<KeyField>> key_fields(const std::vector<KeyRange>& ranges,
                                                const std::vector<SortOptions>& options, int* bits);
// Shifts keys[0, a.length) left by the field's bits and puts column a's
// field below; a's type must have an image (key_range gave a range).
void pack_field(const ArrayData& a, SortOptions o, const KeyField& f, uint64_t* keys);

// Reads a packed column back from the words: an output column that is also
// a sort key can be written from the sorted words in order instead of
// gathered row by row from wherever its rows lie.
class KeyUnpacker {
 public:
  // The column's field lies `position` bits up in each word. Nothing for a
  // type whose values do not come back exactly from their images (floats,
  // whose NaNs share one image; booleans, stored as bits).
  static std::optional<KeyUnpacker> make(const DataType& type, SortOptions o, const KeyRange& range,
                                         const KeyField& field, int position);
  // Bytes per value of the column's type.
  int width() const { return width_; }
  bool is_null(uint64_t word) const {
    return !any_ || (nulls_ && field_of(word) == null_field_);
  }
  // The value of a row whose field is not NULL, sign-extended to 128 bits.
  __int128 value(uint64_t word) const {
    unsigned __int128 t = ((unsigned __int128)(field_of(word) - shift_) + lo_) & mask_;
    t ^= flip_;  // undoes the complement of descending order and the sign flip
    if (sign_ && (t & sign_)) t |= ~mask_;
    return (__int128)t;
  }

 private:
  uint64_t field_of(uint64_t word) const { return bits_ == 0 ? 0 : (word >> position_) & field_mask_; }
  unsigned __int128 lo_ = 0, mask_ = 0, flip_ = 0, sign_ = 0;
  uint64_t field_mask_ = 0, null_field_ = 0, shift_ = 0;
  int bits_ = 0, position_ = 0, width_ = 0;
  bool any_ = false, nulls_ = false;
};

// Stable merge of sorted runs, cut into parts that merge independently (so
// several threads can each merge one). Run r holds its key columns keys[r]
// (one array per sort column, the same types and options in every run) and
// its order orders[r]: the row numbers of those arrays sorted as
// lexsort_to_indices sorts them (ties in increasing row order). The merged
// order is that of one stable sort of the runs' rows laid end to end in run
// order: rows that tie come in run order, then in their run's order.
class RunMerge {
 public:
  RunMerge(std::vector<std::vector<SortColumn>> keys, std::vector<const uint32_t*> orders,
           std::vector<size_t> lengths);

  size_t runs() const { return lengths_.size(); }
  // Measures run r's key columns (their order images' ranges); every run
  // must be measured, once, before plan. Runs may be measured at once from
  // several threads.
  void measure(size_t r);
  // Decides the merge prefixes from every run's ranges: when all key
  // columns together fit 64 bits (each rebased to the smallest value of
  // all runs, NULLs one slot below or above, as lexsort_to_indices packs
  // them), a prefix is the whole key and equal prefixes are ties; otherwise
  // it is the leading key folded to 64 bits. Without plan, the fold.
  void plan();
  // Computes run r's merge prefixes (each row's key packed or folded as
  // plan chose, in an order that never contradicts the keys'); every run
  // must be prepared, once, before cuts or merge. Runs may be prepared at
  // once from several threads.
  void prepare(size_t r);
  // parts + 1 cut vectors: part p merges positions [cuts[p][r], cuts[p + 1][r])
  // of every run r's order. Cuts are chosen from a sample of every run, so
  // parts are about equal in size.
  std::vector<std::vector<size_t>> cuts(size_t parts) const;
  // Writes payloads[r][p] for every merged row (position p of run r's
  // order) of the part, in order.
  void merge(const std::vector<size_t>& from, const std::vector<size_t>& to,
             const std::vector<const uint64_t*>& payloads, uint64_t* out) const;
  // Gives back run r's prefixes and its hold on the run's key columns, once
  // every part is merged (the run can no longer take part in a merge). Runs
  // may be released at once from several threads, so the memory goes back
  // on those threads.
  void release(size_t r);

 private:
  // Whether position p of run a's order sorts before position q of run b's.
  bool before(size_t a, size_t p, size_t b, size_t q) const;

  std::vector<std::vector<SortColumn>> keys_;
  std::vector<const uint32_t*> orders_;
  std::vector<size_t> lengths_;
  // prefixes_[r][p]: the merge prefix of run r's row at position p of its
  // order. Unequal prefixes decide; equal ones fall back to the keys, or
  // are ties when the prefixes are complete.
  std::vector<std::vector<uint64_t>> prefixes_;
  // Per run, per key column: the images' range (measure).
  std::vector<std::vector<KeyRange>> ranges_;
  // Per key column (plan): the packed field.
  std::vector<KeyField> fields_;
  bool complete_ = false;
};

}  // namespace quorlix::arrow::compute
