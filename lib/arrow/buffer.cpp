#include "arrow/buffer.h"

#include <bit>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "arrow/kept_memory.h"
#include "arrow/thread_blocks.h"
#include "common/huge_pages.h"

namespace quorlix::arrow {

namespace {

// Freed blocks are kept for reuse. Query batches allocate and free blocks
// of the same few sizes many times a second, and a join's build side, its
// keys and its index arrays take blocks of tens of megabytes once per query;
// handed back to malloc, each one returns its pages to the system, and the
// next allocation faults them in again and has the kernel zero every page
// first (for a build side of a few million rows the zeroing costs about as
// much as the copy that fills it). On a virtual machine whose host takes
// back the memory its guest frees, a fresh page can cost far more than the
// zeroing: the host maps it in again (a thread writing 1.6 MB of fresh
// memory was seen to wait 30 ms).
//
// Blocks of more than 32 KiB and up to 16 MiB are kept, in size classes of
// sixteen steps per doubling: a block is allocated at its class's size, so
// that a block of a similar size can serve again, and holds less than 1/16
// more than was asked for (the caller's charge). Small classes (up to
// 4 MiB): a freed block is kept while it fits under the process-wide cap of
// kept memory (arrow/kept_memory.h), which the pool shares with the other
// stores. Large classes: a freed block makes room by freeing the least
// recently freed large blocks. The pool is shared by all threads.
constexpr size_t kStepsShift = 4;  // 16 steps per doubling
constexpr size_t kSmallestPooledShift = 15;  // blocks above 32 KiB
constexpr size_t kLargestSmallShift = 22;    // small classes up to 4 MiB
// Blocks above this size are not kept at all: one would take most of the
// cap and push out everything else.
constexpr size_t kLargestPooledBytes = size_t{16} << 20;
constexpr size_t kSmallClasses = (kLargestSmallShift - kSmallestPooledShift) << kStepsShift;

struct LargeBlock {
  void* block;
  size_t capacity;
};

struct Pool {
  std::mutex mutex;
  std::vector<void*> free[kSmallClasses];
  size_t bytes = 0;
  std::vector<LargeBlock> large;  // least recently freed first
  size_t large_bytes = 0;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: blocks may be freed during exit
  return *p;
}

// Under AddressSanitizer every block goes back to malloc, so that a use
// after free is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooling = false;
#else
constexpr bool kPooling = true;
#endif

// Blocks of up to 32 KiB (below the pool's classes) wait for their thread's
// next request of their class, in a list of the thread's own: every thread
// of the process allocates from the C library's one heap under one lock
// (platform/allocator.h), and a scan lane evaluating its filters and
// projections takes and frees a few dozen such blocks per batch, so at
// eight lanes they queued on that lock (futex waits and wake-ups were a
// fifth of an eight-worker scan's CPU time). Classes as the pool's, sixteen
// steps per doubling above 1 KiB (every multiple of 64 up to it), so that
// the columns of filtered batches, a few rows longer or shorter each time,
// meet the same few classes; a block holds less than 1/16 more than asked
// for, and the caller's capacity (its charge) is what it asked for. A
// thread's list holds at most kThreadBlocks blocks and kThreadBytes bytes,
// counted against the cap of kept memory like the pool; a full list drops
// its oldest block for the one freed.
constexpr size_t kThreadBlockBytes = size_t{1} << kSmallestPooledShift;
constexpr size_t kExactThreadBlockBytes = size_t{1} << 10;

// The size a block of at most kThreadBlockBytes is allocated at.
size_t thread_block_class(size_t capacity) {
  if (capacity <= kExactThreadBlockBytes) return round_up_64(capacity);
  const size_t shift = size_t(std::bit_width(capacity - 1)) - 1;  // 2^shift < capacity <= 2^(shift+1)
  const size_t step = size_t{1} << (shift - kStepsShift);
  return (capacity + step - 1) / step * step;
}
constexpr size_t kThreadBlocks = 64;
constexpr size_t kThreadBytes = size_t{512} << 10;

void free_thread_block(void* block) { std::free(block); }
using ThreadSmallBlocks = thread_blocks::ThreadBlocks<kThreadBlocks, free_thread_block>;

#if defined(QX_TEST_HOOKS)
std::atomic<bool> g_thread_blocks{true};
bool thread_blocks_on() { return g_thread_blocks.load(std::memory_order_relaxed); }
#else
constexpr bool thread_blocks_on() { return true; }
#endif

void* take_thread_block(size_t capacity) {
  ThreadSmallBlocks* list = ThreadSmallBlocks::mine();
  if (list == nullptr) return nullptr;
  std::lock_guard lock(list->mutex);
  // The most recently freed block of the size: likely still in cache.
  for (size_t i = list->count; i-- > 0;) {
    if (list->blocks[i].bytes == capacity) return list->take(i);
  }
  return nullptr;
}

bool keep_thread_block(void* block, size_t capacity) {
  ThreadSmallBlocks* list = ThreadSmallBlocks::mine();
  if (list == nullptr) return false;
  std::lock_guard lock(list->mutex);
  while (list->count > 0 && (list->full() || list->bytes + capacity > kThreadBytes)) list->drop_oldest();
  return list->add(block, capacity);
}

// The class of a block of `capacity` bytes: the size it is given (the same
// for the allocation and the free, which both pass the caller's capacity),
// and for small classes their index (-1 for large ones); bytes 0 when such
// blocks are not kept.
struct SizeClass {
  size_t bytes = 0;
  int small = -1;
};

SizeClass size_class(size_t capacity) {
  if (!kPooling || capacity <= (size_t{1} << kSmallestPooledShift) || capacity > kLargestPooledBytes) return {};
  const size_t shift = size_t(std::bit_width(capacity - 1)) - 1;  // 2^shift < capacity <= 2^(shift+1)
  const size_t step = size_t{1} << (shift - kStepsShift);
  const size_t steps = (capacity + step - 1) / step;  // 17 ..= 32
  SizeClass c{steps * step, -1};
  if (shift < kLargestSmallShift) {
    c.small = int(((shift - kSmallestPooledShift) << kStepsShift) + (steps - (size_t{1} << kStepsShift) - 1));
  }
  return c;
}

void* block_alloc(size_t capacity) {
  if (capacity == 0) capacity = kBufferAlignment;
  if (kPooling && capacity <= kThreadBlockBytes) {
    // Allocated at its class's size whether or not the lists are on, so
    // that a block freed into a list always holds its class.
    capacity = thread_block_class(capacity);
    if (thread_blocks_on()) {
      if (void* block = take_thread_block(capacity)) return block;
    }
    void* block = std::aligned_alloc(kBufferAlignment, capacity);
    if (!block) throw std::bad_alloc();
    return block;
  }
  const SizeClass c = size_class(capacity);
  if (c.small >= 0) {
    Pool& p = pool();
    {
      std::lock_guard lock(p.mutex);
      auto& kept = p.free[c.small];
      if (!kept.empty()) {
        void* block = kept.back();
        kept.pop_back();
        p.bytes -= c.bytes;
        kept_memory::drop(c.bytes);
        return block;
      }
    }
    capacity = c.bytes;
  } else if (c.bytes) {
    Pool& p = pool();
    {
      std::lock_guard lock(p.mutex);
      // The most recently freed block of the class: its pages are the most
      // likely to be still in cache.
      for (size_t i = p.large.size(); i-- > 0;) {
        if (p.large[i].capacity != c.bytes) continue;
        void* block = p.large[i].block;
        p.large.erase(p.large.begin() + std::ptrdiff_t(i));
        p.large_bytes -= c.bytes;
        kept_memory::drop(c.bytes);
        return block;
      }
    }
    capacity = c.bytes;
  }
  void* block = std::aligned_alloc(kBufferAlignment, capacity);
  if (!block) throw std::bad_alloc();
  advise_huge_pages(block, capacity);
  return block;
}

void block_free(void* block, size_t capacity) {
  if (!block) return;
  if (capacity == 0) capacity = kBufferAlignment;
  if (kPooling && capacity <= kThreadBlockBytes) {
    if (!thread_blocks_on() || !keep_thread_block(block, thread_block_class(capacity))) std::free(block);
    return;
  }
  const SizeClass c = size_class(capacity);
  if (c.small >= 0) {
    if (kept_memory::hold(c.bytes)) {
      Pool& p = pool();
      std::lock_guard lock(p.mutex);
      p.free[c.small].push_back(block);
      p.bytes += c.bytes;
      return;
    }
  } else if (const size_t large = c.bytes) {
    std::vector<void*> evicted;
    bool kept = false;
    {
      Pool& p = pool();
      std::lock_guard lock(p.mutex);
      size_t drop = 0;
      // Room is made only for a block that can fit at all.
      while (!(kept = kept_memory::hold(large)) && large <= kept_memory::cap_bytes() && drop < p.large.size()) {
        evicted.push_back(p.large[drop].block);
        p.large_bytes -= p.large[drop].capacity;
        kept_memory::drop(p.large[drop].capacity);
        ++drop;
      }
      p.large.erase(p.large.begin(), p.large.begin() + std::ptrdiff_t(drop));
      if (kept) {
        p.large.push_back(LargeBlock{block, large});
        p.large_bytes += large;
      }
    }
    // Outside the lock: returning pages to the system takes a while.
    for (void* b : evicted) std::free(b);
    if (kept) return;
  }
  std::free(block);
}

uint8_t* aligned_alloc_zeroed(size_t capacity) {
  if (capacity == 0) capacity = kBufferAlignment;
  void* p = block_alloc(capacity);
  std::memset(p, 0, capacity);
  return static_cast<uint8_t*>(p);
}

}  // namespace

void* allocate_block(size_t capacity) { return block_alloc(capacity); }

bool thread_records_on() { return kPooling && thread_blocks_on(); }

void free_block(void* block, size_t capacity) { block_free(block, capacity); }

size_t thread_blocks_waiting() {
  ThreadSmallBlocks* list = ThreadSmallBlocks::mine();
  if (list == nullptr) return 0;
  std::lock_guard lock(list->mutex);
  return list->count;
}

#if defined(QX_TEST_HOOKS)
namespace testing {
void set_thread_blocks(bool enabled) { g_thread_blocks.store(enabled, std::memory_order_relaxed); }
}  // namespace testing
#endif

size_t pooled_bytes() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.bytes + p.large_bytes;
}

