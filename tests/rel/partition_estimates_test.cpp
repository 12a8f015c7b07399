// Partition helpers under a grouping over a scan start only where the
// estimates say many rows fold into many groups (the rows past the scan's
// filters and its runtime key filters, the groups its keys' distinct
// counts allow); elsewhere the lanes and the calling thread fold, as below
// 4 workers. Held against the helpers started wherever the plan qualifies
// (execute::testing::set_estimated_partitions(false)) over one file of
// 600,000 rows: both roads give the one-thread road's rows in its order at
// 4 and 8 workers, the sums worked out here, each road takes the helpers
// where the case says, and a budget too small for either refuses both
// alike.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "execute.h"
#include "execute/stream.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

// Past the row limit (512Ki estimated rows) by a sixth; k spans 200,000
// values, past the group limit (64Ki).
constexpr int64_t kRows = 600000;
constexpr int64_t kKeys = 200000;

struct Row {
  int64_t k, s, v, day;
};

std::vector<Row> rows() {
  std::vector<Row> out;
  out.reserve(size_t(kRows));
  for (int64_t i = 0; i < kRows; ++i) {
    const uint64_t h = test_support::mix(uint64_t(i) * 7919 + 17);
    out.push_back({int64_t(h % uint64_t(kKeys)), int64_t((h >> 20) % 100), int64_t((h >> 28) % 1000) - 300,
                   int64_t((h >> 40) % 365)});
  }
  return out;
}

bool write_rows(const std::filesystem::path& path, const std::vector<Row>& rows) {
  auto schema = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("s", arrow::int64()),
                               arrow::field("v", arrow::int64()), arrow::field("day", arrow::int64())});
  arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), s(arrow::int64()), v(arrow::int64()), day(arrow::int64());
  for (const Row& r : rows) {
    k.append(r.k);
    s.append(r.s);
    v.append(r.v);
    day.append(r.day);
  }
  auto batch = *arrow::RecordBatch::make(schema, {k.finish(), s.finish(), v.finish(), day.finish()});
  return bool(test_support::write_parquet(path, *batch, 50000));
}

// A few hundred outer rows whose keys the correlated grouping is filtered by.
bool write_outer(const std::filesystem::path& path) {
  auto schema = arrow::schema({arrow::field("ok", arrow::int64()), arrow::field("limit_v", arrow::int64())});
  arrow::PrimitiveBuilder<int64_t> ok(arrow::int64()), limit(arrow::int64());
  for (int64_t i = 0; i < 300; ++i) {
    ok.append(i * 601 % kKeys);
    limit.append(int64_t(test_support::mix(uint64_t(i)) % 800) - 200);
  }
  auto batch = *arrow::RecordBatch::make(schema, {ok.finish(), limit.finish()});
  return bool(test_support::write_parquet(path, *batch, 1000));
}

class PartitionEstimates : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quorlix-partition-estimates-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    rows_ = rows();
    ASSERT_TRUE(write_rows(dir_ / "big.parquet", rows_));
    ASSERT_TRUE(write_outer(dir_ / "outer.parquet"));
    options_.memory_bytes = uint64_t(1) << 30;
    local_ = [this](std::string_view reader, std::string_view path) -> Result<std::string> {
      if (reader != "read_parquet" || (path != "big" && path != "outer")) return Err("no such file");
      return (dir_ / (std::string(path) + ".parquet")).string();
    };
  }
  void TearDown() override {
    execute::testing::set_estimated_partitions(true);
    std::filesystem::remove_all(dir_);
  }

  Result<execute::Execution> run(const std::string& sql, uint64_t workers, bool estimated) {
    options_.workers = workers;
    execute::testing::set_estimated_partitions(estimated);
    auto got = test_support::run_relational(sql, options_, local_);
    execute::testing::set_estimated_partitions(true);
    return got;
  }

  std::filesystem::path dir_;
  std::vector<Row> rows_;
  execute::Options options_;
  execute::LocalFiles local_;
};

