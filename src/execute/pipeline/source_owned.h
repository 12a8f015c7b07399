// The source-owned pipeline: a grouped aggregate over a shared input held
// in memory, aggregated in parallel without exchanging partial results.
//
// try_execute first decides whether the strategy applies (two or more
// workers, one plain INTEGER/DECIMAL group key, SUM/COUNT/AVG over plain
// columns without DISTINCT, no WHERE or ORDER BY, at least two batches, no
// worker active). It cuts the batches into P = min(batches, workers)
// contiguous owner ranges, owner i taking [B x i / P, B x (i + 1) / P), and
// runs one proof job per range (source_owned/proof.h). When every range has
// been proven to span a key interval, the intervals follow each other in
// ascending or descending order (touching at most at endpoints), and their
// dense windows (4 bytes per key value + 256 per owner) fit 32 MiB in all,
// one owner job per range aggregates it alone into an Aggregation with a
// dense window over exactly its interval. The owners' groups are then
// merged and numbered (aggregation/source_owned.h) and go to the sink
// through the executor's output loop, in the order one serial aggregation
// over the batches would give them.
//
// Outcomes: not applicable (nothing was produced; the caller runs the node
// the ordinary way), done (the metrics), or an error. Every unmet admission
// condition, unproven range and memory refusal before the owner jobs start
// is "not applicable". Once the proof is accepted the attempt record's
// admitted flag is set, and failures are classified into it, so the caller
// may rerun the query once without this road after a memory failure.
//
// Jobs run on one pipeline runtime ("quorlix-pipeline-" threads and the
// waiting caller), one per owner and phase: a job reads its whole range,
// polling cancellation before every batch. (Bounded steps made every owner
// wait for the caller to resubmit it, and the caller was itself busy running
// an owner's step, so threads idled between steps.) The runtime is always
// shut down before the call returns, so no job, thread or worker slot
// outlives it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "arrow/array.h"
#include "common/result.h"
#include "execute.h"
#include "execute/aggregation.h"
#include "execute/pipeline/fallback.h"
#include "execute/pipeline/source_owned/proof.h"
#include "pipeline_runtime.h"

namespace quorlix::execute::pipeline::source_owned {

// Captured-state charges of the two job kinds.
inline constexpr uint64_t kProofJobBytes = 112;
inline constexpr uint64_t kOwnerJobBytes = 1936;
// Total dense-window bytes the strategy admits.
inline constexpr uint64_t kMaxWindowBytes = 33554432;
// An owner's range may hold at most this many rows.
inline constexpr uint64_t kMaxOwnerRows = 4294967294ull;

class Producer;
using SourceJob = std::variant<std::unique_ptr<Producer>, std::unique_ptr<proof::ProofProducer>>;
using Runtime = pipeline_runtime::Runtime<SourceJob>;
using Sink = std::function<Status(arrow::BatchRef)>;

// What every owner job of one call shares, read-only.
struct OwnerShared {
  std::shared_ptr<fallback::Attempt> attempt;
  std::shared_ptr<const bind::Plan> plan;
  std::shared_ptr<const expr_program::ExpressionProgram> program;
  arrow::SchemaRef schema;
  memory::Budget budget;
  std::shared_ptr<const rel::Materialized> input;
  std::shared_ptr<memory::Reservation> metadata;
};

// The state of one owner job: its range still to aggregate and its
// aggregation.
class Producer {
 public:
  Producer(std::shared_ptr<const OwnerShared> shared, aggregation::Aggregation aggregation,
           uint64_t cursor, uint64_t end, uint64_t owner)
      : aggregation_(std::move(aggregation)), cursor_(cursor), end_(end),
        shared_(std::move(shared)), owner_(owner) {}

  // Aggregates the rest of the owner's range; a failure is classified and
  // recorded in the attempt (at the owner's index) and the recorded text
  // returned.
  static Result<std::unique_ptr<Producer>> step(std::unique_ptr<Producer> producer,
                                                const spill::Cancellation& cancellation);

  bool finished() const { return cursor_ >= end_; }
  uint64_t owner() const { return owner_; }
  Metrics& metrics() { return metrics_; }
  aggregation::Aggregation& aggregation() { return aggregation_; }

 private:
  Status aggregate(const arrow::RecordBatch& batch);

  aggregation::Aggregation aggregation_;
  uint64_t cursor_;
  uint64_t end_;
  Metrics metrics_;
  std::shared_ptr<const OwnerShared> shared_;
  uint64_t owner_;
};

// The plan's side of admission: grouped by one plain INTEGER/DECIMAL
// column, no WHERE or ORDER BY, COUNT/SUM/AVG without DISTINCT over plain
// columns (SUM/AVG of type INTEGER, DECIMAL or NULL; INTEGER ones over
// Int32/Int64 fields of `input`).
bool shape_admitted(const bind::Plan& plan, const arrow::Schema& input);

// Absent: not applicable. The metrics of a finished run otherwise.
Result<std::optional<Metrics>> try_execute(const Prepared& prepared, const Options& options,
                                           const memory::Budget& budget,
                                           std::shared_ptr<const rel::Materialized> input,
                                           std::shared_ptr<fallback::Attempt> attempt,
                                           const Sink& sink);

#ifdef QX_TEST_HOOKS
namespace testing {
// Makes the output loop fail with a memory refusal once this many batches
// went to the sink (absent: never), so tests can force a failure after
// output has begun. Process-wide; compiled only into builds with the tests.
void fail_output_after(std::optional<uint64_t> batches);
}  // namespace testing
#endif

}  // namespace quorlix::execute::pipeline::source_owned

namespace quorlix::execute::pipeline::source_owned::proof {
// Submits one proof step as a job of kind 0 and returns its id; a refusal
// drops the producer and returns the runtime's message.
Result<uint64_t> submit(Runtime& runtime, std::unique_ptr<ProofProducer> producer);
}  // namespace quorlix::execute::pipeline::source_owned::proof
