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
// the Limit's rows in memory first; so tests can hold both roads against
// each other. Process-wide; compiled only into builds with the tests.
void set_bounded_sort_when_spilling(bool enabled);
// Off (false): a grouping by build columns of an inner join that sums
// probe-side DECIMAL values groups every joined row, as it once did; on
// (the default): the probe rows are summed by join key below the join
// first (run_plan), and the grouping run over the join if that road fails.
void set_sums_below_joins(bool enabled);
// How often the summed road answered, and how often it failed and the
// grouping over the join ran instead, since the process started.
struct SumsBelowJoins {
  uint64_t taken = 0;
  uint64_t rerun = 0;
};
SumsBelowJoins sums_below_joins_counts();
// On (true): a large join build also runs on a worker of its own beside a
// probe side that holds a grouping, as it once did; off (the default): such
// a build runs first. So tests can hold both roads against each other.
void set_overlapped_builds_beside_groupings(bool enabled);
// Off (false): a semi or anti join on the in-memory road builds its right
// side without a probe pre-run, as it once did; on (the default): the
// pre-run filters the right side's scan by the left keys where it pays.
void set_existence_preruns(bool enabled);
// Off (false): an inner or semi join pushes a bitmap of its build keys to
// the probe side's scan only where the scan's rows are wide enough, at any
// worker count; on (the default): from 3 workers however narrow they are,
// where the statement's answer does not depend on batch boundaries.
void set_serial_probe_filters(bool enabled);
// Off (false): the reverse existence join (a few left rows EXISTS-joined
// to a large right side) has the right side's scan test a bitmap of its
// keys over narrow rows from 2 workers only, as it once did; on (the
// default): at 1 worker too.
void set_single_worker_existence_filters(bool enabled);
// Off (false): a probe over a built CTE's kept batches shaped by its
// consumer's work runs on the ordered batch pipeline, as it once did; on
// (the default): in rounds of batches on split_work helpers beside the
// calling thread, the outputs passed on in batch order.
void set_chunked_replay_probes(bool enabled);
// Probes run that way so far, process-wide.
uint64_t chunked_replay_probe_runs();
// Off (false): a NullAwareMark over INTEGER, DECIMAL or DATE keys keeps its
// subquery's values as execute::Key values and builds a key per left row,
// as it once did; on (the default): it keeps them as 128-bit numbers.
void set_number_marks(bool enabled);
}  // namespace testing
#endif

}  // namespace quorlix::rel
