#include "parquet/column_reader.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <cstring>
#include <mutex>

#include "parquet/block_cache.h"
#include "parquet/codec.h"
#include "parquet/error.h"

namespace quorlix::parquet {

using arrow::BufferBuilder;
using int128_t = __int128;

namespace {

// Whether a data page of this encoding holds dictionary indices.
bool dictionary_encoded(int32_t e) {
  return e == int32_t(Encoding::PlainDictionary) || e == int32_t(Encoding::RleDictionary);
}

// String bytes are moved in whole 16-byte pieces, up to this many bytes
// past a value's end; dictionaries and string outputs keep this much slack.
constexpr size_t kCopySlack = 64;
// A page header's uncompressed size decides an allocation before any byte
// is decompressed; sizes past both bounds come only from damaged headers.
constexpr uint64_t kPlausiblePageBytes = uint64_t(64) << 20;
constexpr uint64_t kMaxCompressionRatio = 4096;

// Bytes of one physical value (0 for BOOLEAN bits and BYTE_ARRAY).
int physical_width(const ColumnDescriptor& c) {
  switch (c.physical) {
    case PhysicalType::Int32:
    case PhysicalType::Float: return 4;
    case PhysicalType::Int64:
    case PhysicalType::Double: return 8;
    case PhysicalType::Int96: return 12;
    case PhysicalType::FixedLenByteArray: return c.type_length;
    default: return 0;
  }
}

int output_width(Conversion c, const ColumnDescriptor& d) {
  switch (c) {
    case Conversion::Int32: case Conversion::Float: return 4;
    case Conversion::Int32ToInt8: return 1;
    case Conversion::Int32ToInt16: return 2;
    case Conversion::Int64: case Conversion::Double: case Conversion::Int96ToNanos: return 8;
    case Conversion::Int32ToDecimal: case Conversion::Int64ToDecimal: case Conversion::BytesToDecimal: return 16;
    case Conversion::FixedBinary: return d.type_length;
    default: return 0;
  }
}

// Output and physical values share their bytes: decode in place.
bool is_identity(Conversion c) {
  return c == Conversion::Int32 || c == Conversion::Int64 || c == Conversion::Float || c == Conversion::Double ||
         c == Conversion::FixedBinary;
}

const int128_t kDecimalLimit = [] {
  int128_t v = 1;
  for (int i = 0; i < 38; ++i) v *= 10;
  return v;
}();

Result<int128_t> decimal_from_be(const uint8_t* p, size_t n) {
  if (n == 0) return int128_t(0);
  const bool negative = p[0] & 0x80;
  // Bytes beyond 16 must be pure sign extension.
  while (n > 16) {
    if (p[0] != (negative ? 0xff : 0x00)) return parquet_error("decimal value exceeds 38 digits");
    ++p;
    --n;
  }
  unsigned __int128 u = negative ? ~(unsigned __int128)0 : 0;
  for (size_t i = 0; i < n; ++i) u = (u << 8) | p[i];
  int128_t v = int128_t(u);
  if (n == 16 && ((p[0] & 0x80) != 0) != negative) return parquet_error("decimal value exceeds 38 digits");
  if (v >= kDecimalLimit || v <= -kDecimalLimit) return parquet_error("decimal value exceeds 38 digits");
  return v;
}

void append_ones(OutputBuffer& bits, int64_t at, int64_t n) {
  bits.resize(size_t(arrow::bytes_for_bits(at + n)));
  uint8_t* b = bits.data();
  int64_t i = at;
  const int64_t end = at + n;
  while (i < end && (i & 7)) arrow::set_bit(b, i++);
  if (i < end) {
    const int64_t whole = (end - i) / 8;
    std::memset(b + i / 8, 0xff, size_t(whole));
    i += whole * 8;
  }
  while (i < end) arrow::set_bit(b, i++);
}

void append_mask(OutputBuffer& bits, int64_t at, const uint8_t* mask, int64_t n) {
  bits.resize(size_t(arrow::bytes_for_bits(at + n)));
  uint8_t* b = bits.data();
  int64_t i = 0;
  for (; i < n && ((at + i) & 7); ++i)
    if (mask[i]) arrow::set_bit(b, at + i);
  // Whole bytes: eight mask bytes (each 0 or 1) become one bitmap byte.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, mask + i, 8);
    b[(at + i) >> 3] = uint8_t((w * 0x0102040810204080ULL) >> 56);
  }
  for (; i < n; ++i)
    if (mask[i]) arrow::set_bit(b, at + i);
}

// A Decimal128 slot as two words: copies of it need no 16-byte alignment.
struct Word128 {
  uint64_t lo, hi;
};

// Moves `valid` dense values at the start of `slots` out to the slots whose
// mask byte is set, zeroing the others; walks backwards so the move works
// in place.
template <class T>
void spread_typed(T* slots, const uint8_t* mask, int64_t n, int64_t valid) {
  int64_t j = valid - 1;
  for (int64_t i = n - 1; i >= 0 && j < i; --i) {
    if (mask[i]) {
      slots[i] = slots[j--];
    } else {
      slots[i] = T{};
    }
  }
}

void spread(uint8_t* slots, int w, const uint8_t* mask, int64_t n, int64_t valid) {
  switch (w) {
    case 1: return spread_typed(slots, mask, n, valid);
    case 2: return spread_typed(reinterpret_cast<uint16_t*>(slots), mask, n, valid);
    case 4: return spread_typed(reinterpret_cast<uint32_t*>(slots), mask, n, valid);
    case 8: return spread_typed(reinterpret_cast<uint64_t*>(slots), mask, n, valid);
    case 16: return spread_typed(reinterpret_cast<Word128*>(slots), mask, n, valid);
    default: break;
  }
  int64_t j = valid - 1;
  for (int64_t i = n - 1; i >= 0 && j < i; --i) {
    if (mask[i]) {
      std::memmove(slots + i * w, slots + j * w, size_t(w));
      --j;
    } else {
      std::memset(slots + i * w, 0, size_t(w));
    }
  }
}

// Conversions that cannot fail turn physical values into output values in
// one pass (and a dictionary into output form once).
bool is_total_conversion(Conversion c, const ColumnDescriptor& d) {
  switch (c) {
    case Conversion::Int32ToInt8:
    case Conversion::Int32ToInt16:
    case Conversion::Int32ToDecimal: return d.physical == PhysicalType::Int32;
    case Conversion::Int64ToDecimal: return d.physical == PhysicalType::Int64;
    default: return false;
  }
}

// `src` holds n physical values (any alignment); `dst` gets n output values.
void convert_values(Conversion c, const uint8_t* src, uint8_t* dst, int64_t n) {
  switch (c) {
    case Conversion::Int32ToInt8:
      for (int64_t i = 0; i < n; ++i) {
        int32_t v;
        std::memcpy(&v, src + 4 * i, 4);
        dst[i] = uint8_t(v);
      }
      break;
    case Conversion::Int32ToInt16: {
      auto* out = reinterpret_cast<uint16_t*>(dst);
      for (int64_t i = 0; i < n; ++i) {
        int32_t v;
        std::memcpy(&v, src + 4 * i, 4);
        out[i] = uint16_t(v);
      }
      break;
    }
    case Conversion::Int32ToDecimal: {
      auto* out = reinterpret_cast<Word128*>(dst);
      for (int64_t i = 0; i < n; ++i) {
        int32_t v;
        std::memcpy(&v, src + 4 * i, 4);
        out[i] = {uint64_t(int64_t(v)), uint64_t(int64_t(v) >> 63)};
      }
      break;
    }
    case Conversion::Int64ToDecimal: {
      // Sign extension by shift: no per-value branch.
      auto* out = reinterpret_cast<Word128*>(dst);
      for (int64_t i = 0; i < n; ++i) {
        int64_t v;
        std::memcpy(&v, src + 8 * i, 8);
        out[i] = {uint64_t(v), uint64_t(v >> 63)};
      }
      break;
    }
    default:
      break;
  }
}

// Dictionary indices are unpacked this many at a time (on the stack, in L1).
constexpr int64_t kIndexBlock = 1024;

// One stretch of dictionary values (one call of the index decoder, up to
// max values) into `dst`: a repeat run fills one entry, bit-packed indices
// are unpacked a block at a time, checked all at once, then copied. Values
// move by memcpy of a constant size (plain moves), so `dst` needs no
// alignment.
// `idx` is the caller's scratch of kIndexBlock indices.
// Entries of S in the dictionary (T unless INT32/INT64 decimals, which
// are sign-extended into 16-byte T slots as they are copied).
template <class T, class S = T>
[[gnu::always_inline]] inline Status gather_stretch(RleDecoder& indices, const uint8_t* dict, uint32_t count,
                                                    uint8_t* dst, int64_t max, int64_t& got, uint32_t* idx) {
  constexpr size_t w = sizeof(T);
  const auto put = [](uint8_t* out, const uint8_t* entry) {
    if constexpr (sizeof(S) == sizeof(T)) {
      std::memcpy(out, entry, w);
    } else {
      put_widened<S>(out, entry);
    }
  };
  bool repeat = false;
  uint32_t value = 0;
  QX_RETURN_IF_ERROR(indices.next_batch(idx, std::min(max, kIndexBlock), got, repeat, value));
  if (repeat) {
    if (value >= count) return parquet_error("dictionary index out of range");
    T v;
    put(reinterpret_cast<uint8_t*>(&v), dict + sizeof(S) * value);
    for (int64_t i = 0; i < got; ++i) std::memcpy(dst + w * size_t(i), &v, w);
  } else {
    uint32_t bad = 0;
    for (int64_t i = 0; i < got; ++i) bad |= uint32_t(idx[i] >= count);
    if (bad) return parquet_error("dictionary index out of range");
    for (int64_t i = 0; i < got; ++i) put(dst + w * size_t(i), dict + sizeof(S) * idx[i]);
  }
  return Ok();
}

// Gathers n values of a dictionary of `count` entries (already in output
// form, or S widened as gather_stretch does) into `dst`.
template <class T, class S = T>
Status gather_dictionary(RleDecoder& indices, const uint8_t* dict, uint32_t count, uint8_t* dst, int64_t n) {
  uint32_t idx[kIndexBlock];
  // Values of 4, 8 or 16 bytes by indices of up to kMaxGatherWidth bits
  // gather straight from the packed bytes, a group of 8 at a time, without
  // writing the indices out first.
  constexpr bool kDirect = sizeof(T) == 4 || sizeof(T) == 8 || sizeof(T) == 16;
  const bool direct = kDirect && count > 0 && indices.bit_width() >= 1 && indices.bit_width() <= kMaxGatherWidth;
  while (n > 0) {
    if (direct) {
      const uint8_t* packed = nullptr;
      int64_t groups = 0;
      QX_RETURN_IF_ERROR(indices.take_packed_groups(n, packed, groups));
      if (groups > 0) {
        const bool good =
            sizeof(S) == sizeof(T)
                ? gather_packed(packed, indices.bit_width(), groups, dict, count, int(sizeof(T)), dst)
                : gather_packed_widened(packed, indices.bit_width(), groups, dict, count, int(sizeof(S)), dst);
        if (!good) return parquet_error("dictionary index out of range");
        dst += sizeof(T) * size_t(groups) * 8;
        n -= groups * 8;
        continue;
      }
    }
    int64_t got = 0;
    QX_RETURN_IF_ERROR((gather_stretch<T, S>(indices, dict, count, dst, n, got, idx)));
    dst += sizeof(T) * size_t(got);
    n -= got;
  }
  return Ok();
}

std::atomic<bool> widen_on_gather{true};
std::atomic<bool> dictionary_in_place{true};
std::atomic<bool> pick_dictionary_rows{true};

// One-byte values (one-letter flags, narrowed small integers) from indices
// of 1, 2 or 4 bits: every possible packed byte maps to its 8, 4 or 2
// output bytes through a 256-entry table, so a packed byte costs one load
// and one store instead of 8, 4 or 2 unpack-and-gather steps. Entries for
// bytes holding an index past the dictionary are marked bad.
struct ByteExpansion {
  const uint8_t* source = nullptr;
  uint32_t count = 0;
  int bit_width = 0;
  uint64_t table[256];
  uint8_t bad[256];

