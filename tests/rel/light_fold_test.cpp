// At 2 to 4 workers a grouping without keys, filter or computed arguments
// over a CTE replay (or a join over one) folds on the calling thread instead
// of the ordered fold helper (its folds cost less than the hand-off). Over a
// file of 20,000 rows (NULLs among the summed values): the one-thread
// answers at 2 to 8 workers, the helper left out for such groupings below 5
// workers and taken at 8, the CTE's sums above their average worked out
// here, a failure below the grouping reported as on one thread, and budgets
// from too small to roomy that refuse with the budget's message or pass
// with the tally's answer.
//
// At 2 to 4 workers, too, such a grouping (with any arguments or filter)
// over the CTE reference that builds the CTE takes each batch as the build
// keeps it (a first read), instead of in a replay once the build has ended;
// from 5 workers one without filter or computed arguments does, folding on
// the calling thread instead of the ordered fold helper. Over the same
// file: the one-thread answers (which replay) at 2 to 8 workers, batches
// handed on during the build only to such a grouping, the CTE's sums above
// their average worked out here, failures of the build and of the first
// reader reported as the one-thread road reports them, and under budgets
// from too small to roomy a refusal as out of memory or the one-thread
// answer.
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
#include "rel/probe.h"
#include "rel/replay.h"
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
  void TearDown() override { fs::remove_all(dir_); }

  Result<execute::Execution> run(const std::string& sql, uint64_t workers) {
    options_.workers = workers;
    return test_support::run_relational(sql, options_, local_);
  }

  // The batches handed on during a build go to `fed`.
  Result<execute::Execution> read_first(const std::string& sql, uint64_t workers, uint64_t* fed = nullptr) {
    options_.workers = workers;
    const uint64_t before = rel::replay::testing::first_read_batches();
    auto got = test_support::run_relational(sql, options_, local_);
    if (fed) *fed = rel::replay::testing::first_read_batches() - before;
    return got;
  }

  fs::path dir_;
  std::vector<Row> rows_;
  execute::Options options_;
  execute::LocalFiles local_;
};

const std::string kSums = "WITH g AS (SELECT k, SUM(n) AS s, COUNT(*) AS c FROM read_parquet('t') GROUP BY k) ";
const std::string kAbove = kSums + "SELECT COUNT(*), SUM(s), MIN(c), MAX(s) FROM g WHERE s > (SELECT AVG(s) FROM g)";

TEST_F(LightFold, GivesTheOneThreadAnswersAndFoldsOnTheCallerBelowFiveWorkers) {
  struct Case {
    std::string sql;
    bool light;  // folded on the calling thread at 2 to 4 workers
  };
  const Case cases[] = {
      {kAbove, true},
      // Read three times, NULL sums among the values.
      {kSums + "SELECT COUNT(s), AVG(c), MAX(s) FROM g WHERE c > (SELECT MIN(c) FROM g) OR s IS NULL "
               "OR s < (SELECT AVG(s) FROM g)",
       true},
      // Over a join of scans (helper only where the probe has workers, at
      // 8), and with a computed argument.
      {"SELECT COUNT(*), SUM(a.n), AVG(b.n), MAX(b.id) FROM read_parquet('t') a JOIN read_parquet('t') b "
       "ON a.k = b.id",
       false},
      {"SELECT SUM(a.n * 2 + b.n), COUNT(*) FROM read_parquet('t') a JOIN read_parquet('t') b ON a.k = b.id",
       false},
  };
  for (const Case& c : cases) {
    auto reference = run(c.sql, 1);
    ASSERT_TRUE(reference) << c.sql << ": " << reference.error();
    const auto expected = column_texts(*reference);
    for (uint64_t workers : {2u, 3u, 4u, 8u}) {
      auto got = run(c.sql, workers);
      ASSERT_TRUE(got) << c.sql << ": " << got.error();
      EXPECT_EQ(column_texts(*got), expected) << c.sql << " workers " << workers;
      const uint64_t helper_folds = got->metrics.ordered_fold_batches;
      if (c.light && workers < 5) {
        EXPECT_EQ(helper_folds, 0u) << c.sql << " workers " << workers;
      }
      // A replay's or a join's with workers of its own probe: the helper.
      if (workers == 8) {
        EXPECT_GT(helper_folds, 0u) << c.sql;
      }
    }
  }
}

