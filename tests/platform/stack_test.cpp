// The stack guard: what a thread has left is read from its own bounds, and
// a guarded recursion stops with the recursion-limit message before the
// stack runs out, on small thread stacks as on the main thread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/stack.h"
#include "support/small_stack.h"

namespace quorlix::platform {
namespace {

// Recurses with a frame of about 1 KiB per level until `depth` or the guard.
[[gnu::noinline]] Result<size_t> descend(size_t depth, volatile char* sink) {
  QX_CHECK_STACK();
  char frame[1024];
  std::memset(frame, int(depth & 0x7f), sizeof frame);
  sink[0] = frame[depth % sizeof frame];
  if (depth == 0) return size_t{0};
  auto below = descend(depth - 1, frame);
  if (!below) return below;
  return *below + 1 + size_t(frame[0] == 0x7f);
}

struct Reach {
  bool stopped = false;
  std::string message;
  size_t left = 0;
  size_t margin = 0;
};

Reach reach(size_t stack_bytes, size_t depth) {
  Reach out;
  test_support::run_with_stack(stack_bytes, [&] {
    out.left = stack_left();
    out.margin = stack_margin();
    char sink[1];
    auto r = descend(depth, sink);
    out.stopped = !r;
    if (!r) out.message = r.error();
  });
  return out;
}

TEST(StackGuard, ThreadBoundsAreItsOwn) {
  const Reach small = reach(256 << 10, 0);
  EXPECT_GT(small.left, 0u);
  EXPECT_LT(small.left, size_t(256) << 10);
  EXPECT_GE(small.margin, size_t(64) << 10);
  const Reach large = reach(4 << 20, 0);
  EXPECT_GT(large.left, size_t(3) << 20);
  EXPECT_LT(large.left, size_t(4) << 20);
  EXPECT_GT(large.margin, small.margin);
  // The calling thread: some stack left, more than its margin.
  EXPECT_GT(stack_left(), stack_margin());
  EXPECT_FALSE(stack_low());
}

TEST(StackGuard, DeepRecursionStopsWithTheRecursionLimitMessage) {
  for (size_t stack : {size_t(256) << 10, size_t(1) << 20}) {
    const Reach r = reach(stack, 100000);
    EXPECT_TRUE(r.stopped) << stack;
    EXPECT_EQ(r.message, kDeepMessage);
  }
  // A shallow recursion passes.
  const Reach shallow = reach(1 << 20, 50);
  EXPECT_FALSE(shallow.stopped) << shallow.message;
}

}  // namespace
}  // namespace quorlix::platform
