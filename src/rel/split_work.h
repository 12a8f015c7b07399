// Fork-join helpers for one operator step whose work splits into
// independent tasks (a join's build: column copies, key widening, the
// takes and row moves of its layout), and those takes and moves.
//
// Protocol: Helpers::ask(budget, workers, tasks) takes up to
// min(tasks - 1, workers - 1) helper slots from the query budget (under the
// cap of workers - 1 active workers, like every other worker family), then
// run(tasks, task) runs task(0 .. tasks - 1): the calling thread and the
// granted helper threads ("quorlix-split-N") take the next task number from
// a shared counter until none is left. run returns once every task has
// finished and every helper has left the run. The helper threads start at
// the first run and wait between runs (a join's build makes a dozen runs,
// each of which would otherwise start and join its threads); they are
// joined, and the slots go back to the budget, when the Helpers are dropped.
// A run started while another run of the same Helpers is under way (from
// one of its tasks, or from another thread) runs on its calling thread, in
// task order.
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
#include <memory>

#include <vector>

#include "arrow/array.h"
#include "common/result.h"
#include "memory.h"

namespace quorlix::rel::split_work {

inline constexpr uint64_t kMaxHelpers = 63;

using Task = std::function<Status(size_t task)>;

class Helpers {
 public:
  // No helpers: every run is serial.
  Helpers();
  // Helper slots for up to `tasks` tasks under `workers` configured workers.
  static Helpers ask(const memory::Budget& budget, uint64_t workers, uint64_t tasks);
  Helpers(Helpers&& other) noexcept;
  // The helper threads this object had are joined before its slots go back.
  Helpers& operator=(Helpers&& other) noexcept;
  ~Helpers();

  uint64_t count() const { return grant_.count(); }
  // Runs task(0 .. tasks - 1) on the calling thread and the helpers; see the
  // file comment.
  Status run(size_t tasks, const Task& task) const;
  // The same, but the calling thread first does `beside` (other work of its
  // own, such as passing on what an earlier run made) while the helpers take
  // tasks, and only then takes the tasks still left. On the serial road
  // `beside` comes first, then every task in order. An exception `beside`
  // throws is raised again once every task has finished.
  Status run_beside(size_t tasks, const Task& task, const std::function<void()>& beside) const;

 private:
  struct Pool;
  // Declared first: moved first (a replaced pool's threads are joined
  // before its grant is given back).
  std::unique_ptr<Pool> pool_;
  memory::Workers grant_;
};

// Rows per task of a split take.
inline constexpr int64_t kTakeTaskRows = 65536;

// Every column of `batch` taken at `rows` (`n` row numbers, each below the
// batch's row count): the arrays arrow::compute::take_u32 gives, column for
// column and byte for byte. Fixed-width columns are copied in parts of
// kTakeTaskRows output rows spread over the helpers (a random read per row
// that one thread per column would leave waiting on memory); other columns
// are taken whole, one task each.
Result<std::vector<arrow::ArrayRef>> take_columns(const arrow::RecordBatch& batch, const uint32_t* rows,
                                                  int64_t n, const Helpers& helpers);

// True when permute_columns moves `column` by writing each row to its new
// place (fixed width, no NULLs); other columns are taken at the inverse
// permutation.
bool scatters(const arrow::ArrayData& column);

// Every column of `batch` with its row r moved to row dest[r]; `dest` is a
// permutation of 0 .. n - 1 (n the batch's rows). The arrays are those
// take_columns gives at the inverse permutation (order[dest[r]] = r),
// byte for byte. Columns that scatter() are written row by row in parts of
// kTakeTaskRows input rows (a sequential read and one write per row); the
// others are taken at the inverse permutation, which is built in `order`
// (n entries, the caller's scratch; may be null when every column scatters).
Result<std::vector<arrow::ArrayRef>> permute_columns(const arrow::RecordBatch& batch, const uint32_t* dest,
                                                     uint32_t* order, const Helpers& helpers);

}  // namespace quorlix::rel::split_work
