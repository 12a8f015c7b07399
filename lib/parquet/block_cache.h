// Per-thread recycling of large decode buffers.
//
// A scan lane decodes every batch into fresh output buffers of the sizes the
// batch before had, and frees them once its transform has consumed the
// batch. Freed in between, a thread's allocator arena gives such blocks back
// to the system (its heap top passes the trim threshold) and faults them in
// again, one zeroed page per 4 KiB: about 10,000 page faults for one scan of
// three lineitem columns at scale 1 on eight lanes. Blocks of at least
// kMinBytes wait here for the next request of exactly their size instead.
//
// Protocol: allocate(bytes) gives a 64-byte aligned block (bytes a multiple
// of 64) or null; release(block, bytes) with the same size, from any thread:
// the block joins that thread's cache, or is freed when the cache is full,
// the block is small or large, or the thread is exiting. Only exact sizes
// are reused, so a buffer's capacity, and with it every memory figure, is
// what a fresh allocation would have given. A thread's cache is freed when
// the thread ends, and every thread's when the last connection closes; the
// blocks waiting in all of them count against the process-wide cap of kept
// memory (arrow/kept_memory.h).
#pragma once

#include <cstddef>
#include <mutex>
#include <new>

#include "arrow/kept_memory.h"

namespace quorlix::parquet::block_cache {

// The part of a thread's list that other threads reach: every live list is
// registered, so that release_all_threads() can free what all of them keep
// (done when the last connection closes). A list's own thread and
// release_all_threads() both work under the list's mutex.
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

// Frees the waiting blocks of every thread's lists.
void release_all_threads();

// One thread's list of waiting blocks, at most kMax of them, each freed with
// free_block when the thread ends. mine() is the calling thread's list, made
// on first use; it is null while the thread is exiting (a block given back
// then must be freed outright) or when the list cannot be allocated. The
// policy (which sizes wait, which block is taken or dropped) is the caller's,
// under the list's mutex. Every waiting block is counted against the
// process-wide cap of kept memory: add() refuses a block that does not fit
// under it. Each instantiation is one list per thread, so each cache names
// its own free_block function.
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

inline constexpr size_t kAlignment = 64;
// Smaller blocks come from the allocator's own free lists cheaply.
inline constexpr size_t kMinBytes = size_t{64} << 10;
// At most this many blocks and bytes wait per thread: a batch's columns.
inline constexpr size_t kMaxBlocks = 8;
inline constexpr size_t kMaxBytes = size_t{4} << 20;

void* allocate(size_t bytes);
void release(void* block, size_t bytes);
// Blocks waiting in the calling thread's cache (for tests).
size_t cached_blocks();

}  // namespace quorlix::parquet::block_cache
