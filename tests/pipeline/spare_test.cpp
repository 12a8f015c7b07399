// The group lists the pipelined aggregation keeps between aggregations:
// what comes back out is empty, has the room asked for, and a growing list
// keeps its elements in order whichever memory it moves to.
#include "execute/aggregation/spare.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "arrow/kept_memory.h"
#include "execute/aggregation.h"
#include "support/sanitizer.h"

namespace quorlix::execute::aggregation {
namespace {

template <class T>
T value_at(size_t i);
template <>
uint64_t value_at<uint64_t>(size_t i) { return i * 3 + 1; }
template <>
types::I256 value_at<types::I256>(size_t i) { return types::I256(types::int128(i) * -7); }
template <>
Token value_at<Token>(size_t i) { return Token{i, i + 1, i * 5}; }
template <>
types::int128 value_at<types::int128>(size_t i) { return (types::int128(1) << 70) - types::int128(i); }

template <class T>
void kept_lists_come_back_empty_with_room() {
  spare::release();
  EXPECT_EQ(spare::kept_bytes(), 0u);
  // A list grown from a few elements to many, in steps: every element stays,
  // in order, and the room is always at least what was asked for.
  std::vector<T> list;
  size_t n = 0;
  for (size_t want : {size_t{10}, size_t{5000}, size_t{5001}, size_t{200000}, size_t{90000}}) {
    spare::reserve(list, want);
    ASSERT_GE(list.capacity(), want);
    while (n < want) list.push_back(value_at<T>(n++));
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(list[i], value_at<T>(i)) << i;
  }
  const size_t room = list.capacity();
  const T* memory = list.data();
  spare::give(list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.capacity(), 0u);
  EXPECT_LE(spare::kept_bytes(), kept_memory::cap_bytes());
  // Nothing kept has room for more than the largest list given, and no
  // list with more room than a taker names as its most is handed out (the
  // smaller lists given up on the way hold 5,000 and 10,000 elements).
  EXPECT_EQ(spare::take<T>(room + 1, SIZE_MAX).capacity(), 0u);
  EXPECT_EQ(spare::take<T>(room / 2, room - 1).capacity(), 0u);
  EXPECT_EQ(spare::take<T>(2, 1).capacity(), 0u);
  if (!test_support::address_sanitized()) {
    // The list given serves a demand within its room, empty, and only once.
    std::vector<T> again = spare::take<T>(room / 2, room);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(again.capacity(), room);
    EXPECT_EQ(again.data(), memory);
    EXPECT_EQ(spare::take<T>(room / 2, room).capacity(), 0u) << "a list is handed out once";
    // reserve takes it only for exactly the room it would allocate.
    spare::give(again);
    std::vector<T> near;
    spare::reserve(near, room - 1);
    EXPECT_EQ(near.capacity(), room - 1);
    EXPECT_NE(near.data(), memory);
    std::vector<T> exact;
    spare::reserve(exact, room);
    EXPECT_EQ(exact.capacity(), room);
    EXPECT_EQ(exact.data(), memory);
  } else {
    // Builds that keep nothing give every list back to the system.
    EXPECT_EQ(spare::kept_bytes(), 0u);
    EXPECT_EQ(spare::take<T>(1, SIZE_MAX).capacity(), 0u);
  }
  // Small lists are never kept.
  spare::release();
  std::vector<T> small(16, value_at<T>(3));
  spare::give(small);
  EXPECT_TRUE(small.empty());
  EXPECT_EQ(spare::kept_bytes(), 0u);
  EXPECT_EQ(spare::take<T>(1, SIZE_MAX).capacity(), 0u);
  spare::release();
  EXPECT_EQ(spare::kept_bytes(), 0u);
}

TEST(SpareGroupLists, KeptListsComeBackEmptyWithRoomForEveryElementType) {
  kept_lists_come_back_empty_with_room<uint64_t>();
  kept_lists_come_back_empty_with_room<types::I256>();
  kept_lists_come_back_empty_with_room<Token>();
  kept_lists_come_back_empty_with_room<types::int128>();
}

}  // namespace
}  // namespace quorlix::execute::aggregation
