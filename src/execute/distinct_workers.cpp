#include "execute/distinct_workers.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "aggregate_sum.h"
#include "execute/aggregation.h"
#include "execute/distinct_values.h"
#include "platform/thread_name.h"

namespace quorlix::execute::distinct_workers {

namespace {

using types::I256;
using types::int128;

constexpr uint32_t kNoRow = UINT32_MAX;

// The budget charges of new values, drawn in blocks into one pool per
// participant. held always equals the bytes spent plus every pool's unspent
// bytes. A participant spends from its own pool without a lock; a refill
// takes the mutex. After a refused block every pool is emptied and given
// back, and from then on each charge is reserved exactly (exact mode), so
// that held is exactly the bytes spent, as on the serial road.
class Charges {
 public:
  Charges(memory::Budget budget, size_t participants)
      : budget_(std::move(budget)), pools_(participants) {}

  Status charge(size_t p, uint64_t bytes) {
    std::atomic<uint64_t>& pool = pools_[p].bytes;
    uint64_t have = pool.load(std::memory_order_relaxed);
    while (have >= bytes) {
      if (pool.compare_exchange_weak(have, have - bytes, std::memory_order_relaxed)) return Ok();
    }
    return refill(p, bytes);
  }

  // Gives back every unspent byte and moves the spent ones into `into`.
  void settle(memory::Reservation& into) {
    std::lock_guard lock(mutex_);
    give_back_pools();
    into.absorb(std::move(held_));
  }

 private:
  Status refill(size_t p, uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (!exact_) {
      if (auto block = budget_.reserve(std::max(bytes, kChargeBlockBytes))) {
        const uint64_t spare = block->bytes() - bytes;
        held_.absorb(std::move(*block));
        pools_[p].bytes.fetch_add(spare, std::memory_order_relaxed);
        return Ok();
      }
      exact_ = true;
    }
    give_back_pools();
    QX_ASSIGN_OR_RETURN(memory::Reservation exact, budget_.reserve(bytes));
    held_.absorb(std::move(exact));
    return Ok();
  }

  // Under the mutex.
  void give_back_pools() {
    uint64_t unspent = 0;
    for (Pool& pool : pools_) unspent += pool.bytes.exchange(0, std::memory_order_relaxed);
    if (unspent > 0) held_.release_excess(held_.bytes() - unspent);
  }

  struct alignas(64) Pool {
    std::atomic<uint64_t> bytes{0};
  };
  memory::Budget budget_;
  std::vector<Pool> pools_;
  std::mutex mutex_;
  memory::Reservation held_;
  bool exact_ = false;
};

// One participant's share of one aggregate, across batches.
struct Share {
  explicit Share(types::Type type) : values(type) {}
  distinct_values::DistinctValues values;
  std::vector<uint64_t> counts;  // per group: new values found here (order-free only)
  std::vector<I256> sums;        // per group, order-free SUM/AVG only
};

// What one participant found in one batch for one aggregate.
struct Outcome {
  std::vector<uint32_t> fresh;   // rows with new values (ordered aggregates only)
  uint32_t failed_row = kNoRow;  // the failing row, if any
  Status failure = Ok();
};

struct Participant {
  std::vector<Share> shares;  // one per owned aggregate
  std::thread thread;
  uint64_t next = 0;  // the sequence number of the next batch to apply (helpers)
  // Scratch reused from batch to batch: this participant's rows and hashes.
  std::vector<uint32_t> rows;
  std::vector<uint64_t> hashes;
};

// One batch on its way through every participant: its own copies of the
// owned aggregates' inputs and of the group ids (the caller's go on to the
// next batch), charged while the batch is queued.
struct Job {
  uint64_t seq = 0;
  std::vector<std::optional<expr::Value>> inputs;  // per owned aggregate
  std::vector<uint64_t> own_ids;                   // a queued batch's copy of the group ids
  const uint64_t* ids = nullptr;                   // null without GROUP BY keys
  bool no_keys = false;
  uint64_t rows = 0;
  uint64_t group_count = 0;
  memory::Reservation held;
  std::vector<std::vector<Outcome>> outcomes;  // per participant, per owned aggregate
  size_t remaining = 0;                        // participants not yet done (under the mutex)
  bool panicked = false;                       // a helper threw while applying it
};

// Adds one value to an ordered SUM/AVG accumulator as the serial road does:
// count first, then the sum, an INTEGER sum tested against 38 digits after
// the addition.
Status add_in_order(aggregation::States& s, uint64_t g, int128 value) {
  if (__builtin_add_overflow(s.counts[g], uint64_t{1}, &s.counts[g])) {
    return Err("aggregate count overflow");
  }
  I256& sum = (*s.sums)[g];
  if (int128 r; aggregation::fits_128(sum) &&
                !__builtin_add_overflow(aggregation::low_128(sum), value, &r)) {
    sum = I256(r);
    if (s.integer_argument && !types::fits_precision(r)) return Err("decimal precision 38 overflow");
    return Ok();
  }
  auto next = types::checked_add(sum, I256(value));
  if (!next) return Err("aggregate accumulator overflow");
  sum = *next;
  if (s.integer_argument) QX_RETURN_IF_ERROR(aggregate_sum::finish(sum));
  return Ok();
}

}  // namespace

struct DistinctWorkers::Shared {
  std::vector<size_t> owned;       // aggregate indexes
  std::vector<bool> sums;          // per owned aggregate: keeps a sum
  std::vector<bool> ordered;       // per owned aggregate: INTEGER SUM/AVG, added by the caller
  std::vector<types::Type> types;  // per owned aggregate: argument type
  std::vector<Participant> parts;  // parts[0] is the caller
  memory::Budget budget;
  memory::Workers grant;
  std::optional<memory::Reservation> bookkeeping;
  std::optional<Charges> charges;

