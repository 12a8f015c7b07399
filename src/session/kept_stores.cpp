#include "session/kept_stores.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "arrow/buffer.h"
#include "arrow/kept_memory.h"
#include "execute/aggregation/spare.h"
#include "parquet/block_cache.h"
#include "parquet/reader.h"
#include "platform/allocator.h"
#include "platform/pooled_thread.h"
#include "platform/thread_name.h"

namespace quorlix::session {

// The resident guard of one process: its thread runs from the first
// session's opening to the last one's end. A forked child finds its
// parent's guard (whose thread it does not have, and whose mutex another
// thread may have held at the fork) and makes its own when it opens a
// session; the parent's is left as it is.
struct ResidentGuard {
  const pid_t owner = ::getpid();
  std::mutex mutex;
  std::condition_variable wake;
  // Under `mutex`: statements running; anonymous resident bytes past which
  // free pages go back (0 while no session is open); what lay outside the
  // allocator at the first opening; set to end the thread.
  uint64_t running = 0;
  uint64_t limit = 0;
  uint64_t outside = 0;
  bool stop = false;
  std::optional<std::thread> thread;
};

namespace {

// Held while the open sessions change and, for the last one, while the
// stores are emptied, so that a session opened meanwhile starts after that.
std::mutex g_mutex;

// The budgets of the open sessions, one entry each (under g_mutex).
std::multiset<uint64_t>& open_budgets() {
  static auto* budgets = new std::multiset<uint64_t>();  // never destroyed: sessions may end during exit
  return *budgets;
}

// What lay outside the allocator when the first of the open sessions
// opened: anonymous resident bytes less the allocator's blocks in use
// (under g_mutex).
uint64_t g_outside_bytes = 0;

// Anonymous resident bytes when the first of the open sessions opened
// (under g_mutex).
uint64_t g_start_resident = 0;

#ifdef QX_TEST_HOOKS
std::atomic<bool> g_idle_heap_return{true};
std::atomic<bool> g_resident_guard{true};
#endif

std::atomic<uint64_t> g_guard_returns{0};

std::atomic<ResidentGuard*> g_guard{nullptr};  // never freed: statements may end during exit

// This process's guard, or null when none was made in it.
ResidentGuard* own_guard() {
  ResidentGuard* g = g_guard.load(std::memory_order_acquire);
  return g != nullptr && g->owner == ::getpid() ? g : nullptr;
}

// One reading: returns the allocator's free pages when the process is past
// `limit` and `rearm` and enough of what it holds is free heap room.
// `rearm` keeps a return that left the process above the limit from being
// repeated before it has grown again.
void watch_once(uint64_t limit, uint64_t outside, uint64_t& rearm) {
#ifdef QX_TEST_HOOKS
  if (!g_resident_guard.load(std::memory_order_relaxed)) return;
#endif
  const uint64_t resident = platform::resident_anonymous_bytes();
  if (resident <= limit) {
    rearm = 0;
    return;
  }
  if (resident < rearm) return;
  const uint64_t in_use = outside + platform::allocated_bytes();
  if (resident < in_use + kResidentGuardMinReturnBytes) {
    rearm = resident + kResidentGuardMinReturnBytes;
    return;
  }
  platform::return_free_memory();
  g_guard_returns.fetch_add(1, std::memory_order_relaxed);
  rearm = platform::resident_anonymous_bytes() + kResidentGuardMinReturnBytes;
}

void watch(ResidentGuard* g) {
  std::unique_lock lock(g->mutex);
  uint64_t rearm = 0;
  while (!g->stop) {
    if (g->running == 0 || g->limit == 0) {
      rearm = 0;
      g->wake.wait(lock);
      continue;
    }
    const uint64_t limit = g->limit;
    const uint64_t outside = g->outside;
    lock.unlock();
    watch_once(limit, outside, rearm);
    lock.lock();
    if (!g->stop) g->wake.wait_for(lock, kResidentGuardPeriod);
  }
}

// Points the guard at the sessions open now, making and starting it first
// when this process has none (under g_mutex, with a session open).
void update_guard() {
  ResidentGuard* g = own_guard();
  if (g == nullptr) {
    g = new ResidentGuard();
    g_guard.store(g, std::memory_order_release);
  }
  std::lock_guard lock(g->mutex);
  g->limit = g_start_resident + resident_guard_bound_for_budget(*open_budgets().begin());
  g->outside = g_outside_bytes;
  if (!g->thread) {
    g->stop = false;
    try {
      g->thread.emplace([g] {
        platform::set_current_thread_name("resident guard");
        watch(g);
      });
    } catch (const std::system_error&) {
      // No thread to be had: statements run unwatched, as they would where
      // the resident size cannot be read.
    }
  }
  g->wake.notify_all();
}

// Ends the guard's thread (under g_mutex, with no session open).
void stop_guard() {
  ResidentGuard* g = own_guard();
  if (g == nullptr) return;
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(g->mutex);
    g->limit = 0;
    g->stop = true;
    thread = std::move(g->thread);
    g->thread.reset();
    g->wake.notify_all();
  }
  if (thread) thread->join();
}

// Sets the cap for the sessions open now (under g_mutex).
void apply_cap() {
  const auto& budgets = open_budgets();
  const uint64_t cap = budgets.empty() ? kept_memory::kDefaultCapBytes : kept_cap_for_budget(*budgets.begin());
  kept_memory::set_cap_bytes(cap);
  if (kept_memory::held_bytes() > cap) arrow::release_pooled_blocks();
}

}  // namespace

