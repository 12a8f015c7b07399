// Runtime key filters: a hash join's build keys pushed down to the Parquet
// scan (or shared scan) that feeds its probe side, so that probe rows whose
// key cannot match are dropped while the file is decoded.
//
// Protocol: a join calls install_scan_filter (or, after its probe pre-run,
// registers a filter over the left keys it collected) before it runs the
// side that carries the filter; the filter lives in the run context's
// key-filter map under the target node's address until that join removes
// it (KeyFilterRegistration). The Scan installs it as its first Parquet row
// filter; a replayed shared scan applies it to each replayed batch. Both
// call scan_key_mask per batch, on any thread. A Scan that carries a filter
// may take further ones from other joins, tested after it on the rows it
// kept (install_scan_filter says when).
//
// Modes: numeric (one INTEGER or DECIMAL key, a predicate cache configured)
// answers from a bitmap alone; general stores every build key as an encoded
// key row (text encoding on, the encoding the joins use under the
// optimisation flag, which every filter requires), optionally with a bitmap
// or a pair set in front.
//
// Limits: at most kGeneralKeyLimit build keys in general mode and
// kNumericKeyLimit with a bitmap; the probe side must be estimated at more
// than kGeneralFactor (kNumericFactor) times as many distinct keys; scan rows
// must carry kGeneralWidthBytes (kNumericWidthBytes) of other columns; a
// bitmap over a scan whose rows carry kWideRowBytes of other columns needs
// only kWideNumericFactor times as many (see too_many_keys). With
// a Filter between the join and the scan the scan must hold more than
// kGeneralFactor times as many distinct keys, or, for a bitmap, more than
// kNumericFactor times as many while the rows it is expected to spare the
// probe are at least one in kSparedRowsShare of the rows it tests and the
// budget has kBitmapRoomBytes free. Every other impossibility installs
// nothing and is not an error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "arrow/array.h"
#include "common/result.h"
#include "keys.h"
#include "expr.h"
#include "membership.h"
#include "memory.h"
#include "rel.h"
#include "rel/context.h"

namespace quorlix::join_index {
class JoinIndex;
}

