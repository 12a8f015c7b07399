// One answer at every worker count: joins whose conditions fail on some of
// one side's rows (a DECIMAL overflow, a division by zero) give at 2, 5 and
// 8 workers exactly what they give at one worker (the same rows, or the
// same error), at a roomy budget and at two tighter ones. The roads taken
// from two workers on (a small left input read on its own thread while the
// right input builds, a left input read before the right one, probes on
// batch workers, scan lanes) must not evaluate a condition on a row the
// one-worker road never evaluates, nor raise an error it does not raise.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "execute.h"
#include "support/bound.h"
#include "support/parquet_file.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;

// s(k) = {1, 2}; o(k, c) = (i, 'x' || i) for i in 0..99; a(k, v) 40,000 rows
// (k = i, v = i % 1000 - 7: zero on some rows); b(k, c) 200,000 rows
// (k = i % 50,000, c = 'y' || (i % 9)); d(g, k) 240,000 rows (g = i % 7,
// k = i).
void write_tables(const fs::path& dir) {
  {
    auto schema = arrow::schema({arrow::field("k", arrow::int32())});
    arrow::PrimitiveBuilder<int32_t> k(arrow::int32());
    k.append(1);
    k.append(2);
    ASSERT_TRUE(test_support::write_parquet(dir / "s.parquet", *arrow::RecordBatch::make(schema, {k.finish()}).value(), 10));
  }
  {
    auto schema = arrow::schema({arrow::field("k", arrow::int32()), arrow::field("c", arrow::utf8())});
    arrow::PrimitiveBuilder<int32_t> k(arrow::int32());
    arrow::BinaryBuilder c(arrow::utf8());
    for (int32_t i = 0; i < 100; ++i) {
      k.append(i);
      c.append("x" + std::to_string(i));
    }
    ASSERT_TRUE(test_support::write_parquet(dir / "o.parquet",
                                            *arrow::RecordBatch::make(schema, {k.finish(), *c.finish()}).value(), 100));
  }
  {
    auto schema = arrow::schema({arrow::field("k", arrow::int32()), arrow::field("v", arrow::int32())});
    arrow::PrimitiveBuilder<int32_t> k(arrow::int32()), v(arrow::int32());
    for (int32_t i = 0; i < 40000; ++i) {
      k.append(i);
      v.append(i % 1000 - 7);
    }
    ASSERT_TRUE(test_support::write_parquet(dir / "a.parquet",
                                            *arrow::RecordBatch::make(schema, {k.finish(), v.finish()}).value(), 4000));
  }
  {
    auto schema = arrow::schema({arrow::field("k", arrow::int32()), arrow::field("c", arrow::utf8())});
    arrow::PrimitiveBuilder<int32_t> k(arrow::int32());
    arrow::BinaryBuilder c(arrow::utf8());
    for (int32_t i = 0; i < 200000; ++i) {
      k.append(i % 50000);
      c.append("y" + std::to_string(i % 9));
    }
    ASSERT_TRUE(test_support::write_parquet(dir / "b.parquet",
                                            *arrow::RecordBatch::make(schema, {k.finish(), *c.finish()}).value(), 20000));
  }
  {
    auto schema = arrow::schema({arrow::field("g", arrow::int32()), arrow::field("k", arrow::int32())});
    arrow::PrimitiveBuilder<int32_t> g(arrow::int32()), k(arrow::int32());
    for (int32_t i = 0; i < 240000; ++i) {
      g.append(i % 7);
      k.append(i);
    }
    ASSERT_TRUE(test_support::write_parquet(dir / "d.parquet",
                                            *arrow::RecordBatch::make(schema, {g.finish(), k.finish()}).value(), 20000));
  }
}

class WorkerAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("qx-worker-answers-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    write_tables(*dir_);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  static std::string answer(const std::string& sql, uint64_t workers, uint64_t budget) {
    execute::Options o;
    o.workers = workers;
    o.memory_bytes = budget;
    o.batch_rows = 2048;
    execute::TableMap tables;
    for (const char* name : {"s", "o", "a", "b", "d"}) tables[name] = (*dir_ / (std::string(name) + ".parquet")).string();
    auto prepared = execute::prepare(sql, tables, o);
    if (!prepared) return "prepare: " + prepared.error();
    auto result = execute::execute(*prepared, o);
    if (!result) return "error: " + result.error();
    std::string rows;
    for (const auto& column : result->batch->columns) rows += bound::show(column) + "\n";
    return rows;
  }

  static fs::path* dir_;
};

