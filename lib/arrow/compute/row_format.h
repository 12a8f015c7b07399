// The row format: each row of several columns encoded as one byte string
// whose bytewise order (memcmp, a proper prefix being smaller - exactly
// std::string_view's operator<) is the lexicographic order of the rows under
// per-column options, identical to lexsort_to_indices with the same options.
// Equal keys give equal bytes, so rows also serve as hash and equality keys.
// Encoding only; rows are never decoded back.
//
// Per column, in column order (all integers big-endian):
//   Null type         : no bytes.
//   fixed width       : 1 sentinel byte, then the value's order-preserving
//                       image (see sort_key.h; FixedSizeBinary raw bytes),
//                       complemented when descending. Sentinel 0x01 for a
//                       value; a NULL is 0x00 (nulls first) or 0xFF (nulls
//                       last) followed by zero bytes.
//   Utf8/Binary/Large : 0x01 for the empty value, else 0x02 followed by the
//                       bytes in kRowBlockBytes blocks, the last zero-padded,
//                       each followed by 0xFF when another block follows or
//                       else the count of bytes used in it (1..kRowBlockBytes).
//                       The whole encoding is complemented when descending; a
//                       NULL is the single byte 0x00 / 0xFF as above.
// Every column encoding is prefix-free, so the concatenation compares column
// by column.
//
// Protocol: RowConverter::make(fields) once, then convert(columns) per batch
// (columns in field order, types equal to the fields', one length).
#pragma once

#include <string_view>
#include <vector>

#include "arrow/array.h"

namespace quorlix::arrow::compute {

// Bytes per block of a variable-width value: short values waste at most
// this much padding, long ones one continuation byte per block.
inline constexpr int64_t kRowBlockBytes = 16;

struct SortField {
  TypeRef type;
  bool descending = false;
  bool nulls_first = false;
};

class Rows {
 public:
  Rows() = default;
  size_t num_rows() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  std::string_view row(size_t i) const {
    return {reinterpret_cast<const char*>(data_->data()) + offsets_[i],
            size_t(offsets_[i + 1] - offsets_[i])};
  }
  // The rows back to back, row i being data()[offsets()[i] .. offsets()[i + 1]).
  const BufferRef& data() const { return data_; }
  const std::vector<uint64_t>& offsets() const { return offsets_; }
  // Bytes held: encoded data plus the row offsets.
  size_t memory_bytes() const {
    return (data_ ? data_->capacity() : 0) + offsets_.capacity() * sizeof(uint64_t);
  }

 private:
  friend class RowConverter;
  BufferRef data_;
  std::vector<uint64_t> offsets_;  // num_rows + 1
};

// The bytes convert() writes for row `row` of `columns` (of supported
// types, one length), worked out from the values' lengths without encoding.
uint64_t row_width(const std::vector<const ArrayData*>& columns, int64_t row);

class RowConverter {
 public:
  // Refuses types without an order-preserving encoding (nested, Float16,
  // Decimal256, intervals, dictionaries).
  static Result<RowConverter> make(std::vector<SortField> fields);
  const std::vector<SortField>& fields() const { return fields_; }
  Result<Rows> convert(const std::vector<ArrayRef>& columns) const;

 private:
  explicit RowConverter(std::vector<SortField> fields) : fields_(std::move(fields)) {}
  std::vector<SortField> fields_;
};

}  // namespace quorlix::arrow::compute