  void build(const uint8_t* dict, uint32_t n, int width) {
    source = dict;
    count = n;
    bit_width = width;
    const int per = 8 / width;
    const uint32_t mask = (1u << width) - 1;
    for (uint32_t b = 0; b < 256; ++b) {
      uint64_t entry = 0;
      uint8_t wrong = 0;
      for (int k = 0; k < per; ++k) {
        const uint32_t i = (b >> (k * width)) & mask;
        if (i >= n) {
          wrong = 1;
        } else {
          entry |= uint64_t(dict[i]) << (8 * k);
        }
      }
      table[b] = entry;
      bad[b] = wrong;
    }
  }
};

template <int kPer>
bool expand_bytes(const ByteExpansion& e, const uint8_t* packed, int64_t bytes, uint8_t* dst) {
  uint8_t bad = 0;
  for (int64_t i = 0; i < bytes; ++i) {
    std::memcpy(dst + kPer * i, &e.table[packed[i]], kPer);
    bad |= e.bad[packed[i]];
  }
  return bad == 0;
}

}  // namespace

// ---- OutputBuffer ---------------------------------------------------------------

static_assert(block_cache::kAlignment == arrow::kBufferAlignment);

// The first reservation of an empty buffer takes at least kFirstCapacity
// bytes; each later growth at least doubles it.
constexpr size_t kFirstCapacity = 256;

size_t fixed_width_capacity(int64_t rows, int width) {
  return arrow::round_up_64(std::max<size_t>(kFirstCapacity, size_t(std::max<int64_t>(rows, 0)) * size_t(width)));
}

void OutputBuffer::grow(size_t min_capacity) {
  size_t cap = std::max<size_t>(capacity_ ? capacity_ * 2 : kFirstCapacity, min_capacity);
  cap = arrow::round_up_64(cap);
  auto* p = static_cast<uint8_t*>(shared_pool_ ? arrow::allocate_block(cap) : block_cache::allocate(cap));
  if (!p) throw std::bad_alloc();
  if (size_) std::memcpy(p, data_, size_);
  release(data_, capacity_);
  data_ = p;
  capacity_ = cap;
}

void OutputBuffer::release(void* block, size_t capacity) const {
  if (block == nullptr) return;
  if (shared_pool_) {
    arrow::free_block(block, capacity);
  } else {
    block_cache::release(block, capacity);
  }
}

arrow::BufferRef OutputBuffer::finish() {
  // Pad to the alignment with zeros so written-out padding is deterministic.
  const size_t padded = arrow::round_up_64(std::max<size_t>(size_, 1));
  reserve(padded);
  std::memset(data_ + size_, 0, padded - size_);
  auto buffer = arrow::make_record<arrow::Buffer>(
      data_, size_, capacity_,
      arrow::Buffer::Release(shared_pool_ ? &arrow::free_block : &block_cache::release));
  data_ = nullptr;
  size_ = capacity_ = 0;
  return buffer;
}

// ---- ColumnBuilder -------------------------------------------------------------

ColumnBuilder::ColumnBuilder(const ColumnDescriptor& column, arrow::TypeRef type)
    : column_(&column), type_(std::move(type)), value_width_(output_width(column.conversion, column)) {
  if (column.conversion == Conversion::Utf8 || column.conversion == Conversion::Binary) {
    offsets_.append_value(int32_t(0));
  }
}

void ColumnBuilder::reserve(int64_t rows, size_t data_bytes) {
  const size_t total = size_t(length_ + rows);
  if (column_->conversion == Conversion::Utf8 || column_->conversion == Conversion::Binary) {
    offsets_.reserve((total + 1) * 4);
    data_.reserve(data_.size() + data_bytes + kCopySlack);
  } else if (column_->conversion == Conversion::Boolean) {
    values_.reserve(size_t(arrow::bytes_for_bits(int64_t(total))));
  } else {
    values_.reserve(total * size_t(value_width_));
  }
}

uint64_t ColumnBuilder::deferred_text_bytes() const {
  const arrow::ArrayData& e = *codes_entries_;
  const int32_t* eo = e.offsets32();
  const uint16_t* c = reinterpret_cast<const uint16_t*>(codes_.data());
  const uint8_t* v = validity_live_ ? validity_.data() : nullptr;
  uint64_t bytes = 0;
  for (int64_t i = 0; i < length_; ++i) {
    if (v == nullptr || arrow::get_bit(v, i)) bytes += uint64_t(eo[c[i] + 1] - eo[c[i]]);
  }
  return bytes;
}

void ColumnBuilder::codes_off() {
  if (deferred_) {
    // The deferred rows' strings, exactly as the dictionary gather writes
    // them: each valid row's entry bytes, NULL rows empty.
    deferred_ = false;
    const arrow::ArrayData& e = *codes_entries_;
    const int32_t* eo = e.offsets32();
    const uint8_t* ed = e.value_data();
    const uint16_t* c = codes_.data_as<uint16_t>();
    const uint8_t* v = validity_live_ ? validity_.data() : nullptr;
    data_.reserve(size_t(deferred_text_bytes()) + kCopySlack);
    int32_t* o = reinterpret_cast<int32_t*>(offsets_.append_uninitialized(size_t(length_) * 4));
    int32_t end = 0;
    for (int64_t i = 0; i < length_; ++i) {
      if (v == nullptr || arrow::get_bit(v, i)) {
        const int32_t len = eo[c[i] + 1] - eo[c[i]];
        data_.append(ed + eo[c[i]], size_t(len));
        end += len;
      }
      o[i] = end;
    }
  }
  codes_state_ = Codes::Off;
  codes_entries_.reset();
}

void ColumnBuilder::append_valid(int64_t n) {
  if (validity_live_) append_ones(validity_, length_, n);
}

void ColumnBuilder::append_validity(const uint8_t* mask, int64_t n) {
  if (!validity_live_) {
    validity_.clear();
    append_ones(validity_, 0, length_);
    validity_live_ = true;
  }
  append_mask(validity_, length_, mask, n);
}

Result<arrow::ArrayRef> ColumnBuilder::finish() {
  const int64_t n = length_;
  if (column_->conversion == Conversion::Null) return arrow::new_null_array(type_, n);
  arrow::BufferRef validity = null_count_ > 0 ? validity_.finish() : nullptr;
  if (column_->conversion == Conversion::Utf8 || column_->conversion == Conversion::Binary) {
    if (data_.size() > size_t(INT32_MAX)) return parquet_error("string data of one batch exceeds 2 GiB");
    if (column_->conversion == Conversion::Utf8 && utf8_unchecked_) {
      const uint8_t* d = data_.data();
      const size_t size = data_.size();
      if (!arrow::is_valid_utf8(d, size)) return parquet_error("invalid UTF-8 in column " + column_->path.back());
      // Whole-buffer validity plus every value starting on a character
      // boundary means every single value is valid.
      const int32_t* o = offsets_.data_as<int32_t>();
      for (int64_t i = 0; i < n; ++i) {
        if (size_t(o[i]) < size && (d[o[i]] & 0xc0) == 0x80)
          return parquet_error("invalid UTF-8 in column " + column_->path.back());
      }
    }
    if (deferred_ && codes_state_ == Codes::Live && n > 0 && codes_.size() == size_t(n) * 2) {
      auto array = arrow::make_record<arrow::ArrayData>();
      array->type = arrow::dictionary(arrow::uint16(), type_);
      array->length = n;
      array->null_count = null_count_;
      array->buffers = {validity, codes_.finish()};
      array->dictionary = codes_entries_;
      return arrow::ArrayRef(std::move(array));
    }
    if (deferred_) codes_off();  // no rows, or the codes were cut short
    auto offsets = offsets_.finish();
    auto data = data_.finish();
    arrow::ArrayRef array = arrow::make_array(type_, n, {validity, offsets, data});
    if (codes_state_ == Codes::Live && n > 0 && codes_.size() == size_t(n) * 2) {
      auto codes = std::make_shared<arrow::DictionaryCodes>();
      codes->entries = codes_entries_;
      codes->codes = codes_.finish();
      // Freshly made and not yet shared: completing it in place is safe.
      std::const_pointer_cast<arrow::ArrayData>(array)->codes = std::move(codes);
    }
    return array;
  }
  return arrow::make_array(type_, n, {validity, values_.finish()});
}

// ---- Pages -------------------------------------------------------------------

struct ColumnChunkReader::Dictionary {
  int64_t count = 0;
  BufferBuilder values;           // fixed-width physical values
  std::vector<uint32_t> offsets;  // byte arrays: count + 1 offsets into data
  std::string data;
  uint32_t max_length = 0;        // longest byte array
  bool same_length = true;        // every byte array is max_length long
  int utf8 = -1;                  // every entry valid UTF-8: 1 yes, 0 no, -1 not yet known
  // The values in one output form, made on first use by a converting read.
  Conversion converted_for = Conversion::None;
  OutputBuffer converted;
  std::unique_ptr<ByteExpansion> expansion;  // for one-byte outputs, made on first use
  // The entries as a Utf8 array, for the dictionary codes of output batches;
  // made on first use, `entries_state` 0 not yet tried, 1 made, -1 not possible.
  arrow::ArrayRef entries;
  int entries_state = 0;
  std::shared_ptr<void> charge;            // pays for values, offsets and data
  std::shared_ptr<void> converted_charge;  // pays for converted
};

