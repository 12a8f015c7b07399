// Group indexes and aggregate states: the edge cases that decide routes and
// messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "aggregate_sum.h"
#include "execute/aggregation.h"
#include "execute/key.h"
#include "group_index.h"
#include "group_lookup.h"
#include "memory.h"
#include "numeric_float.h"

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

// A window made to cover keys about to come takes them without the hash
// part; one already covering them is kept; a cap or a sparse range refuses.
TEST(NumericGroupsTest, CoverPlacesComingKeysInTheWindow) {
  memory::Budget budget(1 << 20);
  group_index::NumericGroups groups;
  for (int k = 0; k < 100; ++k) groups.insert(k, uint64_t(k));
  EXPECT_FALSE(groups.cover(budget, 100, 1099, 1000, 4096));  // 4 KiB + 256 over the cap
  EXPECT_FALSE(groups.window());
  ASSERT_TRUE(groups.cover(budget, 100, 1099, 1000));
  ASSERT_TRUE(groups.window());
  EXPECT_TRUE(groups.in_window(0) && groups.in_window(1099));
  EXPECT_EQ(groups.map_size(), 0u);
  for (int k = 100; k < 1100; ++k) groups.insert(k, uint64_t(k));
  EXPECT_EQ(groups.map_size(), 0u);
  EXPECT_FALSE(groups.cover(budget, 500, 900, 10));  // already covered
  for (int k = 0; k < 1100; ++k) ASSERT_EQ(groups.get(k), uint64_t(k));
  EXPECT_FALSE(groups.get(1100));
  // Far keys do not make a window worthwhile.
  EXPECT_FALSE(groups.cover(budget, int128(1) << 40, (int128(1) << 40) + 5, 6));
  groups.insert(int128(1) << 40, 5000);
  EXPECT_EQ(groups.get(int128(1) << 40), 5000u);
  EXPECT_EQ(groups.get(7), 7u);
}

// The flat hash part of NumericGroups against an ordered map: dense and
// sparse keys, keys beyond 64 bits, ids too large for a slot, windows built
// and rebuilt in between, and reserved room.
TEST(NumericGroupsTest, FlatTableAgreesWithAMapReference) {
  std::mt19937_64 rng(29);
  for (int round = 0; round < 12; ++round) {
    memory::Budget budget(round % 3 == 0 ? 300 : 64 << 20);  // some refuse every window
    group_index::NumericGroups groups;
    std::map<int128, uint64_t> reference;
    const int shape = round % 4;
    auto draw = [&]() -> int128 {
      switch (shape) {
        case 0: return int128(rng() % 5000);                            // dense
        case 1: return int128(int64_t(rng()));                           // sparse 64-bit
        case 2: return (int128(int64_t(rng())) << 64) | int128(rng());   // beyond 64 bits
        default: return int128(rng() % 3000) - 1500;                     // around zero
      }
    };
    for (uint64_t id = 0; id < 4000; ++id) {
      const int128 k = draw();
      const auto expected = reference.find(k);
      const auto found = groups.get(k);
      ASSERT_EQ(found.has_value(), expected != reference.end()) << round << " " << id;
      if (found) {
        ASSERT_EQ(*found, expected->second);
        continue;
      }
      const uint64_t assigned = rng() % 50 == 0 ? 0xFFFFFFFFull + id : id;
      groups.insert(k, assigned);
      reference.emplace(k, assigned);
      if (id % 700 == 0) groups.prepare(budget);
      if (id % 1100 == 0) groups.reserve(reference.size() * 3);
      // Windows over keys still to come, and capped windows.
      if (id % 900 == 450) groups.cover(budget, k - 40, k + 2500, 300);
      if (id % 1300 == 650) groups.prepare(budget, 4096);
    }
    for (const auto& [k, id] : reference) ASSERT_EQ(groups.get(k), id) << round;
    for (int miss = 0; miss < 200; ++miss) {
      const int128 k = draw();
      ASSERT_EQ(groups.get(k).has_value(), reference.count(k) == 1) << round;
    }
  }
}

// A state's sums as 256-bit values, whichever list holds them.
std::vector<types::I256> sums_of(const execute::aggregation::States& s) {
  std::vector<types::I256> out;
  for (size_t g = 0; g < s.size(); ++g) out.push_back(s.sum(g));
  return out;
}

// Sets group g's sum to v, the list widened first when v needs 256 bits or
// `wide` asks for it.
void set_sum(execute::aggregation::States& s, size_t g, const types::I256& v, bool wide) {
  if (wide || !execute::aggregation::fits_128(v)) {
    ASSERT_TRUE(s.widen());
  }
  if (s.narrow_sums) {
    (*s.narrow_sums)[g] = execute::aggregation::low_128(v);
  } else {
    (*s.wide_sums)[g] = v;
  }
}

// Accumulators are added in 128 bits while they fit and in 256 bits
// otherwise; both must give the wide road's values and messages, whichever
// list (128 or 256 bits a sum) each side keeps.
TEST(StatesTest, MergesAcrossTheHundredTwentyEightBitEdgeMatchTheWideRoad) {
  bind::Agg agg;
  agg.kind = bind::Aggregate::Sum;
  std::mt19937_64 rng(31);
  const int128 max128 = int128((types::uint128(1) << 127) - 1);
  const int128 edges[] = {0, 1, -1, types::kPrecisionLimit - 1, -(types::kPrecisionLimit - 1),
                          types::kPrecisionLimit, max128, -max128 - 1, max128 / 2 + 1};
  for (bool integer : {false, true}) {
    agg.argument = expr::Expr::column(0, integer ? types::Type::integer() : types::Type::decimal(0));
    for (int round = 0; round < 400; ++round) {
      auto pick = [&]() -> types::I256 {
        const int128 e = edges[rng() % std::size(edges)], d = int128(rng() % 3);
        types::I256 v(e >= 0 ? e - d : e + d);
        if (rng() % 6 == 0) v = v + v;  // beyond 128 bits
        return v;
      };
      auto into = execute::aggregation::States::make(agg);
      auto from = execute::aggregation::States::make(agg);
      into.push();
      from.push();
      set_sum(into, 0, pick(), rng() % 3 == 0);
      set_sum(from, 0, pick(), rng() % 3 == 0);
      into.counts[0] = rng() % 3 == 0 ? UINT64_MAX - rng() % 2 : rng() % 100;
      from.counts[0] = rng() % 3;
      // The reference: the 256-bit checked road of the same rules.
      std::string expected_error;
      types::I256 expected_sum = into.sum(0);
      uint64_t c;
      if (__builtin_add_overflow(into.counts[0], from.counts[0], &c)) {
        expected_error = "aggregate count overflow";
      } else if (auto next = types::checked_add(into.sum(0), from.sum(0)); !next) {
        expected_error = "aggregate accumulator overflow";
      } else {
        expected_sum = *next;
        if (integer && !aggregate_sum::finish(*next)) expected_error = "decimal precision 38 overflow";
      }
      const auto merged = execute::aggregation::merge_state(into, from, 0, 0);
      ASSERT_EQ(merged ? std::string() : merged.error(), expected_error) << round;
      if (expected_error.empty() || expected_error == "decimal precision 38 overflow") {
        ASSERT_EQ(into.sum(0), expected_sum) << round;
      }
    }
  }
}

