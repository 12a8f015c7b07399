#include "execute/distinct_workers.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "execute/aggregation.h"
#include "execute/distinct_values.h"
#include "platform/thread_name.h"

namespace quorlix::execute::distinct_workers {

namespace {

using types::I256;
using types::int128;

// One participant's share of one aggregate.
struct Share {
  explicit Share(types::Type type) : values(type) {}
  distinct_values::DistinctValues values;
  std::vector<uint64_t> counts;  // per group: new values found here
  std::vector<I256> sums;        // per group, SUM/AVG only
  memory::Reservation charges;   // the new values' budget charges
};

struct Participant {
  std::vector<Share> shares;  // one per owned aggregate
  std::thread thread;
  Status result = Ok();  // of the current batch
  // Scratch reused from batch to batch: this participant's rows and hashes.
  std::vector<uint32_t> rows;
  std::vector<uint64_t> hashes;
};

// The batch every participant works on.
struct Job {
  const std::vector<std::optional<expr::Value>>* inputs = nullptr;
  const std::vector<uint64_t>* ids = nullptr;
  bool no_keys = false;
  uint64_t rows = 0;
  uint64_t group_count = 0;
};

}  // namespace

struct DistinctWorkers::Shared {
  std::vector<size_t> owned;       // aggregate indexes
  std::vector<bool> sums;          // per owned aggregate: keeps a sum
  std::vector<types::Type> types;  // per owned aggregate: argument type
  std::vector<Participant> parts;  // parts[0] is the caller
  memory::Budget budget;
  memory::Workers grant;
  std::optional<memory::Reservation> bookkeeping;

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

  // Applies participant p's share of the job's rows to its tables.
  Status work(size_t p) {
    Participant& me = parts[p];
    const Job& j = job;
    for (size_t k = 0; k < owned.size(); ++k) {
      Share& share = me.shares[k];
      if (share.counts.size() < j.group_count) {
        share.counts.resize(j.group_count, 0);
        if (sums[k]) share.sums.resize(j.group_count);
      }
      const auto& value = (*j.inputs)[owned[k]];
      if (!value) return Err("unsupported: DISTINCT wildcard");
      const arrow::ArrayData& input = *value->array;
      if (input.type->id == arrow::TypeId::Null) continue;
      // This participant's rows first, with their hashes, then the probes
      // with the slot of a row some steps ahead prefetched.
      me.rows.clear();
      me.hashes.clear();
      const bool all_valid = input.null_count == 0 || input.validity() == nullptr;
      const uint8_t* validity = input.validity();
      const uint64_t* ids = j.no_keys ? nullptr : j.ids->data();
      if (input.type->id == arrow::TypeId::Decimal128) {
        // INTEGER and DECIMAL: the two words read in place.
        const uint64_t* w =
            reinterpret_cast<const uint64_t*>(input.buffers[1]->data()) + 2 * input.offset;
        for (uint64_t i = 0; i < j.rows; ++i) {
          if (!all_valid && !arrow::get_bit(validity, input.offset + int64_t(i))) continue;
          const uint64_t lo = w[2 * i], hi = w[2 * i + 1];
          if (owner(distinct_values::DistinctValues::spread_block(lo, hi)) != p) continue;
          const uint64_t g = ids ? ids[i] : 0;
          me.rows.push_back(uint32_t(i));
          me.hashes.push_back(share.values.hash_fixed(g, lo, hi));
        }
      } else {
        for (uint64_t i = 0; i < j.rows; ++i) {
          if (!input.is_valid(int64_t(i))) continue;
          if (owner(distinct_values::DistinctValues::spread(types[k], input, int64_t(i))) != p) {
            continue;
          }
          const uint64_t g = ids ? ids[i] : 0;
          me.rows.push_back(uint32_t(i));
          me.hashes.push_back(share.values.hash(g, input, int64_t(i)));
        }
      }
      constexpr size_t kAhead = 12;
      const size_t n = me.rows.size();
      for (size_t r = 0; r < n; ++r) {
        if (r + kAhead < n) share.values.prefetch(me.hashes[r + kAhead]);
        const int64_t i = me.rows[r];
        const uint64_t g = j.no_keys ? 0 : (*j.ids)[size_t(i)];
        const auto probe = share.values.find(g, input, i, me.hashes[r]);
        if (probe.found) continue;
        const uint64_t bytes = 128 + distinct_values::DistinctValues::bytes_of(input, i, types[k]);
        QX_ASSIGN_OR_RETURN(memory::Reservation charge, budget.reserve(bytes));
        share.charges.absorb(std::move(charge));
        share.values.insert(probe);
        if (__builtin_add_overflow(share.counts[g], uint64_t{1}, &share.counts[g])) {
          return Err("aggregate count overflow");
        }
        if (sums[k] && input.type->id == arrow::TypeId::Decimal128) {
          auto next = types::checked_add(share.sums[g], I256(input.decimal_value(i)));
          if (!next) return Err("aggregate accumulator overflow");
          share.sums[g] = *next;
        }
      }
    }
    return Ok();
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
      result = s.work(p);
    } catch (...) {
      result = Err("aggregate worker panicked");
    }
    std::lock_guard lock(s.mutex);
    s.parts[p].result = std::move(result);
    if (--s.pending == 0) s.done.notify_one();
  }
}

