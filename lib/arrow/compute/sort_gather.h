// Gathering the rows of a sorted order from many source arrays, in parts
// that several threads fill at once.
//
// A SortedGather builds one output array of n rows: output row k is row
// (refs[k] & 0xFFFFFFFF) of sources[refs[k] >> 32]. The sources are arrays
// of one flat type (the chunks a sort collected); nothing is concatenated
// first, so every value is copied once. Protocol:
//   make(sources, refs, n, parts)            one thread
//   measure(p) for every part p              any threads, each part once
//   allocate()                               one thread, after every measure
//   fill(p) for every part p                 any threads, each part once
//   finish()                                 one thread
// Part p covers output rows [begin(p), begin(p + 1)); every part but the
// last starts at a multiple of 64 rows, so two parts never write the same
// byte of a bitmap. measure counts a part's NULLs and value bytes, so the
// buffers are allocated once at their exact sizes. Utf8/Binary output over
// 2^31 - 1 bytes is refused by allocate with take's "resource-limit: "
// message. Refs are not trusted: measure checks each part's refs against
// their sources (on the threads that measure), and allocate refuses the
// first bad one in output order with an "Invalid argument error: " message,
// before any is followed.
#pragma once

#include <cstdint>
#include <vector>

#include "arrow/array.h"
#include "arrow/compute/gather.h"
#include "arrow/compute/sort.h"
#include "common/prefetch.h"

namespace quorlix::arrow::compute {

class SortedGather {
 public:
  static Result<SortedGather> make(std::vector<ArrayRef> sources, const uint64_t* refs, int64_t n,
                                   size_t parts);
  // Decimal128 sources gathered into an Int64 array: each valid value is
  // written as its low 64 bits and NULL slots as 0; overflowed() tells,
  // after every part is filled, whether some valid value lay outside the
  // signed 64-bit range.
  static Result<SortedGather> make_narrowing(std::vector<ArrayRef> sources, const uint64_t* refs,
                                             int64_t n, size_t parts);
  bool overflowed() const;
  // A column that is also a sort key, written from `words` (output row k's
  // packed key is words[k]) through `unpacker` instead of from the sources:
  // the same array as make (or make_narrowing, with `narrowing`) gives, read
  // in order. A NULL row's value bytes are still copied from its source
  // (0 when narrowing), as the gather does.
  static Result<SortedGather> make_unpacking(std::vector<ArrayRef> sources, const uint64_t* refs,
                                             const uint64_t* words, const KeyUnpacker& unpacker,
                                             bool narrowing, int64_t n, size_t parts);

  size_t parts() const { return part_nulls_.size(); }
  int64_t begin(size_t part) const;
  void measure(size_t part);
  Status allocate();
  void fill(size_t part);
  Result<ArrayRef> finish();

 private:
  struct Source {
    const uint8_t* validity = nullptr;  // null when the source has no NULLs
    int64_t offset = 0;                 // into validity and Bit values
    const uint8_t* values = nullptr;    // Fixed: already shifted by offset
    const void* offsets = nullptr;      // Offsets32/64: already shifted
    const uint8_t* data = nullptr;
  };
  template <class Offset>
  void fill_binary(size_t part, int64_t from, int64_t to);
  void fill_narrowing(size_t part, int64_t from, int64_t to);
  void fill_unpacking(size_t part, int64_t from, int64_t to);
  // Asks for the fixed-width source value of `ref` (`width` bytes a value).
  void prefetch_value(uint64_t ref, size_t width) const {
    ::quorlix::prefetch(views_[ref >> 32].values + (ref & 0xFFFFFFFFu) * width);
  }

  TypeRef type_;
  LayoutInfo layout_;
  std::vector<ArrayRef> sources_;
  std::vector<Source> views_;
  const uint64_t* refs_ = nullptr;
  const uint64_t* words_ = nullptr;
  std::optional<KeyUnpacker> unpacker_;
  int64_t n_ = 0;
  int64_t part_rows_ = 0;
  bool any_nulls_ = false;
  bool narrowing_ = false;
  std::vector<uint8_t> part_overflow_;
  std::vector<int64_t> part_bad_;  // first out-of-bounds ref of a part, or -1
  std::vector<int64_t> part_nulls_;
  std::vector<int64_t> part_bytes_;
  std::vector<int64_t> byte_starts_;
  std::shared_ptr<Buffer> validity_;
  std::shared_ptr<Buffer> values_;
  std::shared_ptr<Buffer> data_;
};

}  // namespace quorlix::arrow::compute
