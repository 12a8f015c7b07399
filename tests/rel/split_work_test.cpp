// Split work: helper grants, task results in task order, faults raised on
// the caller, thread names; and the split key widening of a join's build
// against the serial normalisation.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include "platform/thread_name.h"
#include "rel/probe.h"
#include "rel/split_work.h"
#include "support/bound.h"

namespace quorlix::rel::split_work {
namespace {

TEST(SplitWork, GrantsRunAndGiveBackHelpers) {
  memory::Budget budget(1 << 20);
  struct Case {
    uint64_t workers, tasks, helpers;
  };
  for (const Case& c : std::vector<Case>{{1, 8, 0}, {2, 8, 1}, {8, 8, 7}, {8, 3, 2}, {8, 1, 0}, {100, 200, 63}}) {
    {
      const Helpers h = Helpers::ask(budget, c.workers, c.tasks);
      EXPECT_EQ(h.count(), c.helpers) << c.workers << " " << c.tasks;
      EXPECT_EQ(budget.active_workers(), c.helpers);
      std::vector<std::atomic<int>> ran(c.tasks);
      std::mutex names_mutex;
      std::set<std::string> names;
      ASSERT_TRUE(h.run(size_t(c.tasks), [&](size_t t) -> Status {
        ran[t]++;
        std::lock_guard lock(names_mutex);
        names.insert(platform::current_thread_name());
        return Ok();
      }));
      for (auto& r : ran) EXPECT_EQ(r.load(), 1);
      for (const auto& n : names) EXPECT_TRUE(n.empty() || n.rfind("quorlix-split-", 0) == 0) << n;
    }
    EXPECT_EQ(budget.active_workers(), 0u);
  }
  // A cap already reached grants nothing; the run is then serial, in order.
  auto taken = budget.workers(7, 7);
  const Helpers none = Helpers::ask(budget, 8, 8);
  EXPECT_EQ(none.count(), 0u);
  std::vector<size_t> order;
  ASSERT_TRUE(none.run(4, [&](size_t t) -> Status {
    order.push_back(t);
    return Ok();
  }));
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3}));
}

TEST(SplitWork, FirstFailureInTaskOrderAndFaultsReachTheCaller) {
  memory::Budget budget(1 << 20);
  const Helpers h = Helpers::ask(budget, 4, 64);
  ASSERT_EQ(h.count(), 3u);
  for (int round = 0; round < 20; ++round) {
    auto failed = h.run(64, [&](size_t t) -> Status {
      if (t == 9 || t == 40) return Err("task " + std::to_string(t));
      return Ok();
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "task 9");
  }
  std::atomic<int> ran{0};
  EXPECT_THROW((void)h.run(16, [&](size_t t) -> Status {
    ran++;
    if (t == 3) throw std::logic_error("internal: fault");
    return Ok();
  }), std::logic_error);
  EXPECT_EQ(ran.load(), 16);
}

}  // namespace
}  // namespace quorlix::rel::split_work

namespace quorlix::rel::probe {
namespace {

// A long Int64 or Int32 build key widened on helpers gives the serial keys:
// the same rows, validity, encoding and reservation.
TEST(SplitWork, WidenedBuildKeysAreTheSerialOnes) {
  std::mt19937_64 rng(3);
  for (auto type : {arrow::int64(), arrow::int32()}) {
    for (bool nulls : {false, true}) {
      const int64_t rows = 300001;
      arrow::PrimitiveBuilder<int64_t> wide(arrow::int64());
      arrow::PrimitiveBuilder<int32_t> narrow(arrow::int32());
      for (int64_t r = 0; r < rows; ++r) {
        const auto v = int64_t(rng());
        const bool null = nulls && v % 11 == 0;
        if (type->id == arrow::TypeId::Int64) {
          null ? wide.append_null() : wide.append(v);
        } else {
          null ? narrow.append_null() : narrow.append(int32_t(v));
        }
      }
      auto column = type->id == arrow::TypeId::Int64 ? wide.finish() : narrow.finish();
      auto schema = arrow::schema({arrow::field("k", type, true)});
      auto batch = *arrow::RecordBatch::make(schema, {column});
      KeyPairs pairs;
      pairs.emplace_back(bound::col(0, types::Type::integer()), bound::col(0, types::Type::integer()));
      memory::Budget one(uint64_t(1) << 32), other(uint64_t(1) << 32);
      const split_work::Helpers helpers = split_work::Helpers::ask(other, 4, 8);
      ASSERT_EQ(helpers.count(), 3u);
      auto serial = encode_keys(*batch, pairs, true, one, true);
      auto split = encode_keys(*batch, pairs, true, other, true, &helpers);
      ASSERT_TRUE(serial && split);
      ASSERT_EQ(split->encoding(), serial->encoding());
      EXPECT_EQ(split->reserved_bytes(), serial->reserved_bytes());
      EXPECT_EQ(other.used(), one.used());
      EXPECT_EQ(other.peak(), one.peak());
      EXPECT_EQ(arrow::memory_size(*split->numeric_column()), arrow::memory_size(*serial->numeric_column()));
      for (int64_t r = 0; r < rows; ++r) {
        ASSERT_EQ(split->valid(uint64_t(r)), serial->valid(uint64_t(r)));
        if (serial->valid(uint64_t(r))) ASSERT_EQ(split->row(uint64_t(r)), serial->row(uint64_t(r)));
      }
    }
  }
}

}  // namespace
}  // namespace quorlix::rel::probe
