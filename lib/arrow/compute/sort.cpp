#include "arrow/compute/sort.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <optional>
#include <type_traits>
#include <string_view>

#include "arrow/compute/row_format.h"
#include "arrow/compute/sort_key.h"

namespace quorlix::arrow::compute {

namespace {

ArrayRef indices_array(const std::vector<uint32_t>& idx) {
  auto buf = Buffer::copy_of(idx.data(), idx.size() * sizeof(uint32_t));
  return make_array(uint32(), int64_t(idx.size()), {nullptr, std::move(buf)});
}

// Below this many rows a comparison sort beats the radix passes' fixed cost.
constexpr size_t kRadixMinRows = 512;

// Stable LSD radix sort by bytes [first_byte, first_byte + n_bytes) of the
// key; a byte on which all entries agree costs one histogram and no pass.
template <class T, class ByteOf>
void radix_sort(std::vector<T>& v, int first_byte, int n_bytes, const ByteOf& byte_of) {
  const size_t n = v.size();
  std::vector<std::array<size_t, 256>> hist(static_cast<size_t>(n_bytes));
  for (auto& h : hist) h.fill(0);
  for (const T& x : v)
    for (int d = 0; d < n_bytes; ++d) ++hist[size_t(d)][byte_of(x, first_byte + d)];
  std::vector<T> tmp(n);
  T* src = v.data();
  T* dst = tmp.data();
  for (int d = 0; d < n_bytes; ++d) {
    auto& h = hist[size_t(d)];
    if (h[byte_of(src[0], first_byte + d)] == n) continue;
    size_t sum = 0;
    for (auto& c : h) {
      const size_t k = c;
      c = sum;
      sum += k;
    }
    for (size_t i = 0; i < n; ++i) dst[h[byte_of(src[i], first_byte + d)]++] = src[i];
    std::swap(src, dst);
  }
  if (src != v.data()) std::memcpy(v.data(), src, n * sizeof(T));
}

int bytes_needed(uint128_t range) {
  int b = 0;
  while (range) {
    ++b;
    range >>= 8;
  }
  return std::max(b, 1);
}

// Valid rows sorted by image, stable. Images are rebased to their minimum,
// so a narrow range (small integers in a wide type, typical of Decimal128
// integers) sorts as a short key: below 2^32 packed with the row into one
// machine word, below 2^64 as a (key, row) pair, else by comparison.
template <class U, class Image>
void sort_by_image(std::vector<uint32_t>& rows, bool descending, const Image& image) {
  const size_t n = rows.size();
  if (n < 2) return;
  const U mask = descending ? U(~U(0)) : U(0);
  std::vector<U> keys(n);
  U lo = U(~U(0)), hi = 0;
  for (size_t k = 0; k < n; ++k) {
    const U key = U(image(rows[k]) ^ mask);
    keys[k] = key;
    lo = std::min(lo, key);
    hi = std::max(hi, key);
  }
  const uint128_t range = uint128_t(hi - lo);
  if (range <= UINT32_MAX) {
    // The row occupies the low half, so equal keys stay in row order.
    std::vector<uint64_t> packed(n);
    for (size_t k = 0; k < n; ++k) packed[k] = (uint64_t(keys[k] - lo) << 32) | rows[k];
    if (n < kRadixMinRows) {
      std::sort(packed.begin(), packed.end());
    } else {
      radix_sort(packed, 4, bytes_needed(range),
                 [](uint64_t x, int byte) { return unsigned(x >> (8 * byte)) & 0xFF; });
    }
    for (size_t k = 0; k < n; ++k) rows[k] = uint32_t(packed[k]);
    return;
  }
  if (range <= UINT64_MAX) {
    struct Entry {
      uint64_t key;
      uint32_t row;
    };
    std::vector<Entry> entries(n);
    for (size_t k = 0; k < n; ++k) entries[k] = {uint64_t(keys[k] - lo), rows[k]};
    if (n < kRadixMinRows) {
      std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
        return x.key < y.key || (x.key == y.key && x.row < y.row);
      });
    } else {
      radix_sort(entries, 0, bytes_needed(range),
                 [](const Entry& x, int byte) { return unsigned(x.key >> (8 * byte)) & 0xFF; });
    }
    for (size_t k = 0; k < n; ++k) rows[k] = entries[k].row;
    return;
  }
  struct Wide {
    U key;
    uint32_t row;
  };
  std::vector<Wide> entries(n);
  for (size_t k = 0; k < n; ++k) entries[k] = {keys[k], rows[k]};
  std::sort(entries.begin(), entries.end(), [](const Wide& x, const Wide& y) {
    return x.key < y.key || (x.key == y.key && x.row < y.row);
  });
  for (size_t k = 0; k < n; ++k) rows[k] = entries[k].row;
}

template <class S>
void sort_signed(const ArrayData& a, std::vector<uint32_t>& rows, bool desc) {
  using U = std::make_unsigned_t<S>;
  const S* v = a.values<S>();
  sort_by_image<U>(rows, desc, [v](uint32_t i) { return flip_sign(U(v[i])); });
}

template <class U>
void sort_unsigned(const ArrayData& a, std::vector<uint32_t>& rows, bool desc) {
  const U* v = a.values<U>();
  sort_by_image<U>(rows, desc, [v](uint32_t i) { return v[i]; });
}

