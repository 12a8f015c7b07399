#include "platform/pooled_thread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "arrow/kept_memory.h"

namespace quorlix::platform {

namespace {

// The stack a thread gets from the default attributes, in whole pages.
struct Shape {
  size_t stack = 0;
  size_t guard = 0;
  bool pooled = false;
};

Shape default_shape() {
#if defined(__GLIBC__)
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return {};
  size_t stack = 0, guard = 0;
  const bool read = pthread_attr_getstacksize(&attr, &stack) == 0 && pthread_attr_getguardsize(&attr, &guard) == 0;
  pthread_attr_destroy(&attr);
  const long page = sysconf(_SC_PAGESIZE);
  if (!read || page <= 0 || stack < size_t(PTHREAD_STACK_MIN)) return {};
  const size_t p = size_t(page);
  return {(stack + p - 1) / p * p, (guard + p - 1) / p * p, true};
#else
  return {};
#endif
}

const Shape& shape() {
  static const Shape s = default_shape();
  return s;
}

// A waiting stack: its mapping (guard + stack bytes) and the bytes of it
// resident when it was given back, counted against the cap of kept memory.
struct Waiting {
  void* mapping;
  uint64_t resident;
};

struct Pool {
  std::mutex mutex;
  std::vector<Waiting> free;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: threads may be joined during exit
  return *p;
}

// A stack from the pool, or a fresh mapping; null when none can be mapped.
void* take_stack() {
  const Shape& s = shape();
  {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    if (!p.free.empty()) {
      const Waiting w = p.free.back();
      p.free.pop_back();
      kept_memory::drop(w.resident);
      return w.mapping;
    }
  }
  void* mapping = mmap(nullptr, s.guard + s.stack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  // The guard page sits below the stack, which grows down towards it.
  if (s.guard > 0 && mprotect(mapping, s.guard, PROT_NONE) != 0) {
    munmap(mapping, s.guard + s.stack);
    return nullptr;
  }
  return mapping;
}

// The bytes of `mapping` resident now (its whole size when that cannot be
// read).
uint64_t resident_bytes(void* mapping, size_t bytes) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((bytes + page - 1) / page);
  if (mincore(mapping, bytes, pages.data()) != 0) return bytes;
  uint64_t resident = 0;
  for (unsigned char p : pages) resident += (p & 1) ? page : 0;
  return resident;
}

void give_back(void* mapping) {
  const size_t bytes = shape().guard + shape().stack;
  uint64_t resident = resident_bytes(mapping, bytes);
  if (!kept_memory::hold(resident)) {
    // Too much of it is resident to keep under the cap: its pages go back
    // to the system and the mapping waits without them.
    if (madvise(mapping, bytes, MADV_DONTNEED) != 0) {
      munmap(mapping, bytes);
      return;
    }
    resident = 0;
  }
  {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    if (p.free.size() < kPooledStacks) {
      p.free.push_back({mapping, resident});
      return;
    }
  }
  kept_memory::drop(resident);
  munmap(mapping, bytes);
}

void run_body(void* arg) noexcept {
  // An exception leaving the body ends the process, as on a std::thread.
  std::unique_ptr<PooledThread::Body> body(static_cast<PooledThread::Body*>(arg));
  body->run();
}

void* thread_start(void* arg) {
  run_body(arg);
  return nullptr;
}

}  // namespace

PooledThread::PooledThread(std::unique_ptr<Body> start) {
  void* mapping = shape().pooled ? take_stack() : nullptr;
  int error = 0;
  if (mapping != nullptr) {
    pthread_attr_t attr;
    error = pthread_attr_init(&attr);
    if (error == 0) {
      error = pthread_attr_setstack(&attr, static_cast<char*>(mapping) + shape().guard, shape().stack);
      if (error == 0) error = pthread_create(&handle_, &attr, &thread_start, start.get());
      pthread_attr_destroy(&attr);
    }
    if (error != 0) {
      give_back(mapping);
      mapping = nullptr;
    }
  } else {
    // No pooled stack to be had: the library's own, as std::thread's.
    error = pthread_create(&handle_, nullptr, &thread_start, start.get());
  }
  if (error != 0) throw std::system_error(std::error_code(error, std::generic_category()));
  start.release();  // the thread owns it now
  mapping_ = mapping;
  joinable_ = true;
}

PooledThread::~PooledThread() {
  if (joinable_) std::terminate();
}

PooledThread::PooledThread(PooledThread&& other) noexcept
    : handle_(other.handle_), mapping_(std::exchange(other.mapping_, nullptr)),
      joinable_(std::exchange(other.joinable_, false)) {}

PooledThread& PooledThread::operator=(PooledThread&& other) noexcept {
  if (joinable_) std::terminate();
  handle_ = other.handle_;
  mapping_ = std::exchange(other.mapping_, nullptr);
  joinable_ = std::exchange(other.joinable_, false);
  return *this;
}

void PooledThread::join() {
  if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  const int error = pthread_join(handle_, nullptr);
  if (error != 0) throw std::system_error(std::error_code(error, std::generic_category()));
  joinable_ = false;
  // The thread has ended: nothing runs on its stack any more.
  if (mapping_ != nullptr) give_back(std::exchange(mapping_, nullptr));
}

size_t pooled_stacks() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.free.size();
}

void release_pooled_stacks() {
  std::vector<Waiting> waiting;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    waiting.swap(p.free);
  }
  for (const Waiting& w : waiting) {
    kept_memory::drop(w.resident);
    munmap(w.mapping, shape().guard + shape().stack);
  }
}

}  // namespace quorlix::platform
