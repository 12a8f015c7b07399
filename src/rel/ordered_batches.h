// The ordered batch pipeline: per-batch work of one operator spread over a
// few worker threads, with every output batch delivered to the operator's
// consumer in exactly the order the input batches were submitted.
//
// Protocol: Configuration::with_permits(budget, worker grant) -> run(
// configuration, budget, cancellation, work, producer, sink). The producer
// runs on the calling thread and submits input batches through the sink it
// is given; each batch becomes a task dealt round-robin to a worker (one
// task channel of capacity 1 and one output channel of capacity
// kOutputQueue per worker), and the
// worker index is remembered in an in-flight queue. When every worker holds
// a task, the caller drains the oldest task first: it passes that worker's
// outputs to the consumer's sink until the task's end arrives. Workers never
// call the consumer's sink.
//
// Tasks queued ahead: a configuration may let each worker have up to
// ahead() more tasks queued behind the one it works on (queue_ahead), for
// inputs that come faster than one task a worker is drained (the kept
// batches of a CTE, all at hand; a scan's lanes), where a worker
// handed one small task at a time slept and was woken for every batch:
// a probe of a CTE's 184 replayed batches by one row of its average, 7
// workers doing a few microseconds each per batch, waited on those wake-ups
// most of its 6-8 ms. A task goes ahead (more than one a worker in flight)
// only while the budget has ahead_room() free beside it and its reservation
// is granted; otherwise the caller drains until one task a worker is in
// flight and reserves as without (a refusal there is the one reported), so
// a budget that refuses the tasks ahead meets the charges of one task a
// worker. Outputs still come in submission order, and the first failure in
// that order is the one reported.
//
// Back-pressure: a worker may queue output while nothing of its own is
// queued or its queued bytes are below the permit ((free budget bytes) /
// (2 x workers), at least 1); operator code checks with `credit` and queues
// with `emit`. Every task, every queued output and every worker is paid for
// by a reservation (input or output memory + 256, 4096 per worker).
//
// Stopping: a private stop flag set by close(), and the query's cancel
// flags; waits use 20 ms time-outs so both are seen without a signal. All
// worker threads ("quorlix-batch-N") are joined before run() returns,
// whatever happened, and the worker grant and every reservation are back
// in the budget by then.
//
// Limits: at most 2^52 workers per run (a larger grant runs serially).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "arrow/array.h"
#include "common/result.h"
#include "memory.h"
#include "platform/pooled_thread.h"
#include "platform/thread_name.h"
#include "rel.h"

namespace quorlix::rel::ordered_batches {

inline constexpr uint64_t kWorkerBytes = 4096;
inline constexpr uint64_t kQueuedBatchBytes = 256;
inline constexpr uint64_t kMaxWorkers = uint64_t(1) << 52;
inline constexpr std::chrono::milliseconds kWait{20};
inline constexpr std::string_view kStopped = "batch pipeline stopped";
// Output messages a worker may have queued before `emit` blocks. Queued
// bytes are bounded by the credit permit anyway; a worker whose task is
// not the oldest keeps working while the caller drains the tasks before
// it, instead of stopping after its first output batch (a probe with many
// matches per probe row emits about ten batches per task).
inline constexpr size_t kOutputQueue = 64;

// Memory of a batch + 256, saturating so that the budget refuses it.
uint64_t queued_bytes(const arrow::RecordBatch& batch);

class Configuration {
 public:
  // Nothing when the grant is too large or its reservation is refused: the
  // caller then runs serially (the grant is given back).
  static std::optional<Configuration> with_permits(const memory::Budget& budget,
                                                   memory::Workers grant);
  uint64_t workers() const { return workers_; }
  uint64_t permit() const { return permit_; }
  // Lets each worker have up to `tasks` tasks queued ahead (see the file
  // comment); 0, the default, queues none.
  void queue_ahead(uint64_t tasks);
  uint64_t ahead() const { return ahead_; }

 private:
  Configuration() = default;
  memory::Workers grant_;
  memory::Reservation reservation_;
  uint64_t workers_ = 0;
  uint64_t permit_ = 1;
  uint64_t ahead_ = 0;
};

// Tasks a worker has queued ahead for inputs at hand: enough that a worker
// finds its next task when it ends one, few enough that the calling thread
// keeps the outputs of the earliest tasks flowing.
inline constexpr uint64_t kQueuedAhead = 3;
// Free budget a task of `bytes` (queued_bytes) needs to go ahead when
// `in_flight` tasks are: twice the bytes of as many tasks of its size as
// are in flight and this one, + 4 MiB, so that the tasks ahead never take
// room the workers' outputs or the consumer needed.
uint64_t ahead_room(uint64_t bytes, uint64_t in_flight);

// Counts one task sent ahead (for the tests; nothing outside test builds).
void count_ahead();

#ifdef QX_TEST_HOOKS
namespace testing {
// Tasks sent ahead so far, process-wide; compiled only into builds with the
// tests.
uint64_t ahead_tasks();
}  // namespace testing
#endif

// The back-pressure account shared by the workers and the draining thread.
class Credit {
 public:
  explicit Credit(size_t workers) : batches_(workers, 0), bytes_(workers, 0) {}
  // Blocks worker `worker` until it may queue output.
  Status wait(size_t worker, uint64_t permit, const std::atomic<bool>& stop,
              const spill::Cancellation& cancellation);
  void add(size_t worker, uint64_t bytes);
  void remove(size_t worker, uint64_t bytes);
  void wake_all() { changed_.notify_all(); }
  std::pair<uint64_t, uint64_t> peaks();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint64_t> batches_, bytes_;
  uint64_t total_batches_ = 0, total_bytes_ = 0, peak_batches_ = 0, peak_bytes_ = 0;
};

// The token of one queued output batch.
class Pending {
 public:
  Pending(std::shared_ptr<Credit> credit, size_t worker, uint64_t bytes)
      : credit_(std::move(credit)), worker_(worker), bytes_(bytes) {
    credit_->add(worker_, bytes_);
  }
  ~Pending() { credit_->remove(worker_, bytes_); }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