// Bytes [depth, depth + 8) of a value, zero-padded, as a big-endian integer:
// a coarser order than the values' own (equal chunks need a look further on,
// but a smaller chunk always means a smaller value once the bytes before
// `depth` agree).
inline uint64_t chunk_key(std::string_view v, size_t depth) {
  uint8_t buf[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (v.size() > depth) std::memcpy(buf, v.data() + depth, std::min<size_t>(v.size() - depth, 8));
  uint64_t k;
  std::memcpy(&k, buf, 8);
  return __builtin_bswap64(k);
}

struct ByteEntry {
  std::string_view value;
  uint32_t row;
};

// Sorts entries[0, n) - in increasing row order, and agreeing on their
// zero-padded bytes [0, depth) - by value, stably. Large spans radix-sort
// (8-byte chunk at `depth`, position) pairs; a run of equal chunks whose
// values all end within the chunk is ordered by length alone (equal padded
// bytes: the shorter value is a prefix of the longer), else by the next
// chunk. So short keys with few distinct values (flags, modes) never reach a
// comparison sort, and long ones compare only where 8-byte chunks tie.
void sort_entries_from(ByteEntry* entries, size_t n, size_t depth, bool desc) {
  if (n < 2) return;
  if (n < kRadixMinRows) {
    std::sort(entries, entries + n, [desc](const ByteEntry& x, const ByteEntry& y) {
      const int c = x.value.compare(y.value);
      return (desc ? c > 0 : c < 0) || (c == 0 && x.row < y.row);
    });
    return;
  }
  struct Keyed {
    uint64_t chunk;
    uint32_t index;  // into entries, which are in increasing row order
  };
  const uint64_t mask = desc ? ~uint64_t{0} : 0;
  std::vector<Keyed> keyed(n);
  for (size_t k = 0; k < n; ++k) keyed[k] = {chunk_key(entries[k].value, depth) ^ mask, uint32_t(k)};
  radix_sort(keyed, 0, 8, [](const Keyed& x, int byte) { return unsigned(x.chunk >> (8 * byte)) & 0xFF; });
  std::vector<ByteEntry> ordered(n);
  for (size_t k = 0; k < n; ++k) ordered[k] = entries[keyed[k].index];
  std::copy(ordered.begin(), ordered.end(), entries);
  const size_t end = depth + 8;
  size_t start = 0;
  for (size_t k = 1; k <= n; ++k) {
    if (k < n && keyed[k].chunk == keyed[start].chunk) continue;
    const size_t m = k - start;
    if (m > 1) {
      ByteEntry* group = entries + start;
      bool longer = false, lengths_differ = false;
      for (size_t g = 0; g < m; ++g) {
        longer |= group[g].value.size() > end;
        lengths_differ |= group[g].value.size() != group[0].value.size();
      }
      if (longer) {
        sort_entries_from(group, m, end, desc);
      } else if (lengths_differ) {
        std::stable_sort(group, group + m, [desc](const ByteEntry& x, const ByteEntry& y) {
          return desc ? x.value.size() > y.value.size() : x.value.size() < y.value.size();
        });
      }
    }
    start = k;
  }
}

// Sorts rows by byte strings; value(i) gives row i's bytes. Values sit
// beside their rows so comparisons do not chase the offsets.
template <class Value>
void sort_bytes(std::vector<uint32_t>& rows, bool desc, const Value& value) {
  const size_t n = rows.size();
  std::vector<ByteEntry> entries(n);
  for (size_t k = 0; k < n; ++k) entries[k] = {value(rows[k]), rows[k]};
  sort_entries_from(entries.data(), n, 0, desc);
  for (size_t k = 0; k < n; ++k) rows[k] = entries[k].row;
}

template <class O>
void sort_binary(const ArrayData& a, std::vector<uint32_t>& rows, bool desc) {
  const O* o = reinterpret_cast<const O*>(a.buffers[1]->data()) + a.offset;
  const char* d = reinterpret_cast<const char*>(a.value_data());
  sort_bytes(rows, desc, [&](uint32_t i) { return std::string_view(d + o[i], size_t(o[i + 1] - o[i])); });
}

// Whether two valid rows hold equal sort keys (floats by order image, so
// NaNs are equal to one another and -0.0 to +0.0).
bool keys_equal(const ArrayData& a, uint32_t i, uint32_t j) {
  switch (a.type->id) {
    case TypeId::Boolean: return a.bool_value(i) == a.bool_value(j);
    case TypeId::Int8:
    case TypeId::UInt8: return a.values<uint8_t>()[i] == a.values<uint8_t>()[j];
    case TypeId::Int16:
    case TypeId::UInt16: return a.values<uint16_t>()[i] == a.values<uint16_t>()[j];
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Date32:
    case TypeId::Time32: return a.values<uint32_t>()[i] == a.values<uint32_t>()[j];
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: return a.values<uint64_t>()[i] == a.values<uint64_t>()[j];
    case TypeId::Float32: return float_image(a.values<float>()[i]) == float_image(a.values<float>()[j]);
    case TypeId::Float64: return double_image(a.values<double>()[i]) == double_image(a.values<double>()[j]);
    case TypeId::Decimal128: return a.decimal_value(i) == a.decimal_value(j);
    case TypeId::FixedSizeBinary: return a.fixed_value(i) == a.fixed_value(j);
    default: return a.binary_value(i) == a.binary_value(j);
  }
}

// Sorts the valid rows of one column (every type the row format encodes);
// false for any other type, which callers refuse beforehand.
bool sort_single(const ArrayData& a, std::vector<uint32_t>& rows, bool desc) {
  switch (a.type->id) {
    case TypeId::Boolean: {
      const uint8_t* bits = a.buffers[1]->data();
      const int64_t off = a.offset;
      sort_by_image<uint8_t>(rows, desc, [=](uint32_t i) { return uint8_t(get_bit(bits, off + i)); });
      return true;
    }
    case TypeId::Int8: sort_signed<int8_t>(a, rows, desc); return true;
    case TypeId::Int16: sort_signed<int16_t>(a, rows, desc); return true;
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Time32: sort_signed<int32_t>(a, rows, desc); return true;
    case TypeId::Int64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: sort_signed<int64_t>(a, rows, desc); return true;
    case TypeId::UInt8: sort_unsigned<uint8_t>(a, rows, desc); return true;
    case TypeId::UInt16: sort_unsigned<uint16_t>(a, rows, desc); return true;
    case TypeId::UInt32: sort_unsigned<uint32_t>(a, rows, desc); return true;
    case TypeId::UInt64: sort_unsigned<uint64_t>(a, rows, desc); return true;
    case TypeId::Float32: {
      const float* v = a.values<float>();
      sort_by_image<uint32_t>(rows, desc, [v](uint32_t i) { return float_image(v[i]); });
      return true;
    }
    case TypeId::Float64: {
      const double* v = a.values<double>();
      sort_by_image<uint64_t>(rows, desc, [v](uint32_t i) { return double_image(v[i]); });
      return true;
    }
    case TypeId::Decimal128: {
      const uint8_t* v = a.buffers[1]->data() + a.offset * 16;
      sort_by_image<uint128_t>(rows, desc, [v](uint32_t i) { return decimal_image(v + size_t(i) * 16); });
      return true;
    }
    case TypeId::Utf8:
    case TypeId::Binary: sort_binary<int32_t>(a, rows, desc); return true;
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: sort_binary<int64_t>(a, rows, desc); return true;
    case TypeId::FixedSizeBinary: sort_bytes(rows, desc, [&](uint32_t i) { return a.fixed_value(i); }); return true;
    default: return false;
  }
}

// Three-way order of valid values across two arrays of one type, ascending.
int compare_across(const ArrayData& a, int64_t i, const ArrayData& b, int64_t j) {
  auto three = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (a.type->id) {
    case TypeId::Boolean: return three(a.bool_value(i), b.bool_value(j));
    case TypeId::Int8: return three(a.values<int8_t>()[i], b.values<int8_t>()[j]);
    case TypeId::Int16: return three(a.values<int16_t>()[i], b.values<int16_t>()[j]);
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Time32: return three(a.values<int32_t>()[i], b.values<int32_t>()[j]);
    case TypeId::Int64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: return three(a.values<int64_t>()[i], b.values<int64_t>()[j]);
    case TypeId::UInt8: return three(a.values<uint8_t>()[i], b.values<uint8_t>()[j]);
    case TypeId::UInt16: return three(a.values<uint16_t>()[i], b.values<uint16_t>()[j]);
    case TypeId::UInt32: return three(a.values<uint32_t>()[i], b.values<uint32_t>()[j]);
    case TypeId::UInt64: return three(a.values<uint64_t>()[i], b.values<uint64_t>()[j]);
    case TypeId::Float32: return three(float_image(a.values<float>()[i]), float_image(b.values<float>()[j]));
    case TypeId::Float64: return three(double_image(a.values<double>()[i]), double_image(b.values<double>()[j]));
    case TypeId::Decimal128: return three(a.decimal_value(i), b.decimal_value(j));
    case TypeId::FixedSizeBinary: return three(a.fixed_value(i), b.fixed_value(j));
    default: return three(a.binary_value(i), b.binary_value(j));
  }
}

// Three-way order of two valid values of one column, ascending.
int compare_values(const ArrayData& a, uint32_t i, uint32_t j) { return compare_across(a, i, a, j); }

// Lexicographic order of rows i and j over columns[c..] with their options.
bool row_less(const std::vector<SortColumn>& columns, size_t c, uint32_t i, uint32_t j) {
  for (; c < columns.size(); ++c) {
    const ArrayData& a = *columns[c].values;
    const SortOptions o = columns[c].options;
    const bool vi = a.is_valid(i), vj = a.is_valid(j);
    if (vi != vj) return vi != o.nulls_first;  // the valid row first unless NULLs lead
    if (!vi) continue;
    const int r = compare_values(a, i, j);
    if (r != 0) return o.descending ? r > 0 : r < 0;
  }
  return i < j;
}

// Groups up to this size are sorted by a row comparator in place rather than
// column by column, which would allocate per group.
constexpr size_t kSmallGroupRows = 32;

// Sorts rows[0, n) - given in increasing row order - by columns[c..],
// stably: by column c first, then each group of equal column-c keys by the
// next columns. Most groups are single rows when the leading key is
// selective, so later columns cost little.
void sort_span(const std::vector<SortColumn>& columns, size_t c, uint32_t* rows, size_t n) {
  if (n < 2 || c == columns.size()) return;
  if (n <= kSmallGroupRows && c > 0) {
    std::sort(rows, rows + n, [&](uint32_t x, uint32_t y) { return row_less(columns, c, x, y); });
    return;
  }
  const ArrayData& a = *columns[c].values;
  const SortOptions o = columns[c].options;
  std::vector<uint32_t> valid, nulls;
  valid.reserve(n);
  if (a.null_count > 0) {
    for (size_t k = 0; k < n; ++k) (a.is_valid(rows[k]) ? valid : nulls).push_back(rows[k]);
  } else {
    valid.assign(rows, rows + n);
  }
  sort_single(a, valid, o.descending);
  uint32_t* valid_at = rows + (o.nulls_first ? nulls.size() : 0);
  uint32_t* nulls_at = rows + (o.nulls_first ? 0 : valid.size());
  std::copy(valid.begin(), valid.end(), valid_at);
  std::copy(nulls.begin(), nulls.end(), nulls_at);
  if (c + 1 == columns.size()) return;
  sort_span(columns, c + 1, nulls_at, nulls.size());  // NULLs tie with each other
  size_t start = 0;
  for (size_t k = 1; k <= valid.size(); ++k) {
    if (k == valid.size() || !keys_equal(a, valid_at[start], valid_at[k])) {
      if (k - start > 1) {
        // Equal keys came out in increasing row order (stable sort of an
        // increasing input), as the next column's sort expects.
        sort_span(columns, c + 1, valid_at + start, k - start);
      }
      start = k;
    }
  }
}


// Where row i of `a` falls against row j of `b` under options o: -1 before,
// 0 tie, 1 after (NULLs tie each other and go first or last per o).
int order_across(const ArrayData& a, int64_t i, const ArrayData& b, int64_t j, SortOptions o) {
  if (a.type->id == TypeId::Null) return 0;
  const bool vi = a.is_valid(i), vj = b.is_valid(j);
  if (vi != vj) return (vi != o.nulls_first) ? -1 : 1;
  if (!vi) return 0;
  const int c = compare_across(a, i, b, j);
  return o.descending ? -c : c;
}

// verdict[r] = order of row r of `a` against the pivot value, for every row,
// with the value comparison done by `cmp(r)` (ascending three-way).
template <class Cmp>
void leading_verdicts(const ArrayData& a, SortOptions o, bool pivot_valid, int8_t* verdict,
                      const Cmp& cmp) {
  const int64_t n = a.length;
  if (!pivot_valid) {
    // Every valid row falls on the valid side of a NULL pivot.
    const int8_t valid_side = o.nulls_first ? 1 : -1;
    for (int64_t r = 0; r < n; ++r) verdict[r] = a.is_valid(r) ? valid_side : 0;
    return;
  }
  const int8_t sign = o.descending ? -1 : 1;
  for (int64_t r = 0; r < n; ++r) verdict[r] = int8_t(sign * cmp(r));
  if (a.null_count > 0) {
    const int8_t null_side = o.nulls_first ? -1 : 1;
    for (int64_t r = 0; r < n; ++r) {
      if (!a.is_valid(r)) verdict[r] = null_side;
    }
  }
}

template <class T>
int three_way(T x, T y) {
  return (y < x) - (x < y);
}

// The first eight bytes of a byte string as a big-endian word, zero-padded:
// words that differ order their strings as the bytes do (a string that ends
// early pads with zeros, the smallest byte, and is a prefix of the other).
// Reads a whole word where the data buffer holds eight bytes from `start`.
inline uint64_t leading_word(const uint8_t* data, int64_t data_size, int64_t start, int64_t length) {
  uint64_t k = 0;
  if (start + 8 <= data_size) {
    std::memcpy(&k, data + start, 8);
    if (length < 8) k &= length <= 0 ? 0 : (uint64_t(1) << (8 * length)) - 1;
  } else if (length > 0) {
    std::memcpy(&k, data + start, size_t(std::min<int64_t>(length, 8)));
  }
  return __builtin_bswap64(k);
}

// Calls f(cmp) where cmp(r) is the ascending three-way order of valid row r
// of `a` against the valid pivot row j of `p` (one type), in a loop typed
// by the column; false (f not called) for types compared row by row.
template <class F>
bool with_pivot_compare(const ArrayData& a, const ArrayData& p, int64_t j, bool pv, const F& f) {
  switch (a.type->id) {
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Time32: {
      const int32_t* v = a.values<int32_t>();
      const int32_t x = pv ? p.values<int32_t>()[j] : 0;
      f([=](int64_t r) { return three_way(v[r], x); });
      return true;
    }
    case TypeId::Int64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: {
      const int64_t* v = a.values<int64_t>();
      const int64_t x = pv ? p.values<int64_t>()[j] : 0;
      f([=](int64_t r) { return three_way(v[r], x); });
      return true;
    }
    case TypeId::Float64: {
      const double* v = a.values<double>();
      const uint64_t x = pv ? double_image(p.values<double>()[j]) : 0;
      f([=](int64_t r) { return three_way(double_image(v[r]), x); });
      return true;
    }
    case TypeId::Decimal128: {
      const uint8_t* w = a.buffers[1]->data() + 16 * a.offset;
      const int128_t x = pv ? p.decimal_value(j) : 0;
      f([=](int64_t r) {
        int128_t v;
        std::memcpy(&v, w + 16 * r, 16);
        return three_way(v, x);
      });
      return true;
    }
    case TypeId::Utf8:
    case TypeId::Binary: {
      // The leading eight bytes decide most comparisons without a call;
      // equal words of two strings of at most eight bytes leave the lengths.
      const int32_t* off = a.offsets32();
      const uint8_t* d = a.value_data();
      const int64_t size = a.buffers[2] ? int64_t(a.buffers[2]->size()) : 0;
      const std::string_view x = pv ? p.binary_value(j) : std::string_view();
      uint64_t xw = 0;
      {
        uint8_t buf[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        if (!x.empty()) std::memcpy(buf, x.data(), std::min<size_t>(x.size(), 8));
        std::memcpy(&xw, buf, 8);
        xw = __builtin_bswap64(xw);
      }
      const bool x_short = x.size() <= 8;
      // Strings of at most eight bytes order as (word, length), compared
      // as one 128-bit value without a branch on the outcome.
      const uint128_t x_key = (uint128_t(xw) << 8) | uint128_t(x.size() & 0xFF);
      f([=](int64_t r) {
        const int64_t start = off[r], length = int64_t(off[r + 1]) - start;
        const uint64_t w = leading_word(d, size, start, length);
        if (x_short && length <= 8) return three_way((uint128_t(w) << 8) | uint128_t(length), x_key);
        if (w != xw) return w < xw ? -1 : 1;
        const std::string_view v(reinterpret_cast<const char*>(d) + start, size_t(length));
        const int c = v.compare(x);
        return (c > 0) - (c < 0);
      });
      return true;
    }
    default: return false;
  }
}

void leading_column(const ArrayData& a, const ArrayData& p, int64_t j, SortOptions o,
                    int8_t* verdict) {
  const bool pv = p.is_valid(j);
  const bool typed = with_pivot_compare(a, p, j, pv, [&](const auto& cmp) {
    leading_verdicts(a, o, pv, verdict, cmp);
  });
  if (!typed) {
    for (int64_t r = 0; r < a.length; ++r) verdict[r] = int8_t(order_across(a, r, p, j, o));
  }
}

// verdict[r] for the listed rows only (rows[0, n)), as order_across gives
// it for column `a` against pivot row j of `p`; a typed loop per column.
void listed_column(const ArrayData& a, const ArrayData& p, int64_t j, SortOptions o, const uint32_t* rows,
                   size_t n, int8_t* verdict) {
  if (a.type->id == TypeId::Null) {
    for (size_t k = 0; k < n; ++k) verdict[rows[k]] = 0;
    return;
  }
  const bool pv = p.is_valid(j);
  const bool typed = with_pivot_compare(a, p, j, pv, [&](const auto& cmp) {
    if (!pv) {
      const int8_t valid_side = o.nulls_first ? 1 : -1;
      for (size_t k = 0; k < n; ++k) verdict[rows[k]] = a.is_valid(rows[k]) ? valid_side : 0;
      return;
    }
    const int8_t sign = o.descending ? -1 : 1;
    if (a.validity() == nullptr) {
      for (size_t k = 0; k < n; ++k) verdict[rows[k]] = int8_t(sign * cmp(rows[k]));
      return;
    }
    const int8_t null_side = o.nulls_first ? -1 : 1;
    for (size_t k = 0; k < n; ++k) {
      const uint32_t r = rows[k];
      verdict[r] = a.is_valid(r) ? int8_t(sign * cmp(r)) : null_side;
    }
  });
  if (!typed) {
    for (size_t k = 0; k < n; ++k) verdict[rows[k]] = int8_t(order_across(a, rows[k], p, j, o));
  }
}

// ---- composite keys packed into one word ------------------------------------

int bit_width(uint64_t v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

// The layout for a range, or nothing when its values (and NULL slot) span
// more than a machine word.
std::optional<KeyField> field_layout(const KeyRange& range, SortOptions o) {
  const uint128_t span = range.any ? range.hi - range.lo : 0;
  // Values 0..span, plus one slot for NULL when there are NULLs.
  const uint128_t top = span + (range.nulls && range.any ? 1 : 0);
  if (top > UINT64_MAX) return std::nullopt;
  KeyField f;
  f.lo = range.any ? range.lo : 0;
  f.bits = bit_width(uint64_t(top));
  f.null_field = o.nulls_first ? 0 : uint64_t(span) + 1;
  f.shift = (range.nulls && o.nulls_first) ? 1 : 0;
  return f;
}

// Calls f(std::type_identity<U>{}, image) with the column's order image
// (image(row) -> U, before any complement); false for types without one.
template <class F>
bool with_image(const ArrayData& a, const F& f) {
  switch (a.type->id) {
    case TypeId::Boolean: {
      const uint8_t* bits = a.buffers[1]->data();
      const int64_t off = a.offset;
      return f(std::type_identity<uint8_t>{}, [=](uint32_t i) { return uint8_t(get_bit(bits, off + i)); });
    }
    case TypeId::Int8: {
      const int8_t* v = a.values<int8_t>();
      return f(std::type_identity<uint8_t>{}, [v](uint32_t i) { return flip_sign(uint8_t(v[i])); });
    }
    case TypeId::Int16: {
      const int16_t* v = a.values<int16_t>();
      return f(std::type_identity<uint16_t>{}, [v](uint32_t i) { return flip_sign(uint16_t(v[i])); });
    }
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Time32: {
      const int32_t* v = a.values<int32_t>();
      return f(std::type_identity<uint32_t>{}, [v](uint32_t i) { return flip_sign(uint32_t(v[i])); });
    }
    case TypeId::Int64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: {
      const int64_t* v = a.values<int64_t>();
      return f(std::type_identity<uint64_t>{}, [v](uint32_t i) { return flip_sign(uint64_t(v[i])); });
    }
    case TypeId::UInt8: {
      const uint8_t* v = a.values<uint8_t>();
      return f(std::type_identity<uint8_t>{}, [v](uint32_t i) { return v[i]; });
    }
    case TypeId::UInt16: {
      const uint16_t* v = a.values<uint16_t>();
      return f(std::type_identity<uint16_t>{}, [v](uint32_t i) { return v[i]; });
    }
    case TypeId::UInt32: {
      const uint32_t* v = a.values<uint32_t>();
      return f(std::type_identity<uint32_t>{}, [v](uint32_t i) { return v[i]; });
    }
    case TypeId::UInt64: {
      const uint64_t* v = a.values<uint64_t>();
      return f(std::type_identity<uint64_t>{}, [v](uint32_t i) { return v[i]; });
    }
    case TypeId::Float32: {
      const float* v = a.values<float>();
      return f(std::type_identity<uint32_t>{}, [v](uint32_t i) { return float_image(v[i]); });
    }
    case TypeId::Float64: {
      const double* v = a.values<double>();
      return f(std::type_identity<uint64_t>{}, [v](uint32_t i) { return double_image(v[i]); });
    }
    case TypeId::Decimal128: {
      const uint8_t* v = a.buffers[1]->data() + a.offset * 16;
      return f(std::type_identity<uint128_t>{}, [v](uint32_t i) { return decimal_image(v + size_t(i) * 16); });
    }
    default: return false;
  }
}

template <class U, class Image>
KeyRange field_range(const ArrayData& a, SortOptions o, const Image& image) {
  const U mask = o.descending ? U(~U(0)) : U(0);
  const bool nulls = a.null_count > 0 && a.validity() != nullptr;
  KeyRange out;
  U lo = U(~U(0)), hi = 0;
  for (int64_t r = 0; r < a.length; ++r) {
    if (nulls && !a.is_valid(r)) {
      out.nulls = true;
      continue;
    }
    const U v = U(image(uint32_t(r)) ^ mask);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    out.any = true;
  }
  if (out.any) {
    out.lo = lo;
    out.hi = hi;
  }
  return out;
}

// Shifts every row's key left by the field's bits and puts the field below
// (earlier columns stay more significant).
template <class U, class Image>
void add_field(const ArrayData& a, SortOptions o, const Image& image, const KeyField& f, uint64_t* keys) {
  if (f.bits == 0) return;  // one value (or all NULL): no influence
  const U mask = o.descending ? U(~U(0)) : U(0);
  const bool nulls = a.null_count > 0 && a.validity() != nullptr;
  const U lo = U(f.lo);
  for (int64_t r = 0; r < a.length; ++r) {
    uint64_t v;
    if (nulls && !a.is_valid(r)) {
      v = f.null_field;
    } else {
      v = uint64_t(U(U(image(uint32_t(r)) ^ mask) - lo)) + f.shift;
    }
    keys[r] = f.bits == 64 ? v : (keys[r] << f.bits) | v;
  }
}

// Adds one column's fields below the fields already in `keys`. False when
// the column's values span more than a machine word, or the total would
// pass `budget_bits`.
bool pack_any(const ArrayData& a, SortOptions o, std::vector<uint64_t>& keys, int& used_bits,
              int budget_bits) {
  return with_image(a, [&](auto tag, const auto& image) {
    using U = typename decltype(tag)::type;
    const auto layout = field_layout(field_range<U>(a, o, image), o);
    if (!layout || used_bits + layout->bits > budget_bits) return false;
    used_bits += layout->bits;
    add_field<U>(a, o, image, *layout, keys.data());
    return true;
  });
}

}  // namespace

std::optional<KeyRange> key_range(const ArrayData& a, SortOptions o) {
  std::optional<KeyRange> out;
  with_image(a, [&](auto tag, const auto& image) {
    out = field_range<typename decltype(tag)::type>(a, o, image);
    return true;
  });
  return out;
}

std::optional<std::vector<KeyField>> key_fields(const std::vector<KeyRange>& ranges,
                                                const std::vector<SortOptions>& options, int* bits) {
  std::vector<KeyField> fields;
  int used = 0;
  for (size_t c = 0; c < ranges.size() && c < options.size(); ++c) {
    const auto layout = field_layout(ranges[c], options[c]);
    if (!layout || used + layout->bits > 64) return std::nullopt;
    used += layout->bits;
    fields.push_back(*layout);
  }
  if (bits) *bits = used;
  return fields;
}

void pack_field(const ArrayData& a, SortOptions o, const KeyField& f, uint64_t* keys) {
  with_image(a, [&](auto tag, const auto& image) {
    add_field<typename decltype(tag)::type>(a, o, image, f, keys);
    return true;
  });
}

std::optional<KeyUnpacker> KeyUnpacker::make(const DataType& type, SortOptions o, const KeyRange& range,
                                             const KeyField& field, int position) {
  int width = 0;
  bool is_signed = true;
  switch (type.id) {
    case TypeId::Int8: width = 1; break;
    case TypeId::Int16: width = 2; break;
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Time32: width = 4; break;
    case TypeId::Int64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: width = 8; break;
    case TypeId::Decimal128: width = 16; break;
    case TypeId::UInt8: width = 1; is_signed = false; break;
    case TypeId::UInt16: width = 2; is_signed = false; break;
    case TypeId::UInt32: width = 4; is_signed = false; break;
    case TypeId::UInt64: width = 8; is_signed = false; break;
    default: return std::nullopt;
  }
  if (field.bits < 0 || field.bits > 64 || position < 0 || position + field.bits > 64) return std::nullopt;
  KeyUnpacker u;
  u.width_ = width;
  u.mask_ = width == 16 ? ~uint128_t(0) : (uint128_t(1) << (8 * width)) - 1;
  const uint128_t top = uint128_t(1) << (8 * width - 1);
  u.sign_ = is_signed ? top : 0;
  u.flip_ = (o.descending ? u.mask_ : 0) ^ u.sign_;
  u.lo_ = field.lo;
  u.shift_ = field.shift;
  u.null_field_ = field.null_field;
  u.bits_ = field.bits;
  u.position_ = position;
  u.field_mask_ = field.bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << field.bits) - 1;
  u.any_ = range.any;
  u.nulls_ = range.nulls;
  return u;
}

namespace {

// Several fixed-width columns whose rebased fields fit 64 bits together:
// one radix sort of (composite key, row) instead of a sort per column and
// per group of ties. The composite orders rows exactly as the column-by-
// column sort does: fields compare as the columns' order images (NULLs
// before or after every value, tied with each other), earlier columns
// dominate, and the row breaks ties, so the result is stable. False (order
// untouched) when some column is not fixed-width or the fields need more
// than 64 bits.
bool sort_packed(const std::vector<SortColumn>& columns, std::vector<uint32_t>& order) {
  const size_t n = order.size();
  std::vector<uint64_t> keys(n, 0);
  int used = 0;
  for (const auto& c : columns) {
    if (!pack_any(*c.values, c.options, keys, used, 64)) return false;
  }
  if (used <= 32) {
    // The row in the low half: equal keys stay in row order.
    std::vector<uint64_t> packed(n);
    for (size_t r = 0; r < n; ++r) packed[r] = (keys[r] << 32) | uint64_t(r);
    if (n < kRadixMinRows) {
      std::sort(packed.begin(), packed.end());
    } else if (used > 0) {
      radix_sort(packed, 4, std::max(1, (used + 7) / 8),
                 [](uint64_t x, int byte) { return unsigned(x >> (8 * byte)) & 0xFF; });
    }
    for (size_t r = 0; r < n; ++r) order[r] = uint32_t(packed[r]);
    return true;
  }
  struct Entry {
    uint64_t key;
    uint32_t row;
  };
  std::vector<Entry> entries(n);
  for (size_t r = 0; r < n; ++r) entries[r] = {keys[r], uint32_t(r)};
  if (n < kRadixMinRows) {
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
      return x.key < y.key || (x.key == y.key && x.row < y.row);
    });
  } else {
    radix_sort(entries, 0, (used + 7) / 8,
               [](const Entry& x, int byte) { return unsigned(x.key >> (8 * byte)) & 0xFF; });
  }
  for (size_t r = 0; r < n; ++r) order[r] = entries[r].row;
  return true;
}

}  // namespace

