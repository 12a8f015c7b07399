// Threads on pooled stacks against std::thread: the same stack size, a
// stack usable to its depth, thread-local state fresh in every thread, and
// the stack of a joined thread serving the next one instead of a new one.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/pooled_thread.h"
#include "platform/thread_name.h"

namespace quorlix::platform {
namespace {

struct StackRange {
  uintptr_t low = 0;
  size_t bytes = 0;
};

// The calling thread's stack as the thread library reports it.
StackRange current_stack() {
  pthread_attr_t attr;
  StackRange r;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return r;
  void* low = nullptr;
  pthread_attr_getstack(&attr, &low, &r.bytes);
  pthread_attr_destroy(&attr);
  r.low = reinterpret_cast<uintptr_t>(low);
  return r;
}

// Touches `bytes` of stack below the caller's frame, a page at a time.
__attribute__((noinline)) uint64_t touch_stack(size_t bytes) {
  constexpr size_t kStep = 64 << 10;
  volatile unsigned char frame[kStep];
  for (size_t i = 0; i < kStep; i += 4096) frame[i] = static_cast<unsigned char>(i >> 12);
  uint64_t sum = frame[kStep - 4096];
  if (bytes > kStep) sum += touch_stack(bytes - kStep);
  return sum;
}

thread_local int g_fresh = 7;

TEST(PooledThread, StacksMatchStdThreadAndAreReusedAfterJoin) {
  StackRange standard;
  std::thread([&] { standard = current_stack(); }).join();
  ASSERT_GT(standard.bytes, 0u);

  std::vector<StackRange> first(6);
  {
    std::vector<PooledThread> threads;
    std::atomic<int> ready{0};
    for (size_t i = 0; i < first.size(); ++i) {
      threads.emplace_back([&, i] {
        set_current_thread_name("quorlix-scan-" + std::to_string(i));
        first[i] = current_stack();
        // Most of the stack is usable, as on a std::thread's.
        EXPECT_GT(touch_stack(standard.bytes - (standard.bytes >> 3)), 0u);
        EXPECT_EQ(g_fresh, 7);
        g_fresh = 99;
        ready.fetch_add(1);
        while (ready.load() < int(first.size())) std::this_thread::yield();  // all alive at once
        EXPECT_EQ(current_thread_name(), "quorlix-scan-" + std::to_string(i));
      });
    }
    for (auto& t : threads) {
      ASSERT_TRUE(t.joinable());
      t.join();
      EXPECT_FALSE(t.joinable());
    }
  }
  std::set<uintptr_t> seen;
  for (const StackRange& r : first) {
    EXPECT_EQ(r.bytes, standard.bytes);
    seen.insert(r.low);
  }
  EXPECT_EQ(seen.size(), first.size());
  EXPECT_GE(pooled_stacks(), first.size());

  // The next threads find those stacks again, with fresh thread-locals.
  for (int round = 0; round < 3; ++round) {
    std::vector<StackRange> again(first.size());
    std::vector<PooledThread> threads;
    for (size_t i = 0; i < again.size(); ++i) {
      threads.emplace_back([&, i] {
        again[i] = current_stack();
        EXPECT_EQ(g_fresh, 7);
        g_fresh = 42;
      });
    }
    for (auto& t : threads) t.join();
    for (const StackRange& r : again) {
      EXPECT_EQ(r.bytes, standard.bytes);
      EXPECT_TRUE(seen.contains(r.low)) << "round " << round << ": a stack was mapped afresh";
    }
  }
}

TEST(PooledThread, MovesKeepOneOwnerAndTheNumberKeptIsBounded) {
  std::atomic<int> ran{0};
  PooledThread a([&] { ran.fetch_add(1); });
  PooledThread b(std::move(a));
  EXPECT_FALSE(a.joinable());
  EXPECT_TRUE(b.joinable());
  PooledThread c;
  EXPECT_FALSE(c.joinable());
  c = std::move(b);
  EXPECT_FALSE(b.joinable());
  EXPECT_THROW(b.join(), std::system_error);
  c.join();
  EXPECT_EQ(ran.load(), 1);

  // More threads alive at once than the pool keeps: every one runs, and
  // the pool keeps no more than its bound afterwards.
  std::vector<PooledThread> many;
  std::atomic<int> alive{0};
  const int n = int(kPooledStacks) + 8;
  for (int i = 0; i < n; ++i) {
    many.emplace_back([&] {
      alive.fetch_add(1);
      while (alive.load() < n) std::this_thread::yield();
    });
  }
  for (auto& t : many) t.join();
  EXPECT_EQ(alive.load(), n);
  EXPECT_LE(pooled_stacks(), kPooledStacks);
}

// A move-only callable runs on the new thread and is destroyed there, as
// std::thread's is.
TEST(PooledThread, MoveOnlyCallablesRunAndEndOnTheirThread) {
  // Made in place by make_unique: a temporary Witness would also be
  // destroyed here, on the calling thread, racing with the one on the new
  // thread to write destroyed_on.
  struct Witness {
    explicit Witness(std::thread::id* where) : destroyed_on(where) {}
    std::thread::id* destroyed_on;
    ~Witness() {
      if (destroyed_on) *destroyed_on = std::this_thread::get_id();
    }
  };
  for (int round = 0; round < 2; ++round) {
    std::thread::id ran_on, destroyed_on;
    auto value = std::make_unique<int>(41 + round);
    int seen = 0;
    PooledThread t([value = std::move(value), witness = std::make_unique<Witness>(&destroyed_on), &seen,
                    &ran_on]() mutable {
      ran_on = std::this_thread::get_id();
      seen = ++*value;
    });
    t.join();
    EXPECT_EQ(seen, 42 + round);
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_EQ(destroyed_on, ran_on);
  }
}

TEST(PooledThreadDeathTest, AnExceptionLeavingTheBodyEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PooledThread t([] { throw std::runtime_error("lane failed"); });
        t.join();
      },
      "");
}

}  // namespace
}  // namespace quorlix::platform
