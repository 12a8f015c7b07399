// SQL with spill settings, end to end: execute::prepare / execute over
// engine-written Parquet files through the relational planner, with tiny
// sort runs and fan-in 2 so every multi-pass path runs. Every spilled
// answer is compared with the in-memory road; after every run (success,
// failure or cancellation) the spill directory is empty and the budget is
// back at its entry value.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "arrow/compute/take.h"
#include "execute.h"
#include "external_sort.h"
#include "parquet/writer.h"
#include "rel/shared_retry.h"
#include "spill.h"
#include "support/bound.h"
#include "support/parquet_file.h"
#include "support/same_batch.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;

// Writes the test table: 200,000 rows by default, keys skewed (one hot group
// holds a seventh of the rows), text payloads of varying length, NULLs in
// every nullable column.
void write_table(const std::string& path, int64_t rows, uint64_t seed) {
  auto schema = arrow::schema({
      arrow::field("id", arrow::int64(), false),
      arrow::field("g", arrow::int64()),
      arrow::field("name", arrow::utf8()),
      arrow::field("x", arrow::float64()),
      arrow::field("amount", arrow::decimal128(38, 2)),
      arrow::field("flag", arrow::boolean()),
      arrow::field("day", arrow::date32()),
      arrow::field("blob", arrow::binary()),
      arrow::field("small", arrow::int32()),
  });
  std::mt19937_64 rng(seed);
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), g(arrow::int64());
  arrow::BinaryBuilder name(arrow::utf8()), blob(arrow::binary());
  arrow::PrimitiveBuilder<double> x(arrow::float64());
  arrow::Decimal128Builder amount(38, 2);
  arrow::BooleanBuilder flag;
  arrow::PrimitiveBuilder<int32_t> day(arrow::date32()), small(arrow::int32());
  for (int64_t i = 0; i < rows; ++i) {
    const uint64_t r = rng();
    id.append(i);
    if (r % 7 == 0) g.append(0); else if (r % 53 == 0) g.append_null(); else g.append(int64_t(r >> 40) % 20000);
    if (r % 31 == 0) name.append_null(); else name.append("n" + std::string(size_t(r >> 59), 'x') + std::to_string((r >> 20) % 5000));
    if (r % 29 == 0) x.append_null(); else x.append(double(int64_t(r >> 30) % 1000) / 8 - 50);
    if (r % 23 == 0) amount.append_null(); else amount.append(arrow::int128_t(int64_t(r >> 25) % 100000) - 20000);
    if (r % 19 == 0) flag.append_null(); else flag.append((r >> 3) & 1);
    if (r % 17 == 0) day.append_null(); else day.append(int32_t((r >> 33) % 20000));
    if (r % 13 == 0) blob.append_null(); else blob.append(std::string(size_t((r >> 50) % 5), char('a' + (r >> 44) % 3)));
    if (r % 11 == 0) small.append_null(); else small.append(int32_t((r >> 36) % 300) - 150);
  }
  auto batch = *arrow::RecordBatch::make(
      schema, {id.finish(), g.finish(), *name.finish(), x.finish(), *amount.finish(), flag.finish(),
               day.finish(), *blob.finish(), small.finish()});
  ASSERT_TRUE(test_support::write_parquet(path, *batch, 20000));
}

