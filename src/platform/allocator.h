// Allocator settings for the process that loads the module, and giving the
// allocator's free memory back.
//
// keep_freed_memory() puts every thread of the process on at most two of
// the C library allocator's heaps, the main heap and one beside it (glibc
// otherwise makes a heap per thread as threads meet, each keeping its own
// free room, and the free room at the top of a heap beside the main one is
// never given back however the process asks), serves blocks below
// kFreshMappingBytes (32 MiB) from them, and lets each heap keep up to an
// eighth of kKeptTopBytes (4 MiB) of free room at its top before shrinking
// it, instead of mapping and unmapping blocks and trimming at every large
// free: with the defaults every query met fresh pages again (a page fault
// per 4 KiB of group tables, key runs and row vectors). The heaps beside
// the main one are for the workers' small blocks: a scan lane allocates and
// frees some tens of them per batch (buffer and array records, page
// headers, expression values), and eight lanes waited on the heaps' locks
// (a LIKE over lineitem's comments at eight workers: 71 ms on one heap, 37
// on two, about 20 on three). Each heap beside the main one adds to the
// peak what the others cannot reuse: at a 64 MiB budget on eight workers
// two heaps peak at about 119 MiB over the start, three at 124 to 135 and
// five at 140, past the budget's 64 MiB of slack; two it is, with the
// lanes' small records kept per thread (arrow/thread_blocks.h) taking much
// of the lock traffic off the heaps. The free top beside the main heap,
// which no trim returns, holds at most 4 MiB after the last close; a 4 MiB
// top served the statements at one worker as
// fast as a 16 MiB one. Large blocks come from the freed-block pool
// (arrow/buffer.h) under its own lock. It changes no result and no budget
// figure. Only glibc takes these settings; elsewhere (macOS) the call does
// nothing. Calling it more than once is harmless.
//
// return_free_memory() returns every free page of the heaps to the system
// (the holes between blocks in use, and the main heap's top): the module
// calls it when the last connection closes. Between statements the heaps
// keep what they freed (up to kKeptTopBytes at their tops together, and the
// holes below blocks still in use) for the next statement: returning it
// after every statement made short queries 10 to 40% slower, each of them
// faulting its pages in again. Threads that had a heap of their own before
// the module was loaded keep it; its holes are returned too, the free room
// at its top is bounded as the second heap's is.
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
