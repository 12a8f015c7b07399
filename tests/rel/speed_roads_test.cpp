// Roads taken for speed, over a file with NULLs in every column, at 1, 2, 5
// and 8 workers: every road gives the rows of its reference in their order,
// fails with its message, and runs out of the budget where it does.
// - CTE replays as parallel sources: the operators right above a CTE replay
//   (a Filter, an aggregate's evaluation and batch grouping) hand it their
//   per-batch work, which it runs on batch workers, and a hash join probes
//   a replay built already on its batch workers; held against the rows at
//   1 worker, where the replay feeds those operators its kept batches and
//   they do their own work. A CTE read once, twice and three times, inside
//   a subquery, over no rows.
// - DISTINCT aggregates beside COUNTs: batches stay queued on the DISTINCT
//   helpers (and the scan lanes route and code them) while the caller folds
//   the COUNTs, on both roads.
// - A single build row met by every probe row (an uncorrelated scalar
//   subquery joined to every row): the probe's columns pass through with
//   the row's values repeated beside them; held against the unoptimised
//   road at 1 worker, which takes every probe row.
// - Probe rows that each meet one build row (a lookup of a unique key): a
//   batch whose rows all met one build row, in order, passes its columns
//   through beside the build rows taken; held against the unoptimised road
//   at 1 worker, which takes every probe row.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "execute.h"
#include "execute/distinct_workers.h"
#include "memory.h"
#include "rel/operators.h"
#include "rel/probe.h"
#include "rel/replay.h"
#include "support/bound.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

constexpr int64_t kRows = 30000;

using test_support::mix;

struct Row {
  int64_t id;
  std::optional<int64_t> k, n;
  std::optional<std::string> t;
  std::optional<int64_t> d;  // hundredths
};

std::vector<Row> rows_of(uint64_t seed) {
  std::vector<Row> rows;
  for (int64_t i = 0; i < kRows; ++i) {
    const uint64_t h = mix(uint64_t(i) * 7919 + seed);
    Row r;
    r.id = i;
    if (h % 37 != 0) r.k = int64_t((h >> 8) % 4000);
    if (h % 29 != 0) r.n = int64_t((h >> 32) % 2000) - 1000;
    if (h % 31 != 0) r.t = "t" + std::to_string((h >> 40) % 20);
    if (h % 23 != 0) r.d = int64_t((h >> 44) % 100000) - 50000;
    rows.push_back(std::move(r));
  }
  return rows;
}

void write_rows(const std::filesystem::path& path, const std::vector<Row>& rows) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("k", arrow::int64()),
                               arrow::field("n", arrow::int64()), arrow::field("t", arrow::utf8()),
                               arrow::field("d", arrow::decimal128(15, 2))});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), k(arrow::int64()), n(arrow::int64());
  arrow::BinaryBuilder t(arrow::utf8());
  arrow::Decimal128Builder d(15, 2);
  auto put = [](arrow::PrimitiveBuilder<int64_t>& to, const std::optional<int64_t>& v) {
    if (v) to.append(*v); else to.append_null();
  };
  for (const Row& r : rows) {
    id.append(r.id);
    put(k, r.k);
    put(n, r.n);
    if (r.t) t.append(*r.t); else t.append_null();
    if (r.d) d.append(*r.d); else d.append_null();
  }
  auto batch = *arrow::RecordBatch::make(schema, {id.finish(), k.finish(), n.finish(), *t.finish(),
                                                  d.finish_unchecked()});
  ASSERT_TRUE(test_support::write_parquet(path, *batch, 4000));
}

std::vector<std::string> columns(const execute::Execution& e) { return test_support::column_texts(e); }

class SpeedRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quorlix-speed-roads-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    rows_ = rows_of(11);
    ASSERT_NO_FATAL_FAILURE(write_rows(dir_ / "f.parquet", rows_));
    options_.predicate_cache_bytes = uint64_t(16) << 20;
    options_.memory_bytes = uint64_t(1) << 30;
    options_.batch_rows = 500;
    local_ = [this](std::string_view reader, std::string_view path) -> Result<std::string> {
      if (reader != "read_parquet") return Err("unsupported: reader");
      if (path != "f") return Err("no such file");
      return (dir_ / "f.parquet").string();
    };
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
  }

  // `fast` no longer picks a road: every case runs the roads users get.
  Result<execute::Execution> run(const std::string& sql, uint64_t workers, bool /*fast*/) {
    options_.workers = workers;
    auto got = test_support::run_relational(sql, options_, local_);
    return got;
  }
  // The unoptimised road at 1 worker: no pass-through, no replay work.
  Result<execute::Execution> plain(const std::string& sql) {
    execute::Options options = options_;
    options.workers = 1;
    options.optimise = false;
    return test_support::run_relational(sql, options, local_);
  }

  // Every worker count on both roads fails as the handed-on road at 1 worker.
  void expect_old_failure(const std::string& sql) {
    test_support::expect_failures_alike(
        std::span(&sql, 1), {std::begin(kWorkers), std::end(kWorkers)},
        [&](const std::string& s) { return run(s, 1, false); },
        [&](const std::string& s, uint64_t workers, bool fast) { return run(s, workers, fast); });
  }

  // Under `bytes` of budget, on both roads at every worker count, `fits`
  // runs and `fails` runs out of the budget.
  void expect_budget(const std::string& fits, const std::string& fails, uint64_t bytes) {
    options_.memory_bytes = bytes;
    for (uint64_t workers : kWorkers) {
      for (bool fast : {false, true}) {
        auto small = run(fits, workers, fast);
        ASSERT_TRUE(small) << small.error() << " workers " << workers << " fast " << fast;
        auto got = run(fails, workers, fast);
        ASSERT_FALSE(got) << "workers " << workers << " fast " << fast;
        EXPECT_TRUE(memory::is_memory_exhaustion(got.error())) << got.error() << " workers " << workers;
      }
    }
  }

  // `sql` gives the reference rows in their order on both roads at every
  // worker count: the unoptimised road's at 1 worker where `counted` is
  // given, the handed-on road's at 1 worker where not. `counted` counts the
  // batches a join passes through (null: not counted): some exactly when
  // `taken` (unset: either).
  void expect_taken_rows(const std::string& sql, uint64_t execute::Metrics::*counted, std::optional<bool> taken) {
    auto reference = counted ? plain(sql) : run(sql, 1, false);
    ASSERT_TRUE(reference) << sql << ": " << reference.error();
    if (counted) {
      EXPECT_EQ(reference->metrics.*counted, 0u) << sql;
    }
    const auto expected = columns(*reference);
    for (uint64_t workers : kWorkers) {
      for (bool fast : {false, true}) {
        auto got = run(sql, workers, fast);
        ASSERT_TRUE(got) << sql << ": " << got.error();
        EXPECT_EQ(columns(*got), expected) << sql << " workers " << workers << " fast " << fast;
        if (counted && taken.has_value()) {
          EXPECT_EQ(got->metrics.*counted > 0, *taken) << sql << " workers " << workers << " fast " << fast;
        }
      }
    }
  }

  static constexpr uint64_t kWorkers[] = {1, 2, 5, 8};

  std::filesystem::path dir_;
  std::vector<Row> rows_;
  execute::Options options_;
  execute::LocalFiles local_;
};

const std::string kGrouped =
    "WITH g AS (SELECT k, SUM(n) AS s, COUNT(*) AS c, MAX(t) AS m FROM read_parquet('f') GROUP BY k) ";
const std::string kPlain = "WITH r AS (SELECT id, k, n, t, d FROM read_parquet('f') WHERE id % 3 <> 1) ";

