#include "expr/text.h"

#include "arrow/compute/entry_verdicts.h"

#include <algorithm>
#include <cstring>
#include <vector>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace quorlix::expr {

namespace {

using arrow::ArrayData;
using arrow::ArrayRef;
using arrow::Buffer;
using arrow::BufferRef;

// Byte length of the character whose lead byte is `b`. Texts are validated
// UTF-8 at every entry point; callers still clamp to the bytes left so that
// a damaged text can never make a scan run past its end.
inline size_t char_len(uint8_t b) {
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

inline size_t char_len_at(std::string_view s, size_t i) {
  size_t n = char_len(uint8_t(s[i]));
  return n <= s.size() - i ? n : s.size() - i;
}

// Byte offset of the first occurrence (an empty needle is at 0), or npos.
inline size_t find_bytes(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle);
}

// Boolean output assembled 64 rows to a word.
class BitWriter {
 public:
  explicit BitWriter(int64_t length)
      : buffer_(Buffer::allocate(size_t(arrow::bytes_for_bits(length)))),
        bytes_(buffer_->mutable_data()) {}
  void push(bool bit) {
    word_ |= uint64_t(bit) << (count_ & 63);
    if ((++count_ & 63) == 0) flush();
  }
  BufferRef finish() {
    if (count_ & 63) flush();
    return buffer_;
  }

 private:
  void flush() {
    const int64_t start = (count_ - 1) & ~int64_t{63};
    const size_t bytes = size_t(arrow::bytes_for_bits(count_ - start));
    std::memcpy(bytes_ + start / 8, &word_, bytes);
    word_ = 0;
  }
  std::shared_ptr<Buffer> buffer_;
  uint8_t* bytes_;
  uint64_t word_ = 0;
  int64_t count_ = 0;
};

ArrayRef boolean_array(int64_t length, BufferRef validity, BufferRef values) {
  return arrow::make_array(arrow::boolean(), length, {std::move(validity), std::move(values)});
}

// Decimal128(38, 0) column from per-row integers; rows that are NULL in
// `validity` hold 0.
template <class F>
ArrayRef integer_column(int64_t length, BufferRef validity, F&& value_at) {
  auto values = Buffer::allocate(size_t(length) * 16);
  uint8_t* out = values->mutable_data();
  const uint8_t* bits = validity ? validity->data() : nullptr;
  for (int64_t i = 0; i < length; ++i) {
    if (bits && !arrow::get_bit(bits, i)) continue;
    const __int128 v = value_at(i);
    std::memcpy(out + 16 * i, &v, 16);
  }
  return arrow::make_array(arrow::decimal128(38, 0), length, {std::move(validity), values});
}

void check_utf8_column(const ArrayData& a) {
  if (a.id() != arrow::TypeId::Utf8) throw std::logic_error("internal: text operand is not a Utf8 column");
}

}  // namespace

// ---- Row-level algorithms -----------------------------------------------------

int64_t char_count(std::string_view text) {
  int64_t count = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size(); ++i) count += (p[i] & 0xC0) != 0x80;
  return count;
}

bool like(std::string_view value, std::string_view pattern) {
  // Byte indices that always sit on character boundaries.
  size_t i = 0, j = 0;
  const size_t t = value.size(), p = pattern.size();
  bool has_star = false;
  size_t star = 0, mark = 0;
  while (i < t) {
    if (j < p && pattern[j] == '%') {
      has_star = true;
      star = j;
      mark = i;
      ++j;
      continue;
    }
    if (j < p) {
      const uint8_t pc = uint8_t(pattern[j]);
      if (pc == '_') {
        i += char_len_at(value, i);
        ++j;
        continue;
      }
      if (pc < 0x80) {  // an ASCII character equals only the same byte
        if (uint8_t(value[i]) == pc) {
          ++i;
          ++j;
          continue;
        }
      } else {
        const size_t pl = char_len_at(pattern, j);
        const size_t vl = char_len_at(value, i);
        if (pl == vl && std::memcmp(pattern.data() + j, value.data() + i, pl) == 0) {
          i += vl;
          j += pl;
          continue;
        }
      }
    }
    if (!has_star) return false;
    mark += char_len_at(value, mark);
    i = mark;
    j = star + 1;
  }
  while (j < p && pattern[j] == '%') ++j;
  return j == p;
}

