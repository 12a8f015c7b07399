// Asking for a cache line ahead of its use.
//
// prefetch(p) and prefetch_for_write(p) bring the line holding p toward the
// cache, for a lookup some rows later. A prefetch never faults, so p may
// point anywhere (past a list's end, into an empty table's nothing).
//
// Why not __builtin_prefetch alone: GCC treats it as free of side effects,
// and where its address comes out of a branch or a load inside a function
// with loops (a hash slot's id, a window's bounds test) its dead-code pass
// may drop the prefetch together with the reads that feed it, silently: a
// lookup loop then takes every miss it meant to hide. Here the instruction
// is written out on x86-64 and on 64-bit ARM, as an asm the optimiser must
// keep (given the address in a register: nothing is dereferenced, not even
// in the source); elsewhere the builtin stays, with an empty asm that uses
// its address.
#pragma once

namespace quorlix {

inline void prefetch(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 (%0)" : : "r"(p));
#elif defined(__aarch64__)
  asm volatile("prfm pldl1keep, [%0]" : : "r"(p));
#else
  __builtin_prefetch(p);
  asm volatile("" : : "r"(p));
#endif
}

inline void prefetch_for_write(const void* p) {
#if defined(__x86_64__)
  // prefetchw needs 3DNow!/PRFCHW: the read form is safe on every x86-64.
  asm volatile("prefetcht0 (%0)" : : "r"(p));
#elif defined(__aarch64__)
  asm volatile("prfm pstl1keep, [%0]" : : "r"(p));
#else
  __builtin_prefetch(p, 1);
  asm volatile("" : : "r"(p));
#endif
}

}  // namespace quorlix
