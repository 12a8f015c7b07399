/*
 * Builds, slices, measures, checks, compares and prints columnar arrays, and groups them into
 * record batches. Builders collect values and validity side by side, then finish by handing their
 * buffers to make_array, which derives null_count from the bitmap. Derived arrays (slice,
 * with_validity, relabel) are shallow copies of an ArrayData that share its buffers and change
 * only its description. Element i therefore lives at offset + i in the buffers, and sizes, checks
 * and comparisons have to count from there. The builders' finish methods read the row count before
 * finishing the validity builder, since that resets it to zero.
 */
#include "arrow/array.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace quorlix::arrow {

namespace {

// Counts NULLs among the rows [offset, offset + length) only, so a slice gets its own figure. A
// Null-typed array has no bitmap yet is NULL throughout, hence the type test comes before the
// missing-bitmap test, which would answer 0.
int64_t count_nulls(const TypeRef& type, int64_t length, int64_t offset,
                    const std::vector<BufferRef>& buffers) {
  if (type->id == TypeId::Null) return length;
  if (buffers.empty() || !buffers[0]) return 0;
  return length - count_set_bits(buffers[0]->data(), offset, length);
}

}  // namespace

ArrayRef make_array(TypeRef type, int64_t length, std::vector<BufferRef> buffers,
                    std::vector<ArrayRef> children, int64_t offset) {
  auto a = make_record<ArrayData>();
  // Guarantees that buffers[0] exists, so later code can index the validity slot without testing
  // for an empty vector.
  if (buffers.empty()) buffers.push_back(nullptr);
  // Must run before the moves below, which leave type and buffers empty.
  a->null_count = count_nulls(type, length, offset, buffers);
  a->type = std::move(type);
  a->length = length;
  a->offset = offset;
  a->buffers = std::move(buffers);
  a->children = std::move(children);
  return a;
}

// Offsets add up: slicing at 5 an array whose own offset is 3 gives offset 8 into the same
// buffers. Slicing the full range returns the same object, with no new node.
ArrayRef slice(const ArrayRef& array, int64_t offset, int64_t length) {
  if (offset == 0 && length == array->length) return array;
  // The copy shares buffers, children, dictionary and codes by pointer. The codes stay right
  // because they are indexed by the same absolute offset as the values.
  auto a = make_record<ArrayData>(*array);
  a->offset = array->offset + offset;
  a->length = length;
  a->null_count = count_nulls(a->type, length, a->offset, a->buffers);
  if (a->type->id == TypeId::Struct) {
    // Struct children are sliced with the parent so that every child keeps
    // the parent's offset semantics (children carry no own offset shift).
  }
  return a;
}

// Nothing is written into the buffers after allocation, so the NULL bits and the zero offsets both
// rest on Buffer::allocate returning zeroed memory. Nested types recurse into their child types.
ArrayRef new_null_array(const TypeRef& type, int64_t length) {
  if (type->id == TypeId::Null) return make_array(type, length, {nullptr});
  auto validity = Buffer::allocate(size_t(bytes_for_bits(length)));
  const int bw = type->bit_width();
  if (bw > 0) {
    // Booleans are packed one bit a row; other widths take whole bytes, so 10 rows of a 128-bit
    // type need 160 bytes.
    auto values = Buffer::allocate(size_t(bw == 1 ? bytes_for_bits(length) : length * (bw / 8)));
    return make_array(type, length, {validity, values});
  }
  if (type->is_binary_like()) {
    // There is one more offset than rows, so even a zero-length array holds one. With equal
    // offsets each element is empty and the data buffer can have no bytes.
    auto offsets = Buffer::allocate(size_t(length + 1) * 4);
    return make_array(type, length, {validity, offsets, Buffer::allocate(0)});
  }
  if (type->is_large_binary_like()) {
    auto offsets = Buffer::allocate(size_t(length + 1) * 8);
    return make_array(type, length, {validity, offsets, Buffer::allocate(0)});
  }
  if (type->id == TypeId::Struct) {
    std::vector<ArrayRef> children;
    // Struct fields run parallel to the parent's rows, so each child gets the full length.
    for (const auto& f : type->children) children.push_back(new_null_array(f->type, length));
    return make_array(type, length, {validity}, std::move(children));
  }
  if (type->id == TypeId::List || type->id == TypeId::Map) {
    auto offsets = Buffer::allocate(size_t(length + 1) * 4);
    // With zero offsets no row refers to a child element, so an empty child is enough.
    return make_array(type, length, {validity, offsets},
                      {new_null_array(type->children[0]->type, 0)});
  }
  if (type->id == TypeId::LargeList) {
    auto offsets = Buffer::allocate(size_t(length + 1) * 8);
    return make_array(type, length, {validity, offsets},
                      {new_null_array(type->children[0]->type, 0)});
  }
  if (type->id == TypeId::FixedSizeList) {
    // A fixed-size list has no offsets, so its child must hold the slots even of NULL rows. Here
    // byte_width is the number of elements per list: 3 rows of width 4 need a child of 12.
    return make_array(type, length, {validity},
                      {new_null_array(type->children[0]->type, length * type->byte_width)});
  }
  return make_array(type, length, {validity});
}

