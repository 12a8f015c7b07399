// Hashed partitions of a grouping over a scan routed by the numeric key of
// the most distinct values (here the second key of a first one of three
// values) held against the fold on one thread (one worker) at 2, 4 and 8
// workers, in batches joined before routing and in batches the scan lanes
// list: the same rows in the same order (first-encounter order, TEXT and
// NULL keys, filters below, a HAVING, the keyless aggregate above an
// unordered grouping), the same failure where a sum passes 38 digits, and
// the roomy rows or the budget's refusal under budgets from too small to
// roomy; the answer against a tally of the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "execute.h"
#include "execute/aggregation/partition_fold.h"
#include "execute/stream.h"
#include "support/mix.h"
#include "support/mixed_rows.h"
#include "support/relational.h"

namespace quorlix {
namespace {

namespace fold = execute::aggregation::partition_fold;
using test_support::mix;

constexpr int64_t kRows = 30000;
// Two of them pass 38 digits.
using test_support::kHuge;

// a: three values; b: about 12,000 values, some NULL; s: four; d: kHuge in
// the few rows of one group, 1 elsewhere.
using Row = test_support::MixedRow;

std::vector<Row> fixture_rows() {
  std::vector<Row> rows;
  for (int64_t i = 0; i < kRows; ++i) {
    const uint64_t h = mix(uint64_t(i) * 7919 + 3);
    Row r;
    r.id = i;
    r.a = int64_t(h % 3);
    if (h % 23 != 0) r.b = int64_t((h >> 8) % 12000);
    r.s = std::string("s") + std::to_string((h >> 40) % 4);
    r.x = int64_t((h >> 20) % 1000) - 500;
    r.d = 1;
    // Rows of one group, far apart in the file, whose sum passes 38 digits.
    if (i % 9000 == 4500) {
      r.a = 1;
      r.b = 77;
      r.d = kHuge;
    }
    rows.push_back(r);
  }
  return rows;
}

class WidestRoutes : public test_support::FolderFixture {
 protected:
  void SetUp() override {
    make_folder("quorlix-widest-routes");
    rows_ = fixture_rows();
    ASSERT_TRUE(test_support::write_mixed_rows(dir_ / "t.parquet", rows_, 5000));
    use_small_file(dir_ / "t.parquet");
  }
  // One run; `took` counts the folds routed by another key than the first
  // numeric one.
  Result<execute::Execution> run(const std::string& sql, uint64_t workers, uint64_t* took = nullptr) {
    const uint64_t before = fold::testing::widest_routed_folds();
    options_.workers = workers;
    auto got = test_support::run_relational(sql, options_, local_);
    if (took) *took = fold::testing::widest_routed_folds() - before;
    return got;
  }

  std::vector<Row> rows_;
};

std::vector<std::string> texts(const execute::Execution& e) { return test_support::column_texts(e); }

TEST_F(WidestRoutes, RowsOrderAndFailuresAreTheOneThreadRoads) {
  struct Case {
    std::string sql;
    bool routed;  // routed by b: from 2 workers over every row, else from 4
    bool fails;
  };
  const Case cases[] = {
      // First-encounter order, NULL keys of b among them.
      {"SELECT a, b, SUM(x), COUNT(*), MIN(x) FROM read_parquet('t') GROUP BY a, b", true, false},
      {"SELECT a, s, b, COUNT(*), MAX(x) FROM read_parquet('t') GROUP BY a, s, b", true, false},
      // The first numeric key has the most values already.
      {"SELECT b, s, a, COUNT(*), MAX(x) FROM read_parquet('t') GROUP BY b, s, a", false, false},
      {"SELECT a, b, SUM(x) FROM read_parquet('t') WHERE x > 100 GROUP BY a, b HAVING COUNT(*) > 1", true, false},
      // Whole batches, then batches of a few rows, which are held and
      // joined before they are routed.
      {"SELECT a, b, COUNT(*), SUM(x) FROM read_parquet('t') WHERE id < 15000 OR x > 470 GROUP BY a, b", true,
       false},
      // The keyless aggregate above an unordered grouping.
      {"SELECT COUNT(*), SUM(q), MAX(c), MIN(q) FROM (SELECT a, b, SUM(d) AS q, COUNT(*) AS c FROM "
       "read_parquet('t') WHERE d < 2 GROUP BY a, b) AS g",
       true, false},
      // One numeric key: nothing to choose.
      {"SELECT a, s, COUNT(*) FROM read_parquet('t') GROUP BY a, s", false, false},
      // A group's sum passes 38 digits.
      {"SELECT a, b, SUM(d) FROM read_parquet('t') GROUP BY a, b", true, true},
      {"SELECT COUNT(*), MAX(q) FROM (SELECT a, b, SUM(d) AS q FROM read_parquet('t') GROUP BY a, b) AS g", true,
       true},
  };
  // Batches small enough to be joined before they are routed, and batches
  // the scan lanes list by partition.
  for (const uint64_t batch_rows : {1000u, 5000u})
  for (const Case& c : cases) {
    options_.batch_rows = batch_rows;
    uint64_t took_one = 0;
    auto reference = run(c.sql, 1, &took_one);
    ASSERT_EQ(bool(reference), !c.fails) << c.sql << ": " << (reference ? "" : reference.error());
    EXPECT_EQ(took_one, 0u) << c.sql;
    for (uint64_t workers : {2u, 4u, 8u}) {
      const std::string where = c.sql + " workers " + std::to_string(workers) + " batch " + std::to_string(batch_rows);
      uint64_t took_new = 0;
      auto widest = run(c.sql, workers, &took_new);
      ASSERT_NO_FATAL_FAILURE(test_support::expect_as_reference(widest, reference, where));
      const uint64_t from = c.sql.find(" WHERE ") == std::string::npos ? 2 : 4;
      EXPECT_EQ(took_new, c.routed && workers >= from ? 1u : 0u) << where;
    }
  }
  // Against a tally of the file: the groups of (a, b), their rows and sums.
  std::map<std::tuple<int64_t, bool, int64_t>, std::pair<int64_t, int64_t>> groups;
  for (const Row& r : rows_) {
    auto& g = groups[{r.a, r.b.has_value(), r.b.value_or(0)}];
    g.first += 1;
    g.second += r.x;
  }
  int64_t most = 0, total = 0;
  for (const auto& [key, g] : groups) {
    most = std::max(most, g.first);
    total += g.second;
  }
  auto got = run("SELECT COUNT(*), MAX(c), SUM(q) FROM (SELECT a, b, COUNT(*) AS c, SUM(x) AS q FROM "
                 "read_parquet('t') GROUP BY a, b) AS g",
                 8);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"[" + std::to_string(groups.size()) + "]",
                                                    "[" + std::to_string(most) + "]",
                                                    "[" + std::to_string(total) + "]"}));
}

TEST_F(WidestRoutes, BudgetsFitOrRefuse) {
  const std::string sql = "SELECT a, b, SUM(x), COUNT(*) FROM read_parquet('t') GROUP BY a, b";
  const auto roomy = run(sql, 1);
  test_support::expect_budgets_fit_or_refuse(options_, {uint64_t(256) << 10, uint64_t(2) << 20, uint64_t(64) << 20},
                                             {1, 4, 8}, roomy, [&](uint64_t workers) { return run(sql, workers); });
}

}  // namespace
}  // namespace quorlix
