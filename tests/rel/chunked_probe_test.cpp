// Probes of a built CTE's kept batches in chunks (rel/hash_join.cpp,
// probe_in_chunks): the join that probes a CTE read again by a scalar
// subquery's one row, its output shaped by the consumer's work, takes the
// batches by number on split_work helpers beside the calling thread and
// passes the outputs on in batch order. Over a file of 20,000 rows (NULLs
// among the values) cut into batches of 128 rows:
// - the one-thread rows in their order at 2 to 8 workers, with a grouping
//   without keys above (one output row a batch: one round after the first
//   batch) and with a filter alone (most rows out: rounds of two batches a
//   thread), the chunks taken from 2 workers;
// - a failure in the filter on one batch, or on two, reported as the
//   one-thread road reports it;
// - under budgets from too small to roomy, a refusal as out of memory or
//   the one-thread rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "execute.h"
#include "rel/operators.h"
#include "rel_fixture.h"
#include "replayed_cte_fixture.h"
#include "support/relational.h"

namespace quorlix::rel {
namespace {

using test_support::column_texts;

class ChunkedProbes : public testing::ReplayedCteFile {
 protected:
  void SetUp() override { write_file("quorlix-chunked-probes", 11); }

  Result<execute::Execution> run(const std::string& sql, uint64_t workers, uint64_t* runs = nullptr) {
    const uint64_t before = testing::chunked_replay_probe_runs();
    options_.workers = workers;
    auto got = test_support::run_relational(sql, options_, local_);
    if (runs) *runs = testing::chunked_replay_probe_runs() - before;
    return got;
  }
};

using testing::kFailsAt15000;
using testing::kFailsAt9000;
using testing::kGroupsCte;
using testing::kRowsCte;

TEST_F(ChunkedProbes, GiveTheOneThreadRowsInTheirOrder) {
  struct Case {
    std::string sql;
    bool chunked;  // the probe of the built CTE takes the chunks
  };
  const Case cases[] = {
      // The groups above their average, counted and summed: one row of
      // partial states a batch.
      {kGroupsCte + "SELECT COUNT(*), SUM(s), MIN(c), MAX(s) FROM g WHERE s > (SELECT AVG(s) FROM g)", true},
      // The rows below the average and the NULLs, in the replay's order
      // (no ORDER BY): most rows of every batch come out.
      {kRowsCte + "SELECT id, v FROM r WHERE v < (SELECT AVG(v) FROM r) + 40000 OR v IS NULL", true},
      // A text built from each row and the subquery's value, picked by a
      // LIKE over it.
      {kRowsCte + "SELECT COUNT(*), MAX(id) FROM r WHERE CAST(v - (SELECT MIN(v) FROM r) AS TEXT) LIKE '%7%'", true},
      // Read once: no probe of a built CTE.
      {kGroupsCte + "SELECT COUNT(*), SUM(s) FROM g WHERE s > 0", false},
  };
  for (const Case& c : cases) {
    uint64_t serial_runs = 0;
    auto reference = run(c.sql, 1, &serial_runs);
    ASSERT_TRUE(reference) << c.sql << ": " << reference.error();
    EXPECT_EQ(serial_runs, 0u) << c.sql;
    const auto expected = column_texts(*reference);
    for (uint64_t workers : {2u, 3u, 4u, 5u, 8u}) {
      uint64_t runs = 0;
      auto got = run(c.sql, workers, &runs);
      ASSERT_TRUE(got) << c.sql << ": " << got.error();
      EXPECT_EQ(column_texts(*got), expected) << c.sql << " workers " << workers;
      EXPECT_EQ(runs > 0, c.chunked) << c.sql << " workers " << workers;
    }
  }
}

TEST_F(ChunkedProbes, FailsAsTheOneThreadRoad) {
  // The filter above the probe fails at id 9000 (a factorial's argument)
  // and at id 15000 (a product past 38 digits), or at 15000 alone; with a
  // grouping without keys above and with the rows going out.
  const std::string failing[] = {
      "WITH r AS (SELECT id, n FROM read_parquet('t')) SELECT COUNT(*) FROM r WHERE " + kFailsAt9000 + " + " +
          kFailsAt15000 + " > (SELECT AVG(n) FROM r)",
      "WITH r AS (SELECT id, n FROM read_parquet('t')) SELECT id FROM r WHERE " + kFailsAt15000 +
          " > (SELECT AVG(n) FROM r)",
      "WITH r AS (SELECT id, n FROM read_parquet('t')) SELECT SUM(n) FROM r WHERE " + kFailsAt15000 +
          " > (SELECT AVG(n) FROM r)",
  };
  for (const std::string& sql : failing) {
    auto reference = run(sql, 1);
    ASSERT_FALSE(reference) << sql;
    for (uint64_t workers : {2u, 4u, 5u, 8u}) {
      auto got = run(sql, workers);
      ASSERT_FALSE(got) << sql << " workers " << workers;
      EXPECT_EQ(got.error(), reference.error()) << sql << " workers " << workers;
    }
  }
}

TEST_F(ChunkedProbes, BudgetsRefuseOrGiveTheOneThreadRows) {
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
        {2u, 4u, 5u, 8u}, column_texts(*reference), [&](uint64_t workers) { return run(sql, workers); });
  }
}

}  // namespace
}  // namespace quorlix::rel