// The new bitmap is read from the array's existing offset, so it must cover offset + length bits
// rather than just length. A null bitmap makes the rows valid, except in a Null-typed array.
ArrayRef with_validity(const ArrayRef& array, BufferRef validity) {
  auto a = make_record<ArrayData>(*array);
  if (a->buffers.empty()) a->buffers.push_back(nullptr);
  a->buffers[0] = std::move(validity);
  a->null_count = count_nulls(a->type, a->length, a->offset, a->buffers);
  // A row made valid here may hold bytes its dictionary code does not name.
  a->codes.reset();
  return a;
}

// Nothing is checked or recomputed: null_count, offset and codes carry over, which holds only
// while the new type reads the buffers in the same way.
ArrayRef relabel(const ArrayRef& array, TypeRef type) {
  auto a = make_record<ArrayData>(*array);
  a->type = std::move(type);
  return a;
}

// Walks children and dictionary recursively. A buffer reachable by two paths is counted once for
// each, as no record is kept of buffers already seen.
size_t memory_size(const ArrayData& array) {
  size_t total = kArrayOverheadBytes;
  for (const auto& b : array.buffers) {
    if (b) total += b->capacity();
  }
  for (const auto& c : array.children) total += memory_size(*c);
  if (array.dictionary) total += memory_size(*array.dictionary);
  return total;
}

