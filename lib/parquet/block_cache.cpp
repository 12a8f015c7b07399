#include "parquet/block_cache.h"

#include <cstdlib>
#include <new>

namespace quorlix::parquet::block_cache {

namespace {

struct Cache {
  struct Block {
    void* data;
    size_t bytes;
  };
  Block blocks[kMaxBlocks];
  size_t count = 0;
  size_t bytes = 0;
};

// Trivially destructible, so both stay readable while the thread's other
// thread-local objects are destroyed (a buffer freed then is freed outright).
thread_local Cache* tl_cache = nullptr;
thread_local bool tl_exiting = false;

struct Owner {
  ~Owner() {
    tl_exiting = true;
    if (tl_cache == nullptr) return;
    for (size_t i = 0; i < tl_cache->count; ++i) std::free(tl_cache->blocks[i].data);
    delete tl_cache;
    tl_cache = nullptr;
  }
};
thread_local Owner tl_owner;

Cache* cache() {
  if (tl_exiting) return nullptr;
  if (tl_cache == nullptr) {
    (void)&tl_owner;  // its destructor frees the cache at thread exit
    tl_cache = new (std::nothrow) Cache;
  }
  return tl_cache;
}

}  // namespace

void* allocate(size_t bytes) {
  if (bytes >= kMinBytes && bytes <= kMaxBytes) {
    if (Cache* c = cache()) {
      for (size_t i = 0; i < c->count; ++i) {
        if (c->blocks[i].bytes != bytes) continue;
        void* data = c->blocks[i].data;
        c->blocks[i] = c->blocks[--c->count];
        c->bytes -= bytes;
        return data;
      }
    }
  }
  return std::aligned_alloc(kAlignment, bytes);
}

void release(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (bytes >= kMinBytes && bytes <= kMaxBytes) {
    if (Cache* c = cache(); c && c->count < kMaxBlocks && c->bytes + bytes <= kMaxBytes) {
      c->blocks[c->count++] = {block, bytes};
      c->bytes += bytes;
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
