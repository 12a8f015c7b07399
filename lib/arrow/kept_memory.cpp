/*
 * Keeps two process-wide atomic counters, bytes held and their cap; hold() adds to the first only
 * while the sum stays within the second.
 */
#include "arrow/kept_memory.h"

#include <atomic>

namespace quorlix::kept_memory {

namespace {

std::atomic<uint64_t> g_held{0};
std::atomic<uint64_t> g_cap{kDefaultCapBytes};

}  // namespace

bool hold(uint64_t bytes) {
  const uint64_t cap = g_cap.load(std::memory_order_relaxed);
  uint64_t held = g_held.load(std::memory_order_relaxed);
  do {
    // Subtracting from cap avoids overflow in held + bytes: cap 100, held 70 refuses 31 and
    // accepts 30.
    if (bytes > cap || held > cap - bytes) return false;
  } while (!g_held.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void drop(uint64_t bytes) { g_held.fetch_sub(bytes, std::memory_order_relaxed); }

uint64_t held_bytes() { return g_held.load(std::memory_order_relaxed); }

uint64_t cap_bytes() { return g_cap.load(std::memory_order_relaxed); }

void set_cap_bytes(uint64_t bytes) { g_cap.store(bytes, std::memory_order_relaxed); }

}  // namespace quorlix::kept_memory
