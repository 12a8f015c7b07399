// Faster roads against the plain ones over one file of many ties and NULLs.
//
// ORDER BY ... LIMIT k keeps only the rows that can still be among the first
// k while the input streams: every case runs the query without LIMIT (the
// full sort) and with it, and the LIMIT result must be exactly the first k
// rows of the full one, ties included (the `id` column shows the stable
// order of equal keys).
//
// DISTINCT aggregates keep one hash table of (group, value) per aggregate:
// their results must equal those of the same aggregate without DISTINCT
// over the deduplicated rows (SELECT DISTINCT in a CTE).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "arrow/compute/sort.h"
#include "arrow/compute/take.h"
#include "arrow/ipc/writer.h"
#include "execute.h"
#include "parquet/writer.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

constexpr int64_t kRows = 30000;
// The file of the LIMIT sweep, whose many statements need fewer rows.
constexpr int64_t kLimitRows = 9000;

using test_support::mix;

class SortedLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorlix-sorted-limit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "t.parquet").string();
    ASSERT_NO_FATAL_FAILURE(write_file(kRows));
    options_.predicate_cache_bytes = uint64_t(16) << 20;
    options_.memory_bytes = uint64_t(1) << 30;
    options_.batch_rows = 1000;
    local_ = [this](std::string_view reader, std::string_view path) -> Result<std::string> {
      if (reader != "read_parquet") return Err("unsupported: reader");
      if (path != "t") return Err("no such file");
      return path_;
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes t of `rows` rows: the last sixth rising, row groups of 7/30 of
  // the rows (five row groups).
  void write_file(int64_t rows) {
    auto schema = arrow::schema({arrow::field("id", arrow::int64()),
                                 arrow::field("d", arrow::decimal128(15, 2)),
                                 arrow::field("day", arrow::date32()),
                                 arrow::field("t", arrow::utf8()),
                                 arrow::field("f", arrow::float64()),
                                 arrow::field("b", arrow::boolean())});
    arrow::PrimitiveBuilder<int64_t> id(arrow::int64());
    arrow::Decimal128Builder d(15, 2);
    arrow::PrimitiveBuilder<int32_t> day(arrow::date32());
    arrow::BinaryBuilder t(arrow::utf8());
    arrow::PrimitiveBuilder<double> f(arrow::float64());
    arrow::BooleanBuilder b;
    const double specials[] = {NAN, -0.0, 0.0, INFINITY, -INFINITY};
    for (int64_t i = 0; i < rows; ++i) {
      const uint64_t h = mix(uint64_t(i));
      id.append(i);
      // Few distinct values, so most keys tie; a rising run late in the file
      // keeps replacing the best rows of a descending order.
      if (h % 53 == 0) d.append_null();
      else d.append(i > rows - rows / 6 ? int64_t(i) : int64_t(h % 400) - 200);
      if (h % 31 == 0) day.append_null(); else day.append(int32_t(9000 + (h >> 8) % 90));
      if (h % 29 == 0) t.append_null();
      else if (h % 37 == 0) t.append("");
      else t.append("k" + std::to_string((h >> 16) % 250));
      if (h % 17 == 0) f.append_null();
      else if (h % 19 == 0) f.append(specials[(h >> 20) % 5]);
      else f.append(double(int64_t((h >> 24) % 1000) - 500) / 8);
      if (h % 43 == 0) b.append_null(); else b.append(((h >> 30) & 1) != 0);
    }
    auto batch = *arrow::RecordBatch::make(
        schema, {id.finish(), d.finish_unchecked(), day.finish(), *t.finish(), f.finish(), b.finish()});
    ASSERT_TRUE(test_support::write_parquet(path_, *batch, rows * 7 / 30));
  }

  Result<execute::Execution> run(const std::string& sql) {
    return test_support::run_relational(sql, options_, local_);
  }

  std::filesystem::path dir_;
  std::string path_;
  execute::Options options_;
  execute::LocalFiles local_;
};

// The rows [0, n) of a batch, one text per column.
std::vector<std::string> head(const arrow::RecordBatch& batch, int64_t n) {
  std::vector<std::string> out;
  for (const auto& c : batch.columns) {
    out.push_back(arrow::array_to_string(*arrow::slice(c, 0, std::min(n, batch.num_rows))));
  }
  return out;
}