TEST_F(SpeedRoads, CteReplaysGiveTheOneWorkerRowsInTheirOrder) {
  struct Case {
    std::string sql;
    bool shaped;  // a consumer hands the replay its work (from 5 workers on)
  };
  // Read twice, with a grouping without keys reading first: it reads the
  // build as it goes, and the probe of the built CTE goes in chunks: no
  // replay takes work.
  const Case cases[] = {
      // Read twice: grouped, then counted and summed above the average.
      {kGrouped + "SELECT COUNT(*), SUM(s), MIN(m) FROM g WHERE s > (SELECT AVG(s) FROM g)", false},
      // Read once: inlined, no replay.
      {kGrouped + "SELECT COUNT(*), SUM(s) FROM g WHERE s > 0", false},
      // Read three times, rows in the replay's order (no ORDER BY), NULL
      // keys and sums among them.
      {kGrouped + "SELECT k, s, c FROM g WHERE s > (SELECT AVG(s) FROM g) AND c < (SELECT MAX(c) FROM g)", true},
      {kPlain + "SELECT id, n, t FROM r WHERE n > (SELECT AVG(n) FROM r) OR n IS NULL", false},
      // Grouped above a replay; a text key; a filter above with NULLs.
      {kPlain + "SELECT t, COUNT(*), SUM(d), MAX(n), COUNT(DISTINCT k) FROM r WHERE d IS NULL OR d > 0 "
                "AND n < (SELECT MAX(n) FROM r) GROUP BY t ORDER BY t",
       true},
      {kPlain + "SELECT a.t, COUNT(*), SUM(a.n) FROM r a, (SELECT t FROM r WHERE n > 990) b WHERE a.t = b.t "
                "GROUP BY a.t ORDER BY 1",
       true},
      // Inside a subquery: IN and a scalar.
      {kGrouped + "SELECT k, s FROM g WHERE k IN (SELECT k FROM g WHERE c > 9) ORDER BY k", false},
      {kGrouped + "SELECT COUNT(*) FROM (SELECT k FROM g WHERE s < (SELECT AVG(s) - 100 FROM g)) x", false},
      // Empty: the CTE holds no rows, or the filter above keeps none.
      {"WITH e AS (SELECT k, SUM(n) AS s FROM read_parquet('f') WHERE id < 0 GROUP BY k) "
       "SELECT COUNT(*), SUM(s), AVG(s) FROM e WHERE s > (SELECT AVG(s) FROM e)",
       false},
      {kGrouped + "SELECT COUNT(*), SUM(s), MAX(m) FROM g WHERE s > (SELECT MAX(s) FROM g)", false},
  };
  for (const Case& c : cases) {
    auto reference = run(c.sql, 1, false);
    ASSERT_TRUE(reference) << c.sql << ": " << reference.error();
    const auto expected = columns(*reference);
    for (uint64_t workers : kWorkers) {
      for (bool fast : {false, true}) {
        auto got = run(c.sql, workers, fast);
        ASSERT_TRUE(got) << c.sql << ": " << got.error();
        EXPECT_EQ(columns(*got), expected) << c.sql << " workers " << workers << " fast " << fast;
        if (workers < rel::replay::kMinLaneWorkers) {
          EXPECT_EQ(got->metrics.replay_input_rows, 0u) << c.sql << " workers " << workers;
        } else if (c.shaped) {
          EXPECT_GT(got->metrics.replay_input_rows, 0u) << c.sql << " workers " << workers;
        }
      }
    }
  }
}

// The grouped CTE read twice, computed here: the groups of k (NULL one of
// them) whose sum of n is above the average of the sums, counted and summed.
TEST_F(SpeedRoads, TheCteReadTwiceMatchesATally) {
  std::map<std::optional<int64_t>, std::optional<int64_t>> sums;
  for (const Row& r : rows_) {
    auto& s = sums[r.k];
    if (r.n) s = s.value_or(0) + *r.n;
  }
  int64_t total = 0, summed = 0;
  for (const auto& [k, s] : sums) {
    if (s) total += *s, ++summed;
  }
  const double average = double(total) / double(summed);
  int64_t count = 0, above = 0;
  for (const auto& [k, s] : sums) {
    if (s && double(*s) > average) ++count, above += *s;
  }
  const std::string sql = kGrouped + "SELECT COUNT(*), SUM(s) FROM g WHERE s > (SELECT AVG(s) FROM g)";
  for (uint64_t workers : {1u, 4u, 8u}) {
    // The probe of the built CTE goes in chunks from 2 workers.
    const uint64_t before = rel::testing::chunked_replay_probe_runs();
    auto got = run(sql, workers, true);
    const uint64_t chunks = rel::testing::chunked_replay_probe_runs() - before;
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(columns(*got), (std::vector<std::string>{"[" + std::to_string(count) + "]",
                                                       "[" + std::to_string(above) + "]"}))
        << "workers " << workers;
    EXPECT_EQ(chunks > 0, workers > 1) << "workers " << workers;
  }
}

