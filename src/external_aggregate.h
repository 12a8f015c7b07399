// Spilling aggregation: an aggregate plan node run out of core.
//
// Three layers:
//  1. Projection: each child batch is filtered by the plan's WHERE and
//     reduced to the group key values followed by one column per aggregate
//     argument ("aggregate_input_<i>", internal forms, INTEGER as the wide
//     integer), then hash-partitioned four ways by the key columns into spill
//     files.
//  2. Per partition, the stream executor aggregates the partition's files in
//     memory with a rewritten plan that reads the projected columns; its
//     result batch goes to the output sink (one batch per partition, in
//     partition order; an ORDER BY is applied by the caller).
//  3. A partition whose aggregation runs out of memory ("resource-limit:
//     accounted memory" from the executor) is split one level deeper by its
//     keys (up to depth 31), or, when the plan has DISTINCT aggregates and
//     the partition's rows share one hash, its DISTINCT arguments are masked
//     by external sorting ("spill_input_sequence" keeps the read order) and
//     the partition is aggregated again as plain aggregates.
//
// Protocol: run(prepared, options, budget, store, child, context, sink,
// metrics) -> success or a message; the aggregation's own metrics go to
// `metrics` however it ends (a sink that stops it early included), for the
// caller to fold into the context's.
#pragma once

#include "execute.h"
#include "rel.h"
#include "rel/context.h"
#include "spill.h"

namespace quorlix::external_aggregate {

// Deepest split level: the hash has 64 bits, two per level.
inline constexpr uint32_t kMaxSplitDepth = 30;

Status run(const execute::Prepared& prepared, const execute::Options& options, const memory::Budget& budget,
           const spill::SpillStore& store, const rel::Node& child, rel::RunContext& context,
           const rel::Sink& sink, execute::Metrics& metrics);

}  // namespace quorlix::external_aggregate
