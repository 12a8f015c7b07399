// In-memory hash aggregation of one single-input plan.
//
// Protocol: make() -> update(batch)* -> finish_updates() -> then, per range
// of group ids [first, end): output_bytes() (the caller reserves that much),
// output_batch(). Groups are numbered in order of first appearance, so a
// result lists groups in that order.
//
// Group keys take one of three routes: no GROUP BY (group 0 exists from the
// start, so an empty input still yields one row); one INTEGER/DECIMAL key
// while optimising (NumericGroups, with a separate NULL group); otherwise the
// byte-comparable key rows of keys::Keys in EncodedGroups, fronted per batch
// by a ShortCache when the keys are short and few.
//
// Groups led by their first key (allow_led_groups): several keys whose first
// is INTEGER/DECIMAL and whose rows are wide (a join's customer number
// beside its name, address and comment) find their group by the first
// key's value alone, and the row's other keys are compared with that
// group's, without a key row encoded, hashed or stored. Nothing makes the
// first key determine the others; the first row that shows otherwise (or a
// batch this road does not take) settles the groups into EncodedGroups by
// their key rows, and every later row takes that road. Each new group is
// charged what the encoded road charges for it (its key row's width worked
// out from the values' lengths), each batch reserves what its key rows
// would, and groups are made in the same order, so the two roads differ in
// nothing but speed. The first key's index lives in what a group pays for
// its key row's bytes in the table (three times its width, at least 192
// bytes: narrower rows settle).
//
// With helper threads a qualifying aggregation may fold its batches by key
// partitions instead (execute/aggregation/partition_fold.h); its output then
// reads the partitions' groups in first-encounter order.
//
// Memory: every new group is paid for from a reserve pool refilled in chunks
// of at least kGrowthChunkBytes; a refused chunk falls back to the exact cost
// before the update fails with the budget's message.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "arrow/array.h"
#include "bind/plan.h"
#include "common/result.h"
#include "execute/distinct_values.h"
#include "execute/key.h"
#include "execute/key_list.h"
#include "execute/metrics.h"
#include "expr.h"
#include "group_index.h"
#include "group_lookup.h"
#include "keys.h"
#include "memory.h"
#include "types.h"

namespace quorlix::execute::aggregate_workers {
class Workers;
}
namespace quorlix::execute::distinct_workers {
class DistinctWorkers;
class Router;
struct Routed;
}
namespace quorlix::execute::aggregation::partition_fold {
class Fold;
struct OuterFold;
}
namespace quorlix::execute::aggregation::output {
class PartitionOutput;
}
namespace quorlix::expr_program {
class ExpressionProgram;
}
namespace quorlix::spill {
class Cancellation;
}

namespace quorlix::execute::aggregation {

inline constexpr uint64_t kGrowthChunkBytes = 65536;
inline constexpr uint64_t kNumericStartBytes = 2048;
// Up to this many groups a batch is folded into stack-local accumulators.
inline constexpr size_t kLocalGroups = 64;
// Room ahead for many new groups (Aggregation::room_ahead): from this many
// groups, when at least one row in kAheadRowsPerGroup made a new group, a
// full list grows to kAheadFactor times the groups. Eight rows a group,
// not four: a key of about four rows each (the line items of an order
// key) sits on the edge of four and had its lists doubled, copied and zeroed again a
// dozen times over.
inline constexpr uint64_t kAheadFrom = 16384;
inline constexpr uint64_t kAheadRowsPerGroup = 8;
inline constexpr uint64_t kAheadFactor = 4;
// Room is taken ahead only while it is at most this share of the budget's
// free bytes (1 / kAheadShare).
inline constexpr uint64_t kAheadShare = 4;

// Encounter token: (row group in the file, batch within the row group, row
// within the batch after the WHERE filter), compared word by word; a smaller
// token is an earlier first occurrence. Pipeline producers stamp every new
// group with one.
using Token = std::array<uint64_t, 3>;

// Field access for the pipelined road (producer export, partition owners'
// merge and output), which works on an aggregation's groups directly.
struct Access;

// An output batch has a column for each output that the plan types and the
// schema both hold; column j is built in the plan's type, except that an
// INTEGER the schema holds wide (Decimal128(38, 0)) is built as
// DECIMAL(38, 0).
size_t output_column_count(const bind::Plan& plan, const arrow::Schema& schema);
types::Type output_column_type(const bind::Plan& plan, const arrow::Schema& schema, size_t j);

// The bytes a SUM/AVG state made now takes per group for its sum.
uint64_t sum_bytes_at_start();

// The accumulators of one aggregate, one entry per group.
//
// SUM and AVG keep one of two lists: 128 bits a group (narrow_sums) while
// every sum fits them, 256 bits a group (wide_sums) from the first addition
// that would leave 128 bits on, when the whole list is widened. A sum of
// values of at most 64 bits never leaves them: |value| <= 2^63 and a group
// counts fewer than 2^64 values, so |sum| < 2^127. Both lists hold the same
// values as a 256-bit list would, and every addition is checked as on the
// 256-bit road, so results and messages are the same on both.
//
// An optimised aggregation (Aggregation::make with `optimise`, which
// calls Aggregation::enable_small_sums) starts with a third list, 64 bits a
// group (small_sums), while every sum fits them; the first addition that
// would leave 64 bits moves the sums into the 128-bit list, without a
// charge: the groups are charged for 128-bit sums from the start, so the
// budget meets the same charges whichever list holds the sums.
struct States {
  std::vector<uint64_t> counts;
  std::optional<std::vector<int64_t>> small_sums;               // SUM, AVG within 64 bits
  std::optional<std::vector<types::int128>> narrow_sums;        // SUM, AVG
  std::optional<std::vector<types::I256>> wide_sums;             // SUM, AVG past 128 bits
  // Charged for the wide list when it is made: the 16 bytes it adds to
  // every group of its room then (the groups' own charges stand for a list
  // of 16-byte sums). `widened` tells the aggregation to charge groups made
  // later for 32-byte sums; `widening_counted` that it does.
  memory::Reservation wide_charge;
  bool widened = false;
  bool widening_counted = false;
  // The budget the widening is charged to (none: not charged).
  std::optional<memory::Budget> budget;
  std::optional<KeyList> extremes;                               // MIN, MAX
  std::optional<distinct_values::DistinctValues> distinct;  // DISTINCT, every group
  memory::Reservation distinct_bytes;  // the charges of the distinct values
  // MIN/MAX over TEXT or BLOB: the bytes the kept values own, and their
  // charge (at least that much; see charge_extreme).
  uint64_t extreme_bytes = 0;
  memory::Reservation extreme_charge;
  bool integer_argument = false;

