// At 2 to 4 workers a grouping without keys, filter or computed arguments
// over a CTE replay (or a join over one) folds on the calling thread instead
// of the ordered fold helper (its folds cost less than the hand-off). Held against the helper road
// (execute::testing::set_light_folds_kept(false)) over a file of 20,000 rows
// (NULLs among the summed values): the one-thread answers on both roads at 2
// to 8 workers, the helper left out only on the new road, only for such
// groupings and only below 5 workers, the CTE's sums above their average worked out here, a failure
// below the grouping reported alike, and both roads pass or refuse alike
// under budgets from too small to roomy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "execute.h"
#include "execute/stream.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;
using test_support::column_texts;
using test_support::mix;

constexpr int64_t kRows = 20000;

struct Row {
  int64_t id;
  int64_t k;
  std::optional<int64_t> n;
};

std::vector<Row> make_rows() {
  std::vector<Row> out;
  for (int64_t i = 0; i < kRows; ++i) {
    const uint64_t h = mix(uint64_t(i) * 6151 + 3);
    Row r{i, int64_t((h >> 4) % 1500), std::nullopt};
    if (h % 13 != 0) r.n = int64_t((h >> 24) % 100000) - 30000;
    out.push_back(r);
  }
  return out;
}

class LightFold : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorlix-light-fold-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    rows_ = make_rows();
    auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("k", arrow::int64()),
                                 arrow::field("n", arrow::int64())});
    arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), k(arrow::int64()), n(arrow::int64());
    for (const Row& r : rows_) {
      id.append(r.id);
      k.append(r.k);
      if (r.n) n.append(*r.n); else n.append_null();
    }
    auto batch = *arrow::RecordBatch::make(schema, {id.finish(), k.finish(), n.finish()});
    ASSERT_TRUE(test_support::write_parquet(dir_ / "f.parquet", *batch, 4000));
    options_.memory_bytes = uint64_t(1) << 30;
    options_.batch_rows = 512;
    local_ = test_support::one_parquet_file((dir_ / "f.parquet").string());
  }
  void TearDown() override {
    execute::testing::set_light_folds_kept(true);
    fs::remove_all(dir_);
  }

  Result<execute::Execution> run(const std::string& sql, uint64_t workers, bool kept) {
    options_.workers = workers;
    execute::testing::set_light_folds_kept(kept);
    auto got = test_support::run_relational(sql, options_, local_);
    execute::testing::set_light_folds_kept(true);
    return got;
  }

  fs::path dir_;
  std::vector<Row> rows_;
  execute::Options options_;
  execute::LocalFiles local_;
};

const std::string kSums = "WITH g AS (SELECT k, SUM(n) AS s, COUNT(*) AS c FROM read_parquet('t') GROUP BY k) ";
const std::string kAbove = kSums + "SELECT COUNT(*), SUM(s), MIN(c), MAX(s) FROM g WHERE s > (SELECT AVG(s) FROM g)";