  // The queue of batches not yet finished by every participant, in order;
  // only the caller adds and removes them.
  std::mutex mutex;
  std::condition_variable wake, done;
  std::deque<std::shared_ptr<Job>> queue;
  uint64_t next_seq = 0;
  // Whether batches may stay queued while the caller goes on: only when
  // every independent aggregate is applied here, so that nothing else the
  // caller does with a batch can fail before a queued batch's failure is
  // known (Aggregation::update settles the queue before it fails).
  bool queued = false;
  bool stopping = false;
  // The first failure met; every later call returns it.
  std::optional<std::string> failed;

  explicit Shared(memory::Budget b) : budget(std::move(b)) {}

  // The participant a value belongs to: its spread (a hash of the value
  // alone, not of the group; for INTEGER, DECIMAL and DATE of the value's
  // block of 512, the values of one cache line of a window's bits, so each
  // participant touches only its own lines of the bits) scaled to the
  // count, so every participant finds its own rows with one multiply per
  // row and only hashes those for its table.
  static size_t owner_of(uint64_t spread, uint64_t participants) {
    return size_t(((spread >> 32) * participants) >> 32);
  }

  // Applies participant p's share of a job's rows to its tables. Stops at
  // the first failure, recorded in the outcome with its row.
  void work(size_t p, Job& j) {
    Participant& me = parts[p];
    std::vector<Outcome>& outcomes = j.outcomes[p];
    outcomes.assign(owned.size(), Outcome{});
    const bool alone = parts.size() == 1;
    const std::function<Status(uint64_t)> charge = [this, p](uint64_t bytes) {
      return charges->charge(p, bytes);
    };
    const uint64_t* ids = j.ids;
    for (size_t k = 0; k < owned.size(); ++k) {
      Share& share = me.shares[k];
      Outcome& out = outcomes[k];
      if (!ordered[k] && share.counts.size() < j.group_count) {
        share.counts.resize(j.group_count, 0);
        if (sums[k]) share.sums.resize(j.group_count);
      }
      const arrow::ArrayData& input = *j.inputs[k]->array;
      if (input.type->id == arrow::TypeId::Null) continue;
      // This participant's rows first, picked without a branch on the
      // owner (which is random per row): every row is written and only
      // the kept ones advance the count.
      me.rows.resize(size_t(j.rows));
      uint32_t* picked = me.rows.data();
      size_t n = 0;
      const bool all_valid = input.null_count == 0 || input.validity() == nullptr;
      const uint8_t* validity = input.validity();
      const uint64_t count = parts.size();
      auto valid = [&](uint64_t i) {
        return all_valid || arrow::get_bit(validity, input.offset + int64_t(i));
      };
      if (alone) {
        for (uint64_t i = 0; i < j.rows; ++i) {
          picked[n] = uint32_t(i);
          n += valid(i);
        }
      } else if (input.type->id == arrow::TypeId::Decimal128) {
        // INTEGER and DECIMAL: the two words read in place.
        const uint64_t* w =
            reinterpret_cast<const uint64_t*>(input.buffers[1]->data()) + 2 * input.offset;
        for (uint64_t i = 0; i < j.rows; ++i) {
          const uint64_t spread = distinct_values::DistinctValues::spread_block(w[2 * i], w[2 * i + 1]);
          picked[n] = uint32_t(i);
          n += (owner_of(spread, count) == p) & valid(i);
        }
      } else {
        for (uint64_t i = 0; i < j.rows; ++i) {
          if (!valid(i)) continue;
          picked[n] = uint32_t(i);
          n += owner_of(distinct_values::DistinctValues::spread(types[k], input, int64_t(i)), count) == p;
        }
      }
      Status applied = share.values.apply_rows(input, ids, picked, n,
                                               me.hashes, charge, out.fresh, out.failed_row);
      if (!ordered[k]) {
        // Order-free: this share's counts and sums take its new values.
        const bool decimal = sums[k] && input.type->id == arrow::TypeId::Decimal128;
        for (const uint32_t i : out.fresh) {
          const uint64_t g = ids ? ids[i] : 0;
          if (__builtin_add_overflow(share.counts[g], uint64_t{1}, &share.counts[g])) {
            if (applied) applied = Err("aggregate count overflow");
            if (i < out.failed_row) out.failed_row = i;
            break;
          }
          if (decimal) {
            auto next = types::checked_add(share.sums[g], I256(input.decimal_value(i)));
            if (!next) {
              if (applied) applied = Err("aggregate accumulator overflow");
              if (i < out.failed_row) out.failed_row = i;
              break;
            }
            share.sums[g] = *next;
          }
        }
        out.fresh.clear();
      }
      if (!applied) {
        out.failure = std::move(applied);
        return;
      }
    }
  }

