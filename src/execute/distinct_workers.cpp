#include "execute/distinct_workers.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "execute/aggregation.h"
#include "execute/distinct_values.h"
#include "platform/pooled_thread.h"
#include "platform/thread_name.h"

namespace quorlix::execute::distinct_workers {

namespace {

using types::I256;
using types::int128;

constexpr uint32_t kNoRow = UINT32_MAX;
// Participants are numbered in a byte while routing (at most 63 helpers
// run, since at most 64 workers are configured).
constexpr size_t kMaxParticipants = 64;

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
  // Per group, order-free DECIMAL sums: the new values added in 128 bits,
  // moved into `sums` only when the next addition would overflow them (and
  // at finish), so that a new value costs one 128-bit addition, not a
  // 256-bit one.
  std::vector<int128> partial;

  // Moves group g's partial sum into its sum; false when the sum overflows.
  bool fold(size_t g) {
    if (partial[g] == 0) return true;
    auto next = types::checked_add(sums[g], I256(partial[g]));
    if (!next) return false;
    sums[g] = *next;
    partial[g] = 0;
    return true;
  }
};

// What one participant found in one batch for one aggregate.
struct Outcome {
  std::vector<uint32_t> fresh;   // rows with new values (ordered aggregates only)
  uint32_t failed_row = kNoRow;  // the failing row, if any
  Status failure = Ok();
};

struct Participant {
  std::vector<Share> shares;  // one per owned aggregate
  platform::PooledThread thread;
  uint64_t next = 0;  // the sequence number of the next job to apply (helpers)
  // Scratch reused from batch to batch: this participant's rows of a batch
  // and the hashes of one chunk of them.
  std::vector<uint32_t> rows;
  std::vector<uint64_t> hashes;
};

// One batch of a job: its own copies of the owned aggregates' inputs and,
// with helpers, of the group ids (the caller's go on to the next batch),
// and once routed, per owned aggregate its rows listed by participant
// (ascending within each).
struct Slice {
  std::vector<std::optional<expr::Value>> inputs;  // per owned aggregate
  std::vector<uint64_t> own_ids;                   // a queued batch's copy of the group ids
  const uint64_t* ids = nullptr;                   // null without GROUP BY keys
  uint64_t rows = 0;
  uint64_t group_count = 0;
  std::vector<std::vector<uint32_t>> order;   // per owned aggregate: rows by participant
  std::vector<std::vector<uint32_t>> starts;  // per owned aggregate: where each participant's begin
  // Routed on a scan lane: per owned aggregate the rows by participant
  // (UInt32), and with GROUP BY keys the batch-local group code of every
  // row (UInt32) with the group of each code; the ids are made from them
  // when the slice is routed.
  std::vector<arrow::ArrayRef> lane_rows;
  arrow::ArrayRef codes;
  std::vector<uint64_t> code_groups;
  std::vector<std::vector<Outcome>> outcomes;  // per participant, per owned aggregate
};

// Batches on their way through every participant, in order. The slices
// are routed (each one by whichever thread claims it) before any
// participant applies its rows, so every row is read once to find its
// participant instead of once per participant.
struct Job {
  uint64_t seq = 0;
  std::vector<Slice> slices;
  uint64_t rows = 0;
  memory::Reservation held;             // the slices' copies and routing, while queued
  std::atomic<size_t> next_route{0};    // the next slice to claim for routing
  size_t routed = 0;                    // slices routed (under the mutex)
  size_t remaining = 0;                 // participants not yet done (under the mutex)
  std::atomic<bool> panicked{false};    // a thread threw while routing or applying it
};

// Adds one value to an ordered SUM/AVG accumulator as the serial road does:
// count first, then the sum, an INTEGER sum tested against 38 digits after
// the addition.
Status add_in_order(aggregation::States& s, uint64_t g, int128 value) {
  if (__builtin_add_overflow(s.counts[g], uint64_t{1}, &s.counts[g])) {
    return Err("aggregate count overflow");
  }
  return s.add_sum(g, value);
}

// The participant a value belongs to: its spread (a hash of the value
// alone, not of the group; for INTEGER, DECIMAL and DATE of the value's
// block of 512, the values of one cache line of a window's bits, so each
// participant touches only its own lines of the bits) scaled to the count
// with one multiply.
size_t owner_of(uint64_t spread, uint64_t participants) {
  return size_t(((spread >> 32) * participants) >> 32);
}

// The participant of row i of `input` (`count` for a NULL).
size_t owner_of_row(const arrow::ArrayData& input, types::Type type, size_t count, uint64_t i) {
  const uint8_t* validity = input.validity();
  if (input.null_count != 0 && validity && !arrow::get_bit(validity, input.offset + int64_t(i))) {
    return count;
  }
  if (input.type->id == arrow::TypeId::Decimal128) {
    const uint64_t* w = reinterpret_cast<const uint64_t*>(input.buffers[1]->data()) + 2 * input.offset;
    return owner_of(distinct_values::DistinctValues::spread_block(w[2 * i], w[2 * i + 1]), count);
  }
  return owner_of(distinct_values::DistinctValues::spread(type, input, int64_t(i)), count);
}

// Lists the rows of `input` by participant, ascending within each, NULL
// rows last (under `count`, which nobody applies): `order` takes `rows`
// entries, `starts` the count + 1 places where each participant's begin.
// The participant of every row is found first, then the rows are counted
// and scattered. Counters of a scatter form a chain of dependent stores
// while runs of rows share their participant (as sorted keys do), so the
// rows are cut into kParts parts with counters of their own, stepped
// together: their chains overlap.
void route_rows(const arrow::ArrayData& input, types::Type type, size_t count, uint64_t rows,
                std::vector<uint8_t>& owner, uint32_t* order, std::vector<uint32_t>& starts) {
  constexpr size_t kParts = 4;
  owner.resize(size_t(rows));
  uint8_t* out = owner.data();
  const bool all_valid = input.null_count == 0 || input.validity() == nullptr;
  const uint8_t* validity = input.validity();
  if (input.type->id == arrow::TypeId::Decimal128) {
    const uint64_t* w = reinterpret_cast<const uint64_t*>(input.buffers[1]->data()) + 2 * input.offset;
    for (uint64_t i = 0; i < rows; ++i) {
      out[i] = uint8_t(owner_of(distinct_values::DistinctValues::spread_block(w[2 * i], w[2 * i + 1]), count));
    }
    if (!all_valid) {
      for (uint64_t i = 0; i < rows; ++i) {
        if (!arrow::get_bit(validity, input.offset + int64_t(i))) out[i] = uint8_t(count);
      }
    }
  } else {
    for (uint64_t i = 0; i < rows; ++i) out[i] = uint8_t(owner_of_row(input, type, count, i));
  }
  // Part q holds rows [q * len, (q + 1) * len), the last part the rest.
  const uint64_t len = rows / kParts;
  uint32_t at[kParts][kMaxParticipants + 1] = {};
  for (uint64_t i = 0; i < len; ++i) {
    for (size_t q = 0; q < kParts; ++q) ++at[q][out[q * len + i]];
  }
  for (uint64_t i = kParts * len; i < rows; ++i) ++at[kParts - 1][out[i]];
  // Participant by participant, part by part: rows stay ascending.
  starts.resize(count + 1);
  uint32_t next = 0;
  for (size_t o = 0; o <= count; ++o) {
    if (o < starts.size()) starts[o] = next;
    for (size_t q = 0; q < kParts; ++q) {
      const uint32_t n = at[q][o];
      at[q][o] = next;
      next += n;
    }
  }
  for (uint64_t i = 0; i < len; ++i) {
    for (size_t q = 0; q < kParts; ++q) {
      const uint64_t r = q * len + i;
      order[at[q][out[r]]++] = uint32_t(r);
    }
  }
  for (uint64_t i = kParts * len; i < rows; ++i) order[at[kParts - 1][out[i]]++] = uint32_t(i);
}

// Where each participant's rows begin in a list route_rows made: the list
// is ordered by participant, so each start is a binary search.
void lane_starts(const arrow::ArrayData& input, types::Type type, size_t count, uint64_t rows,
                 const uint32_t* order, std::vector<uint32_t>& starts) {
  starts.assign(count + 1, 0);
  uint64_t lo = 0;
  for (size_t p = 1; p <= count; ++p) {
    uint64_t hi = rows;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (owner_of_row(input, type, count, order[mid]) < p) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    starts[p] = uint32_t(lo);
  }
}

}  // namespace