TEST_F(SortedLimit, LimitGivesTheFirstRowsOfTheFullSort) {
  ASSERT_NO_FATAL_FAILURE(write_file(kLimitRows));
  const char* shapes[] = {
      "SELECT id, d FROM read_parquet('t') ORDER BY d DESC",
      "SELECT id, d FROM read_parquet('t') ORDER BY d",
      "SELECT id, d, t FROM read_parquet('t') ORDER BY t, d DESC",
      "SELECT id, t FROM read_parquet('t') ORDER BY t DESC",
      "SELECT id, t, day FROM read_parquet('t') ORDER BY day DESC, t",
      "SELECT id, f FROM read_parquet('t') ORDER BY f",
      "SELECT id, f FROM read_parquet('t') ORDER BY f DESC",
      "SELECT id, b, d FROM read_parquet('t') ORDER BY b, d",
      "SELECT id, d * 3 AS x, t FROM read_parquet('t') WHERE day > DATE '1994-09-20' ORDER BY x DESC, t",
      "SELECT id, d, day FROM read_parquet('t') WHERE t LIKE 'k1%' ORDER BY day, d DESC, id DESC",
      "SELECT t, id FROM read_parquet('t') ORDER BY 1 DESC, 2",
  };
  // At 2 workers and more the scan's lanes evaluate the outputs and test
  // them against the kept rows themselves.
  for (uint64_t workers : {1, 2, 4, 8}) {
    options_.workers = workers;
    for (const char* shape : shapes) {
      auto full = run(shape);
      ASSERT_TRUE(full) << shape << ": " << full.error();
      // One row, a few, a batch and one more, more than half the file, all
      // but one row, more than the file.
      for (int64_t k : {int64_t(1), int64_t(3), int64_t(50), int64_t(1000), int64_t(1001), kLimitRows / 2 + 1,
                        kLimitRows - 1, int64_t(40000)}) {
        const std::string sql = std::string(shape) + " LIMIT " + std::to_string(k);
        auto limited = run(sql);
        ASSERT_TRUE(limited) << sql << ": " << limited.error();
        ASSERT_EQ(limited->batch->num_rows, std::min(k, full->batch->num_rows)) << sql;
        EXPECT_EQ(head(*limited->batch, k), head(*full->batch, k))
            << sql << " (workers " << workers << ")";
      }
    }
  }
}

// The result as the connection sends it: the Arrow IPC stream's bytes.
std::vector<uint8_t> stream_bytes(const arrow::RecordBatch& batch) {
  arrow::ipc::MemorySink sink;
  if (!arrow::ipc::write_stream(sink, batch)) return {};
  return sink.take();
}

TEST_F(SortedLimit, ParallelFullSortMatchesTheSerialSort) {
  // Without LIMIT the sort runs in per-worker runs merged in parts and
  // gathers straight from the collected batches; the serial road
  // (optimisation off: concatenate, sort, take) must give the same rows in
  // the same order at every worker count, for projections and aggregates.
  const char* shapes[] = {
      "SELECT id, d FROM read_parquet('t') ORDER BY d DESC",
      "SELECT id, d, t FROM read_parquet('t') ORDER BY t, d DESC",
      "SELECT id, t, day FROM read_parquet('t') ORDER BY day DESC NULLS FIRST, t",
      "SELECT id, f FROM read_parquet('t') ORDER BY f",
      "SELECT id, f, b FROM read_parquet('t') ORDER BY b DESC, f DESC NULLS FIRST",
      "SELECT id, d * 3 AS x, t FROM read_parquet('t') WHERE day > DATE '1994-09-20' ORDER BY x DESC, t",
      "SELECT t, COUNT(*) AS n, MIN(d) AS m FROM read_parquet('t') GROUP BY t ORDER BY n DESC, m",
      "SELECT t, id FROM read_parquet('t') ORDER BY 1 DESC",
      // Scan lanes evaluate the outputs (and the WHERE) at 2 workers and
      // more; INTEGER outputs are narrowed by the sort's gather, NULLs too.
      "SELECT id, day, d FROM read_parquet('t') WHERE f < 10 ORDER BY day, id DESC",
      "SELECT id * 2 AS x, t, b FROM read_parquet('t') WHERE t LIKE '%1%' ORDER BY b, x DESC",
      "SELECT CASE WHEN b THEN id END AS k, id, d FROM read_parquet('t') ORDER BY k NULLS FIRST, d DESC, id",
      "SELECT id, LENGTH(t) AS n FROM read_parquet('t') ORDER BY n DESC, id",
      "SELECT day, id FROM read_parquet('t') WHERE d IS NULL ORDER BY day DESC NULLS FIRST, id",
  };
  for (const char* shape : shapes) {
    options_.optimise = false;
    options_.workers = 1;
    auto serial = run(shape);
    ASSERT_TRUE(serial) << shape << ": " << serial.error();
    options_.optimise = true;
    for (uint64_t workers : {1, 2, 4, 8}) {
      options_.workers = workers;
      auto parallel = run(shape);
      ASSERT_TRUE(parallel) << shape << ": " << parallel.error();
      EXPECT_EQ(head(*parallel->batch, kRows), head(*serial->batch, kRows))
          << shape << " (workers " << workers << ")";
      EXPECT_EQ(stream_bytes(*parallel->batch), stream_bytes(*serial->batch))
          << shape << " (workers " << workers << ")";
    }
  }
}

