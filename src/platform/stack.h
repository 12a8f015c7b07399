// The calling thread's stack: how much of it is left, and a guard for the
// recursive walks over syntax trees, expressions and operator trees.
//
// A left-deep chain (`1+1+...`, a long UNION or JOIN list) is parsed in a
// loop, so its length costs the parser no depth, but every later walk over
// the tree it builds recurses once per term. What such a walk may use is
// not a fixed depth: the thread running the statement may be the Python
// interpreter's main thread (8 MiB), a Python thread started with a small
// stack (threading.stack_size(256 << 10)) or one of the engine's workers.
// So the walks ask how many bytes the thread really has left below the
// current frame, measured against the thread's own stack bounds (read once
// per thread), and stop with `kDeepMessage` past a safety margin: a
// statement then fails with a clear error and the connection stays usable,
// where it would otherwise overflow the stack and take the host down.
//
// The margin is the room left for everything that runs below a guarded
// frame without a guard of its own (kernels, the allocator, the C library):
// a quarter of the stack, at least 64 KiB and at most 256 KiB, twice that
// under the sanitizers (whose frames are several times larger).
#pragma once

#include <cstddef>
#include <string>

#include "common/result.h"

namespace quorlix::platform {

// The failure of a walk that ran out of stack: the same words as the
// parser's nesting limit, so a caller sees one kind of error (and one hint)
// for any statement nested or chained too deeply.
inline constexpr const char* kDeepMessage = "unsupported: recursion limit exceeded";

// Bytes of the calling thread's stack below the caller's frame; SIZE_MAX
// when the bounds cannot be read.
size_t stack_left();
// The calling thread's safety margin in bytes.
size_t stack_margin();
// True when the calling thread has no more than its margin left.
bool stack_low();
// Ok, or kDeepMessage when the stack is low.
inline Status check_stack() {
  if (stack_low()) [[unlikely]] return Err(kDeepMessage);
  return Ok();
}

}  // namespace quorlix::platform

// Returns kDeepMessage from the enclosing function (which returns a Result
// or Status) when the stack is low.
#define QX_CHECK_STACK()                                                     \
  do {                                                                       \
    if (::quorlix::platform::stack_low()) [[unlikely]]                       \
      return ::quorlix::Err(::quorlix::platform::kDeepMessage);              \
  } while (0)