  // MIN/MAX values of fixed-width types are packed (key_list.h).
  static States make(const bind::Agg& agg);
  void push();
  bool has_sums() const { return small_sums.has_value() || narrow_sums.has_value() || wide_sums.has_value(); }
  // Group g's sum, whichever list holds it.
  types::I256 sum(size_t g) const {
    return small_sums    ? types::I256(types::int128((*small_sums)[g]))
           : narrow_sums ? types::I256((*narrow_sums)[g])
                         : (*wide_sums)[g];
  }
  // The bytes of one group's sum as charged (0 without a sum): 64-bit sums
  // are charged as 128-bit ones.
  uint64_t sum_bytes() const { return small_sums || narrow_sums ? 16 : wide_sums ? 32 : 0; }
  size_t sums_capacity() const {
    return small_sums    ? small_sums->capacity()
           : narrow_sums ? narrow_sums->capacity()
           : wide_sums   ? wide_sums->capacity()
                         : 0;
  }
  // Moves 64-bit sums into the 128-bit list (same room; nothing charged),
  // or does nothing.
  void leave_small();
  // Moves the sums into the 256-bit list (nothing when they are there),
  // its room charged first; the budget's message when it refuses.
  Status widen();
  // Adds `value` to group g's sum: "decimal precision 38 overflow" for an
  // INTEGER argument whose sum leaves 38 digits, "aggregate accumulator
  // overflow" past 256 bits; widens the list first when 128 bits do not
  // hold the sum.
  Status add_sum(size_t g, types::int128 value);
  // The same for a 256-bit value, without the 38-digit test.
  Status add_wide(size_t g, const types::I256& value);
  // push() n times over.
  void push_n(size_t n);
  // Room for `n` groups, growing at least geometrically (repeated calls
  // with slowly rising counts do not reallocate every time).
  void reserve(size_t n);
  size_t size() const { return counts.size(); }
  // Per-group cost in bytes before the factor 4 of the growth estimate.
  uint64_t cost() const {
    return 8 + sum_bytes() + (extremes ? 32 : 0) + (distinct ? 8 : 0);
  }
  // The bytes one group takes in each of the state's lists, and the
  // largest of them.
  uint64_t value_bytes() const {
    return 8 + sum_bytes() + (extremes ? extremes->value_bytes() + 1 : 0) + (distinct ? 8 : 0);
  }
  uint64_t largest_value_bytes() const {
    uint64_t largest = std::max<uint64_t>(sum_bytes(), 8);
    if (extremes) largest = std::max<uint64_t>(largest, extremes->value_bytes() + 1);
    return largest;
  }
  // Adds a grouped batch's sums (null for COUNT) and counts into the groups
  // `ids` name. An INTEGER sum comes with `highs` and `lows`, the highest
  // and lowest running sum of each batch group's rows from 0: a group whose
  // sum plus either would leave 38 digits fails as its rows one by one
  // would have, before anything of that group is added.
  Status fold_grouped(const arrow::ArrayData* sums, const arrow::ArrayData& counts,
                      const std::vector<uint64_t>& ids, const arrow::ArrayData* highs = nullptr,
                      const arrow::ArrayData* lows = nullptr);
  // Folds one batch into a SUM/COUNT/AVG state without DISTINCT; true when
  // the unchecked path was taken.
  Result<bool> update_plain(bind::Aggregate kind, const arrow::ArrayData* input,
                            const std::vector<uint64_t>& ids, uint64_t rows, bool no_keys,
                            bool fast);
};

// A 256-bit accumulator that fits 128 bits (the upper limbs only extend the
// sign), and its low 128 bits.
inline bool fits_128(const types::I256& v) {
  const uint64_t ext = uint64_t(int64_t(v.limb[1]) >> 63);
  return v.limb[2] == ext && v.limb[3] == ext;
}
inline types::int128 low_128(const types::I256& v) {
  return types::int128((types::uint128(v.limb[1]) << 64) | v.limb[0]);
}

// numeric_float::average(sum, scale, count), with factor = 10^scale, answered
// without 256-bit arithmetic when the sum and count x factor are exact
// doubles: one IEEE division of exact operands is the correctly rounded
// quotient that function computes. Other cases go to it.
Result<double> average_of(const types::I256& sum, types::int128 factor, uint32_t scale,
                          uint64_t count);
Result<double> average_of(types::int128 sum, types::int128 factor, uint32_t scale, uint64_t count);

// Adds group `g` of `from` into group `owner` of `into`: counts, and sums
// when both states keep them ("aggregate count overflow", "aggregate
// accumulator overflow", and for an INTEGER argument the 38-digit limit).
// Sums that fit 128 bits are added inline; the rest (and a narrow `into`
// widened first) out of line.
Status merge_sum_wide(States& into, const States& from, uint64_t g, uint64_t owner);
// The sums' part of merge_state where either state keeps 64-bit sums: added
// in 64 bits while they fit, otherwise as add_sum adds (the same values
// and messages as the 128-bit lists give).
Status merge_small_sum(States& into, const States& from, uint64_t g, uint64_t owner);
// The sums' part of merge_state.
inline Status merge_sums(States& into, const States& from, uint64_t g, uint64_t owner) {
  if (!into.has_sums() || !from.has_sums()) return Ok();
  if (into.small_sums || from.small_sums) return merge_small_sum(into, from, g, owner);
  types::int128 r;
  if (into.narrow_sums && from.narrow_sums) {
    types::int128& sum = (*into.narrow_sums)[owner];
    if (!__builtin_add_overflow(sum, (*from.narrow_sums)[g], &r)) {
      sum = r;
      if (into.integer_argument && !types::fits_precision(r)) return Err("decimal precision 38 overflow");
      return Ok();
    }
  } else if (into.wide_sums && from.wide_sums) {
    types::I256& sum = (*into.wide_sums)[owner];
    const types::I256& add = (*from.wide_sums)[g];
    if (fits_128(sum) && fits_128(add) && !__builtin_add_overflow(low_128(sum), low_128(add), &r)) {
      sum = types::I256(r);
      if (into.integer_argument && !types::fits_precision(r)) return Err("decimal precision 38 overflow");
      return Ok();
    }
  }
  return merge_sum_wide(into, from, g, owner);
}
inline Status merge_state(States& into, const States& from, uint64_t g, uint64_t owner) {
  if (__builtin_add_overflow(into.counts[owner], from.counts[g], &into.counts[owner])) {
    return Err("aggregate count overflow");
  }
  return merge_sums(into, from, g, owner);
}

// A batch already grouped upstream (batch_groups.h): one row per group of
// the source batch, with per independent state the sum and count to add.
struct GroupedInputs {
  arrow::ArrayRef rows;                 // Int64: source rows per group
  std::vector<arrow::ArrayRef> sums;    // per aggregate: Decimal128 sums, or null
  std::vector<arrow::ArrayRef> counts;  // per aggregate: Int64 counts, or null (use rows)
  std::vector<arrow::ArrayRef> extremes;  // per aggregate: MIN/MAX of the group's rows, or null
  // Per aggregate, INTEGER sums only (else null): Int64, the highest and
  // lowest running sum of the group's rows from 0 in row order.
  std::vector<arrow::ArrayRef> highs;
  std::vector<arrow::ArrayRef> lows;
  uint64_t source_rows = 0;
};

// One evaluated input batch of an aggregation.
struct EvaluatedBatch {
  std::vector<expr::Value> keys;                  // GROUP BY values in key order
  std::vector<std::optional<expr::Value>> inputs;  // one per aggregate
  std::optional<keys::Keys> prepared;             // keys encoded upstream
  uint64_t rows = 0;
  std::optional<GroupedInputs> grouped{};         // rows are groups, not source rows
  // Rows a scan lane listed by DISTINCT helper (and coded by local group).
  std::shared_ptr<const distinct_workers::Routed> routed{};
  // With `prepared` keys only: row i takes its key values from row
  // (*key_source)[i] of `keys`, which then hold a larger batch's rows (a
  // partition's share of a routed batch reads them where they are).
  const std::vector<uint32_t>* key_source = nullptr;
  // The scan lane found every key of the one numeric key column in one
  // partition block (partition_fold::one_block): the batch goes whole to
  // that block's partition without the keys being read again.
  bool one_block = false;
  // Added to every key of the one numeric key column (which then has no
  // NULL) before its group is looked up: a partition of a fold holds its
  // keys moved (partition_fold.h), and a batch of one key block is moved
  // by one amount, read as it goes rather than written out first.
  types::int128 key_shift = 0;
  // A scan lane's list of the rows by hashed partition
  // (partition_fold::list_rows), read by the routing thread.
  std::optional<expr::Value> listed{};
};

// Partitions' routing for the scan lanes (partition_fold::list_rows):
// the key column rows are routed by, the partitions, and the fewest rows of
// a batch the lanes list (smaller ones are held and joined before routing,
// and hashed there while the joined batch is in the routing thread's cache).
// With `in_list_order` the lanes also put the listed batch's key and input
// columns in the order of the list (partition_fold::list_rows), which only
// a fold that keeps no row positions takes: each helper then reads its own
// rows, together, instead of picking them out of the whole batch from
// another core's cache. With `blocks` (a fold by key blocks of its one
// key) rows are listed by their key's block, every batch of more than one
// block, always in list order and keeping their places for the tokens.
struct LaneRoutes {
  size_t key = 0;
  uint64_t partitions = 0;
  uint64_t least_rows = 0;
  bool in_list_order = false;
  bool blocks = false;
};

// A filter over groups (a HAVING condition): per group of ids [first, end)
// of one partition of a partitioned fold, whether it is kept; nothing when
// it cannot tell (a failure of any kind, which the caller's own evaluation
// of every group then meets where it always does). Called on several
// threads at once, each with another range, over partitions whose keys are
// their real ones.
using GroupFilter = std::function<std::optional<std::vector<uint8_t>>(const class Aggregation&, uint64_t first,
                                                                      uint64_t end)>;

class Aggregation {
 public:
  // `sharing[a]` names the aggregate whose state serves aggregate a (a itself
  // for an independent state).
  static Result<Aggregation> make(const bind::Plan& plan, std::vector<size_t> sharing,
                                  const memory::Budget& budget, bool optimise);

