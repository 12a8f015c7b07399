// SQL text through the relational planner and the interpreter: LIMIT stops
// the scan, selective filters reach the Parquet decoder, and a CTE read
// twice is computed once.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <thread>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "execute.h"
#include "memory.h"
#include "rel/context.h"
#include "rel/operators.h"
#include "parquet/writer.h"
#include "support/bound.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

constexpr int64_t kRows = 50000;

// u: 2500 even keys 0, 2, ... 4998 with a weight and a label.
void write_u(const std::filesystem::path& dir) {
  auto schema = arrow::schema({arrow::field("uk", arrow::int64()), arrow::field("w", arrow::int64()),
                               arrow::field("label", arrow::utf8())});
  arrow::PrimitiveBuilder<int64_t> uk(arrow::int64()), w(arrow::int64());
  arrow::BinaryBuilder label(arrow::utf8());
  for (int64_t i = 0; i < 2500; ++i) {
    uk.append(2 * i);
    w.append(i % 13);
    label.append("l" + std::to_string(i % 40));
  }
  auto batch = *arrow::RecordBatch::make(schema, {uk.finish(), w.finish(), *label.finish()});
  ASSERT_TRUE(test_support::write_parquet(dir / "u.parquet", *batch, 1000));
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorlix-rel-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "t.parquet").string();
    auto schema = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("g", arrow::int64()),
                                 arrow::field("name", arrow::utf8())});
    arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), g(arrow::int64());
    arrow::BinaryBuilder name(arrow::utf8());
    for (int64_t i = 0; i < kRows; ++i) {
      k.append(i);
      g.append(i % 10);
      name.append("n" + std::to_string(i));
    }
    auto batch = *arrow::RecordBatch::make(schema, {k.finish(), g.finish(), *name.finish()});
    ASSERT_TRUE(test_support::write_parquet(path_, *batch, 10000));
    options_.predicate_cache_bytes = uint64_t(16) << 20;
    options_.memory_bytes = uint64_t(1) << 30;
    options_.batch_rows = 1000;
    local_ = [this](std::string_view reader, std::string_view path) -> Result<std::string> {
      if (reader != "read_parquet") return Err("unsupported: reader");
      if (path == "u") return (dir_ / "u.parquet").string();
      if (path != "t") return Err("no such file");
      return path_;
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Result<execute::Execution> run(const std::string& sql) {
    return test_support::run_relational(sql, options_, local_);
  }

  static size_t records(const execute::Metrics& m, std::string_view label) {
    size_t n = 0;
    const std::string key = "\"operator\":\"" + std::string(label) + "\"";
    for (const auto& r : m.profile) n += r.find(key) != std::string::npos;
    return n;
  }

  static void expect_same_columns(const execute::Execution& got, const execute::Execution& want,
                                  const std::string& where) {
    ASSERT_EQ(got.batch->num_columns(), want.batch->num_columns()) << where;
    for (int col = 0; col < int(want.batch->num_columns()); ++col) {
      EXPECT_EQ(bound::show(got.batch->column(col)), bound::show(want.batch->column(col))) << where;
    }
  }

  // `sql` at 8 workers, cancelled at each of `delays_us` after it starts:
  // every run gives the rows of one worker, in their order, or the
  // cancellation (the helpers joined and everything freed: the sanitizer
  // build checks the rest).
  void expect_rows_or_cancelled(const std::string& sql, std::initializer_list<int> delays_us) {
    options_.workers = 1;
    auto serial = run(sql);
    ASSERT_TRUE(serial) << serial.error();
    options_.workers = 8;
    for (int delay_us : delays_us) {
      options_.cancel = std::make_shared<std::atomic<bool>>(false);
      auto flag = options_.cancel;
      std::thread canceller([flag, delay_us] {
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        flag->store(true, std::memory_order_release);
      });
      auto got = run(sql);
      canceller.join();
      if (got) {
        expect_same_columns(*got, *serial, std::to_string(delay_us));
      } else {
        EXPECT_EQ(got.error().rfind("cancelled", 0), 0u) << delay_us << ": " << got.error();
      }
    }
    options_.cancel = std::make_shared<std::atomic<bool>>(false);
  }

  // A road some joins take at several workers: `sql` gives the rows of one
  // worker, in their order, at 8 workers with the optimisation off and at
  // 2, 5 and 8 workers with it on; `counter` reads 0 on the first two and
  // `taken` on the others, and the join build rows (and with `same_scans`
  // the Scan records) are those of one worker.
  void expect_serial_rows(const std::string& sql, uint64_t execute::Metrics::*counter, uint64_t taken,
                          bool same_scans) {
    options_.workers = 1;
    auto serial = run(sql);
    ASSERT_TRUE(serial) << sql << ": " << serial.error();
    EXPECT_EQ(serial->metrics.*counter, 0u) << sql;
    EXPECT_GT(serial->batch->num_rows, 0) << sql;
    options_.workers = 8;
    options_.optimise = false;
    auto plain = run(sql);
    options_.optimise = true;
    ASSERT_TRUE(plain) << sql << ": " << plain.error();
    EXPECT_EQ(plain->metrics.*counter, 0u) << sql;
    expect_same_columns(*plain, *serial, sql);
    for (uint64_t workers : {2u, 5u, 8u}) {
      options_.workers = workers;
      const std::string where = sql + " workers " + std::to_string(workers);
      auto moved = run(sql);
      ASSERT_TRUE(moved) << where << ": " << moved.error();
      EXPECT_EQ(moved->metrics.*counter, taken) << where;
      EXPECT_EQ(moved->metrics.join_build_rows, serial->metrics.join_build_rows) << where;
      if (same_scans) {
        EXPECT_EQ(records(moved->metrics, "Scan"), records(serial->metrics, "Scan")) << where;
      }
      expect_same_columns(*moved, *serial, where);
    }
  }

  // Under a 48 MiB budget `sql` does not take the road (`counter` reads 0)
  // and gives the rows of one worker; under 1 MiB it is refused, at 2 and
  // 8 workers.
  void expect_tight_budget_declines(const std::string& sql, uint64_t execute::Metrics::*counter) {
    options_.workers = 1;
    auto serial = run(sql);
    ASSERT_TRUE(serial) << serial.error();
    for (uint64_t workers : {2u, 8u}) {
      options_.workers = workers;
      options_.memory_bytes = uint64_t(48) << 20;
      auto tight = run(sql);
      ASSERT_TRUE(tight) << tight.error();
      EXPECT_EQ(tight->metrics.*counter, 0u) << workers;
      expect_same_columns(*tight, *serial, std::to_string(workers) + " workers");
      options_.memory_bytes = uint64_t(1) << 20;
      auto refused = run(sql);
      ASSERT_FALSE(refused) << workers;
      EXPECT_EQ(refused.error().rfind(std::string(memory::kMemoryExhaustedPrefix), 0), 0u) << refused.error();
    }
    options_.memory_bytes = uint64_t(1) << 30;
  }

  std::filesystem::path dir_;
  std::string path_;
  execute::Options options_;
  execute::LocalFiles local_;
};

TEST_F(EndToEnd, LimitStopsTheScan) {
  auto result = run("SELECT k, name FROM read_parquet('t') LIMIT 3");
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->batch->num_rows, 3);
  EXPECT_EQ(bound::show(result->batch->column(0)), "[0, 1, 2]");
  // One batch of 1000 rows was read instead of all 50000.
  EXPECT_EQ(result->metrics.input_rows, 1000u) << result->metrics.input_rows;
  EXPECT_EQ(records(result->metrics, "Limit"), 1u);
  // With scan lanes the early stop leaves no lane or byte behind.
  options_.workers = 4;
  auto parallel = run("SELECT k, name FROM read_parquet('t') LIMIT 3");
  ASSERT_TRUE(parallel) << parallel.error();
  EXPECT_EQ(bound::show(parallel->batch->column(0)), "[0, 1, 2]");
}

// LIMIT stops its child as soon as it has its rows, and the stop is never
// mistaken for a failure, whatever operators it passes on its way down.
TEST_F(EndToEnd, LimitStopsEarlyAndSucceedsOverEveryShape) {
  // Over UNION ALL (whose branches share one scan of the file): the left
  // branch's first batch gives the rows; the right branch never runs.
  auto unioned = run(
      "SELECT k FROM (SELECT k FROM read_parquet('t') "
      "UNION ALL SELECT k FROM read_parquet('t') WHERE g = 1) LIMIT 5");
  ASSERT_TRUE(unioned) << unioned.error();
  EXPECT_EQ(bound::show(unioned->batch->column(0)), "[0, 1, 2, 3, 4]");
  EXPECT_EQ(records(unioned->metrics, "SharedScan"), 1u);
  EXPECT_EQ(unioned->metrics.shared_scan_reuses, 0u);
  const auto& profile = unioned->metrics.profile;
  const auto union_record = std::find_if(profile.begin(), profile.end(), [](const std::string& r) {
    return r.find("\"operator\":\"UnionAll\"") != std::string::npos;
  });
  ASSERT_NE(union_record, profile.end());
  EXPECT_NE(union_record->find("\"output_rows\":1000,"), std::string::npos) << *union_record;
  // Over a CTE read twice: the CTE is computed whole once, and the second
  // reference is never replayed.
  auto cte = run(
      "WITH c AS (SELECT k FROM read_parquet('t') WHERE k < 3000) "
      "SELECT k FROM (SELECT k FROM c UNION ALL SELECT k FROM c) LIMIT 4");
  ASSERT_TRUE(cte) << cte.error();
  EXPECT_EQ(bound::show(cte->batch->column(0)), "[0, 1, 2, 3]");
  EXPECT_EQ(cte->metrics.cte_materializations, 1u);
  EXPECT_EQ(cte->metrics.cte_reuses, 0u);
  // ... and one that needs both references: the second replay stops early.
  auto both = run(
      "WITH c AS (SELECT k FROM read_parquet('t') WHERE k < 3) "
      "SELECT k FROM (SELECT k FROM c UNION ALL SELECT k FROM c) LIMIT 4");
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(bound::show(both->batch->column(0)), "[0, 1, 2, 0]");
  EXPECT_EQ(both->metrics.cte_reuses, 1u);
  // Over a join: the probe side stops after its first batch.
  auto joined = run(
      "SELECT a.k, b.name FROM read_parquet('t') AS a JOIN "
      "(SELECT k, name FROM read_parquet('t') WHERE k < 100) AS b ON a.k = b.k LIMIT 3");
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->batch->num_rows, 3);
  EXPECT_EQ(records(joined->metrics, "HashJoin"), 1u);
  // The probe side (a replay of the scan both sides share) gave one batch
  // of its 50,000 rows: the first, cut by the join's key filter to the 100
  // rows whose key the build side holds.
  EXPECT_EQ(joined->metrics.shared_key_filter_scans, 1u);
  EXPECT_EQ(std::count_if(joined->metrics.profile.begin(), joined->metrics.profile.end(),
                          [](const std::string& r) {
                            return r.find("\"operator\":\"SharedScan\",\"output_rows\":100,") !=
                                   std::string::npos;
                          }),
            1);
  // Nested Limits, and a Limit under an aggregate, each keep their own stop.
  auto nested = run("SELECT COUNT(*) FROM (SELECT k FROM (SELECT k FROM read_parquet('t') LIMIT 2500) LIMIT 7)");
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(bound::show(nested->batch->column(0)), "[7]");
  EXPECT_LT(nested->metrics.input_rows, 2000u);  // one scan batch and the 7 rows counted
}

