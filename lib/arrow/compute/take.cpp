/*
 * Picks rows by checking the indices against the length of the values and then feeding row numbers
 * to the gather kernel, which copies without checks. Index arrays are sorted by type and by
 * whether they hold NULLs, while raw index pointers go straight to the dense path. The batch forms
 * repeat the take for each column, and one variant also carries dictionary entry numbers along
 * with the rows.
 */
#include "arrow/compute/take.h"

#include <algorithm>

#include "arrow/compute/gather.h"

namespace quorlix::arrow::compute {

namespace {

std::string out_of_bounds(uint64_t index, int64_t length) {
  return "Invalid argument error: take index " + std::to_string(index) +
         " out of bounds for array of length " + std::to_string(length);
}

template <class I>
Result<ArrayRef> take_dense(const ArrayData& values, const I* idx, int64_t n) {
  // One branch-free pass for the bound, then the copy without checks.
  I max = 0;
  for (int64_t i = 0; i < n; ++i) max = std::max(max, idx[i]);
  // The error names the largest index, not the first bad one: 2, 9, 4 against length 5 reports 9.
  // The test of n lets an empty pick from an empty array through, where max would still be 0.
  if (n > 0 && uint64_t(max) >= uint64_t(values.length)) return Err(out_of_bounds(max, values.length));
  return gather<false>(values, n, [&](auto&& f) {
    for (int64_t i = 0; i < n; ++i) f(int64_t(idx[i]));
  });
}

template <class I>
Result<ArrayRef> take_nullable(const ArrayData& values, const I* idx, const uint8_t* valid,
                               int64_t valid_offset, int64_t n) {
  // The value under a NULL index may be anything, so its validity is tested first. Unlike the
  // dense path, this reports the first bad index.
  for (int64_t i = 0; i < n; ++i) {
    if (get_bit(valid, valid_offset + i) && uint64_t(idx[i]) >= uint64_t(values.length))
      return Err(out_of_bounds(idx[i], values.length));
  }
  // A row number of -1 asks gather<true> for a NULL row: indices 3, NULL, 0 are passed as 3, -1,
  // 0.
  return gather<true>(values, n, [&](auto&& f) {
    for (int64_t i = 0; i < n; ++i) f(get_bit(valid, valid_offset + i) ? int64_t(idx[i]) : -1);
  });
}

template <class I>
Result<ArrayRef> take_typed(const ArrayData& values, const ArrayData& indices) {
  const I* idx = indices.values<I>();
  // idx is read from position 0, but the bitmap is not shifted, so the array's offset goes along
  // for it.
  if (indices.null_count > 0)
    return take_nullable(values, idx, indices.validity(), indices.offset, indices.length);
  return take_dense(values, idx, indices.length);
}

}  // namespace

Result<ArrayRef> take_u16(const ArrayData& values, const uint16_t* indices, int64_t n) {
  return take_dense(values, indices, n);
}

Result<ArrayRef> take_u32(const ArrayData& values, const uint32_t* indices, int64_t n) {
  return take_dense(values, indices, n);
}

Result<ArrayRef> take_u64(const ArrayData& values, const uint64_t* indices, int64_t n) {
  return take_dense(values, indices, n);
}

Result<ArrayRef> take_u32_with_entries(const ArrayData& values, const uint32_t* indices, int64_t n) {
  if (values.id() == TypeId::Dictionary) {
    if (!values.type->index_type || values.type->index_type->id != TypeId::UInt16 || !values.dictionary) {
      return Err("Invalid argument error: take of entry numbers needs uint16 indices and a dictionary");
    }
    // The entry numbers as a plain column, taken, and put back over the
    // same dictionary.
    auto numbers = make_record<ArrayData>(values);
    numbers->type = uint16();
    numbers->dictionary = nullptr;
    QX_ASSIGN_OR_RETURN(ArrayRef taken, take_dense(*numbers, indices, n));
    // The taken record already has the length and NULLs of the new rows, so only the type and
    // dictionary come from the input.
    auto out = make_record<ArrayData>(*taken);
    out->type = values.type;
    out->dictionary = values.dictionary;
    return ArrayRef(std::move(out));
  }
  QX_ASSIGN_OR_RETURN(ArrayRef taken, take_dense(values, indices, n));
  const uint16_t* codes = entry_numbers(values);
  // Values without entry numbers give the same result as take_u32.
  if (codes == nullptr) return taken;
  // take_dense checked every index against the values' length.
  auto picked = Buffer::allocate_for_overwrite(std::max<size_t>(size_t(n) * 2, 1));
  uint16_t* p = reinterpret_cast<uint16_t*>(picked->mutable_data());
  // Codes follow their rows: codes 7, 7, 2 taken at 2, 0 become 2, 7. The entries stay shared, so
  // a number still means the same entry.
  for (int64_t i = 0; i < n; ++i) p[i] = codes[indices[i]];
  auto dc = std::make_shared<DictionaryCodes>();
  dc->entries = values.codes->entries;
  dc->codes = std::move(picked);
  auto out = make_record<ArrayData>(*taken);
  out->codes = std::move(dc);
  return ArrayRef(std::move(out));
}

uint64_t entries_bytes(const ArrayData& taken) {
  return entry_numbers(taken) ? uint64_t(taken.length) * 2 : 0;
}

Result<ArrayRef> take(const ArrayData& values, const ArrayData& indices) {
  switch (indices.type->id) {
    case TypeId::UInt32: return take_typed<uint32_t>(values, indices);
    case TypeId::UInt64: return take_typed<uint64_t>(values, indices);
    // Indices of type Null are all NULL, so the result is all NULL whatever the values hold.
    case TypeId::Null: return new_null_array(values.type, indices.length);
    default:
      return Err("Invalid argument error: take indices must be UInt32 or UInt64, got " +
                 indices.type->to_string());
  }
}

Result<BatchRef> take_batch(const RecordBatch& batch, const ArrayData& indices) {
  // Checked here as well as in take because a batch without columns never calls take. It also
  // refuses Null-typed indices, which take alone would accept.
  if (indices.id() != TypeId::UInt32 && indices.id() != TypeId::UInt64)
    return Err("Invalid argument error: take indices must be UInt32 or UInt64, got " +
               indices.type->to_string());
  std::vector<ArrayRef> columns;
  columns.reserve(batch.num_columns());
  for (const auto& c : batch.columns) {
    QX_ASSIGN_OR_RETURN(ArrayRef t, take(*c, indices));
    columns.push_back(std::move(t));
  }
  if (batch.num_columns() == 0) {
    // Row count only: still check the indices against it.
    for (int64_t i = 0; i < indices.length; ++i) {
      if (!indices.is_valid(i)) continue;
      const uint64_t v = indices.id() == TypeId::UInt32 ? indices.values<uint32_t>()[i]
                                                        : indices.values<uint64_t>()[i];
      if (v >= uint64_t(batch.num_rows)) return Err(out_of_bounds(v, batch.num_rows));
    }
  }
  // Each taken column has one row per index, so indices.length is the row count for all of them,
  // and it is the only record of it when there are no columns.
  return RecordBatch::make_unchecked(batch.schema, std::move(columns), indices.length);
}

Result<BatchRef> take_batch_u32(const RecordBatch& batch, const uint32_t* rows, int64_t n, SchemaRef schema) {
  std::vector<ArrayRef> columns;
  columns.reserve(batch.num_columns());
  for (const auto& c : batch.columns) {
    QX_ASSIGN_OR_RETURN(ArrayRef t, take_u32(*c, rows, n));
    columns.push_back(std::move(t));
  }
  // n is passed on its own, so the row count does not depend on there being a column.
  return RecordBatch::make(schema ? std::move(schema) : batch.schema, std::move(columns), n);
}

}  // namespace quorlix::arrow::compute
