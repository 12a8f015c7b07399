// The keyless aggregate above a grouping read straight from the grouping's
// group states (partition_fold::fold_outer_states), without its output
// rows, held against the output rows folded (the same statement with a
// LIMIT of every group below the aggregate, which reads the groups' order
// and so their rows) at 1, 2, 4 and 8 workers: the same result row
// wherever the road is taken or declined
// (keys read above, INTEGER sums, expressions, a HAVING below, no group at
// all), the same failure where a grouping's sum passes 38 digits or an
// argument fails, the roomy row or the budget's refusal under budgets from
// too small to roomy, the roomy row with a spill store; and the answer
// against a tally of the file. The tallies a partitioned fold makes ahead
// (partition_fold::Fold::tally_outer) are held against the output rows the
// same way, with partitions cut into chunks of several sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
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

constexpr int64_t kRows = 24000;
// 38 digits: two of them pass 38 digits, and 128 bits.
using test_support::kHuge;
// Two of them pass 38 digits but not 128 bits.
const types::int128 kLarge = types::int128(6) * types::int128(1000000000000000000) *
                             types::int128(1000000000000000000) * 10;

struct Row {
  int64_t id, k, j;
  std::optional<int64_t> n;
  std::optional<int64_t> m;  // DECIMAL(12, 2), in hundredths
  types::int128 d;            // +kHuge in the first half of the file, -kHuge after
  types::int128 e;            // kLarge
};

std::vector<Row> fixture_rows() {
  std::vector<Row> rows;
  for (int64_t i = 0; i < kRows; ++i) {
    const uint64_t h = mix(uint64_t(i) * 6271 + 5);
    Row r;
    r.id = i;
    r.k = int64_t((h >> 8) % 9000);
    r.j = int64_t((h >> 24) % 3);
    if (h % 17 != 0) r.n = int64_t((h >> 32) % 2000) - 1000;
    // Some groups see no m at all: their SUM is NULL.
    if (h % 5 != 0 && r.k % 11 != 0) r.m = int64_t((h >> 12) % 200000) - 100000;
    r.d = i < kRows / 2 ? kHuge : -kHuge;
    r.e = kLarge;
    rows.push_back(r);
  }
  return rows;
}

void write_fixture(const std::filesystem::path& path, const std::vector<Row>& rows) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("k", arrow::int64()),
                               arrow::field("j", arrow::int64()), arrow::field("n", arrow::int64()),
                               arrow::field("d", arrow::decimal128(38, 0)),
                               arrow::field("e", arrow::decimal128(38, 0)),
                               arrow::field("m", arrow::decimal128(12, 2))});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), k(arrow::int64()), j(arrow::int64()), n(arrow::int64());
  arrow::Decimal128Builder d(38, 0), e(38, 0);
  arrow::Decimal128Builder m(12, 2);
  for (const Row& r : rows) {
    id.append(r.id);
    k.append(r.k);
    j.append(r.j);
    if (r.n) n.append(*r.n); else n.append_null();
    d.append(r.d);
    e.append(r.e);
    if (r.m) m.append(*r.m); else m.append_null();
  }
  auto batch = *arrow::RecordBatch::make(
      schema, {id.finish(), k.finish(), j.finish(), n.finish(), d.finish_unchecked(), e.finish_unchecked(),
                m.finish_unchecked()});
  ASSERT_TRUE(test_support::write_parquet(path, *batch, 4000));
}

