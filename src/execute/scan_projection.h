// The scan projection transform: for an aggregate plan, the expression work
// of aggregation moves into the scan. Each decoded batch becomes a compact
// batch holding exactly what the aggregation consumes - the evaluated group
// keys ("group_<i>") and the evaluated argument of every aggregate that has
// one of its own ("input_<l>") and, for two or more TEXT group keys, the keys
// already encoded as one binary row each ("encoded_groups") - so that, on a parallel scan, normalisation
// and evaluation run on the scan lanes. The executor turns each projected
// batch back into evaluated values with Projection::unpack.
//
// The transform may be called from several lanes at once; it keeps no state
// but its statistics, updated under their mutex.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/result.h"
#include "execute.h"
#include "execute/aggregation.h"
#include "execute/batch_groups.h"
#include "execute/distinct_workers.h"
#include "parquet_scan.h"

namespace quorlix::execute::scan_projection {

struct Statistics {
  std::mutex mutex;
  uint64_t batches = 0;
  uint64_t encoded_batches = 0;
  uint64_t grouped_batches = 0;  // batches sent grouped by key
  uint64_t input_rows = 0;
  uint64_t input_bytes = 0;
  double evaluation_seconds = 0;
  double normalisation_seconds = 0;

  // Adds these figures to a query's metrics after the scan; the input rows
  // and bytes only when no exact filter already counted them.
  void fold_into(Metrics& metrics, bool counted_by_filter);
};

// How a projected batch maps back to the aggregation's inputs.
struct Projection {
  // Per aggregate: the projected column holding its argument (an aggregate
  // sharing an earlier one's argument names that column); none for COUNT(*).
  std::vector<std::optional<size_t>> inputs;
  std::vector<size_t> with_input;  // aggregates that have an "input_" column
  arrow::SchemaRef schema;
  size_t keys = 0;
  // Whether the last column is "encoded_groups": the composite key rows of
  // the group keys, encoded on the scan lane.
  bool encoded = false;
  // When the plan allows it, lanes send batches grouped by key in this
  // layout instead (batch_groups.h); a batch may still come as rows.
  std::optional<batch_groups::Layout> grouped;
  // With the DISTINCT helpers' router, the lanes list every batch's rows by
  // helper ("distinct_route_<k>" per routed aggregate) and, with GROUP BY
  // keys, code them by batch-local group ("group_codes", all NULL when the
  // batch has too many keys to code): the consumer then only assigns the
  // groups of the codes and hands the batch on.
  std::shared_ptr<const distinct_workers::Router> router;
  std::vector<size_t> route_columns;
  std::optional<size_t> codes_column;
  // Positions of the delivered batch whose TEXT column the transform takes
  // as dictionary entry numbers (parquet_scan::DeferredText): each feeds
  // only group keys that are that bare column, so a batch grouped on the
  // lane builds text for its groups' first rows alone (a batch sent as
  // rows gets the column's whole text first); or only aggregate arguments
  // over that column alone, each evaluated once per dictionary entry and
  // picked for every row by its entry number.
  std::vector<size_t> deferrable;
  // Rows batches whose one key column lies in one partition block
  // (partition_fold::one_block) come under this schema instead of `schema`:
  // the same fields, another object (set only when the lanes test it).
  arrow::SchemaRef one_block_schema;
  // With partitions' routes (LaneGrouping::routes), a batch sent as rows
  // with at least `routes.least_rows` rows lists its rows by partition
  // (partition_fold::list_rows) in column `listed_column` and comes under
  // this schema instead of `schema`: the same fields with that column
  // before "encoded_groups". By key blocks, a batch of one block comes
  // under `one_block_schema` instead, and a batch the grouping joiner holds
  // is listed only if it goes on alone (parquet_scan::Joiner::alone).
  arrow::SchemaRef listed_schema;
  size_t listed_column = 0;
  // With `encoded` keys grouped on the lanes from joined batches, a batch
  // sent as rows that its lane holds to be joined comes under this schema
  // instead of `schema`: the same fields without "encoded_groups" (the
  // joined rows' groups get their key rows as they are grouped). One that
  // goes on by itself gets its key rows first (parquet_scan::Joiner::alone),
  // so the consumer never meets this schema.
  arrow::SchemaRef held_schema;
  // Where the grouping joiner holds batches, the keys that are a bare TEXT
  // column taken as dictionary entry numbers (`deferred_keys`, positions
  // among the keys, ascending) may stay entry numbers in a held batch: it
  // then comes under `deferred_schema` (`held_schema` where set, `schema`
  // otherwise, with those keys' fields Dictionary(uint16, utf8)), the
  // joined rows are coded by entry and only their groups' first rows get
  // text. One that goes on by itself gets its text first
  // (parquet_scan::Joiner::alone), so the consumer never meets this schema.
  std::vector<size_t> deferred_keys;
  arrow::SchemaRef deferred_schema;
  // By hashed partitions, the keys that are a bare TEXT column taken as
  // dictionary entry numbers (positions among the keys, ascending) stay
  // entry numbers in a listed batch, which then comes under
  // `listed_entries_schema` (`listed_schema` with those keys' fields
  // Dictionary(uint16, utf8)): each partition numbers its rows' texts by
  // entry and reads an entry's text for a new group only
  // (Aggregation::number_texts), where the lane made every row's text.
  std::vector<size_t> listed_entry_keys;
  arrow::SchemaRef listed_entries_schema;
  aggregation::LaneRoutes routes;

