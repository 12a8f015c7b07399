/*
 * Checks that byte counts, worker counts and cancellation flags stay right as they are taken,
 * shared and given back. A Budget is a handle on counters that its copies share; a Reservation
 * adds its bytes to them and takes them off again when it is trimmed, assigned over or destroyed.
 * Several tests therefore end a scope on purpose and read the counters afterwards.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "memory.h"

namespace quorlix::memory {
namespace {

TEST(Budget, ReserveAtAndPastTheLimit) {
  Budget b(100);
  auto sixty = b.reserve(60);
  ASSERT_TRUE(sixty);
  {
    auto forty = b.reserve(40);
    ASSERT_TRUE(forty);
    EXPECT_EQ(b.used(), 100u);
    EXPECT_EQ(b.peak(), 100u);
  }
  // The 40 bytes went back at the closing brace, so 60 + 41 = 101 passes the limit by one.
  auto refused = b.reserve(41);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "resource-limit: accounted memory 101 exceeds budget 100; requested 41, live 60");
  EXPECT_EQ(refused.error().substr(0, 32), kMemoryExhaustedPrefix);
  EXPECT_EQ(b.used(), 60u);
  EXPECT_EQ(b.free_bytes(), 40u);
}

TEST(Budget, ZeroBytesOnAFullBudgetAndOverflow) {
  Budget b(UINT64_MAX);
  auto all = b.reserve(UINT64_MAX);
  ASSERT_TRUE(all);
  auto zero = b.reserve(0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->bytes(), 0u);
  // A plain sum would wrap from UINT64_MAX to 0 and seem to fit, so this case has an error of its
  // own.
  auto over = b.reserve(1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "memory accounting overflow");
  EXPECT_EQ(b.used(), UINT64_MAX);
}

TEST(Budget, PeakStaysAfterRelease) {
  Budget b(1000);
  auto thirty = b.reserve(30);
  { auto fifty = b.reserve(50); }
  EXPECT_EQ(b.used(), 30u);
  EXPECT_EQ(b.peak(), 80u);
}

TEST(Budget, ReleaseExcess) {
  Budget b(1000);
  {
    auto r = b.reserve(100);
    // The argument is the number of bytes to keep, so 100 and 500 change nothing and 40 gives back
    // 60.
    r->release_excess(100);
    r->release_excess(500);
    EXPECT_EQ(b.used(), 100u);
    r->release_excess(40);
    EXPECT_EQ(r->bytes(), 40u);
    EXPECT_EQ(b.used(), 40u);
    EXPECT_EQ(b.peak(), 100u);
  }
  EXPECT_EQ(b.used(), 0u);
}

TEST(Budget, ReservationOutlivesCreatorsHandle) {
  std::optional<Reservation> kept;
  Budget observer(0);
  {
    Budget b(500);
    // The copy shares the counters, so they stay readable, with the 200 bytes still charged, after
    // `b` itself is gone.
    observer = b;
    kept.emplace(std::move(*b.reserve(200)));
  }
  EXPECT_EQ(observer.used(), 200u);
  EXPECT_TRUE(kept->funded_by(observer));
  EXPECT_FALSE(kept->funded_by(Budget(500)));
  kept.reset();
  EXPECT_EQ(observer.used(), 0u);
}

TEST(Budget, MoveGivesBackOnce) {
  Budget b(100);
  Reservation a = std::move(*b.reserve(10));
  Reservation c = std::move(a);
  // Emptied by the move, so the 10 bytes are counted once, now under `c`.
  EXPECT_EQ(a.bytes(), 0u);
  a = std::move(*b.reserve(5));
  EXPECT_EQ(b.used(), 15u);
  a = std::move(c);  // gives the 5 back, takes over the 10
  EXPECT_EQ(b.used(), 10u);
}

TEST(Budget, WorkerGrants) {
  // `granted` is the smaller of `wanted` and what `cap` leaves: 8 - 6 = 2 of the 4 wanted. With 9
  // active over a cap of 8 the room is 0, not a wrapped difference.
  struct Case { uint64_t active, wanted, cap, granted; };
  for (const Case& c : std::vector<Case>{{6, 4, 8, 2}, {9, 4, 8, 0}, {8, 1, 8, 0}, {0, 3, 8, 3}, {0, 0, 8, 0}}) {
    Budget b(0);
    auto base = b.workers(c.active, UINT64_MAX);
    ASSERT_EQ(base.count(), c.active);
    {
      auto w = b.workers(c.wanted, c.cap);
      EXPECT_EQ(w.count(), c.granted) << c.active << " " << c.wanted;
      EXPECT_EQ(b.active_workers(), c.active + c.granted);
      EXPECT_EQ(b.peak_workers(), c.active + c.granted);
    }
    EXPECT_EQ(b.active_workers(), c.active);
  }
}

// Seeded property: concurrent reservations of random sizes never push used
// above the limit and all give back to zero.
TEST(Budget, ConcurrentReservationsBalance) {
  Budget b(1 << 20);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(1234 + t);
      // Destroyed as the thread's function returns, which is why `used` must be 0 once the threads
      // are joined.
      std::vector<Reservation> held;
      for (int i = 0; i < 2000; ++i) {
        auto r = b.reserve(rng() % 4096);
        if (r) held.push_back(std::move(*r));
        EXPECT_LE(b.used(), b.limit());
        if (held.size() > 50) held.erase(held.begin(), held.begin() + 25);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(b.used(), 0u);
  EXPECT_LE(b.peak(), b.limit());
}

TEST(Cancellation, Flags) {
  auto shared = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> second{false};
  spill::Cancellation none(shared);
  EXPECT_TRUE(none.check());
  spill::Cancellation both(shared, &second);
  EXPECT_TRUE(both.check());
  // Either flag cancels `both`, while `none` was given the shared one alone and goes on passing.
  second = true;
  ASSERT_FALSE(both.check());
  EXPECT_EQ(both.check().error(), "cancelled: query execution");
  EXPECT_TRUE(none.check());
  shared->store(true);
  EXPECT_EQ(none.check().error(), "cancelled: query execution");
  spill::Cancellation copy = none;  // copies share the flag
  EXPECT_FALSE(copy.check());
}

}  // namespace
}  // namespace quorlix::memory