  Aggregation(Aggregation&&) noexcept;
  Aggregation& operator=(Aggregation&&) noexcept;
  ~Aggregation();

  // May start aggregate helper threads that fold batches into the SUM,
  // COUNT and AVG states alongside the caller (aggregate_workers.h decides
  // whether the plan qualifies); starting none is success.
  Status start_workers(const bind::Plan& plan, uint64_t configured_workers,
                       std::shared_ptr<std::atomic<bool>> cancel,
                       const std::atomic<bool>* second_cancel);
  bool has_workers() const { return workers_ != nullptr; }
  // May start helper threads that share the DISTINCT aggregates whose
  // results do not depend on value order by hash (distinct_workers.h);
  // starting none is success. Call before the scan takes its lanes.
  void start_distinct_workers(const bind::Plan& plan, uint64_t configured_workers);
  // The router for scan lanes feeding the DISTINCT helpers (null when none
  // run or batches do not queue for them).
  std::shared_ptr<const distinct_workers::Router> distinct_router() const;
  // May spread the groups over partitions folded by helper threads
  // (partition_fold.h decides whether the plan qualifies); starting none is
  // success. Call before the scan takes its lanes. Over a scan chain one
  // numeric key is spread by blocks and several keys by a hash of their
  // numeric one; `above_join`: the input is not a scan chain, and only the
  // latter are spread, with fewer helpers (partition_fold.h); `every_row`:
  // the scan chain filters no row, and hashed partitions take more helpers;
  // without `ordered`, nothing reads the order of the output groups
  // (Prepared::unordered_output) and they come out partition by partition;
  // `route`: the numeric key hashed partitions are routed by
  // (partition_fold::Fold::start).
  void start_partitions(const bind::Plan& plan, const expr_program::ExpressionProgram& program,
                        uint64_t configured_workers, const spill::Cancellation& cancellation,
                        bool above_join = false, bool every_row = false, bool ordered = true,
                        std::optional<size_t> route = std::nullopt);
  // Whether start_partitions spread the groups over helper threads.
  bool folds_by_partitions() const { return fold_ != nullptr; }
  // Asks the partitioned fold, if any, for the tallies of the keyless
  // aggregate above made ahead (partition_fold::Fold::tally_outer).
  void tally_outer(const bind::Plan& plan, std::shared_ptr<partition_fold::OuterFold> outer,
                   arrow::SchemaRef output);
  // Partitions' routing for the scan lanes
  // (partition_fold::Fold::lane_routes); none without them.
  std::optional<LaneRoutes> lane_routes() const;
  // The helpers start_partitions would ask for above a join (0 when the
  // plan or this aggregation's state does not qualify).
  uint64_t partition_helpers_above_join(const bind::Plan& plan, uint64_t configured_workers) const;
  // Waits for every batch the partition helpers still fold, or settles
  // every batch still queued on the DISTINCT helpers, in order; their
  // earliest failure, which comes before any failure of the input after
  // them. For a caller whose input failed.
  Status drain_queued();
  // The helpers' assignment of states (per aggregate), empty without helpers.
  std::vector<std::optional<size_t>> worker_assignment() const;