struct ColumnChunkReader::Page {
  PageHeader header;
  const uint8_t* body = nullptr;
  size_t body_size = 0;
  bool loaded = false;
  int64_t values_left = 0;
  // Definition levels.
  RleDecoder def;
  bool legacy_levels = false;  // BIT_PACKED levels, MSB first
  const uint8_t* legacy_bits = nullptr;
  int64_t legacy_pos = 0;
  int legacy_width = 0;
  size_t legacy_bytes = 0;
  // Values.
  int32_t encoding = 0;
  const uint8_t* v = nullptr;
  const uint8_t* vend = nullptr;
  int64_t bit_pos = 0;  // PLAIN booleans
  RleDecoder indices;   // dictionary indices, RLE booleans
  DeltaBinaryPackedDecoder delta;   // DBP values, DLBA lengths, DBA suffix lengths
  DeltaBinaryPackedDecoder prefix;  // DBA prefix lengths
  std::string previous;             // DBA previous value
  int64_t stream_count = 0, stream_pos = 0;  // BYTE_STREAM_SPLIT
};

ColumnChunkReader::ColumnChunkReader(const ColumnDescriptor& column, int32_t codec, arrow::BufferRef chunk,
                                     int64_t num_rows, DecodeMemory* memory)
    : column_(column), codec_(codec), chunk_(std::move(chunk)), rows_left_(num_rows), memory_(memory) {}

Result<std::shared_ptr<void>> DecodeMemory::charge(size_t) { return std::shared_ptr<void>(); }

namespace {
namespace page_store {

// Decompression buffers a thread's column readers leave behind, for the
// next reader on that thread. A scan reads row group after row group of
// the same columns: without this, every group's reader allocates page
// buffers of the same sizes afresh, and the allocator hands back memory
// the kernel must fault in and zero again (a megabyte per column and row
// group for 122,880-row groups of 8-byte values). The buffers hold only
// bytes about to be overwritten by decompression, so which one a reader
// gets changes nothing it produces. What waits counts against the
// process-wide cap of kept memory, with the other stores.
constexpr size_t kMaxBlocks = 8;
constexpr size_t kMaxBytes = size_t{8} << 20;
// Smaller pages come cheaply from the allocator's own free lists.
constexpr size_t kMinBytes = size_t{64} << 10;

void free_page(void* data) { delete[] static_cast<uint8_t*>(data); }
using Store = block_cache::ThreadBlocks<kMaxBlocks, free_page>;

Store* store() { return Store::mine(); }

// A waiting buffer of at least `size` bytes (its size in `bytes`): the
// smallest that fits and is at most twice as large, else null.
uint8_t* take_waiting(size_t size, size_t& bytes) {
  if (size >= kMinBytes) {
    if (Store* s = store()) {
      std::lock_guard lock(s->mutex);
      size_t best = s->count;
      for (size_t i = 0; i < s->count; ++i) {
        const size_t b = s->blocks[i].bytes;
        if (b >= size && b / 2 <= size && (best == s->count || b < s->blocks[best].bytes)) best = i;
      }
      if (best < s->count) {
        bytes = s->blocks[best].bytes;
        return static_cast<uint8_t*>(s->take(best));
      }
    }
  }
  return nullptr;
}

void give(uint8_t* data, size_t bytes) {
  if (data == nullptr) return;
  if (bytes >= kMinBytes && bytes <= kMaxBytes) {
    if (Store* s = store()) {
      std::lock_guard lock(s->mutex);
      // A full store makes room by dropping its oldest blocks, also when the
      // cap of kept memory leaves no room for the block.
      while (s->count > 0 && (s->full() || s->bytes + bytes > kMaxBytes)) s->drop_oldest();
      while (!s->add(data, bytes)) {
        if (s->count == 0) {
          delete[] data;
          return;
        }
        s->drop_oldest();
      }
      return;
    }
  }
  delete[] data;
}

size_t waiting() {
  Store* s = store();
  if (s == nullptr) return 0;
  std::lock_guard lock(s->mutex);
  return s->count;
}

}  // namespace page_store
}  // namespace

size_t waiting_page_buffers() { return page_store::waiting(); }

ColumnChunkReader::~ColumnChunkReader() { page_store::give(page_storage_, page_storage_size_); }

Result<uint8_t*> ColumnChunkReader::page_buffer(size_t size) {
  // The dictionary is copied out of its page before any data page loads,
  // and a data page's bytes are dead once the next page loads, so one
  // buffer serves them all.
  size = std::max<size_t>(size, 1);
  if (size > page_storage_size_ || !page_storage_) {
    page_store::give(page_storage_, page_storage_size_);
    page_storage_ = nullptr;
    page_storage_size_ = 0;
    page_charge_.reset();
    size_t bytes = size;
    uint8_t* block = page_store::take_waiting(size, bytes);
    auto charged = charge(bytes);
    if (!charged) {
      page_store::give(block, bytes);
      return Err(std::move(charged).error());
    }
    page_charge_ = std::move(*charged);
    page_storage_ = block != nullptr ? block : new uint8_t[size];
    page_storage_size_ = bytes;
  }
  return page_storage_;
}

Status ColumnChunkReader::next_page() {
  const uint8_t* base = chunk_->data();
  const size_t size = chunk_->size();
  while (true) {
    if (pos_ >= size) return parquet_error("column " + column_.path.back() + " ends before its row group's rows");
    size_t header_size = 0;
    QX_ASSIGN_OR_RETURN(PageHeader h, decode_page_header(base + pos_, size - pos_, header_size));
    pos_ += header_size;
    if (h.compressed_page_size < 0 || size_t(h.compressed_page_size) > size - pos_)
      return parquet_error("page of column " + column_.path.back() + " runs past its column chunk");
    if (h.uncompressed_page_size < 0) return parquet_error("negative page size");
    if (uint64_t(h.uncompressed_page_size) > kPlausiblePageBytes &&
        uint64_t(h.uncompressed_page_size) > kMaxCompressionRatio * uint64_t(h.compressed_page_size))
      return parquet_error("page of column " + column_.path.back() + " claims an implausible uncompressed size");
    const uint8_t* body = base + pos_;
    const size_t body_size = size_t(h.compressed_page_size);
    pos_ += body_size;
    switch (PageType(h.type)) {
      case PageType::DictionaryPage:
        QX_RETURN_IF_ERROR(load_dictionary(h, body, body_size));
        continue;
      case PageType::DataPage:
        if (!h.data_page) return parquet_error("data page without its header");
        if (h.data_page->num_values < 0) return parquet_error("negative page value count");
        break;
      case PageType::DataPageV2:
        if (!h.data_page_v2) return parquet_error("data page without its header");
        if (h.data_page_v2->num_values < 0) return parquet_error("negative page value count");
        break;
      default:
        continue;  // index pages and unknown page types carry no values
    }
    if (!page_) page_ = std::make_unique<Page>();
    page_->header = std::move(h);
    page_->body = body;
    page_->body_size = body_size;
    page_->loaded = false;
    page_->values_left = page_->header.data_page ? page_->header.data_page->num_values
                                                 : page_->header.data_page_v2->num_values;
    if (page_->values_left > 0) return Ok();
  }
}

Status ColumnChunkReader::load_dictionary(const PageHeader& h, const uint8_t* body, size_t body_size) {
  if (!h.dictionary_page) return parquet_error("dictionary page without its header");
  const auto& dh = *h.dictionary_page;
  if (dh.encoding != int32_t(Encoding::Plain) && dh.encoding != int32_t(Encoding::PlainDictionary))
    return parquet_error("dictionary page with encoding " + encoding_name(dh.encoding));
  if (dh.num_values < 0) return parquet_error("negative dictionary size");
  const int w = physical_width(column_);
  if (codec_ != int32_t(Codec::Uncompressed) && column_.physical != PhysicalType::ByteArray &&
      column_.physical != PhysicalType::Boolean && h.uncompressed_page_size > 0 &&
      uint64_t(dh.num_values) * uint64_t(w) == uint64_t(h.uncompressed_page_size) &&
      dictionary_in_place.load(std::memory_order_relaxed)) {
    // Fixed-width entries that fill their page decompress straight into
    // the dictionary's own storage: no pass copying a large dictionary of
    // prices out of the page buffer. The page buffer still grows to the
    // page's size, so that the budget sees the same charges, in the same
    // order, as on the road that copies. A refused charge goes on by the
    // road that copies, which decompresses before it charges: a page that
    // is corrupt as well reports the corruption, as it always has.
    const size_t held = size_t(h.uncompressed_page_size);
    QX_RETURN_IF_ERROR(page_buffer(held));
    dictionary_.reset();
    auto charged = charge(held);
    if (charged) {
      auto dict = std::make_unique<Dictionary>();
      dict->charge = std::move(*charged);
      dict->count = dh.num_values;
      QX_RETURN_IF_ERROR(decompress(codec_, body, body_size, dict->values.append_uninitialized(held), held));
      dictionary_ = std::move(dict);
      return Ok();
    }
  }
  const uint8_t* data = body;
  size_t size = body_size;
  if (codec_ != int32_t(Codec::Uncompressed)) {
    size = size_t(h.uncompressed_page_size);
    QX_ASSIGN_OR_RETURN(uint8_t* storage, page_buffer(size));
    QX_RETURN_IF_ERROR(decompress(codec_, body, body_size, storage, size));
    data = storage;
  }
  // The dictionary it replaces goes first, so the two are never charged
  // together.
  dictionary_.reset();
  // Charged before it is built: byte arrays take their offsets and at most
  // the page's bytes, fixed-width values their count times the width.
  size_t held = 0;
  if (column_.physical == PhysicalType::ByteArray) {
    held = (size_t(std::min<int64_t>(dh.num_values, int64_t(size / 4))) + 1) * sizeof(uint32_t) + size + kCopySlack;
  } else if (column_.physical != PhysicalType::Boolean) {
    if (uint64_t(dh.num_values) * uint64_t(w) > size) return parquet_error("dictionary page ends early");
    held = size_t(dh.num_values) * size_t(w);
  }
  QX_ASSIGN_OR_RETURN(std::shared_ptr<void> charged, charge(held));
  auto dict = std::make_unique<Dictionary>();
  dict->charge = std::move(charged);
  dict->count = dh.num_values;
  if (column_.physical == PhysicalType::ByteArray) {
    dict->offsets.reserve(size_t(std::min<int64_t>(dh.num_values, int64_t(size / 4))) + 1);
    dict->offsets.push_back(0);
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    for (int64_t i = 0; i < dh.num_values; ++i) {
      if (end - p < 4) return parquet_error("dictionary page ends early");
      uint32_t len;
      std::memcpy(&len, p, 4);
      p += 4;
      if (len > size_t(end - p)) return parquet_error("dictionary value runs past its page");
      dict->data.append(reinterpret_cast<const char*>(p), len);
      if (i > 0 && len != dict->max_length) dict->same_length = false;
      dict->max_length = std::max(dict->max_length, len);
      p += len;
      if (dict->data.size() > UINT32_MAX) return parquet_error("dictionary too large");
      dict->offsets.push_back(uint32_t(dict->data.size()));
    }
    // Slack so short values can be copied in fixed-size moves.
    dict->data.append(kCopySlack, '\0');
  } else if (column_.physical == PhysicalType::Boolean) {
    return parquet_error("dictionary page for a BOOLEAN column");
  } else {
    dict->values.append(data, size_t(dh.num_values) * size_t(w));
  }
  dictionary_ = std::move(dict);
  return Ok();
}