// The exact-double shortcut of AVG against the general conversion.
TEST(AverageTest, ShortcutMatchesTheGeneralConversion) {
  const int128 limit = numeric_float::kExactDoubleLimit;
  std::vector<std::tuple<types::I256, uint32_t, uint64_t>> cases = {
      {types::I256(0), 0, 1},        {types::I256(7), 0, 2},       {types::I256(-7), 2, 3},
      {types::I256(limit), 0, 3},    {types::I256(limit + 1), 0, 3}, {types::I256(-limit), 1, 7},
      {types::I256(1), 0, uint64_t(limit)}, {types::I256(1), 0, uint64_t(limit) + 1},
      {types::I256(123456789), 16, 1000}, {types::I256(5), 38, 1}, {types::I256(1).shl(200), 3, 9},
  };
  std::mt19937_64 rng(37);
  for (int i = 0; i < 3000; ++i) {
    const int128 sum = int128(int64_t(rng())) >> (rng() % 64);
    cases.emplace_back(types::I256(sum), uint32_t(rng() % 20), 1 + (rng() >> (rng() % 64)));
  }
  for (const auto& [sum, scale, count] : cases) {
    auto factor = types::factor(scale);
    ASSERT_TRUE(factor);
    auto fast = execute::aggregation::average_of(sum, *factor, scale, count);
    auto general = numeric_float::average(sum, scale, count);
    ASSERT_EQ(bool(fast), bool(general)) << sum.to_string() << " " << scale << " " << count;
    if (fast) {
      ASSERT_EQ(std::bit_cast<uint64_t>(*fast), std::bit_cast<uint64_t>(*general))
          << sum.to_string() << " " << scale << " " << count;
    } else {
      ASSERT_EQ(fast.error(), general.error());
    }
  }
}

// The flat encoded table against an ordered map: empty and long keys, keys
// that share prefixes, ids replaced by a second insert, and the keys handed
// over in id order whether or not the ids follow the insertion order.
// Every round runs twice: through lookup/insert, and through the table's
// own hash with lookup(key, hash) and, for keys the lookup missed,
// insert_absent (the aggregation's road for keys the short cache skips).
TEST(EncodedGroupsTest, FlatTableAgreesWithAMapReference) {
  std::mt19937_64 rng(43);
  for (int pass = 0; pass < 16; ++pass) {
    const int round = pass % 8;
    const bool hashed = pass >= 8;
    group_lookup::EncodedGroups groups;
    std::map<std::string, uint64_t> reference;
    std::vector<std::string> by_id;
    const bool sequential = round % 2 == 0;
    auto draw = [&]() {
      std::string k(rng() % (round < 4 ? 5 : 40), 'a');
      for (char& c : k) c = char('a' + rng() % 3);
      return k;
    };
    if (round == 3) groups.reserve(5000);
    for (int step = 0; step < 3000; ++step) {
      const std::string k = draw();
      const auto expected = reference.find(k);
      const uint64_t h = groups.hash(k);
      const auto found = hashed ? groups.lookup(k, h) : groups.lookup(k);
      ASSERT_EQ(found.has_value(), expected != reference.end()) << round << " " << k;
      if (found) {
        ASSERT_EQ(*found, expected->second);
        if (!sequential && rng() % 4 == 0) {
          // A second insert replaces the id; swap it with another key's.
          const uint64_t other = rng() % by_id.size();
          const uint64_t mine = *found;
          groups.insert(k, other);
          groups.insert(by_id[other], mine);
          reference[k] = other;
          reference[by_id[other]] = mine;
          std::swap(by_id[mine], by_id[other]);
        }
        continue;
      }
      hashed ? groups.insert_absent(k, by_id.size(), h) : groups.insert(k, by_id.size());
      reference.emplace(k, by_id.size());
      by_id.push_back(k);
    }
    ASSERT_EQ(groups.size(), reference.size());
    for (const auto& [k, id] : reference) ASSERT_EQ(groups.lookup(k), id) << round;
    const auto run = groups.take_keys_by_id();
    ASSERT_EQ(run.size(), by_id.size());
    for (size_t id = 0; id < by_id.size(); ++id) ASSERT_EQ(run.at(id), by_id[id]) << round;
    EXPECT_EQ(groups.size(), 0u);
    EXPECT_FALSE(groups.lookup(by_id.empty() ? "" : by_id[0]));
  }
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
      EXPECT_EQ(sums_of(fast), sums_of(checked));
      ASSERT_TRUE(counted.update_plain(count.kind, nullptr, ids, rows, false, true));
      EXPECT_EQ(counted.counts, expected_counts);
    }
  }
}