TEST_F(SortedLimit, LanesBoundMatchesTheSerialRoad) {
  // At 2 workers and more the scan lanes pool the keys of the rows they pass
  // and drop every row ordering strictly after the k-th pooled one, whatever
  // lane and place in the file the pooled rows came from, while keeping the
  // rows that tie it. Text leading keys of few values (most rows tie on
  // them), keys with NULLs first and last, wholly tied keys (where the pool
  // keeps the exact first k) and computed outputs: rows and order must be
  // those of the serial road (optimisation off, one worker), and the
  // stream's bytes those of one worker (no lanes), at every worker count
  // and with a budget too small to pool in.
  const char* shapes[] = {
      "SELECT t, day, d, id FROM read_parquet('t') ORDER BY t DESC, day, d DESC, id",
      "SELECT b, t, id FROM read_parquet('t') ORDER BY b DESC NULLS FIRST, t NULLS FIRST",
      "SELECT t, id FROM read_parquet('t') ORDER BY t",
      "SELECT b, id FROM read_parquet('t') ORDER BY b",
      "SELECT day, f, id FROM read_parquet('t') ORDER BY day DESC, f",
      "SELECT d, t, id FROM read_parquet('t') WHERE day > DATE '1994-09-20' ORDER BY d NULLS FIRST, t DESC",
      "SELECT CASE WHEN b THEN 'abcdefghij' WHEN b IS NULL THEN 'abcdefgh' ELSE 'abcdefghi' END AS u, day, id "
      "FROM read_parquet('t') ORDER BY u DESC, day, id DESC",
  };
  for (const char* shape : shapes) {
    for (int64_t k : {7, 100, 999, 5000}) {
      const std::string sql = std::string(shape) + " LIMIT " + std::to_string(k);
      options_.memory_bytes = uint64_t(1) << 30;
      options_.optimise = false;
      options_.workers = 1;
      auto serial = run(sql);
      ASSERT_TRUE(serial) << sql << ": " << serial.error();
      options_.optimise = true;
      auto one = run(sql);
      ASSERT_TRUE(one) << sql << ": " << one.error();
      EXPECT_EQ(head(*one->batch, kRows), head(*serial->batch, kRows)) << sql;
      for (uint64_t workers : {2, 5, 8}) {
        options_.workers = workers;
        for (uint64_t memory : {uint64_t(1) << 30, uint64_t(24) << 20}) {
          options_.memory_bytes = memory;
          auto fast = run(sql);
          ASSERT_TRUE(fast) << sql << ": " << fast.error();
          EXPECT_EQ(head(*fast->batch, kRows), head(*serial->batch, kRows))
              << sql << " (workers " << workers << ", memory " << memory << ")";
          EXPECT_EQ(stream_bytes(*fast->batch), stream_bytes(*one->batch))
              << sql << " (workers " << workers << ", memory " << memory << ")";
        }
      }
    }
  }
}

TEST_F(SortedLimit, FullSortErrorsMatchTheSerialRoad) {
  // Without LIMIT the outputs are evaluated on the scan lanes and INTEGER
  // outputs narrowed while the sort gathers: an evaluation error is still
  // the first one in scan order, and one beyond 64 bits still fails with
  // the narrowing's message, after every row was evaluated (an evaluation
  // error anywhere wins over it, as on the serial road).
  // FACTORIAL(100) fails; FACTORIAL(1) is 1.
  const std::string sqls[] = {
      "SELECT id, FACTORIAL(CASE WHEN id = 8000 THEN 100 ELSE 1 END) AS z FROM read_parquet('t') ORDER BY z",
      "SELECT id, FACTORIAL(CASE WHEN id = 29000 THEN 100 ELSE 1 END) AS q, "
      "FACTORIAL(CASE WHEN id = 21000 THEN 99 ELSE 1 END) AS z FROM read_parquet('t') ORDER BY id DESC",
      "SELECT id * 1000000000000000 AS big, d FROM read_parquet('t') ORDER BY d",
      "SELECT CASE WHEN id = 17 THEN id * 1000000000000000000 ELSE id END AS big FROM read_parquet('t') "
      "WHERE t LIKE 'k%' ORDER BY big DESC",
      "SELECT id * 1000000000000000 AS big, FACTORIAL(CASE WHEN id = 29999 THEN 100 ELSE 1 END) AS z "
      "FROM read_parquet('t') ORDER BY big",
      "SELECT id, FACTORIAL(CASE WHEN id = 4000 THEN 100 ELSE 1 END) AS z FROM read_parquet('t') "
      "WHERE FACTORIAL(CASE WHEN id = 12000 THEN 98 ELSE 1 END) > 0 ORDER BY z",
  };
  for (const std::string& sql : sqls) {
    options_.optimise = false;
    options_.workers = 1;
    auto serial = run(sql);
    ASSERT_FALSE(serial) << sql;
    options_.optimise = true;
    for (uint64_t workers : {1, 2, 4, 8}) {
      options_.workers = workers;
      auto parallel = run(sql);
      ASSERT_FALSE(parallel) << sql << " (workers " << workers << ")";
      EXPECT_EQ(parallel.error(), serial.error()) << sql << " (workers " << workers << ")";
    }
  }
}

