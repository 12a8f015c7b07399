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

// Fixed-width keys of narrow ranges: together they fit one 64-bit word, so
// the merge compares packed keys alone. Each batch shifts its values, so the
// runs' own ranges differ from the whole input's; NULLs, both directions
// and both NULL placements; a wide column now and then pushes the keys
// past 64 bits and back onto the leading-key road.
TEST(ParallelSort, PackedMergeKeysMatchTheSerialSort) {
  std::mt19937_64 rng(20261214);
  memory::Budget budget(uint64_t(1) << 32);
  struct Case {
    TypeRef type;
    int64_t span;  // distinct values per batch; 0: full-width random values
  };
  const std::vector<std::vector<Case>> cases = {
      {{date32(), 40}, {int64(), 3000}, {int64(), 7}},
      {{decimal128(15, 2), 5000}, {int64(), 100000}, {int32(), 8}},
      {{boolean(), 2}, {float64(), 0}, {int64(), 50}},
      {{int64(), 3}, {date32(), 2}},
      {{int64(), 0}, {int32(), 10}},
      {{decimal128(38, 0), 0}, {int64(), 20}},
      {{int32(), 1}, {int64(), 1}},
  };
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const auto& cols = cases[ci];
    std::vector<FieldRef> fields;
    for (size_t c = 0; c < cols.size(); ++c) fields.push_back(field("k" + std::to_string(c), cols[c].type));
    // The input position of every row: ties must keep it in order.
    fields.push_back(field("row", int64()));
    const SchemaRef schema = arrow::schema(fields);
    int64_t position = 0;
    for (int round = 0; round < 4; ++round) {
      std::vector<BatchRef> batches;
      const int n_batches = 2 + int(rng() % 6);
      for (int b = 0; b < n_batches; ++b) {
        const int64_t rows = int64_t(1000 + rng() % 6000);
        const int null_percent = round == 0 ? 0 : int(rng() % 25);
        std::vector<ArrayRef> columns;
        for (const Case& c : cols) {
          if (c.span == 0) {
            columns.push_back(random_array(c.type, rows, rng, null_percent));
            continue;
          }
          // Values base + [0, span), the base moving with the batch.
          const int64_t base = int64_t(b) * (c.span / 2 + 1) - 1000;
          std::uniform_int_distribution<int64_t> value(0, c.span - 1);
          std::uniform_int_distribution<int> pct(0, 99);
          auto validity = Buffer::allocate(size_t(bytes_for_bits(rows)));
          int64_t nulls = 0;
          for (int64_t i = 0; i < rows; ++i) {
            if (pct(rng) >= null_percent) set_bit(validity->mutable_data(), i);
            else ++nulls;
          }
          const int bw = c.type->bit_width();
          auto values = Buffer::allocate(size_t(bw == 1 ? bytes_for_bits(rows) : rows * (bw / 8)));
          for (int64_t i = 0; i < rows; ++i) {
            const int64_t v = bw == 1 ? value(rng) : base + value(rng);
            uint8_t* slot = values->mutable_data() + size_t(i) * size_t(bw / 8);
            switch (bw) {
              case 1: if (v) set_bit(values->mutable_data(), i); break;
              case 32: { const int32_t x = int32_t(v); std::memcpy(slot, &x, 4); break; }
              case 64: { const int64_t x = v; std::memcpy(slot, &x, 8); break; }
              default: { const __int128 x = v; std::memcpy(slot, &x, 16); break; }
            }
          }
          columns.push_back(make_array(c.type, rows, {nulls ? BufferRef(validity) : nullptr, values}));
        }
        PrimitiveBuilder<int64_t> row(int64());
        for (int64_t i = 0; i < rows; ++i) row.append(position++);
        columns.push_back(row.finish());
        batches.push_back(*RecordBatch::make(schema, std::move(columns), rows));
      }
      std::vector<Key> keys;
      for (size_t c = 0; c < cols.size(); ++c) keys.push_back({c, {bool(rng() & 1), bool(rng() & 2)}});
      auto expected = serial(schema, batches, keys);
      ASSERT_TRUE(expected) << expected.error();
      for (uint64_t workers : {1, 2, 3, 4, 8}) {
        SCOPED_TRACE("case " + std::to_string(ci) + " round " + std::to_string(round) + " workers " +
                     std::to_string(workers));
        auto got = sort_batches(schema, batches, keys, workers, budget);
        ASSERT_TRUE(got) << got.error();
        ASSERT_EQ((*got)->num_rows, (*expected)->num_rows);
        for (size_t c = 0; c <= cols.size(); ++c) {
          ASSERT_TRUE(array_equals(*(*got)->column(c), *(*expected)->column(c))) << "column " << c;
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
