#include "execute/aggregation.h"

#include <chrono>
#include <string_view>
#include <cstring>
#include <type_traits>

#include "aggregate_sum.h"
#include "arrow/compute/row_format.h"
#include "arrow/compute/take.h"
#include "common/huge_pages.h"
#include "common/prefetch.h"
#include "common/saturating.h"
#include "execute/aggregate_workers.h"
#include "execute/batch_groups.h"
#include "execute/aggregation/partition_fold.h"
#include "execute/aggregation/partitioned.h"
#include "execute/aggregation/spare.h"
#include "execute/distinct_workers.h"
#include "numeric_float.h"
#include "execute/metrics.h"
#include "parquet_scan.h"

namespace quorlix::execute::aggregation {

namespace {

using types::I256;
using types::int128;
using Clock = std::chrono::steady_clock;

using execute::seconds_since;

Status add_count(uint64_t& count, uint64_t n) {
  if (__builtin_add_overflow(count, n, &count)) return Err("aggregate count overflow");
  return Ok();
}

// Accumulators that fit 128 bits (nearly all of them) are added in 128-bit
// arithmetic; the 256-bit road takes over only where that would overflow, so
// results and messages are the same on both.
Status add_to_wide(I256& sum, int128 value, bool integer_argument) {
  if (int128 r; fits_128(sum) && !__builtin_add_overflow(low_128(sum), value, &r)) {
    sum = I256(r);
    if (integer_argument && !types::fits_precision(r)) return Err("decimal precision 38 overflow");
    return Ok();
  }
  auto next = types::checked_add(sum, I256(value));
  if (!next) return Err("aggregate accumulator overflow");
  sum = *next;
  if (integer_argument) QX_RETURN_IF_ERROR(aggregate_sum::finish(sum));
  return Ok();
}

const I256 kMaxExact = I256(types::kPrecisionLimit - 1);

#ifdef QX_TEST_HOOKS
std::atomic<uint64_t> g_small_sum_states{0};
void count_small_sums() { g_small_sum_states.fetch_add(1, std::memory_order_relaxed); }
std::atomic<bool> g_led_groups{true};
bool led_groups() { return g_led_groups.load(std::memory_order_relaxed); }
std::atomic<uint64_t> g_late_release_count{0};
void count_late_release() { g_late_release_count.fetch_add(1, std::memory_order_relaxed); }
#else
void count_late_release() {}
void count_small_sums() {}
constexpr bool led_groups() { return true; }
#endif

// Rows ahead of the one being folded whose 16-byte keys and values are
// asked for early (2 KiB), in the run fold and in the plain keyless sums:
// their batches come from other threads (the scan lanes, a CTE's output
// helpers), so the lines sit in other cores' caches, and the loads of
// rows read one by one waited on them in turn.
constexpr uint64_t kReadAheadRows = 128;

// The narrowest key row a group led by its first key may have: three times
// its width (what the group pays for the row's bytes in the encoded table)
// then covers the first key's slots in led_index_ (up to 6 of 32 bytes
// while its table is rebuilt).
constexpr uint64_t kLedLeastRowBytes = 64;

bool is_decimal_array(const expr::Value& v) {
  return v.array->type->id == arrow::TypeId::Decimal128;
}

// The text of row k of a TEXT key column, which may have come as entry
// numbers of a dictionary (Dictionary(uint16, utf8)).
std::string_view key_text(const arrow::ArrayData& key, int64_t k) {
  if (key.id() == arrow::TypeId::Dictionary) return key.dictionary->binary_value(int64_t(key.values<uint16_t>()[k]));
  return key.binary_value(k);
}

// The bytes the TEXT and BLOB values of a MIN/MAX state own are charged as
// they grow, in steps of at least kExtremeStep (one reservation a value
// would cost more than the comparison), before the value is kept; what a
// shorter value frees is given back once more than two steps are spare.
constexpr uint64_t kExtremeStep = 16 << 10;

// A value of `next` bytes is about to replace one of `held` bytes.
Status charge_extreme(States& s, uint64_t held, uint64_t next, const memory::Budget& budget) {
  if (next <= held) {
    s.extreme_bytes -= held - next;
    if (s.extreme_charge.bytes() - s.extreme_bytes > 2 * kExtremeStep) {
      s.extreme_charge.release_excess(s.extreme_bytes + kExtremeStep);
    }
    return Ok();
  }
  const uint64_t total = s.extreme_bytes + (next - held);
  if (total > s.extreme_charge.bytes()) {
    QX_ASSIGN_OR_RETURN(memory::Reservation r,
                        budget.reserve(std::max(total - s.extreme_charge.bytes(), kExtremeStep)));
    s.extreme_charge.absorb(std::move(r));
  }
  s.extreme_bytes = total;
  return Ok();
}

// Whether row k of two Decimal128 key columns (their values as (low, high)
// words) holds two valid values that fit 64 bits.
inline bool pair_at(const arrow::ArrayData* a, const arrow::ArrayData* b, const uint64_t* const words[2],
                    uint64_t k) {
  if ((a->null_count != 0 && a->is_null(int64_t(k))) || (b->null_count != 0 && b->is_null(int64_t(k)))) {
    return false;
  }
  return words[0][2 * k + 1] == uint64_t(int64_t(words[0][2 * k]) >> 63) &&
         words[1][2 * k + 1] == uint64_t(int64_t(words[1][2 * k]) >> 63);
}

// The single-value rules for DISTINCT, MIN and MAX: one row of one
// aggregate's input into group g.
Status apply_value(States& s, const bind::Agg& agg, const arrow::ArrayData* input, int64_t row,
                   uint64_t g, const memory::Budget& budget, const uint64_t* hash = nullptr) {
  if (input == nullptr) {
    if (agg.distinct) return Err("unsupported: DISTINCT wildcard");
    return add_count(s.counts[g], 1);
  }
  if (input->type->id == arrow::TypeId::Null || input->is_null(row)) return Ok();
  const types::Type arg_type = agg.argument->type;
  std::optional<Key> k;
  if (agg.distinct) {
    // One probe of the aggregate's table; a new value is charged exactly
    // as a set entry of its own would be, before it is kept.
    const auto probe = hash ? s.distinct->find(g, *input, row, *hash) : s.distinct->find(g, *input, row);
    if (probe.found) return Ok();
    const uint64_t bytes = 128 + distinct_values::DistinctValues::bytes_of(*input, row, arg_type);
    QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(bytes));
    s.distinct_bytes.absorb(std::move(r));
    s.distinct->insert(probe);
  }
  QX_RETURN_IF_ERROR(add_count(s.counts[g], 1));
  if (agg.kind == bind::Aggregate::Min || agg.kind == bind::Aggregate::Max) {
    KeyList& extremes = *s.extremes;
    const bool owns_bytes = arg_type.tag == types::Tag::Text || arg_type.tag == types::Tag::Binary;
    // Keeps the value at `row` in place of the extreme, its bytes charged.
    auto keep_row = [&]() -> Status {
      if (owns_bytes) {
        QX_RETURN_IF_ERROR(charge_extreme(s, extremes.byte_length(g), input->binary_value(row).size(), budget));
      }
      extremes.set(g, *input, row);
      return Ok();
    };
    if (!extremes.valid(g)) return keep_row();
    // The usual case: the value is compared where it lies, and kept only
    // when it replaces the extreme.
    if (auto order = extremes.order_against(g, *input, row)) {
      if ((agg.kind == bind::Aggregate::Min && *order < 0) ||
          (agg.kind == bind::Aggregate::Max && *order > 0)) {
        return keep_row();
      }
      return Ok();
    }
    if (!k) k = key(*input, arg_type, row);
    const Key extreme = extremes.at(g);
    bool less, greater;
    const auto* a = std::get_if<Key::Float>(&k->value);
    const auto* b = std::get_if<Key::Float>(&extreme.value);
    if (a && b) {
      less = float_total_less(a->bits, b->bits);
      greater = float_total_less(b->bits, a->bits);
    } else {
      const auto order = *k <=> extreme;
      less = order < 0;
      greater = order > 0;
    }
    if ((agg.kind == bind::Aggregate::Min && less) || (agg.kind == bind::Aggregate::Max && greater)) {
      QX_RETURN_IF_ERROR(charge_extreme(s, extremes.byte_length(g), k->byte_length(), budget));
      extremes.set(g, std::move(*k));
    }
    return Ok();
  }
  if (agg.kind == bind::Aggregate::Sum || agg.kind == bind::Aggregate::Avg) {
    if (input->type->id != arrow::TypeId::Decimal128) return Ok();
    return s.add_sum(g, input->decimal_value(row));
  }
  return Ok();
}

// MIN or MAX (not DISTINCT) over an exact argument into packed extremes
// (KeyList::exact_packed): what apply_value does row by row, in one loop
// that compares each value where it lies. Row i goes into group
// group_of(i) and counts `weights[i]` rows (one each without weights), its
// value only when valid. Groups come in no order, so the places of the
// row some steps ahead are brought toward the cache first.
template <class GroupOf>
Status fold_exact_extremes(States& s, bool maximum, const arrow::ArrayData& input, uint64_t n,
                           GroupOf group_of, const int64_t* weights = nullptr) {
  constexpr uint64_t kAhead = 16;
  KeyList& extremes = *s.extremes;
  uint64_t* counts = s.counts.data();
  const bool nulls = input.null_count != 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const uint64_t ahead = group_of(i + kAhead);
      ::quorlix::prefetch_for_write(counts + ahead);
      extremes.prefetch_exact(size_t(ahead));
    }
    uint64_t rows = 1;
    if (weights) {
      if (weights[i] == 0) continue;
      rows = uint64_t(weights[i]);
    }
    const uint64_t g = group_of(i);
    if (nulls && input.is_null(int64_t(i))) {
      QX_RETURN_IF_ERROR(add_count(counts[g], rows - 1));
      continue;
    }
    if (__builtin_add_overflow(counts[g], rows, &counts[g])) return Err("aggregate count overflow");
    extremes.keep_exact_extreme(size_t(g), input.decimal_value(int64_t(i)), maximum);
  }
  return Ok();
}

// Whether fold_exact_extremes takes `agg`'s rows of `input` into `s`.
bool exact_extremes(const States& s, const bind::Agg& agg, const arrow::ArrayData* input) {
  return !agg.distinct && (agg.kind == bind::Aggregate::Min || agg.kind == bind::Aggregate::Max) && input &&
         input->type->id == arrow::TypeId::Decimal128 && s.extremes && s.extremes->exact_packed();
}

// Adds `value` to a 128-bit or 256-bit sum when every check passes without
// leaving 128 bits (the sum unchanged otherwise, for the checked road).
template <class Sum>
inline bool add_inline(Sum& total, int128 value, bool integer_argument) {
  if constexpr (std::is_same_v<Sum, int64_t>) {
    // 64-bit sums never reach the 38-digit limit.
    int64_t r;
    if (int128(int64_t(value)) != value || __builtin_add_overflow(total, int64_t(value), &r)) return false;
    total = r;
    return true;
  }
  int128 r;
  if constexpr (std::is_same_v<Sum, int128>) {
    if (__builtin_add_overflow(total, value, &r)) return false;
  } else {
    if (!fits_128(total) || __builtin_add_overflow(low_128(total), value, &r)) return false;
  }
  if (integer_argument && !types::fits_precision(r)) return false;
  total = Sum(r);
  return true;
}

}  // namespace

uint64_t sum_bytes_at_start() { return sizeof(int128); }

// ---- States -------------------------------------------------------------------

void States::leave_small() {
  if (!small_sums) return;
  std::vector<int128> narrow;
  narrow.reserve(std::max(small_sums->capacity(), small_sums->size()));
  for (const int64_t v : *small_sums) narrow.push_back(int128(v));
  small_sums.reset();
  narrow_sums.emplace(std::move(narrow));
}

Status States::widen() {
  leave_small();
  if (!narrow_sums) return Ok();
  const size_t room = std::max(narrow_sums->capacity(), narrow_sums->size());
  if (budget) {
    QX_ASSIGN_OR_RETURN(memory::Reservation r,
                        budget->reserve(uint64_t(room) * (sizeof(I256) - sizeof(int128))));
    wide_charge.absorb(std::move(r));
  }
  widened = true;
  std::vector<I256> wide;
  wide.reserve(room);
  for (const int128 v : *narrow_sums) wide.push_back(I256(v));
  spare::give(*narrow_sums);
  narrow_sums.reset();
  wide_sums.emplace(std::move(wide));
  return Ok();
}

Status States::add_sum(size_t g, int128 value) {
  if (small_sums) {
    int64_t& sum = (*small_sums)[g];
    if (int64_t r; int128(int64_t(value)) == value && !__builtin_add_overflow(sum, int64_t(value), &r)) {
      sum = r;
      return Ok();
    }
    leave_small();
  }
  if (narrow_sums) {
    int128& sum = (*narrow_sums)[g];
    if (int128 r; !__builtin_add_overflow(sum, value, &r)) {
      sum = r;
      if (integer_argument && !types::fits_precision(r)) return Err("decimal precision 38 overflow");
      return Ok();
    }
    QX_RETURN_IF_ERROR(widen());
  }
  return add_to_wide((*wide_sums)[g], value, integer_argument);
}

Status States::add_wide(size_t g, const I256& value) {
  leave_small();
  if (narrow_sums) {
    int128& sum = (*narrow_sums)[g];
    if (int128 r; fits_128(value) && !__builtin_add_overflow(sum, low_128(value), &r)) {
      sum = r;
      return Ok();
    }
    QX_RETURN_IF_ERROR(widen());
  }
  auto next = types::checked_add((*wide_sums)[g], value);
  if (!next) return Err("aggregate accumulator overflow");
  (*wide_sums)[g] = *next;
  return Ok();
}

States States::make(const bind::Agg& agg) {
  States s;
  if (agg.kind == bind::Aggregate::Sum || agg.kind == bind::Aggregate::Avg) {
    s.narrow_sums.emplace();
  }
  if (agg.kind == bind::Aggregate::Min || agg.kind == bind::Aggregate::Max) {
    s.extremes.emplace(agg.argument ? agg.argument->type : types::Type::null());
  }
  if (agg.distinct) s.distinct.emplace(agg.argument ? agg.argument->type : types::Type::null());
  s.integer_argument = agg.argument && agg.argument->type.tag == types::Tag::Int;
  return s;
}

namespace {
// Appends to a group list. A full list past spare::kSmallest bytes moves
// into kept group storage of exactly twice its room when some is kept (its
// old memory kept in turn), and otherwise grows as a vector does, to the
// same room: the helpers of a partitioned fold each grow lists of hundreds
// of thousands of groups, and grown by the allocator they were new pages
// every query (a grouping of millions of rows into hundreds of thousands
// of groups by two keys at 8 workers: 4,000 to 10,000 page faults a run).
// Every charge for a list's growth (a group's cost, a producer's prepaid
// token room) assumes the doubling, so a larger kept list is never taken.
// Kept storage is only ever taken, never made here: lists newly allocated
// for it (and advised into huge pages) made the first many-group queries of
// a process several times slower on a host that maps fresh memory in
// slowly. The list holds the same values either way.
template <class T>
void push_kept(std::vector<T>& v, const T& x) {
  if (v.size() == v.capacity() && v.capacity() * sizeof(T) >= spare::kSmallest) {
    const size_t doubled = 2 * v.capacity();
    std::vector<T> kept = spare::take<T>(doubled, doubled);
    if (kept.capacity() == doubled) {
      kept.insert(kept.end(), v.begin(), v.end());
      spare::give(v);
      v.swap(kept);
    }
  }
  v.push_back(x);
}
}  // namespace

