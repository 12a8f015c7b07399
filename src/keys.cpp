/*
 * Turns the key columns of a batch into one byte string per row, so that rows can be hashed and
 * compared as bytes. The builder reserves memory from an estimate, picks an encoding from the
 * column types, and records separately which rows are free of NULLs; row() then dispatches on that
 * encoding to return a view. Two encodings borrow the input column, while the others write new
 * buffers. Equality keys take the same path and then also mark rows with a NaN as invalid. The
 * bytes alone do not tell whether a row may match: callers need the validity bitmap too.
 */
#include "keys.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "expr/text.h"

namespace quorlix::keys {

namespace {

using arrow::ArrayData;
using arrow::ArrayRef;
using arrow::TypeId;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

bool is_numeric128(const ArrayData& a) { return a.id() == TypeId::Decimal128; }

// Upper estimate charged to the budget: a base, twice the size of each column, and a fixed amount
// per row that grows with the column count. Each step is checked, because a wrapped sum would
// reserve far too little.
Result<uint64_t> estimate(const std::vector<expr::Value>& columns, uint64_t rows) {
  uint64_t total = kReserveBaseBytes;
  for (const auto& c : columns) {
    const uint64_t size = arrow::memory_size(*c.array);
    // The doubling saturates, so a huge column cannot wrap round to a small charge.
    const uint64_t twice = size > kMax / 2 ? kMax : 2 * size;
    if (__builtin_add_overflow(total, twice, &total)) return Err("key buffer size overflow");
  }
  uint64_t per_row = 0, row_bytes = 0;
  if (__builtin_mul_overflow(uint64_t(columns.size()), kReservePerColumnRowBytes, &per_row) ||
      __builtin_add_overflow(per_row, kReservePerRowBytes, &per_row) ||
      __builtin_mul_overflow(rows, per_row, &row_bytes)) {
    return Err("key offsets overflow");
  }
  if (__builtin_add_overflow(total, row_bytes, &total)) return Err("key buffer size overflow");
  return total;
}

// Validity of rows where every column is non-NULL (Null-typed columns count
// as NULL everywhere); null when no row holds a NULL.
arrow::BufferRef union_validity(const std::vector<expr::Value>& columns) {
  arrow::BufferRef out;
  for (const auto& c : columns) {
    arrow::BufferRef v = expr::validity_bitmap(*c.array);
    if (!v) continue;
    if (!out) {
      // The first bitmap is shared rather than copied. A second one goes into a fresh buffer, so
      // the bitmaps of the input columns are never written.
      out = v;
      continue;
    }
    const size_t n = size_t(arrow::bytes_for_bits(c.array->length));
    auto merged = arrow::Buffer::allocate(n);
    // A row stays valid when its bit is set in both: 1101 and 1011 give 1001.
    for (size_t k = 0; k < n; ++k) merged->mutable_data()[k] = out->data()[k] & v->data()[k];
    out = merged;
  }
  return out;
}

// A REAL column holding -0.0 becomes a copy in which every value equal to 0.0
// is +0.0, so that -0.0 and 0.0 give one key; NaN and NULL slots stay.
ArrayRef fold_negative_zero(const ArrayRef& column) {
  if (column->id() != TypeId::Float64) return column;
  const double* v = column->values<double>();
  const int64_t n = column->length;
  bool found = false;
  // The sign bit alone would also pick negative numbers and some NaNs, and the comparison alone
  // would pick +0.0. The scan stops at the first hit, and a column without one is returned as it
  // is, with no copy.
  for (int64_t i = 0; i < n && !found; ++i) found = std::signbit(v[i]) && v[i] == 0.0;
  if (!found) return column;
  auto values = arrow::Buffer::allocate(size_t(n) * 8);
  auto* out = reinterpret_cast<double*>(values->mutable_data());
  // NaN compares unequal to 0.0, so it falls through and keeps its bits.
  for (int64_t i = 0; i < n; ++i) out[i] = v[i] == 0.0 ? 0.0 : v[i];
  return arrow::make_array(column->type, n, {expr::validity_bitmap(*column), values});
}

// The general encoding: the order-preserving row format over every column.
// Failures of the row converter are returned as their display text.
Result<arrow::compute::Rows> encode_arrow_rows(const std::vector<expr::Value>& columns) {
  std::vector<ArrayRef> arrays;
  std::vector<arrow::compute::SortField> fields;
  arrays.reserve(columns.size());
  fields.reserve(columns.size());
  for (const auto& c : columns) {
    arrays.push_back(fold_negative_zero(c.array));
    // Ascending with NULLs first: the defaults of every key comparison.
    fields.push_back(arrow::compute::SortField{c.array->type, false, true});
  }
  QX_ASSIGN_OR_RETURN(auto converter, arrow::compute::RowConverter::make(std::move(fields)));
  return converter.convert(arrays);
}

}  // namespace

// Exposes the amount that with_text_encoding reserves for the same columns and rows.
Result<uint64_t> reserved_bytes(const std::vector<expr::Value>& columns, uint64_t rows) {
  return estimate(columns, rows);
}

// Tries the narrow encodings first: two 128-bit columns become pairs, one is read in place, and
// text columns get a length-prefixed form if the caller allows it. Other column sets go through
// the row converter. With no columns no branch runs and row() has nothing to return.
Result<Keys> Keys::with_text_encoding(const std::vector<expr::Value>& columns, uint64_t rows,
                                      const memory::Budget& budget, bool text_encoding) {
  QX_ASSIGN_OR_RETURN(const uint64_t bytes, estimate(columns, rows));
  // Reserved before the key buffers are allocated, so a refusal by the budget comes first. The
  // reservation moves into the keys at the end.
  QX_ASSIGN_OR_RETURN(memory::Reservation reservation, budget.reserve(bytes));
  for (const auto& c : columns) {
    // The loops below read `rows` entries from each column without further checks, so a shorter
    // column would be read past its end.
    if (uint64_t(c.array->length) != rows) {
      throw std::logic_error("internal: key column length differs from the batch rows");
    }
  }

  Keys keys;
  keys.rows_ = rows;
  const size_t n = columns.size();

  if (n == 2 && is_numeric128(*columns[0].array) && is_numeric128(*columns[1].array)) {
    uint64_t size = 0;
    if (__builtin_mul_overflow(rows, kPairRowBytes, &size)) return Err("pair key size overflow");
    const ArrayData& a = *columns[0].array;
    const ArrayData& b = *columns[1].array;
    // Pair layout: bytes 0 and 1 flag the first and second value as present, 2 to 17 hold the
    // first, 18 to 33 the second. The zero fill matters for NULLs: (5, NULL) has flags 1 and 0 and
    // leaves bytes 18 to 33 zero, so whatever lies in the NULL slot cannot make two equal keys
    // differ.
    keys.pairs_.assign(size_t(size), 0);
    uint8_t* out = keys.pairs_.data();
    // The raw buffer knows nothing of slicing, so the column's offset is applied by hand.
    const uint8_t* av = a.buffers[1]->data() + 16 * a.offset;
    const uint8_t* bv = b.buffers[1]->data() + 16 * b.offset;
    if (a.null_count == 0 && b.null_count == 0) {
      for (uint64_t i = 0; i < rows; ++i, out += kPairRowBytes) {
        out[0] = 1;
        out[1] = 1;
        std::memcpy(out + 2, av + 16 * i, 16);
        std::memcpy(out + 18, bv + 16 * i, 16);
      }
    } else {
      for (uint64_t i = 0; i < rows; ++i, out += kPairRowBytes) {
        if (a.is_valid(int64_t(i))) {
          out[0] = 1;
          std::memcpy(out + 2, av + 16 * i, 16);
        }
        if (b.is_valid(int64_t(i))) {
          out[1] = 1;
          std::memcpy(out + 18, bv + 16 * i, 16);
        }
      }
    }
    keys.encoding_ = Encoding::Pairs;
    keys.validity_ = union_validity(columns);
  } else if (n == 1 && is_numeric128(*columns[0].array)) {
    keys.encoding_ = Encoding::InPlace;
    keys.column_ = columns[0].array;
    keys.validity_ = expr::validity_bitmap(*keys.column_);
  } else if (text_encoding && n >= 1 &&
             [&] {
               for (const auto& c : columns)
                 if (c.array->id() != TypeId::Utf8) return false;
               return true;
             }()) {
    if (n == 1) {
      keys.encoding_ = Encoding::DirectText;
      keys.column_ = columns[0].array;
      keys.validity_ = expr::validity_bitmap(*keys.column_);
    } else {
      uint64_t cells = 0, data_size = 0;
      // Below 2^62 cells the four length bytes per cell still fit in 64 bits: 4 x (2^62 - 1) is
      // 2^64 - 4.
      if (__builtin_mul_overflow(rows, uint64_t(n), &cells) || cells >= (uint64_t{1} << 62)) {
        return Err("text key size overflow");
      }
      data_size = 4 * cells;
      for (const auto& c : columns) {
        const int32_t* o = c.array->offsets32();
        // The distance between the first and last offset covers just the slice's text, including
        // bytes that lie under NULL slots, so the sum is an upper bound on what gets written.
        const uint64_t text_bytes = uint64_t(int64_t(o[c.array->length]) - int64_t(o[0]));
        if (__builtin_add_overflow(data_size, text_bytes, &data_size)) {
          return Err("text key size overflow");
        }
      }
      uint64_t offsets_count = 0;
      if (__builtin_add_overflow(rows, uint64_t{1}, &offsets_count)) {
        return Err("text key offsets overflow");
      }
      TextRows& tr = keys.text_rows_;
      // Every byte up to the final offset is written below, so neither
      // buffer needs a zero fill.
      auto data_buffer = arrow::Buffer::allocate_for_overwrite(size_t(data_size));
      auto offsets_buffer = arrow::Buffer::allocate_for_overwrite(size_t(offsets_count) * 8);
      tr.data = data_buffer;
      tr.offsets = offsets_buffer;
      // The offsets pointer is indexed by row directly, while the validity buffer is raw and still
      // needs the column's offset added.
      struct Source {
        const int32_t* offsets;
        const uint8_t* data;
        const uint8_t* validity;  // null when the column has no NULLs
        int64_t validity_offset;
      };
      std::vector<Source> sources;
      for (const auto& c : columns) {
        const ArrayData& a = *c.array;
        const bool nulls = a.null_count != 0 && a.buffers[0];
        sources.push_back({a.offsets32(), a.value_data(), nulls ? a.buffers[0]->data() : nullptr,
                           a.offset});
      }
      uint8_t* out = data_buffer->mutable_data();
      uint64_t* row_offsets = reinterpret_cast<uint64_t*>(offsets_buffer->mutable_data());
      uint64_t at = 0;
      // Flag-like keys (every value one byte, no NULLs) have rows of one
      // fixed size: written with a constant stride, no per-row lengths read.
      bool single_bytes = n <= 8;
      for (const Source& src : sources) {
        if (!single_bytes) break;
        if (src.validity) {
          single_bytes = false;
          break;
        }
        int32_t previous = src.offsets[0];
        for (uint64_t i = 1; i <= rows; ++i) {
          single_bytes &= src.offsets[i] - previous == 1;
          previous = src.offsets[i];
        }
      }
      if (single_bytes) {
        // Four length bytes plus one text byte per column: three columns give 15 bytes per row, so
        // row 2 starts at 30. The total, rows x stride, equals the size bound exactly.
        const uint64_t stride = 5 * uint64_t(n);
        const int32_t one = 1;
        if (n == 2) {
          // Locals, so the byte stores cannot be taken to alias the sources.
          const uint8_t* a = sources[0].data + sources[0].offsets[0];
          const uint8_t* b = sources[1].data + sources[1].offsets[0];
          for (uint64_t i = 0; i < rows; ++i) {
            uint8_t* row = out + 10 * i;
            std::memcpy(row, &one, 4);
            // Indexing by row works because each value is one byte long, so value i lies i bytes
            // after the first.
            row[4] = a[i];
            std::memcpy(row + 5, &one, 4);
            row[9] = b[i];
            row_offsets[i] = 10 * i;
          }
        }
        // Starts at the end when the two-column loop has already written the rows; the general
        // loop below is skipped in the same way.
        for (uint64_t i = n == 2 ? rows : 0; i < rows; ++i) {
          uint8_t* row = out + i * stride;
          for (size_t j = 0; j < n; ++j) {
            std::memcpy(row + 5 * j, &one, 4);
            row[5 * j + 4] = sources[j].data[sources[j].offsets[i]];
          }
          row_offsets[i] = i * stride;
        }
        at = rows * stride;
      }
      for (uint64_t i = single_bytes ? rows : 0; i < rows; ++i) {
        row_offsets[i] = at;
        for (const Source& src : sources) {
          // A NULL is written as length -1 with no text, which keeps it apart from an empty string
          // of length 0. The lengths also keep ("a", "bc") apart from ("ab", "c"). The row ("ab",
          // NULL) takes 4 + 2 + 4 = 10 bytes.
          int32_t len = -1;
          if (!src.validity || arrow::get_bit(src.validity, src.validity_offset + int64_t(i))) {
            len = src.offsets[i + 1] - src.offsets[i];
          }
          std::memcpy(out + at, &len, 4);
          at += 4;
          // One-byte values skip the variable-length copy.
          if (len == 1) {
            out[at++] = src.data[src.offsets[i]];
          } else if (len > 0) {
            std::memcpy(out + at, src.data + src.offsets[i], size_t(len));
            at += uint64_t(len);
          }
        }
      }
      // The extra entry closes the last row, since a row's length is the difference of two
      // neighbouring offsets.
      row_offsets[rows] = at;
      // NULL slots may have counted bytes in the size bound; clear the unused tail.
      if (at < data_size) std::memset(out + at, 0, size_t(data_size - at));
      keys.encoding_ = Encoding::CompositeText;
      keys.validity_ = union_validity(columns);
    }
  } else if (n > 0) {
    // Reached by mixed or other types, and by text columns when text encoding is off.
    keys.validity_ = union_validity(columns);
    QX_ASSIGN_OR_RETURN(keys.arrow_rows_, encode_arrow_rows(columns));
    keys.encoding_ = Encoding::ArrowRows;
  }
  keys.reservation_ = std::move(reservation);
  return keys;
}

namespace {

// `validity` (null: every row valid) with the bit of every row whose REAL
// key value is NaN cleared; unchanged when no key value is NaN.
arrow::BufferRef without_nan_rows(arrow::BufferRef validity, const std::vector<expr::Value>& columns,
                                  uint64_t rows) {
  std::shared_ptr<arrow::Buffer> cleared;
  for (const auto& c : columns) {
    if (c.array->id() != TypeId::Float64) continue;
    const double* v = c.array->values<double>();
    for (uint64_t i = 0; i < rows; ++i) {
      if (!std::isnan(v[i])) continue;
      // The copy is made at the first NaN and reused for later rows and columns. The incoming
      // bitmap may be shared with a column, so it must not be changed in place.
      if (!cleared) {
        const size_t n = size_t(arrow::bytes_for_bits(int64_t(rows)));
        cleared = arrow::Buffer::allocate(n);
        if (validity) {
          std::memcpy(cleared->mutable_data(), validity->data(), std::min(n, size_t(validity->size())));
        } else {
          std::memset(cleared->mutable_data(), 0xFF, n);
        }
      }
      arrow::clear_bit(cleared->mutable_data(), int64_t(i));
    }
  }
  return cleared ? arrow::BufferRef(std::move(cleared)) : validity;
}

}  // namespace

// NaN rows lose only their validity bit; their encoded bytes stay, and row() still returns them. A
// caller that skips the validity check would match NaN with NaN.
Result<Keys> Keys::for_equality(const std::vector<expr::Value>& columns, uint64_t rows,
                                const memory::Budget& budget, bool text_encoding) {
  QX_ASSIGN_OR_RETURN(Keys keys, with_text_encoding(columns, rows, budget, text_encoding));
  keys.validity_ = without_nan_rows(std::move(keys.validity_), columns, rows);
  return keys;
}

Result<arrow::ArrayRef> Keys::as_large_binary() const {
  if (encoding_ == Encoding::CompositeText) {
    // Offsets never decrease, so checking the last one covers them all.
    const uint64_t total = reinterpret_cast<const uint64_t*>(text_rows_.offsets->data())[rows_];
    if (total > uint64_t(INT64_MAX)) return Err("text key offset overflow");
    // The unsigned offsets are below 2^63, so the same bytes read as signed
    // 64-bit offsets: the column shares the keys' buffers.
    return arrow::make_array(arrow::large_binary(), int64_t(rows_), {nullptr, text_rows_.offsets, text_rows_.data});
  }
  if (encoding_ == Encoding::ArrowRows) {
    const std::vector<uint64_t>& offsets = arrow_rows_.offsets();
    if (offsets.size() != rows_ + 1) return Err("internal: key rows and offsets differ");
    if (offsets.back() > uint64_t(INT64_MAX)) return Err("text key offset overflow");
    // These offsets sit in a vector owned by the keys, so they are copied to let the column
    // outlive it. The column carries no validity: NULL cells are already part of the encoded
    // bytes.
    arrow::BufferRef copied = arrow::Buffer::copy_of(offsets.data(), offsets.size() * sizeof(uint64_t));
    arrow::BufferRef data = arrow_rows_.data() ? arrow_rows_.data() : arrow::Buffer::allocate(0);
    return arrow::make_array(arrow::large_binary(), int64_t(rows_), {nullptr, std::move(copied), std::move(data)});
  }
  return Err("internal: expected composite key rows");
}

Keys Keys::prepared(ArrayRef column, memory::Reservation reservation) {
  if (column->id() != TypeId::LargeBinary) {
    throw std::logic_error("internal: prepared keys need a LargeBinary column");
  }
  Keys keys;
  // Row count and validity are read before the column is moved from.
  keys.rows_ = uint64_t(column->length);
  keys.validity_ = expr::validity_bitmap(*column);
  keys.column_ = std::move(column);
  keys.encoding_ = Encoding::Prepared;
  keys.reservation_ = std::move(reservation);
  return keys;
}

// Gives a base pointer and offsets, with row i spanning offsets[i] to offsets[i + 1]. Other
// encodings return an empty result, and their rows must be read through row().
Keys::Contiguous Keys::contiguous() const {
  if (encoding_ == Encoding::CompositeText) {
    return {text_rows_.data->data(), reinterpret_cast<const uint64_t*>(text_rows_.offsets->data())};
  }
  if (encoding_ == Encoding::Prepared) {
    // LargeBinary offsets are non-negative 64-bit integers; reading them as
    // unsigned keeps their values.
    return {column_->value_data(),
            reinterpret_cast<const uint64_t*>(column_->buffers[1]->data()) + column_->offset};
  }
  return {};
}

// The view borrows from the keys or their column and must not outlive them. NULL handling differs
// by encoding: in-place numbers give an empty view, whereas pairs and composite text return a full
// row with the NULL encoded inside.
std::string_view Keys::row(uint64_t i) const {
  if (i >= rows_) throw std::logic_error("internal: key row index out of range");
  switch (encoding_) {
    case Encoding::InPlace:
      if (!valid(i)) return {};
      return bytes(column_->buffers[1]->data() + 16 * (uint64_t(column_->offset) + i), 16);
    case Encoding::Pairs:
      return bytes(pairs_.data() + kPairRowBytes * i, kPairRowBytes);
    case Encoding::DirectText:
      // A one-byte marker, so that a NULL does not read as the empty string.
      if (!valid(i)) return {&kNullTextKey, 1};
      return column_->binary_value(int64_t(i));
    case Encoding::Prepared:
      return column_->binary_value(int64_t(i));
    case Encoding::CompositeText: {
      const uint64_t* offsets = reinterpret_cast<const uint64_t*>(text_rows_.offsets->data());
      return bytes(text_rows_.data->data() + offsets[i], size_t(offsets[i + 1] - offsets[i]));
    }
    case Encoding::ArrowRows:
      return arrow_rows_.row(size_t(i));
    case Encoding::None:
      break;
  }
  return {};
}

}  // namespace quorlix::keys
