// Aggregate helper threads: when they start, how many, and that results,
// errors, budgets and worker slots are those of the caller-only run.
#include "execute/aggregate_workers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "execute.h"
#include "execute/aggregation.h"
#include "execute/scan_projection.h"
#include "parquet_scan.h"
#include "keys.h"
#include "parquet/writer.h"

namespace quorlix::execute {
namespace {

namespace fs = std::filesystem;

class AggregateWorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qx-aggworkers-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    big_ = write("big.parquet", 6000);
    small_ = write("small.parquet", 1000);
    options_.memory_bytes = 256 << 20;
    options_.batch_rows = 500;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Columns: g and h (few TEXT values, some NULL), x (INTEGER, some NULL),
  // d (DECIMAL(10,2)), in row groups of 700 rows.
  std::string write(const std::string& name, int rows) {
    std::mt19937_64 rng{uint64_t(rows)};
    arrow::BinaryBuilder g(arrow::utf8()), h(arrow::utf8());
    arrow::PrimitiveBuilder<int64_t> x(arrow::int64());
    arrow::Decimal128Builder d(10, 2), w(38, 0);
    const char* words[] = {"alpha", "b", "", "delta"};
    for (int i = 0; i < rows; ++i) {
      // Mostly 64-bit values; a few far beyond, in some batches only.
      if (i % 1500 == 7) w.append(types::int128(1) << 100);
      else if (rng() % 13 == 0) w.append_null();
      else w.append(int64_t(rng()) / 4);
      if (rng() % 17 == 0) g.append_null(); else g.append(words[rng() % 4]);
      h.append(words[rng() % 2]);
      if (rng() % 11 == 0) x.append_null(); else x.append(int64_t(rng() % 2000001) - 1000000);
      d.append(int64_t(rng() % 100000) - 50000);
    }
    auto schema = arrow::schema({arrow::field("g", arrow::utf8()), arrow::field("h", arrow::utf8()),
                                 arrow::field("x", arrow::int64()),
                                 arrow::field("d", arrow::decimal128(10, 2)),
                                 arrow::field("w", arrow::decimal128(38, 0))});
    auto batch = arrow::RecordBatch::make(schema, {*g.finish(), *h.finish(), x.finish(),
                                                   d.finish_unchecked(), w.finish_unchecked()});
    EXPECT_TRUE(batch) << batch.error();
    parquet::StringSink sink;
    parquet::WriterOptions wo;
    wo.max_row_group_rows = 700;
    auto writer = parquet::FileWriter::open(sink, schema, wo);
    EXPECT_TRUE(writer);
    EXPECT_TRUE((*writer)->write(**batch));
    EXPECT_TRUE((*writer)->close());
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << sink.bytes();
    return path;
  }

  // Helpers and lane grouping belong to the baseline road; grouped
  // COUNT/SUM/AVG plans would otherwise take the pipelined road.
  Result<Execution> run(const std::string& sql, const std::string& path) {
    QX_ASSIGN_OR_RETURN(Prepared prepared, prepare(sql, {{"t", path}}, options_));
    return execute_baseline(prepared, options_, memory::Budget(options_.memory_bytes));
  }

  static std::vector<std::string> render(const Execution& e) {
    std::vector<std::string> out;
    for (const auto& c : e.batch->columns) out.push_back(arrow::array_to_string(*c));
    return out;
  }

  // The number of helpers start_workers gives the plan of `sql`.
  size_t helpers_for(const std::string& sql, uint64_t workers, memory::Budget& budget) {
    auto prepared = prepare(sql, {{"t", big_}}, options_);
    EXPECT_TRUE(prepared) << prepared.error();
    auto program = expr_program::ExpressionProgram::make(prepared->plan,
                                                         prepared->schema->num_fields(), true);
    auto agg = aggregation::Aggregation::make(prepared->plan, program.sharing(), budget, true);
    EXPECT_TRUE(agg) << agg.error();
    EXPECT_TRUE(agg->start_workers(prepared->plan, workers, options_.cancel, nullptr));
    std::set<size_t> used;
    for (const auto& a : agg->worker_assignment()) {
      if (a) used.insert(*a);
    }
    EXPECT_TRUE(agg->finish_updates());
    return used.size();
  }

