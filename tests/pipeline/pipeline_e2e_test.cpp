// The pipelined aggregation road end to end: grouped COUNT/SUM/AVG over a
// Parquet file of many row groups, at many worker counts, checked against a
// reference computed here and against the baseline road byte for byte.
#include "execute/pipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "arrow/ipc/writer.h"
#include "parquet/writer.h"
#include "thread_count.h"

namespace quorlix::execute {
namespace {

namespace fs = std::filesystem;
using types::int128;

constexpr int64_t kRows = 200000;
// The file of the table of shapes, whose many statements need fewer rows.
constexpr int64_t kShapeRows = 50000;

std::optional<int64_t> key_of(int64_t i) {
  if (i % 97 == 0) return std::nullopt;
  return (i * 7919) % 5000;
}
std::optional<int64_t> decimal_of(int64_t i) {
  if (i % 89 == 0) return std::nullopt;
  return (i % 3001) * 25 - 7000;
}
std::optional<std::string> text_of(int64_t i) {
  if (i % 101 == 0) return std::nullopt;
  return "key-" + std::to_string((i * 31) % 2500);
}
std::optional<int64_t> value_of(int64_t i) {
  if (i % 13 == 0) return std::nullopt;
  return (i % 1000) - 300;
}
// Clustered keys: runs of three equal keys, as in a file sorted by its key.
int64_t sorted_of(int64_t i) { return i / 3; }
// DECIMAL(38,0) values whose running sums leave 128 bits inside a run of
// `s` (9e37 + 9e37) and come back (- 9e37); the last, shorter run of a
// file of `rows` rows holds 1s.
int128 wide_of(int64_t i, int64_t rows = kRows) {
  if (i >= rows - rows % 3) return 1;
  const int128 big = int128(9) * int128(1000000000000000000LL) * int128(1000000000000000000LL) * 10;
  return i % 3 == 2 ? -big : big;
}

using testing_threads::settled_thread_count;
using testing_threads::thread_count;

class PipelineRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("qx-pipeline-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    path_ = new std::string((*dir_ / "t.parquet").string());
    ASSERT_NO_FATAL_FAILURE(write_file(*path_, kRows));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete path_;
  }

  // The file of `rows` rows at `path`, in row groups of 2048 rows (98 for
  // kRows), each two batches of 1024 rows.
  static void write_file(const std::string& path, int64_t rows) {
    auto schema = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("d", arrow::decimal128(38, 2)),
                                 arrow::field("t", arrow::utf8()), arrow::field("x", arrow::int64()),
                                 arrow::field("big", arrow::int64()), arrow::field("g", arrow::int64()),
                                 arrow::field("s", arrow::int64()), arrow::field("w", arrow::decimal128(38, 0))});
    arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), x(arrow::int64()), big(arrow::int64()),
        g(arrow::int64()), sorted(arrow::int64());
    arrow::Decimal128Builder d(38, 2), wide(38, 0);
    arrow::BinaryBuilder t(arrow::utf8());
    for (int64_t i = 0; i < rows; ++i) {
      k.append_option(key_of(i));
      if (auto v = decimal_of(i)) d.append(*v); else d.append_null();
      if (auto v = text_of(i)) t.append(*v); else t.append_null();
      x.append_option(value_of(i));
      big.append(int64_t(4) << 60);
      g.append(i % 4);
      sorted.append(sorted_of(i));
      wide.append(wide_of(i, rows));
    }
    auto batch = arrow::RecordBatch::make(
        schema, {k.finish(), d.finish_unchecked(), *t.finish(), x.finish(), big.finish(), g.finish(),
                 sorted.finish(), wide.finish_unchecked()});
    ASSERT_TRUE(batch) << batch.error();
    parquet::StringSink sink;
    parquet::WriterOptions wo;
    wo.max_row_group_rows = 2048;
    auto writer = parquet::FileWriter::open(sink, schema, wo);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE((*writer)->write(**batch));
    ASSERT_TRUE((*writer)->close());
    std::ofstream(path, std::ios::binary) << sink.bytes();
  }

  Options options(uint64_t workers, uint64_t memory = 256ull << 20) const {
    Options o;
    o.workers = workers;
    o.batch_rows = 1024;
    o.memory_bytes = memory;
    return o;
  }

  // `sql` over the file at `path` (the kRows file when empty).
  Result<Execution> run(const std::string& sql, const Options& o, const std::string& path = "") {
    QX_ASSIGN_OR_RETURN(Prepared prepared, prepare(sql, {{"t", path.empty() ? *path_ : path}}, o));
    return execute(prepared, o);
  }

  static std::vector<uint8_t> stream(const arrow::RecordBatch& batch) {
    arrow::ipc::MemorySink sink;
    EXPECT_TRUE(arrow::ipc::write_stream(sink, batch));
    return sink.bytes();
  }

  static fs::path* dir_;
  static std::string* path_;
};
fs::path* PipelineRoad::dir_ = nullptr;
std::string* PipelineRoad::path_ = nullptr;