void release_pooled_blocks() {
  std::vector<void*> blocks;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    for (auto& cls : p.free) {
      blocks.insert(blocks.end(), cls.begin(), cls.end());
      cls.clear();
    }
    for (const LargeBlock& b : p.large) blocks.push_back(b.block);
    p.large.clear();
    kept_memory::drop(p.bytes + p.large_bytes);
    p.bytes = 0;
    p.large_bytes = 0;
  }
  for (void* b : blocks) std::free(b);
}

std::shared_ptr<Buffer> Buffer::allocate(size_t size) {
  size_t capacity = round_up_64(size);
  uint8_t* p = aligned_alloc_zeroed(capacity);
  return make_record<Buffer>(p, size, capacity, Buffer::Release(&block_free));
}

std::shared_ptr<Buffer> Buffer::allocate_for_overwrite(size_t size) {
  const size_t capacity = round_up_64(size == 0 ? 1 : size);
  void* p = block_alloc(capacity);
  std::memset(static_cast<uint8_t*>(p) + size, 0, capacity - size);
  return make_record<Buffer>(static_cast<const uint8_t*>(p), size, capacity, Buffer::Release(&block_free));
}

BufferRef Buffer::copy_of(const void* data, size_t size) {
  auto b = allocate(size);
  if (size) std::memcpy(b->mutable_data(), data, size);
  return b;
}