void States::push() {
  push_kept(counts, uint64_t{0});
  if (small_sums) push_kept(*small_sums, int64_t{0});
  if (narrow_sums) push_kept(*narrow_sums, int128{0});
  if (wide_sums) push_kept(*wide_sums, types::I256{});
  if (extremes) extremes->push_null();
}

namespace {
// n pushes of a zero: the room a list has is filled by one resize, and
// only a full list takes a push of its own, which grows it as pushing
// every value would (the same capacities, the same kept lists taken).
template <class T>
void push_kept_zeros(std::vector<T>& v, size_t n) {
  while (n > 0) {
    const size_t room = v.capacity() - v.size();
    if (room == 0) {
      push_kept(v, T{});
      --n;
      continue;
    }
    const size_t k = std::min(room, n);
    v.resize(v.size() + k);
    n -= k;
  }
}
}  // namespace

void States::push_n(size_t n) {
  push_kept_zeros(counts, n);
  if (small_sums) push_kept_zeros(*small_sums, n);
  if (narrow_sums) push_kept_zeros(*narrow_sums, n);
  if (wide_sums) push_kept_zeros(*wide_sums, n);
  if (extremes) extremes->push_nulls(n);
}

namespace {
template <class V>
void reserve_geometric(V& v, size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(std::max(n, 2 * v.capacity()));
  advise_huge_pages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(v[0]));
}

// The first row of each code (codes are numbered as they first appear) in
// `first`, and a batch of those rows' keys: only they are assigned a group.
Result<EvaluatedBatch> code_heads(const EvaluatedBatch& batch, const uint32_t* codes, uint64_t rows,
                                  const memory::Budget& budget, std::vector<uint32_t>& first) {
  for (uint64_t i = 0; i < rows; ++i) {
    if (codes[i] == first.size()) first.push_back(uint32_t(i));
  }
  EvaluatedBatch heads;
  heads.rows = first.size();
  for (const expr::Value& key : batch.keys) {
    QX_ASSIGN_OR_RETURN(arrow::ArrayRef taken,
                        arrow::compute::take_u32(*key.array, first.data(), int64_t(first.size())));
    QX_ASSIGN_OR_RETURN(expr::Value v, expr::Value::adopt(std::move(taken), budget));
    heads.keys.push_back(std::move(v));
  }
  return heads;
}
}  // namespace

void States::reserve(size_t n) {
  reserve_geometric(counts, n);
  if (small_sums) reserve_geometric(*small_sums, n);
  if (narrow_sums) reserve_geometric(*narrow_sums, n);
  if (wide_sums) reserve_geometric(*wide_sums, n);
  if (extremes) extremes->reserve(std::max(n, 2 * extremes->size()));
}

Status States::fold_grouped(const arrow::ArrayData* input, const arrow::ArrayData& counted,
                            const std::vector<uint64_t>& ids, const arrow::ArrayData* highs,
                            const arrow::ArrayData* lows) {
  const int64_t* n = counted.values<int64_t>();
  const bool with_sums = input && has_sums();
  if (with_sums && integer_argument && highs && lows) {
    // Every running sum a group's rows reach lies between its sum plus the
    // lowest and plus the highest of them; one past 38 digits is the
    // failure the rows would have met one by one. 64-bit sums plus 64-bit
    // excursions stay far inside the limit.
    const int64_t* high = highs->values<int64_t>();
    const int64_t* low = lows->values<int64_t>();
    if (!small_sums) {
      for (size_t i = 0; i < ids.size(); ++i) {
        const uint64_t g = ids[i];
        const std::optional<int128> total = narrow_sums ? std::optional<int128>((*narrow_sums)[g])
                                            : wide_sums && fits_128((*wide_sums)[g])
                                                ? std::optional<int128>(low_128((*wide_sums)[g]))
                                                : std::nullopt;
        int128 top, bottom;
        if (!total || __builtin_add_overflow(*total, int128(high[i]), &top) ||
            __builtin_add_overflow(*total, int128(low[i]), &bottom) || !types::fits_precision(top) ||
            !types::fits_precision(bottom)) {
          return Err("decimal precision 38 overflow");
        }
      }
    }
  }
  // Checked inline as in update_plain, over the list the sums are in;
  // add_sum takes what does not pass (widening the list when 128 bits do
  // not hold a sum) and builds the messages.
  auto rows = [&](auto* sum, size_t i) -> Result<size_t> {
    for (; i < ids.size(); ++i) {
      if (n[i] < 0) return Err("internal: negative group count");
      const uint64_t g = ids[i];
      if (__builtin_add_overflow(counts[g], uint64_t(n[i]), &counts[g])) {
        return Err("aggregate count overflow");
      }
      if (!with_sums) continue;
      if (!add_inline(sum[g], input->decimal_value(int64_t(i)), integer_argument)) return i;
    }
    return i;
  };
  for (size_t i = 0; i < ids.size();) {
    Result<size_t> stop = small_sums    ? rows(small_sums->data(), i)
                          : narrow_sums ? rows(narrow_sums->data(), i)
                                        : rows(wide_sums ? wide_sums->data() : nullptr, i);
    if (!stop) return Err(std::move(stop).error());
    i = *stop;
    if (i == ids.size()) break;
    QX_RETURN_IF_ERROR(add_sum(ids[i], input->decimal_value(int64_t(i))));
    ++i;
  }
  return Ok();
}

Result<bool> States::update_plain(bind::Aggregate kind, const arrow::ArrayData* input,
                                  const std::vector<uint64_t>& ids, uint64_t rows, bool no_keys,
                                  bool fast) {
  if (kind == bind::Aggregate::Count) {
    const bool null_type = input && input->type->id == arrow::TypeId::Null;
    if (no_keys) {
      const uint64_t nulls = input ? uint64_t(input->null_count) : 0;
      QX_RETURN_IF_ERROR(add_count(counts[0], rows - std::min(rows, nulls)));
      return false;
    }
    if (null_type) return false;
    const bool all_valid = !input || input->null_count == 0;
    if (all_valid && size() <= kLocalGroups) {
      // Histogram first, then one checked add per group.
      // Four interleaved histograms: consecutive rows of one group would
      // otherwise wait on each other's store.
      uint64_t local[4][kLocalGroups] = {};
      const uint64_t* id = ids.data();
      const size_t m = ids.size();
      size_t i = 0;
      for (; i + 4 <= m; i += 4) {
        ++local[0][id[i]];
        ++local[1][id[i + 1]];
        ++local[2][id[i + 2]];
        ++local[3][id[i + 3]];
      }
      for (; i < m; ++i) ++local[0][id[i]];
      for (size_t g = 0; g < size(); ++g) {
        const uint64_t n = local[0][g] + local[1][g] + local[2][g] + local[3][g];
        QX_RETURN_IF_ERROR(add_count(counts[g], n));
      }
      return false;
    }
    // One increment per row, checked inline; the error value is built only
    // for the row that overflows.
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!all_valid && !input->is_valid(int64_t(i))) continue;
      uint64_t& count = counts[ids[i]];
      if (count == UINT64_MAX) return Err("aggregate count overflow");
      ++count;
    }
    return false;
  }
  if (kind != bind::Aggregate::Sum && kind != bind::Aggregate::Avg) {
    return Err("internal: unsupported independent aggregate state");
  }
  if (!input) return Err("internal: SUM without input");
  if (input->type->id == arrow::TypeId::Null) return false;
  if (input->type->id != arrow::TypeId::Decimal128) return Err("internal: bound numeric array");
  if (!has_sums()) return Err("internal: SUM state without sums");
  // The local accumulators below write 128-bit sums back: a state of few
  // groups leaves its 64-bit sums first (a copy of those few groups).
  if (small_sums && fast && size() <= kLocalGroups && input->null_count == 0) leave_small();
  // Group g's sum when it fits 128 bits, and a 128-bit sum written back
  // (per group, not per row).
  auto sum_128 = [&](size_t g) -> std::optional<int128> {
    if (narrow_sums) return (*narrow_sums)[g];
    return (*wide_sums)[g].to_int128();
  };
  auto set_128 = [&](size_t g, int128 v) {
    if (narrow_sums) {
      (*narrow_sums)[g] = v;
    } else {
      (*wide_sums)[g] = I256(v);
    }
  };

  // Unchecked path: when every value of the batch fits 64 bits and every
  // running sum is far enough from the precision limit, no check below could
  // fail. The batch is folded into local accumulators while the 64-bit test
  // runs alongside; a value outside 64 bits discards them for the checked
  // path.
  if (fast && size() <= kLocalGroups && input->null_count == 0) {
    bool ok = true;
    for (uint64_t c : counts) {
      if (c > UINT64_MAX - rows) ok = false;
    }
    I256 bound = kMaxExact - I256(int128(rows)).shl(63);
    if (bound.is_negative()) ok = false;
    for (size_t g = 0; ok && g < size(); ++g) {
      const auto narrow = sum_128(g);
      if (!narrow) {
        ok = false;
      } else {
        const I256 magnitude = *narrow < 0 ? -I256(*narrow) : I256(*narrow);
        if (magnitude > bound) ok = false;
      }
    }
    if (ok) {
      const int64_t n = std::min<int64_t>(input->length, int64_t(rows));
      // Decimal128 values as (low, high) 64-bit words, little-endian.
      const uint64_t* words =
          reinterpret_cast<const uint64_t*>(input->buffers[1]->data()) + 2 * input->offset;
      uint64_t outside = 0;  // non-zero when some value needs more than 64 bits
      if (size() == 1 || no_keys) {
        int128 total = 0;
        int64_t i = 0;
        // A line (four values) at a time, the line kReadAheadRows on
        // asked for first.
        for (; i + 4 <= n; i += 4) {
          ::quorlix::prefetch(words + 2 * (i + int64_t(kReadAheadRows)));
          for (int64_t j = i; j < i + 4; ++j) {
            const int64_t lo = int64_t(words[2 * j]);
            outside |= words[2 * j + 1] ^ uint64_t(lo >> 63);
            total += lo;
          }
        }
        for (; i < n; ++i) {
          const int64_t lo = int64_t(words[2 * i]);
          outside |= words[2 * i + 1] ^ uint64_t(lo >> 63);
          total += lo;
        }
        if (outside == 0) {
          set_128(0, *sum_128(0) + total);
          counts[0] += uint64_t(n);
          return true;
        }
      } else {
        // Four interleaved sets of accumulators, for the same reason as the
        // COUNT histogram; summed at the end.
        int128 local[4][kLocalGroups] = {};
        uint64_t seen[4][kLocalGroups] = {};
        const size_t m = std::min<size_t>(ids.size(), size_t(n));
        const uint64_t* id = ids.data();
        size_t i = 0;
        uint64_t out0 = 0, out1 = 0, out2 = 0, out3 = 0;
        for (; i + 4 <= m; i += 4) {
          const int64_t a = int64_t(words[2 * i]), b = int64_t(words[2 * i + 2]);
          const int64_t c = int64_t(words[2 * i + 4]), d = int64_t(words[2 * i + 6]);
          out0 |= words[2 * i + 1] ^ uint64_t(a >> 63);
          out1 |= words[2 * i + 3] ^ uint64_t(b >> 63);
          out2 |= words[2 * i + 5] ^ uint64_t(c >> 63);
          out3 |= words[2 * i + 7] ^ uint64_t(d >> 63);
          local[0][id[i]] += a;
          local[1][id[i + 1]] += b;
          local[2][id[i + 2]] += c;
          local[3][id[i + 3]] += d;
          ++seen[0][id[i]];
          ++seen[1][id[i + 1]];
          ++seen[2][id[i + 2]];
          ++seen[3][id[i + 3]];
        }
        outside |= out0 | out1 | out2 | out3;
        for (; i < m; ++i) {
          const int64_t a = int64_t(words[2 * i]);
          outside |= words[2 * i + 1] ^ uint64_t(a >> 63);
          local[0][id[i]] += a;
          ++seen[0][id[i]];
        }
        if (outside == 0) {
          for (size_t g = 0; g < size(); ++g) {
            set_128(g, *sum_128(g) + local[0][g] + local[1][g] + local[2][g] + local[3][g]);
            counts[g] += seen[0][g] + seen[1][g] + seen[2][g] + seen[3][g];
          }
          return true;
        }
      }
    }
  }

  // Checked path.
  if (no_keys) {
    uint64_t values = 0;
    for (int64_t i = 0; i < input->length; ++i) {
      if (input->is_null(i)) continue;
      QX_RETURN_IF_ERROR(add_sum(0, input->decimal_value(i)));
      ++values;
    }
    QX_RETURN_IF_ERROR(add_count(counts[0], values));
    return false;
  }
  // Per row: the sum in 128 bits and the count, checked inline, over the
  // list the sums are in (chosen once, not per row); a row that needs the
  // 256-bit road or fails a check goes through add_sum and add_count, which
  // give the same values and messages in the same order (and widen the
  // list when 128 bits do not hold its sum).
  const bool all_valid = input->null_count == 0;
  const size_t m = ids.size();
  auto rows_inline = [&](auto* sum, size_t i) -> size_t {
    uint64_t* count = counts.data();
    for (; i < m; ++i) {
      if (!all_valid && input->is_null(int64_t(i))) continue;
      const uint64_t g = ids[i];
      if (count[g] == UINT64_MAX || !add_inline(sum[g], input->decimal_value(int64_t(i)), integer_argument)) {
        return i;
      }
      ++count[g];
    }
    return m;
  };
  for (size_t i = 0; i < m;) {
    i = small_sums    ? rows_inline(small_sums->data(), i)
        : narrow_sums ? rows_inline(narrow_sums->data(), i)
                      : rows_inline(wide_sums->data(), i);
    if (i == m) break;
    QX_RETURN_IF_ERROR(add_sum(ids[i], input->decimal_value(int64_t(i))));
    QX_RETURN_IF_ERROR(add_count(counts[ids[i]], 1));
    ++i;
  }
  return false;
}

// ---- Aggregation ----------------------------------------------------------------

