// Transparent huge pages for large, long-lived allocations.
//
// advise_huge_pages(p, bytes) asks the kernel to back the 2 MiB-aligned
// interior of [p, p + bytes) with huge pages, before the memory is first
// touched: one page fault then maps 2 MiB instead of 4 KiB, and random
// access over a large array (join chains, hash slots, gathered columns)
// misses the TLB far less often. Regions shorter than twice the huge page
// size are left alone, so no page is ever shared with a neighbour's
// allocation beyond what the region already covers. It is only advice: a
// kernel without transparent huge pages, or one configured to ignore the
// hint, keeps small pages, and any error is ignored. On systems without the
// hint (macOS) it does nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorlix {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;

struct AddressRange {
  uintptr_t begin = 0;
  uintptr_t end = 0;  // begin == end: nothing
};

// The whole huge pages inside [address, address + bytes), or nothing for a
// region shorter than two huge pages.
inline AddressRange huge_page_interior(uintptr_t address, size_t bytes) {
  if (address == 0 || bytes < 2 * kHugePageBytes || address + bytes < address) return {};
  const uintptr_t begin = (address + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const uintptr_t end = (address + bytes) & ~(kHugePageBytes - 1);
  return end > begin ? AddressRange{begin, end} : AddressRange{};
}

inline void advise_huge_pages(void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const AddressRange r = huge_page_interior(reinterpret_cast<uintptr_t>(p), bytes);
  if (r.end > r.begin) ::madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

// `n` copies of `value`, their memory advised for huge pages before its
// first touch: a table filled once and then probed at random.
template <class T>
std::vector<T> filled_table(size_t n, const T& value) {
  std::vector<T> table;
  table.reserve(n);
  advise_huge_pages(table.data(), n * sizeof(T));
  table.assign(n, value);
  return table;
}

// The slot count of the next slot array of an open-addressing table of
// `old` slots that must hold `n` keys at most half full: a power of two, at
// least 16 and at least twice the old size.
inline size_t regrow_capacity(size_t old, size_t n) {
  size_t capacity = 16;
  while (capacity < n * 2) capacity *= 2;
  return std::max(capacity, old * 2);
}

// The next slot array (regrow_capacity slots): `slots` becomes that many
// value-initialised slots, advised for huge pages before their first touch;
// the old slots are returned for rehashing.
template <class Slot>
std::vector<Slot> regrow_table(std::vector<Slot>& slots, size_t n) {
  const size_t capacity = regrow_capacity(slots.size(), n);
  std::vector<Slot> old = std::move(slots);
  slots = filled_table(capacity, Slot{});
  return old;
}

}  // namespace quorlix
