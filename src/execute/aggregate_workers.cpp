/*
 * Spreads aggregate folding over helper threads in two forms that share nothing but the worker
 * budget. Workers passes each batch through one-slot channels: update sends it to the helpers,
 * folds the caller's own states and then collects the reports, and finish joins the threads before
 * it takes the states back. OrderedFold instead queues closures behind one mutex and a condition
 * variable, and its single thread runs them in turn. In both forms the threads are stopped through
 * closed flags and joined before the worker grant and the reserved bytes are let go.
 */
#include "execute/aggregate_workers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "execute/aggregation.h"
#include "platform/thread_name.h"
#include "execute/metrics.h"

namespace quorlix::execute::aggregate_workers {

namespace {

constexpr std::string_view kCancelled = "cancelled: query execution";
using Clock = std::chrono::steady_clock;

// A channel of capacity one between one sender and one receiver. Either end
// may close: a receive on a closed, empty channel gives nothing, a send to a
// closed receiver fails.
template <class T>
class Channel {
 public:
  // Blocks while the previous value is still in the slot. False means the receiver has gone and
  // the value was dropped.
  bool send(T value) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !slot_ || receiver_closed_; });
    if (receiver_closed_) return false;
    slot_.emplace(std::move(value));
    ready_.notify_all();
    return true;
  }
  // The slot is looked at before the closed flag, so a value sent just before close_sender is
  // still delivered; only the next call gives nothing.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return slot_.has_value() || sender_closed_; });
    if (!slot_) return std::nullopt;
    std::optional<T> out = std::move(slot_);
    // A moved-from optional still counts as holding a value, so without this reset the sender
    // would wait on a full slot forever.
    slot_.reset();
    ready_.notify_all();
    return out;
  }
  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    ready_.notify_all();
  }
  // Drops an unread value and wakes a sender blocked on the full slot, whose send then returns
  // false.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    slot_.reset();
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> slot_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

// One state on loan to a helper; index is its position in the plan's aggregates, by which finish
// puts it back.
struct Item {
  size_t index;
  bind::Aggregate kind;
  aggregation::States state;
};

bool flag_set(const std::shared_ptr<std::atomic<bool>>& cancel, const std::atomic<bool>* second) {
  return (cancel && cancel->load(std::memory_order_acquire)) ||
         (second && second->load(std::memory_order_acquire));
}

using execute::seconds_since;

}  // namespace

// Kept behind a unique_ptr because the thread holds a reference to it while the helpers_ vector
// may still grow and move its elements.
struct Workers::Helper {
  Channel<std::shared_ptr<const Batch>> batches;
  Channel<Report> reports;
  platform::PooledThread thread;
  // Written by the thread before it ends, read after join.
  std::vector<std::pair<size_t, aggregation::States>> returned;
  bool panicked = false;
};

std::string thread_name(size_t i) { return "quorlix-aggregate-" + std::to_string(i); }