 private:
  std::shared_ptr<Credit> credit_;
  size_t worker_;
  uint64_t bytes_;
};

// A bounded FIFO channel between one sender and one receiver (capacity 1
// unless told otherwise).
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 1) : capacity_(capacity < 1 ? 1 : capacity) {}
  // Blocks while full; false when the receiver is gone (`value` is dropped).
  bool send(T value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < capacity_ || !receiver_open_; });
    if (!receiver_open_) {
      lock.unlock();
      return false;
    }
    queue_.push_back(std::move(value));
    changed_.notify_all();
    return true;
  }
  enum class Got : uint8_t { Value, Timeout, Closed };
  // Waits up to `wait` (forever when absent) for a value.
  Got receive(T& out, std::optional<std::chrono::milliseconds> wait) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return !queue_.empty() || !sender_open_; };
    if (wait) {
      if (!changed_.wait_for(lock, *wait, ready)) return Got::Timeout;
    } else {
      changed_.wait(lock, ready);
    }
    if (queue_.empty()) return Got::Closed;
    out = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return Got::Value;
  }
  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_open_ = false;
    changed_.notify_all();
  }
  // Drops any queued values (outside the lock: their destructors may signal).
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_open_ = false;
      dropped.swap(queue_);
      changed_.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> queue_;
  size_t capacity_;
  bool sender_open_ = true;
  bool receiver_open_ = true;
};

// What operator code on a worker calls: `credit` at its checkpoints,
// `emit` for each output batch.
struct WorkerCalls {
  std::function<Status()> credit;
  std::function<Status(arrow::BatchRef)> emit;
};

// The outcome of one run; R is the per-task statistics record (with add()).
template <class R>
struct RunResult {
  R totals{};
  uint64_t tasks = 0;
  uint64_t output_batches = 0;
  uint64_t peak_queued_batches = 0;
  uint64_t peak_queued_bytes = 0;
  double seconds = 0;  // from the start of the run to the end of close
};

namespace detail {

struct Task {
  arrow::BatchRef batch;
  memory::Reservation reservation;
};
struct Output {
  arrow::BatchRef batch;
  memory::Reservation reservation;
  std::unique_ptr<Pending> token;
};
template <class R>
struct Message {
  std::optional<Output> output;  // else the end of the task
  std::optional<Result<R>> end;
};

}  // namespace detail