TEST_F(SpeedRoads, CteReplaysFailAsThePlainRoad) {
  // Rows near 20000 fail an argument or a predicate above the replay.
  const std::string late = "FACTORIAL(CASE WHEN id BETWEEN 20000 AND 20010 THEN 25 ELSE 1 END)";
  const std::string failing[] = {
      kPlain + "SELECT COUNT(*), SUM(n * " + late + ") FROM r WHERE n > (SELECT AVG(n) FROM r)",
      kPlain + "SELECT id FROM r WHERE n * " + late + " > (SELECT AVG(n) FROM r)",
      kPlain + "SELECT t, SUM(n) FROM r WHERE " + late + " > 0 AND n < (SELECT MAX(n) FROM r) GROUP BY t",
      kGrouped + "SELECT SUM(s * 40000000000000000000000000000000000) FROM g WHERE c > (SELECT AVG(c) FROM g)",
  };
  for (const std::string& sql : failing) ASSERT_NO_FATAL_FAILURE(expect_old_failure(sql));
  // A budget that holds the CTE but not the rows of both references joined
  // fails on both roads; a larger one runs both.
  expect_budget(kPlain + "SELECT COUNT(*), SUM(n) FROM r WHERE n > (SELECT AVG(n) FROM r)",
                kPlain + "SELECT a.id, b.id FROM r a, r b WHERE a.t = b.t AND a.n > (SELECT AVG(n) FROM r)",
                uint64_t(6) << 20);
}

TEST_F(SpeedRoads, DistinctBesideCountsGivesTheHandedOnRoadsRowsInItsOrder) {
  const std::string cases[] = {
      // A text key of few values, as the ship modes; NULL keys and values.
      "SELECT t, COUNT(DISTINCT k), COUNT(*) FROM @ GROUP BY t ORDER BY t",
      "SELECT t, COUNT(*), SUM(DISTINCT n), COUNT(DISTINCT d), COUNT(d), AVG(DISTINCT n) FROM @ GROUP BY t",
      // No keys; two keys, one computed; a filter below.
      "SELECT COUNT(DISTINCT n), COUNT(n), COUNT(*), COUNT(DISTINCT t) FROM @",
      "SELECT t, k % 3, COUNT(DISTINCT n), COUNT(*) FROM @ WHERE id % 5 <> 0 GROUP BY t, k % 3",
      // Many groups; no rows.
      "SELECT k, COUNT(DISTINCT t), COUNT(*), COUNT(n) FROM @ GROUP BY k",
      "SELECT t, COUNT(DISTINCT k), COUNT(*) FROM @ WHERE id < 0 GROUP BY t",
      "SELECT COUNT(DISTINCT k), COUNT(*) FROM @ WHERE id < 0",
  };
  for (const std::string& shape : cases) {
    std::string sql = shape;
    sql.replace(sql.find('@'), 1, "read_parquet('f')");
    ASSERT_NO_FATAL_FAILURE(expect_taken_rows(sql, nullptr, std::nullopt));
  }
}

// COUNT(DISTINCT k) and COUNT(*) per t, computed here.
TEST_F(SpeedRoads, DistinctBesideCountsMatchesATally) {
  std::map<std::optional<std::string>, std::pair<std::set<int64_t>, int64_t>> tally;
  for (const Row& r : rows_) {
    auto& [keys, count] = tally[r.t];
    if (r.k) keys.insert(*r.k);
    ++count;
  }
  std::string ts, distinct, counts;
  for (const auto& [t, v] : tally) {  // NULL first, as ORDER BY t puts it
    const std::string sep = ts.empty() ? "" : ", ";
    ts += sep + (t ? "\"" + *t + "\"" : "null");
    distinct += sep + std::to_string(v.first.size());
    counts += sep + std::to_string(v.second);
  }
  const std::string sql =
      "SELECT t, COUNT(DISTINCT k), COUNT(*) FROM read_parquet('f') GROUP BY t ORDER BY t NULLS FIRST";
  for (uint64_t workers : {1u, 8u}) {
    auto got = run(sql, workers, true);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(columns(*got), (std::vector<std::string>{"[" + ts + "]", "[" + distinct + "]", "[" + counts + "]"}))
        << "workers " << workers;
  }
}