Status ColumnChunkReader::load_page() {
  Page& pg = *page_;
  const PageHeader& h = pg.header;
  const size_t usize = size_t(h.uncompressed_page_size);
  const uint8_t* values = nullptr;
  size_t values_size = 0;
  const int def_width = column_.max_def_level == 0 ? 0 : 32 - __builtin_clz(uint32_t(column_.max_def_level));
  pg.legacy_levels = false;
  if (h.data_page) {
    const uint8_t* data = pg.body;
    size_t size = pg.body_size;
    if (codec_ != int32_t(Codec::Uncompressed)) {
      QX_ASSIGN_OR_RETURN(uint8_t* storage, page_buffer(usize));
      QX_RETURN_IF_ERROR(decompress(codec_, pg.body, pg.body_size, storage, usize));
      data = storage;
      size = usize;
    }
    const uint8_t* end = data + size;
    const uint8_t* p = data;
    if (column_.max_rep_level > 0) return parquet_error("repeated column " + column_.path.back());
    if (column_.max_def_level > 0) {
      const int32_t enc = h.data_page->definition_level_encoding;
      if (enc == int32_t(Encoding::Rle)) {
        if (end - p < 4) return parquet_error("definition levels end early");
        uint32_t len;
        std::memcpy(&len, p, 4);
        p += 4;
        if (len > size_t(end - p)) return parquet_error("definition levels run past their page");
        pg.def.reset(p, len, def_width);
        p += len;
      } else if (enc == int32_t(Encoding::BitPacked)) {
        const uint64_t bytes = (uint64_t(h.data_page->num_values) * def_width + 7) / 8;
        if (bytes > uint64_t(end - p)) return parquet_error("definition levels run past their page");
        pg.legacy_levels = true;
        pg.legacy_bits = p;
        pg.legacy_pos = 0;
        pg.legacy_width = def_width;
        pg.legacy_bytes = size_t(bytes);
        p += bytes;
      } else {
        return parquet_error("definition level encoding " + encoding_name(enc) + " is not readable");
      }
    }
    values = p;
    values_size = size_t(end - p);
    pg.encoding = h.data_page->encoding;
  } else {
    const auto& v2 = *h.data_page_v2;
    if (v2.definition_levels_byte_length < 0 || v2.repetition_levels_byte_length < 0 ||
        uint64_t(v2.definition_levels_byte_length) + uint64_t(v2.repetition_levels_byte_length) > pg.body_size)
      return parquet_error("page levels run past their page");
    if (column_.max_rep_level > 0) return parquet_error("repeated column " + column_.path.back());
    const size_t level_bytes = size_t(v2.definition_levels_byte_length) + size_t(v2.repetition_levels_byte_length);
    pg.def.reset(pg.body + v2.repetition_levels_byte_length, size_t(v2.definition_levels_byte_length), def_width);
    const uint8_t* compressed = pg.body + level_bytes;
    const size_t compressed_size = pg.body_size - level_bytes;
    if (v2.is_compressed && codec_ != int32_t(Codec::Uncompressed)) {
      if (usize < level_bytes) return parquet_error("page sizes disagree");
      const size_t out = usize - level_bytes;
      QX_ASSIGN_OR_RETURN(uint8_t* storage, page_buffer(out));
      // An empty body is legal for a page without values and is no valid
      // compressed stream for some codecs.
      if (compressed_size == 0) {
        if (out != 0) return parquet_error("empty compressed page body");
      } else {
        QX_RETURN_IF_ERROR(decompress(codec_, compressed, compressed_size, storage, out));
      }
      values = storage;
      values_size = out;
    } else {
      values = compressed;
      values_size = compressed_size;
    }
    pg.encoding = v2.encoding;
  }
  pg.v = values;
  pg.vend = values + values_size;
  pg.bit_pos = 0;
  const int32_t enc = pg.encoding;
  const PhysicalType t = column_.physical;
  switch (Encoding(enc)) {
    case Encoding::Plain:
      break;
    case Encoding::PlainDictionary:
    case Encoding::RleDictionary: {
      if (!dictionary_) return parquet_error("dictionary-encoded page without a dictionary");
      if (pg.v >= pg.vend) {
        pg.indices.reset(pg.v, 0, 0);
        break;
      }
      const int bw = *pg.v;
      if (bw > 32) return parquet_error("dictionary index bit width above 32");
      pg.indices.reset(pg.v + 1, size_t(pg.vend - pg.v - 1), bw);
      break;
    }
    case Encoding::Rle: {
      if (t != PhysicalType::Boolean) return parquet_error("RLE values on a non-BOOLEAN column");
      if (pg.vend - pg.v < 4) return parquet_error("RLE values end early");
      uint32_t len;
      std::memcpy(&len, pg.v, 4);
      if (len > size_t(pg.vend - pg.v - 4)) return parquet_error("RLE values run past their page");
      pg.indices.reset(pg.v + 4, len, 1);
      break;
    }
    case Encoding::DeltaBinaryPacked:
      if (t != PhysicalType::Int32 && t != PhysicalType::Int64)
        return parquet_error("DELTA_BINARY_PACKED on a " + std::string(physical_type_name(t)) + " column");
      QX_RETURN_IF_ERROR(pg.delta.init(pg.v, size_t(pg.vend - pg.v)));
      break;
    case Encoding::DeltaLengthByteArray: {
      if (t != PhysicalType::ByteArray) return parquet_error("DELTA_LENGTH_BYTE_ARRAY on a non-BYTE_ARRAY column");
      DeltaBinaryPackedDecoder probe;
      QX_RETURN_IF_ERROR(probe.init(pg.v, size_t(pg.vend - pg.v)));
      QX_ASSIGN_OR_RETURN(const uint8_t* data_start, probe.end_of_data());
      QX_RETURN_IF_ERROR(pg.delta.init(pg.v, size_t(pg.vend - pg.v)));
      pg.v = data_start;
      break;
    }
    case Encoding::DeltaByteArray: {
      if (t != PhysicalType::ByteArray && t != PhysicalType::FixedLenByteArray)
        return parquet_error("DELTA_BYTE_ARRAY on a " + std::string(physical_type_name(t)) + " column");
      QX_RETURN_IF_ERROR(pg.prefix.init(pg.v, size_t(pg.vend - pg.v)));
      DeltaBinaryPackedDecoder probe;
      QX_RETURN_IF_ERROR(probe.init(pg.v, size_t(pg.vend - pg.v)));
      QX_ASSIGN_OR_RETURN(const uint8_t* suffixes, probe.end_of_data());
      QX_RETURN_IF_ERROR(pg.delta.init(suffixes, size_t(pg.vend - suffixes)));
      DeltaBinaryPackedDecoder probe2;
      QX_RETURN_IF_ERROR(probe2.init(suffixes, size_t(pg.vend - suffixes)));
      QX_ASSIGN_OR_RETURN(const uint8_t* data_start, probe2.end_of_data());
      pg.v = data_start;
      pg.previous.clear();
      break;
    }
    case Encoding::ByteStreamSplit: {
      const int w = physical_width(column_);
      if (w == 0) return parquet_error("BYTE_STREAM_SPLIT on a " + std::string(physical_type_name(t)) + " column");
      const size_t size = size_t(pg.vend - pg.v);
      if (size % size_t(w) != 0) return parquet_error("BYTE_STREAM_SPLIT page size is not a multiple of its width");
      pg.stream_count = int64_t(size / size_t(w));
      pg.stream_pos = 0;
      break;
    }
    default:
      return parquet_error("encoding " + encoding_name(enc) + " is not readable");
  }
  pg.loaded = true;
  return Ok();
}

// Decodes n definition levels; with `out`, appends validity bits and leaves
// one mask byte per value in the builder's scratch.
Status ColumnChunkReader::decode_levels(int64_t n, ColumnBuilder* out, int64_t& valid) {
  Page& pg = *page_;
  if (column_.max_def_level == 0) {
    valid = n;
    if (out) out->append_valid(n);
    return Ok();
  }
  if (!pg.legacy_levels) {
    // The usual optional column without NULLs: one repeat of the maximum
    // level covers the whole read, and no mask is needed.
    bool all_valid = false;
    QX_RETURN_IF_ERROR(pg.def.take_repeat(uint32_t(column_.max_def_level), n, all_valid));
    if (all_valid) {
      valid = n;
      if (out) out->append_valid(n);
      return Ok();
    }
  }
  std::vector<uint8_t>& mask = mask_;
  if (mask.size() < size_t(n)) mask.resize(size_t(n));
  valid = 0;
  if (pg.legacy_levels) {
    const uint32_t max_def = uint32_t(column_.max_def_level);
    for (int64_t i = 0; i < n; ++i) {
      uint32_t level = 0;
      for (int b = 0; b < pg.legacy_width; ++b) {
        const int64_t bit = pg.legacy_pos * pg.legacy_width + b;
        if (size_t(bit / 8) >= pg.legacy_bytes) return parquet_error("definition levels end early");
        level = (level << 1) | ((pg.legacy_bits[bit / 8] >> (7 - bit % 8)) & 1);
      }
      ++pg.legacy_pos;
      if (level > max_def) return parquet_error("definition level above its maximum");
      mask[size_t(i)] = level == max_def;
      valid += mask[size_t(i)];
    }
  } else {
    QX_RETURN_IF_ERROR(pg.def.equal_mask(uint32_t(column_.max_def_level), mask.data(), n, valid));
  }
  if (out) {
    if (valid == n) out->append_valid(n);
    else out->append_validity(mask.data(), n);
  }
  return Ok();
}

Status ColumnChunkReader::skip_values(int64_t n) {
  if (n == 0) return Ok();
  Page& pg = *page_;
  const int w = physical_width(column_);
  switch (Encoding(pg.encoding)) {
    case Encoding::Plain:
      if (column_.physical == PhysicalType::Boolean) {
        if (uint64_t(pg.bit_pos + n) > uint64_t(pg.vend - pg.v) * 8) return parquet_error("page ends early");
        pg.bit_pos += n;
      } else if (column_.physical == PhysicalType::ByteArray) {
        for (int64_t i = 0; i < n; ++i) {
          if (pg.vend - pg.v < 4) return parquet_error("page ends early");
          uint32_t len;
          std::memcpy(&len, pg.v, 4);
          if (len > size_t(pg.vend - pg.v - 4)) return parquet_error("value runs past its page");
          pg.v += 4 + len;
        }
      } else {
        if (uint64_t(n) * uint64_t(w) > uint64_t(pg.vend - pg.v)) return parquet_error("page ends early");
        pg.v += size_t(n) * size_t(w);
      }
      return Ok();
    case Encoding::PlainDictionary:
    case Encoding::RleDictionary:
    case Encoding::Rle:
      return pg.indices.skip(n);
    case Encoding::DeltaBinaryPacked:
      return pg.delta.skip(n);
    case Encoding::ByteStreamSplit:
      if (n > pg.stream_count - pg.stream_pos) return parquet_error("page ends early");
      pg.stream_pos += n;
      return Ok();
    default: {
      // Length-delta encodings carry no per-value sizes up front: decode.
      return decode_binary(n, [](std::string_view) { return Ok(); });
    }
  }
}


