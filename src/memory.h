// The byte budget of a statement, its worker slots, and the cancellation test.
//
// Every structure of any size is paid for in advance: code estimates its
// bytes, calls Budget::reserve, and keeps the returned Reservation alive as
// long as the structure lives. Worker threads are first granted a slot with
// Budget::workers. Both tokens give back exactly what they hold when they are
// destroyed, so a statement that destroys everything it made leaves the
// budget at its entry values.
//
// Protocol: Budget budget(limit); auto r = budget.reserve(n); ... r goes out
// of scope. Copies of a Budget share one account; reservations and grants
// keep the account alive, so they may outlive the creator's handle.
//
// The over-budget message begins with kMemoryExhaustedPrefix; the spill
// retry, the pipeline fallback and the external operators test that prefix
// byte for byte, so it must never change.
//
// Concurrency: all operations may be called from any thread. Byte counts are
// updated with compare-and-swap (a reservation is all or nothing); worker
// slots under a leaf mutex held only for a few arithmetic steps.
//
// Late releases: a structure done with may be freed on a thread of its own
// (release_later) while the statement goes on, its reservations given back
// once its memory is. Until then its bytes count as used, so nothing can
// fit beside them that would not fit beside the live structure; but a
// reservation refused while such a release is pending waits for every
// pending release of the budget and is tried again, so that the budget
// refuses exactly what it would refuse had the structure been freed on the
// spot. used() waits for them too (every caller of it checks what a
// finished step gave back), and so does settle(); free_bytes() and peak()
// do not wait: a road chosen by the free room may see less of it meanwhile,
// and the peak counts the pending bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/result.h"

namespace quorlix::memory {

// The 32-byte memory-exhaustion signal at the head of every refusal.
inline constexpr std::string_view kMemoryExhaustedPrefix = "resource-limit: accounted memory";

// True for the budget's own refusal (the texts a spilling road may retry).
inline bool is_memory_exhaustion(std::string_view message) {
  return message.starts_with(kMemoryExhaustedPrefix);
}

// Counters of one account (all unsigned 64-bit). Bytes are atomics, since
// every evaluated node of every scan lane reserves and releases them; worker
// slots are guarded by `mutex`.
struct State {
  explicit State(uint64_t limit_bytes) : limit(limit_bytes) {}
  std::atomic<uint64_t> used{0};
  std::atomic<uint64_t> peak{0};
  const uint64_t limit;
  uint64_t active_workers = 0;
  uint64_t peak_workers = 0;
  mutable std::mutex mutex;
  // Late releases started and not yet ended, under `released_mutex`.
  std::atomic<uint64_t> pending_releases{0};
  std::mutex released_mutex;
  std::condition_variable released;
};

class Reservation;
class Workers;

class Budget {
 public:
  // A new account with the given byte limit; every other counter 0.
  explicit Budget(uint64_t limit_bytes);

  // Accounts `bytes` more. Fails with "memory accounting overflow" when the
  // total passes 64 bits, or with the "resource-limit: accounted memory ..."
  // message when the new total is above the limit; a refusal changes nothing.
  // 0 bytes always succeeds.
  Result<Reservation> reserve(uint64_t bytes) const;

  // Grants min(wanted, cap - active) slots (0 when active >= cap). Never fails.
  Workers workers(uint64_t wanted, uint64_t cap) const;

  uint64_t limit() const;
  uint64_t used() const;
  uint64_t peak() const;
  uint64_t active_workers() const;
  uint64_t peak_workers() const;
  // limit - used, or 0 when used exceeds the limit (pending late releases
  // counted as used, not waited for).
  uint64_t free_bytes() const;

  // Runs `release` on a thread of its own and returns at once: `release`
  // frees what it holds (reservations of this budget last, once the memory
  // they pay for is freed). It must not throw, reserve, or wait for
  // anything the statement holds. When no thread can be started it runs
  // here.
  void release_later(std::function<void()> release) const;
  // Waits until every late release of the budget has ended.
  void settle() const;
  // Late releases of the budget not yet ended.
  uint64_t pending_releases() const;

  // Identity of the account (two handles of one budget are the same).
  bool same_as(const Budget& other) const { return state_ == other.state_; }

 private:
  friend class Reservation;
  friend class Workers;
  explicit Budget(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Bytes held against one budget; given back on destruction. Move-only. A
// default-constructed reservation holds nothing and belongs to no budget.
class Reservation {
 public:
  Reservation() = default;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  Reservation(Reservation&& other) noexcept
      : state_(std::move(other.state_)), bytes_(other.bytes_) { other.bytes_ = 0; }
  Reservation& operator=(Reservation&& other) noexcept;
  ~Reservation() { release(); }

  uint64_t bytes() const { return bytes_; }
  // Gives back everything above `keep`; a keep at or above bytes() changes
  // nothing. Peak bytes are not touched. A reservation never grows by
  // itself; absorb only gathers bytes already drawn.
  void release_excess(uint64_t keep);
  // Takes over the bytes of `other` when it was drawn from the same budget
  // (or this one is empty), leaving `other` empty; the budget's counters do
  // not change. Lets many small charges be held by one reservation. A
  // reservation of another budget is left in `other`.
  void absorb(Reservation&& other);
  // True when the bytes were drawn from that very budget.
  bool funded_by(const Budget& budget) const { return state_ && state_ == budget.state_; }

 private:
  friend class Budget;
  Reservation(std::shared_ptr<State> state, uint64_t bytes) : state_(std::move(state)), bytes_(bytes) {}
  void release();
  std::shared_ptr<State> state_;
  uint64_t bytes_ = 0;
};

// A grant of worker slots; given back on destruction. Move-only; may be 0.
class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  Workers(Workers&& other) noexcept : state_(std::move(other.state_)), count_(other.count_) {
    other.count_ = 0;
  }
  Workers& operator=(Workers&& other) noexcept;
  ~Workers() { release(); }

  uint64_t count() const { return count_; }
  bool funded_by(const Budget& budget) const { return state_ && state_ == budget.state_; }

 private:
  friend class Budget;
  Workers(std::shared_ptr<State> state, uint64_t count) : state_(std::move(state)), count_(count) {}
  void release();
  std::shared_ptr<State> state_;
  uint64_t count_ = 0;
};

}  // namespace quorlix::memory

namespace quorlix::spill {

// The query's cancel flags: a shared flag (always present; copies of the
// options share it) and an optional second flag the options do not own.
// Only read here; a flag is set by storing true into it.
class Cancellation {
 public:
  static constexpr std::string_view kMessage = "cancelled: query execution";

  Cancellation() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  explicit Cancellation(std::shared_ptr<std::atomic<bool>> flag,
                        const std::atomic<bool>* second = nullptr)
      : flag_(std::move(flag)), second_(second) {}

  // Fails with "cancelled: query execution" when the shared flag, or else the
  // second flag, is set (acquire loads, shared flag first). Takes no lock.
  Status check() const {
    if ((flag_ && flag_->load(std::memory_order_acquire)) ||
        (second_ != nullptr && second_->load(std::memory_order_acquire))) {
      return Err(std::string(kMessage));
    }
    return Ok();
  }

  const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }
  const std::atomic<bool>* second() const { return second_; }
  void set_second(const std::atomic<bool>* second) { second_ = second; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  const std::atomic<bool>* second_ = nullptr;
};

}  // namespace quorlix::spill
