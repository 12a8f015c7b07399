#include "rel/split_work.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "arrow/compute/gather.h"
#include "arrow/compute/take.h"
#include "platform/pooled_thread.h"
#include "platform/thread_name.h"

namespace quorlix::rel::split_work {

// The helper threads of one Helpers and the run they are working on.
struct Helpers::Pool {
  std::mutex mutex;
  std::condition_variable wake;  // a new run, or stop
  std::condition_variable idle;  // a helper left the run
  std::vector<platform::PooledThread> threads;
  bool started = false;
  bool stop = false;
  uint64_t generation = 0;  // the run number; helpers join each at most once
  bool open = false;        // helpers may still join the current run
  size_t working = 0;       // helpers in the current run
  std::atomic<bool> busy{false};
  // The current run.
  const Task* task = nullptr;
  size_t tasks = 0;
  std::atomic<size_t> next{0};
  std::vector<std::optional<Status>>* results = nullptr;
  std::exception_ptr fault;

  // Takes task numbers until none is left. A fault is kept for the caller
  // and the tasks still queued are run all the same (the caller closes the
  // run once every task is taken); it is raised again on the calling thread
  // once all have left the run.
  void loop() {
    for (;;) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= tasks) return;
      try {
        (*results)[i] = (*task)(i);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!fault) fault = std::current_exception();
      }
    }
  }

  void helper(uint64_t k) {
    platform::set_current_thread_name("quorlix-split-" + std::to_string(k));
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stop || generation != seen; });
        if (stop) return;
        seen = generation;
        // A helper that wakes after the caller closed the run (every task
        // taken) stays out of it: the caller does not wait for it.
        if (!open) continue;
        ++working;
      }
      loop();
      std::lock_guard lock(mutex);
      if (--working == 0) idle.notify_all();
    }
  }

  void start(uint64_t count) {
    started = true;
    for (uint64_t k = 0; k < count; ++k) {
      try {
        threads.emplace_back([this, k] { helper(k); });
      } catch (const std::system_error&) {
        break;  // fewer helpers: the calling thread takes their tasks
      }
    }
  }

  ~Pool() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_all();
    for (auto& t : threads) t.join();
  }
};

Helpers Helpers::ask(const memory::Budget& budget, uint64_t workers, uint64_t tasks) {
  Helpers h;
  if (workers < 2 || tasks < 2) return h;
  const uint64_t wanted = std::min<uint64_t>({tasks - 1, workers - 1, kMaxHelpers});
  h.grant_ = budget.workers(wanted, workers - 1);
  if (h.grant_.count() > 0) h.pool_ = std::make_unique<Pool>();
  return h;
}

Helpers::Helpers() = default;
Helpers::Helpers(Helpers&& other) noexcept = default;

Helpers& Helpers::operator=(Helpers&& other) noexcept {
  pool_ = std::move(other.pool_);
  grant_ = std::move(other.grant_);
  return *this;
}

Helpers::~Helpers() { pool_.reset(); }

Status Helpers::run(size_t tasks, const Task& task) const { return run_beside(tasks, task, nullptr); }

Status Helpers::run_beside(size_t tasks, const Task& task, const std::function<void()>& beside) const {
  std::vector<std::optional<Status>> results(tasks);
  const auto first_failure = [&]() -> Status {
    for (auto& r : results) {
      if (r && !*r) return std::move(*r);
    }
    return Ok();
  };
  Pool* pool = pool_.get();
  if (pool == nullptr || tasks < 2 || pool->busy.exchange(true)) {
    // Serial: in task order on this thread; a fault ends the run.
    if (beside) beside();
    for (size_t i = 0; i < tasks; ++i) results[i] = task(i);
    return first_failure();
  }
  {
    std::lock_guard lock(pool->mutex);
    if (!pool->started) pool->start(count());
    pool->task = &task;
    pool->tasks = tasks;
    pool->next.store(0, std::memory_order_relaxed);
    pool->results = &results;
    pool->fault = nullptr;
    pool->open = true;
    pool->working = 0;
    ++pool->generation;
  }
  pool->wake.notify_all();
  // The helpers hold the run's task and results: a fault of `beside` waits
  // until they have left it.
  std::exception_ptr beside_fault;
  if (beside) {
    try {
      beside();
    } catch (...) {
      beside_fault = std::current_exception();
    }
  }
  pool->loop();
  std::exception_ptr fault;
  {
    std::unique_lock lock(pool->mutex);
    // Every task is taken: close the run and wait for the helpers in it.
    pool->open = false;
    pool->idle.wait(lock, [&] { return pool->working == 0; });
    fault = std::exchange(pool->fault, nullptr);
    pool->task = nullptr;
    pool->results = nullptr;
  }
  pool->busy.store(false);
  if (beside_fault) std::rethrow_exception(beside_fault);
  if (fault) std::rethrow_exception(fault);
  return first_failure();
}

