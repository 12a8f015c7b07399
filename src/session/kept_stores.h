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
//
// While sessions are open the cap is the smallest of their budgets divided
// by kKeptCapDivisor, and never more than kept_memory::kDefaultCapBytes (so
// from a 256 MiB budget up it is that); with none open it is the default.
// What is kept lies beside a statement's budget, not inside it: a statement
// at its limit still has every kept block beside it, and blocks kept
// between statements pin room in the allocator's heap below them. With
// 32 MiB kept beside a 64 MiB budget on 8 workers, the bench queries took
// the process up to 140 MiB over its start; with 8 MiB, to 119 to 135 MiB
// (and with return_idle_heap() below as well, to about 115 MiB). When
// the cap drops below what is held (a session with a smaller budget opens),
// the freed-block pool, which holds most of it, is emptied at once; the
// other stores keep what they hold until it leaves them.
//
// return_idle_heap() runs after every statement. The allocator's heap keeps
// the pages a statement freed for the next one; blocks kept or still in use
// high in the heap leave those pages as holes below them, which a later
// statement whose blocks do not fit them leaves alone while it grows the
// heap again: over the bench queries at a 64 MiB budget on 8 workers the
// resident free room reached 125 MiB between statements. When that room
// (the process's anonymous resident bytes, less the allocator's blocks in
// use, less what lay outside the allocator when the first session opened)
// is above idle_heap_bound_for_budget() of the smallest open budget (half
// of it, at least platform::kKeptTopBytes), the allocator returns its free
// pages. Below the bound nothing is read but the resident size, and a
// statement's pages stay for the next one: returning them after every
// statement made short queries 10 to 40% slower, each faulting its pages in
// again. With 8 workers a short query's free room is 30 to 80 MiB, so
// from a 256 MiB budget up they keep theirs; at 64 MiB they pay the faults.
//
// The resident guard works while statements run. A statement frees blocks
// into holes of the heap below blocks still in use (its own, other
// threads', the kept stores'), and glibc gives back only the free room at a
// heap's top, so what a statement frees mid-way stays resident until its
// end: over the bench queries at a 64 MiB budget on 8 workers the heaps held
// 20 to 80 MiB of free resident pages at a statement's peak beside 10 to
// 77 MiB in use, and a sort whose peak alone was +87 MiB over the start
// reached +129 MiB after the statements before it had left the heap full
// of holes. While a RunningStatement is alive and a session is open, a
// thread of the guard reads the process's anonymous resident bytes every
// kResidentGuardPeriod; when they pass what they were when the first
// session opened by more than resident_guard_bound_for_budget() of the
// smallest open budget (the budget and kResidentAllowanceBytes, less
// kResidentGuardMarginBytes for what the threads fault in before the next
// reading), and at least kResidentGuardMinReturnBytes of them are free
// heap room, the allocator returns its free pages. A return that leaves the
// process above the bound (its blocks in use keep it there) is not
// repeated before it has grown by kResidentGuardMinReturnBytes more. Statements far below the
// bound (every one from a 256 MiB budget up, and short ones at any budget)
// never meet it: one reading of statm per period is all they pay. Where the
// platform does not tell the resident size the guard never returns
// anything.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorlix::session {

inline constexpr uint64_t kKeptCapDivisor = 8;
inline constexpr uint64_t kIdleHeapDivisor = 2;
inline constexpr uint64_t kResidentAllowanceBytes = uint64_t{64} << 20;
inline constexpr uint64_t kResidentGuardMarginBytes = uint64_t{24} << 20;
inline constexpr uint64_t kResidentGuardMinReturnBytes = uint64_t{4} << 20;
inline constexpr auto kResidentGuardPeriod = std::chrono::milliseconds(1);

// The cap of kept memory while the smallest open budget is `budget_bytes`.
uint64_t kept_cap_for_budget(uint64_t budget_bytes);
// The resident free heap room above which return_idle_heap() returns it.
uint64_t idle_heap_bound_for_budget(uint64_t budget_bytes);

class OpenSession {
 public:
  // `budget_bytes`: the session's memory budget.
  explicit OpenSession(uint64_t budget_bytes);
  ~OpenSession();
  OpenSession(const OpenSession&) = delete;
  OpenSession& operator=(const OpenSession&) = delete;

 private:
  uint64_t budget_bytes_;
};

// Sessions open in the process now.
uint64_t open_sessions();

// Empties every store of kept memory and returns the allocator's free
// pages to the system.
void release_kept_memory();

// Returns the allocator's free pages when more of them are resident than
// the bound above allows; true when it did. Cheap when it does not.
bool return_idle_heap();

// The growth of anonymous resident bytes over the first session's opening
// past which the resident guard returns free heap pages.
uint64_t resident_guard_bound_for_budget(uint64_t budget_bytes);

struct ResidentGuard;

// Held while a statement runs (its execution and the writing of its
// result): the resident guard watches only while one is.
class RunningStatement {
 public:
  RunningStatement();
  ~RunningStatement();
  RunningStatement(const RunningStatement&) = delete;
  RunningStatement& operator=(const RunningStatement&) = delete;

 private:
  ResidentGuard* guard_;
};

// How many times the resident guard has returned free pages since the
// process started.
uint64_t resident_guard_returns();

#ifdef QX_TEST_HOOKS
namespace testing {
// Off: return_idle_heap() never returns anything (the road before it).
void set_idle_heap_return(bool on);
// Off: the resident guard reads and returns nothing.
void set_resident_guard(bool on);
}  // namespace testing
#endif

}  // namespace quorlix::session