// The per-row road (more groups than the local accumulators hold): values
// near the 128-bit and 38-digit edges, NULLs, counts near their limit,
// INTEGER and DECIMAL arguments, row by row and grouped, against a
// reference of the 256-bit checked rules applied row by row (the same
// sums, counts and first message).
TEST(StatesTest, PerRowUpdatesMatchTheCheckedRulesRowByRow) {
  std::mt19937_64 rng(43);
  const int128 max128 = int128((types::uint128(1) << 127) - 1);
  const int128 edges[] = {0, 1, -1, types::kPrecisionLimit - 1, -(types::kPrecisionLimit - 1),
                          max128 / 3, -max128 / 3, int128(INT64_MAX), int128(INT64_MIN)};
  for (bool integer : {false, true}) {
    for (bool grouped : {false, true}) {
      bind::Agg agg;
      agg.kind = bind::Aggregate::Sum;
      agg.argument = expr::Expr::column(0, integer ? types::Type::integer() : types::Type::decimal(0));
      for (int round = 0; round < 150; ++round) {
        const size_t groups = 65 + rng() % 200;
        auto states = execute::aggregation::States::make(agg);
        std::vector<types::I256> sums(groups);
        std::vector<uint64_t> counts(groups);
        for (size_t g = 0; g < groups; ++g) {
          states.push();
          if (rng() % 40 == 0) counts[g] = states.counts[g] = UINT64_MAX - rng() % 3;
          if (rng() % 4 == 0) {
            const int128 e = edges[rng() % std::size(edges)];
            sums[g] = types::I256(e);
            if (rng() % 8 == 0) sums[g] = sums[g] + sums[g];  // beyond 128 bits
            set_sum(states, g, sums[g], false);
          }
        }
        const size_t rows = 1 + rng() % 400;
        std::vector<std::optional<int128>> values;
        std::vector<uint64_t> ids, per_row;
        std::vector<int64_t> row_counts;
        for (size_t i = 0; i < rows; ++i) {
          std::optional<int128> v = int128(int64_t(rng()) >> (rng() % 64));
          if (rng() % 10 == 0) v = edges[rng() % std::size(edges)] - int128(rng() % 3);
          if (!grouped && rng() % 7 == 0) v.reset();
          values.push_back(v);
          ids.push_back(rng() % groups);
          row_counts.push_back(int64_t(rng() % 5));
        }
        // The reference, row by row: count first when grouped, sum first
        // otherwise, as the two roads have always checked them.
        std::string expected_error;
        for (size_t i = 0; i < rows && expected_error.empty(); ++i) {
          if (!values[i]) continue;
          const uint64_t g = ids[i];
          const uint64_t n = grouped ? uint64_t(row_counts[i]) : 1;
          auto add_sum = [&]() {
            auto next = types::checked_add(sums[g], types::I256(*values[i]));
            if (!next) return std::string("aggregate accumulator overflow");
            sums[g] = *next;
            if (integer && !aggregate_sum::finish(*next)) return std::string("decimal precision 38 overflow");
            return std::string();
          };
          auto add_count = [&]() {
            if (__builtin_add_overflow(counts[g], n, &counts[g])) return std::string("aggregate count overflow");
            return std::string();
          };
          if (grouped) {
            expected_error = add_count();
            if (expected_error.empty()) expected_error = add_sum();
          } else {
            expected_error = add_sum();
            if (expected_error.empty()) expected_error = add_count();
          }
        }
        auto input = decimal_column(values);
        std::string error;
        if (grouped) {
          arrow::PrimitiveBuilder<int64_t> nb(arrow::int64());
          for (int64_t n : row_counts) nb.append(n);
          auto n = nb.finish();
          auto r = states.fold_grouped(input.get(), *n, ids);
          if (!r) error = r.error();
        } else {
          auto r = states.update_plain(agg.kind, input.get(), ids, rows, false, true);
          if (!r) error = r.error();
        }
        ASSERT_EQ(error, expected_error) << integer << grouped << " round " << round;
        if (expected_error.empty()) {
          ASSERT_EQ(states.counts, counts) << round;
          ASSERT_EQ(sums_of(states), sums) << round;
        }
      }
    }
  }
}

// A list of 128-bit sums is widened at the first addition 128 bits do not
// hold: the sum then is the 256-bit one, every other group keeps its sum,
// and the widening is charged the 16 bytes it adds to every group of the
// list's room, or refused by the budget with nothing changed.
TEST(StatesTest, WideningKeepsEverySumAndIsCharged) {
  bind::Agg agg;
  agg.kind = bind::Aggregate::Avg;
  agg.argument = expr::Expr::column(0, types::Type::decimal(0));
  const int128 huge = int128((types::uint128(1) << 126) + 12345);
  for (uint64_t limit : {uint64_t(1) << 20, uint64_t(100)}) {
    memory::Budget budget(limit);
    auto s = execute::aggregation::States::make(agg);
    s.budget = budget;
    s.push_n(40);
    for (size_t g = 0; g < 40; ++g) ASSERT_TRUE(s.add_sum(g, int128(g) - 20));
    ASSERT_TRUE(s.add_sum(7, huge));
    ASSERT_TRUE(s.narrow_sums.has_value());
    const size_t room = s.narrow_sums->capacity();
    const auto added = s.add_sum(7, huge);
    if (limit < 16 * room) {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().rfind(std::string(memory::kMemoryExhaustedPrefix), 0), 0u) << added.error();
      EXPECT_TRUE(s.narrow_sums.has_value());
      EXPECT_EQ(budget.used(), 0u);
      EXPECT_TRUE(s.sum(7) == types::I256(huge - 13));
      continue;
    }
    ASSERT_TRUE(added) << added.error();
    ASSERT_FALSE(s.narrow_sums.has_value());
    ASSERT_TRUE(s.wide_sums.has_value());
    EXPECT_EQ(budget.used(), 16 * room);
    for (size_t g = 0; g < 40; ++g) {
      const types::I256 expected =
          g == 7 ? types::I256(huge) + types::I256(huge) + types::I256(int128(-13)) : types::I256(int128(g) - 20);
      EXPECT_TRUE(s.sum(g) == expected) << g;
    }
    // The 256-bit sum goes on as the 256-bit road adds, and the average
    // is the one of the exact sum.
    ASSERT_TRUE(s.add_sum(7, -huge));
    ASSERT_TRUE(s.add_sum(7, -huge));
    EXPECT_TRUE(s.sum(7) == types::I256(int128(-13)));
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
  EXPECT_EQ(*aggregate_sum::finish(d.sum(0)), 1);
}

// Keys in runs, as a file ordered by its key delivers them, and keys that
// change at most rows (runs of a row or two, which the fold hands to the
// row loop's adds), with keys
// revisited later, keys that differ only above 64 bits, NULL values, values
// wider than 64 bits and sums at the 38-digit edge: the fold by runs of
// equal keys gives the groups (in first-encounter order), keys, counts,
// sums and first message of the row loop, under a table of aggregate lists
// and of memory limits.
struct RunFoldCase {
  const char* name;
  std::vector<std::pair<bind::Aggregate, bool>> aggregates;  // kind, has an argument
  types::Type argument;
};

struct RunFoldData {
  std::vector<arrow::ArrayRef> keys, values;
};