// LIMIT over subquery marks: the outer rows stop after the first batch, the
// stop passes through the mark's sink and the query still succeeds.
TEST_F(EndToEnd, LimitStopsEarlyOverSubqueryMarks) {
  struct Case {
    const char* sql;
    const char* mark;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"SELECT k, k IN (SELECT g FROM read_parquet('t') WHERE g > 0) AS m "
       "FROM read_parquet('t') LIMIT 3",
       "NullAwareMark", "[0, 1, 2]", "[false, true, true]"},
      {"SELECT k, k NOT IN (SELECT g FROM read_parquet('t') WHERE g > 0) AS m "
       "FROM read_parquet('t') LIMIT 3",
       "NullAwareMark", "[0, 1, 2]", "[true, false, false]"},
      // Non-equality correlation: every outer row is checked against the
      // (small) inner input.
      {"SELECT o.k, EXISTS (SELECT 1 FROM read_parquet('t') AS i WHERE i.k < 10 AND i.k > o.k) AS m "
       "FROM read_parquet('t') AS o LIMIT 3",
       "CorrelatedMark", "[0, 1, 2]", "[true, true, true]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto result = run(c.sql);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(bound::show(result->batch->column(0)), c.first);
    EXPECT_EQ(bound::show(result->batch->column(1)), c.second);
    const auto& profile = result->metrics.profile;
    const auto mark = std::find_if(profile.begin(), profile.end(), [&](const std::string& r) {
      return r.find("\"operator\":\"" + std::string(c.mark) + "\"") != std::string::npos ||
             r.find("\"operator\":\"Typed" + std::string(c.mark) + "\"") != std::string::npos;
    });
    ASSERT_NE(mark, profile.end()) << "no " << c.mark;
    // The mark passed on one batch of outer rows, not all 50,000.
    EXPECT_NE(mark->find("\"output_rows\":1000,"), std::string::npos) << *mark;
  }
}

TEST_F(EndToEnd, SelectiveFilterRunsInTheDecoder) {
  auto result = run("SELECT name FROM read_parquet('t') WHERE k = 4321 LIMIT 10");
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->batch->num_rows, 1);
  EXPECT_EQ(bound::show(result->batch->column(0)), R"(["n4321"])");
  EXPECT_EQ(result->metrics.pushed_predicate_scans, 1u);
  // The scan passed only the matching row on; the decoder saw every row.
  const auto& profile = result->metrics.profile;
  ASSERT_FALSE(profile.empty());
  EXPECT_NE(profile.front().find("\"operator\":\"Scan\",\"output_rows\":1,"), std::string::npos)
      << profile.front();
  EXPECT_EQ(result->metrics.input_rows, uint64_t(kRows));
}

TEST_F(EndToEnd, CteReadTwiceIsComputedOnce) {
  auto result = run(
      "WITH c AS (SELECT k FROM read_parquet('t') WHERE g = 3 LIMIT 4) "
      "SELECT k FROM c UNION ALL SELECT k FROM c");
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->batch->num_rows, 8);
  EXPECT_EQ(bound::show(result->batch->column(0)), "[3, 13, 23, 33, 3, 13, 23, 33]");
  EXPECT_EQ(result->metrics.cte_materializations, 1u);
  EXPECT_EQ(result->metrics.cte_reuses, 1u);
  EXPECT_EQ(records(result->metrics, "Scan"), 1u);
}

TEST_F(EndToEnd, GroupedQueryMatchesTally) {
  auto result = run(
      "SELECT g, COUNT(*) AS n, SUM(k) AS s FROM read_parquet('t') WHERE k < 1000 "
      "GROUP BY g ORDER BY g DESC LIMIT 3");
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->batch->num_rows, 3);
  EXPECT_EQ(bound::show(result->batch->column(0)), "[9, 8, 7]");
  EXPECT_EQ(bound::show(result->batch->column(1)), "[100, 100, 100]");
  // SUM over g = 9: 9 + 19 + ... + 999 = 100 * 9 + 10 * (0 + ... + 99)
  EXPECT_EQ(bound::show(result->batch->column(2)), "[50400, 50300, 50200]");
}

// Aggregates over a scan with lanes evaluate keys and arguments on the lanes
// (grouping DECIMAL sums there); every shape agrees with the serial run,
// including those whose scan sits below operators that change columns.
TEST_F(EndToEnd, LaneAggregatesAgreeWithSerialRuns) {
  const char* queries[] = {
      "SELECT g, COUNT(*), SUM(k * 1.25), AVG(k * 0.5) "
      "FROM read_parquet('t') WHERE k % 3 = 0 GROUP BY g ORDER BY g",
      "SELECT g, SUM(k), MIN(name), COUNT(DISTINCT k % 7) FROM read_parquet('t') GROUP BY g "
      "ORDER BY g",
      "SELECT SUBSTRING(name FROM 1 FOR 2) AS p, COUNT(*) FROM read_parquet('t') GROUP BY p "
      "ORDER BY p",
      "SELECT x, COUNT(*) FROM (SELECT g + 1 AS x FROM read_parquet('t') WHERE k > 10) s "
      "GROUP BY x ORDER BY x",
      "SELECT g, COUNT(*) FROM read_parquet('t') AS r (a, g, n) WHERE a < 25000 GROUP BY g "
      "HAVING COUNT(*) > 1 ORDER BY 2 DESC, 1",
      "SELECT COUNT(*), SUM(k) FROM read_parquet('t') WHERE g = 3",
      // The filter's column is dropped after filtering (a ColumnProject).
      "SELECT g, COUNT(*), SUM(k * 1.25) FROM read_parquet('t') WHERE name <> 'n7' GROUP BY g "
      "ORDER BY g",
      // Only the row the WHERE drops overflows 38 digits.
      "SELECT g, SUM(CASE WHEN k = 17 THEN 99999999999999999999999999999999999999 ELSE 1 END "
      "* k * 1.5), COUNT(*) FROM read_parquet('t') WHERE k <> 17 GROUP BY g ORDER BY g",
  };
  for (const char* sql : queries) {
    options_.workers = 1;
    auto serial = run(sql);
    ASSERT_TRUE(serial) << sql << ": " << serial.error();
    for (uint64_t workers : {2u, 4u}) {
      options_.workers = workers;
      auto lanes = run(sql);
      ASSERT_TRUE(lanes) << sql << ": " << lanes.error();
      ASSERT_EQ(lanes->batch->num_columns(), serial->batch->num_columns());
      for (int c = 0; c < int(serial->batch->num_columns()); ++c) {
        EXPECT_EQ(bound::show(lanes->batch->column(c)), bound::show(serial->batch->column(c)))
            << sql << " workers " << workers;
      }
    }
  }
  auto failing = run(
      "SELECT g, SUM(CASE WHEN k = 17 THEN 99999999999999999999999999999999999999 ELSE 1 END "
      "* k * 1.5) FROM read_parquet('t') GROUP BY g");
  ASSERT_FALSE(failing);
  EXPECT_NE(failing.error().find("overflow"), std::string::npos) << failing.error();
  options_.workers = 4;
  for (const char* sql : {queries[0], queries[6], queries[7]}) {
    auto grouped = run(sql);
    ASSERT_TRUE(grouped) << grouped.error();
    EXPECT_GT(grouped->metrics.grouped_scan_batches, 0u) << sql;
    EXPECT_EQ(records(grouped->metrics, "ColumnProject"), sql == queries[6] ? 1u : 0u) << sql;
  }
}


// The operators right above an in-memory join (a Filter, an aggregate's
// evaluation and batch grouping) hand their per-batch work to the join from
// two workers on, which does it where its probe runs: on batch workers at 8.
// Every shape gives the one-worker output column for column, groups in the
// same first-encounter order (no ORDER BY), and the first error in probe
// order, whichever batch a worker reaches first.
TEST_F(EndToEnd, WorkAboveJoinsAgreesWithSerialRuns) {
  ASSERT_NO_FATAL_FAILURE(write_u(dir_));
  const std::string join = "FROM read_parquet('t') a JOIN read_parquet('u') b ON a.k % 5000 = b.uk ";
  struct Case {
    std::string sql;
    bool grouped;   // batches grouped where the probe runs
    bool filtered;  // a Filter's predicate applied there
    bool stacked = false;  // a join's probe run behind the probe of the join below
  };
  const Case cases[] = {
      {"SELECT b.label, COUNT(*), SUM(a.k * 1.25), MIN(a.name), MAX(a.k) " + join + "GROUP BY b.label",
       true, false},
      {"SELECT a.g, COUNT(*), SUM(b.w * 0.5) " + join + "WHERE a.g + b.w > 7 GROUP BY a.g", true, true},
      {"SELECT a.g, COUNT(b.w), SUM(a.k * 1.5) FROM read_parquet('t') a LEFT JOIN read_parquet('u') b "
       "ON a.k % 5000 = b.uk GROUP BY a.g",
       true, false},
      {"SELECT a.k, b.w, b.label " + join + "WHERE a.k % 7 < b.w % 5", false, true},
      {"SELECT b.label, a.name, COUNT(*) " + join + "GROUP BY b.label, a.name", false, false},
      {"SELECT SUM(a.k), COUNT(DISTINCT b.w) " + join + "WHERE b.w > 2", false, true},
      // Joins stacked on the join over t: their probes run behind its probe,
      // the aggregate's work behind the top one.
      {"SELECT c.label, COUNT(*), SUM(a.k * 0.5) " + join +
           "JOIN read_parquet('u') c ON c.uk = a.g * 2 GROUP BY c.label",
       true, false, true},
      {"SELECT a.k, b.w, c.w " + join + "LEFT JOIN read_parquet('u') c ON c.uk = a.k % 7 * 2 + b.w", false,
       false, true},
      // A probe side of a few batches only: the stacked probe riding on it
      // is reason enough for the batch workers.
      {"SELECT c.label, COUNT(*), SUM(a.k * 0.5) FROM read_parquet('t') a JOIN read_parquet('u') b ON a.k = b.uk "
       "JOIN read_parquet('u') c ON c.uk = b.w * 2 WHERE a.k < 4000 GROUP BY c.label",
       true, false, true},
  };
  for (const Case& c : cases) {
    options_.workers = 1;
    auto serial = run(c.sql);
    ASSERT_TRUE(serial) << c.sql << ": " << serial.error();
    EXPECT_EQ(serial->metrics.grouped_scan_batches, 0u) << c.sql;
    EXPECT_EQ(serial->metrics.exact_filter_batches, 0u) << c.sql;
    EXPECT_EQ(serial->metrics.join_stacked_probes, 0u) << c.sql;
    EXPECT_GT(serial->batch->num_rows, 0) << c.sql;
    // 3 and 4 workers take roads of their own (the probe on the calling
    // thread with lanes beside it): only the rows are held to the serial run.
    for (uint64_t workers : {2u, 3u, 4u, 8u}) {
      options_.workers = workers;
      auto moved = run(c.sql);
      ASSERT_TRUE(moved) << c.sql << ": " << moved.error();
      ASSERT_EQ(moved->batch->num_columns(), serial->batch->num_columns());
      for (int col = 0; col < int(serial->batch->num_columns()); ++col) {
        EXPECT_EQ(bound::show(moved->batch->column(col)), bound::show(serial->batch->column(col)))
            << c.sql << " workers " << workers;
      }
      if (workers == 3 || workers == 4) continue;
      if (c.grouped) {
        EXPECT_GT(moved->metrics.grouped_scan_batches, 0u) << c.sql << " workers " << workers;
      }
      if (c.filtered) {
        EXPECT_GT(moved->metrics.exact_filter_batches, 0u) << c.sql << " workers " << workers;
      }
      if (workers == 8) {
        EXPECT_EQ(moved->metrics.batch_pipeline_runs, 1u) << c.sql;
      }
      EXPECT_EQ(moved->metrics.join_stacked_probes, c.stacked ? 1u : 0u) << c.sql << " workers " << workers;
    }
  }
  // Errors raised by the moved work: a row near the start of the probe side
  // fails one way, rows near its end another; the early one is reported.
  const std::string overflow = "a.k * 99999999999999999999999999999999999 * 100";
  const std::string factorial = "FACTORIAL(CASE WHEN a.k BETWEEN 48000 AND 48100 THEN 25 ELSE 1 END)";
  const std::string early = "CASE WHEN a.k BETWEEN 3000 AND 3010 THEN " + overflow + " ELSE " + factorial + " END";
  for (const std::string& sql : {"SELECT a.g, SUM(" + early + ") " + join + "GROUP BY a.g",
                                 "SELECT a.k " + join + "WHERE " + early + " > 0",
                                 "SELECT a.g, COUNT(*) " + join + "WHERE " + early + " > b.w GROUP BY a.g"}) {
    for (uint64_t workers : {1u, 2u, 8u}) {
      options_.workers = workers;
      auto failed = run(sql);
      ASSERT_FALSE(failed) << sql;
      EXPECT_EQ(failed.error(), "numeric overflow") << sql << " workers " << workers;
    }
  }
}


