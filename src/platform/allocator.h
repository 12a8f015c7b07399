// Allocator settings for the process that loads the module.
//
// keep_freed_memory() asks the C library's allocator to serve blocks below
// kFreshMappingBytes (32 MiB) from its heap and to keep up to 128 MiB of
// free room at the heap's top, instead of mapping and unmapping blocks and
// trimming the heap as queries come and go: with the defaults every query
// met fresh pages again (a page fault per 4 KiB of group tables, key runs
// and row vectors). It changes no result and no budget figure; the freed
// memory it keeps is the allocator's, not charged to any budget. Only glibc
// takes these settings; elsewhere (macOS) the call does nothing. Calling it
// more than once is harmless.
//
// HeapServedBlocks: while one is alive, blocks of kFreshMappingBytes and
// more are served from the heap as well (its freed room, or by growing it)
// instead of being mapped afresh. It is for the one large block the module
// asks of an allocator it does not own: the Python bytes object a result
// stream is written into, which the interpreter frees when the caller drops
// it. Mapped afresh, every page of it is new to the process each query; on
// a virtual machine whose host reclaims what the guest frees, a thread
// writing such pages was seen to wait 30 ms for 1.6 MB of them. From the
// heap, the room a freed result leaves serves the next one. What this keeps
// stays within keep_freed_memory's room (the heap's top is trimmed past
// 128 MiB), so it is only used for blocks of up to kHeapServedBlockBytes;
// room left below a block still in use is the allocator's to reuse, as it
// is for any smaller block. Only the process-wide setting changes, so a
// block another thread asks for meanwhile may come from the heap too; that
// changes where it lies, nothing else. Scopes may overlap across threads:
// the last one to end restores the setting. Elsewhere than glibc it does
// nothing.
#pragma once

#include <cstdint>

namespace quorlix::platform {

inline constexpr uint64_t kFreshMappingBytes = uint64_t{32} << 20;
inline constexpr uint64_t kHeapServedBlockBytes = uint64_t{64} << 20;

void keep_freed_memory();
// Returns the allocator's free memory to the system, as far as it can (the
// free room at the top of further arenas' heaps stays).
void return_free_memory();

class HeapServedBlocks {
 public:
  HeapServedBlocks();
  ~HeapServedBlocks();
  HeapServedBlocks(const HeapServedBlocks&) = delete;
  HeapServedBlocks& operator=(const HeapServedBlocks&) = delete;
};

}  // namespace quorlix::platform