LikePattern::LikePattern(std::string_view pattern) : pattern_(pattern) {
  size_t start = 0;
  for (size_t k = 0; k < pattern.size(); ++k) {
    if (pattern[k] == '%') {
      pieces_.push_back(pattern.substr(start, k - start));
      start = k + 1;
    } else if (pattern[k] == '_') {
      has_underscore_ = true;
    }
  }
  pieces_.push_back(pattern.substr(start));
  if (!has_underscore_ && pieces_.size() >= 3) {
    finders_.assign(pieces_.begin() + 1, pieces_.end() - 1);
  }
  if (has_underscore_) {
    form_ = Form::General;
  } else if (pieces_.size() == 1) {
    form_ = Form::Exact;
  } else if (pieces_.size() == 2) {
    form_ = pieces_[1].empty() ? Form::Prefix : pieces_[0].empty() ? Form::Suffix : Form::PrefixSuffix;
  } else if (pieces_.size() == 3 && pieces_[0].empty() && pieces_[2].empty()) {
    form_ = Form::Contains;
  } else {
    form_ = Form::Pieces;
  }
}

bool LikePattern::matches(std::string_view value) const {
  if (has_underscore_) return like(value, pattern_);
  if (pieces_.size() == 1) return value == pattern_;
  const std::string_view first = pieces_.front();
  const std::string_view last = pieces_.back();
  if (!value.starts_with(first)) return false;
  if (value.size() - first.size() < last.size()) return false;
  if (!value.ends_with(last)) return false;
  std::string_view region = value.substr(first.size(), value.size() - first.size() - last.size());
  for (std::string_view piece : finders_) {
    if (piece.size() > region.size()) return false;
    const size_t at = find_bytes(region, piece);
    if (at == std::string_view::npos) return false;
    region.remove_prefix(at + piece.size());
  }
  return true;
}

int64_t position(std::string_view needle, std::string_view haystack) {
  const size_t at = find_bytes(haystack, needle);
  if (at == std::string_view::npos) return 0;
  return 1 + char_count(haystack.substr(0, at));
}

std::string_view substring(std::string_view text, uint64_t skip, uint64_t take) {
  if (take == 0) return {};
  size_t i = 0;
  for (uint64_t k = 0; k < skip; ++k) {
    if (i >= text.size()) return {};
    i += char_len_at(text, i);
  }
  if (i >= text.size()) return {};
  size_t end = i;
  for (uint64_t k = 0; k < take && end < text.size(); ++k) end += char_len_at(text, end);
  return text.substr(i, end - i);
}

std::optional<int64_t> civil_year(int64_t days) {
  // Days to civil date over 400-year eras of 146,097 days, with the year
  // starting on 1 March so that the leap day falls at the end of a year.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t year = yoe + era * 400 + (mp >= 10 ? 1 : 0);
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  return year;
}

// ---- Column kernels -----------------------------------------------------------

BufferRef validity_bitmap(const ArrayData& array) {
  if (array.id() == arrow::TypeId::Null) {
    return Buffer::allocate(size_t(arrow::bytes_for_bits(array.length)));
  }
  if (array.null_count == 0) return nullptr;
  const uint8_t* bits = array.validity();
  if (array.offset == 0) return array.buffers[0];
  auto out = Buffer::allocate(size_t(arrow::bytes_for_bits(array.length)));
  arrow::copy_bits(bits, array.offset, array.length, out->mutable_data(), 0);
  return out;
}