TEST_F(SpeedRoads, DistinctBesideCountsFailsAsTheHandedOnRoad) {
  const std::string late = "FACTORIAL(CASE WHEN id BETWEEN 20000 AND 20010 THEN 25 ELSE 1 END)";
  const std::string failing[] = {
      "SELECT t, COUNT(DISTINCT n * " + late + "), COUNT(*) FROM read_parquet('f') GROUP BY t",
      "SELECT t, COUNT(*), SUM(DISTINCT n * 40000000000000000000000000000000000), COUNT(n) "
      "FROM read_parquet('f') GROUP BY t",
      "SELECT COUNT(*), COUNT(DISTINCT k), COUNT(" + late + ") FROM read_parquet('f')",
  };
  for (const std::string& sql : failing) ASSERT_NO_FATAL_FAILURE(expect_old_failure(sql));
  // Distinct values of many groups do not fit a budget the same values of
  // few groups fit in. The few groups' peak moves with how many batches are
  // queued at once (3.3-5.4 MB seen over the roads and worker counts), the
  // many groups' never falls below 11.8 MB: the budget sits between them
  // with room on both sides.
  expect_budget("SELECT t, COUNT(DISTINCT k), COUNT(*) FROM read_parquet('f') GROUP BY t",
                "SELECT id % 9000, COUNT(DISTINCT id), COUNT(DISTINCT -id), COUNT(*) FROM read_parquet('f') "
                "GROUP BY id % 9000",
                uint64_t(8) << 20);
}