struct DistinctWorkers::Shared {
  std::vector<size_t> owned;       // aggregate indexes
  std::vector<bool> sums;          // per owned aggregate: keeps a sum
  std::vector<bool> ordered;       // per owned aggregate: INTEGER SUM/AVG, added by the caller
  std::vector<types::Type> types;  // per owned aggregate: argument type
  // The participants: the helper threads, or without any the caller alone.
  std::vector<Participant> parts;
  size_t participants = 1;
  bool alone = true;               // the caller applies every row itself
  memory::Budget budget;
  memory::Workers grant;
  std::optional<memory::Reservation> bookkeeping;
  std::optional<Charges> charges;
  std::shared_ptr<const Router> router;

  // The queue of jobs not yet finished by every participant, in order;
  // only the caller adds and removes them.
  std::mutex mutex;
  std::condition_variable wake, done;
  std::deque<std::shared_ptr<Job>> queue;
  uint64_t next_seq = 0;
  // The job being filled by the caller, handed on once it holds kJobRows
  // rows (or at drain): a helper woken per batch of a few thousand rows
  // would spend more time waking than applying.
  std::shared_ptr<Job> pending;
  // Whether batches may stay queued while the caller goes on: only when
  // every independent aggregate is applied here or is a COUNT without
  // DISTINCT (which fails only past 2^64 rows), so that nothing else the
  // caller does with a batch can fail before a queued batch's failure is
  // known (Aggregation::update settles the queue before it fails).
  bool queued = false;
  // Whether every independent aggregate is applied here.
  bool every = false;
  bool stopping = false;
  // The first failure met; every later call returns it.
  std::optional<std::string> failed;

