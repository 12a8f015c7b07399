/*
 * Probes the processor's vector support once and lowers the result to a process-wide cap, both
 * readable from any thread.
 */
#include "expr/vector_level.h"

#include <algorithm>
#include <atomic>

namespace quorlix::expr::vector_level {

namespace {

std::atomic<int> g_cap{int(Level::Avx512)};

Level probe() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl")) {
    return Level::Avx512;
  }
  if (__builtin_cpu_supports("avx2")) return Level::Avx2;
#endif
  return Level::Plain;
}

}  // namespace

Level available() {
  static const Level level = probe();
  return level;
}

// Levels compare as integers and the smaller wins: a probed Avx512 (2) capped at Avx2 (1) gives
// Avx2.
Level allowed() { return Level(std::min(int(available()), g_cap.load(std::memory_order_relaxed))); }

void cap(Level level) { g_cap.store(int(level), std::memory_order_relaxed); }

}  // namespace quorlix::expr::vector_level
