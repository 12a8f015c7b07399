// ORDER BY ... LIMIT with spill settings. The rows the LIMIT reads are kept
// in memory first, as without spill settings; the external sort of the
// whole input runs only when those rows do not fit in the budget. Every
// case runs three roads: in memory (no spill settings), spilled with the
// bounded sort first, and spilled through the external sort alone (the
// road before, reachable through the test hook). All three must give the
// same batch, and its ids must be those of a stable sort computed here from
// the rows the test wrote (ties keep file order, NULLs where asked).
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "execute.h"
#include "rel/operators.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/same_batch.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;
using test_support::mix;

constexpr int64_t kRows = 60000;
constexpr int64_t kWideRows = 3000;
constexpr size_t kWideBytes = 4000;

// t(id, k, s, d): k has 50 values and NULLs (long runs of ties), s short
// text with NULLs, d DECIMAL(15,2) with NULLs. w(id, k, s): s is about
// 4 KB per row, k rises with id, so a descending order keeps replacing the
// best rows until the end.
struct Rows {
  std::vector<std::optional<int64_t>> k;
  std::vector<std::optional<std::string>> s;
};

Rows write_t(const fs::path& path) {
  Rows rows;
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("k", arrow::int64()),
                               arrow::field("s", arrow::utf8()), arrow::field("d", arrow::decimal128(15, 2))});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), k(arrow::int64());
  arrow::BinaryBuilder s(arrow::utf8());
  arrow::Decimal128Builder d(15, 2);
  for (int64_t i = 0; i < kRows; ++i) {
    const uint64_t h = mix(uint64_t(i));
    id.append(i);
    if (h % 97 == 0) {
      k.append_null();
      rows.k.emplace_back();
    } else {
      k.append(int64_t(h % 50));
      rows.k.emplace_back(int64_t(h % 50));
    }
    if (h % 41 == 0) {
      s.append_null();
      rows.s.emplace_back();
    } else {
      const std::string v = "v" + std::to_string((h >> 12) % 300);
      s.append(v);
      rows.s.emplace_back(v);
    }
    if (h % 89 == 0) d.append_null(); else d.append(int64_t((h >> 20) % 100000) - 50000);
  }
  auto batch = *arrow::RecordBatch::make(schema, {id.finish(), k.finish(), *s.finish(), d.finish_unchecked()});
  EXPECT_TRUE(test_support::write_parquet(path, *batch, 5000));
  return rows;
}

void write_w(const fs::path& path) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("k", arrow::int64()),
                               arrow::field("s", arrow::utf8())});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), k(arrow::int64());
  arrow::BinaryBuilder s(arrow::utf8());
  for (int64_t i = 0; i < kWideRows; ++i) {
    id.append(i);
    k.append(i / 3);
    s.append(std::string(kWideBytes, char('a' + mix(uint64_t(i)) % 26)));
  }
  auto batch = *arrow::RecordBatch::make(schema, {id.finish(), k.finish(), *s.finish()});
  EXPECT_TRUE(test_support::write_parquet(path, *batch, 100));
}

class SpillSortedLimit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("qx-spill-sorted-limit-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    rows_ = new Rows(write_t(*dir_ / "t.parquet"));
    write_w(*dir_ / "w.parquet");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete rows_;
  }
  void SetUp() override {
    spill_dir_ = *dir_ / ("spill-" + std::to_string(counter_++));
    fs::create_directories(spill_dir_);
    tables_ = {{"t", (*dir_ / "t.parquet").string()}, {"w", (*dir_ / "w.parquet").string()}};
  }
  void TearDown() override {
    rel::testing::set_bounded_sort_when_spilling(true);
    fs::remove_all(spill_dir_);
  }

  execute::Options options(uint64_t budget, bool spill, uint64_t workers) const {
    execute::Options o;
    o.memory_bytes = budget;
    o.batch_rows = 1024;
    o.workers = workers;
    if (spill) {
      auto settings = std::make_shared<execute::SpillSettings>();
      settings->directory = spill_dir_.string();
      settings->disk_quota_bytes = UINT64_MAX;
      settings->max_sort_run_bytes = std::max<uint64_t>(budget / 16, 1);
      settings->merge_fan_in = 4;
      o.spill = std::move(settings);
    }
    return o;
  }

  enum class Road { kInMemory, kBoundedFirst, kExternalOnly };

  // Prepared with spill settings (the relational road) and run on `road`.
  Result<execute::Execution> run(const std::string& sql, Road road, uint64_t budget, uint64_t workers) {
    rel::testing::set_bounded_sort_when_spilling(road != Road::kExternalOnly);
    QX_ASSIGN_OR_RETURN(execute::Prepared prepared, execute::prepare(sql, tables_, options(budget, true, workers)));
    if (!prepared.node) return Err("expected the relational road");
    auto result = execute::execute(prepared, options(budget, road != Road::kInMemory, workers));
    rel::testing::set_bounded_sort_when_spilling(true);
    EXPECT_TRUE(fs::is_empty(spill_dir_)) << sql;
    return result;
  }

  static ::testing::AssertionResult same(const arrow::RecordBatch& a, const arrow::RecordBatch& b) {
    return test_support::same_batch(a, b);
  }

  static std::vector<int64_t> ids(const arrow::RecordBatch& batch) {
    const auto& column = *batch.column(0);
    EXPECT_EQ(column.type->id, arrow::TypeId::Int64);
    return std::vector<int64_t>(column.values<int64_t>(), column.values<int64_t>() + batch.num_rows);
  }

  static fs::path* dir_;
  static Rows* rows_;
  static inline int counter_ = 0;
  fs::path spill_dir_;
  execute::TableMap tables_;
};

