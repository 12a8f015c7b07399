// Equality of two byte strings by their lengths and then 8, 4, 2 or 1
// bytes at a time, the last load overlapping the one before it: inline,
// without a library call per comparison, for the short keys (a few words)
// that group and join lookups compare once per row they find.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorlix {

inline bool same_bytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n == 0) return true;  // an empty view may carry a null pointer
  const char* p = a.data();
  const char* q = b.data();
  auto load = [](const char* at, auto word) {
    std::memcpy(&word, at, sizeof(word));
    return word;
  };
  if (n >= 8) {
    for (size_t k = 0; k + 8 < n; k += 8) {
      if (load(p + k, uint64_t{}) != load(q + k, uint64_t{})) return false;
    }
    return load(p + n - 8, uint64_t{}) == load(q + n - 8, uint64_t{});
  }
  if (n >= 4) {
    return load(p, uint32_t{}) == load(q, uint32_t{}) && load(p + n - 4, uint32_t{}) == load(q + n - 4, uint32_t{});
  }
  if (n >= 2) {
    return load(p, uint16_t{}) == load(q, uint16_t{}) && load(p + n - 2, uint16_t{}) == load(q + n - 2, uint16_t{});
  }
  return p[0] == q[0];
}

}  // namespace quorlix