BufferRef Buffer::slice(const BufferRef& parent, size_t offset, size_t length) {
  return make_record<Buffer>(parent->data() + offset, length, length, parent);
}

BufferBuilder::~BufferBuilder() { block_free(data_, capacity_); }

void BufferBuilder::grow(size_t min_capacity) {
  // The first allocation is the size asked for (callers that know their
  // final size reserve it up front, and the buffer's capacity is what they
  // account for); later growth doubles, so a stream of appends stays linear.
  size_t cap = capacity_ ? capacity_ : std::max<size_t>(min_capacity, 64);
  while (cap < min_capacity) cap = cap < (size_t{1} << 62) ? cap * 2 : min_capacity;
  cap = round_up_64(cap);
  // Not zeroed: bytes past size_ are only ever reached through append
  // (written), resize (zeroes what it adds) or finish (zeroes the tail),
  // so zeroing here would write every byte of a large buffer twice.
  uint8_t* p = static_cast<uint8_t*>(block_alloc(cap));
  if (size_) std::memcpy(p, data_, size_);
  block_free(data_, capacity_);
  data_ = p;
  capacity_ = cap;
}

BufferRef BufferBuilder::finish() {
  if (!data_) grow(64);
  // Zero the tail so padding written out by IPC/Parquet is deterministic.
  std::memset(data_ + size_, 0, capacity_ - size_);
  auto b = make_record<Buffer>(data_, size_, capacity_, Buffer::Release(&block_free));
  data_ = nullptr;
  size_ = capacity_ = 0;
  return b;
}

int64_t count_set_bits(const uint8_t* bits, int64_t offset, int64_t length) {
  int64_t count = 0;
  int64_t i = offset;
  const int64_t end = offset + length;
  while (i < end && (i & 7)) count += get_bit(bits, i++);
  while (i + 64 <= end) {
    uint64_t w;
    std::memcpy(&w, bits + (i >> 3), 8);
    count += std::popcount(w);
    i += 64;
  }
  while (i + 8 <= end) {
    count += std::popcount(static_cast<unsigned>(bits[i >> 3]));
    i += 8;
  }
  while (i < end) count += get_bit(bits, i++);
  return count;
}

void copy_bits(const uint8_t* src, int64_t src_offset, int64_t length, uint8_t* dst,
               int64_t dst_offset) {
  if ((src_offset & 7) == 0 && (dst_offset & 7) == 0) {
    int64_t whole = length >> 3;
    std::memcpy(dst + (dst_offset >> 3), src + (src_offset >> 3), size_t(whole));
    for (int64_t i = whole * 8; i < length; ++i)
      set_bit_to(dst, dst_offset + i, get_bit(src, src_offset + i));
    return;
  }
  for (int64_t i = 0; i < length; ++i) set_bit_to(dst, dst_offset + i, get_bit(src, src_offset + i));
}

}  // namespace quorlix::arrow
