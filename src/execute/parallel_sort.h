// In-memory ORDER BY of collected batches, spread over worker threads.
//
// sort_batches(schema, batches, keys, workers, budget) returns one batch of
// every collected row (or the first `limit`), ordered exactly as the stable
// sort of the batches laid end to end: the same rows, in the same order, as
// concatenating them, computing sort_indices and taking every column. The
// rows are cut into one contiguous run per thread (the calling thread and up
// to workers - 1 helpers the budget grants, asked for once for every step of
// the sort: rel::split_work::Helpers); then
//   - when every key packs into one 64-bit word over all rows (fixed-width
//     keys, and text keys with few values as their ranks; see
//     arrow::compute::key_fields): each run packs its rows' words and counts
//     them by the word's leading bits, the rows are dealt stably into those
//     buckets (about a thousand rows each), and every bucket is sorted by
//     itself, in cache, by (word, input position); an output column that is
//     itself a packed key is then read back from the sorted words instead of
//     gathered (arrow::compute::KeyUnpacker);
//   - otherwise each run's key columns are concatenated and sorted
//     (lexsort_to_indices), and the runs' orders are cut into equal parts by
//     sampled splitters, each part merged by itself (ties keep run order, so
//     the merge is stable);
// and every other output column is filled in row ranges straight from the
// collected batches, so every value is copied once and no concatenation of
// the input is built. With one worker (or few rows) the same steps run on
// the calling thread.
// Errors are the serial road's: a key type the sort refuses fails with the
// sort kernel's message, Utf8 output past 32-bit offsets with take's.
// Memory: the output batch plus, on the packed road, 8 + 16 + 8 bytes per
// row (words, bucket entries, order), on the other road the key copies and
// 8 + 8 bytes of order per row; callers reserve the output as before (the
// serial road also built a concatenation the size of the input, which this
// one does not).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "arrow/array.h"
#include "arrow/compute/sort.h"
#include "common/result.h"
#include "memory.h"

namespace quorlix::execute::parallel_sort {

// Runs shorter than this are not worth a thread of their own.
inline constexpr uint64_t kMinRunRows = 4096;
// Sorts of fewer rows than this stay on the calling thread whatever the
// worker count: each step of the threaded road hands its tasks to helpers
// and waits for every one of them, and on a busy machine those hand-offs
// cost far more than sorting a few tens of thousands of rows (a sort of
// 18,199 rows took about 40 ms at 8 workers against 2 ms on one thread).
inline constexpr uint64_t kMinParallelRows = uint64_t(1) << 16;

struct Key {
  size_t column = 0;
  arrow::compute::SortOptions options;
};

// `narrow` (when given, one flag per column): the flagged columns are
// wide integers (Decimal128) in the batches and come out as Int64, exactly
// as execute::materialize narrows them after the sort: NULL slots 0, and
// "BIGINT overflow" when a value does not fit 64 bits. `schema` is the
// output's (Int64 for those columns).
Result<arrow::BatchRef> sort_batches(const arrow::SchemaRef& schema,
                                     const std::vector<arrow::BatchRef>& batches,
                                     const std::vector<Key>& keys, uint64_t workers,
                                     const memory::Budget& budget,
                                     std::optional<uint64_t> limit = std::nullopt,
                                     const std::vector<bool>& narrow = {});

// Runs task(0) .. task(count - 1), each once, on the calling thread and up
// to workers - 1 helper threads named `family` + index that the budget
// grants; returns when all have ended. The first failure by task index is
// the result (a thrown exception counts as "<family> worker panicked"); the
// remaining tasks still run, so every task may assume the others ran.
Status run_tasks(size_t count, uint64_t workers, const memory::Budget& budget,
                 const std::function<Status(size_t)>& task);

namespace testing {
// Replaces kMinParallelRows (0: any sort of two runs or more is threaded),
// so tests can hold the threaded road against the serial one on few rows.
// Process-wide; compiled only into builds with the tests (always
// kMinParallelRows in the others).
#ifdef QX_TEST_HOOKS
void set_min_parallel_rows(uint64_t rows);
uint64_t min_parallel_rows();
#else
constexpr uint64_t min_parallel_rows() { return kMinParallelRows; }
#endif
}  // namespace testing

}  // namespace quorlix::execute::parallel_sort
