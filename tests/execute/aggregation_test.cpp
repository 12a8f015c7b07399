// Group indexes and aggregate states: the edge cases that decide routes and
// messages.
#include <gtest/gtest.h>

#include <random>

#include "aggregate_sum.h"
#include "execute/aggregation.h"
#include "group_index.h"
#include "group_lookup.h"

namespace quorlix {
namespace {

using types::int128;

TEST(NumericGroupsTest, DenseWindowBuildsOnlyWhenDense) {
  memory::Budget budget(1 << 20);
  group_index::NumericGroups one;
  one.insert(7, 0);
  EXPECT_FALSE(one.prepare(budget));  // 96 < 4 + 256

  group_index::NumericGroups three;
  for (int k = 0; k < 3; ++k) three.insert(k, uint64_t(k));
  ASSERT_TRUE(three.prepare(budget));
  ASSERT_TRUE(three.window());
  EXPECT_EQ(three.window()->base, 0);
  EXPECT_EQ(three.window()->slots.size(), 4u);
  EXPECT_EQ(three.window()->slots[3], group_index::kEmptySlot);
  EXPECT_EQ(three.map_size(), 0u);
  EXPECT_EQ(budget.used(), 4 * 4 + 256u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(three.get(k), uint64_t(k));
  EXPECT_FALSE(three.get(3));

  group_index::NumericGroups wide;
  wide.insert(INT64_MIN, 0);
  wide.insert(int128(1) << 100, 1);
  EXPECT_FALSE(wide.prepare(budget));
  EXPECT_EQ(wide.get(int128(1) << 100), 1u);
}

TEST(NumericGroupsTest, GrowingWindowKeepsEveryKey) {
  memory::Budget budget(64 << 20);
  group_index::NumericGroups groups;
  std::mt19937_64 rng(7);
  std::vector<int128> keys;
  for (uint64_t id = 0; id < 5000; ++id) {
    int128 k;
    do {
      k = int128(rng() % 20000) - 10000;
    } while (groups.get(k));
    groups.insert(k, id);
    keys.push_back(k);
    if (id % 500 == 0) groups.prepare(budget);
  }
  // A huge id never enters a slot and survives rebuilds.
  groups.insert(123456789, 0xFFFFFFFFull);
  groups.prepare(budget);
  for (uint64_t id = 0; id < keys.size(); ++id) ASSERT_EQ(groups.get(keys[id]), id);
  EXPECT_EQ(groups.get(123456789), 0xFFFFFFFFull);
}

TEST(NumericGroupsTest, RefusedWindowChangesNothing) {
  memory::Budget budget(100);
  group_index::NumericGroups groups;
  for (int k = 0; k < 3; ++k) groups.insert(k, uint64_t(k));
  EXPECT_FALSE(groups.prepare(budget));
  EXPECT_FALSE(groups.window());
  EXPECT_EQ(groups.get(2), 2u);
}

TEST(ShortCacheTest, KeysAreIdentifiedByLengthAndWords) {
  group_lookup::EncodedGroups groups;
  groups.insert(std::string_view("ab"), 1);
  groups.insert(std::string_view("aab"), 2);  // first/last 16-bit words differ by length only
  groups.insert(std::string(17, 'z'), 3);
  auto cache = group_lookup::ShortCache::make();
  EXPECT_EQ(cache.get(groups, "ab"), 1u);
  EXPECT_EQ(cache.get(groups, "ab"), 1u);
  EXPECT_EQ(cache.get(groups, "aab"), 2u);
  EXPECT_EQ(cache.get(groups, std::string(17, 'z')), 3u);
  EXPECT_FALSE(cache.get(groups, "zz"));
  EXPECT_EQ(cache.hits, 1u);
  EXPECT_EQ(cache.bypasses, 1u);
}

TEST(AggregateSumTest, NarrowsToThirtyEightDigits) {
  const int128 limit = types::kPrecisionLimit;
  EXPECT_EQ(*aggregate_sum::finish(types::I256(limit - 1)), limit - 1);
  EXPECT_EQ(aggregate_sum::finish(types::I256(limit)).error(), "decimal precision 38 overflow");
  EXPECT_EQ(aggregate_sum::finish(types::I256(-limit)).error(), "decimal precision 38 overflow");
}

arrow::ArrayRef decimal_column(const std::vector<std::optional<int128>>& values) {
  arrow::Decimal128Builder b(38, 0);
  for (auto v : values) {
    if (v) b.append(*v); else b.append_null();
  }
  return b.finish_unchecked();
}

TEST(StatesTest, FastAndCheckedPathsAgree) {
  bind::Agg agg;
  agg.kind = bind::Aggregate::Sum;
  agg.argument = expr::Expr::column(0, types::Type::integer());
  bind::Agg count;
  count.kind = bind::Aggregate::Count;
  std::mt19937_64 rng(11);
  for (int round = 0; round < 60; ++round) {
    const size_t groups = 1 + rng() % 64;
    auto fast = execute::aggregation::States::make(agg);
    auto checked = execute::aggregation::States::make(agg);
    auto counted = execute::aggregation::States::make(count);
    for (size_t g = 0; g < groups; ++g) {
      fast.push();
      checked.push();
      counted.push();
    }
    std::vector<uint64_t> expected_counts(groups);
    // Several batches, so later batches start from non-zero sums; a value
    // beyond 64 bits sends that batch down the checked path.
    for (int batch = 0; batch < 3; ++batch) {
      const size_t rows = 1 + rng() % 200;
      const bool wide = rng() % 5 == 0;
      std::vector<std::optional<int128>> values;
      std::vector<uint64_t> ids;
      for (size_t i = 0; i < rows; ++i) {
        values.push_back(int128(int64_t(rng())));
        ids.push_back(rng() % groups);
        ++expected_counts[ids.back()];
      }
      if (wide) values[rng() % rows] = int128(1) << 70;
      auto input = decimal_column(values);
      auto f = fast.update_plain(agg.kind, input.get(), ids, rows, false, true);
      auto c = checked.update_plain(agg.kind, input.get(), ids, rows, false, false);
      ASSERT_TRUE(f && c);
      EXPECT_EQ(*f, !wide);
      EXPECT_FALSE(*c);
      EXPECT_EQ(fast.counts, checked.counts);
      EXPECT_EQ(*fast.sums, *checked.sums);
      ASSERT_TRUE(counted.update_plain(count.kind, nullptr, ids, rows, false, true));
      EXPECT_EQ(counted.counts, expected_counts);
    }
  }
}

TEST(StatesTest, IntegerSumsAreBoundedAtEveryStep) {
  bind::Agg agg;
  agg.kind = bind::Aggregate::Sum;
  agg.argument = expr::Expr::column(0, types::Type::integer());
  const int128 big = types::kPrecisionLimit - 1;
  auto input = decimal_column({big, int128(1), -big});
  auto s = execute::aggregation::States::make(agg);
  s.push();
  auto r = s.update_plain(agg.kind, input.get(), {}, 3, true, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "decimal precision 38 overflow");

  // The same values as DECIMAL(38,0) pass through the intermediate excess.
  agg.argument = expr::Expr::column(0, types::Type::decimal(0));
  auto d = execute::aggregation::States::make(agg);
  d.push();
  ASSERT_TRUE(d.update_plain(agg.kind, input.get(), {}, 3, true, true));
  EXPECT_EQ(*aggregate_sum::finish((*d.sums)[0]), 1);
}

}  // namespace
}  // namespace quorlix