namespace {

// Calls typed(T*) with a null pointer of the unsigned word type of width
// `w` bytes (1, 2, 4, 8 or 16), or other() for any other width.
template <class Typed, class Other>
void by_width(size_t w, const Typed& typed, const Other& other) {
  switch (w) {
    case 1: typed(static_cast<uint8_t*>(nullptr)); break;
    case 2: typed(static_cast<uint16_t*>(nullptr)); break;
    case 4: typed(static_cast<uint32_t*>(nullptr)); break;
    case 8: typed(static_cast<uint64_t*>(nullptr)); break;
    case 16: typed(static_cast<arrow::compute::detail::Word<16>*>(nullptr)); break;
    default: other(); break;
  }
}

}  // namespace

Result<std::vector<arrow::ArrayRef>> take_columns(const arrow::RecordBatch& batch, const uint32_t* rows,
                                                  int64_t n, const Helpers& helpers) {
  const size_t fields = size_t(batch.num_columns());
  std::vector<arrow::ArrayRef> out(fields);
  // Per column: the fixed width copied in parts, or 0 (taken whole); the
  // parts' output buffers, allocated as the take allocates them.
  struct Split {
    size_t width = 0;
    std::shared_ptr<arrow::Buffer> values;
    std::shared_ptr<arrow::Buffer> bits;
  };
  std::vector<Split> split(fields);
  std::vector<size_t> whole, parted;
  const size_t parts = size_t((n + kTakeTaskRows - 1) / kTakeTaskRows);
  for (size_t c = 0; c < fields; ++c) {
    const arrow::ArrayData& column = *batch.columns[c];
    const Result<arrow::compute::LayoutInfo> layout = arrow::compute::layout_of(*column.type);
    if (helpers.count() == 0 || parts < 2 || !layout || layout->kind != arrow::compute::Layout::Fixed) {
      whole.push_back(c);
      continue;
    }
    split[c].width = size_t(layout->width);
    split[c].values = arrow::Buffer::allocate_for_overwrite(size_t(n) * split[c].width);
    if (column.null_count > 0) split[c].bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
    parted.push_back(c);
  }
  const size_t tasks = whole.size() + parted.size() * parts;
  QX_RETURN_IF_ERROR(helpers.run(tasks, [&](size_t t) -> Status {
    if (t < whole.size()) {
      const size_t c = whole[t];
      QX_ASSIGN_OR_RETURN(out[c], arrow::compute::take_u32(*batch.columns[c], rows, n));
      return Ok();
    }
    t -= whole.size();
    const size_t c = parted[t / parts];
    const int64_t begin = int64_t(t % parts) * kTakeTaskRows;
    const int64_t end = std::min<int64_t>(n, begin + kTakeTaskRows);
    const arrow::ArrayData& column = *batch.columns[c];
    const size_t w = split[c].width;
    for (int64_t i = begin; i < end; ++i) {
      if (int64_t(rows[i]) >= column.length) throw std::logic_error("internal: split take row out of range");
    }
    const uint8_t* in = column.buffers[1]->data() + size_t(column.offset) * w;
    uint8_t* values = split[c].values->mutable_data();
    by_width(w, [&]<class T>(T*) {
      const T* src = reinterpret_cast<const T*>(in);
      T* dst = reinterpret_cast<T*>(values);
      for (int64_t i = begin; i < end; ++i) dst[i] = src[rows[i]];
    }, [&] {
      for (int64_t i = begin; i < end; ++i) std::memcpy(values + size_t(i) * w, in + size_t(rows[i]) * w, w);
    });
    if (split[c].bits) {
      // Parts start at multiples of 8 rows: each writes whole bytes of its own.
      const uint8_t* valid = column.validity();
      uint8_t* bits = split[c].bits->mutable_data();
      for (int64_t i = begin; i < end; ++i) {
        if (arrow::get_bit(valid, column.offset + int64_t(rows[i]))) arrow::set_bit(bits, i);
      }
    }
    return Ok();
  }));
  for (size_t c : parted) {
    arrow::BufferRef validity;
    if (split[c].bits && arrow::count_set_bits(split[c].bits->data(), 0, n) != n) validity = std::move(split[c].bits);
    out[c] = arrow::make_array(batch.columns[c]->type, n, {std::move(validity), std::move(split[c].values)});
  }
  return out;
}

