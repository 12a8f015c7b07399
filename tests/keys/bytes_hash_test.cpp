// The byte hash of in-memory tables and routing (common/hash_mix.h): keys
// that differ anywhere, or only in length, hash apart; the seed changes
// every hash; the low bits a table's slots take, and the high bits a
// partition takes, spread like random numbers for keys that differ in
// few bits.
#include "common/hash_mix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace quorlix {
namespace {

uint64_t hash_of(const std::string& s, uint64_t seed) { return hash_bytes(s.data(), s.size(), seed); }

TEST(BytesHash, KeysDifferingInOneByteOrInLengthHashApart) {
  // Every length about the 4, 8, 16 and 48-byte steps of the reading.
  std::mt19937_64 rng(11);
  for (const uint64_t seed : {uint64_t(0), uint64_t(0x9E3779B97F4A7C15ULL), uint64_t(rng())}) {
    for (size_t n = 0; n <= 120; ++n) {
      std::string base(n, '\0');
      for (char& c : base) c = char(rng());
      std::set<uint64_t> seen = {hash_of(base, seed)};
      for (size_t at = 0; at < n; ++at) {
        for (const int flip : {0x01, 0x80, 0xff}) {
          std::string k = base;
          k[at] = char(k[at] ^ flip);
          ASSERT_TRUE(seen.insert(hash_of(k, seed)).second) << "length " << n << " byte " << at;
        }
      }
    }
    // A run of zero bytes of every length (the words read are all zero).
    std::set<uint64_t> zeros;
    for (size_t n = 0; n <= 200; ++n) ASSERT_TRUE(zeros.insert(hash_of(std::string(n, '\0'), seed)).second) << n;
  }
}

TEST(BytesHash, TheSeedChangesTheHash) {
  for (const std::string& k : {std::string(), std::string("a"), std::string("MAIL"), std::string(16, 'x'),
                               std::string(100, 'y')}) {
    std::set<uint64_t> seen;
    for (uint64_t seed = 0; seed < 64; ++seed) ASSERT_TRUE(seen.insert(hash_of(k, seed * 0x2545F4914F6CDD1DULL)).second);
  }
}

TEST(BytesHash, LowAndHighBitsSpreadNumberedKeys) {
  // Keys such as a key row's encoded number or a dated text: 2^16 of them
  // into 2^10 buckets by the low bits, and by the high bits; each bucket
  // expects 64, and no bucket of a sound hash strays near 2x or 0.
  for (const char* prefix : {"", "1995-03-", "a fixed prefix of more than sixteen bytes "}) {
    std::vector<int> low(1024), high(1024);
    for (uint32_t i = 0; i < 65536; ++i) {
      std::string k = prefix;
      k.append(reinterpret_cast<const char*>(&i), sizeof(i));
      const uint64_t h = hash_of(k, 0x243F6A8885A308D3ULL);
      ++low[h & 1023];
      ++high[h >> 54];
    }
    for (int b = 0; b < 1024; ++b) {
      EXPECT_GT(low[b], 24) << prefix << " low bucket " << b;
      EXPECT_LT(low[b], 110) << prefix << " low bucket " << b;
      EXPECT_GT(high[b], 24) << prefix << " high bucket " << b;
      EXPECT_LT(high[b], 110) << prefix << " high bucket " << b;
    }
  }
}

}  // namespace
}  // namespace quorlix