namespace {

// The rows of `columns` whose verdict against the pivot row is below
// `above` (0: strictly before; 1: before or tied), appended to `out`.
Status rows_against(const std::vector<SortColumn>& columns, const std::vector<ArrayRef>& pivot,
                    int64_t pivot_row, int8_t above, std::vector<uint32_t>& before) {
  if (columns.empty() || columns.size() != pivot.size()) {
    return Err("Invalid argument error: threshold columns differ from the pivot's");
  }
  const int64_t n = columns[0].values->length;
  for (size_t c = 0; c < columns.size(); ++c) {
    if (columns[c].values->length != n || columns[c].values->type->id != pivot[c]->type->id ||
        pivot_row < 0 || pivot_row >= pivot[c]->length) {
      return Err("Invalid argument error: threshold columns differ from the pivot's");
    }
  }
  if (n > kMaxSortRows) return Err("Invalid argument error: threshold test exceeds 32-bit rows");
  size_t lead = 0;
  while (lead < columns.size() && columns[lead].values->type->id == TypeId::Null) ++lead;
  if (lead == columns.size()) {  // every row ties
    if (above > 0) {
      for (int64_t r = 0; r < n; ++r) before.push_back(uint32_t(r));
    }
    return Ok();
  }
  std::vector<int8_t> verdict(static_cast<size_t>(n));
  leading_column(*columns[lead].values, *pivot[lead], pivot_row, columns[lead].options,
                 verdict.data());
  // Ties on the leading column are settled by the later columns (rare when
  // the leading key is selective); the rows before are then gathered
  // without a branch per row.
  // Each later column settles the rows still tied, in one typed loop over
  // their list, which then keeps the rows it leaves tied.
  if (lead + 1 < columns.size()) {
    std::vector<uint32_t> tied(static_cast<size_t>(n));
    size_t ties = 0;
    for (int64_t r = 0; r < n; ++r) {
      tied[ties] = uint32_t(r);
      ties += verdict[size_t(r)] == 0;
    }
    tied.resize(ties);
    for (size_t c = lead + 1; !tied.empty() && c < columns.size(); ++c) {
      listed_column(*columns[c].values, *pivot[c], pivot_row, columns[c].options, tied.data(), tied.size(),
                    verdict.data());
      size_t still = 0;
      for (uint32_t r : tied) {
        tied[still] = r;
        still += verdict[r] == 0;
      }
      tied.resize(still);
    }
  }
  // Counted first, so only the rows kept are allocated (few, once a
  // threshold is tight).
  size_t count = 0;
  for (int64_t r = 0; r < n; ++r) count += verdict[size_t(r)] < above;
  const size_t start = before.size();
  before.resize(start + count);
  uint32_t* out = before.data() + start;
  size_t at = 0;
  for (int64_t r = 0; at < count; ++r) {
    out[at] = uint32_t(r);
    at += verdict[size_t(r)] < above;
  }
  return Ok();
}

}  // namespace