// `scattered`: the key changes at most rows (runs of a row or two, as
// keys in no order make) rather than at a third of them.
RunFoldData run_fold_data(std::mt19937_64& rng, bool null_argument, bool null_values = true,
                          bool scattered = false) {
  const int128 max128 = int128((types::uint128(1) << 127) - 1);
  const int128 edges[] = {types::kPrecisionLimit - 1, -(types::kPrecisionLimit - 1), int128(1) << 70,
                          max128 / 3, int128(INT64_MIN), int128(INT64_MAX)};
  RunFoldData data;
  int128 key = int128(rng() % 50);
  std::vector<int128> seen;
  const bool edgy = rng() % 3 == 0;
  for (int batch = 0, batches = 1 + int(rng() % 5); batch < batches; ++batch) {
    const size_t rows = 1 + rng() % 300;
    // Batches without NULLs are at times all near an edge of the runs'
    // 64-bit sums: values about 2^34 (the largest those take), or values of
    // one sign whose sums leave 64 bits within a few rows.
    const uint64_t near_edge = null_values ? 0 : rng() % 4;
    const int128 sign = rng() % 2 ? 1 : -1;
    std::vector<std::optional<int128>> keys, values;
    for (size_t i = 0; i < rows; ++i) {
      if (scattered ? rng() % 8 != 0 : rng() % 3 == 0) {
        seen.push_back(key);
        const uint64_t pick = rng() % 20;
        if (pick == 0) {
          key = seen[rng() % seen.size()];  // a key met before, not adjacent
        } else if (pick == 1) {
          key += int128(1) << 64;  // same low word
        } else {
          key += int128(1 + rng() % 3);
        }
      }
      keys.push_back(key);
      std::optional<int128> v = int128(int64_t(rng()) >> (rng() % 64));
      if (edgy && rng() % 25 == 0) v = edges[rng() % std::size(edges)];
      if (rng() % 7 == 0 && null_values) v.reset();
      if (near_edge == 1) v = sign * ((int128(1) << 34) - 2 + int128(rng() % 4));
      if (near_edge == 2) v = sign * ((int128(1) << 62) - 1 - int128(rng() % 100));
      values.push_back(v);
    }
    data.keys.push_back(decimal_column(keys));
    data.values.push_back(null_argument ? arrow::new_null_array(arrow::null(), int64_t(rows))
                                        : decimal_column(values));
  }
  return data;
}

// Folds `data` into a new aggregation of `plan` on a budget of `limit`
// bytes: the aggregation, or the first message with the batch it came from.
struct RunFoldOutcome {
  std::optional<execute::aggregation::Aggregation> aggregation;
  std::string error;
  size_t failed_batch = 0;
};

RunFoldOutcome run_fold_outcome(const bind::Plan& plan, const RunFoldData& data, uint64_t limit) {
  using namespace execute::aggregation;
  RunFoldOutcome out;
  memory::Budget budget(limit);
  auto made = Aggregation::make(plan, {}, budget, true);
  if (!made) {
    out.error = made.error();
    return out;
  }
  execute::Metrics metrics;
  for (size_t b = 0; b < data.keys.size(); ++b) {
    const uint64_t rows = uint64_t(data.keys[b]->length);
    EvaluatedBatch batch;
    batch.rows = rows;
    Status status = Ok();
    auto adopt = [&](const arrow::ArrayRef& array) -> std::optional<expr::Value> {
      auto v = expr::Value::adopt(array, budget);
      if (!v) {
        if (status) status = Err(v.error());
        return std::nullopt;
      }
      return std::move(*v);
    };
    if (auto k = adopt(data.keys[b])) batch.keys.push_back(std::move(*k));
    for (const auto& a : plan.aggregates) {
      batch.inputs.push_back(a.argument ? adopt(data.values[b]) : std::nullopt);
    }
    if (status) status = made->update(plan, metrics, std::move(batch));
    if (!status) {
      out.error = status.error();
      out.failed_batch = b;
      return out;
    }
  }
  out.aggregation.emplace(std::move(*made));
  return out;
}

// What folding `data` into `plan` gives, computed here row by row: the
// keys in first-encounter order, each aggregate's counts and sums per
// group, or the first precision failure of an INTEGER sum (its running sum
// past 38 digits) with its batch. Every batch's groups are made before its
// sums are added, and each aggregate's rows are added in turn.
struct RunFoldTally {
  std::vector<int128> keys;
  std::vector<std::vector<uint64_t>> counts;    // per aggregate, per group
  std::vector<std::vector<types::I256>> sums;   // per aggregate, per group
  std::string error;
  size_t failed_batch = 0;
};

RunFoldTally run_fold_tally(const bind::Plan& plan, const RunFoldData& data) {
  RunFoldTally t;
  t.counts.resize(plan.aggregates.size());
  t.sums.resize(plan.aggregates.size());
  std::map<int128, size_t> group_of;
  for (size_t b = 0; b < data.keys.size(); ++b) {
    const arrow::ArrayData& keys = *data.keys[b];
    const arrow::ArrayData& values = *data.values[b];
    const int64_t rows = data.keys[b]->length;
    std::vector<size_t> ids;
    for (int64_t r = 0; r < rows; ++r) {
      const int128 k = keys.decimal_value(r);
      auto [it, fresh] = group_of.try_emplace(k, t.keys.size());
      if (fresh) {
        t.keys.push_back(k);
        for (size_t a = 0; a < plan.aggregates.size(); ++a) {
          t.counts[a].push_back(0);
          t.sums[a].push_back(types::I256(0));
        }
      }
      ids.push_back(it->second);
    }
    for (size_t a = 0; a < plan.aggregates.size(); ++a) {
      const bind::Agg& agg = plan.aggregates[a];
      const bool null_typed = values.type->id == arrow::TypeId::Null;
      for (int64_t r = 0; r < rows; ++r) {
        const size_t g = ids[size_t(r)];
        if (!agg.argument) {
          ++t.counts[a][g];
          continue;
        }
        if (null_typed || values.is_null(r)) continue;
        ++t.counts[a][g];
        if (agg.kind == bind::Aggregate::Count) continue;
        types::I256& sum = t.sums[a][g];
        sum = *types::checked_add(sum, types::I256(values.decimal_value(r)));
        if (agg.argument->type.tag == types::Tag::Int && !aggregate_sum::finish(sum)) {
          t.error = "decimal precision 38 overflow";
          t.failed_batch = b;
          return t;
        }
      }
    }
  }
  return t;
}

