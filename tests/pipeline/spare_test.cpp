// The group lists the pipelined aggregation keeps between aggregations:
// what comes back out is empty, has the room asked for, and a growing list
// keeps its elements in order whichever memory it moves to.
#include "execute/aggregation/spare.h"

#include <gtest/gtest.h>

#include "execute/aggregation.h"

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
  EXPECT_LE(spare::kept_bytes(), spare::kBytes);
  // Nothing kept has room for more than the largest list given.
  EXPECT_EQ(spare::take<T>(room + 1).capacity(), 0u);
  // A kept list (builds that keep them) serves a smaller demand, empty.
  std::vector<T> again = spare::take<T>(room / 2);
  EXPECT_TRUE(again.empty());
  if (again.capacity() > 0) {
    EXPECT_GE(again.capacity(), room / 2);
    EXPECT_EQ(again.data(), memory);
    EXPECT_EQ(spare::take<T>(1).capacity(), 0u) << "a list is handed out once";
  }
  // Small lists are never kept.
  std::vector<T> small(16, value_at<T>(3));
  spare::give(small);
  EXPECT_TRUE(small.empty());
  EXPECT_EQ(spare::take<T>(1).capacity(), 0u);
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
