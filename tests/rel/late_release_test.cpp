// Late releases (memory::Budget::release_later): a partitioned grouping of
// many groups is freed on a thread of its own once destroyed, its charges
// held until its memory is freed:
// - on the budget itself: a pending release's bytes count as used, a
//   reservation refused beside them waits for it and is decided again, a
//   refusal that stands gives the message of a budget without the release,
//   used() and settle() wait, and the bytes go back with the release;
// - over a file of 150,000 rows in some 78,000 groups, the one-thread rows
//   at 1 to 8 workers (the average of a CTE of sums and the groups above it
//   worked out here as well), late releases taken only for partitioned
//   groupings of many groups, failures as the one-thread road's, and under
//   budgets from too small to roomy either the rows of a roomy budget or a
//   refusal as out of memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "execute.h"
#include "execute/aggregation.h"
#include "execute/stream.h"
#include "memory.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix::rel {
namespace {

namespace fs = std::filesystem;
using test_support::column_texts;

// Hands `held` to a late release of `budget` that frees it once `gate` is
// set.
void release_when(const memory::Budget& budget, memory::Reservation held, std::shared_future<void> gate) {
  auto kept = std::make_shared<memory::Reservation>(std::move(held));
  budget.release_later([kept, gate]() {
    gate.wait();
    *kept = memory::Reservation();
  });
}

TEST(LateReleaseBudget, PendingBytesCountAndRefusalsWaitForThem) {
  memory::Budget budget(100);
  auto held = budget.reserve(70);
  ASSERT_TRUE(held);
  std::promise<void> open;
  release_when(budget, std::move(*held), open.get_future().share());
  EXPECT_EQ(budget.pending_releases(), 1u);
  // Not waited for: the free room and the peak count the pending bytes.
  EXPECT_EQ(budget.free_bytes(), 30u);
  EXPECT_EQ(budget.peak(), 70u);
  // What fits beside them is granted at once.
  auto beside = budget.reserve(20);
  ASSERT_TRUE(beside);
  // 50 more fit only without the pending 70: the reservation waits for the
  // release, then is granted.
  Result<memory::Reservation> waited = Err("not run");
  std::thread asking([&] { waited = budget.reserve(50); });
  open.set_value();
  asking.join();
  ASSERT_TRUE(waited) << waited.error();
  // used() waits for the release to say it is done: the reservation may
  // have been granted between the release giving back its bytes and its
  // counting itself out, when it no longer had to wait.
  EXPECT_EQ(budget.used(), 70u);
  EXPECT_EQ(budget.pending_releases(), 0u);
  EXPECT_EQ(budget.peak(), 90u);
}

TEST(LateReleaseBudget, StandingRefusalReadsAsWithoutTheRelease) {
  // Refused with and without the pending bytes: after the wait, the
  // message is that of a budget that never held them.
  memory::Budget plain(100);
  auto plain_beside = plain.reserve(20);
  ASSERT_TRUE(plain_beside);
  auto expected = plain.reserve(90);
  ASSERT_FALSE(expected);

  memory::Budget budget(100);
  auto beside = budget.reserve(20);
  auto held = budget.reserve(60);
  ASSERT_TRUE(beside && held);
  std::promise<void> open;
  release_when(budget, std::move(*held), open.get_future().share());
  Result<memory::Reservation> refused = Err("not run");
  std::thread asking([&] { refused = budget.reserve(90); });
  open.set_value();
  asking.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), expected.error());
  EXPECT_TRUE(memory::is_memory_exhaustion(refused.error()));
  EXPECT_EQ(budget.used(), 20u);
}

TEST(LateReleaseBudget, UsedAndSettleWaitForEveryRelease) {
  memory::Budget budget(1000);
  std::promise<void> first, second;
  for (auto* gate : {&first, &second}) {
    auto held = budget.reserve(300);
    ASSERT_TRUE(held);
    release_when(budget, std::move(*held), gate->get_future().share());
  }
  EXPECT_EQ(budget.pending_releases(), 2u);
  uint64_t seen = 1;
  std::thread reading([&] { seen = budget.used(); });
  first.set_value();
  second.set_value();
  reading.join();
  EXPECT_EQ(seen, 0u);
  budget.settle();
  EXPECT_EQ(budget.pending_releases(), 0u);
  // Nothing pending: settle returns at once.
  budget.settle();
  EXPECT_EQ(budget.used(), 0u);
}

