// Groupings whose batches hold too many keys to shrink alone, grouped on the
// scan lanes once several batches are joined (keys looked up by value from
// 3 workers, others at any count), held against
// the one-worker road at 2, 3 and 8 workers: the same groups in the same
// order (the order of first appearance where nothing sorts them), the same
// failure where a group's sum passes 38 digits, INTEGER, TEXT and paired
// keys with NULLs, a filter below, MIN and MAX beside the sums, a grouping
// that never shrinks (its joins declined, its batches going on as rows); a
// tally of the file; the roomy answer or the budget's refusal under budgets
// from too small to roomy.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "execute.h"
#include "execute/scan_projection.h"
#include "parquet_scan.h"
#include "support/mix.h"
#include "support/mixed_rows.h"
#include "support/relational.h"

namespace quorlix {
namespace {

using test_support::mix;
using Row = test_support::MixedRow;

constexpr int64_t kRows = 40000;

// a: 1,200 values (about 560 in a batch of 1,000 rows, too many to shrink
// it, but 13 rows a key over joined batches); b: five, some NULL; s: 900
// texts; x: -1000..999; d: 1, but kHuge in the two rows of one key `a`
// and one text `s` (a sum past 38 digits) where `huge` is set, each in the
// last rows of a row group, so the batches joined before them are grouped.
std::vector<Row> fixture_rows(bool huge) {
  std::vector<Row> rows;
  for (int64_t i = 0; i < kRows; ++i) {
    const uint64_t h = mix(uint64_t(i) * 7919 + 3);
    Row r;
    r.id = i;
    r.a = int64_t(h % 1200);
    if (h % 17 != 0) r.b = int64_t((h >> 16) % 5);
    r.s = "text-" + std::to_string((h >> 28) % 900);
    r.x = int64_t((h >> 40) % 2000) - 1000;
    r.d = 1;
    if (huge && (i == 18500 || i == 38500)) {
      r.a = 77;
      r.s = "text-77";
      r.d = test_support::kHuge;
    }
    rows.push_back(r);
  }
  return rows;
}

class JoinedGroupings : public test_support::FolderFixture {
 protected:
  void SetUp() override {
    make_folder("quorlix-joined-groupings");
    rows_ = fixture_rows(false);
    ASSERT_TRUE(test_support::write_mixed_rows(dir_ / "t.parquet", rows_, 20000));
    ASSERT_TRUE(test_support::write_mixed_rows(dir_ / "huge.parquet", fixture_rows(true), 20000));
    local_ = test_support::parquet_files_in(dir_, {"t", "huge"});
    options_.batch_rows = 1000;
  }
  // One run; `joined` counts the joined batches grouped on the lanes.
  Result<execute::Execution> run(const std::string& sql, uint64_t workers, uint64_t* joined = nullptr) {
    const uint64_t before = execute::scan_projection::testing::joined_groupings();
    options_.workers = workers;
    auto got = test_support::run_relational(sql, options_, local_);
    if (joined) *joined = execute::scan_projection::testing::joined_groupings() - before;
    return got;
  }

