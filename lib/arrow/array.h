// Arrays, builders and record batches.
//
// An Array is immutable and shared (ArrayRef). Its layout is the Arrow
// columnar layout: buffers[0] is the validity bitmap (may be null when there
// are no nulls), then per type:
//   fixed width (incl. Boolean bits, Decimal128 16-byte LE) : buffers[1] values
//   Utf8/Binary      : buffers[1] int32 offsets (length+1), buffers[2] data
//   LargeUtf8/Binary : buffers[1] int64 offsets (length+1), buffers[2] data
//   Null             : buffers = {nullptr}
//   nested           : children
// `offset` is a logical element offset into all buffers (zero-copy slices);
// null_count is always exact.
//
// "Array memory size" (memory_size below) is the one figure every memory
// reservation of the engine is computed from: the capacity of every buffer
// the array keeps alive, plus its children and dictionary, plus a fixed
// kArrayOverheadBytes per array node. A slice counts the whole buffers it
// shares, because it keeps them alive.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/buffer.h"
#include "arrow/type.h"
#include "common/result.h"

namespace quorlix::arrow {

using int128_t = __int128;

struct ArrayData;
using ArrayRef = std::shared_ptr<const ArrayData>;
using Array = ArrayData;

inline constexpr size_t kArrayOverheadBytes = 64;

struct ArrayData;

// The dictionary a Utf8 array was decoded from, kept beside its values so
// that text tests can run once per distinct entry instead of once per row:
// row i of the array (counting the array's `offset`, as the value buffers
// do) holds the bytes of entry codes[offset + i] of `entries` when it is
// valid; the code of a NULL row is 0 and means nothing. The value buffers
// stay the truth; this is a derived hint, so it is not part of the array
// memory size (it costs two bytes a row, bounded by kMaxDictionaryCodes
// entries). Only slice and relabel carry it; with_validity and every kernel
// that builds new buffers drop it.
inline constexpr size_t kMaxDictionaryCodes = 65536;
struct DictionaryCodes {
  std::shared_ptr<const ArrayData> entries;  // Utf8, no NULLs, offset 0
  std::shared_ptr<const Buffer> codes;       // uint16_t per row
};

struct ArrayData {
  TypeRef type;
  int64_t length = 0;
  int64_t offset = 0;
  int64_t null_count = 0;
  std::vector<BufferRef> buffers;
  std::vector<ArrayRef> children;
  ArrayRef dictionary;
  std::shared_ptr<const DictionaryCodes> codes;  // see DictionaryCodes; usually null

  TypeId id() const { return type->id; }
  const uint8_t* validity() const {
    return buffers.empty() || !buffers[0] ? nullptr : buffers[0]->data();
  }
  bool is_valid(int64_t i) const {
    if (type->id == TypeId::Null) return false;
    const uint8_t* v = validity();
    return v == nullptr || get_bit(v, offset + i);
  }
  bool is_null(int64_t i) const { return !is_valid(i); }

