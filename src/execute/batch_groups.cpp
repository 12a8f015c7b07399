#include "execute/batch_groups.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_map>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "arrow/compute/take.h"
#include "execute/key.h"
#include "expr/vector_level.h"
#include "group_lookup.h"
#include "parquet_scan.h"
#include "types.h"

namespace quorlix::execute::batch_groups {

namespace {

using types::int128;

// Sums folded in 64-bit accumulators in one pass over the rows: up to
// this many (a grouping of five independent DECIMAL sums into four groups
// among them). Each row
// then reads its group id once and adds into one group's accumulators; the
// 128-bit road below reads the id again and adds through memory per sum.
constexpr size_t kNarrowSums = 8;

#ifdef QX_TEST_HOOKS
std::atomic<uint64_t> g_flag_pair_batches{0};
void count_flag_pair_batch() { g_flag_pair_batches.fetch_add(1, std::memory_order_relaxed); }
#else
void count_flag_pair_batch() {}
#endif

// Up to this many keys a batch's groups are found by a linear scan.
constexpr size_t kLinearGroups = 16;

// Sums in 64 bits: at most 2^20 rows of values within 2^42 of zero (a value
// v passes when v + 2^42, as an unsigned word, is below 2^43).
constexpr uint64_t kNarrowRows = uint64_t{1} << 20;
constexpr uint64_t kNarrowBound = uint64_t{1} << 42;
constexpr unsigned kNarrowShift = 43;

bool sums_state(bind::Aggregate kind) {
  return kind == bind::Aggregate::Sum || kind == bind::Aggregate::Avg;
}

bool extreme_state(bind::Aggregate kind) {
  return kind == bind::Aggregate::Min || kind == bind::Aggregate::Max;
}

// Key order of two valid values of one evaluated column (execute::Key's:
// numbers, days, booleans and bytes by value, REAL by its total order with
// -0.0 folded to +0.0).
int order_values(const arrow::ArrayData& a, types::Type type, int64_t i, int64_t j) {
  using types::Tag;
  auto three = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (type.tag) {
    case Tag::Int:
    case Tag::Decimal: return three(a.decimal_value(i), a.decimal_value(j));
    case Tag::Date: return three(a.values<int32_t>()[i], a.values<int32_t>()[j]);
    case Tag::Bool: return three(a.bool_value(i), a.bool_value(j));
    case Tag::Float: {
      auto bits = [&](int64_t r) { return float_key_bits(a.values<double>()[r]); };
      const uint64_t x = bits(i), y = bits(j);
      return float_total_less(x, y) ? -1 : float_total_less(y, x) ? 1 : 0;
    }
    case Tag::Text:
    case Tag::Binary: {
      const int c = a.binary_value(i).compare(a.binary_value(j));
      return (c > 0) - (c < 0);
    }
    case Tag::Null: return 0;
  }
  return 0;
}

}  // namespace

bool applies(const bind::Plan& plan, const std::vector<size_t>& sharing, bool without_keys, bool integer_sums) {
  if (plan.group_by.empty() && !without_keys) return false;
  if (sharing.size() != plan.aggregates.size()) return false;
  for (size_t a = 0; a < plan.aggregates.size(); ++a) {
    const bind::Agg& agg = plan.aggregates[a];
    if (agg.distinct) return false;
    if (sharing[a] != a) continue;
    if (extreme_state(agg.kind) && !agg.argument) return false;
    if (sums_state(agg.kind) &&
        (!agg.argument || (agg.argument->type.tag != types::Tag::Decimal &&
                           !(integer_sums && agg.argument->type.tag == types::Tag::Int)))) {
      return false;
    }
  }
  return true;
}

Layout Layout::make(const bind::Plan& plan, const std::vector<size_t>& sharing,
                    std::vector<arrow::FieldRef> key_fields, bool encoded) {
  Layout layout;
  layout.keys = key_fields.size();
  std::vector<arrow::FieldRef> fields = std::move(key_fields);
  layout.rows_column = fields.size();
  fields.push_back(arrow::field("group_rows", arrow::int64()));
  layout.sum_column.assign(plan.aggregates.size(), std::nullopt);
  layout.extreme_column.assign(plan.aggregates.size(), std::nullopt);
  layout.count_column.assign(plan.aggregates.size(), std::nullopt);
  layout.high_column.assign(plan.aggregates.size(), std::nullopt);
  layout.low_column.assign(plan.aggregates.size(), std::nullopt);
  layout.maximum.assign(plan.aggregates.size(), false);
  layout.argument.assign(plan.aggregates.size(), types::Type::null());
  for (size_t a = 0; a < plan.aggregates.size(); ++a) {
    if (sharing[a] != a) continue;
    const bind::Agg& agg = plan.aggregates[a];
    if (agg.argument) layout.argument[a] = agg.argument->type;
    if (sums_state(agg.kind)) {
      layout.sum_column[a] = fields.size();
      fields.push_back(arrow::field("sum_" + std::to_string(a),
                                    agg.argument->type.internal_arrow_type()));
    }
    if (extreme_state(agg.kind)) {
      layout.extreme_column[a] = fields.size();
      layout.maximum[a] = agg.kind == bind::Aggregate::Max;
      fields.push_back(arrow::field("extreme_" + std::to_string(a),
                                    agg.argument->type.internal_arrow_type()));
    }
    if (agg.argument) {
      layout.count_column[a] = fields.size();
      fields.push_back(arrow::field("count_" + std::to_string(a), arrow::int64()));
    }
    if (sums_state(agg.kind) && agg.argument && agg.argument->type.tag == types::Tag::Int) {
      layout.high_column[a] = fields.size();
      fields.push_back(arrow::field("high_" + std::to_string(a), arrow::int64()));
      layout.low_column[a] = fields.size();
      fields.push_back(arrow::field("low_" + std::to_string(a), arrow::int64()));
    }
  }
  layout.encoded = encoded;
  if (encoded) fields.push_back(arrow::field("encoded_groups", arrow::large_binary()));
  layout.schema = arrow::schema(std::move(fields));
  return layout;
}

namespace {

constexpr uint32_t kNoGroup = UINT32_MAX;
// Combinations of several key columns' codes that a direct table holds
// whatever the rows (by_column_codes).
constexpr uint64_t kDirectCombinations = 8192;

// The local groups of one batch: the group of every row (ids in order of
// first appearance), the first row of every group, and the group holding
// every row a mask drops (kNoGroup when none is dropped; it is never found
// by key and is left out of the result).
struct Local {
  std::vector<uint32_t> ids;
  std::vector<uint32_t> first;
  uint32_t dropped = kNoGroup;
  size_t groups() const { return first.size(); }
};

// Whether a mask drops row i (NULL counts as false, as in a filter).
struct Drops {
  const uint8_t* values = nullptr;
  const uint8_t* validity = nullptr;
  int64_t offset = 0;
  explicit Drops(const arrow::ArrayData* mask) {
    if (!mask) return;
    values = mask->buffers[1]->data();
    validity = mask->null_count != 0 && mask->buffers[0] ? mask->buffers[0]->data() : nullptr;
    offset = mask->offset;
  }
  bool any() const { return values != nullptr; }
  bool operator()(uint64_t i) const {
    return values && (!arrow::get_bit(values, offset + int64_t(i)) ||
                      (validity && !arrow::get_bit(validity, offset + int64_t(i))));
  }
};

// Local groups through the batch's key rows: a direct-mapped slot per short
// key, then a linear scan or a hash map over the keys found so far.
std::optional<Local> by_key_rows(const keys::Keys& keys, uint64_t rows, const Drops& drops) {
  Local out;
  out.ids.resize(rows);
  std::vector<uint32_t>& local = out.ids;
  std::vector<uint32_t>& first = out.first;
  uint32_t& dropped = out.dropped;
  std::vector<std::string_view> found;
  std::unordered_map<std::string_view, uint32_t, group_lookup::BytesHash, group_lookup::BytesEqual>
      map(0, group_lookup::BytesHash{0x243F6A8885A308D3ULL}, group_lookup::BytesEqual{});
  struct Slot {
    uint64_t first = 0, last = 0, length = 0;
    uint32_t id = UINT32_MAX;
  };
  std::array<Slot, group_lookup::ShortCache::kSlots> slots{};
  const keys::Keys::Contiguous contiguous = keys.contiguous();
  std::string_view last_key;
  uint32_t last = UINT32_MAX;
  for (uint64_t i = 0; i < rows; ++i) {
    if (drops(i)) {
      if (dropped == UINT32_MAX) {
        dropped = uint32_t(found.size());
        found.emplace_back();
        first.push_back(uint32_t(i));
      }
      local[i] = dropped;
      continue;
    }
    std::string_view key;
    if (contiguous.data) {
      const uint64_t start = contiguous.offsets[i];
      key = {reinterpret_cast<const char*>(contiguous.data) + start,
             size_t(contiguous.offsets[i + 1] - start)};
    } else {
      key = keys.row(i);
    }
    uint32_t id = UINT32_MAX;
    // Short keys: a direct-mapped slot identifies the key by its length and
    // first and last words, which for at most 16 bytes cover every byte.
    Slot* slot = nullptr;
    group_lookup::ShortCache::Probe probe;
    if (key.size() > 16 && last != UINT32_MAX && key == last_key) {
      local[i] = last;
      continue;
    }
    if (key.size() <= 16) {
      probe = group_lookup::ShortCache::Probe::of(key);
      slot = &slots[probe.index()];
      if (slot->id != UINT32_MAX && slot->first == probe.first && slot->last == probe.last &&
          slot->length == probe.length) {
        local[i] = slot->id;
        last_key = key;
        last = slot->id;
        continue;
      }
    }
    if (found.size() <= kLinearGroups) {
      for (size_t g = 0; g < found.size(); ++g) {
        if (g != dropped && found[g] == key) {
          id = uint32_t(g);
          break;
        }
      }
    } else if (auto it = map.find(key); it != map.end()) {
      id = it->second;
    }
    if (id == UINT32_MAX) {
      if (found.size() - (dropped != UINT32_MAX ? 1 : 0) == kMaxGroups) return std::nullopt;
      id = uint32_t(found.size());
      found.push_back(key);
      first.push_back(uint32_t(i));
      if (found.size() > kLinearGroups) {
        if (map.empty()) {
          for (size_t g = 0; g < found.size(); ++g) {
            if (g != dropped) map.emplace(found[g], uint32_t(g));
          }
        } else {
          map.emplace(key, id);
        }
      }
    }
    if (slot) *slot = Slot{probe.first, probe.last, probe.length, id};
    local[i] = id;
    last_key = key;
    last = id;
  }
  return out;
}

// Codes of one key column over a batch's kept rows: 0, 1, 2, ... in order of
// first appearance, NULL one code of its own, so that two rows get the same
// code exactly when their key rows are equal (REAL by value with -0.0 and
// +0.0 one key and every NaN one key, as the row format images them; texts
// and blobs bytewise).
// A value is identified by its length and two words, which cover every byte
// of a value up to 16 bytes long; a longer text is compared in full with the
// first row that holds it. More than kMaxGroups codes in one column mean
// more than kMaxGroups groups, and the column gives up.

class ColumnCodes {
 public:
  // Where a lone key column's codes may go straight: its codes are then the
  // batch's group ids, and a code's first row is where it first appears.
  struct Direct {
    uint32_t* ids = nullptr;
    std::vector<uint32_t>* first = nullptr;
    bool filled = false;  // set when build() wrote ids and first rows instead of codes
  };

