// filter: the rows of arrays whose Boolean mask entry is true (a NULL mask
// entry counts as false), in their original order.
//
// Protocol: FilterPredicate::make(mask, optimize) once per mask, then
// apply(column) for each column of the batch. The plain form walks the mask's
// set bits (or runs of set bits when most rows pass) afresh per column; the
// optimised form precomputes the selection once - a list of row ranges when
// at least kRangeSelectivity of the rows pass, else a list of row numbers -
// and pays for it with up to 8 bytes per selected row, which is worth it
// when several columns share the mask. An all-true mask returns columns
// unchanged (shared buffers); an all-false one empty arrays.
#pragma once

#include <utility>
#include <vector>

#include "arrow/array.h"
#include "arrow/compute/bitmap_words.h"

namespace quorlix::arrow::compute {

// Above this fraction of selected rows the selection is copied as ranges
// (few, long memcpy runs) rather than row by row.
inline constexpr double kRangeSelectivity = 0.8;

class FilterPredicate {
 public:
  // Fails unless the mask is a Boolean (or Null) array.
  static Result<FilterPredicate> make(const ArrayData& mask, bool optimize = false);

  int64_t length() const { return bits_.length; }
  int64_t selected_count() const { return count_; }
  bool is_optimized() const { return optimized_; }
  // Fails when the column's length differs from the mask's.
  Result<ArrayRef> apply(const ArrayData& values) const;
  Result<ArrayRef> apply(const ArrayRef& values) const;

 private:
  enum class Strategy : uint8_t { All, None, Bits, Runs, Indices, Ranges };
  FilterPredicate() = default;

  BitWords bits_;
  int64_t count_ = 0;
  Strategy strategy_ = Strategy::None;
  bool optimized_ = false;
  std::vector<int64_t> indices_;                    // Strategy::Indices
  std::vector<std::pair<int64_t, int64_t>> ranges_;  // Strategy::Ranges, [start, end)
};

// One-shot filter of an array.
Result<ArrayRef> filter(const ArrayData& values, const ArrayData& mask);
inline Result<ArrayRef> filter(const ArrayRef& values, const ArrayRef& mask) {
  return filter(*values, *mask);
}
// Filter of every column of a batch (optimised when it has two or more
// columns); the row count is the mask's selected count.
Result<BatchRef> filter_batch(const RecordBatch& batch, const ArrayData& mask);

}  // namespace quorlix::arrow::compute