size_t held_memory_size(const ArrayData& array) {
  const DataType& type = *array.type;
  // Only flat layouts can be charged by range, because the rows a slice spans in a nested child
  // are not worked out here.
  const bool flat = type.id == TypeId::Null || type.is_fixed_width() || type.is_binary_like() ||
                    type.is_large_binary_like();
  // Negative offsets or lengths must leave here too, since the casts to size_t below would turn
  // them into huge ranges.
  if (!flat || !array.children.empty() || array.offset < 0 || array.length < 0) {
    return memory_size(array);
  }
  const size_t offset = size_t(array.offset), length = size_t(array.length);
  // A buffer the array spans whole is held whole (its capacity); of a
  // buffer it spans in part, only that part.
  auto charge = [](const BufferRef& b, size_t range) -> size_t {
    if (!b) return 0;
    // Both sides are rounded before comparing, so a range that falls short only by padding still
    // counts as whole: 70 of 100 bytes both round to 128, and the capacity is charged.
    if (round_up_64(range) >= round_up_64(b->size())) return b->capacity();
    return std::min(b->capacity(), round_up_64(range));
  };
  size_t total = kArrayOverheadBytes;
  // A bit range may start inside a byte, so the leading bits are added. Offset 13 and length 10
  // start 5 bits into a byte and span 15 bits, which is 2 bytes.
  auto bits = [&](size_t n) { return size_t(bytes_for_bits(int64_t(offset % 8 + n))); };
  if (!array.buffers.empty()) total += charge(array.buffers[0], bits(length));
  const int bw = type.bit_width();
  if (bw > 0 && array.buffers.size() > 1) {
    total += charge(array.buffers[1], bw == 1 ? bits(length) : length * size_t(bw / 8));
  } else if ((type.is_binary_like() || type.is_large_binary_like()) && array.buffers.size() > 2) {
    const size_t width = type.is_binary_like() ? 4 : 8;
    const auto& offsets = array.buffers[1];
    total += charge(offsets, (length + 1) * width);
    // The whole capacity is the fallback, kept when the offsets are absent, too short to read or
    // decreasing.
    size_t data = array.buffers[2] ? array.buffers[2]->capacity() : 0;
    // The size test must precede the reads below, which reach up to entry offset + length.
    if (offsets && offsets->size() >= (offset + length + 1) * width) {
      const int64_t from = width == 4 ? int64_t(offsets->data_as<int32_t>()[offset])
                                      : offsets->data_as<int64_t>()[offset];
      const int64_t to = width == 4 ? int64_t(offsets->data_as<int32_t>()[offset + length])
                                    : offsets->data_as<int64_t>()[offset + length];
      // Only the bytes between the first and last offset of the range count: a slice whose offsets
      // run from 40 to 100 is charged for 60 bytes before rounding.
      if (to >= from) data = size_t(to - from);
    }
    total += charge(array.buffers[2], data);
  } else {
    // Layouts without a range rule above, or with fewer buffers than they need, are charged in
    // full.
    for (size_t i = 1; i < array.buffers.size(); ++i) {
      if (array.buffers[i]) total += array.buffers[i]->capacity();
    }
  }
  if (array.dictionary) total += memory_size(*array.dictionary);
  return total;
}

// Sums the columns only, so a batch without columns counts 0 whatever its num_rows.
size_t held_memory_size(const RecordBatch& batch) {
  size_t total = 0;
  for (const auto& c : batch.columns) total += held_memory_size(*c);
  return total;
}

size_t memory_size(const RecordBatch& batch) {
  size_t total = 0;
  for (const auto& c : batch.columns) total += memory_size(*c);
  return total;
}

// Each pass of the outer loop skips ASCII in blocks where it can, otherwise decodes one sequence
// at i and advances past it. Empty input is valid.
bool is_valid_utf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    // ASCII fast path: 32 bytes a step (four words tested with one mask,
    // which the compiler keeps in vector registers) while whole blocks are
    // ASCII, as Parquet dictionaries of comments and names mostly are;
    // then 8 at a time up to the first byte that is not.
    while (i + 32 <= n) {
      uint64_t w[4];
      // Copying through memcpy permits loads from unaligned positions in s.
      std::memcpy(w, s + i, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) != 0) break;
      i += 32;
    }
    if (i == n) break;
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    // Reached when fewer than 8 bytes remain or the next 8 include a non-ASCII byte, which need
    // not be the first one.
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // The bounds test comes first so a sequence cut off at the end fails without reading past n.
      // A continuation byte has the form 10xxxxxx: in C3 A9, A9 & C0 gives 80 and passes.
      if (i + 1 >= n || (s[i + 1] & 0xC0) != 0x80) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (i + 2 >= n) return false;
      const uint8_t c1 = s[i + 1];
      if ((c1 & 0xC0) != 0x80 || (s[i + 2] & 0xC0) != 0x80) return false;
      if (c == 0xE0 && c1 < 0xA0) return false;  // overlong
      if (c == 0xED && c1 > 0x9F) return false;  // surrogates
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (i + 3 >= n) return false;
      const uint8_t c1 = s[i + 1];
      if ((c1 & 0xC0) != 0x80 || (s[i + 2] & 0xC0) != 0x80 || (s[i + 3] & 0xC0) != 0x80)
        return false;
      if (c == 0xF0 && c1 < 0x90) return false;  // overlong
      if (c == 0xF4 && c1 > 0x8F) return false;  // above U+10FFFF
      i += 4;
    } else {
      // Stray continuation bytes (80 to BF), C0 and C1, which could only begin overlong forms, and
      // bytes above F4 cannot start a sequence.
      return false;
    }
  }
  return true;
}