// Reference: per group in first-encounter order, COUNT(*), COUNT(x), SUM(x).
template <class Key>
struct Reference {
  std::vector<Key> order;
  std::map<Key, std::tuple<int64_t, int64_t, int64_t>> totals;
  void add(const Key& key, std::optional<int64_t> x) {
    auto [it, fresh] = totals.emplace(key, std::tuple<int64_t, int64_t, int64_t>{0, 0, 0});
    if (fresh) order.push_back(key);
    auto& [all, counted, sum] = it->second;
    ++all;
    if (x) {
      ++counted;
      sum += *x;
    }
  }
};

// Checks a (key, COUNT(*), SUM(x)) result against the reference, row by row.
template <class Key, class ReadKey>
void expect_rows(const arrow::RecordBatch& batch, const Reference<Key>& ref, ReadKey read_key) {
  ASSERT_EQ(size_t(batch.num_rows), ref.order.size());
  const auto& counts = *batch.column(1);
  const auto& sums = *batch.column(2);
  for (size_t r = 0; r < ref.order.size(); ++r) {
    ASSERT_EQ(read_key(r), ref.order[r]) << "row " << r;
    const auto& [all, counted, sum] = ref.totals.at(ref.order[r]);
    ASSERT_EQ(counts.values<int64_t>()[r], all) << "row " << r;
    if (counted == 0) {
      ASSERT_TRUE(sums.is_null(int64_t(r)));
    } else {
      ASSERT_EQ(sums.values<int64_t>()[r], sum) << "row " << r;
    }
  }
}

TEST_F(PipelineRoad, SameRowsInFirstEncounterOrderAtEveryWorkerCount) {
  Reference<std::optional<int64_t>> by_key;
  Reference<std::optional<std::string>> by_text;
  Reference<std::optional<int64_t>> by_decimal;
  for (int64_t i = 0; i < kRows; ++i) {
    by_key.add(key_of(i), value_of(i));
    by_text.add(text_of(i), value_of(i));
    by_decimal.add(decimal_of(i), value_of(i));
  }
  const std::string queries[] = {
      "SELECT k, COUNT(*), SUM(x), AVG(x) FROM t GROUP BY k",
      "SELECT t, COUNT(*), SUM(x), AVG(x) FROM t GROUP BY t",
      "SELECT d, COUNT(*), SUM(x), AVG(x), SUM(d) FROM t GROUP BY d",
      "SELECT k, t, COUNT(*), SUM(x) FROM t GROUP BY k, t",
  };
  for (const auto& sql : queries) {
    auto base = run(sql, options(1));
    ASSERT_TRUE(base) << base.error();
    EXPECT_FALSE(base->metrics.pipelined_attempt);
    const auto expected = stream(*base->batch);
    const auto& b = *base->batch;
    if (sql.find("GROUP BY k,") == std::string::npos) {
      if (sql.find(" k,") != std::string::npos) {
        expect_rows(b, by_key, [&](size_t r) -> std::optional<int64_t> {
          const auto& c = *b.column(0);
          if (c.is_null(int64_t(r))) return std::nullopt;
          return c.values<int64_t>()[r];
        });
      } else if (sql.find(" t,") != std::string::npos) {
        expect_rows(b, by_text, [&](size_t r) -> std::optional<std::string> {
          const auto& c = *b.column(0);
          if (c.is_null(int64_t(r))) return std::nullopt;
          const int32_t* o = c.values<int32_t>();
          return std::string(reinterpret_cast<const char*>(c.buffers[2]->data()) + o[r],
                             size_t(o[r + 1] - o[r]));
        });
      } else {
        expect_rows(b, by_decimal, [&](size_t r) -> std::optional<int64_t> {
          const auto& c = *b.column(0);
          if (c.is_null(int64_t(r))) return std::nullopt;
          return int64_t(c.decimal_value(int64_t(r)));
        });
      }
    }
    for (uint64_t workers : {2, 4, 8, 16, 64}) {
      for (int repeat = 0; repeat < 2; ++repeat) {
        // Room for 64 producer slices that each hold a whole batch.
        auto got = run(sql, options(workers, 1ull << 30));
        ASSERT_TRUE(got) << sql << " workers " << workers << ": " << got.error();
        EXPECT_TRUE(got->metrics.pipelined_attempt) << sql << " workers " << workers;
        EXPECT_FALSE(got->metrics.pipeline_replayed)
            << sql << " workers " << workers << ": " << got->metrics.attempt_failure.value_or("");
        EXPECT_EQ(got->metrics.pipeline_finished_producers, std::min<uint64_t>(workers, 98));
        ASSERT_EQ(stream(*got->batch), expected) << sql << " workers " << workers;
      }
    }
  }
}

