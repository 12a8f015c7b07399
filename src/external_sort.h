// Sorting of query output, in memory and out of core.
//
// sort_indices is the in-memory ORDER BY step: the 32-bit permutation of the
// rows under the lexicographic order of the sort columns (each with its own
// descending / nulls-first options). Columns of the Null type cannot change
// the order and are dropped; with none left the permutation is the identity.
// Row indices are 32-bit, so 2^32 rows or more are refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "arrow/array.h"
#include "arrow/compute/sort.h"
#include "common/result.h"
#include "memory.h"

namespace quorlix::spill {
class SpillStore;
}  // namespace quorlix::spill

namespace quorlix::external_sort {

inline constexpr uint64_t kMaxSortRows = uint64_t{1} << 32;

using SortColumn = arrow::compute::SortColumn;

// A UInt32 array of n row indices.
Result<arrow::ArrayRef> sort_indices(const std::vector<SortColumn>& columns, uint64_t rows);

}  // namespace quorlix::external_sort

// ---- the external merge sort ------------------------------------------------
//
// ExternalSort sorts a stream of batches of one schema in bounded memory:
// pushed batches collect until the run byte budget, min(max(L / 16, 1),
// maximum run bytes) with L the budget's limit, would be passed; the
// collection is then sorted with sort_indices and written as one sorted run
// of spill files (chunks of at most `chunk rows`, cut so a chunk stays under
// the chunk byte target max(L / (32 x fan-in + 64), 1) unless it is one row).
// Chunk rows is the output batch rows, or fewer: as many rows of the average
// width pushed so far as fit the byte target, at least 1.
// finish() writes the last run and merges: while there are more runs than
// the fan-in, consecutive groups of fan-in runs are merged into new runs;
// then the remaining runs are merged into the caller's sink. Every batch a
// merge writes or passes on is cut, like run chunks, to at most chunk rows
// and the chunk byte target (a row wider than the target goes alone), so
// each merge input is read back within the budget. The k-way merge
// compares key rows in the row format (one bytewise comparison per live
// cursor), ties going to the lower run, so equal keys keep run order, and
// gathers output rows with the interleave kernel in blocks.
//
// Protocol: ExternalSort::make(...) -> push(batch)* -> finish(sort, sink).
// A sort dropped without finish() removes its spill files.
namespace quorlix::external_sort {

inline constexpr uint64_t kMaxFanIn = 32;
inline constexpr uint64_t kMaxBatchRows = 131072;

struct SortKey {
  size_t column = 0;
  arrow::compute::SortOptions options;
};

struct Statistics {
  uint64_t runs_written = 0;
  uint64_t merge_passes = 0;
  uint64_t rows = 0;
  // The Arrow memory of the largest batch the sort wrote to a spill file
  // or passed to its sink.
  uint64_t largest_batch_bytes = 0;
  double seconds = 0;
};

using BatchSink = std::function<Status(arrow::BatchRef)>;

class ExternalSort {
 public:
  // "invalid external sort settings" unless run bytes >= 1, fan-in 2..32,
  // output rows 1..131072, at least one key and every key inside the schema.
  static Result<ExternalSort> make(arrow::SchemaRef schema, std::vector<SortKey> keys,
                                   const spill::SpillStore& store, const memory::Budget& budget,
                                   spill::Cancellation cancellation, uint64_t max_run_bytes,
                                   uint64_t fan_in, uint64_t output_rows);
  ExternalSort(ExternalSort&&) noexcept;
  ExternalSort& operator=(ExternalSort&&) noexcept;
  ~ExternalSort();

  Status push(arrow::BatchRef batch);
  static Result<Statistics> finish(ExternalSort sort, const BatchSink& sink);
  // The same, with the statistics written to `statistics` however it ends
  // (a sink that stops the sort early still learns what the sort did).
  static Status finish(ExternalSort sort, const BatchSink& sink, Statistics& statistics);

  uint64_t chunk_rows() const;
  uint64_t run_byte_budget() const;

 private:
  struct State;
  explicit ExternalSort(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorlix::external_sort