fs::path* WorkerAnswers::dir_ = nullptr;

TEST_F(WorkerAnswers, ConditionsThatFailOnOneSidesRowsGiveTheOneWorkerAnswer) {
  const std::string overflow = " * 10000000000000000000 * 10000000000000000000 > 0";
  const std::string some = " * 10000000000000000000 * 1000000000000000000 > 0";
  const std::string late = " * 10000000000000000000 * 1000000000000000 > 0";
  struct Case {
    std::string sql;
    std::string one_worker;  // the answer's first bytes at one worker, as a check of the case itself
  };
  const std::vector<Case> cases = {
      // The left condition fails on every s row; no o row passes its own
      // condition, or none with an s key.
      {"SELECT count(*) FROM s JOIN o ON s.k = o.k AND s.k" + overflow + " AND o.c = 'none'", "[0]"},
      {"SELECT count(*) FROM s JOIN o ON s.k = o.k AND s.k" + overflow + " AND o.c = 'x50'", "error: "},
      {"SELECT count(*) FROM s JOIN o ON s.k = o.k AND s.k" + overflow + " AND o.c = 'x1'", "error: "},
      {"SELECT count(*) FROM s JOIN o ON s.k = o.k WHERE s.k" + overflow + " AND o.c LIKE 'x5%'", "error: "},
      {"SELECT s.k, o.c FROM s LEFT JOIN o ON s.k = o.k AND s.k" + overflow + " AND o.c = 'none' ORDER BY 1", ""},
      {"SELECT s.k, o.c FROM s LEFT JOIN o ON s.k = o.k AND o.c = 'none' WHERE s.k" + overflow, "error: "},
      {"SELECT count(*) FROM s SEMI JOIN o ON s.k = o.k AND s.k" + overflow + " AND o.c = 'none'", ""},
      {"SELECT count(*) FROM s ANTI JOIN o ON s.k = o.k AND o.c = 'none' AND s.k" + overflow, ""},
      // The right condition fails on o's rows.
      {"SELECT count(*) FROM s JOIN o ON s.k = o.k AND o.k" + overflow, ""},
      {"SELECT count(*) FROM s LEFT JOIN o ON s.k = o.k AND o.k" + overflow, ""},
      {"SELECT count(*) FROM s SEMI JOIN o ON s.k = o.k AND o.k" + overflow, ""},
      {"SELECT count(*) FROM s ANTI JOIN o ON s.k = o.k AND o.k" + overflow, ""},
      // Larger sides (probes on batch workers, scan lanes): an overflow on
      // the rows of a (or of the pairs) where |v| >= 10, or where k >= 10,000.
      {"SELECT count(*) FROM a JOIN b ON a.k = b.k AND a.v" + some + " AND b.c = 'none'", "[0]"},
      {"SELECT count(*) FROM a JOIN b ON a.k = b.k AND b.c = 'y3' WHERE a.k >= 7 AND a.v" + some, "error: "},
      {"SELECT count(*) FROM a JOIN b ON a.k = b.k AND (b.k % 7 + a.v)" + some, "error: "},
      {"SELECT count(*) FROM a LEFT JOIN b ON a.k = b.k AND a.v" + some, "error: "},
      {"SELECT count(*) FROM a LEFT JOIN b ON a.k = b.k AND b.c = 'none' AND a.v" + some, ""},
      {"SELECT count(*) FROM a SEMI JOIN b ON a.k = b.k AND b.c = 'none' AND a.v" + some, ""},
      {"SELECT count(*) FROM a ANTI JOIN b ON a.k = b.k AND b.c = 'none' AND a.v" + some, ""},
      {"SELECT a.k FROM a JOIN b ON a.k = b.k WHERE a.k" + late + " LIMIT 3", ""},
      {"SELECT a.k FROM a JOIN b ON a.k = b.k WHERE a.k" + late + " ORDER BY 1 LIMIT 3", "error: "},
      {"SELECT a.k, b.c FROM a LEFT JOIN b ON a.k = b.k AND b.k" + late + " LIMIT 3", ""},
  };
  for (const auto& c : cases) {
    for (uint64_t budget : {uint64_t(256) << 20, uint64_t(48) << 20, uint64_t(12) << 20}) {
      const std::string serial = answer(c.sql, 1, budget);
      if (budget == (uint64_t(256) << 20)) {
        EXPECT_TRUE(serial.starts_with(c.one_worker)) << c.sql << "\n" << serial;
      }
      for (uint64_t workers : {2u, 5u, 8u}) {
        EXPECT_EQ(answer(c.sql, workers, budget), serial)
            << c.sql << " at " << workers << " workers, " << (budget >> 20) << " MiB";
      }
    }
  }
}

