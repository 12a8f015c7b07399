// Value and level decoders for Parquet pages, all streaming: each keeps a
// cursor into a page buffer the caller keeps alive, decodes the next n
// values into caller memory and can skip values without decoding them, so
// no decoder ever allocates in proportion to a count a (possibly hostile)
// header claims.
//
//   unpack_bits             : LSB-first bit-packed integers (any width <= 32)
//   RleDecoder              : the RLE / bit-packed hybrid (levels, dictionary
//                             indices, v2 booleans)
//   DeltaBinaryPackedDecoder: DELTA_BINARY_PACKED (INT32/INT64, lengths)
//
// Every read is bounds-checked; running off the page is an error.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "common/result.h"

namespace quorlix::parquet {

// Decodes `count` values of `bit_width` bits, LSB first, starting at bit 0
// of `in` (which holds at least ceil(count * bit_width / 8) bytes).
void unpack_bits(const uint8_t* in, int bit_width, uint32_t* out, int64_t count);
void unpack_bits64(const uint8_t* in, int bit_width, uint64_t* out, int64_t count);

// Dictionary gather straight from bit-packed indices: `groups` groups of 8
// indices of `bit_width` bits (1..kMaxGatherWidth) at `packed`, each group
// starting on a byte, pick entries of `value_width` bytes (4, 8 or 16) from
// `dict` (`count` > 0 entries) into `dst`. An index past the dictionary
// reads entry 0 and makes the result false. Reads up to 8 bytes past the
// last group's bytes (the caller guarantees them readable).
constexpr int kMaxGatherWidth = 16;
bool gather_packed(const uint8_t* packed, int bit_width, int64_t groups, const uint8_t* dict, uint32_t count,
                   int value_width, uint8_t* dst);
// An INT32/INT64 decimal entry (S: int32_t or int64_t, any alignment)
// into its 16-byte Decimal128 slot, sign-extended.
template <class S>
inline void put_widened(uint8_t* out, const uint8_t* entry) {
  S v;
  std::memcpy(&v, entry, sizeof(S));
  const int64_t lo = int64_t(v);
  const int64_t hi = lo >> 63;
  std::memcpy(out, &lo, 8);
  std::memcpy(out + 8, &hi, 8);
}

// gather_packed for INT32/INT64 decimals: entries of `entry_width` bytes
// (4 or 8) in the file's form, each written sign-extended to 16 bytes.
bool gather_packed_widened(const uint8_t* packed, int bit_width, int64_t groups, const uint8_t* dict,
                           uint32_t count, int entry_width, uint8_t* dst);
// Whether gather_packed and gather_packed_widened may use vector gathers
// where the processor has them (the default); tests turn them off to check
// them against the plain loop.
void allow_vector_gather(bool allowed);

class RleDecoder {
 public:
  RleDecoder() = default;
  RleDecoder(const uint8_t* data, size_t size, int bit_width) { reset(data, size, bit_width); }
  void reset(const uint8_t* data, size_t size, int bit_width) {
    p_ = data;
    end_ = data + size;
    bit_width_ = bit_width;
    rle_left_ = 0;
    packed_left_ = 0;
  }
  // Decodes exactly n values or fails.
  Status get(uint32_t* out, int64_t n);
  // The next stretch of 1..n values from one run, for callers that treat
  // repeats apart (a dictionary gather fills a repeat without indices):
  // either a repeat of `value` (`repeat` set, nothing written) or values
  // unpacked into `out`; `got` says how many.
  Status next_batch(uint32_t* out, int64_t n, int64_t& got, bool& repeat, uint32_t& value);
  // When the next values come from a bit-packed run at a byte boundary and
  // the bit width divides 8, consumes whole bytes of it (8 / bit width
  // values each, at most max_values in all) and points `data` at them;
  // `bytes` is 0 (nothing consumed) otherwise. For decoders that expand a
  // packed byte at a time.
  Status take_packed_bytes(int64_t max_values, const uint8_t*& data, int64_t& bytes);
  // When the next values come from a bit-packed run at a group boundary,
  // consumes whole groups of 8 (at most max_values values), leaving 8
  // readable bytes past them, and points `data` at them; `groups` is 0
  // (nothing consumed) otherwise.
  Status take_packed_groups(int64_t max_values, const uint8_t*& data, int64_t& groups);
  int bit_width() const { return bit_width_; }
  // When the next n values are one repeat of `value`, consumes them and
  // sets `taken`; otherwise consumes nothing. Lets a column without NULLs
  // skip per-value level work.
  Status take_repeat(uint32_t value, int64_t n, bool& taken);
  Status skip(int64_t n);
  // Counts, among the next n values, those equal to `value`, writing one
  // byte per value (1 when equal). Used to turn definition levels into
  // validity without a wider scratch array.
  Status equal_mask(uint32_t value, uint8_t* out, int64_t n, int64_t& equal_count);

 private:
  Status next_run();
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  int bit_width_ = 0;
  int64_t rle_left_ = 0;
  uint32_t rle_value_ = 0;
  int64_t packed_left_ = 0;     // values left in the current bit-packed run
  const uint8_t* packed_ = nullptr;
  int64_t packed_pos_ = 0;      // index of the next value within the run
};

class DeltaBinaryPackedDecoder {
 public:
  // Reads the header at `data`; `size` bounds everything after it.
  Status init(const uint8_t* data, size_t size);
  int64_t total_values() const { return total_; }
  // The next n values (wrapping two's complement arithmetic, as written).
  Status get(int64_t* out, int64_t n);
  Status get32(int32_t* out, int64_t n);
  Status skip(int64_t n);
  // Pointer just past the last byte of all values (walks to the end).
  Result<const uint8_t*> end_of_data();

 private:
  Status next_block();
  Status load_miniblock();
  Status refill();
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint64_t block_size_ = 0, miniblocks_ = 0, per_miniblock_ = 0;
  int64_t total_ = 0, emitted_ = 0;
  uint64_t last_ = 0;
  bool first_pending_ = false;
  uint64_t min_delta_ = 0;
  const uint8_t* widths_ = nullptr;
  uint64_t miniblock_index_ = 0;
  int width_ = 0;
  const uint8_t* mb_data_ = nullptr;  // next unread byte of the miniblock
  int64_t mb_left_ = 0;               // values left in the miniblock
  uint64_t buffer_[512];
  int64_t buffered_ = 0, buffer_pos_ = 0;
};

// Reads an unsigned LEB128 varint; false when it runs off the end.
bool read_uleb(const uint8_t*& p, const uint8_t* end, uint64_t& out);

}  // namespace quorlix::parquet
