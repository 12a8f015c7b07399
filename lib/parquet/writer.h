// Writing Arrow record batches as a Parquet file (table snapshots).
//
// Protocol: FileWriter::open(sink, schema, options) writes the leading magic;
// write(batch)* appends rows to the open row group, closing it whenever it
// reaches max_row_group_rows; close_row_group() closes it early (the caller
// bounds writer memory with buffered_bytes()); close() flushes the last row
// group and writes the footer. A sink error is returned by the call that
// hit it and finishes the writer: every later call returns it again, so a
// truncated file is never reported as written.
//
// Layout choices: PLAIN values, no dictionary, no compression, v1 data
// pages of at most kPageRows rows or about kPageBytes bytes, RLE definition
// levels for nullable fields, chunk statistics (null count; min/max for
// INT32/INT64), and the Arrow schema embedded under "ARROW:schema" so field
// metadata survives the round trip.
//
// Arrow to Parquet: Int64 -> INT64; Int32 -> INT32; Date32 -> INT32 DATE;
// Float64 -> DOUBLE; Boolean -> BOOLEAN; Utf8 -> BYTE_ARRAY STRING;
// Binary -> BYTE_ARRAY; Decimal128(p, s) -> FIXED_LEN_BYTE_ARRAY(16)
// DECIMAL(p, s) big-endian. Nullable fields are OPTIONAL, others REQUIRED.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "arrow/type.h"
#include "common/result.h"

namespace quorlix::parquet {

// Bounds one page: readers decode a page at a time.
inline constexpr int64_t kPageRows = 20000;
inline constexpr size_t kPageBytes = size_t(1) << 20;

// Where the file's bytes go. write() writes all bytes or fails.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual Status write(const uint8_t* data, size_t size) = 0;
};

// Writes to a file descriptor (not owned), looping over short writes.
class FdSink : public OutputSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Status write(const uint8_t* data, size_t size) override;

 private:
  int fd_;
};

// Collects the file in memory.
class StringSink : public OutputSink {
 public:
  Status write(const uint8_t* data, size_t size) override {
    bytes_.append(reinterpret_cast<const char*>(data), size);
    return Ok();
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

struct WriterOptions {
  int64_t max_row_group_rows = 8192;
  std::string created_by = "quorlix";
};

class FileWriter {
 public:
  static Result<std::unique_ptr<FileWriter>> open(OutputSink& sink, arrow::SchemaRef schema,
                                                  WriterOptions options = {});
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // The batch must have the writer's schema (types and column count).
  Status write(const arrow::RecordBatch& batch);
  Status close_row_group();
  // Encoded bytes of the open row group held in memory.
  size_t buffered_bytes() const;
  int64_t buffered_rows() const;
  Status close();

  struct State;

 private:
  explicit FileWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorlix::parquet
