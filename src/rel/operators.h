// The operator cases of the interpreter's dispatch that live in their own
// modules (rel/scan, rel/filter, rel/replay, rel/plan_op, rel/hash_join,
// rel/in_subquery, rel/correlated). Each runs one node
// of its variant: it runs its children through Node::run with sinks of its
// own and hands its output batches to `sink`.
#pragma once

#include "rel.h"
#include "rel/context.h"

namespace quorlix::rel {

Status run_scan(const Node& node, const op::Scan& scan, RunContext& context, const Sink& sink);
Status run_filter(const Node& node, const op::Filter& filter, RunContext& context,
                  const Sink& sink);
Status run_materialize(const Node& node, const op::CteMaterialize& cte, RunContext& context,
                       const Sink& sink);
Status run_plan(const Node& node, const op::Plan& plan, RunContext& context, const Sink& sink);
// HashJoin: the spilled join when the context holds a spill store, the
// reverse existence join when chooses_reverse_existence_join says so, else
// the in-memory hash join (rel/hash_join.cpp).
Status run_hash_join(const Node& node, const op::HashJoin& join, RunContext& context,
                     const Sink& sink);
// True for a semi or anti join, with the optimisation flag, whose left
// estimate x 4 is below its right estimate (left estimate below 2^62).
bool chooses_reverse_existence_join(const op::HashJoin& join, const execute::Options& options);
// The spilled join (rel/spilled_join.cpp): with a spill store, every HashJoin
// (mark off, its kind, keys and residual) and NullAwareMark (mark on, the
// negated byte as kind, one key pair, no residual) runs out of core.
Status run_spilled_join(const Node& node, RunContext& context, const Sink& sink, const Node& left,
                        const Node& right, bool mark, uint8_t kind,
                        const std::vector<std::pair<expr::Expr, expr::Expr>>& keys,
                        const expr::Expr* residual);
Status run_null_aware_mark(const Node& node, const op::NullAwareMark& mark, RunContext& context,
                           const Sink& sink);
Status run_correlated_mark(const Node& node, const op::CorrelatedMark& mark, RunContext& context,
                           const Sink& sink);

#ifdef QX_TEST_HOOKS
namespace testing {
// Off (false): an ORDER BY under a Limit sorts its whole input through the
// external sort when the attempt holds a spill store, instead of keeping
// the Limit's rows in memory first. Both roads stay: the bounded sort wins
// where the Limit's rows fit in the budget (a top 20 over a spilled input
// writes no run files), the external sort where they do not (the bounded
// sort's failure of room hands its input to it, so every budget limit a
// sort under a Limit meets is the external sort's); the switch lets tests
// run that fallback on its own at every budget. Process-wide; compiled only
// into builds with the tests.
void set_bounded_sort_when_spilling(bool enabled);
// How often a grouping by build columns of an inner join that sums
// probe-side DECIMAL values summed the probe rows by join key below the
// join first (run_plan), and how often that road failed and the grouping
// over the join ran instead, since the process started.
struct SumsBelowJoins {
  uint64_t taken = 0;
  uint64_t rerun = 0;
};
SumsBelowJoins sums_below_joins_counts();
// Probes over a built CTE's kept batches shaped by their consumer's work
// run in rounds of batches on split_work helpers beside the calling thread
// so far, process-wide.
uint64_t chunked_replay_probe_runs();
}  // namespace testing
#endif

}  // namespace quorlix::rel