  // Fills codes[i] for every kept row; false when the column gives up (too
  // many values, or a type without codes). With `direct`, a column read by
  // entry number, or of integers of a narrow range, without NULLs or
  // dropped rows fills its ids and first rows in the same pass instead.
  // `limit`: the most codes the column may give before it gives up (at
  // most kMaxCodes).
  // `range_limit`: the most codes the column may give on the ranged road
  // below (a lone key column: any number of groups that still shrinks the
  // batch, as ordered runs may), when above `limit`.
  bool build(const arrow::ArrayData& column, uint64_t rows, const Drops& drops,
             std::vector<uint16_t>& codes, Direct* direct = nullptr, uint32_t limit = kMaxGroups,
             uint32_t range_limit = 0) {
    slots_.assign(kStartSlots, Slot{{}, 0, kFree});
    shift_ = 64 - kStartBits;
    count_ = 0;
    limit_ = std::min<uint32_t>(limit, kMaxCodes);
    null_code_ = kFree;
    codes.resize(rows);
    const bool all_valid = column.null_count == 0 || column.validity() == nullptr;
    const uint8_t* validity = column.validity();
    auto valid = [&](uint64_t i) {
      return all_valid || arrow::get_bit(validity, column.offset + int64_t(i));
    };
    // Codes every row not dropped: a NULL the NULL group's code, a value
    // `code_at(i)` (negative: give up).
    auto code_rows = [&](auto&& code_at) -> bool {
      for (uint64_t i = 0; i < rows; ++i) {
        if (drops(i)) continue;
        int code;
        if (!valid(i)) {
          code = null_group();
        } else {
          code = code_at(i);
        }
        if (code < 0) return false;
        codes[i] = uint16_t(code);
      }
      return true;
    };
    // One loop per value form; `words(i)` gives (first, last, mid, length).
    // A row holding the value of the last row coded takes its code without
    // a probe: rows of a join's output come in runs of one build row (the
    // several suppliers of a part), and sorted or clustered keys in runs.
    auto run = [&](auto&& words, const arrow::ArrayData* long_bytes) -> bool {
      Words last{};
      uint64_t last_row = 0;
      int last_code = -1;
      return code_rows([&](uint64_t i) {
        const Words w = words(i);
        if (last_code >= 0 && same_value(w, last, long_bytes, last_row, i)) return last_code;
        last = w;
        last_row = i;
        last_code = find(w, long_bytes, i);
        return last_code;
      });
    };
    // Integer values of a narrow range (years, days, small numbers) are
    // coded through a table indexed by their distance from the batch's
    // least value: one load a row instead of a hashed probe, codes still in
    // order of first appearance. Nothing when a value leaves 64 bits
    // (`value_at` false) or the range is wide beside the rows; the hashed
    // road then codes the column.
    auto ranged = [&](auto&& value_at, auto&& bounds_of) -> std::optional<bool> {
      int64_t least = INT64_MAX, most = INT64_MIN;
      if (all_valid && bounds_of(least, most)) {
        // Every row of a column of 32-bit values: their bounds in a typed
        // loop the compiler makes vector code of.
      } else if (all_valid) {
        // Every row: the bounds without a validity test, and a value
        // beyond 64 bits found once at the end.
        bool narrow = true;
        for (uint64_t i = 0; i < rows; ++i) {
          int64_t x;
          narrow &= value_at(i, x);
          least = std::min(least, x);
          most = std::max(most, x);
        }
        if (!narrow) return std::nullopt;
      } else {
        for (uint64_t i = 0; i < rows; ++i) {
          if (!valid(i)) continue;
          int64_t x;
          if (!value_at(i, x)) return std::nullopt;
          least = std::min(least, x);
          most = std::max(most, x);
        }
      }
      if (least > most) return std::nullopt;
      const uint64_t span = uint64_t(most) - uint64_t(least);
      if (span >= kRangeSlots || span >= kRangeRowsFactor * std::max<uint64_t>(rows, 64)) return std::nullopt;
      range_codes_.assign(size_t(span) + 1, kFree);
      uint16_t* table = range_codes_.data();
      limit_ = std::max<uint32_t>(limit_, std::min<uint32_t>(range_limit, kRangeGroups));
      // Row i's code, a new one at its value's first row; -1 past the limit.
      auto code_at = [&](uint64_t i) -> int {
        int64_t x;
        value_at(i, x);
        uint16_t& code = table[uint64_t(x) - uint64_t(least)];
        if (code == kFree) {
          if (count_ == limit_) return -1;
          code = uint16_t(count_++);
        }
        return code;
      };
      if (all_valid && !drops.any() && direct) {
        // A lone key: its codes are the group ids, and a new code's row
        // its group's first.
        uint32_t* ids = direct->ids;
        std::vector<uint32_t>& first = *direct->first;
        // Held here: the list's own size would be read again at every row
        // (the id stores may alias it).
        size_t firsts = first.size();
        for (uint64_t i = 0; i < rows; ++i) {
          const int code = code_at(i);
          if (code < 0) return false;
          if (size_t(code) == firsts) {
            first.push_back(uint32_t(i));
            ++firsts;
          }
          ids[i] = uint32_t(code);
        }
        direct->filled = true;
        return true;
      }
      if (all_valid && !drops.any()) {
        uint16_t* out = codes.data();
        for (uint64_t i = 0; i < rows; ++i) {
          const int code = code_at(i);
          if (code < 0) return false;
          out[i] = uint16_t(code);
        }
        return true;
      }
      return code_rows(code_at);
    };
    switch (column.id()) {
      case arrow::TypeId::Null:
        for (uint64_t i = 0; i < rows; ++i) codes[i] = 0;
        count_ = 1;
        return true;
      case arrow::TypeId::Decimal128: {
        const uint64_t* v = reinterpret_cast<const uint64_t*>(column.buffers[1]->data()) +
                            2 * column.offset;
        if (auto done = ranged([v](uint64_t i, int64_t& x) {
              x = int64_t(v[2 * i]);
              return v[2 * i + 1] == uint64_t(x >> 63);
            }, [](int64_t&, int64_t&) { return false; })) {
          return *done;
        }
        return run([v](uint64_t i) { return Words{v[2 * i], v[2 * i + 1], 0, 16}; }, nullptr);
      }
      case arrow::TypeId::Int64: {
        const int64_t* v = column.values<int64_t>();
        if (auto done = ranged([v](uint64_t i, int64_t& x) {
              x = v[i];
              return true;
            }, [](int64_t&, int64_t&) { return false; })) {
          return *done;
        }
        return run([v](uint64_t i) { return Words{uint64_t(v[i]), 0, 0, 8}; }, nullptr);
      }
      case arrow::TypeId::Int32:
      case arrow::TypeId::Date32: {
        const int32_t* v = column.values<int32_t>();
        if (auto done = ranged([v](uint64_t i, int64_t& x) {
              x = v[i];
              return true;
            }, [v, rows](int64_t& least, int64_t& most) {
              int32_t lo = INT32_MAX, hi = INT32_MIN;
              for (uint64_t i = 0; i < rows; ++i) {
                lo = std::min(lo, v[i]);
                hi = std::max(hi, v[i]);
              }
              least = lo;
              most = hi;
              return true;
            })) {
          return *done;
        }
        return run([v](uint64_t i) { return Words{uint64_t(uint32_t(v[i])), 0, 0, 4}; }, nullptr);
      }
      case arrow::TypeId::Float64: {
        const double* v = column.values<double>();
        return run(
            [v](uint64_t i) {
              // -0.0 is +0.0, and every NaN one value, as in key rows.
              return Words{float_key_bits(v[i]), 0, 0, 8};
            },
            nullptr);
      }
      case arrow::TypeId::Boolean: {
        const uint8_t* bits = column.buffers[1]->data();
        const int64_t offset = column.offset;
        return run([bits, offset](uint64_t i) {
          return Words{uint64_t(arrow::get_bit(bits, offset + int64_t(i))), 0, 0, 1};
        }, nullptr);
      }
      case arrow::TypeId::Utf8:
      case arrow::TypeId::Binary:
      case arrow::TypeId::Dictionary: {
        // A deferred text column (Dictionary: each row's entry number into
        // Utf8 entries, as the scan delivers a dictionary-coded chunk whose
        // text it has not built) is coded through its entries: the words
        // and the long-value comparisons read entry bytes, by entry number.
        const bool deferred = column.id() == arrow::TypeId::Dictionary;
        if (deferred && (!column.dictionary || column.dictionary->id() != arrow::TypeId::Utf8 ||
                         column.buffers.size() < 2 || !column.buffers[1])) {
          return false;
        }
        const arrow::ArrayData& text = deferred ? *column.dictionary : column;
        const int32_t* o = text.offsets32();
        const char* data = reinterpret_cast<const char*>(text.value_data());
        // The words of a text: its first 8 bytes (zero past its end), beyond
        // 8 bytes its last 8 and beyond 16 the 8 at offset 8 (overlapping);
        // with the length they cover every byte up to 24. Loaded without a
        // branch on the length (lengths vary from row to row unpredictably)
        // wherever 16 bytes from the text's start lie inside the data buffer.
        // `i` is a slot of `text`: a row, or for a deferred column an entry.
        const int64_t data_bytes = text.buffers.size() > 2 && text.buffers[2]
                                       ? int64_t(text.buffers[2]->size())
                                       : 0;
        auto words = [o, data, data_bytes](uint64_t i) {
              const int64_t start = o[i];
              const uint64_t len = uint64_t(o[i + 1] - start);
              const char* p = data + start;
              uint64_t first = 0, last = 0, mid = 0;
              if (start + 16 <= data_bytes) {
                std::memcpy(&first, p, 8);
                const uint64_t keep = len >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * len)) - 1;
                first &= keep;
                std::memcpy(&last, len > 8 ? p + len - 8 : p, 8);
                last = len > 8 ? last : 0;
                std::memcpy(&mid, p + 8, 8);
                mid = len > 16 ? mid : 0;
              } else {
                std::memcpy(&first, p, std::min<uint64_t>(len, 8));
                if (len > 8) std::memcpy(&last, p + len - 8, 8);
                if (len > 16) std::memcpy(&mid, p + 8, 8);
              }
              return Words{first, last, mid, len};
        };
        // A column decoded from one Parquet dictionary names each row's
        // entry: an entry is coded once, at the first row holding it (so
        // codes still come in order of first appearance, and two entries
        // with equal bytes share a code), and every later row by a table
        // read. Dictionaries larger than the batch are not worth the table.
        const uint16_t* entry = nullptr;
        size_t entries = 0;
        if (deferred) {
          entry = column.values<uint16_t>();
          entries = size_t(text.length);
        } else if (const uint16_t* numbers = arrow::entry_numbers(column, int64_t(rows))) {
          entry = numbers;
          entries = size_t(column.codes->entries->length);
        }
        // The code of a valid row's value that the table does not know yet
        // (-1: give up); for a deferred column an entry number the
        // dictionary does not hold gives up as well.
        auto code_of = [&](uint64_t i) -> int {
          if (!deferred) return find(words(i), &column, i);
          const size_t e = entry[i];
          if (e >= entries) return -1;
          return find(words(e), &text, e);
        };
        if (entry && entries > 0 && entries <= std::max<uint64_t>(rows, 64)) {
          entry_codes_.assign(entries, kFree);
          // Row i names entry e, not coded yet: code the row and remember
          // the code for the entry's later rows.
          auto code_entry = [&](uint64_t i, size_t e) -> int {
            const int code = code_of(i);
            if (code >= 0 && e < entries) entry_codes_[e] = uint16_t(code);
            return code;
          };
          uint16_t* out = codes.data();
          const uint16_t* known = entry_codes_.data();
          uint64_t i = 0;
          if (!drops.any() && all_valid && direct) {
            uint32_t* ids = direct->ids;
            std::vector<uint32_t>& first = *direct->first;
            while (i < rows) {
              const size_t e = entry[i];
              if (e >= entries || known[e] == kFree) {
                const int code = code_entry(i, e);
                if (code < 0) return false;
                if (size_t(code) == first.size()) first.push_back(uint32_t(i));
                ids[i++] = uint32_t(code);
                continue;
              }
              ids[i++] = known[e];
            }
            direct->filled = true;
            return true;
          }
          if (!drops.any() && all_valid) {
            // The usual batch: every row names an entry already coded.
            while (i < rows) {
              const size_t e = entry[i];
              if (e >= entries || known[e] == kFree) {
                const int code = code_entry(i, e);
                if (code < 0) return false;
                out[i++] = uint16_t(code);
                continue;
              }
              out[i++] = known[e];
            }
            return true;
          }
          return code_rows([&](uint64_t row) -> int {
            const size_t e = entry[row];
            if (e < entries && known[e] != kFree) return known[e];
            return code_entry(row, e);
          });
        }
        if (deferred) return code_rows(code_of);
        // Texts of at most one byte (flags such as a return flag, which the
        // Parquet reader hands over without entry numbers): a table by byte
        // in front of the slot table, so only each value's first row hashes.
        bool short_texts = true;
        for (uint64_t i = 0; i < rows; ++i) short_texts &= uint32_t(o[i + 1] - o[i]) <= 1;
        if (short_texts) {
          std::array<uint16_t, 257> by_byte;
          by_byte.fill(kFree);
          return code_rows([&](uint64_t i) -> int {
            const size_t at = o[i + 1] == o[i] ? 0 : 1 + size_t(uint8_t(data[o[i]]));
            if (by_byte[at] == kFree) {
              const int code = find(words(i), &column, i);
              if (code < 0) return code;
              by_byte[at] = uint16_t(code);
            }
            return by_byte[at];
          });
        }
        return run(words, &column);
      }
      default:
        return false;
    }
  }