namespace quorlix::rel {

inline constexpr uint64_t kGeneralKeyLimit = 65536;
inline constexpr uint64_t kNumericKeyLimit = 1048576;
inline constexpr uint64_t kGeneralFactor = 16;
inline constexpr uint64_t kNumericFactor = 4;
// Each row a bitmap drops from a scan of wide rows spares the decoding of
// those columns (texts above all): there a filter pays while it keeps up to
// a third of the rows. A customer scan of seven columns, four of them
// texts, keeps 38,754 of its 150,000 customers behind the orders of one
// quarter.
inline constexpr uint64_t kWideNumericFactor = 3;
inline constexpr uint64_t kWideRowBytes = 128;
inline constexpr uint64_t kGeneralWidthBytes = 32;
inline constexpr uint64_t kNumericWidthBytes = 16;
inline constexpr uint64_t kSparedRowsShare = 8;
inline constexpr uint64_t kBitmapRoomBytes = uint64_t(64) << 20;
// The filter's own bookkeeping, and per stored key twice its bytes plus the
// set's per-entry cost.
inline constexpr uint64_t kFilterBaseBytes = 256;
inline constexpr uint64_t kFilterKeyOverheadBytes = 128;
inline constexpr std::string_view kFilterSizeOverflow = "runtime key filter size overflow";

struct KeyBytesHash {
  using is_transparent = void;
  size_t operator()(std::string_view bytes) const { return std::hash<std::string_view>{}(bytes); }
};
// Encoded key rows; lookups take string_view without a copy.
using KeySet = std::unordered_set<std::string, KeyBytesHash, std::equal_to<>>;

struct ScanKeyFilter {
  // The probe key expressions over the target node's output columns (a
  // Scan's own filter renumbers them again to its predicate's columns).
  std::vector<expr::Expr> keys;
  // Every distinct build key row; empty in numeric mode.
  std::shared_ptr<const KeySet> set;
  std::shared_ptr<const memory::Reservation> reservation;
  std::shared_ptr<const membership::NumericMembership> numeric;
  std::shared_ptr<const membership::NumericPairMembership> pair;
  // Estimated share of the target's rows it lets through: the build's
  // distinct keys over the target's estimated distinct keys, at most 1 (1
  // when not known). Only guides how workers are shared out.
  double kept = 1.0;
};

// Where a filter for a probe node would go.
struct ScanTarget {
  std::vector<expr::Expr> keys;  // renumbered to the target's columns
  const Node* node = nullptr;    // a Scan, or a shared CteMaterialize
  uint64_t width = 0;            // W: bytes per row of scan columns no key reads
  uint64_t distinct = 1;         // S: filter_distinct at the scan
  bool filtered = false;         // F: a Filter lies between the join and the scan
  // The estimated share of the scan's rows those Filters pass (1 without
  // any): the rows the join would see.
  double passed = 1.0;
  // A Filter or an inner join between them drops rows the join would never
  // evaluate its keys on; the filter evaluates them on every scan row.
  bool narrowed = false;
  // Nothing between the join and the scan (or shared scan) can fail: only
  // renames, column picks and Filters whose predicates never fail. Dropping
  // a row there then changes no outcome beyond that row's own absence.
  bool quiet = true;
};

// One Boolean per row, no nulls: true when the row's key may be a build key.
// A NULL key never passes.
Result<arrow::ArrayRef> scan_key_mask(const arrow::RecordBatch& batch, const ScanKeyFilter& filter,
                                      const memory::Budget& budget);

// Estimated distinct combinations of the first n keys at `node` (structural
// duplicates counted once), at most the node's rows, at least 1.
uint64_t filter_distinct(const Node& node, const std::vector<expr::Expr>& keys, size_t n);

// The scan below a probe node through renames, filters, projections and
// plain plans, inner joins and shared scans, and summed probes; nothing
// when there is none.
Result<std::optional<ScanTarget>> scan_target(const Node& node, std::vector<expr::Expr> keys);

// Summed probes: the grouping by a join's probe keys that the sums below a
// join (rel/plan_op.cpp) put under that join is registered while it runs.
// A key filter of that join reaches the scan below it by the group keys
// that are plain columns: a row the filter drops only makes a group whose
// key no build row has, which the join would drop. No other grouping is
// passed, as a row dropped below it could change what it fails on.
class SummedProbe {
 public:
  explicit SummedProbe(const Node* node);
  ~SummedProbe();
  SummedProbe(const SummedProbe&) = delete;
  SummedProbe& operator=(const SummedProbe&) = delete;

