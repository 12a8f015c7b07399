// A grouping folded by partitions whose rows only a keyless aggregate of
// order-blind aggregates reads puts its groups out partition by partition,
// without tokens or the merge into first-encounter order. Held against the
// one-thread road at 1, 2, 4, 5 and 8 workers: the same result row, the
// same failure where a sum passes 38 digits or an argument fails, the
// roomy row or the budget's refusal under budgets from too small to roomy;
// the ordered road kept
// wherever something between or above could see the order (a LIMIT inside,
// a GROUP BY, WHERE, DISTINCT or computed argument above, an expression
// over the groups below, MIN of REAL values, where -0 and 0 tie, a sum of
// INTEGER values held wide, checked at every row); and the groups against
// a tally of the file. The aggregate above folds the grouping's output
// ranges on the output's threads (partition_fold::OuterFold) from 2
// workers, held against the ranges passed to it one by one at 1 worker.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "execute.h"
#include "execute/aggregation/partition_fold.h"
#include "execute/stream.h"
#include "memory.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

namespace fold = execute::aggregation::partition_fold;
using test_support::mix;

// Six row groups of 2,000 rows read as batches of 500: enough for the
// partitioned roads at every worker count below.
constexpr int64_t kRows = 12000;
// Keys k: about 0.9 rows per (k, j) group, some groups of three or more.
constexpr int64_t kKeys = 4500;
// 38 digits: two of them pass 38 digits, a few thousand pass 128 bits.
using test_support::kHuge;

struct Row {
  int64_t id, k, j;
  std::optional<int64_t> n;
  std::optional<int64_t> m;  // DECIMAL(12, 2), in hundredths
  int64_t big;
  int64_t sb;  // +big in the first half of the file, -big after
  types::int128 d;  // +kHuge in the first half of the file, -kHuge after
  double f;
};

std::vector<Row> fixture_rows() {
  std::vector<Row> rows;
  const double reals[] = {-0.0, 0.0, 1.5, -2.5};
  for (int64_t i = 0; i < kRows; ++i) {
    const uint64_t h = mix(uint64_t(i) * 7919 + 11);
    Row r;
    r.id = i;
    r.k = int64_t((h >> 8) % kKeys);
    r.j = int64_t((h >> 24) % 3);
    if (h % 17 != 0) r.n = int64_t((h >> 32) % 2000) - 1000;
    if (h % 13 != 0) r.m = int64_t((h >> 12) % 200000) - 100000;
    r.big = int64_t(4000000000000000000) + int64_t((h >> 40) % 1000);
    r.sb = i < kRows / 2 ? r.big : -r.big;
    r.d = i < kRows / 2 ? kHuge : -kHuge;
    r.f = reals[(h >> 50) % 4];
    rows.push_back(r);
  }
  return rows;
}

void write_fixture(const std::filesystem::path& path, const std::vector<Row>& rows) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("k", arrow::int64()),
                               arrow::field("j", arrow::int64()), arrow::field("n", arrow::int64()),
                               arrow::field("big", arrow::int64()), arrow::field("sb", arrow::int64()),
                               arrow::field("d", arrow::decimal128(38, 0)),
                               arrow::field("f", arrow::float64()),
                               arrow::field("m", arrow::decimal128(12, 2))});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), k(arrow::int64()), j(arrow::int64()),
      n(arrow::int64()), big(arrow::int64()), sb(arrow::int64());
  arrow::Decimal128Builder d(38, 0);
  arrow::PrimitiveBuilder<double> f(arrow::float64());
  arrow::Decimal128Builder m(12, 2);
  for (const Row& r : rows) {
    id.append(r.id);
    k.append(r.k);
    j.append(r.j);
    if (r.n) n.append(*r.n); else n.append_null();
    big.append(r.big);
    sb.append(r.sb);
    d.append(r.d);
    f.append(r.f);
    if (r.m) m.append(*r.m); else m.append_null();
  }
  auto batch = *arrow::RecordBatch::make(schema, {id.finish(), k.finish(), j.finish(), n.finish(),
                                                  big.finish(), sb.finish(), d.finish_unchecked(), f.finish(), m.finish_unchecked()});
  ASSERT_TRUE(test_support::write_parquet(path, *batch, 2000));
}