  Status update(const bind::Plan& plan, Metrics& metrics, EvaluatedBatch batch);
  // Ends the helpers, if any, and takes their states back. With `filter`, a
  // partitioned fold may keep only the groups it keeps (kept_positions()
  // then says where each kept group stands among all of them).
  Status finish_updates(const GroupFilter* filter = nullptr);
  // After a partitioned fold that kept only some groups: per kept group, in
  // output order, its position among all groups in first-encounter order;
  // null when every group was kept.
  const std::vector<uint64_t>* kept_positions() const;
  // For a caller done with every output range of a partitioned fold: frees
  // the partitions' groups, one partition per task, on pooled threads for
  // the worker slots free now (within the workers the fold was started
  // with) beside the calling thread. Freeing some ten thousand text keys a
  // partition one by one took milliseconds on one thread after the result
  // was complete. Output calls afterwards fail; nothing happens without a
  // partitioned fold.
  void release_groups();
  // A partitioned fold of at least kLateReleaseGroups groups is not freed
  // by the destructor itself: the groups, with every reservation the
  // aggregation holds, go to a late release (memory::Budget::release_later),
  // so that the statement goes on while they are freed; the charges stay
  // until the memory is freed. Fewer groups free quicker than a thread
  // starts. Only while at most 1 / kLateReleaseShare of the budget is used
  // (the groups included): the roads chosen by the free room (helpers the
  // budget pays for, room for a bitmap) are chosen by free_bytes(), which
  // counts the pending bytes as used; with the budget mostly free they see
  // room enough either way, and a tight budget frees in the destructor, so
  // that its roads, and what it fits, stay those of freeing there.
  static constexpr uint64_t kLateReleaseGroups = uint64_t{1} << 16;
  static constexpr uint64_t kLateReleaseShare = 4;