  uint32_t count() const { return count_; }

 private:
  struct Words {
    uint64_t first, last, mid, length;
  };
  // Words and code side by side, so that a probe is one load from its answer.
  struct Slot {
    Words words;
    uint32_t row;
    uint16_t code;
  };
  static constexpr uint16_t kFree = UINT16_MAX;
  static constexpr uint32_t kMaxCodes = kFree - 1;
  // The slot table starts at 64 slots and doubles past half full.
  static constexpr unsigned kStartBits = 6;
  static constexpr size_t kStartSlots = size_t{1} << kStartBits;
  static constexpr uint64_t kWordBytes = 24;  // the words identify a value this long

  static uint64_t mixed(const Words& w) {
    return ((w.first * 0x9E3779B97F4A7C15ULL) ^ (w.last * 0xC2B2AE3D27D4EB4FULL) ^
            (w.mid * 0x165667B19E3779F9ULL) ^ w.length) *
           0xD6E8FEB86659FD93ULL;
  }

  // The NULL key's code, given at its first row; -1 past kMaxGroups.
  int null_group() {
    if (null_code_ == kFree) {
      if (count_ == limit_) return -1;
      null_code_ = uint16_t(count_++);
    }
    return null_code_;
  }

  // Whether the value `w` of `row` is the value `seen` of `seen_row`: equal
  // words, and beyond the bytes they cover equal bytes.
  static bool same_value(const Words& w, const Words& seen, const arrow::ArrayData* long_bytes,
                         uint64_t seen_row, uint64_t row) {
    const uint64_t differ = (seen.first ^ w.first) | (seen.last ^ w.last) | (seen.mid ^ w.mid) |
                            (seen.length ^ w.length);
    return differ == 0 &&
           (w.length <= kWordBytes || !long_bytes ||
            long_bytes->binary_value(int64_t(seen_row)) == long_bytes->binary_value(int64_t(row)));
  }

  // The code of a valid value, a new one if needed; -1 past kMaxGroups.
  int find(const Words& w, const arrow::ArrayData* long_bytes, uint64_t row) {
    const size_t mask = slots_.size() - 1;
    size_t at = size_t(mixed(w) >> shift_);
    while (true) {
      Slot& slot = slots_[at];
      if (slot.code == kFree) break;
      if (same_value(w, slot.words, long_bytes, slot.row, row)) return slot.code;
      at = (at + 1) & mask;
    }
    if (count_ == limit_) return -1;
    const uint16_t c = uint16_t(count_++);
    slots_[at] = Slot{w, uint32_t(row), c};
    if (2 * size_t(count_) > slots_.size()) grow();
    return c;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{{}, 0, kFree});
    --shift_;
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.code == kFree) continue;
      size_t at = size_t(mixed(slot.words) >> shift_);
      while (slots_[at].code != kFree) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  // The ranged road's table: at most kRangeSlots codes, and at most
  // kRangeRowsFactor per row of the batch, so that clearing it costs no
  // more than a pass over the rows.
  static constexpr uint64_t kRangeSlots = uint64_t{1} << 16;
  static constexpr uint64_t kRangeRowsFactor = 4;
  static constexpr uint32_t kRangeGroups = 16384;

  std::vector<Slot> slots_;
  std::vector<uint16_t> range_codes_;  // per value of the range: its code, or kFree
  std::vector<uint16_t> entry_codes_;  // per dictionary entry: its code, or kFree
  unsigned shift_ = 64 - kStartBits;
  uint32_t count_ = 0;
  uint32_t limit_ = kMaxGroups;
  uint16_t null_code_ = kFree;
};

// Local groups of one key column whose runs of equal keys rise (or fall)
// strictly from run to run, as in a file ordered by that key: then every
// run is a key of its own, and the runs, in order, are the groups in order
// of first appearance. Nothing when a key is NULL, the runs change
// direction, or they are more than half the rows (too short to pay).
template <class T>
std::optional<Local> runs_of(const T* v, uint64_t rows) {
  Local out;
  const uint64_t most = rows / 2;
  out.ids.resize(rows);
  uint32_t* ids = out.ids.data();
  out.first.push_back(0);
  ids[0] = 0;
  uint32_t group = 0;
  int direction = 0;
  T previous = v[0];
  for (uint64_t i = 1; i < rows; ++i) {
    const T value = v[i];
    if (value != previous) {
      const int step = value > previous ? 1 : -1;
      if (direction != step) {
        if (direction != 0) return std::nullopt;
        direction = step;
      }
      if (out.first.size() >= most) return std::nullopt;
      out.first.push_back(uint32_t(i));
      ++group;
      previous = value;
    }
    ids[i] = group;
  }
  return out;
}

// No key: the kept rows are the one group, and the rows a mask drops a
// group of their own after it, which the result leaves out. Nothing when
// the mask keeps no row.
std::optional<Local> whole_batch(uint64_t rows, const Drops& drops) {
  Local out;
  out.ids.assign(size_t(rows), 0);
  if (!drops.any()) {
    out.first.push_back(0);
    return out;
  }
  uint64_t kept = rows, dropped = rows;
  for (uint64_t i = 0; i < rows; ++i) {
    if (drops(i)) {
      out.ids[i] = 1;
      if (dropped == rows) dropped = i;
    } else if (kept == rows) {
      kept = i;
    }
  }
  if (kept == rows) return std::nullopt;
  out.first.push_back(uint32_t(kept));
  if (dropped != rows) {
    out.dropped = 1;
    out.first.push_back(uint32_t(dropped));
  }
  return out;
}

