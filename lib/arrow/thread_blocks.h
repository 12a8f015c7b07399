// Per-thread lists of freed blocks waiting for reuse, and freeing all of
// them at once.
//
// A store that keeps freed blocks for the thread that frees them (the small
// blocks and the records of arrow/buffer.h, the Parquet decode buffers of
// parquet/block_cache.h) gives each thread a ThreadBlocks list of its own:
// taking from it and adding to it needs no lock another thread waits on
// (the list's mutex is only ever taken by release_all_threads() besides its
// own thread), where the C library's allocator serves every thread of the
// process from one heap under one lock (platform/allocator.h).
//
// Protocol: mine() is the calling thread's list, made on first use; it is
// null while the thread is exiting (a block given back then must be freed
// outright) or when the list cannot be allocated. The policy (which sizes
// wait, which block is taken or dropped) is the caller's, under the list's
// mutex. Every waiting block is counted against the process-wide cap of
// kept memory (arrow/kept_memory.h): add() refuses a block that does not fit
// under it. A thread's list is freed when the thread ends, and every
// thread's by release_all_threads() (done when the last connection closes).
// Each instantiation is one list per thread, so each store names its own
// free_block function.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>

#include "arrow/kept_memory.h"

namespace quorlix::arrow::thread_blocks {

// The part of a thread's list that other threads reach: every live list is
// registered, so that release_all_threads() can free what all of them keep.
// A list's own thread and release_all_threads() both work under the list's
// mutex.
class ThreadList {
 public:
  std::mutex mutex;
  // Frees every waiting block (the mutex held).
  virtual void free_all() = 0;

 protected:
  ~ThreadList() = default;
  void enlist();
  void delist();
};

// Frees the waiting blocks of every thread's lists, of every store.
void release_all_threads();

// One thread's list of waiting blocks, at most kMax of them, each freed with
// free_block when the thread ends.
template <size_t kMax, void (*free_block)(void*)>
class ThreadBlocks final : public ThreadList {
 public:
  struct Block {
    void* data;
    size_t bytes;
  };
  Block blocks[kMax];
  size_t count = 0;
  size_t bytes = 0;

  static ThreadBlocks* mine() {
    if (exiting_) return nullptr;
    if (current_ == nullptr) {
      (void)&owner_;  // its destructor frees the list at thread exit
      current_ = new (std::nothrow) ThreadBlocks;
      if (current_ != nullptr) current_->enlist();
    }
    return current_;
  }
  bool full() const { return count == kMax; }
  // Keeps the block when it fits under the cap of kept memory; false (the
  // block still the caller's) otherwise.
  bool add(void* data, size_t n) {
    if (full() || !kept_memory::hold(n)) return false;
    blocks[count++] = {data, n};
    bytes += n;
    return true;
  }
  // Takes block i out of the list; the last block moves into its place.
  void* take(size_t i) {
    void* data = blocks[i].data;
    bytes -= blocks[i].bytes;
    kept_memory::drop(blocks[i].bytes);
    blocks[i] = blocks[--count];
    return data;
  }
  // Frees the oldest block (the list keeps the others in order).
  void drop_oldest() {
    free_block(blocks[0].data);
    bytes -= blocks[0].bytes;
    kept_memory::drop(blocks[0].bytes);
    for (size_t i = 1; i < count; ++i) blocks[i - 1] = blocks[i];
    --count;
  }
  void free_all() override {
    for (size_t i = 0; i < count; ++i) free_block(blocks[i].data);
    kept_memory::drop(bytes);
    count = 0;
    bytes = 0;
  }

 private:
  struct Owner {
    ~Owner() {
      exiting_ = true;
      if (current_ == nullptr) return;
      current_->delist();
      current_->free_all();
      delete current_;
      current_ = nullptr;
    }
  };
  // Trivially destructible, so both stay readable while the thread's other
  // thread-local objects are destroyed.
  static inline thread_local ThreadBlocks* current_ = nullptr;
  static inline thread_local bool exiting_ = false;
  static inline thread_local Owner owner_;
};

}  // namespace quorlix::arrow::thread_blocks
