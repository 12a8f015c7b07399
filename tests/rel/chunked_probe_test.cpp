// Probes of a built CTE's kept batches in chunks (rel/hash_join.cpp,
// probe_in_chunks): the join that probes a CTE read again by a scalar
// subquery's one row, its output shaped by the consumer's work, takes the
// batches by number on split_work helpers beside the calling thread and
// passes the outputs on in batch order. Held against the ordered batch
// pipeline (from 5 workers) and the probe on the calling thread (2 to 4)
// through rel::testing::set_chunked_replay_probes(false), over a file of
// 20,000 rows (NULLs among the values) cut into batches of 128 rows:
// - the one-thread rows in their order at 1 to 8 workers on both roads,
//   with a grouping without keys above (one output row a batch: one round
//   after the first batch) and with a filter alone (most rows out: rounds
//   of two batches a thread), the chunks taken only on the new road;
// - a failure in the filter on one batch, or on two, reported as the
//   one-thread road reports it;
// - both roads pass or refuse alike under budgets from too small to roomy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "execute.h"
#include "rel/operators.h"
#include "rel_fixture.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix::rel {
namespace {

namespace fs = std::filesystem;
using test_support::column_texts;

constexpr int64_t kRows = 20000;

class ChunkedProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorlix-chunked-probes-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("k", arrow::int64()),
                                 arrow::field("n", arrow::int64())});
    arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), k(arrow::int64()), n(arrow::int64());
    for (int64_t i = 0; i < kRows; ++i) {
      const uint64_t h = test_support::mix(uint64_t(i) * 7919 + 11);
      id.append(i);
      k.append(int64_t((h >> 4) % 1500));
      if (h % 11 != 0) n.append(int64_t((h >> 24) % 100000) - 30000); else n.append_null();
    }
    auto batch = *arrow::RecordBatch::make(schema, {id.finish(), k.finish(), n.finish()});
    ASSERT_TRUE(test_support::write_parquet(dir_ / "f.parquet", *batch, 4000));
    options_.memory_bytes = uint64_t(1) << 30;
    // 128 rows a batch: the 1,500 groups make 12 batches, the rows some 150.
    options_.batch_rows = 128;
    local_ = test_support::one_parquet_file((dir_ / "f.parquet").string());
  }
  void TearDown() override {
    testing::set_chunked_replay_probes(true);
    fs::remove_all(dir_);
  }

  Result<execute::Execution> run(const std::string& sql, uint64_t workers, bool chunked, uint64_t* runs = nullptr) {
    options_.workers = workers;
    testing::set_chunked_replay_probes(chunked);
    const uint64_t before = testing::chunked_replay_probe_runs();
    auto got = test_support::run_relational(sql, options_, local_);
    if (runs) *runs = testing::chunked_replay_probe_runs() - before;
    testing::set_chunked_replay_probes(true);
    return got;
  }

  fs::path dir_;
  execute::Options options_;
  execute::LocalFiles local_;
};

const std::string kGroups = "WITH g AS (SELECT k, SUM(n) AS s, COUNT(*) AS c FROM read_parquet('t') GROUP BY k) ";
const std::string kRowsOf = "WITH r AS (SELECT id, k, n * 3 AS v FROM read_parquet('t') WHERE id % 5 <> 2) ";