class FoldedStates : public test_support::FolderFixture {
 protected:
  void SetUp() override {
    make_folder("quorlix-folded-states");
    rows_ = fixture_rows();
    ASSERT_NO_FATAL_FAILURE(write_fixture(dir_ / "t.parquet", rows_));
    use_small_file(dir_ / "t.parquet");
  }
  // One run; `took` counts the groupings whose states the aggregate above
  // read, `ahead` the partitions tallied ahead.
  Result<execute::Execution> run(const std::string& sql, uint64_t workers, uint64_t* took = nullptr,
                                 uint64_t* ahead = nullptr) {
    const uint64_t before = fold::testing::folded_state_outers();
    const uint64_t ahead_before = fold::testing::tallied_ahead_partitions();
    options_.workers = workers;
    auto got = test_support::run_relational(sql, options_, local_);
    if (took) *took = fold::testing::folded_state_outers() - before;
    if (ahead) *ahead = fold::testing::tallied_ahead_partitions() - ahead_before;
    return got;
  }

  // The statement on the output rows' road at one worker: a LIMIT of every
  // group right below the aggregate (the grouping's last ") AS g"), which
  // then reads the groups' rows in their order. The road is checked not
  // to read the states.
  Result<execute::Execution> rows_road(const std::string& sql) {
    std::string limited = sql;
    const size_t at = limited.rfind(") AS g");
    EXPECT_NE(at, std::string::npos) << sql;
    if (at != std::string::npos) limited.insert(at, " LIMIT 1000000000");
    uint64_t took = 0;
    auto got = run(limited, 1, &took);
    EXPECT_EQ(took, 0u) << limited;
    return got;
  }

  std::vector<Row> rows_;
};

const uint64_t kWorkers[] = {1, 2, 4, 8};

std::vector<std::string> texts(const execute::Execution& e) { return test_support::column_texts(e); }

