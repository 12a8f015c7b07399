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
// the block is large, or the thread is exiting; a block below kMinBytes
// is arrow::allocate_block's and goes back to arrow::free_block. Only exact sizes
// are reused, so a buffer's capacity, and with it every memory figure, is
// what a fresh allocation would have given. A thread's cache is freed when
// the thread ends, and every thread's when the last connection closes; the
// blocks waiting in all of them count against the process-wide cap of kept
// memory (arrow/kept_memory.h).
#pragma once

#include <cstddef>

#include "arrow/thread_blocks.h"

namespace quorlix::parquet::block_cache {

// Per-thread lists (arrow/thread_blocks.h); release_all_threads() frees
// the waiting blocks of every thread's lists, this cache's and the others'.
using arrow::thread_blocks::release_all_threads;
using arrow::thread_blocks::ThreadBlocks;

inline constexpr size_t kAlignment = 64;
// Smaller blocks are arrow::allocate_block's (its per-thread lists).
inline constexpr size_t kMinBytes = size_t{64} << 10;
// At most this many blocks and bytes wait per thread: a batch's columns.
inline constexpr size_t kMaxBlocks = 8;
inline constexpr size_t kMaxBytes = size_t{4} << 20;

void* allocate(size_t bytes);
void release(void* block, size_t bytes);
// Blocks waiting in the calling thread's cache (for tests).
size_t cached_blocks();

}  // namespace quorlix::parquet::block_cache