constexpr int64_t kRows = 150000;
constexpr int64_t kKeys = 100000;

class LateReleaseQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorlix-late-release-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("k", arrow::int64()),
                                 arrow::field("n", arrow::int64())});
    arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), k(arrow::int64()), n(arrow::int64());
    for (int64_t i = 0; i < kRows; ++i) {
      const uint64_t h = test_support::mix(uint64_t(i) * 7919 + 11);
      const int64_t key = int64_t((h >> 3) % uint64_t(kKeys));
      id.append(i);
      k.append(key);
      if (h % 13 != 0) {
        const int64_t v = int64_t((h >> 29) % 200000) - 60000;
        n.append(v);
        sums_[key] += v;
      } else {
        n.append_null();
        sums_.try_emplace(key, 0);
        nulls_[key] += 1;
      }
      counts_[key] += 1;
    }
    auto batch = *arrow::RecordBatch::make(schema, {id.finish(), k.finish(), n.finish()});
    ASSERT_TRUE(test_support::write_parquet(dir_ / "f.parquet", *batch, 20000));
    options_.memory_bytes = uint64_t(1) << 30;
    local_ = test_support::one_parquet_file((dir_ / "f.parquet").string());
    // Partitions for a file this small too (they wait for half a million
    // rows otherwise).
    execute::testing::set_estimated_partitions(false);
  }
  void TearDown() override {
    execute::testing::set_estimated_partitions(true);
    fs::remove_all(dir_);
  }

  Result<execute::Execution> run(const std::string& sql, uint64_t workers, uint64_t* taken = nullptr) {
    options_.workers = workers;
    const uint64_t before = execute::aggregation::testing::late_releases();
    auto got = test_support::run_relational(sql, options_, local_);
    if (taken) *taken = execute::aggregation::testing::late_releases() - before;
    return got;
  }

  fs::path dir_;
  execute::Options options_;
  execute::LocalFiles local_;
  std::map<int64_t, int64_t> sums_, counts_, nulls_;
};

const std::string kSums = "WITH g AS (SELECT k, SUM(n) AS s FROM read_parquet('t') GROUP BY k) ";
const std::string kAboveAverage = kSums + "SELECT COUNT(*), SUM(s) FROM g WHERE s > (SELECT AVG(s) FROM g)";

TEST_F(LateReleaseQueries, EveryWorkerCountGivesTheOneThreadRows) {
  // The groups above their average, worked out here: SUM over a group of
  // NULLs only is NULL, which neither the average nor the count reads.
  {
    int64_t total = 0, with_sum = 0;
    for (const auto& [key, s] : sums_) {
      if (nulls_[key] == counts_[key]) continue;
      total += s;
      ++with_sum;
    }
    int64_t above = 0, above_sum = 0;
    for (const auto& [key, s] : sums_) {
      if (nulls_[key] == counts_[key]) continue;
      // s > total / with_sum, without rounding.
      if (__int128(s) * with_sum > __int128(total)) {
        ++above;
        above_sum += s;
      }
    }
    auto got = run(kAboveAverage, 8);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->batch->num_rows, 1);
    EXPECT_EQ(test_support::int_cell(*got->batch->column(0), 0), above);
    EXPECT_EQ(test_support::int_cell(*got->batch->column(1), 0), above_sum);
  }
  struct Case {
    std::string sql;
    bool late;  // a partitioned grouping of many groups at 8 workers
  };
  const Case cases[] = {
      {kAboveAverage, true},
      // Every group in the one-thread road's order.
      {"SELECT k, SUM(n), COUNT(*), MIN(n) FROM read_parquet('t') GROUP BY k", true},
      // The largest sums, through a sort above the grouping.
      {kSums + "SELECT k, s FROM g ORDER BY s DESC, k LIMIT 7", true},
      // Few groups: freed in the destructor.
      {"SELECT k % 50 AS b, SUM(n), COUNT(*) FROM read_parquet('t') GROUP BY k % 50", false},
  };
  for (const Case& c : cases) {
    uint64_t taken = 0;
    auto reference = run(c.sql, 1, &taken);
    ASSERT_TRUE(reference) << c.sql << ": " << reference.error();
    EXPECT_EQ(taken, 0u) << c.sql;
    const auto expected = column_texts(*reference);
    for (uint64_t workers : {2u, 4u, 8u}) {
      auto got = run(c.sql, workers, &taken);
      ASSERT_TRUE(got) << c.sql << ": " << got.error();
      EXPECT_EQ(column_texts(*got), expected) << c.sql << " workers " << workers;
      if (!c.late) {
        EXPECT_EQ(taken, 0u) << c.sql << " workers " << workers;
      } else if (workers == 8) {
        EXPECT_GT(taken, 0u) << c.sql;
      }
    }
  }
}