BufferRef validity_and(const ArrayData& a, const ArrayData& b) {
  BufferRef va = validity_bitmap(a);
  BufferRef vb = validity_bitmap(b);
  if (!va) return vb;
  if (!vb) return va;
  const size_t n = size_t(arrow::bytes_for_bits(a.length));
  auto out = Buffer::allocate(n);
  uint8_t* o = out->mutable_data();
  for (size_t k = 0; k < n; ++k) o[k] = va->data()[k] & vb->data()[k];
  return out;
}

namespace {

// One Boolean column from a per-text test over the raw offsets, 64 rows to a
// word; NULL rows are tested harmlessly on their (empty or stale) slices and
// then cleared by the validity.
template <class Test>
ArrayRef test_column(const ArrayData& values, bool negated, Test&& test) {
  const int64_t n = values.length;
  const int32_t* o = values.offsets32();
  const char* d = reinterpret_cast<const char*>(values.value_data());
  auto bits = Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
  uint8_t* out = bits->mutable_data();
  for (int64_t base = 0; base < n; base += 64) {
    const int64_t end = std::min<int64_t>(n, base + 64);
    uint64_t word = 0;
    for (int64_t i = base; i < end; ++i) {
      const std::string_view v(d + o[i], size_t(o[i + 1] - o[i]));
      word |= uint64_t(test(v) != negated) << (i - base);
    }
    std::memcpy(out + base / 8, &word, size_t(arrow::bytes_for_bits(end - base)));
  }
  BufferRef validity = validity_bitmap(values);
  if (validity) {
    const size_t bytes = size_t(arrow::bytes_for_bits(n));
    for (size_t k = 0; k < bytes; ++k) out[k] &= validity->data()[k];
  }
  return boolean_array(n, std::move(validity), std::move(bits));
}

// LIKE '%needle%' over the whole batch: the needle is searched for in the
// column's contiguous value bytes (16 positions at a time, a position being
// a candidate when both the needle's first and last bytes sit where they
// should), and each hit is mapped to its row by walking the offsets; a hit
// that runs past its row's end does not count, and after a row matched the
// search resumes at the next row. The verdicts are those of a byte search
// in every value: only where the needle lies wholly inside one value.
ArrayRef contains_column(const ArrayData& values, std::string_view needle, bool negated) {
  const int64_t n = values.length;
  const size_t k = needle.size();
  if (k < 2 || n == 0) {
    return test_column(values, negated, [needle](std::string_view v) {
      return find_bytes(v, needle) != std::string_view::npos;
    });
  }
  const int32_t* o = values.offsets32();
  const uint8_t* d = values.value_data();
  auto bits = Buffer::allocate(size_t(arrow::bytes_for_bits(n)));  // zeroed
  uint8_t* out = bits->mutable_data();
  const size_t begin = size_t(o[0]), end = size_t(o[n]);
  using V16 = uint8_t __attribute__((vector_size(16)));
  const uint8_t first = uint8_t(needle[0]), last = uint8_t(needle[k - 1]);
  V16 vf, vl;
  for (int b = 0; b < 16; ++b) {
    vf[b] = first;
    vl[b] = last;
  }
  int64_t row = 0;
  size_t at = begin;
  // A hit at byte p belongs to the row whose bytes hold p; it counts when the
  // needle ends inside that row. Returns where to search next.
  auto hit = [&](size_t p) -> size_t {
    while (row < n && size_t(o[row + 1]) <= p) ++row;
    if (row >= n) return end;
    if (p + k > size_t(o[row + 1]) || std::memcmp(d + p + 1, needle.data() + 1, k - 2) != 0) {
      return p + 1;
    }
    out[row >> 3] |= uint8_t(1u << (row & 7));
    return size_t(o[row + 1]);  // the rest of this row cannot change its verdict
  };
  while (at + k <= end) {
    if (at + k - 1 + 16 <= end) {
      V16 a, z;
      std::memcpy(&a, d + at, 16);
      std::memcpy(&z, d + at + k - 1, 16);
      const V16 m = (a == vf) & (z == vl);
      uint64_t lo, hi;
      std::memcpy(&lo, &m, 8);
      std::memcpy(&hi, reinterpret_cast<const uint8_t*>(&m) + 8, 8);
      if ((lo | hi) == 0) {
        at += 16;
        continue;
      }
      // A row that matched sends the search to the next row's start, which
      // may lie inside this block; otherwise the whole block was examined.
      size_t next = at + 16;
      for (int b = 0; b < 16; ++b) {
        const uint64_t word = b < 8 ? lo : hi;
        if (((word >> (8 * (b & 7))) & 0xFF) == 0) continue;
        const size_t p = at + size_t(b);
        const size_t resume = hit(p);
        if (resume > p + 1) {
          next = resume;
          break;
        }
      }
      at = next;
      continue;
    }
    // The tail: one position at a time.
    if (d[at] == first && d[at + k - 1] == last) {
      at = hit(at);
    } else {
      ++at;
    }
  }
  if (negated) {
    for (size_t b = 0; b < size_t(arrow::bytes_for_bits(n)); ++b) out[b] = uint8_t(~out[b]);
  }
  BufferRef validity = validity_bitmap(values);
  if (validity) {
    const size_t bytes = size_t(arrow::bytes_for_bits(n));
    for (size_t b = 0; b < bytes; ++b) out[b] &= validity->data()[b];
  }
  return boolean_array(n, std::move(validity), std::move(bits));
}

}  // namespace

