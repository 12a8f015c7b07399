#include "parquet/block_cache.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace quorlix::parquet::block_cache {

namespace {

struct Registry {
  std::mutex mutex;  // taken before any list's own
  std::vector<ThreadList*> lists;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may end during exit
  return *r;
}

void free_block(void* block) { std::free(block); }
using Cache = ThreadBlocks<kMaxBlocks, free_block>;

Cache* cache() { return Cache::mine(); }

}  // namespace

void ThreadList::enlist() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.lists.push_back(this);
}

void ThreadList::delist() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.lists, this);
}

void release_all_threads() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (ThreadList* list : r.lists) {
    std::lock_guard own(list->mutex);
    list->free_all();
  }
}

void* allocate(size_t bytes) {
  if (bytes >= kMinBytes && bytes <= kMaxBytes) {
    if (Cache* c = cache()) {
      std::lock_guard lock(c->mutex);
      for (size_t i = 0; i < c->count; ++i)
        if (c->blocks[i].bytes == bytes) return c->take(i);
    }
  }
  return std::aligned_alloc(kAlignment, bytes);
}

void release(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (bytes >= kMinBytes && bytes <= kMaxBytes) {
    if (Cache* c = cache()) {
      std::lock_guard lock(c->mutex);
      if (c->bytes + bytes <= kMaxBytes && c->add(block, bytes)) return;
    }
  }
  std::free(block);
}

size_t cached_blocks() {
  Cache* c = cache();
  if (c == nullptr) return 0;
  std::lock_guard lock(c->mutex);
  return c->count;
}

}  // namespace quorlix::parquet::block_cache
