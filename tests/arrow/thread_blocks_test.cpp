// Blocks of up to 32 KiB wait in a list of the freeing thread's own: a
// block comes back for that thread's next request of its class and only
// of its class, reused blocks are zeroed where a fresh one would be, the
// list keeps its bounds and the cap of kept memory, a block freed on
// another thread joins that thread's list, and the lists are emptied when
// their thread ends and by release_all_threads(). Records (a buffer's or an
// array's block with its shared count) wait the same way, in a list per
// record size. With the lists switched off (the road before them), nothing
// waits and blocks and records allocated on either road may be freed on the
// other.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "arrow/array.h"
#include "arrow/buffer.h"
#include "arrow/kept_memory.h"
#include "arrow/thread_blocks.h"
#include "support/sanitizer.h"

namespace quorlix::arrow {
namespace {

// The sanitizer build keeps nothing, so that a use after free is caught.
const bool kKept = !test_support::address_sanitized();

// Runs `body` on a thread of its own: its list starts empty and is freed at
// the end.
template <class F>
void on_own_thread(F body) {
  std::thread(body).join();
}

bool all_zero(const Buffer& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (b.data()[i] != 0) return false;
  return true;
}

TEST(ThreadBlocks, ABlockServesItsThreadsNextRequestOfItsClass) {
  if (!kKept) GTEST_SKIP() << "the sanitizer build gives every block back to malloc";
  const uint64_t held_before = kept_memory::held_bytes();
  on_own_thread([&] {
    struct Case {
      size_t first, second;  // bytes asked for
      bool same;             // the second request gets the first block
    };
    const Case cases[] = {
        {32000, 31800, true},   // both in (31 KiB, 32 KiB]
        {32000, 30000, false},  // (29 KiB, 30 KiB]: another class
        {640, 640, true},       // exact multiples of 64 up to 1 KiB
        {640, 600, true},       // 600 rounds up to 640
        {640, 704, false},
        {1100, 1090, true},     // (1088, 1152]
        {1100, 1000, false},
        {32768, 32768, true},   // the largest such block
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.first << " then " << c.second);
      const uint8_t* first;
      {
        auto b = Buffer::allocate_for_overwrite(c.first);
        first = b->data();
        std::memset(b->mutable_data(), 0xA5, c.first);
      }
      EXPECT_EQ(thread_blocks_waiting(), 1u);
      auto again = Buffer::allocate(c.second);
      EXPECT_EQ(again->data() == first, c.same);
      EXPECT_EQ(again->size(), c.second);
      EXPECT_EQ(again->capacity(), round_up_64(c.second));  // the charge is what was asked for
      EXPECT_TRUE(all_zero(*again, 0, again->capacity()));
      auto over = Buffer::allocate_for_overwrite(c.second - 7);
      EXPECT_TRUE(all_zero(*over, c.second - 7, over->capacity()));  // the padding
      again.reset();
      over.reset();
      thread_blocks::release_all_threads();
      EXPECT_EQ(thread_blocks_waiting(), 0u);
    }
    // Bounds: at most 64 blocks and 512 KiB; the oldest make room.
    std::vector<void*> blocks;
    for (int i = 0; i < 100; ++i) blocks.push_back(allocate_block(64));
    for (void* b : blocks) free_block(b, 64);
    EXPECT_EQ(thread_blocks_waiting(), 64u);
    EXPECT_EQ(kept_memory::held_bytes() - held_before, 64u * 64);
    blocks.clear();
    for (int i = 0; i < 20; ++i) blocks.push_back(allocate_block(32768));
    for (void* b : blocks) free_block(b, 32768);
    EXPECT_EQ(thread_blocks_waiting(), 16u);
    EXPECT_EQ(kept_memory::held_bytes() - held_before, 16u * 32768);
  });
  // The thread's list went with it.
  EXPECT_EQ(kept_memory::held_bytes(), held_before);
}

TEST(ThreadBlocks, FreedOnAnotherThreadItJoinsThatThreadsList) {
  if (!kKept) GTEST_SKIP() << "the sanitizer build gives every block back to malloc";
  void* block = nullptr;
  on_own_thread([&] { block = allocate_block(4096); });
  on_own_thread([&] {
    free_block(block, 4096);
    EXPECT_EQ(thread_blocks_waiting(), 1u);
    EXPECT_EQ(allocate_block(4096), block);
    EXPECT_EQ(thread_blocks_waiting(), 0u);
    free_block(block, 4096);
  });
}

TEST(ThreadBlocks, TheCapOfKeptMemoryBoundsTheLists) {
  if (!kKept) GTEST_SKIP() << "the sanitizer build gives every block back to malloc";
  const uint64_t cap = kept_memory::cap_bytes();
  on_own_thread([&] {
    kept_memory::set_cap_bytes(kept_memory::held_bytes() + 2 * 1024);
    std::vector<void*> blocks;
    for (int i = 0; i < 4; ++i) blocks.push_back(allocate_block(1024));
    for (void* b : blocks) free_block(b, 1024);
    EXPECT_EQ(thread_blocks_waiting(), 2u);  // the others were freed
    kept_memory::set_cap_bytes(cap);
  });
  kept_memory::set_cap_bytes(cap);
}

TEST(ThreadBlocks, SwitchedOffNothingWaitsAndBlocksCrossTheRoads) {
  on_own_thread([] {
    testing::set_thread_blocks(false);
    void* off = allocate_block(30016);
    std::memset(off, 1, 30016);
    void* small = allocate_block(128);
    free_block(small, 128);
    EXPECT_EQ(thread_blocks_waiting(), 0u);
    testing::set_thread_blocks(true);
    // A block allocated with the lists off holds its class: kept now, it
    // serves a request of the class's full size.
    free_block(off, 30016);
    EXPECT_EQ(thread_blocks_waiting(), kKept ? 1u : 0u);
    void* on = allocate_block(30720);
    if (kKept) {
      EXPECT_EQ(on, off);
    }
    std::memset(on, 2, 30720);
    testing::set_thread_blocks(false);
    free_block(on, 30720);  // allocated on, freed off
    EXPECT_EQ(thread_blocks_waiting(), 0u);
    testing::set_thread_blocks(true);
  });
}

// Bytes the calling thread's lists hold, by the cap's count.
uint64_t held() { return kept_memory::held_bytes(); }

TEST(ThreadRecords, ARecordServesItsThreadsNextRecordOfItsSize) {
  if (!kKept) GTEST_SKIP() << "the sanitizer build gives every record back to malloc";
  const uint64_t before = held();
  on_own_thread([&] {
    // A buffer's record, freed, waits; the next buffer takes it.
    const Buffer* first;
    uint64_t buffer_record = 0;
    {
      auto b = Buffer::allocate(8);
      first = b.get();
      const uint64_t with_block = held();
      b.reset();
      // The 64-byte block went to the small blocks' list, the record to its own.
      buffer_record = held() - with_block - 64;
      EXPECT_GT(buffer_record, sizeof(Buffer));
    }
    auto again = Buffer::allocate_for_overwrite(8);
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(held() - before, 0u);  // both the block and the record were taken
    // An array's record is of another size: it waits in its own list and
    // serves the next array, not a buffer.
    const ArrayData* array;
    {
      auto a = make_array(int64(), 1, {nullptr, again});
      array = a.get();
    }
    const uint64_t array_record = held() - before;
    EXPECT_GT(array_record, sizeof(ArrayData));
    auto b = Buffer::allocate(8);
    EXPECT_NE(static_cast<const void*>(b.get()), static_cast<const void*>(array));
    auto a = make_array(int64(), 1, {nullptr, b});
    EXPECT_EQ(a.get(), array);
    EXPECT_EQ(a->values<int64_t>()[0], 0);  // Buffer::allocate zeroes, as a fresh one
    a.reset();
    b.reset();
    again.reset();
    thread_blocks::release_all_threads();
    EXPECT_EQ(held(), before);
    // A batch's record as well.
    const RecordBatch* batch;
    {
      auto r = RecordBatch::make_unchecked(nullptr, {}, 3);
      batch = r.get();
    }
    EXPECT_GT(held(), before);
    auto next = RecordBatch::make_unchecked(nullptr, {}, 5);
    EXPECT_EQ(next.get(), batch);
    EXPECT_EQ(next->num_rows, 5);
    EXPECT_EQ(held(), before);
    next.reset();
    thread_blocks::release_all_threads();
    // Bounds: at most kThreadRecords records of a size wait; the rest are freed.
    std::vector<BufferRef> many;
    for (size_t i = 0; i < kThreadRecords + 40; ++i) many.push_back(Buffer::wrap(nullptr, 0, nullptr));
    many.clear();
    EXPECT_EQ(held() - before, kThreadRecords * buffer_record);
  });
  // The thread's lists went with it.
  EXPECT_EQ(held(), before);
}

TEST(ThreadRecords, FreedOnAnotherThreadARecordJoinsThatThreadsList) {
  if (!kKept) GTEST_SKIP() << "the sanitizer build gives every record back to malloc";
  BufferRef made;
  on_own_thread([&] { made = Buffer::wrap(nullptr, 0, nullptr); });
  const Buffer* record = made.get();
  on_own_thread([&] {
    const uint64_t before = held();
    made.reset();
    EXPECT_GT(held(), before);
    auto again = Buffer::wrap(nullptr, 0, nullptr);
    EXPECT_EQ(again.get(), record);
    EXPECT_EQ(held(), before);
  });
}

TEST(ThreadRecords, SwitchedOffNothingWaitsAndRecordsCrossTheRoads) {
  on_own_thread([] {
    const uint64_t before = held();
    testing::set_thread_blocks(false);
    auto off = Buffer::allocate(100);
    auto off_array = make_array(int64(), 12, {nullptr, off});
    auto other = Buffer::wrap(nullptr, 0, nullptr);
    other.reset();
    EXPECT_EQ(held(), before);
    testing::set_thread_blocks(true);
    auto on = Buffer::allocate(100);
    auto on_array = make_array(int64(), 12, {nullptr, on});
    // Made off, freed on: the records join the lists.
    off_array.reset();
    off.reset();
    EXPECT_EQ(held() > before, kKept);
    testing::set_thread_blocks(false);
    // Made on, freed off: back to malloc.
    const uint64_t now = held();
    on_array.reset();
    on.reset();
    EXPECT_EQ(held(), now);
    testing::set_thread_blocks(true);
    thread_blocks::release_all_threads();
    EXPECT_EQ(held(), before);
  });
}

}  // namespace
}  // namespace quorlix::arrow