  // Values of a fixed-width primitive array, already shifted by `offset`.
  template <class T>
  const T* values() const { return buffers[1]->data_as<T>() + offset; }
  bool bool_value(int64_t i) const { return get_bit(buffers[1]->data(), offset + i); }
  int128_t decimal_value(int64_t i) const {
    int128_t v;
    std::memcpy(&v, buffers[1]->data() + 16 * (offset + i), 16);
    return v;
  }
  // Offsets of Utf8/Binary (int32) shifted by `offset` (length+1 entries).
  const int32_t* offsets32() const { return buffers[1]->data_as<int32_t>() + offset; }
  const int64_t* offsets64() const { return buffers[1]->data_as<int64_t>() + offset; }
  const uint8_t* value_data() const { return buffers[2] ? buffers[2]->data() : nullptr; }
  // Bytes of element i of a Utf8/Binary/LargeUtf8/LargeBinary array.
  std::string_view binary_value(int64_t i) const {
    if (type->is_large_binary_like()) {
      const int64_t* o = offsets64();
      return {reinterpret_cast<const char*>(value_data()) + o[i], size_t(o[i + 1] - o[i])};
    }
    const int32_t* o = offsets32();
    return {reinterpret_cast<const char*>(value_data()) + o[i], size_t(o[i + 1] - o[i])};
  }
  // A FixedSizeBinary element.
  std::string_view fixed_value(int64_t i) const {
    const int w = type->byte_width;
    return {reinterpret_cast<const char*>(buffers[1]->data()) + (offset + i) * w, size_t(w)};
  }
};

// The entry numbers (DictionaryCodes) of `a`'s first `rows` rows (all of
// them by default), from its first row on; nullptr when it carries none or
// not that many.
inline const uint16_t* entry_numbers(const ArrayData& a, int64_t rows = -1) {
  const DictionaryCodes* dc = a.codes.get();
  const size_t covered = size_t(a.offset + (rows < 0 ? a.length : rows));
  if (dc == nullptr || !dc->entries || !dc->codes || dc->codes->size() < covered * 2) return nullptr;
  return dc->codes->data_as<uint16_t>() + a.offset;
}

// Builds an array from parts; computes null_count from the validity bitmap.
ArrayRef make_array(TypeRef type, int64_t length, std::vector<BufferRef> buffers,
                    std::vector<ArrayRef> children = {}, int64_t offset = 0);
// Zero-copy slice; the caller checks offset + length <= array length.
ArrayRef slice(const ArrayRef& array, int64_t offset, int64_t length);
// An all-NULL array of any type (Null type: no buffers).
ArrayRef new_null_array(const TypeRef& type, int64_t length);
// The same array carrying a different validity bitmap (value buffers shared).
ArrayRef with_validity(const ArrayRef& array, BufferRef validity);
// The same buffers under another type of identical layout (for example a
// Decimal128 relabelled to another precision/scale); no copy.
ArrayRef relabel(const ArrayRef& array, TypeRef type);

// See the file comment.
size_t memory_size(const ArrayData& array);
inline size_t memory_size(const ArrayRef& array) { return memory_size(*array); }
// What the rows of the array itself hold: a buffer its range [offset,
// offset + length) spans whole counts its capacity, as in memory_size; of a
// buffer it spans only in part (a slice), the bytes of that part, rounded up
// to the 64-byte alignment. Plus the same overhead per array node. So an
// array that fills its buffers counts exactly memory_size, and charging many
// slices of one batch costs what they hold together instead of the whole
// buffers once per slice. Nested types count as memory_size.
size_t held_memory_size(const ArrayData& array);

// Full structural check (buffer sizes, offsets monotone and in range, UTF-8 of
// Utf8 data, null_count agreeing with the bitmap). Kernels' results are
// checked with it in tests; the IPC reader runs it on untrusted input.
Status validate(const ArrayData& array);

bool is_valid_utf8(const uint8_t* data, size_t size);
inline bool is_valid_utf8(std::string_view s) {
  return is_valid_utf8(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Value equality of two arrays (types, lengths, validity and valid values).
bool array_equals(const ArrayData& a, const ArrayData& b);
// Human-readable rendering for test failure output: "[1, null, 3]".
std::string array_to_string(const ArrayData& a);

// ---- Builders ---------------------------------------------------------------

// Validity bitmap under construction; stays unallocated while no NULL was seen.
class ValidityBuilder {
 public:
  void append(bool valid) {
    if (!valid && !has_nulls_) materialize();
    if (has_nulls_) {
      const size_t need = size_t(bytes_for_bits(length_ + 1));
      if (bits_.size() < need) bits_.resize(need);
      set_bit_to(bits_.data(), length_, valid);
    }
    null_count_ += !valid;
    ++length_;
  }
  void append_n(int64_t n, bool valid) { for (int64_t i = 0; i < n; ++i) append(valid); }
  int64_t length() const { return length_; }
  int64_t null_count() const { return null_count_; }
  BufferRef finish();  // null when there were no NULLs
  void reserve(int64_t n) { if (has_nulls_) bits_.reserve(size_t(bytes_for_bits(n))); }

 private:
  void materialize();
  BufferBuilder bits_;
  int64_t length_ = 0;
  int64_t null_count_ = 0;
  bool has_nulls_ = false;
};

// Fixed-width builder for Int8..UInt64, Float16..64, Date32/64, times,
// timestamps (T is the C type of one value).
template <class T>
class PrimitiveBuilder {
 public:
  explicit PrimitiveBuilder(TypeRef type) : type_(std::move(type)) {}
  void reserve(int64_t n) { values_.reserve(size_t(n) * sizeof(T)); validity_.reserve(n); }
  void append(T v) { values_.append_value(v); validity_.append(true); }
  void append_null() { values_.append_value(T{}); validity_.append(false); }
  void append_option(const std::optional<T>& v) { v ? append(*v) : append_null(); }
  int64_t length() const { return validity_.length(); }
  ArrayRef finish() {
    int64_t n = validity_.length();
    auto validity = validity_.finish();
    return make_array(type_, n, {validity, values_.finish()});
  }

 private:
  TypeRef type_;
  BufferBuilder values_;
  ValidityBuilder validity_;
};

class BooleanBuilder {
 public:
  void reserve(int64_t n) { bits_.reserve(size_t(bytes_for_bits(n))); validity_.reserve(n); }
  void append(bool v);
  void append_null() { append_bits(false); validity_.append(false); }
  void append_option(const std::optional<bool>& v) { v ? append(*v) : append_null(); }
  int64_t length() const { return validity_.length(); }
  ArrayRef finish();

 private:
  void append_bits(bool v);
  BufferBuilder bits_;
  ValidityBuilder validity_;
};

// Decimal128(precision, scale) values as int128 (16 bytes little endian).
class Decimal128Builder {
 public:
  Decimal128Builder(int32_t precision, int32_t scale) : type_(decimal128(precision, scale)) {}
  explicit Decimal128Builder(TypeRef type) : type_(std::move(type)) {}
  void reserve(int64_t n) { values_.reserve(size_t(n) * 16); validity_.reserve(n); }
  void append(int128_t v) { values_.append(&v, 16); validity_.append(true); }
  void append_null() { append_zero(); validity_.append(false); }
  int64_t length() const { return validity_.length(); }
  // Fails when a value does not fit the type's precision.
  Result<ArrayRef> finish();
  ArrayRef finish_unchecked();

 private:
  void append_zero() { int128_t z = 0; values_.append(&z, 16); }
  TypeRef type_;
  BufferBuilder values_;
  ValidityBuilder validity_;
};

// Utf8, Binary, LargeUtf8 and LargeBinary. Offsets that would pass the
// type's offset range are an error at finish (never a wrap); Utf8 data is
// validated at finish unless finish_unchecked is used for data known valid.
class BinaryBuilder {
 public:
  explicit BinaryBuilder(TypeRef type, size_t data_capacity = 1024);
  void reserve(int64_t n) { offsets_.reserve(size_t(n + 1) * (large_ ? 8 : 4)); validity_.reserve(n); }
  void reserve_data(size_t bytes) { data_.reserve(bytes); }
  void append(std::string_view v) {
    data_.append(v.data(), v.size());
    push_offset();
    validity_.append(true);
  }
  void append_null() { push_offset(); validity_.append(false); }
  void append_option(const std::optional<std::string_view>& v) { v ? append(*v) : append_null(); }
  int64_t length() const { return validity_.length(); }
  size_t data_size() const { return data_.size(); }
  Result<ArrayRef> finish();
  // Skips UTF-8 validation (offset overflow is still checked).
  Result<ArrayRef> finish_unchecked();

 private:
  void push_offset() {
    if (large_) {
      offsets_.append_value(int64_t(data_.size()));
    } else {
      if (data_.size() > size_t(INT32_MAX)) overflow_ = true;
      offsets_.append_value(int32_t(data_.size()));
    }
  }
  TypeRef type_;
  bool large_;
  bool overflow_ = false;
  BufferBuilder offsets_;
  BufferBuilder data_;
  ValidityBuilder validity_;
};

// ---- Record batches ---------------------------------------------------------

struct RecordBatch;
using BatchRef = std::shared_ptr<const RecordBatch>;

struct RecordBatch {
  SchemaRef schema;
  std::vector<ArrayRef> columns;
  int64_t num_rows = 0;

  // Checks column count, exact type equality per field, equal lengths and no
  // NULLs in non-nullable fields. With zero columns the row count must be
  // given explicitly (otherwise it is 0).
  static Result<BatchRef> make(SchemaRef schema, std::vector<ArrayRef> columns,
                               std::optional<int64_t> num_rows = std::nullopt);
  // No checks: for code that built the columns against the schema itself.
  static BatchRef make_unchecked(SchemaRef schema, std::vector<ArrayRef> columns, int64_t num_rows);
  static BatchRef empty(SchemaRef schema);

  size_t num_columns() const { return columns.size(); }
  const ArrayRef& column(size_t i) const { return columns[i]; }
  BatchRef slice(int64_t offset, int64_t length) const;
  Result<BatchRef> project(const std::vector<size_t>& indices) const;
};

size_t memory_size(const RecordBatch& batch);
size_t held_memory_size(const RecordBatch& batch);

}  // namespace quorlix::arrow
