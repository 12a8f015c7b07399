#include "execute/aggregation/partition_fold.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "arrow/compute/concat.h"
#include "arrow/compute/take.h"
#include "common/saturating.h"
#include "keys.h"
#include "execute/aggregation/partitioned.h"
#include "execute/batch_groups.h"
#include "platform/pooled_thread.h"
#include "platform/thread_name.h"

namespace quorlix::execute::aggregation::partition_fold {

using types::int128;

namespace {
constexpr int kBlockBits = 15;
constexpr int128 kBlockMask = (int128{1} << kBlockBits) - 1;
// A list_rows entry's row, below its partition.
constexpr uint32_t kListedRowMask = (uint32_t{1} << kListedRowBits) - 1;
constexpr std::string_view kResourcePrefix = "resource-limit: ";
// Per routed row: its partition, and its place and local key in one
// participant's row list.
constexpr uint64_t kRowBytes = 1 + 4 + 16;
// A group's row token: its batch above bit 32, its row in the batch below.
constexpr uint64_t kRowMask = 0xFFFFFFFFull;
}  // namespace

Placed place(int128 key, uint64_t partitions) {
  const KeyBlock b = key_block(key, kBlockBits, partitions);
  return {b.partition, b.rank * (int128{1} << kBlockBits) + (key & kBlockMask)};
}

int128 key_of(int128 local, uint64_t partition, uint64_t partitions) {
  const int128 rank = local >> kBlockBits;  // floor, as place() divides
  return (rank * int128(partitions) + int128(partition)) * (int128{1} << kBlockBits) +
         (local & kBlockMask);
}

void real_keys(int128* keys, size_t n, uint64_t partition, uint64_t partitions) {
  // key_of as local + (rank * (p - 1) + partition) * 2^15: below 2^56 in
  // magnitude every term fits 64 bits (p <= 64), which is the common case.
  constexpr int128 kNarrow = int128{1} << 56;
  const auto spread = int64_t(partitions) - 1;
  const auto base = int64_t(partition);
  for (size_t g = 0; g < n; ++g) {
    const int128 local = keys[g];
    if (local < kNarrow && local >= -kNarrow) {
      const auto l = int64_t(local);
      keys[g] = int128(l + ((l >> kBlockBits) * spread + base) * (int64_t{1} << kBlockBits));
    } else {
      keys[g] = key_of(local, partition, partitions);
    }
  }
}

#ifdef QX_TEST_HOOKS
namespace {
std::atomic<uint64_t> g_moved_batches{0};
void count_moved_batch() { g_moved_batches.fetch_add(1, std::memory_order_relaxed); }
std::atomic<uint64_t> g_drained_real_key_parts{0};
void count_drained_real_keys() { g_drained_real_key_parts.fetch_add(1, std::memory_order_relaxed); }
std::atomic<uint64_t> g_unordered_count{0};
void count_unordered_fold() { g_unordered_count.fetch_add(1, std::memory_order_relaxed); }
std::atomic<uint64_t> g_folded_outer_count{0};
std::atomic<uint64_t> g_folded_states_count{0};
std::atomic<uint64_t> g_tallied_ahead{0};
std::atomic<uint64_t> g_tally_chunk_groups{0};
std::atomic<uint64_t> g_widest_routed{0};
std::atomic<uint64_t> g_lane_ordered{0};
void count_lane_ordered() { g_lane_ordered.fetch_add(1, std::memory_order_relaxed); }
void count_widest_routed() { g_widest_routed.fetch_add(1, std::memory_order_relaxed); }
void count_tallied_ahead(uint64_t parts) { g_tallied_ahead.fetch_add(parts, std::memory_order_relaxed); }
uint64_t chunk_groups_set() { return g_tally_chunk_groups.load(std::memory_order_relaxed); }
}
#else
namespace {
void count_lane_ordered() {}
void count_tallied_ahead(uint64_t) {}
void count_widest_routed() {}
constexpr uint64_t chunk_groups_set() { return 0; }
void count_moved_batch() {}
void count_drained_real_keys() {}
void count_unordered_fold() {}
}
#endif

Status merge_partial(const bind::Plan& plan, Aggregation& into, const Aggregation& partial) {
  std::vector<States>& to = Access::states(into);
  const std::vector<States>& from = Access::states(partial);
  const std::vector<size_t>& sharing = into.sharing();
  for (size_t a = 0; a < plan.aggregates.size() && a < to.size() && a < from.size(); ++a) {
    if (a < sharing.size() && sharing[a] != a) continue;
    if (to[a].size() == 0 || from[a].size() == 0) return Err("internal: keyless partial without its group");
    QX_RETURN_IF_ERROR(merge_state(to[a], from[a], 0, 0));
    if (!from[a].extremes || !to[a].extremes || !from[a].extremes->valid(0)) continue;
    // Exact values only (the plan check): the partial's extreme compares
    // with the kept one as its row would have.
    const bind::Agg& agg = plan.aggregates[a];
    KeyList& kept = *to[a].extremes;
    const Key value = from[a].extremes->at(0);
    if (kept.valid(0)) {
      const auto order = value <=> kept.at(0);
      if (!((agg.kind == bind::Aggregate::Min && order < 0) || (agg.kind == bind::Aggregate::Max && order > 0))) {
        continue;
      }
    }
    kept.set(0, value);
  }
  return Ok();
}

namespace {

// What one input column of the aggregate above is, as the grouping's
// aggregates hold it: the aggregate (its state is the one its sharing
// names), and how it is read.
struct ReadColumn {
  size_t aggregate = 0;
  bool sum = false;  // a SUM of DECIMAL values; otherwise a COUNT
  bool bigint = false;  // a COUNT put out as BIGINT (past it: refused)
  bool operator==(const ReadColumn&) const = default;
};
using ReadColumns = std::vector<std::optional<ReadColumn>>;

// Groups of a chunk of a tally made ahead (Fold::tally_outer): a few
// hundred microseconds of reading, so that the threads free at the end
// share the partitions drained last.
constexpr uint64_t kTallyChunkGroups = uint64_t{1} << 16;

// The tally of one column over some groups: its non-NULL values, their
// sum, least and greatest. `refused`: a value the grouping's output would
// not have made.
struct Tally {
  uint64_t values = 0;
  types::I256 sum{};
  int128 least = 0;
  int128 greatest = 0;
  bool refused = false;

