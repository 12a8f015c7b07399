// CteMaterialize: build once per id, replay to every reference.
#include "rel/replay.h"

#include "rel/operators.h"
#include "spill_partition.h"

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
  auto built = std::make_shared<Materialized>(Materialized{{}, {}, context.budget, {}});
  if (context.spill) {
    // Out of core: a writer without key columns keeps every row, in order,
    // in one partition's files.
    QX_ASSIGN_OR_RETURN(auto writer, spill_partition::PartitionWriter::make(
                                         *context.spill, context.budget, context.options, 0, 0));
    QX_RETURN_IF_ERROR(child.run(context, [&](arrow::BatchRef batch) -> Status {
      return writer.push(*batch);
    }));
    QX_ASSIGN_OR_RETURN(auto parts, spill_partition::PartitionWriter::finish(std::move(writer)));
    for (auto& part : parts) {
      for (auto& file : part.files) built->spill_files.push_back(std::move(file));
    }
    ++context.metrics.spilled_materializations;
  } else {
    QX_RETURN_IF_ERROR(child.run(context, [&](arrow::BatchRef batch) -> Status {
      uint64_t bytes = arrow::held_memory_size(*batch);
      bytes = bytes > UINT64_MAX - kKeptBatchOverheadBytes ? UINT64_MAX
                                                           : bytes + kKeptBatchOverheadBytes;
      QX_ASSIGN_OR_RETURN(memory::Reservation r, context.budget.reserve(bytes));
      built->reservations.push_back(std::move(r));
      built->batches.push_back(std::move(batch));
      return Ok();
    }));
  }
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
  for (const auto& file : storage->spill_files) {
    QX_ASSIGN_OR_RETURN(spill::SpillBatch read, file.read_batch());
    QX_RETURN_IF_ERROR(sink(read.batch));
  }
  context.metrics.spilled_batches_replayed += storage->spill_files.size();
  return Ok();
}

}  // namespace quorlix::rel