fs::path* SpillSortedLimit::dir_ = nullptr;
Rows* SpillSortedLimit::rows_ = nullptr;

// One ORDER BY key of the reference: a column of t and its direction.
struct Key {
  enum Column { kK, kS, kId } column;
  bool descending = false;
  bool nulls_first = false;
};

template <class T>
int compare_values(const std::optional<T>& a, const std::optional<T>& b, const Key& key) {
  if (!a || !b) {
    if (!a && !b) return 0;
    return (!a) == key.nulls_first ? -1 : 1;
  }
  if (*a == *b) return 0;
  return (*a < *b) != key.descending ? -1 : 1;
}

// The first `limit` ids of t's rows that pass `keep`, stably sorted by `keys`.
std::vector<int64_t> reference(const Rows& rows, const std::vector<Key>& keys,
                               const std::function<bool(int64_t)>& keep, int64_t limit) {
  std::vector<int64_t> ids;
  for (int64_t i = 0; i < kRows; ++i) {
    if (keep(i)) ids.push_back(i);
  }
  std::stable_sort(ids.begin(), ids.end(), [&](int64_t a, int64_t b) {
    for (const Key& key : keys) {
      int c = 0;
      if (key.column == Key::kK) c = compare_values(rows.k[a], rows.k[b], key);
      if (key.column == Key::kS) c = compare_values(rows.s[a], rows.s[b], key);
      if (key.column == Key::kId) c = compare_values<int64_t>(a, b, key);
      if (c != 0) return c < 0;
    }
    return false;
  });
  ids.resize(size_t(std::min<int64_t>(limit, int64_t(ids.size()))));
  return ids;
}

TEST_F(SpillSortedLimit, EveryRoadGivesTheStableSortsFirstRows) {
  const auto all = [](int64_t) { return true; };
  struct Case {
    std::string sql;
    std::vector<Key> keys;
    std::function<bool(int64_t)> keep;
    int64_t limit;
  };
  const std::vector<Case> cases = {
      // Ties only: equal keys keep file order.
      {"SELECT id, k FROM t ORDER BY k LIMIT 3000", {{Key::kK}}, all, 3000},
      {"SELECT id, k, s FROM t ORDER BY k DESC LIMIT 2500", {{Key::kK, true}}, all, 2500},
      // The NULLs of k (about 600) and then the first ties of 0.
      {"SELECT id, k FROM t ORDER BY k NULLS FIRST LIMIT 700", {{Key::kK, false, true}}, all, 700},
      {"SELECT id, k FROM t ORDER BY k DESC NULLS FIRST LIMIT 650", {{Key::kK, true, true}}, all, 650},
      {"SELECT id, s, k FROM t ORDER BY s DESC NULLS FIRST, k LIMIT 1000",
       {{Key::kS, true, true}, {Key::kK}}, all, 1000},
      {"SELECT id, s, k FROM t ORDER BY s, k DESC NULLS FIRST LIMIT 5000",
       {{Key::kS}, {Key::kK, true, true}}, all, 5000},
      {"SELECT id, k, s FROM t ORDER BY k DESC, id DESC LIMIT 1", {{Key::kK, true}, {Key::kId, true}}, all, 1},
      // Computed outputs and a filter: x = k * 2 orders as k does.
      {"SELECT id, k * 2 AS x, s FROM t WHERE id % 3 = 0 ORDER BY x DESC, s LIMIT 300",
       {{Key::kK, true}, {Key::kS}}, [](int64_t i) { return i % 3 == 0; }, 300},
      // LIMIT 0, and LIMIT past the rows the filter passes.
      {"SELECT id, k FROM t ORDER BY k LIMIT 0", {{Key::kK}}, all, 0},
      {"SELECT id, s FROM t WHERE k = 3 ORDER BY s DESC LIMIT 100000", {{Key::kS, true}},
       [](int64_t i) { return rows_->k[i] == 3; }, 100000},
  };
  for (uint64_t workers : {1u, 4u}) {
    for (const auto& c : cases) {
      const std::string where = c.sql + " (workers " + std::to_string(workers) + ")";
      auto in_memory = run(c.sql, Road::kInMemory, uint64_t(256) << 20, workers);
      auto bounded = run(c.sql, Road::kBoundedFirst, uint64_t(64) << 20, workers);
      auto external = run(c.sql, Road::kExternalOnly, uint64_t(64) << 20, workers);
      ASSERT_TRUE(in_memory) << where << ": " << in_memory.error();
      ASSERT_TRUE(bounded) << where << ": " << bounded.error();
      ASSERT_TRUE(external) << where << ": " << external.error();
      EXPECT_EQ(ids(*in_memory->batch), reference(*rows_, c.keys, c.keep, c.limit)) << where;
      EXPECT_TRUE(same(*bounded->batch, *in_memory->batch)) << where;
      EXPECT_TRUE(same(*external->batch, *in_memory->batch)) << where;
      // The bounded sort wrote nothing to disk; the road before sorted every
      // row out of core (LIMIT 0 takes that road still).
      if (c.limit > 0) {
        EXPECT_EQ(bounded->metrics.spill_files_created, 0u) << where;
        EXPECT_EQ(bounded->metrics.spill_bytes_written, 0u) << where;
        EXPECT_EQ(bounded->metrics.external_sort_runs, 0u) << where;
        EXPECT_EQ(bounded->metrics.bounded_sort_fallbacks, 0u) << where;
      }
      EXPECT_GT(external->metrics.spill_files_created, 0u) << where;
      EXPECT_GT(external->metrics.external_sort_rows, 0u) << where;
      EXPECT_GE(external->metrics.external_sort_rows, uint64_t(bounded->batch->num_rows)) << where;
    }
  }
}