Status validate(const ArrayData& a) {
  if (!a.type) return Err("Invalid argument error: array without type");
  if (a.length < 0 || a.offset < 0) return Err("Invalid argument error: negative length or offset");
  // Buffers must reach the last row in absolute terms, so sizes are tested against offset +
  // length.
  const int64_t end = a.offset + a.length;
  // A missing buffer is accepted only when zero bytes are needed from it.
  auto need = [&](size_t index, size_t bytes, const char* what) -> Status {
    if (a.buffers.size() <= index || !a.buffers[index]) {
      if (bytes == 0) return Ok();
      return Err(std::string("Invalid argument error: missing ") + what + " buffer");
    }
    if (a.buffers[index]->size() < bytes) {
      return Err(std::string("Invalid argument error: ") + what + " buffer too small: need " +
                 std::to_string(bytes) + " bytes, have " +
                 std::to_string(a.buffers[index]->size()));
    }
    return Ok();
  };
  if (a.type->id == TypeId::Null) {
    if (a.null_count != a.length) return Err("Invalid argument error: Null array null count");
    return Ok();
  }
  if (!a.buffers.empty() && a.buffers[0]) {
    // The bitmap's size has to be established before count_nulls reads its bits.
    QX_RETURN_IF_ERROR(need(0, size_t(bytes_for_bits(end)), "validity"));
  }
  int64_t nulls = count_nulls(a.type, a.length, a.offset, a.buffers);
  if (nulls != a.null_count) return Err("Invalid argument error: null count mismatch");
  const int bw = a.type->bit_width();
  if (bw == 1) return need(1, size_t(bytes_for_bits(end)), "values");
  if (bw > 0) return need(1, size_t(end) * size_t(bw / 8), "values");
  if (a.type->is_binary_like() || a.type->is_large_binary_like()) {
    const bool large = a.type->is_large_binary_like();
    // Covers the entries read by the loop below. Even with no rows and offset 0, one offset is
    // required.
    QX_RETURN_IF_ERROR(need(1, size_t(end + 1) * (large ? 8 : 4), "offsets"));
    const size_t data_size = a.buffers.size() > 2 && a.buffers[2] ? a.buffers[2]->size() : 0;
    int64_t prev = -1;
    // Runs through i == length because the last row's end is an entry of its own. The first offset
    // need not be 0. With 7 data bytes, 0, 3, 3, 7 passes while 0, 3, 2 fails at the 2.
    for (int64_t i = 0; i <= a.length; ++i) {
      int64_t o = large ? a.offsets64()[i] : a.offsets32()[i];
      if (o < 0 || (prev >= 0 && o < prev) || uint64_t(o) > data_size)
        return Err("Invalid argument error: offsets out of order or out of bounds");
      prev = o;
    }
    if (a.type->id == TypeId::Utf8 || a.type->id == TypeId::LargeUtf8) {
      if (a.length > 0) {
        int64_t first = large ? a.offsets64()[0] : a.offsets32()[0];
        // After the loop prev holds the last offset, so first to prev is the span under these
        // rows. It is checked in one run, including bytes that belong to NULL rows.
        if (!is_valid_utf8(a.value_data() + first, size_t(prev - first)))
          return Err("Invalid argument error: invalid UTF-8 data");
      }
    }
    return Ok();
  }
  for (const auto& c : a.children) QX_RETURN_IF_ERROR(validate(*c));
  return Ok();
}

