// One process-wide account of memory kept for reuse beside every budget.
//
// Several stores keep freed memory for the next user instead of giving it
// back to the system: the freed-block pool, the kept group lists, the Parquet
// readers' per-thread block and page caches, the shared footers and the
// pooled thread stacks. What they keep belongs to no query's budget, so they
// are bounded together: each store counts a block here before keeping it
// (hold) and uncounts it when the block leaves the store (drop), and a block
// that does not fit under the cap is freed instead of kept. The cap is
// kDefaultCapBytes unless set otherwise.
//
// The stores give everything back when the last connection closes (the
// session layer calls each store's release then); held_bytes() is then 0.
#pragma once

#include <cstdint>

namespace quorlix::kept_memory {

inline constexpr uint64_t kDefaultCapBytes = uint64_t{32} << 20;

// Counts `bytes` as kept when the total stays within the cap; otherwise
// counts nothing and returns false. 0 bytes always fits.
bool hold(uint64_t bytes);
// Uncounts `bytes` counted by hold.
void drop(uint64_t bytes);
// Bytes counted now, and the cap.
uint64_t held_bytes();
uint64_t cap_bytes();
// Sets the cap (what is held already stays held; only later holds see it).
void set_cap_bytes(uint64_t bytes);

}  // namespace quorlix::kept_memory
