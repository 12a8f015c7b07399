#include "session/kept_stores.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "arrow/buffer.h"
#include "arrow/kept_memory.h"
#include "execute/aggregation/spare.h"
#include "parquet/block_cache.h"
#include "parquet/reader.h"
#include "platform/allocator.h"
#include "platform/pooled_thread.h"

namespace quorlix::session {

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

#ifdef QX_TEST_HOOKS
std::atomic<bool> g_idle_heap_return{true};
#endif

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

OpenSession::OpenSession(uint64_t budget_bytes) : budget_bytes_(budget_bytes) {
  std::lock_guard lock(g_mutex);
  if (open_budgets().empty()) {
    const uint64_t resident = platform::resident_anonymous_bytes();
    const uint64_t allocated = platform::allocated_bytes();
    g_outside_bytes = resident > allocated ? resident - allocated : 0;
  }
  open_budgets().insert(budget_bytes_);
  apply_cap();
}

OpenSession::~OpenSession() {
  std::lock_guard lock(g_mutex);
  open_budgets().erase(open_budgets().find(budget_bytes_));
  if (open_budgets().empty()) release_kept_memory();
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
