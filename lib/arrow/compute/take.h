// take: rows of an array picked by an index array, in index order.
//
// Indices are UInt32 or UInt64 (any offset); a NULL index gives a NULL row.
// Every non-NULL index must be below the values' length, else the call fails
// ("Invalid argument error: take index ... out of bounds ...") before anything
// is built. Works for every flat type (Null, Boolean, integers, floats,
// decimals, dates and times, FixedSizeBinary, Utf8/Binary and their Large
// forms); the result is a fresh array with offset 0. Utf8/Binary results over
// 2^31-1 bytes are refused with a "resource-limit: " error.
#pragma once

#include "arrow/array.h"

namespace quorlix::arrow::compute {

Result<ArrayRef> take(const ArrayData& values, const ArrayData& indices);
inline Result<ArrayRef> take(const ArrayRef& values, const ArrayRef& indices) {
  return take(*values, *indices);
}

// take of every column of a batch with the same indices (schema kept).
Result<BatchRef> take_batch(const RecordBatch& batch, const ArrayData& indices);

// take_batch over raw non-NULL row numbers (callers that picked the rows
// themselves), the result under `schema` (the batch's own when null).
Result<BatchRef> take_batch_u32(const RecordBatch& batch, const uint32_t* rows, int64_t n,
                                SchemaRef schema = nullptr);

// The same kernel over raw non-NULL row numbers (callers that computed a
// permutation themselves).
Result<ArrayRef> take_u16(const ArrayData& values, const uint16_t* indices, int64_t n);
Result<ArrayRef> take_u32(const ArrayData& values, const uint32_t* indices, int64_t n);
Result<ArrayRef> take_u64(const ArrayData& values, const uint64_t* indices, int64_t n);

// take_u32 that keeps the rows' dictionary entry numbers, for callers that
// number or group the texts by entry after gathering them: a text carrying
// them (DictionaryCodes) gets those of the rows taken, and a column of
// entry numbers (Dictionary with uint16 indices) stays one, over the same
// dictionary. The DictionaryCodes are outside the array's memory size:
// entries_bytes tells the caller what to charge.
Result<ArrayRef> take_u32_with_entries(const ArrayData& values, const uint32_t* indices, int64_t n);
// The bytes of the entry numbers `taken` carries (2 a row; 0 without).
uint64_t entries_bytes(const ArrayData& taken);

}  // namespace quorlix::arrow::compute