  void add(const Tally& o) {
    if (o.values == 0) return;
    if (values == 0 || o.least < least) least = o.least;
    if (values == 0 || o.greatest > greatest) greatest = o.greatest;
    values += o.values;
    sum = sum + o.sum;
    refused |= o.refused;
  }
};

// Sums of values below 2^127 a group: added in 128 bits and carried into
// 256 bits when that would overflow.
struct Running {
  int128 low = 0;
  types::I256 carried{};
  void add(int128 v) {
    int128 r;
    if (__builtin_add_overflow(low, v, &r)) {
      carried = carried + types::I256(low);
      r = v;
    }
    low = r;
  }
  types::I256 total() const { return carried + types::I256(low); }
};

// Groups [first, end) of each tally below.
Tally tally_counts(const std::vector<uint64_t>& counts, uint64_t first, uint64_t end, bool bigint) {
  Tally t;
  if (end <= first) return t;
  const uint64_t* c = counts.data();
  uint64_t least = c[first], greatest = c[first], top = 0;
  int128 sum = 0;  // values below 2^64 each, fewer than 2^63 of them
  for (uint64_t g = first; g < end; ++g) {
    const uint64_t v = c[g];
    least = std::min(least, v);
    greatest = std::max(greatest, v);
    top |= v;
    sum += v;
  }
  t.values = end - first;
  t.sum = types::I256(sum);
  t.least = int128(least);
  t.greatest = int128(greatest);
  t.refused = bigint && top > uint64_t(INT64_MAX);
  return t;
}

Tally tally_sums(const States& s, uint64_t first, uint64_t end) {
  Tally t;
  const uint64_t* c = s.counts.data();
  bool any = false;
  int128 least = 0, greatest = 0;
  auto see = [&](int128 v) {
    if (!any || v < least) least = v;
    if (!any || v > greatest) greatest = v;
    any = true;
  };
  if (s.small_sums) {
    const int64_t* v = s.small_sums->data();
    int128 sum = 0;  // below 2^63 values of 64 bits
    uint64_t values = 0;
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (uint64_t g = first; g < end; ++g) {
      if (c[g] == 0) continue;
      ++values;
      sum += v[g];
      lo = std::min(lo, v[g]);
      hi = std::max(hi, v[g]);
    }
    if (values > 0) {
      see(lo);
      see(hi);
    }
    t.values = values;
    t.sum = types::I256(sum);
  } else if (s.narrow_sums) {
    const int128* v = s.narrow_sums->data();
    Running sum;
    for (uint64_t g = first; g < end; ++g) {
      if (c[g] == 0) continue;
      ++t.values;
      if (!types::fits_precision(v[g])) t.refused = true;
      sum.add(v[g]);
      see(v[g]);
    }
    t.sum = sum.total();
  } else if (s.wide_sums) {
    const types::I256* v = s.wide_sums->data();
    Running sum;
    for (uint64_t g = first; g < end; ++g) {
      if (c[g] == 0) continue;
      ++t.values;
      if (!fits_128(v[g]) || !types::fits_precision(low_128(v[g]))) {
        t.refused = true;
        continue;
      }
      sum.add(low_128(v[g]));
      see(low_128(v[g]));
    }
    t.sum = sum.total();
  } else {
    t.refused = true;
  }
  t.least = least;
  t.greatest = greatest;
  return t;
}

// What each input column of the aggregate above reads of the grouping;
// nothing where fold_outer_states declines for the shapes alone.
Result<std::optional<ReadColumns>> read_columns(const OuterFold& outer, const bind::Plan& grouping_plan,
                                                const arrow::Schema& grouping_output) {
  if (!outer.plan || !outer.schema) return std::nullopt;
  const bind::Plan& above = *outer.plan;
  if (!above.grouped || !above.group_by.empty() || above.filter) return std::nullopt;
  const size_t width = outer.schema->num_fields();
  if (outer.columns.size() != width) return std::nullopt;
  // Per input column of the aggregate above that an aggregate reads: the
  // grouping's aggregate it shows.
  ReadColumns read(width);
  for (const bind::Agg& agg : above.aggregates) {
    if (agg.distinct) return std::nullopt;
    switch (agg.kind) {
      case bind::Aggregate::Count:
      case bind::Aggregate::Sum:
      case bind::Aggregate::Avg:
      case bind::Aggregate::Min:
      case bind::Aggregate::Max:
        break;
      default:
        return std::nullopt;
    }
    if (!agg.argument) {
      if (agg.kind != bind::Aggregate::Count) return std::nullopt;
      continue;
    }
    const auto* column = agg.argument->as<expr::kind::Column>();
    if (column == nullptr || column->index >= width || !agg.argument->type.is_exact()) return std::nullopt;
    const size_t c = size_t(column->index);
    if (read[c]) continue;
    const size_t j = outer.columns[c];
    if (j >= grouping_plan.outputs.size() || j >= grouping_output.num_fields()) return std::nullopt;
    const auto* out = std::get_if<bind::Output::Aggregate>(&grouping_plan.outputs[j].value);
    if (out == nullptr || out->index >= grouping_plan.aggregates.size()) return std::nullopt;
    const bind::Agg& below = grouping_plan.aggregates[out->index];
    if (below.distinct) return std::nullopt;
    const types::Type type = output_column_type(grouping_plan, grouping_output, j);
    const arrow::DataType& field = *grouping_output.field(j)->type;
    if (!(field == *outer.schema->field(c)->type)) return std::nullopt;
    ReadColumn source{out->index, false, false};
    if (below.kind == bind::Aggregate::Count) {
      // BIGINT, or an INTEGER the schema holds wide (DECIMAL(38, 0)).
      if (type.tag == types::Tag::Int && field.id == arrow::TypeId::Int64) {
        source.bigint = true;
      } else if (!(type == types::Type::decimal(0) && field == *arrow::decimal128(38, 0))) {
        return std::nullopt;
      }
    } else if (below.kind == bind::Aggregate::Sum) {
      if (type.tag != types::Tag::Decimal || !below.argument || below.argument->type.tag != types::Tag::Decimal) {
        return std::nullopt;
      }
      QX_ASSIGN_OR_RETURN(uint32_t scale, type.scale());
      if (!(field == *arrow::decimal128(38, int32_t(scale)))) return std::nullopt;
      source.sum = true;
    } else {
      return std::nullopt;
    }
    read[c] = source;
  }
  return read;
}

// Whether the states of `part` hold what `read` reads of its groups.
bool readable(const ReadColumns& read, const Aggregation& part, const std::vector<size_t>& sharing) {
  const std::vector<States>& states = Access::states(part);
  for (const auto& source : read) {
    if (!source) continue;
    if (source->aggregate >= sharing.size() || sharing[source->aggregate] >= states.size()) return false;
    const States& s = states[sharing[source->aggregate]];
    if (s.counts.size() < part.groups()) return false;
    if (source->sum && !s.has_sums()) return false;
  }
  return true;
}

// The tallies of groups [first, end) of `part`, per column of `read`, its
// states found by `sharing` (readable() holds).
// The tallies of a state's 64-bit sums and of its counts (a COUNT(*)
// reading the counts of the SUM beside it) in one pass: two lists read
// where the two tallies apart read three. The same tallies as
// tally_sums and tally_counts give.
void tally_small_sums_and_counts(const States& s, uint64_t first, uint64_t end, bool bigint, Tally& sums,
                                 Tally& counts) {
  sums = Tally{};
  counts = Tally{};
  if (end <= first) return;
  const uint64_t* c = s.counts.data();
  const int64_t* v = s.small_sums->data();
  uint64_t least = c[first], greatest = c[first], top = 0, values = 0;
  int128 count_sum = 0, sum = 0;  // below 2^63 values of 64 bits each
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (uint64_t g = first; g < end; ++g) {
    const uint64_t n = c[g];
    least = std::min(least, n);
    greatest = std::max(greatest, n);
    top |= n;
    count_sum += n;
    if (n == 0) continue;
    ++values;
    sum += v[g];
    lo = std::min(lo, v[g]);
    hi = std::max(hi, v[g]);
  }
  counts.values = end - first;
  counts.sum = types::I256(count_sum);
  counts.least = int128(least);
  counts.greatest = int128(greatest);
  counts.refused = bigint && top > uint64_t(INT64_MAX);
  sums.values = values;
  sums.sum = types::I256(sum);
  if (values > 0) {
    sums.least = lo;
    sums.greatest = hi;
  }
}

std::vector<Tally> tally_range(const ReadColumns& read, const Aggregation& part, const std::vector<size_t>& sharing,
                               uint64_t first, uint64_t end) {
  const std::vector<States>& states = Access::states(part);
  std::vector<Tally> out(read.size());
  // A SUM of 64-bit sums and a COUNT reading the same counts: one pass.
  std::vector<bool> done(read.size(), false);
  for (size_t c = 0; c < read.size(); ++c) {
    if (!read[c] || !read[c]->sum || !states[sharing[read[c]->aggregate]].small_sums) continue;
    const size_t state = sharing[read[c]->aggregate];
    for (size_t k = 0; k < read.size(); ++k) {
      if (!read[k] || read[k]->sum || done[k] || sharing[read[k]->aggregate] != state) continue;
      tally_small_sums_and_counts(states[state], first, end, read[k]->bigint, out[c], out[k]);
      done[c] = done[k] = true;
      break;
    }
  }
  for (size_t c = 0; c < read.size(); ++c) {
    if (!read[c] || done[c]) continue;
    const States& s = states[sharing[read[c]->aggregate]];
    out[c] = read[c]->sum ? tally_sums(s, first, end) : tally_counts(s.counts, first, end, read[c]->bigint);
  }
  return out;
}

}  // namespace

// A partitioned fold's tallies made ahead (Fold::tally_outer), per
// partition: the columns tallied, and for each partition tallied whole its
// states (their address, which stays when the partition moves into the
// output), its groups then and its tallies.
struct StateTallies {
  ReadColumns columns;
  struct Part {
    const States* states = nullptr;  // null: not tallied
    uint64_t groups = 0;
    std::vector<Tally> tallies;
  };
  std::vector<Part> parts;
};

Result<bool> fold_outer_states(OuterFold& outer, const bind::Plan& grouping_plan, const Aggregation& grouping,
                               const arrow::Schema& grouping_output, const memory::Budget& budget,
                               uint64_t first_range_bytes, const ParallelTasks& parallel) {
  // Taken whether used or not: tallies are never read by a later statement.
  const std::shared_ptr<StateTallies> ahead = std::exchange(outer.ahead, nullptr);
  if (!outer.plan || !outer.make || !outer.schema) return false;
  const bind::Plan& above = *outer.plan;
  QX_ASSIGN_OR_RETURN(std::optional<ReadColumns> resolved, read_columns(outer, grouping_plan, grouping_output));
  if (!resolved) return false;
  const size_t width = outer.schema->num_fields();
  const std::vector<size_t>& sharing = grouping.sharing();
  for (const auto& source : *resolved) {
    if (source && source->aggregate >= sharing.size()) return false;
  }
  // The parts: every partition of a partitioned fold, or the aggregation.
  std::vector<const Aggregation*> parts;
  if (const output::PartitionOutput* partitioned = Access::partitioned(grouping)) {
    for (size_t i = 0; i < partitioned->partitions(); ++i) parts.push_back(&partitioned->partition(i));
  } else {
    parts.push_back(&grouping);
  }
  uint64_t groups = 0;
  for (const Aggregation* part : parts) {
    if (!readable(*resolved, *part, sharing)) return false;
    groups += part->groups();
  }
  if (groups != grouping.groups() || groups == 0) return false;
  // The room the output's first range would have reserved first.
  auto held = budget.reserve(first_range_bytes);
  if (!held) return false;
  // The partitions tallied ahead, of these columns and of the groups and
  // states they hold now, need no walk.
  std::vector<std::vector<Tally>> tallies(parts.size());
  std::vector<size_t> left;
  const bool tallied = ahead && ahead->columns == *resolved && ahead->parts.size() == parts.size();
  uint64_t taken = 0;
  for (size_t p = 0; p < parts.size(); ++p) {
    if (tallied) {
      StateTallies::Part& made = ahead->parts[p];
      if (made.states != nullptr && made.states == Access::states(*parts[p]).data() &&
          made.groups == parts[p]->groups() && made.tallies.size() == width) {
        tallies[p] = std::move(made.tallies);
        ++taken;
        continue;
      }
    }
    left.push_back(p);
  }
  auto walk = [&](size_t i) {
    const Aggregation& part = *parts[left[i]];
    tallies[left[i]] = tally_range(*resolved, part, sharing, 0, part.groups());
  };
  if (parallel && left.size() > 1) {
    parallel(left.size(), walk);
  } else {
    for (size_t i = 0; i < left.size(); ++i) walk(i);
  }
  std::vector<Tally> total(width);
  for (const auto& part : tallies) {
    for (size_t c = 0; c < width; ++c) total[c].add(part[c]);
  }
  for (const Tally& t : total) {
    if (t.refused) return false;
  }
  // Given back before the partial is charged: the peak stays below the
  // output road's, which holds a range beside the aggregate's state.
  held->release_excess(0);
  Result<Aggregation> made = outer.make();
  if (!made) return false;
  Aggregation& partial = *made;
  std::vector<States>& states = Access::states(partial);
  const std::vector<size_t>& above_sharing = partial.sharing();
  for (size_t a = 0; a < above.aggregates.size(); ++a) {
    if (a < above_sharing.size() && above_sharing[a] != a) continue;
    if (a >= states.size() || states[a].counts.empty()) return false;
    const bind::Agg& agg = above.aggregates[a];
    States& s = states[a];
    if (!agg.argument) {
      s.counts[0] = groups;
      continue;
    }
    const Tally& t = total[size_t(agg.argument->as<expr::kind::Column>()->index)];
    s.counts[0] = t.values;
    if (t.values == 0) continue;
    if (s.has_sums()) {
      // An INTEGER sum (of counts) is checked against 38 digits at every
      // row on the rows' road; below 2^63 values of 64 bits it cannot
      // pass them, so only a total past them declines.
      if (s.integer_argument && !(fits_128(t.sum) && types::fits_precision(low_128(t.sum)))) return false;
      if (!s.add_wide(0, t.sum)) return false;
    }
    if (s.extremes) {
      Key k;
      k.value = agg.kind == bind::Aggregate::Min ? t.least : t.greatest;
      s.extremes->set(0, std::move(k));
    }
  }
  outer.partials.push_back(std::move(partial));
  testing::count_folded_states();
  count_tallied_ahead(taken);
  return true;
}

bool one_block(const arrow::ArrayData& key) {
  if (key.id() != arrow::TypeId::Decimal128 || key.validity() != nullptr || key.length <= 0) return false;
  const auto* values = reinterpret_cast<const uint8_t*>(key.buffers[1]->data()) + 16 * key.offset;
  // Two keys share a block exactly when their high words are equal and so
  // are their low words above the block bits: compared as 64-bit words,
  // a run of rows at a time without a branch per row.
  uint64_t low0, high0;
  std::memcpy(&low0, values, 8);
  std::memcpy(&high0, values + 8, 8);
  const uint64_t block0 = low0 >> kBlockBits;
  constexpr int64_t kRun = 512;
  for (int64_t start = 0; start < key.length; start += kRun) {
    const int64_t end = std::min(key.length, start + kRun);
    uint64_t differs = 0;
    for (int64_t i = start; i < end; ++i) {
      uint64_t low, high;
      std::memcpy(&low, values + 16 * i, 8);
      std::memcpy(&high, values + 16 * i + 8, 8);
      differs |= ((low >> kBlockBits) ^ block0) | (high ^ high0);
    }
    if (differs != 0) return false;
  }
  return true;
}

namespace {

// The columns in the order of a row list made by list_rows (`entries`, n of
// them), each entry then naming its row's new position (with `keep`, still
// its place in the batch as it came). The reordered copies are paid for in
// `held`, which the caller keeps while both they and the columns they
// replace are held; when the budget refuses that room nothing changes.
// Whether the columns were reordered.
Result<bool> put_in_list_order(uint32_t* entries, int64_t n, std::vector<arrow::ArrayRef>& columns,
                               const memory::Budget& budget, memory::Reservation& held, bool keep) {
  uint64_t bytes = uint64_t(n) * 4;
  for (const arrow::ArrayRef& c : columns) {
    if (!c || c->length != n) return false;
    // A text's entry numbers go along (see below): 2 bytes a row more.
    bytes = sat_add(bytes, sat_add(arrow::memory_size(*c), arrow::entry_numbers(*c) ? uint64_t(n) * 2 : 0));
  }
  auto room = budget.reserve(bytes);
  if (!room) return false;
  std::vector<uint32_t> rows(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) rows[size_t(i)] = entries[i] & kListedRowMask;
  std::vector<arrow::ArrayRef> ordered;
  ordered.reserve(columns.size());
  // Texts keep their entry numbers (a text key the lane did not make text
  // of stays entry numbers), so that the partitions number a text key once
  // per dictionary entry rather than hash every row's text.
  for (const arrow::ArrayRef& c : columns) {
    QX_ASSIGN_OR_RETURN(arrow::ArrayRef t, arrow::compute::take_u32_with_entries(*c, rows.data(), n));
    ordered.push_back(std::move(t));
  }
  columns = std::move(ordered);
  if (!keep) {
    for (int64_t i = 0; i < n; ++i) entries[i] = (entries[i] & ~kListedRowMask) | uint32_t(i);
  }
  held = std::move(*room);
  count_lane_ordered();
  return true;
}

}  // namespace

uint64_t hashed_partition(int128 key, uint64_t partitions) {
  // Both halves mixed, so that keys differing only in high bits (or only in
  // low ones) spread alike; the range is taken by the high bits of a
  // product, not a division.
  const auto u = types::uint128(key);
  uint64_t h = (uint64_t(u) * 0x9E3779B97F4A7C15ull) ^ (uint64_t(u >> 64) * 0xC2B2AE3D27D4EB4Full);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return uint64_t((types::uint128(h) * partitions) >> 64);
}

Result<arrow::ArrayRef> list_rows(const arrow::ArrayData& key, uint64_t partitions, const memory::Budget& budget) {
  return list_rows(key, partitions, budget, nullptr, nullptr);
}

namespace {

// Blocks a batch's keys may span for a table of their places (a key of a
// few hundred thousand values spans some tens; 4,096 blocks are 2^27 key
// values).
constexpr int64_t kSpanBlocks = 4096;

// The blocks of `n` keys (rows `rows[0..n)`, or the first n without a
// list), NULL rows skipped: [least, most] when they span fewer than
// min(kSpanBlocks, n) blocks within 64 bits, so that a table of one entry
// a block costs no more than a division a row; nothing otherwise.
std::optional<std::pair<int64_t, int64_t>> block_span(const arrow::ArrayData& key, const uint32_t* rows,
                                                      int64_t n) {
  const auto* values = reinterpret_cast<const uint8_t*>(key.buffers[1]->data()) + 16 * key.offset;
  const bool nullable = key.validity() != nullptr;
  int64_t least = INT64_MAX, most = INT64_MIN;
  for (int64_t j = 0; j < n; ++j) {
    const int64_t i = rows ? int64_t(rows[j]) : j;
    if (nullable && !key.is_valid(i)) continue;
    int128 k;
    std::memcpy(&k, values + 16 * i, 16);
    const int128 block = k >> kBlockBits;
    if (block < INT64_MIN / 2 || block > INT64_MAX / 2) return std::nullopt;
    least = std::min(least, int64_t(block));
    most = std::max(most, int64_t(block));
  }
  if (least > most || most - least >= std::min<int64_t>(kSpanBlocks, n)) return std::nullopt;
  return std::pair{least, most};
}

// Local keys (place()) read key by key: a key's block is looked up in
// `table` (the local key of each block from `least` on) when the table
// holds it, and otherwise placed where the block changes from the key
// before, so clustered keys take no division a key. A NULL row's value may
// lie outside the table: it is placed anyway, never read.
class BlockLocals {
 public:
  BlockLocals(const int128* table, size_t size, int64_t least, uint64_t partitions)
      : table_(table), size_(size), least_(least), partitions_(partitions) {}
  int128 of(int128 key) {
    const int128 block = key >> kBlockBits;
    const int128 at = block - least_;
    if (table_ != nullptr && at >= 0 && at < int128(size_)) return table_[size_t(at)] + (key & kBlockMask);
    if (!has_last_ || block != last_block_) {
      last_local_ = place(key & ~kBlockMask, partitions_).local;
      last_block_ = block;
      has_last_ = true;
    }
    return last_local_ + (key & kBlockMask);
  }