std::optional<Local> by_monotone_runs(const arrow::ArrayData& key, uint64_t rows) {
  if (rows < 2 || key.null_count != 0 || uint64_t(key.length) < rows) return std::nullopt;
  switch (key.id()) {
    case arrow::TypeId::Decimal128: {
      // int128 values are read from 16-byte aligned words of the buffer.
      const auto* data = key.buffers[1]->data() + 16 * key.offset;
      if (reinterpret_cast<uintptr_t>(data) % alignof(int128) != 0) return std::nullopt;
      return runs_of(reinterpret_cast<const int128*>(data), rows);
    }
    case arrow::TypeId::Int64:
      return runs_of(key.values<int64_t>(), rows);
    case arrow::TypeId::Int32:
    case arrow::TypeId::Date32:
      return runs_of(key.values<int32_t>(), rows);
    default:
      return std::nullopt;
  }
}

// Flags: one or two TEXT or BLOB key columns whose values are at most one
// byte long, with at most kFlagValues values each in the batch (a return
// flag and a line status). One pass over the rows: each column's value is
// numbered by a table by byte (empty, one byte, NULL), and the pair of
// numbers by a table of kFlagValues x kFlagValues group ids, new ids in
// order of first appearance; rows a mask drops go to one group after the
// others, as by_column_codes gives them. Values are equal exactly when
// their bytes are (or both are NULL), as their key rows are. The column
// coder and the code combination take three passes, each row's mask bits
// read in each through a call. Nothing when the batch is not of that shape
// (by_column_codes then groups it); never more than kMaxGroups groups.
constexpr uint32_t kFlagValues = 16;

static_assert(kFlagValues * kFlagValues <= kMaxGroups);
constexpr uint32_t kDroppedRow = kNoGroup - 1;

#if defined(__x86_64__)
// Sixteen rows of flag keys at once (bytes side by side, no NULL): each
// row's pair of bytes (first byte << 8 | second) compared with the pairs
// the batch met so far, the rows `kept` marks taking the group id of the
// pair they equal and the others kDroppedRow. False, with nothing
// written, when a kept row holds a pair not met yet: the row loop then
// takes the sixteen rows and numbers the new pair in row order.
__attribute__((target("avx512f,avx512vl"))) bool flag_block_avx512(const uint8_t* first, const uint8_t* second,
                                                                   uint16_t kept, const uint32_t* pairs,
                                                                   const uint32_t* pair_ids, size_t known,
                                                                   uint32_t* ids) {
  const auto* first_bytes = reinterpret_cast<const __m128i*>(first);
  __m512i key = _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(first_bytes));
  if (second) {
    const auto* second_bytes = reinterpret_cast<const __m128i*>(second);
    key = _mm512_or_si512(_mm512_maskz_slli_epi32(0xFFFF, key, 8),
                          _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(second_bytes)));
  }
  __m512i out = _mm512_set1_epi32(int(kDroppedRow));
  __mmask16 matched = 0;
  for (size_t j = 0; j < known; ++j) {
    const __mmask16 m = _mm512_mask_cmpeq_epi32_mask(kept, key, _mm512_set1_epi32(int(pairs[j])));
    out = _mm512_mask_mov_epi32(out, m, _mm512_set1_epi32(int(pair_ids[j])));
    matched = __mmask16(matched | m);
  }
  if (matched != kept) return false;
  _mm512_storeu_si512(ids, out);
  return true;
}
#endif

std::optional<Local> by_flags(const std::vector<expr::Value>& key_columns, uint64_t rows,
                                             const Drops& drops) {
  const size_t k = key_columns.size();
  if (k == 0 || k > 2 || rows == 0) return std::nullopt;
  struct Flags {
    const int32_t* offsets = nullptr;
    const uint8_t* data = nullptr;
    const uint8_t* validity = nullptr;
    int64_t offset = 0;
    // Row i's byte at bytes[i] when every row holds one byte (no NULL).
    const uint8_t* bytes = nullptr;
    // 0: empty, 1 + byte, 257: NULL.
    std::array<uint8_t, 258> number;
    uint32_t count = 0;
  };
  std::array<Flags, 2> columns;
  for (size_t j = 0; j < k; ++j) {
    const arrow::ArrayData& a = *key_columns[j].array;
    if ((a.id() != arrow::TypeId::Utf8 && a.id() != arrow::TypeId::Binary) || a.buffers.size() < 3 ||
        !a.buffers[1] || uint64_t(a.length) < rows) {
      return std::nullopt;
    }
    Flags& c = columns[j];
    c.offsets = a.offsets32();
    c.data = a.value_data();
    c.validity = a.null_count != 0 ? a.validity() : nullptr;
    c.offset = a.offset;
    c.number.fill(UINT8_MAX);
    if (!c.validity && c.data) {
      // Offsets rising by one from row to row: the bytes lie side by side.
      const int32_t start = c.offsets[0];
      uint32_t off = 0;
      for (uint64_t i = 0; i <= rows; ++i) off |= uint32_t(c.offsets[i] - start) ^ uint32_t(i);
      if (off == 0) c.bytes = c.data + start;
    }
  }
  if (k == 1) columns[1].number.fill(UINT8_MAX);
  // A value's number in its column, a new one at its first row; kFlagValues
  // when the column holds more values than that, or a value longer than a
  // byte.
  auto number = [&](Flags& c, uint64_t i) -> uint32_t {
    size_t at = 257;
    if (c.bytes) {
      at = 1 + size_t(c.bytes[i]);
    } else if (!c.validity || arrow::get_bit(c.validity, c.offset + int64_t(i))) {
      const int32_t start = c.offsets[i];
      const int32_t length = c.offsets[i + 1] - start;
      if (length > 1 || length < 0) return kFlagValues;
      at = length == 0 ? 0 : 1 + size_t(c.data[start]);
    }
    uint8_t& n = c.number[at];
    if (n == UINT8_MAX) {
      if (c.count == kFlagValues) return kFlagValues;
      n = uint8_t(c.count++);
    }
    return n;
  };
  std::array<uint32_t, kFlagValues * kFlagValues> pair;
  pair.fill(kNoGroup);
  Local out;
  out.ids.resize(rows);
  uint32_t* ids = out.ids.data();
  uint64_t first_dropped = rows;
  const uint8_t* keep = drops.values;
  const uint8_t* keep_valid = drops.validity;
  const int64_t keep_offset = drops.offset;
  // The pairs met so far as the blocks compare them (bytes side by side
  // only), with their group ids.
  std::array<uint32_t, kFlagValues> met_pairs, met_ids;
  size_t met = 0;
  const bool side_by_side = columns[0].bytes && (k == 1 || columns[1].bytes);
  // Row i: false when the batch is not of the flags' shape after all.
  auto row = [&](uint64_t i) -> bool {
    if (keep && (!arrow::get_bit(keep, keep_offset + int64_t(i)) ||
                 (keep_valid && !arrow::get_bit(keep_valid, keep_offset + int64_t(i))))) {
      if (first_dropped == rows) first_dropped = i;
      ids[i] = kDroppedRow;
      return true;
    }
    const uint32_t a = number(columns[0], i);
    const uint32_t b = k == 2 ? number(columns[1], i) : 0;
    if (a == kFlagValues || b == kFlagValues) return false;
    uint32_t& id = pair[a * kFlagValues + b];
    if (id == kNoGroup) {
      id = uint32_t(out.first.size());
      out.first.push_back(uint32_t(i));
      if (side_by_side && met < met_pairs.size()) {
        const uint32_t first_byte = columns[0].bytes[i];
        met_pairs[met] = k == 2 ? first_byte << 8 | columns[1].bytes[i] : first_byte;
        met_ids[met++] = id;
      }
    }
    ids[i] = id;
    return true;
  };
  uint64_t i = 0;
#if defined(__x86_64__)
  // Where every key column's bytes lie side by side, sixteen rows at a
  // time while their pairs are among the first sixteen met (the mask's
  // bits copied to row 0 first).
  if (side_by_side && expr::vector_level::allowed() == expr::vector_level::Level::Avx512) {
    std::vector<uint16_t> kept(size_t(rows / 16), 0xFFFF);
    if (keep) {
      auto* bits = reinterpret_cast<uint8_t*>(kept.data());
      arrow::copy_bits(keep, keep_offset, int64_t(rows / 16 * 16), bits, 0);
      if (keep_valid) {
        std::vector<uint16_t> valid(kept.size());
        auto* valid_bits = reinterpret_cast<uint8_t*>(valid.data());
        arrow::copy_bits(keep_valid, keep_offset, int64_t(rows / 16 * 16), valid_bits, 0);
        for (size_t b = 0; b < kept.size(); ++b) kept[b] &= valid[b];
      }
    }
    const uint8_t* second = k == 2 ? columns[1].bytes : nullptr;
    for (; i + 16 <= rows; i += 16) {
      const uint16_t block = kept[i / 16];
      if (met < met_pairs.size() &&
          flag_block_avx512(columns[0].bytes + i, second ? second + i : nullptr, block, met_pairs.data(),
                            met_ids.data(), met, ids + i)) {
        if (block != 0xFFFF && first_dropped == rows) {
          first_dropped = i + uint64_t(__builtin_ctz(~uint32_t(block)));
        }
        continue;
      }
      for (uint64_t r = i; r < i + 16; ++r) {
        if (!row(r)) return std::nullopt;
      }
    }
  }
#endif
  for (; i < rows; ++i) {
    if (!row(i)) return std::nullopt;
  }
  if (first_dropped != rows) {
    // The dropped rows' group takes the last id.
    out.dropped = uint32_t(out.first.size());
    out.first.push_back(uint32_t(first_dropped));
    for (uint64_t i = first_dropped; i < rows; ++i) {
      if (ids[i] == kDroppedRow) ids[i] = out.dropped;
    }
  }
  count_flag_pair_batch();
  return out;
}

