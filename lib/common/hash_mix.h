// A 64-bit finalizer (MurmurHash3's fmix64): every input bit flips about half
// of the output bits, so a value's low bits (slot or partition numbers) are
// well spread even when inputs differ only in their high bits. It is a
// bijection and unkeyed: use it for in-memory tables and routing within one
// process, not where a hash must resist chosen inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorlix {

inline uint64_t mix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// The 128-bit product of a and b folded to 64 bits (high half xor low).
inline uint64_t fold_multiply(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return uint64_t(r) ^ uint64_t(r >> 64);
}

// A hash of `n` bytes under `seed`, for in-memory tables and routing within
// one process (neither stored nor compared across processes). Sixteen bytes
// take one folded multiply (a key of up to 16 bytes is read as two words
// that may overlap), longer runs sixteen bytes a step, so a short key costs
// two multiplies where a chain of one multiply per 8 bytes and a finalizer
// cost five or more. Like mix64, not for inputs chosen against it without a
// seed drawn at random.
inline uint64_t hash_bytes(const void* data, size_t n, uint64_t seed) {
  constexpr uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull, k2 = 0x8ebc6af09c88c6e3ull;
  const auto* p = static_cast<const unsigned char*>(data);
  auto word = [](const unsigned char* at) {
    uint64_t v;
    std::memcpy(&v, at, 8);
    return v;
  };
  auto half = [](const unsigned char* at) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return uint64_t(v);
  };
  // The seed in both factors: a factor of zero (which no seed changes
  // otherwise) would make every key of that prefix one hash.
  const uint64_t s0 = k0 ^ seed, s1 = k1 ^ seed, s2 = k2 ^ seed;
  uint64_t h = seed ^ fold_multiply(uint64_t(n) ^ k0, k1);
  uint64_t a = 0, b = 0;
  if (n <= 16) {
    if (n >= 8) {
      a = word(p);
      b = word(p + n - 8);
    } else if (n >= 4) {
      a = half(p);
      b = half(p + n - 4);
    } else if (n > 0) {
      a = uint64_t(p[0]) << 16 | uint64_t(p[n >> 1]) << 8 | uint64_t(p[n - 1]);
    }
  } else {
    size_t left = n;
    if (left > 48) {
      // Three independent chains, so that their multiplies overlap.
      uint64_t h1 = h, h2 = h;
      do {
        h = fold_multiply(word(p) ^ s1, word(p + 8) ^ h);
        h1 = fold_multiply(word(p + 16) ^ s2, word(p + 24) ^ h1);
        h2 = fold_multiply(word(p + 32) ^ s0, word(p + 40) ^ h2);
        p += 48;
        left -= 48;
      } while (left > 48);
      h ^= h1 ^ h2;
    }
    while (left > 16) {
      h = fold_multiply(word(p) ^ s1, word(p + 8) ^ h);
      p += 16;
      left -= 16;
    }
    a = word(p + left - 16);
    b = word(p + left - 8);
  }
  return fold_multiply(k1 ^ uint64_t(n), fold_multiply(a ^ s1, b ^ h));
}

}  // namespace quorlix
