#include "parquet/block_cache.h"

#include <cstdlib>
#include <new>

namespace quorlix::parquet::block_cache {

namespace {

void free_block(void* block) { std::free(block); }
using Cache = ThreadBlocks<kMaxBlocks, free_block>;

Cache* cache() { return Cache::mine(); }

}  // namespace

void* allocate(size_t bytes) {
  if (bytes >= kMinBytes && bytes <= kMaxBytes) {
    if (Cache* c = cache()) {
      for (size_t i = 0; i < c->count; ++i)
        if (c->blocks[i].bytes == bytes) return c->take(i);
    }
  }
  return std::aligned_alloc(kAlignment, bytes);
}

void release(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (bytes >= kMinBytes && bytes <= kMaxBytes) {
    if (Cache* c = cache(); c && !c->full() && c->bytes + bytes <= kMaxBytes) {
      c->add(block, bytes);
      return;
    }
  }
  std::free(block);
}

size_t cached_blocks() {
  Cache* c = cache();
  return c ? c->count : 0;
}

}  // namespace quorlix::parquet::block_cache
