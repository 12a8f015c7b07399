#include "execute/distinct_workers.h"

#include <atomic>
#include <condition_variable>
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

// One participant's share of one aggregate.
struct Share {
  explicit Share(types::Type type) : values(type) {}
  distinct_values::DistinctValues values;
  std::vector<uint64_t> counts;  // per group: new values found here (order-free only)
  std::vector<I256> sums;        // per group, order-free SUM/AVG only
  std::vector<uint32_t> fresh;   // this batch's rows with new values
  uint32_t failed_row = kNoRow;  // this batch's failing row, if any
  Status failure = Ok();
};

struct Participant {
  std::vector<Share> shares;  // one per owned aggregate
  std::thread thread;
  Status result = Ok();  // a helper's panic
  // Scratch reused from batch to batch: this participant's rows and hashes.
  std::vector<uint32_t> rows;
  std::vector<uint64_t> hashes;
};

// The batch every participant works on.
struct Job {
  const std::vector<std::optional<expr::Value>>* inputs = nullptr;
  const uint64_t* ids = nullptr;  // null: every row in group 0
  uint64_t rows = 0;
  uint64_t group_count = 0;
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

  std::mutex mutex;
  std::condition_variable wake, done;
  uint64_t generation = 0;
  size_t pending = 0;
  bool stopping = false;
  Job job;

  explicit Shared(memory::Budget b) : budget(std::move(b)) {}

  // The participant a value belongs to: its spread (a hash of the value
  // alone, not of the group; for INTEGER, DECIMAL and DATE of the value's
  // block of 512, the values of one cache line of a window's bits, so each
  // participant touches only its own lines of the bits) scaled to the
  // count, so every participant finds its own rows with one multiply per
  // row and only hashes those for its table.
  size_t owner(uint64_t spread) const { return size_t(((spread >> 32) * parts.size()) >> 32); }

  // Applies participant p's share of the job's rows to its tables. Stops at
  // the first failure, recorded in the share with its row.
  void work(size_t p) {
    Participant& me = parts[p];
    const Job& j = job;
    const bool alone = parts.size() == 1;
    const std::function<Status(uint64_t)> charge = [this, p](uint64_t bytes) {
      return charges->charge(p, bytes);
    };
    for (Share& share : me.shares) {
      share.fresh.clear();
      share.failed_row = kNoRow;
      share.failure = Ok();
    }
    for (size_t k = 0; k < owned.size(); ++k) {
      Share& share = me.shares[k];
      if (!ordered[k] && share.counts.size() < j.group_count) {
        share.counts.resize(j.group_count, 0);
        if (sums[k]) share.sums.resize(j.group_count);
      }
      const arrow::ArrayData& input = *(*j.inputs)[owned[k]]->array;
      if (input.type->id == arrow::TypeId::Null) continue;
      // This participant's rows first.
      me.rows.clear();
      const bool all_valid = input.null_count == 0 || input.validity() == nullptr;
      const uint8_t* validity = input.validity();
      if (input.type->id == arrow::TypeId::Decimal128) {
        // INTEGER and DECIMAL: the two words read in place.
        const uint64_t* w =
            reinterpret_cast<const uint64_t*>(input.buffers[1]->data()) + 2 * input.offset;
        for (uint64_t i = 0; i < j.rows; ++i) {
          if (!all_valid && !arrow::get_bit(validity, input.offset + int64_t(i))) continue;
          if (!alone &&
              owner(distinct_values::DistinctValues::spread_block(w[2 * i], w[2 * i + 1])) != p) {
            continue;
          }
          me.rows.push_back(uint32_t(i));
        }
      } else {
        for (uint64_t i = 0; i < j.rows; ++i) {
          if (!input.is_valid(int64_t(i))) continue;
          if (!alone &&
              owner(distinct_values::DistinctValues::spread(types[k], input, int64_t(i))) != p) {
            continue;
          }
          me.rows.push_back(uint32_t(i));
        }
      }
      Status applied = share.values.apply_rows(input, j.ids, me.rows.data(), me.rows.size(),
                                               me.hashes, charge, share.fresh, share.failed_row);
      if (!ordered[k]) {
        // Order-free: this share's counts and sums take its new values.
        const bool decimal = sums[k] && input.type->id == arrow::TypeId::Decimal128;
        for (const uint32_t i : share.fresh) {
          const uint64_t g = j.ids ? j.ids[i] : 0;
          if (__builtin_add_overflow(share.counts[g], uint64_t{1}, &share.counts[g])) {
            if (applied) applied = Err("aggregate count overflow");
            if (i < share.failed_row) share.failed_row = i;
            break;
          }
          if (decimal) {
            auto next = types::checked_add(share.sums[g], I256(input.decimal_value(i)));
            if (!next) {
              if (applied) applied = Err("aggregate accumulator overflow");
              if (i < share.failed_row) share.failed_row = i;
              break;
            }
            share.sums[g] = *next;
          }
        }
      }
      if (!applied) {
        share.failure = std::move(applied);
        return;
      }
    }
  }
};