namespace {

// A test run once per dictionary entry when the column carries dictionary
// codes (see arrow/compute/entry_verdicts.h): the same verdicts as testing
// every row, with NULL rows false in the values and NULL in the result.
ArrayRef entry_test_column(const ArrayData& values, std::string_view key,
                           const std::function<bool(std::string_view)>& test, bool negated) {
  if (!values.codes) return nullptr;
  auto bits = Buffer::allocate(size_t(arrow::bytes_for_bits(values.length)));
  if (!arrow::compute::test_entries(values, key, test, negated, bits->mutable_data())) return nullptr;
  return boolean_array(values.length, validity_bitmap(values), std::move(bits));
}

}  // namespace

ArrayRef like_column(const ArrayData& values, const LikePattern& pattern, bool negated) {
  check_utf8_column(values);
  if (values.codes) {
    std::string key = "like:";
    key += pattern.text();
    auto by_entries = entry_test_column(
        values, key, [&pattern](std::string_view v) { return pattern.matches(v); }, negated);
    if (by_entries) return by_entries;
  }
  const auto& pieces = pattern.pieces();
  using Form = LikePattern::Form;
  switch (pattern.form()) {
    case Form::Exact: {
      const std::string_view p = pieces[0];
      return test_column(values, negated, [p](std::string_view v) { return v == p; });
    }
    case Form::Prefix: {
      const std::string_view f = pieces[0];
      return test_column(values, negated, [f](std::string_view v) { return v.starts_with(f); });
    }
    case Form::Suffix: {
      const std::string_view l = pieces[1];
      return test_column(values, negated, [l](std::string_view v) { return v.ends_with(l); });
    }
    case Form::PrefixSuffix: {
      const std::string_view f = pieces[0], l = pieces[1];
      return test_column(values, negated, [f, l](std::string_view v) {
        return v.size() >= f.size() + l.size() && v.starts_with(f) && v.ends_with(l);
      });
    }
    case Form::Contains: return contains_column(values, pieces[1], negated);
    case Form::Pieces:
    case Form::General:
      break;
  }
  return test_column(values, negated, [&pattern](std::string_view v) { return pattern.matches(v); });
}

ArrayRef like_columns(const ArrayData& values, const ArrayData& patterns, bool negated) {
  check_utf8_column(values);
  check_utf8_column(patterns);
  const int64_t n = values.length;
  BitWriter bits(n);
  for (int64_t i = 0; i < n; ++i) {
    const bool valid = values.is_valid(i) && patterns.is_valid(i);
    bits.push(valid && (like(values.binary_value(i), patterns.binary_value(i)) != negated));
  }
  return boolean_array(n, validity_and(values, patterns), bits.finish());
}