TEST_F(SortedLimit, PruningByTheKeptRowsMatchesTheSerialRoad) {
  // With plain column outputs and predicates that cannot fail, rows whose
  // leading key sorts after the k-th kept row are dropped by a row
  // predicate on that key alone, and whole row groups by their statistics;
  // the rows must be those of the serial road (optimisation off), NULL
  // placement and ties included. Text and byte-decimal columns, fallible
  // predicates and computed outputs keep every row and must agree as well.
  const char* shapes[] = {
      "SELECT id, day, f FROM read_parquet('t') ORDER BY id LIMIT 10",
      "SELECT id, day FROM read_parquet('t') ORDER BY day DESC, id LIMIT 25",
      "SELECT id, day FROM read_parquet('t') ORDER BY id DESC LIMIT 10",
      // Later rows that tie the kept key sort before the kept rows here.
      "SELECT id, day FROM read_parquet('t') ORDER BY day DESC, id DESC LIMIT 25",
      "SELECT id, day FROM read_parquet('t') ORDER BY day, id DESC LIMIT 300",
      "SELECT id, day FROM read_parquet('t') ORDER BY day DESC, id DESC LIMIT 1500",
      "SELECT id, day FROM read_parquet('t') ORDER BY day, id DESC LIMIT 2000",
      "SELECT id, day, b FROM read_parquet('t') WHERE f > 10 ORDER BY day DESC, id LIMIT 25",
      "SELECT id, d FROM read_parquet('t') ORDER BY id LIMIT 10",
      "SELECT id, d, day FROM read_parquet('t') ORDER BY day DESC, id LIMIT 25",
      "SELECT id, day FROM read_parquet('t') ORDER BY day NULLS FIRST, id DESC LIMIT 40",
      "SELECT id, day FROM read_parquet('t') ORDER BY day DESC NULLS FIRST LIMIT 40",
      "SELECT id, d FROM read_parquet('t') WHERE day > DATE '1994-09-20' ORDER BY d DESC NULLS FIRST, id LIMIT 7",
      "SELECT d, id FROM read_parquet('t') WHERE d IS NOT NULL AND id > 100 ORDER BY d, id LIMIT 1000",
      "SELECT d, id FROM read_parquet('t') ORDER BY d DESC LIMIT 3000",
      "SELECT id, t FROM read_parquet('t') ORDER BY id LIMIT 5",
      "SELECT id, d * 2 AS x FROM read_parquet('t') ORDER BY id DESC LIMIT 5",
  };
  for (const char* sql : shapes) {
    options_.optimise = false;
    options_.workers = 1;
    auto serial = run(sql);
    ASSERT_TRUE(serial) << sql << ": " << serial.error();
    options_.optimise = true;
    for (uint64_t workers : {1, 2, 4, 8}) {
      options_.workers = workers;
      auto pruned = run(sql);
      ASSERT_TRUE(pruned) << sql << ": " << pruned.error();
      EXPECT_EQ(head(*pruned->batch, kRows), head(*serial->batch, kRows))
          << sql << " (workers " << workers << ")";
    }
  }
  // The first shape reads one row group at one worker: the rising id puts
  // the ten smallest in the first group, and every later group's minimum
  // is above the tenth. In the second, every group holds the latest days,
  // but most rows fall below the 25th kept one.
  options_.workers = 1;
  auto first = run(shapes[0]);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->metrics.sort_pruned_row_groups, 4u);
  auto descending = run(shapes[1]);
  ASSERT_TRUE(descending) << descending.error();
  EXPECT_EQ(descending->metrics.sort_pruned_row_groups, 0u);
  EXPECT_GT(descending->metrics.sort_pruned_rows, uint64_t(kRows) / 2);
}