  // Lets groups be led by their first key (see the file comment) for the
  // plain serial road: the caller folds every batch through update() on one
  // thread and reads the groups only through output_batch.
  void allow_led_groups(const bind::Plan& plan);
  // Whether allow_led_groups let groups be led (before any batch settled them).
  bool leads() const { return led_; }

  uint64_t groups() const { return group_count_; }
  Result<uint64_t> output_bytes(const bind::Plan& plan, uint64_t first, uint64_t end) const;
  // With `wanted` (per output column), the columns not wanted come as NULLs
  // of their type, for a caller that reads only the others.
  Result<arrow::BatchRef> output_batch(const bind::Plan& plan, const arrow::SchemaRef& schema,
                                       uint64_t first, uint64_t end,
                                       const std::vector<bool>* wanted = nullptr) const;
  const std::vector<size_t>& sharing() const { return sharing_; }

  // Producer mode: every group created from now on records its encounter
  // token (the position set before each update, and the row). A plain
  // update clears the tokenized flag; the producer sets it again.
  void enable_tokens() {
    tokens_.emplace();
    tokenized_ = true;
  }
  void set_position(uint64_t row_group, uint64_t batch) { position_ = {row_group, batch}; }
  // Fold mode: every group created from now on records its batch (the
  // position's first word, below 2^31) and row (below 2^32) in one word,
  // batch above bit 32: a third of an encounter token's bytes. Without
  // `recorded` (a fold whose output order nothing reads) no token is
  // written, but the list's room is reserved and charged as a recorded
  // list's would be, so the budget meets the same charges on either road;
  // the room's pages are never touched.
  void enable_row_tokens(bool recorded = true) {
    row_tokens_.emplace();
    row_tokens_recorded_ = recorded;
  }
  // SUM and AVG states keep 64-bit sums until one leaves 64 bits (see
  // States). Before the first update only.
  void enable_small_sums();
  // Numeric groups are then always found through the hash map.
  void disable_dense_window() { window_enabled_ = false; }
  // Keeps every key of two INTEGER/DECIMAL columns in the encoded groups,
  // for an owner that reads or fills them itself (pipeline producers and
  // the owners merging their partials). Before the first update only.
  // Whether an optimised grouping by `plan` finds its groups by pairs of
  // words (two keys, each INTEGER/DECIMAL, DATE or TEXT): its key rows are
  // then encoded only for keys that do not pair (a NULL, a wider number).
  static bool pairs_keys(const bind::Plan& plan);
  void disable_pair_keys() {
    pairs_.reset();
    for (auto& texts : pair_texts_) texts.reset();
    pair_dates_ = {false, false};
  }
  // Room for `n` groups in the group index (the numeric one, or the encoded
  // one), the states and the tokens, for an owner that expects about that
  // many. The room is reserved from the aggregation's budget first and held
  // with its reservations; when the budget refuses it, nothing is made and
  // the result is false. Memory is still charged per group as it is created.
  bool reserve_groups(size_t n, bool numeric);
  // An estimate of the rows this aggregation will fold (0: none), which
  // room taken ahead may be sized by (room_ahead).
  void expect_rows(uint64_t rows) { expected_rows_ = rows; }
  uint64_t expected_rows() const { return expected_rows_; }
  // Once no more rows come: gives back the payment for room taken ahead
  // that no group has drawn (finish_updates does this), leaving what the
  // doubling road holds then; the groups' charges cover their lists at
  // twice the groups, as they do on that road, and room past that was
  // never written.
  void give_back_room();