bool array_equals(const ArrayData& a, const ArrayData& b) {
  // Comparing null_count early is cheap and valid because it is kept exact for slices too.
  if (!(*a.type == *b.type) || a.length != b.length || a.null_count != b.null_count) return false;
  const int bw = a.type->bit_width();
  for (int64_t i = 0; i < a.length; ++i) {
    if (a.is_valid(i) != b.is_valid(i)) return false;
    // Bytes under a NULL row carry no meaning and must not affect the result.
    if (!a.is_valid(i)) continue;
    if (bw == 1) {
      if (a.bool_value(i) != b.bool_value(i)) return false;
    } else if (bw > 0) {
      const size_t w = size_t(bw / 8);
      // Compares representations, not numbers: for floats, 0.0 and -0.0 differ, while two NaNs
      // with the same bits are equal.
      if (std::memcmp(a.buffers[1]->data() + (a.offset + i) * w,
                      b.buffers[1]->data() + (b.offset + i) * w, w) != 0)
        return false;
    } else if (a.type->is_binary_like() || a.type->is_large_binary_like()) {
      if (a.binary_value(i) != b.binary_value(i)) return false;
    } else if (a.type->id == TypeId::Struct) {
      for (size_t c = 0; c < a.children.size(); ++c) {
        // Slicing a struct leaves its children unshifted, so the parent's offset is added here
        // before each field's single row is compared recursively.
        if (!array_equals(*slice(a.children[c], a.offset + i, 1), *slice(b.children[c], b.offset + i, 1)))
          return false;
      }
    }
  }
  return true;
}

std::string array_to_string(const ArrayData& a) {
  std::ostringstream out;
  out << "[";
  for (int64_t i = 0; i < a.length; ++i) {
    if (i) out << ", ";
    if (!a.is_valid(i)) {
      out << "null";
      continue;
    }
    switch (a.type->id) {
      case TypeId::Boolean: out << (a.bool_value(i) ? "true" : "false"); break;
      // The cast makes the stream print a number; an 8-bit integer would come out as a character.
      case TypeId::Int8: out << int(a.values<int8_t>()[i]); break;
      case TypeId::Int16: out << a.values<int16_t>()[i]; break;
      case TypeId::Int32:
      case TypeId::Date32: out << a.values<int32_t>()[i]; break;
      case TypeId::Int64:
      case TypeId::Date64:
      case TypeId::Timestamp: out << a.values<int64_t>()[i]; break;
      case TypeId::UInt8: out << unsigned(a.values<uint8_t>()[i]); break;
      case TypeId::UInt16: out << a.values<uint16_t>()[i]; break;
      case TypeId::UInt32: out << a.values<uint32_t>()[i]; break;
      case TypeId::UInt64: out << a.values<uint64_t>()[i]; break;
      case TypeId::Float32: out << a.values<float>()[i]; break;
      case TypeId::Float64: out << a.values<double>()[i]; break;
      case TypeId::Decimal128: {
        int128_t v = a.decimal_value(i);
        bool neg = v < 0;
        // Adding 1 before negating avoids overflow for the smallest int128, whose magnitude does
        // not fit the signed type. For -5 this gives -(-4) + 1 = 5.
        unsigned __int128 u = neg ? (unsigned __int128)(-(v + 1)) + 1 : (unsigned __int128)v;
        std::string digits;
        // Digits come out lowest first. The do loop yields one digit even for zero.
        do {
          digits.push_back(char('0' + int(u % 10)));
          u /= 10;
        } while (u);
        while (int(digits.size()) <= a.type->scale) digits.push_back('0');
        std::reverse(digits.begin(), digits.end());
        // Padding has left at least one digit before the point. For -5 at scale 2, "5" is padded
        // to "500", reversed to "005" and split into "0.05", then printed as -0.05.
        if (a.type->scale > 0) digits.insert(digits.size() - size_t(a.type->scale), ".");
        out << (neg ? "-" : "") << digits;
        break;
      }
      case TypeId::Utf8:
      case TypeId::LargeUtf8: out << '"' << a.binary_value(i) << '"'; break;
      case TypeId::Binary:
      case TypeId::LargeBinary: {
        static const char* hex = "0123456789abcdef";
        out << "x'";
        // The unsigned char keeps c >> 4 within 0 to 15 for bytes of 0x80 and above.
        for (unsigned char c : a.binary_value(i)) out << hex[c >> 4] << hex[c & 15];
        out << "'";
        break;
      }
      default: out << "?"; break;
    }
  }
  out << "]";
  return out.str();
}