// Local groups from per-column codes: one column's codes are its groups;
// several columns' codes are combined into one number per row, looked up in
// a direct table when their product is small and in a small hash table
// otherwise. Nothing when a column gives up.
std::optional<Local> by_column_codes(const std::vector<expr::Value>& key_columns, uint64_t rows,
                                     const Drops& drops, uint32_t limit = kMaxGroups, uint32_t lone_limit = 0,
                                     size_t group_limit = kMaxGroups) {
  const size_t k = key_columns.size();
  if (k == 0) return std::nullopt;
  ColumnCodes coder;
  std::vector<std::vector<uint16_t>> codes(k);
  std::vector<uint64_t> counts(k);
  Local out;
  out.ids.resize(rows);
  uint32_t* ids = out.ids.data();
  ColumnCodes::Direct direct{ids, &out.first};
  for (size_t j = 0; j < k; ++j) {
    if (!coder.build(*key_columns[j].array, rows, drops, codes[j], k == 1 ? &direct : nullptr, limit,
                     k == 1 ? lone_limit : 0)) {
      return std::nullopt;
    }
    counts[j] = coder.count();
  }
  if (direct.filled) return out;
  std::vector<uint32_t> dropped_first;
  auto drop_row = [&](uint64_t i) {
    if (dropped_first.empty()) dropped_first.push_back(uint32_t(i));
    if (out.dropped == kNoGroup) out.dropped = kNoGroup - 1;  // numbered at the end
    ids[i] = kNoGroup - 1;
  };
  if (k == 1) {
    // Codes come in order of first appearance: they are the group ids.
    const uint16_t* c = codes[0].data();
    out.first.assign(size_t(counts[0]), 0);
    std::vector<uint8_t> seen(size_t(counts[0]), 0);
    if (!drops.any()) {
      // Codes are numbered as they first appear, so a code's first row is
      // where the running count of codes reaches it.
      uint32_t next = 0;
      uint32_t* first = out.first.data();
      for (uint64_t i = 0; i < rows; ++i) {
        const uint32_t code = c[i];
        ids[i] = code;
        if (code == next) first[next++] = uint32_t(i);
      }
      return out;
    }
    for (uint64_t i = 0; i < rows; ++i) {
      if (drops(i)) {
        drop_row(i);
        continue;
      }
      ids[i] = c[i];
      if (!seen[c[i]]) {
        seen[c[i]] = 1;
        out.first[c[i]] = uint32_t(i);
      }
    }
  } else {
    uint64_t product = 1;
    for (uint64_t n : counts) {
      if (__builtin_mul_overflow(product, std::max<uint64_t>(n, 1), &product)) return std::nullopt;
    }
    // Combinations up to the rows coded (at least kDirectCombinations)
    // find their group in a table indexed by the combination, at most an
    // entry a row to clear: joined batches of 131,072 rows by a day and a
    // mode (17,682 combinations) probed a hashed table per row.
    std::vector<uint32_t> direct;
    // Otherwise an open-addressing table of group ids, doubled past half full.
    std::vector<uint32_t> slots;
    unsigned shift = 54;
    std::vector<uint64_t> combined_of;
    if (product <= std::max(kDirectCombinations, rows)) {
      direct.assign(size_t(product), kNoGroup);
    } else {
      slots.assign(size_t{1} << (64 - shift), kNoGroup);
    }
    auto slot_of = [&](uint64_t combined) {
      const size_t mask = slots.size() - 1;
      size_t at = size_t((combined * 0x9E3779B97F4A7C15ULL) >> shift);
      while (slots[at] != kNoGroup && combined_of[slots[at]] != combined) at = (at + 1) & mask;
      return at;
    };
    if (k == 2 && !drops.any() && !direct.empty()) {
      // Two keys of every row through the direct table (the usual joined
      // batch): one load and one compare a row.
      const uint16_t* a = codes[0].data();
      const uint16_t* b = codes[1].data();
      const uint64_t width = counts[1];
      uint32_t* table = direct.data();
      for (uint64_t i = 0; i < rows; ++i) {
        uint32_t& entry = table[size_t(a[i] * width + b[i])];
        if (entry == kNoGroup) {
          if (out.first.size() == group_limit) return std::nullopt;
          entry = uint32_t(out.first.size());
          out.first.push_back(uint32_t(i));
        }
        ids[i] = entry;
      }
      return out;
    }
    for (uint64_t i = 0; i < rows; ++i) {
      if (drops(i)) {
        drop_row(i);
        continue;
      }
      uint64_t combined = codes[0][i];
      for (size_t j = 1; j < k; ++j) combined = combined * counts[j] + codes[j][i];
      uint32_t* entry;
      if (!direct.empty()) {
        entry = &direct[size_t(combined)];
      } else {
        entry = &slots[slot_of(combined)];
      }
      if (*entry == kNoGroup) {
        if (out.first.size() == group_limit) return std::nullopt;
        const uint32_t id = uint32_t(out.first.size());
        *entry = id;
        out.first.push_back(uint32_t(i));
        if (direct.empty()) {
          combined_of.push_back(combined);
          if (2 * combined_of.size() > slots.size()) {
            slots.assign(slots.size() * 2, kNoGroup);
            --shift;
            for (uint32_t g = 0; g < combined_of.size(); ++g) slots[slot_of(combined_of[g])] = g;
          }
        }
        ids[i] = id;
        continue;
      }
      ids[i] = *entry;
    }
  }
  if (out.dropped != kNoGroup) {
    // The dropped rows' group takes the last id.
    out.dropped = uint32_t(out.first.size());
    out.first.push_back(dropped_first[0]);
    for (uint64_t i = 0; i < rows; ++i) {
      if (ids[i] == kNoGroup - 1) ids[i] = out.dropped;
    }
  }
  return out;
}

// The row holding the extreme valid value of every group: the first such
// row, replaced only by a strictly better one. `less(i, j)`: value i before
// value j in key order.
template <class Less>
void extreme_rows(const arrow::ArrayData& values, const std::vector<uint32_t>& ids, uint64_t rows,
                  bool maximum, std::vector<uint32_t>& best, Less less) {
  std::vector<uint8_t> seen(best.size(), 0);
  const bool all_valid = values.null_count == 0 || values.validity() == nullptr;
  const uint8_t* validity = values.validity();
  for (uint64_t i = 0; i < rows; ++i) {
    if (!all_valid && !arrow::get_bit(validity, values.offset + int64_t(i))) continue;
    const uint32_t g = ids[i];
    if (!seen[g]) {
      seen[g] = 1;
      best[g] = uint32_t(i);
    } else if (maximum ? less(best[g], uint32_t(i)) : less(uint32_t(i), best[g])) {
      best[g] = uint32_t(i);
    }
  }
}

// The same for values compared as numbers: each group's current extreme is
// kept beside its row, so a row costs one comparison with a value already
// at hand instead of a second load through the group's best row. `best`
// comes in holding every group's first row.
template <bool kMaximum, class T, class Load>
void extreme_numbers(const arrow::ArrayData& values, const std::vector<uint32_t>& ids, uint64_t rows,
                     std::vector<uint32_t>& best, Load load) {
  const size_t groups = best.size();
  std::vector<T> top(groups);
  const uint32_t* id = ids.data();
  auto better = [](const T& v, const T& than) { return kMaximum ? than < v : v < than; };
  if (values.null_count == 0 || values.validity() == nullptr) {
    // Every group's first row holds a value: start from it.
    for (size_t g = 0; g < groups; ++g) top[g] = load(best[g]);
    for (uint64_t i = 0; i < rows; ++i) {
      const uint32_t g = id[i];
      const T v = load(uint32_t(i));
      if (better(v, top[g])) {
        top[g] = v;
        best[g] = uint32_t(i);
      }
    }
    return;
  }
  std::vector<uint8_t> seen(groups, 0);
  const uint8_t* validity = values.validity();
  for (uint64_t i = 0; i < rows; ++i) {
    if (!arrow::get_bit(validity, values.offset + int64_t(i))) continue;
    const uint32_t g = id[i];
    const T v = load(uint32_t(i));
    if (!seen[g]) {
      seen[g] = 1;
      top[g] = v;
      best[g] = uint32_t(i);
    } else if (better(v, top[g])) {
      top[g] = v;
      best[g] = uint32_t(i);
    }
  }
}

template <class T, class Load>
void extreme_numbers(const arrow::ArrayData& values, const std::vector<uint32_t>& ids, uint64_t rows,
                     bool maximum, std::vector<uint32_t>& best, Load load) {
  if (maximum) {
    extreme_numbers<true, T>(values, ids, rows, best, load);
  } else {
    extreme_numbers<false, T>(values, ids, rows, best, load);
  }
}

void find_extremes(const arrow::ArrayData& values, types::Type type,
                   const std::vector<uint32_t>& ids, uint64_t rows, bool maximum,
                   std::vector<uint32_t>& best) {
  using types::Tag;
  switch (type.tag) {
    case Tag::Int:
    case Tag::Decimal:
      if (values.id() == arrow::TypeId::Decimal128) {
        const uint64_t* w = reinterpret_cast<const uint64_t*>(values.buffers[1]->data()) +
                            2 * values.offset;
        extreme_numbers<int128>(values, ids, rows, maximum, best, [w](uint32_t i) {
          return int128((__uint128_t(w[2 * i + 1]) << 64) | w[2 * i]);
        });
        return;
      }
      break;
    case Tag::Date:
      if (values.id() == arrow::TypeId::Date32) {
        const int32_t* v = values.values<int32_t>();
        extreme_numbers<int32_t>(values, ids, rows, maximum, best, [v](uint32_t i) { return v[i]; });
        return;
      }
      break;
    case Tag::Text:
    case Tag::Binary:
      if (values.id() == arrow::TypeId::Utf8 || values.id() == arrow::TypeId::Binary) {
        extreme_rows(values, ids, rows, maximum, best, [&values](uint32_t i, uint32_t j) {
          return values.binary_value(i) < values.binary_value(j);
        });
        return;
      }
      break;
    default: break;
  }
  extreme_rows(values, ids, rows, maximum, best, [&](uint32_t i, uint32_t j) {
    return order_values(values, type, i, j) < 0;
  });
}