 private:
  friend struct Access;
  Aggregation() = default;
  bool independent(size_t a) const { return sharing_[a] == a; }
  // Hands the partitioned groups to a late release (see kLateReleaseGroups);
  // false when they do not go that way.
  bool release_late();
  // With `ids_out`, only assigns groups and hands back each row's group.
  Status update_rows(const bind::Plan& plan, Metrics& metrics, EvaluatedBatch batch,
                     std::vector<uint64_t>* ids_out = nullptr);
  // Folds a batch with one numeric key and no NULL key by runs of equal
  // keys (one group lookup per run, one checked add per run and state);
  // false when the batch does not have that shape and nothing was done.
  Result<bool> update_runs(const bind::Plan& plan, const EvaluatedBatch& batch,
                           const arrow::ArrayData& key, uint64_t rows);
  // Writes the batch's one key column out moved by its key_shift (then 0).
  Status shift_keys(EvaluatedBatch& batch) const;
  // A batch a scan lane routed for the DISTINCT helpers.
  Status update_routed(const bind::Plan& plan, Metrics& metrics, EvaluatedBatch batch);
  // The COUNTs beside the DISTINCT aggregates (every independent aggregate
  // the DISTINCT helpers do not own), folded after those as update_rows
  // folds them: row i into group ids[i].
  Status fold_counts_beside(const bind::Plan& plan, Metrics& metrics,
                            const std::vector<std::optional<expr::Value>>& inputs,
                            const std::vector<uint64_t>& ids, uint64_t rows, bool no_keys);
  // A batch for DISTINCT aggregates (and COUNTs beside them) applied
  // without helpers, its rows coded by key (batch_groups::local_codes):
  // groups are assigned to the first row of each code only, as
  // update_routed does with a lane's codes.
  Status update_coded(const bind::Plan& plan, Metrics& metrics, EvaluatedBatch batch,
                      const arrow::ArrayData& codes);
  // Set once a batch's keys would not code (too many of them): later
  // batches do not try again.
  bool coding_declined_ = false;
  // Lists that fill up while most rows make new groups grow to
  // kAheadFactor times the groups at once instead of doubling: a grouping of
  // millions of groups otherwise copies every list some twenty times over
  // and has the system map in fresh memory for each copy, about a third of
  // its time. The room is paid before it is made and goes into the pool,
  // so the groups that fill it draw their usual charge from it; what they
  // leave undrawn stays charged until give_back_room. Taken only while it is at
  // most a quarter of the budget's free bytes (kAheadShare), and never
  // where helper threads own states, a producer keeps encounter tokens or a
  // state keeps DISTINCT values.
  // With an estimate of the rows to come (expect_rows), the room is for
  // the groups those rows are expected to make at the rate of new groups
  // so far, plus an eighth, when that is more than kAheadFactor times:
  // a list that would otherwise grow four or five times over (copying
  // its groups and having fresh pages zeroed for every copy) is made
  // once. An estimate that is wrong costs nothing observable: too low,
  // the lists grow again as without it; too high, the room's pages are
  // never touched and its undrawn payment goes back at the end. The group
  // index, whose slots are all written when it is made, takes only the
  // kAheadFactor room with the lists and the estimate once that fills while
  // the rate holds (a rate taken later, over more rows). When that
  // room is more than the share of the budget allows, the kAheadFactor
  // room is tried as without an estimate.
  // True when room was taken; `estimated` tells whether by the estimate.
  bool room_ahead(uint64_t rows, bool numeric, bool* estimated = nullptr);
  // The bytes of room for `n` groups in every list and for `index` groups in
  // the group index (none for 0 of either), and that room made; `numeric`:
  // one INTEGER/DECIMAL key.
  uint64_t room_bytes(size_t n, bool numeric, size_t index) const;
  void make_room(size_t n, bool numeric, size_t index);
  // Takes `cost` bytes from the pool, refilling it from the budget.
  Status fund(uint64_t cost, group_lookup::ShortCache& cache);
  // Groups made from now on are charged for the 16 bytes a state whose
  // sums were widened adds to each (once per state).
  void count_widened_sums();
  // fund() for one new group of a batch's loop: taken inline when the pool
  // holds `cost` bytes (nearly every new group), without a call and a status
  // assigned for each; otherwise through fund(), its failure left in
  // `status`. False when the budget refused.
  bool charge(uint64_t cost, group_lookup::ShortCache& cache, Status& status) {
    if (pool_ >= cost) {
      pool_ -= cost;
      return true;
    }
    status = fund(cost, cache);
    return bool(status);
  }
  uint64_t new_group(uint64_t row);
  // While set, new_group leaves the states alone; catch_up_states then
  // grows every state to the groups made (and clears it).
  bool states_deferred_ = false;
  void catch_up_states();
  // Groups led by their first key: whether the batch may take that road;
  // the tentative group of every row (false when some row's other keys
  // differ from its group's); the groups' keys settled into encoded_.
  bool led_takes(const bind::Plan& plan, const EvaluatedBatch& batch, const std::vector<uint64_t>* ids_out) const;
  bool led_groups_of(const EvaluatedBatch& batch, std::vector<uint64_t>& ids, std::vector<uint64_t>& widths);
  Status settle_led();
  Result<arrow::ArrayRef> aggregate_column(const bind::Plan& plan, size_t a, types::Type type,
                                           uint64_t first, uint64_t end) const;

