#include "rel/shared_retry.h"

#include <chrono>

#include "arrow/compute/concat.h"
#include "execute/key.h"
#include "rel/context.h"

namespace quorlix::rel::shared_retry {

namespace {
using Clock = std::chrono::steady_clock;
// Narrowed INTEGER columns: 8 bytes a row, plus a fixed allowance for the
// array nodes and validity of a small result.
constexpr uint64_t kNarrowBytesPerValue = 8;
constexpr uint64_t kNarrowOverheadBytes = 1024;
}  // namespace

Result<execute::Execution> execute_reported(const Node& root, const execute::Options& options,
                                            const memory::Budget& budget, bool wide_output) {
  if (options.batch_rows == 0 || options.batch_rows > execute::kMaxBatchRows) {
    return Err("batch size must be 1..131072");
  }
  const auto start = Clock::now();
  RunContext context(options, budget);
  if (options.spill) {
    QX_ASSIGN_OR_RETURN(spill::SpillStore store,
                        spill::SpillStore::make(options.spill->directory, options.spill->disk_quota_bytes,
                                                budget, spill::Cancellation(options.cancel, options.second_cancel)));
    context.spill.emplace(std::move(store));
  }
  Collected collected;
  Status run = root.run(context, collecting_sink(collected, budget));
  // Materialised inputs hold spill files: they go before the store ends.
  context.materialized.clear();
  if (context.spill) {
    spill::SpillStore store = std::move(*context.spill);
    context.spill.reset();
    auto finished = spill::SpillStore::finish(std::move(store));
    if (!run && !finished) return Err(run.error() + "; " + finished.error());
    if (!finished) return Err(std::move(finished).error());
    if (run) {
      auto& m = context.metrics;
      m.spill_current_disk_bytes = finished->current_disk_bytes;
      m.spill_peak_disk_bytes = finished->peak_disk_bytes;
      m.spill_bytes_written = finished->bytes_written;
      m.spill_bytes_read = finished->bytes_read;
      m.spill_files_created = finished->files_created;
      m.spill_live_files = finished->live_files;
      m.spill_removal_failures = finished->removal_failures;
    }
  }
  QX_RETURN_IF_ERROR(run);
  if (options.cancelled()) return Err(std::string(kCancelled));

  uint64_t bytes = 0;
  for (const auto& b : collected.batches) bytes += arrow::held_memory_size(*b);
  QX_ASSIGN_OR_RETURN(memory::Reservation output, budget.reserve(bytes));
  arrow::BatchRef batch;
  if (root.schema->num_fields() == 0) {
    // Concatenation cannot see rows without columns; count them instead.
    int64_t rows = 0;
    for (const auto& b : collected.batches) rows += b->num_rows;
    QX_ASSIGN_OR_RETURN(batch, arrow::RecordBatch::make(root.schema, {}, rows));
  } else {
    QX_ASSIGN_OR_RETURN(batch, arrow::compute::concat_batches(root.schema, collected.batches));
  }
  collected = Collected{};

  std::optional<memory::Reservation> narrowing;
  if (!wide_output) {
    uint64_t wide = 0;
    for (const auto& f : root.schema->fields) wide += types::Type::is_wide_integer(*f);
    if (wide > 0) {
      const uint64_t rows = uint64_t(batch->num_rows);
      uint64_t need;
      if (__builtin_mul_overflow(wide, rows, &need) ||
          __builtin_mul_overflow(need, kNarrowBytesPerValue, &need) ||
          __builtin_add_overflow(need, kNarrowOverheadBytes, &need)) {
        return Err("output size overflow");
      }
      QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(need));
      narrowing.emplace(std::move(r));
      std::vector<arrow::FieldRef> fields;
      std::vector<arrow::ArrayRef> columns;
      for (size_t i = 0; i < root.schema->num_fields(); ++i) {
        const auto& f = root.schema->field(i);
        if (types::Type::is_wide_integer(*f)) {
          fields.push_back(arrow::field(f->name, arrow::int64(), true));
          QX_ASSIGN_OR_RETURN(arrow::ArrayRef narrowed,
                              execute::materialize(batch->column(i), types::Type::integer()));
          columns.push_back(std::move(narrowed));
        } else {
          fields.push_back(f);
          columns.push_back(batch->column(i));
        }
      }
      QX_ASSIGN_OR_RETURN(batch, arrow::RecordBatch::make(
                                     arrow::schema(std::move(fields), root.schema->metadata),
                                     std::move(columns), batch->num_rows));
    }
  }
  if (options.cancelled()) return Err(std::string(kCancelled));
  context.metrics.total_seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  context.metrics.peak_memory_bytes = budget.peak();
  context.metrics.peak_workers = budget.peak_workers();
  execute::Execution execution{std::move(batch), std::move(context.metrics), {}};
  execution.reservations.push_back(std::move(output));
  return execution;
}

}  // namespace quorlix::rel::shared_retry
