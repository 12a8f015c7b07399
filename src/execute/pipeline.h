// Pipelined aggregation: one grouped aggregate over one Parquet file split
// between producers and partition owners, on a job runtime.
//
// execute_reported (the entry) captures the file's identity, runs the
// attempt body (execute_attempt) and, when the attempt failed only for lack
// of memory and the file is unchanged, replays the query once on the
// baseline road. The attempt splits the row groups into P contiguous ranges;
// each range's Producer runs as bounded jobs (at most 16 batches or 131,072
// rows, never past a row group) aggregating into a private budget of fixed
// size (the slice), and exports a routed raw partial when the next batch
// would not fit and at the end. drain_bounded, on the statement's thread,
// resubmits producers, dispatches one exported partial at a time as a flight
// of partition jobs, and takes their completions back; the owners' groups
// then come out through the partitioned output in first-encounter order.
//
// Failures are classified where they happen and recorded in one shared
// fallback::Attempt; its verdict decides between failing and the replay.
// Nothing outlives the call: the runtime's threads are joined and every
// reservation is back before it returns. A runtime left with jobs still
// outstanding sets only the statement's own cancel flag (chained to the
// connection's), so the connection stays usable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/result.h"
#include "execute.h"
#include "execute/aggregation/partitioned.h"
#include "execute/pipeline/fallback.h"
#include "parquet/reader.h"
#include "parquet_scan.h"
#include "pipeline_runtime.h"

namespace quorlix::execute {

// What a pipelined attempt reports to its caller (nothing is read back).
struct PipelineAttemptReport {
  std::optional<std::string> first_text;
  std::optional<std::string> second_text;
  bool admitted = false;
  bool replayed = false;
  double attempt_seconds = 0;
  double replay_seconds = 0;
  uint64_t peak_bytes = 0;
};

// The road choice of a single-table plan: true when the pipelined attempt
// may run (workers >= 2, optimising, no spill settings, a Parquet source, a
// grouped plan of COUNT/SUM/AVG without DISTINCT over INTEGER, DECIMAL or
// NULL arguments, INTEGER sums over Int32/Int64 columns, no active workers).
bool pipeline_eligible(const Prepared& prepared, const Options& options,
                       const memory::Budget& budget);

}  // namespace quorlix::execute

namespace quorlix::execute::pipeline {

// A producer job ends after this many batches or rows.
inline constexpr uint64_t kStepBatches = 16;
inline constexpr uint64_t kStepRows = 131072;
inline constexpr uint64_t kProducerBookkeepingBytes = 9888;
inline constexpr uint64_t kMinSliceBytes = 65536;
inline constexpr uint64_t kMaxSliceBytes = 64ull << 20;
inline constexpr uint64_t kProducerJobBytes = 2800;
inline constexpr uint64_t kPartitionJobBytes = 800;
// A producer's first aggregation takes kept group lists only when they have
// room for this many groups.
inline constexpr uint64_t kFirstGroups = 65536;

using aggregation::partitioned::owned::OwnedCompletion;
using aggregation::partitioned::owned::OwnedPartitions;
using aggregation::partitioned::owned::routing::Contract;
using aggregation::partitioned::owned::routing::RoutedPartial;

// What every producer of one attempt shares.
struct ProducerShared {
  std::shared_ptr<fallback::Attempt> attempt;
  std::shared_ptr<const Contract> contract;
  std::shared_ptr<const bind::Plan> plan;
  std::shared_ptr<const expr_program::ExpressionProgram> program;
  arrow::SchemaRef schema;  // the prepared input schema
  memory::Budget budget;    // the query budget
  parquet::FileMetadataRef metadata;
  std::string path;
  // The runtime's queue figures (absent: every step comes back).
  std::shared_ptr<const pipeline_runtime::Signals> signals;
};

struct PendingBatch {
  aggregation::EvaluatedBatch batch;
  memory::Reservation envelope;
  std::pair<uint64_t, uint64_t> position;  // (row group, batch within it)
};

class Producer;

struct Produced {
  RoutedPartial partial;
  Metrics metrics;
  bool ran_on_worker = false;
};

struct JobOutput {
  struct Exported {
    std::unique_ptr<Producer> producer;
    RoutedPartial partial;
  };
  struct Returned {
    std::unique_ptr<Producer> producer;
  };
  // A piece of the output work, run after the exchange.
  struct TaskDone {};
  std::variant<Exported, Returned, Produced, OwnedCompletion, TaskDone> value;
};

using Runtime = pipeline_runtime::Runtime<JobOutput>;

class Producer {
 public:
  Producer(std::shared_ptr<const ProducerShared> shared, uint64_t index, uint64_t first_group,
           uint64_t end_group, uint64_t slice_bytes, memory::Reservation slice, Options options);
  ~Producer();