 private:
  const Node* node_;
};
// The scan below a node that reaches it through an aggregation (by group
// keys that are plain columns); nothing without an aggregation on the way.
Result<std::optional<ScanTarget>> aggregate_scan_target(const Node& node, std::vector<expr::Expr> keys);

// True when the target's keys may be evaluated on every row of the scan: a
// key that can fail (overflow, a failed conversion) must not meet rows that
// a Filter or an inner join on the way would have dropped, or the filter
// would raise an error the query without it never sees. Plain column
// references cannot fail.
bool keys_safe_at(const ScanTarget& target);

// The bitmap of a single numeric key over a key set, or nothing.
std::shared_ptr<const membership::NumericMembership> numeric_membership(
    const std::vector<expr::Expr>& keys, const KeySet& set, const memory::Budget& budget);
// The exact pair set (with per-column bitmaps) of two numeric keys, or nothing.
std::shared_ptr<const membership::NumericPairMembership> numeric_pair_membership(
    const std::vector<expr::Expr>& keys, const KeySet& set, const memory::Budget& budget);

// Registers a filter made of the index's keys for the scan below `probe`
// when the limits above allow; the node that now carries it, nothing, or a
// message ("runtime key filter size overflow", the budget's refusal).
//
// With `narrow_rows` (a join whose probe evaluates and encodes every row's
// key while scan lanes decode its rows, from 3 workers) the width test is
// waived for a numeric-mode bitmap over a quiet target (ScanTarget::quiet):
// the scan lanes' bitmap test then stands in for the probe's key encoding
// and lookup, even when the rows carry few other bytes to skip decoding. The
// join's rows and their order are the same with the filter as without it.
//
// A target that carries a filter already takes this one as a further filter
// (tested on the rows the earlier ones kept) only when it is a Scan reached
// through a quiet path (ScanTarget::quiet), the keys are plain columns other
// than those of a filter it carries, and it carries fewer than
// kMaxKeyFiltersPerScan; otherwise nothing is installed.
Result<const Node*> install_scan_filter(RunContext& context, const Node& probe,
                                        std::vector<expr::Expr> keys,
                                        const join_index::JoinIndex& index, bool narrow_rows = false);

// The same filter made of the bitmap of the build keys (`bitmap.distinct`
// of them) before any index holds them: registered where the call above
// would register a numeric-mode bitmap over an index of those keys (with
// `narrow_rows` as there), and nothing where it would not or would store
// key rows instead.
Result<const Node*> install_scan_filter(RunContext& context, const Node& probe, std::vector<expr::Expr> keys,
                                        membership::ColumnBitmap&& bitmap, bool narrow_rows = false);

// False when install_scan_filter would install nothing for `keys` below
// `probe` whatever the join's index holds: no Scan below takes the keys
// (they come from both sides of a join, say). True when one may, and when
// looking fails (install_scan_filter then meets the failure itself).
bool may_install_scan_filter(const RunContext& context, const Node& probe, std::vector<expr::Expr> keys);

// True when install_scan_filter installs nothing for `keys` below `probe`
// over an index of `distinct` build keys whatever those keys are: their
// count alone rules a filter out (or optimisation is off).
bool refuses_scan_filter(const RunContext& context, const Node& probe, const std::vector<expr::Expr>& keys,
                         uint64_t distinct);

// The probe pre-run collects at most kPrerunKeyLimit distinct left keys as
// key rows; a filter of them needs 16 x keys below the right key's distinct
// estimate. Rows of one 128-bit numeric key (kept as values, answered by a
// bitmap) are collected up to kPrerunValueLimit, and above kPrerunKeyLimit
// need only 4 x keys below that estimate, as a build-side bitmap filter
// does: a bitmap over a million keys is still one bit test per scan row.
inline constexpr uint64_t kPrerunKeyLimit = 65536;
inline constexpr uint64_t kPrerunValueLimit = kNumericKeyLimit;
inline constexpr uint64_t kPrerunSetLimit = uint64_t(1) << 60;
// What a value above kPrerunKeyLimit holds: its slot in a half-full set and
// its place in the value list.
inline constexpr uint64_t kPrerunValueBytes = 48;

// The distinct left keys a hash join's probe pre-run collects while it
// caches its left input, and the filter it makes of them for the right
// side's scan.
//
// Each of the first kPrerunKeyLimit keys is charged 2 x its key-row bytes +
// kFilterKeyOverheadBytes, a refusal being the budget's message; a new key
// after that many ends the collection (gave_up). Rows of one 128-bit numeric
// key (the in-place encoding) are kept as values in a flat set instead of
// key rows; their charges are taken once per batch, and a refused batch
// charge is retried key by key, so that the refusal comes at the key, and
// with the message, of a key-by-key charge. Values go on past
// kPrerunKeyLimit up to kPrerunValueLimit, each charged kPrerunValueBytes:
// a refusal there only ends the collection (and gives those charges back),
// so the extension fails no query. The filter over values holds no key rows
// when a bitmap answers alone. Rows of two exact-number keys (the pair
// encoding) are kept as pairs in a flat pair set, charged as key rows once
// per batch (retried key by key on a refusal, as above), and become key rows
// only when a filter is made of them: a string in a node-based set costs a
// heap block, a byte hash and a free, all on the calling thread while the
// workers wait, and a collection that gives up past kPrerunKeyLimit keys
// made them for nothing.
class PrerunKeys {
 public:
  PrerunKeys() = default;
  PrerunKeys(const PrerunKeys&) = delete;
  PrerunKeys& operator=(const PrerunKeys&) = delete;
  // Adds the valid keys of one batch in row order; a refused charge is the
  // budget's message.
  Status add(const keys::Keys& encoded, const memory::Budget& budget);
  bool gave_up() const { return gave_up_; }
  uint64_t size() const { return rows_.size() + values_.size() + pair_order_.size(); }
  // Whether the keys collected make a filter worth testing on a right side
  // with `right_distinct` distinct keys (see the limits above).
  bool worth_a_filter(uint64_t right_distinct) const;
  // False when `keys` keys, or any more, can never make a filter worth
  // testing on a right side with `right_distinct` distinct keys.
  static bool may_be_worth(uint64_t keys, uint64_t right_distinct);
  // Drops the keys and gives their charges back.
  void clear();
  // The filter over the collected keys, the probe key expressions `keys`
  // renumbered to the target: gives the per-key charges back, builds the
  // memberships, then reserves the filter's size (the sum of the charges; a
  // refusal is the budget's message). Beyond kPrerunKeyLimit values the
  // filter must be a bitmap and its reservation may be refused: nothing is
  // made then (null). The keys are consumed.
  Result<std::shared_ptr<ScanKeyFilter>> make_filter(std::vector<expr::Expr> keys, const memory::Budget& budget);

