// Decoding of one flat column chunk into Arrow arrays.
//
// Protocol: construct over the chunk's bytes (one range of the file, kept
// alive by the caller's buffer), then any sequence of read(n, builder) and
// skip(n) calls, in rows; ColumnBuilder::finish gives the array of every row
// read into it. Pages are found by walking page headers from the chunk start;
// a page is decompressed only when a read touches it, and whole pages are
// skipped without decompressing when a skip covers them. Dictionary pages
// may be followed by dictionary-encoded and then plain pages.
//
// Values go straight into the output buffers: plain fixed-width values by
// one memcpy per page run, NULL slots filled by spreading the dense values
// backwards over the validity bitmap. Dictionary pages are gathered from a
// copy of the dictionary already in output form (narrowed integers), or
// for INT32/INT64 decimals from the file's entries, each sign-extended to
// 16 bytes as it is gathered (no 16-byte copy of a large dictionary of
// prices to make and to miss in cache), indices a block at a time;
// strings from a dictionary get offsets and bytes in one pass and skip the
// UTF-8 check when every dictionary entry is valid; one-byte values at index
// widths 1, 2 and 4 expand a packed byte at a time. A column whose levels
// say "no NULLs" for a whole read writes no mask and no validity. One
// decompression buffer serves every page of the chunk (a dictionary of
// fixed-width entries decompresses straight into its own storage). A Utf8 batch read
// wholly from one dictionary of up to 65,536 entries also carries each
// row's entry number (arrow::DictionaryCodes), so text tests can run once
// per entry. A builder asked to defer its strings (defer_strings) keeps
// only those entry numbers while they last and finishes as a Dictionary
// array (uint16 indices into the entries); rows read before the numbers
// stop (another dictionary, a plain page) get their strings then, so the
// batch finishes as the ordinary Utf8 array.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "arrow/buffer.h"
#include "common/result.h"
#include "parquet/block_cache.h"
#include "parquet/encoding.h"
#include "parquet/metadata.h"
#include "parquet/schema.h"

namespace quorlix::parquet {

// A growable, 64-byte aligned output buffer that, unlike the general
// builder, never zeroes memory it is about to overwrite: decoders write
// every byte they append (resize zeroes explicitly). finish() zeroes only
// the alignment padding and hands the bytes over without a copy. Its
// blocks come from and go back to the thread's block cache (block_cache.h),
// so a lane decoding batch after batch reuses the same pages.
class OutputBuffer {
 public:
  OutputBuffer() = default;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer() { release(data_, capacity_); }
  // Blocks from the process-wide pool (arrow::allocate_block) instead of
  // the thread's block cache, for a buffer that outlives its batch on
  // other threads: freed there, it would never come back to this thread's
  // cache, which would then allocate afresh for every batch. Call before
  // the first reservation.
  void use_shared_pool() { shared_pool_ = true; }
  void reserve(size_t capacity) {
    if (capacity > capacity_) grow(capacity);
  }
  uint8_t* append_uninitialized(size_t n) {
    if (size_ + n > capacity_) grow(size_ + n);
    uint8_t* p = data_ + size_;
    size_ += n;
    return p;
  }
  void resize(size_t size) {  // new bytes are zero
    if (size > size_) std::memset(append_uninitialized(size - size_), 0, size - size_);
    size_ = size;
  }
  void append(const void* bytes, size_t n) {
    if (n) std::memcpy(append_uninitialized(n), bytes, n);
  }
  template <class T>
  void append_value(const T& v) { append(&v, sizeof(T)); }
  void clear() { size_ = 0; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  template <class T>
  T* data_as() { return reinterpret_cast<T*>(data_); }
  size_t size() const { return size_; }
  arrow::BufferRef finish();

 private:
  void grow(size_t min_capacity);
  void release(void* block, size_t capacity) const;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool shared_pool_ = false;
};

// One output column under construction (one batch). Its descriptor's
// conversion decides how the reader turns physical values into output; a
// descriptor that differs from the reader's column only in conversion and
// type (for example INT64 decimals read as plain Int64) is allowed.
class ColumnBuilder {
 public:
  ColumnBuilder(const ColumnDescriptor& column, arrow::TypeRef type);
  int64_t length() const { return length_; }
  // Room for `rows` more values (and `data_bytes` of string data).
  void reserve(int64_t rows, size_t data_bytes = 0);
  // A Utf8 column whose rows all come from one dictionary of valid UTF-8
  // entries finishes as Dictionary(uint16, utf8) (validity, entry numbers,
  // the entries as its dictionary) instead of copying every row's bytes.
  // Call before the first read; other columns ignore it.
  void defer_strings() { defer_ = true; }
  // The values go to other threads with the batch (OutputBuffer::
  // use_shared_pool). Call before the first read.
  void values_from_shared_pool() { values_.use_shared_pool(); }
  // The finished array; fails when string data passes 32-bit offsets.
  Result<arrow::ArrayRef> finish();