Result<Aggregation> Aggregation::make(const bind::Plan& plan, std::vector<size_t> sharing,
                                      const memory::Budget& budget, bool optimise) {
  Aggregation agg;
  agg.budget_ = budget;
  agg.optimise_ = optimise;
  for (const auto& k : plan.group_by) agg.key_values_.emplace_back(k.type);
  if (sharing.size() != plan.aggregates.size()) {
    sharing.resize(plan.aggregates.size());
    for (size_t a = 0; a < sharing.size(); ++a) sharing[a] = a;
  }
  agg.sharing_ = std::move(sharing);
  for (const auto& a : plan.aggregates) {
    agg.states_.push_back(States::make(a));
    agg.states_.back().budget = budget;
  }
  for (size_t a = 0; a < agg.states_.size(); ++a) {
    if (agg.independent(a)) agg.state_cost_ += agg.states_[a].cost();
  }
  agg.state_cost_ *= 4;
  // An encoded group is charged what it takes: each list a group adds to
  // (its key columns packed by type, its states, its key's end and id in
  // the table) at twice its values, since lists grow by doubling; the
  // largest list's value once more, for the old and new room of a list
  // being grown; and the table's slots, at most half full and grown by
  // doubling (up to 4 slots of 16 bytes a key, 6 while it is rebuilt).
  // The key's bytes are added per group.
  uint64_t values = 16, largest = 32;
  for (const auto& list : agg.key_values_) {
    values += list.value_bytes() + 1;
    largest = std::max<uint64_t>(largest, list.value_bytes() + 1);
    const types::Tag tag = list.type().tag;
    if (tag == types::Tag::Text || tag == types::Tag::Binary) ++agg.text_keys_;
  }
  for (size_t a = 0; a < agg.states_.size(); ++a) {
    if (!agg.independent(a)) continue;
    values += agg.states_[a].value_bytes();
    largest = std::max(largest, agg.states_[a].largest_value_bytes());
  }
  agg.encoded_group_bytes_ = 2 * values + largest + 64;
  // A packed pair group: its key once more (16 bytes, in the index's list
  // by group id) in place of the key's bytes and end and id in the table,
  // and up to 4 slots of 8 bytes (6 while the table is rebuilt).
  // A TEXT key pairs by the number of its value (pair_texts_), a DATE key
  // by its number of days (pair_dates_): a grouping of a number, a date or
  // a text beside another finds its groups by two words, not by an
  // encoded key row (about 60 ns a row among 70,000 groups; a number and
  // a date into 5.3 million groups at 1 worker 2.2 s -> 0.8).
  if (optimise && pairs_keys(plan)) {
    agg.pairs_.emplace();
    for (size_t j = 0; j < 2; ++j) {
      if (plan.group_by[j].type.tag == types::Tag::Text) agg.pair_texts_[j].emplace();
      agg.pair_dates_[j] = plan.group_by[j].type.tag == types::Tag::Date;
    }
    agg.pair_group_bytes_ = 2 * values + largest + 48;
    // Keys no output reads (a grouping counted or summed above) need no
    // list: the pair index finds their groups. The charge stays.
    agg.unread_keys_.assign(2, true);
    for (const auto& out : plan.outputs) {
      if (const auto* g = std::get_if<bind::Output::Group>(&out.value); g && g->index < 2) {
        agg.unread_keys_[g->index] = false;
      }
    }
  }
  if (optimise && plan.group_by.size() == 1 && plan.group_by[0].type.is_exact()) {
    QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(kNumericStartBytes));
    agg.reservations_.push_back(std::move(r));
  }
  // Sums start in 64 bits (States): half the bytes a group's sum is read
  // and written through, which for groupings of many rows into thousands
  // of groups are cache misses more than additions.
  if (optimise) agg.enable_small_sums();
  if (plan.grouped && plan.group_by.empty()) {
    uint64_t bytes;
    if (__builtin_mul_overflow(uint64_t(plan.aggregates.size()), uint64_t{128}, &bytes) ||
        __builtin_add_overflow(bytes, uint64_t{256}, &bytes) ||
        __builtin_add_overflow(bytes, agg.state_cost_, &bytes)) {
      return Err("scalar aggregate state size overflow");
    }
    QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(bytes));
    agg.reservations_.push_back(std::move(r));
    agg.group_count_ = 1;
    for (size_t a = 0; a < agg.states_.size(); ++a) {
      if (agg.independent(a)) agg.states_[a].push();
    }
  }
  return agg;
}

Aggregation::Aggregation(Aggregation&&) noexcept = default;
Aggregation& Aggregation::operator=(Aggregation&&) noexcept = default;
Aggregation::~Aggregation() {
  // A partitioned fold's groups go on several threads when slots are free;
  // whatever is left (all of it, should that fail) goes with the members.
  try {
    if (!release_late()) release_groups();
  } catch (...) {
  }
}

bool Aggregation::release_late() {
  if (!partitioned_ || !budget_ || !optimise_ ||
      partitioned_->groups() < kLateReleaseGroups ||
      budget_->free_bytes() < budget_->limit() - budget_->limit() / kLateReleaseShare) {
    return false;
  }
  // Freed first, then the charges: nothing is given back before its memory.
  struct Held {
    std::unique_ptr<output::PartitionOutput> groups;
    std::vector<memory::Reservation> reservations;
    memory::Reservation ahead;
  };
  auto held = std::make_shared<Held>(Held{std::move(partitioned_), std::move(reservations_), std::move(ahead_)});
  partitioned_.reset();
  reservations_.clear();
  count_late_release();
  budget_->release_later([held]() {
    held->groups.reset();
    held->reservations.clear();
    held->ahead = memory::Reservation();
  });
  return true;
}

Status Aggregation::start_workers(const bind::Plan& plan, uint64_t configured_workers,
                                  std::shared_ptr<std::atomic<bool>> cancel,
                                  const std::atomic<bool>* second_cancel) {
  QX_ASSIGN_OR_RETURN(auto workers,
                      aggregate_workers::Workers::start(plan, sharing_, states_, configured_workers,
                                                        std::move(cancel), second_cancel, *budget_));
  workers_ = std::move(workers);
  return Ok();
}

std::vector<std::optional<size_t>> Aggregation::worker_assignment() const {
  if (!workers_) return {};
  return workers_->assignment();
}

void Aggregation::start_distinct_workers(const bind::Plan& plan, uint64_t configured_workers) {
  if (!optimise_ || workers_ || distinct_workers_) return;
  distinct_workers_ =
      distinct_workers::DistinctWorkers::start(plan, sharing_, configured_workers, *budget_);
}

std::shared_ptr<const distinct_workers::Router> Aggregation::distinct_router() const {
  return distinct_workers_ ? distinct_workers_->router() : nullptr;
}

Status Aggregation::fold_counts_beside(const bind::Plan& plan, Metrics& metrics,
                                       const std::vector<std::optional<expr::Value>>& inputs,
                                       const std::vector<uint64_t>& ids, uint64_t rows, bool no_keys) {
  for (size_t a = 0; a < plan.aggregates.size() && a < states_.size(); ++a) {
    if (!independent(a) || distinct_workers_->owns(a)) continue;
    const arrow::ArrayData* input = a < inputs.size() && inputs[a] ? inputs[a]->array.get() : nullptr;
    QX_ASSIGN_OR_RETURN(bool took_fast,
                        states_[a].update_plain(plan.aggregates[a].kind, input, ids, rows, no_keys, optimise_));
    if (took_fast) ++metrics.fast_state_updates;
  }
  return Ok();
}

Status Aggregation::update_routed(const bind::Plan& plan, Metrics& metrics, EvaluatedBatch batch) {
  const std::shared_ptr<const distinct_workers::Routed> routed = std::move(batch.routed);
  const uint64_t rows = batch.rows;
  const bool no_keys = plan.group_by.empty();
  std::vector<uint64_t> ids;
  if (!no_keys && routed->codes) {
    std::vector<uint32_t> first;
    QX_ASSIGN_OR_RETURN(EvaluatedBatch heads,
                        code_heads(batch, routed->codes->values<uint32_t>(), rows, *budget_, first));
    QX_RETURN_IF_ERROR(update_rows(plan, metrics, std::move(heads), &ids));
  } else if (!no_keys) {
    EvaluatedBatch keyed;
    keyed.rows = rows;
    keyed.keys = std::move(batch.keys);
    keyed.prepared = std::move(batch.prepared);
    QX_RETURN_IF_ERROR(update_rows(plan, metrics, std::move(keyed), &ids));
  }
  const auto updating = Clock::now();
  QX_RETURN_IF_ERROR(distinct_workers_->update(batch.inputs, ids, no_keys, rows, group_count_, states_,
                                               routed.get()));
  // The COUNTs beside the DISTINCT aggregates (the only others a routed
  // batch may carry); with codes, every row's group comes from its code's.
  std::vector<uint64_t> row_groups;
  std::optional<memory::Reservation> row_groups_held;
  bool beside = false;
  for (size_t a = 0; a < plan.aggregates.size() && a < states_.size(); ++a) {
    if (!independent(a) || distinct_workers_->owns(a)) continue;
    if (!distinct_workers::counted_beside(plan.aggregates[a])) {
      return Err("internal: routed batch beside an aggregate of the caller");
    }
    beside = true;
  }
  if (beside && !no_keys && routed->codes) {
    if (rows >= (uint64_t{1} << 61)) return Err("group index size overflow");
    QX_ASSIGN_OR_RETURN(memory::Reservation r, budget_->reserve(rows * 8));
    row_groups_held.emplace(std::move(r));
    const uint32_t* codes = routed->codes->values<uint32_t>();
    row_groups.resize(rows);
    for (uint64_t i = 0; i < rows; ++i) {
      if (codes[i] >= ids.size()) return Err("internal: DISTINCT group code out of range");
      row_groups[i] = ids[codes[i]];
    }
  }
  QX_RETURN_IF_ERROR(fold_counts_beside(plan, metrics, batch.inputs, row_groups_held ? row_groups : ids, rows,
                                        no_keys));
  metrics.aggregation_seconds += seconds_since(updating);
  return Ok();
}

Status Aggregation::update_coded(const bind::Plan& plan, Metrics& metrics, EvaluatedBatch batch,
                                 const arrow::ArrayData& coded) {
  const uint64_t rows = batch.rows;
  // The codes and the row groups made from them.
  QX_ASSIGN_OR_RETURN(memory::Reservation held, budget_->reserve(sat_mul(rows, 12)));
  const uint32_t* codes = coded.values<uint32_t>();
  std::vector<uint32_t> first;
  QX_ASSIGN_OR_RETURN(EvaluatedBatch heads, code_heads(batch, codes, rows, *budget_, first));
  std::vector<uint64_t> head_groups;
  QX_RETURN_IF_ERROR(update_rows(plan, metrics, std::move(heads), &head_groups));
  if (head_groups.size() != first.size()) return Err("internal: groups of coded keys missing");
  std::vector<uint64_t> ids(rows);
  for (uint64_t i = 0; i < rows; ++i) ids[i] = head_groups[codes[i]];
  const auto updating = Clock::now();
  QX_RETURN_IF_ERROR(distinct_workers_->update(batch.inputs, ids, false, rows, group_count_, states_));
  QX_RETURN_IF_ERROR(fold_counts_beside(plan, metrics, batch.inputs, ids, rows, false));
  metrics.aggregation_seconds += seconds_since(updating);
  return Ok();
}

void Aggregation::start_partitions(const bind::Plan& plan,
                                   const expr_program::ExpressionProgram& program,
                                   uint64_t configured_workers,
                                   const spill::Cancellation& cancellation, bool above_join,
                                   bool every_row, bool ordered, std::optional<size_t> route) {
  if (workers_ || distinct_workers_ || fold_ || partitioned_ || group_count_ != 0 || !budget_) return;
  auto shape = above_join ? partition_fold::Shape::Hashed : partition_fold::Shape::Blocks;
  // Over a scan, a grouping by several keys goes by a hash of its numeric
  // key: one thread folding millions of groups held every other worker
  // idle behind it.
  if (!above_join && !partition_fold::Fold::applies(plan, sharing_, optimise_, shape)) {
    shape = partition_fold::Shape::Hashed;
  }
  if (!partition_fold::Fold::applies(plan, sharing_, optimise_, shape)) return;
  fold_ = partition_fold::Fold::start(plan, program, *budget_, configured_workers, cancellation, shape,
                                      above_join, every_row, ordered, route);
  if (fold_) {
    partition_workers_ = configured_workers;
    fold_->expect_rows(expected_rows_);
  }
}

void Aggregation::release_groups() {
  if (!partitioned_ || !budget_) return;
  const size_t parts = partitioned_->partitions();
  if (parts == 0) return;
  memory::Workers grant;
  if (parts > 1 && partition_workers_ >= 2) {
    grant = budget_->workers(parts - 1, partition_workers_ - 1);
  }
  const uint64_t threads = grant.count();
  if (threads > 0) {
    partitioned_->set_parallel([threads](size_t tasks, const std::function<void(size_t)>& task) {
      partition_fold::parallel_for(threads, tasks, task);
    });
  }
  partitioned_->release_groups();
}

void Aggregation::tally_outer(const bind::Plan& plan, std::shared_ptr<partition_fold::OuterFold> outer,
                              arrow::SchemaRef output) {
  if (fold_) fold_->tally_outer(std::move(outer), plan, std::move(output));
}

uint64_t Aggregation::partition_helpers_above_join(const bind::Plan& plan,
                                                   uint64_t configured_workers) const {
  if (workers_ || distinct_workers_ || fold_ || partitioned_ || group_count_ != 0 || !budget_) return 0;
  const auto shape = partition_fold::Shape::Hashed;
  if (!partition_fold::Fold::applies(plan, sharing_, optimise_, shape)) return 0;
  return partition_fold::Fold::helpers_for(configured_workers, true);
}

std::optional<LaneRoutes> Aggregation::lane_routes() const {
  if (!fold_) return std::nullopt;
  return fold_->lane_routes();
}

Status Aggregation::drain_queued() {
  if (fold_) return fold_->drain();
  if (distinct_workers_) return distinct_workers_->drain(states_);
  return Ok();
}

const std::vector<uint64_t>* Aggregation::kept_positions() const {
  return partitioned_ ? partitioned_->kept_positions() : nullptr;
}

Status Aggregation::finish_updates(const GroupFilter* filter) {
  give_back_room();
  if (fold_) {
    std::unique_ptr<partition_fold::Fold> fold = std::move(fold_);
    QX_ASSIGN_OR_RETURN(partitioned_, fold->finish(filter));
    // Read by the state the partitions' aggregates read (a COUNT(*) may
    // read a SUM's counts there).
    if (auto shared = fold->finished_sharing()) sharing_ = std::move(*shared);
    group_count_ = partitioned_->groups();
    return Ok();
  }
  if (distinct_workers_) {
    std::unique_ptr<distinct_workers::DistinctWorkers> distinct = std::move(distinct_workers_);
    QX_RETURN_IF_ERROR(distinct->finish(states_));
  }
  if (!workers_) return Ok();
  std::unique_ptr<aggregate_workers::Workers> workers = std::move(workers_);
  return workers->finish(states_);
}

Status Aggregation::fund(uint64_t cost, group_lookup::ShortCache& cache) {
  if (pool_ < cost && cache.exists()) {
    cache.release();
    pool_ += group_lookup::ShortCache::kBytes;
  }
  if (pool_ < cost) {
    auto r = budget_->reserve(std::max(cost, kGrowthChunkBytes));
    if (!r) r = budget_->reserve(cost);
    if (!r) return Err(std::move(r).error());
    pool_ += r->bytes();
    reservations_.push_back(std::move(*r));
  }
  pool_ -= cost;
  return Ok();
}