// The shapes the flat group tables, the packed first-encounter order and
// the in-place output must answer exactly as the baseline road does: many
// clustered groups (some runs split between producers), sums whose running
// values leave 128 bits, averages beyond exact doubles, and the error texts
// of sums that do not fit.
// Over a file of kShapeRows rows (25 row groups).
TEST_F(PipelineRoad, TableOfShapesMatchesTheBaselineRoad) {
  const std::string file = (*dir_ / "shapes.parquet").string();
  ASSERT_NO_FATAL_FAILURE(write_file(file, kShapeRows));
  struct Case {
    std::string sql;
    uint64_t memory;  // small budgets force producer exports
    bool exports = false;  // and every producer road shows them
    bool refused = false;  // the budget is too small for the output
  };
  const Case cases[] = {
      {"SELECT s, COUNT(*), SUM(x), AVG(x) FROM t GROUP BY s", 1ull << 30},
      // Too small for the output of either road (refused alike), and
      // enough for both, the producers exporting groups to stay inside it
      // (at 16 MiB the attempt is replayed; from 32 MiB on two producers
      // need no export).
      {"SELECT s, COUNT(*), SUM(x), AVG(x) FROM t GROUP BY s", 8ull << 20, false, true},
      {"SELECT s, COUNT(*), SUM(x), AVG(x) FROM t GROUP BY s", 24ull << 20, true},
      {"SELECT s, SUM(w), AVG(w), AVG(big), COUNT(x) FROM t GROUP BY s", 1ull << 30},
      {"SELECT k, COUNT(*), SUM(d), AVG(d) FROM t WHERE s % 5 <> 1 GROUP BY k", 1ull << 30},
      {"SELECT d, SUM(x), COUNT(*) FROM t GROUP BY d", 64ull << 20},
      {"SELECT t, s, COUNT(*), SUM(x) FROM t GROUP BY t, s", 1ull << 30},  // many encoded groups
      {"SELECT g, SUM(w) FROM t GROUP BY g", 1ull << 30},      // 38-digit overflow at output
      {"SELECT s % 10000, SUM(w) FROM t GROUP BY s % 10000", 1ull << 30},  // the same, many rows
      {"SELECT k, SUM(big) FROM t GROUP BY k", 1ull << 30},    // BIGINT overflow at output
      // INTEGER keys beyond 64 bits fail at output as "BIGINT overflow":
      // every key (NULLs among them), or only some.
      {"SELECT big * 2 + k, COUNT(*) FROM t GROUP BY big * 2 + k", 1ull << 30},
      {"SELECT big * g + k, COUNT(*), SUM(x) FROM t GROUP BY big * g + k", 1ull << 30},
      {"SELECT big * g - k, COUNT(*) FROM t WHERE g < 2 GROUP BY big * g - k", 1ull << 30},
      // Numeric keys go to owners by blocks of consecutive values and
      // dense ones are found through windows, in producers and owners:
      // keys on both sides of zero, descending, all in one partition's
      // blocks, near 2^62, beyond 64 bits, and scattered ones with NULL.
      {"SELECT s - 10000, COUNT(*), SUM(x), AVG(x) FROM t GROUP BY s - 10000", 1ull << 30},
      {"SELECT 0 - s * 7, SUM(d), COUNT(*) FROM t GROUP BY 0 - s * 7", 1ull << 30},
      {"SELECT s * 32768, COUNT(*), SUM(x) FROM t GROUP BY s * 32768", 1ull << 30},
      {"SELECT big + s, COUNT(*), AVG(x) FROM t GROUP BY big + s", 1ull << 30},
      {"SELECT w, COUNT(*), SUM(x) FROM t GROUP BY w", 1ull << 30},
      {"SELECT k * 1000003, COUNT(*), SUM(x) FROM t GROUP BY k * 1000003", 1ull << 30},
      {"SELECT d, COUNT(*), SUM(x) FROM t WHERE s % 3 = 0 GROUP BY d", 1ull << 30},
  };
  for (const auto& c : cases) {
    auto base = run(c.sql, options(1, c.memory), file);
    EXPECT_EQ(!base && base.error().starts_with("resource-limit: "), c.refused)
        << c.sql << ": " << (base ? "" : base.error());
    for (uint64_t workers : {2, 8}) {
      auto got = run(c.sql, options(workers, c.memory), file);
      if (!base) {
        ASSERT_FALSE(got) << c.sql << " workers " << workers;
        EXPECT_EQ(got.error(), base.error()) << c.sql << " workers " << workers;
        continue;
      }
      ASSERT_TRUE(got) << c.sql << " workers " << workers << ": " << got.error();
      EXPECT_TRUE(got->metrics.pipelined_attempt) << c.sql;
      EXPECT_FALSE(got->metrics.pipeline_replayed)
          << c.sql << " workers " << workers << ": " << got->metrics.attempt_failure.value_or("");
      ASSERT_EQ(stream(*got->batch), stream(*base->batch)) << c.sql << " workers " << workers;
      if (c.exports) { EXPECT_GT(got->metrics.pipeline_forced_exports, 0u) << c.sql << " workers " << workers; }
    }
  }
  // The clustered-key result against a reference computed here.
  Reference<int64_t> by_sorted;
  for (int64_t i = 0; i < kShapeRows; ++i) by_sorted.add(sorted_of(i), value_of(i));
  auto got = run("SELECT s, COUNT(*), SUM(x) FROM t GROUP BY s", options(8, 64ull << 20), file);
  ASSERT_TRUE(got) << got.error();
  const auto& b = *got->batch;
  expect_rows(b, by_sorted, [&](size_t r) { return b.column(0)->values<int64_t>()[r]; });
  // Producers find clustered keys through dense windows they build between
  // batches (the result above is the same either way).
  auto windowed = run("SELECT s, COUNT(*), SUM(x) FROM t GROUP BY s", options(8, 1ull << 30), file);
  ASSERT_TRUE(windowed) << windowed.error();
  EXPECT_TRUE(windowed->metrics.pipelined_attempt);
  EXPECT_FALSE(windowed->metrics.pipeline_replayed);
  EXPECT_GT(windowed->metrics.dense_window_rebuilds, 0u);
  // Every group's wide sum is one run's 9e37.
  auto wide = run("SELECT s, SUM(w) FROM t GROUP BY s", options(8), file);
  ASSERT_TRUE(wide) << wide.error();
  const auto& sums = *wide->batch->column(1);
  for (int64_t r = 0; r + 1 < wide->batch->num_rows; ++r) {
    ASSERT_EQ(sums.decimal_value(r), wide_of(0)) << r;
  }
}

