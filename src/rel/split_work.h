// Fork-join helpers for one operator step whose work splits into
// independent tasks (a join's build: column copies and key widening).
//
// Protocol: Helpers::ask(budget, workers, tasks) takes up to
// min(tasks - 1, workers - 1) helper slots from the query budget (under the
// cap of workers - 1 active workers, like every other worker family), then
// run(tasks, task) runs task(0 .. tasks - 1): the calling thread and each
// granted helper thread ("quorlix-split-N") take the next task number from a
// shared counter until none is left. run returns once every task has
// finished and every helper thread has been joined; the slots go back to the
// budget with the Helpers.
//
// Tasks must not depend on each other's order: each writes only its own part
// of the output. The first failure in task order is the result (so the
// message is the one the serial loop would meet first when the tasks fail
// independently); a task that throws has its exception raised again on the
// calling thread after all threads are joined. With no helper granted (or
// one task) everything runs on the calling thread, in task order.
//
// Limits: at most kMaxHelpers helper threads per run.
#pragma once

#include <cstdint>
#include <functional>

#include "common/result.h"
#include "memory.h"

namespace quorlix::rel::split_work {

inline constexpr uint64_t kMaxHelpers = 63;

using Task = std::function<Status(size_t task)>;

class Helpers {
 public:
  // No helpers: every run is serial.
  Helpers() = default;
  // Helper slots for up to `tasks` tasks under `workers` configured workers.
  static Helpers ask(const memory::Budget& budget, uint64_t workers, uint64_t tasks);

  uint64_t count() const { return grant_.count(); }
  // Runs task(0 .. tasks - 1) on the calling thread and the helpers; see the
  // file comment.
  Status run(size_t tasks, const Task& task) const;

 private:
  memory::Workers grant_;
};

}  // namespace quorlix::rel::split_work