  std::vector<Row> rows_;
};

TEST_F(JoinedGroupings, AnswersAndFailuresAreTheOneWorkerRoads) {
  struct Case {
    std::string sql;
    uint64_t joins_from;  // the fewest workers that join (0: none)
    bool fails;
  };
  const Case cases[] = {
      // Groups in first-appearance order, every state beside the sums.
      // Keys looked up by value join from two lanes beside the calling
      // thread; a TEXT key, folded through key rows, at any worker count.
      {"SELECT a, SUM(d), AVG(d), COUNT(*), MIN(x), MAX(x), COUNT(b) FROM read_parquet('t') GROUP BY a", 3, false},
      {"SELECT a % 240, b, SUM(x), AVG(x), COUNT(*) FROM read_parquet('t') GROUP BY a % 240, b", 3, false},
      {"SELECT s, SUM(d), MAX(x), MIN(b) FROM read_parquet('t') GROUP BY s", 1, false},
      // A filter keeping most rows; HAVING, ORDER BY and LIMIT above.
      {"SELECT a, SUM(d), COUNT(*) FROM read_parquet('t') WHERE x > -800 GROUP BY a", 3, false},
      {"SELECT a, AVG(x) FROM read_parquet('t') GROUP BY a HAVING AVG(x) > 10 ORDER BY 2 DESC, 1 LIMIT 20", 3,
       false},
      {"SELECT COUNT(*), SUM(q), MAX(c) FROM (SELECT s, SUM(d) AS q, COUNT(*) AS c FROM read_parquet('t') "
       "GROUP BY s) AS g",
       1, false},
      // Two keys, one of them TEXT: the lanes encode key rows, but not for
      // the rows they hold to join (the groups get theirs); a batch that
      // goes on by itself gets its own first.
      {"SELECT SUBSTRING(s, 1, 7) AS p, b, SUM(d), COUNT(*), MAX(x) FROM read_parquet('t') "
       "GROUP BY SUBSTRING(s, 1, 7), b",
       1, false},
      {"SELECT s, id, SUM(d) FROM read_parquet('t') GROUP BY s, id", 0, false},
      // A key of one row each never shrinks: its joins are declined.
      {"SELECT id, SUM(d) FROM read_parquet('t') GROUP BY id", 0, false},
      // A sum past 38 digits: the batches holding its values go as rows.
      {"SELECT a, SUM(d) FROM read_parquet('huge') GROUP BY a", 3, true},
      {"SELECT COUNT(*), MAX(q) FROM (SELECT a, SUM(d) AS q FROM read_parquet('huge') GROUP BY a) AS g", 3, true},
      {"SELECT SUBSTRING(s, 1, 7) AS p, a % 3 AS m, SUM(d) FROM read_parquet('huge') "
       "GROUP BY SUBSTRING(s, 1, 7), a % 3",
       1, true},
  };
  for (const Case& c : cases) {
    auto reference = run(c.sql, 1);
    ASSERT_EQ(bool(reference), !c.fails) << c.sql << ": " << (reference ? "" : reference.error());
    for (uint64_t workers : {2u, 3u, 8u}) {
      const std::string where = c.sql + " workers " + std::to_string(workers);
      uint64_t joined = 0;
      auto got = run(c.sql, workers, &joined);
      ASSERT_NO_FATAL_FAILURE(test_support::expect_as_reference(got, reference, where));
      if (c.joins_from != 0 && workers >= c.joins_from) {
        EXPECT_GT(joined, 0u) << where;
      } else {
        EXPECT_EQ(joined, 0u) << where;
      }
    }
  }
  // Against a tally of the file: the keys of `a` among the rows of x above
  // -800, the most rows of one, and their rows.
  std::map<int64_t, int64_t> groups;
  int64_t counted = 0;
  for (const Row& r : rows_) {
    if (r.x <= -800) continue;
    ++groups[r.a];
    ++counted;
  }
  int64_t most = 0;
  for (const auto& [key, n] : groups) most = std::max(most, n);
  uint64_t joined = 0;
  auto got = run("SELECT COUNT(*), MAX(c), SUM(c) FROM (SELECT a, COUNT(*) AS c FROM read_parquet('t') "
                 "WHERE x > -800 GROUP BY a) AS g",
                 8, &joined);
  ASSERT_TRUE(got) << got.error();
  EXPECT_GT(joined, 0u);
  EXPECT_EQ(test_support::column_texts(*got),
            (std::vector<std::string>{"[" + std::to_string(groups.size()) + "]", "[" + std::to_string(most) + "]",
                                      "[" + std::to_string(counted) + "]"}));
}

// The TEXT key joins at one worker too: its groups, in the order of first
// appearance, against a tally of the file.
TEST_F(JoinedGroupings, TextKeysGiveTheTallysGroupsInOrder) {
  std::vector<std::string> order;
  struct Tally {
    int64_t rows = 0, most_x = INT64_MIN;
    std::optional<int64_t> least_b;
  };
  std::map<std::string, Tally> tally;
  for (const Row& r : rows_) {
    auto [it, fresh] = tally.try_emplace(r.s);
    if (fresh) order.push_back(r.s);
    Tally& t = it->second;
    t.rows += 1;
    t.most_x = std::max(t.most_x, r.x);
    if (r.b) t.least_b = t.least_b ? std::min(*t.least_b, *r.b) : *r.b;
  }
  std::string keys, rows, most, least;
  for (const std::string& key : order) {
    const std::string sep = keys.empty() ? "" : ", ";
    const Tally& t = tally[key];
    keys += sep + "\"" + key + "\"";
    rows += sep + std::to_string(t.rows);
    most += sep + std::to_string(t.most_x);
    least += sep + (t.least_b ? std::to_string(*t.least_b) : "null");
  }
  for (uint64_t workers : {1u, 8u}) {
    uint64_t joined = 0;
    auto got = run("SELECT s, COUNT(*), MAX(x), MIN(b) FROM read_parquet('t') GROUP BY s", workers, &joined);
    ASSERT_TRUE(got) << got.error();
    EXPECT_GT(joined, 0u) << workers;
    EXPECT_EQ(test_support::column_texts(*got),
              (std::vector<std::string>{"[" + keys + "]", "[" + rows + "]", "[" + most + "]", "[" + least + "]"}))
        << workers;
  }
}

// Where every column a lane holds is of fixed width, it copies each batch's
// rows into the joined batch as it reads them; where the joined rows are
// then not grouped, they go on in the batches they came in. The answers are
// the one-worker road's either way; here, each road is the one taken.
TEST_F(JoinedGroupings, LanesCopyRowsOfFixedWidthAsTheyReadThem) {
  struct Case {
    std::string sql;
    bool copies;
    std::optional<bool> given_back;  // not checked where unset
  };
  const Case cases[] = {
      // (The few batches at the end of a lane's rows may not shrink.)
      {"SELECT a, SUM(d), COUNT(*), MAX(x) FROM read_parquet('t') GROUP BY a", true, std::nullopt},
      // One row a key: the joins are declined.
      {"SELECT id, SUM(d) FROM read_parquet('t') GROUP BY id", true, true},
      // A TEXT key: its batches are held as they came.
      {"SELECT s, COUNT(*), MAX(x) FROM read_parquet('t') GROUP BY s", false, false},
  };
  for (const Case& c : cases) {
    auto reference = run(c.sql, 1);
    ASSERT_TRUE(reference) << reference.error();
    const uint64_t copied = parquet_scan::testing::copied_joins();
    const uint64_t given_back = parquet_scan::testing::copied_joins_given_back();
    auto got = run(c.sql, 8);
    ASSERT_NO_FATAL_FAILURE(test_support::expect_as_reference(got, reference, c.sql));
    EXPECT_EQ(parquet_scan::testing::copied_joins() > copied, c.copies) << c.sql;
    if (c.given_back) {
      EXPECT_EQ(parquet_scan::testing::copied_joins_given_back() > given_back, *c.given_back) << c.sql;
    }
  }
}

TEST_F(JoinedGroupings, BudgetsFitOrRefuse) {
  for (const std::string sql : {"SELECT a, SUM(d), COUNT(*), MAX(x) FROM read_parquet('t') GROUP BY a",
                                "SELECT SUBSTRING(s, 1, 7) AS p, b, SUM(d) FROM read_parquet('t') "
                                "GROUP BY SUBSTRING(s, 1, 7), b"}) {
    uint64_t joined = 0;
    const auto roomy = run(sql, 1);
    test_support::expect_budgets_fit_or_refuse(options_,
                                               {uint64_t(256) << 10, uint64_t(2) << 20, uint64_t(64) << 20},
                                               {3, 8}, roomy, [&](uint64_t workers) {
                                                 uint64_t n = 0;
                                                 auto got = run(sql, workers, &n);
                                                 joined += n;
                                                 return got;
                                               });
    EXPECT_GT(joined, 0u) << sql;
  }
}

}  // namespace
}  // namespace quorlix
