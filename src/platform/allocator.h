// Allocator settings for the process that loads the module, and giving the
// allocator's free memory back.
//
// keep_freed_memory() puts every thread of the process on at most one of
// the C library allocator's heaps per core of the machine (kMinHeaps to
// kMaxHeaps; glibc otherwise makes up to eight per core as threads meet,
// each keeping its own free room, and the free room at the top of a heap
// beside the main one is never given back however the process asks),
// serves blocks below kFreshMappingBytes (32 MiB) from them, and lets each
// heap keep up to a thirty-second of kKeptTopBytes (1 MiB) of free room at
// its top before shrinking it, instead of mapping and unmapping blocks and
// trimming at every large free: with the defaults every query met fresh
// pages again (a page fault per 4 KiB of group tables, key runs and row
// vectors). A scan lane allocates and frees some thousands of small blocks
// per statement (buffer and array records, page headers, expression
// values, row lists) that the consuming thread mostly frees, so the
// threads' own caches of free blocks rarely serve them and each takes its
// heap's lock: with two heaps for eight threads the lanes waited on the
// locks, a third of all CPU time of a filtered scan at eight workers
// (`SUM` of two columns of lineitem's 'MAIL' rows: 25 ms on two heaps, 20
// on four, 16-17 on eight, the peer 20; most groupings, joins and set
// operations of the bench at eight workers 5-45% faster on eight). Each
// heap beside the main one adds to the peak what the others cannot reuse
// and the free room at its top: at a 64 MiB budget on eight workers two
// heaps keeping 4 MiB tops peaked at 100-110 MiB over the start, eight at
// 114-126 (the sequences of test_kept_memory.py and
// test_resident_between_statements.py, which hold the peak within 64 MiB
// of the budget), eight keeping 1 MiB tops at 106-115; 1 MiB tops ran the
// bench's statements as fast as 4 MiB ones at one worker and at eight.
// One heap per core keeps a small machine, where fewer threads run at
// once, at two heaps. The lanes' small records kept per thread
// (arrow/thread_blocks.h) take some of the lock traffic off the heaps. The
// free top of each heap beside the main one, which no trim returns, holds
// at most 1 MiB after the last close. Large blocks come from the freed-block
// pool (arrow/buffer.h) under its own lock. It changes no result and no
// budget figure. Only glibc takes these settings; elsewhere (macOS) the
// call does nothing. Calling it more than once is harmless.
//
// return_free_memory() returns every free page of the heaps to the system
// (the holes between blocks in use, and the main heap's top): the module
// calls it when the last connection closes. Between statements the heaps
// keep what they freed (up to 1 MiB at each heap's top, and the holes
// below blocks still in use) for the next statement: returning it
// after every statement made short queries 10 to 40% slower, each of them
// faulting its pages in again. Threads that had a heap of their own before
// the module was loaded keep it; its holes are returned too, the free room
// at its top is bounded as the others' is.
//
// resident_anonymous_bytes() and allocated_bytes() read how much memory
// the process holds in anonymous resident pages (Linux: /proc/self/statm)
// and how much of the allocator's memory is in blocks in use (glibc:
// mallinfo2, which walks the free lists under the heap's lock, so it is
// read only when the first figure calls for it). Both are 0 where the
// platform does not tell. The session layer uses them to decide whether
// the free pages a statement left are worth returning.
//
// HeapServedBlocks: while one is alive, blocks of kFreshMappingBytes and
// more are served from the heap as well (its freed room, or by growing it)
// instead of being mapped afresh. It is for the one large block the module
// asks of an allocator it does not own: the Python bytes object a result
// stream is written into, which the interpreter frees when the caller drops
// it. Mapped afresh, every page of it is new to the process each query; on
// a virtual machine whose host reclaims what the guest frees, a thread
// writing such pages was seen to wait 30 ms for 1.6 MB of them. From the
// heap, the room a freed result leaves serves the next one (or the
// statement that follows). It is only used for blocks of up to
// kHeapServedBlockBytes; room left below a block still in use is the
// allocator's to reuse, as it is for any smaller block. Only the
// process-wide setting changes, so a block another thread asks for
// meanwhile may come from the heap too; that changes where it lies,
// nothing else. Scopes may overlap across threads: the last one to end
// restores the setting. Elsewhere than glibc it does nothing.
#pragma once

#include <cstdint>

namespace quorlix::platform {

inline constexpr uint64_t kFreshMappingBytes = uint64_t{32} << 20;
inline constexpr uint64_t kKeptTopBytes = uint64_t{32} << 20;
inline constexpr unsigned kMinHeaps = 2;
inline constexpr unsigned kMaxHeaps = 8;
inline constexpr uint64_t kHeapServedBlockBytes = uint64_t{64} << 20;

void keep_freed_memory();
// Returns the allocator's free pages to the system.
void return_free_memory();
uint64_t resident_anonymous_bytes();
uint64_t allocated_bytes();

class HeapServedBlocks {
 public:
  HeapServedBlocks();
  ~HeapServedBlocks();
  HeapServedBlocks(const HeapServedBlocks&) = delete;
  HeapServedBlocks& operator=(const HeapServedBlocks&) = delete;
};

}  // namespace quorlix::platform
