// Single-table queries end to end: SQL text -> prepare -> execute over a
// Parquet file written by our writer, compared by value.
#include "execute.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "parquet/writer.h"

namespace quorlix::execute {
namespace {

namespace fs = std::filesystem;
using arrow::ArrayRef;

ArrayRef ints(std::vector<std::optional<int64_t>> v) {
  arrow::PrimitiveBuilder<int64_t> b(arrow::int64());
  for (auto x : v) b.append_option(x);
  return b.finish();
}
ArrayRef texts(std::vector<std::optional<std::string>> v) {
  arrow::BinaryBuilder b(arrow::utf8());
  for (auto& x : v) {
    if (x) b.append(*x); else b.append_null();
  }
  return *b.finish();
}
// Values are unscaled integers: with scale 2, 150 stands for 1.50 and -100 for -1.00.
ArrayRef decimals(std::vector<std::optional<int64_t>> v, int scale) {
  arrow::Decimal128Builder b(38, scale);
  for (auto x : v) {
    if (x) b.append(*x); else b.append_null();
  }
  return b.finish_unchecked();
}
ArrayRef floats(std::vector<std::optional<double>> v) {
  arrow::PrimitiveBuilder<double> b(arrow::float64());
  for (auto x : v) b.append_option(x);
  return b.finish();
}

// Writes a fresh six-row table for each test. Every expected result below is worked out from these
// rows, so a change to the data means recomputing them.
class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from overwriting or deleting
    // each other's files.
    dir_ = fs::temp_directory_path() / ("qx-execute-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto schema = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8()),
                                 arrow::field("d", arrow::decimal128(38, 2)),
                                 arrow::field("f", arrow::float64())});
    // Each column has one null, in row 3 for a and d and in row 4 for b and f. The value 2 appears
    // twice in a, so DISTINCT and GROUP BY have a duplicate to merge.
    auto batch = arrow::RecordBatch::make(
        schema, {ints({1, 2, std::nullopt, 4, 5, 2}),
                 texts({"x", "y", "x", std::nullopt, "y", "x"}),
                 decimals({150, 225, std::nullopt, 400, -100, 300}, 2),
                 floats({0.5, -1.5, 2.0, std::nullopt, 3.25, 1.0})});
    ASSERT_TRUE(batch) << batch.error();
    path_ = (dir_ / "t.parquet").string();
    parquet::StringSink sink;
    parquet::WriterOptions wo;
    wo.max_row_group_rows = 4;  // several row groups
    auto writer = parquet::FileWriter::open(sink, schema, wo);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE((*writer)->write(**batch));
    // A Parquet file ends with its footer, so the sink's bytes are taken only after the writer has
    // closed.
    ASSERT_TRUE((*writer)->close());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a query opens it.
    std::ofstream(path_, std::ios::binary) << sink.bytes();
    options_.memory_bytes = 64 << 20;
    options_.batch_rows = 3;  // batches smaller than row groups
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each result column rendered as text.
  Result<std::vector<std::string>> run(const std::string& sql) {
    // An error from either prepare or execute comes back through the same Result, so callers need
    // not know which step refused the query.
    QX_ASSIGN_OR_RETURN(Prepared prepared, prepare(sql, {{"t", path_}}, options_));
    QX_ASSIGN_OR_RETURN(Execution execution, execute(prepared, options_));
    std::vector<std::string> out;
    for (const auto& c : execution.batch->columns) {
      // EXPECT is needed here because the ASSERT macros return void and cannot be used in a
      // function that returns a value.
      EXPECT_TRUE(arrow::validate(*c));
      out.push_back(arrow::array_to_string(*c));
    }
    return out;
  }

  fs::path dir_;
  std::string path_;
  Options options_;
};

// Expected output is held by column, not by row: one rendered string for each result column.
struct Case {
  const char* sql;
  std::vector<std::string> columns;
};

