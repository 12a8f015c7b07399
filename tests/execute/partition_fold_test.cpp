// Keys spread over partitions by blocks: every key comes back from its
// partition and local key, keys of one block keep their distances, and a
// partition's local keys stay as dense as the keys it was dealt. The
// positions of kept groups among all partitions' groups, searched for or
// walked to, are the counts of smaller tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "execute/aggregation/partition_fold.h"

namespace quorlix {
namespace {

using types::int128;
using namespace execute::aggregation::partition_fold;

int128 pow10(int n) {
  int128 v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

TEST(PartitionFold, EveryKeyComesBackFromItsPartitionAndLocalKey) {
  std::vector<int128> keys = {0, 1, -1, 32767, 32768, -32768, -32769, INT64_MAX, INT64_MIN,
                              int128(INT64_MAX) + 1, int128(INT64_MIN) - 1, int128(1) << 62,
                              int128(1) << 100, -(int128(1) << 100), pow10(38) - 1,
                              -(pow10(38) - 1)};
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000; ++i) {
    keys.push_back(int128(int64_t(rng())));
    keys.push_back((int128(int64_t(rng())) << 40) + int128(rng() % 1000));
  }
  // Both sides of the 64-bit shortcut real_keys takes below 2^56.
  for (int128 edge : {int128(1) << 56, -(int128(1) << 56)}) {
    for (int d = -40000; d <= 40000; d += 1237) keys.push_back(edge + d);
  }
  for (uint64_t partitions : {1u, 2u, 3u, 4u, 7u, 32u, 64u}) {
    std::vector<std::vector<int128>> locals(partitions), expected(partitions);
    for (int128 k : keys) {
      const Placed at = place(k, partitions);
      ASSERT_LT(at.partition, partitions);
      ASSERT_TRUE(key_of(at.local, at.partition, partitions) == k) << partitions;
      // No farther from zero than the key: local keys never overflow.
      ASSERT_TRUE((k >= 0 ? at.local <= k : at.local >= k)) << partitions;
      // Keys of one block are moved by the same amount: a batch of one
      // block takes the shift of its block's first key for every row.
      const int128 start = k & ~((int128{1} << 15) - 1);
      ASSERT_TRUE(at.local - k == place(start, partitions).local - start) << partitions;
      locals[at.partition].push_back(at.local);
      expected[at.partition].push_back(k);
    }
    // A partition's local keys all at once give the same keys back.
    for (uint64_t p = 0; p < partitions; ++p) {
      real_keys(locals[p].data(), locals[p].size(), p, partitions);
      ASSERT_TRUE(locals[p] == expected[p]) << partitions << " partition " << p;
    }
  }
}

// one_block against the keys' blocks compared one by one: edges of a
// block on both sides of zero, keys differing only in their high word, and
// a differing key at either end of long columns.
TEST(PartitionFold, OneBlockTellsKeysOfOneBlock) {
  auto column = [](const std::vector<int128>& keys) {
    arrow::Decimal128Builder b(38, 0);
    for (int128 k : keys) b.append(k);
    return b.finish_unchecked();
  };
  auto reference = [](const std::vector<int128>& keys) {
    for (int128 k : keys) {
      if ((k >> 15) != (keys[0] >> 15)) return false;
    }
    return true;
  };
  const int128 high = int128(1) << 64;
  std::vector<std::vector<int128>> cases = {
      {5}, {0, 32767}, {0, 32768}, {-1, -32768}, {-1, 0}, {-32769, -32768}, {7, 7 + high}, {7 + high, 7 + high + 1},
      {-high, -high + 32767}, {INT64_MAX, int128(INT64_MAX) - 32767}, {INT64_MAX, int128(INT64_MAX) + 1},
      {INT64_MIN, int128(INT64_MIN) - 1}, {-(int128(1) << 100), -(int128(1) << 100) + 5},
  };
  for (int64_t n : {511, 512, 513, 2000}) {
    std::vector<int128> keys(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) keys[size_t(i)] = 3 * 32768 + (i * 7) % 32768;
    cases.push_back(keys);
    for (size_t at : {size_t(0), size_t(n - 1), size_t(n / 2)}) {
      auto off = keys;
      off[at] += 32768;
      cases.push_back(off);
      off = keys;
      off[at] += high;
      cases.push_back(off);
    }
  }
  for (const auto& keys : cases) {
    EXPECT_EQ(one_block(*column(keys)), reference(keys)) << keys.size() << " keys from " << int64_t(keys[0]);
  }
  // A column with a validity buffer, or without rows, never qualifies.
  arrow::Decimal128Builder with_null(38, 0);
  with_null.append(1);
  with_null.append_null();
  EXPECT_FALSE(one_block(*with_null.finish_unchecked()));
  EXPECT_FALSE(one_block(*column({})));
}

TEST(PartitionFold, DealtBlocksKeepAPartitionsKeysDense) {
  // Consecutive keys over 4 x 3 blocks on both sides of zero: each of 4
  // partitions gets three whole blocks, packed side by side.
  const uint64_t partitions = 4;
  const int64_t block = 32768;
  std::vector<std::set<int128>> locals(partitions);
  for (int64_t k = -6 * block; k < 6 * block; ++k) {
    const Placed at = place(k, partitions);
    ASSERT_TRUE(locals[at.partition].insert(at.local).second) << int64_t(k);
  }
  for (const auto& set : locals) {
    ASSERT_EQ(set.size(), size_t(3 * block));
    EXPECT_EQ(int64_t(*set.rbegin() - *set.begin()), 3 * block - 1);
  }
}

}  // namespace
// Every partition's row tokens rise; a kept group's position is the count
// of all partitions' tokens below its own. Searched (few kept among many)
// and walked (many kept) against that count made here, with empty
// partitions, kept groups at either end, none and all.
TEST(PartitionFold, KeptPositionsCountTheTokensBelow) {
  std::mt19937_64 random(7);
  struct Case {
    size_t partitions;
    size_t groups;  // over all partitions
    size_t kept;
  };
  const Case cases[] = {{1, 5000, 3}, {5, 20000, 1}, {5, 20000, 12}, {8, 30000, 40},
                        {3, 4000, 4000}, {4, 9000, 0}, {6, 100, 7}, {5, 20000, 2000}};
  for (const Case& c : cases) {
    // Distinct tokens dealt to partitions at random (some may get none).
    std::vector<std::vector<uint64_t>> lists(c.partitions);
    std::vector<uint64_t> every;
    uint64_t token = 0;
    for (size_t g = 0; g < c.groups; ++g) {
      token += 1 + random() % 9;
      every.push_back(token);
      lists[c.partitions == 1 ? 0 : random() % (c.partitions - (c.partitions > 2 ? 1 : 0))].push_back(token);
    }
    std::vector<uint64_t> kept;
    std::set<size_t> picked;
    if (c.kept > 0) {
      picked.insert(0);
      picked.insert(c.groups - 1);
    }
    while (picked.size() < c.kept) picked.insert(size_t(random() % c.groups));
    for (size_t g : picked) kept.push_back(every[g]);
    std::vector<const std::vector<uint64_t>*> tokens;
    for (const auto& l : lists) tokens.push_back(&l);
    std::vector<uint64_t> got = kept;
    tokens_before(tokens, got);
    ASSERT_EQ(got.size(), kept.size());
    for (size_t r = 0; r < kept.size(); ++r) {
      const auto below = uint64_t(std::lower_bound(every.begin(), every.end(), kept[r]) - every.begin());
      ASSERT_EQ(got[r], below) << "partitions " << c.partitions << " kept " << c.kept << " at " << r;
    }
  }
}

}  // namespace quorlix
