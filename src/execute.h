// Execution control: preparing a SELECT and running it to one record batch.
//
// Protocol: prepare*(sql, tables, options, ...) -> Prepared; the session may
// set Prepared::wide_output; execute(prepared, options) -> Execution. The
// Execution holds the output batch, its metrics and the one reservation that
// keeps the batch accounted until the Execution is dropped.
//
// Roads: a single-table SELECT is bound to a bind::Plan over one Parquet file
// (the simple path) and runs on the baseline executor: scan -> filter ->
// projection or hash aggregation -> ORDER BY. Every attempt gets a fresh
// memory::Budget of the options' memory bytes, and everything it reserves is
// given back before execute() returns, except the output's reservation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "bind/plan.h"
#include "common/result.h"
#include "execute/aggregation.h"
#include "execute/metrics.h"
#include "execute/options.h"
#include "execute/parallel_sort.h"
#include "expr.h"
#include "expr_program.h"
#include "external_sort.h"
#include "memory.h"

namespace quorlix::rel {
struct Node;
}  // namespace quorlix::rel
namespace quorlix::session::view {
struct Definition;
}  // namespace quorlix::session::view

namespace quorlix::execute::aggregation::partition_fold {
struct OuterFold;
}
namespace quorlix::execute::aggregation::output {
class AggregateOutput;
}  // namespace quorlix::execute::aggregation::output

namespace quorlix::execute {

namespace limit_lanes {
class Shared;
struct Bound;
struct OutputThinning;
}  // namespace limit_lanes

inline constexpr uint64_t kMaxWorkers = 64;
inline constexpr uint64_t kMaxBatchRows = 131072;
inline constexpr uint64_t kMaxOutputRows = 4294967295ull;  // ORDER BY indices are 32-bit

using Clock = std::chrono::steady_clock;
// Table name -> path of its Parquet file.
using TableMap = std::map<std::string, std::string>;

struct Prepared {
  bind::Plan plan;
  arrow::SchemaRef schema;  // input schema of the plan (external form)
  bool wide_output = false;  // INTEGER outputs stay Decimal128(38,0) + marker
  // A relational plan: when set, execute() runs this tree (its output plan
  // is the identity over the root's columns) instead of `plan` over a file.
  std::shared_ptr<const rel::Node> node{};
  // Nothing above reads the order of a grouping's output rows (a keyless
  // aggregate of order-blind aggregates right above, or a sort by every
  // group key): a grouping folded by partitions may then put its groups
  // out partition by partition instead of in first-encounter order.
  bool unordered_output = false;
  // With unordered_output: the aggregate above takes its input folded by
  // this grouping's output threads where it can (partition_fold::OuterFold).
  std::shared_ptr<aggregation::partition_fold::OuterFold> outer_fold{};
  // A grouping below a sorted limit that only sorts: its output batches are
  // thinned against the limit's kept rows where they are built
  // (limit_lanes::OutputThinning).
  std::shared_ptr<const limit_lanes::OutputThinning> thinning{};
};

struct Execution {
  arrow::BatchRef batch;
  Metrics metrics;
  std::vector<memory::Reservation> reservations;
};

// Checks cancellation, the worker count and the spill settings.
Status validate_prepare_options(const Options& options);

Result<Prepared> prepare(std::string_view sql, const TableMap& tables, const Options& options);
// Lower-cased view name -> its stored definition; reader name and path
// literal -> the Parquet file a local-file reader scans.
using ViewMap = std::map<std::string, const session::view::Definition*>;
using LocalFiles = std::function<Result<std::string>(std::string_view reader, std::string_view path)>;
// Preparation with views and an optional local-file capability: the
// single-table road when there are no views, else (or when that fails) the
// relational planner.
Result<Prepared> prepare_with_local_files(std::string_view sql, const TableMap& tables,
                                          const Options& options, const ViewMap& views,
                                          const LocalFiles* local_files);
// The single-table road only (no fallback).
Result<Prepared> prepare_simple(std::string_view sql, const TableMap& tables, bool column_pruning);

Result<Execution> execute(const Prepared& prepared, const Options& options);
Result<Execution> execute_baseline(const Prepared& prepared, const Options& options,
                                   const memory::Budget& budget);

// Keeps the rows of every present column whose mask entry is true (NULL is
// false), charging the result to the budget.
Result<expr::Input> filter_input(const expr::Input& input, const arrow::ArrayData& mask,
                                 const memory::Budget& budget, bool may_optimise);

// A projection plan's output expressions over one (filtered) input, as the
// executor evaluates them: the output batch and the bytes it is charged
// (its columns plus 256).
Result<std::pair<arrow::BatchRef, uint64_t>> project_outputs(const Prepared& prepared,
                                                             const arrow::SchemaRef& output_schema,
                                                             const expr::Input& input,
                                                             const memory::Budget& budget);

// Runs one bind::Plan over a stream of inputs.
class Executor {
 public:
  static Result<Executor> make(const Prepared& prepared, const memory::Budget& budget,
                               bool share_states);
  Executor(Executor&&) noexcept = default;

