// Word-at-a-time bitmap scanning shared by the selection kernels.
//
// A BitWords is a bitmap copied out of an array (values ANDed with validity,
// any slice offset removed) into 64-bit little-endian words, bit i of the
// selection being bit (i % 64) of word i / 64. Bits past `length` are always
// zero, so the scanners below never need a tail check. Kernels build one per
// mask and then walk set bits (take-like gathers) or runs of set bits
// (memcpy-friendly copies) with count-trailing-zeros instead of testing every
// bit.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "arrow/array.h"

namespace quorlix::arrow::compute {

struct BitWords {
  std::vector<uint64_t> words;
  int64_t length = 0;

  bool get(int64_t i) const { return (words[size_t(i >> 6)] >> (i & 63)) & 1; }
  int64_t count() const {
    int64_t n = 0;
    for (uint64_t w : words) n += std::popcount(w);
    return n;
  }
};

// Bits [offset, offset+length) of `bits`; a null `bits` means all set.
BitWords load_bits(const uint8_t* bits, int64_t offset, int64_t length);

// The selection of a Boolean array: true and not NULL.
BitWords true_bits(const ArrayData& mask);

// The validity of an array as words (all set when it has no NULLs; all clear
// for the Null type).
BitWords valid_bits(const ArrayData& array);

// Copies bits [src_offset, src_offset+length) of src to dst starting at bit
// dst_offset, a byte at a time whatever the two offsets (bits of dst outside
// the range are kept). Reads no byte of src past the range.
void copy_bit_range(const uint8_t* src, int64_t src_offset, int64_t length, uint8_t* dst,
                    int64_t dst_offset);

// Calls f(i) for every set bit, in increasing order.
template <class F>
inline void for_each_set_bit(const BitWords& bits, F&& f) {
  const size_t n = bits.words.size();
  for (size_t w = 0; w < n; ++w) {
    uint64_t word = bits.words[w];
    const int64_t base = int64_t(w) << 6;
    while (word) {
      f(base + std::countr_zero(word));
      word &= word - 1;
    }
  }
}

// Calls f(start, end) for every maximal run [start, end) of set bits, in
// increasing order.
template <class F>
inline void for_each_set_run(const BitWords& bits, F&& f) {
  const size_t n = bits.words.size();
  int64_t run_start = -1;
  for (size_t w = 0; w < n; ++w) {
    uint64_t word = bits.words[w];
    const int64_t base = int64_t(w) << 6;
    int pos = 0;
    while (pos < 64) {
      if (run_start < 0) {
        const uint64_t rest = pos == 0 ? word : word >> pos;
        if (rest == 0) break;
        pos += std::countr_zero(rest);
        run_start = base + pos;
      } else {
        const uint64_t rest = pos == 0 ? ~word : ~word >> pos;
        if (rest == 0) break;  // run continues into the next word
        pos += std::countr_zero(rest);
        f(run_start, base + pos);
        run_start = -1;
      }
    }
  }
  if (run_start >= 0) f(run_start, bits.length);
}

}  // namespace quorlix::arrow::compute