template <class F>
Status ColumnChunkReader::decode_binary(int64_t n, F&& f) {
  Page& pg = *page_;
  switch (Encoding(pg.encoding)) {
    case Encoding::Plain:
      if (column_.physical != PhysicalType::ByteArray) break;
      for (int64_t i = 0; i < n; ++i) {
        if (pg.vend - pg.v < 4) return parquet_error("page ends early");
        uint32_t len;
        std::memcpy(&len, pg.v, 4);
        if (len > size_t(pg.vend - pg.v - 4)) return parquet_error("value runs past its page");
        QX_RETURN_IF_ERROR(f(std::string_view(reinterpret_cast<const char*>(pg.v + 4), len)));
        pg.v += 4 + len;
      }
      return Ok();
    case Encoding::PlainDictionary:
    case Encoding::RleDictionary: {
      if (column_.physical != PhysicalType::ByteArray) break;
      const Dictionary& d = *dictionary_;
      uint32_t idx[1024];
      while (n > 0) {
        const int64_t m = std::min<int64_t>(n, 1024);
        QX_RETURN_IF_ERROR(pg.indices.get(idx, m));
        for (int64_t i = 0; i < m; ++i) {
          if (idx[i] >= uint64_t(d.count)) return parquet_error("dictionary index out of range");
          const uint32_t a = d.offsets[idx[i]], b = d.offsets[idx[i] + 1];
          QX_RETURN_IF_ERROR(f(std::string_view(d.data.data() + a, b - a)));
        }
        n -= m;
      }
      return Ok();
    }
    case Encoding::DeltaLengthByteArray: {
      int64_t len[256];
      while (n > 0) {
        const int64_t m = std::min<int64_t>(n, 256);
        QX_RETURN_IF_ERROR(pg.delta.get(len, m));
        for (int64_t i = 0; i < m; ++i) {
          if (len[i] < 0 || uint64_t(len[i]) > uint64_t(pg.vend - pg.v)) return parquet_error("value runs past its page");
          QX_RETURN_IF_ERROR(f(std::string_view(reinterpret_cast<const char*>(pg.v), size_t(len[i]))));
          pg.v += len[i];
        }
        n -= m;
      }
      return Ok();
    }
    case Encoding::DeltaByteArray: {
      int64_t pre[256], suf[256];
      while (n > 0) {
        const int64_t m = std::min<int64_t>(n, 256);
        QX_RETURN_IF_ERROR(pg.prefix.get(pre, m));
        QX_RETURN_IF_ERROR(pg.delta.get(suf, m));
        for (int64_t i = 0; i < m; ++i) {
          if (pre[i] < 0 || uint64_t(pre[i]) > pg.previous.size()) return parquet_error("DELTA_BYTE_ARRAY prefix longer than the previous value");
          if (suf[i] < 0 || uint64_t(suf[i]) > uint64_t(pg.vend - pg.v)) return parquet_error("value runs past its page");
          pg.previous.resize(size_t(pre[i]));
          pg.previous.append(reinterpret_cast<const char*>(pg.v), size_t(suf[i]));
          pg.v += suf[i];
          QX_RETURN_IF_ERROR(f(std::string_view(pg.previous)));
        }
        n -= m;
      }
      return Ok();
    }
    default:
      break;
  }
  return parquet_error("encoding " + encoding_name(pg.encoding) + " on a " + physical_type_name(column_.physical) +
                       " column");
}

Status ColumnChunkReader::decode_fixed(uint8_t* dst, int64_t n) {
  if (n == 0) return Ok();
  Page& pg = *page_;
  const int w = physical_width(column_);
  switch (Encoding(pg.encoding)) {
    case Encoding::Plain: {
      if (column_.physical == PhysicalType::ByteArray || column_.physical == PhysicalType::Boolean) break;
      const uint64_t bytes = uint64_t(n) * uint64_t(w);
      if (bytes > uint64_t(pg.vend - pg.v)) return parquet_error("page of column " + column_.path.back() + " ends early");
      std::memcpy(dst, pg.v, size_t(bytes));
      pg.v += bytes;
      return Ok();
    }
    case Encoding::PlainDictionary:
    case Encoding::RleDictionary: {
      const Dictionary& d = *dictionary_;
      const uint8_t* dv = d.values.data();
      const uint32_t count = uint32_t(d.count);
      switch (w) {
        case 4: return gather_dictionary<uint32_t>(pg.indices, dv, count, dst, n);
        case 8: return gather_dictionary<uint64_t>(pg.indices, dv, count, dst, n);
        case 16: return gather_dictionary<Word128>(pg.indices, dv, count, dst, n);
        default: break;
      }
      uint32_t idx[kIndexBlock];
      while (n > 0) {
        const int64_t m = std::min(n, kIndexBlock);
        QX_RETURN_IF_ERROR(pg.indices.get(idx, m));
        uint32_t bad = 0;
        for (int64_t i = 0; i < m; ++i) bad |= uint32_t(idx[i] >= count);
        if (bad) return parquet_error("dictionary index out of range");
        for (int64_t i = 0; i < m; ++i) std::memcpy(dst + size_t(w) * i, dv + size_t(w) * idx[i], size_t(w));
        dst += size_t(w) * m;
        n -= m;
      }
      return Ok();
    }
    case Encoding::DeltaBinaryPacked:
      if (column_.physical == PhysicalType::Int32) return pg.delta.get32(reinterpret_cast<int32_t*>(dst), n);
      return pg.delta.get(reinterpret_cast<int64_t*>(dst), n);
    case Encoding::ByteStreamSplit: {
      if (n > pg.stream_count - pg.stream_pos) return parquet_error("page of column " + column_.path.back() + " ends early");
      const uint8_t* base = pg.v + pg.stream_pos;
      const size_t stride = size_t(pg.stream_count);
      for (int64_t i = 0; i < n; ++i)
        for (int b = 0; b < w; ++b) dst[size_t(i) * w + b] = base[size_t(b) * stride + size_t(i)];
      pg.stream_pos += n;
      return Ok();
    }
    case Encoding::DeltaByteArray:
      return decode_binary(n, [&](std::string_view v) -> Status {
        if (v.size() != size_t(w)) return parquet_error("fixed-length value of the wrong length");
        std::memcpy(dst, v.data(), size_t(w));
        dst += w;
        return Ok();
      });
    default:
      break;
  }
  return parquet_error("encoding " + encoding_name(pg.encoding) + " on a " + physical_type_name(column_.physical) +
                       " column");
}

Status ColumnChunkReader::gather_bytes(const uint8_t* dict, uint8_t* dst, int64_t n) {
  RleDecoder& indices = page_->indices;
  Dictionary& d = *dictionary_;
  const uint32_t count = uint32_t(d.count);
  const int width = indices.bit_width();
  if (width != 1 && width != 2 && width != 4) return gather_dictionary<uint8_t>(indices, dict, count, dst, n);
  if (!d.expansion) d.expansion = std::make_unique<ByteExpansion>();
  ByteExpansion& e = *d.expansion;
  if (e.source != dict || e.count != count || e.bit_width != width) e.build(dict, count, width);
  const int per = 8 / width;
  while (n > 0) {
    const uint8_t* packed = nullptr;
    int64_t bytes = 0;
    QX_RETURN_IF_ERROR(indices.take_packed_bytes(n, packed, bytes));
    if (bytes > 0) {
      const bool ok = per == 8   ? expand_bytes<8>(e, packed, bytes, dst)
                      : per == 4 ? expand_bytes<4>(e, packed, bytes, dst)
                                 : expand_bytes<2>(e, packed, bytes, dst);
      if (!ok) return parquet_error("dictionary index out of range");
      dst += bytes * per;
      n -= bytes * per;
      continue;
    }
    // A repeat run, a read that starts mid-byte, or the last few values.
    int64_t got = 0;
    uint32_t idx[kIndexBlock];
    QX_RETURN_IF_ERROR(gather_stretch<uint8_t>(indices, dict, count, dst, n, got, idx));
    dst += got;
    n -= got;
  }
  return Ok();
}

Result<const uint8_t*> ColumnChunkReader::converted_dictionary(Conversion conv, int width) {
  Dictionary& d = *dictionary_;
  if (d.converted_for != conv) {
    d.expansion.reset();
    d.converted.clear();
    const size_t bytes = size_t(d.count) * size_t(width) + 1;
    d.converted_charge.reset();
    d.converted_for = Conversion::None;
    QX_ASSIGN_OR_RETURN(d.converted_charge, charge(arrow::round_up_64(std::max<size_t>(bytes, 256))));
    uint8_t* out = d.converted.append_uninitialized(bytes);
    convert_values(conv, d.values.data(), out, d.count);
    d.converted_for = conv;
  }
  return d.converted.data();
}

// n values under a total conversion, dense, straight into `dst`: a
// dictionary gathers from its converted copy, PLAIN converts from the page
// bytes, other encodings decode to scratch first.
Status ColumnChunkReader::decode_converted(Conversion conv, uint8_t* dst, int64_t n) {
  if (n == 0) return Ok();
  Page& pg = *page_;
  const int pw = physical_width(column_);
  const int w = output_width(conv, column_);
  switch (Encoding(pg.encoding)) {
    case Encoding::PlainDictionary:
    case Encoding::RleDictionary: {
      if ((conv == Conversion::Int32ToDecimal || conv == Conversion::Int64ToDecimal) &&
          widen_on_gather.load(std::memory_order_relaxed)) {
        const uint32_t count = uint32_t(dictionary_->count);
        const uint8_t* dv = dictionary_->values.data();
        // From the file's entries, each widened as it is copied: a 16-byte
        // copy of the whole dictionary made first costs a pass over every
        // entry (of a large dictionary of prices, more than the gathers a
        // filtered read makes from it) and twice the entries' bytes in cache.
        return pw == 4 ? gather_dictionary<Word128, int32_t>(pg.indices, dv, count, dst, n)
                       : gather_dictionary<Word128, int64_t>(pg.indices, dv, count, dst, n);
      }
      QX_ASSIGN_OR_RETURN(const uint8_t* dv, converted_dictionary(conv, w));
      const uint32_t count = uint32_t(dictionary_->count);
      switch (w) {
        case 1: return gather_bytes(dv, dst, n);
        case 2: return gather_dictionary<uint16_t>(pg.indices, dv, count, dst, n);
        default: return gather_dictionary<Word128>(pg.indices, dv, count, dst, n);
      }
    }
    case Encoding::Plain: {
      const uint64_t bytes = uint64_t(n) * uint64_t(pw);
      if (bytes > uint64_t(pg.vend - pg.v)) return parquet_error("page of column " + column_.path.back() + " ends early");
      convert_values(conv, pg.v, dst, n);
      pg.v += bytes;
      return Ok();
    }
    default: {
      if (scratch_.size() < size_t(n) * size_t(pw)) scratch_.resize(size_t(n) * size_t(pw));
      QX_RETURN_IF_ERROR(decode_fixed(scratch_.data(), n));
      convert_values(conv, scratch_.data(), dst, n);
      return Ok();
    }
  }
}

