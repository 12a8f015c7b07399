// Tasks queued ahead on the ordered batch pipeline (rel/ordered_batches.h):
// where every input is at hand (a built CTE's batches, replayed with its
// consumers' work or probed by a join) each batch worker may have a few
// tasks queued behind the one it works on:
// - on the pipeline itself, outputs in submission order (worked out here),
//   the first failure in that order, tasks sent ahead only with room in the
//   budget and only when the configuration asks for them, and the budget
//   and slots given back;
// - over a file of 20,000 rows (NULLs among the values), the one-thread
//   rows in their order at 1 to 8 workers, tasks sent ahead only where a
//   built CTE is replayed on batch workers, failures as the one-thread
//   road's, and budgets from too small to roomy refuse as out of memory or
//   give the roomy run's rows.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "execute.h"
#include "rel/operators.h"
#include "rel/ordered_batches.h"
#include "rel_fixture.h"
#include "replayed_cte_fixture.h"
#include "support/relational.h"

namespace quorlix::rel {
namespace {

using test_support::column_texts;

struct Rows {
  uint64_t rows = 0;
  void add(const Rows& o) { rows += o.rows; }
};

struct Pipeline {
  std::vector<int64_t> seen;      // first value of every output, in order
  uint64_t submitted_first = 0;   // tasks submitted when the first output came
  Result<ordered_batches::RunResult<Rows>> run = Err("not run");
};

// 20 tasks over 3 workers, each emitting its value and value + 1; the tasks
// in `failing` fail (after their first output) with their own message.
// `ahead`: the configuration asks for tasks queued ahead.
Pipeline run_pipeline(memory::Budget& budget, bool ahead, const std::set<int64_t>& failing) {
  Pipeline p;
  auto c = ordered_batches::Configuration::with_permits(budget, budget.workers(3, 8));
  if (!c) return p;
  if (ahead) c->queue_ahead(ordered_batches::kQueuedAhead);
  auto schema = testing::int64_schema({"a"});
  const std::function<Result<Rows>(const arrow::RecordBatch&, const ordered_batches::WorkerCalls&)> work =
      [&](const arrow::RecordBatch& b, const ordered_batches::WorkerCalls& calls) -> Result<Rows> {
    const int64_t v = b.column(0)->values<int64_t>()[0];
    QX_RETURN_IF_ERROR(calls.emit(testing::sequence(b.schema, v, 2)));
    if (failing.contains(v / 10)) return Err("task " + std::to_string(v / 10) + " failed");
    QX_RETURN_IF_ERROR(calls.credit());
    QX_RETURN_IF_ERROR(calls.emit(testing::sequence(b.schema, v + 1, 2)));
    return Rows{uint64_t(b.num_rows)};
  };
  uint64_t submitted = 0;
  const std::function<Status(const Sink&)> producer = [&](const Sink& submit) -> Status {
    for (int64_t i = 0; i < 20; ++i) {
      QX_RETURN_IF_ERROR(submit(testing::sequence(schema, i * 10, 2)));
      ++submitted;
    }
    return Ok();
  };
  p.run = ordered_batches::run<Rows>(std::move(*c), budget, spill::Cancellation(), work, producer,
                                     [&](arrow::BatchRef b) -> Status {
                                       if (p.seen.empty()) p.submitted_first = submitted;
                                       p.seen.push_back(b->column(0)->values<int64_t>()[0]);
                                       return Ok();
                                     });
  return p;
}

TEST(QueuedAhead, OutputsInOrderFirstFailureAndTasksAheadOnlyWithRoom) {
  struct Case {
    std::set<int64_t> failing;
    bool roomy;
  };
  const Case cases[] = {{{}, true}, {{}, false}, {{4, 13}, true}, {{13}, true}, {{0}, true}, {{4, 13}, false}};
  for (const Case& c : cases) {
    for (bool ahead : {false, true}) {
      SCOPED_TRACE("ahead " + std::to_string(ahead) + " roomy " + std::to_string(c.roomy) + " failing " +
                   std::to_string(c.failing.size()));
      // 1 MiB is below the room a task ahead needs (4 MiB and more).
      memory::Budget budget(c.roomy ? uint64_t(1) << 30 : uint64_t(1) << 20);
      const uint64_t before = ordered_batches::testing::ahead_tasks();
      Pipeline p = run_pipeline(budget, ahead, c.failing);
      const uint64_t sent_ahead = ordered_batches::testing::ahead_tasks() - before;
      // Worked out here: each task's two outputs, up to the first failing
      // task's first output.
      std::vector<int64_t> expected;
      for (int64_t t = 0; t < 20; ++t) {
        expected.push_back(t * 10);
        if (c.failing.contains(t)) break;
        expected.push_back(t * 10 + 1);
      }
      if (c.failing.empty()) {
        ASSERT_TRUE(p.run) << p.run.error();
        EXPECT_EQ(p.run->tasks, 20u);
        EXPECT_EQ(p.run->totals.rows, 40u);
      } else {
        ASSERT_FALSE(p.run);
        EXPECT_EQ(p.run.error(), "task " + std::to_string(*c.failing.begin()) + " failed");
      }
      EXPECT_EQ(p.seen, expected);
      // Before the first drain: one task a worker, or with room as many
      // as the workers' queues take.
      const bool goes_ahead = ahead && c.roomy;
      EXPECT_EQ(p.submitted_first, goes_ahead ? 3u * (ordered_batches::kQueuedAhead + 1) : 3u);
      EXPECT_EQ(sent_ahead > 0, goes_ahead);
      EXPECT_EQ(budget.used(), 0u);
      EXPECT_EQ(budget.active_workers(), 0u);
    }
  }
}

class QueuedAheadQueries : public testing::ReplayedCteFile {
 protected:
  void SetUp() override { write_file("quorlix-queued-ahead", 5); }