bool Aggregation::pairs_keys(const bind::Plan& plan) {
  const auto pairs_by = [](types::Type t) {
    return t.is_exact() || t.tag == types::Tag::Text || t.tag == types::Tag::Date;
  };
  return plan.group_by.size() == 2 && pairs_by(plan.group_by[0].type) && pairs_by(plan.group_by[1].type);
}

Status Aggregation::entry_keys_as_text(EvaluatedBatch& batch, std::array<bool, 2> kept) const {
  for (size_t j = 0; j < batch.keys.size(); ++j) {
    if (batch.keys[j].array->id() != arrow::TypeId::Dictionary || (j < 2 && kept[j])) continue;
    QX_ASSIGN_OR_RETURN(arrow::ArrayRef text, parquet_scan::deferred_as_text(*batch.keys[j].array, nullptr, true));
    QX_ASSIGN_OR_RETURN(expr::Value v, expr::Value::adopt(std::move(text), *budget_));
    batch.keys[j] = std::move(v);
  }
  return Ok();
}

bool Aggregation::number_texts(size_t j, const arrow::ArrayData& texts, std::vector<uint64_t>& words,
                               Status& status) {
  group_lookup::EncodedGroups& numbers = *pair_texts_[j];
  const int64_t n = texts.length;
  // Two words a row, the high one 0; a NULL row keeps 0 (pair_at tests
  // for NULL first).
  words.assign(size_t(2 * n), 0);
  group_lookup::ShortCache none;
  auto number_of = [&](std::string_view text) -> std::optional<uint64_t> {
    const uint64_t h = numbers.hash(text);
    if (auto found = numbers.lookup(text, h)) return found;
    // A text met for the first time: its bytes in the table's run of keys
    // (which grows by doubling) and its end, id and slots.
    status = fund(64 + 3 * uint64_t(text.size()), none);
    if (!status) return std::nullopt;
    const uint64_t number = numbers.size();
    numbers.insert_absent(text, number, h);
    return number;
  };
  const bool nulls = texts.null_count != 0;
  // A text of a dictionary page is numbered once per entry the batch uses,
  // whether it came as text beside its entry numbers or as entry numbers.
  const bool entries_only = texts.id() == arrow::TypeId::Dictionary;
  const uint16_t* codes = entries_only ? texts.values<uint16_t>() : arrow::entry_numbers(texts);
  if (codes) {
    const arrow::ArrayData& entries = entries_only ? *texts.dictionary : *texts.codes->entries;
    std::vector<uint64_t> entry_numbers(size_t(entries.length), UINT64_MAX);
    for (int64_t i = 0; i < n; ++i) {
      if (nulls && texts.is_null(i)) continue;
      const uint16_t e = codes[i];
      if (e >= entry_numbers.size()) {
        if (entries_only) {
          status = Err("internal: an entry number past its dictionary");
          return false;
        }
        auto number = number_of(texts.binary_value(i));
        if (!number) return false;
        words[size_t(2 * i)] = *number;
        continue;
      }
      if (entry_numbers[e] == UINT64_MAX) {
        auto number = number_of(entries.binary_value(int64_t(e)));
        if (!number) return false;
        entry_numbers[e] = *number;
      }
      words[size_t(2 * i)] = entry_numbers[e];
    }
    return true;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (nulls && texts.is_null(i)) continue;
    auto number = number_of(texts.binary_value(i));
    if (!number) return false;
    words[size_t(2 * i)] = *number;
  }
  return true;
}

uint64_t Aggregation::new_group(uint64_t row) {
  const uint64_t g = group_count_++;
  if (tokens_) push_kept(*tokens_, Token{position_.first, position_.second, row});
  if (row_tokens_ && row_tokens_recorded_) push_kept(*row_tokens_, position_.first << 32 | row);
  if (states_deferred_) return g;
  const auto* assignment = workers_ ? &workers_->assignment() : nullptr;
  for (size_t a = 0; a < states_.size(); ++a) {
    // A helper grows the states it owns itself, from the batch's group count.
    if (independent(a) && !(assignment && (*assignment)[a])) states_[a].push();
  }
  return g;
}

void Aggregation::catch_up_states() {
  states_deferred_ = false;
  const auto* assignment = workers_ ? &workers_->assignment() : nullptr;
  for (size_t a = 0; a < states_.size(); ++a) {
    if (!independent(a) || (assignment && (*assignment)[a])) continue;
    States& s = states_[a];
    if (s.size() < group_count_) s.push_n(size_t(group_count_ - s.size()));
  }
}

void Aggregation::allow_led_groups(const bind::Plan& plan) {
  // Pair groups (a number and a text) find every pair-able key in pairs_,
  // which the led road's settling into encoded_ would split.
  if (!led_groups() || !optimise_ || group_count_ != 0 || plan.group_by.size() < 2 ||
      !plan.group_by[0].type.is_exact() || pairs_) {
    return;
  }
  // At least one TEXT or BLOB key beside the first (wide rows; and never
  // the packed pairs of two numeric keys).
  bool bytes = false;
  for (size_t j = 1; j < plan.group_by.size(); ++j) {
    switch (plan.group_by[j].type.tag) {
      case types::Tag::Text:
      case types::Tag::Binary: bytes = true; break;
      case types::Tag::Int:
      case types::Tag::Decimal:
      case types::Tag::Date:
      case types::Tag::Bool: break;
      default: return;
    }
  }
  led_ = bytes;
}

bool Aggregation::led_takes(const bind::Plan& plan, const EvaluatedBatch& batch,
                            const std::vector<uint64_t>* ids_out) const {
  if (!led_ || ids_out || batch.prepared || batch.key_source || batch.routed || workers_ ||
      distinct_workers_ || fold_ || partitioned_ || tokens_ || row_tokens_ ||
      batch.keys.size() != plan.group_by.size() || key_values_.size() != batch.keys.size()) {
    return false;
  }
  for (size_t j = 0; j < batch.keys.size(); ++j) {
    const arrow::DataType& type = *batch.keys[j].array->type;
    if (!led_types_.empty() && !(type == *led_types_[j])) return false;
    switch (type.id) {
      case arrow::TypeId::Decimal128: break;
      case arrow::TypeId::Utf8:
      case arrow::TypeId::Binary:
      case arrow::TypeId::Date32:
      case arrow::TypeId::Boolean:
        if (j == 0) return false;
        break;
      default: return false;
    }
  }
  return true;
}

bool Aggregation::led_groups_of(const EvaluatedBatch& batch, std::vector<uint64_t>& ids,
                                std::vector<uint64_t>& widths) {
  const size_t n = batch.keys.size();
  std::vector<const arrow::ArrayData*> columns(n);
  for (size_t j = 0; j < n; ++j) columns[j] = batch.keys[j].array.get();
  const arrow::ArrayData& lead = *columns[0];
  // Row i's other keys against those of group g (made before this batch).
  const auto same_as_group = [&](uint64_t i, uint64_t g) {
    for (size_t j = 1; j < n; ++j) {
      const bool valid = columns[j]->is_valid(int64_t(i));
      if (valid != key_values_[j].valid(size_t(g))) return false;
      if (!valid) continue;
      if (!key_values_[j].equals(size_t(g), *columns[j], int64_t(i))) return false;
    }
    return true;
  };
  // Row i's other keys against row r's of this batch.
  const auto same_as_row = [&](uint64_t i, uint64_t r) {
    for (size_t j = 1; j < n; ++j) {
      const arrow::ArrayData& a = *columns[j];
      const bool valid = a.is_valid(int64_t(i));
      if (valid != a.is_valid(int64_t(r))) return false;
      if (!valid) continue;
      bool same = false;
      switch (a.type->id) {
        case arrow::TypeId::Decimal128: same = a.decimal_value(int64_t(i)) == a.decimal_value(int64_t(r)); break;
        case arrow::TypeId::Utf8:
        case arrow::TypeId::Binary:
          same = KeyList::same_bytes(a.binary_value(int64_t(i)), a.binary_value(int64_t(r)));
          break;
        case arrow::TypeId::Date32: same = a.values<int32_t>()[i] == a.values<int32_t>()[r]; break;
        case arrow::TypeId::Boolean: same = a.bool_value(int64_t(i)) == a.bool_value(int64_t(r)); break;
        default: break;
      }
      if (!same) return false;
    }
    return true;
  };
  // The row that makes each group new in this batch, beside its key row's width.
  std::vector<uint64_t> first_rows;
  uint64_t next = group_count_;
  // The groups made before this batch that its rows find, looked up first
  // (the batch adds keys to the index but never remaps one): the key
  // values of the group a row some rows on compares with are then fetched
  // toward the cache while this row is compared, since rows meet their
  // old groups in no order (a join's output in its probe's order). `ids`
  // holds them until each row's own group overwrites its entry.
  constexpr uint64_t kNotOld = UINT64_MAX;
  constexpr uint64_t kNear = 8, kFar = 16, kIndexAhead = 48;
  const bool known = group_count_ != 0;
  if (known) {
    for (uint64_t i = 0; i < batch.rows; ++i) {
      if (i + kIndexAhead < batch.rows && lead.is_valid(int64_t(i + kIndexAhead))) {
        led_index_.prefetch(lead.decimal_value(int64_t(i + kIndexAhead)));
      }
      const std::optional<uint64_t> g =
          lead.is_valid(int64_t(i)) ? led_index_.get(lead.decimal_value(int64_t(i))) : std::nullopt;
      ids[size_t(i)] = g ? *g : kNotOld;
    }
  }
  const auto fetch = [&](uint64_t r, int stage) {
    const uint64_t g = ids[size_t(r)];
    if (g == kNotOld) return;
    for (size_t j = 1; j < n; ++j) key_values_[j].prefetch(size_t(g), stage);
  };
  for (uint64_t i = 0; i < batch.rows; ++i) {
    const bool valid = lead.is_valid(int64_t(i));
    if (known) {
      if (i + kFar < batch.rows) fetch(i + kFar, 0);
      if (i + kNear < batch.rows) fetch(i + kNear, 1);
    }
    const std::optional<uint64_t> found = known && ids[size_t(i)] != kNotOld ? std::optional<uint64_t>(ids[size_t(i)])
                                          : valid ? led_index_.get(lead.decimal_value(int64_t(i)))
                                                  : led_null_;
    uint64_t g;
    if (found) {
      g = *found;
      // A row of the previous row's group (a join's rows of one order, say)
      // is compared with that row, whose values are at hand and equal the
      // group's.
      const bool same = i != 0 && ids[size_t(i - 1)] == g ? same_as_row(i, i - 1)
                        : g < group_count_                       ? same_as_group(i, g)
                                                                 : same_as_row(i, first_rows[size_t(g - group_count_)]);
      if (!same) return false;
    } else {
      const uint64_t width = arrow::compute::row_width(columns, int64_t(i));
      if (width < kLedLeastRowBytes) return false;
      g = next++;
      if (valid) led_index_.insert(lead.decimal_value(int64_t(i)), g); else led_null_ = g;
      first_rows.push_back(i);
      widths.push_back(width);
    }
    ids[size_t(i)] = g;
  }
  return true;
}

Status Aggregation::settle_led() {
  if (!led_) return Ok();
  led_ = false;
  led_index_ = group_index::NumericGroups();
  led_null_.reset();
  // The groups' key rows, encoded from their key values as columns of the
  // batches' types, some thousands of groups at a time (each such slice
  // reserving what a batch's key rows reserve); each group already paid
  // for its place in the table when it was made.
  constexpr uint64_t kSettleRows = 4096;
  for (uint64_t first = 0; first < group_count_; first += kSettleRows) {
    const uint64_t end = std::min(group_count_, first + kSettleRows);
    std::vector<expr::Value> columns;
    for (size_t j = 0; j < key_values_.size(); ++j) {
      const arrow::TypeRef& type = led_types_.at(j);
      const types::Type as = type->id == arrow::TypeId::Decimal128 ? types::Type::decimal(type->scale)
                                                                    : key_values_[j].type();
      QX_ASSIGN_OR_RETURN(arrow::ArrayRef column, key_values_[j].array(first, end, as));
      if (!(*column->type == *type)) column = arrow::relabel(column, type);
      columns.push_back(expr::Value{std::move(column), nullptr});
    }
    QX_ASSIGN_OR_RETURN(keys::Keys rows, keys::Keys::with_text_encoding(columns, end - first, *budget_, optimise_));
    for (uint64_t g = first; g < end; ++g) {
      const std::string_view row = rows.row(g - first);
      encoded_.insert_absent(row, g, encoded_.hash(row));
    }
  }
  return Ok();
}

Status Aggregation::update(const bind::Plan& plan, Metrics& metrics, EvaluatedBatch batch) {
  if (fold_) {
    ++metrics.partition_fold_batches;
    return fold_->update(plan, std::move(batch));
  }
  if (partitioned_) return Err("internal: aggregation updated after its partitioned finish");
  Status status = update_rows(plan, metrics, std::move(batch));
  // DISTINCT batches still queued on helper threads came before this one:
  // their failure is the one the serial road meets first.
  if (!status && distinct_workers_) {
    if (Status queued = distinct_workers_->drain(states_); !queued) return queued;
  }
  return status;
}