  std::unique_ptr<aggregate_workers::Workers> workers_;
  std::unique_ptr<distinct_workers::DistinctWorkers> distinct_workers_;
  std::unique_ptr<partition_fold::Fold> fold_;
  // After a partitioned fold: the partitions' groups, read for the output.
  std::unique_ptr<output::PartitionOutput> partitioned_;
  uint64_t partition_workers_ = 0;  // the workers the partitioned fold started with
  std::optional<memory::Budget> budget_;
  std::vector<KeyList> key_values_;
  std::optional<std::vector<types::int128>> numeric_keys_;
  std::vector<States> states_;
  group_lookup::EncodedGroups encoded_;
  group_index::NumericGroups numeric_;
  // Groups led by their first key while led_: its index (the NULL first
  // key's group apart) and the Arrow types of the key columns, which every
  // batch on that road must share (settling encodes the groups' keys as
  // columns of these types).
  bool led_ = false;
  group_index::NumericGroups led_index_;
  std::optional<uint64_t> led_null_;
  std::vector<arrow::TypeRef> led_types_;
  // Two INTEGER/DECIMAL, DATE or TEXT keys while optimising: keys whose two
  // values fit 64 bits (a text by its number, below) live here, every other
  // key (a NULL, a wider value) in encoded_; pair_group_bytes_ is what such
  // a group is charged, beside its texts' bytes.
  std::optional<group_index::PairGroups> pairs_;
  uint64_t pair_group_bytes_ = 0;
  // With pairs_, per key: a TEXT key's values numbered in the order they
  // first came (its pair word is that number), none for an INTEGER/DECIMAL
  // key. Every non-NULL text has its number, on every road, so a key is in
  // pairs_ or in encoded_ by its values alone, as a wide number is.
  std::array<std::optional<group_lookup::EncodedGroups>, 2> pair_texts_;
  // With pairs_, per key: a DATE key, its pair word its number of days.
  std::array<bool, 2> pair_dates_{false, false};
  // The numbers of a batch's texts of key j (two words a row, as a
  // Decimal128 column's), for the pair index; false when the budget refused
  // a new text its room (`status`).
  bool number_texts(size_t j, const arrow::ArrayData& texts, std::vector<uint64_t>& words, Status& status);
  // Makes the text of `batch`'s keys that came as dictionary entry numbers
  // (scan_projection::Projection::listed_entry_keys), but for the first
  // two where `kept` says so, charged as the scan charges text it makes.
  Status entry_keys_as_text(EvaluatedBatch& batch, std::array<bool, 2> kept) const;
  // With pairs_: per key, true when no output reads it; its list is then
  // left empty (pairs_ holds the keys its lookups need).
  std::vector<bool> unread_keys_;
  bool keeps_key(size_t j) const { return !pairs_ || j >= unread_keys_.size() || !unread_keys_[j]; }
  std::vector<memory::Reservation> reservations_;
  std::vector<size_t> sharing_;
  std::optional<uint64_t> null_group_;
  uint64_t group_count_ = 0;
  uint64_t pool_ = 0;
  // Rows folded by update_rows, and the payment for room taken ahead.
  uint64_t rows_seen_ = 0;
  uint64_t expected_rows_ = 0;
  // Source rows of batches grouped upstream (not counted in rows_seen_).
  uint64_t grouped_rows_ = 0;
  memory::Reservation ahead_;
  uint64_t state_cost_ = 0;
  // Compact groups (see make()): the bytes charged per encoded group
  // before its key's bytes, and the key columns of TEXT or BLOB.
  uint64_t encoded_group_bytes_ = 0;
  uint64_t text_keys_ = 0;
  bool window_enabled_ = true;
  bool optimise_ = true;
  std::optional<std::vector<Token>> tokens_;
  std::optional<std::vector<uint64_t>> row_tokens_;
  bool row_tokens_recorded_ = true;
  std::pair<uint64_t, uint64_t> position_{};
  std::optional<std::pair<uint64_t, uint64_t>> last_position_;
  bool tokenized_ = false;
};

#ifdef QX_TEST_HOOKS
namespace testing {
// Turns groups led by their first key off (false: allow_led_groups does
// nothing) or back on. Process-wide; compiled only into builds with the
// tests. Both roads stay: the led road wins on wide rows whose exact first
// key determines the keys beside it (no key row encoded, hashed or stored a
// row); the key-row road takes every other grouping of several keys, and
// these too from the row that shows the first key names two groups. Each
// group must cost the same on both (the budget a query fits may not depend
// on where the groups settle), which the tests hold them to with this.
void set_led_groups(bool enabled);
// States started with 64-bit sums so far, process-wide.
uint64_t small_sum_states();
// Partitioned groups handed to a late release so far, process-wide.
uint64_t late_releases();
}  // namespace testing
#endif

}  // namespace quorlix::execute::aggregation