TEST_F(PipelineRoad, SmallSlicesForceExportsWithTheSameResult) {
  const std::string sql = "SELECT k, t, COUNT(*), SUM(x) FROM t GROUP BY k, t";
  auto base = run(sql, options(1));
  ASSERT_TRUE(base) << base.error();
  // 48 MiB over 8 producers: 1.5 MiB slices hold one batch's worst case,
  // not a whole range's groups.
  auto got = run(sql, options(8, 48ull << 20));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->metrics.pipelined_attempt);
  EXPECT_GT(got->metrics.pipeline_forced_exports, 0u)
      << got->metrics.pipeline_replayed << " " << got->metrics.attempt_failure.value_or("")
      << " partials " << got->metrics.pipeline_partials_exported;
  EXPECT_EQ(stream(*got->batch), stream(*base->batch));
}

// Producers whose rows were all filtered out export zero groups in the
// numeric form (an empty key list); routing must take them.
TEST_F(PipelineRoad, ProducersWithNoRowsLeftExportEmptyPartials) {
  for (const std::string sql : {"SELECT k, COUNT(*), SUM(x) FROM t WHERE x > 100000 GROUP BY k",
                                "SELECT t, COUNT(*) FROM t WHERE x > 100000 GROUP BY t",
                                // Only the first rows pass: most producers keep nothing.
                                "SELECT k, COUNT(*), SUM(x) FROM t WHERE k = 0 GROUP BY k"}) {
    auto base = run(sql, options(1));
    ASSERT_TRUE(base) << base.error();
    auto got = run(sql, options(8));
    ASSERT_TRUE(got) << sql << ": " << got.error();
    EXPECT_TRUE(got->metrics.pipelined_attempt);
    EXPECT_FALSE(got->metrics.pipeline_replayed) << got->metrics.attempt_failure.value_or("");
    EXPECT_EQ(got->metrics.pipeline_finished_producers, 8u);
    EXPECT_EQ(stream(*got->batch), stream(*base->batch)) << sql;
  }
}