TEST_F(SortedLimit, PeakMemoryFollowsTheLimit) {
  const std::string sql = "SELECT id, t, d FROM read_parquet('t') ORDER BY d, t";
  auto full = run(sql);
  ASSERT_TRUE(full) << full.error();
  auto limited = run(sql + " LIMIT 10");
  ASSERT_TRUE(limited) << limited.error();
  // The full sort holds every row (and its sorted copy); the bounded one
  // holds at most a few batches besides the ten rows.
  EXPECT_LT(limited->metrics.peak_memory_bytes * 4, full->metrics.peak_memory_bytes)
      << limited->metrics.peak_memory_bytes << " vs " << full->metrics.peak_memory_bytes;
}

TEST_F(SortedLimit, EvaluationErrorsOfDroppedRowsStay) {
  // Row 29000's factorial fails; it sorts far beyond the first ten rows, and
  // the query must still fail as the full sort does. With two failing rows
  // in different row groups (scan lanes may reach the later one first) the
  // earlier row's error is the one reported.
  const std::string sqls[] = {
      "SELECT id, FACTORIAL(CASE WHEN id = 29000 THEN 100 ELSE 1 END) AS q FROM read_parquet('t') "
      "ORDER BY id LIMIT 10",
      "SELECT id, FACTORIAL(CASE WHEN id = 29000 THEN 100 ELSE 1 END) AS q, 10 / (id - 8000) AS z "
      "FROM read_parquet('t') WHERE d IS NOT NULL ORDER BY z DESC LIMIT 10",
      // A filter that can fail keeps every row in play (no pruning by key).
      "SELECT id, d FROM read_parquet('t') WHERE FACTORIAL(CASE WHEN id = 29000 THEN 100 ELSE 1 END) > 0 "
      "ORDER BY id LIMIT 3",
  };
  for (const std::string& sql : sqls) {
    options_.optimise = false;
    options_.workers = 1;
    auto full = run(sql);
    ASSERT_FALSE(full) << sql;
    options_.optimise = true;
    for (uint64_t workers : {1, 2, 4, 8}) {
      options_.workers = workers;
      auto limited = run(sql);
      ASSERT_FALSE(limited) << sql << " (workers " << workers << ")";
      EXPECT_EQ(limited.error(), full.error()) << sql << " (workers " << workers << ")";
    }
  }
}

