// ORDER BY ... LIMIT k over a Parquet scan with lanes: the per-row work of
// the bounded sort (Executor::limit_sorted_output) moved onto the scan lanes.
//
// Each lane, per scanned batch: the Scan's own exact filter (when it has
// one), the plan's needed columns in their evaluation form, the plan's
// filter, every output expression over every remaining row (so evaluation
// errors are those of the full sort), and then the threshold test against
// the k-th row the consumer has kept so far. The lane delivers only the
// rows strictly before that row, as a batch of the plan's output schema;
// the consumer tests them again against its newest threshold and keeps
// them as it keeps its own projected rows.
//
// Why an old threshold is safe: the consumer's threshold only moves earlier
// in the order as rows arrive, so a row that is not before an older one is
// not before the newest either; and every row a lane tests comes later in
// the input than every row behind the threshold (the consumer takes
// batches in scan order and a batch is not delivered before its lane is
// done with it), so a row that ties the threshold row sorts after it.
//
// Protocol: Shared is created by the executor; the consumer publishes its
// threshold after each compaction; lanes read it once per batch. The
// transform counts the rows and batches it evaluated into Shared, which
// the executor folds into its metrics and its 32-bit row check at finish.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "arrow/array.h"
#include "arrow/compute/sort.h"
#include "memory.h"
#include "execute.h"
#include "parquet_scan.h"
#include "rel/context.h"

namespace quorlix::execute::limit_lanes {

// The key columns of one row (ORDER BY keys in order) that bounds the
// first k rows: a row whose keys order strictly after it is not among them.
struct Bound {
  std::vector<arrow::ArrayRef> keys;  // one row each
};

class Shared {
 public:
  void publish(arrow::BatchRef threshold) {
    std::lock_guard lock(mutex_);
    threshold_ = std::move(threshold);
  }
  arrow::BatchRef threshold() const {
    std::lock_guard lock(mutex_);
    return threshold_;
  }
  std::shared_ptr<const Bound> bound() const {
    std::lock_guard lock(mutex_);
    return bound_;
  }

  // Lets the lanes pool the keys of the rows they pass (offer) into a
  // bound of the first k rows: the k-th of k pooled rows orders no earlier
  // than the k-th row of the whole input, wherever those rows came from, so
  // every row strictly after it can be dropped by any lane at once, before
  // the consumer (which takes batches in scan order) has compacted. The
  // pool is advisory: a lane that finds it busy, or a budget that cannot
  // spare its bytes (it never takes more than leaves half the budget
  // free), only leaves the bound where it is.
  void pool_keys(uint64_t k, std::vector<arrow::compute::SortOptions> options, memory::Budget budget);
  void offer(const std::vector<arrow::ArrayRef>& keys, int64_t rows);

  // Rows the lanes read from the scan (before the plan's filter), rows
  // after the plan's filter, and batches.
  std::atomic<uint64_t> input_rows{0};
  std::atomic<uint64_t> filtered_rows{0};
  std::atomic<uint64_t> batches{0};
  // Row groups skipped by their statistics and rows dropped by the key
  // predicate (pruning).
  std::atomic<uint64_t> skipped_groups{0};
  std::atomic<uint64_t> pruned_rows{0};

 private:
  bool compact_pool();

  mutable std::mutex mutex_;
  arrow::BatchRef threshold_;
  std::shared_ptr<const Bound> bound_;