 private:
  const int128* table_;
  size_t size_;
  int64_t least_;
  uint64_t partitions_;
  int128 last_block_ = 0, last_local_ = 0;
  bool has_last_ = false;
};

}  // namespace

Result<arrow::ArrayRef> list_rows(const arrow::ArrayData& key, uint64_t partitions, const memory::Budget& budget,
                                  std::vector<arrow::ArrayRef>* reorder, memory::Reservation* reordered,
                                  bool blocks) {
  const int64_t n = key.length;
  // The scratch of each row's partition, paid for while the list is made.
  std::optional<memory::Reservation> scratch;
  if (key.id() == arrow::TypeId::Decimal128 && n < (int64_t{1} << kListedRowBits) && partitions > 0 &&
      partitions <= 64) {
    if (auto r = budget.reserve(uint64_t(n) + 64)) scratch.emplace(std::move(*r));
  }
  if (!scratch) return arrow::new_null_array(arrow::uint32(), n);
  const auto* values = reinterpret_cast<const uint8_t*>(key.buffers[1]->data()) + 16 * key.offset;
  const bool nullable = key.validity() != nullptr;
  // Each row's partition first, then the rows placed by a counting sort:
  // stable, so each partition's rows stay in row order.
  std::vector<uint8_t> owner(static_cast<size_t>(n));
  uint32_t counts[64] = {};
  // By key blocks: each block's partition from a table where the keys span
  // few blocks, else placed anew where the block changes from the row
  // before (clustered keys).
  std::vector<uint8_t> by_block;
  int64_t least_block = 0;
  if (blocks) {
    if (auto span = block_span(key, nullptr, n)) {
      least_block = span->first;
      by_block.resize(size_t(span->second - span->first + 1));
      for (size_t b = 0; b < by_block.size(); ++b) {
        by_block[b] = uint8_t(key_block(int128(least_block + int64_t(b)), 0, partitions).partition);
      }
    }
  }
  int128 last_block = 0;
  uint8_t last = 0;
  bool has_last = false;
  for (int64_t i = 0; i < n; ++i) {
    uint8_t o = 0;
    if (!nullable || key.is_valid(i)) {
      int128 k;
      std::memcpy(&k, values + 16 * i, 16);
      if (!blocks) {
        o = uint8_t(hashed_partition(k, partitions));
      } else if (!by_block.empty()) {
        o = by_block[size_t(int64_t(k >> kBlockBits) - least_block)];
      } else {
        const int128 block = k >> kBlockBits;
        if (!has_last || block != last_block) {
          last = uint8_t(key_block(block, 0, partitions).partition);
          last_block = block;
          has_last = true;
        }
        o = last;
      }
    }
    owner[size_t(i)] = o;
    ++counts[o];
  }
  uint32_t at[64];
  uint32_t start = 0;
  for (uint64_t p = 0; p < partitions; ++p) {
    at[p] = start;
    start += counts[p];
  }
  auto buffer = arrow::Buffer::allocate_for_overwrite(size_t(n) * 4);
  auto* out = reinterpret_cast<uint32_t*>(buffer->mutable_data());
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t o = owner[size_t(i)];
    out[at[o]++] = (uint32_t(o) << kListedRowBits) | uint32_t(i);
  }
  if (reorder && reordered && !reorder->empty()) {
    QX_ASSIGN_OR_RETURN(const bool ordered, put_in_list_order(out, n, *reorder, budget, *reordered, blocks));
    // By blocks a list always comes with its rows in its order.
    if (blocks && !ordered) return arrow::new_null_array(arrow::uint32(), n);
  } else if (blocks) {
    return arrow::new_null_array(arrow::uint32(), n);
  }
  return arrow::make_array(arrow::uint32(), n, {nullptr, std::move(buffer)});
}

namespace {

// A failure of one participant: the batch it came from, resource failures
// (met while groups are assigned) before arithmetic ones, then the partition.
struct Failure {
  uint64_t seq = 0;
  uint8_t phase = 0;
  uint64_t partition = 0;
  std::string message;
  bool before(const Failure& o) const {
    return std::tie(seq, phase, partition) < std::tie(o.seq, o.phase, o.partition);
  }
};

// One routed batch, read-only once queued.
struct Job {
  uint64_t seq = 0;
  const bind::Plan* plan = nullptr;
  EvaluatedBatch batch;
  memory::Reservation held;    // the routing and the participants' row lists
  std::vector<uint8_t> owner;  // per row: its partition (empty when one takes all)
  // Hashed rows of several partitions: each partition's rows, in order, as
  // the routing thread found them (owner is empty then).
  std::vector<std::vector<uint32_t>> part_rows;
  // Each partition's rows of every key and input column, gathered by the
  // routing thread (empty when the helpers gather their own); moved out by
  // the one thread folding that partition.
  mutable std::vector<std::optional<EvaluatedBatch>> subs;
  // Key blocks listed by a scan lane (`listed`, list_rows): the batch's
  // columns are in the order of its list, so partition p's rows lie at
  // run_start[p] up to run_start[p + 1], and those entries of the list name
  // their places in the batch as it came (for the tokens).
  std::vector<uint32_t> run_start;
  std::optional<expr::Value> listed;
  int64_t single = -1;         // the partition of every row, if one has them all
  bool one_block = false;      // every key in one block (no NULLs)
  size_t remaining = 0;        // helpers not yet done (under the mutex)
  // Key blocks: where the batch's keys span few blocks, each block's local
  // key start from `least_block` on (place() of its first key), so a row's
  // local key is a load and an add.
  int64_t least_block = 0;
  std::vector<int128> block_locals;
};

#ifdef QX_TEST_HOOKS
std::atomic<uint64_t> g_in_place_pair_batches{0};
void count_in_place_pairs() { g_in_place_pair_batches.fetch_add(1, std::memory_order_relaxed); }
std::atomic<uint64_t> g_every_row_lanes{0};
void count_every_row_lane() { g_every_row_lanes.fetch_add(1, std::memory_order_relaxed); }
std::atomic<uint64_t> g_lane_routed{0};
void count_lane_routed() { g_lane_routed.fetch_add(1, std::memory_order_relaxed); }
std::atomic<uint64_t> g_joined_count{0};
void count_joined_batch() { g_joined_count.fetch_add(1, std::memory_order_relaxed); }
std::atomic<uint64_t> g_followed_count_folds{0};
void count_followed_counts() { g_followed_count_folds.fetch_add(1, std::memory_order_relaxed); }
#else
void count_followed_counts() {}
void count_in_place_pairs() {}
void count_every_row_lane() {}
void count_lane_routed() {}
void count_joined_batch() {}
#endif

// Each partition's rows of a batch from the scan lane's list of them
// (list_rows), split where each partition's entries begin; nothing unless
// the batch has a list of its rows among `partitions`.
// Where each partition's entries begin in a scan lane's list of a batch's
// rows (list_rows), partitions + 1 bounds; nothing unless the batch has a
// list of its rows among `partitions`.
std::optional<std::vector<uint32_t>> listed_bounds(const EvaluatedBatch& batch, uint64_t partitions) {
  if (partitions > 64 || !batch.listed) return std::nullopt;
  const arrow::ArrayData& list = *batch.listed->array;
  if (list.id() != arrow::TypeId::UInt32 || list.null_count != 0 || uint64_t(list.length) != batch.rows) {
    return std::nullopt;
  }
  const uint32_t* entries = list.values<uint32_t>();
  const uint32_t* end = entries + list.length;
  // Listed for as many partitions: no entry names one past them.
  if (list.length > 0 && uint64_t(end[-1] >> kListedRowBits) >= partitions) return std::nullopt;
  std::vector<uint32_t> bounds(static_cast<size_t>(partitions) + 1, 0);
  const uint32_t* from = entries;
  for (uint64_t p = 0; p < partitions; ++p) {
    from = std::lower_bound(from, end, uint32_t((p + 1) << kListedRowBits));
    bounds[p + 1] = uint32_t(from - entries);
  }
  return bounds;
}

// Each partition's rows of a batch from the scan lane's list of them,
// split at listed_bounds.
std::vector<std::vector<uint32_t>> listed_rows(const EvaluatedBatch& batch, const std::vector<uint32_t>& bounds) {
  const uint32_t* entries = batch.listed->array->values<uint32_t>();
  std::vector<std::vector<uint32_t>> parts(bounds.size() - 1);
  for (size_t p = 0; p < parts.size(); ++p) {
    std::vector<uint32_t>& rows = parts[p];
    rows.resize(size_t(bounds[p + 1] - bounds[p]));
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = entries[bounds[p] + i] & kListedRowMask;
  }
  return parts;
}

namespace {
// The memory size take_u32 gives the run of rows [start, start + n) of
// `a` (a fixed-width or Utf8/Binary column), so that the run read in place
// is charged as its gathered copy would be; none for other types.
std::optional<size_t> run_copy_bytes(const arrow::ArrayData& a, int64_t start, int64_t n) {
  const arrow::DataType& type = *a.type;
  size_t bytes = arrow::kArrayOverheadBytes;
  // The copy keeps a validity bitmap only where the run holds a NULL.
  if (a.null_count != 0 && arrow::count_set_bits(a.validity(), a.offset + start, n) != n) {
    bytes += arrow::round_up_64(size_t(arrow::bytes_for_bits(n)));
  }
  if (type.id == arrow::TypeId::Utf8 || type.id == arrow::TypeId::Binary) {
    const int32_t* o = a.offsets32();
    uint64_t values = 0;
    if (a.null_count == 0) {
      values = uint64_t(o[start + n] - o[start]);
    } else {
      // The bytes of NULL rows are not copied.
      for (int64_t i = start; i < start + n; ++i) {
        if (a.is_valid(i)) values += uint64_t(o[i + 1] - o[i]);
      }
    }
    return bytes + arrow::round_up_64(size_t(n + 1) * 4) + arrow::round_up_64(std::max<size_t>(size_t(values), 1));
  }
  // Entry numbers (a text key kept so) copy as 16-bit values; their
  // dictionary is charged with the batch.
  const bool entries = type.id == arrow::TypeId::Dictionary;
  const int width = entries ? 16 : type.bit_width();
  if ((!entries && !type.is_fixed_width()) || width < 8 || width % 8 != 0) return std::nullopt;
  return bytes + arrow::round_up_64(std::max<size_t>(size_t(n) * size_t(width / 8), 1));
}

// Whether a partition's rows of a routed batch may have their two keys read
// in place (EvaluatedBatch::key_source) rather than gathered: the
// partition finds groups by pairs of 64-bit keys and every one of its rows
// holds such a pair (no NULL, no wider value), which its aggregation then
// reads row by row through the list.
bool pairs_in_place(const Aggregation& agg, const EvaluatedBatch& in, const std::vector<uint32_t>& rows) {
  if (!Access::pair_keys(agg) || in.keys.size() != 2 || in.grouped || in.routed) {
    return false;
  }
  const arrow::ArrayData* k[2] = {in.keys[0].array.get(), in.keys[1].array.get()};
  const uint64_t* words[2];
  for (int j = 0; j < 2; ++j) {
    if (k[j]->type->id != arrow::TypeId::Decimal128) return false;
    words[j] = reinterpret_cast<const uint64_t*>(k[j]->buffers[1]->data()) + 2 * k[j]->offset;
  }
  for (const uint32_t r : rows) {
    for (int j = 0; j < 2; ++j) {
      if (k[j]->null_count != 0 && k[j]->is_null(int64_t(r))) return false;
      if (words[j][2 * r + 1] != uint64_t(int64_t(words[j][2 * r]) >> 63)) return false;
    }
  }
  return true;
}
}  // namespace


// The most participants whose rows of a batch the routing thread gathers.
constexpr size_t kRoutedGatherParts = 3;

// Whether each participant's rows (rising) are one run of consecutive rows.
static bool runs_of_rows(const std::vector<std::vector<uint32_t>>& parts) {
  for (const std::vector<uint32_t>& rows : parts) {
    if (!rows.empty() && rows.back() - rows.front() + 1 != rows.size()) return false;
  }
  return true;
}

struct Participant {
  std::optional<Aggregation> aggregation;
  Metrics metrics;  // the participant's own counters (never shared)
  // Its own helper (none for the partition the calling thread adds).
  platform::PooledThread thread;
  // Folded by the calling thread as each batch is routed, never queued:
  // no thread would take its queue.
  bool direct = false;
  // The batches queued for this participant, in sequence order, and
  // whether a thread is folding one of them now; under Shared::mutex.
  std::deque<std::shared_ptr<Job>> queue;
  bool busy = false;
  bool failed = false;
  // Scratch reused from batch to batch: this participant's rows of the
  // batch and their local keys.
  std::vector<uint32_t> rows;
  std::vector<int128> locals;
  // A whole batch's local keys, written straight into the key column the
  // participant folds (locals stays empty then).
  std::shared_ptr<arrow::Buffer> whole_locals;
  // A whole batch of one key block: its keys as they are, each moved by
  // this amount as the aggregation reads it (neither list is written).
  std::optional<int128> shift;
  // Its group keys are real ones already (made so once the input ended and
  // its queue was drained); under Shared::mutex.
  bool real = false;
  // While its COUNT(*) aggregates read the counts of a SUM or AVG state
  // (see follow_counts): the aggregation's own sharing, put back when they
  // stop.
  std::vector<size_t> own_sharing;
  // Its tallies for the aggregate above (Fold::tally_outer): begun once
  // its queue was drained after the input ended, its groups then, chunks
  // handed out and done, and their tallies added up; under Shared::mutex.
  bool tally_begun = false;
  bool tally_failed = false;
  uint64_t tally_groups = 0;
  uint64_t tally_chunks = 0;
  uint64_t tally_next = 0;
  uint64_t tally_done = 0;
  std::vector<Tally> tally;
};

// A COUNT(*) beside a SUM or AVG of one grouping counts the rows of each
// group; the SUM's state counts the rows whose argument is not NULL. While
// no folded row had a NULL argument the two lists hold the same counts, so
// the COUNT(*) reads the SUM's (its aggregation's sharing names the SUM's
// state for it) and its own list is neither grown nor written: for a
// grouping of millions of groups, most rows making a new group, a list of
// 8 bytes a group less to have the system clear pages for and to add to.
// The first batch that could count otherwise (a NULL or non-DECIMAL
// argument, an upstream grouping with counts of its own) has the COUNT(*)
// take a copy of the counts first and count on its own from there. The
// charges are the aggregation's own (a group is charged for every state
// as before); room taken ahead leaves out the list not grown. Nothing
// else changes: the counts read out are the ones the COUNT(*) would have
// kept. Returns whether any COUNT(*) follows.
bool follow_counts(const bind::Plan& plan, Participant& part) {
  Aggregation& agg = *part.aggregation;
  std::vector<size_t>& sharing = Access::sharing(agg);
  const std::vector<States>& states = Access::states(agg);
  if (agg.groups() != 0 || sharing.size() != plan.aggregates.size() || states.size() != sharing.size()) {
    return false;
  }
  std::optional<size_t> sum;
  for (size_t a = 0; a < sharing.size() && !sum; ++a) {
    const bind::Agg& g = plan.aggregates[a];
    if (sharing[a] == a && !g.distinct && g.argument && (g.kind == bind::Aggregate::Sum || g.kind == bind::Aggregate::Avg) &&
        states[a].has_sums() && !states[a].extremes && !states[a].distinct && states[a].size() == 0) {
      sum = a;
    }
  }
  if (!sum) return false;
  std::vector<size_t> own = sharing;
  bool any = false;
  for (size_t a = 0; a < sharing.size(); ++a) {
    const bind::Agg& g = plan.aggregates[a];
    if (own[a] != a || g.kind != bind::Aggregate::Count || g.argument || g.distinct || states[a].size() != 0 ||
        states[a].has_sums() || states[a].extremes || states[a].distinct) {
      continue;
    }
    for (size_t x = 0; x < sharing.size(); ++x) {
      if (own[x] == a) sharing[x] = *sum;
    }
    any = true;
  }
  if (any) part.own_sharing = std::move(own);
  return any;
}

// Whether a batch counts every COUNT(*) that follows the same as the state
// it follows.
bool counts_alike(const std::vector<size_t>& own, const std::vector<size_t>& sharing, const EvaluatedBatch& batch) {
  for (size_t a = 0; a < own.size(); ++a) {
    if (own[a] != a || sharing[a] == a) continue;
    const size_t followed = sharing[a];
    if (batch.grouped) {
      // Rows grouped upstream add their row counts to both unless either
      // state has counts of its own.
      const GroupedInputs& g = *batch.grouped;
      if ((followed < g.counts.size() && g.counts[followed]) || (a < g.counts.size() && g.counts[a]) ||
          followed >= g.sums.size() || !g.sums[followed]) {
        return false;
      }
      continue;
    }
    if (followed >= batch.inputs.size() || !batch.inputs[followed]) return false;
    const arrow::ArrayData& input = *batch.inputs[followed]->array;
    if (input.type->id != arrow::TypeId::Decimal128 || input.null_count != 0 || uint64_t(input.length) < batch.rows) {
      return false;
    }
  }
  return true;
}

// The COUNT(*) aggregates that follow take their counts and count on their
// own from here.
void stop_following(Participant& part) {
  if (part.own_sharing.empty()) return;
  Aggregation& agg = *part.aggregation;
  std::vector<size_t>& sharing = Access::sharing(agg);
  std::vector<States>& states = Access::states(agg);
  for (size_t a = 0; a < part.own_sharing.size(); ++a) {
    if (part.own_sharing[a] != a || sharing[a] == a) continue;
    states[a].counts = states[sharing[a]].counts;
  }
  sharing = std::move(part.own_sharing);
  part.own_sharing.clear();
}

// The partition's group keys, held local, turned into the real ones: every
// group but the NULL key's, in the runs either side of it.
void make_keys_real(Aggregation& agg, uint64_t partition, uint64_t partitions) {
  auto& keys = Access::numeric_keys(agg);
  if (!keys) return;
  const auto& null_group = Access::null_group(agg);
  const size_t n = keys->size();
  const size_t cut = null_group && *null_group < n ? size_t(*null_group) : n;
  real_keys(keys->data(), cut, partition, partitions);
  if (cut < n) real_keys(keys->data() + cut + 1, n - cut - 1, partition, partitions);
}

}  // namespace