TEST(RunFoldTest, ClusteredKeysFoldAsATallyOfTheirRows) {
  using execute::aggregation::Access;
  using K = bind::Aggregate;
  const RunFoldCase cases[] = {
      {"one integer sum", {{K::Sum, true}}, types::Type::integer()},
      {"one decimal average", {{K::Avg, true}}, types::Type::decimal(2)},
      {"sum and count(*)", {{K::Sum, true}, {K::Count, false}}, types::Type::decimal(2)},
      {"count, average, integer sum", {{K::Count, true}, {K::Avg, true}, {K::Sum, true}},
       types::Type::integer()},
      {"count(*) alone", {{K::Count, false}}, types::Type::integer()},
      {"sum of NULL and count(*)", {{K::Sum, true}, {K::Count, false}}, types::Type::null()},
      {"one sum of NULL", {{K::Sum, true}}, types::Type::null()},
  };
  std::mt19937_64 rng(97);
  // Batches without NULL values too (the runs' 64-bit sums take only
  // those), from a generator of their own.
  std::mt19937_64 rng_without_nulls(98);
  // And keys that change at most rows, from a third.
  std::mt19937_64 rng_scattered(99);
  for (const auto& c : cases) {
    bind::Plan plan;
    plan.grouped = true;
    plan.group_by.push_back(expr::Expr::column(0, types::Type::integer()));
    for (const auto& [kind, has_argument] : c.aggregates) {
      bind::Agg a;
      a.kind = kind;
      if (has_argument) a.argument = expr::Expr::column(1, c.argument);
      plan.aggregates.push_back(a);
    }
    size_t failures = 0;
    for (int round = 0; round < 320; ++round) {
      const RunFoldData data =
          round >= 240      ? run_fold_data(rng_scattered, c.argument.is_null(), round % 2 == 0, true)
          : round % 2 == 0 ? run_fold_data(rng, c.argument.is_null())
                            : run_fold_data(rng_without_nulls, c.argument.is_null(), false);
      const uint64_t limits[] = {uint64_t{1} << 30, 6000 + rng() % 60000};
      const RunFoldTally expected = run_fold_tally(plan, data);
      for (uint64_t limit : limits) {
        const auto runs = run_fold_outcome(plan, data, limit);
        const std::string where =
            std::string(c.name) + " round " + std::to_string(round) + " limit " + std::to_string(limit);
        if (!runs.error.empty() && runs.error != expected.error) {
          // Only the small budget may run out, and no later than the
          // batch that fails on its sums.
          ASSERT_NE(limit, limits[0]) << where << ": " << runs.error;
          ASSERT_TRUE(runs.error.starts_with(memory::kMemoryExhaustedPrefix)) << where << ": " << runs.error;
          if (!expected.error.empty()) { ASSERT_LE(runs.failed_batch, expected.failed_batch) << where; }
          ++failures;
          continue;
        }
        ASSERT_EQ(runs.error, expected.error) << where;
        if (!expected.error.empty()) {
          ++failures;
          ASSERT_EQ(runs.failed_batch, expected.failed_batch) << where;
          continue;
        }
        const auto& a = *runs.aggregation;
        ASSERT_EQ(a.groups(), expected.keys.size()) << where;
        ASSERT_EQ(*Access::numeric_keys(a), expected.keys) << where;
        for (size_t s = 0; s < plan.aggregates.size(); ++s) {
          const auto& x = Access::states(a)[s];
          ASSERT_EQ(x.counts, expected.counts[s]) << where << " state " << s;
          if (x.has_sums()) { ASSERT_EQ(sums_of(x), expected.sums[s]) << where << " state " << s; }
        }
      }
    }
    // The table reaches the messages: precision, and memory refusals.
    if (!c.argument.is_null()) { EXPECT_GT(failures, 0u) << c.name; }
  }
}


// Output ranges of text and integer group keys: every range, read from the
// groups where they are kept, holds the keys and counts a map computed here
// gives in first-encounter order, NULLs and long strings included; a range
// beyond the groups is refused.
TEST(GroupOutputTest, RangesOfTextAndIntegerKeysMatchAMapReference) {
  using namespace execute::aggregation;
  bind::Plan plan;
  plan.grouped = true;
  plan.group_by.push_back(expr::Expr::column(0, types::Type::text()));
  plan.group_by.push_back(expr::Expr::column(1, types::Type::integer()));
  bind::Agg count;
  count.kind = bind::Aggregate::Count;
  plan.aggregates.push_back(count);
  plan.outputs = {bind::Output{bind::Output::Group{1}}, bind::Output{bind::Output::Group{0}},
                  bind::Output{bind::Output::Aggregate{0}}};
  plan.names = {"n", "t", "c"};
  plan.types = {types::Type::integer(), types::Type::text(), types::Type::integer()};
  std::vector<arrow::FieldRef> fields;
  for (size_t i = 0; i < plan.names.size(); ++i) fields.push_back(plan.types[i].field(plan.names[i], true));
  const auto schema = arrow::schema(fields);

  // An integer output column as 64-bit values or as 128-bit decimals.
  const auto number = [](const arrow::ArrayData& a, int64_t r) -> int128 {
    return a.type->id == arrow::TypeId::Decimal128 ? a.decimal_value(r) : int128(a.values<int64_t>()[r]);
  };
  using GroupKey = std::pair<std::optional<std::string>, std::optional<int128>>;
  std::mt19937_64 rng(4111);
  for (bool optimise : {true, false}) {
    for (int round = 0; round < 6; ++round) {
      memory::Budget budget(uint64_t{256} << 20);
      auto made = Aggregation::make(plan, {}, budget, optimise);
      ASSERT_TRUE(made) << made.error();
      Aggregation& agg = *made;
      execute::Metrics metrics;
      std::map<GroupKey, size_t> index;
      std::vector<GroupKey> order;
      std::vector<int64_t> counts;
      const int batches = 1 + int(rng() % 4);
      for (int b = 0; b < batches; ++b) {
        const size_t rows = 1 + rng() % 700;
        arrow::BinaryBuilder text(arrow::utf8());
        std::vector<std::optional<int128>> numbers;
        for (size_t i = 0; i < rows; ++i) {
          GroupKey k;
          if (rng() % 13 != 0) {
            // Short names and names past a short string's inline bytes.
            const uint64_t id = rng() % 300;
            k.first = (rng() % 2 ? "Customer#0000000" : "c") + std::to_string(id);
          }
          if (rng() % 11 != 0) k.second = int128(rng() % 5) - 2;
          k.first ? text.append(*k.first) : text.append_null();
          numbers.push_back(k.second);
          auto [at, added] = index.emplace(k, order.size());
          if (added) {
            order.push_back(k);
            counts.push_back(0);
          }
          ++counts[at->second];
        }
        EvaluatedBatch batch;
        batch.rows = rows;
        auto t = text.finish();
        ASSERT_TRUE(t) << t.error();
        auto tv = expr::Value::adopt(*t, budget);
        auto nv = expr::Value::adopt(decimal_column(numbers), budget);
        ASSERT_TRUE(tv && nv);
        batch.keys.push_back(std::move(*tv));
        batch.keys.push_back(std::move(*nv));
        batch.inputs.emplace_back(std::nullopt);
        ASSERT_TRUE(agg.update(plan, metrics, std::move(batch)));
      }
      ASSERT_TRUE(agg.finish_updates());
      ASSERT_EQ(agg.groups(), order.size());
      // Cut points: the ends, an empty range and random ones.
      std::vector<uint64_t> cuts = {0, order.size()};
      for (int c = 0; c < 4; ++c) cuts.push_back(rng() % (order.size() + 1));
      cuts.push_back(cuts.back());
      std::sort(cuts.begin(), cuts.end());
      for (size_t c = 0; c + 1 < cuts.size(); ++c) {
        const uint64_t first = cuts[c], end = cuts[c + 1];
        // The estimate: 128 bytes a row for every output and one more, four
        // times the text bytes of the range, and 1024.
        uint64_t text_bytes = 0;
        for (uint64_t g = first; g < end; ++g) {
          if (order[size_t(g)].first) text_bytes += order[size_t(g)].first->size();
        }
        auto bytes = agg.output_bytes(plan, first, end);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(*bytes, (end - first) * 128 * (plan.outputs.size() + 1) + 4 * text_bytes + 1024)
            << first << ".." << end;
        auto out = agg.output_batch(plan, schema, first, end);
        ASSERT_TRUE(out) << out.error();
        const arrow::RecordBatch& got = **out;
        ASSERT_EQ(got.num_rows, int64_t(end - first));
        const arrow::ArrayData& n = *got.column(0);
        const arrow::ArrayData& t = *got.column(1);
        const arrow::ArrayData& k = *got.column(2);
        for (uint64_t g = first; g < end; ++g) {
          const auto r = int64_t(g - first);
          const GroupKey& want = order[size_t(g)];
          ASSERT_EQ(t.is_null(r), !want.first) << "group " << g;
          if (want.first) { ASSERT_EQ(std::string(t.binary_value(r)), *want.first) << "group " << g; }
          ASSERT_EQ(n.is_null(r), !want.second) << "group " << g;
          if (want.second) { ASSERT_EQ(number(n, r), *want.second) << "group " << g; }
          ASSERT_EQ(number(k, r), counts[size_t(g)]) << "group " << g;
        }
      }
      EXPECT_FALSE(agg.output_batch(plan, schema, 0, order.size() + 1));
    }
  }
}


