// The job pool of one parallel pipeline attempt.
//
// A Runtime<T> runs one-shot jobs (a callable taking the runtime's
// cancellation and returning a Completion<T>: a T or an error message) on
// worker threads granted by the query budget, and hands each completion back
// to one waiting caller through S fixed completion slots. While it waits,
// the caller runs queued jobs itself (caller helping), so a runtime granted
// no thread still finishes all its work.
//
// Protocol: make(budget, W, S, cancellation); any number of try_submit
// interleaved with next_completion (or claim/run directly by the waiting
// caller); statistics at any time; finally shutdown_for_retry (which proves
// nothing was left behind), or stop_and_join then destruction, or
// destruction alone. Destroying a runtime with jobs still outstanding sets
// its cancellation's shared flag, so the statement's next cancellation check
// fails; callers give the runtime a per-statement flag for that reason.
//
// Slots go Empty -> Queued -> Running -> Done -> Empty; after a stop, queued
// and done slots are emptied at once and running ones when their job
// returns. Threads are named "quorlix-pipeline-" + index. Limits: 1..64
// participants (kMaxParticipants, the query's worker cap); S slots bound the
// jobs outstanding at once, the only back-pressure.
#pragma once

#include <algorithm>
#include <array>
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
#include <variant>
#include <vector>

#include "common/result.h"
#include "memory.h"
#include "platform/pooled_thread.h"
#include "platform/thread_name.h"