struct Fold::Shared {
  explicit Shared(const memory::Budget& b) : budget(b) {}
  memory::Budget budget;
  spill::Cancellation cancellation;
  std::optional<partitioned::owned::OwnedPartitions> owners;
  std::vector<Participant> parts;
  memory::Workers grant;
  std::optional<memory::Reservation> bookkeeping;
  uint64_t partitions = 0;
  uint64_t configured_workers = 1;
  uint64_t next_seq = 0;
  Shape shape = Shape::Blocks;
  size_t route = 0;  // hashed: the key column rows are routed by
  // Hashed batches of few rows (a selective filter below) held until
  // together they make a batch of kJoinedRows, routed as one (see
  // Fold::update); only where no fold meets a failure of its own rows.
  bool joins = false;
  // Groups keep their tokens and come out in first-encounter order.
  bool ordered = true;
  // Some partition's COUNT(*) follows a SUM's counts (follow_counts), and,
  // once finish() made every partition alike, the sharing they all read by.
  bool follows = false;
  std::optional<std::vector<size_t>> finished_sharing;
  std::vector<EvaluatedBatch> held;
  uint64_t held_rows = 0;
  const bind::Plan* held_plan = nullptr;

  // A batch stays queued until each participant it went to has folded it.
  // A participant's batches are folded in sequence order by one thread at
  // a time, but by any thread: a helper takes its own partition's batches
  // first, then those of the longest queue no one is folding, and the
  // calling thread does the same while it waits for room. So a helper
  // slowed by a busy core holds back only its batch in hand, not its
  // partition's queue.
  std::mutex mutex;
  std::condition_variable work;  // helpers: a batch was queued, or stop
  std::condition_variable done;  // caller: a job was finished
  size_t sleepers = 0;           // helpers asleep on `work`
  size_t queued = 0;             // jobs some helper has not folded yet
  bool caller_waiting = false;   // the caller sleeps on `done`
  std::optional<Failure> failure;  // the earliest so far
  std::exception_ptr fault;
  bool stopping = false;
  // The input has ended (finish() began): a partition of key blocks whose
  // queue is empty and which no thread folds has all its groups, and a
  // thread with nothing to fold turns its keys real while the partitions
  // of the last key blocks still fold their queued batches (the helpers
  // are kept for that until every partition's keys are real).
  bool ending = false;
  // Tallies for the aggregate above made ahead (Fold::tally_outer): what
  // was asked, the columns read once the input ended and every batch was
  // routed (`tallying` then, under the mutex), and the chunks being
  // tallied now.
  std::shared_ptr<OuterFold> tally_for;
  const bind::Plan* tally_plan = nullptr;
  arrow::SchemaRef tally_output;
  ReadColumns tally_columns;
  bool tallying = false;
  size_t tallies_running = 0;

  void record(Failure f) {
    std::lock_guard lock(mutex);
    if (!failure || f.before(*failure)) failure = std::move(f);
  }

  // Gathers participant p's rows of the job and folds them into its
  // aggregation; a failure is recorded, and the participant folds nothing
  // more (its later batches cannot hold an earlier failure).
  void apply(size_t p, const Job& job) {
    Participant& part = parts[p];
    if (part.failed) return;
    if (job.single >= 0 && uint64_t(job.single) != p) return;
    const std::vector<uint32_t>* rows = &part.rows;
    // The rows' entries in a lane's list, naming their places in the batch
    // as it came, where `rows` are not those.
    const uint32_t* listed = nullptr;
    if (!job.run_start.empty()) {
      if (job.run_start[p + 1] == job.run_start[p]) return;
      select_run(p, job);
      listed = job.listed->array->values<uint32_t>() + job.run_start[p];
    } else if (!job.part_rows.empty()) {
      rows = &job.part_rows[p];
    } else {
      select(p, job);
    }
    if (rows->empty()) return;
    Status status = !job.subs.empty() && job.subs[p]
                        ? update(part, job, std::move(*job.subs[p]), rows)
                        : fold(part, job, *rows, listed);
    if (!job.subs.empty()) job.subs[p].reset();
    if (!status) {
      part.failed = true;
      const std::string& m = status.error();
      const uint8_t phase = m.compare(0, kResourcePrefix.size(), kResourcePrefix) == 0 ? 0 : 1;
      record(Failure{job.seq, phase, p, std::move(status).error()});
    }
  }

  // Participant p's rows of the batch, in row order, with their local keys
  // (blocks) or alone (hashed).
  void select(size_t p, const Job& job) {
    Participant& part = parts[p];
    part.rows.clear();
    part.locals.clear();
    if (shape == Shape::Hashed) {
      // Rows of several partitions come listed (Job::part_rows): here the
      // batch is this partition's alone.
      const uint64_t rows = job.batch.rows;
      part.rows.resize(size_t(rows));
      for (uint64_t i = 0; i < rows; ++i) part.rows[size_t(i)] = uint32_t(i);
      return;
    }
    const arrow::ArrayData& key = *job.batch.keys[0].array;
    const auto* values = reinterpret_cast<const uint8_t*>(key.buffers[1]->data()) + 16 * key.offset;
    const uint64_t rows = job.batch.rows;
    const uint8_t* owner = job.owner.empty() ? nullptr : job.owner.data();
    part.whole_locals.reset();
    part.shift.reset();
    // Row i's local key; NULL rows get one too, never read.
    BlockLocals locals(job.block_locals.empty() ? nullptr : job.block_locals.data(), job.block_locals.size(),
                       job.least_block, partitions);
    auto local_of = [&](uint64_t i) {
      int128 k;
      std::memcpy(&k, values + 16 * i, 16);
      return locals.of(k);
    };
    if (!owner && rows > 0) {
      // Every row is this participant's: no row test, no growing lists.
      part.rows.resize(size_t(rows));
      for (uint64_t i = 0; i < rows; ++i) part.rows[size_t(i)] = uint32_t(i);
      if (job.one_block) {
        // One block: every local key is its key moved by the same amount,
        // without a block test per row; the aggregation moves each key as
        // it reads it, so the keys are read once, where they are.
        int128 k0;
        std::memcpy(&k0, values, 16);
        const int128 start = k0 & ~kBlockMask;
        const int128 shift = place(start, partitions).local - start;
        part.shift = shift;
        count_moved_batch();
        return;
      }
      part.whole_locals = arrow::Buffer::allocate_for_overwrite(size_t(rows) * 16);
      auto* out = reinterpret_cast<int128*>(part.whole_locals->mutable_data());
      for (uint64_t i = 0; i < rows; ++i) out[i] = local_of(i);
      return;
    }
    // The participant's rows picked without a branch (rows of several
    // partitions alternate unpredictably), then their local keys.
    part.rows.resize(size_t(rows));
    uint32_t* picked = part.rows.data();
    size_t kept = 0;
    for (uint64_t i = 0; i < rows; ++i) {
      picked[kept] = uint32_t(i);
      kept += owner[i] == p;
    }
    part.rows.resize(kept);
    part.locals.resize(kept);
    for (size_t j = 0; j < kept; ++j) part.locals[j] = local_of(part.rows[j]);
  }

  // Participant p's run of a batch a scan lane put in the order of its
  // list by key block (Job::run_start), and its local keys: only its own
  // rows are read, each block placed once where they span few blocks.
  void select_run(size_t p, const Job& job) {
    Participant& part = parts[p];
    part.locals.clear();
    part.shift.reset();
    const uint32_t start = job.run_start[p];
    const size_t n = job.run_start[p + 1] - start;
    part.rows.resize(n);
    for (size_t j = 0; j < n; ++j) part.rows[j] = start + uint32_t(j);
    const arrow::ArrayData& key = *job.batch.keys[0].array;
    const auto* values = reinterpret_cast<const uint8_t*>(key.buffers[1]->data()) + 16 * key.offset;
    std::vector<int128> table;
    int64_t least = 0;
    if (auto span = block_span(key, part.rows.data(), int64_t(n))) {
      least = span->first;
      table.resize(size_t(span->second - span->first + 1));
      for (size_t b = 0; b < table.size(); ++b) {
        table[b] = place(int128(least + int64_t(b)) << kBlockBits, partitions).local;
      }
    }
    part.whole_locals = arrow::Buffer::allocate_for_overwrite(n * 16);
    auto* out = reinterpret_cast<int128*>(part.whole_locals->mutable_data());
    const uint8_t* run = values + 16 * size_t(start);
    BlockLocals locals(table.empty() ? nullptr : table.data(), table.size(), least, partitions);
    for (size_t j = 0; j < n; ++j) {
      int128 k;
      std::memcpy(&k, run + 16 * j, 16);
      out[j] = locals.of(k);
    }
  }

  // A key column's rows `rows`, charged as gathered: a text keeps its entry
  // numbers (so that the partition numbers it once per dictionary entry),
  // and a text key a lane kept as entry numbers
  // (scan_projection::Projection::listed_entry_keys) stays so, its
  // dictionary charged with the batch and not again here.
  Result<expr::Value> gather_key(const arrow::ArrayRef& key, const std::vector<uint32_t>& rows) const {
    QX_ASSIGN_OR_RETURN(arrow::ArrayRef a,
                        arrow::compute::take_u32_with_entries(*key, rows.data(), int64_t(rows.size())));
    uint64_t bytes = sat_add(arrow::memory_size(*a), arrow::compute::entries_bytes(*a));
    if (a->dictionary) bytes -= std::min<uint64_t>(bytes, arrow::memory_size(*a->dictionary));
    QX_ASSIGN_OR_RETURN(memory::Reservation held, budget.reserve(bytes));
    return expr::Value::allocated(std::move(a), std::move(held));
  }

  // The routing thread gathers each participant's rows of a hashed batch
  // (every key and input column) while the batch is in its cache, and the
  // batch's own columns go: each helper reading its rows, scattered over
  // the batch, from another core's cache took about a tenth of the helpers'
  // time (6 million rows by two keys at 8 workers). The gathered columns are charged as a
  // helper's gather charges them; nothing is gathered here (the helpers
  // gather as before) when the budget refuses any of them.
  void gather_parts(Job& job) {
    const EvaluatedBatch& in = job.batch;
    std::vector<std::optional<EvaluatedBatch>> subs(job.part_rows.size());
    auto gather = [&](const expr::Value& v, const std::vector<uint32_t>& rows) -> Result<expr::Value> {
      QX_ASSIGN_OR_RETURN(arrow::ArrayRef a, arrow::compute::take_u32(*v.array, rows.data(), int64_t(rows.size())));
      return expr::Value::adopt(std::move(a), budget);
    };
    for (size_t p = 0; p < subs.size(); ++p) {
      const std::vector<uint32_t>& rows = job.part_rows[p];
      if (rows.empty()) continue;
      EvaluatedBatch sub;
      sub.rows = rows.size();
      for (const expr::Value& k : in.keys) {
        auto v = gather_key(k.array, rows);
        if (!v) return;
        sub.keys.push_back(std::move(*v));
      }
      for (const auto& input : in.inputs) {
        if (!input) {
          sub.inputs.emplace_back();
          continue;
        }
        auto v = gather(*input, rows);
        if (!v) return;
        sub.inputs.emplace_back(std::move(*v));
      }
      subs[p].emplace(std::move(sub));
    }
    job.subs = std::move(subs);
    job.batch.keys.clear();
    job.batch.inputs.clear();
  }