// DISTINCT aggregates over an input that fails partway: an INTEGER
// SUM(DISTINCT) passes 38 digits in an early batch (in the first one, or
// after about 37,000 rows), and the argument fails in a later batch (a
// FACTORIAL out of its range, from row 30,000, 60,000 or 150,000 on: before
// the helpers' first job is handed on, or after). The serial road meets the sum's failure
// first; with several workers the later batch fails on a scan lane while
// earlier batches still wait on the DISTINCT helpers, and those must be
// settled before the input's failure is reported.
TEST_F(WorkerAnswers, DistinctBatchesQueuedBeforeAFailingInputAreSettledFirst) {
  const auto argument = [](const std::string& scale, const std::string& from) {
    return "CASE WHEN k < " + from + " THEN k * " + scale + " ELSE FACTORIAL(k) END";
  };
  const std::string first = "1000000000000000000000000000000000";  // 10^33: the first batch
  const std::string later = "1000000000000000000000000000000";     // 10^30: about row 37,000
  const std::string overflow = "error: decimal precision 38 overflow";
  const std::string factorial = "error: FACTORIAL argument outside 0..20";
  struct Case {
    std::string sql;
    std::string one_worker;
  };
  std::vector<Case> cases;
  for (const std::string from : {"30000", "60000", "150000"}) {
    for (const std::string& scale : {first, later}) {
      // At 30,000 rows a sum of 10^30 steps is still in range in each of
      // the seven groups.
      const std::string expected = scale == later && from == "30000" ? factorial : overflow;
      const std::string arg = argument(scale, from);
      cases.push_back({"SELECT g, SUM(DISTINCT " + arg + ") FROM d GROUP BY g ORDER BY g", expected});
      cases.push_back({"SELECT g, count(*), SUM(DISTINCT " + arg + ") FROM d GROUP BY g ORDER BY g", expected});
      // One group: 30,000 steps of 10^30 do pass 38 digits.
      cases.push_back({"SELECT SUM(DISTINCT " + arg + "), AVG(DISTINCT k) FROM d", overflow});
      // Relational roads: a grouping over a derived table and over a join.
      cases.push_back({"SELECT g, SUM(DISTINCT " + arg + ") FROM (SELECT g, k FROM d WHERE k >= 0) t GROUP BY g "
                       "ORDER BY g",
                       expected});
      cases.push_back({"SELECT d.g, count(*), SUM(DISTINCT " + arg + ") FROM d JOIN (SELECT k AS j FROM s) x "
                       "ON d.g % 2 + 1 = x.j GROUP BY d.g ORDER BY 1",
                       expected});
    }
  }
  // Failures of the input alone, and a COUNT(DISTINCT) beside it.
  cases.push_back(
      {"SELECT g, COUNT(DISTINCT " + argument("1", "150000") + ") FROM d GROUP BY g ORDER BY g", factorial});
  cases.push_back({"SELECT g, COUNT(DISTINCT k), SUM(DISTINCT " + argument(first, "60000") + ") FROM d GROUP BY g "
                   "ORDER BY g",
                   overflow});
  for (const auto& c : cases) {
    const uint64_t budget = uint64_t(256) << 20;
    const std::string serial = answer(c.sql, 1, budget);
    EXPECT_TRUE(serial.starts_with(c.one_worker)) << c.sql << "\n" << serial;
    for (int repeat = 0; repeat < 2; ++repeat) {
      for (uint64_t workers : {2u, 5u, 8u}) {
        EXPECT_EQ(answer(c.sql, workers, budget), serial) << c.sql << " at " << workers << " workers";
      }
    }
  }
}

}  // namespace
}  // namespace quorlix