// A column built from keys read where they are kept (pointers, in any order,
// the same key more than once) is the column built from a copy of those keys,
// for every key type, with NULLs, and fails with the same message when a key
// does not fit the column's type.
TEST(KeyColumnTest, KeysReadInPlaceMakeTheColumnOfTheirCopies) {
  using execute::Key;
  std::mt19937_64 rng(9127);
  const auto make = [&](types::Type type) -> Key {
    if (rng() % 7 == 0) return Key{};
    switch (type.tag) {
      case types::Tag::Int:
      case types::Tag::Decimal: return Key{int128(int64_t(rng() % 2000001) - 1000000) * (rng() % 3 ? 1 : 1000003)};
      case types::Tag::Float: return Key{Key::Float{rng() % 5 == 0 ? 0 : std::bit_cast<uint64_t>(double(int64_t(rng() % 2001) - 1000) / 8)}};
      case types::Tag::Bool: return Key{bool(rng() % 2)};
      case types::Tag::Text:
        return Key{Key::Text{(rng() % 2 ? std::string("Customer#00000") : std::string()) + std::to_string(rng() % 1000)}};
      case types::Tag::Binary: return Key{Key::Binary{std::string(size_t(rng() % 40), char(rng() % 256))}};
      case types::Tag::Date: return Key{Key::Date{int32_t(rng() % 40000) - 20000}};
      case types::Tag::Null: return Key{};
    }
    return Key{};
  };
  const std::vector<types::Type> types = {types::Type::integer(), types::Type::decimal(2), types::Type::real(),
                                          types::Type::boolean(), types::Type::text(),     types::Type::binary(),
                                          types::Type::date(),    types::Type::null()};
  for (types::Type type : types) {
    for (size_t kept_count : {size_t(0), size_t(1), size_t(9), size_t(700)}) {
      std::vector<Key> kept;
      for (size_t i = 0; i < kept_count; ++i) kept.push_back(make(type));
      // Rows read kept keys at random (repeats included) and the copy the
      // column used to be built from.
      const size_t rows = kept.empty() ? 0 : size_t(rng() % (2 * kept_count + 1));
      std::vector<const Key*> at;
      std::vector<Key> copies;
      for (size_t r = 0; r < rows; ++r) {
        at.push_back(&kept[size_t(rng() % kept.size())]);
        copies.push_back(*at.back());
      }
      auto in_place = execute::keys_array(std::span<const Key* const>(at), type);
      auto copied = execute::keys_array(std::span<const Key>(copies), type);
      ASSERT_TRUE(in_place) << type.debug() << ": " << in_place.error();
      ASSERT_TRUE(copied) << type.debug() << ": " << copied.error();
      ASSERT_TRUE(arrow::array_equals(**in_place, **copied))
          << type.debug() << " " << arrow::array_to_string(**in_place) << " against "
          << arrow::array_to_string(**copied);
      ASSERT_EQ((*in_place)->length, int64_t(rows));
      // The text bytes themselves, against the keys.
      if (type.tag == types::Tag::Text || type.tag == types::Tag::Binary) {
        for (size_t r = 0; r < rows; ++r) {
          ASSERT_EQ((*in_place)->is_null(int64_t(r)), at[r]->is_null()) << r;
          if (at[r]->is_null()) continue;
          const std::string& want = type.tag == types::Tag::Text ? std::get<Key::Text>(at[r]->value).value
                                                                 : std::get<Key::Binary>(at[r]->value).value;
          ASSERT_EQ(std::string((*in_place)->binary_value(int64_t(r))), want) << r;
        }
      }
    }
  }
  // A text key in a numeric column: both refuse it alike.
  const std::vector<Key> mixed = {Key{int128(5)}, Key{Key::Text{"x"}}, Key{}};
  const std::vector<const Key*> mixed_at = {&mixed[0], &mixed[1], &mixed[2]};
  auto in_place = execute::keys_array(std::span<const Key* const>(mixed_at), types::Type::integer());
  auto copied = execute::keys_array(std::span<const Key>(mixed), types::Type::integer());
  ASSERT_FALSE(in_place);
  ASSERT_FALSE(copied);
  EXPECT_EQ(in_place.error(), copied.error());
}

