// Copying selected rows of arrays into freshly built arrays: the engine room
// of take, filter, concat, interleave and zip.
//
// Two tools:
//  - gather<kMayNull>(source, n, visit): one source array, rows chosen in
//    output order by a visitor (`visit(f)` calls f(row) once per output row;
//    with kMayNull a negative row means an output NULL). Tight per-width
//    loops; variable-width data is sized in a first pass so it is allocated
//    once and checked against the offset limit before any byte is copied.
//  - ArrayAppender: many sources of one type appended as row ranges
//    (memcpy-sized ranges); used where output rows come in runs.
// Both dispatch on the physical layout once per call (or per range), never
// per element. Results carry offset 0, exact null counts, and no validity
// bitmap when there are no NULLs.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "arrow/array.h"

namespace quorlix::arrow::compute {

// Offsets of Utf8/Binary are signed 32-bit; more data is refused, never
// wrapped.
inline constexpr int64_t kMaxOffset32 = INT32_MAX;

enum class Layout : uint8_t { Null, Bit, Fixed, Offsets32, Offsets64 };

struct LayoutInfo {
  Layout kind = Layout::Null;
  int width = 0;  // bytes per value for Fixed
};

// The physical layout of a flat type; nested and dictionary types are refused.
Result<LayoutInfo> layout_of(const DataType& type);

// An array of no rows (no validity bitmap, one zero offset for binary types).
Result<ArrayRef> empty_array(const TypeRef& type);

// The error for data that does not fit 32-bit offsets.
std::string offset_overflow_error(const DataType& type);

namespace detail {

// Copies one variable-width value. Most values are short, and a library
// memcpy call per value costs more than the copy: up to 32 bytes move as two
// overlapping words (of 16 bytes above 16, of 8 or 4 below).
inline void copy_value(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n > 32) {
    std::memcpy(dst, src, n);
  } else if (n > 16) {
    uint8_t a[16], b[16];
    std::memcpy(a, src, 16);
    std::memcpy(b, src + n - 16, 16);
    std::memcpy(dst, a, 16);
    std::memcpy(dst + n - 16, b, 16);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else {
    for (size_t k = 0; k < n; ++k) dst[k] = src[k];
  }
}

template <int W>
struct Word {
  unsigned char bytes[W];
};

template <bool kMayNull, class T, class Visit>
inline void gather_values(const T* src, T* out, const Visit& visit) {
  visit([&](int64_t i) {
    *out++ = (!kMayNull || i >= 0) ? src[i] : T{};
  });
}

template <bool kMayNull, class Visit>
inline void gather_wide(const uint8_t* src, uint8_t* out, int width, const Visit& visit) {
  visit([&](int64_t i) {
    if (!kMayNull || i >= 0) std::memcpy(out, src + i * width, size_t(width));
    else std::memset(out, 0, size_t(width));
    out += width;
  });
}

template <bool kMayNull, class Offset, class Visit>
Result<ArrayRef> gather_binary(const ArrayData& src, int64_t n, BufferRef validity,
                               const Visit& visit) {
  const Offset* offsets = reinterpret_cast<const Offset*>(src.buffers[1]->data()) + src.offset;
  const uint8_t* data = src.value_data();
  const uint8_t* valid = src.null_count > 0 ? src.validity() : nullptr;
  const int64_t base = src.offset;
  // Pass 1 reads each picked row's offsets once (the random accesses),
  // writes the output offsets and remembers where each value starts; pass 2
  // then streams the bytes. Null slots of the source may span bytes; they
  // are dropped.
  auto out_offsets = Buffer::allocate_for_overwrite(size_t(n + 1) * sizeof(Offset));
  Offset* oo = reinterpret_cast<Offset*>(out_offsets->mutable_data());
  oo[0] = 0;
  std::vector<int64_t> starts(static_cast<size_t>(n));
  int64_t total = 0;
  int64_t k = 0;
  visit([&](int64_t i) {
    if ((!kMayNull || i >= 0) && (!valid || get_bit(valid, base + i))) {
      starts[size_t(k)] = int64_t(offsets[i]);
      total += int64_t(offsets[i + 1] - offsets[i]);
    }
    oo[++k] = Offset(total);
  });
  if (sizeof(Offset) == 4 && total > kMaxOffset32) return Err(offset_overflow_error(*src.type));
  auto out_data = Buffer::allocate_for_overwrite(size_t(total));
  uint8_t* od = out_data->mutable_data();
  for (int64_t j = 0; j < n; ++j) {
    copy_value(od + oo[j], data + starts[size_t(j)], size_t(oo[j + 1] - oo[j]));
  }
  return make_array(src.type, n, {std::move(validity), std::move(out_offsets), std::move(out_data)});
}

}  // namespace detail

// See the file comment. The visitor must visit exactly n rows, each (when not
// negative) below the source length; callers check bounds first.
template <bool kMayNull, class Visit>
Result<ArrayRef> gather(const ArrayData& src, int64_t n, const Visit& visit) {
  QX_ASSIGN_OR_RETURN(LayoutInfo layout, layout_of(*src.type));
  if (layout.kind == Layout::Null) return new_null_array(src.type, n);

  BufferRef validity;
  const uint8_t* sv = src.null_count > 0 ? src.validity() : nullptr;
  if (sv || kMayNull) {
    auto bits = Buffer::allocate(size_t(bytes_for_bits(n)));
    uint8_t* out = bits->mutable_data();
    const int64_t so = src.offset;
    int64_t j = 0;
    if (sv) {
      visit([&](int64_t i) {
        if ((!kMayNull || i >= 0) && get_bit(sv, so + i)) set_bit(out, j);
        ++j;
      });
    } else {
      visit([&](int64_t i) {
        if (i >= 0) set_bit(out, j);
        ++j;
      });
    }
    if (count_set_bits(out, 0, n) != n) validity = std::move(bits);
  }

  switch (layout.kind) {
    case Layout::Bit: {
      auto values = Buffer::allocate(size_t(bytes_for_bits(n)));
      uint8_t* out = values->mutable_data();
      const uint8_t* in = src.buffers[1]->data();
      const int64_t so = src.offset;
      int64_t j = 0;
      visit([&](int64_t i) {
        if ((!kMayNull || i >= 0) && get_bit(in, so + i)) set_bit(out, j);
        ++j;
      });
      return make_array(src.type, n, {std::move(validity), std::move(values)});
    }
    case Layout::Fixed: {
      const int w = layout.width;
      auto values = Buffer::allocate_for_overwrite(size_t(n) * size_t(w));
      uint8_t* out = values->mutable_data();
      const uint8_t* in = src.buffers[1]->data() + src.offset * w;
      switch (w) {
        case 1: detail::gather_values<kMayNull>(in, out, visit); break;
        case 2: detail::gather_values<kMayNull>(reinterpret_cast<const uint16_t*>(in), reinterpret_cast<uint16_t*>(out), visit); break;
        case 4: detail::gather_values<kMayNull>(reinterpret_cast<const uint32_t*>(in), reinterpret_cast<uint32_t*>(out), visit); break;
        case 8: detail::gather_values<kMayNull>(reinterpret_cast<const uint64_t*>(in), reinterpret_cast<uint64_t*>(out), visit); break;
        case 16: detail::gather_values<kMayNull>(reinterpret_cast<const detail::Word<16>*>(in), reinterpret_cast<detail::Word<16>*>(out), visit); break;
        default: detail::gather_wide<kMayNull>(in, out, w, visit); break;
      }
      return make_array(src.type, n, {std::move(validity), std::move(values)});
    }
    case Layout::Offsets32:
      return detail::gather_binary<kMayNull, int32_t>(src, n, std::move(validity), visit);
    case Layout::Offsets64:
      return detail::gather_binary<kMayNull, int64_t>(src, n, std::move(validity), visit);
    case Layout::Null: break;
  }
  return new_null_array(src.type, n);
}

// Appends row ranges of same-typed arrays; see the file comment.
class ArrayAppender {
 public:
  // Fails for types without a flat layout.
  static Result<ArrayAppender> make(TypeRef type, int64_t capacity_rows = 0,
                                    int64_t capacity_bytes = 0);