class SpillHarness : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_dir_ = new fs::path(fs::temp_directory_path() / ("qx-spill-harness-" + std::to_string(::getpid())));
    fs::create_directories(*data_dir_);
    write_table((*data_dir_ / "t.parquet").string(), 200000, 42);
    write_table((*data_dir_ / "m.parquet").string(), 20000, 9);
    write_table((*data_dir_ / "small.parquet").string(), 3000, 7);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*data_dir_);
    delete data_dir_;
  }
  void SetUp() override {
    spill_dir_ = *data_dir_ / ("spill-" + std::to_string(counter_++));
    fs::create_directories(spill_dir_);
    tables_ = {{"t", (*data_dir_ / "t.parquet").string()},
               {"m", (*data_dir_ / "m.parquet").string()},
               {"s", (*data_dir_ / "small.parquet").string()}};
  }
  void TearDown() override { fs::remove_all(spill_dir_); }

  execute::Options options(uint64_t memory_bytes, bool spill, uint64_t quota = UINT64_MAX) const {
    execute::Options o;
    o.memory_bytes = memory_bytes;
    o.batch_rows = 1024;
    o.workers = 1;
    if (spill) {
      auto s = std::make_shared<execute::SpillSettings>();
      s->directory = spill_dir_.string();
      s->disk_quota_bytes = quota;
      s->max_sort_run_bytes = 64 << 10;
      s->merge_fan_in = 2;
      o.spill = std::move(s);
    }
    return o;
  }

  // Spilling options with the automatic retry: a statement that fails for
  // memory runs once more, spilling.
  execute::Options retrying(uint64_t memory_bytes) const {
    execute::Options o = options(memory_bytes, true);
    auto settings = std::make_shared<execute::SpillSettings>(*o.spill);
    settings->automatic_retry = true;
    o.spill = settings;
    return o;
  }

  // One relational attempt on a budget the test can inspect afterwards.
  Result<execute::Execution> run(const std::string& sql, const execute::Options& o) {
    QX_ASSIGN_OR_RETURN(execute::Prepared prepared, execute::prepare(sql, tables_, o));
    if (o.spill && !prepared.node) return Err("expected the relational road");
    memory::Budget budget(o.memory_bytes);
    auto result = prepared.node ? rel::shared_retry::execute_reported(*prepared.node, o, budget, false)
                                : execute::execute_baseline(prepared, o, budget);
    if (result) {
      result->reservations.clear();
      // The output reservation was the last thing held.
    }
    EXPECT_EQ(budget.used(), 0u) << sql;
    EXPECT_TRUE(fs::is_empty(spill_dir_)) << sql;
    return result;
  }

  static arrow::BatchRef canonical(const arrow::BatchRef& batch) {
    if (batch->num_rows == 0 || batch->num_columns() == 0) return batch;
    std::vector<external_sort::SortColumn> columns;
    for (const auto& c : batch->columns) columns.push_back({c, {false, true}});
    auto indices = external_sort::sort_indices(columns, uint64_t(batch->num_rows));
    return *arrow::compute::take_batch(*batch, **indices);
  }

  static ::testing::AssertionResult same(const arrow::RecordBatch& a, const arrow::RecordBatch& b) {
    return test_support::same_batch(a, b);
  }

  // The spilled answer of `sql` equals the in-memory one (row for row when
  // `ordered`, else as sets of rows); returns the spilled run's metrics.
  execute::Metrics check(const std::string& sql, bool ordered, uint64_t spill_memory = 256 << 20) {
    auto reference = run(sql, options(1 << 30, false));
    EXPECT_TRUE(reference) << sql << ": " << reference.error();
    auto spilled = run(sql, options(spill_memory, true));
    EXPECT_TRUE(spilled) << sql << ": " << spilled.error();
    if (!reference || !spilled) return {};
    if (ordered) {
      EXPECT_TRUE(same(*spilled->batch, *reference->batch)) << sql;
    } else {
      EXPECT_TRUE(same(*canonical(spilled->batch), *canonical(reference->batch))) << sql;
    }
    return spilled->metrics;
  }

  static fs::path* data_dir_;
  static inline int counter_ = 0;
  fs::path spill_dir_;
  execute::TableMap tables_;
};

fs::path* SpillHarness::data_dir_ = nullptr;

struct SmallBudgets : SpillHarness {
  using SpillHarness::check;
  using SpillHarness::options;
  using SpillHarness::run;
  using SpillHarness::same;
  using SpillHarness::canonical;
};

execute::Metrics smallest_passing(SpillHarness& h, const std::string& sql) {
  auto& self = static_cast<SmallBudgets&>(h);
  auto reference = self.run(sql, self.options(1 << 30, false));
  EXPECT_TRUE(reference) << reference.error();
  for (uint64_t mib : {1, 2, 3, 4, 6, 8, 12, 16}) {
    auto spilled = self.run(sql, self.options(mib << 20, true));
    if (!spilled) {
      EXPECT_TRUE(spilled.error().starts_with("resource-limit: ")) << spilled.error();
      continue;
    }
    EXPECT_TRUE(SmallBudgets::same(*SmallBudgets::canonical(spilled->batch),
                                   *SmallBudgets::canonical(reference->batch)))
        << sql;
    return spilled->metrics;
  }
  ADD_FAILURE() << "no budget answered " << sql;
  return {};
}