namespace quorlix::pipeline_runtime {

inline constexpr uint64_t kMaxParticipants = 64;
// The waiting caller re-checks for completions at least this often.
inline constexpr std::chrono::milliseconds kCallerWait{20};
inline constexpr uint64_t kSlotOverheadBytes = 144;
inline constexpr uint64_t kThreadBytes = 4096;
inline constexpr uint64_t kRuntimeBytes = 4096;

inline constexpr std::string_view kStopped = "pipeline stopped";
inline constexpr std::string_view kSlotsFull = "pipeline completion slots full";
inline constexpr std::string_view kIdsExhausted = "pipeline job ID exhausted";
inline constexpr std::string_view kClosureMemory = "pipeline closure memory limit";
inline constexpr std::string_view kJobPanicked = "pipeline job panicked";
inline constexpr std::string_view kThreadPrefix = "quorlix-pipeline-";

template <class T>
using Completion = Result<T>;
template <class T>
using Job = std::move_only_function<Completion<T>(const spill::Cancellation&)>;

enum class Runner : uint8_t { Caller = 0, Worker = 1 };

// Fourteen counters: per job kind (three entries, only 0 and 1 used)
// submitted, run by the caller, run by workers, completed; then peaks.
struct Statistics {
  std::array<uint64_t, 3> submitted{};
  std::array<uint64_t, 3> caller_runs{};
  std::array<uint64_t, 3> worker_runs{};
  std::array<uint64_t, 3> completed{};
  uint64_t peak_outstanding = 0;
  uint64_t peak_queued = 0;
};

template <class T>
struct Queued {
  Job<T> job;
  memory::Reservation charge;
  uint64_t id = 0;
  uint32_t kind = 0;
};

template <class T>
struct Done {
  Completion<T> completion;
  uint64_t id = 0;
  uint32_t kind = 0;
};

struct Empty {};
struct Running {};

template <class T>
using Slot = std::variant<Empty, Queued<T>, Running, Done<T>>;

template <class T>
struct Shared {
  std::vector<Slot<T>> slots;
  std::deque<size_t> queued;
  uint64_t queued_other = 0;  // queued jobs of a kind other than 0
  std::deque<size_t> ready;
  uint64_t outstanding = 0;
  Statistics statistics;
  bool stopped = false;
  bool job_panicked = false;
};

// What a running job may read of its runtime without the mutex: how many
// jobs wait in the queue (all, and those of kinds other than 0) and whether
// the runtime was stopped. Only hints, for a job that decides whether to go
// on with its work or come back (a producer between its bounded steps);
// results never depend on them.
struct Signals {
  std::atomic<uint64_t> queued{0};
  std::atomic<uint64_t> queued_other{0};
  std::atomic<bool> stopped{false};
};

template <class T>
struct Context {
  explicit Context(spill::Cancellation c) : cancellation(std::move(c)) {}
  spill::Cancellation cancellation;
  std::mutex mutex;
  // The waiting caller sleeps on `wake` (completions, new jobs it may run,
  // the stop); worker threads sleep on `jobs` (new jobs, the stop). Two
  // variables, so that a filed completion wakes only the caller and a new
  // job one worker, not every thread each time.
  std::condition_variable wake;
  std::condition_variable jobs;
  Shared<T> shared;
  std::shared_ptr<Signals> signals = std::make_shared<Signals>();
  // Mutex held: publishes the queue's figures to the signals.
  void publish() {
    signals->queued.store(shared.queued.size(), std::memory_order_relaxed);
    signals->queued_other.store(shared.queued_other, std::memory_order_relaxed);
  }
};

template <class T>
struct Claimed {
  size_t slot = 0;
  Job<T> job;
  memory::Reservation charge;
  uint64_t id = 0;
  uint32_t kind = 0;
};

// A completion taken by the waiting caller.
template <class T>
struct Taken {
  Completion<T> completion;
  uint64_t id = 0;
  uint32_t kind = 0;
};

[[noreturn]] inline void unreachable(const char* what) {
  throw std::logic_error(std::string("internal error: entered unreachable code: ") + what);
}

// Takes the front queued job (mutex held by the caller).
template <class T>
std::optional<Claimed<T>> claim(Context<T>& context, Runner runner) {
  Shared<T>& shared = context.shared;
  if (shared.queued.empty()) return std::nullopt;
  const size_t index = shared.queued.front();
  shared.queued.pop_front();
  auto* queued = std::get_if<Queued<T>>(&shared.slots[index]);
  if (!queued) unreachable("queued slot");
  if (queued->kind != 0) --shared.queued_other;
  context.publish();
  Claimed<T> claimed{index, std::move(queued->job), std::move(queued->charge), queued->id,
                     queued->kind};
  shared.slots[index] = Running{};
  auto& counter = runner == Runner::Caller ? shared.statistics.caller_runs
                                           : shared.statistics.worker_runs;
  ++counter[std::min<size_t>(claimed.kind, 2)];
  return claimed;
}

// Runs a claimed job (mutex not held) and files its completion.
template <class T>
void run(Context<T>& context, Claimed<T> claimed) {
  bool panicked = false;
  std::optional<Completion<T>> completion;
  try {
    completion.emplace(claimed.job(context.cancellation));
  } catch (...) {
    panicked = true;
    completion.emplace(Err(std::string(kJobPanicked)));
  }
  // Whatever the job captured goes now, with its charge.
  claimed.job = nullptr;
  claimed.charge = memory::Reservation();
  std::optional<Completion<T>> discarded;
  {
    std::lock_guard lock(context.mutex);
    Shared<T>& shared = context.shared;
    if (panicked) shared.job_panicked = true;
    ++shared.statistics.completed[std::min<size_t>(claimed.kind, 2)];
    if (shared.stopped) {
      shared.slots[claimed.slot] = Empty{};
      --shared.outstanding;
      discarded = std::move(completion);
    } else {
      shared.slots[claimed.slot] = Done<T>{std::move(*completion), claimed.id, claimed.kind};
      shared.ready.push_back(claimed.slot);
    }
  }
  context.wake.notify_all();
}

template <class T>
class Runtime {
 public:
  // W participants (the caller plus W - 1 wanted threads), S slots.
  static Result<std::unique_ptr<Runtime>> make(const memory::Budget& budget, uint64_t participants,
                                               uint64_t slots, spill::Cancellation cancellation) {
    if (participants < 1 || participants > kMaxParticipants) {
      return Err("invalid pipeline worker/slot count");
    }
    memory::Workers grant = budget.workers(participants - 1, participants - 1);
    const uint64_t threads = grant.count();
    uint64_t bytes;
    if (__builtin_mul_overflow(slots, uint64_t(sizeof(Slot<T>)) + kSlotOverheadBytes, &bytes) ||
        __builtin_add_overflow(bytes, kThreadBytes * threads + kRuntimeBytes, &bytes)) {
      return Err("pipeline metadata overflow");
    }
    QX_ASSIGN_OR_RETURN(memory::Reservation reservation, budget.reserve(bytes));
    std::unique_ptr<Runtime> runtime(new Runtime(budget));
    runtime->reservation_ = std::move(reservation);
    runtime->context_ = std::make_shared<Context<T>>(std::move(cancellation));
    runtime->context_->shared.slots.resize(size_t(slots));
    runtime->grant_ = std::move(grant);
    for (uint64_t i = 0; i < threads; ++i) {
      try {
        runtime->threads_.emplace_back(
            [context = runtime->context_, panicked = runtime->panicked_, i]() mutable {
              worker_loop(std::move(context), std::move(panicked), i);
            });
      } catch (const std::system_error& e) {
        runtime->stop_and_join(false);
        return Err("pipeline worker spawn: " + e.code().message());
      }
    }
    return runtime;
  }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { stop_and_join(true); }

