/*
 * Builds one output column by following packed (source, row) refs twice over the same partition of
 * rows: measure checks and counts, fill copies. Parts share no locks, because each writes only its
 * own entry of the per-part vectors and its own range of the output buffers. Between the passes,
 * allocate turns the counts into buffer sizes and a starting byte for each part. fill then takes
 * its values from packed key words, from decimals being narrowed, or straight from the sources by
 * layout. The refs and words are held as bare pointers, so the caller must keep them alive and
 * unchanged until the last part is filled.
 */
#include "arrow/compute/sort_gather.h"

#include <algorithm>
#include <cstring>

namespace quorlix::arrow::compute {

namespace {

// Low half of a ref: 0x0000000200000005 is row 5 of source 2.
constexpr uint64_t kRowMask = 0xFFFFFFFFu;

// Sorted refs point all over the sources, far beyond the caches: each fill
// loop asks for the value kPrefetchAhead rows ahead, so its memory latency
// overlaps the copies in between (about a quarter less time for 16-byte
// values picked at random from 25 MB).
constexpr int64_t kPrefetchAhead = 16;

}  // namespace

Result<SortedGather> SortedGather::make(std::vector<ArrayRef> sources, const uint64_t* refs,
                                        int64_t n, size_t parts) {
  if (sources.empty()) return Err("Invalid argument error: gather requires at least one source");
  SortedGather g;
  g.type_ = sources[0]->type;
  QX_ASSIGN_OR_RETURN(g.layout_, layout_of(*g.type_));
  for (const auto& s : sources) {
    if (!(*s->type == *g.type_)) {
      return Err("Invalid argument error: cannot gather arrays of different types " +
                 g.type_->to_string() + " and " + s->type->to_string());
    }
  }
  for (const auto& s : sources) {
    Source v;
    if (s->null_count > 0 && s->validity()) {
      v.validity = s->validity();
      g.any_nulls_ = true;
    }
    // Bit values cannot be shifted by a byte pointer when the offset is not a multiple of 8, so
    // the offset is kept and added at each get_bit. Fixed values are shifted once here, and adding
    // the offset again in a fill loop would read the wrong row.
    v.offset = s->offset;
    switch (g.layout_.kind) {
      case Layout::Bit: v.values = s->buffers[1]->data(); break;
      case Layout::Fixed: v.values = s->buffers[1]->data() + s->offset * g.layout_.width; break;
      case Layout::Offsets32: v.offsets = s->offsets32(); v.data = s->value_data(); break;
      case Layout::Offsets64: v.offsets = s->offsets64(); v.data = s->value_data(); break;
      case Layout::Null: break;
    }
    g.views_.push_back(v);
  }
  // The views hold raw pointers into these arrays, so the sources must stay owned for as long as
  // the views are used. measure also reads their lengths.
  g.sources_ = std::move(sources);
  g.refs_ = refs;
  g.n_ = n;
  parts = std::max<size_t>(parts, 1);
  // Parts of whole 64-row words, so bitmaps are written byte-disjointly.
  const int64_t words = (n + 63) / 64;
  // With n = 200 and parts = 3 there are 4 words, so a part takes 2 words, or 128 rows, and only 2
  // parts are used. Callers must therefore loop up to parts(), not the number they asked for. With
  // n = 0 one empty part remains.
  g.part_rows_ = std::max<int64_t>(1, (words + int64_t(parts) - 1) / int64_t(parts)) * 64;
  const size_t used = size_t(std::max<int64_t>(1, (n + g.part_rows_ - 1) / g.part_rows_));
  g.part_nulls_.assign(used, 0);
  g.part_bytes_.assign(used, 0);
  g.byte_starts_.assign(used, 0);
  // One byte a part rather than std::vector<bool>, whose packed bits would make parts on different
  // threads race on a shared word.
  g.part_overflow_.assign(used, 0);
  g.part_bad_.assign(used, -1);
  return g;
}

Result<SortedGather> SortedGather::make_narrowing(std::vector<ArrayRef> sources, const uint64_t* refs,
                                                  int64_t n, size_t parts) {
  // Testing the first source is enough, since make refuses sources of mixed types. An empty list
  // falls through to make for its error.
  if (!sources.empty() && sources[0]->type->id != TypeId::Decimal128) {
    return Err("Invalid argument error: narrowing gather of " + sources[0]->type->to_string());
  }
  QX_ASSIGN_OR_RETURN(SortedGather g, make(std::move(sources), refs, n, parts));
  g.narrowing_ = true;
  // make has already shifted the views by the decimal width. Only now may type_ and layout_ change
  // to the output's, or sources with a non-zero offset would be read from the wrong place.
  g.type_ = int64();
  QX_ASSIGN_OR_RETURN(g.layout_, layout_of(*g.type_));  // the output's: 8-byte values
  return g;
}

Result<SortedGather> SortedGather::make_unpacking(std::vector<ArrayRef> sources, const uint64_t* refs,
                                                  const uint64_t* words, const KeyUnpacker& unpacker,
                                                  bool narrowing, int64_t n, size_t parts) {
  QX_ASSIGN_OR_RETURN(SortedGather g, narrowing ? make_narrowing(std::move(sources), refs, n, parts)
                                                : make(std::move(sources), refs, n, parts));
  // When narrowing, layout_ already describes Int64, so its width is not compared with the
  // unpacker's.
  if (g.layout_.kind != Layout::Fixed || (!narrowing && g.layout_.width != unpacker.width())) {
    return Err("Invalid argument error: unpacking gather of " + g.type_->to_string());
  }
  g.words_ = words;
  g.unpacker_ = unpacker;
  return g;
}

// The words are read in output order, so this loop needs no prefetch; refs are followed only for
// NULL rows that are not narrowed.
void SortedGather::fill_unpacking(size_t part, int64_t from, int64_t to) {
  const KeyUnpacker& u = *unpacker_;
  uint8_t* out = values_->mutable_data();
  const size_t width = size_t(layout_.width);
  bool over = false;
  for (int64_t k = from; k < to; ++k) {
    const uint64_t w = words_[k];
    uint8_t* at = out + size_t(k) * width;
    if (u.is_null(w)) {
      if (narrowing_) {
        std::memset(at, 0, 8);
      } else {
        const Source& s = views_[refs_[k] >> 32];
        std::memcpy(at, s.values + (refs_[k] & kRowMask) * width, width);
      }
      continue;
    }
    const __int128 v = u.value(w);
    // A value out of range does not stop the fill: 2^64 + 5 is stored as 5 and sets the flag, so
    // the result may be used only after overflowed() has been asked.
    if (narrowing_) {
      over |= v < __int128(INT64_MIN) || v > __int128(INT64_MAX);
      const int64_t low = int64_t(v);
      std::memcpy(at, &low, 8);
    } else {
      std::memcpy(at, &v, width);  // little-endian: the low `width` bytes
    }
  }
  part_overflow_[part] = over;
}

// Stays false for a gather that does not narrow, because the flags start at 0 and only narrowing
// raises them.
bool SortedGather::overflowed() const {
  return std::any_of(part_overflow_.begin(), part_overflow_.end(), [](uint8_t o) { return o != 0; });
}

void SortedGather::fill_narrowing(size_t part, int64_t from, int64_t to) {
  int64_t* out = reinterpret_cast<int64_t*>(values_->mutable_data());
  bool over = false;
  for (int64_t k = from; k < to; ++k) {
    // The stride is the source's 16 bytes; layout_.width is already the output's 8.
    if (k + kPrefetchAhead < to) prefetch_value(refs_[k + kPrefetchAhead], 16);
    const Source& s = views_[refs_[k] >> 32];
    const int64_t r = int64_t(refs_[k] & kRowMask);
    // NULL is tested before the value is read, so leftover bytes under a NULL cannot report an
    // overflow.
    if (s.validity && !get_bit(s.validity, s.offset + r)) {
      out[k] = 0;
      continue;
    }
    __int128 v;
    std::memcpy(&v, s.values + size_t(r) * 16, 16);
    over |= v < __int128(INT64_MIN) || v > __int128(INT64_MAX);
    out[k] = int64_t(v);
  }
  part_overflow_[part] = over;
}

int64_t SortedGather::begin(size_t part) const {
  // The clamp makes begin(parts()) equal n_, which ends the last part: 200 rows in parts of 128
  // give 0, 128, 200.
  return std::min<int64_t>(n_, int64_t(part) * part_rows_);
}

void SortedGather::measure(size_t part) {
  const int64_t from = begin(part), to = begin(part + 1);
  // Every ref is checked against its source before any is followed; a part
  // with a bad one is not measured (allocate reports it).
  const size_t sources = views_.size();
  for (int64_t k = from; k < to; ++k) {
    const uint64_t s = refs_[k] >> 32;
    // The source number is tested first, as it indexes sources_ in the second half of the
    // condition.
    if (s >= sources || int64_t(refs_[k] & kRowMask) >= sources_[s]->length) {
      // Keeping the first bad row of each part lets allocate find the earliest one overall by
      // scanning the parts in order.
      part_bad_[part] = k;
      return;
    }
  }
  // NULLs are counted from the words here because fill builds the bitmap from the same words. Both
  // passes must use one source of truth, or a bitmap could be left out although rows are NULL.
  if (any_nulls_ && unpacker_) {
    int64_t nulls = 0;
    for (int64_t k = from; k < to; ++k) nulls += unpacker_->is_null(words_[k]);
    part_nulls_[part] = nulls;
  } else if (any_nulls_) {
    int64_t nulls = 0;
    for (int64_t k = from; k < to; ++k) {
      const Source& s = views_[refs_[k] >> 32];
      nulls += s.validity && !get_bit(s.validity, s.offset + int64_t(refs_[k] & kRowMask));
    }
    part_nulls_[part] = nulls;
  }
  if (layout_.kind == Layout::Offsets32 || layout_.kind == Layout::Offsets64) {
    const bool wide = layout_.kind == Layout::Offsets64;
    int64_t bytes = 0;
    for (int64_t k = from; k < to; ++k) {
      const Source& s = views_[refs_[k] >> 32];
      const int64_t r = int64_t(refs_[k] & kRowMask);
      // A NULL slot may still span bytes in its source. fill_binary skips the same rows, and the
      // two must agree, or a part would write past its share of the data buffer.
      if (s.validity && !get_bit(s.validity, s.offset + r)) continue;
      if (wide) {
        const int64_t* o = static_cast<const int64_t*>(s.offsets);
        bytes += o[r + 1] - o[r];
      } else {
        const int32_t* o = static_cast<const int32_t*>(s.offsets);
        bytes += int64_t(o[r + 1]) - int64_t(o[r]);
      }
    }
    part_bytes_[part] = bytes;
  }
}

Status SortedGather::allocate() {
  for (const int64_t k : part_bad_) {
    if (k < 0) continue;
    return Err("Invalid argument error: gather pick (" + std::to_string(refs_[k] >> 32) + ", " +
               std::to_string(refs_[k] & kRowMask) + ") out of bounds");
  }
  int64_t nulls = 0, bytes = 0;
  // Running sum of the bytes before each part: counts of 10, 0 and 7 give starts 0, 10 and 10 and
  // a total of 17.
  for (size_t p = 0; p < part_nulls_.size(); ++p) {
    nulls += part_nulls_[p];
    byte_starts_[p] = bytes;
    bytes += part_bytes_[p];
  }
  if (layout_.kind == Layout::Offsets32 && bytes > kMaxOffset32) return Err(offset_overflow_error(*type_));
  if (layout_.kind == Layout::Null) return Ok();
  // Sources may have NULLs although no picked row is one; validity_ then stays null and fill skips
  // the bitmap. Bitmaps must start zeroed because fill only sets bits, whereas the other buffers
  // are written in full and may start uninitialised.
  if (nulls > 0) validity_ = Buffer::allocate(size_t(bytes_for_bits(n_)));
  switch (layout_.kind) {
    case Layout::Bit: values_ = Buffer::allocate(size_t(bytes_for_bits(n_))); break;
    case Layout::Fixed: values_ = Buffer::allocate_for_overwrite(size_t(n_) * size_t(layout_.width)); break;
    case Layout::Offsets32:
      values_ = Buffer::allocate_for_overwrite(size_t(n_ + 1) * 4);
      data_ = Buffer::allocate_for_overwrite(size_t(bytes));
      break;
    case Layout::Offsets64:
      values_ = Buffer::allocate_for_overwrite(size_t(n_ + 1) * 8);
      data_ = Buffer::allocate_for_overwrite(size_t(bytes));
      break;
    case Layout::Null: break;
  }
  return Ok();
}

template <class Offset>
void SortedGather::fill_binary(size_t part, int64_t from, int64_t to) {
  Offset* oo = reinterpret_cast<Offset*>(values_->mutable_data());
  uint8_t* od = data_ ? data_->mutable_data() : nullptr;
  int64_t at = byte_starts_[part];
  // A part writes offsets from + 1 to `to`, so entry 0 belongs to the first part alone. It is also
  // the only offset when n is 0.
  if (from == 0) oo[0] = 0;
  for (int64_t k = from; k < to; ++k) {
    // Only the offsets are prefetched, since the address of the value bytes is not known until
    // they are loaded.
    if (k + kPrefetchAhead < to) {
      const uint64_t ahead = refs_[k + kPrefetchAhead];
      ::quorlix::prefetch(static_cast<const Offset*>(views_[ahead >> 32].offsets) + (ahead & kRowMask));
    }
    const Source& s = views_[refs_[k] >> 32];
    const int64_t r = int64_t(refs_[k] & kRowMask);
    if (!s.validity || get_bit(s.validity, s.offset + r)) {
      const Offset* o = static_cast<const Offset*>(s.offsets);
      const size_t len = size_t(o[r + 1] - o[r]);
      detail::copy_value(od + at, s.data + o[r], len);
      at += int64_t(len);
    }
    // A NULL row repeats the previous offset: lengths 3, NULL, 2 give 0, 3, 3, 5.
    oo[k + 1] = Offset(at);
  }
}

void SortedGather::fill(size_t part) {
  const int64_t from = begin(part), to = begin(part + 1);
  if (validity_ && unpacker_) {
    uint8_t* out = validity_->mutable_data();
    for (int64_t k = from; k < to; ++k) {
      if (!unpacker_->is_null(words_[k])) set_bit(out, k);
    }
  } else if (validity_) {
    uint8_t* out = validity_->mutable_data();
    for (int64_t k = from; k < to; ++k) {
      const Source& s = views_[refs_[k] >> 32];
      if (!s.validity || get_bit(s.validity, s.offset + int64_t(refs_[k] & kRowMask))) set_bit(out, k);
    }
  }
  // The argument serves only to choose T. A constant size lets memcpy become a plain load and
  // store, and the bytes under NULL rows are copied like any others.
  auto fixed = [&](auto word) {
    using T = decltype(word);
    T* out = reinterpret_cast<T*>(values_->mutable_data());
    for (int64_t k = from; k < to; ++k) {
      if (k + kPrefetchAhead < to) prefetch_value(refs_[k + kPrefetchAhead], sizeof(T));
      const T* in = reinterpret_cast<const T*>(views_[refs_[k] >> 32].values);
      std::memcpy(&out[k], &in[refs_[k] & kRowMask], sizeof(T));
    }
  };
  // The unpacker comes first because an unpacking gather may also be narrowing. Both must come
  // before the layout switch, which would copy 8-byte values out of 16-byte sources when
  // narrowing.
  if (unpacker_) return fill_unpacking(part, from, to);
  if (narrowing_) return fill_narrowing(part, from, to);
  switch (layout_.kind) {
    case Layout::Null: return;
    case Layout::Bit: {
      uint8_t* out = values_->mutable_data();
      for (int64_t k = from; k < to; ++k) {
        const Source& s = views_[refs_[k] >> 32];
        if (get_bit(s.values, s.offset + int64_t(refs_[k] & kRowMask))) set_bit(out, k);
      }
      return;
    }
    case Layout::Fixed:
      switch (layout_.width) {
        case 1: return fixed(uint8_t{});
        case 2: return fixed(uint16_t{});
        case 4: return fixed(uint32_t{});
        case 8: return fixed(uint64_t{});
        case 16: return fixed(detail::Word<16>{});
        default: {
          const size_t w = size_t(layout_.width);
          uint8_t* out = values_->mutable_data();
          for (int64_t k = from; k < to; ++k) {
            std::memcpy(out + size_t(k) * w, views_[refs_[k] >> 32].values + (refs_[k] & kRowMask) * w, w);
          }
          return;
        }
      }
    case Layout::Offsets32: return fill_binary<int32_t>(part, from, to);
    case Layout::Offsets64: return fill_binary<int64_t>(part, from, to);
  }
}

// Call only after every part is filled. validity_ is still null here when no NULL was picked.
Result<ArrayRef> SortedGather::finish() {
  switch (layout_.kind) {
    case Layout::Null: return new_null_array(type_, n_);
    case Layout::Bit:
    case Layout::Fixed: return make_array(type_, n_, {validity_, values_});
    case Layout::Offsets32:
    case Layout::Offsets64:
      return make_array(type_, n_, {validity_, values_, data_});
  }
  return Err("Not yet implemented: gather layout");
}

}  // namespace quorlix::arrow::compute