TEST_F(LateReleaseQueries, FailsAsTheOneThreadRoad) {
  // Past the grouping: the filter above the CTE's second read fails at one
  // key (a product past 38 digits). Within it: a sum past 38 digits.
  const std::string failing[] = {
      kSums + "SELECT COUNT(*) FROM g WHERE s * 1000000000000000000000000000000000 * "
              "CASE WHEN k = 7777 THEN 100000 ELSE 1 END > (SELECT AVG(s) FROM g)",
      "SELECT k, SUM(n * 10000000000000000000000000000000000) FROM read_parquet('t') GROUP BY k",
  };
  for (const std::string& sql : failing) {
    auto reference = run(sql, 1);
    ASSERT_FALSE(reference) << sql;
    for (uint64_t workers : {2u, 4u, 8u}) {
      uint64_t taken = 0;
      auto got = run(sql, workers, &taken);
      ASSERT_FALSE(got) << sql << " workers " << workers;
      EXPECT_EQ(got.error(), reference.error()) << sql << " workers " << workers;
      // The first fails after the grouping was released.
      if (workers == 8 && &sql == &failing[0]) {
        EXPECT_GT(taken, 0u);
      }
    }
  }
}

// Under each budget a run gives the rows of a roomy budget or refuses as
// out of memory, and a second run right after it (the first one's groups
// possibly still being released) does the same.
TEST_F(LateReleaseQueries, PassesOrRefusesAsOutOfMemoryUnderABudget) {
  for (const std::string& sql : {kAboveAverage, kSums + "SELECT k, s FROM g ORDER BY s DESC, k LIMIT 7"}) {
    SCOPED_TRACE(sql);
    auto roomy = run(sql, 1);
    ASSERT_TRUE(roomy) << roomy.error();
    const auto expected = column_texts(*roomy);
    bool passed = false, refused = false;
    for (uint64_t budget : {uint64_t(1) << 20, uint64_t(8) << 20, uint64_t(16) << 20, uint64_t(20) << 20,
                            uint64_t(32) << 20, uint64_t(48) << 20, uint64_t(96) << 20}) {
      options_.memory_bytes = budget;
      for (uint64_t workers : {4u, 8u}) {
        SCOPED_TRACE("budget " + std::to_string(budget) + " workers " + std::to_string(workers));
        auto first = run(sql, workers);
        auto second = run(sql, workers);
        ASSERT_NO_FATAL_FAILURE(test_support::expect_budget_alike(first, second, workers, passed, refused));
        if (first) {
          EXPECT_EQ(column_texts(*first), expected);
          EXPECT_EQ(column_texts(*second), expected);
        }
      }
    }
    options_.memory_bytes = uint64_t(1) << 30;
    EXPECT_TRUE(passed);
    EXPECT_TRUE(refused);
  }
}

}  // namespace
}  // namespace quorlix::rel
