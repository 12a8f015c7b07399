/*
 * Turns a batch of columns into one buffer of byte strings, one per row, that sort with memcmp.
 * Conversion runs in two passes: the first adds up row widths and turns them into row starts, the
 * second encodes one column at a time through per-row write cursors. The cursors are the result's
 * own offsets, advanced by the encoders until they hold the row ends. Nothing checks bounds while
 * writing, so the width functions and the encoders must agree to the byte.
 */
#include "arrow/compute/row_format.h"

#include "arrow/compute/sort_key.h"

namespace quorlix::arrow::compute {

namespace {

// Sentinels of values, plain or complemented, stay strictly between 0x00 and 0xFF, the two NULL
// bytes, so a NULL sorts outside all values in either direction.
constexpr uint8_t kValidSentinel = 0x01;
constexpr uint8_t kEmptySentinel = 0x01;
constexpr uint8_t kNonEmptySentinel = 0x02;
// Larger than any count of used bytes (1 to 16), so a value that goes on sorts after one that ends
// in this block with the same padded bytes.
constexpr uint8_t kMoreBlocks = 0xFF;

// Depends on nulls_first alone. The encoders never complement this byte, so descending order does
// not move the NULLs.
uint8_t null_sentinel(const SortField& f) { return f.nulls_first ? 0x00 : 0xFF; }

// Encoded bytes of one fixed-width column value (sentinel included); 0 for
// the Null type; -1 for variable width.
int64_t fixed_row_width(const DataType& t) {
  if (t.id == TypeId::Null) return 0;
  // The bit is stored as a whole byte after the sentinel.
  if (t.id == TypeId::Boolean) return 2;
  if (t.is_binary_like() || t.is_large_binary_like()) return -1;
  return 1 + t.bit_width() / 8;
}

// The division rounds up to whole blocks before multiplying by 17: length 16 gives 1 + 17 = 18,
// length 17 gives 1 + 34 = 35. Must match what encode_var advances by.
int64_t var_width(int64_t len) {
  if (len == 0) return 1;
  return 1 + (len + kRowBlockBytes - 1) / kRowBlockBytes * (kRowBlockBytes + 1);
}

bool supported(const DataType& t) {
  switch (t.id) {
    case TypeId::Null:
    case TypeId::Boolean:
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Decimal128:
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: return true;
    // A negative width would become a huge size_t in encode_fixed_binary.
    case TypeId::FixedSizeBinary: return t.byte_width >= 0;
    default: return false;
  }
}

// kHasNulls is a compile-time switch: without NULLs the bitmap is never read. `image` takes the
// row relative to the array's start, while the bitmap test has to add a.offset itself.
template <bool kHasNulls, class U, class Image>
void encode_fixed_loop(const ArrayData& a, const SortField& f, uint8_t* data, uint64_t* pos,
                       const Image& image) {
  const U mask = f.descending ? U(~U(0)) : U(0);
  const uint8_t null_byte = null_sentinel(f);
  const uint8_t* valid = a.validity();
  for (int64_t i = 0; i < a.length; ++i) {
    uint8_t* out = data + pos[i];
    if (kHasNulls && !get_bit(valid, a.offset + i)) {
      out[0] = null_byte;
      // Zeros make all NULLs of a column byte-equal, and they must be written because the buffer
      // starts uninitialized. The full width is kept so the cursor advance is the same for both
      // cases.
      store_be(out + 1, U(0));
    } else {
      out[0] = kValidSentinel;
      // Complementing reverses the order: UInt8 values 5 and 7 become 0xFA and 0xF8, so 7 sorts
      // first. The sentinel needs no mask, being the same for all values.
      store_be(out + 1, U(image(i) ^ mask));
    }
    pos[i] += 1 + sizeof(U);
  }
}

template <class U, class Image>
void encode_fixed(const ArrayData& a, const SortField& f, uint8_t* data, uint64_t* pos,
                  const Image& image) {
  if (a.null_count > 0) {
    encode_fixed_loop<true, U>(a, f, data, pos, image);
  } else {
    encode_fixed_loop<false, U>(a, f, data, pos, image);
  }
}

template <class S>
void encode_signed(const ArrayData& a, const SortField& f, uint8_t* data, uint64_t* pos) {
  using U = std::make_unsigned_t<S>;
  const S* v = a.values<S>();
  // As raw unsigned bits negatives would sort above positives; flipping the sign bit repairs that,
  // so int8 -1 (0xFF) becomes 0x7F and 0 becomes 0x80.
  encode_fixed<U>(a, f, data, pos, [v](int64_t i) { return flip_sign(U(v[i])); });
}

template <class U>
void encode_unsigned(const ArrayData& a, const SortField& f, uint8_t* data, uint64_t* pos) {
  const U* v = a.values<U>();
  encode_fixed<U>(a, f, data, pos, [v](int64_t i) { return v[i]; });
}

// Raw bytes already compare as memcmp does, so no image is needed, only the complement when
// descending.
void encode_fixed_binary(const ArrayData& a, const SortField& f, uint8_t* data, uint64_t* pos) {
  const size_t w = size_t(a.type->byte_width);
  const uint8_t* v = a.buffers[1]->data() + size_t(a.offset) * w;
  const uint8_t null_byte = null_sentinel(f);
  for (int64_t i = 0; i < a.length; ++i) {
    uint8_t* out = data + pos[i];
    if (!a.is_valid(i)) {
      out[0] = null_byte;
      std::memset(out + 1, 0, w);
    } else {
      out[0] = kValidSentinel;
      std::memcpy(out + 1, v + size_t(i) * w, w);
      if (f.descending)
        for (size_t k = 0; k < w; ++k) out[1 + k] = uint8_t(~out[1 + k]);
    }
    pos[i] += 1 + w;
  }
}

// Copies n <= kRowBlockBytes bytes XOR `mask` without a library call: two
// overlapping word moves cover any length from 8 to 16 (4 to 8). Never reads
// the destination back, so no store-to-load stall follows the writes.
inline void copy_short(uint8_t* dst, const uint8_t* src, int64_t n, uint64_t mask) {
  // Two 8-byte moves cover at most 16 bytes; a larger block would leave a gap in the middle.
  static_assert(kRowBlockBytes == 16);
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    // For n = 11 the moves cover bytes 0..7 and 3..10. The overlap is written twice with the same
    // result, which holds because the mask repeats a single byte.
    std::memcpy(&b, src + n - 8, 8);
    a ^= mask;
    b ^= mask;
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    a ^= uint32_t(mask);
    b ^= uint32_t(mask);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else {
    for (int64_t k = 0; k < n; ++k) dst[k] = uint8_t(src[k] ^ uint8_t(mask));
  }
}

// One block of 16 source bytes XOR mask.
inline void copy_block(uint8_t* dst, const uint8_t* src, uint64_t mask) {
  // Reads 16 source bytes unconditionally, so the caller must have at least that many left.
  uint64_t a, b;
  std::memcpy(&a, src, 8);
  std::memcpy(&b, src + 8, 8);
  a ^= mask;
  b ^= mask;
  std::memcpy(dst, &a, 8);
  std::memcpy(dst + 8, &b, 8);
}

// Descending encodings are written complemented directly (mask all ones).
template <class O>
void encode_var(const ArrayData& a, const SortField& f, uint8_t* data, uint64_t* pos) {
  // The raw offsets buffer ignores slicing, hence a.offset is added here. Row i spans o[i] to o[i
  // + 1], so length + 1 entries are read.
  const O* o = reinterpret_cast<const O*>(a.buffers[1]->data()) + a.offset;
  const uint8_t* bytes = a.value_data();
  const uint8_t null_byte = null_sentinel(f);
  const bool has_nulls = a.null_count > 0;
  const uint64_t mask = f.descending ? ~uint64_t{0} : 0;
  const uint8_t mask8 = uint8_t(mask);
  for (int64_t i = 0; i < a.length; ++i) {
    uint8_t* out = data + pos[i];
    if (has_nulls && !a.is_valid(i)) {
      out[0] = null_byte;
      pos[i] += 1;
      continue;
    }
    const int64_t len = int64_t(o[i + 1] - o[i]);
    if (len == 0) {
      // Descending gives 0xFE here against 0xFD for non-empty values, which puts empty values last
      // among the non-NULL ones.
      out[0] = uint8_t(kEmptySentinel ^ mask8);
      pos[i] += 1;
      continue;
    }
    const uint8_t* src = bytes + o[i];
    out[0] = uint8_t(kNonEmptySentinel ^ mask8);
    int64_t p = 1;
    int64_t rest = len;
    // The strict comparison leaves 1 to 16 bytes for the last block, so a 16-byte value is one
    // full block with count 16. A 20-byte value writes 16 bytes and 0xFF, then 4 bytes, 12 of
    // padding and count 4: 35 bytes with the sentinel.
    while (rest > kRowBlockBytes) {
      copy_block(out + p, src, mask);
      out[p + kRowBlockBytes] = uint8_t(kMoreBlocks ^ mask8);
      p += kRowBlockBytes + 1;
      src += kRowBlockBytes;
      rest -= kRowBlockBytes;
    }
    // Padding of the last block: zero, complemented when descending.
    std::memcpy(out + p, &mask, 8);
    std::memcpy(out + p + 8, &mask, 8);
    // Must follow the padding, which fills the whole block and would otherwise erase the value.
    copy_short(out + p, src, rest, mask);
    // The count separates values whose padded bytes are equal: "a" and "a" plus a zero byte end in
    // 1 and 2.
    out[p + kRowBlockBytes] = uint8_t(uint8_t(rest) ^ mask8);
    p += kRowBlockBytes + 1;
    pos[i] += uint64_t(p);
  }
}

// Adds to widths that already hold the fixed-width columns' share.
template <class O>
void add_var_widths(const ArrayData& a, uint64_t* widths) {
  const O* o = reinterpret_cast<const O*>(a.buffers[1]->data()) + a.offset;
  const bool has_nulls = a.null_count > 0;
  for (int64_t i = 0; i < a.length; ++i) {
    // A NULL counts one byte, whatever its offsets span.
    widths[i] += uint64_t((has_nulls && !a.is_valid(i)) ? 1 : var_width(int64_t(o[i + 1] - o[i])));
  }
}

// Picks the encoder once per column, by physical storage: dates, times and timestamps go through
// the integers of their size.
void encode_column(const ArrayData& a, const SortField& f, uint8_t* data, uint64_t* pos) {
  switch (a.type->id) {
    case TypeId::Null: break;
    case TypeId::Boolean: {
      const uint8_t* bits = a.buffers[1]->data();
      const int64_t off = a.offset;
      // Bits cannot be reached by moving a byte pointer, so the slice offset is added to the index
      // instead.
      encode_fixed<uint8_t>(a, f, data, pos, [=](int64_t i) { return uint8_t(get_bit(bits, off + i)); });
      break;
    }
    case TypeId::Int8: encode_signed<int8_t>(a, f, data, pos); break;
    case TypeId::Int16: encode_signed<int16_t>(a, f, data, pos); break;
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Time32: encode_signed<int32_t>(a, f, data, pos); break;
    case TypeId::Int64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: encode_signed<int64_t>(a, f, data, pos); break;
    case TypeId::UInt8: encode_unsigned<uint8_t>(a, f, data, pos); break;
    case TypeId::UInt16: encode_unsigned<uint16_t>(a, f, data, pos); break;
    case TypeId::UInt32: encode_unsigned<uint32_t>(a, f, data, pos); break;
    case TypeId::UInt64: encode_unsigned<uint64_t>(a, f, data, pos); break;
    case TypeId::Float32: {
      const float* v = a.values<float>();
      // keys_equal in sort.cpp compares the same image, so row bytes and the column sort agree on
      // which floats are equal.
      encode_fixed<uint32_t>(a, f, data, pos, [v](int64_t i) { return float_image(v[i]); });
      break;
    }
    case TypeId::Float64: {
      const double* v = a.values<double>();
      encode_fixed<uint64_t>(a, f, data, pos, [v](int64_t i) { return double_image(v[i]); });
      break;
    }
    case TypeId::Decimal128: {
      const uint8_t* v = a.buffers[1]->data() + a.offset * 16;
      encode_fixed<uint128_t>(a, f, data, pos, [v](int64_t i) { return decimal_image(v + i * 16); });
      break;
    }
    case TypeId::FixedSizeBinary: encode_fixed_binary(a, f, data, pos); break;
    case TypeId::Utf8:
    case TypeId::Binary: encode_var<int32_t>(a, f, data, pos); break;
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: encode_var<int64_t>(a, f, data, pos); break;
    default: break;  // refused by make
  }
}

}  // namespace

// Checking types here is what lets encode_column have no error path. An empty field list is
// accepted.
Result<RowConverter> RowConverter::make(std::vector<SortField> fields) {
  for (const auto& f : fields) {
    if (!f.type || !supported(*f.type)) {
      return Err("Not yet implemented: row format does not support " +
                 (f.type ? f.type->to_string() : std::string("a missing type")));
    }
  }
  return RowConverter(std::move(fields));
}

Result<Rows> RowConverter::convert(const std::vector<ArrayRef>& columns) const {
  if (columns.size() != fields_.size()) {
    return Err("Invalid argument error: row converter expects " + std::to_string(fields_.size()) +
               " columns, got " + std::to_string(columns.size()));
  }
  // Without columns there is no length to take, so the result has zero rows.
  const int64_t n = columns.empty() ? 0 : columns[0]->length;
  int64_t fixed_width = 0;
  for (size_t c = 0; c < columns.size(); ++c) {
    if (!(*columns[c]->type == *fields_[c].type)) {
      return Err("Invalid argument error: row converter column " + std::to_string(c) +
                 " has type " + columns[c]->type->to_string() + ", expected " +
                 fields_[c].type->to_string());
    }
    if (columns[c]->length != n)
      return Err("Invalid argument error: row converter columns differ in length");
    const int64_t w = fixed_row_width(*fields_[c].type);
    // Skips Null columns (0) and also variable ones, whose -1 would shorten the rows.
    if (w > 0) fixed_width += w;
  }

  // offsets[i + 1] first holds row i's start and is advanced by every column
  // as it writes; after the last column it is row i's end.
  Rows rows;
  rows.offsets_.assign(size_t(n) + 1, uint64_t(fixed_width));
  // Row 0 starts at 0; this must come after the assign, which put the fixed width in this slot
  // too.
  rows.offsets_[0] = 0;
  uint64_t* widths = rows.offsets_.data() + 1;
  for (const auto& col : columns) {
    if (col->type->is_binary_like()) add_var_widths<int32_t>(*col, widths);
    else if (col->type->is_large_binary_like()) add_var_widths<int64_t>(*col, widths);
  }
  uint64_t total = 0;
  for (int64_t i = 0; i < n; ++i) {
    // Saved before the slot is overwritten. Widths 5, 8, 3 become starts 0, 5, 13 with total 16,
    // and encoding then moves them to the ends 5, 13, 16.
    const uint64_t w = widths[i];
    widths[i] = total;  // start of row i
    total += w;
  }
  // Every byte of every row is written by its column's encoder.
  auto data = Buffer::allocate_for_overwrite(size_t(total));
  // Columns must be written in field order, since each one continues where the previous left the
  // cursors.
  for (size_t c = 0; c < columns.size(); ++c)
    encode_column(*columns[c], fields_[c], data->mutable_data(), widths);
  rows.data_ = std::move(data);
  return rows;
}

uint64_t row_width(const std::vector<const ArrayData*>& columns, int64_t row) {
  uint64_t width = 0;
  for (const ArrayData* a : columns) {
    const int64_t fixed = fixed_row_width(*a->type);
    // Zero counts as fixed, so a Null column adds nothing; a NULL in a fixed-width column still
    // takes its full width.
    if (fixed >= 0) {
      width += uint64_t(fixed);
    } else if (!a->is_valid(row)) {
      width += 1;
    } else {
      width += uint64_t(var_width(int64_t(a->binary_value(row).size())));
    }
  }
  return width;
}

}  // namespace quorlix::arrow::compute
