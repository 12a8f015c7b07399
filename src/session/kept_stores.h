// The memory the process keeps for reuse between statements, given back
// when no connection is left.
//
// Every store that keeps freed memory beside the budgets (the freed-block
// pool, the kept group lists, the Parquet readers' per-thread caches, the
// shared footers, the pooled thread stacks) counts it against one
// process-wide cap (arrow/kept_memory.h). A Session holds an OpenSession
// for its lifetime; when the last one ends, release_kept_memory() empties
// every store and asks the allocator to return its free pages, so that a
// process with no connection open holds no more than before it opened one.
#pragma once

#include <cstdint>

namespace quorlix::session {

class OpenSession {
 public:
  OpenSession();
  ~OpenSession();
  OpenSession(const OpenSession&) = delete;
  OpenSession& operator=(const OpenSession&) = delete;
};

// Sessions open in the process now.
uint64_t open_sessions();

// Empties every store of kept memory and returns the allocator's free
// pages to the system.
void release_kept_memory();

}  // namespace quorlix::session