 private:
  friend class ColumnChunkReader;
  // Validity is written only once a NULL arrives (then ones are filled in
  // for the rows before it): a column without NULLs never touches it.
  void append_valid(int64_t n);
  void append_validity(const uint8_t* mask, int64_t n);
  // Entry numbers stop (another dictionary or a plain page follows): rows
  // whose strings were deferred get them now.
  void codes_off();
  const ColumnDescriptor* column_;
  arrow::TypeRef type_;
  int value_width_ = 0;  // bytes per output value (fixed width), 0 for bits/strings/null
  int64_t length_ = 0;
  int64_t null_count_ = 0;
  bool validity_live_ = false;
  // String bytes that did not come from an entry-wise valid UTF-8
  // dictionary are checked at finish().
  bool utf8_unchecked_ = false;
  // Dictionary codes of the rows read so far (arrow::DictionaryCodes), kept
  // while every row came from dictionary pages of one dictionary whose
  // entries are valid UTF-8 and at most arrow::kMaxDictionaryCodes; any
  // other read turns them off for the rest of the batch.
  enum class Codes : uint8_t { Unset, Live, Off };
  Codes codes_state_ = Codes::Unset;
  arrow::ArrayRef codes_entries_;
  OutputBuffer codes_;  // uint16_t per row while Live
  // defer_strings: while the codes are live no offsets or bytes are
  // written; deferred_bytes_ counts the bytes they would take.
  bool defer_ = false;
  bool deferred_ = false;
  bool deferred_exact_ = false;
  uint64_t deferred_bytes_ = 0;
  // The bytes the deferred rows [0, length_) would take.
  uint64_t deferred_text_bytes() const;
  OutputBuffer validity_;
  OutputBuffer values_;   // fixed-width values or Boolean bits
  OutputBuffer offsets_;  // int32 offsets, length + 1
  OutputBuffer data_;
};

// Decompression buffers waiting in the calling thread's page store for the
// next column reader on that thread (for tests).
size_t waiting_page_buffers();

// Where a column reader charges the memory it holds beside its output (the
// decompressed page, the dictionary and its converted copy) before making
// it. charge(bytes) gives a holder that keeps the charge until it goes, or
// the refusal, which the read then returns. The default charges nothing.
class DecodeMemory {
 public:
  virtual ~DecodeMemory() = default;
  virtual Result<std::shared_ptr<void>> charge(size_t bytes);
};

// One stretch of a row selection: `length` rows read, or skipped.
struct RowRun {
  int64_t length;
  bool read;
};

class ColumnChunkReader {
 public:
  // `chunk` holds the chunk's bytes; `num_rows` is its row group's row count;
  // `memory`, when given, is charged for the decode buffers and must outlive
  // the reader.
  ColumnChunkReader(const ColumnDescriptor& column, int32_t codec, arrow::BufferRef chunk, int64_t num_rows,
                    DecodeMemory* memory = nullptr);
  ~ColumnChunkReader();
  ColumnChunkReader(const ColumnChunkReader&) = delete;
  ColumnChunkReader& operator=(const ColumnChunkReader&) = delete;

  Status read(int64_t n, ColumnBuilder& out);
  Status skip(int64_t n);
  // When the next n rows (n >= 1) lie in one PLAIN page of fixed-width
  // values with no NULL among them, consumes them as skip(n) would and
  // returns their physical values' bytes (n times the physical width,
  // valid until the next read or skip); otherwise consumes nothing and
  // returns null, and read/skip then meet whatever stopped it. Lets a
  // caller that keeps only some of those rows copy just those.
  Result<const uint8_t*> take_plain_values(int64_t n);
  // The same for a dictionary-encoded page: when the next n rows (n >= 1)
  // lie in one such page of a fixed-width column with no NULL among them,
  // consumes their levels and returns the page's index decoder at the
  // first of them, which the caller must advance over exactly n indices
  // (checking each read index against the dictionary's size) before any
  // other read or skip; otherwise consumes nothing and returns null.
  Result<RleDecoder*> take_dictionary_rows(int64_t n);
  // The current dictionary's entries (`count` of them): the physical
  // values, or under a total conversion (INT32/INT64 decimals, narrowed
  // integers) the values in output form.
  // Fails when the converted copy's charge is refused.
  Result<const uint8_t*> dictionary_entries(Conversion conv, uint32_t& count);
  // Whether the next `span` rows (n >= 1) lie wholly in data pages encoded
  // by the current dictionary, with no other dictionary among them, seen
  // from the page headers ahead (locating and loading the next page as a
  // read would, consuming no rows). For a Utf8 column the dictionary's
  // entries must also all be valid UTF-8 (else false).
  Result<bool> dictionary_span(int64_t span);
  // After dictionary_span(total rows of `runs`) said yes: consumes the runs
  // as read/skip would (levels decoded, every read index checked against
  // the dictionary, skipped rows skipped) and appends to `picks` the
  // dictionary index of each read row whose bit is set in `kept` (one bit
  // per read row, in order; `kept_bytes` long), or -1 for a NULL one. A BYTE_ARRAY column
  // counts the read rows' bytes as a read does for expected_bytes.
  Status pick_dictionary_rows(const RowRun* runs, size_t count, const uint8_t* kept, size_t kept_bytes,
                              std::vector<int64_t>& picks);
  // The current dictionary's BYTE_ARRAY entries: `count` + 1 offsets into
  // `bytes`, and the longest entry's length.
  void dictionary_text(const uint32_t*& offsets, const char*& bytes, uint32_t& count, uint32_t& longest) const;
  int64_t rows_left() const { return rows_left_; }
  // String bytes expected for `rows` more values, from those read so far.
  size_t expected_bytes(int64_t rows) const {
    return values_seen_ ? size_t(double(bytes_seen_) / double(values_seen_) * double(rows) * 1.1) : 0;
  }