bool order_free(const bind::Agg& agg) {
  if (!agg.distinct || !agg.argument) return false;
  if (agg.kind == bind::Aggregate::Count) return true;
  return (agg.kind == bind::Aggregate::Sum || agg.kind == bind::Aggregate::Avg) &&
         agg.argument->type.tag == types::Tag::Decimal;
}

}  // namespace

std::unique_ptr<DistinctWorkers> DistinctWorkers::start(const bind::Plan& plan,
                                                        const std::vector<size_t>& sharing,
                                                        uint64_t configured_workers,
                                                        const memory::Budget& budget) {
  if (configured_workers < 2 || sharing.size() != plan.aggregates.size()) return nullptr;
  std::vector<size_t> owned;
  for (size_t a = 0; a < plan.aggregates.size(); ++a) {
    if (sharing[a] == a && order_free(plan.aggregates[a])) owned.push_back(a);
  }
  if (owned.empty()) return nullptr;
  // Half the slots at most: the scan lanes feeding the aggregation need
  // the rest.
  const uint64_t wanted = std::max<uint64_t>(1, (configured_workers - 1) / 2);
  memory::Workers grant = budget.workers(wanted, configured_workers - 1);
  const uint64_t granted = grant.count();
  if (granted == 0) return nullptr;
  auto bookkeeping = budget.reserve(granted * kHelperBytes);
  if (!bookkeeping) return nullptr;  // the serial road needs none of it

  std::unique_ptr<DistinctWorkers> w(new DistinctWorkers());
  w->shared_ = std::make_unique<Shared>(budget);
  Shared& s = *w->shared_;
  s.owned = owned;
  for (size_t a : owned) {
    const bind::Agg& agg = plan.aggregates[a];
    s.sums.push_back(agg.kind != bind::Aggregate::Count);
    s.types.push_back(agg.argument->type);
  }
  s.grant = std::move(grant);
  s.bookkeeping.emplace(std::move(*bookkeeping));
  s.parts.resize(size_t(granted) + 1);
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
                               uint64_t group_count) {
  Shared& s = *shared_;
  for (size_t a : s.owned) {
    if (a >= inputs.size()) return Err("internal: DISTINCT input missing");
  }
  if (!no_keys && ids.size() < rows) return Err("internal: DISTINCT group ids missing");
  s.job = Job{&inputs, &ids, no_keys, rows, group_count};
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
  Status own = Ok();
  for (size_t p : mine) {
    own = s.work(p);
    if (!own) break;
  }
  if (woken > 0) {
    std::unique_lock lock(s.mutex);
    s.done.wait(lock, [&] { return s.pending == 0; });
  }
  if (!own) return own;
  for (size_t p = 1; p < s.parts.size(); ++p) {
    if (!s.parts[p].result) return s.parts[p].result;
  }
  return Ok();
}

Status DistinctWorkers::finish(std::vector<aggregation::States>& states) {
  Shared& s = *shared_;
  for (size_t k = 0; k < s.owned.size(); ++k) {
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
      // The charges now pay for values the states stand for.
      state.distinct_bytes.absorb(std::move(share.charges));
    }
  }
  return Ok();
}

}  // namespace quorlix::execute::distinct_workers
