/*
 * Sizes the worker set and keeps the account of output the workers have queued. Configuration pays
 * for the workers first, then derives a byte permit from what the budget has left, and
 * Credit::wait holds a worker back by that permit. One mutex guards all of Credit's counts, and
 * every add needs one remove with the same worker and bytes.
 */
#include "rel/ordered_batches.h"

#include <algorithm>
#include <atomic>

#include "common/saturating.h"

namespace quorlix::rel::ordered_batches {

namespace {
#ifdef QX_TEST_HOOKS
std::atomic<uint64_t> g_ahead_tasks{0};
#endif
}  // namespace

uint64_t queued_bytes(const arrow::RecordBatch& batch) {
  const uint64_t bytes = arrow::memory_size(batch);
  return bytes >= UINT64_MAX - kQueuedBatchBytes ? UINT64_MAX : bytes + kQueuedBatchBytes;
}

std::optional<Configuration> Configuration::with_permits(const memory::Budget& budget,
                                                         memory::Workers grant) {
  const uint64_t n = grant.count();
  // At 2^52 workers the product with 4096 below would be 2^64 and wrap to 0.
  if (n == 0 || n >= kMaxWorkers) return std::nullopt;
  auto reservation = budget.reserve(n * kWorkerBytes);
  if (!reservation) return std::nullopt;
  Configuration c;
  c.workers_ = n;
  c.grant_ = std::move(grant);
  c.reservation_ = std::move(*reservation);
  const uint64_t quotient = budget.free_bytes() / (2 * n);
  c.permit_ = quotient <= 1 ? 1 : quotient;
  return c;
}

void Configuration::queue_ahead(uint64_t tasks) {
  // Channels hold ahead + 1 tasks; workers x (ahead + 1) stays below 2^61.
  ahead_ = std::min<uint64_t>(tasks, 255);
}

uint64_t ahead_room(uint64_t bytes, uint64_t in_flight) {
  // With 1 MiB and 7 in flight this gives 1 x 8 x 2 + 4 = 20 MiB.
  return sat_add(sat_mul(sat_mul(bytes, sat_add(in_flight, 1)), 2), uint64_t(4) << 20);
}

#ifdef QX_TEST_HOOKS
void count_ahead() { g_ahead_tasks.fetch_add(1, std::memory_order_relaxed); }
namespace testing {
uint64_t ahead_tasks() { return g_ahead_tasks.load(std::memory_order_relaxed); }
}  // namespace testing
#else
void count_ahead() {}
#endif

Status Credit::wait(size_t worker, uint64_t permit, const std::atomic<bool>& stop,
                    const spill::Cancellation& cancellation) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop.load(std::memory_order_acquire)) return Err(std::string(kStopped));
    QX_RETURN_IF_ERROR(cancellation.check());
    // An empty queue passes whatever the permit, so a batch larger than the permit cannot block
    // its worker forever.
    if (batches_[worker] == 0 || bytes_[worker] < permit) return Ok();
    changed_.wait_for(lock, kWait);
  }
}

void Credit::add(size_t worker, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  ++batches_[worker];
  bytes_[worker] = sat_add(bytes_[worker], bytes);
  ++total_batches_;
  total_bytes_ = sat_add(total_bytes_, bytes);
  peak_batches_ = std::max(peak_batches_, total_batches_);
  peak_bytes_ = std::max(peak_bytes_, total_bytes_);
}

void Credit::remove(size_t worker, uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    --batches_[worker];
    // The sum may have saturated in add, so the clamp stops it wrapping below zero.
    bytes_[worker] -= std::min(bytes_[worker], bytes);
    --total_batches_;
    total_bytes_ -= std::min(total_bytes_, bytes);
  }
  // Workers share one condition variable, so waking just one could pick a worker whose own counts
  // did not change.
  changed_.notify_all();
}

std::pair<uint64_t, uint64_t> Credit::peaks() {
  std::lock_guard lock(mutex_);
  return {peak_batches_, peak_bytes_};
}

}  // namespace quorlix::rel::ordered_batches
