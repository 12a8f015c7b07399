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
#include "execute.h"
#include "parquet_scan.h"

namespace quorlix::execute::limit_lanes {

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

  // Rows the lanes read from the scan (before the plan's filter), rows
  // after the plan's filter, and batches.
  std::atomic<uint64_t> input_rows{0};
  std::atomic<uint64_t> filtered_rows{0};
  std::atomic<uint64_t> batches{0};

 private:
  mutable std::mutex mutex_;
  arrow::BatchRef threshold_;
};

// The lane transform. `positions[i]` is the Scan column holding the plan's
// i-th needed input column; `output_schema` is the executor's.
Result<parquet_scan::Transform> transform(const Prepared& prepared, arrow::SchemaRef output_schema,
                                          std::shared_ptr<Shared> shared,
                                          std::optional<parquet_scan::Transform> inner,
                                          std::vector<uint64_t> positions, const Options& options,
                                          const memory::Budget& budget);

}  // namespace quorlix::execute::limit_lanes