TEST_F(SortedLimit, DistinctAggregatesMatchDeduplicatedRows) {
  struct Case {
    const char* distinct;
    const char* deduplicated;
  };
  const Case cases[] = {
      {"SELECT t, COUNT(DISTINCT d) AS n, SUM(DISTINCT d) AS s FROM read_parquet('t') GROUP BY t ORDER BY t",
       "WITH u AS (SELECT DISTINCT t, d FROM read_parquet('t')) "
       "SELECT t, COUNT(d) AS n, SUM(d) AS s FROM u GROUP BY t ORDER BY t"},
      {"SELECT b, COUNT(DISTINCT t) AS n, MIN(DISTINCT t) AS lo, MAX(DISTINCT t) AS hi "
       "FROM read_parquet('t') GROUP BY b ORDER BY b",
       "WITH u AS (SELECT DISTINCT b, t FROM read_parquet('t')) "
       "SELECT b, COUNT(t) AS n, MIN(t) AS lo, MAX(t) AS hi FROM u GROUP BY b ORDER BY b"},
      {"SELECT day, COUNT(DISTINCT f) AS n FROM read_parquet('t') GROUP BY day ORDER BY day",
       "WITH u AS (SELECT DISTINCT day, f FROM read_parquet('t')) "
       "SELECT day, COUNT(f) AS n FROM u GROUP BY day ORDER BY day"},
      {"SELECT day, AVG(DISTINCT d) AS a FROM read_parquet('t') GROUP BY day ORDER BY day",
       "WITH u AS (SELECT DISTINCT day, d FROM read_parquet('t')) "
       "SELECT day, AVG(d) AS a FROM u GROUP BY day ORDER BY day"},
      {"SELECT COUNT(DISTINCT day) AS n FROM read_parquet('t') WHERE d > 0",
       "WITH u AS (SELECT DISTINCT day FROM read_parquet('t') WHERE d > 0) SELECT COUNT(day) AS n FROM u"},
      {"SELECT SUM(DISTINCT id % 7) AS s, COUNT(DISTINCT id % 7) AS n FROM read_parquet('t')",
       "WITH u AS (SELECT DISTINCT id % 7 AS m FROM read_parquet('t')) SELECT SUM(m) AS s, COUNT(m) AS n FROM u"},
      {"SELECT COUNT(DISTINCT b) AS n, COUNT(DISTINCT f) AS m FROM read_parquet('t') WHERE b IS NOT NULL",
       "WITH u AS (SELECT DISTINCT b FROM read_parquet('t') WHERE b IS NOT NULL), "
       "v AS (SELECT DISTINCT f FROM read_parquet('t') WHERE b IS NOT NULL) "
       "SELECT (SELECT COUNT(b) FROM u) AS n, (SELECT COUNT(f) FROM v) AS m"},
      // Dense rising values (a window that keeps widening), global and
      // grouped, INTEGER sums among them.
      {"SELECT COUNT(DISTINCT id) AS n, SUM(DISTINCT id) AS s FROM read_parquet('t')",
       "WITH u AS (SELECT DISTINCT id FROM read_parquet('t')) SELECT COUNT(id) AS n, SUM(id) AS s FROM u"},
      {"SELECT t, SUM(DISTINCT id / 5) AS s FROM read_parquet('t') GROUP BY t ORDER BY t",
       "WITH v AS (SELECT DISTINCT t, id / 5 AS m FROM read_parquet('t')) "
       "SELECT t, SUM(m) AS s FROM v GROUP BY t ORDER BY t"},
      {"SELECT t, COUNT(DISTINCT id / 3) AS n FROM read_parquet('t') GROUP BY t ORDER BY t",
       "WITH u AS (SELECT DISTINCT t, id / 3 AS m FROM read_parquet('t')) "
       "SELECT t, COUNT(m) AS n FROM u GROUP BY t ORDER BY t"},
      {"SELECT day, COUNT(DISTINCT day) AS n, SUM(DISTINCT d) AS s FROM read_parquet('t') "
       "WHERE id % 4 <> 1 GROUP BY day ORDER BY day",
       "WITH u AS (SELECT DISTINCT day, d FROM read_parquet('t') WHERE id % 4 <> 1) "
       "SELECT day, CASE WHEN day IS NULL THEN 0 ELSE 1 END AS n, SUM(d) AS s FROM u "
       "GROUP BY day ORDER BY day"},
  };
  // Batches large enough that DISTINCT helpers take part.
  options_.batch_rows = 4096;
  for (uint64_t workers : {1, 2, 4, 8}) {
    options_.workers = workers;
    for (const Case& c : cases) {
      auto distinct = run(c.distinct);
      ASSERT_TRUE(distinct) << c.distinct << ": " << distinct.error();
      auto deduplicated = run(c.deduplicated);
      if (!deduplicated && deduplicated.error().starts_with("unsupported")) continue;
      ASSERT_TRUE(deduplicated) << c.deduplicated << ": " << deduplicated.error();
      EXPECT_EQ(head(*distinct->batch, kRows), head(*deduplicated->batch, kRows)) << c.distinct;
    }
  }
}