TEST_F(SpeedRoads, ScalarValuesBesideEveryRowGiveTheUnoptimisedRowsInTheirOrder) {
  struct Case {
    std::string sql;
    bool broadcast;  // the join passes probe columns through
  };
  const std::string f = "read_parquet('f')";
  const Case cases[] = {
      // Rows in the scan's order (no ORDER BY), every column type, NULLs in
      // every column, the value in the output and in a filter above.
      {"SELECT id, k, n, t, d, (SELECT AVG(n) FROM " + f + ") AS a FROM " + f, true},
      {"SELECT id, t, d FROM " + f + " WHERE n > (SELECT AVG(n) FROM " + f + ") OR n IS NULL", true},
      // Two values, one of them text; a value that is NULL (no rows).
      {"SELECT id, n - (SELECT MIN(n) FROM " + f + "), (SELECT MAX(t) FROM " + f + ") FROM " + f +
           " WHERE id % 7 = 3",
       true},
      {"SELECT id, (SELECT SUM(n) FROM " + f + " WHERE id < 0) AS s FROM " + f + " WHERE k < 100", true},
      // Under a column pick, a grouping and an ORDER BY above; a CTE replay
      // below. The text and decimal columns the pick keeps are slices of
      // larger buffers: taken, not passed through.
      {"SELECT t, COUNT(*), SUM(d) FROM " + f + " WHERE d < (SELECT AVG(d) FROM " + f +
           ") GROUP BY t ORDER BY t",
       false},
      {"SELECT id, n FROM " + f + " WHERE k > (SELECT AVG(k) FROM " + f + ") ORDER BY n DESC, id LIMIT 20", true},
      {kPlain + "SELECT id, n, t FROM r WHERE n > (SELECT AVG(n) FROM r)", true},
      // A scalar over an empty input: no probe batch passes through.
      {"SELECT id, (SELECT MAX(n) FROM " + f + ") FROM " + f + " WHERE id < 0", false},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(expect_taken_rows(c.sql, &execute::Metrics::join_broadcast_batches, c.broadcast));
  }
  // Failures above the join and in the subquery, as at 1 worker.
  const std::string late = "FACTORIAL(CASE WHEN id BETWEEN 20000 AND 20010 THEN 25 ELSE 1 END)";
  const std::string failing[] = {
      "SELECT id FROM " + f + " WHERE n * " + late + " > (SELECT AVG(n) FROM " + f + ")",
      "SELECT id, n * (SELECT MAX(n) FROM " + f + ") * 100000000000000000000000000000000000 FROM " + f,
      "SELECT id FROM " + f + " WHERE n > (SELECT n FROM " + f + ")",
  };
  for (const std::string& sql : failing) ASSERT_NO_FATAL_FAILURE(expect_old_failure(sql));
  // A budget that holds the rows with the value beside them but not the
  // same rows joined to themselves by text fails.
  {
    // At one worker the least budget the statement runs in, and one byte
    // less: it runs in it and fails below it.
    const std::string sorted = "SELECT id, n, t, (SELECT AVG(n) FROM " + f + ") FROM " + f + " ORDER BY t, id";
    options_.memory_bytes = uint64_t(1) << 30;
    uint64_t low = 0, high = uint64_t(64) << 20;  // fails at low, runs at high
    while (high - low > 1) {
      const uint64_t mid = low + (high - low) / 2;
      options_.memory_bytes = mid;
      (run(sorted, 1, false) ? high : low) = mid;
    }
    options_.memory_bytes = high;
    auto fits = run(sorted, 1, true);
    EXPECT_TRUE(fits) << high << ": " << fits.error();
    options_.memory_bytes = high - 1;
    auto refused = run(sorted, 1, true);
    ASSERT_FALSE(refused) << high - 1;
    EXPECT_TRUE(memory::is_memory_exhaustion(refused.error())) << refused.error();
    options_.memory_bytes = uint64_t(1) << 30;
  }
  expect_budget("SELECT COUNT(*), SUM(n) FROM " + f + " WHERE n > (SELECT AVG(n) FROM " + f + ")",
                "SELECT a.id, b.id FROM " + f + " a, " + f + " b WHERE a.t = b.t AND a.n > (SELECT AVG(n) FROM " +
                    f + ")",
                uint64_t(6) << 20);
}

TEST_F(SpeedRoads, ProbeRowsMeetingOneBuildRowGiveTheUnoptimisedRowsInTheirOrder) {
  struct Case {
    std::string sql;
    std::optional<bool> passes;  // the join passes probe columns through (unset: either)
  };
  const std::string f = "read_parquet('f')";
  const Case cases[] = {
      // Every row meets itself: rows in the probe's order (no ORDER BY),
      // every column type, NULLs in every column but the key.
      {"SELECT a.id, a.k, a.n, a.t, a.d, b.n, b.t FROM " + f + " a JOIN " + f + " b ON a.id = b.id", true},
      {"SELECT a.id, a.t, b.d FROM " + f + " a LEFT JOIN " + f + " b ON a.id = b.id", true},
      // A filtered probe side, a grouping and an ORDER BY above (where the
      // columns a grouping reads are slices of larger buffers, they are
      // taken).
      {"SELECT a.id, b.t, a.n FROM (SELECT id, n FROM " + f + " WHERE n > 0) a JOIN " + f +
           " b ON a.id = b.id ORDER BY 3 DESC, 1 LIMIT 50",
       true},
      {"SELECT b.t, COUNT(*), SUM(a.d), MAX(a.t) FROM " + f + " a JOIN " + f + " b ON a.id = b.id GROUP BY b.t ORDER BY 1",
       std::nullopt},
      // A lookup of a unique key some rows miss (NULL k, k beyond the
      // build side): batches that keep such rows are taken.
      {"SELECT a.id, a.k, a.t, b.t FROM " + f + " a JOIN (SELECT id, t FROM " + f +
           " WHERE id < 3000) b ON a.k = b.id",
       std::nullopt},
      {"SELECT a.id, a.k, b.n FROM " + f + " a LEFT JOIN (SELECT id, n FROM " + f +
           " WHERE id < 3000) b ON a.k = b.id",
       std::nullopt},
      // Several build rows per key (a batch's pairs fill a flush long
      // before its last row), and a residual: every row taken.
      {"SELECT a.t, b.t, COUNT(*), SUM(a.n), SUM(b.d), MIN(a.id) FROM " + f + " a JOIN " + f +
           " b ON a.k = b.k GROUP BY a.t, b.t ORDER BY 1, 2",
       false},
      {"SELECT a.id, a.t, b.n FROM " + f + " a JOIN " + f + " b ON a.id = b.id AND a.n < b.n + 500", false},
      // No probe row meets one.
      {"SELECT a.id, b.t FROM " + f + " a JOIN " + f + " b ON a.id = b.id + 100000", false},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(expect_taken_rows(c.sql, &execute::Metrics::join_passed_batches, c.passes));
  }
}

