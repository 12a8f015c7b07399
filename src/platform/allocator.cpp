#include "platform/allocator.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorlix::platform {

namespace {

#if defined(__GLIBC__)
// glibc's own limit on blocks mapped at once; set at load so that the value
// a HeapServedBlocks puts back is the one in force before it.
constexpr int kMappedBlocksLimit = 65536;

std::mutex g_scope_mutex;
uint64_t g_scopes = 0;
#endif

}  // namespace

void keep_freed_memory() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, int(kFreshMappingBytes));
  mallopt(M_TRIM_THRESHOLD, int(kKeptTopBytes));
  mallopt(M_MMAP_MAX, kMappedBlocksLimit);
#endif
}

void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

HeapServedBlocks::HeapServedBlocks() {
#if defined(__GLIBC__)
  std::lock_guard lock(g_scope_mutex);
  if (g_scopes++ == 0) mallopt(M_MMAP_MAX, 0);
#endif
}

HeapServedBlocks::~HeapServedBlocks() {
#if defined(__GLIBC__)
  std::lock_guard lock(g_scope_mutex);
  if (--g_scopes == 0) mallopt(M_MMAP_MAX, kMappedBlocksLimit);
#endif
}

}  // namespace quorlix::platform
