// Stream executors: a single-input plan run over the batches a relational
// child node pushes, instead of over a Parquet file.
//
// execute_stream runs the child (or reads spill files) to its end through one Executor (filter,
// projection or aggregation, then ORDER BY) and returns the one output
// batch as an Execution. execute_aggregate_stream feeds an aggregate plan
// the same way, then builds its output one range of at most batch-rows
// groups at a time (each range its own batch, reserved at the aggregation's
// estimate, trimmed to its real size and passed to `sink` before the next
// range is built; exactly one empty batch when there are no groups), and
// returns the run's metrics. Both refuse batch rows outside 1..131072
// before running the child.
//
// Input protocol per child batch: a cancellation check, then the plan's
// needed columns (every column when the plan does not prune) converted to
// their evaluation form under the budget, then Executor::batch_with_filter.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "execute.h"
#include "spill.h"
#include "rel.h"
#include "rel/context.h"

namespace quorlix::execute {

namespace limit_lanes {
class Shared;
}

// The evaluation input of one child batch for `prepared`'s plan.
Result<expr::Input> plan_input(const Prepared& prepared, const arrow::RecordBatch& batch,
                               const memory::Budget& budget);

// `sorted_limit`: only the first k rows of the (ORDER BY) output are read by
// the caller (Executor::limit_sorted_output). `output_as`: the schema the
// caller narrows the output to (Executor::narrow_output).
Result<Execution> execute_stream(const Prepared& prepared, const Options& options,
                                 const memory::Budget& budget, const rel::Node& child,
                                 rel::RunContext& context,
                                 std::optional<uint64_t> sorted_limit = std::nullopt,
                                 arrow::SchemaRef output_as = nullptr);

// The same over the batches read back, in queue order, from spill files
// (the files stay in the caller's queue).
Result<Execution> execute_stream(const Prepared& prepared, const Options& options,
                                 const memory::Budget& budget,
                                 const std::deque<spill::SpillFile>& files,
                                 const spill::Cancellation& cancellation);

// A projection without ORDER BY (no grouping) whose child reaches a
// Parquet scan with lanes (through Filter, Rename and ColumnProject nodes)
// has each scanned batch's work done on the lane that read it: the Scan's
// exact filter, the plan's inputs in their evaluation form, its filter, its
// outputs, then `shape` (the caller's own last step over an output batch,
// such as narrowing it to its node's types). The lanes' batches arrive at
// the caller under schema() (a copy of the shaped schema of its own), in
// scan order, and pass through the nodes between untouched; errors are met
// in the batches' order, as the caller would meet them. The registration
// goes when the object does; fold_into adds the lanes' counts to metrics.
// Null where the child has no such scan, or the scan is taken.
class LaneProjection {
 public:
  // `shaped`: the schema of `shape`'s batches.
  static std::unique_ptr<LaneProjection> make(const Prepared& prepared, const Options& options,
                                              const memory::Budget& budget, const rel::Node& child,
                                              rel::RunContext& context, arrow::SchemaRef shaped,
                                              std::function<Result<arrow::BatchRef>(arrow::BatchRef)> shape);
  ~LaneProjection();
  const arrow::SchemaRef& schema() const { return schema_; }
  void fold_into(Metrics& metrics) const;

 private:
  LaneProjection(rel::RunContext& context, const rel::Node* scan) : context_(context), scan_(scan) {}
  rel::RunContext& context_;
  const rel::Node* scan_;
  arrow::SchemaRef schema_;
  std::shared_ptr<limit_lanes::Shared> shared_;
};

// The output ranges of `groups` groups, `step` at a time, go to `sink` in
// order, each built by `build` after its `estimate_of` bytes were reserved
// (with several workers, a window of ranges at once on helper threads; see
// stream.cpp). No groups still give one empty range. With `positions` (one
// per group, rising) a range instead holds the groups whose positions fall
// in one step-sized range of positions, empty ranges left out.
// Without positions, a range of at most an eighth of the budget that the
// budget refuses goes as smaller batches of the same rows (each piece with
// as much again free beside it); a single group without that fails with
// the whole range's refusal.
Status output_ranges(uint64_t groups, uint64_t step, const Options& options,
                     const memory::Budget& budget,
                     const std::function<Result<uint64_t>(uint64_t, uint64_t)>& estimate_of,
                     const std::function<Result<arrow::BatchRef>(uint64_t, uint64_t)>& build,
                     Metrics& metrics, const rel::Sink& sink,
                     const std::vector<uint64_t>* positions = nullptr);

#ifdef QX_TEST_HOOKS
namespace testing {
// Turns the estimates that keep partition helpers from groupings of few
// rows or few groups over a scan chain off (false: the helpers start
// wherever the plan qualifies) or back on. Both roads win somewhere, and
// the estimates pick between them: with the helpers, groupings of at least
// half a million rows into at least 64K groups (6M rows into 200K keys at
// 4 workers: 170 ms against 221); without them, the scan lanes keep every
// slot and win below that (6M rows into 10K keys: 93 ms against 134; 230K
// rows into 200K keys: 26 ms against 43). Tests turn the estimates off to
// run the partitioned roads over fixtures of a few thousand rows.
void set_estimated_partitions(bool enabled);
}  // namespace testing
#endif

// The filter the sink applies, per row of an output batch (in the plan's
// output schema): whether it keeps the row; nothing when it cannot tell.
// It reads only the output columns `reads` marks; the others may come as
// NULLs.
struct RowCondition {
  std::function<std::optional<std::vector<uint8_t>>(arrow::BatchRef)> keeps;
  std::vector<bool> reads;
};

// With `condition` (the filter the sink applies to every output row), a
// partitioned fold may put out only the groups it keeps, cut into batches
// where the output of every group would have been cut: the sink's filter
// then sees each of its non-empty batches with only the rows it keeps, in
// the same order. The condition is tested on every partition's groups
// (each partition's output batches built, reserved and dropped in turn);
// where it cannot tell, every group goes out as without it.
// With `outer` (a keyless aggregate of order-blind aggregates over an
// unordered grouping), the grouping below may fold this aggregate's input
// into partials on its own threads (partition_fold::OuterFold), merged
// here once the input has run.
Result<Metrics> execute_aggregate_stream(const Prepared& prepared, const Options& options,
                                         const memory::Budget& budget, const rel::Node& child,
                                         rel::RunContext& context, const rel::Sink& sink,
                                         const RowCondition* condition = nullptr,
                                         std::shared_ptr<aggregation::partition_fold::OuterFold> outer = nullptr);

}  // namespace quorlix::execute
