#include "memory.h"

#include <string>

namespace quorlix::memory {

Budget::Budget(uint64_t limit_bytes) : state_(std::make_shared<State>(limit_bytes)) {}

Result<Reservation> Budget::reserve(uint64_t bytes) const {
  std::lock_guard lock(state_->mutex);
  uint64_t total = 0;
  if (__builtin_add_overflow(state_->used, bytes, &total)) {
    return Err("memory accounting overflow");
  }
  if (total > state_->limit) {
    // Built under the lock so that the figures are one consistent snapshot.
    std::string message(kMemoryExhaustedPrefix);
    message += " " + std::to_string(total) + " exceeds budget " + std::to_string(state_->limit) +
               "; requested " + std::to_string(bytes) + ", live " + std::to_string(state_->used);
    return Err(std::move(message));
  }
  state_->used = total;
  if (total > state_->peak) state_->peak = total;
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
QX_BUDGET_READ(limit, limit)
QX_BUDGET_READ(used, used)
QX_BUDGET_READ(peak, peak)
QX_BUDGET_READ(active_workers, active_workers)
QX_BUDGET_READ(peak_workers, peak_workers)
#undef QX_BUDGET_READ

uint64_t Budget::free_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->used >= state_->limit ? 0 : state_->limit - state_->used;
}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

void Reservation::release_excess(uint64_t keep) {
  if (keep >= bytes_ || !state_) return;
  std::lock_guard lock(state_->mutex);
  state_->used -= bytes_ - keep;
  bytes_ = keep;
}

void Reservation::release() {
  if (state_) {
    if (bytes_ != 0) {
      std::lock_guard lock(state_->mutex);
      state_->used -= bytes_;
    }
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