  // Marks participant p done with a job.
  void finished(Job& j) {
    std::lock_guard lock(mutex);
    if (--j.remaining == 0) done.notify_all();
  }

  // The caller's side of a batch every participant has applied: failures
  // and ordered sums, aggregate by aggregate as the serial road applies
  // them.
  Status settle(const Job& j, std::vector<aggregation::States>& states) {
    if (j.panicked) return Err("aggregate worker panicked");
    std::vector<uint8_t> marks;
    for (size_t k = 0; k < owned.size(); ++k) {
      uint32_t failed_row = kNoRow;
      const Status* failure = nullptr;
      for (const std::vector<Outcome>& of : j.outcomes) {
        if (of.size() <= k) continue;  // a participant that stopped earlier
        const Outcome& out = of[k];
        if (!out.failure && out.failed_row <= failed_row) {
          failed_row = out.failed_row;
          failure = &out.failure;
        }
      }
      if (ordered[k]) {
        const arrow::ArrayData& input = *j.inputs[k]->array;
        aggregation::States& state = states[owned[k]];
        auto add = [&](uint32_t i) {
          return add_in_order(state, j.ids ? j.ids[i] : 0, input.decimal_value(int64_t(i)));
        };
        if (j.outcomes.size() == 1) {
          for (const uint32_t i : j.outcomes[0][k].fresh) {
            if (i >= failed_row) break;
            QX_RETURN_IF_ERROR(add(i));
          }
        } else {
          size_t fresh = 0;
          for (const std::vector<Outcome>& of : j.outcomes) {
            if (of.size() > k) fresh += of[k].fresh.size();
          }
          if (fresh > 0) {
            marks.assign(j.rows, 0);
            for (const std::vector<Outcome>& of : j.outcomes) {
              if (of.size() <= k) continue;
              for (const uint32_t i : of[k].fresh) marks[i] = 1;
            }
            for (uint64_t i = 0; i < j.rows && i < failed_row; ++i) {
              if (marks[i]) QX_RETURN_IF_ERROR(add(uint32_t(i)));
            }
          }
        }
      }
      if (failure) return *failure;
    }
    return Ok();
  }

