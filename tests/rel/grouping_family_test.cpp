// SELECT DISTINCT is a grouping without aggregates: over a scan it takes the
// road a GROUP BY with aggregates takes (the scan lanes evaluate its keys,
// partition helpers fold its groups from 4 workers on), through the plain
// column pick the DISTINCT stands on. Its rows, their first-encounter
// order, ORDER BY and failures at 1, 2, 4 and 8 workers, against a tally
// of the file made here. A grouping over a UNION ALL of two files has each
// branch's scan lanes evaluate and group its batches (a branch the union
// converts hands its rows up as they are; the side tag of an INTERSECT or
// EXCEPT branch is a constant column there): the answers against a tally of
// both files.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "execute.h"
#include "execute/stream.h"
#include "support/mix.h"
#include "support/mixed_rows.h"
#include "support/relational.h"

namespace quorlix {
namespace {

using test_support::mix;
using Row = test_support::MixedRow;

constexpr int64_t kRows = 30000;

// a: 40 values; b: about 3,000 values, some NULL; s: five texts; x: -500..499.
std::vector<Row> fixture_rows() {
  std::vector<Row> rows;
  for (int64_t i = 0; i < kRows; ++i) {
    const uint64_t h = mix(uint64_t(i) * 104729 + 11);
    Row r;
    r.id = i;
    r.a = int64_t(h % 40);
    if (h % 17 != 0) r.b = int64_t((h >> 8) % 3000);
    r.s = "s" + std::to_string((h >> 40) % 5);
    r.x = int64_t((h >> 20) % 1000) - 500;
    r.d = 1;
    rows.push_back(r);
  }
  return rows;
}

std::string cell(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "null"; }

// Bracketed, comma-separated cells: a column as the engine prints it.
std::string column_of(const std::vector<std::string>& cells) {
  std::string out = "[";
  for (size_t i = 0; i < cells.size(); ++i) out += (i ? ", " : "") + cells[i];
  return out + "]";
}

class GroupingFamily : public test_support::FolderFixture {
 protected:
  void SetUp() override {
    make_folder("quorlix-grouping-family");
    rows_ = fixture_rows();
    ASSERT_TRUE(test_support::write_mixed_rows(dir_ / "t.parquet", rows_, 5000));
    use_small_file(dir_ / "t.parquet");
  }
  Result<execute::Execution> run(const std::string& sql, uint64_t workers) {
    options_.workers = workers;
    return test_support::run_relational(sql, options_, local_);
  }