// Builds the grouped batch from the local groups; nothing when an input
// needs the row form.
#if defined(__x86_64__)
// Groups of a batch the vector road of the narrow sums takes at most: one
// accumulator register per group and sum column while a column is summed.
constexpr size_t kVectorGroups = 8;

// The narrow sums (sums[g * k_count + k], wrapping 64-bit words) and the
// rows of each of G groups, eight rows at a time, one sum column after the
// other: each group's rows of the eight picked by a compare of their ids
// and added to that group's register. Returns the OR of every value's test
// bits, as the row loop of build() gathers them (nonzero: some value lies
// beyond 2^42 or 64 bits, and the sums are not to be used). Gives the
// very words the row loop gives: the same adds, in wrapping arithmetic.
template <size_t G>
__attribute__((target("avx512f,avx512dq,avx512vl"))) uint64_t narrow_sums_avx512(
    const uint64_t* const* words, size_t k_count, const uint32_t* ids, uint64_t rows, uint64_t* sums,
    int64_t* group_rows) {
  const uint64_t full = rows / 8 * 8;
  __m256i id_of[G];
  for (size_t g = 0; g < G; ++g) id_of[g] = _mm256_set1_epi32(int(g));
  for (size_t g = 0; g < G; ++g) group_rows[g] = 0;
  for (uint64_t i = 0; i < full; i += 8) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ids + i));
    for (size_t g = 0; g < G; ++g) {
      group_rows[g] += __builtin_popcount(_mm256_cmpeq_epi32_mask(block, id_of[g]));
    }
  }
  for (uint64_t i = full; i < rows; ++i) ++group_rows[ids[i]];
  const __m512i low_words = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i high_words = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
  const __m512i bound = _mm512_set1_epi64(int64_t(kNarrowBound));
  __m512i beyond = _mm512_setzero_si512();
  uint64_t beyond_tail = 0;
  for (size_t k = 0; k < k_count; ++k) {
    const uint64_t* w = words[k];
    __m512i acc[G];
    for (size_t g = 0; g < G; ++g) acc[g] = _mm512_setzero_si512();
    for (uint64_t i = 0; i < full; i += 8) {
      const __m512i x = _mm512_loadu_si512(w + 2 * i);
      const __m512i y = _mm512_loadu_si512(w + 2 * i + 8);
      const __m512i lo = _mm512_permutex2var_epi64(x, low_words, y);
      const __m512i hi = _mm512_permutex2var_epi64(x, high_words, y);
      beyond = _mm512_or_si512(beyond, _mm512_xor_si512(hi, _mm512_maskz_srai_epi64(0xFF, lo, 63)));
      const __m512i shifted = _mm512_maskz_srli_epi64(0xFF, _mm512_add_epi64(lo, bound), kNarrowShift);
      beyond = _mm512_or_si512(beyond, shifted);
      const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ids + i));
      for (size_t g = 0; g < G; ++g) {
        acc[g] = _mm512_mask_add_epi64(acc[g], _mm256_cmpeq_epi32_mask(block, id_of[g]), acc[g], lo);
      }
    }
    uint64_t tail[G] = {};
    for (uint64_t i = full; i < rows; ++i) {
      const uint64_t lo = w[2 * i];
      beyond_tail |= (w[2 * i + 1] ^ uint64_t(int64_t(lo) >> 63)) | ((lo + kNarrowBound) >> kNarrowShift);
      tail[ids[i]] += lo;
    }
    for (size_t g = 0; g < G; ++g) {
      alignas(64) uint64_t lanes[8];
      _mm512_store_si512(lanes, acc[g]);
      uint64_t sum = tail[g];
      for (const uint64_t lane : lanes) sum += lane;
      sums[g * k_count + k] = sum;
    }
  }
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, beyond);
  for (const uint64_t lane : lanes) beyond_tail |= lane;
  return beyond_tail;
}

// narrow_sums_avx512 for `groups` groups (at most kVectorGroups).
uint64_t narrow_sums_vector(const uint64_t* const* words, size_t k_count, const uint32_t* ids, uint64_t rows,
                            size_t groups, uint64_t* sums, int64_t* group_rows) {
  switch (groups) {
    case 1: return narrow_sums_avx512<1>(words, k_count, ids, rows, sums, group_rows);
    case 2: return narrow_sums_avx512<2>(words, k_count, ids, rows, sums, group_rows);
    case 3: return narrow_sums_avx512<3>(words, k_count, ids, rows, sums, group_rows);
    case 4: return narrow_sums_avx512<4>(words, k_count, ids, rows, sums, group_rows);
    case 5: return narrow_sums_avx512<5>(words, k_count, ids, rows, sums, group_rows);
    case 6: return narrow_sums_avx512<6>(words, k_count, ids, rows, sums, group_rows);
    case 7: return narrow_sums_avx512<7>(words, k_count, ids, rows, sums, group_rows);
    default: return narrow_sums_avx512<kVectorGroups>(words, k_count, ids, rows, sums, group_rows);
  }
}
#endif

