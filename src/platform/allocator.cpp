#include "platform/allocator.h"

#include <algorithm>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace quorlix::platform {

namespace {

#if defined(__GLIBC__)
// glibc's own limit on blocks mapped at once; set at load so that the value
// a HeapServedBlocks puts back is the one in force before it.
constexpr int kMappedBlocksLimit = 65536;
// One heap per core of the machine, from two up to eight, each
// keeping a thirty-second of kKeptTopBytes at its top (allocator.h says
// why).
int heaps() {
  return int(std::clamp<unsigned>(std::thread::hardware_concurrency(), kMinHeaps, kMaxHeaps));
}
constexpr uint64_t kHeapTopBytes = kKeptTopBytes / 32;

std::mutex g_scope_mutex;
uint64_t g_scopes = 0;
#endif

}  // namespace

void keep_freed_memory() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, heaps());
  mallopt(M_MMAP_THRESHOLD, int(kFreshMappingBytes));
  mallopt(M_TRIM_THRESHOLD, int(kHeapTopBytes));
  mallopt(M_MMAP_MAX, kMappedBlocksLimit);
#endif
}

void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

uint64_t resident_anonymous_bytes() {
#if defined(__linux__)
  // statm: sizes in pages; "resident" less "shared" (file-backed and shared
  // memory pages) leaves the anonymous ones. The file stays open (a read
  // from its start makes it anew), so a reading costs one system call;
  // "self" names the process that opened it, so a forked child opens its own.
  static std::mutex mutex;
  static int fd = -1;
  static pid_t owner = 0;
  static const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  char text[128];
  ssize_t n = 0;
  {
    std::lock_guard lock(mutex);
    const pid_t pid = ::getpid();
    if (fd < 0 || owner != pid) {
      if (fd >= 0) ::close(fd);
      fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
      owner = pid;
      if (fd < 0) return 0;
    }
    n = ::pread(fd, text, sizeof(text) - 1, 0);
  }
  if (n <= 0) return 0;
  text[n] = 0;
  unsigned long long size = 0, resident = 0, shared = 0;
  if (std::sscanf(text, "%llu %llu %llu", &size, &resident, &shared) != 3 || shared > resident) return 0;
  return (resident - shared) * page;
#else
  return 0;
#endif
}

uint64_t allocated_bytes() {
#if defined(__GLIBC__)
  const struct mallinfo2 m = mallinfo2();
  return uint64_t(m.uordblks) + uint64_t(m.hblkhd);
#else
  return 0;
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
