// Scan lanes putting a listed batch's columns in the order of its row list
// (each hashed partition's rows together) for a grouping whose output order
// nothing reads, held against the one-worker road at 4 and 8 workers, in
// batches the lanes list and in small batches joined before they are
// listed: the same answers (NULL and TEXT keys, a filter below, MIN and
// MAX beside the sums), the same failure where a group's sum passes 38
// digits, groupings whose order is read left in row order, the roomy
// answer or the budget's refusal under budgets from too small to roomy;
// the answer against a tally of the file.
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

constexpr int64_t kRows = 40000;
// Two of them pass 38 digits.
using test_support::kHuge;

// a: about 9,000 values; b: about 5, some NULL; s: three; d: kHuge in the
// two rows of one group, 1 elsewhere.
using Row = test_support::MixedRow;

std::vector<Row> fixture_rows() {
  std::vector<Row> rows;
  for (int64_t i = 0; i < kRows; ++i) {
    const uint64_t h = mix(uint64_t(i) * 6151 + 11);
    Row r;
    r.id = i;
    r.a = int64_t(h % 9000);
    if (h % 17 != 0) r.b = int64_t((h >> 16) % 5);
    r.s = std::string("s") + std::to_string((h >> 40) % 3);
    r.x = int64_t((h >> 24) % 2000) - 1000;
    r.d = 1;
    // One group's rows, far apart in the file, whose sum passes 38 digits.
    if (i == 7000 || i == 31000) {
      r.a = 4321;
      r.b = 2;
      r.d = kHuge;
    }
    rows.push_back(r);
  }
  return rows;
}

class LaneOrder : public test_support::FolderFixture {
 protected:
  void SetUp() override {
    make_folder("quorlix-lane-order");
    rows_ = fixture_rows();
    ASSERT_TRUE(test_support::write_mixed_rows(dir_ / "t.parquet", rows_, 10000));
    use_small_file(dir_ / "t.parquet");
  }
  // One run; `took` counts the batches put in list order.
  Result<execute::Execution> run(const std::string& sql, uint64_t workers, uint64_t* took = nullptr) {
    const uint64_t before = fold::testing::lane_ordered_batches();
    options_.workers = workers;
    auto got = test_support::run_relational(sql, options_, local_);
    if (took) *took = fold::testing::lane_ordered_batches() - before;
    return got;
  }

  std::vector<Row> rows_;
};

TEST_F(LaneOrder, AnswersAndFailuresAreTheOneWorkerRoads) {
  struct Case {
    std::string sql;
    bool in_list_order;  // the lanes may reorder (and do from 4 workers in batches they list)
    bool fails;
  };
  const Case cases[] = {
      // The keyless aggregate above a grouping whose order nothing reads.
      {"SELECT COUNT(*), SUM(q), MAX(c) FROM (SELECT a, b, SUM(d) AS q, COUNT(*) AS c FROM "
       "read_parquet('t') WHERE d < 2 GROUP BY a, b) AS g",
       true, false},
      {"SELECT COUNT(*), MAX(hi), MIN(lo) FROM (SELECT b, a, MAX(x) AS hi, MIN(x) AS lo FROM "
       "read_parquet('t') WHERE x > -900 GROUP BY b, a) AS g",
       true, false},
      // Above, but the groups' order is read (the MIN of a sum), or a TEXT
      // key is encoded on the lane with the rows in their order.
      {"SELECT COUNT(*), SUM(q), MAX(c), MIN(q) FROM (SELECT a, b, SUM(x) AS q, COUNT(*) AS c FROM "
       "read_parquet('t') GROUP BY a, b) AS g",
       false, false},
      {"SELECT COUNT(*), SUM(q), MAX(c) FROM (SELECT a, s, b, SUM(d) AS q, COUNT(*) AS c FROM "
       "read_parquet('t') WHERE d < 2 GROUP BY a, s, b) AS g",
       false, false},
      // A group's sum passes 38 digits, below an aggregate and alone.
      {"SELECT COUNT(*), MAX(q) FROM (SELECT a, b, SUM(d) AS q FROM read_parquet('t') GROUP BY a, b) AS g", true,
       true},
      {"SELECT a, b, SUM(d) FROM read_parquet('t') GROUP BY a, b", false, true},
      // Groups in first-encounter order: the rows keep their order.
      {"SELECT a, b, SUM(x), COUNT(*), MAX(s) FROM read_parquet('t') GROUP BY a, b", false, false},
      {"SELECT a, b, SUM(x) FROM read_parquet('t') WHERE x > 100 GROUP BY a, b HAVING COUNT(*) > 1", false, false},
  };
  // Batches the scan lanes list, and small ones joined before they are.
  for (const uint64_t batch_rows : {10000u, 1000u})
  for (const Case& c : cases) {
    options_.batch_rows = batch_rows;
    auto reference = run(c.sql, 1);
    ASSERT_EQ(bool(reference), !c.fails) << c.sql << ": " << (reference ? "" : reference.error());
    for (uint64_t workers : {4u, 8u}) {
      const std::string where = c.sql + " workers " + std::to_string(workers) + " batch " + std::to_string(batch_rows);
      uint64_t took_new = 0;
      auto in_list = run(c.sql, workers, &took_new);
      ASSERT_NO_FATAL_FAILURE(test_support::expect_as_reference(in_list, reference, where));
      // Small batches are listed only once joined, which some take.
      if (!c.in_list_order) {
        EXPECT_EQ(took_new, 0u) << where;
      } else if (batch_rows == 10000) {
        EXPECT_GT(took_new, 0u) << where;
      }
    }
  }
  // Against a tally of the file: the groups of (a, b) among the rows of d
  // below 2, the most rows of one, and their rows.
  std::map<std::tuple<int64_t, bool, int64_t>, int64_t> groups;
  int64_t counted = 0;
  for (const Row& r : rows_) {
    if (r.d >= 2) continue;
    ++groups[{r.a, r.b.has_value(), r.b.value_or(0)}];
    ++counted;
  }
  int64_t most = 0;
  for (const auto& [key, n] : groups) most = std::max(most, n);
  options_.batch_rows = 10000;
  uint64_t took = 0;
  auto got = run("SELECT COUNT(*), MAX(c), SUM(q) FROM (SELECT a, b, COUNT(*) AS c, SUM(d) AS q FROM "
                 "read_parquet('t') WHERE d < 2 GROUP BY a, b) AS g",
                 8, &took);
  ASSERT_TRUE(got) << got.error();
  EXPECT_GT(took, 0u);
  EXPECT_EQ(test_support::column_texts(*got),
            (std::vector<std::string>{"[" + std::to_string(groups.size()) + "]", "[" + std::to_string(most) + "]",
                                      "[" + std::to_string(counted) + "]"}));
}

TEST_F(LaneOrder, BudgetsFitOrRefuse) {
  options_.batch_rows = 10000;
  const std::string sql =
      "SELECT COUNT(*), SUM(q), MAX(c) FROM (SELECT a, b, SUM(d) AS q, COUNT(*) AS c FROM read_parquet('t') "
      "WHERE d < 2 GROUP BY a, b) AS g";
  uint64_t took = 0;
  const auto roomy = run(sql, 1);
  test_support::expect_budgets_fit_or_refuse(options_, {uint64_t(256) << 10, uint64_t(2) << 20, uint64_t(64) << 20},
                                             {4, 8}, roomy, [&](uint64_t workers) {
                                               uint64_t n = 0;
                                               auto got = run(sql, workers, &n);
                                               took += n;
                                               return got;
                                             });
  EXPECT_GT(took, 0u);
}

}  // namespace
}  // namespace quorlix
