// A 64-bit finalizer (MurmurHash3's fmix64): every input bit flips about half
// of the output bits, so a value's low bits (slot or partition numbers) are
// well spread even when inputs differ only in their high bits. It is a
// bijection and unkeyed: use it for in-memory tables and routing within one
// process, not where a hash must resist chosen inputs.
#pragma once

#include <cstdint>

namespace quorlix {

inline uint64_t mix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace quorlix
