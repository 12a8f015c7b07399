// Counting the process's threads, for tests that check no thread outlives
// its statement (Linux: /proc/self/task).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace quorlix::testing_threads {

inline size_t thread_count() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// The thread count once it has come down to `want`, or after two seconds: a
// joined thread can stay listed in /proc for a moment after join returns.
inline size_t settled_thread_count(size_t want) {
  size_t n = thread_count();
  for (int i = 0; i < 200 && n > want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = thread_count();
  }
  return n;
}

}  // namespace quorlix::testing_threads