uint64_t kept_cap_for_budget(uint64_t budget_bytes) {
  return std::min(kept_memory::kDefaultCapBytes, budget_bytes / kKeptCapDivisor);
}

uint64_t idle_heap_bound_for_budget(uint64_t budget_bytes) {
  return std::max(platform::kKeptTopBytes, budget_bytes / kIdleHeapDivisor);
}

uint64_t resident_guard_bound_for_budget(uint64_t budget_bytes) {
  return budget_bytes + (kResidentAllowanceBytes - kResidentGuardMarginBytes);
}

RunningStatement::RunningStatement() : guard_(own_guard()) {
  if (guard_ != nullptr) {
    std::lock_guard lock(guard_->mutex);
    if (guard_->running++ == 0) guard_->wake.notify_all();
  }
}

RunningStatement::~RunningStatement() {
  if (guard_ != nullptr) {
    std::lock_guard lock(guard_->mutex);
    --guard_->running;
  }
}

uint64_t resident_guard_returns() { return g_guard_returns.load(std::memory_order_relaxed); }

OpenSession::OpenSession(uint64_t budget_bytes) : budget_bytes_(budget_bytes) {
  std::lock_guard lock(g_mutex);
  if (open_budgets().empty()) {
    const uint64_t resident = platform::resident_anonymous_bytes();
    const uint64_t allocated = platform::allocated_bytes();
    g_outside_bytes = resident > allocated ? resident - allocated : 0;
    g_start_resident = resident;
  }
  open_budgets().insert(budget_bytes_);
  apply_cap();
  update_guard();
}

OpenSession::~OpenSession() {
  std::lock_guard lock(g_mutex);
  open_budgets().erase(open_budgets().find(budget_bytes_));
  if (open_budgets().empty()) {
    stop_guard();
    release_kept_memory();
  } else {
    update_guard();
  }
  apply_cap();
}

uint64_t open_sessions() {
  std::lock_guard lock(g_mutex);
  return open_budgets().size();
}

bool return_idle_heap() {
#ifdef QX_TEST_HOOKS
  if (!g_idle_heap_return.load(std::memory_order_relaxed)) return false;
#endif
  uint64_t bound = 0;
  uint64_t outside = 0;
  {
    std::lock_guard lock(g_mutex);
    if (open_budgets().empty()) return false;
    bound = idle_heap_bound_for_budget(*open_budgets().begin());
    outside = g_outside_bytes;
  }
  const uint64_t resident = platform::resident_anonymous_bytes();
  const uint64_t beside = resident > outside ? resident - outside : 0;
  // The blocks in use only lower the estimate, so below the bound nothing
  // else needs reading.
  if (beside <= bound) return false;
  const uint64_t allocated = platform::allocated_bytes();
  if (beside <= allocated || beside - allocated <= bound) return false;
  platform::return_free_memory();
  return true;
}

#ifdef QX_TEST_HOOKS
void testing::set_idle_heap_return(bool on) { g_idle_heap_return.store(on, std::memory_order_relaxed); }
void testing::set_resident_guard(bool on) { g_resident_guard.store(on, std::memory_order_relaxed); }
#endif

void release_kept_memory() {
  arrow::release_pooled_blocks();
  execute::aggregation::spare::release();
  parquet::block_cache::release_all_threads();
  parquet::clear_shared_footers();
  platform::release_pooled_stacks();
  platform::return_free_memory();
}

}  // namespace quorlix::session