namespace quorlix::execute::aggregation {

// The pipelined road's view of an aggregation's fields (see Access above).
struct Access {
  static bool tokenized(const Aggregation& a) {
    return a.tokenized_ && a.tokens_ && a.tokens_->size() == a.group_count_;
  }
  static void set_tokenized(Aggregation& a) { a.tokenized_ = true; }
  static size_t token_capacity(const Aggregation& a) { return a.tokens_ ? a.tokens_->capacity() : 0; }
  static const std::optional<std::pair<uint64_t, uint64_t>>& last_position(const Aggregation& a) {
    return a.last_position_;
  }
  static void set_last_position(Aggregation& a, std::pair<uint64_t, uint64_t> p) {
    a.last_position_ = p;
  }
  static const memory::Budget& budget(const Aggregation& a) { return *a.budget_; }
  static void keep(Aggregation& a, memory::Reservation r) { a.reservations_.push_back(std::move(r)); }
  // Whether the update may build a dense window on its own (a window its
  // owner prepared between updates is not counted).
  static bool window_enabled(const Aggregation& a) { return a.window_enabled_; }
  static bool pair_keys(const Aggregation& a) { return a.pairs_.has_value(); }
  static const std::vector<States>& states(const Aggregation& a) { return a.states_; }
  // After a partitioned fold: its partitions' groups (null otherwise).
  static const output::PartitionOutput* partitioned(const Aggregation& a) { return a.partitioned_.get(); }
  // The state each aggregate reads, for a partition of a fold whose COUNT(*)
  // reads a SUM's counts (partition_fold.cpp, follow_counts).
  static std::vector<size_t>& sharing(Aggregation& a) { return a.sharing_; }
  static std::vector<States>& states(Aggregation& a) { return a.states_; }
  static uint64_t& pool(Aggregation& a) { return a.pool_; }
  static std::vector<memory::Reservation>& reservations(Aggregation& a) { return a.reservations_; }
  static group_index::NumericGroups& numeric(Aggregation& a) { return a.numeric_; }
  static group_lookup::EncodedGroups& encoded(Aggregation& a) { return a.encoded_; }
  static std::optional<std::vector<types::int128>>& numeric_keys(Aggregation& a) {
    return a.numeric_keys_;
  }
  static const std::optional<std::vector<types::int128>>& numeric_keys(const Aggregation& a) {
    return a.numeric_keys_;
  }
  static std::optional<uint64_t>& null_group(Aggregation& a) { return a.null_group_; }
  static const std::optional<uint64_t>& null_group(const Aggregation& a) { return a.null_group_; }
  static std::vector<KeyList>& key_values(Aggregation& a) { return a.key_values_; }
  static const std::vector<KeyList>& key_values(const Aggregation& a) {
    return a.key_values_;
  }
  static uint64_t& group_count(Aggregation& a) { return a.group_count_; }
  static std::vector<Token>& tokens(Aggregation& a) { return *a.tokens_; }
  static std::vector<uint64_t>& row_tokens(Aggregation& a) { return *a.row_tokens_; }
};

}  // namespace quorlix::execute::aggregation