// An evaluation failure is the same failure on every road.
TEST_F(SpillSortedLimit, EvaluationFailuresAreTheSameOnEveryRoad) {
  const std::string sql = "SELECT id, d / (k - 7) AS q FROM t ORDER BY id LIMIT 10";
  for (uint64_t workers : {1u, 4u}) {
    auto in_memory = run(sql, Road::kInMemory, uint64_t(256) << 20, workers);
    auto bounded = run(sql, Road::kBoundedFirst, uint64_t(64) << 20, workers);
    auto external = run(sql, Road::kExternalOnly, uint64_t(64) << 20, workers);
    ASSERT_FALSE(in_memory);
    EXPECT_EQ(in_memory.error(), "division by zero");
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error(), in_memory.error());
    ASSERT_FALSE(external);
    EXPECT_EQ(external.error(), in_memory.error());
  }
}

// Rows of about 4 KB: at 12 MiB the LIMIT's 1000 rows (4 MB) do not fit in
// memory beside the rows that replace them (the bounded sort needs about
// 24 MB here), so it gives up and the external sort (about 8 MB) answers,
// as it did alone.
TEST_F(SpillSortedLimit, RowsTooWideForTheBudgetStillSortOutOfCore) {
  const std::string sql = "SELECT id, k, s FROM w ORDER BY k DESC LIMIT 1000";
  for (uint64_t workers : {1u, 4u}) {
    const std::string where = "workers " + std::to_string(workers);
    auto in_memory = run(sql, Road::kInMemory, uint64_t(256) << 20, workers);
    ASSERT_TRUE(in_memory) << in_memory.error();
    ASSERT_EQ(in_memory->batch->num_rows, 1000);
    // k = id / 3 descending, ties in file order.
    const std::vector<int64_t> got = ids(*in_memory->batch);
    for (int64_t r = 0; r < 1000; ++r) {
      const int64_t k = (kWideRows - 1) / 3 - r / 3;
      ASSERT_EQ(got[size_t(r)], 3 * k + r % 3) << r;
    }
    const uint64_t budget = uint64_t(12) << 20;
    auto bounded = run(sql, Road::kBoundedFirst, budget, workers);
    auto external = run(sql, Road::kExternalOnly, budget, workers);
    ASSERT_TRUE(external) << where << ": " << external.error();
    ASSERT_TRUE(bounded) << where << ": " << bounded.error();
    EXPECT_TRUE(same(*bounded->batch, *in_memory->batch)) << where;
    EXPECT_TRUE(same(*external->batch, *in_memory->batch)) << where;
    EXPECT_EQ(bounded->metrics.bounded_sort_fallbacks, 1u) << where;
    EXPECT_GT(bounded->metrics.external_sort_runs, 0u) << where;
    EXPECT_EQ(bounded->metrics.external_sort_rows, uint64_t(kWideRows)) << where;
    EXPECT_LE(bounded->metrics.peak_memory_bytes, budget) << where;
  }
}

}  // namespace
}  // namespace quorlix