// Grouping above a join folds its input batches on the ordered fold helper
// from two workers on, while the calling thread drains the probe workers.
// The folds run in the serial road's order, so every shape gives the
// one-worker output column for column (groups in first-encounter order
// where nothing sorts them), and a failure raised inside the fold (an
// INTEGER sum leaving 38 digits) is reported exactly where the serial road
// meets it: before a later batch's evaluation error, after an earlier one.
TEST_F(EndToEnd, GroupingAboveJoinsFoldsOnTheOrderedHelper) {
  ASSERT_NO_FATAL_FAILURE(write_u(dir_));
  const std::string join = "FROM read_parquet('t') a JOIN read_parquet('u') b ON a.k % 5000 = b.uk ";
  struct Case {
    std::string sql;
    bool folded;  // the helper folds at 8 workers
  };
  const Case cases[] = {
      {"SELECT b.label, a.g, COUNT(*), SUM(a.k), AVG(b.w) " + join + "GROUP BY b.label, a.g", true},
      {"SELECT a.name, MIN(b.w), MAX(b.label), SUM(a.k * 0.5) " + join +
           "GROUP BY a.name ORDER BY 4 DESC, 1 LIMIT 7",
       true},
      {"SELECT COUNT(*), SUM(a.k * b.w), MAX(a.name) " + join, true},
      {"SELECT b.label, COUNT(b.w), SUM(a.k) FROM read_parquet('t') a LEFT JOIN read_parquet('u') b "
       "ON a.k = b.uk GROUP BY b.label",
       true},
      {"SELECT c.label, COUNT(*) " + join + "JOIN read_parquet('u') c ON c.uk = a.g * 2 GROUP BY c.label",
       true},
      // DISTINCT aggregates keep their own helpers; one table keeps its roads.
      {"SELECT b.w, COUNT(DISTINCT a.g) " + join + "GROUP BY b.w", false},
      {"SELECT a.g, COUNT(*), SUM(a.k) FROM read_parquet('t') a WHERE a.k > 5 GROUP BY a.g", false},
  };
  for (const Case& c : cases) {
    options_.workers = 1;
    auto serial = run(c.sql);
    ASSERT_TRUE(serial) << c.sql << ": " << serial.error();
    EXPECT_EQ(serial->metrics.ordered_fold_batches, 0u) << c.sql;
    EXPECT_GT(serial->batch->num_rows, 0) << c.sql;
    for (uint64_t workers : {2u, 8u}) {
      options_.workers = workers;
      auto folded = run(c.sql);
      ASSERT_TRUE(folded) << c.sql << ": " << folded.error();
      ASSERT_EQ(folded->batch->num_columns(), serial->batch->num_columns());
      for (int col = 0; col < int(serial->batch->num_columns()); ++col) {
        EXPECT_EQ(bound::show(folded->batch->column(col)), bound::show(serial->batch->column(col)))
            << c.sql << " workers " << workers;
      }
      if (workers == 8) {
        if (c.folded) {
          EXPECT_GT(folded->metrics.ordered_fold_batches, 0u) << c.sql;
        } else {
          EXPECT_EQ(folded->metrics.ordered_fold_batches, 0u) << c.sql;
        }
      }
    }
  }
  // Rows 2000..2100 push an INTEGER sum past 38 digits inside the fold;
  // rows near 48000, or near 1000, fail their argument's evaluation.
  const std::string wide = "CASE WHEN a.k BETWEEN 2000 AND 2100 THEN a.k * 40000000000000000000000000000000000 ";
  const std::string factorial = "FACTORIAL(CASE WHEN a.k BETWEEN {lo} AND {hi} THEN 25 ELSE 1 END)";
  auto between = [&](int lo, int hi) {
    std::string f = factorial;
    f.replace(f.find("{lo}"), 4, std::to_string(lo));
    f.replace(f.find("{hi}"), 4, std::to_string(hi));
    return f;
  };
  struct Failure {
    std::string sql;
    std::string message;
  };
  const Failure failures[] = {
      {"SELECT a.g, SUM(" + wide + "ELSE " + between(48000, 48100) + " END) " + join + "GROUP BY a.g",
       "decimal precision 38 overflow"},
      {"SELECT b.label, SUM(" + wide + "ELSE " + between(48000, 48100) + " END) " + join +
           "GROUP BY b.label ORDER BY 2",
       "decimal precision 38 overflow"},
      {"SELECT a.g, SUM(" + wide + "ELSE " + between(1000, 1010) + " END) " + join + "GROUP BY a.g",
       "FACTORIAL argument outside 0..20"},
  };
  for (const Failure& f : failures) {
    for (uint64_t workers : {1u, 2u, 8u}) {
      options_.workers = workers;
      auto failed = run(f.sql);
      ASSERT_FALSE(failed) << f.sql << " workers " << workers;
      EXPECT_EQ(failed.error(), f.message) << f.sql << " workers " << workers;
    }
  }
}


// p: 200,000 rows (pk = 0, 1, ...; pv = pk % 1000); c: 100,000 rows with
// even keys 0, 2, ... and a group cg = (ck / 2) % 7 and a label. A join
// building on c (at least 65,536 rows) over the probe side p JOIN u is
// large enough to be built on a worker of its own while p is read.
void write_p_and_c(const std::filesystem::path& dir) {
  auto p_schema = arrow::schema({arrow::field("pk", arrow::int64()), arrow::field("pv", arrow::int64())});
  arrow::PrimitiveBuilder<int64_t> pk(arrow::int64()), pv(arrow::int64());
  for (int64_t i = 0; i < 200000; ++i) {
    pk.append(i);
    pv.append(i % 1000);
  }
  auto p = *arrow::RecordBatch::make(p_schema, {pk.finish(), pv.finish()});
  ASSERT_TRUE(test_support::write_parquet(dir / "p.parquet", *p, 25000));
  auto c_schema = arrow::schema({arrow::field("ck", arrow::int64()), arrow::field("cg", arrow::int64()),
                                 arrow::field("clabel", arrow::utf8())});
  arrow::PrimitiveBuilder<int64_t> ck(arrow::int64()), cg(arrow::int64());
  arrow::BinaryBuilder clabel(arrow::utf8());
  for (int64_t i = 0; i < 100000; ++i) {
    ck.append(2 * i);
    cg.append(i % 7);
    clabel.append("c" + std::to_string(i % 23));
  }
  auto c = *arrow::RecordBatch::make(c_schema, {ck.finish(), cg.finish(), *clabel.finish()});
  ASSERT_TRUE(test_support::write_parquet(dir / "c.parquet", *c, 25000));
}