Status rows_before(const std::vector<SortColumn>& columns, const std::vector<ArrayRef>& pivot,
                   int64_t pivot_row, std::vector<uint32_t>& before) {
  return rows_against(columns, pivot, pivot_row, 0, before);
}

Status rows_not_after(const std::vector<SortColumn>& columns, const std::vector<ArrayRef>& pivot,
                      int64_t pivot_row, std::vector<uint32_t>& kept) {
  return rows_against(columns, pivot, pivot_row, 1, kept);
}

namespace {

// A row's leading key folded to 64 bits such that a smaller fold always
// means an earlier row (equal folds say nothing): the order image itself
// where it fits, Decimal128 clamped to the 64-bit range, byte strings by
// their first 8 bytes; complemented when descending; NULL at 0 or at the
// top, which at worst ties a value.
uint64_t merge_prefix(const ArrayData& a, int64_t i, SortOptions o) {
  if (!a.is_valid(i)) return o.nulls_first ? 0 : ~uint64_t{0};
  uint64_t v = 0;
  switch (a.type->id) {
    case TypeId::Boolean: v = a.bool_value(i); break;
    case TypeId::Int8: v = uint64_t(flip_sign(uint8_t(a.values<int8_t>()[i]))) << 56; break;
    case TypeId::Int16: v = uint64_t(flip_sign(uint16_t(a.values<int16_t>()[i]))) << 48; break;
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Time32: v = uint64_t(flip_sign(uint32_t(a.values<int32_t>()[i]))) << 32; break;
    case TypeId::Int64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: v = flip_sign(uint64_t(a.values<int64_t>()[i])); break;
    case TypeId::UInt8: v = uint64_t(a.values<uint8_t>()[i]) << 56; break;
    case TypeId::UInt16: v = uint64_t(a.values<uint16_t>()[i]) << 48; break;
    case TypeId::UInt32: v = uint64_t(a.values<uint32_t>()[i]) << 32; break;
    case TypeId::UInt64: v = a.values<uint64_t>()[i]; break;
    case TypeId::Float32: v = uint64_t(float_image(a.values<float>()[i])) << 32; break;
    case TypeId::Float64: v = double_image(a.values<double>()[i]); break;
    case TypeId::Decimal128: {
      const int128_t d = a.decimal_value(i);
      const int64_t c = d < INT64_MIN ? INT64_MIN : (d > INT64_MAX ? INT64_MAX : int64_t(d));
      v = flip_sign(uint64_t(c));
      break;
    }
    case TypeId::FixedSizeBinary: v = chunk_key(a.fixed_value(i), 0); break;
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: v = chunk_key(a.binary_value(i), 0); break;
    default: return 0;
  }
  return o.descending ? ~v : v;
}

}  // namespace

