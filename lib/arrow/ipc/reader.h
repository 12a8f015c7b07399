// Arrow IPC readers for the stream format (in memory) and the file format
// (over a random-access source). Input is untrusted.
//
// Every flatbuffer is verified as it is read (see flatbuf.h); every message
// length, block and buffer {offset, length} must lie inside its container;
// node and buffer counts must match the schema; lengths and null counts must
// be non-negative and agree with the validity bitmap; validity and value
// buffers must be long enough for their length; offsets must start at or
// above 0, never decrease and stay inside the data (or child) they index;
// Utf8 data must be valid UTF-8; dictionary indices must address their
// dictionary. Compressed bodies, delta dictionaries, big-endian data, unions
// and view types are refused, and so are dictionaries in files. Every failure is an
// error value beginning "Ipc error: " (a source failure keeps its own text).
//
// Arrays own their buffers: each message body is copied into one 64-byte
// aligned allocation that the arrays share.
//
// Stream protocol: StreamReader::open(bytes) reads the schema message;
// next() yields batches until the end-of-stream marker (or the end of the
// bytes), then nullopt.
// File protocol: FileReader::open(source) checks both magics and reads the
// footer; num_batches(); read_batch(i) for i < num_batches() (nullopt past
// the end).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "arrow/array.h"
#include "arrow/ipc/flatbuf.h"
#include "common/result.h"

namespace quorlix::arrow::ipc {

// Random-access bytes. read_at fills `out` completely or fails.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<uint64_t> size() = 0;
  virtual Status read_at(uint64_t offset, std::span<uint8_t> out) = 0;
};

// The file reader asks for at most this many bytes per read_at call, so that
// a source can check cancellation and count bytes at a fine grain.
inline constexpr size_t kReadChunkBytes = 64 * 1024;

class MemorySource : public Source {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  Result<uint64_t> size() override { return uint64_t(bytes_.size()); }
  Status read_at(uint64_t offset, std::span<uint8_t> out) override;

 private:
  std::span<const uint8_t> bytes_;
};

struct Dictionaries;

class StreamReader {
 public:
  static Result<StreamReader> open(std::span<const uint8_t> bytes);
  const SchemaRef& schema() const { return schema_; }
  // The next batch, or nullopt at the end of the stream.
  Result<std::optional<BatchRef>> next();

 private:
  Status read_dictionary(const fb::Table& table, BufferRef body);
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  SchemaRef schema_;
  std::shared_ptr<Dictionaries> dictionaries_;
  bool done_ = false;
};

// Decodes a whole stream.
struct StreamContents {
  SchemaRef schema;
  std::vector<BatchRef> batches;
};
Result<StreamContents> read_stream(std::span<const uint8_t> bytes);

class FileReader {
 public:
  static Result<FileReader> open(Source& source);
  const SchemaRef& schema() const { return schema_; }
  size_t num_batches() const { return blocks_.size(); }
  Result<std::optional<BatchRef>> read_batch(size_t i);

 private:
  struct Block {
    int64_t offset;
    int32_t metadata_length;
    int64_t body_length;
  };
  Source* source_ = nullptr;
  SchemaRef schema_;
  std::vector<Block> blocks_;
  uint64_t data_end_ = 0;  // where the footer starts
};

}  // namespace quorlix::arrow::ipc