TEST_F(PartitionEstimates, BothRoadsGiveTheOneThreadRowsAndTakeHelpersWhereEstimatesSay) {
  struct Case {
    std::string sql;
    bool helpers;  // partition helpers on the estimated road
  };
  const Case cases[] = {
      // 600,000 rows into 200,000 groups: the helpers pay.
      {"SELECT k, SUM(v), COUNT(*) FROM read_parquet('big') GROUP BY k", true},
      // Two keys, routed by a hash of k.
      {"SELECT s, k, SUM(v) FROM read_parquet('big') GROUP BY s, k", true},
      // 100 groups, however many rows.
      {"SELECT s, SUM(v), MIN(k), COUNT(*) FROM read_parquet('big') GROUP BY s", false},
      // A function of that key: no more groups than its values.
      {"SELECT -s, SUM(v), COUNT(*) FROM read_parquet('big') GROUP BY -s", false},
      // Arithmetic with a constant keeps k's values; a remainder by 50 has
      // at most 99 (the dividend's sign kept).
      {"SELECT k + 1, SUM(v) FROM read_parquet('big') GROUP BY k + 1", true},
      {"SELECT k % 50, SUM(v), COUNT(*) FROM read_parquet('big') GROUP BY k % 50", false},
      {"SELECT (k - 100000) % 50 AS r, COUNT(*) FROM read_parquet('big') GROUP BY (k - 100000) % 50 ORDER BY r",
       false},
      // A tenth of the rows past the filter (estimated from the day bounds).
      {"SELECT k, SUM(v) FROM read_parquet('big') WHERE day < 36 GROUP BY k", false},
      // Ordered and aggregated again above.
      {"SELECT COUNT(*), SUM(t) FROM (SELECT k, SUM(v) AS t FROM read_parquet('big') WHERE day < 36 GROUP BY k) g",
       false},
      // A correlated SUM per outer key: the grouping's scan is filtered by
      // the 300 outer keys (a runtime key filter from the join's pre-run).
      {"SELECT ok, limit_v FROM read_parquet('outer') o WHERE o.limit_v > (SELECT SUM(b.v) FROM "
       "read_parquet('big') b WHERE b.k = o.ok) ORDER BY ok",
       false},
  };
  for (const Case& c : cases) {
    auto reference = run(c.sql, 1, true);
    ASSERT_TRUE(reference) << c.sql << ": " << reference.error();
    const auto expected = test_support::column_texts(*reference);
    for (uint64_t workers : {4u, 8u}) {
      for (bool estimated : {false, true}) {
        auto got = run(c.sql, workers, estimated);
        ASSERT_TRUE(got) << c.sql << ": " << got.error();
        EXPECT_EQ(test_support::column_texts(*got), expected)
            << c.sql << " workers " << workers << " estimated " << estimated;
        const bool helpers = estimated ? c.helpers : true;
        if (helpers) {
          EXPECT_GT(got->metrics.partition_fold_batches, 0u) << c.sql << " workers " << workers;
        } else {
          EXPECT_EQ(got->metrics.partition_fold_batches, 0u)
              << c.sql << " workers " << workers << " estimated " << estimated;
        }
      }
    }
  }
}

// The sums per s and the correlated filter's rows, worked out here, on the
// road without helpers.
TEST_F(PartitionEstimates, FewGroupsAndKeyFilteredGroupsMatchATally) {
  std::map<int64_t, std::pair<int64_t, int64_t>> by_s;  // sum of v, rows
  std::map<int64_t, int64_t> by_k;
  for (const Row& r : rows_) {
    by_s[r.s].first += r.v;
    by_s[r.s].second += 1;
    by_k[r.k] += r.v;
  }
  std::string ss, sums, counts;
  for (const auto& [s, tally] : by_s) {
    const std::string sep = ss.empty() ? "" : ", ";
    ss += sep + std::to_string(s);
    sums += sep + std::to_string(tally.first);
    counts += sep + std::to_string(tally.second);
  }
  auto grouped = run("SELECT s, SUM(v), COUNT(*) FROM read_parquet('big') GROUP BY s ORDER BY s", 8, true);
  ASSERT_TRUE(grouped) << grouped.error();
  EXPECT_EQ(grouped->metrics.partition_fold_batches, 0u);
  EXPECT_EQ(test_support::column_texts(*grouped),
            (std::vector<std::string>{"[" + ss + "]", "[" + sums + "]", "[" + counts + "]"}));

  std::map<int64_t, int64_t> kept;  // ok -> limit_v, in key order
  for (int64_t i = 0; i < 300; ++i) {
    const int64_t ok = i * 601 % kKeys;
    const int64_t limit = int64_t(test_support::mix(uint64_t(i)) % 800) - 200;
    if (auto it = by_k.find(ok); it != by_k.end() && limit > it->second) kept[ok] = limit;
  }
  std::string oks, limits;
  for (const auto& [ok, limit] : kept) {
    const std::string sep = oks.empty() ? "" : ", ";
    oks += sep + std::to_string(ok);
    limits += sep + std::to_string(limit);
  }
  auto filtered = run(
      "SELECT ok, limit_v FROM read_parquet('outer') o WHERE o.limit_v > (SELECT SUM(b.v) FROM "
      "read_parquet('big') b WHERE b.k = o.ok) ORDER BY ok",
      8, true);
  ASSERT_TRUE(filtered) << filtered.error();
  EXPECT_EQ(filtered->metrics.partition_fold_batches, 0u);
  EXPECT_EQ(test_support::column_texts(*filtered), (std::vector<std::string>{"[" + oks + "]", "[" + limits + "]"}));
}

TEST_F(PartitionEstimates, ABudgetTooSmallForEitherRefusesBothRoads) {
  const std::string sql = "SELECT s, SUM(v), COUNT(*) FROM read_parquet('big') GROUP BY s";
  for (uint64_t workers : {1u, 4u, 8u}) {
    options_.memory_bytes = uint64_t(1) << 16;
    auto helpers = run(sql, workers, false);
    auto lanes = run(sql, workers, true);
    bool passed = false, refused = false;
    ASSERT_NO_FATAL_FAILURE(test_support::expect_budget_alike(helpers, lanes, workers, passed, refused));
    EXPECT_TRUE(refused) << "workers " << workers;
  }
}

}  // namespace
}  // namespace quorlix