RunMerge::RunMerge(std::vector<std::vector<SortColumn>> keys, std::vector<const uint32_t*> orders,
                   std::vector<size_t> lengths)
    : keys_(std::move(keys)), orders_(std::move(orders)), lengths_(std::move(lengths)),
      prefixes_(lengths_.size()), ranges_(lengths_.size()) {}

void RunMerge::release(size_t r) {
  std::vector<uint64_t>().swap(prefixes_[r]);
  std::vector<SortColumn>().swap(keys_[r]);
}

void RunMerge::measure(size_t r) {
  std::vector<KeyRange>& out = ranges_[r];
  out.clear();
  for (const SortColumn& c : keys_[r]) {
    const auto range = key_range(*c.values, c.options);
    if (!range) return;  // a column without an image: no packed prefixes
    out.push_back(*range);
  }
}

void RunMerge::plan() {
  complete_ = false;
  fields_.clear();
  if (ranges_.empty() || keys_.empty()) return;
  const size_t columns = keys_[0].size();
  std::vector<KeyRange> all(columns);
  std::vector<SortOptions> options;
  for (size_t c = 0; c < columns; ++c) {
    for (size_t r = 0; r < ranges_.size(); ++r) {
      if (ranges_[r].size() != columns) return;  // unmeasured, or no image
      all[c].unite(ranges_[r][c]);
    }
    options.push_back(keys_[0][c].options);
  }
  auto fields = key_fields(all, options, nullptr);
  if (!fields) return;
  fields_ = std::move(*fields);
  complete_ = true;
}