  // Settles the finished batches at the front of the queue, in order; with
  // `all`, waits for every queued batch, else only until at most `keep`
  // remain queued.
  Status reap(std::vector<aggregation::States>& states, size_t keep) {
    while (true) {
      std::shared_ptr<Job> front;
      {
        std::unique_lock lock(mutex);
        if (queue.empty()) return Ok();
        if (queue.front()->remaining != 0) {
          if (queue.size() <= keep) return Ok();
          done.wait(lock, [&] { return queue.front()->remaining == 0; });
        }
        front = std::move(queue.front());
        queue.pop_front();
      }
      Status settled = settle(*front, states);
      // A helper may still hold the batch for a moment; its charge ends here.
      front->held = memory::Reservation();
      QX_RETURN_IF_ERROR(settled);
    }
  }
};

namespace {

void run_helper(DistinctWorkers::Shared& s, size_t p) {
  platform::set_current_thread_name("quorlix-agg-" + std::to_string(p - 1));
  Participant& me = s.parts[p];
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(s.mutex);
      // The queue's front is never a batch this helper has not finished.
      auto mine = [&]() -> std::shared_ptr<Job> {
        if (s.queue.empty() || me.next < s.queue.front()->seq) return nullptr;
        const uint64_t at = me.next - s.queue.front()->seq;
        return at < s.queue.size() ? s.queue[size_t(at)] : nullptr;
      };
      s.wake.wait(lock, [&] { return s.stopping || mine() != nullptr; });
      if (s.stopping) return;
      job = mine();
    }
    try {
      s.work(p, *job);
    } catch (...) {
      std::lock_guard lock(s.mutex);
      job->panicked = true;
    }
    ++me.next;
    s.finished(*job);
  }
}

bool owned_kind(const bind::Agg& agg) {
  if (!agg.distinct || !agg.argument) return false;
  if (agg.kind == bind::Aggregate::Count) return true;
  return (agg.kind == bind::Aggregate::Sum || agg.kind == bind::Aggregate::Avg) &&
         (agg.argument->type.tag == types::Tag::Decimal || agg.argument->type.tag == types::Tag::Int);
}

}  // namespace

uint64_t DistinctWorkers::helpers_for(uint64_t configured_workers) {
  if (configured_workers < 2) return 0;
  // About a third of the other slots stay for the scan lanes.
  const uint64_t others = configured_workers - 1;
  const uint64_t lanes = std::max<uint64_t>(1, others / 3);
  return std::max<uint64_t>(1, others - lanes);
}

std::unique_ptr<DistinctWorkers> DistinctWorkers::start(const bind::Plan& plan,
                                                        const std::vector<size_t>& sharing,
                                                        uint64_t configured_workers,
                                                        const memory::Budget& budget) {
  if (configured_workers < 1 || sharing.size() != plan.aggregates.size()) return nullptr;
  std::vector<size_t> owned;
  for (size_t a = 0; a < plan.aggregates.size(); ++a) {
    if (sharing[a] == a && owned_kind(plan.aggregates[a])) owned.push_back(a);
  }
  if (owned.empty()) return nullptr;
  memory::Workers grant;
  uint64_t granted = 0;
  std::optional<memory::Reservation> bookkeeping;
  if (const uint64_t wanted = helpers_for(configured_workers); wanted > 0) {
    grant = budget.workers(wanted, configured_workers - 1);
    granted = grant.count();
    if (granted > 0) {
      auto held = budget.reserve(granted * kHelperBytes);
      if (held) {
        bookkeeping.emplace(std::move(*held));
      } else {
        grant = memory::Workers();  // the caller alone needs none of it
        granted = 0;
      }
    }
  }

  std::unique_ptr<DistinctWorkers> w(new DistinctWorkers());
  w->shared_ = std::make_unique<Shared>(budget);
  Shared& s = *w->shared_;
  s.owned = owned;
  for (size_t a : owned) {
    const bind::Agg& agg = plan.aggregates[a];
    s.sums.push_back(agg.kind != bind::Aggregate::Count);
    s.ordered.push_back(agg.kind != bind::Aggregate::Count &&
                        agg.argument->type.tag == types::Tag::Int);
    s.types.push_back(agg.argument->type);
  }
  s.queued = true;
  for (size_t a = 0; a < plan.aggregates.size(); ++a) {
    if (sharing[a] == a && !owned_kind(plan.aggregates[a])) s.queued = false;
  }
  s.grant = std::move(grant);
  s.bookkeeping = std::move(bookkeeping);
  s.parts.resize(size_t(granted) + 1);
  s.charges.emplace(budget, s.parts.size());
  for (Participant& part : s.parts) {
    for (types::Type t : s.types) part.shares.emplace_back(t);
  }
  for (size_t p = 1; p < s.parts.size(); ++p) {
    try {
      s.parts[p].thread = std::thread(run_helper, std::ref(s), p);
    } catch (const std::system_error&) {
      // Fewer threads than shares: the shares already made stay, and the
      // caller works every share whose thread did not start.
      s.parts[p].thread = std::thread();
    }
  }
  return w;
}

DistinctWorkers::~DistinctWorkers() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  for (Participant& part : shared_->parts) {
    if (part.thread.joinable()) part.thread.join();
  }
}

