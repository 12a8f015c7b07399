#include "execute/stream.h"

#include <algorithm>

namespace quorlix::execute {

namespace {
Status check_cancel(const Options& options) {
  if (options.cancelled()) return Err(std::string(rel::kCancelled));
  return Ok();
}
}  // namespace

Result<expr::Input> plan_input(const Prepared& prepared, const arrow::RecordBatch& batch,
                               const memory::Budget& budget) {
  const auto& plan = prepared.plan;
  const size_t width = prepared.schema->num_fields();
  if (batch.num_columns() != width) return Err("internal: plan input width mismatch");
  expr::Input input;
  input.columns.resize(width);
  input.rows = uint64_t(batch.num_rows);
  auto convert = [&](size_t c) -> Status {
    if (c >= width) return Err("planner removed a required column");
    QX_ASSIGN_OR_RETURN(types::Type type, types::Type::from_field(*prepared.schema->field(c)));
    QX_ASSIGN_OR_RETURN(expr::Value value, expr::normalize_input(batch.column(c), type, budget));
    input.columns[c] = std::move(value);
    return Ok();
  };
  if (plan.prune_columns) {
    for (uint64_t c : plan.columns) QX_RETURN_IF_ERROR(convert(size_t(c)));
  } else {
    for (size_t c = 0; c < width; ++c) QX_RETURN_IF_ERROR(convert(c));
  }
  return input;
}

Result<Execution> execute_stream(const Prepared& prepared, const Options& options,
                                 const memory::Budget& budget, const rel::Node& child,
                                 rel::RunContext& context) {
  const auto start = Clock::now();
  QX_ASSIGN_OR_RETURN(Executor executor, Executor::make(prepared, budget, options.optimise));
  QX_RETURN_IF_ERROR(child.run(context, [&](arrow::BatchRef batch) -> Status {
    QX_RETURN_IF_ERROR(check_cancel(options));
    QX_ASSIGN_OR_RETURN(expr::Input input, plan_input(prepared, *batch, budget));
    batch.reset();
    return executor.batch_with_filter(std::move(input), false);
  }));
  QX_RETURN_IF_ERROR(check_cancel(options));
  QX_ASSIGN_OR_RETURN(Execution execution, executor.finish(start));
  QX_RETURN_IF_ERROR(check_cancel(options));
  return execution;
}

Result<Metrics> execute_aggregate_stream(const Prepared& prepared, const Options& options,
                                         const memory::Budget& budget, const rel::Node& child,
                                         rel::RunContext& context, const rel::Sink& sink) {
  QX_ASSIGN_OR_RETURN(Execution execution,
                      execute_stream(prepared, options, budget, child, context));
  const auto& batch = execution.batch;
  const int64_t step = int64_t(std::max<uint64_t>(options.batch_rows, 1));
  for (int64_t offset = 0; offset < batch->num_rows; offset += step) {
    const int64_t length = std::min(step, batch->num_rows - offset);
    QX_RETURN_IF_ERROR(sink(offset == 0 && length == batch->num_rows
                                ? batch
                                : batch->slice(offset, length)));
  }
  return std::move(execution.metrics);
}

}  // namespace quorlix::execute