// Grouping shapes on the optimised roads (batches grouped inside the scan by
// per-column codes, DISTINCT split among helper threads, dense DISTINCT
// windows) against the unoptimised road, at 1, 2, 4 and 8 workers: the same
// groups in the same order with the same values.
TEST_F(SortedLimit, GroupingMatchesTheUnoptimisedRoad) {
  const char* queries[] = {
      "SELECT t, COUNT(*) AS n, SUM(d) AS s, MAX(d) AS hi, MIN(t) AS lo FROM read_parquet('t') GROUP BY t",
      "SELECT t, b, COUNT(*) AS n, AVG(d) AS a, MIN(day) AS first FROM read_parquet('t') GROUP BY t, b",
      "SELECT f, b, COUNT(f) AS n, MAX(t) AS hi FROM read_parquet('t') GROUP BY f, b",
      "SELECT day, t, COUNT(*) AS n, MIN(f) AS lo, MAX(f) AS hi FROM read_parquet('t') "
      "WHERE id % 5 <> 2 GROUP BY day, t",
      "SELECT t, d, COUNT(*) AS n FROM read_parquet('t') WHERE b GROUP BY t, d",
      "SELECT t, COUNT(DISTINCT d) AS n, SUM(DISTINCT d) AS s, COUNT(DISTINCT id % 101) AS m "
      "FROM read_parquet('t') GROUP BY t",
      "SELECT COUNT(DISTINCT id) AS n, SUM(DISTINCT d) AS s, COUNT(DISTINCT t) AS m FROM read_parquet('t')",
      // INTEGER sums and averages, grouped and global, beside COUNT and
      // DECIMAL sums of the same rows.
      "SELECT t, SUM(DISTINCT id % 1000) AS s, AVG(DISTINCT id % 997) AS a, COUNT(DISTINCT day) AS n, "
      "SUM(DISTINCT d) AS sd FROM read_parquet('t') GROUP BY t",
      "SELECT SUM(DISTINCT id / 3) AS s, AVG(DISTINCT id % 500) AS a, COUNT(DISTINCT f) AS n, "
      "COUNT(DISTINCT b) AS m FROM read_parquet('t') WHERE d IS NOT NULL",
      "SELECT b, day, SUM(DISTINCT id % 50) AS s, COUNT(DISTINCT t) AS n FROM read_parquet('t') GROUP BY b, day",
      // Values of alternating sign near 38 digits (rows alternate): the
      // running sum stays in range only when the new values are added in row
      // order.
      "SELECT SUM(DISTINCT CASE WHEN id % 2 = 0 THEN 90000000000000000000000000000000000000 "
      "ELSE -90000000000000000000000000000000000000 END + id % 3000) AS s, COUNT(*) AS n "
      "FROM read_parquet('t')",
      // Batches coded by local group on the scan lanes: two keys, one of
      // them TEXT; a REAL key (-0.0 and NaN) under a filter; and more keys
      // per batch than the lanes code (those batches' groups are assigned
      // row by row, beside coded ones).
      "SELECT t, b, COUNT(DISTINCT id % 7) AS n, SUM(DISTINCT d) AS s FROM read_parquet('t') GROUP BY t, b",
      "SELECT f, COUNT(DISTINCT t) AS n, AVG(DISTINCT id % 13) AS a FROM read_parquet('t') "
      "WHERE id % 3 <> 0 GROUP BY f",
      "SELECT id % 3000 AS k, COUNT(DISTINCT t) AS n, SUM(DISTINCT d) AS s FROM read_parquet('t') "
      "GROUP BY id % 3000",
      "SELECT CASE WHEN id < 5000 THEN id % 3000 ELSE id % 3 END AS k, COUNT(DISTINCT day) AS n "
      "FROM read_parquet('t') GROUP BY CASE WHEN id < 5000 THEN id % 3000 ELSE id % 3 END",
      // On one worker, batches whose keys code (few of them) have groups
      // assigned to each code's first row only: keys of few values for the
      // first batches and of more than a batch codes afterwards (the later
      // batches go row by row), and keys too many to code from the start.
      "SELECT b, CASE WHEN id < 9000 THEN id % 3 ELSE id END AS k, COUNT(DISTINCT t) AS n, "
      "SUM(DISTINCT d) AS s FROM read_parquet('t') GROUP BY b, CASE WHEN id < 9000 THEN id % 3 ELSE id END",
      "SELECT f, day, COUNT(DISTINCT t) AS n, SUM(DISTINCT id % 11) AS s FROM read_parquet('t') "
      "GROUP BY f, day",
  };
  options_.batch_rows = 4096;
  for (const char* sql : queries) {
    options_.optimise = false;
    options_.workers = 1;
    auto reference = run(sql);
    ASSERT_TRUE(reference) << sql << ": " << reference.error();
    options_.optimise = true;
    for (uint64_t workers : {1, 2, 4, 8}) {
      options_.workers = workers;
      auto fast = run(sql);
      ASSERT_TRUE(fast) << sql << ": " << fast.error();
      EXPECT_EQ(head(*fast->batch, kRows), head(*reference->batch, kRows))
          << sql << " (workers " << workers << ")";
    }
  }
}

// DISTINCT failures on the optimised roads at 1, 2, 4 and 8 workers: the
// unoptimised road's message, whichever worker meets the failing value.
TEST_F(SortedLimit, DistinctFailuresMatchTheUnoptimisedRoad) {
  struct Case {
    const char* sql;
    const char* message;  // the start of the expected message
    uint64_t memory;      // the query's budget
  };
  const Case cases[] = {
      // An INTEGER running sum passing 38 digits, grouped and global.
      {"SELECT t, SUM(DISTINCT (id % 10) * 9000000000000000000000000000000000000) AS s "
       "FROM read_parquet('t') GROUP BY t",
       "decimal precision 38 overflow", uint64_t{1} << 30},
      {"SELECT COUNT(DISTINCT d) AS n, AVG(DISTINCT id * 3000000000000000000000000000000000) AS a "
       "FROM read_parquet('t')",
       "decimal precision 38 overflow", uint64_t{1} << 30},
      // Too little memory for the distinct values of every id.
      {"SELECT COUNT(DISTINCT id) AS n FROM read_parquet('t')", "resource-limit: accounted memory ",
       uint64_t{3} << 20},
      {"SELECT t, COUNT(DISTINCT id) AS n FROM read_parquet('t') GROUP BY t",
       "resource-limit: accounted memory ", uint64_t{3} << 20},
  };
  options_.batch_rows = 4096;
  for (const Case& c : cases) {
    options_.memory_bytes = c.memory;
    options_.optimise = false;
    options_.workers = 1;
    auto reference = run(c.sql);
    ASSERT_FALSE(reference) << c.sql;
    ASSERT_TRUE(reference.error().starts_with(c.message)) << c.sql << ": " << reference.error();
    options_.optimise = true;
    for (uint64_t workers : {1, 2, 4, 8}) {
      options_.workers = workers;
      auto fast = run(c.sql);
      ASSERT_FALSE(fast) << c.sql << " (workers " << workers << ")";
      EXPECT_TRUE(fast.error().starts_with(c.message)) << c.sql << " (workers " << workers << "): " << fast.error();
    }
  }
}