Status Aggregation::update_rows(const bind::Plan& plan, Metrics& metrics, EvaluatedBatch batch,
                                std::vector<uint64_t>* ids_out) {
  // Keys moved by key_shift: the fold by runs moves each run's key as it
  // looks it up; every other road reads a column of the moved keys.
  if (batch.key_shift != 0 &&
      !(optimise_ && batch.keys.size() == 1 && is_decimal_array(batch.keys[0]) && !ids_out && !batch.grouped &&
        !batch.routed && !workers_ && !distinct_workers_ && !led_)) {
    QX_RETURN_IF_ERROR(shift_keys(batch));
  }
  // Text keys that came as dictionary entry numbers (a hashed partition's
  // rows of a scan: scan_projection::Projection::listed_entry_keys) are
  // numbered by entry where the pair index takes them; every other road
  // reads their text.
  if (std::any_of(batch.keys.begin(), batch.keys.end(),
                  [](const expr::Value& k) { return k.array->id() == arrow::TypeId::Dictionary; })) {
    std::array<bool, 2> paired{false, false};
    if (pairs_ && batch.keys.size() == 2 && !batch.grouped && !batch.key_source) {
      for (size_t j = 0; j < 2; ++j) paired[j] = pair_texts_[j].has_value();
    }
    QX_RETURN_IF_ERROR(entry_keys_as_text(batch, paired));
  }
  if (batch.routed && distinct_workers_ && !ids_out && !batch.grouped) {
    return update_routed(plan, metrics, std::move(batch));
  }
  // DISTINCT aggregates (and COUNTs beside them), applied here without
  // helpers, over keys of few values (a text key read row by row would be
  // encoded and looked up per row, most of the time of such a query on
  // one worker).
  if (distinct_workers_ && !ids_out && !batch.grouped && !batch.routed && !batch.prepared && !workers_ &&
      !tokens_ && !row_tokens_ && optimise_ && !coding_declined_ && !plan.group_by.empty() &&
      batch.keys.size() == plan.group_by.size() &&
      !(batch.keys.size() == 1 && is_decimal_array(batch.keys[0])) && distinct_workers_->alone() &&
      distinct_workers_->queues()) {
    if (auto codes = batch_groups::local_codes(batch.keys, batch.rows)) {
      return update_coded(plan, metrics, std::move(batch), **codes);
    }
    coding_declined_ = true;
  }
  const auto started = Clock::now();
  const uint64_t rows = batch.rows;
  const bool fast = optimise_;
  if (batch.grouped) grouped_rows_ += batch.grouped->source_rows;
  tokenized_ = false;

  const arrow::ArrayData* numeric_column = nullptr;
  if (fast && batch.keys.size() == 1 && is_decimal_array(batch.keys[0])) {
    numeric_column = batch.keys[0].array.get();
    if (window_enabled_) {
      if (numeric_.prepare(*budget_)) ++metrics.dense_window_rebuilds;
      if (auto bytes = numeric_.window_bytes()) {
        ++metrics.dense_window_batches;
        metrics.peak_dense_window_bytes = std::max(metrics.peak_dense_window_bytes, *bytes);
      }
    }
  }
  // Two INTEGER/DECIMAL, DATE or TEXT keys: rows whose two values fit 64
  // bits find their group in pairs_, by the pair of values; key rows are
  // encoded only for a batch that holds some other key (a NULL, a wider
  // value).
  const arrow::ArrayData* pair_a = nullptr;
  const arrow::ArrayData* pair_b = nullptr;
  const uint64_t* pair_words[2] = {nullptr, nullptr};
  std::vector<uint64_t> pair_hashes;
  std::optional<memory::Reservation> pair_hashes_held;
  bool all_pairs = false;
  // A TEXT or DATE key among the pair (its words made here: numbers of
  // texts, days).
  const bool pair_text = pair_texts_[0] || pair_texts_[1];
  const bool pair_made = pair_text || pair_dates_[0] || pair_dates_[1];
  std::vector<uint64_t> made_words[2];
  memory::Reservation made_words_held;
  if (pairs_ && batch.keys.size() == 2) {
    // Every batch of a TEXT pair key takes the pair road: a text key found
    // in encoded_ by one batch and in pairs_ by another would be two groups.
    for (size_t j = 0; j < 2; ++j) {
      const arrow::TypeId id = batch.keys[j].array->id();
      if (pair_texts_[j] && id != arrow::TypeId::Utf8 && id != arrow::TypeId::Dictionary) {
        return Err("internal: a TEXT pair key not of Utf8 values");
      }
      if (pair_dates_[j] && batch.keys[j].array->id() != arrow::TypeId::Date32) {
        return Err("internal: a DATE pair key not of Date32 values");
      }
    }
  }
  const auto pairs_with = [&](size_t j) {
    return pair_texts_[j] || pair_dates_[j] || is_decimal_array(batch.keys[j]);
  };
  if (pairs_ && !numeric_column && batch.keys.size() == 2 && pairs_with(0) && pairs_with(1)) {
    pair_a = batch.keys[0].array.get();
    pair_b = batch.keys[1].array.get();
    const arrow::ArrayData* pair_keys[2] = {pair_a, pair_b};
    for (size_t j = 0; j < 2; ++j) {
      const arrow::ArrayData& k = *pair_keys[j];
      if (!pair_texts_[j] && !pair_dates_[j]) {
        pair_words[j] = reinterpret_cast<const uint64_t*>(k.buffers[1]->data()) + 2 * k.offset;
        continue;
      }
      const uint64_t length = uint64_t(k.length);
      if (length >= (uint64_t{1} << 59)) return Err("group index size overflow");
      QX_ASSIGN_OR_RETURN(memory::Reservation words_held, budget_->reserve(16 * length));
      made_words_held.absorb(std::move(words_held));
      if (pair_dates_[j]) {
        // A day's word is its number of days, the high word its sign.
        const int32_t* days = k.values<int32_t>();
        std::vector<uint64_t>& words = made_words[j];
        words.resize(size_t(2 * length));
        for (uint64_t i = 0; i < length; ++i) {
          const int64_t d = days[i];
          words[size_t(2 * i)] = uint64_t(d);
          words[size_t(2 * i + 1)] = uint64_t(d >> 63);
        }
      } else {
        Status numbered = Ok();
        if (!number_texts(j, k, made_words[j], numbered)) return numbered;
      }
      pair_words[j] = made_words[j].data();
    }
    if (rows >= (uint64_t{1} << 61)) return Err("group index size overflow");
    QX_ASSIGN_OR_RETURN(memory::Reservation r, budget_->reserve(rows * 8));
    pair_hashes_held.emplace(std::move(r));
    pair_hashes.resize(size_t(rows));
    all_pairs = true;
    for (uint64_t i = 0; i < rows; ++i) {
      const uint64_t k = batch.key_source ? (*batch.key_source)[i] : i;
      if (!pair_at(pair_a, pair_b, pair_words, k)) {
        all_pairs = false;
        continue;
      }
      pair_hashes[i] = pairs_->hash(pair_words[0][2 * k], pair_words[1][2 * k]);
    }
  }
  // Rows that do not pair (a NULL) are found by key rows of their text.
  if (!all_pairs && pair_text) {
    QX_RETURN_IF_ERROR(entry_keys_as_text(batch, {false, false}));
    if (pair_a) {
      pair_a = batch.keys[0].array.get();
      pair_b = batch.keys[1].array.get();
    }
  }
  std::optional<keys::Keys> encoded;
  const keys::Keys* key_rows = nullptr;
  // Rows read elsewhere: with key rows encoded upstream, or where every row
  // is a pair of 64-bit keys (a partition's rows of a routed batch).
  if (batch.key_source &&
      (batch.key_source->size() != rows || numeric_column || (!batch.prepared && !all_pairs))) {
    return Err("internal: key rows read elsewhere without prepared keys");
  }
  // Groups led by their first key: the batch's tentative groups, and the
  // widths of the key rows of its new groups, held under what its key rows
  // would have reserved; otherwise the groups settle into encoded_ first.
  bool led = false;
  std::vector<uint64_t> led_ids, led_widths;
  std::optional<memory::Reservation> led_held;
  if (led_ && !plan.group_by.empty()) {
    if (led_takes(plan, batch, ids_out)) {
      QX_ASSIGN_OR_RETURN(const uint64_t bytes, keys::reserved_bytes(batch.keys, rows));
      QX_ASSIGN_OR_RETURN(memory::Reservation held, budget_->reserve(bytes));
      led_held.emplace(std::move(held));
      if (led_types_.empty()) {
        for (const auto& k : batch.keys) led_types_.push_back(k.array->type);
      }
      led_ids.resize(size_t(rows));
      led = led_groups_of(batch, led_ids, led_widths);
      if (!led) {
        std::vector<uint64_t>().swap(led_ids);
        std::vector<uint64_t>().swap(led_widths);
        led_held.reset();
      }
    }
    if (!led) QX_RETURN_IF_ERROR(settle_led());
  }
  if (led) {
    ++metrics.led_group_batches;
  } else if (batch.prepared) {
    key_rows = &*batch.prepared;
  } else if (!numeric_column && !plan.group_by.empty() && !all_pairs) {
    QX_ASSIGN_OR_RETURN(auto k, keys::Keys::with_text_encoding(batch.keys, rows, *budget_, fast));
    encoded.emplace(std::move(k));
    key_rows = &*encoded;
  }
  if (bool estimated = false; !plan.group_by.empty() && !batch.grouped && !ids_out &&
                               room_ahead(rows, numeric_column != nullptr, &estimated)) {
    ++metrics.group_room_ahead;
    if (estimated) ++metrics.group_room_estimated;
  }
  metrics.aggregation_preparation_seconds += seconds_since(started);
  const auto updating = Clock::now();

  if (numeric_column && !ids_out && !batch.grouped && !workers_ && !distinct_workers_) {
    QX_ASSIGN_OR_RETURN(bool folded, update_runs(plan, batch, *numeric_column, rows));
    if (folded) {
      ++metrics.fast_state_updates;
      metrics.aggregation_seconds += seconds_since(updating);
      return Ok();
    }
  }
  if (batch.key_shift != 0) {
    QX_RETURN_IF_ERROR(shift_keys(batch));
    numeric_column = batch.keys[0].array.get();
  }

  if (batch.grouped && workers_) return Err("internal: grouped batch with aggregate helpers");
  // One SUM/AVG over groups folds its values while groups are assigned.
  const bool inline_sum =
      !ids_out && !batch.grouped && plan.aggregates.size() == 1 && !plan.group_by.empty() && independent(0) &&
      (plan.aggregates[0].kind == bind::Aggregate::Sum ||
       plan.aggregates[0].kind == bind::Aggregate::Avg) &&
      !plan.aggregates[0].distinct && !batch.inputs.empty() && batch.inputs[0] &&
      is_decimal_array(*batch.inputs[0]);

  std::vector<uint64_t> ids;
  std::optional<memory::Reservation> ids_reservation;
  if (!inline_sum && !plan.group_by.empty()) {
    if (rows >= (uint64_t{1} << 61)) return Err("group index size overflow");
    QX_ASSIGN_OR_RETURN(memory::Reservation r, budget_->reserve(rows * 8));
    ids_reservation.emplace(std::move(r));
    ids.resize(rows);
  }

  count_widened_sums();
  const uint64_t numeric_cost = state_cost_ + 192;
  // Compact: besides encoded_group_bytes_, a group's encounter token (24
  // bytes, or 8 for a row token, twice) when tokens are kept, and per key
  // byte 3 in the table's
  // run of keys (twice, and once more while the run grows) and 1 in the
  // copy a TEXT or BLOB key column holds (with 32 per such column for its
  // allocation).
  const uint64_t token_bytes = tokens_ ? 48 : row_tokens_ ? 16 : 0;
  const uint64_t compact_base = encoded_group_bytes_ + token_bytes + 32 * text_keys_;
  const uint64_t key_byte_factor = text_keys_ > 0 ? 4 : 3;

  group_lookup::ShortCache cache;
  bool made_cache = false;
  if (!numeric_column && !pair_a && key_rows && fast && rows >= 64 && encoded_.size() <= 64 &&
      key_rows->rows() > 0 && key_rows->row(0).size() <= 16 &&
      pool_ >= group_lookup::ShortCache::kBytes) {
    pool_ -= group_lookup::ShortCache::kBytes;
    cache = group_lookup::ShortCache::make();
    made_cache = true;
  }

  const arrow::ArrayData* inline_input = inline_sum ? batch.inputs[0]->array.get() : nullptr;
  States* inline_state = inline_sum ? &states_[0] : nullptr;

  Status status = Ok();
  // The common shape: encoded rows stored contiguously, ids collected for
  // the state loop. One tight loop, no per-row route choice.
  uint64_t assigned = 0;
  // A new group of encoded key rows: paid for, made, its key values kept and
  // its row put in the table (by `hash` when the row was hashed, else
  // through the short cache). Nothing when the budget refused (`status`).
  auto add_encoded = [&](uint64_t i, std::string_view row_key, const uint64_t* hash) -> std::optional<uint64_t> {
    if (!charge(compact_base + key_byte_factor * row_key.size(), cache, status)) return std::nullopt;
    const uint64_t g = new_group(i);
    const size_t columns = std::min({batch.keys.size(), key_values_.size(), plan.group_by.size()});
    for (size_t j = 0; j < columns; ++j) {
      if (keeps_key(j)) key_values_[j].append(*batch.keys[j].array, int64_t(batch.key_source ? (*batch.key_source)[i] : i));
    }
    if (hash) {
      encoded_.insert_absent(row_key, g, *hash);
    } else {
      encoded_.insert(row_key, g);
    }
    return g;
  };
  // Nothing reads the states until every row has its group (the inline
  // sum reads them in the loop): the new groups' states are made after
  // the loops, a batch's worth at a time, rather than pushed one by one.
  if (!plan.group_by.empty()) states_deferred_ = !inline_state;
  const keys::Keys::Contiguous contiguous =
      key_rows && !numeric_column && !pair_a && !inline_state ? key_rows->contiguous()
                                                   : keys::Keys::Contiguous{};
  if (contiguous.data && !plan.group_by.empty()) {
    const uint8_t* data = contiguous.data;
    const uint64_t* offsets = contiguous.offsets;
    uint64_t* out = ids.data();
    auto key_at = [data, offsets](uint64_t i) {
      return std::string_view(reinterpret_cast<const char*>(data) + offsets[i], size_t(offsets[i + 1] - offsets[i]));
    };
    if (cache.exists()) {
      for (; assigned < rows; ++assigned) {
        auto found = cache.get(encoded_, key_at(assigned));
        if (!found) break;
        out[assigned] = *found;
      }
    } else if (encoded_.size() > 0) {
      // Keys of many groups (each lookup missing the cache three times
      // over, about 70 ns a key among 17,000 groups): the rows ahead are
      // hashed, their hashes kept in a ring, and what their lookups will
      // read fetched in stages (EncodedGroups::prefetch). A key not found
      // makes its group here: leaving the ring at the first new key sent
      // the rest of the batch through the loop below, one cache miss after
      // another (a batch of groups joined on a lane, of 17,000 keys, meets
      // a new one in most batches).
      constexpr uint64_t kRing = 32, kSlotAhead = 24, kEntryAhead = 16, kBytesAhead = 8;
      std::array<uint64_t, kRing> hashes;
      const uint64_t primed = std::min<uint64_t>(rows, kSlotAhead);
      for (uint64_t i = 0; i < primed; ++i) {
        hashes[i % kRing] = encoded_.hash(key_at(i));
        encoded_.prefetch(hashes[i % kRing]);
      }
      for (; assigned < rows; ++assigned) {
        const uint64_t i = assigned;
        if (i + kSlotAhead < rows) {
          const uint64_t h = encoded_.hash(key_at(i + kSlotAhead));
          hashes[(i + kSlotAhead) % kRing] = h;
          encoded_.prefetch(h);
        }
        if (i + kEntryAhead < rows) encoded_.prefetch_entry(hashes[(i + kEntryAhead) % kRing]);
        if (i + kBytesAhead < rows) encoded_.prefetch_bytes(hashes[(i + kBytesAhead) % kRing]);
        const std::string_view row_key = key_at(i);
        auto found = encoded_.lookup(row_key, hashes[i % kRing]);
        if (!found) {
          found = add_encoded(i, row_key, &hashes[i % kRing]);
          if (!found) break;
        }
        out[assigned] = *found;
      }
    }
  }
  if (!plan.group_by.empty()) {
    constexpr uint64_t kNumericAhead = 16;
    bool has_last = false;
    int128 last_key = 0;
    uint64_t last_group = 0;
    bool has_last_row_key = false;
    std::string_view last_row_key;
    uint64_t last_row_group = 0;
    size_t led_made = 0;
    // A refused charge in the loop above leaves no row for this one.
    for (uint64_t i = status ? assigned : rows; i < rows; ++i) {
      uint64_t g;
      if (led) {
        g = led_ids[size_t(i)];
        // The first row of a new group: paid for and made as the encoded
        // road makes it.
        if (g == group_count_) {
          if (!charge(compact_base + key_byte_factor * led_widths[led_made++], cache, status)) break;
          g = new_group(i);
          for (size_t j = 0; j < batch.keys.size(); ++j) key_values_[j].append(*batch.keys[j].array, int64_t(i));
        }
      } else if (numeric_column) {
        if (numeric_column->is_null(int64_t(i))) {
          if (null_group_) {
            g = *null_group_;
          } else {
            if (!charge(numeric_cost, cache, status)) break;
            g = new_group(i);
            if (!numeric_keys_) numeric_keys_.emplace();
            push_kept(*numeric_keys_, types::int128{0});
            null_group_ = g;
          }
        } else {
          const int128 k = numeric_column->decimal_value(int64_t(i));
          // Keys in no order miss the cache on their window slot or table
          // slot: the place of a row some steps ahead is fetched meanwhile.
          if (i + kNumericAhead < rows) numeric_.prefetch(numeric_column->decimal_value(int64_t(i + kNumericAhead)));
          // Rows of one key often come together (files sorted or clustered
          // by it): the previous row's group answers without a lookup.
          auto found = has_last && k == last_key ? std::optional<uint64_t>(last_group) : numeric_.get(k);
          if (found) {
            g = *found;
          } else {
            if (!charge(numeric_cost, cache, status)) break;
            g = new_group(i);
            if (!numeric_keys_) numeric_keys_.emplace();
            push_kept(*numeric_keys_, k);
            numeric_.insert(k, g);
          }
          has_last = true;
          last_key = k;
          last_group = g;
        }
      } else if (pair_a && pair_at(pair_a, pair_b, pair_words,
                                   batch.key_source ? (*batch.key_source)[i] : i)) {
        const uint64_t k = batch.key_source ? (*batch.key_source)[i] : i;
        const uint64_t a = pair_words[0][2 * k], b = pair_words[1][2 * k];
        // The slot of a row some steps ahead is fetched while this one
        // is looked up.
        if (i + 16 < rows) pairs_->prefetch(pair_hashes[size_t(i + 16)]);
        if (i + 8 < rows) pairs_->prefetch_key(pair_hashes[size_t(i + 8)]);
        const uint64_t h = pair_hashes[size_t(i)];
        if (auto found = pairs_->find(a, b, h)) {
          g = *found;
        } else {
          // A text key's bytes in its list, as an encoded group's are.
          uint64_t text_bytes = 0;
          if (pair_text) {
            for (size_t j = 0; j < 2; ++j) {
              if (pair_texts_[j] && keeps_key(j)) {
                text_bytes += 32 + uint64_t(key_text(*batch.keys[j].array, int64_t(k)).size());
              }
            }
          }
          if (!charge(pair_group_bytes_ + token_bytes + text_bytes, cache, status)) break;
          if (group_count_ > group_index::PairGroups::kMaxId) {
            status = Err("group index size overflow");
            break;
          }
          g = new_group(i);
          if (!pair_made) {
            if (keeps_key(0)) key_values_[0].append_fitting(*batch.keys[0].array, int64_t(k), int64_t(a));
            if (keeps_key(1)) key_values_[1].append_fitting(*batch.keys[1].array, int64_t(k), int64_t(b));
          } else {
            const uint64_t words[2] = {a, b};
            for (size_t j = 0; j < 2; ++j) {
              if (!keeps_key(j)) continue;
              if (const arrow::ArrayData& key = *batch.keys[j].array; key.id() == arrow::TypeId::Dictionary) {
                // The entry's text, as the dictionary holds it.
                key_values_[j].append(*key.dictionary, int64_t(key.values<uint16_t>()[k]));
              } else if (pair_texts_[j] || pair_dates_[j]) {
                key_values_[j].append(*batch.keys[j].array, int64_t(k));
              } else {
                key_values_[j].append_fitting(*batch.keys[j].array, int64_t(k), int64_t(words[j]));
              }
            }
          }
          pairs_->insert_absent(a, b, h, g);
        }
      } else if (const std::string_view row_key = key_rows->row(i);
                 has_last_row_key && row_key == last_row_key) {
        // The key of the row before (rows of a join's output come in runs
        // of one build row, sorted or clustered keys in runs): its group,
        // without a hash or a lookup. Not beside the short cache, whose
        // lookups are cheap and counted.
        g = last_row_group;
      } else {
        // Keys the short cache cannot hold are hashed once here, for the
        // lookup and, when the key is new, its insertion.
        const bool hashed = !cache.exists() || row_key.size() > 16;
        uint64_t hash = 0;
        std::optional<uint64_t> found;
        if (hashed) {
          if (cache.exists()) ++cache.bypasses;
          hash = encoded_.hash(row_key);
          found = encoded_.lookup(row_key, hash);
        } else {
          found = cache.get(encoded_, row_key);
        }
        if (!found) {
          found = add_encoded(i, row_key, hashed ? &hash : nullptr);
          if (!found) break;
        }
        g = *found;
        has_last_row_key = !cache.exists();
        last_row_key = row_key;
        last_row_group = g;
      }
      if (inline_state) {
        if (inline_input->is_valid(int64_t(i))) {
          status = inline_state->add_sum(g, inline_input->decimal_value(int64_t(i)));
          if (!status) break;
          status = add_count(inline_state->counts[g], 1);
          if (!status) break;
        }
      } else {
        ids[i] = g;
      }
    }
    if (states_deferred_) catch_up_states();
  }
  if (cache.exists()) {
    cache.release();
    pool_ += group_lookup::ShortCache::kBytes;
  }
  if (made_cache) {
    ++metrics.short_cache_batches;
    metrics.short_cache_hits += cache.hits;
    metrics.short_cache_misses += cache.misses;
    metrics.short_cache_bypasses += cache.bypasses;
    metrics.peak_short_cache_bytes =
        std::max(metrics.peak_short_cache_bytes, group_lookup::ShortCache::kBytes);
  }
  if (!status) return status;
  if (ids_out) {
    metrics.aggregation_seconds += seconds_since(updating);
    *ids_out = std::move(ids);
    return Ok();
  }

  // Without keys a grouped batch's rows are all the one group's.
  if (batch.grouped && plan.group_by.empty()) ids.assign(size_t(rows), 0);
  if (batch.grouped) {
    const GroupedInputs& grouped = *batch.grouped;
    for (size_t a = 0; a < plan.aggregates.size() && a < states_.size(); ++a) {
      if (!independent(a)) continue;
      const arrow::ArrayData* sums = a < grouped.sums.size() ? grouped.sums[a].get() : nullptr;
      const arrow::ArrayData* counts =
          a < grouped.counts.size() && grouped.counts[a] ? grouped.counts[a].get() : grouped.rows.get();
      if (a < grouped.extremes.size() && grouped.extremes[a]) {
        // A batch group's extreme folds in like one row holding it, its
        // count like that many rows.
        const arrow::ArrayData& extremes = *grouped.extremes[a];
        const int64_t* n = counts->values<int64_t>();
        if (exact_extremes(states_[a], plan.aggregates[a], &extremes)) {
          for (size_t i = 0; i < ids.size(); ++i) {
            if (n[i] < 0) return Err("internal: negative group count");
          }
          QX_RETURN_IF_ERROR(fold_exact_extremes(states_[a], plan.aggregates[a].kind == bind::Aggregate::Max,
                                                 extremes, ids.size(), [&](uint64_t i) { return ids[i]; }, n));
          continue;
        }
        for (size_t i = 0; i < ids.size(); ++i) {
          if (n[i] < 0) return Err("internal: negative group count");
          if (n[i] == 0) continue;
          QX_RETURN_IF_ERROR(add_count(states_[a].counts[ids[i]], uint64_t(n[i]) - 1));
          QX_RETURN_IF_ERROR(apply_value(states_[a], plan.aggregates[a], &extremes, int64_t(i),
                                         ids[i], *budget_));
        }
        continue;
      }
      const arrow::ArrayData* highs = a < grouped.highs.size() ? grouped.highs[a].get() : nullptr;
      const arrow::ArrayData* lows = a < grouped.lows.size() ? grouped.lows[a].get() : nullptr;
      QX_RETURN_IF_ERROR(states_[a].fold_grouped(sums, *counts, ids, highs, lows));
    }
  } else if (!inline_sum && workers_) {
    aggregate_workers::Batch shared;
    shared.inputs = std::move(batch.inputs);
    shared.inputs.resize(plan.aggregates.size());
    shared.group_ids = std::move(ids);
    shared.reservation = std::move(ids_reservation);
    shared.rows = rows;
    shared.group_count = group_count_;
    QX_ASSIGN_OR_RETURN(auto done, workers_->update(states_, plan.aggregates, sharing_,
                                                    std::move(shared)));
    metrics.fast_state_updates += done.first;
    metrics.helper_batches += 1;
    metrics.helper_seconds += done.second;
  } else if (!inline_sum) {
    const bool no_keys = plan.group_by.empty();
    const size_t count = std::min(batch.inputs.size(), plan.aggregates.size());
    if (distinct_workers_) {
      QX_RETURN_IF_ERROR(
          distinct_workers_->update(batch.inputs, ids, no_keys, rows, group_count_, states_));
    }
    for (size_t a = 0; a < count; ++a) {
      if (!independent(a)) continue;
      if (distinct_workers_ && distinct_workers_->owns(a)) continue;
      const bind::Agg& agg = plan.aggregates[a];
      const arrow::ArrayData* input = batch.inputs[a] ? batch.inputs[a]->array.get() : nullptr;
      States& s = states_[a];
      if (agg.distinct || agg.kind == bind::Aggregate::Min || agg.kind == bind::Aggregate::Max) {
        std::optional<memory::Reservation> scratch;
        if (input) {
          QX_ASSIGN_OR_RETURN(scratch, binary_key_scratch(*input, *budget_));
        }
        const uint64_t n = no_keys ? rows : ids.size();
        auto group_of = [&](uint64_t i) { return no_keys ? uint64_t{0} : ids[i]; };
        if (agg.distinct && input && input->type->id != arrow::TypeId::Null && n > 0) {
          // Rows are hashed first and the table slot of a row some steps
          // ahead is prefetched while this one is probed; the rows are still
          // applied one by one, in order.
          constexpr uint64_t kAhead = 12;
          QX_ASSIGN_OR_RETURN(memory::Reservation hashes_held, budget_->reserve(sat_mul(n, 8)));
          std::vector<uint64_t> hashes(n);
          for (uint64_t i = 0; i < n; ++i) {
            if (input->is_valid(int64_t(i))) hashes[i] = s.distinct->hash(group_of(i), *input, int64_t(i));
          }
          for (uint64_t i = 0; i < n; ++i) {
            if (i + kAhead < n) s.distinct->prefetch(hashes[i + kAhead]);
            QX_RETURN_IF_ERROR(
                apply_value(s, agg, input, int64_t(i), group_of(i), *budget_, &hashes[i]));
          }
        } else if (no_keys && !agg.distinct && input && input->type->id == arrow::TypeId::Decimal128) {
          // One group and an exact argument: the batch's extreme is found
          // first and applied as its row would be; every other valid row
          // would only have been counted.
          const bool maximum = agg.kind == bind::Aggregate::Max;
          int64_t best = -1;
          int128 best_value = 0;
          uint64_t valid = 0;
          for (uint64_t i = 0; i < n; ++i) {
            if (input->null_count != 0 && input->is_null(int64_t(i))) continue;
            const int128 v = input->decimal_value(int64_t(i));
            ++valid;
            if (best < 0 || (maximum ? v > best_value : v < best_value)) {
              best = int64_t(i);
              best_value = v;
            }
          }
          if (best >= 0) {
            QX_RETURN_IF_ERROR(add_count(s.counts[0], valid - 1));
            QX_RETURN_IF_ERROR(apply_value(s, agg, input, best, 0, *budget_));
          }
        } else if (!no_keys && exact_extremes(s, agg, input)) {
          QX_RETURN_IF_ERROR(fold_exact_extremes(s, agg.kind == bind::Aggregate::Max, *input, n,
                                                 [&](uint64_t i) { return ids[i]; }));
        } else {
          for (uint64_t i = 0; i < n; ++i)
            QX_RETURN_IF_ERROR(apply_value(s, agg, input, int64_t(i), group_of(i), *budget_));
        }
      } else {
        QX_ASSIGN_OR_RETURN(bool took_fast,
                            s.update_plain(agg.kind, input, ids, rows, no_keys, fast));
        if (took_fast) ++metrics.fast_state_updates;
      }
    }
  }
  metrics.aggregation_seconds += seconds_since(updating);
  return Ok();
}