  // Rows [start, start+len) of `src` (same type; bounds checked by caller).
  void append_range(const ArrayData& src, int64_t start, int64_t len);
  // Row `row` of `src`, `times` times over.
  void append_repeated(const ArrayData& src, int64_t row, int64_t times);
  void append_nulls(int64_t n);
  int64_t length() const { return length_; }
  // The bytes its buffers hold room for now: what the finished array's
  // buffers count (at most) while no append grew them.
  size_t capacity_bytes() const { return validity_.capacity() + values_.capacity() + data_.capacity(); }
  // Fails when Utf8/Binary data passed 32-bit offsets.
  Result<ArrayRef> finish();

 private:
  ArrayAppender(TypeRef type, LayoutInfo layout) : type_(std::move(type)), layout_(layout) {}
  void append_validity(const ArrayData& src, int64_t start, int64_t len);
  void mark_valid(int64_t len);
  void materialize_validity();
  void append_offsets_value(int64_t end_position);

  TypeRef type_;
  LayoutInfo layout_;
  int64_t length_ = 0;
  int64_t null_count_ = 0;
  bool has_validity_ = false;
  bool overflow_ = false;
  BufferBuilder validity_;
  BufferBuilder values_;  // fixed values, bits, or offsets
  BufferBuilder data_;    // variable-width bytes
};

}  // namespace quorlix::arrow::compute