TEST_F(FoldedStates, ResultsAreTheOutputRowsAndTheRoadIsTakenWhereItApplies) {
  const std::string inner = "(SELECT k, j, SUM(n) AS s, COUNT(*) AS c, COUNT(n) AS cn, SUM(m) AS q "
                            "FROM read_parquet('t') GROUP BY k, j)";
  struct Case {
    std::string sql;
    bool taken;
  };
  const Case cases[] = {
      {"SELECT COUNT(*), SUM(q), MAX(c), MIN(q), AVG(q), COUNT(q), MAX(q), MIN(c), COUNT(c), MAX(cn) FROM " +
           inner + " AS g",
       true},
      // Renames and a SELECT * between; an expression over the aggregates.
      {"SELECT SUM(q) / COUNT(*), MIN(c) + 1, MAX(q) FROM (SELECT * FROM " + inner + " AS h) AS g", true},
      {"SELECT COUNT(*) FROM " + inner + " AS g", true},
      // One key only: the numeric grouping.
      {"SELECT COUNT(*), SUM(q), MAX(c) FROM (SELECT k, SUM(m) AS q, COUNT(*) AS c FROM read_parquet('t') "
       "GROUP BY k) AS g",
       true},
      // Every sum NULL.
      {"SELECT COUNT(*), SUM(q), MIN(q), COUNT(q), AVG(q) FROM (SELECT k, j, SUM(m) AS q FROM read_parquet('t') "
       "WHERE m IS NULL GROUP BY k, j) AS g",
       true},
      // No group at all.
      {"SELECT COUNT(*), SUM(q), MAX(c) FROM (SELECT k, j, SUM(m) AS q, COUNT(*) AS c FROM read_parquet('t') "
       "WHERE id < 0 GROUP BY k, j) AS g",
       false},
      // A key read above, a sum of INTEGER values, a HAVING below.
      {"SELECT MAX(k), COUNT(*), SUM(q) FROM " + inner + " AS g", false},
      {"SELECT COUNT(*), MIN(s), MAX(s) FROM " + inner + " AS g", false},
      {"SELECT COUNT(*), SUM(q) FROM (SELECT k, j, SUM(m) AS q FROM read_parquet('t') GROUP BY k, j "
       "HAVING COUNT(*) > 2) AS g",
       false},
      {"SELECT COUNT(*), SUM(q) FROM " + inner + " AS g WHERE c > 2", false},
  };
  for (const Case& c : cases) {
    auto reference = rows_road(c.sql);
    ASSERT_TRUE(reference) << c.sql << ": " << reference.error();
    for (uint64_t workers : kWorkers) {
      uint64_t took_new = 0;
      auto states = run(c.sql, workers, &took_new);
      const std::string where = c.sql + " workers " + std::to_string(workers);
      ASSERT_NO_FATAL_FAILURE(test_support::expect_as_reference(states, reference, where));
      EXPECT_EQ(took_new, c.taken ? 1u : 0u) << where;
    }
  }
  // Against a tally of the file: groups, the most rows of one, the sum of
  // m and the least and greatest group sum of m among groups with some m.
  struct Tally {
    int64_t rows = 0;
    types::int128 sum = 0;
    bool some = false;
  };
  std::map<std::pair<int64_t, int64_t>, Tally> groups;
  for (const Row& r : rows_) {
    Tally& g = groups[{r.k, r.j}];
    g.rows += 1;
    if (r.m) {
      g.sum += *r.m;
      g.some = true;
    }
  }
  int64_t most = 0, with_m = 0;
  types::int128 total = 0, least = 0, greatest = 0;
  for (const auto& [key, g] : groups) {
    most = std::max(most, g.rows);
    if (!g.some) continue;
    least = with_m == 0 ? g.sum : std::min(least, g.sum);
    greatest = with_m == 0 ? g.sum : std::max(greatest, g.sum);
    total += g.sum;
    ++with_m;
  }
  ASSERT_LT(with_m, int64_t(groups.size()));  // some sums are NULL
  auto hundredths = [](types::int128 v) {
    const bool negative = v < 0;
    const auto a = negative ? -v : v;
    const std::string cents = std::to_string(int64_t(a % 100));
    return std::string(negative ? "-" : "") + std::to_string(int64_t(a / 100)) + "." +
           (cents.size() < 2 ? "0" : "") + cents;
  };
  for (uint64_t workers : {1u, 8u}) {
    uint64_t took = 0;
    auto got = run("SELECT COUNT(*), MAX(c), COUNT(q), SUM(q), MIN(q), MAX(q) FROM " + inner + " AS g", workers,
                   &took);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(took, 1u);
    EXPECT_EQ(texts(*got), (std::vector<std::string>{"[" + std::to_string(groups.size()) + "]",
                                                      "[" + std::to_string(most) + "]",
                                                      "[" + std::to_string(with_m) + "]",
                                                      "[" + hundredths(total) + "]", "[" + hundredths(least) + "]",
                                                      "[" + hundredths(greatest) + "]"}))
        << "workers " << workers;
  }
}

TEST_F(FoldedStates, FailuresAreTheOutputRows) {
  // One group a row: the first half adds kHuge, the second takes it away;
  // groups of several rows pass 38 digits, which their output refuses.
  const std::string per_row = "(SELECT id, k, SUM(d) AS z, COUNT(*) AS c FROM read_parquet('t') GROUP BY id, k)";
  struct Case {
    std::string sql;
    bool fails;
  };
  const Case cases[] = {
      {"SELECT SUM(z), COUNT(*), MAX(z), MIN(z), MAX(c) FROM " + per_row + " AS g", false},
      // Its total passes 38 digits.
      {"SELECT SUM(z), AVG(z) FROM (SELECT id, k, SUM(d) AS z FROM read_parquet('t') WHERE id < 12010 "
       "GROUP BY id, k) AS g",
       true},
      {"SELECT COUNT(*), MAX(z) FROM (SELECT k, j, SUM(d) AS z FROM read_parquet('t') GROUP BY k, j) AS g", true},
      {"SELECT COUNT(*), MIN(z) FROM (SELECT k, j, SUM(e) AS z FROM read_parquet('t') GROUP BY k, j) AS g", true},
      {"SELECT COUNT(*), SUM(s) FROM (SELECT k, j, SUM(FACTORIAL(CASE WHEN id BETWEEN 20000 AND 20010 THEN 25 "
       "ELSE 1 END)) AS s FROM read_parquet('t') GROUP BY k, j) AS g",
       true},
  };
  for (const Case& c : cases) {
    auto reference = rows_road(c.sql);
    ASSERT_EQ(bool(reference), !c.fails) << c.sql << ": " << (reference ? "" : reference.error());
    for (uint64_t workers : kWorkers) {
      auto states = run(c.sql, workers);
      ASSERT_NO_FATAL_FAILURE(
          test_support::expect_as_reference(states, reference, c.sql + " workers " + std::to_string(workers)));
    }
  }
}

