#include "session/kept_stores.h"

#include <mutex>

#include "arrow/buffer.h"
#include "execute/aggregation/spare.h"
#include "parquet/block_cache.h"
#include "parquet/reader.h"
#include "platform/allocator.h"
#include "platform/pooled_thread.h"

namespace quorlix::session {

namespace {

// Held while the count changes and, for the last session, while the stores
// are emptied, so that a session opened meanwhile starts after that.
std::mutex g_mutex;
uint64_t g_open = 0;

}  // namespace

OpenSession::OpenSession() {
  std::lock_guard lock(g_mutex);
  ++g_open;
}

OpenSession::~OpenSession() {
  std::lock_guard lock(g_mutex);
  if (--g_open == 0) release_kept_memory();
}

uint64_t open_sessions() {
  std::lock_guard lock(g_mutex);
  return g_open;
}

void release_kept_memory() {
  arrow::release_pooled_blocks();
  execute::aggregation::spare::release();
  parquet::block_cache::release_all_threads();
  parquet::clear_shared_footers();
  platform::release_pooled_stacks();
  platform::return_free_memory();
}

}  // namespace quorlix::session