  explicit Shared(memory::Budget b) : budget(std::move(b)) {}

  // Routes one slice: per owned aggregate its rows listed by participant
  // (route_rows), or with the lists a scan lane made, where each
  // participant's rows begin; with batch-local group codes, the group of
  // every row from its code.
  void route(Slice& sl) {
    const size_t count = participants;
    sl.starts.assign(owned.size(), {});
    if (sl.lane_rows.empty()) sl.order.assign(owned.size(), {});
    std::vector<uint8_t> owner;
    for (size_t k = 0; k < owned.size(); ++k) {
      const arrow::ArrayData& input = *sl.inputs[k]->array;
      if (input.type->id == arrow::TypeId::Null) continue;
      if (sl.lane_rows.empty()) {
        sl.order[k].resize(size_t(sl.rows));
        route_rows(input, types[k], count, sl.rows, owner, sl.order[k].data(), sl.starts[k]);
      } else {
        lane_starts(input, types[k], count, sl.rows, sl.lane_rows[k]->values<uint32_t>(), sl.starts[k]);
      }
    }
    if (sl.codes) {
      const uint32_t* codes = sl.codes->values<uint32_t>();
      const uint64_t* groups = sl.code_groups.data();
      sl.own_ids.resize(size_t(sl.rows));
      uint64_t* ids = sl.own_ids.data();
      for (uint64_t i = 0; i < sl.rows; ++i) ids[i] = groups[codes[i]];
      sl.ids = ids;
    }
  }

  // Claims and routes the job's unrouted slices until none is left.
  void route_claims(Job& j) {
    while (true) {
      const size_t s = j.next_route.fetch_add(1, std::memory_order_relaxed);
      if (s >= j.slices.size()) return;
      try {
        route(j.slices[s]);
      } catch (...) {
        j.panicked.store(true);
      }
      std::lock_guard lock(mutex);
      if (++j.routed == j.slices.size()) wake.notify_all();
    }
  }

