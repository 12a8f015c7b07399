#include "session/result_stream.h"

#include <algorithm>
#include <new>

#include "common/huge_pages.h"
#include "memory.h"
#include "rel/split_work.h"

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

void write_result_parts(const arrow::ipc::StreamLayout& layout, uint8_t* out, uint64_t workers) {
  const uint64_t size = layout.size();
  // Fresh memory of a large result is faulted in 2 MiB at a time where the
  // kernel allows it: about 11 ms instead of 29 for 51 MB on one thread.
  // Smaller objects come from malloc's heap, where the pages the last
  // result freed are usually still mapped; there the advice only costs.
  if (size > kHugePageStreamBytes) advise_huge_pages(out, size_t(size));
  if (workers < 2 || size < kMinParallelStreamBytes) return layout.write_range(0, size, out);
  const uint64_t parts =
      std::clamp<uint64_t>(size / kMinStreamPartBytes, 1, workers * kStreamPartsPerWorker);
  // Part boundaries on 64-byte lines, so no two threads write one line.
  const uint64_t step = (size / parts + 63) & ~uint64_t{63};
  const uint64_t count = (size + step - 1) / step;
  const memory::Budget helpers_budget(0);
  const auto helpers = rel::split_work::Helpers::ask(helpers_budget, workers, count);
  Status done = helpers.run(size_t(count), [&](size_t p) -> Status {
    const uint64_t from = uint64_t(p) * step;
    layout.write_range(from, std::min(size, from + step), out + from);
    return Ok();
  });
  (void)done;  // the parts cannot fail
}

}  // namespace quorlix::session