  // The evaluated batch of one projected batch, its columns charged to the
  // budget (an argument shared by several aggregates is charged once).
  Result<aggregation::EvaluatedBatch> unpack(const arrow::RecordBatch& batch,
                                             const memory::Budget& budget) const;
};

// Feeds one projected or grouped batch to the executor's aggregation,
// counting it in the executor's metrics.
Status feed(const Projection& projection, Executor& executor, arrow::BatchRef batch,
            const memory::Budget& budget);

// True when `batch` was shaped by `projection` (either form).
inline bool shaped_by(const Projection& projection, const arrow::RecordBatch& batch) {
  return batch.schema == projection.schema ||
         (projection.one_block_schema && batch.schema == projection.one_block_schema) ||
         (projection.listed_schema && batch.schema == projection.listed_schema) ||
         (projection.listed_entries_schema && batch.schema == projection.listed_entries_schema) ||
         (projection.grouped && batch.schema == projection.grouped->schema);
}

// How the lanes group batches: the least shrink of a grouped batch
// (batch_groups::Layout), and whether a grouping without keys is grouped,
// one group per batch (batch_groups::applies).
// With `one_blocks`, a batch sent as rows whose one numeric key lies in one
// partition block says so (Projection::one_block_schema).
// With `routes` (a key column and partitions), a batch sent as rows lists
// its rows by hashed partition (Projection::listed_column).
struct LaneGrouping {
  uint64_t least_shrink = 1;
  bool without_keys = false;
  bool one_blocks = false;
  std::optional<aggregation::LaneRoutes> routes{};
  // Whether SUM and AVG of INTEGER values are grouped too
  // (batch_groups::applies).
  bool integer_sums = false;
};

// The plan's WHERE applied by the transform itself, in place of an inner
// exact filter (see transform()).
struct Filter {
  // Columns numbered as the prepared schema's, or, with `batch_columns`, as
  // the delivered batch's (a relational Scan's own columns, which may
  // include columns the plan does not read).
  expr::Expr predicate;
  std::shared_ptr<parquet_scan::ExactFilterCounters> counters;
  bool batch_columns = false;
};

// The scan delivers the plan's needed columns in plan order, or, with
// `positions`, wider batches (a relational Scan's output) in which the k-th
// needed column is at positions[k]. With `filter` (and no inner transform),
// a batch whose rows mostly pass is evaluated whole and grouped under the
// filter's mask, so the kept rows are never copied; if that evaluation fails
// (a dropped row may be the cause) or the batch cannot be grouped, the rows
// are filtered first and evaluated again, as an exact filter would have.
// `grouping` says how the lanes group (LaneGrouping); batches of too many
// keys to shrink alone may wait on the thread that read them and go on
// grouped with the next ones (batch_groups::group_joined). `constants`, when
// given, holds per plan column (in the plan's column order) a literal that
// column takes on every row instead of a batch column (the side tag a
// set operation's branch adds); its position is then not read.
Result<std::pair<parquet_scan::Transform, std::shared_ptr<const Projection>>> transform(
    const Prepared& prepared, std::shared_ptr<const expr_program::ExpressionProgram> program,
    std::optional<parquet_scan::Transform> inner, const Options& options,
    const memory::Budget& budget, std::shared_ptr<Statistics> statistics,
    std::optional<std::vector<uint64_t>> positions = std::nullopt,
    std::optional<Filter> filter = std::nullopt,
    std::shared_ptr<const distinct_workers::Router> router = nullptr, const LaneGrouping& grouping = {},
    std::vector<std::optional<expr::Expr>> constants = {});

namespace testing {
#ifdef QX_TEST_HOOKS
// Batches whose waiting INTEGER columns were filtered before they were
// widened, so far, process-wide.
uint64_t filtered_first_batches();
// Batches too small to be listed joined on the thread that read them,
// process-wide.
uint64_t lane_joined_batches();
// Batches that came with an INTEGER column widened by the scan's readers
// (parquet_scan::WideningTransform), process-wide.
uint64_t widened_batches();
// Joined batches grouped on the thread that read them, process-wide.
uint64_t joined_groupings();
#endif
}  // namespace testing

}  // namespace quorlix::execute::scan_projection