ArrayRef position_column(const ArrayData& needles, const ArrayData& haystacks) {
  check_utf8_column(needles);
  check_utf8_column(haystacks);
  return integer_column(needles.length, validity_and(needles, haystacks), [&](int64_t i) {
    return __int128(position(needles.binary_value(i), haystacks.binary_value(i)));
  });
}

Result<ArrayRef> substring_column(const ArrayData& values, uint64_t skip, uint64_t take) {
  check_utf8_column(values);
  const int64_t n = values.length;
  // Every result is a piece of its row, so the input's bytes bound the output.
  const int32_t* offsets = values.offsets32();
  const size_t bound = size_t(offsets[n] - offsets[0]);
  auto out_offsets = Buffer::allocate(size_t(n + 1) * 4);
  auto out_data = Buffer::allocate(bound);
  auto* o = reinterpret_cast<int32_t*>(out_offsets->mutable_data());
  uint8_t* d = out_data->mutable_data();
  int32_t pos = 0;
  o[0] = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (values.is_valid(i)) {
      const std::string_view piece = substring(values.binary_value(i), skip, take);
      if (!piece.empty()) std::memcpy(d + pos, piece.data(), piece.size());
      pos += int32_t(piece.size());
    }
    o[i + 1] = pos;
  }
  return arrow::make_array(arrow::utf8(), n, {validity_bitmap(values), out_offsets, out_data});
}

ArrayRef length_column(const ArrayData& values) {
  check_utf8_column(values);
  return integer_column(values.length, validity_bitmap(values), [&](int64_t i) {
    return __int128(char_count(values.binary_value(i)));
  });
}

namespace {

// The first day (days since 1970-01-01) of each year from kFirstTableYear to
// kLastTableYear + 1: a date in that span finds its year by an estimate from
// the mean year length and a step or two along the table, instead of the
// era arithmetic and its divisions of civil_year.
constexpr int64_t kFirstTableYear = 1800;
constexpr int64_t kLastTableYear = 2299;

struct YearStarts {
  std::vector<int64_t> first_day;
  YearStarts() {
    for (int64_t y = kFirstTableYear; y <= kLastTableYear + 1; ++y) {
      int64_t d = (y - 1970) * 146097 / 400;
      while (*civil_year(d) >= y) --d;
      while (*civil_year(d) < y) ++d;
      first_day.push_back(d);
    }
  }
};

const YearStarts& year_starts() {
  static const YearStarts starts;
  return starts;
}

}  // namespace