 private:
  // Open addressing over 128-bit values, linear probing, at most half full.
  // A free slot holds kFree (the least 128-bit value), so that a probe reads
  // one array; that value itself, when it is a key, is held by a flag.
  // While every value fits 64 bits (and is not kNarrowFree) the slots are
  // 64-bit (`narrow`): half the table to fill, grow and miss in the cache
  // (a pre-run collects 145,599 order keys into a table of 2^19 slots on
  // the calling thread while the other workers wait). The first value that does
  // not fit moves the set to 128-bit slots for good.
  //
  // Values of 64 bits that lie close together are held as bits instead
  // (`dense`): bit v - dense_base of dense_words is set when v is held. The
  // set turns to bits when its table is about to double and the values'
  // span is at most kDenseBitsPerValue bits per value (no more bytes than
  // the table at its emptiest), and back to a table when a value would
  // stretch that span past it, or the bitmap past kDenseWindowBitsPerValue
  // bits per value. 145,599 order keys of the six million in a file then
  // take a bitmap of about a megabyte that stays in the calling
  // thread's cache, where the table of 4 MiB missed it once a key.
  struct ValueSet {
    static constexpr types::int128 kFree = types::int128(types::uint128(1) << 127);
    static constexpr int64_t kNarrowFree = INT64_MIN;
    static constexpr uint64_t kDenseBitsPerValue = 256;
    static constexpr uint64_t kDenseWindowBitsPerValue = 384;
    std::vector<types::int128> slots;
    std::vector<int64_t> narrow_slots;
    bool wide = false;
    bool free_value_held = false;
    bool dense = false;
    types::int128 dense_base = 0;
    std::vector<uint64_t> dense_words;
    uint64_t dense_bits = 0;  // 64 x dense_words.size()
    // The least and greatest value held in 64-bit form (while `narrow_held`).
    types::int128 low = 0, high = 0;
    bool narrow_held = false;
    std::vector<types::int128> order;  // the values, first seen first
    bool contains(types::int128 v) const;
    // False when present. A value inside the bitmap is placed here; every
    // other one by place().
    bool insert(types::int128 v) {
      if (dense && narrow_fits(v) && types::uint128(v) - types::uint128(dense_base) < dense_bits) {
        return set_dense_bit(v);
      }
      return place(v);
    }
    void prefetch(types::int128 v) const;  // a hint: v's first slot is read soon
    size_t size() const { return order.size(); }
    // Whether v has a 64-bit slot (not its free marker).
    static bool narrow_fits(types::int128 v) { return v > types::int128(INT64_MIN) && v <= types::int128(INT64_MAX); }

