#include "rel/split_work.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/thread_name.h"

namespace quorlix::rel::split_work {

Helpers Helpers::ask(const memory::Budget& budget, uint64_t workers, uint64_t tasks) {
  Helpers h;
  if (workers < 2 || tasks < 2) return h;
  const uint64_t wanted = std::min<uint64_t>({tasks - 1, workers - 1, kMaxHelpers});
  h.grant_ = budget.workers(wanted, workers - 1);
  return h;
}

Status Helpers::run(size_t tasks, const Task& task) const {
  std::vector<std::optional<Status>> results(tasks);
  std::atomic<size_t> next{0};
  std::mutex fault_mutex;
  std::exception_ptr fault;
  const auto loop = [&] {
    try {
      for (;;) {
        const size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= tasks) return;
        results[i] = task(i);
      }
    } catch (...) {
      // The other participants finish the tasks still queued; the fault is
      // raised again on the calling thread once all have been joined, as if
      // the serial loop had met it.
      std::lock_guard lock(fault_mutex);
      if (!fault) fault = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  const uint64_t helpers = std::min<uint64_t>(count(), tasks > 0 ? tasks - 1 : 0);
  threads.reserve(size_t(helpers));
  for (uint64_t k = 0; k < helpers; ++k) {
    try {
      threads.emplace_back([&loop, k] {
        platform::set_current_thread_name("quorlix-split-" + std::to_string(k));
        loop();
      });
    } catch (const std::system_error&) {
      break;  // fewer helpers: the calling thread takes their tasks
    }
  }
  loop();
  for (auto& t : threads) t.join();
  if (fault) std::rethrow_exception(fault);
  for (auto& r : results) {
    if (r && !*r) return std::move(*r);
  }
  return Ok();
}

}  // namespace quorlix::rel::split_work