void RunMerge::prepare(size_t r) {
  std::vector<uint64_t>& out = prefixes_[r];
  out.assign(lengths_[r], 0);
  if (keys_[r].empty()) return;
  if (complete_) {
    // Keys by row of the run's arrays, then in the run's order.
    const int64_t rows = keys_[r][0].values->length;
    std::vector<uint64_t> packed(size_t(rows), 0);
    for (size_t c = 0; c < keys_[r].size(); ++c) {
      pack_field(*keys_[r][c].values, keys_[r][c].options, fields_[c], packed.data());
    }
    for (size_t p = 0; p < lengths_[r]; ++p) out[p] = packed[orders_[r][p]];
    return;
  }
  const ArrayData& a = *keys_[r][0].values;
  const SortOptions o = keys_[r][0].options;
  for (size_t p = 0; p < lengths_[r]; ++p) out[p] = merge_prefix(a, orders_[r][p], o);
}

bool RunMerge::before(size_t a, size_t p, size_t b, size_t q) const {
  const uint64_t fa = prefixes_[a][p], fb = prefixes_[b][q];
  if (fa != fb) return fa < fb;
  if (!complete_) {
    const uint32_t i = orders_[a][p], j = orders_[b][q];
    const auto& ka = keys_[a];
    const auto& kb = keys_[b];
    for (size_t c = 0; c < ka.size(); ++c) {
      const int v = order_across(*ka[c].values, i, *kb[c].values, j, ka[c].options);
      if (v != 0) return v < 0;
    }
  }
  return a != b ? a < b : p < q;
}