Status ColumnChunkReader::decode_bools(uint8_t* dst, int64_t n) {
  Page& pg = *page_;
  if (pg.encoding == int32_t(Encoding::Plain)) {
    if (uint64_t(pg.bit_pos + n) > uint64_t(pg.vend - pg.v) * 8) return parquet_error("page of column " + column_.path.back() + " ends early");
    for (int64_t i = 0; i < n; ++i) dst[i] = arrow::get_bit(pg.v, pg.bit_pos + i);
    pg.bit_pos += n;
    return Ok();
  }
  if (pg.encoding == int32_t(Encoding::Rle)) {
    uint32_t tmp[1024];
    while (n > 0) {
      const int64_t m = std::min<int64_t>(n, 1024);
      QX_RETURN_IF_ERROR(pg.indices.get(tmp, m));
      for (int64_t i = 0; i < m; ++i) dst[i] = uint8_t(tmp[i] != 0);
      dst += m;
      n -= m;
    }
    return Ok();
  }
  return parquet_error("encoding " + encoding_name(pg.encoding) + " on a BOOLEAN column");
}

namespace {

// Writes dense value j to slot i for each valid slot (all slots when
// `mask` is null).
template <class F>
Status place(int64_t n, int64_t valid, const uint8_t* mask, F&& f) {
  if (valid == n) {
    for (int64_t i = 0; i < n; ++i) QX_RETURN_IF_ERROR(f(i, i));
    return Ok();
  }
  int64_t j = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (mask[i]) QX_RETURN_IF_ERROR(f(i, j++));
  }
  return Ok();
}

}  // namespace

namespace {

// Below this longest entry, a block's string bytes are reserved for its
// worst case instead of summed first.
constexpr uint32_t kReserveWorstCase = 256;

// The next block of up to `max` dictionary indices into `idx` (a repeat run
// spread over the block), every one checked against the dictionary's
// `count` entries.
[[gnu::always_inline]] inline Status next_index_block(RleDecoder& indices, uint32_t count, int64_t max, uint32_t* idx, int64_t& got) {
  bool repeat = false;
  uint32_t value = 0;
  QX_RETURN_IF_ERROR(indices.next_batch(idx, std::min(max, kIndexBlock), got, repeat, value));
  if (repeat) {
    if (value >= count) return parquet_error("dictionary index out of range");
    std::fill(idx, idx + got, value);
  } else {
    uint32_t bad = 0;
    for (int64_t i = 0; i < got; ++i) bad |= uint32_t(idx[i] >= count);
    if (bad) return parquet_error("dictionary index out of range");
  }
  return Ok();
}

// Copies the entries of `idx` (checked) after `dst`, writing the running
// end offset of every slot; NULL slots (mask 0) repeat the previous end.
// Returns the new end of the bytes. With kPieces > 0 every entry is at most
// kPieces * 16 bytes long and moves as that many 16-byte pieces (the same
// count for every value, so no branch on its length); 0 copies each
// entry's exact length.
template <bool kNulls, int kPieces>
uint8_t* copy_entries(const uint32_t* idx, int64_t m, const uint32_t* doff, const char* dbytes, uint8_t* dst,
                      int32_t& end, int32_t* offsets, int64_t& slot, const uint8_t* mask) {
  for (int64_t i = 0; i < m; ++i) {
    if constexpr (kNulls) {
      while (!mask[slot]) offsets[slot++] = end;
    }
    const uint32_t a = doff[idx[i]], len = doff[idx[i] + 1] - a;
    if constexpr (kPieces > 0) {
      for (int k = 0; k < kPieces; ++k) std::memcpy(dst + 16 * k, dbytes + a + 16 * k, 16);
    } else {
      std::memcpy(dst, dbytes + a, len);
    }
    dst += len;
    end += int32_t(len);
    offsets[slot++] = end;
  }
  return dst;
}

template <bool kNulls>
uint8_t* copy_entries(uint32_t max_length, const uint32_t* idx, int64_t m, const uint32_t* doff, const char* dbytes,
                      uint8_t* dst, int32_t& end, int32_t* offsets, int64_t& slot, const uint8_t* mask) {
  static_assert(kCopySlack >= 64, "four 16-byte pieces read and write up to 63 bytes past a value");
  switch ((max_length + 15) / 16) {
    case 0:
    case 1: return copy_entries<kNulls, 1>(idx, m, doff, dbytes, dst, end, offsets, slot, mask);
    case 2: return copy_entries<kNulls, 2>(idx, m, doff, dbytes, dst, end, offsets, slot, mask);
    case 3: return copy_entries<kNulls, 3>(idx, m, doff, dbytes, dst, end, offsets, slot, mask);
    case 4: return copy_entries<kNulls, 4>(idx, m, doff, dbytes, dst, end, offsets, slot, mask);
    default: return copy_entries<kNulls, 0>(idx, m, doff, dbytes, dst, end, offsets, slot, mask);
  }
}

}  // namespace

const arrow::ArrayRef* ColumnChunkReader::code_entries(const ColumnBuilder& out) {
  Dictionary& d = *dictionary_;
  if (out.column_->conversion != Conversion::Utf8 || d.utf8 != 1) return nullptr;
  if (d.entries_state == 0) {
    d.entries_state = -1;
    const size_t bytes = d.offsets.back();
    if (d.count > 0 && uint64_t(d.count) <= arrow::kMaxDictionaryCodes && bytes <= size_t(INT32_MAX)) {
      auto offsets = arrow::Buffer::allocate_for_overwrite(size_t(d.count + 1) * 4);
      auto* o = reinterpret_cast<int32_t*>(offsets->mutable_data());
      for (int64_t i = 0; i <= d.count; ++i) o[i] = int32_t(d.offsets[size_t(i)]);
      d.entries = arrow::make_array(arrow::utf8(), d.count,
                                    {nullptr, std::move(offsets), arrow::Buffer::copy_of(d.data.data(), bytes)});
      d.entries_state = 1;
    }
  }
  return d.entries_state == 1 ? &d.entries : nullptr;
}

// Dictionary-encoded strings of a builder that defers them: the indices
// are checked and kept as entry numbers (NULL slots 0), and the bytes the
// rows would take are counted, failing where the gather below would fail.
Status ColumnChunkReader::defer_strings(int64_t n, int64_t valid, ColumnBuilder& out, uint16_t* codes) {
  Page& pg = *page_;
  Dictionary& d = *dictionary_;
  const uint32_t* doff = d.offsets.data();
  const uint32_t count = uint32_t(d.count);
  const uint8_t* mask = mask_.data();
  const bool nulls = valid != n;
  uint32_t idx[kIndexBlock];
  int64_t slot = 0;
  for (int64_t done = 0; done < valid;) {
    int64_t m = 0;
    QX_RETURN_IF_ERROR(next_index_block(pg.indices, count, valid - done, idx, m));
    // deferred_bytes_ bounds the bytes so far (m entries of the longest
    // length a block) until that bound could pass 2 GiB; from then on it
    // counts them exactly, so the error comes exactly where the gather's
    // would.
    uint64_t bytes = uint64_t(m) * d.max_length;
    if (!out.deferred_exact_ &&
        (d.max_length > kReserveWorstCase || out.deferred_bytes_ + bytes > uint64_t(INT32_MAX))) {
      // Exactly: the rows before this read, and this read's slots so far.
      uint64_t exact = out.deferred_text_bytes();
      for (int64_t k = 0; k < slot; ++k) {
        if (!nulls || mask[k]) exact += doff[codes[k] + 1] - doff[codes[k]];
      }
      out.deferred_bytes_ = exact;
      out.deferred_exact_ = true;
    }
    if (out.deferred_exact_) {
      bytes = 0;
      for (int64_t i = 0; i < m; ++i) bytes += doff[idx[i] + 1] - doff[idx[i]];
      if (out.deferred_bytes_ + bytes > uint64_t(INT32_MAX))
        return parquet_error("string data of one batch exceeds 2 GiB");
    }
    out.deferred_bytes_ += bytes;
    if (!nulls) {
      for (int64_t i = 0; i < m; ++i) codes[slot + i] = uint16_t(idx[i]);
      slot += m;
    } else {
      for (int64_t i = 0; i < m; ++i) {
        while (!mask[slot]) codes[slot++] = 0;
        codes[slot++] = uint16_t(idx[i]);
      }
    }
    done += m;
  }
  for (; slot < n; ++slot) codes[slot] = 0;
  return Ok();
}

// Dictionary-encoded strings: indices a block at a time (a repeat run as a
// block of one index), offsets and bytes written in one pass.
bool ColumnChunkReader::dictionary_utf8() {
  Dictionary& d = *dictionary_;
  if (d.utf8 < 0) {
    // The entries' bytes lie end to end: the whole buffer valid and every
    // entry starting on a character boundary means every entry is valid,
    // checked in one pass instead of one call per entry.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(d.data.data());
    d.utf8 = d.count == 0 ||
             arrow::is_valid_utf8(bytes + d.offsets[0], size_t(d.offsets[size_t(d.count)] - d.offsets[0]));
    for (int64_t i = 0; i < d.count && d.utf8; ++i) {
      const int64_t at = d.offsets[size_t(i)];
      if (at < d.offsets[size_t(i) + 1] && (bytes[at] & 0xc0) == 0x80) d.utf8 = 0;
    }
  }
  return d.utf8 == 1;
}

void ColumnChunkReader::dictionary_text(const uint32_t*& offsets, const char*& bytes, uint32_t& count,
                                        uint32_t& longest) const {
  const Dictionary& d = *dictionary_;
  offsets = d.offsets.data();
  bytes = d.data.data();
  count = uint32_t(d.count);
  longest = d.max_length;
}

