#include "memory.h"

#include <string>
#include <thread>

namespace quorlix::memory {

Budget::Budget(uint64_t limit_bytes) : state_(std::make_shared<State>(limit_bytes)) {}

Result<Reservation> Budget::reserve(uint64_t bytes) const {
  State& s = *state_;
  uint64_t live = s.used.load(std::memory_order_relaxed);
  uint64_t total = 0;
  do {
    if (__builtin_add_overflow(live, bytes, &total)) return Err("memory accounting overflow");
    if (total > s.limit && s.pending_releases.load(std::memory_order_acquire) != 0) {
      // Bytes a late release still holds would have been free on the
      // immediate road: wait for them, then decide.
      settle();
      live = s.used.load(std::memory_order_relaxed);
      if (__builtin_add_overflow(live, bytes, &total)) return Err("memory accounting overflow");
    }
    if (total > s.limit) {
      // `live` is the one snapshot this attempt saw, so the figures agree.
      std::string message(kMemoryExhaustedPrefix);
      message += " " + std::to_string(total) + " exceeds budget " + std::to_string(s.limit) +
                 "; requested " + std::to_string(bytes) + ", live " + std::to_string(live);
      return Err(std::move(message));
    }
  } while (!s.used.compare_exchange_weak(live, total, std::memory_order_acq_rel,
                                         std::memory_order_relaxed));
  uint64_t peak = s.peak.load(std::memory_order_relaxed);
  while (total > peak &&
         !s.peak.compare_exchange_weak(peak, total, std::memory_order_relaxed)) {
  }
  return Reservation(state_, bytes);
}

Workers Budget::workers(uint64_t wanted, uint64_t cap) const {
  std::lock_guard lock(state_->mutex);
  const uint64_t free = state_->active_workers >= cap ? 0 : cap - state_->active_workers;
  const uint64_t granted = wanted < free ? wanted : free;
  state_->active_workers += granted;
  if (state_->active_workers > state_->peak_workers) state_->peak_workers = state_->active_workers;
  return Workers(state_, granted);
}

#define QX_BUDGET_READ(name, field)          \
  uint64_t Budget::name() const {            \
    std::lock_guard lock(state_->mutex);     \
    return state_->field;                    \
  }
uint64_t Budget::limit() const { return state_->limit; }
uint64_t Budget::used() const {
  settle();
  return state_->used.load(std::memory_order_acquire);
}
uint64_t Budget::peak() const { return state_->peak.load(std::memory_order_acquire); }
QX_BUDGET_READ(active_workers, active_workers)
QX_BUDGET_READ(peak_workers, peak_workers)
#undef QX_BUDGET_READ

uint64_t Budget::free_bytes() const {
  const uint64_t used = state_->used.load(std::memory_order_acquire);
  return used >= state_->limit ? 0 : state_->limit - used;
}

void Budget::release_later(std::function<void()> release) const {
  std::shared_ptr<State> state = state_;
  // The thread keeps the account alive until it has said it is done.
  auto body = [state, release = std::move(release)]() mutable {
    release();
    release = nullptr;
    {
      std::lock_guard lock(state->released_mutex);
      state->pending_releases.fetch_sub(1, std::memory_order_acq_rel);
    }
    state->released.notify_all();
  };
  // Held here too, so that a thread that cannot be started leaves it to run
  // here. Made before the release counts as pending: should this throw,
  // `release` goes with `body`, on this thread.
  auto shared = std::make_shared<decltype(body)>(std::move(body));
  state->pending_releases.fetch_add(1, std::memory_order_acq_rel);
  try {
    std::thread([shared] { (*shared)(); }).detach();
  } catch (...) {
    // No thread: the release goes on here, as it would without this road.
    (*shared)();
  }
}

void Budget::settle() const {
  State& s = *state_;
  if (s.pending_releases.load(std::memory_order_acquire) == 0) return;
  std::unique_lock lock(s.released_mutex);
  s.released.wait(lock, [&] { return s.pending_releases.load(std::memory_order_acquire) == 0; });
}

uint64_t Budget::pending_releases() const { return state_->pending_releases.load(std::memory_order_acquire); }

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

void Reservation::absorb(Reservation&& other) {
  if (!other.state_) return;
  if (!state_) {
    *this = std::move(other);
    return;
  }
  if (state_ != other.state_) {
    // Bytes of another budget cannot be held here; they stay with `other`.
    return;
  }
  bytes_ += other.bytes_;
  other.bytes_ = 0;
  other.state_.reset();
}

void Reservation::release_excess(uint64_t keep) {
  if (keep >= bytes_ || !state_) return;
  state_->used.fetch_sub(bytes_ - keep, std::memory_order_acq_rel);
  bytes_ = keep;
}

void Reservation::release() {
  if (state_) {
    if (bytes_ != 0) state_->used.fetch_sub(bytes_, std::memory_order_acq_rel);
    state_.reset();
  }
  bytes_ = 0;
}

Workers& Workers::operator=(Workers&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = other.count_;
    other.count_ = 0;
  }
  return *this;
}

void Workers::release() {
  if (state_) {
    if (count_ != 0) {
      std::lock_guard lock(state_->mutex);
      state_->active_workers -= count_;
    }
    state_.reset();
  }
  count_ = 0;
}

}  // namespace quorlix::memory