// kAbove's answer worked out from the rows: the groups of k whose sum of
// n is above the average of the sums, counted, summed, their fewest rows
// and largest sum.
std::vector<std::string> above_tally(const std::vector<Row>& rows) {
  std::map<int64_t, std::pair<std::optional<int64_t>, int64_t>> groups;  // k -> (sum of n, rows)
  for (const Row& r : rows) {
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
  EXPECT_GT(count, 10);
  return {"[" + std::to_string(count) + "]", "[" + std::to_string(above) + "]", "[" + std::to_string(fewest) + "]",
          "[" + std::to_string(largest) + "]"};
}

TEST_F(LightFold, TheSumsAboveTheirAverageMatchATally) {
  const auto expected = above_tally(rows_);
  for (uint64_t workers : {2u, 4u}) {
    auto got = run(kAbove, workers);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(column_texts(*got), expected);
  }
}

TEST_F(LightFold, FailsAsTheOneThreadRoad) {
  // A few rows far apart overflow the factorial below the light grouping.
  const std::string sql =
      "WITH g AS (SELECT k, SUM(n * FACTORIAL(CASE WHEN id % 7000 = 6999 THEN 40 ELSE 1 END)) AS s "
      "FROM read_parquet('t') GROUP BY k) SELECT COUNT(*), SUM(s) FROM g WHERE s > (SELECT AVG(s) FROM g)";
  auto reference = run(sql, 1);
  ASSERT_FALSE(reference);
  for (uint64_t workers : {2u, 4u, 8u}) {
    auto got = run(sql, workers);
    ASSERT_FALSE(got) << "workers " << workers;
    EXPECT_EQ(got.error(), reference.error()) << "workers " << workers;
  }
}

TEST_F(LightFold, PassesWithTheTallyOrRefusesUnderABudget) {
  const auto expected = above_tally(rows_);
  bool passed = false, refused = false;
  for (uint64_t budget : {uint64_t(64) << 10, uint64_t(256) << 10, uint64_t(1) << 20, uint64_t(64) << 20}) {
    options_.memory_bytes = budget;
    for (uint64_t workers : {2u, 4u}) {
      SCOPED_TRACE("budget " + std::to_string(budget) + " workers " + std::to_string(workers));
      auto got = run(kAbove, workers);
      if (got) {
        passed = true;
        EXPECT_EQ(column_texts(*got), expected);
      } else {
        refused = true;
        EXPECT_TRUE(memory::is_memory_exhaustion(got.error())) << got.error();
      }
    }
  }
  EXPECT_TRUE(passed);
  EXPECT_TRUE(refused);
}

const std::string kRowsOf = "WITH r AS (SELECT id, k, n * 3 AS v FROM read_parquet('t') WHERE id % 5 <> 2) ";

TEST_F(LightFold, FirstReadGivesTheOneThreadAnswersAndFeedsDuringTheBuild) {
  struct Case {
    std::string sql;
    bool first;  // the reference that builds is read by a grouping without keys
    bool plain;  // ... without filter or computed arguments (it reads first from 5 workers too)
  };
  const Case cases[] = {
      {kAbove, true, true},
      // Read three times; NULL sums.
      {kSums + "SELECT COUNT(s), AVG(c), MAX(s) FROM g WHERE c > (SELECT MIN(c) FROM g) "
               "OR s IS NULL OR s < (SELECT AVG(s) FROM g)",
       true, true},
      // The first reader with a filter of its own, or a computed argument:
      // below 5 workers it reads first, folding on the ordered fold helper;
      // from 5 workers it replays, its work on replay workers.
      {kSums + "SELECT COUNT(*), MAX(s) FROM g WHERE c > (SELECT AVG(c) FROM g WHERE s > 0)", false, false},
      {kSums + "SELECT COUNT(*), MAX(s) FROM g WHERE s > (SELECT AVG(s * 2 - c) FROM g)", false, false},
      // A CTE of rows, not groups, with its rows in the replay's order above.
      {kRowsOf + "SELECT id, v FROM r WHERE v > (SELECT AVG(v) + 140000 FROM r)", true, true},
      // No rows in the CTE (its one empty batch is handed on).
      {"WITH e AS (SELECT k, SUM(n) AS s FROM read_parquet('t') WHERE id < 0 GROUP BY k) "
       "SELECT COUNT(*), SUM(s), AVG(s) FROM e WHERE s > (SELECT AVG(s) FROM e)",
       true, true},
      // A grouping with keys above the average read first; a join whose
      // other side (not a grouping without keys) builds the CTE; a CTE read
      // once: replays (or none) for the groupings with keys.
      {kSums + "SELECT c, COUNT(*) FROM g WHERE s > (SELECT AVG(s) FROM g) GROUP BY c ORDER BY c", true, true},
      {kSums + "SELECT c % 7, COUNT(*), SUM(s) FROM g, (SELECT MAX(c) AS m FROM g) x WHERE c < x.m "
               "GROUP BY c % 7 ORDER BY 1",
       false, false},
      {kSums + "SELECT COUNT(*), SUM(s) FROM g", false, false},
  };
  for (const Case& c : cases) {
    uint64_t serial_fed = 0;
    auto reference = read_first(c.sql, 1, &serial_fed);
    ASSERT_TRUE(reference) << c.sql << ": " << reference.error();
    EXPECT_EQ(serial_fed, 0u) << c.sql;
    const auto expected = column_texts(*reference);
    for (uint64_t workers : {2u, 3u, 4u, 5u, 6u, 8u}) {
      const bool lane_workers = workers >= rel::replay::kMinLaneWorkers;
      uint64_t fed = 0;
      auto got = read_first(c.sql, workers, &fed);
      ASSERT_TRUE(got) << c.sql << ": " << got.error();
      EXPECT_EQ(column_texts(*got), expected) << c.sql << " workers " << workers;
      const bool feeds = c.first && (!lane_workers || c.plain);
      EXPECT_EQ(fed > 0, feeds) << c.sql << " workers " << workers;
    }
  }
}

TEST_F(LightFold, FirstReadTheSumsAboveTheirAverageMatchATally) {
  const auto expected = above_tally(rows_);
  for (uint64_t workers : {2u, 4u, 5u, 8u}) {
    uint64_t fed = 0;
    auto got = read_first(kAbove, workers, &fed);
    ASSERT_TRUE(got) << got.error();
    EXPECT_GT(fed, 0u);
    EXPECT_EQ(column_texts(*got), expected);
  }
}

TEST_F(LightFold, FirstReadFailsAsTheOneThreadRoad) {
  // The first reader's sum overflows at its first batch, the build (rows
  // near id 19000) fails later: the build's failure is the one reported, as
  // the build came first; so with the first reader's folds on the ordered
  // fold helper (a computed argument). The first reader alone failing, or
  // the build alone.
  const std::string late = "FACTORIAL(CASE WHEN id BETWEEN 19000 AND 19003 THEN 40 ELSE 1 END)";
  const std::string early = "CASE WHEN id < 600 THEN 40000000000000000000000000000000000 ELSE 1 END";
  const std::string large = "CASE WHEN id < 600 THEN 1000000000000000000000000000000000 ELSE 1 END";
  const std::string failing[] = {
      "WITH r AS (SELECT id, n * " + large + " * " + late + " AS v FROM read_parquet('t')) "
      "SELECT COUNT(*) FROM r WHERE v > (SELECT SUM(v) FROM r)",
      "WITH r AS (SELECT id, n * " + large + " AS v FROM read_parquet('t')) "
      "SELECT COUNT(*) FROM r WHERE v > (SELECT SUM(v) FROM r)",
      "WITH r AS (SELECT id, n * " + late + " AS v FROM read_parquet('t')) "
      "SELECT COUNT(*) FROM r WHERE v > (SELECT SUM(v * " + early + ") FROM r)",
      "WITH r AS (SELECT id, n AS v FROM read_parquet('t')) "
      "SELECT COUNT(*) FROM r WHERE v > (SELECT SUM(v * " + early + ") FROM r)",
      "WITH r AS (SELECT id, n * " + late + " AS v FROM read_parquet('t')) "
      "SELECT COUNT(*) FROM r WHERE v > (SELECT AVG(v) FROM r)",
      kSums + "SELECT COUNT(*) FROM g WHERE s > (SELECT SUM(s * 40000000000000000000000000000000000) FROM g)",
  };
  for (const std::string& sql : failing) {
    auto reference = read_first(sql, 1);
    ASSERT_FALSE(reference) << sql;
    for (uint64_t workers : {2u, 3u, 4u, 5u, 8u}) {
      auto got = read_first(sql, workers);
      ASSERT_FALSE(got) << sql << " workers " << workers;
      EXPECT_EQ(got.error(), reference.error()) << sql << " workers " << workers;
    }
  }
}

TEST_F(LightFold, FirstReadRefusesOrGivesTheOneThreadAnswerUnderABudget) {
  for (const std::string& sql : {kAbove, kRowsOf + "SELECT COUNT(*), SUM(v) FROM r WHERE v > (SELECT AVG(v) FROM r)"}) {
    SCOPED_TRACE(sql);
    auto reference = read_first(sql, 1);
    ASSERT_TRUE(reference) << reference.error();
    test_support::expect_budgets_bound(
        options_,
        {uint64_t(64) << 10, uint64_t(256) << 10, uint64_t(3) << 19, uint64_t(2) << 20, uint64_t(3) << 20, uint64_t(4) << 20,
         uint64_t(6) << 20, uint64_t(64) << 20},
        {2u, 3u, 4u, 5u, 8u}, column_texts(*reference), [&](uint64_t workers) { return read_first(sql, workers); });
  }
}

}  // namespace
}  // namespace quorlix