TEST_F(SpillHarness, OrderByEveryTypeEqualsTheInMemoryRoad) {
  const std::vector<std::string> orders = {
      "id DESC", "g, id", "g DESC NULLS FIRST, id", "name, id", "name DESC, id", "x NULLS FIRST, id",
      "amount DESC, id", "flag, id", "day DESC, id", "blob, id", "small DESC NULLS FIRST, id"};
  for (const auto& order : orders) {
    const auto m = check("SELECT id, g, name, x, amount, flag, day, blob, small FROM m ORDER BY " + order, true);
    EXPECT_GT(m.external_sort_runs, 8u) << order;
    EXPECT_GE(m.external_sort_merge_passes, 3u) << order;
    EXPECT_EQ(m.external_sort_rows, 20000u) << order;
    EXPECT_GT(m.spill_files_created, 0u);
    EXPECT_EQ(m.spill_live_files, 0u);
  }
  // A filtered, computed projection and a sort over an aggregate's output.
  check("SELECT id % 7 AS r, name, id FROM m WHERE x > 0 ORDER BY 1 DESC, 2, 3", true);
  check("SELECT COUNT(*) AS n, SUM(amount) AS s FROM m ORDER BY n", true);
}

TEST_F(SpillHarness, SpillingAggregationEqualsTheInMemoryRoad) {
  const std::vector<std::string> queries = {
      "SELECT g, COUNT(*) AS n, SUM(id) AS s, MIN(x) AS a, MIN(name) AS lo, MAX(amount) AS hi FROM m GROUP BY g",
      "SELECT g, COUNT(DISTINCT name) AS dn, SUM(DISTINCT small) AS ds, COUNT(x) AS c FROM m GROUP BY g",
      "SELECT name, MIN(day) AS d, COUNT(blob) AS b, AVG(DISTINCT amount) AS a FROM m GROUP BY name",
      "SELECT flag, day, COUNT(*) AS n, MAX(DISTINCT x) AS mx, MIN(DISTINCT g) AS mn FROM m GROUP BY flag, day",
      "SELECT COUNT(DISTINCT g) AS n, SUM(DISTINCT small) AS s, COUNT(*) AS c FROM m",
      "SELECT DISTINCT g, flag FROM m",
      "SELECT g, COUNT(*) AS n FROM m WHERE id < 0 GROUP BY g",
      "SELECT COUNT(DISTINCT name) AS n, MAX(x) AS m FROM m WHERE id < 0",
      "SELECT 1 AS one, COUNT(*) AS n FROM m WHERE g = 0 GROUP BY g",
  };
  for (const auto& sql : queries) {
    const auto m = check(sql, false);
    EXPECT_GT(m.external_aggregate_partitions, 0u) << sql;
  }
  // Grouped with ORDER BY: the aggregate's batches go through the sort.
  check("SELECT g, COUNT(*) AS n, SUM(amount) AS s FROM m GROUP BY g ORDER BY n DESC, g", true);
}

// The spilled run at the smallest budget (of a few) that answers `sql`:
// every smaller one fails for resources, and the answer is the in-memory one.
execute::Metrics smallest_passing(SpillHarness& h, const std::string& sql);

TEST_F(SpillHarness, SmallBudgetsSplitOrDeduplicate) {
  // Partitions too large for their groups are split by key.
  const auto split = smallest_passing(*this, "SELECT id, COUNT(*) AS n, MAX(name) AS m FROM m GROUP BY id");
  EXPECT_GT(split.external_aggregate_splits, 0u);
  // One hash only (no GROUP BY): DISTINCT is removed by sorting instead.
  const auto dedup = smallest_passing(*this, "SELECT COUNT(DISTINCT id) AS n, SUM(DISTINCT g) AS s FROM m");
  EXPECT_EQ(dedup.external_aggregate_deduplications, 1u);
  EXPECT_EQ(dedup.external_aggregate_splits, 0u);
}

// Budgets from 256 KiB to 64 MiB over the 20,000-row table, whose groups
// take about 28 MB in memory: every budget gives the reference answer or a
// resource-limit failure; the smallest that answers splits partitions.
TEST_F(SpillHarness, BudgetSweepNeverGivesAWrongAnswer) {
  const std::string sql =
      "SELECT g, name, COUNT(*) AS n, SUM(amount) AS s, MAX(day) AS d FROM m GROUP BY g, name ORDER BY g, name";
  auto reference = run(sql, options(1 << 30, false));
  ASSERT_TRUE(reference) << reference.error();
  std::optional<uint64_t> smallest;
  execute::Metrics at_smallest;
  for (uint64_t budget = 256 << 10; budget <= (64 << 20); budget *= 4) {
    auto spilled = run(sql, options(budget, true));
    if (!spilled) {
      EXPECT_TRUE(spilled.error().starts_with("resource-limit: ")) << budget << ": " << spilled.error();
      continue;
    }
    EXPECT_TRUE(same(*spilled->batch, *reference->batch)) << budget;
    EXPECT_LE(spilled->metrics.peak_memory_bytes, budget);
    if (!smallest) {
      smallest = budget;
      at_smallest = spilled->metrics;
    }
  }
  ASSERT_TRUE(smallest);
  EXPECT_GT(at_smallest.external_aggregate_splits, 0u) << *smallest;
}

TEST_F(SpillHarness, AutomaticRetryRunsOnceWithSpilling) {
  const std::string sql = "SELECT id, MAX(name) AS mx, COUNT(*) AS n FROM m GROUP BY id ORDER BY id";
  auto reference = run(sql, options(1 << 30, false));
  ASSERT_TRUE(reference);
  bool seen = false;
  for (uint64_t budget : {uint64_t(1) << 20, uint64_t(2) << 20, uint64_t(4) << 20, uint64_t(8) << 20}) {
    auto plain = run(sql, options(budget, false));
    if (plain || !plain.error().starts_with("resource-limit: accounted memory")) continue;
    const auto o = retrying(budget);
    auto prepared = execute::prepare(sql, tables_, o);
    ASSERT_TRUE(prepared) << prepared.error();
    auto retried = execute::execute(*prepared, o);
    if (!retried) {
      // Too small even with spilling: both messages, the second first.
      EXPECT_NE(retried.error().find("; automatic spill retry after resource-limit: accounted memory"),
                std::string::npos)
          << retried.error();
      continue;
    }
    EXPECT_TRUE(same(*retried->batch, *reference->batch));
    EXPECT_EQ(retried->metrics.spill_retries, 1u);
    ASSERT_TRUE(retried->metrics.spill_retry_first_error);
    EXPECT_TRUE(retried->metrics.spill_retry_first_error->starts_with("resource-limit: accounted memory"));
    EXPECT_GT(retried->metrics.external_aggregate_partitions, 0u);
    EXPECT_TRUE(fs::is_empty(spill_dir_));
    seen = true;
    break;
  }
  EXPECT_TRUE(seen) << "no budget failed in memory and passed with spilling";
  // A query that fits is answered by the first attempt: no retry.
  const auto o = retrying(1 << 30);
  auto easy = execute::execute(*execute::prepare("SELECT COUNT(*) AS n FROM s", tables_, o), o);
  ASSERT_TRUE(easy);
  EXPECT_EQ(easy->metrics.spill_retries, 0u);
}

// A LIMIT above an external sort, join or aggregate stops it through its
// sink; what it did before the stop is still counted, as without the LIMIT.
TEST_F(SpillHarness, MetricsSurviveALimitAbove) {
  struct Case {
    std::string sql;
    uint64_t execute::Metrics::*counter;
  };
  const std::vector<Case> cases = {
      {"SELECT id, name FROM m ORDER BY name, id", &execute::Metrics::external_sort_runs},
      {"SELECT id, name FROM m ORDER BY name, id", &execute::Metrics::external_sort_rows},
      {"SELECT a.id, b.id AS bid FROM m a JOIN s b ON a.id % 1000 = b.id", &execute::Metrics::external_join_input_rows},
      {"SELECT a.id, b.id AS bid FROM m a JOIN s b ON a.id % 1000 = b.id", &execute::Metrics::external_join_partitions},
      {"SELECT g, COUNT(*) AS n FROM m GROUP BY g", &execute::Metrics::external_aggregate_input_rows},
      {"SELECT g, COUNT(*) AS n FROM m GROUP BY g", &execute::Metrics::external_aggregate_partitions},
  };
  for (const auto& c : cases) {
    // A budget too small for the rows the LIMIT keeps to be held in memory.
    auto whole = run(c.sql, options(2 << 20, true));
    auto limited = run(c.sql + " LIMIT 19990", options(2 << 20, true));
    ASSERT_TRUE(whole && limited) << c.sql << ": " << (whole ? limited.error() : whole.error());
    EXPECT_GT(whole->metrics.*c.counter, 0u) << c.sql;
    EXPECT_EQ(limited->metrics.*c.counter, whole->metrics.*c.counter) << c.sql;
    EXPECT_GT(limited->metrics.spill_files_created, 0u) << c.sql;
  }
}

TEST_F(SpillHarness, DiskQuotaRefusals) {
  const std::string sql = "SELECT id, name FROM m ORDER BY name, id";
  auto none = run(sql, options(256 << 20, true, 0));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "resource-limit: spill IPC header: spill disk quota exceeded");
  auto some = run(sql, options(256 << 20, true, 64 << 10));
  ASSERT_FALSE(some);
  EXPECT_TRUE(some.error().starts_with("resource-limit: spill IPC ")) << some.error();
  EXPECT_TRUE(some.error().ends_with(": spill disk quota exceeded")) << some.error();
}

// A flag set from another thread while the statement has spill files on
// disk ends it; the canceller acts only once it sees files. The spilling
// part takes a few milliseconds, so a canceller left waiting for a core
// could miss it and the statement finished: the first write made while
// files are on disk therefore waits until the flag is set (unless the
// statement has seen it before then).
TEST_F(SpillHarness, CancellationMidQuery) {
  const std::string sql = "SELECT g, COUNT(DISTINCT name) AS n FROM m GROUP BY g ORDER BY n, g";
  auto o = options(8 << 20, true);
  auto prepared = execute::prepare(sql, tables_, o);
  ASSERT_TRUE(prepared);
  std::atomic<bool> held{false};
  spill::testing::set_before_write([&](const spill::Counters& c) {
    if (c.live_files == 0 || held.exchange(true)) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!o.cancel->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  struct Unhook {
    ~Unhook() { spill::testing::set_before_write(nullptr); }
  } unhook;
  std::atomic<bool> done{false};
  // Set the flag once the query has spill files on disk.
  std::thread canceller([&] {
    while (!done.load()) {
      for (const auto& d : fs::directory_iterator(spill_dir_)) {
        std::error_code ec;
        if (!fs::is_empty(d.path(), ec)) {
          o.cancel->store(true, std::memory_order_release);
          return;
        }
      }
      std::this_thread::yield();
    }
  });
  memory::Budget budget(o.memory_bytes);
  auto result = rel::shared_retry::execute_reported(*prepared->node, o, budget, false);
  done = true;
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled: query execution");
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_TRUE(fs::is_empty(spill_dir_));
}

TEST_F(SpillHarness, SettingsChecks) {
  for (auto [run_bytes, fan_in, ok] : std::vector<std::tuple<uint64_t, uint64_t, bool>>{
           {0, 2, false}, {1, 1, false}, {1, 33, false}, {1, 2, true}, {1, 32, true}}) {
    auto o = options(1 << 30, true);
    auto s = std::make_shared<execute::SpillSettings>(*o.spill);
    s->max_sort_run_bytes = run_bytes;
    s->merge_fan_in = fan_in;
    o.spill = s;
    auto prepared = execute::prepare("SELECT id FROM s", tables_, o);
    EXPECT_EQ(bool(prepared), ok);
    if (!ok) {
      EXPECT_EQ(prepared.error(), "invalid external sort settings");
    } else {
      EXPECT_TRUE(prepared->node) << "spill settings never take the single-table road";
    }
  }
  auto plain = execute::prepare("SELECT id FROM s", tables_, options(1 << 30, false));
  ASSERT_TRUE(plain);
  ASSERT_FALSE(plain->node);
  EXPECT_EQ(execute::execute(*plain, options(1 << 30, true)).error(),
            "spill execution requires a plan prepared with spill options");
}

TEST_F(SpillHarness, MaterialisedCteIsSpilledAndReplayed) {
  const std::string sql =
      "WITH c AS (SELECT id, name FROM s WHERE id % 3 = 0) "
      "SELECT id, name FROM c UNION ALL SELECT id, name FROM c";
  auto reference = run(sql, options(1 << 30, false));
  auto spilled = run(sql, options(256 << 20, true));
  ASSERT_TRUE(reference && spilled);
  EXPECT_TRUE(same(*spilled->batch, *reference->batch));
  EXPECT_EQ(spilled->metrics.spilled_materializations, 1u);
  EXPECT_GT(spilled->metrics.spilled_batches_replayed, 0u);
}


// ---- spilling joins and marks ---------------------------------------------------

// A one-column Int64 table "k" of the given values (nullopt = NULL).
void write_keys(const std::string& path, const std::vector<std::optional<int64_t>>& values) {
  auto schema = arrow::schema({arrow::field("k", arrow::int64())});
  arrow::PrimitiveBuilder<int64_t> k(arrow::int64());
  for (const auto& v : values) {
    if (v) k.append(*v); else k.append_null();
  }
  auto batch = *arrow::RecordBatch::make(schema, {k.finish()}, int64_t(values.size()));
  ASSERT_TRUE(test_support::write_parquet(path, *batch, 20000));
}

// Joins of every kind, with and without residuals, over NULL keys, text,
// several keys, no equality key and a key that holds 30% of the build rows:
// the spilled answer is the in-memory one, at a roomy budget and at a tight
// one (the smallest of a few that answers, where partitions split and join
// block-wise).
TEST_F(SpillHarness, SpilledJoinsEqualTheInMemoryRoad) {
  const std::string skew = "(CASE WHEN b.id % 10 < 3 THEN 0 ELSE b.id END)";
  const std::vector<std::string> queries = {
      "SELECT a.id, b.id AS bid, a.name, b.x FROM m a JOIN s b ON a.id % 1000 = b.id",
      "SELECT a.id, b.id AS bid FROM m a JOIN s b ON a.id % 1000 = b.id AND a.x < b.x",
      "SELECT a.id, b.id AS bid, b.name AS bn FROM m a LEFT JOIN s b ON a.id % 1000 = b.id AND a.flag = b.flag",
      "SELECT a.id, b.day FROM m a LEFT JOIN s b ON a.name = b.name",
      "SELECT a.id, a.g FROM m a SEMI JOIN s b ON a.g = b.g",
      "SELECT a.id FROM m a SEMI JOIN s b ON a.small = b.small AND a.amount < b.amount",
      "SELECT a.id, a.name FROM m a ANTI JOIN s b ON a.name = b.name",
      "SELECT a.id FROM m a ANTI JOIN s b ON a.id % 3000 = b.id AND a.x > b.x",
      "SELECT a.id, b.id AS bid FROM m a JOIN s b ON a.g = b.g AND a.small = b.small AND a.blob = b.blob",
      "SELECT a.id, b.id AS bid FROM s a JOIN m b ON a.id = " + skew,
      "SELECT a.id, b.id AS bid FROM s a LEFT JOIN m b ON a.id = " + skew + " AND b.id % 2 = 0",
      "SELECT a.id FROM s a SEMI JOIN m b ON a.id = " + skew,
      "SELECT a.id FROM s a ANTI JOIN m b ON a.id = " + skew,
      "SELECT a.id FROM (SELECT id FROM s WHERE id < 300) a ANTI JOIN (SELECT id FROM m WHERE id >= 19000) b ON a.id * 5 < b.id - 18000",
      "SELECT a.id FROM m a WHERE a.g IN (SELECT g FROM s WHERE id % 2 = 0)",
  };
  for (const auto& sql : queries) {
    const auto roomy = check(sql, false);
    EXPECT_GE(roomy.external_join_partitions, 4u) << sql;
    EXPECT_EQ(roomy.spill_live_files, 0u) << sql;
    smallest_passing(*this, sql);
  }
  // Both residual roads (prepared filter, gathered pairs) give one answer.
  const std::string residual = "SELECT a.id, b.id AS bid FROM m a JOIN s b ON a.id % 1000 = b.id AND a.x < b.x";
  auto o = options(1 << 20, true);
  o.optimise = false;
  auto plain = run(residual, o);
  auto prepared = run(residual, options(1 << 20, true));
  ASSERT_TRUE(plain && prepared) << (plain ? prepared.error() : plain.error());
  EXPECT_TRUE(same(*canonical(plain->batch), *canonical(prepared->batch)));
  EXPECT_GT(plain->metrics.join_residual_pairs, 0u);
  EXPECT_EQ(plain->metrics.join_residual_pairs, prepared->metrics.join_residual_pairs);
}

TEST_F(SpillHarness, SpilledMarksEqualTheInMemoryRoad) {
  const std::vector<std::string> subqueries = {
      "SELECT g FROM s",                     // holds NULLs
      "SELECT g FROM s WHERE g IS NOT NULL",  // none
      "SELECT g FROM s WHERE id < 0",         // empty
      "SELECT g FROM s WHERE g IS NULL",      // only NULLs
  };
  for (const auto& sub : subqueries) {
    for (const std::string op : {"IN", "NOT IN"}) {
      check("SELECT id, g " + op + " (" + sub + ") AS mk FROM m", false);
      check("SELECT id, g " + op + " (" + sub + ") AS mk FROM m", false, 1 << 20);
      check("SELECT id FROM m WHERE g " + op + " (" + sub + ")", false, 1 << 20);
    }
  }
  check("SELECT id, name NOT IN (SELECT name FROM s WHERE id % 4 = 1) AS mk FROM m", false, 1 << 20);
}

// The NOT IN / IN truth table under spilling, against the rule written out
// here: no subquery row -> `negated` (NULL keys too); a NULL key -> NULL;
// found -> not `negated`; not found with a NULL among the values -> NULL;
// else `negated`.
TEST_F(SpillHarness, SpilledMarkTruthTable) {
  using Values = std::vector<std::optional<int64_t>>;
  const Values outer = {1, 2, std::nullopt};
  write_keys((*data_dir_ / "l.parquet").string(), outer);
  tables_["l"] = (*data_dir_ / "l.parquet").string();
  const std::vector<Values> sets = {{}, {std::nullopt}, {2, std::nullopt}, {1, std::nullopt}, {2}, {1, 2}};
  for (size_t n = 0; n < sets.size(); ++n) {
    const std::string name = "r" + std::to_string(n);
    write_keys((*data_dir_ / (name + ".parquet")).string(), sets[n]);
    tables_[name] = (*data_dir_ / (name + ".parquet")).string();
    for (const bool negated : {false, true}) {
      const std::string sql = "SELECT k, k " + std::string(negated ? "NOT IN" : "IN") + " (SELECT k FROM " +
                              name + ") AS mk FROM l ORDER BY 1 NULLS FIRST";
      for (const bool spill : {false, true}) {
        auto result = run(sql, options(256 << 20, spill));
        ASSERT_TRUE(result) << sql << ": " << result.error();
        if (spill) {
          EXPECT_GT(result->metrics.external_join_partitions, 0u) << sql;
        }
        const arrow::ArrayData& keys = *result->batch->column(0);
        const arrow::ArrayData& marks = *result->batch->column(1);
        ASSERT_EQ(marks.length, 3);
        for (int64_t row = 0; row < 3; ++row) {
          std::optional<bool> expected;
          const bool has_null = std::ranges::count(sets[n], std::optional<int64_t>()) > 0;
          if (sets[n].empty()) {
            expected = negated;
          } else if (keys.is_null(row)) {
            expected = std::nullopt;
          } else if (std::ranges::count(sets[n], std::optional<int64_t>(keys.values<int64_t>()[row])) > 0) {
            expected = !negated;
          } else if (has_null) {
            expected = std::nullopt;
          } else {
            expected = negated;
          }
          const std::optional<bool> got =
              marks.is_null(row) ? std::nullopt : std::optional<bool>(marks.bool_value(row));
          EXPECT_EQ(got, expected) << sql << " spill=" << spill << " row " << row;
        }
      }
    }
  }
}

TEST_F(SpillHarness, SpilledCorrelatedMarksEqualTheInMemoryRoad) {
  const std::vector<std::string> queries = {
      "SELECT a.id, (SELECT COUNT(*) FROM s b WHERE b.id < a.id * 7 AND b.g <> a.g) AS n FROM m a WHERE a.id < 60",
      "SELECT a.id, EXISTS (SELECT 1 FROM s b WHERE b.id > a.id * 50) AS e FROM m a WHERE a.id < 60",
      "SELECT a.id, NOT EXISTS (SELECT 1 FROM s b WHERE b.x > a.x + a.id) AS e FROM m a WHERE a.id < 60",
      "SELECT a.id, (SELECT COUNT(*) FROM s b WHERE b.id < 0 AND b.x < a.x) AS n FROM m a WHERE a.id < 10",
  };
  for (const auto& sql : queries) {
    const auto m = check(sql, false, 4 << 20);
    EXPECT_EQ(m.spilled_materializations, 1u) << sql;
  }
  // In WHERE the same subqueries become joins without keys.
  check("SELECT a.id FROM m a WHERE a.id < 60 AND EXISTS (SELECT 1 FROM s b WHERE b.id > a.id * 50)", false, 4 << 20);
  check("SELECT a.id FROM m a WHERE a.id < 60 AND NOT EXISTS (SELECT 1 FROM s b WHERE b.x > a.x + a.id)", false,
        4 << 20);
  // Three inner files (3000 rows in slices of 1024) read once per outer row.
  const auto m = check("SELECT a.id, (SELECT COUNT(*) FROM s b WHERE b.id < a.id) AS n FROM m a WHERE a.id < 5", false);
  EXPECT_EQ(m.spilled_batches_replayed, 15u);
}

// Budget sweep over 200,000-row inputs: a join whose build side has one key
// on 30% of its rows. Every budget gives the reference answer or a
// resource-limit failure; the smallest that answers shows splits and block
// joins.
TEST_F(SpillHarness, JoinBudgetSweepNeverGivesAWrongAnswer) {
  const std::string sql =
      "SELECT a.id, b.id AS bid, b.name FROM t a JOIN t b ON a.id = (CASE WHEN b.id % 10 < 3 THEN 0 ELSE b.id END)";
  auto reference = run(sql, options(1 << 30, false));
  ASSERT_TRUE(reference) << reference.error();
  ASSERT_EQ(reference->batch->num_rows, 200000);
  const auto expected = canonical(reference->batch);
  std::optional<uint64_t> smallest;
  execute::Metrics at_smallest;
  for (uint64_t budget = 1 << 20; budget <= (64 << 20); budget *= 4) {
    auto spilled = run(sql, options(budget, true));
    if (!spilled) {
      EXPECT_TRUE(spilled.error().starts_with("resource-limit: ")) << budget << ": " << spilled.error();
      continue;
    }
    EXPECT_TRUE(same(*canonical(spilled->batch), *expected)) << budget;
    if (!smallest) {
      smallest = budget;
      at_smallest = spilled->metrics;
    }
  }
  ASSERT_TRUE(smallest);
  EXPECT_GT(at_smallest.external_join_splits, 0u) << *smallest;
  EXPECT_GT(at_smallest.external_join_block_joins, 0u) << *smallest;
  EXPECT_EQ(at_smallest.external_join_input_rows, 400000u);
  EXPECT_EQ(at_smallest.external_join_build_rows, 200000u);
}

TEST_F(SpillHarness, AutomaticRetryOfAJoin) {
  const std::string sql = "SELECT a.id, b.name FROM m a JOIN t b ON a.id = b.id % 20000";
  auto reference = run(sql, options(1 << 30, false));
  ASSERT_TRUE(reference) << reference.error();
  bool seen = false;
  for (uint64_t budget : {uint64_t(4) << 20, uint64_t(8) << 20, uint64_t(16) << 20}) {
    auto plain = run(sql, options(budget, false));
    if (plain || !plain.error().starts_with("resource-limit: accounted memory")) continue;
    const auto o = retrying(budget);
    auto prepared = execute::prepare(sql, tables_, o);
    ASSERT_TRUE(prepared) << prepared.error();
    auto retried = execute::execute(*prepared, o);
    if (!retried) continue;
    EXPECT_TRUE(same(*canonical(retried->batch), *canonical(reference->batch)));
    EXPECT_EQ(retried->metrics.spill_retries, 1u);
    EXPECT_GT(retried->metrics.external_join_partitions, 0u);
    EXPECT_TRUE(fs::is_empty(spill_dir_));
    seen = true;
    break;
  }
  EXPECT_TRUE(seen) << "no budget failed in memory and passed with spilling";
}

TEST_F(SpillHarness, SpilledJoinFailuresNameTheirPhase) {
  // A failing build input: its message + the phase, and the probe never runs.
  auto build = run("SELECT a.id FROM s a JOIN (SELECT id, amount / (amount - amount) AS q FROM s) b ON a.id = b.id",
                   options(256 << 20, true));
  ASSERT_FALSE(build);
  EXPECT_EQ(build.error(), "division by zero; external join build partitioning");
  auto probe = run("SELECT a.id FROM (SELECT id, amount / (amount - amount) AS q FROM s) a JOIN s b ON a.id = b.id",
                   options(256 << 20, true));
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), "division by zero; external join probe partitioning");
}
}  // namespace
}  // namespace quorlix