// A key appended in place is the key read from the same slot, for every
// column type, NULLs, -0.0, empty and long text, and slices.
TEST(KeyColumnTest, KeysAppendedInPlaceAreTheKeysOfTheirSlots) {
  using execute::Key;
  std::mt19937_64 rng(77);
  const int64_t rows = 300;
  struct Column {
    types::Type type;
    arrow::ArrayRef array;
  };
  std::vector<Column> columns;
  {
    arrow::Decimal128Builder b(38, 2);
    for (int64_t i = 0; i < rows; ++i) {
      if (rng() % 6 == 0) b.append_null(); else b.append(int128(int64_t(rng())) * 1000003);
    }
    columns.push_back({types::Type::decimal(2), b.finish_unchecked()});
    arrow::Decimal128Builder n(38, 0);
    for (int64_t i = 0; i < rows; ++i) {
      if (rng() % 6 == 0) n.append_null(); else n.append(int128(int64_t(rng() % 1000)) - 500);
    }
    columns.push_back({types::Type::integer(), n.finish_unchecked()});
  }
  {
    arrow::PrimitiveBuilder<double> b(arrow::float64());
    const double specials[] = {0.0, -0.0, 1.5, -2.25};
    for (int64_t i = 0; i < rows; ++i) {
      if (rng() % 6 == 0) b.append_null(); else b.append(specials[rng() % 4]);
    }
    columns.push_back({types::Type::real(), b.finish()});
  }
  {
    arrow::BooleanBuilder b;
    for (int64_t i = 0; i < rows; ++i) {
      if (rng() % 6 == 0) b.append_null(); else b.append(rng() % 2 == 0);
    }
    columns.push_back({types::Type::boolean(), b.finish()});
  }
  for (types::Type type : {types::Type::text(), types::Type::binary()}) {
    arrow::BinaryBuilder b(type.tag == types::Tag::Text ? arrow::utf8() : arrow::binary());
    for (int64_t i = 0; i < rows; ++i) {
      if (rng() % 6 == 0) {
        b.append_null();
      } else {
        b.append(std::string(size_t(rng() % 3 == 0 ? 0 : rng() % 40), char('a' + rng() % 26)));
      }
    }
    auto a = b.finish_unchecked();
    ASSERT_TRUE(a) << a.error();
    columns.push_back({type, *a});
  }
  {
    arrow::PrimitiveBuilder<int32_t> b(arrow::date32());
    for (int64_t i = 0; i < rows; ++i) {
      if (rng() % 6 == 0) b.append_null(); else b.append(int32_t(rng() % 50000) - 25000);
    }
    columns.push_back({types::Type::date(), b.finish()});
  }
  columns.push_back({types::Type::null(), arrow::new_null_array(arrow::null(), rows)});
  // A TEXT key over a column of the null type: every key NULL.
  columns.push_back({types::Type::text(), arrow::new_null_array(arrow::null(), rows)});
  for (const Column& c : columns) {
    for (int64_t offset : {int64_t(0), int64_t(7)}) {
      const arrow::ArrayRef array = offset == 0 ? c.array : arrow::slice(c.array, offset, rows - offset);
      std::vector<Key> appended;
      for (int64_t r = 0; r < array->length; ++r) execute::append_key(appended, *array, c.type, r);
      ASSERT_EQ(appended.size(), size_t(array->length));
      for (int64_t r = 0; r < array->length; ++r) {
        const Key want = execute::key(*array, c.type, r);
        ASSERT_TRUE(appended[size_t(r)] == want) << c.type.debug() << " row " << r;
        ASSERT_EQ(appended[size_t(r)].value.index(), want.value.index()) << c.type.debug() << " row " << r;
      }
    }
  }
}

// GROUP BY the INTEGER column 0 with MIN and MAX of the TEXT column 1,
// output as k, lo, hi.
bind::Plan text_extremes_plan() {
  bind::Plan plan;
  plan.grouped = true;
  plan.group_by.push_back(expr::Expr::column(0, types::Type::integer()));
  for (auto kind : {bind::Aggregate::Min, bind::Aggregate::Max}) {
    bind::Agg a;
    a.kind = kind;
    a.argument = expr::Expr::column(1, types::Type::text());
    plan.aggregates.push_back(a);
  }
  plan.outputs = {bind::Output{bind::Output::Group{0}}, bind::Output{bind::Output::Aggregate{0}},
                  bind::Output{bind::Output::Aggregate{1}}};
  plan.names = {"k", "lo", "hi"};
  plan.types = {types::Type::integer(), types::Type::text(), types::Type::text()};
  return plan;
}

auto output_schema(const bind::Plan& plan) {
  std::vector<arrow::FieldRef> fields;
  for (size_t i = 0; i < plan.names.size(); ++i) fields.push_back(plan.types[i].field(plan.names[i], true));
  return arrow::schema(fields);
}

