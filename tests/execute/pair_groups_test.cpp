// PairGroups against a std::map of the same keys: keys inserted with rising
// ids, some ids skipped (groups kept elsewhere by the owner), through many
// rebuilds, with and without room reserved first; every key finds its id
// and every other pair finds nothing, including the keys made of the
// extreme 64-bit values and the all-zero pair that skipped ids hold.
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

TEST(PairGroups, FindsEveryKeyItsIdAndNothingElse) {
  struct Case {
    uint64_t rows, spread, skip_every;  // skip_every 0: no ids kept elsewhere
    bool reserve;
  };
  const Case cases[] = {{20000, 300, 0, false}, {20000, 300, 3, false}, {50000, 100000, 7, false},
                        {50000, 100000, 0, true}, {3, 2, 2, false}};
  for (const Case& c : cases) {
    group_index::PairGroups groups;
    if (c.reserve) groups.reserve(size_t(c.rows));
    std::map<Pair, uint64_t> expected;
    uint64_t next_id = 0;
    for (uint64_t i = 0; i < c.rows; ++i) {
      const Pair k = pair_of(i * 31 + c.spread, c.spread);
      const uint64_t h = groups.hash(k.first, k.second);
      const auto found = groups.find(k.first, k.second, h);
      const auto it = expected.find(k);
      ASSERT_EQ(found.has_value(), it != expected.end()) << "row " << i;
      if (found) {
        ASSERT_EQ(*found, it->second) << "row " << i;
        continue;
      }
      // An id now and then goes to a group the owner keeps elsewhere.
      if (c.skip_every != 0 && i % c.skip_every == 0) ++next_id;
      groups.insert_absent(k.first, k.second, h, next_id);
      expected.emplace(k, next_id++);
    }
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
