// The memory kept for reuse beside the budgets: one cap bounds every store
// together, and the last session to close empties them all.
#include "session/kept_stores.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "arrow/buffer.h"
#include "arrow/kept_memory.h"
#include "execute/aggregation/spare.h"
#include "parquet/block_cache.h"
#include "parquet/reader.h"
#include "platform/allocator.h"
#include "platform/pooled_thread.h"
#include "session.h"

namespace quorlix::session {
namespace {

TEST(KeptMemory, HoldsOnlyWhatFitsUnderTheCap) {
  ASSERT_EQ(open_sessions(), 0u);
  release_kept_memory();
  ASSERT_EQ(kept_memory::held_bytes(), 0u);
  EXPECT_EQ(kept_memory::cap_bytes(), kept_memory::kDefaultCapBytes);
  kept_memory::set_cap_bytes(100);
  struct Step {
    bool hold;
    uint64_t bytes;
    bool fits;
    uint64_t held_after;
  };
  const Step steps[] = {
      {true, 60, true, 60},   {true, 40, true, 100}, {true, 1, false, 100}, {true, 0, true, 100},
      {false, 40, true, 60},  {true, 41, false, 60}, {true, 40, true, 100}, {false, 100, true, 0},
      {true, 101, false, 0},  {true, 100, true, 100}, {false, 100, true, 0},
  };
  for (const Step& s : steps) {
    if (s.hold) {
      EXPECT_EQ(kept_memory::hold(s.bytes), s.fits) << s.bytes;
    } else {
      kept_memory::drop(s.bytes);
    }
    EXPECT_EQ(kept_memory::held_bytes(), s.held_after) << s.bytes;
  }
  kept_memory::set_cap_bytes(kept_memory::kDefaultCapBytes);
}

class KeptStores : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-kept-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::unique_ptr<Session> open(uint64_t workers, uint64_t memory_bytes = uint64_t{256} << 20) {
    execute::Options o;
    o.workers = workers;
    o.memory_bytes = memory_bytes;
    o.optimise = true;
    auto s = Session::create(root_, std::move(o), Limits{uint64_t{16} << 20});
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : nullptr;
  }
  std::string root_;
};

// Every store is offered more than the cap; what they keep together stays
// under it, and closing the last of two sessions leaves nothing kept.
TEST_F(KeptStores, EveryStoreStaysUnderOneCapAndTheLastCloseEmptiesThem) {
  ASSERT_EQ(open_sessions(), 0u);
  auto first = open(8);
  auto second = open(4);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(open_sessions(), 2u);
  const uint64_t cap = kept_memory::cap_bytes();
  auto under_cap = [&](const char* after) { EXPECT_LE(kept_memory::held_bytes(), cap) << after; };

  // Freed buffers of pooled sizes, 96 MiB of them.
  {
    std::vector<arrow::BufferRef> buffers;
    for (int i = 0; i < 48; ++i) buffers.push_back(arrow::Buffer::allocate(size_t{1} << 20));
    for (int i = 0; i < 6; ++i) buffers.push_back(arrow::Buffer::allocate(size_t{8} << 20));
  }
  under_cap("buffers");
  // Group lists, 64 MiB of them.
  for (int i = 0; i < 16; ++i) {
    std::vector<uint64_t> list(size_t{512} << 10, 1);
    execute::aggregation::spare::give(list);
  }
  under_cap("group lists");
  // Decode blocks on this thread.
  {
    std::vector<void*> blocks;
    for (int i = 0; i < 16; ++i) blocks.push_back(parquet::block_cache::allocate(size_t{256} << 10));
    for (void* b : blocks) parquet::block_cache::release(b, size_t{256} << 10);
  }
  under_cap("decode blocks");
  // Threads whose stacks were used deeply.
  {
    std::vector<platform::PooledThread> threads;
    for (int i = 0; i < 12; ++i) {
      threads.emplace_back([] {
        volatile char deep[size_t{4} << 20];
        for (size_t j = 0; j < sizeof(deep); j += 4096) deep[j] = 1;
      });
    }
    for (auto& t : threads) t.join();
  }
  under_cap("stacks");
  // Statements that scan, group, sort and join, with snapshots read back as
  // Parquet (decode caches, footers, group lists, freed blocks).
  ASSERT_TRUE(first->execute_sql_mode("CREATE TABLE t(k INTEGER, v INTEGER)", kPlainMode));
  ASSERT_TRUE(first->execute_sql_mode("INSERT INTO t VALUES (0, 2), (1, 4), (2, 6), (3, 8)", kPlainMode));
  for (int rows = 4; rows < 65536; rows *= 2) {
    const std::string sql = "INSERT INTO t SELECT k + " + std::to_string(rows) + ", v + k FROM t";
    ASSERT_TRUE(first->execute_sql_mode(sql, kPlainMode)) << sql;
  }
  for (const char* sql : {"SELECT k, COUNT(*), SUM(v) FROM t GROUP BY k", "SELECT k, v FROM t ORDER BY v DESC, k",
                          "SELECT a.k FROM t a JOIN t b ON a.k = b.k"}) {
    auto r = first->execute_sql_mode(sql, kPlainMode);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
    under_cap(sql);
  }
  std::string snapshot;
  for (const auto& entry : std::filesystem::directory_iterator(first->directory())) {
    if (entry.path().extension() == ".parquet") snapshot = entry.path().string();
  }
  ASSERT_FALSE(snapshot.empty());
  second->set_allow_local_files(true);
  for (const std::string& sql : {"SELECT k, SUM(v) FROM read_parquet('" + snapshot + "') GROUP BY k",
                                "SELECT MAX(v) FROM read_parquet('" + snapshot + "') WHERE k > 100"}) {
    auto r = second->execute_sql_mode(sql, kPlainMode);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
    under_cap("read_parquet");
  }
  EXPECT_GT(parquet::shared_footer_statistics().entries, 0u);

  first.reset();
  EXPECT_EQ(open_sessions(), 1u);
  under_cap("first closed");
  second.reset();
  EXPECT_EQ(open_sessions(), 0u);
  EXPECT_EQ(kept_memory::held_bytes(), 0u);
  EXPECT_EQ(arrow::pooled_bytes(), 0u);
  EXPECT_EQ(execute::aggregation::spare::kept_bytes(), 0u);
  EXPECT_EQ(parquet::block_cache::cached_blocks(), 0u);
  EXPECT_EQ(platform::pooled_stacks(), 0u);
  EXPECT_EQ(parquet::shared_footer_statistics().entries, 0u);
}

// The cap follows the smallest budget of the sessions open: an eighth of
// it, at most the default, and the default again once none is open. A
// session whose cap is below what the pool holds empties the pool.
TEST_F(KeptStores, TheCapFollowsTheSmallestOpenBudget) {
  ASSERT_EQ(open_sessions(), 0u);
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const uint64_t fallback = kept_memory::kDefaultCapBytes;
  std::map<std::string, std::unique_ptr<Session>> sessions;
  struct Step {
    const char* name;
    uint64_t budget_mib;  // 0: close the session of that name
    uint64_t cap;
  };
  const Step steps[] = {
      {"large", 8192, fallback},  {"medium", 160, 20 * kMiB}, {"small", 64, 8 * kMiB},  {"small2", 64, 8 * kMiB},
      {"small", 0, 8 * kMiB},     {"small2", 0, 20 * kMiB},  {"medium", 0, fallback}, {"mid", 96, 12 * kMiB},
      {"mid", 0, fallback},      {"large", 0, fallback},
  };
  bool pooling = false;  // not in sanitizer builds
  int emptied = 0;
  for (const Step& s : steps) {
    if (s.budget_mib > 0) {
      // Something for the pool to hold when the next session opens.
      {
        std::vector<arrow::BufferRef> buffers(24);
        for (auto& b : buffers) b = arrow::Buffer::allocate(kMiB);
      }
      pooling = pooling || arrow::pooled_bytes() > 0;
      const uint64_t held_before = kept_memory::held_bytes();
      sessions[s.name] = open(2, s.budget_mib * kMiB);
      ASSERT_TRUE(sessions[s.name]) << s.name;
      if (held_before > s.cap) {
        EXPECT_EQ(arrow::pooled_bytes(), 0u) << s.name;
        ++emptied;
      }
    } else {
      sessions.erase(s.name);
    }
    EXPECT_EQ(kept_memory::cap_bytes(), s.cap) << s.name << " " << s.budget_mib;
    EXPECT_LE(kept_memory::held_bytes(), kept_memory::cap_bytes()) << s.name;
  }
  if (pooling) {
    EXPECT_EQ(emptied, 3);  // medium, small and mid each open over a fuller pool
  }
  EXPECT_EQ(open_sessions(), 0u);
  EXPECT_EQ(kept_memory::held_bytes(), 0u);
}

// Free heap pages a statement leaves resident go back to the system after
// it once they pass the bound of the smallest open budget, and only then.
// The holes are made by hand: small blocks, touched, freed below one still
// in use, so that the heap's top cannot be trimmed past them.
TEST_F(KeptStores, IdleHeapPagesGoBackOnlyAboveTheBound) {
  ASSERT_EQ(open_sessions(), 0u);
  platform::keep_freed_memory();
  if (platform::resident_anonymous_bytes() == 0 || platform::allocated_bytes() == 0) {
    GTEST_SKIP() << "no reading of resident or allocated bytes here (not Linux with glibc, or a sanitizer's allocator)";
  }
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  EXPECT_EQ(idle_heap_bound_for_budget(64 * kMiB), 32 * kMiB);
  EXPECT_EQ(idle_heap_bound_for_budget(256 * kMiB), 128 * kMiB);
  struct Case {
    uint64_t holes_mib;
    bool road_on;
    bool returned;
  };
  const Case cases[] = {{96, true, true}, {96, false, false}, {8, true, false}};
  for (const Case& c : cases) {
    auto session = open(2, 64 * kMiB);
    ASSERT_TRUE(session);
    testing::set_idle_heap_return(c.road_on);
    constexpr size_t kBlock = size_t{64} << 10;
    std::vector<void*> blocks(c.holes_mib * kMiB / kBlock);
    for (void*& b : blocks) {
      b = std::malloc(kBlock);
      std::memset(b, 1, kBlock);
    }
    void* pin = std::malloc(kBlock);
    std::memset(pin, 1, kBlock);
    for (void* b : blocks) std::free(b);
    const uint64_t before = platform::resident_anonymous_bytes();
    EXPECT_EQ(return_idle_heap(), c.returned) << c.holes_mib << " " << c.road_on;
    const uint64_t after = platform::resident_anonymous_bytes();
    if (c.returned) {
      EXPECT_LT(after + c.holes_mib * kMiB / 2, before) << c.holes_mib;
    } else {
      EXPECT_GT(after + 4 * kMiB, before) << c.holes_mib << " " << c.road_on;
    }
    std::free(pin);
    testing::set_idle_heap_return(true);
    session.reset();
  }
}

// While a statement runs, free heap pages go back to the system once the
// process has grown past the budget and the allowance less the margin
// since the first session opened, and only then: not between statements,
// not with the guard switched off, not below the bound. Holes made by hand
// as above, with a 4 MiB budget (bound: 44 MiB over the opening); each step
// makes its holes anew or finds the last step's still there.
TEST_F(KeptStores, ResidentGuardReturnsFreePagesOnlyPastItsBoundWhileAStatementRuns) {
  ASSERT_EQ(open_sessions(), 0u);
  platform::keep_freed_memory();
  if (platform::resident_anonymous_bytes() == 0 || platform::allocated_bytes() == 0) {
    GTEST_SKIP() << "no reading of resident or allocated bytes here (not Linux with glibc, or a sanitizer's allocator)";
  }
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  EXPECT_EQ(resident_guard_bound_for_budget(4 * kMiB), 44 * kMiB);
  EXPECT_EQ(resident_guard_bound_for_budget(64 * kMiB), 104 * kMiB);
  EXPECT_EQ(resident_guard_bound_for_budget(1024 * kMiB), 1064 * kMiB);
  execute::Options o;
  o.workers = 2;
  o.memory_bytes = 4 * kMiB;
  auto session = Session::create(root_, std::move(o), Limits{kMiB});
  ASSERT_TRUE(session) << session.error().message;
  testing::set_idle_heap_return(false);
  struct Step {
    uint64_t new_holes_mib;  // 0: the last step's holes
    bool running;
    bool guard_on;
    bool returned;
  };
  const Step steps[] = {{64, false, true, false}, {0, true, false, false}, {0, true, true, true},
                        {24, true, true, false}};
  constexpr size_t kBlock = size_t{64} << 10;
  void* pin = nullptr;
  uint64_t holes_mib = 0;
  for (const Step& s : steps) {
    if (s.new_holes_mib > 0) {
      std::free(pin);
      holes_mib = s.new_holes_mib;
      std::vector<void*> blocks(holes_mib * kMiB / kBlock);
      for (void*& b : blocks) {
        b = std::malloc(kBlock);
        std::memset(b, 1, kBlock);
      }
      pin = std::malloc(kBlock);
      std::memset(pin, 1, kBlock);
      for (void* b : blocks) std::free(b);
    }
    testing::set_resident_guard(s.guard_on);
    const uint64_t before = platform::resident_anonymous_bytes();
    const uint64_t returns = resident_guard_returns();
    {
      std::optional<RunningStatement> statement;
      if (s.running) statement.emplace();
      // Returned within a second when it is to be; 50 ms of the guard's
      // readings otherwise.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.returned ? 1000 : 50);
      while (std::chrono::steady_clock::now() < deadline &&
             (resident_guard_returns() == returns ||
              platform::resident_anonymous_bytes() + holes_mib * kMiB / 2 >= before)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    const uint64_t after = platform::resident_anonymous_bytes();
    const std::string step = std::to_string(s.new_holes_mib) + " " + std::to_string(s.running) + " " +
                             std::to_string(s.guard_on);
    if (s.returned) {
      EXPECT_LT(after + holes_mib * kMiB / 2, before) << step;
      EXPECT_GT(resident_guard_returns(), returns) << step;
    } else {
      EXPECT_GT(after + 4 * kMiB, before) << step;
      EXPECT_EQ(resident_guard_returns(), returns) << step;
    }
  }
  std::free(pin);
  testing::set_resident_guard(true);
  testing::set_idle_heap_return(true);
  session->reset();
}

}  // namespace
}  // namespace quorlix::session