// MIN and MAX of a text argument come out as the groups' extremes: short and
// long values, groups whose rows are all NULL, in ranges.
TEST(GroupOutputTest, TextExtremesMatchAMapReference) {
  using namespace execute::aggregation;
  const bind::Plan plan = text_extremes_plan();
  const auto schema = output_schema(plan);
  std::mt19937_64 rng(5309);
  for (bool optimise : {true, false}) {
    memory::Budget budget(uint64_t{256} << 20);
    auto made = Aggregation::make(plan, {}, budget, optimise);
    ASSERT_TRUE(made) << made.error();
    Aggregation& agg = *made;
    execute::Metrics metrics;
    std::map<int64_t, size_t> index;
    std::vector<std::optional<std::string>> lo, hi;
    for (int b = 0; b < 3; ++b) {
      const size_t rows = 1 + rng() % 500;
      std::vector<std::optional<int128>> keys;
      arrow::BinaryBuilder text(arrow::utf8());
      for (size_t i = 0; i < rows; ++i) {
        const int64_t k = int64_t(rng() % 90);
        keys.push_back(int128(k));
        auto [at, added] = index.emplace(k, lo.size());
        if (added) {
          lo.emplace_back();
          hi.emplace_back();
        }
        // Keys past 80 see only NULLs.
        if (k >= 80 || rng() % 5 == 0) {
          text.append_null();
          continue;
        }
        const std::string v = (rng() % 2 ? "a long value past the inline bytes " : "v") + std::to_string(rng() % 1000);
        text.append(v);
        auto& l = lo[at->second];
        auto& h = hi[at->second];
        if (!l || v < *l) l = v;
        if (!h || v > *h) h = v;
      }
      EvaluatedBatch batch;
      batch.rows = rows;
      auto kv = expr::Value::adopt(decimal_column(keys), budget);
      auto t = text.finish();
      ASSERT_TRUE(t) << t.error();
      auto low = expr::Value::adopt(*t, budget);
      auto high = expr::Value::adopt(*t, budget);
      ASSERT_TRUE(kv && low && high);
      batch.keys.push_back(std::move(*kv));
      batch.inputs.emplace_back(std::move(*low));
      batch.inputs.emplace_back(std::move(*high));
      ASSERT_TRUE(agg.update(plan, metrics, std::move(batch)));
    }
    ASSERT_TRUE(agg.finish_updates());
    ASSERT_EQ(agg.groups(), lo.size());
    for (uint64_t first : {uint64_t(0), uint64_t(lo.size() / 3)}) {
      const uint64_t end = lo.size();
      auto out = agg.output_batch(plan, schema, first, end);
      ASSERT_TRUE(out) << out.error();
      const arrow::ArrayData& l = *(*out)->column(1);
      const arrow::ArrayData& h = *(*out)->column(2);
      for (uint64_t g = first; g < end; ++g) {
        const auto r = int64_t(g - first);
        ASSERT_EQ(l.is_null(r), !lo[g]) << g;
        ASSERT_EQ(h.is_null(r), !hi[g]) << g;
        if (lo[g]) { EXPECT_EQ(std::string(l.binary_value(r)), *lo[g]) << g; }
        if (hi[g]) { EXPECT_EQ(std::string(h.binary_value(r)), *hi[g]) << g; }
      }
    }
  }
}

// The bytes of TEXT MIN/MAX values are charged to the aggregation's budget
// as they grow and given back as they shrink: the charge over values of 1000
// bytes exceeds the charge over 4-byte values by those bytes, give or take
// the step the charge grows by; a budget without room for them refuses the
// update with its message.
TEST(StatesTest, TextExtremesAreChargedAsTheyGrow) {
  using namespace execute::aggregation;
  const bind::Plan plan = text_extremes_plan();
  const auto schema = output_schema(plan);
  constexpr size_t kGroups = 300, kLong = 1000;
  constexpr uint64_t kStep = 16 << 10;
  // The batches are paid from a budget of their own, so `budget` holds only
  // what the aggregation keeps.
  memory::Budget batches(uint64_t{256} << 20);
  auto batch_of = [&](const std::function<std::string(size_t)>& value) {
    std::vector<std::optional<int128>> keys;
    arrow::BinaryBuilder text(arrow::utf8());
    for (size_t g = 0; g < kGroups; ++g) {
      keys.push_back(int128(g));
      text.append(value(g));
    }
    EvaluatedBatch batch;
    batch.rows = kGroups;
    auto t = text.finish();
    EXPECT_TRUE(t);
    batch.keys.push_back(*expr::Value::adopt(decimal_column(keys), batches));
    batch.inputs.emplace_back(*expr::Value::adopt(*t, batches));
    batch.inputs.emplace_back(*expr::Value::adopt(*t, batches));
    return batch;
  };
  // Group g's value: its number, padded to `width` bytes with 'm'.
  auto padded = [](size_t width) {
    return [width](size_t g) {
      std::string v = std::to_string(1000 + g);
      v.resize(std::max(width, v.size()), 'm');
      return v;
    };
  };
  auto kept_after = [&](memory::Budget& budget, size_t width) -> Result<uint64_t> {
    QX_ASSIGN_OR_RETURN(Aggregation agg, Aggregation::make(plan, {}, budget, true));
    execute::Metrics metrics;
    QX_RETURN_IF_ERROR(agg.update(plan, metrics, batch_of(padded(width))));
    return budget.used();
  };
  {
    memory::Budget short_budget(uint64_t{256} << 20);
    auto short_used = kept_after(short_budget, 4);
    ASSERT_TRUE(short_used) << short_used.error();
    memory::Budget long_budget(uint64_t{256} << 20);
    auto long_used = kept_after(long_budget, kLong);
    ASSERT_TRUE(long_used) << long_used.error();
    const uint64_t text = 2 * kGroups * kLong;  // MIN and MAX hold every value
    EXPECT_GE(*long_used - *short_used + kStep, text);
    EXPECT_LE(*long_used - *short_used, text + 2 * kStep);
    // Half the room the values need: refused, with the budget's message.
    memory::Budget tight(*short_used + text / 2);
    auto refused = kept_after(tight, kLong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("resource-limit: accounted memory ", 0), 0u) << refused.error();

    // Shorter minima give their bytes back; longer maxima are charged; the
    // values read back are the extremes.
    memory::Budget budget(uint64_t{256} << 20);
    auto made = Aggregation::make(plan, {}, budget, true);
    ASSERT_TRUE(made) << made.error();
    Aggregation& agg = *made;
    execute::Metrics metrics;
    ASSERT_TRUE(agg.update(plan, metrics, batch_of(padded(kLong))));
    const uint64_t first = budget.used();
    auto low = [](size_t g) { return "0" + std::to_string(g % 10); };  // below every value so far
    ASSERT_TRUE(agg.update(plan, metrics, batch_of(low)));
    const uint64_t shrunk = budget.used();
    EXPECT_LE(shrunk + kGroups * kLong - 2 * kStep, first);
    ASSERT_TRUE(agg.update(plan, metrics, batch_of([](size_t g) { return std::string(2 * kLong, 'z'); })));
    EXPECT_GE(budget.used() - shrunk + kStep, kGroups * kLong);  // every maximum 1000 bytes longer
    ASSERT_TRUE(agg.finish_updates());
    auto out = agg.output_batch(plan, schema, 0, kGroups);
    ASSERT_TRUE(out) << out.error();
    for (size_t g = 0; g < kGroups; ++g) {
      ASSERT_EQ(std::string((*out)->column(1)->binary_value(int64_t(g))), low(g)) << g;
      ASSERT_EQ(std::string((*out)->column(2)->binary_value(int64_t(g))), std::string(2 * kLong, 'z')) << g;
    }
  }
}

}  // namespace
}  // namespace quorlix
