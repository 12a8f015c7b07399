// CteMaterialize: build once per id, replay to every reference.
#include "rel/replay.h"

#include "rel/operators.h"

namespace quorlix::rel {

namespace {
// Kept batches pay a fixed extra for their bookkeeping, so that a stream of
// tiny or column-less batches is not free.
constexpr uint64_t kKeptBatchOverheadBytes = 256;
}  // namespace

Result<std::shared_ptr<const Materialized>> materialized_storage(RunContext& context, uint64_t id,
                                                                 const Node& child, bool shared) {
  if (auto it = context.materialized.find(id); it != context.materialized.end()) {
    ++(shared ? context.metrics.shared_scan_reuses : context.metrics.cte_reuses);
    return it->second;
  }
  auto built = std::make_shared<Materialized>(Materialized{{}, {}, context.budget});
  QX_RETURN_IF_ERROR(child.run(context, [&](arrow::BatchRef batch) -> Status {
    uint64_t bytes = arrow::memory_size(*batch);
    bytes = bytes > UINT64_MAX - kKeptBatchOverheadBytes ? UINT64_MAX
                                                         : bytes + kKeptBatchOverheadBytes;
    QX_ASSIGN_OR_RETURN(memory::Reservation r, context.budget.reserve(bytes));
    built->reservations.push_back(std::move(r));
    built->batches.push_back(std::move(batch));
    return Ok();
  }));
  ++(shared ? context.metrics.shared_scan_materializations : context.metrics.cte_materializations);
  context.materialized.emplace(id, built);
  return std::shared_ptr<const Materialized>(std::move(built));
}

Status run_materialize(const Node& node, const op::CteMaterialize& cte, RunContext& context,
                       const Sink& sink) {
  (void)node;
  QX_ASSIGN_OR_RETURN(std::shared_ptr<const Materialized> storage,
                      materialized_storage(context, cte.id, *cte.child, cte.shared));
  for (const auto& batch : storage->batches) {
    QX_RETURN_IF_ERROR(sink(batch));
  }
  return Ok();
}

}  // namespace quorlix::rel