  fs::path dir_;
  std::string big_, small_;
  Options options_;
};

std::string sums(int n) {
  std::string sql = "SELECT ";
  for (int i = 0; i < n; ++i) sql += (i ? ", SUM(x + " : "SUM(x + ") + std::to_string(i) + ")";
  return sql + " FROM t";
}

TEST_F(AggregateWorkersTest, HelperCountFollowsWorkersAndIndependentStates) {
  struct Case {
    std::string sql;
    uint64_t workers;
    size_t helpers;
  };
  const Case cases[] = {
      {sums(5), 4, 1},
      {sums(3), 8, 2},
      {sums(100), 64, 31},
      {sums(5), 2, 0},
      // AVG(x) shares SUM(x)'s state: one independent state.
      {"SELECT SUM(x), AVG(x) FROM t", 8, 0},
      {"SELECT SUM(x), COUNT(*), AVG(d) FROM t GROUP BY g", 8, 2},
      {"SELECT SUM(x), MIN(x), COUNT(*) FROM t", 8, 0},
      {"SELECT SUM(x), COUNT(DISTINCT x), COUNT(*) FROM t", 8, 0},
  };
  for (const auto& c : cases) {
    memory::Budget budget(64 << 20);
    EXPECT_EQ(helpers_for(c.sql, c.workers, budget), c.helpers) << c.sql << " workers " << c.workers;
    EXPECT_EQ(budget.active_workers(), 0u);
  }
}

TEST_F(AggregateWorkersTest, RefusedBookkeepingRunsWithoutHelpers) {
  // Leave less free than the helpers' bookkeeping needs: no helpers, no error.
  memory::Budget budget(64 << 20);
  auto prepared = prepare(sums(5), {{"t", big_}}, options_);
  ASSERT_TRUE(prepared);
  auto program =
      expr_program::ExpressionProgram::make(prepared->plan, prepared->schema->num_fields(), true);
  auto agg = aggregation::Aggregation::make(prepared->plan, program.sharing(), budget, true);
  ASSERT_TRUE(agg);
  auto hog = budget.reserve(budget.free_bytes() - 1000);
  ASSERT_TRUE(hog);
  ASSERT_TRUE(agg->start_workers(prepared->plan, 8, options_.cancel, nullptr));
  EXPECT_FALSE(agg->has_workers());
  EXPECT_EQ(budget.active_workers(), 0u);
}

TEST_F(AggregateWorkersTest, SameResultsWithAndWithoutHelpers) {
  const char* queries[] = {
      "SELECT SUM(x), COUNT(*), COUNT(x), AVG(d), SUM(d) FROM t",
      "SELECT g, SUM(x), COUNT(*), AVG(x), SUM(d), COUNT(x) FROM t GROUP BY g ORDER BY g",
      "SELECT g, h, SUM(d), AVG(d), COUNT(*), SUM(x * 2) FROM t WHERE x > 0 GROUP BY g, h "
      "ORDER BY g, h",
      "SELECT x % 7, SUM(d), COUNT(*), SUM(x) FROM t GROUP BY x % 7 ORDER BY 1",
  };
  for (const char* sql : queries) {
    options_.workers = 1;
    auto alone = run(sql, big_);
    ASSERT_TRUE(alone) << sql << ": " << alone.error();
    EXPECT_EQ(alone->metrics.helper_batches, 0u);
    for (uint64_t workers : {4u, 8u, 64u}) {
      options_.workers = workers;
      auto helped = run(sql, big_);
      ASSERT_TRUE(helped) << sql << ": " << helped.error();
      EXPECT_EQ(render(*helped), render(*alone)) << sql << " workers " << workers;
      EXPECT_GT(helped->metrics.helper_batches, 0u) << sql << " workers " << workers;
    }
  }
  // Three workers are too few for the executor to ask for helpers, and a
  // file under max(2 x batch rows, 1024) rows starts none either.
  options_.workers = 3;
  auto three = run(queries[0], big_);
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->metrics.helper_batches, 0u);
  options_.workers = 8;
  auto small = run(queries[0], small_);
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->metrics.helper_batches, 0u);
}

