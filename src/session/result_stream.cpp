#include "session/result_stream.h"

#include <new>

namespace quorlix::session {

Status ResultSink::write(const void* data, size_t size) {
  if (size == 0) return Ok();
  if (size > cap_bytes_ || bytes_.size() > cap_bytes_ - size) {
    limit_hit_ = failed_ = true;
    return Err("Arrow result exceeds max_result_bytes");
  }
  const size_t needed = bytes_.size() + size;
  if (bytes_.capacity() < needed) {
    try {
      bytes_.reserve(needed);  // exactly what is needed, no spare capacity
    } catch (const std::bad_alloc& e) {
      limit_hit_ = failed_ = true;
      return Err(std::string("Arrow result allocation failed: ") + e.what());
    }
  }
  const auto* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + size);
  return Ok();
}

void ResultSink::reserve(uint64_t bytes) {
  if (bytes > cap_bytes_ || bytes <= bytes_.capacity()) return;
  try {
    bytes_.reserve(size_t(bytes));
  } catch (const std::bad_alloc&) {
    // the first write reports the failure with its text
  }
}

Status write_result_stream(const arrow::RecordBatch& batch, ResultSink& sink) {
  // The exact length is known up front, so the buffer is allocated once.
  if (auto size = arrow::ipc::stream_size(batch)) sink.reserve(*size);
  Status written = arrow::ipc::write_stream(sink, batch);
  if (!written && sink.failed()) return Err("Io error: " + written.error());
  return written;
}

}  // namespace quorlix::session
