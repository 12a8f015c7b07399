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
// backwards over the validity bitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "arrow/buffer.h"
#include "common/result.h"
#include "parquet/encoding.h"
#include "parquet/metadata.h"
#include "parquet/schema.h"

namespace quorlix::parquet {

// One output column under construction (one batch).
class ColumnBuilder {
 public:
  ColumnBuilder(const ColumnDescriptor& column, arrow::TypeRef type);
  int64_t length() const { return length_; }
  // Room for `rows` more values (and `data_bytes` of string data).
  void reserve(int64_t rows, size_t data_bytes = 0);
  // The finished array; fails when string data passes 32-bit offsets.
  Result<arrow::ArrayRef> finish();

 private:
  friend class ColumnChunkReader;
  const ColumnDescriptor* column_;
  arrow::TypeRef type_;
  int value_width_ = 0;  // bytes per output value (fixed width), 0 for bits/strings/null
  int64_t length_ = 0;
  int64_t null_count_ = 0;
  arrow::BufferBuilder validity_;
  arrow::BufferBuilder values_;   // fixed-width values or Boolean bits
  arrow::BufferBuilder offsets_;  // int64 while building, narrowed at finish
  arrow::BufferBuilder data_;
};

class ColumnChunkReader {
 public:
  // `chunk` holds the chunk's bytes; `num_rows` is its row group's row count.
  ColumnChunkReader(const ColumnDescriptor& column, int32_t codec, arrow::BufferRef chunk, int64_t num_rows);
  ~ColumnChunkReader();
  ColumnChunkReader(const ColumnChunkReader&) = delete;
  ColumnChunkReader& operator=(const ColumnChunkReader&) = delete;

  Status read(int64_t n, ColumnBuilder& out);
  Status skip(int64_t n);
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
  Status read_values(int64_t n, int64_t valid, ColumnBuilder& out);
  Status skip_values(int64_t n);
  Status decode_fixed(uint8_t* dst, int64_t n);
  Status decode_bools(uint8_t* dst, int64_t n);
  Status gather_strings(int64_t n, int64_t valid, ColumnBuilder& out);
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
  uint64_t values_seen_ = 0, bytes_seen_ = 0;
};

}  // namespace quorlix::parquet