TEST_F(ExecuteTest, QueriesGiveTheirRows) {
  // Aggregates skip nulls: AVG(a) is 14 / 5 = 2.8, and for b = "x" SUM(d) is 1.50 + 3.00 = 4.50. A
  // null key forms its own group, and nulls sort last both ascending and descending. When no row
  // passes the filter, an ungrouped aggregate still gives one row (COUNT 0, SUM null), while GROUP
  // BY gives none.
  const Case cases[] = {
      {"SELECT a FROM t", {"[1, 2, null, 4, 5, 2]"}},
      {"SELECT a + 1 FROM t WHERE a > 1", {"[3, 5, 6, 3]"}},
      {"SELECT COUNT(*) FROM t", {"[6]"}},
      {"SELECT COUNT(a), SUM(a), MIN(a), MAX(a) FROM t", {"[5]", "[14]", "[1]", "[5]"}},
      {"SELECT AVG(a) FROM t", {"[2.8]"}},
      {"SELECT COUNT(DISTINCT a), SUM(DISTINCT a) FROM t", {"[4]", "[12]"}},
      {"SELECT b, COUNT(*) FROM t GROUP BY b ORDER BY b", {"[\"x\", \"y\", null]", "[3, 2, 1]"}},
      {"SELECT b, SUM(d) FROM t GROUP BY b ORDER BY 1", {"[\"x\", \"y\", null]", "[4.50, 1.25, 4.00]"}},
      {"SELECT a, COUNT(*) FROM t GROUP BY a ORDER BY a", {"[1, 2, 4, 5, null]", "[1, 2, 1, 1, 1]"}},
      {"SELECT a FROM t ORDER BY a DESC", {"[5, 4, 2, 2, 1, null]"}},
      {"SELECT MIN(f), MAX(f), MIN(b), MAX(d) FROM t", {"[-1.5]", "[3.25]", "[\"x\"]", "[4.00]"}},
      {"SELECT 1 + 1", {"[2]"}},
      {"SELECT COUNT(*), SUM(a) FROM t WHERE a > 100", {"[0]", "[null]"}},
      {"SELECT b, COUNT(*) FROM t WHERE a > 100 GROUP BY b", {"[]", "[]"}},
  };
  // The exact scan filter (optimising) and the executor's own filter, and
  // serial and parallel scans, must give the same rows.
  for (auto [optimise, workers] : {std::pair{true, 1}, {false, 1}, {true, 4}}) {
    // Set before run, which hands the same options to both prepare and execute.
    options_.optimise = optimise;
    options_.workers = uint64_t(workers);
    for (const auto& c : cases) {
      auto got = run(c.sql);
      // Must be fatal, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.sql << ": " << got.error();
      EXPECT_EQ(*got, c.columns) << c.sql << " optimise " << optimise << " workers " << workers;
    }
  }
}

TEST_F(ExecuteTest, RefusalsCarryTheirMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT x FROM nosuch", "unknown table: nosuch"},
  };
  for (const auto& [sql, message] : cases) {
    auto got = run(sql);
    ASSERT_FALSE(got) << sql;
    EXPECT_EQ(got.error(), message) << sql;
  }
}

TEST_F(ExecuteTest, OptionChecks) {
  // Prepare accepts a zero batch size and execute refuses it, whereas a bad worker count or a set
  // cancel flag is already refused by prepare.
  options_.batch_rows = 0;
  auto prepared = prepare("SELECT a FROM t", {{"t", path_}}, options_);
  ASSERT_TRUE(prepared);
  auto r = execute(*prepared, options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "batch size must be 1..131072");
  // Back to a valid value, so that the worker count is the only thing left to refuse.
  options_.batch_rows = 8192;
  options_.workers = 65;
  EXPECT_EQ(prepare("SELECT a FROM t", {{"t", path_}}, options_).error(), "workers must be 1..64");
  options_.workers = 1;
  options_.cancel->store(true);
  EXPECT_EQ(prepare("SELECT a FROM t", {{"t", path_}}, options_).error(),
            "cancelled: query execution");
}

TEST_F(ExecuteTest, BudgetComesBackAfterSuccessAndFailure) {
  // Prepared once under the fixture's roomy limit and reused for every budget below, so only
  // execution is charged to them.
  auto prepared = prepare("SELECT b, SUM(a), COUNT(DISTINCT d) FROM t GROUP BY b", {{"t", path_}},
                          options_);
  ASSERT_TRUE(prepared) << prepared.error();
  {
    // Declared outside the inner block so that it outlives the result, whose destruction hands the
    // output's bytes back.
    memory::Budget budget(options_.memory_bytes);
    {
      auto r = execute_baseline(*prepared, options_, budget);
      ASSERT_TRUE(r) << r.error();
      EXPECT_GT(budget.used(), 0u);  // the output stays accounted
    }
    EXPECT_EQ(budget.used(), 0u);
  }
  // Small limits fail at different steps (aggregation start, batch
  // conversion, group growth); each failure gives every byte back. (The
  // peak of a roomy run is no bound: groups then grow in 64 KiB chunks,
  // while a tight budget falls back to the exact cost of each group.)
  for (uint64_t limit : {uint64_t{0}, uint64_t{512}, uint64_t{4096}}) {
    memory::Budget budget(limit);
    auto r = execute_baseline(*prepared, options_, budget);
    ASSERT_FALSE(r) << limit;
    EXPECT_TRUE(r.error().starts_with("resource-limit: accounted memory")) << r.error();
    // The failed result is still alive here, so the bytes must have been returned by the time
    // execution reported its error.
    EXPECT_EQ(budget.used(), 0u);
  }
}

}  // namespace
}  // namespace quorlix::execute