  Result<execute::Execution> run(const std::string& sql, uint64_t workers, uint64_t* sent = nullptr) {
    const uint64_t before = ordered_batches::testing::ahead_tasks();
    options_.workers = workers;
    auto got = test_support::run_relational(sql, options_, local_);
    if (sent) *sent = ordered_batches::testing::ahead_tasks() - before;
    return got;
  }
};

using testing::kFailsAt15000;
using testing::kFailsAt9000;
using testing::kGroupsCte;
using testing::kRowsCte;

TEST_F(QueuedAheadQueries, GivesTheOneThreadRowsInTheirOrder) {
  struct Case {
    std::string sql;
    bool ahead;  // a built CTE replayed on batch workers from 5 workers
  };
  const Case cases[] = {
      // Read three times: the groups between their average and their most
      // rows, and the rows in the replay's order (no ORDER BY), NULLs among
      // them.
      {kGroupsCte + "SELECT k, s, c FROM g WHERE s > (SELECT AVG(s) FROM g) AND c < (SELECT MAX(c) FROM g)", true},
      {kRowsCte + "SELECT id, v FROM r WHERE v > (SELECT AVG(v) FROM r) AND v < (SELECT MAX(v) FROM r) OR v IS NULL",
       true},
      // Read twice: the groups above their average, counted. The average
      // reads the build as it goes, and the probe of the built CTE by the
      // average's one row goes in chunks beside the calling thread.
      {kGroupsCte + "SELECT COUNT(*), SUM(s), MIN(c), MAX(s) FROM g WHERE s > (SELECT AVG(s) FROM g)", false},
      // The first reader with a filter of its own replays with its work on
      // the batch workers.
      {kGroupsCte + "SELECT COUNT(*), MAX(s) FROM g WHERE c > (SELECT AVG(c) FROM g WHERE s > 0)", true},
      // Read once: no replay.
      {kGroupsCte + "SELECT COUNT(*), SUM(s) FROM g WHERE s > 0", false},
  };
  for (const Case& c : cases) {
    auto reference = run(c.sql, 1);
    ASSERT_TRUE(reference) << c.sql << ": " << reference.error();
    const auto expected = column_texts(*reference);
    for (uint64_t workers : {2u, 4u, 5u, 8u}) {
      uint64_t sent = 0;
      auto got = run(c.sql, workers, &sent);
      ASSERT_TRUE(got) << c.sql << ": " << got.error();
      EXPECT_EQ(column_texts(*got), expected) << c.sql << " workers " << workers;
      EXPECT_EQ(sent > 0, c.ahead && workers >= 5) << c.sql << " workers " << workers;
    }
  }
}

TEST_F(QueuedAheadQueries, FailsAsTheOneThreadRoad) {
  // The filter over the CTE read three times fails at id 9000 (a
  // factorial's argument) and at id 15000 (a product past 38 digits), or at
  // 15000 alone.
  const std::string failing[] = {
      "WITH r AS (SELECT id, n FROM read_parquet('t')) SELECT COUNT(*) FROM r WHERE " + kFailsAt9000 + " + " +
          kFailsAt15000 + " > (SELECT AVG(n) FROM r) AND n < (SELECT MAX(n) FROM r)",
      "WITH r AS (SELECT id, n FROM read_parquet('t')) SELECT id FROM r WHERE " + kFailsAt15000 +
          " > (SELECT AVG(n) FROM r) AND n < (SELECT MAX(n) FROM r)",
  };
  for (const std::string& sql : failing) {
    auto reference = run(sql, 1);
    ASSERT_FALSE(reference) << sql;
    for (uint64_t workers : {2u, 5u, 8u}) {
      uint64_t sent = 0;
      auto got = run(sql, workers, &sent);
      ASSERT_FALSE(got) << sql << " workers " << workers;
      EXPECT_EQ(got.error(), reference.error()) << sql << " workers " << workers;
      EXPECT_EQ(sent > 0, workers >= 5) << sql << " workers " << workers;
    }
  }
}

TEST_F(QueuedAheadQueries, BudgetsRefuseOrGiveTheOneThreadRows) {
  for (const std::string& sql :
       {kGroupsCte + "SELECT COUNT(*), SUM(s) FROM g WHERE s > (SELECT AVG(s) FROM g)",
        kRowsCte + "SELECT id, v FROM r WHERE v > (SELECT AVG(v) FROM r)"}) {
    SCOPED_TRACE(sql);
    auto reference = run(sql, 1);
    ASSERT_TRUE(reference) << reference.error();
    test_support::expect_budgets_bound(
        options_,
        {uint64_t(64) << 10, uint64_t(256) << 10, uint64_t(1) << 20, uint64_t(3) << 20, uint64_t(6) << 20,
         uint64_t(64) << 20},
        {5u, 8u}, column_texts(*reference), [&](uint64_t workers) { return run(sql, workers); });
  }
}

}  // namespace
}  // namespace quorlix::rel