  // Applies participant p's rows of one slice to its tables. Returns false
  // at the first failure, recorded in the outcome with its row.
  bool apply(size_t p, Slice& sl) {
    Participant& me = parts[p];
    std::vector<Outcome>& outcomes = sl.outcomes[p];
    outcomes.assign(owned.size(), Outcome{});
    const std::function<Status(uint64_t)> charge = [this, p](uint64_t bytes) {
      return charges->charge(p, bytes);
    };
    const uint64_t* ids = sl.ids;
    for (size_t k = 0; k < owned.size(); ++k) {
      Share& share = me.shares[k];
      Outcome& out = outcomes[k];
      if (!ordered[k] && share.counts.size() < sl.group_count) {
        share.counts.resize(sl.group_count, 0);
        if (sums[k]) {
          share.sums.resize(sl.group_count);
          share.partial.resize(sl.group_count, 0);
        }
      }
      const arrow::ArrayData& input = *sl.inputs[k]->array;
      if (input.type->id == arrow::TypeId::Null) continue;
      const bool decimal = sums[k] && input.type->id == arrow::TypeId::Decimal128;
      const bool all_valid = input.null_count == 0 || input.validity() == nullptr;
      const uint8_t* validity = input.validity();
      me.rows.resize(kChunkRows);
      // Without helpers the rows are picked a chunk at a time, without a
      // branch (every row is written, only the kept ones advance the
      // count); a helper's rows are listed by the routing.
      const uint32_t* routed =
          alone ? nullptr
                : (sl.lane_rows.empty() ? sl.order[k].data() : sl.lane_rows[k]->values<uint32_t>()) +
                      sl.starts[k][p];
      const uint64_t routed_rows = alone ? 0 : sl.starts[k][p + 1] - sl.starts[k][p];
      const uint64_t end = alone ? sl.rows : routed_rows;
      Status applied = Ok();
      for (uint64_t i = 0; i < end && applied;) {
        const uint32_t* picked;
        size_t n = 0;
        if (alone) {
          uint32_t* rows = me.rows.data();
          for (; i < end && n < kChunkRows; ++i) {
            rows[n] = uint32_t(i);
            n += all_valid || arrow::get_bit(validity, input.offset + int64_t(i));
          }
          picked = rows;
        } else {
          picked = routed + i;
          n = size_t(std::min<uint64_t>(end - i, kChunkRows));
          i += n;
        }
        const size_t before = out.fresh.size();
        applied = share.values.apply_rows(input, ids, picked, n, me.hashes, charge, out.fresh,
                                          out.failed_row);
        if (ordered[k]) continue;
        // Order-free: this share's counts and sums take its new values.
        for (size_t f = before; f < out.fresh.size(); ++f) {
          const uint32_t r = out.fresh[f];
          const uint64_t g = ids ? ids[r] : 0;
          if (__builtin_add_overflow(share.counts[g], uint64_t{1}, &share.counts[g])) {
            if (applied) applied = Err("aggregate count overflow");
            if (r < out.failed_row) out.failed_row = r;
            break;
          }
          if (decimal) {
            const int128 v = input.decimal_value(r);
            if (int128 sum; !__builtin_add_overflow(share.partial[g], v, &sum)) {
              share.partial[g] = sum;
              continue;
            }
            if (!share.fold(g)) {
              if (applied) applied = Err("aggregate accumulator overflow");
              if (r < out.failed_row) out.failed_row = r;
              break;
            }
            share.partial[g] = v;
          }
        }
        out.fresh.clear();
      }
      if (!applied) {
        out.failure = std::move(applied);
        return false;
      }
    }
    return true;
  }

  // Participant p's share of a whole job, slice by slice; a failure ends
  // it (later slices have no outcome of this participant).
  void work(size_t p, Job& j) {
    if (j.panicked.load()) return;
    for (Slice& sl : j.slices) {
      if (!apply(p, sl)) return;
    }
  }

  // Marks participant p done with a job.
  void finished(Job& j) {
    std::lock_guard lock(mutex);
    if (--j.remaining == 0) done.notify_all();
  }

  // The caller's side of a slice every participant has applied: failures
  // and ordered sums, aggregate by aggregate as the serial road applies
  // them.
  Status settle(const Slice& sl, std::vector<aggregation::States>& states) {
    std::vector<uint8_t> marks;
    for (size_t k = 0; k < owned.size(); ++k) {
      uint32_t failed_row = kNoRow;
      const Status* failure = nullptr;
      for (const std::vector<Outcome>& of : sl.outcomes) {
        if (of.size() <= k) continue;  // a participant that stopped earlier
        const Outcome& out = of[k];
        if (!out.failure && out.failed_row <= failed_row) {
          failed_row = out.failed_row;
          failure = &out.failure;
        }
      }
      if (ordered[k]) {
        const arrow::ArrayData& input = *sl.inputs[k]->array;
        aggregation::States& state = states[owned[k]];
        auto add = [&](uint32_t i) {
          return add_in_order(state, sl.ids ? sl.ids[i] : 0, input.decimal_value(int64_t(i)));
        };
        if (sl.outcomes.size() == 1) {
          for (const uint32_t i : sl.outcomes[0][k].fresh) {
            if (i >= failed_row) break;
            QX_RETURN_IF_ERROR(add(i));
          }
        } else {
          size_t fresh = 0;
          for (const std::vector<Outcome>& of : sl.outcomes) {
            if (of.size() > k) fresh += of[k].fresh.size();
          }
          if (fresh > 0) {
            marks.assign(sl.rows, 0);
            for (const std::vector<Outcome>& of : sl.outcomes) {
              if (of.size() <= k) continue;
              for (const uint32_t i : of[k].fresh) marks[i] = 1;
            }
            for (uint64_t i = 0; i < sl.rows && i < failed_row; ++i) {
              if (marks[i]) QX_RETURN_IF_ERROR(add(uint32_t(i)));
            }
          }
        }
      }
      if (failure) return *failure;
    }
    return Ok();
  }