bool DistinctWorkers::owns(size_t a) const {
  for (size_t o : shared_->owned) {
    if (o == a) return true;
  }
  return false;
}

Status DistinctWorkers::update(const std::vector<std::optional<expr::Value>>& inputs,
                               const std::vector<uint64_t>& ids, bool no_keys, uint64_t rows,
                               uint64_t group_count, std::vector<aggregation::States>& states) {
  Shared& s = *shared_;
  if (s.failed) return Err(*s.failed);
  for (size_t a : s.owned) {
    if (a >= inputs.size() || a >= states.size()) return Err("internal: DISTINCT input missing");
    if (!inputs[a]) return Err("unsupported: DISTINCT wildcard");
  }
  if (!no_keys && ids.size() < rows) return Err("internal: DISTINCT group ids missing");
  if (rows >= kNoRow) return Err("group index size overflow");
  // Finished batches are settled first; at most kQueuedBatches stay queued.
  if (Status reaped = s.reap(states, kQueuedBatches - 1); !reaped) {
    s.failed = reaped.error();
    return reaped;
  }
  std::vector<size_t> mine = {0};
  size_t helpers = 0;
  for (size_t p = 1; p < s.parts.size(); ++p) {
    if (s.parts[p].thread.joinable()) {
      ++helpers;
    } else {
      mine.push_back(p);
    }
  }
  auto job = std::make_shared<Job>();
  // Per row: its place in a participant's row list, its hash and its mark;
  // a batch that outlives this call also holds its own copy of the group
  // ids and its inputs' memory until every participant is done with it.
  uint64_t bytes = rows * 13;
  if (helpers > 0) {
    bytes += no_keys ? 0 : rows * 8;
    for (size_t a : s.owned) bytes += arrow::memory_size(*inputs[a]->array);
  }
  QX_ASSIGN_OR_RETURN(job->held, s.budget.reserve(bytes));
  job->seq = s.next_seq++;
  for (size_t a : s.owned) job->inputs.push_back(inputs[a]);
  if (!no_keys && helpers > 0) {
    job->own_ids.assign(ids.begin(), ids.begin() + int64_t(rows));
    job->ids = job->own_ids.data();
  } else if (!no_keys) {
    job->ids = ids.data();
  }
  job->no_keys = no_keys;
  job->rows = rows;
  job->group_count = group_count;
  job->outcomes.resize(s.parts.size());
  job->remaining = helpers + 1;
  if (helpers > 0) {
    {
      std::lock_guard lock(s.mutex);
      s.queue.push_back(job);
    }
    s.wake.notify_all();
  }
  // The caller applies its own share (and any share without a thread) now;
  // the helpers apply theirs while the caller goes on to the next batch.
  for (size_t p : mine) s.work(p, *job);
  Status settled = Ok();
  if (helpers == 0) {
    settled = s.settle(*job, states);
  } else {
    s.finished(*job);
    if (!s.queued) settled = s.reap(states, 0);
  }
  if (!settled) s.failed = settled.error();
  return settled;
}

Status DistinctWorkers::drain(std::vector<aggregation::States>& states) {
  Shared& s = *shared_;
  if (s.failed) return Err(*s.failed);
  if (Status reaped = s.reap(states, 0); !reaped) {
    s.failed = reaped.error();
    return reaped;
  }
  return Ok();
}

Status DistinctWorkers::finish(std::vector<aggregation::States>& states) {
  Shared& s = *shared_;
  QX_RETURN_IF_ERROR(drain(states));
  for (size_t k = 0; k < s.owned.size(); ++k) {
    if (s.ordered[k]) continue;
    aggregation::States& state = states[s.owned[k]];
    for (Participant& part : s.parts) {
      Share& share = part.shares[k];
      for (size_t g = 0; g < share.counts.size() && g < state.counts.size(); ++g) {
        if (__builtin_add_overflow(state.counts[g], share.counts[g], &state.counts[g])) {
          return Err("aggregate count overflow");
        }
        if (s.sums[k] && state.sums && g < share.sums.size()) {
          auto next = types::checked_add((*state.sums)[g], share.sums[g]);
          if (!next) return Err("aggregate accumulator overflow");
          (*state.sums)[g] = *next;
        }
      }
    }
  }
  // The charges now pay for values the states stand for.
  s.charges->settle(states[s.owned[0]].distinct_bytes);
  return Ok();
}

}  // namespace quorlix::execute::distinct_workers