// A join whose build side is large and whose probe side is a join taking
// its probe as a stage builds on a worker of its own while the probe side's
// input runs; the stage waits for the build at its first batch. Rows and
// their order are those of one worker and of the road without the
// optimisation, at 2, 5 and 8 workers; the build is overlapped only where
// no key filter can go to the probe side and the budget has room to spare;
// and a failure of the build is reported over a failure of the probe side,
// as when the build ran first.
TEST_F(EndToEnd, LargeBuildRunsBesideTheProbeSideAndKeepsTheSerialRows) {
  ASSERT_NO_FATAL_FAILURE(write_u(dir_));
  ASSERT_NO_FATAL_FAILURE(write_p_and_c(dir_));
  const auto base = local_;
  local_ = [this, base](std::string_view reader, std::string_view path) -> Result<std::string> {
    if (path == "p") return (dir_ / "p.parquet").string();
    if (path == "c") return (dir_ / "c.parquet").string();
    return base(reader, path);
  };
  const std::string pu = "FROM read_parquet('p') p JOIN read_parquet('u') b ON p.pk % 5000 = b.uk ";
  struct Case {
    std::string sql;
    bool overlapped;  // at 2 workers and more, with the budget of the fixture
  };
  const Case cases[] = {
      // Keys from both sides of the join below (q05's customer join).
      {"SELECT c.clabel, COUNT(*), SUM(p.pv), MIN(b.label) " + pu +
           "JOIN read_parquet('c') c ON c.ck = p.pk AND c.cg = b.w % 7 GROUP BY c.clabel",
       true},
      {"SELECT p.pk, b.w, c.clabel " + pu + "JOIN read_parquet('c') c ON c.ck = p.pk AND c.cg = b.w % 7", true},
      {"SELECT p.pk, b.label, c.cg, c.clabel " + pu +
           "LEFT JOIN read_parquet('c') c ON c.ck = p.pk AND c.cg = b.w % 7",
       true},
      {"SELECT p.pk, c.clabel " + pu +
           "JOIN read_parquet('c') c ON c.ck = p.pk AND c.cg = b.w % 7 AND c.clabel <> b.label",
       true},
      {"SELECT b.label, COUNT(*) " + pu +
           "JOIN read_parquet('c') c ON c.ck = p.pk + b.w AND c.cg = b.w % 7 WHERE p.pv < 500 GROUP BY b.label",
       true},
      // The build side's key computed (as in the failing query below).
      {"SELECT p.pk, c.clabel " + pu +
           "JOIN read_parquet('c') c ON c.ck * CASE WHEN c.ck = -1 THEN 99999999999999999999999999999999999 "
           "ELSE 1 END = p.pk AND c.cg = b.w % 7",
       true},
      // Keys from p alone: a key filter may go to p's scan, so the build
      // comes first as before.
      {"SELECT p.pk, c.clabel " + pu + "JOIN read_parquet('c') c ON c.ck = p.pk AND c.cg = p.pk % 7", false},
      // A small build side stays on the calling thread.
      {"SELECT p.pk, b2.label " + pu + "JOIN read_parquet('u') b2 ON b2.uk = p.pk AND b2.w = b.w", false},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(
        expect_serial_rows(c.sql, &execute::Metrics::join_overlapped_builds, c.overlapped ? 1u : 0u, false));
  }

  // A grouping on the probe side (an IN subquery grouped with HAVING)
  // would lose the build's slot for its whole run: the build comes first.
  const std::string grouped_probe =
      "SELECT p.pk, b.w, c.clabel " + pu + "JOIN read_parquet('c') c ON c.ck = p.pk AND c.cg = b.w % 7 " +
      "WHERE p.pk IN (SELECT q.pk FROM read_parquet('p') q GROUP BY q.pk HAVING SUM(q.pv) % 3 = 1)";
  ASSERT_NO_FATAL_FAILURE(expect_serial_rows(grouped_probe, &execute::Metrics::join_overlapped_builds, 0u, false));
  {
    // The rows worked out here: p's even keys (u holds the even keys below
    // 5,000) whose c row's group matches u's weight, and whose pv (each key
    // is its own group) leaves 1 modulo 3.
    options_.workers = 8;
    auto rows = run(grouped_probe);
    ASSERT_TRUE(rows) << rows.error();
    int64_t expected = 0;
    for (int64_t k = 0; k < 200000; k += 2) {
      const int64_t w = (k % 5000 / 2) % 13;
      expected += (k / 2) % 7 == w % 7 && (k % 1000) % 3 == 1 ? 1 : 0;
    }
    EXPECT_GT(expected, 0);
    EXPECT_EQ(rows->batch->num_rows, expected);
  }

  // Without room to spare in the budget the build runs first, and the rows
  // are the same; a budget far too small refuses at every worker count.
  ASSERT_NO_FATAL_FAILURE(expect_tight_budget_declines(cases[1].sql, &execute::Metrics::join_overlapped_builds));

  // The build's key fails (a c row near the end of c) and so does the probe
  // side's own join, on p's fifth row (its key, computed before this join
  // sees any row): the build's failure is reported, as on the serial road
  // where the build runs before the probe side is read.
  const std::string failing_pu =
      "FROM read_parquet('p') p JOIN read_parquet('u') b "
      "ON p.pk % 5000 + 0 * FACTORIAL(CASE WHEN p.pk = 4 THEN 25 ELSE 1 END) = b.uk ";
  const std::string build_fails =
      "SELECT p.pk, c.clabel " + failing_pu +
      "JOIN read_parquet('c') c ON c.ck * CASE WHEN c.ck = 199990 THEN 99999999999999999999999999999999999 "
      "ELSE 1 END = p.pk AND c.cg = b.w % 7";
  const std::string probe_fails =
      "SELECT p.pk, c.clabel " + failing_pu + "JOIN read_parquet('c') c ON c.ck = p.pk AND c.cg = b.w % 7";
  std::string messages[2];
  for (int k = 0; k < 2; ++k) {
    const std::string& failing = k == 0 ? build_fails : probe_fails;
    options_.workers = 1;
    auto first = run(failing);
    ASSERT_FALSE(first) << failing;
    messages[k] = first.error();
    for (uint64_t workers : {2u, 5u, 8u}) {
      options_.workers = workers;
      auto failed = run(failing);
      ASSERT_FALSE(failed) << failing << " workers " << workers;
      EXPECT_EQ(failed.error(), first.error()) << failing << " workers " << workers;
    }
  }
  EXPECT_NE(messages[0], messages[1]);
}

// s: 20,000 rows (sk = 0, 10, 20, ...; sg = sk % 7; a label), in row
// groups of 2,500: a small probe side beside p's 200,000 rows.
void write_s(const std::filesystem::path& dir) {
  auto schema = arrow::schema({arrow::field("sk", arrow::int64()), arrow::field("sg", arrow::int64()),
                               arrow::field("slabel", arrow::utf8())});
  arrow::PrimitiveBuilder<int64_t> sk(arrow::int64()), sg(arrow::int64());
  arrow::BinaryBuilder slabel(arrow::utf8());
  for (int64_t i = 0; i < 20000; ++i) {
    sk.append(10 * i);
    sg.append((10 * i) % 7);
    slabel.append("s" + std::to_string(i % 17));
  }
  auto batch = *arrow::RecordBatch::make(schema, {sk.finish(), sg.finish(), *slabel.finish()});
  ASSERT_TRUE(test_support::write_parquet(dir / "s.parquet", *batch, 2500));
}

// A small probe side that is a plain scan is read on a worker of its own
// while the large build side runs and is built, then probed from its cache.
// Rows and their order are those of one worker and of the road without the
// optimisation at 2, 5 and 8 workers, for inner and LEFT joins, with a
// residual, filters on either side and a grouping above; without room to
// spare in the budget the probe side runs after the build as before. A
// failure of the build side is reported over one of the probe side, a
// failure of the probe side's scan after the rows before it were probed,
// and a failure of the work above on those rows over the scan's; a
// cancellation at any moment gives the rows of one worker or the
// cancellation.
TEST_F(EndToEnd, SmallProbeSideReadsBesideTheBuildSideAndKeepsTheSerialRows) {
  // The early read of the probe side is held against the plan with the
  // repeated reads shared, at every worker count.
  test_support::SharedReads shared_reads;
  ASSERT_NO_FATAL_FAILURE(write_s(dir_));
  ASSERT_NO_FATAL_FAILURE(write_p_and_c(dir_));
  const auto base = local_;
  local_ = [this, base](std::string_view reader, std::string_view path) -> Result<std::string> {
    if (path == "s") return (dir_ / "s.parquet").string();
    if (path == "p") return (dir_ / "p.parquet").string();
    return base(reader, path);
  };
  const std::string sp = "FROM read_parquet('s') s JOIN read_parquet('p') p ON p.pk = s.sk ";
  struct Case {
    std::string sql;
    bool early;  // at 2 workers and more, with the budget of the fixture
  };
  const Case cases[] = {
      {"SELECT s.sk, s.slabel, p.pv " + sp, true},
      {"SELECT s.slabel, COUNT(*), SUM(p.pv), MIN(s.sk) " + sp + "GROUP BY s.slabel", true},
      {"SELECT s.sg, p.pv % 3, COUNT(*), SUM(s.sk) " + sp + "WHERE p.pv < 700 AND s.sg <> 2 GROUP BY s.sg, p.pv % 3",
       true},
      {"SELECT s.sk, p.pv " + sp + "AND p.pv <> s.sg * 100", true},
      {"SELECT s.sk, s.slabel, p.pk, p.pv FROM read_parquet('s') s LEFT JOIN read_parquet('p') p "
       "ON p.pk = s.sk + 5 AND p.pv > 300",
       true},
      {"SELECT s.slabel, COUNT(p.pk) FROM read_parquet('s') s LEFT JOIN read_parquet('p') p ON p.pk = s.sk * 3 "
       "GROUP BY s.slabel",
       true},
      // A Filter that may fail inside the probe side (it stays there).
      {"SELECT s.sk, p.pv FROM (SELECT * FROM read_parquet('s') "
       "WHERE FACTORIAL(CASE WHEN sk = -10 THEN 25 ELSE 1 END) > 0) s JOIN read_parquet('p') p ON p.pk = s.sk",
       true},
      // Probe sides the road does not take: as large as the build side, and
      // a semi join.
      {"SELECT p.pk, q.pv FROM read_parquet('p') p JOIN read_parquet('p') q ON q.pk = p.pk + 1 WHERE p.pv < 3",
       false},
      {"SELECT s.sk FROM read_parquet('s') s WHERE s.sk IN (SELECT pk FROM read_parquet('p'))", false},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(
        expect_serial_rows(c.sql, &execute::Metrics::join_early_left_inputs, c.early ? 1u : 0u, true));
  }

  // Without room to spare in the budget the probe side runs after the
  // build, and the rows are the same; a budget far too small refuses at
  // every worker count.
  ASSERT_NO_FATAL_FAILURE(expect_tight_budget_declines(cases[0].sql, &execute::Metrics::join_early_left_inputs));

  // Failures, from Filters inside either input (a predicate that may fail
  // stays where it is written): s's input fails near its end (FACTORIAL
  // past 20), p's near its end (a decimal past 38 digits), the grouping
  // above on the rows of s's first batch (a sum past 38 digits).
  const std::string s_fails =
      "(SELECT * FROM read_parquet('s') WHERE FACTORIAL(CASE WHEN sk = 199900 THEN 25 ELSE 1 END) > 0) s ";
  const std::string p_fails =
      "(SELECT * FROM read_parquet('p') "
      "WHERE pk * CASE WHEN pk = 199000 THEN 99999999999999999999999999999999999 ELSE 1 END >= 0) p ";
  const std::string sum_fails =
      "SUM(CASE WHEN s.sk < 1000 THEN s.sk * 40000000000000000000000000000000000 ELSE 1 END)";
  struct Failure {
    std::string sql;
    std::string message;
  };
  const Failure failures[] = {
      {"SELECT s.sk, p.pv FROM " + s_fails + "JOIN read_parquet('p') p ON p.pk = s.sk",
       "FACTORIAL argument outside 0..20"},
      {"SELECT s.sk, p.pv FROM " + s_fails + "JOIN " + p_fails + "ON p.pk = s.sk", "numeric overflow"},
      {"SELECT s.sg, " + sum_fails + " FROM " + s_fails + "JOIN read_parquet('p') p ON p.pk = s.sk GROUP BY s.sg",
       "decimal precision 38 overflow"},
      {"SELECT s.sk, p.pv FROM " + s_fails + "LEFT JOIN read_parquet('p') p ON p.pk = s.sk + 1",
       "FACTORIAL argument outside 0..20"},
  };
  for (const Failure& f : failures) {
    options_.workers = 1;
    auto first = run(f.sql);
    ASSERT_FALSE(first) << f.sql;
    EXPECT_EQ(first.error(), f.message) << f.sql;
    for (uint64_t workers : {2u, 5u, 8u}) {
      options_.workers = workers;
      auto failed = run(f.sql);
      ASSERT_FALSE(failed) << f.sql << " workers " << workers;
      EXPECT_EQ(failed.error(), first.error()) << f.sql << " workers " << workers;
    }
  }

  // Cancelled at moments from before the first batch to after the last.
  expect_rows_or_cancelled(cases[1].sql, {0, 100, 300, 1000, 3000, 10000, 30000});
}

