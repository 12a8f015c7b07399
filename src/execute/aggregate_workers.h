// State-parallel aggregation helpers.
//
// Group lookup stays on the calling thread; only folding a batch into the
// independent SUM/COUNT/AVG states is spread. The independent states are
// dealt round-robin to the caller and a few helper threads; every participant
// sees every batch and updates only the states it owns, so no state is ever
// touched by two threads and none is locked.
//
// Protocol per batch (Workers::update): send the shared batch to every
// helper, update the caller's own states, then receive one report from every
// helper before returning. Each helper has a capacity-1 batch channel and a
// capacity-1 report channel, so a helper holds at most one unreported batch
// and its writes for batch n happen before the caller sees report n.
//
// Lifecycle: start() moves the helpers' states out of the aggregation
// (leaving empty placeholders); finish() ends and joins every helper and puts
// the states back. Destroying a Workers without finish() ends and joins the
// helpers and discards their states and any panic.
//
// OrderedFold (below) is the other helper form: the whole per-batch fold of
// an aggregate runs on one helper thread, batch after batch in delivery
// order, while the calling thread goes on producing the next batches.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bind/plan.h"
#include "common/result.h"
#include "expr.h"
#include "memory.h"
#include "platform/pooled_thread.h"

namespace quorlix::execute::aggregation {
struct States;
}

namespace quorlix::execute::aggregate_workers {

// Bytes charged per granted helper and per aggregate of the plan, held until
// the helpers end: their bookkeeping (channels, state lists, thread records).
inline constexpr uint64_t kHelperBytes = 4096;
inline constexpr uint64_t kAggregateBytes = 512;

// One evaluated batch, immutable once built and shared by every participant.
struct Batch {
  std::vector<std::optional<expr::Value>> inputs;  // per aggregate; none for COUNT(*)
  std::vector<uint64_t> group_ids;                 // per row
  std::optional<memory::Reservation> reservation;  // pays for the group ids
  uint64_t rows = 0;
  uint64_t group_count = 0;  // groups after this batch's rows were assigned
};

struct Report {
  size_t failing_state = 0;  // meaningful only on failure
  Status result = Ok();
  uint64_t updates = 0;
  double seconds = 0;
};

// The thread name of helper i.
std::string thread_name(size_t i);

class Workers {
 public:
  // Starts the helpers when the plan qualifies (see the file comment); an
  // absent result means none were started, which is not an error.
  static Result<std::unique_ptr<Workers>> start(const bind::Plan& plan,
                                                const std::vector<size_t>& sharing,
                                                std::vector<aggregation::States>& states,
                                                uint64_t configured_workers,
                                                std::shared_ptr<std::atomic<bool>> cancel,
                                                const std::atomic<bool>* second_cancel,
                                                const memory::Budget& budget);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Folds one batch; returns (state updates, helper seconds).
  Result<std::pair<uint64_t, double>> update(std::vector<aggregation::States>& states,
                                             const std::vector<bind::Agg>& aggregates,
                                             const std::vector<size_t>& sharing, Batch batch);
  // Ends and joins the helpers and moves their states back into `states`.
  Status finish(std::vector<aggregation::States>& states);

  // Per aggregate: the helper that owns its state, if any.
  const std::vector<std::optional<size_t>>& assignment() const { return assignment_; }
  size_t helpers() const { return helpers_.size(); }

  struct Helper;

 private:
  Workers() = default;
  bool cancelled() const;
  // Closes every channel, joins every helper; returns each helper's states
  // (none for a helper that panicked) in helper order.
  void stop_and_join();

  std::vector<std::unique_ptr<Helper>> helpers_;
  std::vector<std::optional<size_t>> assignment_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  const std::atomic<bool>* second_cancel_ = nullptr;
  memory::Workers grant_;
  std::optional<memory::Reservation> reservation_;
  bool no_keys_ = false;
};

// The ordered fold helper. An aggregate whose input batches come out of
// operators that already run on worker threads (a join's probe) would
// otherwise fold every batch on the calling thread, which also drains those
// workers and feeds the input: at several workers it becomes the bottleneck.
// With the helper the caller only queues each batch's fold; one helper thread
// ("quorlix-fold-0", one worker slot of the budget) runs the folds one after
// the other in the order they were queued. The aggregation therefore sees
// exactly the serial road's batches in the serial road's order: the same
// groups in the same first-encounter order, the same overflow checks at the
// same rows and the same first failure.
//
// Protocol: start -> push(fold, bytes)* -> finish. push waits while kDepth
// folds are queued; each queued fold holds a reservation of `bytes` (its
// batch's memory) until it has run. When that reservation is refused, push
// waits until the helper has run everything queued and runs the fold itself,
// so a tight budget costs no more memory than the serial road. After the
// first failure of a fold, later folds are dropped unrun and push returns
// that failure (stopping the producer); finish waits for the queued folds,
// joins the helper and returns the first failure. A failure of the producer
// itself comes after every batch it queued, so the caller reports a fold
// failure first. Destroying the helper without finish drops what is queued
// and joins the thread.
class OrderedFold {
 public:
  static constexpr size_t kDepth = 4;
  static constexpr std::string_view kPanicked = "aggregate worker panicked";

  // The helper when a worker slot and its bookkeeping bytes are granted;
  // null otherwise (the caller folds on its own thread, as before).
  static std::unique_ptr<OrderedFold> start(const memory::Budget& budget,
                                            uint64_t configured_workers);
  ~OrderedFold();
  OrderedFold(const OrderedFold&) = delete;
  OrderedFold& operator=(const OrderedFold&) = delete;

  Status push(std::function<Status()> fold, uint64_t bytes);
  Status finish();
  // Folds run on the helper (not on the caller after a refused reservation).
  uint64_t helper_folds() const;

 private:
  OrderedFold(memory::Budget budget, memory::Workers grant, memory::Reservation reservation)
      : budget_(std::move(budget)), grant_(std::move(grant)), reservation_(std::move(reservation)) {}
  struct Item {
    std::function<Status()> fold;
    memory::Reservation held;
  };
  void run();
  void stop_and_join();

  memory::Budget budget_;
  memory::Workers grant_;
  memory::Reservation reservation_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  bool running_ = false;  // the helper is inside a fold
  bool closed_ = false;   // no more pushes; the helper ends once the queue is empty
  std::optional<std::string> failure_;
  uint64_t helper_folds_ = 0;
  platform::PooledThread thread_;
};

}  // namespace quorlix::execute::aggregate_workers
