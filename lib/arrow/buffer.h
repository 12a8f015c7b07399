// Immutable, shared byte buffers and a growable builder for them.
//
// A Buffer is a (data, size) window kept alive by an owner handle: its own
// 64-byte aligned allocation, a parent buffer it slices, or any external
// holder (for example bytes read from a file together with their memory
// reservation). Once built a buffer never changes, so arrays share buffers
// freely across threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string_view>

#include "arrow/thread_blocks.h"

namespace quorlix::arrow {

inline constexpr size_t kBufferAlignment = 64;

inline constexpr size_t round_up_64(size_t n) { return (n + 63) & ~size_t{63}; }

// Freed blocks are kept by a process-wide pool for reuse; they are charged to
// no budget, only to the process-wide cap of kept memory (arrow/kept_memory.h):
// blocks of more than 32 KiB and up to 16 MiB are kept while they fit under
// it. Such a block is allocated at the size of its class, less than 1/16
// above the size asked for (which is what its user charges).
// pooled_bytes() is what the pool holds now; release_pooled_blocks() gives all
// of it back to the system (done when the last connection closes).
size_t pooled_bytes();
void release_pooled_blocks();

// A 64-byte aligned block of `capacity` bytes (a multiple of 64), from the
// blocks kept for reuse where one serves, and its return (the same
// capacity, from any thread): the blocks under Buffer and BufferBuilder, for
// other stores of buffers of the same sizes. Blocks of up to 32 KiB are
// allocated at classes of sixteen steps per doubling (less than 1/16 above
// the capacity asked for; every multiple of 64 up to 1 KiB) and wait in a
// list of the freeing thread's own for that thread's next request of their
// class (at most 64 blocks and 512 KiB a thread, under the cap of kept
// memory); thread_blocks_waiting() counts the calling thread's.
void* allocate_block(size_t capacity);
void free_block(void* block, size_t capacity);
size_t thread_blocks_waiting();

// Records: the block holding a buffer, an array or a batch together with
// its shared count (make_record, std::allocate_shared with
// RecordAllocator). A freed record waits in a list of the freeing thread's
// own, one list per record size (records of one size share it), for that
// thread's next record of the size (at most kThreadRecords
// a list, under the cap of kept memory), as the small blocks do: a scan
// lane makes and drops some tens of buffers and arrays a batch, and from
// the C library's allocator each one took a heap's lock the other lanes
// were waiting on (platform/allocator.h). Records go back to malloc where
// the lists are off (the sanitizer build, or switched off by a test).
inline constexpr size_t kThreadRecords = 256;
bool thread_records_on();

namespace records {
template <size_t kBytes>
void free_record(void* record) {
  std::free(record);
}
template <size_t kBytes>
using List = thread_blocks::ThreadBlocks<kThreadRecords, free_record<kBytes>>;
}  // namespace records

template <class T>
struct RecordAllocator {
  using value_type = T;
  RecordAllocator() = default;
  template <class U>
  RecordAllocator(const RecordAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n == 1 && thread_records_on()) {
      if (auto* list = records::List<sizeof(T)>::mine()) {
        std::lock_guard lock(list->mutex);
        if (list->count > 0) return static_cast<T*>(list->take(list->count - 1));
      }
    }
    void* p = std::malloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n == 1 && thread_records_on()) {
      if (auto* list = records::List<sizeof(T)>::mine()) {
        std::lock_guard lock(list->mutex);
        if (list->add(p, sizeof(T))) return;
      }
    }
    std::free(p);
  }
  template <class U>
  bool operator==(const RecordAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T, class... Args>
std::shared_ptr<T> make_record(Args&&... args) {
  return std::allocate_shared<T>(RecordAllocator<T>(), std::forward<Args>(args)...);
}

#ifdef QX_TEST_HOOKS
namespace testing {
// false: blocks of up to 32 KiB and records come from and go back to the C
// library's allocator directly, bypassing the per-thread lists; true again
// restores them. Process-wide; compiled only into builds with the tests.
void set_thread_blocks(bool enabled);
}  // namespace testing
#endif

class Buffer;
using BufferRef = std::shared_ptr<const Buffer>;

class Buffer {
 public:
  Buffer(const uint8_t* data, size_t size, size_t capacity, std::shared_ptr<const void> owner)
      : data_(data), size_(size), capacity_(capacity), owner_(std::move(owner)) {}
  // A block the buffer owns itself: `release(data, capacity)` gives it back
  // when the buffer goes. A block of its own needs no owner record beside
  // the buffer, which is one allocation fewer per buffer made (a scan lane
  // makes some tens of buffers a batch).
  using Release = void (*)(void* block, size_t capacity);
  Buffer(const uint8_t* data, size_t size, size_t capacity, Release release)
      : data_(data), size_(size), capacity_(capacity), release_(release) {}
  ~Buffer() {
    if (release_) release_(const_cast<uint8_t*>(data_), capacity_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // A zero-filled, 64-byte aligned buffer of `size` bytes (capacity rounded up
  // to a multiple of 64, padding zeroed).
  static std::shared_ptr<Buffer> allocate(size_t size);
  // The same without zeroing the first `size` bytes (only the padding is
  // zeroed): for kernels that overwrite every byte anyway.
  static std::shared_ptr<Buffer> allocate_for_overwrite(size_t size);
  static BufferRef copy_of(const void* data, size_t size);
  static BufferRef copy_of(std::string_view bytes) { return copy_of(bytes.data(), bytes.size()); }
  // A zero-copy window [offset, offset+length) of `parent`; the caller checks
  // the bounds.
  static BufferRef slice(const BufferRef& parent, size_t offset, size_t length);
  // Wraps memory owned by `owner` without copying.
  static BufferRef wrap(const uint8_t* data, size_t size, std::shared_ptr<const void> owner) {
    return make_record<Buffer>(data, size, size, std::move(owner));
  }

  const uint8_t* data() const { return data_; }
  // Only for the creator of a freshly allocated buffer, before sharing it.
  uint8_t* mutable_data() { return const_cast<uint8_t*>(data_); }
  size_t size() const { return size_; }
  // Bytes this buffer keeps allocated (used by array memory size).
  size_t capacity() const { return capacity_; }
  template <class T>
  const T* data_as() const { return reinterpret_cast<const T*>(data_); }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  bool equals(const Buffer& other) const {
    return size_ == other.size_ && (size_ == 0 || std::memcmp(data_, other.data_, size_) == 0);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t capacity_;
  std::shared_ptr<const void> owner_;
  Release release_ = nullptr;
};

// Growable 64-byte aligned byte buffer; finish() hands the bytes over as an
// immutable Buffer without copying.
class BufferBuilder {
 public:
  BufferBuilder() = default;
  explicit BufferBuilder(size_t initial_capacity) { reserve(initial_capacity); }
  BufferBuilder(const BufferBuilder&) = delete;
  BufferBuilder& operator=(const BufferBuilder&) = delete;
  BufferBuilder(BufferBuilder&& o) noexcept { swap(o); }
  BufferBuilder& operator=(BufferBuilder&& o) noexcept { swap(o); return *this; }
  ~BufferBuilder();

  void reserve(size_t capacity) {
    if (capacity > capacity_) grow(capacity);
  }
  void resize(size_t size) {  // new bytes are zero
    reserve(size);
    if (size > size_) std::memset(data_ + size_, 0, size - size_);
    size_ = size;
  }
  void append(const void* bytes, size_t n) {
    if (size_ + n > capacity_) grow(size_ + n);
    if (n) std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  template <class T>
  void append_value(const T& v) { append(&v, sizeof(T)); }
  void append_zeros(size_t n) { resize(size_ + n); }
  // Grows by n bytes left unwritten and returns where they start; for
  // decoders that fill every byte themselves.
  uint8_t* append_uninitialized(size_t n) {
    reserve(size_ + n);
    uint8_t* p = data_ + size_;
    size_ += n;
    return p;
  }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  template <class T>
  T* data_as() { return reinterpret_cast<T*>(data_); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  BufferRef finish();

 private:
  void grow(size_t min_capacity);
  void swap(BufferBuilder& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
  }
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A fixed-length array of trivially copyable values in a buffer of the
// block pool, for large scratch and index arrays that live for one operator
// step: a freed block is reused by the next array of a similar size, so its
// pages need not be faulted in and zeroed again. Elements start
// uninitialised unless filled.
template <class T>
class PodArray {
 public:
  PodArray() = default;
  static PodArray uninitialised(size_t n) {
    PodArray a;
    a.buffer_ = Buffer::allocate_for_overwrite(n * sizeof(T));
    a.data_ = reinterpret_cast<T*>(a.buffer_->mutable_data());
    a.size_ = n;
    return a;
  }
  static PodArray filled(size_t n, const T& value) {
    PodArray a = uninitialised(n);
    std::fill(a.data_, a.data_ + n, value);
    return a;
  }
  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  std::shared_ptr<Buffer> buffer_;
  T* data_ = nullptr;
  size_t size_ = 0;
};

// Bit helpers (LSB-first bit order, as in Arrow validity bitmaps).
inline bool get_bit(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }
inline void set_bit(uint8_t* bits, int64_t i) { bits[i >> 3] |= uint8_t(1u << (i & 7)); }
inline void clear_bit(uint8_t* bits, int64_t i) { bits[i >> 3] &= uint8_t(~(1u << (i & 7))); }
inline void set_bit_to(uint8_t* bits, int64_t i, bool v) {
  bits[i >> 3] = uint8_t((bits[i >> 3] & ~(1u << (i & 7))) | (unsigned(v) << (i & 7)));
}
inline int64_t bytes_for_bits(int64_t bits) { return (bits + 7) / 8; }
// Number of set bits in [offset, offset+length).
int64_t count_set_bits(const uint8_t* bits, int64_t offset, int64_t length);
// Copies `length` bits starting at bit `src_offset` to `dst` starting at bit
// `dst_offset`.
void copy_bits(const uint8_t* src, int64_t src_offset, int64_t length, uint8_t* dst,
               int64_t dst_offset);

}  // namespace quorlix::arrow