namespace {

void run_helper(DistinctWorkers::Shared& s, size_t p) {
  platform::set_current_thread_name("quorlix-agg-" + std::to_string(p - 1));
  uint64_t seen = 0;
  while (true) {
    {
      std::unique_lock lock(s.mutex);
      s.wake.wait(lock, [&] { return s.stopping || s.generation != seen; });
      if (s.stopping) return;
      seen = s.generation;
    }
    Status result = Ok();
    try {
      s.work(p);
    } catch (...) {
      result = Err("aggregate worker panicked");
    }
    std::lock_guard lock(s.mutex);
    s.parts[p].result = std::move(result);
    if (--s.pending == 0) s.done.notify_one();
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
  for (size_t a : s.owned) {
    if (a >= inputs.size() || a >= states.size()) return Err("internal: DISTINCT input missing");
    if (!inputs[a]) return Err("unsupported: DISTINCT wildcard");
  }
  if (!no_keys && ids.size() < rows) return Err("internal: DISTINCT group ids missing");
  if (rows >= kNoRow) return Err("group index size overflow");
  // Per row: its place in a participant's row list, its hash and its mark.
  QX_ASSIGN_OR_RETURN(memory::Reservation scratch, s.budget.reserve(rows * 13));
  s.job = Job{&inputs, no_keys ? nullptr : ids.data(), rows, group_count};
  std::vector<size_t> mine = {0};
  size_t woken = 0;
  if (rows >= kMinParallelRows) {
    std::lock_guard lock(s.mutex);
    for (size_t p = 1; p < s.parts.size(); ++p) {
      if (s.parts[p].thread.joinable()) {
        ++woken;
      } else {
        mine.push_back(p);
      }
    }
    s.pending = woken;
    if (woken > 0) ++s.generation;
  } else {
    for (size_t p = 1; p < s.parts.size(); ++p) mine.push_back(p);
  }
  if (woken > 0) s.wake.notify_all();
  for (size_t p : mine) s.work(p);
  if (woken > 0) {
    std::unique_lock lock(s.mutex);
    s.done.wait(lock, [&] { return s.pending == 0; });
  }
  for (size_t p = 1; p < s.parts.size(); ++p) {
    if (!s.parts[p].result) return s.parts[p].result;
  }
  // Failures and ordered sums, aggregate by aggregate as the serial road
  // applies them.
  std::vector<uint8_t> marks;
  for (size_t k = 0; k < s.owned.size(); ++k) {
    uint32_t failed_row = kNoRow;
    const Status* failure = nullptr;
    for (const Participant& part : s.parts) {
      const Share& share = part.shares[k];
      if (!share.failure && share.failed_row <= failed_row) {
        failed_row = share.failed_row;
        failure = &share.failure;
      }
    }
    if (s.ordered[k]) {
      const arrow::ArrayData& input = *inputs[s.owned[k]]->array;
      aggregation::States& state = states[s.owned[k]];
      auto add = [&](uint32_t i) {
        return add_in_order(state, no_keys ? 0 : ids[i], input.decimal_value(int64_t(i)));
      };
      if (s.parts.size() == 1) {
        for (const uint32_t i : s.parts[0].shares[k].fresh) {
          if (i >= failed_row) break;
          QX_RETURN_IF_ERROR(add(i));
        }
      } else {
        size_t fresh = 0;
        for (const Participant& part : s.parts) fresh += part.shares[k].fresh.size();
        if (fresh > 0) {
          marks.assign(rows, 0);
          for (const Participant& part : s.parts) {
            for (const uint32_t i : part.shares[k].fresh) marks[i] = 1;
          }
          for (uint64_t i = 0; i < rows && i < failed_row; ++i) {
            if (marks[i]) QX_RETURN_IF_ERROR(add(uint32_t(i)));
          }
        }
      }
    }
    if (failure) return *failure;
  }
  return Ok();
}

Status DistinctWorkers::finish(std::vector<aggregation::States>& states) {
  Shared& s = *shared_;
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