Result<std::optional<arrow::BatchRef>> build(const Layout& layout,
                                             const expr_program::Evaluated& evaluated,
                                             const Local& found_groups, uint64_t rows,
                                             const memory::Budget& budget) {
  const std::vector<uint32_t>& local = found_groups.ids;
  const std::vector<uint32_t>& first = found_groups.first;
  const uint32_t dropped = found_groups.dropped;
  const size_t groups = found_groups.groups();
  // The result leaves the dropped rows' group out.
  const size_t out_groups = groups - (dropped != UINT32_MAX ? 1 : 0);
  auto without_dropped = [&](auto values) {
    if (dropped != UINT32_MAX) values.erase(values.begin() + dropped);
    return values;
  };
  const std::vector<uint32_t> first_out = without_dropped(first);

  std::vector<arrow::ArrayRef> columns(layout.schema->num_fields());
  for (size_t k = 0; k < layout.keys; ++k) {
    const arrow::ArrayData& key = *evaluated.keys.at(k).array;
    if (key.id() == arrow::TypeId::Dictionary) {
      // A deferred text key: only the groups' first rows get their text.
      QX_ASSIGN_OR_RETURN(columns[k], parquet_scan::deferred_as_text(key, &first_out, true));
    } else {
      QX_ASSIGN_OR_RETURN(columns[k], arrow::compute::take_u32(key, first_out.data(), int64_t(out_groups)));
    }
  }
  auto int64_column = [&](const std::vector<int64_t>& all) {
    const std::vector<int64_t> v = without_dropped(all);
    auto buffer = arrow::Buffer::allocate_for_overwrite(out_groups * 8);
    if (out_groups > 0) std::memcpy(buffer->mutable_data(), v.data(), out_groups * 8);
    return arrow::make_array(arrow::int64(), int64_t(out_groups), {nullptr, buffer});
  };
  // NULL-free DECIMAL sums are folded together in one pass over the rows:
  // each row's group id is read once, and one group's accumulators sit side
  // by side. acc[g * k_count + k] is the sum of fused aggregate k in group g.
  std::vector<size_t> fused;
  std::vector<const uint64_t*> sum_words;
  for (size_t a = 0; a < layout.count_column.size(); ++a) {
    if (!layout.sum_column[a] || !evaluated.inputs.at(a)) continue;
    const arrow::ArrayData& values = *evaluated.inputs[a]->array;
    if (values.id() != arrow::TypeId::Decimal128 || (values.null_count != 0 && values.buffers[0])) {
      continue;
    }
    fused.push_back(a);
    sum_words.push_back(reinterpret_cast<const uint64_t*>(values.buffers[1]->data()) +
                        2 * values.offset);
  }
  const size_t k_count = fused.size();
  // NULL-free DECIMAL MIN/MAX ride along in the same pass (up to two): each
  // row is compared as a 64-bit number with its group's current extreme,
  // MIN through the bitwise complement (which reverses the order of 64-bit
  // numbers), replacing it only when strictly better, exactly as
  // find_extremes does. A column holding a value beyond 64 bits is found
  // again by find_extremes below.
  constexpr size_t kMaxRiders = 2;
  std::vector<size_t> riders;
  std::vector<const uint64_t*> rider_words;
  std::vector<uint64_t> rider_flip;
  for (size_t a = 0; a < layout.extreme_column.size() && riders.size() < kMaxRiders; ++a) {
    if (!layout.extreme_column[a] || !evaluated.inputs.at(a)) continue;
    const arrow::ArrayData& values = *evaluated.inputs[a]->array;
    const types::Tag tag = layout.argument[a].tag;
    if ((tag != types::Tag::Int && tag != types::Tag::Decimal) ||
        values.id() != arrow::TypeId::Decimal128 || (values.null_count != 0 && values.buffers[0]) ||
        !(*values.type == *layout.schema->field(*layout.extreme_column[a])->type)) {
      continue;
    }
    riders.push_back(a);
    rider_words.push_back(reinterpret_cast<const uint64_t*>(values.buffers[1]->data()) +
                          2 * values.offset);
    rider_flip.push_back(layout.maximum[a] ? 0 : ~uint64_t{0});
  }
  // rider_best[e * groups + g]: the row of group g's extreme for rider e;
  // rider_wide[e]: nonzero when rider e met a value beyond 64 bits.
  std::vector<uint32_t> rider_best;
  std::vector<uint64_t> rider_wide(riders.size(), 0);
  bool riders_done = false;
  // Four sets of accumulators, row i adding into set i % 4: consecutive rows
  // of one group would otherwise wait on each other's addition.
  constexpr size_t kSets = 4;
  // Beyond a few hundred groups consecutive rows seldom share a group, and
  // four sets would only spread the accumulators over four times the cache
  // (10,000 groups of three sums: 1.3 MB against 320 KB): one set then.
  constexpr size_t kSpreadGroups = 512;
  const size_t narrow_sets = groups > kSpreadGroups ? 1 : kSets;
  const size_t set_size = k_count * groups;
  std::vector<int64_t> group_rows(groups);
  std::vector<int128> acc;
  // First with 64-bit accumulators, the rows counted alongside: while a
  // batch has at most 2^20 rows and every value lies within 2^42 of zero, no
  // partial sum can leave 63 bits. A value beyond that sends the batch
  // through the 128-bit accumulators below; one beyond 64 bits sends it as
  // rows.
  bool summed = false;
  // Set when the vector road met a value beyond the narrow accumulators:
  // the row loop would meet it too.
  bool beyond_narrow = false;
#if defined(__x86_64__)
  // Few groups and no extreme riding along: the sums eight rows at a time,
  // where the processor has AVX-512.
  if (k_count > 0 && riders.empty() && groups <= kVectorGroups && rows <= kNarrowRows &&
      expr::vector_level::allowed() == expr::vector_level::Level::Avx512) {
    std::vector<uint64_t> sums(k_count * groups);
    if (narrow_sums_vector(sum_words.data(), k_count, local.data(), rows, groups, sums.data(),
                           group_rows.data()) == 0) {
      acc.resize(set_size);
      for (size_t j = 0; j < set_size; ++j) acc[j] = int64_t(sums[j]);
      summed = true;
    } else {
      beyond_narrow = true;
    }
  }
#endif
  if (!summed && !beyond_narrow && k_count > 0 && k_count <= kNarrowSums && rows <= kNarrowRows) {
    const size_t stride = k_count + 1;  // the sums, then the row count
    const size_t narrow_set = stride * groups;
    // Unsigned words: a batch found wide may wrap them before it is redone.
    std::vector<uint64_t> narrow(narrow_sets * narrow_set, 0);
    const size_t set_mask = narrow_sets - 1;
    uint64_t wide = 0;
    auto fold = [&]<size_t K, size_t E>() {
      const uint64_t* w[K];
      for (size_t k = 0; k < K; ++k) w[k] = sum_words[k];
      const uint64_t* x[E > 0 ? E : 1];
      uint64_t flip[E > 0 ? E : 1];
      uint64_t x_wide[E > 0 ? E : 1] = {};
      std::vector<int64_t> top(E * groups);
      rider_best.resize(E * groups);
      for (size_t e = 0; e < E; ++e) {
        x[e] = rider_words[e];
        flip[e] = rider_flip[e];
        for (size_t g = 0; g < groups; ++g) {
          rider_best[e * groups + g] = first[g];
          top[e * groups + g] = int64_t(x[e][2 * size_t(first[g])] ^ flip[e]);
        }
      }
      // The test bits and the list's start in locals: kept in the captured
      // variables, they were loaded and stored again around every add (the
      // adds might have written them, as far as the compiler could tell).
      uint64_t* const sets = narrow.data();
      const uint32_t* const ids = local.data();
      uint64_t beyond = 0;
      for (uint64_t i = 0; i < rows; ++i) {
        const size_t g = ids[i];
        uint64_t* row_acc = sets + size_t(i & set_mask) * narrow_set + g * (K + 1);
        for (size_t k = 0; k < K; ++k) {
          const uint64_t lo = w[k][2 * i];
          beyond |= (w[k][2 * i + 1] ^ uint64_t(int64_t(lo) >> 63)) | ((lo + kNarrowBound) >> kNarrowShift);
          row_acc[k] += lo;
        }
        row_acc[K] += 1;
        for (size_t e = 0; e < E; ++e) {
          const uint64_t lo = x[e][2 * i];
          x_wide[e] |= x[e][2 * i + 1] ^ uint64_t(int64_t(lo) >> 63);
          const int64_t v = int64_t(lo ^ flip[e]);
          if (v > top[e * groups + g]) {
            top[e * groups + g] = v;
            rider_best[e * groups + g] = uint32_t(i);
          }
        }
      }
      wide |= beyond;
      for (size_t e = 0; e < E; ++e) rider_wide[e] = x_wide[e];
      riders_done = true;
    };
    auto fold_riders = [&]<size_t K>() {
      if (riders.size() == 2) fold.template operator()<K, 2>();
      else if (riders.size() == 1) fold.template operator()<K, 1>();
      else fold.template operator()<K, 0>();
    };
    switch (k_count) {
      case 1: fold_riders.template operator()<1>(); break;
      case 2: fold_riders.template operator()<2>(); break;
      case 3: fold_riders.template operator()<3>(); break;
      case 4: fold_riders.template operator()<4>(); break;
      case 5: fold_riders.template operator()<5>(); break;
      case 6: fold_riders.template operator()<6>(); break;
      case 7: fold_riders.template operator()<7>(); break;
      default: fold_riders.template operator()<kNarrowSums>(); break;
    }
    if (wide == 0) {
      acc.assign(set_size, 0);
      for (size_t set = 0; set < narrow_sets; ++set) {
        const uint64_t* part = narrow.data() + set * narrow_set;
        for (size_t g = 0; g < groups; ++g) {
          for (size_t k = 0; k < k_count; ++k) acc[g * k_count + k] += int64_t(part[g * stride + k]);
          group_rows[g] += int64_t(part[g * stride + k_count]);
        }
      }
      summed = true;
    }
  }
  if (!summed) {
    // Rows per group, in four interleaved histograms (consecutive rows of
    // one group would otherwise wait on each other's store).
    std::vector<int64_t> parts(4 * groups);
    uint64_t i = 0;
    for (; i + 4 <= rows; i += 4) {
      ++parts[local[i]];
      ++parts[groups + local[i + 1]];
      ++parts[2 * groups + local[i + 2]];
      ++parts[3 * groups + local[i + 3]];
    }
    for (; i < rows; ++i) ++parts[local[i]];
    for (size_t g = 0; g < groups; ++g) {
      group_rows[g] = parts[g] + parts[groups + g] + parts[2 * groups + g] + parts[3 * groups + g];
    }
    acc.assign(kSets * set_size, 0);
    uint64_t outside = 0;
    for (i = 0; i < rows && k_count > 0; ++i) {
      int128* row_acc = acc.data() + size_t(i % kSets) * set_size + size_t(local[i]) * k_count;
      for (size_t k = 0; k < k_count; ++k) {
        const uint64_t* w = sum_words[k] + 2 * i;
        const int64_t lo = int64_t(w[0]);
        outside |= w[1] ^ uint64_t(lo >> 63);
        row_acc[k] += lo;
      }
    }
    if (outside != 0) return std::nullopt;
    // Each set holds at most a quarter of the rows' 64-bit values, so no
    // sum leaves 128 bits.
    for (size_t set = 1; set < kSets; ++set) {
      for (size_t j = 0; j < set_size; ++j) acc[j] += acc[set * set_size + j];
    }
    acc.resize(set_size);
  }
  columns[layout.rows_column] = int64_column(group_rows);
  for (size_t a = 0; a < layout.count_column.size(); ++a) {
    if (!layout.count_column[a]) continue;
    const auto& input = evaluated.inputs.at(a);
    if (!input) return std::nullopt;
    const arrow::ArrayData& values = *input->array;
    std::vector<int64_t> counts(groups);
    const bool null_type = values.id() == arrow::TypeId::Null;
    const bool all_valid = !null_type && (values.null_count == 0 || !values.buffers[0]);
    const uint8_t* validity = all_valid || null_type ? nullptr : values.buffers[0]->data();
    auto valid = [&](uint64_t i) {
      return all_valid || (!null_type && arrow::get_bit(validity, values.offset + int64_t(i)));
    };
    if (layout.sum_column[a]) {
      if (!null_type && values.id() != arrow::TypeId::Decimal128) return std::nullopt;
      std::vector<int128> sums(groups);
      std::vector<int64_t> high, low;
      if (!null_type) {
        const uint64_t* words =
            reinterpret_cast<const uint64_t*>(values.buffers[1]->data()) + 2 * values.offset;
        uint64_t outside = 0;
        if (auto at = std::find(fused.begin(), fused.end(), a); at != fused.end()) {
          const size_t k = size_t(at - fused.begin());
          for (size_t g = 0; g < groups; ++g) sums[g] = acc[g * fused.size() + k];
          counts = group_rows;
        } else {
          for (uint64_t i = 0; i < rows; ++i) {
            if (!valid(i)) continue;
            const int64_t lo = int64_t(words[2 * i]);
            outside |= words[2 * i + 1] ^ uint64_t(lo >> 63);
            sums[local[i]] += lo;
            ++counts[local[i]];
          }
        }
        if (outside != 0) return std::nullopt;
        if (layout.high_column[a]) {
          // The running sums of each group's rows in row order (every value
          // fits 64 bits here); a batch whose running sums leave 64 bits goes
          // as rows.
          high.assign(groups, 0);
          low.assign(groups, 0);
          // Where no value is negative (a count, a flag of CASE ... THEN 1
          // ELSE 0) each group's running sum only rises, so its highest is
          // its total and its lowest the 0 it starts from; where none is
          // positive, the other way round. Either way a running sum leaves
          // 64 bits exactly when the total does. Only inputs of both signs
          // are walked row by row.
          int64_t least = INT64_MAX, most = INT64_MIN;
          if (all_valid) {
            for (uint64_t i = 0; i < rows; ++i) {
              least = std::min(least, int64_t(words[2 * i]));
              most = std::max(most, int64_t(words[2 * i]));
            }
          } else {
            for (uint64_t i = 0; i < rows; ++i) {
              if (!valid(i)) continue;
              least = std::min(least, int64_t(words[2 * i]));
              most = std::max(most, int64_t(words[2 * i]));
            }
          }
          if (least >= 0 || most <= 0) {
            for (size_t g = 0; g < groups; ++g) {
              if (sums[g] > INT64_MAX || sums[g] < INT64_MIN) return std::nullopt;
              (least >= 0 ? high : low)[g] = int64_t(sums[g]);
            }
          } else {
            std::vector<int64_t> running(groups, 0);
            for (uint64_t i = 0; i < rows; ++i) {
              if (!valid(i)) continue;
              const uint32_t g = local[i];
              int64_t s;
              if (__builtin_add_overflow(running[g], int64_t(words[2 * i]), &s)) return std::nullopt;
              running[g] = s;
              high[g] = std::max(high[g], s);
              low[g] = std::min(low[g], s);
            }
          }
        }
      }
      if (layout.high_column[a]) {
        high.resize(groups, 0);
        low.resize(groups, 0);
        columns[*layout.high_column[a]] = int64_column(high);
        columns[*layout.low_column[a]] = int64_column(low);
      }
      const auto& field = layout.schema->field(*layout.sum_column[a]);
      sums = without_dropped(std::move(sums));
      auto buffer = arrow::Buffer::allocate_for_overwrite(out_groups * 16);
      if (out_groups > 0) std::memcpy(buffer->mutable_data(), sums.data(), out_groups * 16);
      columns[*layout.sum_column[a]] =
          arrow::make_array(field->type, int64_t(out_groups), {nullptr, buffer});
    } else if (all_valid) {
      counts = group_rows;
    } else if (!null_type) {
      for (uint64_t i = 0; i < rows; ++i) {
        if (valid(i)) ++counts[local[i]];
      }
    }
    columns[*layout.count_column[a]] = int64_column(counts);
  }
  // MIN/MAX: the first row of each group holding its extreme valid value
  // (a group without one points at its first row; its count is 0).
  for (size_t a = 0; a < layout.extreme_column.size(); ++a) {
    if (!layout.extreme_column[a]) continue;
    const auto& input = evaluated.inputs.at(a);
    if (!input) return std::nullopt;
    const arrow::ArrayData& values = *input->array;
    const auto& field = layout.schema->field(*layout.extreme_column[a]);
    if (!(*values.type == *field->type)) return std::nullopt;
    const types::Type type = layout.argument[a];
    std::vector<uint32_t> best(first);
    const auto rider = std::find(riders.begin(), riders.end(), a);
    if (riders_done && rider != riders.end() && rider_wide[size_t(rider - riders.begin())] == 0) {
      const size_t e = size_t(rider - riders.begin());
      best.assign(rider_best.begin() + ptrdiff_t(e * groups),
                  rider_best.begin() + ptrdiff_t((e + 1) * groups));
    } else if (values.id() != arrow::TypeId::Null) {
      find_extremes(values, type, local, rows, layout.maximum[a], best);
    }
    best = without_dropped(std::move(best));
    QX_ASSIGN_OR_RETURN(columns[*layout.extreme_column[a]],
                        arrow::compute::take_u32(values, best.data(), int64_t(out_groups)));
  }
  if (layout.encoded) {
    // The composite rows of the groups' keys, encoded from the group key
    // columns built above (one row per group), so they are the very bytes
    // the row form's keys would carry.
    std::vector<expr::Value> group_keys;
    for (size_t k = 0; k < layout.keys; ++k) {
      QX_ASSIGN_OR_RETURN(expr::Value v, expr::Value::adopt(columns[k], budget));
      group_keys.push_back(std::move(v));
    }
    QX_ASSIGN_OR_RETURN(keys::Keys encoded,
                        keys::Keys::with_text_encoding(group_keys, out_groups, budget, true));
    QX_ASSIGN_OR_RETURN(columns.back(), encoded.as_large_binary());
  }
  QX_ASSIGN_OR_RETURN(arrow::BatchRef batch,
                      arrow::RecordBatch::make(layout.schema, std::move(columns), int64_t(out_groups)));
  return std::optional<arrow::BatchRef>(std::move(batch));
}