// Lanes that group their own batches: the same rows as the caller alone,
// including batches sent as rows (a value beyond 64 bits, too many keys).
TEST_F(AggregateWorkersTest, LaneGroupedBatchesGiveTheSameResults) {
  const char* queries[] = {
      "SELECT g, h, SUM(d), AVG(d), COUNT(*), COUNT(x), SUM(w), AVG(w), COUNT(w) FROM t "
      "GROUP BY g, h",
      "SELECT g, SUM(d * 3), COUNT(g) FROM t WHERE x > 0 GROUP BY g ORDER BY g",
      "SELECT d, COUNT(*), SUM(w) FROM t GROUP BY d ORDER BY d",
      "SELECT x % 5, h, SUM(d), COUNT(*) FROM t GROUP BY x % 5, h",
      "SELECT g, SUM(d), AVG(d) FROM t WHERE x > 2000000 GROUP BY g",
      // Most rows pass: grouped under the filter's mask, without copying.
      "SELECT g, SUM(d), COUNT(*) FROM t WHERE x <> 7 GROUP BY g ORDER BY g",
      // The product overflows only in rows the filter drops: the unfiltered
      // evaluation fails and the batch is filtered first instead.
      "SELECT g, h, SUM(w * 1000000000000), COUNT(*) FROM t WHERE w < 1000000000000000000 "
      "GROUP BY g, h",
  };
  for (const char* sql : queries) {
    options_.workers = 1;
    auto alone = run(sql, big_);
    ASSERT_TRUE(alone) << sql << ": " << alone.error();
    for (uint64_t workers : {2u, 8u}) {
      options_.workers = workers;
      auto lanes = run(sql, big_);
      ASSERT_TRUE(lanes) << sql << ": " << lanes.error();
      EXPECT_EQ(render(*lanes), render(*alone)) << sql << " workers " << workers;
      EXPECT_EQ(lanes->metrics.rows_after_filter, alone->metrics.rows_after_filter) << sql;
      EXPECT_EQ(lanes->metrics.exact_filter_rows_out, alone->metrics.exact_filter_rows_out) << sql;
      EXPECT_EQ(lanes->metrics.helper_batches, 0u) << sql;
    }
  }
  // (Without the WHERE the product does overflow.)
  auto unfiltered = run("SELECT g, h, SUM(w * 1000000000000) FROM t GROUP BY g, h", big_);
  ASSERT_FALSE(unfiltered);
  EXPECT_NE(unfiltered.error().find("overflow"), std::string::npos) << unfiltered.error();
  options_.workers = 4;
  auto grouped = run(queries[0], big_);
  ASSERT_TRUE(grouped);
  EXPECT_GT(grouped->metrics.grouped_scan_batches, 0u);
  EXPECT_LT(grouped->metrics.grouped_scan_batches, grouped->metrics.batches);  // some went as rows
}

TEST_F(AggregateWorkersTest, BudgetAndSlotsComeBack) {
  options_.workers = 8;
  auto prepared = prepare("SELECT g, SUM(x), COUNT(*), SUM(d) FROM t GROUP BY g", {{"t", big_}},
                          options_);
  ASSERT_TRUE(prepared);
  {
    memory::Budget budget(options_.memory_bytes);
    {
      auto r = execute_baseline(*prepared, options_, budget);
      ASSERT_TRUE(r) << r.error();
      EXPECT_GT(r->metrics.helper_batches, 0u);
      EXPECT_LE(budget.peak_workers(), 7u);
    }
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(budget.active_workers(), 0u);
  }
  // A budget that runs out part way fails with every byte and slot back.
  for (uint64_t limit : {uint64_t{200000}, uint64_t{400000}}) {
    memory::Budget budget(limit);
    auto r = execute_baseline(*prepared, options_, budget);
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("resource-limit: accounted memory")) << r.error();
    }
    r = Result<Execution>(std::unexpected(std::string("dropped")));
    EXPECT_EQ(budget.used(), 0u) << limit;
    EXPECT_EQ(budget.active_workers(), 0u) << limit;
  }
}

