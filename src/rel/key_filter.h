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
// call scan_key_mask per batch, on any thread.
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
// must carry kGeneralWidthBytes (kNumericWidthBytes) of other columns. Every
// other impossibility installs nothing and is not an error.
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
inline constexpr uint64_t kGeneralWidthBytes = 32;
inline constexpr uint64_t kNumericWidthBytes = 16;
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
};

// Where a filter for a probe node would go.
struct ScanTarget {
  std::vector<expr::Expr> keys;  // renumbered to the target's columns
  const Node* node = nullptr;    // a Scan, or a shared CteMaterialize
  uint64_t width = 0;            // W: bytes per row of scan columns no key reads
  uint64_t distinct = 1;         // S: filter_distinct at the scan
  bool filtered = false;         // F: a Filter lies between the join and the scan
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
// plain plans, inner joins and shared scans; nothing when there is none.
Result<std::optional<ScanTarget>> scan_target(const Node& node, std::vector<expr::Expr> keys);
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
// key on one thread, from two workers on) the width test is waived for a
// numeric-mode bitmap over a quiet target (ScanTarget::quiet): the scan
// lanes' bitmap test then stands in for the probe's key encoding and
// lookup, even when the rows carry few other bytes to skip decoding. The
// join's rows and their order are the same with the filter as without it.
Result<const Node*> install_scan_filter(RunContext& context, const Node& probe,
                                        std::vector<expr::Expr> keys,
                                        const join_index::JoinIndex& index, bool narrow_rows = false);

// Removes a key-filter entry when the scope that registered it ends.
class KeyFilterRegistration {
 public:
  KeyFilterRegistration() = default;
  KeyFilterRegistration(RunContext& context, const Node* node) : context_(&context), node_(node) {}
  KeyFilterRegistration(const KeyFilterRegistration&) = delete;
  KeyFilterRegistration& operator=(const KeyFilterRegistration&) = delete;
  ~KeyFilterRegistration() { release(); }
  // Takes over the removal of `node`'s entry (after removing any held one).
  void reset(RunContext& context, const Node* node) {
    release();
    context_ = &context;
    node_ = node;
  }
  // Removes the entry now (idempotent).
  void release() {
    if (context_ != nullptr && node_ != nullptr) context_->key_filters.erase(node_);
    node_ = nullptr;
  }
  bool active() const { return node_ != nullptr; }

 private:
  RunContext* context_ = nullptr;
  const Node* node_ = nullptr;
};

}  // namespace quorlix::rel