// Budgets from too small to roomy; then a spill store under a small
// budget, where the roomy answer comes.
TEST_F(FoldedStates, BudgetsAndSpillGiveTheRoomyRowOrRefuse) {
  const std::string sql = "SELECT COUNT(*), SUM(q), MAX(c), MIN(q) FROM (SELECT k, j, SUM(m) AS q, "
                          "COUNT(*) AS c FROM read_parquet('t') GROUP BY k, j) AS g";
  const auto roomy_rows = rows_road(sql);
  test_support::expect_budgets_fit_or_refuse(
      options_, {uint64_t(256) << 10, uint64_t(2) << 20, uint64_t(12) << 20, uint64_t(64) << 20}, {1, 2, 4, 8},
      roomy_rows, [&](uint64_t workers) { return run(sql, workers); });

  const std::filesystem::path spill_dir = dir_ / "spill";
  auto settings = test_support::spill_settings(spill_dir, false);
  options_.memory_bytes = uint64_t(1) << 30;
  options_.spill.reset();
  auto roomy = rows_road(sql);
  ASSERT_TRUE(roomy) << roomy.error();
  options_.memory_bytes = uint64_t(4) << 20;
  options_.spill = settings;
  for (uint64_t workers : {1u, 8u}) {
    auto states = run(sql, workers);
    ASSERT_NO_FATAL_FAILURE(
        test_support::expect_as_reference(states, roomy, "spilling workers " + std::to_string(workers)));
  }
  options_.spill.reset();
  EXPECT_TRUE(std::filesystem::is_empty(spill_dir));
}

