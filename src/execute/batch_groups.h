// Batch-level pre-aggregation on the scan lanes.
//
// On a parallel scan the aggregation's group lookup and state folding run on
// the one consuming thread, which then reads every row the lanes produced.
// When every aggregate is a plain SUM/AVG over DECIMAL, a COUNT, or a MIN or
// MAX without DISTINCT, a lane can instead group its own batch: one row per
// distinct key of the batch, in order of first appearance, carrying the key
// values of that first row, the number of rows, and per independent state
// the sum (SUM/AVG), the batch's extreme value (MIN/MAX) and the count of its
// non-NULL inputs. Folding such a batch gives exactly the states that folding
// the rows one by one gives: DECIMAL sums have no per-row bound check (only
// the final value is checked), partial sums are exact (every input fits 64
// bits, else the batch is sent as rows), an extreme only changes on a value
// strictly beyond it (and equal values are the same value, REAL -0.0 being
// +0.0 as a key), and the first appearance order of groups is kept because
// batches arrive in scan order. An INTEGER sum must stay within 38 digits
// after every row, not only at the end: beside its partial sum go the
// highest and lowest running values its rows reach from 0 in row order, so
// the consumer can tell whether any row would have taken the group's sum
// past the limit (and fails as the row would) before adding the partial.
//
// A batch with more distinct keys than kMaxGroups gains little and is sent as
// rows; the consumer accepts both forms, told apart by their schema. One
// key column whose runs of equal keys rise or fall strictly along the batch
// (a file ordered by its key) is grouped by run instead, with any number of
// groups up to half the rows: each run is then a distinct key.
//
// A consumer that folds by partitions on helper threads (partition_fold.h)
// is no longer the one thread every row passes through: its helpers fold
// rows about as fast as the lanes group them, and the lanes, which also
// decode, become the slower side. Its layout asks for a larger shrink
// (`least_shrink`, kFoldedShrink): a batch with fewer rows per group goes as
// rows, and counts as declined. (A file ordered by its key, 4 rows per key,
// grouped into 1.5 million groups over 4 lanes and 4 helpers: 134 -> 87 ms.)
//
// A grouping without keys (one SUM, AVG or COUNT over all rows) takes each
// batch whole as its one group: the consumer then folds one row per batch
// instead of every row on its one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "arrow/array.h"
#include "bind/plan.h"
#include "common/result.h"
#include "expr_program.h"
#include "keys.h"
#include "memory.h"
#include "types.h"

namespace quorlix::execute::batch_groups {

// Consecutive declined batches before grouping is tried only now and then.
inline constexpr uint32_t kDeclinesBeforeSkipping = 4;
inline constexpr uint32_t kRetryEvery = 16;
// Above this many distinct keys in one batch the batch is sent as rows (a
// quarter of a default batch: a batch of many-group input, such as rows
// sorted by a key of a few rows each, still shrinks fourfold).
inline constexpr size_t kMaxGroups = 2048;
// The least rows per group a batch must fold into on the lanes when the
// consumer folds by partitions (see the file comment).
inline constexpr uint64_t kFoldedShrink = 8;
// Batches of too many keys to group alone may be grouped together, on the
// lane that read them (group_joined): kJoinedBatches batches' rows at most,
// into at most kJoinedGroups groups, each holding kJoinedShrink rows or more
// on average. A key of 10,000 values over 8,192-row batches makes about
// 5,500 groups a batch, too many for one, but 10,000 from 131,072 rows; a
// day and a shipping mode make 17,682 from 131,072 rows (the shrink, not
// the group count, is what bounds the joined rows' groups).
inline constexpr uint64_t kJoinedBatches = 16;
inline constexpr size_t kJoinedGroups = 32768;
inline constexpr uint64_t kJoinedShrink = 4;

// Whether the plan's aggregates allow pre-aggregation (see the file comment);
// a grouping without keys only `without_keys`, SUM and AVG of INTEGER
// values only `integer_sums` (the consumer must then check their running
// bounds: the relational stream's folds do; the single-table road's state
// helpers, which fold such plans row by row, and the joining of small
// batches, which relies on no fold failing on a row of its own, do not
// ask for them).
bool applies(const bind::Plan& plan, const std::vector<size_t>& sharing, bool without_keys = false,
             bool integer_sums = false);

// The grouped batch's columns: the key columns (as in the row form), then
// "group_rows" (Int64), then per independent state "sum_<a>" (Decimal128 at
// the argument's scale, SUM/AVG only), "extreme_<a>" (the argument's
// evaluated type, MIN/MAX only; meaningless where the count is 0) and
// "count_<a>" (Int64, non-NULL inputs; absent for COUNT(*), which uses
// "group_rows"), for an INTEGER SUM/AVG "high_<a>" and "low_<a>" (Int64:
// the highest and lowest running sum of the group's rows from 0, 0
// included), then "encoded_groups" when the row form has it.
struct Layout {
  arrow::SchemaRef schema;
  size_t keys = 0;
  size_t rows_column = 0;
  std::vector<std::optional<size_t>> sum_column;      // per aggregate
  std::vector<std::optional<size_t>> extreme_column;  // per aggregate
  std::vector<std::optional<size_t>> count_column;    // per aggregate
  std::vector<std::optional<size_t>> high_column;     // per aggregate (INTEGER sums)
  std::vector<std::optional<size_t>> low_column;      // per aggregate (INTEGER sums)
  std::vector<bool> maximum;                          // per aggregate: MAX, not MIN
  std::vector<types::Type> argument;                  // per aggregate (Null without one)
  bool encoded = false;
  // A batch is grouped only when its rows are at least this many times its
  // groups (1: any shrink the roads above allow).
  uint64_t least_shrink = 1;
  // Batches in a row that had too many keys to group, shared by every lane
  // of the scan: past a few, only one batch in kRetryEvery is tried, so
  // input with many keys per batch does not pay for grouping it never gets.
  std::shared_ptr<std::atomic<uint32_t>> declines = std::make_shared<std::atomic<uint32_t>>(0);
  // The same for joined batches (group_joined).
  std::shared_ptr<std::atomic<uint32_t>> joined_declines = std::make_shared<std::atomic<uint32_t>>(0);