  // Accepts the job and returns its id, or refuses with a fixed message and
  // leaves `job` untouched (handed back unrun). `charge_bytes` is the job's
  // captured state, held against the budget while it is queued or running.
  Result<uint64_t> try_submit(Job<T>& job, uint32_t kind, uint64_t charge_bytes) {
    uint64_t id;
    {
      std::lock_guard lock(context_->mutex);
      Shared<T>& shared = context_->shared;
      if (shared.stopped) return Err(std::string(kStopped));
      size_t slot = shared.slots.size();
      for (size_t i = 0; i < shared.slots.size(); ++i) {
        if (std::holds_alternative<Empty>(shared.slots[i])) {
          slot = i;
          break;
        }
      }
      if (slot == shared.slots.size()) return Err(std::string(kSlotsFull));
      if (next_id_ == UINT64_MAX) return Err(std::string(kIdsExhausted));
      auto charge = budget_.reserve(charge_bytes);
      if (!charge) return Err(std::string(kClosureMemory));
      id = next_id_++;
      shared.slots[slot] = Queued<T>{std::move(job), std::move(*charge), id, kind};
      shared.queued.push_back(slot);
      if (kind != 0) ++shared.queued_other;
      context_->publish();
      ++shared.statistics.submitted[std::min<size_t>(kind, 2)];
      ++shared.outstanding;
      shared.statistics.peak_outstanding =
          std::max(shared.statistics.peak_outstanding, shared.outstanding);
      shared.statistics.peak_queued =
          std::max<uint64_t>(shared.statistics.peak_queued, shared.queued.size());
    }
    context_->jobs.notify_one();
    context_->wake.notify_all();
    return id;
  }

  // The next completion, running queued jobs meanwhile; nothing when no job
  // is outstanding. Only one thread may take completions.
  std::optional<Taken<T>> next_completion() {
    std::unique_lock lock(context_->mutex);
    Shared<T>& shared = context_->shared;
    while (true) {
      if (!shared.ready.empty()) {
        const size_t index = shared.ready.front();
        shared.ready.pop_front();
        auto* done = std::get_if<Done<T>>(&shared.slots[index]);
        if (!done) unreachable("ready slot");
        Taken<T> taken{std::move(done->completion), done->id, done->kind};
        shared.slots[index] = Empty{};
        --shared.outstanding;
        return taken;
      }
      if (shared.outstanding == 0) return std::nullopt;
      if (!shared.stopped) {
        if (auto claimed = claim(*context_, Runner::Caller)) {
          lock.unlock();
          run(*context_, std::move(*claimed));
          lock.lock();
          continue;
        }
      }
      context_->wake.wait_for(lock, kCallerWait);
    }
  }

