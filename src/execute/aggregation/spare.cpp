/*
 * Recycles the heap memory of large vectors through one mutex-guarded store with a separate queue
 * per element type. Lists enter at the back through give, which evicts from the front when the
 * shared cap refuses more, and leave through take, which picks by capacity. reserve combines the
 * two when a vector grows. Each change to the queues adjusts the store's byte total and the
 * kept_memory account by the same amount under the lock.
 */
#include "execute/aggregation/spare.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <type_traits>

#include "arrow/kept_memory.h"
#include "common/huge_pages.h"
#include "execute/aggregation.h"

namespace quorlix::execute::aggregation::spare {
namespace {

struct Store {
  std::mutex mutex;
  uint64_t bytes = 0;
  // One list of kept vectors per element type, the longest kept first.
  std::deque<std::vector<uint64_t>> counts;
  std::deque<std::vector<types::I256>> sums;
  std::deque<std::vector<Token>> tokens;
  std::deque<std::vector<types::int128>> keys;
  std::deque<std::vector<int64_t>> small_sums;
  template <class T>
  std::deque<std::vector<T>>& of() {
    if constexpr (std::is_same_v<T, uint64_t>) return counts;
    else if constexpr (std::is_same_v<T, int64_t>) return small_sums;
    else if constexpr (std::is_same_v<T, types::I256>) return sums;
    else if constexpr (std::is_same_v<T, Token>) return tokens;
    else return keys;
  }
};

Store& store() {
  static Store* s = new Store();  // never destroyed: lists may be given back during exit
  return *s;
}

template <class T>
uint64_t bytes_of(const std::vector<T>& v) {
  // Capacity, not size: kept lists are empty, and the same figure must be added on entry and
  // subtracted on exit.
  return uint64_t(v.capacity()) * sizeof(T);
}

}  // namespace

template <class T>
std::vector<T> take(size_t n, size_t most) {
  std::vector<T> out;
  if (!kKeeps || most < n) return out;
  Store& s = store();
  std::lock_guard lock(s.mutex);
  auto& kept = s.of<T>();
  // An index equal to kept.size() means no fit yet. With n = 10000, most = 20000 and rooms 30000,
  // 18000, 12000, the scan skips the first, picks the second, then settles on the third.
  size_t best = kept.size();
  for (size_t i = 0; i < kept.size(); ++i) {
    const size_t room = kept[i].capacity();
    if (room >= n && room <= most && (best == kept.size() || room < kept[best].capacity())) {
      best = i;
    }
  }
  if (best == kept.size()) return out;
  out.swap(kept[best]);
  kept.erase(kept.begin() + std::ptrdiff_t(best));
  s.bytes -= bytes_of(out);
  kept_memory::drop(bytes_of(out));
  return out;
}

template <class T>
void give(std::vector<T>& v) {
  std::vector<T> mine;
  // Emptying the caller's vector first covers the early return too, where the destructor of mine
  // frees the memory.
  mine.swap(v);
  const uint64_t bytes = bytes_of(mine);
  if (!kKeeps || bytes < kSmallest || bytes > kept_memory::cap_bytes()) return;
  mine.clear();
  // Declared before the lock guard, so it is destroyed after the mutex is released.
  std::vector<std::vector<T>> evicted;  // freed after the lock
  Store& s = store();
  std::lock_guard lock(s.mutex);
  auto& kept = s.of<T>();
  // The longest-kept lists of this element type make room.
  while (!kept_memory::hold(bytes)) {
    // Lists of other element types are not evicted, so with this queue empty the incoming list is
    // freed instead.
    if (kept.empty()) {
      evicted.push_back(std::move(mine));
      return;
    }
    // Measured before the move below, which takes the capacity away.
    const uint64_t freed = bytes_of(kept.front());
    s.bytes -= freed;
    kept_memory::drop(freed);
    evicted.push_back(std::move(kept.front()));
    kept.pop_front();
  }
  s.bytes += bytes;
  kept.push_back(std::move(mine));
}

template <class T>
void reserve(std::vector<T>& v, size_t n) {
  if (n <= v.capacity()) return;
  // From capacity 10000, asking for 10001 gives 20000 and asking for 50000 gives 50000.
  const size_t wanted = std::max(n, 2 * v.capacity());
  std::vector<T> next = take<T>(wanted, wanted);
  if (next.capacity() < wanted) {
    next.reserve(wanted);
    advise_huge_pages(next.data(), next.capacity() * sizeof(T));
  }
  // Must precede give, which discards the elements of v.
  next.insert(next.end(), v.begin(), v.end());
  give(v);
  v.swap(next);
}

uint64_t kept_bytes() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  return s.bytes;
}

// The templates are defined only in this source file, so other sources can link only against the
// types instantiated here.
template std::vector<uint64_t> take(size_t, size_t);
template std::vector<types::I256> take(size_t, size_t);
template std::vector<Token> take(size_t, size_t);
template std::vector<types::int128> take(size_t, size_t);
template std::vector<int64_t> take(size_t, size_t);
template void give(std::vector<uint64_t>&);
template void give(std::vector<types::I256>&);
template void give(std::vector<Token>&);
template void give(std::vector<types::int128>&);
template void give(std::vector<int64_t>&);
template void reserve(std::vector<uint64_t>&, size_t);
template void reserve(std::vector<types::I256>&, size_t);
template void reserve(std::vector<Token>&, size_t);
template void reserve(std::vector<types::int128>&, size_t);
template void reserve(std::vector<int64_t>&, size_t);

void release() {
  Store& s = store();
  // These outlive the locked block, so the swapped-out lists are freed without holding the mutex.
  std::deque<std::vector<uint64_t>> counts;
  std::deque<std::vector<types::I256>> sums;
  std::deque<std::vector<Token>> tokens;
  std::deque<std::vector<types::int128>> keys;
  std::deque<std::vector<int64_t>> small_sums;
  {
    std::lock_guard lock(s.mutex);
    counts.swap(s.counts);
    sums.swap(s.sums);
    tokens.swap(s.tokens);
    keys.swap(s.keys);
    small_sums.swap(s.small_sums);
    kept_memory::drop(s.bytes);
    s.bytes = 0;
  }
}

}  // namespace quorlix::execute::aggregation::spare
