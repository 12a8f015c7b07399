// Private aggregate preflight: how many bytes aggregating one pending batch
// into a producer's private aggregation, and exporting the result
// afterwards, could need at most (the batch export headroom).
//
// A pipeline producer aggregates inside a private budget of fixed size; it
// asks batch_export_headroom before every batch and exports first when the
// headroom does not fit. The preflight also refuses every aggregation or
// batch shape the formula is not valid for (MIN/MAX/DISTINCT, REAL sums,
// an update that may build a dense window on its own, helper threads,
// untokenized groups, unfunded inputs), instead of estimating wrongly. A
// window the producer builds between batches, from what is left beside H,
// only takes lookups off the hash table; the formula holds with it.
//
// H = B + 65,536 + (48 (G + R) + 256) + 8 R + (40 (G + R) + 512), where B is
// the worst case of the update (every row a new group): numeric keys
// R (4 (S + 16) + 128); encoded keys sum over rows of 6 len + 4 (S + 32 k) +
// 512; S the per-group width of the independent states.
#pragma once

#include <cstdint>

#include "bind/plan.h"
#include "common/result.h"
#include "execute/aggregation.h"
#include "expr_program.h"
#include "memory.h"

namespace quorlix::execute::aggregation::preflight {

inline constexpr uint64_t kUpdateGrowthStep = 65536;

Result<uint64_t> batch_export_headroom(const Aggregation& aggregation, const EvaluatedBatch& batch,
                                       const memory::Budget& query_budget, const bind::Plan& plan,
                                       const expr_program::ExpressionProgram& program);

}  // namespace quorlix::execute::aggregation::preflight