  // `listed`: the rows' entries in a lane's list (list_rows), naming their
  // places in the batch as it came, where `rows` are not those (tokens are
  // stamped with them).
  Status fold(Participant& part, const Job& job, const std::vector<uint32_t>& rows,
              const uint32_t* listed = nullptr) {
    const EvaluatedBatch& in = job.batch;
    const auto n = int64_t(rows.size());
    EvaluatedBatch sub;
    sub.rows = rows.size();
    auto take = [&](const arrow::ArrayRef& a) -> Result<arrow::ArrayRef> {
      if (!a) return arrow::ArrayRef();
      return arrow::compute::take_u32(*a, rows.data(), n);
    };
    const bool one_run = n > 0 && uint64_t(rows.back() - rows.front()) + 1 == uint64_t(n);
    if (shape == Shape::Hashed) {
      // Keys as they are: the partition holds them as the serial road does.
      // With key rows encoded upstream the key columns are read only for
      // the partition's new groups, in place, through the row list.
      const bool whole = uint64_t(n) == in.rows;
      const bool pairs = !whole && !in.prepared && pairs_in_place(*part.aggregation, in, rows);
      const bool in_place = !whole && (in.prepared.has_value() || pairs);
      if (in_place) sub.key_source = &rows;
      if (pairs) count_in_place_pairs();
      for (const expr::Value& k : in.keys) {
        if (pairs) {
          // Read in place, charged as the gathered column would be.
          const size_t column_bytes = arrow::kArrayOverheadBytes + arrow::round_up_64(std::max<size_t>(size_t(n) * 16, 1));
          QX_ASSIGN_OR_RETURN(memory::Reservation held, budget.reserve(column_bytes));
          sub.keys.push_back(expr::Value{k.array, std::make_shared<memory::Reservation>(std::move(held))});
          continue;
        }
        if (whole || in_place) {
          sub.keys.push_back(k);
          continue;
        }
        // Rows in one run (a lane put the batch in list order): the key is
        // read where it lies (a text with its entry numbers), charged as
        // its gathered copy would be.
        if (one_run) {
          if (auto copy = run_copy_bytes(*k.array, int64_t(rows.front()), n)) {
            QX_ASSIGN_OR_RETURN(memory::Reservation held, budget.reserve(*copy));
            sub.keys.push_back(expr::Value{arrow::slice(k.array, int64_t(rows.front()), n),
                                           std::make_shared<memory::Reservation>(std::move(held))});
            continue;
          }
        }
        QX_ASSIGN_OR_RETURN(expr::Value v, gather_key(k.array, rows));
        sub.keys.push_back(std::move(v));
      }
      // Key rows encoded upstream: the partition's rows of them, so that the
      // partition does not encode its keys again.
      if (in.prepared) {
        arrow::ArrayRef column = in.prepared->prepared_column();
        if (!column) return Err("internal: prepared keys without their column");
        memory::Reservation held;  // a whole batch's rows stay paid for by the job
        if (!whole) {
          QX_ASSIGN_OR_RETURN(column, take(column));
          QX_ASSIGN_OR_RETURN(held, budget.reserve(sat_add(arrow::memory_size(*column), 256)));
        }
        sub.prepared = keys::Keys::prepared(std::move(column), std::move(held));
      }
    } else if (part.shift) {
      // The batch's keys, moved as they are read. The budget is charged
      // what a column of the moved keys would take, for as long, so that
      // budgets refuse where they did when the column was written.
      const size_t column_bytes = arrow::kArrayOverheadBytes + arrow::round_up_64(std::max<size_t>(size_t(n) * 16, 1));
      QX_ASSIGN_OR_RETURN(memory::Reservation column_held, budget.reserve(column_bytes));
      sub.keys.push_back(expr::Value{in.keys[0].array,
                                     std::make_shared<memory::Reservation>(std::move(column_held))});
      sub.key_shift = *part.shift;
    } else {
      // The key as the partition holds it: local keys, NULL rows kept NULL.
      const arrow::ArrayData& key = *in.keys[0].array;
      std::shared_ptr<arrow::Buffer> values = std::move(part.whole_locals);
      if (!values) {
        values = arrow::Buffer::allocate_for_overwrite(size_t(n) * 16);
        std::memcpy(values->mutable_data(), part.locals.data(), size_t(n) * 16);
      }
      arrow::BufferRef validity;
      int64_t nulls = 0;
      if (key.validity()) {
        auto bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
        uint8_t* b = bits->mutable_data();
        std::memset(b, 0, size_t(arrow::bytes_for_bits(n)));
        for (int64_t i = 0; i < n; ++i) {
          if (key.is_valid(int64_t(rows[size_t(i)]))) {
            b[i / 8] |= uint8_t(1u << (i % 8));
          } else {
            ++nulls;
          }
        }
        if (nulls > 0) validity = std::move(bits);
      }
      arrow::ArrayRef array = arrow::make_array(key.type, n, {validity, values});
      QX_ASSIGN_OR_RETURN(expr::Value v, expr::Value::adopt(std::move(array), budget));
      sub.keys.push_back(std::move(v));
    }
    // Every row of the batch: its columns as they are.
    if (uint64_t(n) == in.rows) {
      sub.inputs = in.inputs;
      sub.grouped = in.grouped;
      return update(part, job, std::move(sub), nullptr);
    }
    // Rows in one run (a lane put the batch in list order): a DECIMAL input
    // without NULLs is read where it lies, charged as its gathered copy
    // would be.
    for (const auto& input : in.inputs) {
      if (!input) {
        sub.inputs.emplace_back();
        continue;
      }
      if (one_run && input->array->type->id == arrow::TypeId::Decimal128 && input->array->null_count == 0) {
        const size_t column_bytes = arrow::kArrayOverheadBytes + arrow::round_up_64(size_t(n) * 16);
        QX_ASSIGN_OR_RETURN(memory::Reservation held, budget.reserve(column_bytes));
        sub.inputs.emplace_back(expr::Value{arrow::slice(input->array, int64_t(rows.front()), n),
                                            std::make_shared<memory::Reservation>(std::move(held))});
        continue;
      }
      QX_ASSIGN_OR_RETURN(arrow::ArrayRef a, take(input->array));
      QX_ASSIGN_OR_RETURN(expr::Value v, expr::Value::adopt(std::move(a), budget));
      sub.inputs.emplace_back(std::move(v));
    }
    // The gathered grouped columns are paid for as one block, held as long
    // as the sub-batch.
    std::optional<memory::Reservation> grouped_held;
    if (in.grouped) {
      const GroupedInputs& g = *in.grouped;
      GroupedInputs out;
      uint64_t bytes = 0;
      auto gather = [&](const arrow::ArrayRef& a) -> Result<arrow::ArrayRef> {
        QX_ASSIGN_OR_RETURN(arrow::ArrayRef t, take(a));
        if (t) bytes += arrow::memory_size(*t);
        return t;
      };
      QX_ASSIGN_OR_RETURN(out.rows, gather(g.rows));
      for (auto list : {&GroupedInputs::sums, &GroupedInputs::counts, &GroupedInputs::extremes,
                        &GroupedInputs::highs, &GroupedInputs::lows}) {
        for (const auto& a : g.*list) {
          QX_ASSIGN_OR_RETURN(arrow::ArrayRef t, gather(a));
          (out.*list).push_back(std::move(t));
        }
      }
      if (out.rows) {
        const int64_t* c = out.rows->values<int64_t>();
        for (int64_t i = 0; i < n; ++i) out.source_rows += uint64_t(c[i]);
      }
      QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(bytes));
      grouped_held.emplace(std::move(r));
      sub.grouped = std::move(out);
    }
    return update(part, job, std::move(sub), &rows, listed);
  }

  Status update(Participant& part, const Job& job, EvaluatedBatch sub,
                const std::vector<uint32_t>* rows, const uint32_t* listed = nullptr) {
    Aggregation& agg = *part.aggregation;
    if (!part.own_sharing.empty() && !counts_alike(part.own_sharing, Access::sharing(agg), sub)) {
      stop_following(part);
    }
    const uint64_t before = agg.groups();
    agg.set_position(job.seq, 0);
    QX_RETURN_IF_ERROR(agg.update(*job.plan, part.metrics, std::move(sub)));
    // New groups were stamped with their row in the sub-batch: the row in
    // the routed batch is the one comparable across partitions.
    if (rows && ordered) {
      auto& tokens = Access::row_tokens(agg);
      for (uint64_t g = before; g < agg.groups(); ++g) {
        const uint64_t t = tokens[g];
        const size_t at = size_t(t & kRowMask);
        tokens[g] = (t & ~kRowMask) | (listed ? listed[at] & kListedRowMask : (*rows)[at]);
      }
    }
    return Ok();
  }

  // A participant with a queued batch no thread is folding: `own` if it
  // has one, else the one of the longest queue (the furthest behind);
  // under the mutex.
  std::optional<size_t> claimable(std::optional<size_t> own) const {
    if (own && !parts[*own].busy && !parts[*own].queue.empty()) return own;
    std::optional<size_t> best;
    for (size_t p = 0; p < parts.size(); ++p) {
      const Participant& part = parts[p];
      if (part.busy || part.queue.empty()) continue;
      if (!best || part.queue.size() > parts[*best].queue.size()) best = p;
    }
    return best;
  }

  // A partition whose keys may be made real now (see `ending`); under the
  // mutex.
  std::optional<size_t> realisable() const {
    if (!ending || shape != Shape::Blocks) return std::nullopt;
    for (size_t p = 0; p < parts.size(); ++p) {
      const Participant& part = parts[p];
      if (!part.real && !part.busy && part.queue.empty()) return p;
    }
    return std::nullopt;
  }

  // Makes participant p's keys real, the partition held busy meanwhile;
  // entered and left with the lock held.
  void make_real(size_t p, std::unique_lock<std::mutex>& lock) {
    Participant& part = parts[p];
    part.busy = true;
    part.real = true;
    lock.unlock();
    if (part.aggregation) make_keys_real(*part.aggregation, p, partitions);
    count_drained_real_keys();
    lock.lock();
    part.busy = false;
    if (caller_waiting) done.notify_all();
  }

  // A chunk of groups to tally ahead (partition, chunk): the next of a
  // partition begun, else the first of a partition drained now, which is
  // begun here (sleeping helpers are woken for its other chunks); under
  // the mutex.
  std::optional<std::pair<size_t, uint64_t>> tally_work() {
    if (!tallying) return std::nullopt;
    for (size_t p = 0; p < parts.size(); ++p) {
      Participant& part = parts[p];
      if (part.tally_begun && part.tally_next < part.tally_chunks) return std::pair{p, part.tally_next++};
    }
    for (size_t p = 0; p < parts.size(); ++p) {
      Participant& part = parts[p];
      if (part.tally_begun || part.busy || !part.queue.empty()) continue;
      part.tally_begun = true;
      if (part.failed || !part.aggregation ||
          !readable(tally_columns, *part.aggregation, Access::sharing(*part.aggregation))) {
        part.tally_failed = true;
        continue;
      }
      const uint64_t chunk = chunk_groups_set() > 0 ? chunk_groups_set() : kTallyChunkGroups;
      part.tally_groups = part.aggregation->groups();
      part.tally_chunks = std::max<uint64_t>(1, (part.tally_groups + chunk - 1) / chunk);
      part.tally_next = 1;
      part.tally.assign(tally_columns.size(), Tally{});
      for (uint64_t k = 1; k < part.tally_chunks && k <= sleepers; ++k) work.notify_one();
      return std::pair{p, uint64_t{0}};
    }
    return std::nullopt;
  }

  // Tallies one chunk of partition p's groups and adds it to the
  // partition's tallies; entered and left with the lock held.
  void tally_chunk(size_t p, uint64_t chunk, std::unique_lock<std::mutex>& lock) {
    Participant& part = parts[p];
    const uint64_t size = chunk_groups_set() > 0 ? chunk_groups_set() : kTallyChunkGroups;
    const uint64_t first = std::min(part.tally_groups, chunk * size);
    const uint64_t end = std::min(part.tally_groups, first + size);
    ++tallies_running;
    lock.unlock();
    std::optional<std::vector<Tally>> made;
    try {
      // Read only: the partition folds nothing more, and its sharing and
      // states change only once finish() has waited for every chunk.
      made = tally_range(tally_columns, *part.aggregation, Access::sharing(*part.aggregation), first, end);
    } catch (...) {
      // Not tallied ahead (no room for the few tallies): walked at the end.
    }
    lock.lock();
    if (made) {
      for (size_t c = 0; c < made->size() && c < part.tally.size(); ++c) part.tally[c].add((*made)[c]);
    } else {
      part.tally_failed = true;
    }
    ++part.tally_done;
    --tallies_running;
    if (caller_waiting) done.notify_all();
  }

  // Once every batch is folded: makes the keys of every partition not yet
  // made real so, and tallies the chunks left, beside the helpers doing
  // the same, and waits for theirs.
  void realise_all() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (std::optional<size_t> p = realisable()) {
        make_real(*p, lock);
        continue;
      }
      if (auto w = tally_work()) {
        tally_chunk(w->first, w->second, lock);
        continue;
      }
      if (tallies_running == 0 &&
          std::none_of(parts.begin(), parts.end(), [](const Participant& part) { return part.busy; })) {
        return;
      }
      caller_waiting = true;
      done.wait(lock);
      caller_waiting = false;
    }
  }

  // Folds participant p's next batch; entered and left with the lock held.
  void fold_next(size_t p, std::unique_lock<std::mutex>& lock) {
    Participant& part = parts[p];
    part.busy = true;
    std::shared_ptr<Job> job = std::move(part.queue.front());
    part.queue.pop_front();
    lock.unlock();
    try {
      apply(p, *job);
    } catch (...) {
      lock.lock();
      if (!fault) fault = std::current_exception();
      part.failed = true;
      lock.unlock();
    }
    lock.lock();
    part.busy = false;
    // Its next batch is free for a sleeping helper while this thread may
    // take another partition's.
    if (!part.queue.empty() && sleepers > 0) work.notify_one();
    if (--job->remaining == 0) {
      --queued;
      if (caller_waiting) done.notify_all();
      // The batch is destroyed outside the lock: freeing its columns and
      // giving back its reservation held every other participant waiting.
      lock.unlock();
      job.reset();
      lock.lock();
    }
    job.reset();
  }

  // Helper h: folds queued batches until stopped.
  void run_helper(size_t h) {
    platform::set_current_thread_name("quorlix-aggregate-" + std::to_string(h));
    std::unique_lock lock(mutex);
    for (;;) {
      if (stopping) return;
      if (std::optional<size_t> p = claimable(h)) {
        fold_next(*p, lock);
        continue;
      }
      if (std::optional<size_t> p = realisable()) {
        make_real(*p, lock);
        continue;
      }
      if (auto w = tally_work()) {
        tally_chunk(w->first, w->second, lock);
        continue;
      }
      ++sleepers;
      work.wait(lock);
      --sleepers;
    }
  }

  // Waits until no more than `keep` batches are queued.
  void wait_queued(size_t keep) {
    std::unique_lock lock(mutex);
    while (queued > keep) {
      // Rather than sleep, the calling thread folds a batch no helper has
      // taken yet.
      if (std::optional<size_t> p = claimable(std::nullopt)) {
        fold_next(*p, lock);
        continue;
      }
      if (std::optional<size_t> p = realisable()) {
        make_real(*p, lock);
        continue;
      }
      if (auto w = tally_work()) {
        tally_chunk(w->first, w->second, lock);
        continue;
      }
      caller_waiting = true;
      done.wait(lock);
      caller_waiting = false;
    }
  }

  // Once every batch is routed: the tallies may begin (nothing when the
  // aggregate above reads what fold_outer_states declines for anyway).
  void begin_tallies() {
    if (!tally_for || !tally_plan || !tally_output) return;
    Result<std::optional<ReadColumns>> read = read_columns(*tally_for, *tally_plan, *tally_output);
    if (!read || !*read) return;
    {
      std::lock_guard lock(mutex);
      tally_columns = std::move(**read);
      tallying = true;
    }
    work.notify_all();
  }

  // After realise_all: the partitions tallied whole, left for
  // fold_outer_states.
  void leave_tallies() {
    // Helpers still awake look for work under the lock.
    std::lock_guard lock(mutex);
    if (!tallying) return;
    auto made = std::make_shared<StateTallies>();
    made->columns = tally_columns;
    made->parts.resize(parts.size());
    for (size_t p = 0; p < parts.size(); ++p) {
      Participant& part = parts[p];
      if (!part.tally_begun || part.tally_failed || part.tally_done != part.tally_chunks || !part.aggregation) continue;
      StateTallies::Part& out = made->parts[p];
      out.states = Access::states(*part.aggregation).data();
      out.groups = part.tally_groups;
      out.tallies = std::move(part.tally);
    }
    tally_for->ahead = std::move(made);
  }

  Status outcome() {
    std::lock_guard lock(mutex);
    if (fault) std::rethrow_exception(fault);
    if (failure) return Err(failure->message);
    return Ok();
  }

  // Tells the helpers to end; they leave as soon as they wake.
  void ask_stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work.notify_all();
  }
  void stop() {
    ask_stop();
    for (Participant& part : parts) {
      if (part.thread.joinable()) part.thread.join();
    }
  }
};