  Status settle(const Job& j, std::vector<aggregation::States>& states) {
    if (j.panicked.load()) return Err("aggregate worker panicked");
    for (const Slice& sl : j.slices) QX_RETURN_IF_ERROR(settle(sl, states));
    return Ok();
  }

  // Hands the pending job to the helpers, who route it and apply it; the
  // caller does not wait for them (the thread that feeds the batches is
  // better left to receive the next ones).
  void submit() {
    if (!pending) return;
    std::shared_ptr<Job> job = std::move(pending);
    pending.reset();
    job->seq = next_seq++;
    for (Slice& sl : job->slices) sl.outcomes.resize(participants);
    job->remaining = participants;
    {
      std::lock_guard lock(mutex);
      queue.push_back(job);
    }
    wake.notify_all();
  }

  // Settles the finished jobs at the front of the queue, in order, until
  // at most `keep` remain queued.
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
      // A helper may still hold the job for a moment; its charge ends here.
      front->held = memory::Reservation();
      QX_RETURN_IF_ERROR(settled);
    }
  }
};

namespace {

void run_helper(DistinctWorkers::Shared& s, size_t p) {
  platform::set_current_thread_name("quorlix-agg-" + std::to_string(p));
  Participant& me = s.parts[p];
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(s.mutex);
      // The queue's front is never a job this helper has not finished.
      auto mine = [&]() -> std::shared_ptr<Job> {
        if (s.queue.empty() || me.next < s.queue.front()->seq) return nullptr;
        const uint64_t at = me.next - s.queue.front()->seq;
        return at < s.queue.size() ? s.queue[size_t(at)] : nullptr;
      };
      s.wake.wait(lock, [&] { return s.stopping || mine() != nullptr; });
      if (s.stopping) return;
      job = mine();
    }
    // Help route the job, then wait until every slice is routed.
    s.route_claims(*job);
    {
      std::unique_lock lock(s.mutex);
      s.wake.wait(lock, [&] { return s.stopping || job->routed == job->slices.size(); });
      if (s.stopping) return;
    }
    try {
      s.work(p, *job);
    } catch (...) {
      job->panicked.store(true);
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

bool counted_beside(const bind::Agg& agg) {
  return agg.kind == bind::Aggregate::Count && !agg.distinct;
}

uint64_t DistinctWorkers::helpers_for(uint64_t configured_workers, bool heavy) {
  if (configured_workers < 2) return 0;
  // About half the other slots stay for the scan lanes, which decode and
  // evaluate every row and route and code it for the helpers: 4 of 7 for
  // COUNT(DISTINCT) alone, 3 of 7 when a SUM or AVG(DISTINCT) is among the
  // aggregates. Measured thread by thread at 8 workers over 6 million
  // line items, three helpers applying a SUM(DISTINCT) (of prices alone or
  // beside a COUNT(DISTINCT), of supplier keys per ship mode) were busy for the
  // whole query while four lanes idled about half of it, and four helpers
  // cut the busiest thread's work by a fifth or more; for COUNT(DISTINCT)
  // of part keys per return flag, or of order and part keys, the four
  // lanes were the busier side, and three lanes made them busier still
  // (15-35% more on the busiest thread). Distinct TEXT or BLOB values
  // weigh on the helpers as sums do, each hashed and compared by its bytes
  // and kept as a copy: COUNT(DISTINCT) of line comments per ship mode at 4
  // workers took 541 ms with one helper beside two lanes, 232 with two
  // beside one (8 workers: 182 against 151).
  const uint64_t others = configured_workers - 1;
  const uint64_t lanes = std::max<uint64_t>(1, heavy ? others / 2 : (others + 1) / 2);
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
  bool heavy = false;
  for (size_t a : owned) {
    const bind::Agg& agg = plan.aggregates[a];
    const types::Tag tag = agg.argument->type.tag;
    heavy = heavy || agg.kind != bind::Aggregate::Count || tag == types::Tag::Text || tag == types::Tag::Binary;
  }
  if (const uint64_t wanted = helpers_for(configured_workers, heavy); wanted > 0) {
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
  s.every = true;
  for (size_t a = 0; a < plan.aggregates.size(); ++a) {
    if (sharing[a] != a || owned_kind(plan.aggregates[a])) continue;
    s.every = false;
    if (!counted_beside(plan.aggregates[a])) s.queued = false;
  }
  s.grant = std::move(grant);
  s.bookkeeping = std::move(bookkeeping);
  granted = std::min<uint64_t>(granted, kMaxParticipants - 1);
  s.parts.resize(std::max<size_t>(size_t(granted), 1));
  s.charges.emplace(budget, s.parts.size());
  for (Participant& part : s.parts) {
    for (types::Type t : s.types) part.shares.emplace_back(t);
  }
  // The helpers only look at the participant count once a job reaches
  // them, after start() has returned.
  size_t started = 0;
  for (size_t p = 0; p < size_t(granted); ++p) {
    try {
      s.parts[p].thread = platform::PooledThread([&s, p] { run_helper(s, p); });
      ++started;
    } catch (const std::system_error&) {
      // Fewer threads than shares: the helpers already started share the
      // values among themselves; the unused shares stay empty.
      break;
    }
  }
  s.alone = started == 0;
  s.participants = s.alone ? 1 : started;
  if (!s.alone && s.queued) s.router = std::make_shared<const Router>(s.owned, s.types, s.participants);
  return w;
}

std::shared_ptr<const Router> DistinctWorkers::router() const { return shared_->router; }

Result<std::vector<arrow::ArrayRef>> Router::route(const std::vector<std::optional<expr::Value>>& inputs,
                                                   uint64_t rows) const {
  if (rows >= kNoRow) return Err("group index size overflow");
  std::vector<arrow::ArrayRef> out;
  std::vector<uint8_t> owner;
  std::vector<uint32_t> starts;
  for (size_t k = 0; k < owned_.size(); ++k) {
    const size_t a = owned_[k];
    if (a >= inputs.size() || !inputs[a]) return Err("internal: DISTINCT input missing");
    const arrow::ArrayData& input = *inputs[a]->array;
    auto buffer = arrow::Buffer::allocate_for_overwrite(size_t(rows) * 4);
    uint32_t* order = reinterpret_cast<uint32_t*>(buffer->mutable_data());
    if (input.type->id == arrow::TypeId::Null) {
      for (uint64_t i = 0; i < rows; ++i) order[i] = uint32_t(i);
    } else {
      route_rows(input, types_[k], participants_, rows, owner, order, starts);
    }
    out.push_back(arrow::make_array(arrow::uint32(), int64_t(rows), {nullptr, buffer}));
  }
  return out;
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

bool DistinctWorkers::owns_every_aggregate() const { return shared_->every; }
bool DistinctWorkers::queues() const { return shared_->queued; }
bool DistinctWorkers::alone() const { return shared_->alone; }

bool DistinctWorkers::owns(size_t a) const {
  for (size_t o : shared_->owned) {
    if (o == a) return true;
  }
  return false;
}

Status DistinctWorkers::update(const std::vector<std::optional<expr::Value>>& inputs,
                               const std::vector<uint64_t>& ids, bool no_keys, uint64_t rows,
                               uint64_t group_count, std::vector<aggregation::States>& states,
                               const Routed* routed) {
  Shared& s = *shared_;
  if (s.failed) return Err(*s.failed);
  if (routed && (s.alone || routed->rows.size() != s.owned.size())) {
    return Err("internal: DISTINCT rows routed for other helpers");
  }
  const bool coded = routed && routed->codes && !no_keys;
  for (size_t a : s.owned) {
    if (a >= inputs.size() || a >= states.size()) return Err("internal: DISTINCT input missing");
    if (!inputs[a]) return Err("unsupported: DISTINCT wildcard");
  }
  if (!no_keys && !coded && ids.size() < rows) return Err("internal: DISTINCT group ids missing");
  if (coded && uint64_t(routed->codes->length) != rows) return Err("internal: DISTINCT group codes missing");
  if (routed) {
    for (const arrow::ArrayRef& r : routed->rows) {
      if (uint64_t(r->length) != rows) return Err("internal: DISTINCT rows routed for another batch");
    }
  }
  if (rows >= kNoRow) return Err("group index size overflow");
  auto fail = [&](Status status) {
    if (!status) s.failed = status.error();
    return status;
  };
  // Per row: its place in a participant's row list, its hash and its mark.
  // A batch handed to helpers also holds its own copy of the group ids, its
  // inputs' memory and its routing (per aggregate a row number and an
  // owner byte per row) until every participant is done with it.
  const uint64_t aggregates = s.owned.size();
  uint64_t bytes = rows * 13;
  if (!s.alone) {
    // With codes: the codes held and the ids made from them.
    bytes += no_keys ? 0 : rows * (coded ? 12 : 8);
    for (size_t a : s.owned) bytes += arrow::memory_size(*inputs[a]->array);
    bytes += rows * (5 * aggregates);
  }
  if (s.alone) {
    // The caller applies the batch and settles it at once.
    Job job;
    QX_ASSIGN_OR_RETURN(job.held, s.budget.reserve(bytes));
    Slice& sl = job.slices.emplace_back();
    for (size_t a : s.owned) sl.inputs.push_back(inputs[a]);
    sl.ids = no_keys ? nullptr : ids.data();
    sl.rows = rows;
    sl.group_count = group_count;
    sl.outcomes.resize(1);
    s.apply(0, sl);
    return fail(s.settle(job, states));
  }
  // Finished jobs are settled first; at most kQueuedBatches stay queued.
  if (Status reaped = s.reap(states, kQueuedBatches - 1); !reaped) return fail(std::move(reaped));
  QX_ASSIGN_OR_RETURN(memory::Reservation held, s.budget.reserve(bytes));
  if (!s.pending) s.pending = std::make_shared<Job>();
  Job& job = *s.pending;
  job.held.absorb(std::move(held));
  Slice& sl = job.slices.emplace_back();
  for (size_t a : s.owned) sl.inputs.push_back(inputs[a]);
  if (routed) sl.lane_rows = routed->rows;
  if (coded) {
    // The ids are made from the codes when the batch is routed.
    sl.codes = routed->codes;
    sl.code_groups = ids;
    const uint32_t* codes = sl.codes->values<uint32_t>();
    for (uint64_t i = 0; i < rows; ++i) {
      if (codes[i] >= ids.size()) return fail(Err("internal: DISTINCT group code out of range"));
    }
  } else if (!no_keys) {
    sl.own_ids.assign(ids.begin(), ids.begin() + int64_t(rows));
    sl.ids = sl.own_ids.data();
  }
  sl.rows = rows;
  sl.group_count = group_count;
  job.rows += rows;
  if (job.rows >= kJobRows || job.slices.size() >= kJobBatches || !s.queued) s.submit();
  // Without queueing, every batch is settled before the caller goes on.
  if (!s.queued) return fail(s.reap(states, 0));
  return Ok();
}

Status DistinctWorkers::drain(std::vector<aggregation::States>& states) {
  Shared& s = *shared_;
  if (s.failed) return Err(*s.failed);
  s.submit();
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
      for (size_t g = 0; g < share.partial.size(); ++g) {
        if (!share.fold(g)) return Err("aggregate accumulator overflow");
      }
      for (size_t g = 0; g < share.counts.size() && g < state.counts.size(); ++g) {
        if (__builtin_add_overflow(state.counts[g], share.counts[g], &state.counts[g])) {
          return Err("aggregate count overflow");
        }
        if (s.sums[k] && state.has_sums() && g < share.sums.size()) {
          QX_RETURN_IF_ERROR(state.add_wide(g, share.sums[g]));
        }
      }
    }
  }
  // The charges now pay for values the states stand for.
  s.charges->settle(states[s.owned[0]].distinct_bytes);
  return Ok();
}

}  // namespace quorlix::execute::distinct_workers