TEST_F(SortedLimit, ExtremesMatchTheSortedFirstRow) {
  // MIN and MAX compare values where they lie and build a key only for a
  // new extreme; the sort road gives the reference.
  for (uint64_t workers : {1, 4}) {
    options_.workers = workers;
    for (const char* c : {"d", "day", "t", "f", "b"}) {
      for (const char* filter : {"", " AND id % 3 = 1"}) {
        for (bool max : {false, true}) {
          const std::string where = std::string(" WHERE ") + c + " IS NOT NULL" + filter;
          const std::string agg = std::string("SELECT ") + (max ? "MAX(" : "MIN(") + c +
                                  ") AS m FROM read_parquet('t')" + where;
          const std::string sorted = std::string("SELECT ") + c + " AS m FROM read_parquet('t')" +
                                     where + " ORDER BY 1" + (max ? " DESC" : "") + " LIMIT 1";
          auto a = run(agg);
          ASSERT_TRUE(a) << agg << ": " << a.error();
          auto b = run(sorted);
          ASSERT_TRUE(b) << sorted << ": " << b.error();
          EXPECT_EQ(head(*a->batch, 1), head(*b->batch, 1)) << agg;
        }
      }
    }
  }
}

TEST(RowsBefore, MatchesTheSortOrder) {
  // Every row of a small table against every pivot row, under every option
  // mix: a row is "before" the pivot exactly when the stable sort of the two
  // rows, pivot first, puts it first (a tie keeps the pivot first).
  arrow::Decimal128Builder d(38, 0);
  arrow::BinaryBuilder s(arrow::utf8());
  arrow::PrimitiveBuilder<double> f(arrow::float64());
  const std::optional<int64_t> ds[] = {3, std::nullopt, -1, 3, 7, std::nullopt, 3, -1};
  const std::optional<std::string> ss[] = {"b", "a", std::nullopt, "b", "", "a", "ab", "b"};
  const std::optional<double> fs[] = {1.0, NAN, -0.0, 0.0, std::nullopt, 1.0, -2.5, NAN};
  for (int i = 0; i < 8; ++i) {
    if (ds[i]) d.append(*ds[i]); else d.append_null();
    if (ss[i]) s.append(*ss[i]); else s.append_null();
    f.append_option(fs[i]);
  }
  const std::vector<arrow::ArrayRef> cols = {d.finish_unchecked(), *s.finish(), f.finish()};
  auto pick = [](const arrow::ArrayRef& values, uint32_t first, uint32_t second) {
    const uint32_t rows[] = {first, second};
    auto idx = arrow::make_array(arrow::uint32(), 2, {nullptr, arrow::Buffer::copy_of(rows, 8)});
    return *arrow::compute::take(values, idx);
  };
  for (int mask = 0; mask < 64; ++mask) {
    std::vector<arrow::compute::SortColumn> sort;
    for (int c = 0; c < 3; ++c) {
      sort.push_back({cols[size_t(c)], {bool(mask >> (2 * c) & 1), bool(mask >> (2 * c + 1) & 1)}});
    }
    for (size_t lead = 0; lead < 3; ++lead) {
      std::vector<arrow::compute::SortColumn> keys(sort.begin() + ptrdiff_t(lead), sort.end());
      std::vector<arrow::ArrayRef> pivot;
      for (const auto& k : keys) pivot.push_back(k.values);
      for (uint32_t p = 0; p < 8; ++p) {
        std::vector<uint32_t> before;
        ASSERT_TRUE(arrow::compute::rows_before(keys, pivot, p, before));
        EXPECT_TRUE(std::is_sorted(before.begin(), before.end()));
        for (uint32_t r = 0; r < 8; ++r) {
          std::vector<arrow::compute::SortColumn> pair;
          for (const auto& k : keys) pair.push_back({pick(k.values, p, r), k.options});
          auto order = arrow::compute::lexsort_to_indices(pair);
          ASSERT_TRUE(order);
          const bool expected = (*order)->values<uint32_t>()[0] == 1;
          const bool reported = std::find(before.begin(), before.end(), r) != before.end();
          EXPECT_EQ(reported, expected)
              << "mask " << mask << " lead " << lead << " row " << r << " pivot " << p;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorlix
