// Replays of materialised inputs: the serial and the parallel road give the
// same batches in the same order, whatever the worker count; every worker
// thread is joined and the budget is back at its entry values after
// success, a sink error and cancellation; a Filter over a shared scan hands
// its predicate to the replay; SQL queries that scan one file twice agree
// with a reference computed here.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "support/parquet_file.h"
#include "execute.h"
#include "keys.h"
#include "parquet/writer.h"
#include "rel/key_filter.h"
#include "rel/replay.h"
#include "rel/shared_retry.h"
#include "rel_fixture.h"
#include "spill.h"
#include "support/bound.h"
#include "support/relational.h"

namespace quorlix::rel {
namespace {

namespace fs = std::filesystem;
using bound::Op;
using types::Type;

// Threads of this process named "quorlix-batch-N" (Linux; elsewhere 0, and
// the checks that use it hold trivially).
size_t batch_threads() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name.rfind("quorlix-batch-", 0) == 0;
  }
  return n;
}

// Batch worker threads left after a run, waiting up to two seconds for
// them to go: a joined thread's entry can outlive the join in /proc for a
// moment, while a thread nobody joined never leaves.
size_t lingering_batch_threads() {
  for (int i = 0; i < 100; ++i) {
    if (batch_threads() == 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return batch_threads();
}

std::string cell(const arrow::ArrayData& a, int64_t i) {
  if (a.is_null(i)) return "null";
  switch (a.id()) {
    case arrow::TypeId::Int64: return std::to_string(a.values<int64_t>()[i]);
    case arrow::TypeId::Int32: return std::to_string(a.values<int32_t>()[i]);
    case arrow::TypeId::Decimal128: return std::to_string(int64_t(a.decimal_value(i)));
    case arrow::TypeId::Utf8: return "'" + std::string(a.binary_value(i)) + "'";
    default: return "?";
  }
}

// Every row of `batches`, each as its cells joined by '|'.
std::vector<std::string> rows_text(const std::vector<arrow::BatchRef>& batches) {
  std::vector<std::string> rows;
  for (const auto& b : batches) {
    for (int64_t r = 0; r < b->num_rows; ++r) {
      std::string row;
      for (size_t c = 0; c < b->num_columns(); ++c) row += (c ? "|" : "") + cell(*b->column(c), r);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// The batches as text, one entry per batch, so that equal lists mean the
// same rows in the same batches in the same order.
std::vector<std::string> batches_text(const std::vector<arrow::BatchRef>& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches) {
    std::string text = std::to_string(b->num_rows) + ":";
    for (const auto& row : rows_text({b})) text += row + ";";
    out.push_back(std::move(text));
  }
  return out;
}

// ---------------------------------------------------------------------------
// replay::run over hand-made batches.

struct Batches {
  arrow::SchemaRef schema = testing::int64_schema({"k", "v"});
  std::vector<arrow::BatchRef> batches;
  uint64_t bytes = 0;
};

// `count` batches of 0..300 rows; about one value in ten is NULL.
Batches random_batches(std::mt19937_64& rng, size_t count) {
  Batches out;
  for (size_t b = 0; b < count; ++b) {
    const int64_t rows = int64_t(rng() % 301);
    arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), v(arrow::int64());
    for (int64_t i = 0; i < rows; ++i) {
      if (rng() % 10 == 0) k.append_null(); else k.append(int64_t(rng() % 50));
      if (rng() % 10 == 0) v.append_null(); else v.append(int64_t(rng() % 1000));
    }
    out.batches.push_back(*arrow::RecordBatch::make(out.schema, {k.finish(), v.finish()}));
  }
  return out;
}

// v < limit, over the batches' columns.
expr::Expr below(int64_t limit) {
  return bound::bin(Op::Lt, bound::col(1, Type::integer()), bound::lit(limit), Type::boolean());
}

struct Replayed {
  Result<replay::Statistics> statistics = replay::Statistics{};
  std::vector<arrow::BatchRef> out;
  size_t threads_seen = 0;  // batch workers alive while the sink ran
};

Replayed replay_all(const Batches& input, const expr::Expr* predicate, uint64_t workers,
                    const memory::Budget& budget, const std::function<Status(size_t)>& on_batch = {}) {
  execute::Options options;
  options.workers = workers;
  Replayed r;
  r.statistics = replay::run(input.batches, *input.schema, nullptr, predicate, options, budget,
                             [&](arrow::BatchRef b) -> Status {
                               r.threads_seen = std::max(r.threads_seen, batch_threads());
                               r.out.push_back(std::move(b));
                               return on_batch ? on_batch(r.out.size()) : Ok();
                             });
  return r;
}

// Whether the parallel road is expected for `batches` batches at `workers`
// when the budget is ample.
bool expect_parallel(uint64_t workers, size_t batches) {
  const uint64_t spare = workers == 0 ? 0 : workers - 1;
  return spare >= 2 && batches >= 4 * std::min<uint64_t>(spare, 4);
}

TEST(Replay, ParallelRoadMatchesSerialRoadOnRandomInputs) {
  std::mt19937_64 rng(20261213);
  const memory::Budget budget(uint64_t(1) << 30);
  for (int round = 0; round < 12; ++round) {
    const size_t count = rng() % 41;
    const Batches input = random_batches(rng, count);
    const int64_t limit = int64_t(rng() % 1100) - 50;  // from "keeps nothing" to "keeps all"
    const expr::Expr predicate = below(limit);
    // Independent reference: the rows whose v is not NULL and below limit.
    std::vector<std::string> expected;
    for (const auto& row : rows_text(input.batches)) {
      const std::string v = row.substr(row.find('|') + 1);
      if (v != "null" && std::stoll(v) < limit) expected.push_back(row);
    }
    for (const bool filtered : {true, false}) {
      Replayed serial = replay_all(input, filtered ? &predicate : nullptr, 1, budget);
      ASSERT_TRUE(serial.statistics) << serial.statistics.error();
      EXPECT_EQ(serial.statistics->parallel, 0u);
      if (filtered) {
        EXPECT_EQ(rows_text(serial.out), expected) << "round " << round;
        EXPECT_EQ(serial.statistics->filtered_batches, count);
      } else {
        EXPECT_EQ(serial.out.size(), count);  // empty batches are replayed too
      }
      for (const uint64_t workers : {2, 3, 5, 8, 64}) {
        SCOPED_TRACE("round " + std::to_string(round) + ", workers " + std::to_string(workers) +
                     (filtered ? ", filtered" : ""));
        Replayed r = replay_all(input, filtered ? &predicate : nullptr, workers, budget);
        ASSERT_TRUE(r.statistics) << r.statistics.error();
        EXPECT_EQ(batches_text(r.out), batches_text(serial.out));
        const bool parallel = expect_parallel(workers, count);
        EXPECT_EQ(r.statistics->parallel, parallel ? 1u : 0u);
        EXPECT_EQ(r.statistics->tasks, parallel ? count : 0u);
        EXPECT_EQ(r.statistics->output_batches, serial.out.size());
        EXPECT_EQ(r.statistics->input_rows, serial.statistics->input_rows);
        EXPECT_EQ(r.statistics->filtered_batches, filtered ? count : 0u);
        if (parallel && !r.out.empty()) { EXPECT_GE(r.threads_seen, 2u); }
        EXPECT_EQ(budget.used(), 0u);
        EXPECT_EQ(budget.active_workers(), 0u);
        EXPECT_EQ(lingering_batch_threads(), 0u);
      }
    }
  }
}

TEST(Replay, EdgeCasesOfTheRoadChoice) {
  std::mt19937_64 rng(7);
  const memory::Budget budget(uint64_t(1) << 30);
  const expr::Expr predicate = below(500);
  // No batches: zero statistics and no call of the sink.
  {
    Replayed r = replay_all(Batches{}, &predicate, 8, budget);
    ASSERT_TRUE(r.statistics);
    const replay::Statistics& s = *r.statistics;
    EXPECT_EQ(s.tasks + s.output_batches + s.peak_queued_batches + s.peak_queued_bytes +
                  s.input_rows + s.filtered_batches + s.parallel,
              0u);
    EXPECT_TRUE(r.out.empty());
  }
  // 3 workers (2 spare, target 2) need 8 batches: 3 stay serial, 8 do not.
  for (const auto& [count, parallel] : std::vector<std::pair<size_t, uint64_t>>{{3, 0}, {7, 0}, {8, 1}}) {
    const Batches input = random_batches(rng, count);
    Replayed r = replay_all(input, &predicate, 3, budget);
    ASSERT_TRUE(r.statistics);
    EXPECT_EQ(r.statistics->parallel, parallel) << count;
  }
  // A filter that keeps no row emits nothing, on both roads; every batch
  // still went through it.
  const Batches input = random_batches(rng, 20);
  const expr::Expr none = below(-1);
  for (const uint64_t workers : {1, 8}) {
    Replayed r = replay_all(input, &none, workers, budget);
    ASSERT_TRUE(r.statistics);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.statistics->output_batches, 0u);
    EXPECT_EQ(r.statistics->filtered_batches, 20u);
    EXPECT_EQ(r.statistics->parallel, workers == 8 ? 1u : 0u);
  }
  // A budget that cannot pay for two workers' estimate replays serially,
  // with the same result.
  const memory::Budget small(64 << 10);
  Replayed tight = replay_all(input, &predicate, 8, small);
  ASSERT_TRUE(tight.statistics) << tight.statistics.error();
  EXPECT_EQ(tight.statistics->parallel, 0u);
  EXPECT_EQ(batches_text(tight.out), batches_text(replay_all(input, &predicate, 1, budget).out));
  // A predicate over a column the batches do not have.
  const expr::Expr beyond =
      bound::bin(Op::Lt, bound::col(2, Type::integer()), bound::lit(1), Type::boolean());
  Replayed missing = replay_all(input, &beyond, 8, budget);
  ASSERT_FALSE(missing.statistics);
  EXPECT_EQ(missing.statistics.error(), "planner removed a required column");
}

TEST(Replay, SinkErrorAndCancellationLeaveNothingBehind) {
  std::mt19937_64 rng(11);
  const memory::Budget budget(uint64_t(1) << 30);
  Batches input = random_batches(rng, 40);
  // Batches with rows, so that the third output comes early.
  input.batches.erase(std::remove_if(input.batches.begin(), input.batches.end(),
                                     [](const auto& b) { return b->num_rows == 0; }),
                      input.batches.end());
  ASSERT_GE(input.batches.size(), 16u);
  const expr::Expr keep_all = below(100000);
  for (const expr::Expr* predicate : {&keep_all, static_cast<const expr::Expr*>(nullptr)}) {
    for (const uint64_t workers : {1, 2, 5, 8, 64}) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      Replayed refused = replay_all(input, predicate, workers, budget, [](size_t n) -> Status {
        return n == 3 ? Err("sink refused") : Ok();
      });
      ASSERT_FALSE(refused.statistics);
      EXPECT_EQ(refused.statistics.error(), "sink refused");
      EXPECT_EQ(refused.out.size(), 3u);
      EXPECT_EQ(budget.used(), 0u);
      EXPECT_EQ(budget.active_workers(), 0u);
      EXPECT_EQ(lingering_batch_threads(), 0u);

      execute::Options options;
      options.workers = workers;
      size_t delivered = 0;
      auto cancelled = replay::run(input.batches, *input.schema, nullptr, predicate, options, budget,
                                   [&](arrow::BatchRef) -> Status {
                                     if (++delivered == 2) options.cancel->store(true);
                                     return Ok();
                                   });
      ASSERT_FALSE(cancelled);
      EXPECT_EQ(cancelled.error(), "cancelled: query execution");
      EXPECT_EQ(delivered, 2u);
      EXPECT_EQ(budget.used(), 0u);
      EXPECT_EQ(budget.active_workers(), 0u);
      EXPECT_EQ(lingering_batch_threads(), 0u);
    }
  }
}

// ---------------------------------------------------------------------------
// The Filter operator and the CteMaterialize case over hand-built plans.

struct SharedPlan {
  testing::Harness h;
  Batches input;
  uint64_t id = 77;

  explicit SharedPlan(uint64_t workers) {
    std::mt19937_64 rng(5);
    input = random_batches(rng, 24);
    h.options.workers = workers;
    h.reset();
    h.context->materialized[id] =
        std::make_shared<Materialized>(Materialized{input.batches, {}, h.budget});
  }
  Node shared_scan() const {
    return Node(input.schema, op::CteMaterialize{Node(input.schema, op::Empty{}, 0), id, true}, 1000);
  }
  // Filter(v < 300) over Rename over the shared scan.
  Node filtered() const {
    auto renamed = testing::int64_schema({"key", "value"});
    Node rename(renamed, op::Rename{shared_scan()}, 1000);
    return Node(renamed, op::Filter{below(300), std::move(rename)}, 300);
  }
};

TEST(Replay, FilterOverASharedScanHandsItsPredicateToTheReplay) {
  std::vector<std::string> reference;
  for (const uint64_t workers : {1, 2, 5, 8}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    SharedPlan p(workers);
    const Node plan = p.filtered();
    std::vector<arrow::BatchRef> out;
    ASSERT_TRUE(p.h.run(plan, out));
    const auto& m = p.h.context->metrics;
    if (workers == 1) {
      reference = batches_text(out);
      EXPECT_EQ(m.replay_filtered_batches, 0u);  // the Filter evaluated its predicate
      EXPECT_TRUE(p.h.context->replay_filters.empty());
      continue;
    }
    EXPECT_EQ(batches_text(out), reference);
    EXPECT_EQ(m.replay_filtered_batches, 24u);  // the replay applied it
    EXPECT_EQ(m.parallel_replays, workers >= 5 ? 1u : 0u);
    EXPECT_EQ(m.replay_tasks, workers >= 5 ? 24u : 0u);
    EXPECT_EQ(m.replay_output_batches, out.size());
    EXPECT_EQ(m.shared_scan_reuses, 1u);
    EXPECT_TRUE(p.h.context->replay_filters.empty());  // removed after the run
    EXPECT_EQ(p.h.operators(), (std::vector<std::string>{"SharedScan", "Rename", "Filter"}));
  }
  // Without the optimisation flag the Filter evaluates its own predicate.
  SharedPlan off(8);
  off.h.options.optimise = false;
  off.h.reset();
  off.h.context->materialized[off.id] =
      std::make_shared<Materialized>(Materialized{off.input.batches, {}, off.h.budget});
  std::vector<arrow::BatchRef> out;
  ASSERT_TRUE(off.h.run(off.filtered(), out));
  EXPECT_EQ(batches_text(out), reference);
  EXPECT_EQ(off.h.context->metrics.replay_filtered_batches, 0u);
}

TEST(Replay, ReplayTargetWalksRenamesAndProjections) {
  SharedPlan p(8);
  const auto& schema = p.input.schema;
  // ColumnProject [1, 0]: the predicate's column 0 (v after the swap) is
  // the shared scan's column 1.
  const Node swapped(schema, op::ColumnProject{p.shared_scan(), {1, 0}}, 1000);
  const expr::Expr on_swapped =
      bound::bin(Op::Lt, bound::col(0, Type::integer()), bound::lit(10), Type::boolean());
  auto found = replay::target(swapped, on_swapped);
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_TRUE((*found)->first->is<op::CteMaterialize>());
  std::set<uint64_t> read;
  (*found)->second.columns(read);
  EXPECT_EQ(read, (std::set<uint64_t>{1}));
  // A projection that dropped the column the predicate reads.
  const Node narrow(testing::int64_schema({"k"}), op::ColumnProject{p.shared_scan(), {0}}, 1000);
  auto removed = replay::target(narrow, below(3));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "planner removed a required column");
  // ... which the Filter reports before running anything.
  const Node filter(narrow.schema, op::Filter{below(3), narrow}, 10);
  std::vector<arrow::BatchRef> out;
  const Status failed = p.h.run(filter, out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "planner removed a required column");
  EXPECT_TRUE(p.h.context->replay_filters.empty());
  // A CTE that is not a shared scan, and any other node, are no target.
  const Node cte(schema, op::CteMaterialize{Node(schema, op::Empty{}, 0), p.id, false}, 1000);
  auto none = replay::target(cte, below(3));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  const Node limit(schema, op::Limit{p.shared_scan(), 5}, 5);
  none = replay::target(limit, below(3));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// A key filter over column 0 holding `keys`: general (encoded key rows) or
// numeric (the bitmap answers alone), as a join would install it.
std::shared_ptr<const ScanKeyFilter> key_filter(const std::vector<int64_t>& keys, bool numeric,
                                                const memory::Budget& budget) {
  arrow::PrimitiveBuilder<int64_t> b(arrow::int64());
  for (int64_t k : keys) b.append(k);
  const arrow::ArrayRef column = b.finish();
  auto value = expr::normalize_input(column, Type::integer(), budget);
  EXPECT_TRUE(value);
  auto encoded = keys::Keys::with_text_encoding({*value}, keys.size(), budget, true);
  EXPECT_TRUE(encoded);
  auto set = std::make_shared<KeySet>();
  for (uint64_t i = 0; i < encoded->rows(); ++i) set->emplace(encoded->row(i));
  auto filter = std::make_shared<ScanKeyFilter>();
  filter->keys = {bound::col(0, Type::integer())};
  filter->set = set;
  if (numeric) {
    filter->numeric = numeric_membership(filter->keys, *set, budget);
    EXPECT_TRUE(filter->numeric);
    filter->set = std::make_shared<const KeySet>();
  }
  return filter;
}

TEST(Replay, KeyFilterOnASharedScanGivesTheRowsOfAnUnfilteredRun) {
  const std::vector<int64_t> keys = {1, 4, 9, 16, 25, 36, 49};
  for (const bool numeric : {false, true}) {
    for (const bool with_filter : {false, true}) {
      SCOPED_TRACE(std::string(numeric ? "numeric" : "general") + (with_filter ? ", Filter above" : ""));
      // Reference: an unfiltered run, filtered here.
      std::vector<std::string> expected;
      {
        SharedPlan p(1);
        std::vector<arrow::BatchRef> all;
        ASSERT_TRUE(p.h.run(p.shared_scan(), all));
        for (const auto& row : rows_text(all)) {
          const std::string k = row.substr(0, row.find('|'));
          const std::string v = row.substr(row.find('|') + 1);
          const bool key_in = k != "null" && std::count(keys.begin(), keys.end(), std::stoll(k));
          const bool kept = !with_filter || (v != "null" && std::stoll(v) < 300);
          if (key_in && kept) expected.push_back(row);
        }
        ASSERT_FALSE(expected.empty());
      }
      std::vector<std::string> serial_batches;
      for (const uint64_t workers : {1, 2, 5, 8, 64}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        SharedPlan p(workers);
        const Node plan = with_filter ? p.filtered() : p.shared_scan();
        const Node* shared = &plan;
        while (!shared->is<op::CteMaterialize>()) {
          shared = shared->is<op::Filter>() ? shared->as<op::Filter>()->child.get()
                                            : shared->as<op::Rename>()->child.get();
        }
        p.h.context->key_filters[shared] = key_filter(keys, numeric, p.h.budget);
        const uint64_t entry_used = p.h.budget.used();
        std::vector<arrow::BatchRef> out;
        ASSERT_TRUE(p.h.run(plan, out));
        EXPECT_EQ(rows_text(out), expected);
        if (workers == 1) serial_batches = batches_text(out);
        // Without a Filter every key-filtered batch is emitted, empty ones too.
        if (!with_filter) {
          EXPECT_EQ(out.size(), p.input.batches.size());
          EXPECT_EQ(batches_text(out), serial_batches);
        }
        const auto& m = p.h.context->metrics;
        EXPECT_EQ(m.key_filter_scans, 1u);
        EXPECT_EQ(m.shared_key_filter_scans, 1u);
        EXPECT_EQ(m.numeric_membership_filters, numeric ? 1u : 0u);
        EXPECT_EQ(m.parallel_replays, workers >= 5 ? 1u : 0u);
        uint64_t input_rows = 0;
        for (const auto& b : p.input.batches) input_rows += uint64_t(b->num_rows);
        EXPECT_EQ(m.replay_input_rows, workers >= 2 ? input_rows : 0u);
        EXPECT_EQ(p.h.budget.used(), entry_used);
        EXPECT_EQ(p.h.budget.active_workers(), 0u);
        EXPECT_EQ(lingering_batch_threads(), 0u);
      }
    }
  }
}

// With a spill store the shared scan's batches come back from spill files,
// in order, and are key-filtered on the calling thread.
TEST(Replay, KeyFilterOverASpilledMaterialisation) {
  const fs::path dir = fs::temp_directory_path() / ("quorlix-replay-spill-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::vector<int64_t> keys = {2, 3, 5, 7, 11, 13};
  std::vector<std::string> rows[2];
  for (const bool spilled : {false, true}) {
    SharedPlan p(8);
    if (spilled) {
      auto store = spill::SpillStore::make(dir.string(), UINT64_MAX, p.h.budget,
                                           spill::Cancellation(p.h.options.cancel, nullptr));
      ASSERT_TRUE(store) << store.error();
      p.h.context->spill.emplace(std::move(*store));
    }
    // The shared scan materialises its child (the pre-filled source) anew.
    const Node shared(p.input.schema,
                      op::CteMaterialize{Node(p.input.schema, op::CteMaterialize{Node(p.input.schema, op::Empty{}, 0), p.id, false}, 0),
                                         p.id + 1, true},
                      1000);
    p.h.context->key_filters[&shared] = key_filter(keys, false, p.h.budget);
    std::vector<arrow::BatchRef> out;
    ASSERT_TRUE(p.h.run(shared, out));
    rows[spilled] = rows_text(out);
    const auto& m = p.h.context->metrics;
    EXPECT_EQ(m.shared_key_filter_scans, 1u);
    EXPECT_EQ(m.parallel_replays, spilled ? 0u : 1u);
    EXPECT_EQ(m.spilled_materializations, spilled ? 1u : 0u);
    if (spilled) {
      const size_t files = p.h.context->materialized.at(p.id + 1)->spill_files.size();
      EXPECT_GT(files, 0u);
      EXPECT_EQ(m.spilled_batches_replayed, files);
      p.h.context->materialized.clear();
      p.h.context->key_filters.clear();
      ASSERT_TRUE(spill::SpillStore::finish(std::move(*p.h.context->spill)));
      p.h.context->spill.reset();
    }
  }
  EXPECT_FALSE(rows[0].empty());
  EXPECT_EQ(rows[1], rows[0]);
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// SQL over one Parquet file scanned twice.

constexpr int64_t kRows = 12000;
constexpr int64_t kGroupRows = 300;  // 40 row groups, one batch each

class ReplaySql : public ::testing::Test {
 protected:
  struct Row {
    std::optional<int64_t> k, v;
    std::string s;
  };

  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorlix-replay-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "t.parquet").string();
    std::mt19937_64 rng(424242);
    auto schema = arrow::schema({arrow::field("k", arrow::int64(), true),
                                 arrow::field("v", arrow::int64(), true),
                                 arrow::field("s", arrow::utf8(), true)});
    arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), v(arrow::int64());
    arrow::BinaryBuilder s(arrow::utf8());
    for (int64_t i = 0; i < kRows; ++i) {
      Row row;
      if (rng() % 12) row.k = int64_t(rng() % 400);
      if (rng() % 15) row.v = int64_t(rng() % 1000);
      row.s = "s" + std::to_string(i);
      row.k ? k.append(*row.k) : k.append_null();
      row.v ? v.append(*row.v) : v.append_null();
      s.append(row.s);
      rows_.push_back(row);
    }
    auto batch = *arrow::RecordBatch::make(schema, {k.finish(), v.finish(), *s.finish()});
    ASSERT_TRUE(test_support::write_parquet(path_, *batch, kGroupRows));
    tables_ = {{"t", path_}};
  }
  void TearDown() override { fs::remove_all(dir_); }

  execute::Options options(uint64_t workers) const {
    execute::Options o;
    o.workers = workers;
    o.batch_rows = kGroupRows;
    o.memory_bytes = uint64_t(1) << 30;
    o.predicate_cache_bytes = uint64_t(16) << 20;
    return o;
  }

  // One relational attempt on a budget checked afterwards.
  Result<execute::Execution> run(const std::string& sql, const execute::Options& o) {
    QX_ASSIGN_OR_RETURN(execute::Prepared prepared, execute::prepare(sql, tables_, o));
    if (!prepared.node) return Err("expected the relational road");
    memory::Budget budget(o.memory_bytes);
    auto result = shared_retry::execute_reported(*prepared.node, o, budget, false);
    if (result) result->reservations.clear();
    EXPECT_EQ(budget.used(), 0u) << sql;
    EXPECT_EQ(budget.active_workers(), 0u) << sql;
    EXPECT_EQ(lingering_batch_threads(), 0u) << sql;
    return result;
  }

  // The rows with a non-NULL k, by k: the inner loop of a nested-loop join
  // reference (NULL keys never match).
  std::map<int64_t, std::vector<const Row*>> by_key() const {
    std::map<int64_t, std::vector<const Row*>> index;
    for (const Row& r : rows_) if (r.k) index[*r.k].push_back(&r);
    return index;
  }
  const std::vector<const Row*>& matches(const std::map<int64_t, std::vector<const Row*>>& index,
                                         const std::optional<int64_t>& k) const {
    static const std::vector<const Row*> none;
    if (!k) return none;
    auto it = index.find(*k);
    return it == index.end() ? none : it->second;
  }

  static std::string text(const std::optional<int64_t>& x) {
    return x ? std::to_string(*x) : "null";
  }

  // The shared reads these tests replay, at every worker count.
  test_support::SharedReads shared_reads_;
  fs::path dir_;
  std::string path_;
  std::vector<Row> rows_;
  execute::TableMap tables_;
};

TEST_F(ReplaySql, SelfJoinsAndCtesAgreeAcrossWorkerCounts) {
  // References computed here by nested loops over the generated rows.
  std::vector<std::string> inner, left, cte, unioned;
  const auto index = by_key();
  for (const Row& a : rows_) {
    if (!(a.v && *a.v < 100)) continue;
    for (const Row* bp : matches(index, a.k)) {
      const Row& b = *bp;
      if (a.k && b.k && *a.k == *b.k) inner.push_back(text(a.k) + "|" + text(a.v) + "|" + text(b.v));
    }
  }
  for (const Row& a : rows_) {
    if (!(a.v && *a.v < 60)) continue;
    bool matched = false;
    for (const Row* bp : matches(index, a.k)) {
      const Row& b = *bp;
      if (a.k && b.k && *a.k == *b.k && b.v && *b.v >= 990) {
        left.push_back(text(a.k) + "|'" + a.s + "'|" + text(b.v));
        matched = true;
      }
    }
    if (!matched) left.push_back(text(a.k) + "|'" + a.s + "'|null");
  }
  for (const Row& x : rows_) {
    if (!(x.v && *x.v < 40)) continue;
    for (const Row* yp : matches(index, x.k)) {
      const Row& y = *yp;
      if (y.v && *y.v < 200 && x.k && y.k && *x.k == *y.k) cte.push_back(text(x.k) + "|" + text(y.v));
    }
  }
  for (const Row& a : rows_) if (a.v && *a.v < 30) unioned.push_back(text(a.k));
  for (const Row& a : rows_) if (a.k && *a.k > 390) unioned.push_back(text(a.k));

  const std::vector<std::tuple<std::string, std::string, std::vector<std::string>*, bool>> cases = {
      {"inner self-join",
       "SELECT a.k, a.v, b.v FROM t AS a JOIN t AS b ON a.k = b.k WHERE a.v < 100", &inner, true},
      {"left join",
       "SELECT a.k, a.s, b.v FROM t AS a LEFT JOIN (SELECT k, v FROM t WHERE v >= 990) AS b "
       "ON a.k = b.k WHERE a.v < 60",
       &left, true},
      {"cte used twice",
       "WITH c AS (SELECT k, v FROM t WHERE v < 200) "
       "SELECT x.k, y.v FROM c AS x JOIN c AS y ON x.k = y.k WHERE x.v < 40",
       &cte, false},
      {"union of two filtered scans",
       "SELECT k FROM t WHERE v < 30 UNION ALL SELECT k FROM t WHERE k > 390", &unioned, true},
  };
  for (const auto& [name, sql, expected, replay_filtered] : cases) {
    std::vector<std::string> serial;
    for (const uint64_t workers : {1, 2, 5, 8, 64}) {
      SCOPED_TRACE(name + ", workers " + std::to_string(workers));
      auto result = run(sql, options(workers));
      ASSERT_TRUE(result) << result.error();
      const std::vector<std::string> got = rows_text({result->batch});
      const auto& m = result->metrics;
      if (workers == 1) {
        serial = got;
        auto sorted = got;
        std::sort(sorted.begin(), sorted.end());
        auto want = *expected;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(sorted, want);
        EXPECT_EQ(m.replay_filtered_batches, 0u);
        continue;
      }
      EXPECT_EQ(got, serial);  // the same rows in the same order
      EXPECT_GE(m.shared_scan_materializations + m.cte_materializations, 1u);
      if (replay_filtered) {
        EXPECT_GT(m.replay_filtered_batches, 0u);
        EXPECT_EQ(m.parallel_replays > 0, workers >= 5);
      }
    }
  }
}

// A selective self-join: the join installs its build keys as a key filter
// on the shared scan of its probe side, whose replay then drops the rows
// that cannot match; the rows are those of a run without key filters.
TEST_F(ReplaySql, KeyFilteredSharedScanGivesTheRowsOfAnUnfilteredRun) {
  for (const bool where : {false, true}) {
    // Both sides read k, v and s, so one scan serves both; the rows carry
    // wide enough columns besides the key for a filter to pay.
    const std::string sql =
        std::string("SELECT a.k, a.v, a.s FROM t AS a JOIN (SELECT k FROM t WHERE v = 7 AND s <> 'x') AS b "
                    "ON a.k = b.k") +
        (where ? " WHERE a.v < 500" : "");
    std::vector<std::string> expected;
    const auto index = by_key();
    for (const Row& a : rows_) {
      if (where && !(a.v && *a.v < 500)) continue;
      for (const Row* bp : matches(index, a.k)) {
        const Row& b = *bp;
        if (b.v && *b.v == 7 && a.k && b.k && *a.k == *b.k) {
          expected.push_back(text(a.k) + "|" + text(a.v) + "|'" + a.s + "'");
        }
      }
    }
    std::sort(expected.begin(), expected.end());
    execute::Options plain = options(8);
    plain.optimise = false;
    auto unfiltered = run(sql, plain);
    ASSERT_TRUE(unfiltered) << unfiltered.error();
    EXPECT_EQ(unfiltered->metrics.shared_key_filter_scans, 0u);
    auto sorted = rows_text({unfiltered->batch});
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, expected);
    std::vector<std::string> serial;
    for (const uint64_t workers : {1, 2, 5, 8, 64}) {
      SCOPED_TRACE(sql + ", workers " + std::to_string(workers));
      auto result = run(sql, options(workers));
      ASSERT_TRUE(result) << result.error();
      const auto got = rows_text({result->batch});
      const auto& m = result->metrics;
      EXPECT_EQ(m.shared_key_filter_scans, 1u);
      EXPECT_EQ(m.parallel_replays > 0, workers >= 5);
      if (workers == 1) {
        serial = got;
        auto s = got;
        std::sort(s.begin(), s.end());
        EXPECT_EQ(s, expected);
      } else {
        EXPECT_EQ(got, serial);
      }
    }
  }
}

TEST_F(ReplaySql, SinkErrorAndCancellationInsideAParallelReplay) {
  const std::string sql = "SELECT k FROM t WHERE v < 30 UNION ALL SELECT k FROM t WHERE k > 390";
  for (const uint64_t workers : {2, 8, 64}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    const execute::Options o = options(workers);
    auto prepared = execute::prepare(sql, tables_, o);
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_TRUE(prepared->node);
    for (const bool cancel : {false, true}) {
      memory::Budget budget(o.memory_bytes);
      size_t delivered = 0, threads_seen = 0;
      {
        RunContext context(o, budget);
        const Status status = prepared->node->run(context, [&](arrow::BatchRef) -> Status {
          threads_seen = std::max(threads_seen, batch_threads());
          if (++delivered < 3) return Ok();
          if (!cancel) return Err("sink refused");
          o.cancel->store(true);
          return Ok();
        });
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), cancel ? "cancelled: query execution" : "sink refused");
        EXPECT_EQ(context.metrics.parallel_replays, 0u);  // the failed replay folded nothing
        EXPECT_EQ(budget.active_workers(), 0u);
        EXPECT_EQ(lingering_batch_threads(), 0u);
      }
      o.cancel->store(false);
      EXPECT_EQ(delivered, 3u);
      // The failure met the replay while its workers ran (Linux shows them).
      if (fs::exists("/proc/self/task")) { EXPECT_EQ(threads_seen >= 2, workers >= 5); }
      EXPECT_EQ(budget.used(), 0u);  // the cache went with the context
    }
  }
}

// A LIMIT above a parallel replay stops it early: the stop travels through
// the batch pipeline like a sink error, and is still a success.
TEST_F(ReplaySql, LimitStopsAParallelReplay) {
  const std::string all = "SELECT k FROM t WHERE v < 30 UNION ALL SELECT k FROM t WHERE k > 390";
  auto whole = run(all, options(1));
  ASSERT_TRUE(whole) << whole.error();
  const auto rows = rows_text({whole->batch});
  ASSERT_GT(rows.size(), 50u);
  for (const uint64_t workers : {1, 8, 64}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    auto limited = run("SELECT k FROM (" + all + ") LIMIT 50", options(workers));
    ASSERT_TRUE(limited) << limited.error();
    EXPECT_EQ(rows_text({limited->batch}), std::vector<std::string>(rows.begin(), rows.begin() + 50));
    EXPECT_EQ(limited->metrics.parallel_replays, 0u);  // the stopped replay folded nothing
  }
}

TEST_F(ReplaySql, SpillStoreKeepsTheFilterAboveTheReplay) {
  const fs::path spill_dir = dir_ / "spill";
  execute::Options o = options(8);
  auto settings = test_support::spill_settings(spill_dir, false);
  o.spill = settings;
  const std::string sql = "SELECT k FROM t WHERE v < 30 UNION ALL SELECT k FROM t WHERE k > 390";
  auto spilled = run(sql, o);
  ASSERT_TRUE(spilled) << spilled.error();
  auto reference = run(sql, options(1));
  ASSERT_TRUE(reference) << reference.error();
  EXPECT_EQ(rows_text({spilled->batch}), rows_text({reference->batch}));
  EXPECT_EQ(spilled->metrics.spilled_materializations, 1u);
  EXPECT_GT(spilled->metrics.spilled_batches_replayed, 0u);
  EXPECT_EQ(spilled->metrics.replay_filtered_batches, 0u);
  EXPECT_TRUE(fs::is_empty(spill_dir));
}

}  // namespace
}  // namespace quorlix::rel
