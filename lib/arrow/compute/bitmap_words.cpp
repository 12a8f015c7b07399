/*
 * Turns bitmaps that start at any bit offset into words that start at bit 0, and copies bit ranges
 * between bitmaps. The mask selection is built from the value bits and, where there are NULLs, the
 * validity bits, both loaded through the same routine. That routine clears the tail, so ANDing two
 * results keeps it zero. The range copy stands apart and writes straight into the caller's bitmap.
 */
#include "arrow/compute/bitmap_words.h"

#include <cstring>

namespace quorlix::arrow::compute {

BitWords load_bits(const uint8_t* bits, int64_t offset, int64_t length) {
  BitWords out;
  out.length = length;
  const size_t n_words = size_t((length + 63) / 64);
  if (bits == nullptr) {
    out.words.assign(n_words, ~uint64_t{0});
  } else {
    out.words.assign(n_words, 0);
    auto* dst = reinterpret_cast<uint8_t*>(out.words.data());
    if (length == 0) {
      // Nothing to copy (and no words to copy into).
    } else if ((offset & 7) == 0) {
      std::memcpy(dst, bits + (offset >> 3), size_t(bytes_for_bits(length)));
    } else {
      // Shift bytes pairwise: each output byte takes the high bits of one
      // input byte and the low bits of the next.
      const int shift = int(offset & 7);
      const uint8_t* src = bits + (offset >> 3);
      const int64_t n_bytes = bytes_for_bits(length);
      // Can be one more than n_bytes: offset 6, length 4 fills one output byte from two input
      // bytes. With offset 3, length 5 both are 1, and src[1] must not be read.
      const int64_t src_bytes = bytes_for_bits(offset + length) - (offset >> 3);
      for (int64_t b = 0; b < n_bytes; ++b) {
        unsigned v = unsigned(src[b]) >> shift;
        if (b + 1 < src_bytes) v |= unsigned(src[b + 1]) << (8 - shift);
        dst[b] = uint8_t(v);
      }
    }
  }
  // Length 70 keeps 6 bits of the second word. A multiple of 64 is skipped, as its mask would be 0
  // and wipe a full word; so is length 0, which has no last word.
  if (length & 63) out.words.back() &= (uint64_t{1} << (length & 63)) - 1;
  return out;
}

void copy_bit_range(const uint8_t* src, int64_t src_offset, int64_t length, uint8_t* dst,
                    int64_t dst_offset) {
  int64_t i = 0;
  // Single bits until the destination is byte-aligned.
  while (i < length && ((dst_offset + i) & 7)) {
    set_bit_to(dst, dst_offset + i, get_bit(src, src_offset + i));
    ++i;
  }
  const int64_t src_end_byte = (src_offset + length + 7) >> 3;  // one past the last byte read
  // Taken after the loop above has moved i, and constant from here since i advances by 8. With
  // src_offset 0 and dst_offset 5, three single bits go first and shift is 3.
  const int shift = int((src_offset + i) & 7);
  for (; i + 8 <= length; i += 8) {
    const int64_t s = src_offset + i;
    const int64_t b = s >> 3;
    unsigned v = unsigned(src[b]) >> shift;
    if (shift && b + 1 < src_end_byte) v |= unsigned(src[b + 1]) << (8 - shift);
    dst[(dst_offset + i) >> 3] = uint8_t(v);
  }
  for (; i < length; ++i) set_bit_to(dst, dst_offset + i, get_bit(src, src_offset + i));
}

BitWords valid_bits(const ArrayData& array) {
  if (array.type->id == TypeId::Null) {
    BitWords out;
    out.length = array.length;
    out.words.assign(size_t((array.length + 63) / 64), 0);
    return out;
  }
  return load_bits(array.null_count > 0 ? array.validity() : nullptr, array.offset, array.length);
}

BitWords true_bits(const ArrayData& mask) {
  // Returns all clear before the values buffer is touched, so a Null mask selects nothing.
  if (mask.type->id == TypeId::Null) return valid_bits(mask);
  BitWords out = load_bits(mask.buffers[1]->data(), mask.offset, mask.length);
  if (mask.null_count > 0) {
    BitWords valid = valid_bits(mask);
    for (size_t i = 0; i < out.words.size(); ++i) out.words[i] &= valid.words[i];
  }
  return out;
}

}  // namespace quorlix::arrow::compute