  Statistics statistics() const {
    std::lock_guard lock(context_->mutex);
    return context_->shared.statistics;
  }

  // Stops the runtime and joins its threads; with `cancel` and jobs still
  // outstanding it also sets the cancellation's shared flag. True when a
  // worker thread ended by panicking. A no-op once joined.
  bool stop_and_join(bool cancel) {
    if (joined_) return false;
    std::vector<Slot<T>> dropped;
    {
      std::lock_guard lock(context_->mutex);
      Shared<T>& shared = context_->shared;
      shared.stopped = true;
      context_->signals->stopped.store(true, std::memory_order_relaxed);
      if (cancel && shared.outstanding > 0 && context_->cancellation.flag()) {
        context_->cancellation.flag()->store(true, std::memory_order_release);
      }
      shared.queued.clear();
      shared.queued_other = 0;
      context_->publish();
      shared.ready.clear();
    }
    for (size_t i = 0;; ++i) {
      Slot<T> taken;
      {
        std::lock_guard lock(context_->mutex);
        Shared<T>& shared = context_->shared;
        if (i >= shared.slots.size()) break;
        auto& slot = shared.slots[i];
        if (std::holds_alternative<Queued<T>>(slot) || std::holds_alternative<Done<T>>(slot)) {
          taken = std::move(slot);
          slot = Empty{};
          --shared.outstanding;
        }
      }
      // Dropped outside the lock: a job's captured state may do real work
      // (and take other locks) when it is destroyed.
    }
    context_->wake.notify_all();
    context_->jobs.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    grant_ = memory::Workers();
    joined_ = true;
    return panicked_->load(std::memory_order_acquire);
  }

  // Stops without cancelling and proves the runtime clean: no panic, no
  // job left, no cancellation; then its statistics.
  static Result<Statistics> shutdown_for_retry(std::unique_ptr<Runtime> runtime) {
    const bool worker_panicked = runtime->stop_and_join(false);
    std::lock_guard lock(runtime->context_->mutex);
    const Shared<T>& shared = runtime->context_->shared;
    if (worker_panicked || shared.job_panicked) {
      return Err("pipeline job or worker panicked; retry forbidden");
    }
    if (shared.outstanding > 0) return Err("pipeline retry shutdown retained unfinished slots");
    if (runtime->context_->cancellation.check().has_value() == false) {
      return Err(std::string(spill::Cancellation::kMessage));
    }
    return shared.statistics;
  }

  // Gives the bookkeeping reservation back early, for a caller that keeps
  // the threads a while after the runtime's own work is done.
  void release_bookkeeping() { reservation_ = memory::Reservation(); }

  // For callers that claim and run jobs themselves while they wait.
  Context<T>& context() { return *context_; }
  std::shared_ptr<const Signals> signals() const { return context_->signals; }
  uint64_t threads() const { return threads_.size(); }

 private:
  explicit Runtime(memory::Budget budget) : budget_(std::move(budget)) {}

  static void worker_loop(std::shared_ptr<Context<T>> context,
                          std::shared_ptr<std::atomic<bool>> panicked, uint64_t index) {
    try {
      platform::set_current_thread_name(std::string(kThreadPrefix) + std::to_string(index));
      std::unique_lock lock(context->mutex);
      while (true) {
        if (context->shared.stopped) return;
        if (auto claimed = claim(*context, Runner::Worker)) {
          lock.unlock();
          run(*context, std::move(*claimed));
          lock.lock();
          continue;
        }
        context->jobs.wait(lock);
      }
    } catch (...) {
      panicked->store(true, std::memory_order_release);
    }
  }

  std::vector<platform::PooledThread> threads_;
  std::shared_ptr<Context<T>> context_;
  memory::Budget budget_;
  memory::Reservation reservation_;
  uint64_t next_id_ = 0;
  memory::Workers grant_;
  std::shared_ptr<std::atomic<bool>> panicked_ = std::make_shared<std::atomic<bool>>(false);
  bool joined_ = false;
};

}  // namespace quorlix::pipeline_runtime