namespace {

// The (low, high) 64-bit words of a Decimal128 array's values, after its offset.
const uint64_t* decimal_words(const arrow::ArrayData& a) {
  return reinterpret_cast<const uint64_t*>(a.buffers[1]->data()) + 2 * a.offset;
}

// The end of the run of keys equal to row `i`'s, at most `rows`.
inline uint64_t run_end(const uint64_t* key, uint64_t i, uint64_t rows) {
  const uint64_t lo = key[2 * i], hi = key[2 * i + 1];
  uint64_t j = i + 1;
  while (j < rows && key[2 * j] == lo && key[2 * j + 1] == hi) ++j;
  return j;
}

// A run as the fold keeps it: its group above kRunBits, its length below.
constexpr unsigned kRunBits = 24;
constexpr uint64_t kRunMask = (uint64_t{1} << kRunBits) - 1;

// Adds rows [i, end) of `input` to the SUM/AVG state of group g one by one,
// through the checked adds and their messages.
[[gnu::noinline]] Status add_rows(States& s, const arrow::ArrayData& input, uint64_t i,
                                  uint64_t end, uint64_t g) {
  for (uint64_t r = i; r < end; ++r) {
    if (input.is_null(int64_t(r))) continue;
    QX_RETURN_IF_ERROR(s.add_sum(g, input.decimal_value(int64_t(r))));
    QX_RETURN_IF_ERROR(add_count(s.counts[g], 1));
  }
  return Ok();
}

// The run's sum, valid rows and absolute mass (the sum of the magnitudes,
// or a bound above it) for add_run_at_once; `outside` is non-zero when a
// value needs more than 64 bits.
struct RunSum {
  int128 total = 0;
  types::uint128 mass = 0;
  uint64_t outside = 0;
  uint64_t valid = 0;
};

// Exact: every value added in 128 bits.
inline RunSum run_sum_exact(const arrow::ArrayData& input, const uint64_t* words, uint64_t i, uint64_t end) {
  const bool all_valid = input.null_count == 0;
  RunSum out;
  for (uint64_t r = i; r < end; ++r) {
    if (!all_valid && input.is_null(int64_t(r))) continue;
    const int64_t lo = int64_t(words[2 * r]);
    out.outside |= words[2 * r + 1] ^ uint64_t(lo >> 63);
    out.total += lo;
    out.mass += lo < 0 ? types::uint128(-int128(lo)) : types::uint128(lo);
    ++out.valid;
  }
  return out;
}

// A run without NULLs whose values and sum stay well within 64 bits (the
// lines of one order): added in 64-bit registers, the magnitudes ORed
// (each at most that OR, so the mass at most the rows times it, which is
// what the checks then take). The 128-bit adds of run_sum_exact kept their
// sums on the stack, a store and a load per row on one chain. Nothing when
// the run has NULLs or a value of 34 bits or more; the exact sum then.
inline std::optional<RunSum> run_sum_narrow(const arrow::ArrayData& input, const uint64_t* words, uint64_t i,
                                            uint64_t end) {
  if (input.null_count != 0 || end - i >= (uint64_t{1} << 28)) return std::nullopt;
  uint64_t total = 0, magnitudes = 0, outside = 0;
  for (uint64_t r = i; r < end; ++r) {
    const uint64_t lo = words[2 * r];
    const uint64_t sign = uint64_t(int64_t(lo) >> 63);
    outside |= words[2 * r + 1] ^ sign;
    magnitudes |= (lo ^ sign) - sign;
    total += lo;
  }
  const uint64_t rows = end - i;
  // Fewer than 2^28 rows, every magnitude below 2^34: the sum stays below
  // 2^62 in magnitude, so the wrapped 64-bit one is exact.
  if (outside != 0 || magnitudes >= (uint64_t{1} << 34)) return std::nullopt;
  return RunSum{int128(int64_t(total)), types::uint128(rows) * magnitudes, 0, rows};
}

// The same at once, when no row-by-row check could fail on the way: every
// value fits 64 bits and the start's magnitude plus the run's absolute mass
// stays within the exact range, so every partial sum does too. False, with
// nothing changed, otherwise.
inline bool add_run_at_once(States& s, const arrow::ArrayData& input, const uint64_t* words,
                            uint64_t i, uint64_t end, uint64_t g) {
  const std::optional<RunSum> narrow = run_sum_narrow(input, words, i, end);
  const RunSum sum = narrow ? *narrow : run_sum_exact(input, words, i, end);
  const int128 total = sum.total;
  const types::uint128 mass = sum.mass;
  const uint64_t outside = sum.outside;
  const uint64_t valid = sum.valid;
  uint64_t& count = s.counts[g];
  if (outside != 0 || count > UINT64_MAX - valid) return false;
  if (s.small_sums) {
    // Within 64 bits the run's sum is the rows' one by one; past them the
    // rows go one by one (add_sum leaves the 64-bit list).
    int64_t& sum = (*s.small_sums)[g];
    int64_t r;
    if (int128(int64_t(total)) != total || __builtin_add_overflow(sum, int64_t(total), &r)) return false;
    sum = r;
    count += valid;
    return true;
  }
  int128 start;
  if (s.narrow_sums) {
    start = (*s.narrow_sums)[g];
  } else {
    const I256& sum = (*s.wide_sums)[g];
    if (!fits_128(sum)) return false;
    start = low_128(sum);
  }
  const types::uint128 magnitude = start < 0 ? types::uint128(-start) : types::uint128(start);
  constexpr types::uint128 kLimit = types::uint128(types::kPrecisionLimit - 1);
  if (magnitude > kLimit || mass > kLimit - magnitude) return false;
  if (s.narrow_sums) {
    (*s.narrow_sums)[g] = start + total;
  } else {
    (*s.wide_sums)[g] = I256(start + total);
  }
  count += valid;
  return true;
}

// Adds rows [i, end) of `input` to the SUM/AVG state of group g, at once
// where that gives what the rows one by one give.
inline Status add_run(States& s, const arrow::ArrayData& input, const uint64_t* words,
                      uint64_t i, uint64_t end, uint64_t g) {
  if (add_run_at_once(s, input, words, i, end, g)) return Ok();
  return add_rows(s, input, i, end, g);
}

// Valid rows of [i, end) of `input` (every row without one).
inline uint64_t valid_rows(const arrow::ArrayData* input, uint64_t i, uint64_t end) {
  if (!input || input->null_count == 0) return end - i;
  uint64_t n = 0;
  for (uint64_t r = i; r < end; ++r) n += input->is_valid(int64_t(r)) ? 1 : 0;
  return n;
}

}  // namespace

