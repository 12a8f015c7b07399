// SipHash-1-3: a keyed 64-bit hash for byte streams.
//
// Used where a hash must depend on a key drawn per attempt (partition
// routing) or must be stable within one process (source identities). Feed
// bytes with update() in any chunking; finish() gives the same value as one
// update over the whole stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorlix::keyed_hash {

class SipHash13 {
 public:
  SipHash13(uint64_t k0, uint64_t k1);
  void update(const void* data, size_t bytes);
  void update(std::string_view s) { update(s.data(), s.size()); }
  uint64_t finish() const;

 private:
  void compress(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  size_t tail_bytes_ = 0;
  uint64_t length_ = 0;
};

// One-shot form.
uint64_t siphash13(uint64_t k0, uint64_t k1, const void* data, size_t bytes);

}  // namespace quorlix::keyed_hash