// Tallies made ahead: the rows of the output rows, and their failures, at
// every worker count and chunk size
// (one group a chunk, a few hundred, the default of more than a partition
// holds); taken for every partition where partitions fold and the states
// are read, never otherwise.
TEST_F(FoldedStates, TalliesAheadAreTheOutputRows) {
  const std::string inner = "(SELECT k, j, SUM(n) AS s, COUNT(*) AS c, COUNT(n) AS cn, SUM(m) AS q "
                            "FROM read_parquet('t') GROUP BY k, j)";
  struct Case {
    std::string sql;
    bool read;   // the states are read (at any worker count)
    bool fails;  // with the output rows' message
  };
  const Case cases[] = {
      {"SELECT COUNT(*), SUM(q), MAX(c), MIN(q), AVG(q), COUNT(q), MAX(q), MIN(c), COUNT(c), MAX(cn) FROM " +
           inner + " AS g",
       true, false},
      // No NULL argument: the COUNT(*) reads the SUM's counts.
      {"SELECT COUNT(*), SUM(q), MAX(c), MIN(c), MIN(q), MAX(q) FROM (SELECT k, j, SUM(m) AS q, "
       "COUNT(*) AS c FROM read_parquet('t') WHERE m IS NOT NULL GROUP BY k, j) AS g",
       true, false},
      // A filter below: fewer rows than groups of the file, some sums NULL.
      {"SELECT COUNT(*), SUM(q), MIN(q), COUNT(q), MAX(c) FROM (SELECT k, j, SUM(m) AS q, COUNT(*) AS c "
       "FROM read_parquet('t') WHERE n > 0 GROUP BY k, j) AS g",
       true, false},
      // One key: partitions by key blocks.
      {"SELECT COUNT(*), SUM(q), MAX(c) FROM (SELECT k, SUM(m) AS q, COUNT(*) AS c FROM read_parquet('t') "
       "GROUP BY k) AS g",
       true, false},
      // One group a row, sums of +-38 digits that cancel out.
      {"SELECT SUM(z), COUNT(*), MAX(z), MIN(z), MAX(c) FROM (SELECT id, k, SUM(d) AS z, COUNT(*) AS c FROM "
       "read_parquet('t') GROUP BY id, k) AS g",
       true, false},
      // A total past 38 digits: read, and refused by the aggregate above.
      {"SELECT SUM(z), AVG(z) FROM (SELECT id, k, SUM(d) AS z FROM read_parquet('t') WHERE id < 12010 "
       "GROUP BY id, k) AS g",
       true, true},
      // Declined: a key read above; a group sum past 38 digits (in 128
      // bits, and past them).
      {"SELECT MAX(k), COUNT(*), SUM(q) FROM " + inner + " AS g", false, false},
      {"SELECT COUNT(*), MAX(z) FROM (SELECT k, j, SUM(d) AS z FROM read_parquet('t') GROUP BY k, j) AS g", false,
       true},
      {"SELECT COUNT(*), MIN(z) FROM (SELECT k, j, SUM(e) AS z FROM read_parquet('t') GROUP BY k, j) AS g", false,
       true},
  };
  const auto folded_from = [](const std::string& sql) -> uint64_t {
    const size_t group_by = sql.find("GROUP BY ");
    const std::string keys = sql.substr(group_by, sql.find(')', group_by) - group_by);
    return sql.find(" WHERE ") == std::string::npos && keys.find(',') != std::string::npos ? 2 : 4;
  };
  for (const Case& c : cases) {
    auto reference = rows_road(c.sql);
    ASSERT_EQ(bool(reference), !c.fails) << c.sql << ": " << (reference ? "" : reference.error());
    for (uint64_t chunk : {uint64_t(1), uint64_t(300), uint64_t(0)}) {
      fold::testing::set_tally_chunk_groups(chunk);
      for (uint64_t workers : kWorkers) {
        const std::string where = c.sql + " workers " + std::to_string(workers) + " chunk " + std::to_string(chunk);
        uint64_t read = 0, took_new = 0;
        auto ahead = run(c.sql, workers, &read, &took_new);
        ASSERT_NO_FATAL_FAILURE(test_support::expect_as_reference(ahead, reference, where));
        EXPECT_EQ(read, c.read ? 1u : 0u) << where;
        // Partitions fold from 4 workers (two keys over every row of the
        // scan from 2): every one tallied ahead.
        if (c.read && workers >= folded_from(c.sql)) {
          EXPECT_GE(took_new, 2u) << where;
        } else {
          EXPECT_EQ(took_new, 0u) << where;
        }
      }
    }
    fold::testing::set_tally_chunk_groups(0);
  }
}

// Under budgets from too small to roomy, tallies made ahead give the roomy
// row or the budget's refusal.
TEST_F(FoldedStates, TalliesAheadUnderBudgetsFitOrRefuse) {
  const std::string sql = "SELECT COUNT(*), SUM(q), MAX(c), MIN(q) FROM (SELECT k, j, SUM(m) AS q, "
                          "COUNT(*) AS c FROM read_parquet('t') GROUP BY k, j) AS g";
  fold::testing::set_tally_chunk_groups(300);
  const auto roomy = rows_road(sql);
  test_support::expect_budgets_fit_or_refuse(
      options_, {uint64_t(256) << 10, uint64_t(2) << 20, uint64_t(12) << 20, uint64_t(64) << 20}, {1, 2, 4, 8},
      roomy, [&](uint64_t workers) { return run(sql, workers); });
  fold::testing::set_tally_chunk_groups(0);
}

}  // namespace
}  // namespace quorlix