TEST_F(PipelineRoad, RoadChoice) {
  struct Case {
    std::string sql;
    uint64_t workers;
    bool pipelined;
  };
  const Case cases[] = {
      {"SELECT k, COUNT(*) FROM t GROUP BY k", 4, true},
      {"SELECT k, COUNT(*) FROM t GROUP BY k", 1, false},
      {"SELECT k, MIN(x) FROM t GROUP BY k", 4, false},
      {"SELECT k, COUNT(DISTINCT x) FROM t GROUP BY k", 4, false},
      {"SELECT COUNT(*), SUM(x) FROM t", 4, false},
      {"SELECT k, SUM(x + 1) FROM t GROUP BY k", 4, false},  // INTEGER sum of an expression
      {"SELECT k, SUM(d * 2) FROM t GROUP BY k", 4, true},   // DECIMAL expressions are fine
  };
  for (const auto& c : cases) {
    auto got = run(c.sql, options(c.workers));
    ASSERT_TRUE(got) << c.sql << ": " << got.error();
    EXPECT_EQ(got->metrics.pipelined_attempt, c.pipelined) << c.sql;
  }
}

TEST_F(PipelineRoad, DataErrorsKeepTheirTextAtEveryWorkerCount) {
  for (uint64_t workers : {1, 2, 4, 8, 16, 64}) {
    auto div = run("SELECT k, COUNT(*) FROM t WHERE d / (d - d) > 0 GROUP BY k", options(workers));
    ASSERT_FALSE(div) << workers;
    EXPECT_EQ(div.error(), "division by zero") << workers;
    auto overflow = run("SELECT k, SUM(big) FROM t GROUP BY k", options(workers));
    ASSERT_FALSE(overflow) << workers;
    EXPECT_EQ(overflow.error(), "BIGINT overflow") << workers;
  }
}

TEST_F(PipelineRoad, MemorySweepGivesTheRowsOrAMemoryError) {
  const std::string sql = "SELECT t, k, COUNT(*), SUM(x) FROM t GROUP BY t, k";
  auto base = run(sql, options(1));
  ASSERT_TRUE(base) << base.error();
  const auto expected = stream(*base->batch);
  bool replayed = false;
  for (uint64_t mib = 8; mib <= 64; mib += 4) {
    auto got = run(sql, options(8, mib << 20));
    if (got) {
      EXPECT_EQ(stream(*got->batch), expected) << mib;
      replayed |= got->metrics.pipeline_replayed;
    } else {
      EXPECT_TRUE(got.error().starts_with("resource-limit: accounted memory ")) << mib << " "
                                                                                << got.error();
    }
  }
  // A budget too small for producer slices is answered by the baseline replay.
  auto tight = run("SELECT g, COUNT(*) FROM t GROUP BY g", options(8, 1800 << 10));
  ASSERT_TRUE(tight) << tight.error();
  EXPECT_TRUE(tight->metrics.pipeline_replayed);
  EXPECT_EQ(tight->metrics.attempt_failure,
            "resource-limit: pipeline slice too small for empty state");
  (void)replayed;
}

TEST_F(PipelineRoad, NoThreadOutlivesItsStatementAndTheBudgetComesBack) {
  const size_t before = thread_count();
  for (int i = 0; i < 20; ++i) {
    Options o = options(64);
    auto prepared = prepare("SELECT t, COUNT(*), SUM(x) FROM t GROUP BY t", {{"t", *path_}}, o);
    ASSERT_TRUE(prepared) << prepared.error();
    memory::Budget budget(o.memory_bytes);
    PipelineAttemptReport report;
    {
      auto got = pipeline::fallback::execute_reported(*prepared, o, budget, report);
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(report.admitted);
    }
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(budget.active_workers(), 0u);
    EXPECT_FALSE(o.cancelled());
  }
  EXPECT_EQ(settled_thread_count(before), before);
}

TEST(PipelineStatementOptions, OwnFlagIsChainedToTheCallersFlag) {
  Options caller;
  Options statement = pipeline::fallback::statement_options(caller);
  statement.cancel->store(true);
  EXPECT_TRUE(statement.cancelled());
  EXPECT_FALSE(caller.cancelled());  // a dropped runtime never poisons the connection
  Options again = pipeline::fallback::statement_options(caller);
  EXPECT_FALSE(again.cancelled());
  caller.cancel->store(true);
  EXPECT_TRUE(again.cancelled());
}

}  // namespace
}  // namespace quorlix::execute
