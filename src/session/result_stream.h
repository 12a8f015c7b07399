// Encoding of a query's one output batch as an Arrow IPC stream for Python.
//
// The stream (schema message, dictionary batches if any, one record batch,
// end-of-stream marker; V5 metadata, 64-byte alignment, no compression) is
// written into a ResultSink whose cap is the connection's max_result_bytes.
// The sink grows to exactly the bytes needed and never past the cap, so a
// result is encoded once and copied once into the Python bytes object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "arrow/ipc/writer.h"
#include "common/result.h"
#include "platform/allocator.h"

namespace quorlix::session {

class ResultSink : public arrow::ipc::Sink {
 public:
  explicit ResultSink(uint64_t cap_bytes) : cap_bytes_(cap_bytes) {}
  Status write(std::span<const uint8_t> bytes) override { return write(bytes.data(), bytes.size()); }
  // Reserves exactly `bytes` up front when they fit under the cap.
  void reserve(uint64_t bytes);

  // Appends the bytes. Over the cap: sets the limit-hit flag and fails with
  // "Arrow result exceeds max_result_bytes", appending nothing. An empty
  // write always succeeds. A failed allocation also sets the flag and fails
  // with "Arrow result allocation failed: " + the allocator's text.
  Status write(const void* data, size_t size);

  bool limit_hit() const { return limit_hit_; }
  // True once a write failed (the stream writer then reports "Io error: ").
  bool failed() const { return failed_; }
  size_t size() const { return bytes_.size(); }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t cap_bytes_;
  bool limit_hit_ = false;
  bool failed_ = false;
};

// Writes the batch as a complete stream. A sink failure is reported as
// "Io error: " + the sink's text.
Status write_result_stream(const arrow::RecordBatch& batch, ResultSink& sink);

// Streams shorter than this are written by the calling thread alone: a
// helper costs more to start than copying a few megabytes.
inline constexpr uint64_t kMinParallelStreamBytes = uint64_t{4} << 20;
// A part of the stream, as one helper task; parts are cut so that every
// participant takes a few (a descheduled helper then delays little).
inline constexpr uint64_t kMinStreamPartBytes = uint64_t{1} << 20;
inline constexpr uint64_t kStreamPartsPerWorker = 4;
// Streams above this size are advised into huge pages: the module has
// streams up to it allocated from the allocator's heap, where the pages a
// freed result leaves serve the next one (platform::HeapServedBlocks), and
// larger ones are mapped afresh for every object, so every page of them
// would be faulted in.
inline constexpr uint64_t kHugePageStreamBytes = platform::kHeapServedBlockBytes;

// Writes the stream laid out by `layout` into `out`, which holds exactly
// layout.size() bytes: in parts, on the calling thread and up to
// workers - 1 "quorlix-split-" helpers (from a budget of its own, so
// never more than `workers` threads at once). The bytes are those of
// write_result_stream, part for part, whatever `out` held before; memory
// that was never touched (a fresh Python bytes object) is faulted in by the
// helpers as well, in huge pages where the system offers them (above
// kHugePageStreamBytes).
void write_result_parts(const arrow::ipc::StreamLayout& layout, uint8_t* out, uint64_t workers);

}  // namespace quorlix::session