class UnorderedFold : public test_support::FolderFixture {
 protected:
  void SetUp() override {
    make_folder("quorlix-unordered-fold");
    rows_ = fixture_rows();
    ASSERT_NO_FATAL_FAILURE(write_fixture(dir_ / "t.parquet", rows_));
    use_small_file(dir_ / "t.parquet");
    options_.batch_rows = 500;
  }
  // One run; `took` counts the folds started without tokens, `outer` the
  // groupings whose output the aggregate above took folded.
  Result<execute::Execution> run(const std::string& sql, uint64_t workers, uint64_t* took = nullptr,
                                 uint64_t* outer = nullptr) {
    options_.workers = workers;
    const uint64_t before = fold::testing::unordered_folds();
    const uint64_t outer_before = fold::testing::folded_outers();
    auto got = test_support::run_relational(sql, options_, local_);
    if (took) *took = fold::testing::unordered_folds() - before;
    if (outer) *outer = fold::testing::folded_outers() - outer_before;
    return got;
  }

  std::vector<Row> rows_;
};

const uint64_t kWorkers[] = {1, 2, 4, 5, 8};

std::vector<std::string> texts(const execute::Execution& e) { return test_support::column_texts(e); }

TEST_F(UnorderedFold, ResultsAreTheOneThreadRoadsAndTheRoadIsTakenOnlyWhereNothingSeesTheOrder) {
  const std::string inner = "(SELECT k, j, SUM(n) AS s, COUNT(*) AS c, AVG(n) AS av, MIN(f) AS lo, "
                            "SUM(m) AS q FROM read_parquet('t') GROUP BY k, j)";
  struct Case {
    std::string sql;
    bool unordered;  // the new road may put the groups out unordered
  };
  const Case cases[] = {
      {"SELECT COUNT(*), SUM(q), MAX(c), MIN(s), AVG(q), COUNT(s), MAX(s) FROM " + inner + " AS g", true},
      {"SELECT MAX(k), MIN(j), MIN(c), SUM(q) FROM (SELECT * FROM " + inner + " AS h) AS g", true},
      // Sums of INTEGER values held wide are checked against 38 digits at
      // every row: which rows come first may decide.
      {"SELECT COUNT(*), SUM(s) FROM " + inner + " AS g", false},
      {"SELECT AVG(c) FROM " + inner + " AS g", false},
      // Order-blind aggregates of REAL values may not be: -0 and 0 tie.
      {"SELECT COUNT(*), MIN(lo), MAX(lo) FROM " + inner + " AS g", false},
      {"SELECT COUNT(*), MAX(av) FROM " + inner + " AS g", false},
      // An expression over the groups could fail on one before another.
      {"SELECT COUNT(*), MAX(e) FROM (SELECT k, j, SUM(n) * 2 AS e FROM read_parquet('t') GROUP BY k, j) AS g",
       false},
      // A LIMIT inside takes the first groups.
      {"SELECT COUNT(*), SUM(q), MAX(k) FROM (SELECT k, j, SUM(m) AS q "
       "FROM read_parquet('t') GROUP BY k, j LIMIT 3000) AS g",
       false},
      // Groups above come in the order of the rows below.
      {"SELECT c, COUNT(*), SUM(q) FROM " + inner + " AS g GROUP BY c", false},
      {"SELECT COUNT(*), SUM(q) FROM " + inner + " AS g WHERE c > 1", false},
      {"SELECT COUNT(DISTINCT s), SUM(q) FROM " + inner + " AS g", false},
      {"SELECT SUM(q * 2), COUNT(*) FROM " + inner + " AS g", false},
  };
  for (const Case& c : cases) {
    auto reference = run(c.sql, 1);
    ASSERT_TRUE(reference) << c.sql << ": " << reference.error();
    for (uint64_t workers : kWorkers) {
      uint64_t took_new = 0, outer_new = 0;
      auto unordered = run(c.sql, workers, &took_new, &outer_new);
      const std::string where = c.sql + " workers " + std::to_string(workers);
      ASSERT_NO_FATAL_FAILURE(test_support::expect_as_reference(unordered, reference, where));
      // The inner grouping reads every row of its scan: folded by
      // partitions from 2 workers.
      EXPECT_EQ(took_new, c.unordered && workers >= 2 ? 1u : 0u) << where;
      // The aggregate above takes the groups folded wherever the order is
      // not seen and there are threads beside the calling one.
      EXPECT_EQ(outer_new, c.unordered && workers >= 2 ? 1u : 0u) << where;
    }
  }
  // Against a tally of the file: groups, the most rows of one, the least
  // and most sum of n among groups with some n.
  struct Tally {
    int64_t sum = 0, rows = 0;
    bool some = false;
  };
  std::map<std::pair<int64_t, int64_t>, Tally> groups;
  for (const Row& r : rows_) {
    Tally& g = groups[{r.k, r.j}];
    g.rows += 1;
    if (r.n) {
      g.sum += *r.n;
      g.some = true;
    }
  }
  int64_t most = 0, least_sum = INT64_MAX, most_sum = INT64_MIN;
  for (const auto& [key, g] : groups) {
    most = std::max(most, g.rows);
    if (!g.some) continue;
    least_sum = std::min(least_sum, g.sum);
    most_sum = std::max(most_sum, g.sum);
  }
  auto got = run("SELECT COUNT(*), MAX(c), MIN(s), MAX(s) FROM " + inner + " AS g", 8);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"[" + std::to_string(groups.size()) + "]",
                                                    "[" + std::to_string(most) + "]",
                                                    "[" + std::to_string(least_sum) + "]",
                                                    "[" + std::to_string(most_sum) + "]"}));
}