TEST_F(AggregateWorkersTest, CancellationStopsTheHelpers) {
  options_.workers = 8;
  options_.cancel->store(true);
  auto r = run("SELECT g, SUM(x), COUNT(*), SUM(d) FROM t GROUP BY g", big_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled: query execution");
}

// The worker protocol itself: the failure of the lowest state index wins,
// whichever thread met it.
TEST_F(AggregateWorkersTest, HelperFailuresReachTheCaller) {
  options_.workers = 8;
  // Three independent INTEGER sums that all leave the BIGINT range on the
  // same batch: the caller owns state 0, the helpers states 1 and 2.
  const std::string big = "9000000000000000000";
  auto r = run("SELECT SUM(x * 0 + " + big + "), SUM(x * 0 + " + big + " + 1), SUM(x * 0 + " + big +
                   " + 2) FROM t",
               big_);
  ASSERT_FALSE(r);
  options_.workers = 1;
  auto alone = run("SELECT SUM(x * 0 + " + big + "), SUM(x * 0 + " + big + " + 1), SUM(x * 0 + " +
                       big + " + 2) FROM t",
                   big_);
  ASSERT_FALSE(alone);
  EXPECT_EQ(r.error(), alone.error());
}

}  // namespace
}  // namespace quorlix::execute

namespace quorlix::execute {
namespace {

// The scan projection's compact batch: key columns, argument columns and,
// for two or more keys of which one is TEXT on an optimised program, the
// encoded key rows (composite text rows, or Arrow rows for mixed keys),
// but for two keys the consumer pairs (each INTEGER/DECIMAL or TEXT).
TEST_F(AggregateWorkersTest, ScanProjectionEncodesCompositeTextKeys) {
  struct Case {
    const char* sql;
    bool optimise;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"SELECT g, h, SUM(x), COUNT(*), AVG(x) FROM t GROUP BY g, h", true, {"group_0", "group_1", "input_0"}},
      {"SELECT g, h, x % 1, SUM(x) FROM t GROUP BY g, h, x % 1", true,
       {"group_0", "group_1", "group_2", "input_0", "encoded_groups"}},
      {"SELECT g, h, SUM(x) FROM t GROUP BY g, h", false, {"group_0", "group_1", "input_0"}},
      {"SELECT g, SUM(x) FROM t GROUP BY g", true, {"group_0", "input_0"}},
      {"SELECT g, x, SUM(d) FROM t GROUP BY g, x", true, {"group_0", "group_1", "input_0"}},
      {"SELECT x, h, d, SUM(d) FROM t GROUP BY x, h, d", true,
       {"group_0", "group_1", "group_2", "input_0", "encoded_groups"}},
      {"SELECT g, x, SUM(d) FROM t GROUP BY g, x", false, {"group_0", "group_1", "input_0"}},
      {"SELECT x, d, SUM(x) FROM t GROUP BY x, d", true, {"group_0", "group_1", "input_0"}},
  };
  for (const auto& c : cases) {
    options_.optimise = c.optimise;
    auto prepared = prepare(c.sql, {{"t", big_}}, options_);
    ASSERT_TRUE(prepared) << prepared.error();
    memory::Budget budget(64 << 20);
    auto program = std::make_shared<const expr_program::ExpressionProgram>(
        expr_program::ExpressionProgram::make(prepared->plan, prepared->schema->num_fields(),
                                              c.optimise));
    auto stats = std::make_shared<scan_projection::Statistics>();
    auto built = scan_projection::transform(*prepared, program, std::nullopt, options_, budget, stats);
    ASSERT_TRUE(built) << built.error();
    std::vector<std::string> names;
    for (const auto& f : built->second->schema->fields) names.push_back(f->name);
    EXPECT_EQ(names, c.names) << c.sql;
    EXPECT_EQ(built->second->encoded, names.back() == "encoded_groups") << c.sql;

    // One decoded batch of the plan's needed columns, with NULL and empty keys.
    arrow::BinaryBuilder g(arrow::utf8()), h(arrow::utf8());
    arrow::PrimitiveBuilder<int64_t> x(arrow::int64());
    arrow::Decimal128Builder d(10, 2);
    const std::vector<std::optional<std::string>> gs = {"ab", std::nullopt, "", "ab"};
    const std::vector<std::string> hs = {"c", "", "abc", "c"};
    for (size_t i = 0; i < gs.size(); ++i) {
      if (gs[i]) g.append(*gs[i]); else g.append_null();
      h.append(hs[i]);
      x.append(int64_t(i));
      d.append(int64_t(i));
    }
    std::map<std::string, arrow::ArrayRef> by_name = {
        {"g", *g.finish()}, {"h", *h.finish()}, {"x", x.finish()}, {"d", d.finish_unchecked()}};
    std::vector<arrow::FieldRef> fields;
    std::vector<arrow::ArrayRef> columns;
    for (uint64_t col : prepared->plan.columns) {
      fields.push_back(prepared->schema->field(col));
      columns.push_back(by_name.at(prepared->schema->field(col)->name));
    }
    auto input = arrow::RecordBatch::make(arrow::schema(fields), columns, 4);
    ASSERT_TRUE(input) << input.error();
    // Applied one batch at a time, as a caller that joins no batches does:
    // a batch the lanes would hold to join gets its key rows from
    // unjoined().
    auto transformed = built->first(*input);
    ASSERT_TRUE(transformed) << transformed.error();
    auto out = parquet_scan::unjoined(std::move(*transformed));
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->batch->num_rows, 4);
    auto unpacked = built->second->unpack(*out->batch, budget);
    ASSERT_TRUE(unpacked) << unpacked.error();
    if (!built->second->encoded) {
      EXPECT_FALSE(unpacked->prepared) << c.sql;
      continue;
    }
    // The encoded rows are the composite rows of the key values themselves.
    auto direct = keys::Keys::with_text_encoding(unpacked->keys, 4, budget, true);
    ASSERT_TRUE(direct);
    ASSERT_TRUE(unpacked->prepared);
    for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(unpacked->prepared->row(i), direct->row(i)) << i;
    // Rows 0 and 3 hold equal keys exactly when no key reads x or d (which
    // differ there) but as x % 1; NULL is not "" (rows 1 and 2).
    const bool equal_keys = std::string(c.sql).find("BY g, h") != std::string::npos;
    EXPECT_EQ(unpacked->prepared->row(0) == unpacked->prepared->row(3), equal_keys) << c.sql;
    EXPECT_NE(unpacked->prepared->row(1), unpacked->prepared->row(2));
    EXPECT_EQ(stats->encoded_batches, 1u);
  }
}

}  // namespace
}  // namespace quorlix::execute