Result<ArrayRef> year_column(const ArrayData& dates) {
  if (dates.id() != arrow::TypeId::Date32) {
    throw std::logic_error("internal: EXTRACT YEAR operand is not a Date32 column");
  }
  const int64_t n = dates.length;
  const int32_t* days = dates.values<int32_t>();
  const bool all_valid = dates.null_count == 0;
  // A NULL row's value is left zero; with no NULLs every row is written.
  auto values = all_valid ? Buffer::allocate_for_overwrite(size_t(n) * 16) : Buffer::allocate(size_t(n) * 16);
  uint64_t* out = reinterpret_cast<uint64_t*>(values->mutable_data());
  const std::vector<int64_t>& starts = year_starts().first_day;
  const int64_t low = starts.front(), high = starts.back();
  const size_t last = starts.size() - 2;
  // The year of a day inside the table's years.
  auto table_year = [&](int64_t d) {
    size_t k = size_t((d - low) * 400 / 146097);
    if (k > last) k = last;
    while (starts[k] > d) --k;
    while (starts[k + 1] <= d) ++k;
    return kFirstTableYear + int64_t(k);
  };
  auto put = [out](int64_t i, int64_t year) {
    out[2 * i] = uint64_t(year);
    out[2 * i + 1] = uint64_t(year >> 63);
  };
  // Days of a narrow span (a batch of a few years' dates) through a table
  // of their years, one load a row instead of a search.
  int32_t least = INT32_MAX, most = INT32_MIN;
  for (int64_t i = 0; i < n; ++i) {
    if (!all_valid && !dates.is_valid(i)) continue;
    least = std::min(least, days[i]);
    most = std::max(most, days[i]);
  }
  if (least <= most && least >= low && most < high && int64_t(most) - least < std::max<int64_t>(4 * n, 4096)) {
    std::vector<int16_t> year_of(size_t(int64_t(most) - least + 1));
    int64_t year = table_year(least);
    int64_t next = starts[size_t(year - kFirstTableYear) + 1];
    for (int64_t d = least; d <= most; ++d) {
      if (d >= next) next = starts[size_t(++year - kFirstTableYear) + 1];
      year_of[size_t(d - least)] = int16_t(year);
    }
    for (int64_t i = 0; i < n; ++i) {
      if (!all_valid && !dates.is_valid(i)) continue;
      put(i, year_of[size_t(days[i] - least)]);
    }
    return arrow::make_array(arrow::decimal128(38, 0), n, {validity_bitmap(dates), values});
  }
  for (int64_t i = 0; i < n; ++i) {
    if (!all_valid && !dates.is_valid(i)) continue;
    const int64_t d = days[i];
    int64_t year;
    if (d >= low && d < high) {
      year = table_year(d);
    } else {
      const std::optional<int64_t> civil = civil_year(d);
      if (!civil) return Err("date out of range");
      year = *civil;
    }
    put(i, year);
  }
  return arrow::make_array(arrow::decimal128(38, 0), n, {validity_bitmap(dates), values});
}

namespace {

struct ViewHash {
  size_t operator()(std::string_view s) const noexcept {
    // FNV-1a over the bytes, mixed once more: literal sets are small and
    // built per pass, so a simple fast hash serves.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return size_t(h ^ (h >> 29));
  }
};

}  // namespace

namespace {

// Whether `v` equals one of `slots` (length first, then bytes).
inline bool equals_one(std::string_view v, const std::string_view* slots, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    if (slots[k].size() == v.size() && (v.empty() || std::memcmp(slots[k].data(), v.data(), v.size()) == 0)) {
      return true;
    }
  }
  return false;
}

}  // namespace

ArrayRef membership_column(const ArrayData& values, const std::vector<std::string_view>& literals) {
  check_utf8_column(values);
  if (values.codes) {
    // The key names every literal, each with its length so that no two
    // lists read alike.
    std::string key = "in:";
    for (std::string_view l : literals) {
      key += std::to_string(l.size());
      key += ':';
      key += l;
    }
    ArrayRef by_entries;
    if (literals.size() <= 4) {
      by_entries = entry_test_column(
          values, key,
          [&literals](std::string_view v) { return equals_one(v, literals.data(), literals.size()); },
          false);
    } else {
      std::unordered_set<std::string_view, ViewHash> set(literals.begin(), literals.end(),
                                                         literals.size());
      by_entries = entry_test_column(
          values, key, [&set](std::string_view v) { return set.contains(v); }, false);
    }
    if (by_entries) return by_entries;
  }
  const int64_t n = values.length;
  BitWriter bits(n);
  // Per-row tests never look at NULL rows: their value bit stays false.
  if (literals.size() <= 4) {
    std::string_view slots[4];
    size_t count = 0;
    for (std::string_view l : literals) slots[count++] = l;
    for (int64_t i = 0; i < n; ++i) {
      bool hit = false;
      if (values.is_valid(i)) {
        const std::string_view v = values.binary_value(i);
        for (size_t k = 0; k < count && !hit; ++k) {
          hit = slots[k].size() == v.size() &&
                (v.empty() || std::memcmp(slots[k].data(), v.data(), v.size()) == 0);
        }
      }
      bits.push(hit);
    }
  } else {
    std::unordered_set<std::string_view, ViewHash> set;
    set.reserve(literals.size());
    for (std::string_view l : literals) set.insert(l);
    for (int64_t i = 0; i < n; ++i) {
      bits.push(values.is_valid(i) && set.contains(values.binary_value(i)));
    }
  }
  return boolean_array(n, validity_bitmap(values), bits.finish());
}

