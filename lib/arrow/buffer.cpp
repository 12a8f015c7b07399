#include "arrow/buffer.h"

#include <bit>
#include <cstdlib>
#include <new>

namespace quorlix::arrow {

namespace {

uint8_t* aligned_alloc_zeroed(size_t capacity) {
  if (capacity == 0) capacity = kBufferAlignment;
  void* p = std::aligned_alloc(kBufferAlignment, capacity);
  if (!p) throw std::bad_alloc();
  std::memset(p, 0, capacity);
  return static_cast<uint8_t*>(p);
}

struct AlignedFree {
  void operator()(const void* p) const { std::free(const_cast<void*>(p)); }
};

}  // namespace

std::shared_ptr<Buffer> Buffer::allocate(size_t size) {
  size_t capacity = round_up_64(size);
  uint8_t* p = aligned_alloc_zeroed(capacity);
  std::shared_ptr<const void> owner(p, AlignedFree{});
  return std::make_shared<Buffer>(p, size, capacity, std::move(owner));
}

std::shared_ptr<Buffer> Buffer::allocate_for_overwrite(size_t size) {
  const size_t capacity = round_up_64(size == 0 ? 1 : size);
  void* p = std::aligned_alloc(kBufferAlignment, capacity);
  if (!p) throw std::bad_alloc();
  std::memset(static_cast<uint8_t*>(p) + size, 0, capacity - size);
  std::shared_ptr<const void> owner(p, AlignedFree{});
  return std::make_shared<Buffer>(static_cast<const uint8_t*>(p), size, capacity, std::move(owner));
}

BufferRef Buffer::copy_of(const void* data, size_t size) {
  auto b = allocate(size);
  if (size) std::memcpy(b->mutable_data(), data, size);
  return b;
}

BufferRef Buffer::slice(const BufferRef& parent, size_t offset, size_t length) {
  return std::make_shared<Buffer>(parent->data() + offset, length, length, parent);
}

BufferBuilder::~BufferBuilder() { std::free(data_); }

void BufferBuilder::grow(size_t min_capacity) {
  size_t cap = capacity_ ? capacity_ : 64;
  while (cap < min_capacity) cap = cap < (size_t{1} << 62) ? cap * 2 : min_capacity;
  cap = round_up_64(cap);
  uint8_t* p = aligned_alloc_zeroed(cap);
  if (size_) std::memcpy(p, data_, size_);
  std::free(data_);
  data_ = p;
  capacity_ = cap;
}

BufferRef BufferBuilder::finish() {
  if (!data_) grow(64);
  // Zero the tail so padding written out by IPC/Parquet is deterministic.
  std::memset(data_ + size_, 0, capacity_ - size_);
  std::shared_ptr<const void> owner(data_, AlignedFree{});
  auto b = std::make_shared<Buffer>(data_, size_, capacity_, std::move(owner));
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