std::vector<std::vector<size_t>> RunMerge::cuts(size_t parts) const {
  const size_t runs = lengths_.size();
  parts = std::max<size_t>(parts, 1);
  std::vector<std::vector<size_t>> cuts(parts + 1, std::vector<size_t>(runs, 0));
  cuts[parts] = lengths_;
  if (parts == 1) return cuts;
  // A few dozen samples per part from every run; the splitters are the
  // samples at the part boundaries of their merged order.
  std::vector<std::pair<size_t, size_t>> samples;
  for (size_t r = 0; r < runs; ++r) {
    const size_t step = std::max<size_t>(1, lengths_[r] / (parts * 32));
    for (size_t q = step - 1; q < lengths_[r]; q += step) samples.emplace_back(r, q);
  }
  std::sort(samples.begin(), samples.end(), [&](const auto& x, const auto& y) {
    return before(x.first, x.second, y.first, y.second);
  });
  for (size_t p = 1; p < parts; ++p) {
    if (samples.empty()) {
      cuts[p] = cuts[p - 1];
      continue;
    }
    const auto [sr, sq] = samples[p * samples.size() / parts];
    for (size_t r = 0; r < runs; ++r) {
      // Positions of run r that sort before the splitter form a prefix.
      size_t lo = cuts[p - 1][r], hi = lengths_[r];
      while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (before(r, mid, sr, sq)) lo = mid + 1;
        else hi = mid;
      }
      cuts[p][r] = lo;
    }
  }
  return cuts;
}