  // Whether a batch sent as rows should wait to be joined with the next
  // ones and grouped with them (group_joined): past a few joined batches
  // that would not shrink, only one run of kJoinedBatches batches in
  // kRetryEvery is tried.
  bool joins() const;

  static Layout make(const bind::Plan& plan, const std::vector<size_t>& sharing,
                     std::vector<arrow::FieldRef> key_fields, bool encoded);
};

// Groups one evaluated batch; nothing when the batch should go as rows (too
// many keys, or an input beyond 64 bits). With `mask` (Boolean, one entry per
// row) only the rows where it is true are counted; the others must still have
// been evaluated without error.
Result<std::optional<arrow::BatchRef>> group(const Layout& layout,
                                             const expr_program::Evaluated& evaluated,
                                             const keys::Keys& keys, uint64_t rows,
                                             const memory::Budget& budget,
                                             const arrow::ArrayData* mask = nullptr);

// The same grouping without key rows: every key column is coded on its own
// (0, 1, 2, ... in order of first appearance, NULL one code, values equal
// exactly when their key rows would be), and the codes of several columns
// are combined into one number per row. Gives exactly the batch group()
// gives for the same input, without encoding a key row per row. A TEXT key
// column may also come deferred, as Dictionary(uint16, utf8) entry numbers
// (parquet_scan::deferred_as_text gives its text): it is coded once per
// entry, and only the groups' first rows get their text; if the batch goes
// as rows, the caller builds that column's text itself.
Result<std::optional<arrow::BatchRef>> group_columns(const Layout& layout,
                                                     const expr_program::Evaluated& evaluated,
                                                     uint64_t rows, const memory::Budget& budget,
                                                     const arrow::ArrayData* mask = nullptr);

// group_columns() over the rows of several consecutive batches joined into
// one (no mask): up to kJoinedGroups groups, at least kJoinedShrink (or the
// layout's least shrink) rows each; nothing otherwise, counted in the
// layout's joined declines. Folding the result gives the states folding
// each batch's rows in turn gives, and its groups come in order of first
// appearance over the joined rows, so batches joined in scan order keep
// the order of groups.
Result<std::optional<arrow::BatchRef>> group_joined(const Layout& layout,
                                                    const expr_program::Evaluated& evaluated,
                                                    uint64_t rows, const memory::Budget& budget);

// The batch-local group code of every row, 0, 1, 2, ... in order of first
// appearance, from per-column codes (rows get equal codes exactly when their
// key rows are equal); nothing when a column gives up or the batch holds
// more than kMaxGroups keys. The codes array is charged to `budget` by the
// caller.
std::optional<arrow::ArrayRef> local_codes(const std::vector<expr::Value>& key_columns,
                                           uint64_t rows);

#ifdef QX_TEST_HOOKS
namespace testing {
// Batches grouped in one pass by one or two flag columns (TEXT or BLOB
// values of at most one byte) so far, process-wide.
uint64_t flag_pair_batches();
}  // namespace testing
#endif

}  // namespace quorlix::execute::batch_groups
