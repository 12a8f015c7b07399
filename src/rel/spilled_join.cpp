// The spilled join entry: with a spill store in the run context, HashJoin
// and NullAwareMark nodes hand both inputs to the external join. The build
// (right) input is partitioned first, then the probe (left) input; the four
// partition pairs are joined in order and every output row reaches `sink`
// from inside the external join.
//
// The build side carries its payload columns only when they can be output
// or tested: a mark, or a semi or anti join without a residual, spills the
// right input's key columns alone.
#include <chrono>

#include "external_join.h"
#include "rel/operators.h"

namespace quorlix::rel {

namespace {

using Clock = std::chrono::steady_clock;

Status with_suffix(Status status, std::string_view suffix) {
  if (status) return status;
  return Err(std::move(status).error() + std::string(suffix));
}

// Runs `input` into a new side over `payload` keyed by `keys`.
Result<external_join::Partitioned> partition_input(const Node& input, arrow::SchemaRef payload,
                                                   std::vector<expr::Expr> keys, RunContext& context,
                                                   std::string_view suffix) {
  QX_ASSIGN_OR_RETURN(external_join::Side side,
                      external_join::Side::make(std::move(payload), std::move(keys), *context.spill,
                                                context.budget, context.options));
  QX_RETURN_IF_ERROR(with_suffix(
      input.run(context, [&side](arrow::BatchRef batch) -> Status { return side.push(*batch); }), suffix));
  return external_join::Side::finish(std::move(side));
}

}  // namespace

Status run_spilled_join(const Node& node, RunContext& context, const Sink& sink, const Node& left,
                        const Node& right, bool mark, uint8_t kind, const std::vector<std::pair<expr::Expr, expr::Expr>>& keys,
                        const expr::Expr* residual) {
  if (!context.spill) return Err("internal: spilled join without a spill store");
  const bool payload_free = mark || (kind >= kSemiJoin && residual == nullptr);
  const arrow::SchemaRef build_payload = payload_free ? arrow::schema({}) : right.schema;
  std::vector<expr::Expr> build_keys, probe_keys;
  for (const auto& [l, r] : keys) {
    probe_keys.push_back(l);
    build_keys.push_back(r);
  }
  QX_ASSIGN_OR_RETURN(external_join::Partitioned build,
                      partition_input(right, build_payload, std::move(build_keys), context,
                                      "; external join build partitioning"));
  QX_ASSIGN_OR_RETURN(external_join::Partitioned probe,
                      partition_input(left, left.schema, std::move(probe_keys), context,
                                      "; external join probe partitioning"));
  if (build.key_count != probe.key_count) return Err("spill join key count mismatch");

  const auto start = Clock::now();
  external_join::Join join;
  join.probe_payload_schema = probe.payload_schema;
  join.build_payload_schema = build.payload_schema;
  join.build_spill_schema = build.spill_schema;
  join.output_schema = node.schema;
  join.options = &context.options;
  join.budget = &context.budget;
  join.store = &*context.spill;
  join.sink = sink;
  join.key_count = build.key_count;
  join.residual = residual;
  join.mark = mark;
  join.kind = kind;
  // Empty means that the build input produced no row at all. A build side
  // without payload columns still has rows (and perhaps a NULL key), which
  // NOT IN must see.
  join.build_empty = build.rows == 0;
  join.build_null_key_seen = build.null_key_seen;
  if (__builtin_add_overflow(build.rows, probe.rows, &join.metrics.external_join_input_rows)) {
    return Err("join input rows overflow");
  }
  join.metrics.external_join_build_rows = build.rows;
  // The join's counters reach the context however it ends: a LIMIT above
  // stops it through its sink.
  struct Report {
    external_join::Join& join;
    RunContext& context;
    Clock::time_point start;
    ~Report() {
      join.metrics.external_join_seconds = execute::seconds_since(start);
      merge(context.metrics, join.metrics);
    }
  } report{join, context, start};
  for (size_t i = 0; i < spill_partition::kPartitions; ++i) {
    QX_RETURN_IF_ERROR(join.partition(std::move(probe.partitions[i]), std::move(build.partitions[i]), 0));
  }
  return Ok();
}

}  // namespace quorlix::rel
