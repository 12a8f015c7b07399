/*
 * Measures how much stack the calling thread has left by comparing the current frame address with
 * the thread's own bounds. The first query on a thread reads the bounds through pthread and caches
 * them in a thread-local, which later queries reuse. If that read fails, the room left reports as
 * SIZE_MAX and the stack never counts as low.
 */
#include "platform/stack.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace quorlix::platform {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSanitizerFactor = 2;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kSanitizerFactor = 2;
#else
constexpr size_t kSanitizerFactor = 1;
#endif
#else
constexpr size_t kSanitizerFactor = 1;
#endif

constexpr size_t kMinMargin = size_t(64) << 10;
constexpr size_t kMaxMargin = size_t(256) << 10;

struct Bounds {
  // The lowest address a frame may reach plus the margin: below it a check
  // fails. 0 when the bounds could not be read (every check passes).
  uintptr_t floor = 0;
  uintptr_t low = 0;
  size_t margin = 0;
  bool read = false;
};

thread_local Bounds bounds;

// The calling thread's lowest stack address and stack size, or {0, 0}.
std::pair<uintptr_t, size_t> thread_stack() {
#if defined(__APPLE__)
  pthread_t self = pthread_self();
  const auto top = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(self));
  const size_t size = pthread_get_stacksize_np(self);
  // The reported address is the top of a downward-growing stack, so a size above it would wrap the
  // subtraction.
  if (top == 0 || size == 0 || size > top) return {0, 0};
  return {top - size, size};
#else
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return {0, 0};
  void* address = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &address, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || address == nullptr || size == 0) return {0, 0};
  return {reinterpret_cast<uintptr_t>(address), size};
#endif
}

[[gnu::noinline]] const Bounds& current() {
  if (!bounds.read) {
    // Set before the read, so a failure is remembered and not retried.
    bounds.read = true;
    const auto [low, size] = thread_stack();
    if (size != 0) {
      bounds.low = low;
      // A 512 KiB stack gets 128 KiB; an 8 MiB one is capped at 256 KiB, before the sanitizer
      // factor.
      bounds.margin = std::clamp(size / 4, kMinMargin, kMaxMargin) * kSanitizerFactor;
      bounds.floor = low + bounds.margin;
    }
  }
  return bounds;
}

uintptr_t frame() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

}  // namespace

size_t stack_left() {
  const Bounds& b = current();
  if (b.low == 0) return SIZE_MAX;
  const uintptr_t here = frame();
  // Unsigned subtraction would wrap to a huge value below the low bound.
  return here > b.low ? here - b.low : 0;
}

size_t stack_margin() { return current().margin; }

bool stack_low() {
  const Bounds& b = current();
  return b.floor != 0 && frame() <= b.floor;
}

}  // namespace quorlix::platform
