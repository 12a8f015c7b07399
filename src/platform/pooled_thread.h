// Threads whose stacks wait for the next thread instead of being unmapped.
//
// A statement at 8 workers starts and joins seven scan lanes, and a join
// query as many again for its batch workers, split-work helpers, partition
// folds and build. The C library keeps freed thread stacks for reuse only
// up to 40 MiB, four stacks of the usual 8 MiB, so such a statement mapped
// fresh stacks (each page of them a fault when first touched) and unmapped
// as many when it joined its threads (three a statement for a LIKE filter
// over one scan, nine for a three-table join with a grouping). Unmapping memory of a process whose threads ran on several
// cores interrupts each of those cores to flush its address translations,
// and the joining thread waits for all of them: 0.3-0.5 ms at the end of
// every parallel scan, longer when the cores are busy with other work.
//
// PooledThread runs `body` (moved in, and destroyed on the new thread once
// it returns) on a new thread, as std::thread would, whose stack has the
// size and guard page of the process's default thread attributes (what
// std::thread's threads get) but comes from a process-wide pool and goes
// back to it when the thread is joined. Up to kPooledStacks stacks are
// kept; their pages stay mapped (the ones a thread touched stay resident,
// a few pages each for a scan lane), outside any query's budget: a stack's
// resident bytes count against the process-wide cap of kept memory
// (arrow/kept_memory.h), and a stack whose pages do not fit under it waits
// without them (they go back to the system). release_pooled_stacks() unmaps
// every waiting stack (done when the last connection closes). Semantics otherwise follow std::thread: a
// failed start throws std::system_error with the error code the thread
// library gave (std::thread's text for it), an exception leaving `body`
// ends the process, and a PooledThread still joinable when destroyed ends
// the process. Only glibc's thread library is asked for its default
// attributes; elsewhere the thread gets a stack of the library's own, as
// std::thread's threads do, and nothing is pooled.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace quorlix::platform {

inline constexpr size_t kPooledStacks = 64;

class PooledThread {
 public:
  PooledThread() = default;
  // Runs `body()` (any callable, moved into the thread) on the new thread.
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, PooledThread>)
  explicit PooledThread(F&& body)
      : PooledThread(std::unique_ptr<Body>(new BodyOf<std::decay_t<F>>(std::forward<F>(body)))) {}
  ~PooledThread();
  PooledThread(PooledThread&& other) noexcept;
  PooledThread& operator=(PooledThread&& other) noexcept;
  PooledThread(const PooledThread&) = delete;
  PooledThread& operator=(const PooledThread&) = delete;

  bool joinable() const { return joinable_; }
  // Waits for the thread to end, then gives its stack back to the pool.
  void join();

  struct Body {
    virtual ~Body() = default;
    virtual void run() = 0;
  };

 private:
  template <class F>
  struct BodyOf final : Body {
    explicit BodyOf(F&& f) : fn(std::move(f)) {}
    explicit BodyOf(const F& f) : fn(f) {}
    void run() override { fn(); }
    F fn;
  };
  explicit PooledThread(std::unique_ptr<Body> body);

  pthread_t handle_{};
  void* mapping_ = nullptr;  // the pooled stack with its guard page, or null
  bool joinable_ = false;
};

// Stacks waiting in the pool now (for tests).
size_t pooled_stacks();
// Unmaps every waiting stack.
void release_pooled_stacks();

}  // namespace quorlix::platform