Result<bool> ColumnChunkReader::dictionary_span(int64_t span) {
  if (span <= 0 || span > rows_left_ || column_.conversion == Conversion::None) return false;
  // The page the next read would enter, located and loaded as it would be.
  if (!page_ || page_->values_left == 0) QX_RETURN_IF_ERROR(next_page());
  if (!page_->loaded) QX_RETURN_IF_ERROR(load_page());
  if (!dictionary_ || !dictionary_encoded(page_->encoding)) return false;
  if (column_.conversion == Conversion::Utf8 && (column_.physical != PhysicalType::ByteArray || !dictionary_utf8()))
    return false;
  // The pages ahead, by their headers alone; anything unexpected leaves the
  // rows to the ordinary read, which reports what it finds.
  int64_t rows = page_->values_left;
  const uint8_t* base = chunk_->data();
  const size_t size = chunk_->size();
  size_t at = pos_;
  while (rows < span) {
    if (at >= size) return false;
    size_t header_size = 0;
    auto h = decode_page_header(base + at, size - at, header_size);
    if (!h) return false;
    at += header_size;
    if (h->compressed_page_size < 0 || size_t(h->compressed_page_size) > size - at) return false;
    at += size_t(h->compressed_page_size);
    switch (PageType(h->type)) {
      case PageType::DictionaryPage: return false;
      case PageType::DataPage:
        if (!h->data_page || h->data_page->num_values < 0 || !dictionary_encoded(h->data_page->encoding)) return false;
        rows += h->data_page->num_values;
        break;
      case PageType::DataPageV2:
        if (!h->data_page_v2 || h->data_page_v2->num_values < 0 || !dictionary_encoded(h->data_page_v2->encoding))
          return false;
        rows += h->data_page_v2->num_values;
        break;
      default: break;
    }
  }
  return true;
}

Status ColumnChunkReader::pick_dictionary_rows(const RowRun* runs, size_t count, const uint8_t* kept,
                                               size_t kept_bytes, std::vector<int64_t>& picks) {
  const bool text = column_.physical == PhysicalType::ByteArray;
  uint32_t idx[kIndexBlock];
  int64_t dense = 0;  // read rows so far: the bit of the next one in `kept`
  uint64_t text_rows = 0, text_bytes = 0;
  const auto is_kept = [kept](int64_t row) { return ((kept[row >> 3] >> (row & 7)) & 1) != 0; };
  for (size_t s = 0; s < count; ++s) {
    if (!runs[s].read) {
      QX_RETURN_IF_ERROR(skip(runs[s].length));
      continue;
    }
    int64_t n = runs[s].length;
    if (n > rows_left_) return parquet_error("read past the rows of column " + column_.path.back());
    while (n > 0) {
      if (!page_ || page_->values_left == 0) QX_RETURN_IF_ERROR(next_page());
      if (!page_->loaded) QX_RETURN_IF_ERROR(load_page());
      Page& pg = *page_;
      if (!dictionary_ || !dictionary_encoded(pg.encoding))
        return parquet_error("dictionary page rows changed under a selection of column " + column_.path.back());
      const Dictionary& d = *dictionary_;
      const uint32_t entries = uint32_t(d.count);
      const int64_t k = std::min(n, pg.values_left);
      int64_t valid = 0;
      QX_RETURN_IF_ERROR(decode_levels(k, nullptr, valid));
      const uint8_t* mask = valid == k ? nullptr : mask_.data();
      // Row i of this stretch (0 <= i < k) is read row dense + i; with
      // NULLs, the valid rows take the indices in order.
      int64_t row = 0;
      for (int64_t done = 0; done < valid;) {
        int64_t got = 0;
        QX_RETURN_IF_ERROR(next_index_block(pg.indices, entries, valid - done, idx, got));
        if (text) {
          if (d.same_length) {
            text_bytes += uint64_t(got) * d.max_length;
          } else {
            const uint32_t* off = d.offsets.data();
            for (int64_t i = 0; i < got; ++i) text_bytes += off[idx[i] + 1] - off[idx[i]];
          }
        }
        if (mask == nullptr) {
          // The block's rows are read rows [dense + row, + got): their kept
          // bits a word at a time, most of them zero in a sparse selection.
          const int64_t at = dense + row;
          for (int64_t i = 0; i < got; i += 56) {
            const int64_t m = std::min<int64_t>(56, got - i);
            uint64_t word = 0;
            const size_t byte = size_t((at + i) >> 3);
            if (byte + 8 <= kept_bytes) std::memcpy(&word, kept + byte, 8);
            else if (byte < kept_bytes) std::memcpy(&word, kept + byte, kept_bytes - byte);
            word = (word >> ((at + i) & 7)) & ((uint64_t(1) << m) - 1);
            for (; word != 0; word &= word - 1) picks.push_back(int64_t(idx[i + __builtin_ctzll(word)]));
          }
          row += got;
        } else {
          for (int64_t i = 0; i < got; ++i) {
            while (!mask[row]) {
              if (is_kept(dense + row)) picks.push_back(-1);
              ++row;
            }
            if (is_kept(dense + row)) picks.push_back(int64_t(idx[i]));
            ++row;
          }
        }
        done += got;
      }
      for (; row < k; ++row) {
        if (is_kept(dense + row)) picks.push_back(-1);
      }
      pg.values_left -= k;
      rows_left_ -= k;
      dense += k;
      text_rows += uint64_t(k);
      n -= k;
    }
  }
  if (text) {
    values_seen_ += text_rows;
    bytes_seen_ += text_bytes;
  }
  return Ok();
}

Status ColumnChunkReader::gather_strings(int64_t n, int64_t valid, ColumnBuilder& out) {
  Page& pg = *page_;
  Dictionary& d = *dictionary_;
  if (out.column_->conversion == Conversion::Utf8) dictionary_utf8();
  if (d.utf8 != 1) out.utf8_unchecked_ = true;
  // The rows' entry numbers go along while every row of the batch comes
  // from this one dictionary. Entries of one short length (flags, codes)
  // keep their faster gather instead: testing such texts row by row costs
  // little more than reading a verdict.
  const uint32_t len = d.max_length;
  const bool fixed_gather = d.same_length && (len == 1 || len == 2 || len == 4 || len == 8);
  if (fixed_gather) {
    out.codes_off();
  }
  uint16_t* codes = nullptr;
  if (out.codes_state_ != ColumnBuilder::Codes::Off) {
    const arrow::ArrayRef* entries = code_entries(out);
    if (entries == nullptr ||
        (out.codes_state_ == ColumnBuilder::Codes::Live && out.codes_entries_ != *entries) ||
        (out.codes_state_ == ColumnBuilder::Codes::Unset && out.length_ != 0)) {
      out.codes_off();
    } else {
      out.codes_state_ = ColumnBuilder::Codes::Live;
      out.codes_entries_ = *entries;
      codes = reinterpret_cast<uint16_t*>(out.codes_.append_uninitialized(size_t(n) * 2));
      // Deferred from the batch's first row on, or not at all.
      if (out.defer_ && (out.deferred_ || out.length_ == 0)) out.deferred_ = true;
    }
  }
  if (codes != nullptr && out.deferred_) return defer_strings(n, valid, out, codes);
  if (fixed_gather) {
    // Entries of one small length (flags, codes): the bytes are a gather
    // of fixed-width values and the offsets a running count.
    const int32_t start = reinterpret_cast<const int32_t*>(out.offsets_.data())[out.length_];
    if (uint64_t(start) + uint64_t(valid) * len > uint64_t(INT32_MAX))
      return parquet_error("string data of one batch exceeds 2 GiB");
    uint8_t* dst = out.data_.append_uninitialized(size_t(valid) * len);
    const uint8_t* dv = reinterpret_cast<const uint8_t*>(d.data.data());
    const uint32_t count = uint32_t(d.count);
    switch (len) {
      case 1: QX_RETURN_IF_ERROR(gather_bytes(dv, dst, valid)); break;
      case 2: QX_RETURN_IF_ERROR(gather_dictionary<uint16_t>(pg.indices, dv, count, dst, valid)); break;
      case 4: QX_RETURN_IF_ERROR(gather_dictionary<uint32_t>(pg.indices, dv, count, dst, valid)); break;
      default: QX_RETURN_IF_ERROR(gather_dictionary<uint64_t>(pg.indices, dv, count, dst, valid)); break;
    }
    int32_t* offsets = reinterpret_cast<int32_t*>(out.offsets_.append_uninitialized(size_t(n) * 4));
    if (valid == n) {
      for (int64_t i = 0; i < n; ++i) offsets[i] = start + int32_t(len) * int32_t(i + 1);
    } else {
      const uint8_t* mask = mask_.data();
      int32_t end = start;
      for (int64_t i = 0; i < n; ++i) {
        end += int32_t(len) * mask[i];
        offsets[i] = end;
      }
    }
    return Ok();
  }
  const uint32_t* doff = d.offsets.data();
  const char* dbytes = d.data.data();
  const uint32_t count = uint32_t(d.count);
  const uint8_t* mask = mask_.data();
  auto& data = out.data_;
  int32_t* offsets = reinterpret_cast<int32_t*>(out.offsets_.append_uninitialized(size_t(n) * 4));
  int32_t end = reinterpret_cast<const int32_t*>(out.offsets_.data())[out.length_];
  const bool nulls = valid != n;
  uint32_t idx[kIndexBlock];
  int64_t slot = 0;
  for (int64_t done = 0; done < valid;) {
    int64_t m = 0;
    QX_RETURN_IF_ERROR(next_index_block(pg.indices, count, valid - done, idx, m));
    uint64_t bytes = uint64_t(m) * d.max_length;
    if (d.max_length > kReserveWorstCase || uint64_t(end) + bytes > uint64_t(INT32_MAX)) {
      bytes = 0;
      for (int64_t i = 0; i < m; ++i) bytes += doff[idx[i] + 1] - doff[idx[i]];
      if (uint64_t(end) + bytes > uint64_t(INT32_MAX)) return parquet_error("string data of one batch exceeds 2 GiB");
    }
    data.reserve(data.size() + size_t(bytes) + kCopySlack);
    uint8_t* const start = data.data() + data.size();
    if (codes != nullptr) {
      // Slots [slot, ...) take this block's indices in order, NULL slots 0.
      if (!nulls) {
        for (int64_t i = 0; i < m; ++i) codes[slot + i] = uint16_t(idx[i]);
      } else {
        int64_t s = slot;
        for (int64_t i = 0; i < m; ++i) {
          while (!mask[s]) codes[s++] = 0;
          codes[s++] = uint16_t(idx[i]);
        }
      }
    }
    uint8_t* dst;
    if (nulls) {
      dst = copy_entries<true>(d.max_length, idx, m, doff, dbytes, start, end, offsets, slot, mask);
    } else {
      dst = copy_entries<false>(d.max_length, idx, m, doff, dbytes, start, end, offsets, slot, mask);
    }
    data.append_uninitialized(size_t(dst - start));
    done += m;
  }
  if (codes != nullptr) {
    for (int64_t s = slot; s < n; ++s) codes[s] = 0;
  }
  while (slot < n) offsets[slot++] = end;
  return Ok();
}