TEST_F(LightFold, BothRoadsGiveTheOneThreadAnswersAndOnlyTheNewOneFoldsOnTheCaller) {
  struct Case {
    std::string sql;
    bool light;  // the old road's helper folds it at 2 to 4 workers, the new road's does not
  };
  const Case cases[] = {
      {kAbove, true},
      // Read three times, NULL sums among the values.
      {kSums + "SELECT COUNT(s), AVG(c), MAX(s) FROM g WHERE c > (SELECT MIN(c) FROM g) OR s IS NULL "
               "OR s < (SELECT AVG(s) FROM g)",
       true},
      // Over a join of scans (helper only where the probe has workers, at
      // 8), and with a computed argument: the same folds on both roads.
      {"SELECT COUNT(*), SUM(a.n), AVG(b.n), MAX(b.id) FROM read_parquet('t') a JOIN read_parquet('t') b "
       "ON a.k = b.id",
       false},
      {"SELECT SUM(a.n * 2 + b.n), COUNT(*) FROM read_parquet('t') a JOIN read_parquet('t') b ON a.k = b.id",
       false},
  };
  for (const Case& c : cases) {
    auto reference = run(c.sql, 1, false);
    ASSERT_TRUE(reference) << c.sql << ": " << reference.error();
    const auto expected = column_texts(*reference);
    uint64_t old_helper_folds = 0;
    for (uint64_t workers : {2u, 3u, 4u, 8u}) {
      uint64_t helper_folds[2] = {0, 0};
      for (bool kept : {false, true}) {
        auto got = run(c.sql, workers, kept);
        ASSERT_TRUE(got) << c.sql << ": " << got.error();
        EXPECT_EQ(column_texts(*got), expected) << c.sql << " workers " << workers << " kept " << kept;
        helper_folds[kept] = got->metrics.ordered_fold_batches;
      }
      old_helper_folds += helper_folds[0];
      if (c.light && workers < 5) {
        EXPECT_GT(helper_folds[0], 0u) << c.sql << " workers " << workers;
        EXPECT_EQ(helper_folds[1], 0u) << c.sql << " workers " << workers;
      } else {
        EXPECT_EQ(helper_folds[1], helper_folds[0]) << c.sql << " workers " << workers;
      }
    }
    // Every case has the helper somewhere: a replay's at every worker
    // count, a join's where its probe has workers (8).
    EXPECT_GT(old_helper_folds, 0u) << c.sql;
  }
}

TEST_F(LightFold, TheSumsAboveTheirAverageMatchATally) {
  std::map<int64_t, std::pair<std::optional<int64_t>, int64_t>> groups;  // k -> (sum of n, rows)
  for (const Row& r : rows_) {
    auto& g = groups[r.k];
    if (r.n) g.first = g.first.value_or(0) + *r.n;
    ++g.second;
  }
  int64_t total = 0, summed = 0;
  for (const auto& [k, g] : groups) {
    if (g.first) total += *g.first, ++summed;
  }
  const double average = double(total) / double(summed);
  int64_t count = 0, above = 0, fewest = INT64_MAX, largest = INT64_MIN;
  for (const auto& [k, g] : groups) {
    if (!g.first || double(*g.first) <= average) continue;
    ++count;
    above += *g.first;
    fewest = std::min(fewest, g.second);
    largest = std::max(largest, *g.first);
  }
  ASSERT_GT(count, 10);
  for (uint64_t workers : {2u, 4u}) {
    auto got = run(kAbove, workers, true);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(column_texts(*got),
              (std::vector<std::string>{"[" + std::to_string(count) + "]", "[" + std::to_string(above) + "]",
                                        "[" + std::to_string(fewest) + "]", "[" + std::to_string(largest) + "]"}));
  }
}

TEST_F(LightFold, FailsAsTheOneThreadRoad) {
  // A few rows far apart overflow the factorial below the light grouping.
  const std::string sql =
      "WITH g AS (SELECT k, SUM(n * FACTORIAL(CASE WHEN id % 7000 = 6999 THEN 40 ELSE 1 END)) AS s "
      "FROM read_parquet('t') GROUP BY k) SELECT COUNT(*), SUM(s) FROM g WHERE s > (SELECT AVG(s) FROM g)";
  auto reference = run(sql, 1, false);
  ASSERT_FALSE(reference);
  for (uint64_t workers : {2u, 4u, 8u}) {
    for (bool kept : {false, true}) {
      auto got = run(sql, workers, kept);
      ASSERT_FALSE(got) << "workers " << workers << " kept " << kept;
      EXPECT_EQ(got.error(), reference.error()) << "workers " << workers << " kept " << kept;
    }
  }
}

TEST_F(LightFold, BothRoadsPassOrRefuseAlikeUnderABudget) {
  test_support::expect_budgets_alike(
      options_, {uint64_t(64) << 10, uint64_t(256) << 10, uint64_t(1) << 20, uint64_t(64) << 20}, {2u, 4u},
      [&](uint64_t workers, bool road) { return run(kAbove, workers, road); });
}

}  // namespace
}  // namespace quorlix
