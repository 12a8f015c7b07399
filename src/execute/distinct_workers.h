// Partition-parallel DISTINCT aggregates.
//
// COUNT, SUM and AVG with DISTINCT are split by the hash of their values
// among helper threads: participant p keeps, per aggregate, the distinct
// table of the (group, value) pairs whose value falls in its share, so every
// pair is seen by exactly one participant, rows in order. With one worker
// (or no helper granted) the caller is the only participant and the same
// tables and loops serve.
// - COUNT, and SUM/AVG over DECIMAL (exact sums, tested only when the result
//   is produced), do not depend on the order of their values: each
//   participant keeps per-group counts and sums of its new values, added
//   into the aggregation's states at finish.
// - SUM/AVG over INTEGER is checked against 38 digits after every new value,
//   in row order: participants only report which rows held new values, and
//   the caller adds those rows' values in row order, batch by batch, with
//   the serial road's checks and messages.
// Of several failures the one the serial road meets first wins: the
// earliest batch, then the lowest aggregate, then the lowest row.
//
// New values are charged 128 bytes (plus a text's length) each, as on the
// serial road, but drawn from per-participant pools refilled in 64 KiB
// blocks; once a block is refused every unspent pool goes back to the
// budget and each value is charged exactly, alone, so the values held
// never cost more than the serial road charges for them and a charge fails
// only where the serial road's would.
//
// With helpers, batches are gathered into jobs of about kJobRows rows (a
// helper woken for every batch of a few thousand rows would spend more time
// waking than applying). A job is routed once: each of its batches, claimed
// by one helper, has the non-NULL rows of every aggregate listed by
// participant (a count and a scatter), so a participant then reads only its
// own rows instead of every row. The caller hands a job on
// and goes on while the helpers apply it, each helper job after job in
// order, up to kQueuedBatches jobs behind; the caller settles a job
// (ordered sums, failures) once every helper is done with it. A queued
// batch holds its own copy of the group ids, its inputs and its routing,
// charged to the budget until it is settled. Batches stay queued only while
// every independent aggregate of the plan is applied here or is a COUNT
// without DISTINCT, which the caller folds (otherwise each update hands its
// batch on and waits for it), so that the caller can settle every queued
// batch (drain) before it reports a failure of its own, and a queued
// batch's failure, which the serial road would have met first, wins (a
// COUNT fails only past 2^64 rows).
//
// Protocol: start() before the scan takes its worker slots; update() per
// batch after the batch's groups exist; drain() settles every queued
// batch; finish() drains, adds the order-free counts and sums into the
// states and hands the charges to them. After a failure every call returns
// it. Destroying without finish() stops and joins the helpers and drops
// their tables and queued batches. A helper that panics fails its job with
// "aggregate worker panicked".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "arrow/array.h"
#include "bind/plan.h"
#include "common/result.h"
#include "expr.h"
#include "memory.h"
#include "types.h"

namespace quorlix::execute::aggregation {
struct States;
}

namespace quorlix::execute::distinct_workers {

// Rows a participant picks, hashes and probes at a time.
inline constexpr size_t kChunkRows = 4096;
// Bytes charged per helper for its bookkeeping and one chunk's row numbers
// and hashes, held until the helpers end.
inline constexpr uint64_t kHelperBytes = 4096 + kChunkRows * 12;
// Jobs a helper may be behind the caller.
inline constexpr size_t kQueuedBatches = 4;
// A job is handed on once it holds this many rows or batches.
inline constexpr uint64_t kJobRows = 65536;
inline constexpr size_t kJobBatches = 16;
// New values' charges are drawn from the budget in blocks of this size.
inline constexpr uint64_t kChargeBlockBytes = 65536;

// One batch's rows already listed by participant on a scan lane (Router)
// and, with GROUP BY keys, coded by their batch-local group: the groups of
// the codes are all the caller has to assign.
struct Routed {
  std::vector<arrow::ArrayRef> rows;  // per owned aggregate: UInt32, rows by participant
  arrow::ArrayRef codes;              // UInt32 local group code per row (0, 1, ... as they first appear), or null
  memory::Reservation held;           // pays for the arrays while the batch is fed
};

// Lists a batch's rows by the participant that owns their values, exactly
// as the helpers would; immutable, usable from any thread (the scan lanes
// route their own batches, so no helper reads a row to find its own).
class Router {
 public:
  Router(std::vector<size_t> owned, std::vector<types::Type> types, size_t participants)
      : owned_(std::move(owned)), types_(std::move(types)), participants_(participants) {}
  // The aggregates routed, in order (their rows columns come in this order).
  const std::vector<size_t>& owned() const { return owned_; }
  // Per owned aggregate, the rows of its input (inputs indexed by
  // aggregate) by participant, ascending within each, NULL rows last, as
  // one UInt32 array of `rows` entries, charged to `budget` by the caller.
  Result<std::vector<arrow::ArrayRef>> route(const std::vector<std::optional<expr::Value>>& inputs,
                                             uint64_t rows) const;

 private:
  std::vector<size_t> owned_;
  std::vector<types::Type> types_;
  size_t participants_;
};

// Whether `agg`, not applied here, lets batches stay queued: a COUNT
// without DISTINCT, which the caller folds beside the helpers.
bool counted_beside(const bind::Agg& agg);

class DistinctWorkers {
 public:
  // Nothing when the plan has no such aggregate. Helper threads are
  // granted from the budget's worker slots (helpers_for, under
  // configured_workers - 1); with none the caller runs every share.
  static std::unique_ptr<DistinctWorkers> start(const bind::Plan& plan,
                                                const std::vector<size_t>& sharing,
                                                uint64_t configured_workers,
                                                const memory::Budget& budget);
  // The helper threads wanted for `configured_workers`: the slots the scan
  // lanes feeding the aggregation do not need; one more (at 4 or 8
  // workers) when `heavy`, a SUM or AVG(DISTINCT), or a DISTINCT over TEXT
  // or BLOB values, among those applied here.
  static uint64_t helpers_for(uint64_t configured_workers, bool heavy = false);
  ~DistinctWorkers();

  // Whether aggregate a is applied here (the caller leaves it alone).
  bool owns(size_t a) const;
  // Whether every independent aggregate of the plan is applied here.
  bool owns_every_aggregate() const;
  // Whether batches stay queued while the caller goes on (every other
  // independent aggregate a COUNT without DISTINCT: counted_beside).
  bool queues() const;
  // Whether the caller applies every row itself (no helper runs).
  bool alone() const;
  // `ids`: the group of every row; with `routed` carrying codes, the group
  // of every code instead.
  Status update(const std::vector<std::optional<expr::Value>>& inputs,
                const std::vector<uint64_t>& ids, bool no_keys, uint64_t rows,
                uint64_t group_count, std::vector<aggregation::States>& states,
                const Routed* routed = nullptr);
  // The router of the scan lanes feeding this aggregation: only while
  // helpers run and batches queue (queues()); null otherwise.
  std::shared_ptr<const Router> router() const;
  Status drain(std::vector<aggregation::States>& states);
  Status finish(std::vector<aggregation::States>& states);

  struct Shared;

 private:
  DistinctWorkers() = default;
  std::unique_ptr<Shared> shared_;
};

}  // namespace quorlix::execute::distinct_workers