namespace quorlix::execute {
namespace {

using aggregate_workers::OrderedFold;

// The ordered fold helper runs folds one at a time in the order they were
// pushed, on its own thread unless a fold's queue reservation is refused
// (then on the caller, after everything queued before it); the first
// failure stops every later fold and is what push and finish report; every
// byte and worker slot is back once it is finished or destroyed.
TEST(OrderedFoldTest, FoldsRunInPushOrderAndTheFirstFailureWins) {
  struct Case {
    std::string name;
    uint64_t limit;      // budget bytes
    uint64_t bytes;      // queue reservation per fold
    int fail_at;         // fold that fails (-1: none)
    int throw_at;        // fold that throws (-1: none)
    bool on_caller;      // some folds run on the calling thread
  };
  const Case cases[] = {
      {"plain", 1 << 20, 1000, -1, -1, false},
      {"failure", 1 << 20, 1000, 37, -1, false},
      {"panic", 1 << 20, 1000, -1, 12, false},
      // Room for the helper's bookkeeping and about one queued fold: the
      // others fold on the caller, in their turn.
      {"tight", 4096 + 1500, 1000, -1, -1, true},
      {"tight failure", 4096 + 1500, 1000, 55, -1, true},
  };
  constexpr int kFolds = 200;
  for (const Case& c : cases) {
    memory::Budget budget(c.limit);
    std::vector<int> ran;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::string expected;
    {
      auto fold = OrderedFold::start(budget, 4);
      ASSERT_NE(fold, nullptr) << c.name;
      EXPECT_EQ(budget.active_workers(), 1u);
      Status pushed = Ok();
      int pushes = 0;
      for (int i = 0; i < kFolds && pushed; ++i, ++pushes) {
        pushed = fold->push(
            [&, i]() -> Status {
              std::lock_guard lock(mutex);
              threads.insert(std::this_thread::get_id());
              if (i == c.throw_at) throw std::runtime_error("boom");
              ran.push_back(i);
              if (i == c.fail_at) return Err("fold " + std::to_string(i) + " failed");
              // Give the caller time to queue more than one fold.
              if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              return Ok();
            },
            c.bytes);
      }
      const Status finished = fold->finish();
      const int stop = c.fail_at >= 0 ? c.fail_at : c.throw_at;
      if (stop < 0) {
        EXPECT_TRUE(pushed) << c.name;
        ASSERT_TRUE(finished) << c.name << ": " << finished.error();
        EXPECT_EQ(pushes, kFolds) << c.name;
      } else {
        expected = c.fail_at >= 0 ? "fold " + std::to_string(c.fail_at) + " failed"
                                  : std::string(OrderedFold::kPanicked);
        ASSERT_FALSE(finished) << c.name;
        EXPECT_EQ(finished.error(), expected) << c.name;
        // The producer learns of it and stops within the queue's depth.
        if (!pushed) { EXPECT_EQ(pushed.error(), expected) << c.name; }
        EXPECT_LE(pushes, stop + int(OrderedFold::kDepth) + 2) << c.name;
      }
      // Every fold before the first failure ran, in order, and none after.
      const int last = stop < 0 ? kFolds - 1 : (c.fail_at >= 0 ? c.fail_at : c.throw_at - 1);
      ASSERT_EQ(ran.size(), size_t(last + 1)) << c.name;
      for (int i = 0; i <= last; ++i) EXPECT_EQ(ran[size_t(i)], i) << c.name;
      EXPECT_EQ(threads.contains(std::this_thread::get_id()), c.on_caller) << c.name;
      if (!c.on_caller) { EXPECT_EQ(fold->helper_folds(), uint64_t(stop < 0 ? kFolds : stop + 1)) << c.name; }
      EXPECT_EQ(budget.active_workers(), 0u) << c.name;
    }
    EXPECT_EQ(budget.used(), 0u) << c.name;
    EXPECT_EQ(budget.active_workers(), 0u) << c.name;
  }
}

TEST(OrderedFoldTest, StartsOnlyWithASlotAndItsBookkeeping) {
  memory::Budget budget(1 << 20);
  EXPECT_EQ(OrderedFold::start(budget, 1), nullptr);  // no spare worker
  {
    memory::Workers taken = budget.workers(3, 3);
    EXPECT_EQ(OrderedFold::start(budget, 4), nullptr);  // every slot taken
  }
  memory::Budget small(100);
  EXPECT_EQ(OrderedFold::start(small, 4), nullptr);  // no room for the bookkeeping
  EXPECT_EQ(small.active_workers(), 0u);
  // Destroyed without finish: queued folds are dropped, the thread joined.
  std::atomic<int> ran = 0;
  {
    auto fold = OrderedFold::start(budget, 4);
    ASSERT_NE(fold, nullptr);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(fold->push(
          [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++ran;
            return Ok();
          },
          100));
    }
  }
  EXPECT_LE(ran.load(), 3);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.active_workers(), 0u);
}

}  // namespace
}  // namespace quorlix::execute