// Groups whose accumulators every batch pays for up front; a batch found to
// hold more pays for the rest before they are built.
constexpr uint64_t kPrepaidGroups = 256;

uint64_t group_bytes(const Layout& layout) {
  // An INTEGER sum's running value and bounds take 24 bytes more.
  const auto bounded = uint64_t(std::count_if(layout.high_column.begin(), layout.high_column.end(),
                                              [](const auto& c) { return c.has_value(); }));
  return 16 * (layout.count_column.size() + 4) + 64 + 24 * bounded;
}

// The per-row group ids and the accumulators of the prepaid groups.
uint64_t scratch_bytes(const Layout& layout, uint64_t rows) {
  return rows * 4 + kPrepaidGroups * group_bytes(layout);
}

// The accumulators of the groups beyond the prepaid ones; nothing when the
// budget cannot spare them (the batch then goes as rows, as a batch of too
// many keys does).
std::optional<std::optional<memory::Reservation>> pay_for_groups(const Layout& layout,
                                                                 const Local& found,
                                                                 const memory::Budget& budget) {
  if (found.groups() <= kPrepaidGroups) return std::optional<memory::Reservation>();
  auto extra = budget.reserve((found.groups() - kPrepaidGroups) * group_bytes(layout));
  if (!extra) return std::nullopt;
  return std::optional<memory::Reservation>(std::move(*extra));
}

}  // namespace

Result<std::optional<arrow::BatchRef>> group(const Layout& layout,
                                             const expr_program::Evaluated& evaluated,
                                             const keys::Keys& keys, uint64_t rows,
                                             const memory::Budget& budget,
                                             const arrow::ArrayData* mask) {
  if (rows == 0 || rows > UINT32_MAX || keys.rows() != rows) return std::nullopt;
  if (mask && (mask->id() != arrow::TypeId::Boolean || uint64_t(mask->length) != rows)) {
    return std::nullopt;
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation held, budget.reserve(scratch_bytes(layout, rows)));
  std::optional<Local> found = by_key_rows(keys, rows, Drops(mask));
  if (!found) return std::nullopt;
  auto more = pay_for_groups(layout, *found, budget);
  if (!more) return std::nullopt;
  return build(layout, evaluated, *found, rows, budget);
}

namespace {

// group_columns() with at most `max_groups` groups of at least
// `least_shrink` rows each, its declines counted in `declines`; with
// `skips`, past a few declines it tries only now and then.
Result<std::optional<arrow::BatchRef>> group_coded(const Layout& layout,
                                                   const expr_program::Evaluated& evaluated,
                                                   uint64_t rows, const memory::Budget& budget,
                                                   const arrow::ArrayData* mask, size_t max_groups,
                                                   uint64_t least_shrink, std::atomic<uint32_t>& declines,
                                                   bool skips) {
  if (rows == 0 || rows > UINT32_MAX || evaluated.keys.size() != layout.keys) return std::nullopt;
  if (mask && (mask->id() != arrow::TypeId::Boolean || uint64_t(mask->length) != rows)) {
    return std::nullopt;
  }
  for (const expr::Value& k : evaluated.keys) {
    if (uint64_t(k.array->length) != rows) return std::nullopt;
  }
  const uint32_t declined = declines.load(std::memory_order_relaxed);
  if (skips && declined >= kDeclinesBeforeSkipping && declined % kRetryEvery != 0) {
    declines.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // The codes take 2 bytes per row and key on top of the group ids; two
  // or more keys over more rows than kDirectCombinations may take a table
  // of 4 bytes a row for their combinations.
  const uint64_t combinations = layout.keys >= 2 && rows > kDirectCombinations ? rows * 4 : 0;
  QX_ASSIGN_OR_RETURN(memory::Reservation held,
                      budget.reserve(scratch_bytes(layout, rows) + rows * 2 * layout.keys + combinations));
  // Keys in ordered runs group by run, beyond max_groups as long as the
  // runs halve the rows; other batches go through the columns' codes.
  std::optional<Local> found;
  if (evaluated.keys.empty()) found = whole_batch(rows, Drops(mask));
  if (evaluated.keys.size() == 1 && !mask) found = by_monotone_runs(*evaluated.keys[0].array, rows);
  if (!found) found = by_flags(evaluated.keys, rows, Drops(mask));
  // A batch whose groups would not shrink it `least_shrink`-fold is
  // declined: a column of more values than rows / least_shrink tells so,
  // and its coding stops there rather than coding every row (lanes beside
  // hashed partitions try batches of nearly a group a row now and then).
  const uint64_t most = rows / least_shrink;
  const auto limit = uint32_t(std::min<uint64_t>(most, max_groups));
  // A lone key of a narrow range is coded without probes: it may make more
  // groups, as long as they halve the batch at least.
  if (!found) {
    found = by_column_codes(evaluated.keys, rows, Drops(mask), limit,
                            uint32_t(std::min<uint64_t>({most, rows / 2, UINT16_MAX - 1})), limit);
  }
  if (!found || found->groups() * least_shrink > rows) {
    declines.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (declined != 0) declines.store(0, std::memory_order_relaxed);
  auto more = pay_for_groups(layout, *found, budget);
  if (!more) return std::nullopt;
  return build(layout, evaluated, *found, rows, budget);
}

}  // namespace

Result<std::optional<arrow::BatchRef>> group_columns(const Layout& layout,
                                                     const expr_program::Evaluated& evaluated,
                                                     uint64_t rows, const memory::Budget& budget,
                                                     const arrow::ArrayData* mask) {
  return group_coded(layout, evaluated, rows, budget, mask, kMaxGroups, layout.least_shrink, *layout.declines,
                     true);
}

Result<std::optional<arrow::BatchRef>> group_joined(const Layout& layout,
                                                    const expr_program::Evaluated& evaluated,
                                                    uint64_t rows, const memory::Budget& budget) {
  return group_coded(layout, evaluated, rows, budget, nullptr, kJoinedGroups,
                     std::max(layout.least_shrink, kJoinedShrink), *layout.joined_declines, false);
}

bool Layout::joins() const {
  if (joined_declines->load(std::memory_order_relaxed) < kDeclinesBeforeSkipping) return true;
  // Counted per thread: each lane tries runs of its own consecutive batches.
  thread_local uint64_t tick = 0;
  return (tick++ / kJoinedBatches) % kRetryEvery == 0;
}

std::optional<arrow::ArrayRef> local_codes(const std::vector<expr::Value>& key_columns,
                                           uint64_t rows) {
  std::optional<Local> local = by_column_codes(key_columns, rows, Drops(nullptr));
  if (!local) return std::nullopt;
  auto buffer = arrow::Buffer::allocate_for_overwrite(size_t(rows) * 4);
  if (rows > 0) std::memcpy(buffer->mutable_data(), local->ids.data(), size_t(rows) * 4);
  return arrow::make_array(arrow::uint32(), int64_t(rows), {nullptr, std::move(buffer)});
}

#ifdef QX_TEST_HOOKS
namespace testing {
uint64_t flag_pair_batches() { return g_flag_pair_batches.load(std::memory_order_relaxed); }
}  // namespace testing
#endif

}  // namespace quorlix::execute::batch_groups