uint64_t Fold::helpers_for(uint64_t configured_workers, bool above_join) {
  if (configured_workers < 4) return 0;
  return above_join ? configured_workers * 3 / 8 : configured_workers / 2;
}

uint64_t Fold::helpers_for_every_row(uint64_t configured_workers, bool keys_only) {
  if (configured_workers < 2) return 0;
  // Half the slots, rounded up, where only keys are folded (see the header).
  if (keys_only) return (configured_workers + 1) / 2;
  // From 5 workers five in eight: the rest are scan lanes (see the header).
  if (configured_workers >= 5) return configured_workers * 5 / 8;
  return configured_workers - 1;
}

std::optional<size_t> Fold::route_key(const bind::Plan& plan) {
  if (plan.group_by.size() < 2) return std::nullopt;
  for (size_t j = 0; j < plan.group_by.size(); ++j) {
    const types::Tag tag = plan.group_by[j].type.tag;
    if (tag == types::Tag::Int || tag == types::Tag::Decimal) return j;
  }
  return std::nullopt;
}

bool Fold::applies(const bind::Plan& plan, const std::vector<size_t>& sharing, bool optimise,
                   Shape shape) {
  if (!optimise || !plan.grouped) return false;
  if (shape == Shape::Hashed) {
    if (!route_key(plan)) return false;
  } else {
    if (plan.group_by.size() != 1) return false;
    const types::Tag key = plan.group_by[0].type.tag;
    if (key != types::Tag::Int && key != types::Tag::Decimal) return false;
  }
  if (sharing.size() != plan.aggregates.size()) return false;
  for (const auto& a : plan.aggregates) {
    if (a.distinct) return false;
  }
  return true;
}

std::unique_ptr<Fold> Fold::start(const bind::Plan& plan,
                                  const expr_program::ExpressionProgram& program,
                                  const memory::Budget& budget, uint64_t configured_workers,
                                  spill::Cancellation cancellation, Shape shape, bool above_join,
                                  bool every_row, bool ordered, std::optional<size_t> route) {
  if (!applies(plan, program.sharing(), true, shape)) return nullptr;
  const uint64_t wanted = shape == Shape::Hashed && every_row && !above_join
                              ? helpers_for_every_row(configured_workers, plan.aggregates.empty())
                              : helpers_for(configured_workers, above_join);
  if (wanted == 0) return nullptr;
  memory::Workers grant = budget.workers(wanted, configured_workers - 1);
  const uint64_t granted = grant.count();
  if (granted == 0) return nullptr;
  auto bookkeeping = budget.reserve(granted * kHelperBytes);
  if (!bookkeeping) return nullptr;
  // Blocks of clustered keys reach only a few partitions at a time, and a
  // partition's batches are folded by one thread at a time: with as many
  // partitions as helpers, the calling thread, which folds while it waits
  // for queue room, could only take a partition from a helper, which then
  // slept. One partition more (of no helper's own) keeps every folding
  // thread busy while the routing waits. Hashed rows spread evenly, so
  // only a lone helper gets the extra one: the calling thread then folds
  // half the groups between its reads, where one partition left it idle
  // and the helper folding all of them (at 2 workers, 800,000 pairs of 6
  // million rows: 280 ms with two partitions, 387 with one).
  const uint64_t partitions =
      granted + (shape == Shape::Blocks || granted == 1 ? 1 : 0);
  auto owners = partitioned::owned::OwnedPartitions::make(plan, program, budget, partitions, true);
  if (!owners) return nullptr;

  std::unique_ptr<Fold> fold(new Fold());
  fold->shared_ = std::make_unique<Shared>(budget);
  Shared& s = *fold->shared_;
  s.cancellation = std::move(cancellation);
  s.shape = shape;
  if (shape == Shape::Hashed) {
    s.route = *route_key(plan);
    if (route && *route < plan.group_by.size() && *route != s.route &&
        (plan.group_by[*route].type.tag == types::Tag::Int || plan.group_by[*route].type.tag == types::Tag::Decimal)) {
      s.route = *route;
      count_widest_routed();
    }
  }
  s.joins = shape == Shape::Hashed && batch_groups::applies(plan, program.sharing());
  s.grant = std::move(grant);
  s.configured_workers = configured_workers;
  s.bookkeeping.emplace(std::move(*bookkeeping));
  s.partitions = partitions;
  s.ordered = ordered;
  if (!s.ordered) count_unordered_fold();
  if (shape == Shape::Hashed && every_row && !above_join &&
      wanted + 1 < configured_workers) {
    count_every_row_lane();
  }
  s.parts.resize(size_t(s.partitions));
  for (size_t p = 0; p < s.parts.size(); ++p) {
    s.parts[p].aggregation.emplace(std::move(owners->slots[p]->aggregation));
    owners->slots[p].reset();
    s.parts[p].aggregation->enable_row_tokens(s.ordered);
    if (follow_counts(plan, s.parts[p])) s.follows = true;
  }
  if (s.follows) count_followed_counts();
  s.owners.emplace(std::move(*owners));
  bool started = false;
  for (size_t p = 0; p < size_t(granted); ++p) {
    try {
      s.parts[p].thread = platform::PooledThread([&s, p] { s.run_helper(p); });
      started = true;
    } catch (const std::system_error&) {
      // The calling thread folds every partition whose thread did not start.
      s.parts[p].thread = platform::PooledThread();
      s.parts[p].direct = true;
    }
  }
  // The partition of no helper is queued for whichever thread is free,
  // unless no helper runs at all.
  for (size_t p = size_t(granted); p < s.parts.size(); ++p) s.parts[p].direct = !started;
  return fold;
}

Fold::~Fold() {
  if (shared_) shared_->stop();
}

uint64_t Fold::partitions() const { return shared_->partitions; }

std::optional<std::vector<size_t>> Fold::finished_sharing() const { return shared_->finished_sharing; }

void Fold::tally_outer(std::shared_ptr<OuterFold> outer, const bind::Plan& plan, arrow::SchemaRef output) {
  Shared& s = *shared_;
  if (!outer || !output || s.ordered) return;
  // Set before the input ends, while no thread reads them.
  s.tally_for = std::move(outer);
  s.tally_plan = &plan;
  s.tally_output = std::move(output);
}

std::optional<LaneRoutes> Fold::lane_routes() const {
  const Shared& s = *shared_;
  if (s.partitions > 64) return std::nullopt;
  // By key blocks every listed batch comes in the order of its list, its
  // list keeping the rows' places for the tokens.
  if (s.shape == Shape::Blocks) return LaneRoutes{0, s.partitions, 0, true, true};
  // Rows in the list's order lose their positions in the batch, which only
  // the tokens of an ordered fold read.
  return LaneRoutes{s.route, s.partitions, s.joins ? kJoinedRows / 2 : 0, !s.ordered};
}

void Fold::expect_rows(uint64_t rows) {
  Shared& s = *shared_;
  // Set before the first batch, while no helper reads its aggregation.
  for (auto& part : s.parts) part.aggregation->expect_rows(rows / s.partitions);
}

Status Fold::update(const bind::Plan& plan, EvaluatedBatch batch) {
  Shared& s = *shared_;
  // A filtered scan hands on batches of a few hundred rows, which hashed
  // partitions split into a few dozen rows each: the hand-off of each (a
  // queue entry, a wake-up, a gather, a fold's set-up) then cost the
  // helpers more than their rows (a year's rows of 6 million grouped by
  // two keys at 8 workers: 1,240 rows a batch over 4 partitions). Such batches are held and routed together, their
  // rows in order, as one batch of the serial road's order of rows, and
  // so of its groups. No participant's fold fails on a row of its own
  // (batch_groups::applies: sums without a bound per row), so which
  // batch a failure came from cannot matter, and the failures left are
  // refusals of the budget.
  const bool plain = !batch.prepared && !batch.grouped && !batch.routed && !batch.key_source &&
                     batch.key_shift == 0;
  if (s.joins && plain && batch.rows < kJoinedRows / 2) {
    s.held_plan = &plan;
    s.held_rows += batch.rows;
    s.held.push_back(std::move(batch));
    if (s.held_rows < kJoinedRows) return Ok();
    return route_held();
  }
  QX_RETURN_IF_ERROR(route_held());
  return route(plan, std::move(batch));
}

Status Fold::route_held() {
  Shared& s = *shared_;
  if (s.held.empty()) return Ok();
  std::vector<EvaluatedBatch> held = std::move(s.held);
  s.held.clear();
  s.held_rows = 0;
  // Later than any failure met so far: dropped with the input after it.
  if (Status failed = s.outcome(); !failed) {
    s.wait_queued(0);
    return s.outcome();
  }
  if (held.size() == 1) return route(*s.held_plan, std::move(held[0]));
  // One batch of every held batch's rows in order; where the columns
  // cannot be joined (the budget refuses the copy, or types differ from
  // batch to batch) each goes on its own, as it came.
  auto joined = [&]() -> Result<EvaluatedBatch> {
    EvaluatedBatch out;
    const EvaluatedBatch& first = held[0];
    for (const EvaluatedBatch& b : held) {
      if (b.keys.size() != first.keys.size() || b.inputs.size() != first.inputs.size()) {
        return Err("internal: held batches of different shapes");
      }
      out.rows += b.rows;
    }
    std::vector<arrow::ArrayRef> arrays;
    auto join = [&](auto column) -> Result<expr::Value> {
      arrays.clear();
      for (const EvaluatedBatch& b : held) arrays.push_back(column(b));
      QX_ASSIGN_OR_RETURN(arrow::ArrayRef a, arrow::compute::concat(arrays));
      return expr::Value::adopt(std::move(a), s.budget);
    };
    for (size_t k = 0; k < first.keys.size(); ++k) {
      QX_ASSIGN_OR_RETURN(expr::Value v, join([k](const EvaluatedBatch& b) { return b.keys[k].array; }));
      out.keys.push_back(std::move(v));
    }
    for (size_t a = 0; a < first.inputs.size(); ++a) {
      bool present = false, absent = false;
      for (const EvaluatedBatch& b : held) (b.inputs[a] ? present : absent) = true;
      if (present && absent) return Err("internal: held batches of different shapes");
      if (!present) {
        out.inputs.emplace_back();
        continue;
      }
      QX_ASSIGN_OR_RETURN(expr::Value v, join([a](const EvaluatedBatch& b) { return b.inputs[a]->array; }));
      out.inputs.emplace_back(std::move(v));
    }
    return out;
  }();
  if (joined) {
    held.clear();
    count_joined_batch();
    return route(*s.held_plan, std::move(*joined));
  }
  for (EvaluatedBatch& b : held) {
    QX_RETURN_IF_ERROR(route(*s.held_plan, std::move(b)));
  }
  return Ok();
}

