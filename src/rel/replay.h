// Materialisation and replay of shared operator inputs.
//
// A CTE referenced more than once (and a Parquet file scanned more than
// once) is planned as one CteMaterialize node per reference, all with the
// same materialisation id. The first node of an id that runs computes its
// child once and keeps the batches, each with its reservation, in the run
// context's cache; every run of any node with that id replays the kept
// batches, in order, as copies that share the arrays. A failed build caches
// nothing. The cache, and with it the kept batches' charge, lives until the
// query attempt ends.
#pragma once

#include <memory>

#include "rel.h"
#include "rel/context.h"

namespace quorlix::rel {

// The cached materialisation of `id`, built from `child` on first use.
Result<std::shared_ptr<const Materialized>> materialized_storage(RunContext& context, uint64_t id,
                                                                 const Node& child, bool shared);

}  // namespace quorlix::rel