TEST_F(ChunkedProbes, BothRoadsGiveTheOneThreadRowsInTheirOrder) {
  struct Case {
    std::string sql;
    bool chunked;  // the probe of the built CTE takes the chunks
  };
  const Case cases[] = {
      // The groups above their average, counted and summed: one row of
      // partial states a batch.
      {kGroups + "SELECT COUNT(*), SUM(s), MIN(c), MAX(s) FROM g WHERE s > (SELECT AVG(s) FROM g)", true},
      // The rows below the average and the NULLs, in the replay's order
      // (no ORDER BY): most rows of every batch come out.
      {kRowsOf + "SELECT id, v FROM r WHERE v < (SELECT AVG(v) FROM r) + 40000 OR v IS NULL", true},
      // A text built from each row and the subquery's value, picked by a
      // LIKE over it.
      {kRowsOf + "SELECT COUNT(*), MAX(id) FROM r WHERE CAST(v - (SELECT MIN(v) FROM r) AS TEXT) LIKE '%7%'", true},
      // Read once: no probe of a built CTE.
      {kGroups + "SELECT COUNT(*), SUM(s) FROM g WHERE s > 0", false},
  };
  for (const Case& c : cases) {
    auto reference = run(c.sql, 1, false);
    ASSERT_TRUE(reference) << c.sql << ": " << reference.error();
    const auto expected = column_texts(*reference);
    for (uint64_t workers : {1u, 2u, 3u, 4u, 5u, 8u}) {
      for (bool chunked : {false, true}) {
        uint64_t runs = 0;
        auto got = run(c.sql, workers, chunked, &runs);
        ASSERT_TRUE(got) << c.sql << ": " << got.error();
        EXPECT_EQ(column_texts(*got), expected) << c.sql << " workers " << workers << " chunked " << chunked;
        EXPECT_EQ(runs > 0, c.chunked && chunked && workers >= 2)
            << c.sql << " workers " << workers << " chunked " << chunked;
      }
    }
  }
}

TEST_F(ChunkedProbes, FailsAsTheOneThreadRoad) {
  // The filter above the probe fails at id 9000 (a factorial's argument)
  // and at id 15000 (a product past 38 digits), or at 15000 alone; with a
  // grouping without keys above and with the rows going out.
  const std::string early = "FACTORIAL(CASE WHEN id = 9000 THEN 40 ELSE 1 END)";
  const std::string late = "id * 1000000000000000000000000000000000 * CASE WHEN id = 15000 THEN 100000 ELSE 1 END";
  const std::string failing[] = {
      "WITH r AS (SELECT id, n FROM read_parquet('t')) SELECT COUNT(*) FROM r WHERE " + early + " + " + late +
          " > (SELECT AVG(n) FROM r)",
      "WITH r AS (SELECT id, n FROM read_parquet('t')) SELECT id FROM r WHERE " + late + " > (SELECT AVG(n) FROM r)",
      "WITH r AS (SELECT id, n FROM read_parquet('t')) SELECT SUM(n) FROM r WHERE " + late + " > (SELECT AVG(n) FROM r)",
  };
  for (const std::string& sql : failing) {
    auto reference = run(sql, 1, false);
    ASSERT_FALSE(reference) << sql;
    for (uint64_t workers : {2u, 4u, 5u, 8u}) {
      for (bool chunked : {false, true}) {
        auto got = run(sql, workers, chunked);
        ASSERT_FALSE(got) << sql << " workers " << workers << " chunked " << chunked;
        EXPECT_EQ(got.error(), reference.error()) << sql << " workers " << workers << " chunked " << chunked;
      }
    }
  }
}

TEST_F(ChunkedProbes, BothRoadsPassOrRefuseAlikeUnderABudget) {
  for (const std::string& sql :
       {kGroups + "SELECT COUNT(*), SUM(s) FROM g WHERE s > (SELECT AVG(s) FROM g)",
        kRowsOf + "SELECT id, v FROM r WHERE v > (SELECT AVG(v) FROM r)"}) {
    SCOPED_TRACE(sql);
    test_support::expect_budgets_alike(
        options_,
        {uint64_t(64) << 10, uint64_t(256) << 10, uint64_t(1) << 20, uint64_t(3) << 20, uint64_t(6) << 20,
         uint64_t(64) << 20},
        {2u, 4u, 5u, 8u}, [&](uint64_t workers, bool road) { return run(sql, workers, road); });
  }
}

}  // namespace
}  // namespace quorlix::rel