Status Fold::route(const bind::Plan& plan, EvaluatedBatch batch) {
  Shared& s = *shared_;
  if (Status failed = s.outcome(); !failed) {
    QX_RETURN_IF_ERROR(drain());
    return failed;
  }
  const size_t route = s.shape == Shape::Hashed ? s.route : 0;
  if ((s.shape == Shape::Blocks ? batch.keys.size() != 1 : batch.keys.size() != plan.group_by.size()) ||
      route >= batch.keys.size() || batch.keys[route].array->type->id != arrow::TypeId::Decimal128) {
    return Err("internal: partitioned fold needs its numeric key");
  }
  const uint64_t rows = batch.rows;
  if (rows >= (uint64_t{1} << 32)) return Err("group index size overflow");
  if (s.next_seq >= (uint64_t{1} << 31)) return Err("partitioned fold batch count overflow");
  // Room for the new batch: the helpers at most kQueuedBatches behind.
  s.wait_queued(kQueuedBatches - 1);

  auto job = std::make_shared<Job>();
  std::optional<std::vector<uint32_t>> bounds = listed_bounds(batch, s.partitions);
  // A batch in the order of a lane's list keeps the list, charged with
  // it, which names the rows' places for the tokens; each participant's
  // run and local keys take no more than a routed row's list and key.
  QX_ASSIGN_OR_RETURN(job->held, s.budget.reserve(rows * kRowBytes + 256));
  job->seq = s.next_seq++;
  job->plan = &plan;
  if (bounds) {
    // Listed by the scan lanes: the rows the hashes or blocks below would
    // give.
    count_lane_routed();
    size_t filled = 0, last = 0;
    for (size_t p = 0; p + 1 < bounds->size(); ++p) {
      if ((*bounds)[p + 1] == (*bounds)[p]) continue;
      ++filled;
      last = p;
    }
    if (filled <= 1) {
      job->single = int64_t(last);
    } else if (s.shape == Shape::Blocks) {
      // In the order of the list (list_rows by blocks): each partition
      // reads its own run.
      job->run_start = std::move(*bounds);
      job->listed = std::move(*batch.listed);
    } else {
      job->part_rows = listed_rows(batch, *bounds);
    }
  }
  batch.listed.reset();
  if (bounds) {
  } else if (s.shape == Shape::Hashed) {
    // Every row's partition by its route key's hash (NULL: partition 0),
    // kept only when the rows are not all one partition's.
    const arrow::ArrayData& key = *batch.keys[route].array;
    const bool nullable = key.validity() != nullptr;
    const auto* values = reinterpret_cast<const uint8_t*>(key.buffers[1]->data()) + 16 * key.offset;
    job->owner.resize(size_t(rows));
    uint8_t* owner = job->owner.data();
    bool mixed = false;
    uint32_t counts[256] = {};
    for (uint64_t i = 0; i < rows; ++i) {
      uint8_t o = 0;
      if (!nullable || key.is_valid(int64_t(i))) {
        int128 k;
        std::memcpy(&k, values + 16 * i, 16);
        o = uint8_t(hashed_partition(k, s.partitions));
      }
      owner[i] = o;
      ++counts[o];
      mixed |= o != owner[0];
    }
    if (!mixed) {
      job->single = rows > 0 ? int64_t(owner[0]) : 0;
      std::vector<uint8_t>().swap(job->owner);
    } else {
      // Each partition's rows listed here, in one pass over the batch, so
      // that a helper need not read every row's partition to find its own
      // (their place in a row list is paid for with the routing).
      job->part_rows.resize(size_t(s.partitions));
      for (size_t p = 0; p < job->part_rows.size(); ++p) job->part_rows[p].reserve(counts[p]);
      for (uint64_t i = 0; i < rows; ++i) job->part_rows[owner[i]].push_back(uint32_t(i));
      std::vector<uint8_t>().swap(job->owner);
    }
  } else {
    // Every row's partition (NULL keys: partition 0), kept only when the
    // rows are not all one partition's.
    const arrow::ArrayData& key = *batch.keys[0].array;
    const bool nullable = key.validity() != nullptr;
    const auto* values = reinterpret_cast<const uint8_t*>(key.buffers[1]->data()) + 16 * key.offset;
    // Keys clustered in the file usually give a batch of one block: found
    // with one pass of comparisons, without a partition per row.
    if (!nullable && rows > 0) {
      int128 k0;
      std::memcpy(&k0, values, 16);
      const int128 block = k0 >> kBlockBits;
      // A batch the scan lane found in one block is not read again here.
      uint64_t i = batch.one_block ? rows : 1;
      for (; i < rows; ++i) {
        int128 k;
        std::memcpy(&k, values + 16 * i, 16);
        if ((k >> kBlockBits) != block) break;
      }
      if (i == rows) {
        job->single = int64_t(place(k0, s.partitions).partition);
        job->one_block = true;
      }
    }
    int128 last_block = 0;
    uint8_t last = 0;
    bool has_last = false;
    int64_t single = -2;  // no row yet
    if (job->single < 0) job->owner.resize(size_t(rows));
    uint8_t* owner = job->owner.data();
    // Keys of many blocks (not clustered in the file) change block nearly
    // every row, and each change cost a division: where the batch's keys
    // span few blocks, each block is placed once, into a table read by
    // block here and by the participants for their local keys.
    std::vector<uint8_t> block_owner;
    if (job->single < 0 && rows > 0) {
      // Never more blocks placed than rows would have been.
      if (auto span = block_span(key, nullptr, int64_t(rows))) {
        const auto [least, most] = *span;
        const size_t blocks = size_t(most - least + 1);
        block_owner.resize(blocks);
        job->block_locals.resize(blocks);
        job->least_block = least;
        for (size_t b = 0; b < blocks; ++b) {
          const int128 start = int128(least + int64_t(b)) << kBlockBits;
          const Placed placed = place(start, s.partitions);
          block_owner[b] = uint8_t(placed.partition);
          job->block_locals[b] = placed.local;
        }
      }
    }
    const uint8_t* by_block = block_owner.empty() ? nullptr : block_owner.data();
    for (uint64_t i = 0; job->single < 0 && i < rows; ++i) {
      uint8_t o = 0;
      if (!nullable || key.is_valid(int64_t(i))) {
        int128 k;
        std::memcpy(&k, values + 16 * i, 16);
        const int128 block = k >> kBlockBits;
        if (by_block) {
          o = by_block[int64_t(block) - job->least_block];
        } else {
          if (!has_last || block != last_block) {
            last = uint8_t(place(k & ~kBlockMask, s.partitions).partition);
            last_block = block;
            has_last = true;
          }
          o = last;
        }
      }
      owner[i] = o;
      single = single == -2 ? int64_t(o) : single == int64_t(o) ? single : -1;
    }
    if (job->single >= 0) {
      // one block
    } else if (single >= 0) {
      job->single = single;
      std::vector<uint8_t>().swap(job->owner);
    } else if (single == -2) {
      job->single = 0;  // no rows
      std::vector<uint8_t>().swap(job->owner);
    }
  }
  job->batch = std::move(batch);
  // Only for a few participants: with more helpers folding, the routing
  // thread rather than the helpers is what the fold waits on, and gathering
  // there made a grouping of 6 million rows by two keys at 8 workers (7
  // participants), and of a year's rows of them (4), about a quarter slower, where at 4 workers (3 and 2) it gains.
  // Nor where each participant's rows lie together already (a lane put the
  // batch in the order of its list): each reads its own in one run.
  if (s.shape == Shape::Hashed && !job->part_rows.empty() && job->part_rows.size() <= kRoutedGatherParts &&
      !job->batch.prepared && !job->batch.grouped && !job->batch.routed && !runs_of_rows(job->part_rows)) {
    s.gather_parts(*job);
  }
  // The participants this batch is queued to: the one of its rows when one
  // has them all, else every one (each gathers its own rows, if any).
  // Participants whose helper did not start are folded here instead.
  {
    std::lock_guard lock(s.mutex);
    size_t fresh = 0;  // participants the batch makes claimable
    for (size_t p = 0; p < s.parts.size(); ++p) {
      Participant& part = s.parts[p];
      if (part.direct || (job->single >= 0 && uint64_t(job->single) != p)) continue;
      fresh += part.queue.empty() && !part.busy ? 1 : 0;
      part.queue.push_back(job);
      ++job->remaining;
    }
    if (job->remaining > 0) ++s.queued;
    // Helpers already folding find the batch without a signal.
    for (size_t k = 0; k < std::min(fresh, s.sleepers); ++k) s.work.notify_one();
  }
  for (size_t p = 0; p < s.parts.size(); ++p) {
    if (s.parts[p].direct) s.apply(p, *job);
  }
  if (Status failed = s.outcome(); !failed) {
    QX_RETURN_IF_ERROR(drain());
    return failed;
  }
  return Ok();
}

Status Fold::drain() {
  Shared& s = *shared_;
  // Held batches came before whatever the caller stopped at.
  Status routed = route_held();
  s.wait_queued(0);
  if (!routed) {
    if (Status folded = s.outcome(); !folded) return folded;
    return routed;
  }
  return s.outcome();
}

void parallel_for(uint64_t threads, size_t tasks, const std::function<void(size_t)>& task) {
  std::atomic<size_t> next{0};
  std::mutex fault_mutex;
  std::exception_ptr fault;
  auto loop = [&] {
    try {
      for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < tasks;) task(i);
    } catch (...) {
      std::lock_guard lock(fault_mutex);
      if (!fault) fault = std::current_exception();
    }
  };
  std::vector<platform::PooledThread> helpers;
  try {
    helpers.reserve(size_t(std::min<uint64_t>(threads, tasks)));
  } catch (...) {
    threads = 0;
  }
  for (uint64_t k = 0; k < threads && k + 1 < tasks; ++k) {
    try {
      helpers.emplace_back([&loop, k] {
        platform::set_current_thread_name("quorlix-aggregate-" + std::to_string(k));
        loop();
      });
    } catch (...) {
      break;  // not started (or no room): the calling thread takes their tasks
    }
  }
  loop();
  for (auto& t : helpers) t.join();
  if (fault) std::rethrow_exception(fault);
}

void tokens_before(const std::vector<const std::vector<uint64_t>*>& tokens, std::vector<uint64_t>& rising) {
  uint64_t total = 0;
  for (const auto* t : tokens) total += t->size();
  // One walk through every list counts the tokens below each; for a few
  // tokens among many, a search in each list finds the same counts without
  // reading every token.
  const bool search = uint64_t(rising.size()) * tokens.size() * 64 < total;
  std::vector<size_t> walked(tokens.size(), 0);
  for (size_t r = 0; r < rising.size(); ++r) {
    const uint64_t token = rising[r];
    uint64_t n = 0;
    for (size_t q = 0; q < tokens.size(); ++q) {
      const auto& t = *tokens[q];
      if (search) {
        walked[q] = size_t(std::lower_bound(t.begin() + ptrdiff_t(walked[q]), t.end(), token) - t.begin());
      } else {
        while (walked[q] < t.size() && t[walked[q]] < token) ++walked[q];
      }
      n += walked[q];
    }
    rising[r] = n;
  }
}

namespace {

// The groups one batch made in one partition: ids [begin, end), the
// largest row among them, and whether their rows rise with their ids.
struct Run {
  uint64_t seq;
  uint64_t begin;
  uint64_t end;
  uint64_t last_row = 0;
  bool rising = true;
};

// Groups a filter task takes at least (kept_groups).
inline constexpr uint64_t kFilterChunk = 1024;

// Rows of a batch up to which its groups of several partitions are laid
// out through slots by row rather than merged (below).
inline constexpr uint64_t kSlotRows = uint64_t{1} << 17;
inline constexpr uint64_t kEmptyRow = UINT64_MAX;

// Each partition made its groups in token order (batches in order, rows in
// order within a batch), so the output order follows the batches: the
// groups of batch b come after those of every earlier batch, and within
// the batch by row (row tokens of one batch order as their rows do). Row r of the order names (partition, group id), packed
// as Order reads it. Batches are laid out on several threads.
//
// Where several partitions made groups in one batch, each group is put in
// a slot by its row and the slots are read in row order (a row makes at
// most one group, in one partition): a merge choosing the smallest of the
// partitions' next rows for every group took about half of the time from
// the end of the input to the first output batch of 6 million groups at
// 8 workers. The slots (kSlotRows at most per thread, 8 bytes each) are
// paid from `budget`; without that room, or past kSlotRows rows, the
// merge lays out the batch: the same order either way.
Result<partitioned::Order> merged_order(const std::vector<const std::vector<uint64_t>*>& tokens,
                                        uint64_t batches, uint64_t threads,
                                        const spill::Cancellation& cancellation,
                                        const memory::Budget& budget) {
  const size_t parts = tokens.size();
  uint64_t total = 0, largest = 0;
  for (const auto* t : tokens) {
    total += t->size();
    largest = std::max<uint64_t>(largest, t->size());
  }
  const auto bits = [](uint64_t v) { return v == 0 ? 1u : 64 - uint32_t(__builtin_clzll(v)); };
  const uint32_t id_bits = bits(largest);
  const uint32_t partition_bits = bits(parts - 1);
  // Per partition, its runs by batch.
  std::vector<std::vector<Run>> runs(parts);
  parallel_for(threads, parts, [&](size_t p) {
    const auto& t = *tokens[p];
    for (uint64_t g = 0; g < t.size();) {
      uint64_t e = g + 1;
      Run run{t[g] >> 32, g, e, t[g] & kRowMask, true};
      while (e < t.size() && t[e] >> 32 == t[g] >> 32) {
        run.rising = run.rising && t[e] > t[e - 1];
        run.last_row = std::max(run.last_row, t[e] & kRowMask);
        ++e;
      }
      run.end = e;
      runs[p].push_back(run);
      g = e;
    }
  });
  QX_RETURN_IF_ERROR(cancellation.check());
  // Where each batch's groups start in the order.
  std::vector<uint64_t> base(size_t(batches) + 1, 0);
  for (const auto& list : runs) {
    for (const Run& r : list) {
      if (r.seq >= batches) return Err("internal: partition token beyond the batches");
      base[size_t(r.seq) + 1] += r.end - r.begin;
    }
  }
  for (size_t b = 0; b < batches; ++b) base[b + 1] += base[b];
  // Every row is written below, by the threads laying out its batches (a
  // zeroed list of 6 million rows took its pages in on one thread first).
  auto rows = arrow::PodArray<uint64_t>::uninitialised(static_cast<size_t>(total));
  const auto packed = [&](size_t p, uint64_t id) { return (uint64_t(p) << id_bits) | id; };
  // Batches in chunks; within a chunk each partition's runs are walked in
  // step with the batches.
  const uint64_t chunk = std::max<uint64_t>(1, (batches + 63) / 64);
  const size_t chunks = size_t((batches + chunk - 1) / chunk);
  // The slots of every thread laying out chunks at once, for the most rows
  // any batch reaches.
  uint64_t slot_rows = 0;
  for (const auto& list : runs) {
    for (const Run& r : list) slot_rows = std::max(slot_rows, r.last_row + 1);
  }
  std::optional<memory::Reservation> slots_held;
  if (parts > 1 && slot_rows <= kSlotRows) {
    auto r = budget.reserve((std::min<uint64_t>(threads, chunks) + 1) * slot_rows * 8);
    if (r) slots_held.emplace(std::move(*r));
  }
  parallel_for(threads, chunks, [&](size_t c) {
    const uint64_t first = uint64_t(c) * chunk, end = std::min(batches, first + chunk);
    std::vector<uint64_t> slots;  // by row: the packed group, or kEmptyRow
    std::vector<size_t> at(parts);
    for (size_t p = 0; p < parts; ++p) {
      at[p] = size_t(std::lower_bound(runs[p].begin(), runs[p].end(), first,
                                      [](const Run& r, uint64_t b) { return r.seq < b; }) -
                     runs[p].begin());
    }
    std::vector<std::pair<size_t, Run>> here;  // the batch's runs
    for (uint64_t b = first; b < end; ++b) {
      here.clear();
      for (size_t p = 0; p < parts; ++p) {
        if (at[p] < runs[p].size() && runs[p][at[p]].seq == b) here.emplace_back(p, runs[p][at[p]++]);
      }
      uint64_t out = base[size_t(b)];
      if (here.size() == 1) {
        const auto& [p, r] = here[0];
        for (uint64_t id = r.begin; id < r.end; ++id) rows[size_t(out++)] = packed(p, id);
        continue;
      }
      // Several partitions made groups in this batch, each in the order of
      // its rows: laid out by row.
      if (slots_held && !here.empty() &&
          std::all_of(here.begin(), here.end(), [](const auto& h) { return h.second.rising; })) {
        if (slots.empty()) slots.assign(size_t(slot_rows), kEmptyRow);
        uint64_t last = 0;
        for (const auto& [p, r] : here) {
          const auto& t = *tokens[p];
          for (uint64_t id = r.begin; id < r.end; ++id) slots[size_t(t[id] & kRowMask)] = packed(p, id);
          last = std::max(last, r.last_row);
        }
        for (uint64_t row = 0; row <= last; ++row) {
          const uint64_t v = slots[size_t(row)];
          if (v == kEmptyRow) continue;
          rows[size_t(out++)] = v;
          slots[size_t(row)] = kEmptyRow;
        }
        continue;
      }
      // Merged by row.
      for (;;) {
        size_t best = here.size();
        uint64_t best_row = UINT64_MAX;
        for (size_t i = 0; i < here.size(); ++i) {
          const Run& r = here[i].second;
          if (r.begin < r.end && (*tokens[here[i].first])[r.begin] < best_row) {
            best = i;
            best_row = (*tokens[here[i].first])[r.begin];
          }
        }
        if (best == here.size()) break;
        rows[size_t(out++)] = packed(here[best].first, here[best].second.begin++);
      }
    }
  });
  QX_RETURN_IF_ERROR(cancellation.check());
  return partitioned::Order(std::move(rows), id_bits, partition_bits);
}

}  // namespace