  // The pool, under pool_mutex_ (tried, never waited for).
  std::mutex pool_mutex_;
  uint64_t pool_k_ = 0;  // 0: no pool
  std::vector<arrow::compute::SortOptions> pool_options_;
  std::optional<memory::Budget> pool_budget_;
  std::vector<std::vector<arrow::ArrayRef>> pool_pending_;  // per key, arrived since the last compaction
  uint64_t pool_pending_rows_ = 0;
  std::vector<arrow::ArrayRef> pool_best_;  // per key: the best rows, at most k
  std::vector<memory::Reservation> pool_held_;
};

// The rows of `columns` (a batch's ORDER BY keys) that may still be among
// the first k: those strictly before row `threshold_row` of `threshold`
// (the consumer's k-th kept row, one array per key; empty when there is
// none), or those not after `bound` when that orders strictly before the
// threshold (or there is no threshold). False, `kept` untouched, when
// neither is known. Rows tested against the threshold must come later in
// the input than every row the consumer kept.
Result<bool> rows_to_keep(const std::vector<arrow::compute::SortColumn>& columns,
                          const std::vector<arrow::ArrayRef>& threshold, int64_t threshold_row,
                          const Bound* bound, std::vector<uint32_t>& kept);

// A sorted limit over a grouping's output: the threads that build the
// grouping's output batches thin each one against the consumer's kept rows
// before it is passed on, as a lane thins its batches, so that the
// consumer tests only rows that may still be among the first k. Made by
// the consumer (thinning_for) where its plan only sorts: no filter, every
// output unable to fail (cannot_fail) and every ORDER BY term a column of
// the grouping's output, so a row dropped early is one the consumer would
// have read and dropped without a trace. The old-threshold argument holds
// as for the lanes: batches are passed on in range order, so every row
// tested comes later in the input than every row the threshold was made
// from. The rows dropped are counted into `shared` (input and filtered
// rows) as the lanes count theirs, so the consumer's counts and its 32-bit
// row check see every row.
struct OutputThinning {
  std::shared_ptr<Shared> shared;
  std::vector<size_t> columns;  // per ORDER BY term: its column of the grouping's output
  std::vector<arrow::compute::SortOptions> options;
  std::vector<size_t> order;  // per ORDER BY term: its column of the consumer's output

  // `batch` without its rows that order at or after the threshold, or as
  // it is when there is no threshold yet, the keys' types differ from the
  // threshold's, the test cannot be made or the budget refuses the thinner
  // copy. Thread-safe.
  Result<arrow::BatchRef> thin(arrow::BatchRef batch, const memory::Budget& budget) const;
};

// The thinning for the grouping `child` below a sorted limit of `prepared`
// (see OutputThinning), or null where its plan does more than sort.
// The caller then gives it the consumer's Shared.
std::shared_ptr<OutputThinning> thinning_for(const Prepared& prepared, const rel::Node& child);

// Whether evaluating `e` can fail on some rows: false only for column
// references, literals, IS [NOT] NULL, NOT, AND, OR and comparisons of two
// operands of one type built from those. Anything else (arithmetic,
// functions, casts, CASE) may fail and counts as fallible.
bool cannot_fail(const expr::Expr& e);

// Pruning for the bounded sort, from the k-th row T kept so far: a row whose
// leading ORDER BY key sorts strictly after T's (or a whole row group whose
// footer statistics show that of every row: max below T's key when
// descending, min above it when ascending; NULLs last, or none) cannot be
// among the first k. The Scan then skips such row groups unread and drops
// such rows in a row predicate over the key column alone, before any other
// column is decoded or anything is evaluated for them. Sound only when
// nothing evaluated over the dropped rows could fail, so each of them would
// have been read, evaluated and dropped without a trace:
//   - every output is a plain column reference and the plan's filter, the
//     Filters between the plan and the Scan and the Scan's own predicates
//     cannot fail (cannot_fail); no runtime key filter runs on the Scan;
//   - every column the Scan reads decodes without a check that could
//     refuse a value (no UTF-8 text, no narrowing, no byte decimals);
//   - the leading key is an INT32/INT64 column (integers, dates, decimals)
//     whose statistics the footer gives as plain signed numbers.
// `scan_column` is the leading key's position among the Scan's columns,
// `projection` the Scan's root columns. The factory answers no pruning
// whenever one of these does not hold for the opened file.
rel::RunContext::ScanPruningFactory pruning(const Prepared& prepared, std::shared_ptr<Shared> shared,
                                            std::vector<size_t> projection, size_t scan_column);

// The lane transform. `positions[i]` is the Scan column holding the plan's
// i-th needed input column; `output_schema` is the executor's.
Result<parquet_scan::Transform> transform(const Prepared& prepared, arrow::SchemaRef output_schema,
                                          std::shared_ptr<Shared> shared,
                                          std::optional<parquet_scan::Transform> inner,
                                          std::vector<uint64_t> positions, const Options& options,
                                          const memory::Budget& budget);

}  // namespace quorlix::execute::limit_lanes