   private:
    bool place(types::int128 v);
    // Marks v, which lies inside the bitmap; false when it was marked.
    bool set_dense_bit(types::int128 v) {
      const uint64_t at = uint64_t(types::uint128(v) - types::uint128(dense_base));
      uint64_t& word = dense_words[size_t(at / 64)];
      const uint64_t bit = uint64_t(1) << (at % 64);
      if (word & bit) return false;
      word |= bit;
      order.push_back(v);
      note(v);
      return true;
    }
    bool dense_insert(types::int128 v);
    bool try_dense(types::int128 v);
    void leave_dense();
    // A 64-bit value now held.
    void note(types::int128 v) {
      low = narrow_held && low < v ? low : v;
      high = narrow_held && high > v ? high : v;
      narrow_held = true;
    }
  };
  Status charge(uint64_t keys, uint64_t key_bytes, const memory::Budget& budget);
  void move_values_to_rows();
  void move_pairs_to_rows();
  // Adds the rows of `encoded` from row `from` on as key rows.
  Status add_rows(const keys::Keys& encoded, uint64_t from, const memory::Budget& budget);

  bool gave_up_ = false;
  KeySet rows_;
  ValueSet values_;
  membership::PairSet pairs_;
  std::vector<std::pair<types::int128, types::int128>> pair_order_;  // first seen first
  std::vector<memory::Reservation> charges_;
  uint64_t charged_ = 0;
  // Charges of the values beyond kPrerunKeyLimit.
  std::vector<memory::Reservation> extension_;
  uint64_t extended_ = 0;
};

// The plain Scan below a probe pre-run's right input (through renames,
// column picks and Filters that never fail, the keys plain columns) that its
// filter may go to when no aggregation or shared scan offers one: only for
// a right input estimated at kPrerunScanMinRows rows or more, whose build
// (concatenating and indexing every row) costs more than the stacked probe
// the pre-run gives up. Nothing when there is none.
inline constexpr uint64_t kPrerunScanMinRows = uint64_t(1) << 20;
Result<std::optional<ScanTarget>> prerun_scan_target(const Node& right, std::vector<expr::Expr> keys);

// A Scan carries at most this many key filters (the first and the further
// ones): each costs a mask per decoded batch, and past a few the rows left
// rarely pay for another.
inline constexpr size_t kMaxKeyFiltersPerScan = 4;

// Every key filter registered for `node`, in evaluation order (the first
// registered first).
std::vector<std::shared_ptr<const ScanKeyFilter>> key_filters_of(const RunContext& context, const Node* node);

// Registers `filter` for `node`: as its key filter, or, when it carries one
// already, behind those it carries.
void register_key_filter(RunContext& context, const Node* node, std::shared_ptr<const ScanKeyFilter> filter);

// Removes, when the scope that registered it ends, the key filter registered
// last for a node at the time the registration is made (joins register and
// remove in nested scopes, so that is the scope's own). When the node's
// first filter goes while further ones stay, the next becomes the first.
class KeyFilterRegistration {
 public:
  KeyFilterRegistration() = default;
  KeyFilterRegistration(RunContext& context, const Node* node) { reset(context, node); }
  KeyFilterRegistration(const KeyFilterRegistration&) = delete;
  KeyFilterRegistration& operator=(const KeyFilterRegistration&) = delete;
  ~KeyFilterRegistration() { release(); }
  // Takes over the removal of `node`'s latest filter (after removing any
  // held one).
  void reset(RunContext& context, const Node* node);
  // Removes the filter now (idempotent).
  void release();
  bool active() const { return node_ != nullptr; }

 private:
  RunContext* context_ = nullptr;
  const Node* node_ = nullptr;
  const ScanKeyFilter* filter_ = nullptr;
};

}  // namespace quorlix::rel
