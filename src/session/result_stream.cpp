#include "session/result_stream.h"

#include <new>

namespace quorlix::session {

Status ResultSink::write(const void* data, size_t size) {
  if (size == 0) return Ok();
  if (size > cap_bytes_ || bytes_.size() > cap_bytes_ - size) {
    limit_hit_ = true;
    return Err("Arrow result exceeds max_result_bytes");
  }
  const size_t needed = bytes_.size() + size;
  if (bytes_.capacity() < needed) {
    try {
      bytes_.reserve(needed);  // exactly what is needed, no spare capacity
    } catch (const std::bad_alloc& e) {
      limit_hit_ = true;
      return Err(std::string("Arrow result allocation failed: ") + e.what());
    }
  }
  const auto* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + size);
  return Ok();
}

Status write_result_stream(const arrow::RecordBatch& batch, ResultSink& sink) {
  (void)batch;
  (void)sink;
  return Err("Arrow IPC stream writer is not available yet");
}

}  // namespace quorlix::session
