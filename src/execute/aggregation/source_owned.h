// Source-owned aggregation: the merge and output side.
//
// A grouped aggregate over batches held in memory may be split into
// contiguous owner ranges, in batch order, once a proof has shown that the
// single numeric group key of every range lies in a closed interval (its
// source domain) and that these intervals follow each other in ascending or
// descending order, touching at most at their endpoints. Each owner then
// aggregates its range alone, with a dense window over exactly its domain
// (owner_aggregation). SourceOwned::finish checks that the owners'
// aggregations have the shape the strategy needs, merges the one group two
// owners share at a common endpoint into the earliest owner that holds it,
// and numbers all groups across the owners. Since owners are contiguous in
// source order and number their groups in first-encounter order, the groups
// come out exactly as one serial aggregation over the batches would list
// them.
//
// Protocol: owner_aggregation per owner -> updates by the owner alone ->
// SourceOwned::finish(all owners) -> as an AggregateOutput: output_bytes /
// output_batch per range of global positions.
//
// Limits: one INTEGER or DECIMAL group key without NULL; SUM, COUNT and AVG
// without DISTINCT; outputs that read the key or an aggregate. A window of
// L slots costs 4 x L + 256 bytes, reserved before it is built. Joining the
// owners never walks their groups: the checks cost owners x aggregates, the
// boundary search at most owners^2 domain comparisons.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bind/plan.h"
#include "common/result.h"
#include "execute/aggregation.h"
#include "execute/aggregation/output.h"
#include "expr_program.h"
#include "memory.h"
#include "spill.h"
#include "types.h"

namespace quorlix::execute::aggregation::source_owned {

// The closed key interval (minimum, maximum) of one owner's rows, in the
// key's 128-bit integer form; absent when the owner's range held no rows.
using Domain = std::optional<std::pair<types::int128, types::int128>>;

// The dense window of one owner: `length` slots from `base`.
struct Window {
  types::int128 base = 0;
  uint64_t length = 0;
};

// An owner's aggregation for `plan`, with its numeric groups replaced by a
// dense window over exactly `window` when one is given ("source dense window
// overflow" for a length of 2^62 or more; the budget's refusal of its
// 4 x length + 256 bytes is returned as is).
Result<Aggregation> owner_aggregation(const bind::Plan& plan,
                                      const expr_program::ExpressionProgram& program,
                                      const memory::Budget& budget, std::optional<Window> window);

struct Owner {
  Aggregation aggregation;
  uint64_t skip = 0;          // 1 when one group was merged into an earlier owner
  uint64_t skipped_group = 0;  // that group's id here (meaningful with skip = 1)
  uint64_t first = 0;          // global position of this owner's first output group
  uint64_t end = 0;            // exclusive; end - first = groups - skip
};

class SourceOwned : public output::AggregateOutput {
 public:
  // Consumes the owners' aggregations (after their last update, in owner
  // order) with their domains. `metadata` is the ownership metadata's
  // reservation; it lives as long as the output.
  static Result<std::shared_ptr<SourceOwned>> finish(
      std::vector<Aggregation> aggregations, const std::vector<Domain>& domains,
      const bind::Plan& plan, const expr_program::ExpressionProgram& program,
      const spill::Cancellation& cancellation, std::shared_ptr<memory::Reservation> metadata);

  // The owners' update phases ended inside finish.
  Status finish_updates() override { return Ok(); }
  uint64_t groups() const override { return total_groups_; }
  Result<uint64_t> output_bytes(const bind::Plan& plan, uint64_t first,
                                uint64_t end) const override;
  Result<arrow::BatchRef> output_batch(const bind::Plan& plan, const std::vector<size_t>& sharing,
                                       const arrow::SchemaRef& schema, uint64_t first,
                                       uint64_t end) const override;

  uint64_t merged_boundary_groups() const { return merged_boundary_groups_; }
  const std::vector<Owner>& owners() const { return owners_; }

 private:
  SourceOwned() = default;
  // Calls f(owner, group id) for every global position in [first, end), in order.
  template <class F>
  void each_group(uint64_t first, uint64_t end, F&& f) const;

  std::vector<Owner> owners_;
  std::shared_ptr<memory::Reservation> metadata_;
  uint64_t total_groups_ = 0;
  uint64_t merged_boundary_groups_ = 0;
};

}  // namespace quorlix::execute::aggregation::source_owned
