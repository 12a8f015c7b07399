/*
 * Builds one result array from many sources by appending row ranges, repeated rows or NULLs to
 * growing validity, value and data buffers. The layout chosen in make steers each later append,
 * and an append writes at the current row count before raising it. No validity bitmap exists until
 * the first NULL arrives, when ones are filled in for all earlier rows. Passing the 32-bit offset
 * limit is only noted while appending and turns into an error at finish.
 */
#include "arrow/compute/gather.h"

#include "arrow/compute/bitmap_words.h"

#include <algorithm>

namespace quorlix::arrow::compute {

namespace {

// Sets bits [start, start+len) of a zeroed or partly filled bitmap.
void set_bits(uint8_t* bits, int64_t start, int64_t len) {
  // Single bits up to a byte boundary, then whole bytes, then the rest. For start 3 and len 20,
  // bits 3 to 7 are set one by one, one byte covers 8 to 15, and bits 16 to 22 follow singly.
  int64_t i = start;
  const int64_t end = start + len;
  while (i < end && (i & 7)) set_bit(bits, i++);
  if (i + 8 <= end) {
    const int64_t whole = (end - i) >> 3;
    std::memset(bits + (i >> 3), 0xFF, size_t(whole));
    i += whole * 8;
  }
  while (i < end) set_bit(bits, i++);
}

}  // namespace

Result<LayoutInfo> layout_of(const DataType& type) {
  switch (type.id) {
    case TypeId::Null: return LayoutInfo{Layout::Null, 0};
    case TypeId::Boolean: return LayoutInfo{Layout::Bit, 0};
    case TypeId::Utf8:
    case TypeId::Binary: return LayoutInfo{Layout::Offsets32, 0};
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: return LayoutInfo{Layout::Offsets64, 0};
    case TypeId::FixedSizeBinary: return LayoutInfo{Layout::Fixed, type.byte_width};
    default: break;
  }
  // Types without a case above count as fixed width when they report at least 8 bits, so 64 bits
  // gives width 8; a smaller width is refused.
  const int bits = type.bit_width();
  if (bits >= 8) return LayoutInfo{Layout::Fixed, bits / 8};
  return Err("Not yet implemented: kernel does not support type " + type.to_string());
}

std::string offset_overflow_error(const DataType& type) {
  return "resource-limit: " + type.to_string() +
         " array data exceeds 32-bit offsets (2147483647 bytes)";
}

Result<ArrayRef> empty_array(const TypeRef& type) {
  QX_ASSIGN_OR_RETURN(ArrayAppender a, ArrayAppender::make(type));
  return a.finish();
}

Result<ArrayAppender> ArrayAppender::make(TypeRef type, int64_t capacity_rows,
                                          int64_t capacity_bytes) {
  QX_ASSIGN_OR_RETURN(LayoutInfo layout, layout_of(*type));
  ArrayAppender a(std::move(type), layout);
  // A negative row hint counts as zero; the hints only reserve room and do not limit what may be
  // appended.
  const size_t rows = size_t(std::max<int64_t>(capacity_rows, 0));
  // The bitmap is sized for every announced row before any NULL shows up,
  // so a result with NULLs keeps an exactly sized bitmap.
  if (rows > 0) a.validity_.reserve(size_t(bytes_for_bits(int64_t(rows))));
  switch (layout.kind) {
    case Layout::Bit: a.values_.reserve((rows + 7) / 8); break;
    case Layout::Fixed: a.values_.reserve(rows * size_t(layout.width)); break;
    case Layout::Offsets32:
      a.values_.reserve((rows + 1) * 4);
      // n rows need n + 1 offsets. Writing the leading zero here lets each append add nothing but
      // end positions.
      a.values_.append_value(int32_t{0});
      break;
    case Layout::Offsets64:
      a.values_.reserve((rows + 1) * 8);
      a.values_.append_value(int64_t{0});
      break;
    case Layout::Null: break;
  }
  // The byte hint is capped just past the 32-bit limit, for 64-bit offsets as well, so a huge hint
  // cannot reserve more than that up front.
  if (capacity_bytes > 0 && (layout.kind == Layout::Offsets32 || layout.kind == Layout::Offsets64))
    a.data_.reserve(size_t(std::min<int64_t>(capacity_bytes, kMaxOffset32 + int64_t{1})));
  return a;
}

// Marks the rows appended so far as valid, so it must run before length_ is raised for the current
// append.
void ArrayAppender::materialize_validity() {
  has_validity_ = true;
  validity_.resize(size_t(bytes_for_bits(length_)));
  set_bits(validity_.data(), 0, length_);
}

// Without a bitmap all rows are valid already, so there is nothing to record. Like the other
// helpers it writes at length_, which the caller raises afterwards.
void ArrayAppender::mark_valid(int64_t len) {
  if (!has_validity_) return;
  validity_.resize(size_t(bytes_for_bits(length_ + len)));
  set_bits(validity_.data(), length_, len);
}

void ArrayAppender::append_validity(const ArrayData& src, int64_t start, int64_t len) {
  if (src.type->id == TypeId::Null) {
    if (!has_validity_) materialize_validity();
    validity_.resize(size_t(bytes_for_bits(length_ + len)));
    null_count_ += len;
    return;
  }
  // A null count of zero means the source bitmap is not consulted, even when one is present.
  const uint8_t* sv = src.null_count > 0 ? src.validity() : nullptr;
  if (!sv) {
    mark_valid(len);
    return;
  }
  // Counting first keeps a NULL-free range of an array that has NULLs elsewhere from forcing a
  // bitmap on the result. A range of 10 rows with 8 bits set adds 2 to null_count_.
  const int64_t valid = count_set_bits(sv, src.offset + start, len);
  if (valid == len) {
    mark_valid(len);
    return;
  }
  // This has to precede the resize below, since it sizes the bitmap to the old length_.
  if (!has_validity_) materialize_validity();
  validity_.resize(size_t(bytes_for_bits(length_ + len)));
  copy_bit_range(sv, src.offset + start, len, validity_.data(), length_);
  null_count_ += len - valid;
}

void ArrayAppender::append_range(const ArrayData& src, int64_t start, int64_t len) {
  if (len <= 0) return;
  if (layout_.kind == Layout::Null) {
    length_ += len;
    null_count_ += len;
    return;
  }
  // Validity goes first because it, like the value copies below, takes the still unraised length_
  // as its write position.
  append_validity(src, start, len);
  switch (layout_.kind) {
    case Layout::Bit:
      values_.resize(size_t(bytes_for_bits(length_ + len)));
      copy_bit_range(src.buffers[1]->data(), src.offset + start, len, values_.data(), length_);
      break;
    case Layout::Fixed: {
      const size_t w = size_t(layout_.width);
      values_.append(src.buffers[1]->data() + size_t(src.offset + start) * w, size_t(len) * w);
      break;
    }
    case Layout::Offsets32: {
      // Only start is added, where the fixed-width case also adds src.offset, so offsets32() must
      // already point at the array's first row.
      const int32_t* o = src.offsets32() + start;
      const int64_t bytes = int64_t(o[len]) - o[0];
      // The flag is never cleared, so once it is set later ranges copy no bytes either, however
      // small they are.
      if (int64_t(data_.size()) + bytes > kMaxOffset32) overflow_ = true;
      if (overflow_) {
        // The result is refused at finish; keep lengths consistent only.
        values_.resize(values_.size() + size_t(len) * 4);
        break;
      }
      // Rebases source offsets onto the bytes already held. With 10 bytes in data_ and source
      // offsets 4, 7, 9, shift is 6, the new ends are 13 and 15, and 5 bytes are appended. The
      // shift is negative when o[0] exceeds the bytes held.
      const int64_t shift = int64_t(data_.size()) - o[0];
      const size_t at = values_.size();
      values_.resize(at + size_t(len) * 4);
      int32_t* out = reinterpret_cast<int32_t*>(values_.data() + at);
      for (int64_t i = 0; i < len; ++i) out[i] = int32_t(o[i + 1] + shift);
      data_.append(src.value_data() + o[0], size_t(bytes));
      break;
    }
    case Layout::Offsets64: {
      const int64_t* o = src.offsets64() + start;
      const int64_t bytes = o[len] - o[0];
      const int64_t shift = int64_t(data_.size()) - o[0];
      const size_t at = values_.size();
      values_.resize(at + size_t(len) * 8);
      int64_t* out = reinterpret_cast<int64_t*>(values_.data() + at);
      for (int64_t i = 0; i < len; ++i) out[i] = o[i + 1] + shift;
      data_.append(src.value_data() + o[0], size_t(bytes));
      break;
    }
    case Layout::Null: break;
  }
  length_ += len;
}

void ArrayAppender::append_repeated(const ArrayData& src, int64_t row, int64_t times) {
  if (times <= 0) return;
  if (layout_.kind == Layout::Null || !src.is_valid(row)) {
    append_nulls(times);
    return;
  }
  switch (layout_.kind) {
    case Layout::Fixed: {
      mark_valid(times);
      const size_t w = size_t(layout_.width);
      const uint8_t* v = src.buffers[1]->data() + size_t(src.offset + row) * w;
      const size_t at = values_.size();
      values_.resize(at + size_t(times) * w);
      for (int64_t i = 0; i < times; ++i) std::memcpy(values_.data() + at + size_t(i) * w, v, w);
      length_ += times;
      break;
    }
    case Layout::Bit: {
      mark_valid(times);
      values_.resize(size_t(bytes_for_bits(length_ + times)));
      // Only a true value writes bits; a false one relies on the bytes added by resize being zero.
      if (src.bool_value(row)) set_bits(values_.data(), length_, times);
      length_ += times;
      break;
    }
    default:
      // Variable width: one value copied per output row.
      for (int64_t i = 0; i < times; ++i) append_range(src, row, 1);
      break;
  }
}

void ArrayAppender::append_nulls(int64_t n) {
  if (n <= 0) return;
  if (layout_.kind != Layout::Null) {
    if (!has_validity_) materialize_validity();
    validity_.resize(size_t(bytes_for_bits(length_ + n)));
    switch (layout_.kind) {
      case Layout::Bit: values_.resize(size_t(bytes_for_bits(length_ + n))); break;
      case Layout::Fixed: values_.append_zeros(size_t(n) * size_t(layout_.width)); break;
      case Layout::Offsets32: {
        // A NULL repeats the current end offset: with 15 data bytes its slot runs from 15 to 15
        // and holds nothing.
        const int32_t last = int32_t(overflow_ ? 0 : data_.size());
        for (int64_t i = 0; i < n; ++i) values_.append_value(last);
        break;
      }
      case Layout::Offsets64: {
        const int64_t last = int64_t(data_.size());
        for (int64_t i = 0; i < n; ++i) values_.append_value(last);
        break;
      }
      case Layout::Null: break;
    }
  }
  length_ += n;
  null_count_ += n;
}

Result<ArrayRef> ArrayAppender::finish() {
  // Checked before any buffer is handed over, because ranges appended after the overflow have no
  // real offsets.
  if (overflow_) return Err(offset_overflow_error(*type_));
  const int64_t n = length_;
  if (layout_.kind == Layout::Null) return new_null_array(type_, n);
  // An absent bitmap stands for no NULLs, so one is passed on only when a NULL was counted.
  BufferRef validity = has_validity_ && null_count_ > 0 ? validity_.finish() : nullptr;
  std::vector<BufferRef> buffers{std::move(validity)};
  if (layout_.kind == Layout::Bit) values_.resize(size_t(bytes_for_bits(n)));
  buffers.push_back(values_.finish());
  if (layout_.kind == Layout::Offsets32 || layout_.kind == Layout::Offsets64)
    buffers.push_back(data_.finish());
  length_ = null_count_ = 0;
  has_validity_ = false;
  return make_array(type_, n, std::move(buffers));
}

}  // namespace quorlix::arrow::compute