namespace {

// Folds batches until the caller closes the batch channel or stops taking reports. The closer is
// declared outside the try block, so returned or panicked is already written when the channels
// close.
void run_helper(Workers::Helper& h, size_t index, std::vector<Item> items,
                std::shared_ptr<std::atomic<bool>> cancel, const std::atomic<bool>* second,
                bool no_keys) {
  platform::set_current_thread_name(thread_name(index));
  // Whatever way the thread ends, its ends of both channels close so the
  // caller never waits on it.
  struct Closer {
    Workers::Helper& h;
    ~Closer() {
      h.batches.close_receiver();
      h.reports.close_sender();
    }
  } closer{h};
  try {
    while (std::optional<std::shared_ptr<const Batch>> batch = h.batches.receive()) {
      const auto started = Clock::now();
      Report report;
      const Batch& b = **batch;
      for (Item& item : items) {
        // Checked before each state, so a cancelled batch may have reached some of this helper's
        // states and not others.
        if (flag_set(cancel, second)) {
          report.result = Err(std::string(kCancelled));
          report.failing_state = item.index;
          break;
        }
        while (item.state.size() < b.group_count) item.state.push();
        // A missing input becomes null, which update_plain counts as every row for COUNT and
        // refuses for SUM and AVG.
        const arrow::ArrayData* input =
            item.index < b.inputs.size() && b.inputs[item.index] ? b.inputs[item.index]->array.get()
                                                                 : nullptr;
        auto took_fast = item.state.update_plain(item.kind, input, b.group_ids, b.rows, no_keys, true);
        if (!took_fast) {
          report.result = Err(std::move(took_fast).error());
          report.failing_state = item.index;
          break;
        }
        // True only when update_plain folded the batch on its unchecked path; COUNT and the
        // checked path return false, so this counts fast folds, not all folds.
        if (*took_fast) ++report.updates;
      }
      // Lets go of the batch before reporting, so once every report is in, only the caller's
      // reference keeps the batch and its reservation alive.
      batch->reset();
      report.seconds = seconds_since(started);
      if (!h.reports.send(std::move(report))) break;
    }
    // Reached after a failed or cancelled batch too, since those only end up in the report; only
    // an exception loses the states.
    for (Item& item : items) h.returned.emplace_back(item.index, std::move(item.state));
  } catch (...) {
    // A panic ends this helper; its states are lost and the caller learns of
    // it through the closed channels and at finish.
    h.panicked = true;
  }
}

}  // namespace

Result<std::unique_ptr<Workers>> Workers::start(const bind::Plan& plan,
                                                const std::vector<size_t>& sharing,
                                                std::vector<aggregation::States>& states,
                                                uint64_t configured_workers,
                                                std::shared_ptr<std::atomic<bool>> cancel,
                                                const std::atomic<bool>* second_cancel,
                                                const memory::Budget& budget) {
  const size_t aggregates = plan.aggregates.size();
  // Zero workers must leave here, because configured_workers - 1 below is unsigned and would wrap.
  if (sharing.size() != aggregates || states.size() != aggregates || configured_workers == 0) {
    return std::unique_ptr<Workers>();
  }
  std::vector<size_t> independent;
  for (size_t j = 0; j < aggregates; ++j) {
    // An aggregate whose sharing entry names another one has no state of its own to fold.
    if (sharing[j] != j) continue;
    const bind::Agg& agg = plan.aggregates[j];
    // Only plain SUM, COUNT and AVG fold a batch without looking at earlier
    // values in another order; MIN, MAX and DISTINCT stay on the caller.
    if (agg.kind == bind::Aggregate::Min || agg.kind == bind::Aggregate::Max || agg.distinct) {
      return std::unique_ptr<Workers>();
    }
    independent.push_back(j);
  }
  if (independent.size() < 2) return std::unique_ptr<Workers>();

  // At most half of the other workers are asked for, and one state stays with the caller. With 8
  // workers and 4 independent states this is min(7 / 2, 3) = 3; with 2 workers it is 0.
  const uint64_t wanted =
      std::min<uint64_t>((configured_workers - 1) / 2, uint64_t(independent.size() - 1));
  memory::Workers grant = budget.workers(wanted, configured_workers - 1);
  const uint64_t granted = grant.count();
  if (granted == 0) return std::unique_ptr<Workers>();
  auto reservation = budget.reserve(granted * kHelperBytes + uint64_t(aggregates) * kAggregateBytes);
  if (!reservation) return std::unique_ptr<Workers>();  // run on the caller alone

  std::unique_ptr<Workers> w(new Workers());
  w->grant_ = std::move(grant);
  w->reservation_.emplace(std::move(*reservation));
  w->cancel_ = cancel;
  w->second_cancel_ = second_cancel;
  w->no_keys_ = plan.group_by.empty();
  w->assignment_.assign(aggregates, std::nullopt);
  for (size_t k = 0; k < independent.size(); ++k) {
    // Participant 0 is the caller. With 2 helpers and independent states 0 to 3 the participants
    // are 0, 1, 2, 0, so helper 0 owns state 1, helper 1 owns state 2 and the caller keeps 0 and
    // 3.
    const size_t participant = k % size_t(granted + 1);
    if (participant > 0) w->assignment_[independent[k]] = participant - 1;
  }
  for (size_t i = 0; i < granted; ++i) {
    std::vector<Item> items;
    for (size_t j : independent) {
      // An empty optional compares unequal to any index, so the caller's states are skipped as
      // well.
      if (w->assignment_[j] != i) continue;
      items.push_back(Item{j, plan.aggregates[j].kind, std::move(states[j])});
      states[j] = aggregation::States::make(plan.aggregates[j]);
    }
    auto helper = std::make_unique<Helper>();
    Helper& h = *helper;
    w->helpers_.push_back(std::move(helper));
    try {
      h.thread = platform::PooledThread(
          [&h, i, items = std::move(items), cancel, second_cancel, no_keys = w->no_keys_]() mutable {
            run_helper(h, i, std::move(items), std::move(cancel), second_cancel, no_keys);
          });
    } catch (const std::system_error& e) {
      // Only the helper without a thread is removed here; returning destroys w, which stops and
      // joins those already started.
      w->helpers_.pop_back();
      return Err("aggregate worker spawn: " + e.code().message());
    }
  }
  return w;
}

