// The per-thread block cache: a released block of a cached size comes back
// for the next request of exactly that size (and only that size), small and
// huge blocks are never held, the cache holds at most kMaxBlocks blocks and
// kMaxBytes bytes, a block released on another thread joins that thread's
// cache, and a thread's cache is freed when it ends (the sanitizer build's
// leak check).
#include "parquet/block_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace quorlix::parquet::block_cache {
namespace {

TEST(BlockCache, ReusesOnlyExactSizesWithinItsBounds) {
  // Run on a thread of its own: the cache starts empty and is freed at the end.
  std::thread([] {
    const size_t size = 128 << 10;
    void* a = allocate(size);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % kAlignment, 0u);
    std::memset(a, 7, size);
    release(a, size);
    EXPECT_EQ(cached_blocks(), 1u);
    void* other = allocate(size + kAlignment);  // another size: a fresh block
    EXPECT_NE(other, a);
    EXPECT_EQ(cached_blocks(), 1u);
    void* again = allocate(size);
    EXPECT_EQ(again, a);
    EXPECT_EQ(cached_blocks(), 0u);
    release(other, size + kAlignment);
    release(again, size);
    EXPECT_EQ(cached_blocks(), 2u);
    // Small and huge blocks are freed outright.
    release(allocate(kMinBytes - kAlignment), kMinBytes - kAlignment);
    release(allocate(kMaxBytes + kAlignment), kMaxBytes + kAlignment);
    EXPECT_EQ(cached_blocks(), 2u);
    // At most kMaxBlocks blocks and kMaxBytes bytes wait.
    std::vector<void*> held;
    for (size_t i = 0; i < 2 * kMaxBlocks; ++i) held.push_back(allocate(kMinBytes));
    for (void* p : held) release(p, kMinBytes);
    EXPECT_EQ(cached_blocks(), kMaxBlocks);
    held.clear();
    for (size_t i = 0; i < kMaxBlocks; ++i) held.push_back(allocate(kMinBytes));
    EXPECT_EQ(cached_blocks(), 2u);  // the two 128 KiB blocks are still cached
    for (void* p : held) release(p, kMinBytes);
    EXPECT_EQ(cached_blocks(), kMaxBlocks);
  }).join();
  std::thread([] {
    std::vector<void*> big;
    for (int i = 0; i < 3; ++i) big.push_back(allocate(kMaxBytes / 2));
    for (void* p : big) release(p, kMaxBytes / 2);
    EXPECT_EQ(cached_blocks(), 2u);  // a third would pass kMaxBytes
  }).join();
}

TEST(BlockCache, ABlockReleasedOnAnotherThreadJoinsThatThreadsCache) {
  const size_t size = 256 << 10;
  void* block = nullptr;
  std::thread([&] { block = allocate(size); }).join();
  std::thread([&] {
    release(block, size);
    EXPECT_EQ(cached_blocks(), 1u);
    EXPECT_EQ(allocate(size), block);
    release(block, size);
  }).join();
}

}  // namespace
}  // namespace quorlix::parquet::block_cache