Status Aggregation::shift_keys(EvaluatedBatch& batch) const {
  if (batch.keys.size() != 1 || !is_decimal_array(batch.keys[0]) || batch.keys[0].array->validity()) {
    return Err("internal: moved keys need one numeric key column without NULLs");
  }
  const arrow::ArrayData& key = *batch.keys[0].array;
  const auto n = size_t(key.length);
  auto values = arrow::Buffer::allocate_for_overwrite(n * 16);
  const uint64_t* from = decimal_words(key);
  auto* to = reinterpret_cast<int128*>(values->mutable_data());
  for (size_t i = 0; i < n; ++i) {
    int128 k;
    std::memcpy(&k, from + 2 * i, 16);
    to[i] = k + batch.key_shift;
  }
  arrow::ArrayRef moved = arrow::make_array(key.type, int64_t(n), {nullptr, std::move(values)});
  // What the keys as they came held goes back first: the moved column
  // takes their place, charged as a column of local keys always was.
  batch.keys[0] = expr::Value{};
  QX_ASSIGN_OR_RETURN(batch.keys[0], expr::Value::adopt(std::move(moved), *budget_));
  batch.key_shift = 0;
  return Ok();
}

// Keys that arrive clustered (a file ordered by its key) make runs of rows
// with one group. Groups are still created in row order and funded as the
// row loop does it, and every state sees the same adds in the same order
// of aggregates and rows, so results, group order and the first failure
// are those of the row loop: with one SUM/AVG its adds follow each run's
// group (as the inline sum does), otherwise every group of the batch is
// assigned before any state is touched.
Result<bool> Aggregation::update_runs(const bind::Plan& plan, const EvaluatedBatch& batch,
                                      const arrow::ArrayData& key, uint64_t rows) {
  if (key.null_count != 0 || uint64_t(key.length) < rows || plan.group_by.size() != 1 ||
      batch.inputs.size() != plan.aggregates.size() || states_.size() != plan.aggregates.size()) {
    return false;
  }
  // Per aggregate: the input array to read (null for COUNT(*) and for a
  // SUM/AVG of a NULL-typed argument, which adds nothing); shared states
  // are skipped.
  std::vector<const arrow::ArrayData*> inputs(plan.aggregates.size(), nullptr);
  size_t independent_states = 0;
  for (size_t a = 0; a < plan.aggregates.size(); ++a) {
    if (!independent(a)) continue;
    ++independent_states;
    const bind::Agg& agg = plan.aggregates[a];
    if (agg.distinct) return false;
    const arrow::ArrayData* input = batch.inputs[a] ? batch.inputs[a]->array.get() : nullptr;
    if (input && uint64_t(input->length) < rows) return false;
    if (agg.kind == bind::Aggregate::Count) {
      inputs[a] = input;
      continue;
    }
    if (agg.kind != bind::Aggregate::Sum && agg.kind != bind::Aggregate::Avg) return false;
    if (!input || !states_[a].has_sums()) return false;
    if (input->type->id == arrow::TypeId::Null) continue;
    if (input->type->id != arrow::TypeId::Decimal128) return false;
    inputs[a] = input;
  }
  // Runs carry their group and length in one word.
  if (rows >= (uint64_t{1} << kRunBits) || group_count_ + rows >= (uint64_t{1} << 40)) return false;
  const uint64_t* keys = decimal_words(key);
  count_widened_sums();
  const uint64_t numeric_cost = state_cost_ + 192;
  group_lookup::ShortCache no_cache;

  // The group of row i's key k, created there when new: a group found is
  // read inline, and only a new one takes the call that may fail (a result
  // returned through memory per row cost about as much as the lookup).
  const int128 shift = batch.key_shift;
  auto add_group = [&](uint64_t i, int128 k) -> Result<uint64_t> {
    QX_RETURN_IF_ERROR(fund(numeric_cost, no_cache));
    const uint64_t g = new_group(i);
    if (!numeric_keys_) numeric_keys_.emplace();
    numeric_keys_->push_back(k);
    numeric_.insert(k, g);
    return g;
  };

  // Adds the runs (i, word) of `runs` to aggregate a's state, in row order.
  auto add = [&](size_t a, const std::vector<uint64_t>& runs) -> Status {
    States& s = states_[a];
    const arrow::ArrayData* input = inputs[a];
    uint64_t i = 0;
    if (plan.aggregates[a].kind == bind::Aggregate::Count) {
      if (input && input->type->id == arrow::TypeId::Null) return Ok();
      uint64_t* counts = s.counts.data();
      for (const uint64_t run : runs) {
        const uint64_t end = i + (run & kRunMask);
        uint64_t& c = counts[run >> kRunBits];
        if (__builtin_add_overflow(c, valid_rows(input, i, end), &c)) {
          return Err("aggregate count overflow");
        }
        i = end;
      }
      return Ok();
    }
    if (!input) return Ok();  // a NULL-typed argument never counts
    const uint64_t* words = decimal_words(*input);
    for (const uint64_t run : runs) {
      const uint64_t end = i + (run & kRunMask);
      QX_RETURN_IF_ERROR(add_run(s, *input, words, i, end, run >> kRunBits));
      i = end;
    }
    return Ok();
  };

  // The row loop's inline sum: one SUM/AVG over a DECIMAL-valued input.
  const bool single_sum = independent_states == 1 && plan.aggregates.size() == 1 &&
                          plan.aggregates[0].kind != bind::Aggregate::Count && inputs[0];
  if (single_sum) {
    const uint64_t* words = decimal_words(*inputs[0]);
    for (uint64_t i = 0; i < rows;) {
      ::quorlix::prefetch(keys + 2 * (i + kReadAheadRows));
      ::quorlix::prefetch(words + 2 * (i + kReadAheadRows));
      const uint64_t end = run_end(keys, i, rows);
      const int128 k = key.decimal_value(int64_t(i)) + shift;
      std::optional<uint64_t> found = numeric_.get(k);
      if (!found) {
        QX_ASSIGN_OR_RETURN(found, add_group(i, k));
      }
      const uint64_t g = *found;
      QX_RETURN_IF_ERROR(add_run(states_[0], *inputs[0], words, i, end, g));
      i = end;
    }
    return true;
  }

  // Every run's group first, as the row loop assigns every row's group
  // before it updates a state; its per-row id list is charged as there.
  if (rows >= (uint64_t{1} << 61)) return Err("group index size overflow");
  QX_ASSIGN_OR_RETURN(memory::Reservation held, budget_->reserve(rows * 8));
  std::vector<uint64_t> runs;
  runs.reserve(size_t(rows));
  for (uint64_t i = 0; i < rows;) {
    ::quorlix::prefetch(keys + 2 * (i + kReadAheadRows));
    const uint64_t end = run_end(keys, i, rows);
    const int128 k = key.decimal_value(int64_t(i)) + shift;
    std::optional<uint64_t> found = numeric_.get(k);
    if (!found) {
      QX_ASSIGN_OR_RETURN(found, add_group(i, k));
    }
    const uint64_t g = *found;
    runs.push_back(g << kRunBits | (end - i));
    i = end;
  }
  if (runs.size() * 2 > rows) {
    // Keys in no order make runs of a row or two: the row loop's adds over
    // each row's group take a row in fewer steps than a run's checks do.
    // The runs become that list of groups where they lie (run k fills
    // places k and on, so filled from the last run back none is
    // overwritten before it is read).
    const size_t n = runs.size();
    runs.resize(size_t(rows));
    size_t place = size_t(rows);
    for (size_t k = n; k-- > 0;) {
      const uint64_t run = runs[k];
      for (uint64_t r = 0; r < (run & kRunMask); ++r) runs[--place] = run >> kRunBits;
    }
    for (size_t a = 0; a < plan.aggregates.size(); ++a) {
      if (!independent(a)) continue;
      const arrow::ArrayData* input = batch.inputs[a] ? batch.inputs[a]->array.get() : nullptr;
      QX_RETURN_IF_ERROR(states_[a].update_plain(plan.aggregates[a].kind, input, runs, rows, false, optimise_));
    }
    return true;
  }
  for (size_t a = 0; a < plan.aggregates.size(); ++a) {
    if (!independent(a)) continue;
    QX_RETURN_IF_ERROR(add(a, runs));
  }
  return true;
}

Result<double> average_of(int128 s, int128 factor, uint32_t scale, uint64_t count) {
  constexpr int128 kExact = numeric_float::kExactDoubleLimit;
  if (s <= kExact && s >= -kExact && count <= uint64_t(kExact)) {
    if (int128 d; !__builtin_mul_overflow(int128(count), factor, &d) && d <= kExact) {
      if (s == 0) return 0.0;
      return double(int64_t(s)) / double(int64_t(d));
    }
  }
  return numeric_float::average(I256(s), scale, count);
}

Result<double> average_of(const I256& sum, int128 factor, uint32_t scale, uint64_t count) {
  if (fits_128(sum)) return average_of(low_128(sum), factor, scale, count);
  return numeric_float::average(sum, scale, count);
}

Status merge_small_sum(States& into, const States& from, uint64_t g, uint64_t owner) {
  if (into.small_sums && from.small_sums) {
    int64_t& sum = (*into.small_sums)[owner];
    if (int64_t r; !__builtin_add_overflow(sum, (*from.small_sums)[g], &r)) {
      sum = r;
      return Ok();
    }
  }
  into.leave_small();
  if (from.small_sums) return into.add_sum(owner, int128((*from.small_sums)[g]));
  return merge_sums(into, from, g, owner);
}

Status merge_sum_wide(States& into, const States& from, uint64_t g, uint64_t owner) {
  QX_RETURN_IF_ERROR(into.widen());
  auto next = types::checked_add((*into.wide_sums)[owner], from.sum(g));
  if (!next) return Err("aggregate accumulator overflow");
  (*into.wide_sums)[owner] = *next;
  if (into.integer_argument) QX_RETURN_IF_ERROR(aggregate_sum::finish(*next));
  return Ok();
}

void Aggregation::count_widened_sums() {
  for (size_t a = 0; a < states_.size(); ++a) {
    States& s = states_[a];
    if (!independent(a) || !s.widened || s.widening_counted) continue;
    s.widening_counted = true;
    // As make() counts a state's bytes: four times in the state cost, and
    // in an encoded or pair group's lists twice and once more as the
    // largest value.
    constexpr uint64_t kMore = sizeof(I256) - sizeof(int128);
    state_cost_ += 4 * kMore;
    encoded_group_bytes_ += 3 * kMore;
    pair_group_bytes_ += 3 * kMore;
  }
}