Workers::~Workers() { stop_and_join(); }

bool Workers::cancelled() const { return flag_set(cancel_, second_cancel_); }

// A helper may be waiting for a batch or for room in its report slot, and each close wakes one of
// these waits; joining without both could block forever. Every channel is closed before the first
// join so the helpers wind down together. A second call finds nothing left to join.
void Workers::stop_and_join() {
  for (auto& h : helpers_) h->batches.close_sender();
  for (auto& h : helpers_) h->reports.close_receiver();
  for (auto& h : helpers_) {
    if (h->thread.joinable()) h->thread.join();
  }
}

Result<std::pair<uint64_t, double>> Workers::update(std::vector<aggregation::States>& states,
                                                    const std::vector<bind::Agg>& aggregates,
                                                    const std::vector<size_t>& sharing,
                                                    Batch batch) {
  if (cancelled()) return Err(std::string(kCancelled));
  auto shared = std::make_shared<const Batch>(std::move(batch));
  for (auto& h : helpers_) {
    if (!h->batches.send(shared)) return Err("aggregate worker stopped before batch");
  }
  uint64_t updates = 0;
  double seconds = 0;
  std::optional<std::pair<size_t, std::string>> failure;
  const size_t n = std::min({aggregates.size(), sharing.size(), states.size()});
  for (size_t j = 0; j < n; ++j) {
    if (sharing[j] != j || assignment_[j]) continue;
    const arrow::ArrayData* input =
        j < shared->inputs.size() && shared->inputs[j] ? shared->inputs[j]->array.get() : nullptr;
    auto took_fast = states[j].update_plain(aggregates[j].kind, input, shared->group_ids,
                                            shared->rows, no_keys_, true);
    if (!took_fast) {
      failure.emplace(j, std::move(took_fast).error());
      // Leaves only the loop: the helpers' reports must still be received, or the next update
      // would take them for its own.
      break;
    }
    if (*took_fast) ++updates;
  }
  for (auto& h : helpers_) {
    std::optional<Report> report = h->reports.receive();
    if (!report) return Err("aggregate worker stopped before acknowledgement");
    updates += report->updates;
    // Summed over the helpers, so it can exceed the elapsed time; the caller's own folding is not
    // in it.
    seconds += report->seconds;
    // Each participant folds in rising index order and stops at its first failure, so the lowest
    // index is the failure a single thread would meet first. If the caller fails at state 3 and a
    // helper at state 1, the message of state 1 is returned.
    if (!report->result && (!failure || report->failing_state < failure->first)) {
      failure.emplace(report->failing_state, std::move(report->result).error());
    }
  }
  if (failure) return Err(std::move(failure->second));
  if (cancelled()) return Err(std::string(kCancelled));
  return std::make_pair(updates, seconds);
}