TEST_F(UnorderedFold, SumsPastTheirLimitsFailOrPassAsOnTheOneThreadRoad) {
  // One group a row: the file's first half adds kHuge, the second takes it
  // away, so the first-encounter order's running sum passes 128 bits and
  // comes back to 0; partitions' groups in any other order pass 38 digits
  // on the way too.
  const std::string per_row = "(SELECT id, k, SUM(d) AS z, SUM(big) AS b, SUM(sb) AS w FROM read_parquet('t') GROUP BY id, k)";
  const std::string failing_argument =
      "SELECT COUNT(*), SUM(s) FROM (SELECT k, j, SUM(FACTORIAL(CASE WHEN id BETWEEN 9000 AND 9010 THEN 25 "
      "ELSE 1 END)) AS s FROM read_parquet('t') GROUP BY k, j) AS g";
  struct Case {
    std::string sql;
    bool fails;
  };
  const Case cases[] = {
      {"SELECT SUM(z), COUNT(*), MAX(z), MIN(z) FROM " + per_row + " AS g", false},
      {"SELECT SUM(z), AVG(z) FROM (SELECT id, k, SUM(d) AS z FROM read_parquet('t') WHERE id < 6010 "
       "GROUP BY id, k) AS g",
       true},
      {"SELECT SUM(b), AVG(b) FROM " + per_row + " AS g", true},
      {"SELECT SUM(w), AVG(w), MAX(w) FROM " + per_row + " AS g", false},
      // Groups of about three rows pass 64 bits.
      {"SELECT COUNT(*), MAX(b) FROM (SELECT k, j, SUM(big) AS b FROM read_parquet('t') GROUP BY k, j) AS g",
       true},
      {"SELECT SUM(z) FROM (SELECT id, k, SUM(d) + SUM(d) AS z FROM read_parquet('t') GROUP BY id, k) AS g", true},
      {failing_argument, true},
  };
  for (const Case& c : cases) {
    auto reference = run(c.sql, 1);
    ASSERT_EQ(bool(reference), !c.fails) << c.sql << ": " << (reference ? "" : reference.error());
    for (uint64_t workers : kWorkers) {
      auto got = run(c.sql, workers);
      ASSERT_NO_FATAL_FAILURE(
          test_support::expect_as_reference(got, reference, c.sql + " workers " + std::to_string(workers)));
    }
  }
  auto zero = run("SELECT SUM(z) FROM " + per_row + " AS g", 8);
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ(texts(*zero), std::vector<std::string>{"[0]"});
}

// Budgets from too small to roomy. Between about 1.9 and 3 MiB which run
// fits turns on timing and on the road at 4 to 8 workers, and is left
// out.
TEST_F(UnorderedFold, BudgetsFitOrRefuse) {
  const std::string sql = "SELECT COUNT(*), SUM(q), MAX(c) FROM (SELECT k, j, SUM(m) AS q, "
                          "COUNT(*) AS c FROM read_parquet('t') GROUP BY k, j) AS g";
  const auto roomy = run(sql, 1);
  test_support::expect_budgets_fit_or_refuse(
      options_, {uint64_t(256) << 10, uint64_t(768) << 10, uint64_t(1536) << 10, uint64_t(4) << 20,
                 uint64_t(6) << 20, uint64_t(64) << 20},
      {1, 2, 4, 5, 8}, roomy, [&](uint64_t workers) { return run(sql, workers); });
}

}  // namespace
}  // namespace quorlix