uint64_t Aggregation::room_bytes(size_t n, bool numeric, size_t index) const {
  uint64_t bytes = 0;
  if (index) {
    bytes += numeric ? numeric_.room_bytes(index) : pairs_ ? pairs_->room_bytes(index) : encoded_.room_bytes(index);
  }
  if (n == 0) return bytes;
  // What the lists' room takes, at most (they grow geometrically, as below).
  auto more = [n](size_t capacity, uint64_t each) -> uint64_t {
    return n > capacity ? uint64_t(std::max(n, 2 * capacity)) * each : 0;
  };
  if (numeric) {
    if (numeric_keys_) bytes += more(numeric_keys_->capacity(), sizeof(types::int128));
    else bytes += uint64_t(n) * sizeof(types::int128);
  } else {
    // A list's room for n values (and their validity bits).
    for (const auto& list : key_values_) bytes += uint64_t(n) * (list.value_bytes() + 1);
  }
  for (size_t a = 0; a < states_.size(); ++a) {
    if (!independent(a)) continue;
    const States& s = states_[a];
    bytes += more(s.counts.capacity(), sizeof(uint64_t));
    if (s.has_sums()) bytes += more(s.sums_capacity(), s.sum_bytes());
    if (s.extremes) bytes += uint64_t(std::max(n, 2 * s.extremes->size())) * (s.extremes->value_bytes() + 1);
  }
  if (tokens_) bytes += more(tokens_->capacity(), sizeof(Token));
  if (row_tokens_) bytes += more(row_tokens_->capacity(), sizeof(uint64_t));
  return bytes;
}

void Aggregation::make_room(size_t n, bool numeric, size_t index) {
  if (index) {
    if (numeric) {
      numeric_.reserve(index);
    } else if (pairs_) {
      pairs_->reserve(index);
    } else {
      encoded_.reserve(index);
    }
  }
  if (n == 0) return;
  if (numeric) {
    if (!numeric_keys_) numeric_keys_.emplace();
    reserve_geometric(*numeric_keys_, n);
  } else {
    for (size_t j = 0; j < key_values_.size(); ++j) {
      if (keeps_key(j)) key_values_[j].reserve(n);
    }
  }
  for (size_t a = 0; a < states_.size(); ++a) {
    if (independent(a)) states_[a].reserve(n);
  }
  if (tokens_) reserve_geometric(*tokens_, n);
  if (row_tokens_) reserve_geometric(*row_tokens_, n);
}

bool Aggregation::reserve_groups(size_t n, bool numeric) {
  // The room is reserved before any of it is made.
  if (n > (size_t{1} << 40)) return false;
  auto paid = budget_->reserve(room_bytes(n, numeric, n));
  if (!paid) return false;
  reservations_.push_back(std::move(*paid));
  make_room(n, numeric, n);
  return true;
}

bool Aggregation::room_ahead(uint64_t rows, bool numeric, bool* estimated) {
  const uint64_t seen = rows_seen_;
  rows_seen_ += rows;
  if (!optimise_ || workers_ || distinct_workers_ || tokens_ ||
      group_count_ < kAheadFrom || group_count_ * kAheadRowsPerGroup < seen ||
      group_count_ > (uint64_t{1} << 36)) {
    return false;
  }
  const States* first = nullptr;
  for (size_t a = 0; a < states_.size(); ++a) {
    if (!independent(a)) continue;
    if (states_[a].distinct) return false;
    if (!first) first = &states_[a];
  }
  if (!first) return false;
  // A single numeric key's index sizes itself (a dense window needs no
  // table); the lists do not.
  const bool index = !numeric;
  // Only when this batch may fill the lists, or the index once the lists
  // have their room.
  const uint64_t coming = group_count_ + rows;
  const bool lists_full = coming > first->counts.capacity();
  const bool index_full = index && room_bytes(0, numeric, size_t(coming)) != 0;
  if (!lists_full && !index_full) return false;
  const uint64_t factor_room = group_count_ * kAheadFactor;
  // The groups the rows still to come are expected to make, at the rate of
  // new groups per row read so far (the source rows of batches grouped
  // upstream included), at most one a row.
  uint64_t expected_room = 0;
  const uint64_t read = seen + grouped_rows_;
  if (expected_rows_ > read + rows && read > 0) {
    const uint64_t left = expected_rows_ - read;
    const auto made = static_cast<types::uint128>(left) * group_count_ / read;
    const uint64_t groups = group_count_ + uint64_t(std::min<types::uint128>(made, left));
    expected_room = groups + groups / 8;
    if (expected_room > (uint64_t{1} << 36)) expected_room = 0;
  }
  for (const uint64_t n : {expected_room > factor_room ? expected_room : 0, factor_room}) {
    if (n == 0) continue;
    // The index takes the lists' room only once it fills again: a hash
    // table's slots are all written when it is made, so room beyond the
    // groups that come is not free there as it is in the lists. With the
    // lists it takes kAheadFactor times the groups; a rate of new groups
    // that still holds when that fills is the better estimate (a key of
    // 70,000 pairs among 6 million rows makes a new group in most rows of
    // its first batches: sized by that, its table spread the groups over
    // hundreds of megabytes the lookups then missed in).
    const uint64_t list_room = lists_full ? n : 0;
    const size_t index_room = !index_full ? 0 : lists_full ? size_t(std::min(n, factor_room)) : size_t(n);
    // Whole growth chunks: the pool then refills from the budget exactly
    // where it would have without the room, once the room is drawn.
    const uint64_t bytes = (room_bytes(size_t(list_room), numeric, index_room) + kGrowthChunkBytes - 1) /
                           kGrowthChunkBytes * kGrowthChunkBytes;
    if (bytes > budget_->free_bytes() / kAheadShare) continue;
    auto paid = budget_->reserve(bytes);
    if (!paid) continue;
    ahead_.absorb(std::move(*paid));
    make_room(size_t(list_room), numeric, index_room);
    pool_ += bytes;
    if (estimated) *estimated = n != factor_room;
    return true;
  }
  return false;
}

void Aggregation::enable_small_sums() {
  if (group_count_ != 0) return;
  for (size_t a = 0; a < states_.size(); ++a) {
    States& s = states_[a];
    if (!independent(a) || !s.narrow_sums || !s.narrow_sums->empty() || s.distinct) continue;
    s.narrow_sums.reset();
    s.small_sums.emplace();
    count_small_sums();
  }
}

void Aggregation::give_back_room() {
  // The pool holds less than one growth chunk on the doubling road; the
  // whole chunks of room no group drew go back, which leaves the charges
  // that road holds once its input ends.
  const uint64_t unused = std::min(pool_ / kGrowthChunkBytes * kGrowthChunkBytes, ahead_.bytes());
  if (unused == 0) return;
  ahead_.release_excess(ahead_.bytes() - unused);
  pool_ -= unused;
}

// ---- output ---------------------------------------------------------------------

Result<uint64_t> Aggregation::output_bytes(const bind::Plan& plan, uint64_t first,
                                           uint64_t end) const {
  if (partitioned_) return partitioned_->output_bytes(plan, first, end);
  uint64_t variable = 0;
  auto add = [&](uint64_t n) -> Status {
    if (__builtin_add_overflow(variable, n, &variable)) return Err("output size overflow");
    return Ok();
  };
  for (const auto& out : plan.outputs) {
    if (auto* g = std::get_if<bind::Output::Group>(&out.value)) {
      if (numeric_keys_ || g->index >= key_values_.size()) continue;
      // Only TEXT and BLOB keys own bytes (see PartitionOutput::output_bytes).
      if (g->index < plan.group_by.size()) {
        const types::Tag tag = plan.group_by[g->index].type.tag;
        if (tag != types::Tag::Text && tag != types::Tag::Binary) continue;
      }
      const auto& list = key_values_[g->index];
      for (uint64_t i = first; i < end && i < list.size(); ++i)
        QX_RETURN_IF_ERROR(add(list.byte_length(i)));
    } else if (auto* a = std::get_if<bind::Output::Aggregate>(&out.value)) {
      const States& s = states_[sharing_[a->index]];
      if (!s.extremes) continue;
      for (uint64_t i = first; i < end && i < s.extremes->size(); ++i) {
        QX_RETURN_IF_ERROR(add(s.extremes->byte_length(i)));
      }
    }
  }
  if (variable >= (uint64_t{1} << 62)) return Err("output size overflow");
  uint64_t estimate;
  if (__builtin_mul_overflow(end - first, uint64_t{128}, &estimate) ||
      __builtin_mul_overflow(estimate, uint64_t(plan.outputs.size() + 1), &estimate) ||
      __builtin_add_overflow(estimate, 4 * variable, &estimate) ||
      __builtin_add_overflow(estimate, uint64_t{1024}, &estimate)) {
    return Err("output size overflow");
  }
  return estimate;
}

namespace {

// Builds a Decimal128 column at the scale of an exact effective type, then
// gives it the type's result form.
Result<arrow::ArrayRef> exact_column(const std::vector<std::optional<int128>>& values,
                                     types::Type type) {
  QX_ASSIGN_OR_RETURN(uint32_t scale, type.scale());
  arrow::Decimal128Builder b(38, int32_t(scale));
  b.reserve(int64_t(values.size()));
  for (const auto& v : values) {
    if (v) b.append(*v); else b.append_null();
  }
  return materialize(b.finish_unchecked(), type);
}

}  // namespace

Result<arrow::ArrayRef> Aggregation::aggregate_column(const bind::Plan& plan, size_t a,
                                                      types::Type type, uint64_t first,
                                                      uint64_t end) const {
  const bind::Agg& agg = plan.aggregates[a];
  const States& s = states_[sharing_[a]];
  const int64_t n = int64_t(end - first);
  if (type.tag == types::Tag::Null) return arrow::new_null_array(arrow::null(), n);
  switch (agg.kind) {
    case bind::Aggregate::Min:
    case bind::Aggregate::Max: {
      // Read where they are kept: a copy would allocate again every text
      // value longer than a short string holds.
      return s.extremes->array(first, end, type);
    }
    case bind::Aggregate::Count: {
      if (type.tag == types::Tag::Int) {
        arrow::PrimitiveBuilder<int64_t> b(arrow::int64());
        b.reserve(n);
        for (uint64_t g = first; g < end; ++g) {
          if (s.counts[g] > uint64_t(INT64_MAX)) return Err("BIGINT overflow");
          b.append(int64_t(s.counts[g]));
        }
        return b.finish();
      }
      arrow::Decimal128Builder b(38, 0);
      b.reserve(n);
      for (uint64_t g = first; g < end; ++g) b.append(int128(s.counts[g]));
      return b.finish_unchecked();
    }
    case bind::Aggregate::Sum: {
      // Written in place, as exact_column builds it: NULL for a group
      // without values, each sum checked against 38 digits in group order.
      QX_ASSIGN_OR_RETURN(uint32_t scale, type.scale());
      auto values = arrow::Buffer::allocate_for_overwrite(size_t(n) * 16);
      auto* out = reinterpret_cast<int128*>(values->mutable_data());
      NullBits nulls(n);
      for (uint64_t g = first; g < end; ++g) {
        const int64_t r = int64_t(g - first);
        if (s.counts[g] == 0) {
          nulls.set_null(r);
          out[r] = 0;
          continue;
        }
        if (s.small_sums) {
          out[r] = int128((*s.small_sums)[size_t(g)]);
          continue;
        }
        if (s.narrow_sums) {
          const int128 sum = (*s.narrow_sums)[size_t(g)];
          if (!types::fits_precision(sum)) return Err("decimal precision 38 overflow");
          out[r] = sum;
          continue;
        }
        const I256& sum = (*s.wide_sums)[size_t(g)];
        if (fits_128(sum) && types::fits_precision(low_128(sum))) {
          out[r] = low_128(sum);
          continue;
        }
        QX_ASSIGN_OR_RETURN(out[r], aggregate_sum::finish(sum));
      }
      return materialize(arrow::make_array(arrow::decimal128(38, int32_t(scale)), n, {nulls.take(), values}),
                         type);
    }
    case bind::Aggregate::Avg: {
      const types::Type arg = agg.argument ? agg.argument->type : types::Type::null();
      QX_ASSIGN_OR_RETURN(uint32_t scale, arg.scale());
      arrow::PrimitiveBuilder<double> b(arrow::float64());
      b.reserve(n);
      for (uint64_t g = first; g < end; ++g) {
        if (s.counts[g] == 0) {
          b.append_null();
          continue;
        }
        QX_ASSIGN_OR_RETURN(double v, numeric_float::average(s.sum(g), scale, s.counts[g]));
        b.append(v);
      }
      return b.finish();
    }
  }
  return Err("internal: aggregate kind");
}

size_t output_column_count(const bind::Plan& plan, const arrow::Schema& schema) {
  return std::min({plan.outputs.size(), plan.types.size(), schema.num_fields()});
}

types::Type output_column_type(const bind::Plan& plan, const arrow::Schema& schema, size_t j) {
  const types::Type type = plan.types[j];
  if (type.tag == types::Tag::Int && types::Type::is_wide_integer(*schema.field(j))) {
    return types::Type::decimal(0);
  }
  return type;
}

Result<arrow::BatchRef> Aggregation::output_batch(const bind::Plan& plan,
                                                  const arrow::SchemaRef& schema, uint64_t first,
                                                  uint64_t end, const std::vector<bool>* wanted) const {
  if (partitioned_) return partitioned_->output_batch(plan, sharing_, schema, first, end);
  std::vector<arrow::ArrayRef> columns;
  const size_t outputs = output_column_count(plan, *schema);
  for (size_t j = 0; j < outputs; ++j) {
    if (wanted && j < wanted->size() && !(*wanted)[j]) {
      columns.push_back(arrow::new_null_array(schema->field(j)->type, int64_t(end - first)));
      continue;
    }
    const types::Type type = output_column_type(plan, *schema, j);
    arrow::ArrayRef column;
    const auto& out = plan.outputs[j].value;
    if (auto* g = std::get_if<bind::Output::Group>(&out)) {
      if (numeric_keys_) {
        if (!type.is_exact()) return Err("expected numeric type, got " + type.debug());
        std::vector<std::optional<int128>> values;
        values.reserve(size_t(end - first));
        for (uint64_t i = first; i < end; ++i) {
          if (null_group_ && *null_group_ == i) values.emplace_back();
          else values.emplace_back((*numeric_keys_)[i]);
        }
        QX_ASSIGN_OR_RETURN(column, exact_column(values, type));
      } else {
        // The groups' keys are read where they are kept (a copy would
        // allocate again every text key longer than a short string holds).
        QX_ASSIGN_OR_RETURN(column, key_values_.at(g->index).array(first, end, type));
      }
    } else if (auto* a = std::get_if<bind::Output::Aggregate>(&out)) {
      QX_ASSIGN_OR_RETURN(column, aggregate_column(plan, a->index, type, first, end));
    } else {
      return Err("internal: expression output in an aggregate plan");
    }
    QX_ASSIGN_OR_RETURN(column, output_array(column, *schema->field(j)));
    columns.push_back(std::move(column));
  }
  return arrow::RecordBatch::make(schema, std::move(columns), int64_t(end - first));
}

#ifdef QX_TEST_HOOKS
namespace testing {
void set_led_groups(bool enabled) { g_led_groups.store(enabled, std::memory_order_relaxed); }
uint64_t small_sum_states() { return g_small_sum_states.load(std::memory_order_relaxed); }
uint64_t late_releases() { return g_late_release_count.load(std::memory_order_relaxed); }
}  // namespace testing
#endif

}  // namespace quorlix::execute::aggregation