 private:
  struct Page;
  struct Dictionary;
  Status next_page();
  Status load_page();
  Status load_dictionary(const PageHeader& header, const uint8_t* body, size_t body_size);
  Status decode_levels(int64_t n, ColumnBuilder* out, int64_t& valid);
  // Computes (once) whether every entry of the text dictionary is valid UTF-8.
  bool dictionary_utf8();
  Status read_values(int64_t n, int64_t valid, ColumnBuilder& out);
  Status skip_values(int64_t n);
  Status decode_fixed(uint8_t* dst, int64_t n);
  Status decode_converted(Conversion conv, uint8_t* dst, int64_t n);
  Result<const uint8_t*> converted_dictionary(Conversion conv, int width);
  Status gather_bytes(const uint8_t* dict, uint8_t* dst, int64_t n);
  Status decode_bools(uint8_t* dst, int64_t n);
  Status gather_strings(int64_t n, int64_t valid, ColumnBuilder& out);
  Status defer_strings(int64_t n, int64_t valid, ColumnBuilder& out, uint16_t* codes);
  // The dictionary as a Utf8 array for the codes of `out`, or null when
  // its rows cannot carry codes.
  const arrow::ArrayRef* code_entries(const ColumnBuilder& out);
  template <class F>
  Status decode_binary(int64_t n, F&& f);

  const ColumnDescriptor& column_;
  int32_t codec_;
  arrow::BufferRef chunk_;
  size_t pos_ = 0;          // next page header within the chunk
  int64_t rows_left_;
  std::unique_ptr<Page> page_;
  std::unique_ptr<Dictionary> dictionary_;
  std::vector<uint8_t> mask_;     // one byte per value of the last level run: 1 = valid
  std::vector<uint8_t> scratch_;  // dense physical values awaiting conversion
  // Decompressed page bytes, kept across pages so each page reuses the
  // memory (and its already-mapped pages) of the one before, and handed to
  // the thread's page store when the reader goes, so the next row group's
  // reader of the same column finds its pages mapped too.
  uint8_t* page_storage_ = nullptr;
  size_t page_storage_size_ = 0;
  std::shared_ptr<void> page_charge_;  // pays for page_storage_
  Result<uint8_t*> page_buffer(size_t size);
  DecodeMemory* memory_;
  Result<std::shared_ptr<void>> charge(size_t bytes) {
    if (memory_ == nullptr) return std::shared_ptr<void>();
    return memory_->charge(bytes);
  }
  uint64_t values_seen_ = 0, bytes_seen_ = 0;
};

// The capacity a batch's fixed-width column of `rows` values of `width`
// bytes each is read into (one buffer, reserved whole before the read):
// what its values buffer counts in arrow::memory_size. A reader of widened
// integers (ReaderOptions::widened_integers) charges its columns as read
// at their stored width with it.
size_t fixed_width_capacity(int64_t rows, int width);

// Whether INT32/INT64 decimal dictionaries are gathered by widening each
// entry as it is copied (the default) or from a 16-byte copy of the whole
// dictionary made first; both give the same arrays and messages, and
// tests switch between them to compare.
bool widens_on_gather();
void set_widen_on_gather(bool on);
// Whether a compressed dictionary page of fixed-width entries decompresses
// straight into the dictionary (the default) or into the page buffer, to
// be copied out; tests switch between them to compare.
void set_dictionary_in_place(bool on);
// Whether a sparse row selection over pages of one dictionary copies only
// its kept rows' entries (the default), or decodes every row it reads and
// filters afterwards; both give the same arrays and messages, and tests
// switch between them to compare.
bool picks_dictionary_rows();
void set_pick_dictionary_rows(bool on);

}  // namespace quorlix::parquet