// The join comes first because returned and panicked are read without a lock. States of helpers
// that ended normally go back even when another one panicked, and the error follows.
Status Workers::finish(std::vector<aggregation::States>& states) {
  stop_and_join();
  bool panicked = false;
  for (auto& h : helpers_) {
    if (h->panicked) {
      panicked = true;
      continue;
    }
    for (auto& [index, state] : h->returned) {
      if (index < states.size()) states[index] = std::move(state);
    }
    h->returned.clear();
  }
  helpers_.clear();
  grant_ = memory::Workers();
  reservation_.reset();
  if (panicked) return Err("aggregate worker panicked");
  return Ok();
}

std::unique_ptr<OrderedFold> OrderedFold::start(const memory::Budget& budget,
                                                uint64_t configured_workers) {
  if (configured_workers < 2) return nullptr;
  memory::Workers grant = budget.workers(1, configured_workers - 1);
  if (grant.count() == 0) return nullptr;
  auto reservation = budget.reserve(kHelperBytes);
  if (!reservation) return nullptr;
  std::unique_ptr<OrderedFold> fold(new OrderedFold(budget, std::move(grant), std::move(*reservation)));
  try {
    // The thread keeps a raw pointer, which stays valid because moving the unique_ptr does not
    // move the object and the destructor joins.
    fold->thread_ = platform::PooledThread([f = fold.get()] { f->run(); });
  } catch (const std::system_error&) {
    return nullptr;  // no thread: the caller folds itself
  }
  return fold;
}

OrderedFold::~OrderedFold() { stop_and_join(); }

// Unlike finish, this empties the queue; a fold already running still completes before the join
// returns.
void OrderedFold::stop_and_join() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();  // dropped unrun
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void OrderedFold::run() {
  platform::set_current_thread_name("quorlix-fold-0");
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return;  // closed and drained
    Item item = std::move(queue_.front());
    queue_.pop_front();
    if (failure_) {
      changed_.notify_all();
      continue;  // after a failure nothing more is folded
    }
    // The item has already left queue_, so this flag is what keeps a push with a refused
    // reservation from folding its batch beside this one.
    running_ = true;
    lock.unlock();
    Status result = Ok();
    try {
      result = item.fold();
    } catch (...) {
      result = Err(std::string(kPanicked));
    }
    item = Item();  // the batch and its reservation go before the next fold
    lock.lock();
    running_ = false;
    // Counts folds that failed, but not those dropped after a failure.
    ++helper_folds_;
    if (!result && !failure_) failure_ = std::move(result).error();
    changed_.notify_all();
  }
}

// Meant for one producer thread: while a refused batch is folded here without the lock, a second
// producer could queue a fold that runs at the same time. An exception from that inline fold
// reaches the caller, whereas run turns one into an error.
Status OrderedFold::push(std::function<Status()> fold, uint64_t bytes) {
  auto held = budget_.reserve(bytes);
  std::unique_lock lock(mutex_);
  if (failure_) return Err(*failure_);
  if (!held) {
    // No room to queue this batch: once the helper has run everything before
    // it, fold it here, in its turn.
    changed_.wait(lock, [&] { return (queue_.empty() && !running_) || failure_.has_value(); });
    if (failure_) return Err(*failure_);
    lock.unlock();
    Status result = fold();
    if (!result) {
      lock.lock();
      if (!failure_) failure_ = result.error();
    }
    return result;
  }
  // The reservation is already held during this wait, so up to six can be alive at once: four
  // queued, one running and this one.
  changed_.wait(lock, [&] { return queue_.size() < kDepth || failure_.has_value(); });
  if (failure_) return Err(*failure_);
  queue_.push_back(Item{std::move(fold), std::move(*held)});
  changed_.notify_all();
  return Ok();
}

Status OrderedFold::finish() {
  {
    std::lock_guard lock(mutex_);
    // The queue is left as it is, and run returns only once it is empty, so folds already pushed
    // still get their turn.
    closed_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  grant_ = memory::Workers();
  reservation_ = memory::Reservation();
  if (failure_) return Err(*failure_);
  return Ok();
}

uint64_t OrderedFold::helper_folds() const {
  std::lock_guard lock(mutex_);
  return helper_folds_;
}

}  // namespace quorlix::execute::aggregate_workers
