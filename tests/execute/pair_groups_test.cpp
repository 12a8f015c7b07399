// PairGroups against a std::map of the same keys: keys inserted with rising
// ids, some ids skipped (groups kept elsewhere by the owner), through many
// rebuilds, with and without room reserved first; every key finds its id
// and every other pair finds nothing, including the keys made of the
// extreme 64-bit values and the all-zero pair that skipped ids hold. The
// compact index (the keys held in its slots while both values fit 32
// bits, a table at most 5/8 full) against the non-compact one fed the same
// keys: the same ids, the same room_bytes() all along, which owners charge
// to their budget, and never more bytes held than the non-compact index
// holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "group_index.h"
#include "support/mix.h"

namespace quorlix {
namespace {

using test_support::mix;
using Pair = std::pair<uint64_t, uint64_t>;

// Few distinct values per side (many repeats), spread over the whole range.
Pair pair_of(uint64_t i, uint64_t spread) {
  static const uint64_t kEdges[] = {0, 1, uint64_t(INT64_MAX), uint64_t(INT64_MIN), UINT64_MAX, 2};
  const uint64_t h = mix(i);
  const uint64_t a = h % 7 == 0 ? kEdges[(h >> 8) % 6] : (h >> 16) % spread;
  const uint64_t b = (h >> 3) % 5 == 0 ? kEdges[(h >> 40) % 6] : uint64_t(-int64_t((h >> 24) % spread));
  return {a, b};
}

// Small non-negative values on both sides (each fits 32 bits), their
// high words differing from neighbours' only above bit 32 for some.
Pair narrow_pair_of(uint64_t i, uint64_t spread) {
  const uint64_t h = mix(i);
  return {(h >> 16) % spread, (h >> 40) % spread};
}

TEST(PairGroups, FindsEveryKeyItsIdAndNothingElse) {
  struct Case {
    uint64_t rows, spread, skip_every;  // skip_every 0: no ids kept elsewhere
    bool reserve;
    uint64_t narrow_rows;  // rows of narrow_pair_of before pair_of's
  };
  const Case cases[] = {{20000, 300, 0, false, 0},         {20000, 300, 3, false, 0},
                        {50000, 100000, 7, false, 0},      {50000, 100000, 0, true, 0},
                        {3, 2, 2, false, 0},               {60000, 100000, 5, false, 60000},
                        {60000, 50000, 0, true, 30000},    {40000, 4000000000, 3, false, 20001},
                        // Values just past 32 bits among those that fit.
                        {60000, uint64_t{1} << 33, 0, false, 60000}};
  for (const Case& c : cases) {
    group_index::PairGroups groups;
    // The non-compact index fed the same keys.
    group_index::PairGroups plain(false);
    if (c.reserve) {
      groups.reserve(size_t(c.rows));
      plain.reserve(size_t(c.rows));
    }
    std::map<Pair, uint64_t> expected;
    uint64_t next_id = 0;
    for (uint64_t i = 0; i < c.rows; ++i) {
      const Pair k = i < c.narrow_rows ? narrow_pair_of(i * 31 + c.spread, c.spread)
                                       : pair_of(i * 31 + c.spread, c.spread);
      const uint64_t h = groups.hash(k.first, k.second);
      const auto found = groups.find(k.first, k.second, h);
      const auto it = expected.find(k);
      ASSERT_EQ(found.has_value(), it != expected.end()) << "row " << i;
      const uint64_t plain_hash = plain.hash(k.first, k.second);
      ASSERT_EQ(plain.find(k.first, k.second, plain_hash), found) << "row " << i;
      if (found) {
        ASSERT_EQ(*found, it->second) << "row " << i;
        continue;
      }
      // An id now and then goes to a group the owner keeps elsewhere.
      if (c.skip_every != 0 && i % c.skip_every == 0) ++next_id;
      groups.insert_absent(k.first, k.second, h, next_id);
      plain.insert_absent(k.first, k.second, plain_hash, next_id);
      expected.emplace(k, next_id++);
      if (i % 997 == 0) {
        ASSERT_LE(groups.held_bytes(), plain.held_bytes()) << "row " << i;
        for (const uint64_t n : {uint64_t{1}, groups.size() + 1, 2 * groups.size() + 100, 5 * c.rows}) {
          ASSERT_EQ(groups.room_bytes(size_t(n)), plain.room_bytes(size_t(n))) << "row " << i << " n " << n;
        }
      }
    }
    // Narrow while every key was.
    EXPECT_EQ(groups.narrow(), c.narrow_rows >= c.rows && c.spread <= (uint64_t{1} << 32));
    EXPECT_FALSE(plain.narrow());
    EXPECT_EQ(plain.size(), groups.size());
    ASSERT_EQ(groups.size(), expected.size());
    for (const auto& [k, id] : expected) {
      const auto found = groups.find(k.first, k.second, groups.hash(k.first, k.second));
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, id);
    }
    // Pairs never inserted, the all-zero one among them unless it was.
    for (uint64_t i = 0; i < 2000; ++i) {
      const Pair k{mix(i) | 1, mix(i + 7)};
      if (expected.contains(k)) continue;
      EXPECT_FALSE(groups.find(k.first, k.second, groups.hash(k.first, k.second)).has_value());
    }
    if (!expected.contains(Pair{0, 0})) {
      EXPECT_FALSE(groups.find(0, 0, groups.hash(0, 0)).has_value());
    }
  }
}

}  // namespace
}  // namespace quorlix