  Status batch_with_filter(expr::Input input, bool prefiltered);
  Result<Execution> finish(Clock::time_point start);

  // ORDER BY ... LIMIT k over a projection: only the first `k` rows of the
  // sorted output will be read, so rows that can no longer be among them are
  // dropped as the input streams (see keep_best). The output is exactly the
  // first min(k, rows) rows of the full sort; every output expression is
  // still evaluated over every row, so evaluation errors stay the same.
  // Ignored for aggregate plans, plans without ORDER BY and k = 0.
  void limit_sorted_output(uint64_t k);
  // ORDER BY sorts and gathers its output over up to `workers` threads
  // (parallel_sort), straight from the collected batches; the rows and
  // their order are those of the serial sort. 0 keeps the serial road
  // (concatenate, sort_indices, take).
  void sort_with_workers(uint64_t workers) { sort_workers_ = workers; }
  // The caller narrows the output to `schema` (wide INTEGER columns to
  // Int64, with execute::materialize): where finish sorts over workers, the
  // sort's gather narrows those columns itself and the output batch has
  // `schema`, with the same values and the same "BIGINT overflow" failure.
  // Elsewhere, or when `schema` differs in any other way, it is ignored.
  void narrow_output(arrow::SchemaRef schema) { narrow_to_ = std::move(schema); }
  // Under limit_sorted_output: the state scan lanes share with this
  // executor to run the projection and the threshold test themselves
  // (limit_lanes); null otherwise. Their batches come back through
  // lane_batch.
  std::shared_ptr<limit_lanes::Shared> limit_lanes();
  // A full ORDER BY of a projection sorted over several threads
  // (sort_with_workers): the state scan lanes share with this executor to
  // run the projection themselves, so the consumer only collects output
  // batches; null for other plans. Their batches come back through
  // lane_batch.
  std::shared_ptr<limit_lanes::Shared> sort_lanes();
  // A batch of the output schema a lane projected (and, under a limit,
  // thinned).
  Status lane_batch(arrow::BatchRef batch);

  Metrics& metrics() { return metrics_; }
  const expr_program::ExpressionProgram& program() const { return *program_; }
  std::shared_ptr<const expr_program::ExpressionProgram> shared_program() const { return program_; }
  aggregation::Aggregation& aggregation() { return *aggregation_; }
  const bind::Plan& plan() const { return prepared_->plan; }
  // Replaces the in-memory aggregation by another form's output (the
  // partition owners of the pipelined road, the source owners of a shared
  // input); finish() and finish_batches() then read the groups from there.
  void with_aggregation(std::shared_ptr<aggregation::output::AggregateOutput> output);
  // The output loop of a replaced aggregation: the groups go to `sink` in
  // consecutive ranges of the batch size (zero groups still give one empty
  // batch), each reserved at its estimate while it is built and passed on.
  // Cancellation is checked before every range and once after the last.
  Result<Metrics> finish_batches(Clock::time_point start, const Options& options,
                                 const std::function<Status(arrow::BatchRef)>& sink);
  const arrow::SchemaRef& output_schema() const { return output_schema_; }
  // The schema of the output batches an executor of `prepared` makes.
  static arrow::SchemaRef output_schema_of(const Prepared& prepared);

 private:
  Executor() = default;
  Status keep_best(arrow::BatchRef batch, uint64_t bytes, bool count_rows = true);
  Status compact_best();
  Status drop_after(const limit_lanes::Bound& bound);
  std::vector<external_sort::SortColumn> sort_columns(const arrow::RecordBatch& batch) const;
  std::vector<parallel_sort::Key> sort_keys() const;

  std::optional<aggregation::Aggregation> aggregation_;
  std::shared_ptr<aggregation::output::AggregateOutput> replaced_;
  Metrics metrics_;
  std::vector<memory::Reservation> reservations_;
  std::vector<arrow::BatchRef> batches_;
  const Prepared* prepared_ = nullptr;
  std::shared_ptr<const expr_program::ExpressionProgram> program_;
  std::optional<memory::Budget> budget_;
  arrow::SchemaRef output_schema_;
  // Bounded ORDER BY (limit_sorted_output): batches_[0] is the best rows
  // found so far, in sorted order, once the first compaction ran; the rest
  // arrived since. `threshold_` (when batches_[0] holds k rows) is its last
  // row: a later row that does not sort strictly before it can never be
  // among the first k, because a tie keeps the earlier row first.
  std::optional<uint64_t> limit_;
  arrow::BatchRef threshold_;
  uint64_t pending_rows_ = 0;
  bool compacted_ = false;  // batches_[0] holds the best rows
  std::shared_ptr<const limit_lanes::Bound> dropped_by_;  // the last bound drop_after applied
  uint64_t seen_rows_ = 0;
  uint64_t sort_workers_ = 0;
  arrow::SchemaRef narrow_to_;
  std::shared_ptr<limit_lanes::Shared> lanes_;
};

}  // namespace quorlix::execute