bool scatters(const arrow::ArrayData& column) {
  const Result<arrow::compute::LayoutInfo> layout = arrow::compute::layout_of(*column.type);
  return layout && layout->kind == arrow::compute::Layout::Fixed && column.null_count == 0;
}

Result<std::vector<arrow::ArrayRef>> permute_columns(const arrow::RecordBatch& batch, const uint32_t* dest,
                                                     uint32_t* order, const Helpers& helpers) {
  const int64_t n = batch.num_rows;
  const size_t fields = size_t(batch.num_columns());
  const size_t parts = size_t((n + kTakeTaskRows - 1) / kTakeTaskRows);
  const auto part_rows = [n](size_t t) {
    const int64_t begin = int64_t(t) * kTakeTaskRows;
    return std::pair<int64_t, int64_t>{begin, std::min<int64_t>(n, begin + kTakeTaskRows)};
  };
  for (size_t t = 0; t < parts; ++t) {
    // A row number outside the batch would write out of bounds.
    const auto [begin, end] = part_rows(t);
    for (int64_t r = begin; r < end; ++r) {
      if (int64_t(dest[r]) >= n) throw std::logic_error("internal: permutation row out of range");
    }
  }
  std::vector<size_t> scattered, taken;
  for (size_t c = 0; c < fields; ++c) (scatters(*batch.columns[c]) ? scattered : taken).push_back(c);
  std::vector<arrow::ArrayRef> out(fields);
  if (!taken.empty()) {
    if (order == nullptr) throw std::logic_error("internal: permutation without its inverse's scratch");
    QX_RETURN_IF_ERROR(helpers.run(parts, [&](size_t t) -> Status {
      const auto [begin, end] = part_rows(t);
      for (int64_t r = begin; r < end; ++r) order[dest[r]] = uint32_t(r);
      return Ok();
    }));
    arrow::RecordBatch picked;
    picked.num_rows = n;
    for (size_t c : taken) picked.columns.push_back(batch.columns[c]);
    QX_ASSIGN_OR_RETURN(std::vector<arrow::ArrayRef> columns, take_columns(picked, order, n, helpers));
    for (size_t k = 0; k < taken.size(); ++k) out[taken[k]] = std::move(columns[k]);
  }
  if (scattered.empty()) return out;
  std::vector<std::shared_ptr<arrow::Buffer>> values(fields);
  for (size_t c : scattered) {
    const Result<arrow::compute::LayoutInfo> layout = arrow::compute::layout_of(*batch.columns[c]->type);
    values[c] = arrow::Buffer::allocate_for_overwrite(size_t(n) * size_t(layout->width));
  }
  QX_RETURN_IF_ERROR(helpers.run(scattered.size() * parts, [&](size_t t) -> Status {
    const size_t c = scattered[t / parts];
    const auto [begin, end] = part_rows(t % parts);
    const arrow::ArrayData& column = *batch.columns[c];
    const size_t w = size_t(arrow::compute::layout_of(*column.type)->width);
    const uint8_t* in = column.buffers[1]->data() + size_t(column.offset) * w;
    uint8_t* to = values[c]->mutable_data();
    by_width(w, [&]<class T>(T*) {
      const T* src = reinterpret_cast<const T*>(in);
      T* dst = reinterpret_cast<T*>(to);
      for (int64_t r = begin; r < end; ++r) dst[dest[r]] = src[r];
    }, [&] {
      for (int64_t r = begin; r < end; ++r) std::memcpy(to + size_t(dest[r]) * w, in + size_t(r) * w, w);
    });
    return Ok();
  }));
  for (size_t c : scattered) out[c] = arrow::make_array(batch.columns[c]->type, n, {nullptr, std::move(values[c])});
  return out;
}

}  // namespace quorlix::rel::split_work