void RunMerge::merge(const std::vector<size_t>& from, const std::vector<size_t>& to,
                     const std::vector<const uint64_t*>& payloads, uint64_t* out) const {
  std::vector<size_t> at = from;
  std::vector<size_t> heap;
  for (size_t r = 0; r < at.size(); ++r) {
    if (at[r] < to[r]) heap.push_back(r);
  }
  // A min-heap of runs by their next row.
  auto after = [&](size_t x, size_t y) { return before(y, at[y], x, at[x]); };
  std::make_heap(heap.begin(), heap.end(), after);
  while (heap.size() > 1) {
    std::pop_heap(heap.begin(), heap.end(), after);
    const size_t r = heap.back();
    *out++ = payloads[r][at[r]];
    if (++at[r] < to[r]) {
      std::push_heap(heap.begin(), heap.end(), after);
    } else {
      heap.pop_back();
    }
  }
  if (!heap.empty()) {
    const size_t r = heap[0];
    for (size_t p = at[r]; p < to[r]; ++p) *out++ = payloads[r][p];
  }
}

Result<ArrayRef> sort_to_indices(const ArrayRef& values, SortOptions options) {
  return lexsort_to_indices({SortColumn{values, options}});
}

Result<ArrayRef> lexsort_to_indices(const std::vector<SortColumn>& columns) {
  if (columns.empty()) return Err("Invalid argument error: sort requires at least one column");
  const int64_t n = columns[0].values->length;
  for (const auto& c : columns) {
    if (c.values->length != n)
      return Err("Invalid argument error: sort columns differ in length");
  }
  if (n > kMaxSortRows) {
    return Err("Invalid argument error: sort of " + std::to_string(n) +
               " rows exceeds 32-bit indices");
  }
  std::vector<SortField> fields;
  std::vector<ArrayRef> keys;
  for (const auto& c : columns) {
    if (c.values->id() == TypeId::Null) continue;  // all NULL: no influence
    fields.push_back({c.values->type, c.options.descending, c.options.nulls_first});
    keys.push_back(c.values);
  }
  // The sort accepts exactly the types the row format encodes, so the two
  // can never disagree on which inputs they order.
  QX_RETURN_IF_ERROR(RowConverter::make(fields));
  if (keys.empty()) {
    std::vector<uint32_t> identity(static_cast<size_t>(n));
    std::iota(identity.begin(), identity.end(), 0u);
    return indices_array(identity);
  }
  std::vector<SortColumn> kept;
  for (size_t k = 0; k < keys.size(); ++k)
    kept.push_back({keys[k], SortOptions{fields[k].descending, fields[k].nulls_first}});
  std::vector<uint32_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0u);
  if (kept.size() < 2 || !sort_packed(kept, order)) sort_span(kept, 0, order.data(), order.size());
  return indices_array(order);
}

}  // namespace quorlix::arrow::compute