// ---- Builders ---------------------------------------------------------------

void ValidityBuilder::materialize() {
  // Runs at the first NULL, before that row is recorded. The size allows for length_ + 1 bits so
  // the pending row fits, and the earlier rows get their bits set in retrospect.
  has_nulls_ = true;
  bits_.resize(size_t(bytes_for_bits(length_ + 1)));
  // Everything appended so far was valid.
  for (int64_t i = 0; i < length_; ++i) set_bit(bits_.data(), i);
}

BufferRef ValidityBuilder::finish() {
  BufferRef out = has_nulls_ ? bits_.finish() : nullptr;
  has_nulls_ = false;
  // Resets the counters so the builder can be reused, which is why callers must take length()
  // beforehand.
  length_ = null_count_ = 0;
  return out;
}

// Writes at the validity builder's current length, so it must run before validity_.append moves
// that on. NULL rows write a bit too, keeping values aligned with rows.
void BooleanBuilder::append_bits(bool v) {
  const int64_t i = validity_.length();
  const size_t need = size_t(bytes_for_bits(i + 1));
  if (bits_.size() < need) bits_.resize(need);
  set_bit_to(bits_.data(), i, v);
}

void BooleanBuilder::append(bool v) {
  append_bits(v);
  validity_.append(true);
}

ArrayRef BooleanBuilder::finish() {
  // Taken first because validity_.finish() sets the length back to 0.
  const int64_t n = validity_.length();
  bits_.resize(size_t(bytes_for_bits(n)));
  auto validity = validity_.finish();
  return make_array(boolean(), n, {validity, bits_.finish()});
}

namespace {
// Usable up to p = 38, as 10^38 still fits in a signed 128-bit integer and 10^39 does not.
int128_t pow10_128(int p) {
  int128_t v = 1;
  for (int i = 0; i < p; ++i) v *= 10;
  return v;
}
}  // namespace

Result<ArrayRef> Decimal128Builder::finish() {
  // Empties the builder before any check, so after an error the appended values are no longer in
  // it.
  ArrayRef a = finish_unchecked();
  const int p = a->type->precision;
  // Must precede pow10_128, which would overflow for larger precisions.
  if (p < 1 || p > 38) return Err("Invalid argument error: invalid Decimal128 precision " + std::to_string(p));
  const int128_t max = pow10_128(p) - 1;
  for (int64_t i = 0; i < a->length; ++i) {
    if (!a->is_valid(i)) continue;
    int128_t v = a->decimal_value(i);
    // The limit applies to the unscaled integer. With precision 4 and scale 2, 99.99 is stored as
    // 9999 and fits, while 100.00 is 10000 and fails.
    if (v > max || v < -max) {
      return Err("Invalid argument error: value does not fit in Decimal128(" + std::to_string(p) +
                 ", " + std::to_string(a->type->scale) + ")");
    }
  }
  return a;
}

ArrayRef Decimal128Builder::finish_unchecked() {
  const int64_t n = validity_.length();
  auto validity = validity_.finish();
  return make_array(type_, n, {validity, values_.finish()});
}

// large_ is read from type_, not from the moved-from parameter, and relies on type_ being declared
// first. The leading 0 is the start of the first row; each append then adds only an end.
BinaryBuilder::BinaryBuilder(TypeRef type, size_t data_capacity)
    : type_(std::move(type)), large_(type_->is_large_binary_like()), data_(data_capacity) {
  if (large_) {
    offsets_.append_value(int64_t{0});
  } else {
    offsets_.append_value(int32_t{0});
  }
}

