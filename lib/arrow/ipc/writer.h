// Arrow IPC writers: the stream format (query results) and the file format
// (spill files), over a caller-supplied byte sink.
//
// Stream: Schema message, one RecordBatch message per write(), then the
// end-of-stream marker (0xFFFFFFFF, 0x00000000) at finish().
// File: "ARROW1\0\0", Schema message, RecordBatch messages, end-of-stream
// marker, Footer flatbuffer (schema + one Block per batch), int32 footer
// length, "ARROW1".
//
// Every message uses metadata version V5 and the continuation framing; the
// metadata is padded so that prefix + metadata is a multiple of 64, every
// body buffer starts on a multiple of 64 and is zero-padded to one; bodies
// are never compressed. Sliced arrays are written as their visible range only:
// offsets are rebased to 0 and bitmaps re-packed when the slice does not start
// on a byte boundary. Null columns carry no buffers; a validity buffer is
// written with length 0 when the column has no NULLs. View columns are
// refused. Dictionary-encoded columns (integer indices, values without
// dictionaries of their own) are written by the stream writer: before each
// record batch, a dictionary batch for every dictionary that differs from the
// one last sent under its id; ids number the dictionary fields in schema
// pre-order from 0. The file writer refuses them (spill files never hold
// them, and a file could not replace a dictionary).
//
// Protocol: open(sink, schema) writes the header (stream: schema message;
// file: magic + schema message) / write(batch)* / finish(). The writer does
// no buffering of its own: each call's bytes reach the sink before it
// returns, so a sink failure is reported by the call that caused it. A sink
// error is returned with its text unchanged and sink_failed() turns true;
// the writer is then unusable. Errors of the writer itself begin "Ipc error: ".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "arrow/ipc/schema.h"
#include "common/result.h"

namespace quorlix::arrow::ipc {

// A byte sink. write() either takes all bytes or fails; the writer calls it
// with every byte in order, and calls flush() once after the last bytes of
// finish() (a buffered sink pushes its bytes out there; nothing is synced).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status write(std::span<const uint8_t> bytes) = 0;
  virtual Status flush() { return Ok(); }
};

// A growable in-memory sink that refuses to pass `max_bytes`. A write that
// would pass the cap appends nothing, sets limit_hit() and fails with
// `limit_message`; a failed allocation sets limit_hit() too and fails with
// "allocation failed: " + the allocator's text. A stream whose length equals
// the cap is accepted.
class MemorySink : public Sink {
 public:
  explicit MemorySink(uint64_t max_bytes = UINT64_MAX,
                      std::string limit_message = "memory sink exceeds its byte cap")
      : max_bytes_(max_bytes), limit_message_(std::move(limit_message)) {}
  Status write(std::span<const uint8_t> bytes) override;
  // Reserves room for `bytes` in total up front (clamped to the cap); a
  // writer that knows the final size avoids regrowth.
  void reserve(uint64_t bytes);

  bool limit_hit() const { return limit_hit_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  uint64_t max_bytes_;
  std::string limit_message_;
  bool limit_hit_ = false;
  std::vector<uint8_t> bytes_;
};

class StreamWriter {
 public:
  // Writes the schema message.
  static Result<StreamWriter> open(Sink& sink, SchemaRef schema);
  // Writes one RecordBatch message; the batch's column types must equal the
  // schema's.
  Status write(const RecordBatch& batch);
  // Writes the end-of-stream marker.
  Status finish();
  bool sink_failed() const { return sink_failed_; }

 private:
  StreamWriter(Sink& sink, SchemaRef schema) : sink_(&sink), schema_(std::move(schema)) {}
  Sink* sink_;
  SchemaRef schema_;
  std::vector<ArrayRef> sent_dictionaries_;  // by dictionary id
  bool sink_failed_ = false;
  bool finished_ = false;
};

class FileWriter {
 public:
  // Writes the magic and the schema message.
  static Result<FileWriter> open(Sink& sink, SchemaRef schema);
  Status write(const RecordBatch& batch);
  // Writes the end-of-stream marker, the footer, its length and the magic.
  Status finish();
  bool sink_failed() const { return sink_failed_; }
  // Bytes handed to the sink so far.
  uint64_t bytes_written() const { return position_; }

 private:
  struct Block {
    int64_t offset;
    int32_t metadata_length;
    int64_t body_length;
  };
  FileWriter(Sink& sink, SchemaRef schema) : sink_(&sink), schema_(std::move(schema)) {}
  Status put(std::span<const uint8_t> bytes);
  Sink* sink_;
  SchemaRef schema_;
  uint64_t position_ = 0;
  std::vector<Block> blocks_;
  bool sink_failed_ = false;
  bool finished_ = false;
};

// One-shot stream: schema, one record batch, end-of-stream marker.
Status write_stream(Sink& sink, const RecordBatch& batch);

// The one-shot stream of a batch laid out in full before any byte is
// written: the bytes write_stream produces, as a list of pieces (framed
// metadata, body buffers, zero padding, the end marker) at known stream
// offsets. Any range of the stream can then be written on its own, so
// several threads can fill disjoint ranges of memory of the stream's exact
// size at once. make() fails where write_stream fails for the batch itself,
// with the same message; the pieces keep the batch's buffers alive.
class StreamLayout {
 public:
  static Result<StreamLayout> make(const RecordBatch& batch);
  uint64_t size() const { return size_; }
  // Writes bytes [from, to) of the stream to out[0, to - from); `to` is at
  // most size().
  void write_range(uint64_t from, uint64_t to, uint8_t* out) const;

 private:
  struct Piece {
    uint64_t at;          // stream offset
    const uint8_t* data;  // null: zeros
    uint64_t size;
  };
  std::vector<std::vector<uint8_t>> metadata_;  // framed messages, owned
  std::vector<BufferRef> keep_;                 // body buffers, kept alive
  std::vector<Piece> pieces_;                   // contiguous, in stream order
  uint64_t size_ = 0;
};
// Exact byte length write_stream produces for `batch` (lets a sink reserve
// once); fails where write_stream would fail for the batch itself.
Result<uint64_t> stream_size(const RecordBatch& batch);

}  // namespace quorlix::arrow::ipc