// Runs the pipeline; see the file comment. `work` runs on worker threads
// with one task's batch; `producer` runs on the calling thread and submits
// batches through the sink it is given.
template <class R>
Result<RunResult<R>> run(Configuration configuration, const memory::Budget& budget,
                         const spill::Cancellation& cancellation,
                         const std::function<Result<R>(const arrow::RecordBatch&, const WorkerCalls&)>& work,
                         const std::function<Status(const Sink&)>& producer, const Sink& sink) {
  using detail::Message;
  using detail::Output;
  using detail::Task;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const size_t n = size_t(configuration.workers());
  const uint64_t permit = configuration.permit();
  const uint64_t ahead = configuration.ahead();
  auto credit = std::make_shared<Credit>(n);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::shared_ptr<Channel<Task>>> tasks;
  std::vector<std::shared_ptr<Channel<Message<R>>>> outputs;
  auto panicked = std::make_shared<std::vector<std::atomic<bool>>>(n);
  std::vector<platform::PooledThread> threads;

  const auto worker_loop = [&work, credit, stop, cancellation, budget, permit, panicked](
                               size_t index, std::shared_ptr<Channel<Task>> in,
                               std::shared_ptr<Channel<Message<R>>> out) {
    platform::set_current_thread_name("quorlix-batch-" + std::to_string(index));
    // However the worker ends, its channels say so: the drain then reports
    // a stopped worker instead of waiting for it.
    struct Hangup {
      Channel<Task>& in;
      Channel<Message<R>>& out;
      ~Hangup() {
        in.close_receiver();
        out.close_sender();
      }
    } hangup{*in, *out};
    try {
      const WorkerCalls calls{
          [&] { return credit->wait(index, permit, *stop, cancellation); },
          [&](arrow::BatchRef batch) -> Status {
            if (stop->load(std::memory_order_acquire)) return Err(std::string(kStopped));
            QX_RETURN_IF_ERROR(cancellation.check());
            const uint64_t bytes = arrow::memory_size(*batch);
            QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(queued_bytes(*batch)));
            Message<R> m;
            m.output.emplace(Output{std::move(batch), std::move(r),
                                    std::make_unique<Pending>(credit, index, bytes)});
            if (!out->send(std::move(m))) return Err("batch output receiver stopped");
            return Ok();
          }};
      for (;;) {
        Task task;
        if (in->receive(task, std::nullopt) != Channel<Task>::Got::Value) return;
        Result<R> result = [&]() -> Result<R> {
          QX_RETURN_IF_ERROR(calls.credit());
          return work(*task.batch, calls);
        }();
        task = Task{};
        Message<R> end;
        end.end.emplace(std::move(result));
        if (!out->send(std::move(end))) return;
        if (stop->load(std::memory_order_acquire)) return;
      }
    } catch (...) {
      (*panicked)[index].store(true);
    }
  };

  const auto close = [&]() -> Status {
    stop->store(true, std::memory_order_release);
    for (auto& o : outputs) o->close_receiver();
    for (auto& t : tasks) t->close_sender();
    credit->wake_all();
    bool any_panic = false;
    for (size_t i = 0; i < threads.size(); ++i) {
      threads[i].join();
      any_panic = any_panic || (*panicked)[i].load();
    }
    threads.clear();
    if (any_panic) return Err("batch worker panicked");
    return Ok();
  };

  for (size_t i = 0; i < n; ++i) {
    tasks.push_back(std::make_shared<Channel<Task>>(size_t(ahead + 1)));
    outputs.push_back(std::make_shared<Channel<Message<R>>>(kOutputQueue));
    try {
      threads.emplace_back([worker_loop, i, in = tasks.back(), out = outputs.back()] { worker_loop(i, in, out); });
    } catch (const std::system_error& e) {
      tasks.pop_back();
      outputs.pop_back();
      (void)close();
      return Err(std::string("batch worker spawn: ") + e.what());
    }
  }

  RunResult<R> result;
  std::optional<std::string> first_error;
  std::deque<size_t> in_flight;
  size_t cursor = 0;

  const auto fail = [&](std::string message) -> Status {
    if (!first_error) first_error = message;
    return Err(std::move(message));
  };
  const auto drain_one = [&]() -> Status {
    const size_t w = in_flight.front();
    for (;;) {
      if (Status c = cancellation.check(); !c) return fail(c.error());
      Message<R> m;
      const auto got = outputs[w]->receive(m, kWait);
      if (got == Channel<Message<R>>::Got::Timeout) continue;
      if (got == Channel<Message<R>>::Got::Closed) return fail("batch worker stopped before task completion");
      if (m.output) {
        ++result.output_batches;
        Status delivered = sink(std::move(m.output->batch));
        m.output.reset();
        if (!delivered) return fail(delivered.error());
        continue;
      }
      in_flight.pop_front();
      if (m.end && m.end->has_value()) {
        result.totals.add(**m.end);
        return Ok();
      }
      return fail(m.end ? m.end->error() : std::string("batch worker stopped before task completion"));
    }
  };
  const Sink submit = [&](arrow::BatchRef batch) -> Status {
    if (first_error) return Err(*first_error);
    const uint64_t bytes = queued_bytes(*batch);
    std::optional<memory::Reservation> ahead_held;
    if (in_flight.size() >= n && in_flight.size() < n * (ahead + 1) &&
        budget.free_bytes() >= ahead_room(bytes, in_flight.size())) {
      if (auto held = budget.reserve(bytes)) {
        ahead_held = std::move(*held);
        count_ahead();
      }
    }
    if (!ahead_held) {
      while (in_flight.size() >= n) QX_RETURN_IF_ERROR(drain_one());
    }
    QX_RETURN_IF_ERROR(cancellation.check());
    if (!ahead_held) {
      QX_ASSIGN_OR_RETURN(memory::Reservation held, budget.reserve(bytes));
      ahead_held = std::move(held);
    }
    memory::Reservation r = std::move(*ahead_held);
    if (!tasks[cursor]->send(Task{std::move(batch), std::move(r)})) {
      return Err("batch worker stopped before task submission");
    }
    in_flight.push_back(cursor);
    cursor = (cursor + 1) % n;
    ++result.tasks;
    return Ok();
  };

  Status produced = producer(submit);
  Status outcome = Ok();
  if (first_error) {
    outcome = Err(*first_error);
  } else {
    while (!in_flight.empty()) {
      outcome = drain_one();
      if (!outcome) break;
    }
    if (outcome) outcome = std::move(produced);
  }
  Status closed = close();
  QX_RETURN_IF_ERROR(outcome);
  QX_RETURN_IF_ERROR(closed);
  std::tie(result.peak_queued_batches, result.peak_queued_bytes) = credit->peaks();
  const auto d = Clock::now() - start;
  result.seconds = d.count() < 0 ? 0.0 : std::chrono::duration<double>(d).count();
  return result;
}

}  // namespace quorlix::rel::ordered_batches
