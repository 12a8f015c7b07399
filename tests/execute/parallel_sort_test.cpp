// The parallel ORDER BY (per-thread sorted runs, a partitioned stable merge
// and a gather in row ranges straight from the collected batches) against
// the serial road it replaces: concatenate, sort_indices, take. Seeded random
// batches of every output type, with NULLs, NaN and -0.0, few distinct values
// (so ties and their order matter), sliced and empty batches, at several
// thread counts and limits; the two must give the same rows in the same order.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>

#include "arrow/compute/concat.h"
#include "arrow/compute/take.h"
#include "arrow/kernel_fixtures.h"
#include "execute/parallel_sort.h"
#include "external_sort.h"

namespace quorlix::execute::parallel_sort {
namespace {

using namespace quorlix::arrow;
using quorlix::arrow::testing::random_array;

Result<BatchRef> serial(const SchemaRef& schema, const std::vector<BatchRef>& batches,
                        const std::vector<Key>& keys) {
  QX_ASSIGN_OR_RETURN(BatchRef all, compute::concat_batches(schema, batches));
  std::vector<external_sort::SortColumn> sort;
  for (const Key& k : keys) sort.push_back({all->column(k.column), k.options});
  QX_ASSIGN_OR_RETURN(ArrayRef indices, external_sort::sort_indices(sort, uint64_t(all->num_rows)));
  return compute::take_batch(*all, *indices);
}

TEST(ParallelSort, MatchesTheSerialSortAtEveryThreadCount) {
  std::mt19937_64 rng(8675309);
  const std::vector<TypeRef> types = {int64(), decimal128(15, 2), utf8(), float64(), boolean(),
                                      date32(), null(), int32(), binary()};
  memory::Budget budget(uint64_t(1) << 32);
  for (int round = 0; round < 10; ++round) {
    std::vector<FieldRef> fields;
    for (size_t c = 0; c < types.size(); ++c) fields.push_back(field("c" + std::to_string(c), types[c]));
    const SchemaRef schema = arrow::schema(fields);
    std::vector<BatchRef> batches;
    const int n_batches = 1 + int(rng() % 8);
    for (int b = 0; b < n_batches; ++b) {
      // Mostly a few thousand rows, sometimes none; offsets from `pad`.
      const int64_t rows = rng() % 7 == 0 ? 0 : int64_t(rng() % 4000);
      std::vector<ArrayRef> columns;
      for (const TypeRef& t : types) {
        columns.push_back(random_array(t, rows, rng, int(rng() % 30), int(rng() % 5)));
      }
      batches.push_back(*RecordBatch::make(schema, std::move(columns), rows));
    }
    std::vector<Key> keys;
    std::string desc;
    for (int k = 1 + int(rng() % 3); k > 0; --k) {
      const Key key{size_t(rng() % types.size()), {bool(rng() & 1), bool(rng() & 2)}};
      keys.push_back(key);
      desc += types[key.column]->to_string() + (key.options.descending ? " desc" : " asc") +
              (key.options.nulls_first ? " nf; " : " nl; ");
    }
    auto expected = serial(schema, batches, keys);
    ASSERT_TRUE(expected) << expected.error();
    const int64_t total = (*expected)->num_rows;
    for (uint64_t workers : {1, 2, 3, 4, 8}) {
      for (std::optional<uint64_t> limit :
           {std::optional<uint64_t>(), std::optional<uint64_t>(1), std::optional<uint64_t>(777),
            std::optional<uint64_t>(uint64_t(total))}) {
        SCOPED_TRACE("round " + std::to_string(round) + " rows " + std::to_string(total) + " workers " +
                     std::to_string(workers) + " limit " +
                     (limit ? std::to_string(*limit) : std::string("none")) + ": " + desc);
        auto got = sort_batches(schema, batches, keys, workers, budget, limit);
        ASSERT_TRUE(got) << got.error();
        const int64_t want = std::min<int64_t>(total, int64_t(limit.value_or(uint64_t(total))));
        ASSERT_EQ((*got)->num_rows, want);
        for (size_t c = 0; c < types.size(); ++c) {
          const ArrayRef& column = (*got)->column(c);
          ASSERT_TRUE(validate(*column)) << "column " << c;
          ASSERT_TRUE(array_equals(*column, *slice((*expected)->column(c), 0, want))) << "column " << c;
        }
      }
    }
  }
  EXPECT_EQ(budget.active_workers(), 0u);
}

TEST(ParallelSort, TasksRunOnceAndTheFirstFailureWins) {
  memory::Budget budget(uint64_t(1) << 20);
  std::vector<std::atomic<int>> seen(50);
  auto status = run_tasks(50, 8, budget, [&](size_t t) -> Status {
    seen[t].fetch_add(1);
    if (t == 7 || t == 31) return Err("task " + std::to_string(t));
    if (t == 12) throw std::runtime_error("boom");
    return Ok();
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "task 7");
  for (auto& s : seen) EXPECT_EQ(s.load(), 1);
  EXPECT_EQ(budget.active_workers(), 0u);
  auto panicked = run_tasks(3, 4, budget, [&](size_t t) -> Status {
    if (t == 1) throw std::runtime_error("boom");
    return Ok();
  });
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error(), "sort worker panicked");
}

TEST(ParallelSort, NoBatchesGiveAnEmptyBatchOfTheSchema) {
  memory::Budget budget(uint64_t(1) << 30);
  const SchemaRef schema = arrow::schema({field("x", int64()), field("t", utf8())});
  auto empty = sort_batches(schema, {}, {{0, {}}}, 4, budget);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)->num_rows, 0);
  EXPECT_EQ((*empty)->num_columns(), 2u);
}

}  // namespace
}  // namespace quorlix::execute::parallel_sort