// q: 240,000 rows (qk = 0, 1, ...; qv = qk % 1000, qx = 3 qk, a label) in
// row groups of 20,000; m: 100,000 rows whose keys mk (and the same as
// INTEGER mk32) are the multiples of 17 below 170,000, each ten times, one
// row in 97 NULL, with a group mg and a label. A join building on m whose
// probe side is q JOIN u ON q.qv = u.uk (estimated at all of q's rows)
// gives q's scan a key filter of m's 10,000 keys.
void write_q_and_m(const std::filesystem::path& dir) {
  auto q_schema = arrow::schema({arrow::field("qk", arrow::int64()), arrow::field("qv", arrow::int64()),
                                 arrow::field("qx", arrow::int64()), arrow::field("qlabel", arrow::utf8())});
  arrow::PrimitiveBuilder<int64_t> qk(arrow::int64()), qv(arrow::int64()), qx(arrow::int64());
  arrow::BinaryBuilder qlabel(arrow::utf8());
  for (int64_t i = 0; i < 240000; ++i) {
    qk.append(i);
    qv.append(i % 1000);
    qx.append(3 * i);
    qlabel.append("q" + std::to_string(i % 31));
  }
  auto q = *arrow::RecordBatch::make(q_schema, {qk.finish(), qv.finish(), qx.finish(), *qlabel.finish()});
  ASSERT_TRUE(test_support::write_parquet(dir / "q.parquet", *q, 20000));
  auto m_schema = arrow::schema({arrow::field("mk", arrow::int64()), arrow::field("mk32", arrow::int32()),
                                 arrow::field("mg", arrow::int64()), arrow::field("mlabel", arrow::utf8())});
  arrow::PrimitiveBuilder<int64_t> mk(arrow::int64()), mg(arrow::int64());
  arrow::PrimitiveBuilder<int32_t> mk32(arrow::int32());
  arrow::BinaryBuilder mlabel(arrow::utf8());
  for (int64_t i = 0; i < 100000; ++i) {
    const int64_t key = 17 * ((i * 7919) % 10000);
    if (i % 97 == 5) {
      mk.append_null();
      mk32.append_null();
    } else {
      mk.append(key);
      mk32.append(int32_t(key));
    }
    mg.append(i % 11);
    mlabel.append("m" + std::to_string(i % 29));
  }
  auto m = *arrow::RecordBatch::make(m_schema, {mk.finish(), mk32.finish(), mg.finish(), *mlabel.finish()});
  ASSERT_TRUE(test_support::write_parquet(dir / "m.parquet", *m, 25000));
}