// Every row joined to itself by id, computed here: the count, sums and
// text count of both sides.
TEST_F(SpeedRoads, ProbeRowsMeetingOneBuildRowMatchATally) {
  int64_t n_sum = 0, d_sum = 0, texts = 0;
  for (const Row& r : rows_) {
    if (r.n) n_sum += *r.n;
    if (r.d) d_sum += *r.d;
    if (r.t) ++texts;
  }
  const std::string sql =
      "SELECT COUNT(*), SUM(a.n), SUM(b.d) * 100, COUNT(b.t) FROM read_parquet('f') a JOIN read_parquet('f') b "
      "ON a.id = b.id";
  for (uint64_t workers : {1u, 8u}) {
    for (bool fast : {false, true}) {
      auto got = run(sql, workers, fast);
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(got->batch->num_columns(), 4);
      EXPECT_EQ(bound::show(got->batch->column(0)), "[" + std::to_string(kRows) + "]");
      EXPECT_EQ(bound::show(got->batch->column(1)), "[" + std::to_string(n_sum) + "]");
      EXPECT_EQ(bound::show(got->batch->column(2)).substr(0, std::to_string(d_sum).size() + 1),
                "[" + std::to_string(d_sum));
      EXPECT_EQ(bound::show(got->batch->column(3)), "[" + std::to_string(texts) + "]");
    }
  }
}

TEST_F(SpeedRoads, ProbeRowsMeetingOneBuildRowFailAsAtOneWorker) {
  const std::string f = "read_parquet('f')";
  const std::string late = "FACTORIAL(CASE WHEN a.id BETWEEN 20000 AND 20010 THEN 25 ELSE 1 END)";
  const std::string failing[] = {
      "SELECT a.id FROM " + f + " a JOIN " + f + " b ON a.id = b.id WHERE a.n * " + late + " > b.n",
      "SELECT b.t, SUM(a.n * " + late + ") FROM " + f + " a JOIN " + f + " b ON a.id = b.id GROUP BY b.t",
  };
  for (const std::string& sql : failing) ASSERT_NO_FATAL_FAILURE(expect_old_failure(sql));
  // At one worker the least budget the statement runs in, and one byte
  // less: it runs in it and fails below it.
  const std::string sorted = "SELECT a.id, a.t, a.n, b.t FROM " + f + " a JOIN " + f +
                             " b ON a.id = b.id ORDER BY 2, 1";
  uint64_t low = 0, high = uint64_t(64) << 20;  // fails at low, runs at high
  while (high - low > 1) {
    const uint64_t mid = low + (high - low) / 2;
    options_.memory_bytes = mid;
    (run(sorted, 1, false) ? high : low) = mid;
  }
  ASSERT_LT(high, uint64_t(64) << 20);
  options_.memory_bytes = high;
  auto fits = run(sorted, 1, true);
  EXPECT_TRUE(fits) << high << ": " << fits.error();
  if (fits) {
    EXPECT_GT(fits->metrics.join_passed_batches, 0u);
  }
  options_.memory_bytes = high - 1;
  auto refused = run(sorted, 1, true);
  ASSERT_FALSE(refused) << high - 1;
  EXPECT_TRUE(memory::is_memory_exhaustion(refused.error())) << refused.error();
  options_.memory_bytes = uint64_t(1) << 30;
}

}  // namespace
}  // namespace quorlix