Status ColumnChunkReader::read_values(int64_t n, int64_t valid, ColumnBuilder& out) {
  // The builder decides the conversion: readers may be asked for the plain
  // physical values of a column (see ColumnBuilder).
  const Conversion conv = out.column_->conversion;
  const uint8_t* mask = mask_.data();
  const int64_t base = out.length_;
  const size_t data_before = out.data_.size();
  if (conv == Conversion::Null) {
    QX_RETURN_IF_ERROR(skip_values(valid));
  } else if ((conv == Conversion::Utf8 || conv == Conversion::Binary) && dictionary_encoded(page_->encoding)) {
    QX_RETURN_IF_ERROR(gather_strings(n, valid, out));
  } else if (conv == Conversion::Utf8 || conv == Conversion::Binary) {
    out.codes_off();
    out.utf8_unchecked_ = true;
    auto& offsets = out.offsets_;
    auto& data = out.data_;
    offsets.reserve(offsets.size() + size_t(n) * 4);
    if (valid == n) {
      QX_RETURN_IF_ERROR(decode_binary(n, [&](std::string_view v) -> Status {
        data.append(v.data(), v.size());
        if (data.size() > size_t(INT32_MAX)) return parquet_error("string data of one batch exceeds 2 GiB");
        offsets.append_value(int32_t(data.size()));
        return Ok();
      }));
    } else {
      int64_t i = 0;
      QX_RETURN_IF_ERROR(decode_binary(valid, [&](std::string_view v) -> Status {
        while (!mask[i]) {
          offsets.append_value(int32_t(data.size()));
          ++i;
        }
        data.append(v.data(), v.size());
        if (data.size() > size_t(INT32_MAX)) return parquet_error("string data of one batch exceeds 2 GiB");
        offsets.append_value(int32_t(data.size()));
        ++i;
        return Ok();
      }));
      for (; i < n; ++i) offsets.append_value(int32_t(data.size()));
    }
  } else if (conv == Conversion::Boolean) {
    if (scratch_.size() < size_t(valid)) scratch_.resize(size_t(valid));
    QX_RETURN_IF_ERROR(decode_bools(scratch_.data(), valid));
    out.values_.resize(size_t(arrow::bytes_for_bits(base + n)));
    uint8_t* bits = out.values_.data();
    const uint8_t* src = scratch_.data();
    QX_RETURN_IF_ERROR(place(n, valid, mask, [&](int64_t i, int64_t j) -> Status {
      if (src[j]) arrow::set_bit(bits, base + i);
      return Ok();
    }));
  } else if (conv == Conversion::BytesToDecimal && column_.physical == PhysicalType::ByteArray) {
    out.values_.resize(size_t(base + n) * 16);
    uint8_t* dst = out.values_.data() + size_t(base) * 16;
    int64_t i = 0;
    QX_RETURN_IF_ERROR(decode_binary(valid, [&](std::string_view v) -> Status {
      while (valid != n && !mask[i]) ++i;
      QX_ASSIGN_OR_RETURN(int128_t d, decimal_from_be(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
      std::memcpy(dst + 16 * i, &d, 16);
      ++i;
      return Ok();
    }));
  } else {
    const int w = out.value_width_;
    const int pw = physical_width(column_);
    // Identity and total conversions write every byte (spread zeroes NULL
    // slots); the fallible paths write valid slots only and need zeroed
    // memory.
    const bool total = is_total_conversion(conv, column_);
    uint8_t* dst;
    if (is_identity(conv) || total) {
      dst = out.values_.append_uninitialized(size_t(n) * size_t(w));
    } else {
      out.values_.resize(size_t(base + n) * size_t(w));
      dst = out.values_.data() + size_t(base) * size_t(w);
    }
    if (is_identity(conv)) {
      QX_RETURN_IF_ERROR(decode_fixed(dst, valid));
      if (valid < n) spread(dst, w, mask, n, valid);
    } else if (total) {
      QX_RETURN_IF_ERROR(decode_converted(conv, dst, valid));
      if (valid < n) spread(dst, w, mask, n, valid);
    } else {
      if (scratch_.size() < size_t(valid) * size_t(pw)) scratch_.resize(size_t(valid) * size_t(pw));
      const uint8_t* src = scratch_.data();
      QX_RETURN_IF_ERROR(decode_fixed(scratch_.data(), valid));
      switch (conv) {
        case Conversion::Int96ToNanos:
          QX_RETURN_IF_ERROR(place(n, valid, mask, [&](int64_t i, int64_t j) -> Status {
            int64_t nanos;
            int32_t day;
            std::memcpy(&nanos, src + 12 * j, 8);
            std::memcpy(&day, src + 12 * j + 8, 4);
            // Julian day 2440588 is 1970-01-01. Instants outside the 64-bit
            // nanosecond range are refused rather than wrapped into wrong
            // dates.
            const int128_t v = int128_t(int64_t(day) - 2440588) * 86400000000000LL + nanos;
            if (v > INT64_MAX || v < INT64_MIN)
              return parquet_error("INT96 timestamp in column " + column_.path.back() +
                                   " is outside the nanosecond range");
            const int64_t ns = int64_t(v);
            std::memcpy(dst + 8 * i, &ns, 8);
            return Ok();
          }));
          break;
        case Conversion::BytesToDecimal:
          QX_RETURN_IF_ERROR(place(n, valid, mask, [&](int64_t i, int64_t j) -> Status {
            QX_ASSIGN_OR_RETURN(int128_t d, decimal_from_be(src + size_t(pw) * j, size_t(pw)));
            std::memcpy(dst + 16 * i, &d, 16);
            return Ok();
          }));
          break;
        default:
          return parquet_error("column " + column_.path.back() + " cannot be decoded");
      }
    }
  }
  out.length_ += n;
  out.null_count_ += n - valid;
  if (conv == Conversion::Utf8 || conv == Conversion::Binary) {
    values_seen_ += uint64_t(n);
    bytes_seen_ += out.data_.size() - data_before;
  }
  return Ok();
}

Status ColumnChunkReader::read(int64_t n, ColumnBuilder& out) {
  if (column_.conversion == Conversion::None)
    return parquet_error("cannot decode column " + column_.path.back() + ": " + column_.unsupported_reason);
  if (n > rows_left_) return parquet_error("read past the rows of column " + column_.path.back());
  while (n > 0) {
    if (!page_ || page_->values_left == 0) QX_RETURN_IF_ERROR(next_page());
    if (!page_->loaded) QX_RETURN_IF_ERROR(load_page());
    const int64_t k = std::min(n, page_->values_left);
    int64_t valid = 0;
    QX_RETURN_IF_ERROR(decode_levels(k, &out, valid));
    QX_RETURN_IF_ERROR(read_values(k, valid, out));
    page_->values_left -= k;
    rows_left_ -= k;
    n -= k;
  }
  return Ok();
}

Result<const uint8_t*> ColumnChunkReader::take_plain_values(int64_t n) {
  const int w = physical_width(column_);
  if (n <= 0 || n > rows_left_ || w == 0 || column_.conversion == Conversion::None) return nullptr;
  // The page the next read would enter, located and loaded as it would be.
  if (!page_ || page_->values_left == 0) QX_RETURN_IF_ERROR(next_page());
  if (!page_->loaded) QX_RETURN_IF_ERROR(load_page());
  Page& pg = *page_;
  if (pg.values_left < n || Encoding(pg.encoding) != Encoding::Plain) return nullptr;
  const uint64_t bytes = uint64_t(n) * uint64_t(w);
  if (bytes > uint64_t(pg.vend - pg.v)) return nullptr;
  if (column_.max_def_level > 0) {
    if (pg.legacy_levels) return nullptr;
    bool all_valid = false;
    QX_RETURN_IF_ERROR(pg.def.take_repeat(uint32_t(column_.max_def_level), n, all_valid));
    if (!all_valid) return nullptr;
  }
  const uint8_t* values = pg.v;
  pg.v += bytes;
  pg.values_left -= n;
  rows_left_ -= n;
  return values;
}

Result<RleDecoder*> ColumnChunkReader::take_dictionary_rows(int64_t n) {
  const int w = physical_width(column_);
  if (n <= 0 || n > rows_left_ || w == 0 || column_.conversion == Conversion::None) return nullptr;
  if (!page_ || page_->values_left == 0) QX_RETURN_IF_ERROR(next_page());
  if (!page_->loaded) QX_RETURN_IF_ERROR(load_page());
  Page& pg = *page_;
  if (pg.values_left < n || !dictionary_encoded(pg.encoding) || !dictionary_)
    return nullptr;
  if (column_.max_def_level > 0) {
    if (pg.legacy_levels) return nullptr;
    bool all_valid = false;
    QX_RETURN_IF_ERROR(pg.def.take_repeat(uint32_t(column_.max_def_level), n, all_valid));
    if (!all_valid) return nullptr;
  }
  pg.values_left -= n;
  rows_left_ -= n;
  return &pg.indices;
}

Result<const uint8_t*> ColumnChunkReader::dictionary_entries(Conversion conv, uint32_t& count) {
  count = uint32_t(dictionary_->count);
  if (is_total_conversion(conv, column_)) return converted_dictionary(conv, output_width(conv, column_));
  return dictionary_->values.data();
}

bool widens_on_gather() { return widen_on_gather.load(std::memory_order_relaxed); }

void set_widen_on_gather(bool on) { widen_on_gather.store(on, std::memory_order_relaxed); }

void set_dictionary_in_place(bool on) { dictionary_in_place.store(on, std::memory_order_relaxed); }

bool picks_dictionary_rows() { return pick_dictionary_rows.load(std::memory_order_relaxed); }

void set_pick_dictionary_rows(bool on) { pick_dictionary_rows.store(on, std::memory_order_relaxed); }

Status ColumnChunkReader::skip(int64_t n) {
  if (column_.conversion == Conversion::None)
    return parquet_error("cannot decode column " + column_.path.back() + ": " + column_.unsupported_reason);
  if (n > rows_left_) return parquet_error("skip past the rows of column " + column_.path.back());
  while (n > 0) {
    if (!page_ || page_->values_left == 0) QX_RETURN_IF_ERROR(next_page());
    if (!page_->loaded && n >= page_->values_left) {
      // A page wholly skipped is never decompressed.
      n -= page_->values_left;
      rows_left_ -= page_->values_left;
      page_->values_left = 0;
      continue;
    }
    if (!page_->loaded) QX_RETURN_IF_ERROR(load_page());
    const int64_t k = std::min(n, page_->values_left);
    int64_t valid = 0;
    QX_RETURN_IF_ERROR(decode_levels(k, nullptr, valid));
    QX_RETURN_IF_ERROR(skip_values(valid));
    page_->values_left -= k;
    rows_left_ -= k;
    n -= k;
  }
  return Ok();
}

}  // namespace quorlix::parquet