// ---- OR-of-equalities membership ------------------------------------------------

namespace {

// The TEXT literal of an accepted '=' term and its other operand, or nothing.
std::optional<std::pair<std::string_view, const Expr*>> equality_term(const Expr& e) {
  const auto* bin = e.as<kind::Binary>();
  if (bin == nullptr || bin->op != Op::Eq) return std::nullopt;
  const Expr& l = *bin->left;
  const Expr& r = *bin->right;
  if (l.type != types::Type::text() || r.type != types::Type::text()) return std::nullopt;
  const auto* ll = l.as<kind::Literal>();
  const auto* rl = r.as<kind::Literal>();
  if ((ll != nullptr) == (rl != nullptr)) return std::nullopt;
  const kind::Literal* lit = ll ? ll : rl;
  const auto* text = std::get_if<TextValue>(&lit->value);
  if (text == nullptr) return std::nullopt;  // a NULL literal keeps three-valued OR
  return std::make_pair(std::string_view(text->text), ll ? &r : &l);
}

bool is_false_literal(const Expr& e) {
  const auto* lit = e.as<kind::Literal>();
  if (lit == nullptr) return false;
  const bool* b = std::get_if<bool>(&lit->value);
  return b != nullptr && !*b;
}

}  // namespace

bool string_terms(const Expr& expression, const Expr*& common,
                  const std::function<void(std::string_view)>& sink) {
  std::vector<const Expr*> stack{&expression};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* bin = e->as<kind::Binary>(); bin != nullptr && bin->op == Op::Or) {
      stack.push_back(bin->right.get());
      stack.push_back(bin->left.get());
      continue;
    }
    if (is_false_literal(*e)) continue;
    auto term = equality_term(*e);
    if (!term) return false;
    if (common == nullptr) {
      common = term->second;
    } else if (!(*common == *term->second)) {
      return false;
    }
    sink(term->first);
  }
  return true;
}

bool MembershipShapes::applies(const Expr& or_node) {
  if (auto it = shapes_.find(&or_node); it != shapes_.end()) {
    return it->second.eligible && it->second.count >= 2;
  }
  auto leaf = [](const Expr& e) {
    Shape s;
    if (is_false_literal(e)) {
      s.eligible = true;
    } else if (auto term = equality_term(e)) {
      s.eligible = true;
      s.common = term->second;
      s.count = 1;
    }
    return s;
  };
  auto is_or = [](const Expr& e) {
    const auto* bin = e.as<kind::Binary>();
    return bin != nullptr && bin->op == Op::Or;
  };
  // Post-order over the OR nodes below `or_node`, without recursion.
  std::vector<std::pair<const Expr*, bool>> stack{{&or_node, false}};
  while (!stack.empty()) {
    auto [e, expanded] = stack.back();
    const auto& bin = *e->as<kind::Binary>();
    if (!expanded) {
      stack.back().second = true;
      for (const Expr* child : {bin.right.get(), bin.left.get()}) {
        if (is_or(*child) && !shapes_.contains(child)) stack.push_back({child, false});
      }
      continue;
    }
    stack.pop_back();
    const Shape a = is_or(*bin.left) ? shapes_.at(bin.left.get()) : leaf(*bin.left);
    const Shape b = is_or(*bin.right) ? shapes_.at(bin.right.get()) : leaf(*bin.right);
    Shape s;
    s.eligible = a.eligible && b.eligible &&
                 (a.common == nullptr || b.common == nullptr || *a.common == *b.common);
    s.common = a.common ? a.common : b.common;
    s.count = a.count + b.count;
    shapes_[e] = s;
  }
  const Shape& s = shapes_.at(&or_node);
  return s.eligible && s.count >= 2;
}

}  // namespace quorlix::expr