// A join whose build side has one INTEGER key column gives its probe
// side's scan the key filter before it is built (a bitmap of the held key
// column) and is built by the first probe batch to reach its stage, when
// its probe side is a join taking that stage. Rows and their order are
// those of one worker and of the road without the optimisation at 2, 5 and
// 8 workers, and so are the rows every scan passed (the same filter); an
// empty probe side still builds (and meets) the build side; without room
// to spare in the budget the build comes first as before; a failure of the
// probe side is reported as on the serial road.
TEST_F(EndToEnd, BuildAfterItsKeyFilterKeepsTheSerialRows) {
  ASSERT_NO_FATAL_FAILURE(write_u(dir_));
  ASSERT_NO_FATAL_FAILURE(write_q_and_m(dir_));
  const auto base = local_;
  local_ = [this, base](std::string_view reader, std::string_view path) -> Result<std::string> {
    if (path == "q") return (dir_ / "q.parquet").string();
    if (path == "m") return (dir_ / "m.parquet").string();
    return base(reader, path);
  };
  // The rows each Scan passed, in a fixed order.
  const auto scan_rows = [](const execute::Metrics& metrics) {
    std::vector<std::string> out;
    for (const auto& r : metrics.profile) {
      if (r.find("\"operator\":\"Scan\"") == std::string::npos) continue;
      const size_t at = r.find("\"output_rows\":");
      out.push_back(r.substr(at, r.find_first_of(",}", at) - at));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string qu = "FROM read_parquet('q') q JOIN read_parquet('u') b ON q.qv = b.uk ";
  struct Case {
    std::string sql;
    bool late;  // at 2 workers and more, with the budget of the fixture
  };
  const Case cases[] = {
      {"SELECT q.qk, q.qlabel, b.label, m.mlabel " + qu + "JOIN read_parquet('m') m ON m.mk = q.qk", true},
      {"SELECT m.mg, COUNT(*), SUM(q.qv), MIN(q.qlabel), MAX(b.label) " + qu +
           "JOIN read_parquet('m') m ON m.mk = q.qk GROUP BY m.mg",
       true},
      {"SELECT q.qx, m.mg " + qu + "JOIN read_parquet('m') m ON m.mk32 = q.qk WHERE q.qv < 600", true},
      // Roads it does not take: a LIMIT above, a residual, a computed key,
      // a LEFT join, two keys.
      {"SELECT q.qk, q.qlabel, m.mlabel " + qu + "JOIN read_parquet('m') m ON m.mk = q.qk LIMIT 7", false},
      {"SELECT q.qk, m.mlabel " + qu + "JOIN read_parquet('m') m ON m.mk = q.qk AND m.mg <> q.qv % 11", false},
      {"SELECT q.qk, m.mlabel " + qu + "JOIN read_parquet('m') m ON m.mk + 0 = q.qk", false},
      {"SELECT q.qk, b.w, m.mlabel " + qu + "LEFT JOIN read_parquet('m') m ON m.mk = q.qk", false},
      {"SELECT q.qk, m.mlabel " + qu + "JOIN read_parquet('m') m ON m.mk = q.qk AND m.mg = b.w", false},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(expect_serial_rows(c.sql, &execute::Metrics::join_late_builds, c.late ? 1u : 0u, false));
    if (!c.late) continue;
    // The scans pass the rows they pass at the same worker count when a
    // budget without room to spare keeps the build before the probe side
    // (the filter made of the index).
    for (uint64_t workers : {2u, 8u}) {
      options_.workers = workers;
      auto moved = run(c.sql);
      ASSERT_TRUE(moved) << moved.error();
      options_.memory_bytes = uint64_t(48) << 20;
      auto first = run(c.sql);
      options_.memory_bytes = uint64_t(1) << 30;
      ASSERT_TRUE(first) << first.error();
      EXPECT_EQ(first->metrics.join_late_builds, 0u);
      EXPECT_EQ(scan_rows(moved->metrics), scan_rows(first->metrics)) << c.sql << " workers " << workers;
      EXPECT_EQ(moved->metrics.key_filter_scans, first->metrics.key_filter_scans) << c.sql;
      EXPECT_EQ(moved->metrics.key_filter_scans, 1u) << c.sql;
      expect_same_columns(*moved, *first, c.sql);
    }
  }

  // The grouped case against a count and sum worked out here: q rows with
  // an even qv (a u key) and a key of m, once per m row of that key.
  {
    std::vector<int64_t> copies(170000, 0);
    for (int64_t i = 0; i < 100000; ++i) {
      if (i % 97 != 5) ++copies[size_t(17 * ((i * 7919) % 10000))];
    }
    int64_t count = 0, sum = 0;
    for (int64_t k = 0; k < 170000; ++k) {
      if ((k % 1000) % 2 != 0 || copies[size_t(k)] == 0) continue;
      count += copies[size_t(k)];
      sum += copies[size_t(k)] * (k % 1000);
    }
    options_.workers = 8;
    auto total = run("SELECT COUNT(*), SUM(q.qv), MIN(q.qlabel) " + qu + "JOIN read_parquet('m') m ON m.mk = q.qk");
    ASSERT_TRUE(total) << total.error();
    EXPECT_EQ(bound::show(total->batch->column(0)), "[" + std::to_string(count) + "]");
    EXPECT_EQ(bound::show(total->batch->column(1)), "[" + std::to_string(sum) + "]");
    EXPECT_EQ(total->metrics.join_late_builds, 1u);
  }

  // No q row reaches the stage (u keeps none of its rows): the build still
  // runs (its rows counted as on the serial road) and the answer is empty.
  {
    const std::string empty =
        "SELECT q.qk, q.qlabel, m.mlabel FROM read_parquet('q') q "
        "JOIN (SELECT * FROM read_parquet('u') WHERE uk + w < 0) b ON q.qv = b.uk "
        "JOIN read_parquet('m') m ON m.mk = q.qk";
    options_.workers = 1;
    auto serial = run(empty);
    ASSERT_TRUE(serial) << serial.error();
    EXPECT_EQ(serial->batch->num_rows, 0);
    for (uint64_t workers : {2u, 8u}) {
      options_.workers = workers;
      auto moved = run(empty);
      ASSERT_TRUE(moved) << moved.error();
      EXPECT_EQ(moved->batch->num_rows, 0);
      EXPECT_EQ(moved->metrics.join_late_builds, 1u);
      EXPECT_EQ(moved->metrics.join_build_rows, serial->metrics.join_build_rows);
    }
  }

  ASSERT_NO_FATAL_FAILURE(expect_tight_budget_declines(cases[0].sql, &execute::Metrics::join_late_builds));

  // Failures: of q's input near its end (after the build ran), of q's
  // first row (before any batch reached the stage), and of m's input
  // (before the build side is held): each as on the serial road. (The
  // failing q rows hold keys of m: the key filter would drop others.)
  const std::string q_fails_late =
      "(SELECT * FROM read_parquet('q') WHERE FACTORIAL(CASE WHEN qk = 153000 THEN 25 ELSE 1 END) > 0) q ";
  const std::string q_fails_first =
      "(SELECT * FROM read_parquet('q') WHERE FACTORIAL(CASE WHEN qk = 0 THEN 30 ELSE 1 END) > 0) q ";
  const std::string m_fails =
      "(SELECT * FROM read_parquet('m') WHERE FACTORIAL(CASE WHEN mg = 10 AND mk = 17 THEN 25 ELSE 1 END) > 0) m ";
  const std::string failures[] = {
      "SELECT q.qk, m.mlabel FROM " + q_fails_late + "JOIN read_parquet('u') b ON q.qv = b.uk "
      "JOIN read_parquet('m') m ON m.mk = q.qk",
      "SELECT q.qk, m.mlabel FROM " + q_fails_first + "JOIN read_parquet('u') b ON q.qv = b.uk "
      "JOIN read_parquet('m') m ON m.mk = q.qk",
      "SELECT q.qk, m.mlabel " + qu + "JOIN " + m_fails + "ON m.mk = q.qk",
  };
  for (const std::string& failing : failures) {
    options_.workers = 1;
    auto first = run(failing);
    ASSERT_FALSE(first) << failing;
    for (uint64_t workers : {2u, 5u, 8u}) {
      options_.workers = workers;
      auto failed = run(failing);
      ASSERT_FALSE(failed) << failing << " workers " << workers;
      EXPECT_EQ(failed.error(), first.error()) << failing << " workers " << workers;
    }
    options_.workers = 8;
    options_.optimise = false;
    auto plain = run(failing);
    options_.optimise = true;
    ASSERT_FALSE(plain) << failing;
    EXPECT_EQ(plain.error(), first.error()) << failing;
  }
}

// A build side of 65,536 to 262,143 rows whose probe side is a scan chain
// the join reads itself is built by the first probe batch (on a batch
// worker, or the calling thread) instead of before the scan starts: when
// its keys give the scan no key filter (too many of them, or a LEFT or ANTI
// join), or give it the filter made of their bitmap, which is the one the
// serial road makes of the index. Rows and their order are those of one
// worker and of the road without the optimisation at 2, 5 and 8 workers,
// and so are the rows the scans pass; a failure of the build is reported
// over one of the probe side, wherever the probe side fails; a cancellation
// at any moment gives the rows or the cancellation.
TEST_F(EndToEnd, BuildAtTheProbeScansFirstBatchKeepsTheSerialRows) {
  ASSERT_NO_FATAL_FAILURE(write_u(dir_));
  ASSERT_NO_FATAL_FAILURE(write_p_and_c(dir_));
  ASSERT_NO_FATAL_FAILURE(write_q_and_m(dir_));
  const auto base = local_;
  local_ = [this, base](std::string_view reader, std::string_view path) -> Result<std::string> {
    for (const char* name : {"p", "c", "q", "m"}) {
      if (path == name) return (dir_ / (std::string(name) + ".parquet")).string();
    }
    return base(reader, path);
  };
  const std::string pc = "FROM read_parquet('p') p JOIN read_parquet('c') c ";
  struct Case {
    std::string sql;
    bool late;  // at 2 workers and more, with the budget of the fixture
  };
  const Case cases[] = {
      // 100,000 distinct keys against p's 200,000: no filter (q14's shape).
      {"SELECT p.pk, p.pv, c.clabel " + pc + "ON c.ck = p.pk", true},
      {"SELECT c.cg, COUNT(*), SUM(p.pv), MIN(c.clabel) " + pc + "ON c.ck = p.pk GROUP BY c.cg", true},
      {"SELECT 100.0 * SUM(CASE WHEN c.clabel LIKE 'c1%' THEN p.pv ELSE 0 END) / SUM(p.pv) " + pc +
           "ON c.ck = p.pk WHERE p.pk BETWEEN 1000 AND 150000",
       true},
      // m's 10,000 keys (NULLs among them) give q's scan their filter.
      {"SELECT q.qk, q.qlabel, m.mg, m.mlabel FROM read_parquet('q') q JOIN read_parquet('m') m ON m.mk = q.qk",
       true},
      // LEFT joins: a residual; text keys with thousands of rows each.
      {"SELECT p.pk, c.cg, c.clabel FROM read_parquet('p') p LEFT JOIN read_parquet('c') c "
       "ON c.ck = p.pk AND c.cg <> p.pv % 7",
       true},
      {"SELECT p.pk, c.ck FROM read_parquet('p') p LEFT JOIN read_parquet('c') c "
       "ON c.clabel = CASE WHEN p.pk % 5000 = 0 THEN 'c1' WHEN p.pk % 5000 = 7 THEN 'c22' ELSE 'none' END",
       true},
      // SEMI and ANTI joins.
      {"SELECT p.pk, p.pv FROM read_parquet('p') p WHERE EXISTS "
       "(SELECT 1 FROM read_parquet('c') c WHERE c.ck = p.pk + 1)",
       true},
      {"SELECT p.pk, p.pv FROM read_parquet('p') p WHERE NOT EXISTS "
       "(SELECT 1 FROM read_parquet('c') c WHERE c.ck = p.pk)",
       true},
      // Not taken: a small build side; a computed build key of an inner
      // join (no bitmap of its keys).
      {"SELECT p.pk, b.label FROM read_parquet('p') p JOIN read_parquet('u') b ON b.uk = p.pk", false},
      {"SELECT p.pk, c.clabel " + pc + "ON c.ck + 0 = p.pk", false},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(expect_serial_rows(c.sql, &execute::Metrics::join_late_builds, c.late ? 1u : 0u, true));
  }
  ASSERT_NO_FATAL_FAILURE(expect_tight_budget_declines(cases[0].sql, &execute::Metrics::join_late_builds));
  ASSERT_NO_FATAL_FAILURE(expect_tight_budget_declines(cases[4].sql, &execute::Metrics::join_late_builds));

  // The count and sum of the first case's grouping worked out here: c
  // holds the even keys below 200,000, c.cg = (ck / 2) % 7.
  {
    int64_t count[7] = {}, sum[7] = {};
    for (int64_t k = 0; k < 200000; k += 2) {
      ++count[(k / 2) % 7];
      sum[(k / 2) % 7] += k % 1000;
    }
    options_.workers = 8;
    auto grouped = run("SELECT c.cg, COUNT(*), SUM(p.pv) " + pc + "ON c.ck = p.pk GROUP BY c.cg ORDER BY 1");
    ASSERT_TRUE(grouped) << grouped.error();
    std::string counts = "[", sums = "[";
    for (int g = 0; g < 7; ++g) {
      counts += (g ? ", " : "") + std::to_string(count[g]);
      sums += (g ? ", " : "") + std::to_string(sum[g]);
    }
    EXPECT_EQ(bound::show(grouped->batch->column(1)), counts + "]");
    EXPECT_EQ(bound::show(grouped->batch->column(2)), sums + "]");
    EXPECT_EQ(grouped->metrics.join_late_builds, 1u);
  }

  // No p row reaches the probe: the build still runs (its rows counted as
  // on the serial road) and the answer is empty.
  {
    const std::string empty = "SELECT p.pk, c.clabel " + pc + "ON c.ck = p.pk WHERE p.pk < 0";
    options_.workers = 1;
    auto serial = run(empty);
    ASSERT_TRUE(serial) << serial.error();
    EXPECT_EQ(serial->batch->num_rows, 0);
    for (uint64_t workers : {2u, 8u}) {
      options_.workers = workers;
      auto moved = run(empty);
      ASSERT_TRUE(moved) << moved.error();
      EXPECT_EQ(moved->batch->num_rows, 0);
      EXPECT_EQ(moved->metrics.join_build_rows, serial->metrics.join_build_rows);
    }
  }

  // Failures of the build side's key (a c row near its end), of p's scan
  // at its fifth row or near its end, and of both: each as on the serial
  // road, which builds before it reads p.
  const std::string c_fails =
      "JOIN read_parquet('c') c ON c.ck * CASE WHEN c.ck = 199990 THEN 99999999999999999999999999999999999 "
      "ELSE 1 END = p.pk";
  const std::string c_fine = "JOIN read_parquet('c') c ON c.ck = p.pk";
  const auto p_fails = [](int64_t at) {
    return "SELECT p.pk, c.clabel FROM (SELECT * FROM read_parquet('p') WHERE FACTORIAL(CASE WHEN pk = " +
           std::to_string(at) + " THEN 25 ELSE 1 END) > 0) p ";
  };
  const std::string failures[] = {
      "SELECT p.pk, c.clabel FROM read_parquet('p') p " + c_fails,
      p_fails(4) + c_fine,
      p_fails(190000) + c_fine,
      p_fails(4) + c_fails,
      p_fails(190000) + c_fails,
  };
  std::set<std::string> messages;
  for (const std::string& failing : failures) {
    options_.workers = 1;
    auto first = run(failing);
    ASSERT_FALSE(first) << failing;
    messages.insert(first.error());
    for (uint64_t workers : {2u, 5u, 8u}) {
      options_.workers = workers;
      auto failed = run(failing);
      ASSERT_FALSE(failed) << failing << " workers " << workers;
      EXPECT_EQ(failed.error(), first.error()) << failing << " workers " << workers;
    }
  }
  EXPECT_EQ(messages.size(), 2u);

  // Cancelled at moments from before the build to after the last batch.
  expect_rows_or_cancelled(cases[1].sql, {0, 100, 300, 1000, 3000, 10000, 30000});
}

// Grouping above joins by several keys, one of them INTEGER or DECIMAL, is
// folded by partitions from 4 workers (three in eight of them helpers, started
// at the first batch when the slots are free): rows go to a partition by a
// hash of that key, each partition folds its own groups, and the output
// lists the groups in the serial road's first-encounter order. Every shape
// must give the one-worker output column for column at 2, 5 and 8 workers
// and with the optimisation off, and a tally computed here; shapes the road
// does not take (one key, no numeric key, DISTINCT) fold as before. A failure inside a partition's fold is the one the serial road
// meets first.
TEST_F(EndToEnd, GroupingAboveJoinsBySeveralKeysFoldsByHashedPartitions) {
  ASSERT_NO_FATAL_FAILURE(write_u(dir_));
  // u probes t's index: the probe input holds no scan lanes, so the helpers
  // find their slots free at the first batch.
  const std::string join = "FROM read_parquet('u') b JOIN read_parquet('t') a ON a.k % 5000 = b.uk ";
  // Only the uk below 1667 find their t row.
  const std::string left = "FROM read_parquet('u') b LEFT JOIN read_parquet('t') a ON a.k = b.uk * 30 ";
  struct Case {
    std::string sql;
    bool partitioned;  // routed to partition helpers at 8 workers
    int64_t rows;      // groups, computed here (-1: not checked)
  };
  // t: k = 0..49999, g = k % 10, name "n<k>"; u: even uk 0..4998, w = i % 13,
  // label "l<i % 40>" for uk = 2i. The inner join keeps the even k.
  const Case cases[] = {
      // TEXT before the INTEGER key; about as many groups as rows.
      {"SELECT a.name, a.k, COUNT(*), SUM(b.w) " + join + "GROUP BY a.name, a.k", true, 25000},
      // Few groups spread over every batch: each partition meets some of
      // them in every batch, and the merge interleaves them by row.
      {"SELECT b.label, a.g, COUNT(*), SUM(a.k), AVG(b.w) " + join + "GROUP BY b.label, a.g", true, -1},
      // The routing key is DECIMAL and second; TEXT first.
      {"SELECT b.label, a.k * 0.5, SUM(b.w) " + join + "GROUP BY b.label, a.k * 0.5", true, 25000},
      // NULL keys from the LEFT join: the rows of a NULL route key share
      // one partition.
      {"SELECT a.g, b.label, COUNT(*), SUM(b.w) " + left + "GROUP BY a.g, b.label", true, -1},
      {"SELECT b.label, a.k, COUNT(a.g) " + left + "GROUP BY b.label, a.k", true, 834 + 40},
      // Sorted and limited above the grouping.
      {"SELECT a.g, b.label, SUM(a.k) " + join + "GROUP BY a.g, b.label ORDER BY 3 DESC, 1, 2 LIMIT 9", true, 9},
      // Stacked joins below the grouping.
      {"SELECT c.label, a.g, COUNT(*) " + join + "JOIN read_parquet('u') c ON c.uk = a.g * 2 GROUP BY c.label, a.g",
       true, 5},
      // MIN/MAX, of a number and of text.
      {"SELECT b.label, a.g, MIN(a.k), MAX(a.name), MAX(b.w) " + join + "GROUP BY b.label, a.g", true, -1},
      // Not taken: one numeric key, no numeric key, DISTINCT.
      {"SELECT a.g, COUNT(*), SUM(a.k) " + join + "GROUP BY a.g", false, 5},
      {"SELECT b.label, a.name, COUNT(*) " + join + "GROUP BY b.label, a.name", false, 25000},
      {"SELECT b.label, a.g, COUNT(DISTINCT b.w) " + join + "GROUP BY b.label, a.g", false, -1},
  };
  for (const Case& c : cases) {
    options_.workers = 1;
    options_.optimise = true;
    auto serial = run(c.sql);
    ASSERT_TRUE(serial) << c.sql << ": " << serial.error();
    EXPECT_EQ(serial->metrics.partition_fold_batches, 0u) << c.sql;
    if (c.rows >= 0) { EXPECT_EQ(serial->batch->num_rows, c.rows) << c.sql; }
    for (uint64_t workers : {2u, 5u, 8u}) {
      for (bool optimise : {true, false}) {
        options_.workers = workers;
        options_.optimise = optimise;
        auto folded = run(c.sql);
        ASSERT_TRUE(folded) << c.sql << ": " << folded.error();
        ASSERT_EQ(folded->batch->num_columns(), serial->batch->num_columns());
        for (int col = 0; col < int(serial->batch->num_columns()); ++col) {
          EXPECT_EQ(bound::show(folded->batch->column(col)), bound::show(serial->batch->column(col)))
              << c.sql << " workers " << workers << " optimise " << optimise;
        }
        if (workers >= 5 && optimise && c.partitioned) {
          EXPECT_GT(folded->metrics.partition_fold_batches, 0u) << c.sql;
        } else {
          EXPECT_EQ(folded->metrics.partition_fold_batches, 0u) << c.sql << " workers " << workers;
        }
      }
    }
  }
  options_.optimise = true;
  // The tally of one case, computed here: per (label, g), in first-encounter
  // order over the even k ascending (the probe side's order).
  {
    options_.workers = 8;
    auto got = run("SELECT b.label, a.g, COUNT(*), SUM(a.k) " + join + "GROUP BY b.label, a.g");
    ASSERT_TRUE(got) << got.error();
    std::vector<std::string> order;
    std::map<std::string, std::pair<int64_t, int64_t>> tally;
    for (int64_t k = 0; k < kRows; k += 2) {
      const std::string key = "l" + std::to_string((k % 5000) / 2 % 40) + "|" + std::to_string(k % 10);
      auto [it, fresh] = tally.try_emplace(key, 0, 0);
      if (fresh) order.push_back(key);
      it->second.first += 1;
      it->second.second += k;
    }
    std::string labels, gs, counts, sums;
    for (const auto& key : order) {
      const size_t bar = key.find('|');
      labels += (labels.empty() ? "\"" : ", \"") + key.substr(0, bar) + "\"";
      gs += (gs.empty() ? "" : ", ") + key.substr(bar + 1);
      counts += (counts.empty() ? "" : ", ") + std::to_string(tally[key].first);
      sums += (sums.empty() ? "" : ", ") + std::to_string(tally[key].second);
    }
    EXPECT_GT(got->metrics.partition_fold_batches, 0u);
    EXPECT_EQ(bound::show(got->batch->column(0)), "[" + labels + "]");
    EXPECT_EQ(bound::show(got->batch->column(1)), "[" + gs + "]");
    EXPECT_EQ(bound::show(got->batch->column(2)), "[" + counts + "]");
    EXPECT_EQ(bound::show(got->batch->column(3)), "[" + sums + "]");
  }
  // Rows 2000..2100 push an INTEGER sum past 38 digits inside a partition's
  // fold; rows near 48000, or near 1000, fail their argument's evaluation.
  const std::string wide = "CASE WHEN a.k BETWEEN 2000 AND 2100 THEN a.k * 40000000000000000000000000000000000 ";
  auto between = [&](int lo, int hi) {
    return "FACTORIAL(CASE WHEN a.k BETWEEN " + std::to_string(lo) + " AND " + std::to_string(hi) +
           " THEN 25 ELSE 1 END)";
  };
  struct Failure {
    std::string sql;
    std::string message;
  };
  const Failure failures[] = {
      {"SELECT b.label, a.g, SUM(" + wide + "ELSE " + between(48000, 48100) + " END) " + join +
           "GROUP BY b.label, a.g",
       "decimal precision 38 overflow"},
      {"SELECT a.g, b.label, SUM(" + wide + "ELSE " + between(48000, 48100) + " END) " + join +
           "GROUP BY a.g, b.label ORDER BY 3",
       "decimal precision 38 overflow"},
      {"SELECT b.label, a.g, SUM(" + wide + "ELSE " + between(1000, 1010) + " END) " + join +
           "GROUP BY b.label, a.g",
       "FACTORIAL argument outside 0..20"},
  };
  for (const Failure& f : failures) {
    for (uint64_t workers : {1u, 2u, 5u, 8u}) {
      options_.workers = workers;
      auto failed = run(f.sql);
      ASSERT_FALSE(failed) << f.sql << " workers " << workers;
      EXPECT_EQ(failed.error(), f.message) << f.sql << " workers " << workers;
    }
  }
  // Cancelled at moments from before the first batch to after the last.
  expect_rows_or_cancelled("SELECT a.name, a.k, COUNT(*), SUM(b.w) " + join + "GROUP BY a.name, a.k",
                           {0, 200, 1000, 3000, 10000, 30000});
}

// A Filter above a join whose predicate never fails lets the join's inputs
// drop, at their Scans, the rows that cannot yield a kept row: the probe
// side for inner and left joins, the build side for inner joins. The rows
// and their order are those of the road without it (optimisation off), at
// every worker count; predicates, join keys or residuals that may fail keep
// every row, so each error is the one the plain road meets.
TEST_F(EndToEnd, JoinSidesDropRowsTheFilterAboveRejects) {
  ASSERT_NO_FATAL_FAILURE(write_u(dir_));
  const std::string join = "FROM read_parquet('t') a JOIN read_parquet('u') b ON a.k = b.uk ";
  const std::string left = "FROM read_parquet('t') a LEFT JOIN read_parquet('u') b ON a.k = b.uk ";
  struct Case {
    std::string sql;
    uint64_t sides;  // Scans given a condition
  };
  const Case cases[] = {
      // Each branch restricts both sides: both Scans drop rows.
      {"SELECT a.k, b.w, b.label " + join +
           "WHERE (a.g = 2 AND b.w < 5) OR (a.g = 4 AND b.label LIKE 'l1%') OR (a.name = 'n4004' AND b.w = 0)",
       2},
      // Only the probe side of a LEFT join: a build row dropped there would
      // turn its probe rows into NULL-extended ones this predicate keeps.
      {"SELECT a.k, b.w " + left + "WHERE (a.g = 2 AND b.w IS NULL) OR (a.g = 5 AND b.w IS NULL) OR "
                                   "(a.g = 4 AND b.w > 3)",
       1},
      // A branch without a build-side term: the probe side only.
      {"SELECT a.k, b.label " + join + "WHERE (a.g = 6 AND b.w > 8) OR a.k < 40", 1},
      // Grouped above, with a residual that cannot fail.
      {"SELECT b.label, COUNT(*), SUM(a.k) FROM read_parquet('t') a JOIN read_parquet('u') b "
       "ON a.k = b.uk AND a.g <> b.w WHERE (a.g = 8 AND b.w >= 6) OR (a.g = 0 AND b.label = 'l3') GROUP BY b.label",
       2},
      // The build side's Scan reached through the Filter placed on t.
      {"SELECT a.k, b.w FROM read_parquet('u') b JOIN read_parquet('t') a ON a.k = b.uk WHERE a.g <> 4 AND "
       "((a.name LIKE 'n1%' AND b.w < 5) OR (a.name LIKE 'n2%' AND b.w > 8))",
       2},
      // Arithmetic may fail: nothing is dropped early.
      {"SELECT a.k, b.w " + join + "WHERE (a.g + 0 = 2 AND b.w < 5) OR (a.g = 4 AND b.w > 8)", 0},
      {"SELECT a.k, b.w FROM read_parquet('t') a JOIN read_parquet('u') b ON a.k % 5000 = b.uk "
       "WHERE (a.g = 2 AND b.w < 5) OR (a.g = 4 AND b.w > 8)",
       1},
  };
  for (const Case& c : cases) {
    options_.optimise = false;
    options_.workers = 1;
    auto plain = run(c.sql);
    ASSERT_TRUE(plain) << c.sql << ": " << plain.error();
    EXPECT_GT(plain->batch->num_rows, 0) << c.sql;
    options_.optimise = true;
    for (uint64_t workers : {1u, 2u, 8u}) {
      options_.workers = workers;
      auto dropped = run(c.sql);
      ASSERT_TRUE(dropped) << c.sql << ": " << dropped.error();
      ASSERT_EQ(dropped->batch->num_columns(), plain->batch->num_columns());
      for (int col = 0; col < int(plain->batch->num_columns()); ++col) {
        EXPECT_EQ(bound::show(dropped->batch->column(col)), bound::show(plain->batch->column(col)))
            << c.sql << " workers " << workers;
      }
      EXPECT_EQ(dropped->metrics.exact_filter_scans, c.sides) << c.sql << " workers " << workers;
    }
  }
  // The first case computed here: t's k = 0..49999 (g = k % 10), u's uk =
  // 2i with w = i % 13 and label "l" + i % 40, in t's row order.
  {
    options_.workers = 1;
    auto got = run(cases[0].sql);
    ASSERT_TRUE(got) << got.error();
    std::string keys;
    int64_t rows = 0;
    for (int64_t i = 0; i < 2500; ++i) {
      const int64_t k = 2 * i, g = k % 10, w = i % 13;
      const std::string label = "l" + std::to_string(i % 40);
      if ((g == 2 && w < 5) || (g == 4 && label.starts_with("l1")) || (k == 4004 && w == 0)) {
        keys += (rows++ ? "," : "") + std::to_string(k);
      }
    }
    ASSERT_EQ(got->batch->num_rows, rows);
    std::string shown;
    const auto& column = *got->batch->column(0);
    for (int64_t r = 0; r < column.length; ++r) {
      const int64_t k = column.type->id == arrow::TypeId::Int64 ? column.values<int64_t>()[r]
                                                                 : int64_t(column.decimal_value(r));
      shown += (r ? "," : "") + std::to_string(k);
    }
    EXPECT_EQ(shown, keys);
  }
  // Errors raised on rows a condition would drop (k = 6: joined, g = 6):
  // in the predicate, in a join key and in the residual.
  const std::string overflow = "a.k * 99999999999999999999999999999999999 * 100000";
  const struct {
    std::string sql;
    std::string message;
  } failing[] = {
      {"SELECT a.k " + join +
           "WHERE (a.g = 2 AND b.w < 5) OR (a.g = 4 AND FACTORIAL(CASE WHEN a.k = 6 THEN 25 ELSE 1 END) > 0)",
       "FACTORIAL argument outside 0..20"},
      {"SELECT a.k FROM read_parquet('t') a JOIN read_parquet('u') b ON (CASE WHEN a.k = 6 THEN " + overflow +
           " ELSE a.k END) = b.uk WHERE (a.g = 2 AND b.w < 5) OR (a.g = 4 AND b.w > 8)",
       "numeric overflow"},
      {"SELECT a.k FROM read_parquet('t') a JOIN read_parquet('u') b ON a.k = b.uk AND (CASE WHEN a.k = 6 THEN " +
           overflow + " ELSE 1 END) > 0 WHERE (a.g = 2 AND b.w < 5) OR (a.g = 4 AND b.w > 8)",
       "numeric overflow"},
  };
  for (const auto& f : failing) {
    for (const bool optimise : {false, true}) {
      for (uint64_t workers : {1u, 8u}) {
        options_.optimise = optimise;
        options_.workers = workers;
        auto result = run(f.sql);
        ASSERT_FALSE(result) << f.sql;
        EXPECT_EQ(result.error(), f.message) << f.sql << " optimise " << optimise << " workers " << workers;
      }
    }
  }
}


// WHERE conditions placed on one input are Filters stacked over its Scan.
// From two workers the Scan applies them all (on its lanes) when none can
// fail, in place of each Filter evaluating its own on the calling thread:
// the rows are the one-worker road's, and the Scan yields only those. A
// condition that may fail keeps its own Filter, so its errors (or their
// absence, when a Filter below removes the rows first) stay as they were.
TEST_F(EndToEnd, StackedFiltersThatCannotFailRunInTheScan) {
  ASSERT_NO_FATAL_FAILURE(write_u(dir_));
  struct Case {
    std::string sql;
    bool in_scan;  // every condition applied by the Scan
  };
  const std::string join = "FROM read_parquet('u') b JOIN read_parquet('t') a ON a.k = b.uk ";
  const Case cases[] = {
      {"SELECT b.label, COUNT(*) " + join +
           "WHERE a.name IN ('n2', 'n4', 'n40', 'n42', 'n44') AND a.g < a.k AND a.k >= 2 AND a.k < 30000 "
           "GROUP BY b.label",
       true},
      {"SELECT a.k, b.w " + join + "WHERE a.name <> 'n1000' AND a.g <> 4 AND a.k > 900", true},
      {"SELECT a.k " + join + "WHERE a.g <> 3 AND 100 / (a.g - 3) > 10 AND a.k < 20000", false},
      {"SELECT k, name FROM read_parquet('t') WHERE g IN (1, 3) AND name NOT LIKE '%7%' AND k < 40000 "
       "AND k > 100",
       true},
  };
  for (const Case& c : cases) {
    options_.workers = 1;
    auto serial = run(c.sql);
    ASSERT_TRUE(serial) << c.sql << ": " << serial.error();
    EXPECT_GT(serial->batch->num_rows, 0) << c.sql;
    for (uint64_t workers : {2u, 8u}) {
      options_.workers = workers;
      auto lanes = run(c.sql);
      ASSERT_TRUE(lanes) << c.sql << ": " << lanes.error();
      ASSERT_EQ(lanes->batch->num_columns(), serial->batch->num_columns());
      for (int col = 0; col < int(serial->batch->num_columns()); ++col) {
        EXPECT_EQ(bound::show(lanes->batch->column(col)), bound::show(serial->batch->column(col)))
            << c.sql << " workers " << workers;
      }
      // The Scan over t yields exactly the rows every Filter keeps.
      uint64_t scanned = 0, filtered = UINT64_MAX;
      for (const auto& r : lanes->metrics.profile) {
        const auto rows = [&] { return std::stoull(r.substr(r.find("\"output_rows\":") + 14)); };
        if (r.find("\"operator\":\"Scan\"") != std::string::npos && r.find("\"estimated_rows\":50000") != std::string::npos) {
          scanned = rows();
        }
        if (r.find("\"operator\":\"Filter\"") != std::string::npos) filtered = std::min<uint64_t>(filtered, rows());
      }
      EXPECT_EQ(scanned == filtered, c.in_scan) << c.sql << " workers " << workers;
    }
  }
  // A condition that would fail on rows a Filter below removes
  // (FACTORIAL(g * 10) where g >= 3), stacked by hand over t's Scan: it stays
  // above, so it never meets those rows, at every worker count.
  using bound::bin;
  using bound::col;
  using bound::lit;
  const auto integer = types::Type::integer();
  const auto boolean = types::Type::boolean();
  auto scan_schema = arrow::schema({integer.field("k", true), integer.field("g", true)});
  rel::Node scan(scan_schema, rel::op::Scan{path_, {0, 1}, {uint64_t(kRows), 10}, {{}, {}}}, uint64_t(kRows));
  rel::Node below(scan_schema, rel::op::Filter{bin(expr::Op::Lt, col(1, integer), lit(3), boolean), std::move(scan)},
                  uint64_t(kRows));
  const expr::Expr factorial{expr::kind::Function{bin(expr::Op::Mul, col(1, integer), lit(10), integer), "factorial"},
                             integer};
  rel::Node above(scan_schema, rel::op::Filter{bin(expr::Op::Gt, factorial, lit(0), boolean), std::move(below)},
                  uint64_t(kRows));
  for (uint64_t workers : {1u, 2u, 8u}) {
    options_.workers = workers;
    memory::Budget budget(uint64_t(1) << 30);
    rel::RunContext context(options_, budget);
    uint64_t rows = 0;
    Status ran = above.run(context, [&](arrow::BatchRef b) -> Status {
      rows += uint64_t(b->num_rows);
      return Ok();
    });
    ASSERT_TRUE(ran) << ran.error() << " workers " << workers;
    EXPECT_EQ(rows, uint64_t(kRows / 10 * 3)) << workers;  // g = 0, 1, 2
  }
}

// Stacked Filters over one Scan (the WHERE terms of an explicit join, placed
// one by one) whose conjunction keeps few rows by the Scan's statistics go
// to the decoder whole, though each alone keeps many (a range written as two
// comparisons): the other columns are decoded for the rows it keeps. Every
// road gives the rows of the serial road with the optimisation off, and the
// same error where that road fails.
TEST_F(EndToEnd, SelectiveStacksOfFiltersReachTheDecoderWhole) {
  ASSERT_NO_FATAL_FAILURE(write_u(dir_));
  struct Case {
    std::string sql;
    int pushed;  // row predicates given to Scans with the optimisation on; -1: not checked
  };
  const std::string join = "FROM read_parquet('u') b JOIN read_parquet('t') a ON a.k = b.uk ";
  const Case cases[] = {
      // Four hundred of 50,000 keys.
      {"SELECT a.k, a.name, b.w " + join + "WHERE a.k >= 1000 AND a.k < 1400 ORDER BY 1", 1},
      {"SELECT a.k, b.label " + join + "WHERE a.k > 100 AND a.k <= 2000 AND a.g = 4 ORDER BY 1", 1},
      {"SELECT a.k, b.w FROM read_parquet('t') a LEFT JOIN read_parquet('u') b ON a.k = b.uk "
       "WHERE a.k >= 3000 AND a.k < 3300 ORDER BY 1",
       1},
      // Most rows kept: the decoder gets nothing.
      {"SELECT COUNT(*), SUM(a.k) " + join + "WHERE a.k >= 1000 AND a.k < 40000 AND a.g <> 3", 0},
      // A text term is left to the Scan's dictionary prefilter.
      {"SELECT a.k " + join + "WHERE a.name LIKE 'n1%' AND a.k >= 1000 AND a.k < 1400 ORDER BY 1", 0},
      // A term that may fail.
      {"SELECT a.k " + join + "WHERE a.k >= 1000 AND a.k < 1400 AND 100 / (a.g - 3) > 10 ORDER BY 1", -1},
  };
  for (const Case& c : cases) {
    options_.optimise = false;
    options_.workers = 1;
    auto plain = run(c.sql);
    if (c.pushed >= 0) {
      ASSERT_TRUE(plain) << c.sql << ": " << plain.error();
      EXPECT_GT(plain->batch->num_rows, 0) << c.sql;
    }
    options_.optimise = true;
    for (uint64_t workers : {1u, 2u, 5u, 8u}) {
      options_.workers = workers;
      auto got = run(c.sql);
      ASSERT_EQ(bool(got), bool(plain)) << c.sql << " workers " << workers;
      if (!plain) {
        EXPECT_EQ(got.error(), plain.error()) << c.sql << " workers " << workers;
        continue;
      }
      ASSERT_EQ(got->batch->num_columns(), plain->batch->num_columns());
      for (int col = 0; col < int(plain->batch->num_columns()); ++col) {
        EXPECT_EQ(bound::show(got->batch->column(col)), bound::show(plain->batch->column(col)))
            << c.sql << " workers " << workers;
      }
      if (c.pushed >= 0) {
        EXPECT_EQ(got->metrics.pushed_predicate_scans, uint64_t(c.pushed)) << c.sql << " workers " << workers;
      }
    }
  }
  // The first case computed here: u's keys are the even numbers below 5,000
  // with w = key / 2 % 13.
  options_.workers = 1;
  auto first = run(cases[0].sql);
  ASSERT_TRUE(first) << first.error();
  std::string keys, weights;
  for (int64_t k = 1000; k < 1400; k += 2) {
    keys += (keys.empty() ? "" : ", ") + std::to_string(k);
    weights += (weights.empty() ? "" : ", ") + std::to_string(k / 2 % 13);
  }
  EXPECT_EQ(bound::show(first->batch->column(0)), "[" + keys + "]");
  EXPECT_EQ(bound::show(first->batch->column(2)), "[" + weights + "]");
}

}  // namespace
}  // namespace quorlix
