/*
 * Routes each block by its byte count alone, in allocate and release alike: small ones to arrow's
 * lists, middling ones through the thread's cache, larger ones straight to the C allocator.
 */
#include "parquet/block_cache.h"

#include "arrow/buffer.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace quorlix::parquet::block_cache {

namespace {

void free_block(void* block) { std::free(block); }
using Cache = ThreadBlocks<kMaxBlocks, free_block>;

Cache* cache() { return Cache::mine(); }

}  // namespace

void* allocate(size_t bytes) {
  if (bytes >= kMinBytes && bytes <= kMaxBytes) {
    if (Cache* c = cache()) {
      // The list belongs to this thread, but release_all_threads() may empty it from another.
      std::lock_guard lock(c->mutex);
      for (size_t i = 0; i < c->count; ++i)
        if (c->blocks[i].bytes == bytes) return c->take(i);
    }
  }
  // Smaller blocks wait in the thread's list of small blocks (arrow/buffer.h)
  // instead of queueing on the allocator's lock.
  if (bytes < kMinBytes) return arrow::allocate_block(bytes);
  return std::aligned_alloc(kAlignment, bytes);
}

void release(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (bytes >= kMinBytes && bytes <= kMaxBytes) {
    if (Cache* c = cache()) {
      std::lock_guard lock(c->mutex);
      // Waiting blocks are not evicted to make room: with 3 MiB waiting, a 2 MiB block would make
      // 5 MiB against the 4 MiB limit, so it is freed below.
      if (c->bytes + bytes <= kMaxBytes && c->add(block, bytes)) return;
    }
  }
  if (bytes < kMinBytes) return arrow::free_block(block, bytes);
  std::free(block);
}

size_t cached_blocks() {
  Cache* c = cache();
  if (c == nullptr) return 0;
  std::lock_guard lock(c->mutex);
  return c->count;
}

}  // namespace quorlix::parquet::block_cache