  // Runs steps until a stop rule holds; failures are recorded in the
  // attempt (at the producer's index) before they are returned.
  static Result<JobOutput> step_morsel(std::unique_ptr<Producer> producer);

  uint64_t index() const { return index_; }

 private:
  using Step = std::variant<JobOutput, fallback::Failure>;
  static Step step(std::unique_ptr<Producer> producer);
  static Step apply_pending(std::unique_ptr<Producer> producer);
  static Step finish(std::unique_ptr<Producer> producer);
  static Step read_batch(std::unique_ptr<Producer> producer, arrow::BatchRef batch);
  Result<RoutedPartial> export_partial(fallback::Failure* failure);
  std::optional<fallback::Failure> open_group(uint64_t group);

  std::optional<aggregation::Aggregation> aggregation_;
  uint64_t slice_bytes_;
  std::unique_ptr<parquet_scan::Reader> cursor_;
  uint64_t cursor_group_ = 0;
  uint64_t cursor_batch_ = 0;
  uint64_t next_group_;
  uint64_t end_group_;
  std::optional<memory::Reservation> slice_;
  Options options_;
  Metrics metrics_;
  std::optional<PendingBatch> pending_;
  uint64_t expected_rows_ = 0;
  uint64_t delivered_rows_ = 0;
  enum class Progress : uint8_t { None, InProgress, Failed } progress_ = Progress::None;
  std::shared_ptr<const ProducerShared> shared_;
  uint64_t index_;
  std::optional<std::thread::id> last_thread_;
  bool ran_on_worker_ = false;
  // Groups of the last exported partial: the next aggregation of this
  // producer is sized for about as many, instead of growing up to them.
  uint64_t last_groups_ = 0;
  // The numeric group index of the last exported aggregation, emptied: the
  // next aggregation takes it over with its storage instead of growing a
  // new table (no group index travels with a partial).
  std::optional<group_index::NumericGroups> spare_index_;
  uint64_t rows_since_entry_ = 0;
  uint64_t batches_since_entry_ = 0;
};

// Writes a runtime's fourteen counters into the metrics' runtime block.
void record_runtime(Metrics& metrics, const pipeline_runtime::Statistics& stats);

// Folds a producer's counters into `target`.
void merge_metrics(Metrics& target, const Metrics& source);

// Submits a producer's next step as a job of kind 0 and notes its id; a
// refusal is recorded in the attempt (unpositioned) and returned.
Status submit_producer(Runtime& runtime, std::vector<std::optional<uint64_t>>& job_ids,
                       uint64_t index, std::unique_ptr<Producer> producer,
                       fallback::Attempt& attempt);

// The coordinating loop: until every producer has finished and every
// exported partial is merged, or the attempt must stop.
Status drain_bounded(Runtime& runtime, std::vector<std::optional<uint64_t>>& job_ids,
                     OwnedPartitions& owners, const std::shared_ptr<const bind::Plan>& plan,
                     const std::shared_ptr<const expr_program::ExpressionProgram>& program,
                     const spill::Cancellation& cancellation, Metrics& metrics,
                     const std::shared_ptr<fallback::Attempt>& attempt);

}  // namespace quorlix::execute::pipeline

namespace quorlix::execute::pipeline::fallback {

// The statement's copy of the options: its own cancel flag, with the
// caller's flag chained behind it as the second flag (when the caller has no
// second flag). Setting the statement's flag cancels this statement only;
// setting the caller's cancels it too.
Options statement_options(const Options& options);

Result<Execution> execute_reported(const Prepared& prepared, const Options& options,
                                   const memory::Budget& budget, PipelineAttemptReport& report);

}  // namespace quorlix::execute::pipeline::fallback