Result<ArrayRef> BinaryBuilder::finish_unchecked() {
  // The flag is set while appending, once the data passes 2147483647 bytes. Returning here leaves
  // the builder untouched, so calling again fails the same way.
  if (overflow_) {
    return Err("resource-limit: " + type_->to_string() +
               " array data exceeds 32-bit offsets (2147483647 bytes)");
  }
  const int64_t n = validity_.length();
  auto validity = validity_.finish();
  auto a = make_array(type_, n, {validity, offsets_.finish(), data_.finish()});
  overflow_ = false;
  // The offsets went out with the array, so a reused builder needs its leading 0 again.
  if (large_) {
    offsets_.append_value(int64_t{0});
  } else {
    offsets_.append_value(int32_t{0});
  }
  return a;
}

Result<ArrayRef> BinaryBuilder::finish() {
  QX_ASSIGN_OR_RETURN(ArrayRef a, finish_unchecked());
  // The data buffer is checked as one run instead of value by value. The builder has already been
  // emptied, so a failure discards its contents.
  if ((type_->id == TypeId::Utf8 || type_->id == TypeId::LargeUtf8) && a->buffers[2] &&
      !is_valid_utf8(a->buffers[2]->data(), a->buffers[2]->size())) {
    return Err("Invalid argument error: invalid UTF-8 data in " + type_->to_string() + " array");
  }
  return a;
}

// ---- Record batches ---------------------------------------------------------

Result<BatchRef> RecordBatch::make(SchemaRef schema, std::vector<ArrayRef> columns,
                                   std::optional<int64_t> num_rows) {
  // Must come before the loop, which uses each column's index to look up its field.
  if (columns.size() != schema->fields.size()) {
    return Err("Invalid argument error: number of columns(" + std::to_string(columns.size()) +
               ") must match number of fields(" + std::to_string(schema->fields.size()) +
               ") in schema");
  }
  // An explicit row count wins, and every column is then held to it; otherwise the first column
  // sets it.
  int64_t rows = num_rows ? *num_rows : (columns.empty() ? 0 : columns[0]->length);
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& f = schema->fields[i];
    if (!(*columns[i]->type == *f->type)) {
      return Err("Invalid argument error: column types must match schema types, expected " +
                 f->type->to_string() + " but found " + columns[i]->type->to_string() +
                 " at column index " + std::to_string(i));
    }
    if (columns[i]->length != rows) {
      return Err("Invalid argument error: all columns in a record batch must have the same length");
    }
    if (!f->nullable && columns[i]->null_count > 0) {
      return Err("Invalid argument error: Column '" + f->name +
                 "' is declared as non-nullable but contains null values");
    }
  }
  return make_unchecked(std::move(schema), std::move(columns), rows);
}

BatchRef RecordBatch::make_unchecked(SchemaRef schema, std::vector<ArrayRef> columns,
                                     int64_t num_rows) {
  auto b = make_record<RecordBatch>();
  b->schema = std::move(schema);
  b->columns = std::move(columns);
  b->num_rows = num_rows;
  return b;
}

BatchRef RecordBatch::empty(SchemaRef schema) {
  std::vector<ArrayRef> cols;
  // Builds zero-length columns so that each field still has an array of its type. The schema is
  // moved only after this loop.
  for (const auto& f : schema->fields) cols.push_back(new_null_array(f->type, 0));
  return make_unchecked(std::move(schema), std::move(cols), 0);
}

BatchRef RecordBatch::slice(int64_t offset, int64_t length) const {
  std::vector<ArrayRef> cols;
  cols.reserve(columns.size());
  // The qualifier is needed because the member slice hides the free function. Bounds are left to
  // the caller, as there.
  for (const auto& c : columns) cols.push_back(arrow::slice(c, offset, length));
  return make_unchecked(schema, std::move(cols), length);
}

Result<BatchRef> RecordBatch::project(const std::vector<size_t>& indices) const {
  // A failure here returns before any column is looked up. The columns follow the order of
  // indices, and a repeated index shares the same array.
  QX_ASSIGN_OR_RETURN(SchemaRef s, schema->project(indices));
  std::vector<ArrayRef> cols;
  for (size_t i : indices) cols.push_back(columns[i]);
  // Passing num_rows on keeps the row count even when no columns are selected.
  return make_unchecked(std::move(s), std::move(cols), num_rows);
}

}  // namespace quorlix::arrow