namespace {

// Every partition's groups in turn, each partition's in group id order:
// the output of a fold whose order nothing reads. Only where each
// partition starts is kept: a word per group (6 million of them for a
// grouping of 6 million rows by two keys) was written on fresh pages
// after the last fold, with the helpers waiting.
partitioned::Order partition_order(const std::vector<Aggregation*>& aggs) {
  uint64_t total = 0;
  std::vector<uint64_t> base;
  for (const Aggregation* agg : aggs) {
    base.push_back(total);
    total += agg->groups();
  }
  base.push_back(total);
  return partitioned::Order::by_partition(std::move(base));
}

// The groups a filter keeps, per partition: their ids, their row tokens (in
// group order, as every partition's tokens are) and the bytes held for
// them, which then pay for the order and positions of the kept groups.
struct Kept {
  std::vector<std::vector<uint32_t>> ids;
  std::vector<std::vector<uint64_t>> tokens;
  memory::Reservation held;
};

// Runs `filter` on every partition; nothing unless it tells for every group
// of every partition and the budget pays for its verdicts and the kept
// lists.
std::optional<Kept> kept_groups(const GroupFilter& filter, const std::vector<Aggregation*>& aggs,
                                uint64_t threads, const memory::Budget& budget) {
  uint64_t groups = 0;
  for (const Aggregation* agg : aggs) groups += agg->groups();
  auto verdict_bytes = budget.reserve(groups);
  if (!verdict_bytes) return std::nullopt;
  // Ranges of groups rather than whole partitions, so that every thread
  // has a share however few the partitions are.
  const uint64_t chunk = std::max<uint64_t>(kFilterChunk, groups / (4 * (threads + 1)) + 1);
  struct Range {
    size_t partition;
    uint64_t first, end;
  };
  std::vector<Range> ranges;
  std::vector<std::vector<uint8_t>> verdicts(aggs.size());
  for (size_t p = 0; p < aggs.size(); ++p) {
    const uint64_t n = aggs[p]->groups();
    verdicts[p].resize(size_t(n));
    for (uint64_t first = 0; first < n; first += chunk) ranges.push_back({p, first, std::min(n, first + chunk)});
  }
  // Every partition's tokens rise with its group ids (groups are made in
  // batch order, rows in order within a batch); the positions depend on
  // it. Each range tests its own tokens (and the one before them), counts
  // its kept groups and, once the kept lists are paid for, writes its kept
  // groups where its count places them: no pass over every group on one
  // thread.
  for (Aggregation* agg : aggs) {
    if (Access::row_tokens(*agg).size() != agg->groups()) return std::nullopt;
  }
  std::vector<uint64_t> counts(ranges.size(), 0);
  std::atomic<bool> untold{false};
  parallel_for(threads, ranges.size(), [&](size_t r) {
    const Range& range = ranges[r];
    if (untold.load(std::memory_order_relaxed)) return;
    std::optional<std::vector<uint8_t>> told = filter(*aggs[range.partition], range.first, range.end);
    const auto& t = Access::row_tokens(*aggs[range.partition]);
    const auto from = ptrdiff_t(range.first > 0 ? range.first - 1 : 0);
    if (!told || told->size() != range.end - range.first ||
        !std::is_sorted(t.begin() + from, t.begin() + ptrdiff_t(range.end))) {
      untold.store(true, std::memory_order_relaxed);
      return;
    }
    uint64_t kept = 0;
    for (uint8_t v : *told) kept += v != 0 ? 1 : 0;
    counts[r] = kept;
    std::copy(told->begin(), told->end(), verdicts[range.partition].begin() + ptrdiff_t(range.first));
  });
  if (untold.load()) return std::nullopt;
  uint64_t kept = 0;
  for (uint64_t c : counts) kept += c;
  Kept out;
  auto held = budget.reserve(kept * (4 + 8 + 8) + 64 * aggs.size());
  if (!held) return std::nullopt;
  out.held = std::move(*held);
  out.ids.resize(aggs.size());
  out.tokens.resize(aggs.size());
  // Where each range's kept groups start in its partition's lists (ranges
  // are listed partition by partition, in group order).
  std::vector<uint64_t> at(ranges.size(), 0);
  std::vector<uint64_t> partition_kept(aggs.size(), 0);
  for (size_t r = 0; r < ranges.size(); ++r) {
    at[r] = partition_kept[ranges[r].partition];
    partition_kept[ranges[r].partition] += counts[r];
  }
  for (size_t p = 0; p < aggs.size(); ++p) {
    out.ids[p].resize(size_t(partition_kept[p]));
    out.tokens[p].resize(size_t(partition_kept[p]));
  }
  parallel_for(threads, ranges.size(), [&](size_t r) {
    const Range& range = ranges[r];
    if (counts[r] == 0) return;
    const auto& t = Access::row_tokens(*aggs[range.partition]);
    const std::vector<uint8_t>& v = verdicts[range.partition];
    uint32_t* ids = out.ids[range.partition].data();
    uint64_t* tokens = out.tokens[range.partition].data();
    uint64_t k = at[r];
    for (uint64_t g = range.first; g < range.end; ++g) {
      if (!v[size_t(g)]) continue;
      ids[k] = uint32_t(g);
      tokens[k] = t[size_t(g)];
      ++k;
    }
  });
  return out;
}

}  // namespace

Result<std::unique_ptr<output::PartitionOutput>> Fold::finish(const GroupFilter* filter) {
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    s.ending = true;
  }
  s.work.notify_all();
  if (s.tally_for) {
    // The held batches go first: a partition's groups are tallied only
    // once its every batch is routed and folded. Failures as drain() has
    // them.
    if (Status routed = route_held(); !routed) {
      s.wait_queued(0);
      if (Status folded = s.outcome(); !folded) return Err(std::move(folded).error());
      return Err(std::move(routed).error());
    }
    s.begin_tallies();
  }
  QX_RETURN_IF_ERROR(drain());
  s.realise_all();
  s.leave_tallies();
  // Every batch is folded and every key real: the helpers have nothing left
  // to do. They are woken to end now and joined once the output order is
  // made, so that their waking (a good part of a millisecond at 8 workers)
  // overlaps the order instead of coming before it.
  s.ask_stop();
  const uint64_t threads = s.grant.count();
  auto& owners = *s.owners;
  std::vector<Aggregation*> aggs;
  for (auto& part : s.parts) {
    part.aggregation->give_back_room();
    aggs.push_back(&*part.aggregation);
  }
  // The output reads every partition by one sharing: COUNT(*) aggregates
  // still follow a SUM's counts in every partition, or in none.
  if (s.follows) {
    const bool all = std::all_of(s.parts.begin(), s.parts.end(),
                                 [](const Participant& part) { return !part.own_sharing.empty(); });
    if (all) {
      s.finished_sharing = Access::sharing(*s.parts[0].aggregation);
    } else {
      for (Participant& part : s.parts) stop_following(part);
    }
  }
  // The partitions' indexes held local keys; the output shows real ones:
  // the threads that ran out of batches to fold while the last ones were
  // folded, and the helpers beside the calling thread once all were
  // folded, made every partition's keys real already (realise_all).
  // A filter that tells for every group: only the kept groups are ordered,
  // with each one's position among all groups (the count of every
  // partition's groups of earlier tokens), so that the output can be cut
  // where the output of all groups would have been cut.
  std::optional<Kept> kept;
  if (s.ordered && filter && *filter) {
    // The scan has ended: its lanes' slots serve the filter too.
    memory::Workers more = s.budget.workers(s.configured_workers - 1, s.configured_workers - 1);
    kept = kept_groups(*filter, aggs, threads + more.count(), s.budget);
  }
  QX_RETURN_IF_ERROR(s.cancellation.check());
  std::vector<const std::vector<uint64_t>*> tokens;
  for (size_t p = 0; p < aggs.size(); ++p) {
    tokens.push_back(kept ? &kept->tokens[p] : &Access::row_tokens(*aggs[p]));
  }
  std::optional<partitioned::Order> made;
  if (s.ordered) {
    QX_ASSIGN_OR_RETURN(made, merged_order(tokens, s.next_seq, threads, s.cancellation, s.budget));
  } else {
    made = partition_order(aggs);
  }
  partitioned::Order order = std::move(*made);
  std::vector<uint64_t> positions;
  if (kept) {
    uint64_t largest = 0;
    for (const Aggregation* agg : aggs) largest = std::max<uint64_t>(largest, agg->groups());
    const auto bits = [](uint64_t v) { return v == 0 ? 1u : 64 - uint32_t(__builtin_clzll(v)); };
    const uint32_t id_bits = bits(largest), partition_bits = bits(aggs.size() - 1);
    std::vector<uint64_t> rows(order.size());
    positions.resize(order.size());
    for (size_t r = 0; r < order.size(); ++r) {
      const auto [p, at] = order[r];
      const uint32_t id = kept->ids[size_t(p)][size_t(at)];
      rows[r] = (p << id_bits) | id;
      positions[r] = Access::row_tokens(*aggs[size_t(p)])[id];
    }
    // The kept groups come in token order: each one's position among all
    // groups is the count of every partition's groups of earlier tokens.
    std::vector<const std::vector<uint64_t>*> all;
    for (Aggregation* agg : aggs) all.push_back(&Access::row_tokens(*agg));
    tokens_before(all, positions);
    order = partitioned::Order(std::move(rows), id_bits, partition_bits);
  }
  for (size_t p = 0; p < s.parts.size(); ++p) {
    Aggregation agg = std::move(*s.parts[p].aggregation);
    s.parts[p].aggregation.reset();
    // The order is made: the row tokens go before the output is read.
    std::vector<uint64_t>().swap(Access::row_tokens(agg));
    owners.slots[p].emplace(partitioned::Partition{std::move(agg), {}});
  }
  owners.finished_side.order = std::move(order);
  auto out = std::make_unique<output::PartitionOutput>(std::move(owners), s.cancellation);
  s.owners.reset();
  QX_RETURN_IF_ERROR(out->finish_updates());
  if (kept) out->set_kept_positions(std::move(positions), std::move(kept->held));
  s.stop();
  // The slots go back before the output is read.
  s.grant = memory::Workers();
  s.bookkeeping.reset();
  return out;
}

#ifdef QX_TEST_HOOKS
namespace testing {
uint64_t moved_key_batches() { return g_moved_batches.load(std::memory_order_relaxed); }
uint64_t drained_real_key_partitions() { return g_drained_real_key_parts.load(std::memory_order_relaxed); }
uint64_t lane_routed_batches() { return g_lane_routed.load(std::memory_order_relaxed); }
uint64_t joined_batches() { return g_joined_count.load(std::memory_order_relaxed); }
uint64_t folded_outers() { return g_folded_outer_count.load(std::memory_order_relaxed); }
void count_folded_outer() { g_folded_outer_count.fetch_add(1, std::memory_order_relaxed); }
uint64_t tallied_ahead_partitions() { return g_tallied_ahead.load(std::memory_order_relaxed); }
void set_tally_chunk_groups(uint64_t groups) { g_tally_chunk_groups.store(groups, std::memory_order_relaxed); }
uint64_t widest_routed_folds() { return g_widest_routed.load(std::memory_order_relaxed); }
uint64_t lane_ordered_batches() { return g_lane_ordered.load(std::memory_order_relaxed); }
uint64_t folded_state_outers() { return g_folded_states_count.load(std::memory_order_relaxed); }
void count_folded_states() { g_folded_states_count.fetch_add(1, std::memory_order_relaxed); }
uint64_t unordered_folds() { return g_unordered_count.load(std::memory_order_relaxed); }
uint64_t followed_count_folds() { return g_followed_count_folds.load(std::memory_order_relaxed); }
uint64_t in_place_pair_batches() { return g_in_place_pair_batches.load(std::memory_order_relaxed); }
uint64_t every_row_lanes() { return g_every_row_lanes.load(std::memory_order_relaxed); }
}  // namespace testing
#endif

}  // namespace quorlix::execute::aggregation::partition_fold