  std::vector<Row> rows_;
};

class UnionFamily : public GroupingFamily {
 protected:
  void SetUp() override {
    GroupingFamily::SetUp();
    for (int64_t i = 0; i < 12000; ++i) {
      const uint64_t h = mix(uint64_t(i) * 7907 + 5);
      Row r;
      r.id = i;
      r.a = int64_t(h % 60);
      if (h % 11 != 0) r.b = int64_t((h >> 8) % 2000);
      r.s = "s" + std::to_string((h >> 40) % 7);
      r.x = int64_t((h >> 20) % 100);
      r.d = int64_t((h >> 30) % 50);
      other_.push_back(r);
    }
    ASSERT_TRUE(test_support::write_mixed_rows(dir_ / "u.parquet", other_, 4000));
    local_ = test_support::parquet_files_in(dir_, {"t", "u"});
  }
  std::vector<Row> other_;
};

TEST_F(GroupingFamily, DistinctRowsOrderAndRoadAtEveryWorkerCount) {
  // The distinct (a, b) pairs in first-encounter order, those of (b, s)
  // among rows with x > 0, and the sorted distinct (s, a) pairs.
  std::vector<std::string> ab_a, ab_b, bs_b, bs_s;
  std::set<std::tuple<int64_t, bool, int64_t>> ab_seen;
  std::set<std::tuple<bool, int64_t, std::string>> bs_seen;
  std::set<std::pair<std::string, int64_t>> sa;
  int64_t b_sum = 0;
  for (const Row& r : rows_) {
    if (ab_seen.insert({r.a, r.b.has_value(), r.b.value_or(0)}).second) {
      ab_a.push_back(std::to_string(r.a));
      ab_b.push_back(cell(r.b));
      b_sum += r.b.value_or(0);
    }
    if (r.x > 0 && bs_seen.insert({r.b.has_value(), r.b.value_or(0), r.s}).second) {
      bs_b.push_back(cell(r.b));
      bs_s.push_back("\"" + r.s + "\"");
    }
    sa.insert({r.s, r.a});
  }
  std::vector<std::string> sa_s, sa_a;
  for (const auto& [s, a] : sa) {
    sa_s.push_back("\"" + s + "\"");
    sa_a.push_back(std::to_string(a));
  }
  struct Case {
    std::string sql;
    std::vector<std::string> expected;
    bool partitioned;  // folded by partition helpers from 4 workers on
  };
  const Case cases[] = {
      {"SELECT DISTINCT a, b FROM read_parquet('t')", {column_of(ab_a), column_of(ab_b)}, true},
      {"SELECT COUNT(*), SUM(b) FROM (SELECT DISTINCT a, b FROM read_parquet('t')) AS d",
       {"[" + std::to_string(ab_seen.size()) + "]", "[" + std::to_string(b_sum) + "]"},
       true},
      {"SELECT DISTINCT b, s FROM read_parquet('t') WHERE x > 0", {column_of(bs_b), column_of(bs_s)}, true},
      {"SELECT DISTINCT s, a FROM read_parquet('t') ORDER BY s, a", {column_of(sa_s), column_of(sa_a)}, false},
  };
  for (const Case& c : cases) {
    for (uint64_t workers : {1u, 2u, 4u, 8u}) {
      const std::string where = c.sql + " at " + std::to_string(workers) + " workers";
      auto got = run(c.sql, workers);
      ASSERT_TRUE(got) << where << ": " << got.error();
      EXPECT_EQ(test_support::column_texts(*got), c.expected) << where;
      if (c.partitioned && workers >= 4) {
        EXPECT_GT(got->metrics.partition_fold_batches, 0u) << where;
      }
    }
  }
}

TEST_F(GroupingFamily, DistinctFailsAsItsPickFailsAtEveryWorkerCount) {
  // A key whose evaluation fails on a row the tally knows: the message of
  // 1 worker at every count.
  const std::string sql = "SELECT DISTINCT a, x / (a - 7.0) FROM read_parquet('t')";
  auto reference = run(sql, 1);
  ASSERT_FALSE(reference);
  EXPECT_NE(reference.error().find("division by zero"), std::string::npos) << reference.error();
  for (uint64_t workers : {2u, 4u, 8u}) {
    auto got = run(sql, workers);
    ASSERT_FALSE(got) << workers;
    EXPECT_EQ(got.error(), reference.error()) << workers;
  }
}

TEST_F(UnionFamily, GroupingOverUnionAllReadsEachBranchOnItsLanes) {
  // Per s: rows and sums of x over t's rows with x > 0 and u's with a < 30;
  // per a: the sum of t's d and u's x (the union converts u's INTEGER x to
  // t's DECIMAL d); the distinct (a, b) pairs of both files. Rows as
  // sorted_row_texts prints them.
  std::map<std::string, std::pair<int64_t, int64_t>> by_s;
  std::map<int64_t, int64_t> by_a;
  std::set<std::tuple<int64_t, bool, int64_t>> pairs, t_pairs, t_kept, u_pairs;
  for (const Row& r : rows_) {
    t_pairs.insert({r.a, r.b.has_value(), r.b.value_or(0)});
    if (r.x > 0) t_kept.insert({r.a, r.b.has_value(), r.b.value_or(0)});
  }
  for (const Row& r : other_) u_pairs.insert({r.a, r.b.has_value(), r.b.value_or(0)});
  size_t both = 0, kept_only = 0;
  for (const auto& p : t_pairs) both += u_pairs.count(p);
  for (const auto& p : t_kept) kept_only += u_pairs.count(p) == 0 ? 1 : 0;
  for (const Row& r : rows_) {
    if (r.x > 0) {
      by_s[r.s].first += 1;
      by_s[r.s].second += r.x;
    }
    by_a[r.a] += int64_t(r.d);
    pairs.insert({r.a, r.b.has_value(), r.b.value_or(0)});
  }
  for (const Row& r : other_) {
    if (r.a < 30) {
      by_s[r.s].first += 1;
      by_s[r.s].second += r.x;
    }
    by_a[r.a] += r.x;
    pairs.insert({r.a, r.b.has_value(), r.b.value_or(0)});
  }
  auto sorted = [](std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  std::vector<std::string> s_rows, a_rows;
  for (const auto& [key, g] : by_s) {
    s_rows.push_back("[\"" + key + "\"]|[" + std::to_string(g.first) + "]|[" + std::to_string(g.second) + "]|");
  }
  for (const auto& [key, sum] : by_a) a_rows.push_back("[" + std::to_string(key) + "]|[" + std::to_string(sum) + "]|");
  struct Case {
    std::string sql;
    std::vector<std::string> expected;
    bool lanes;  // every branch evaluated on its scan lanes, not behind the ordered fold helper
  };
  const Case cases[] = {
      {"SELECT s, COUNT(*), SUM(x) FROM (SELECT s, x FROM read_parquet('t') WHERE x > 0 UNION ALL "
       "SELECT s, x FROM read_parquet('u') WHERE a < 30) AS g GROUP BY s",
       sorted(s_rows), true},
      {"SELECT a, SUM(v) FROM (SELECT a, d AS v FROM read_parquet('t') UNION ALL "
       "SELECT a, x FROM read_parquet('u')) AS g GROUP BY a",
       sorted(a_rows), false},
      {"SELECT COUNT(*) FROM (SELECT a, b FROM read_parquet('t') UNION SELECT a, b FROM read_parquet('u')) AS g",
       {"[" + std::to_string(pairs.size()) + "]|"}, false},
      // Branches tagged with their side: the lanes take the tag as a constant.
      {"SELECT COUNT(*) FROM (SELECT a, b FROM read_parquet('t') INTERSECT SELECT a, b FROM read_parquet('u')) AS g",
       {"[" + std::to_string(both) + "]|"}, false},
      {"SELECT COUNT(*) FROM (SELECT a, b FROM read_parquet('t') WHERE x > 0 EXCEPT "
       "SELECT a, b FROM read_parquet('u')) AS g",
       {"[" + std::to_string(kept_only) + "]|"}, false},
  };
  for (const Case& c : cases) {
    for (uint64_t workers : {1u, 2u, 4u, 8u}) {
      const std::string where = c.sql + " at " + std::to_string(workers) + " workers";
      auto got = run(c.sql, workers);
      ASSERT_TRUE(got) << where << ": " << got.error();
      EXPECT_EQ(test_support::sorted_row_texts(*got), c.expected) << where;
      if (c.lanes) {
        EXPECT_EQ(got->metrics.ordered_fold_batches, 0u) << where;
      }
    }
  }
}

}  // namespace
}  // namespace quorlix
