/*
 * Aggregates an input that may not fit in memory by spilling it in partitions. run() reduces each
 * child batch to key columns followed by argument columns, writes them through a partition writer
 * and hands the non-empty partitions to Processor::partition(), which aggregates one in memory and
 * sends the result to the sink. When that runs out of memory, the partition is split one level
 * deeper, or deduplicate() sorts repeated DISTINCT values away and the partition is tried again
 * without DISTINCT. The sink therefore receives results partition by partition.
 */
#include "external_aggregate.h"

#include <chrono>

#include "arrow/compute/interleave.h"
#include "execute/stream.h"
#include "expr_program.h"
#include "external_sort.h"
#include "keys.h"
#include "spill_partition.h"
#include "execute/metrics.h"

namespace quorlix::external_aggregate {

namespace {

using Clock = std::chrono::steady_clock;
using spill_partition::Partition;
constexpr std::string_view kSequenceName = "spill_input_sequence";
constexpr uint64_t kWorkspaceBaseBytes = 4096;
constexpr uint64_t kStoredKeyOverheadBytes = 128;

using execute::seconds_since;

// Owns the plan over the projected columns and refers to the rest, which must outlive it.
// deduplicate() returns a changed plan, so a second Processor is made for it and this plan stays
// as it is for the partitions still to come.
struct Processor {
  execute::Metrics metrics;
  execute::Prepared plan;
  const execute::Options& options;
  const memory::Budget& budget;
  const spill::SpillStore& store;
  const rel::Sink& sink;
  size_t keys = 0;  // group key columns at the front of every projected batch

  Status partition(Partition part, uint32_t depth);
  Result<std::pair<Partition, execute::Prepared>> deduplicate(Partition part);
  Status split(Partition part, uint32_t depth);
};

Status Processor::partition(Partition part, uint32_t depth) {
  QX_RETURN_IF_ERROR(options.check_cancel());
  ++metrics.external_aggregate_partitions;
  // The files are passed without being moved, because after a memory failure the split or the
  // deduplication reads them again.
  auto executed = execute::execute_stream(plan, options, budget, part.files,
                                          spill::Cancellation(options.cancel, options.second_cancel));
  if (executed) {
    execute::Execution execution = std::move(*executed);
    rel::merge(metrics, execution.metrics);
    part.files.clear();
    return sink(execution.batch);
  }
  const std::string failure = std::move(executed).error();
  if (!memory::is_memory_exhaustion(failure)) return Err(failure);
  bool distinct = false;
  for (const auto& a : plan.plan.aggregates) distinct |= a.distinct;
  // Without keys all rows form one group, which a split by key cannot divide. A partition at depth
  // kMaxSplitDepth can still be split, but its parts, one level deeper, cannot.
  const bool splittable = depth <= kMaxSplitDepth && keys > 0;
  // A DISTINCT plan is split while that is possible and goes to the sort only when depth or
  // missing keys forbid a split, or when other_hashes_seen is clear.
  if (distinct && !(splittable && part.other_hashes_seen)) {
    QX_ASSIGN_OR_RETURN(auto deduplicated, deduplicate(std::move(part)));
    // The returned plan has no DISTINCT left, so the inner run cannot come back to this branch. It
    // can still split, which is why the depth carries over. Its metrics are merged only after it
    // succeeds.
    Processor inner{{}, std::move(deduplicated.second), options, budget, store, sink, keys};
    QX_RETURN_IF_ERROR(inner.partition(std::move(deduplicated.first), depth));
    rel::merge(metrics, inner.metrics);
    ++metrics.external_aggregate_deduplications;
    return Ok();
  }
  if (!splittable) return Err("resource-limit: aggregate partition cannot be split further: " + failure);
  return split(std::move(part), depth);
}

Status Processor::split(Partition part, uint32_t depth) {
  std::array<Partition, spill_partition::kPartitions> parts;
  {
    QX_ASSIGN_OR_RETURN(auto writer,
                        spill_partition::PartitionWriter::make(store, budget, options, keys, depth + 1));
    while (!part.files.empty()) {
      QX_ASSIGN_OR_RETURN(spill::SpillBatch read, part.files.front().read_batch());
      part.files.pop_front();
      QX_RETURN_IF_ERROR(writer.push(*read.batch));
    }
    QX_ASSIGN_OR_RETURN(parts, spill_partition::PartitionWriter::finish(std::move(writer)));
  }
  ++metrics.external_aggregate_splits;
  for (auto& sub : parts) {
    if (sub.rows == 0) continue;
    QX_RETURN_IF_ERROR(partition(std::move(sub), depth + 1));
  }
  return Ok();
}

Result<std::pair<Partition, execute::Prepared>> Processor::deduplicate(Partition part) {
  // Each DISTINCT pass sorts by group keys, argument and sequence, so equal values become
  // neighbours, and replaces the repeats by NULL, which SUM, COUNT and AVG skip. Values 5, 5, 7 in
  // one group become 5, NULL, 7, so a plain COUNT gives 2.
  bind::Plan copy = plan.plan;
  const auto& projected = plan.schema;
  const size_t s = projected->num_fields();
  std::vector<arrow::FieldRef> fields = projected->fields;
  fields.push_back(arrow::field(std::string(kSequenceName), arrow::int64(), false));
  const arrow::SchemaRef sequence_schema = arrow::schema(std::move(fields));
  const spill::Cancellation cancellation(options.cancel, options.second_cancel);
  const uint64_t spill_run_bytes = options.spill ? options.spill->max_sort_run_bytes : UINT64_MAX;
  const uint64_t fan_in = options.spill ? options.spill->merge_fan_in : 2;
  // A run gets a thirty-second of the memory, at least 1 byte and at most the spill setting: 1 GiB
  // gives 32 MiB unless the setting is lower.
  const uint64_t run_bytes =
      std::min(std::max<uint64_t>(options.memory_bytes / 32, 1), spill_run_bytes);
  bool sequenced = false;

  // One sorting pass over the queue: every file is read and pushed (the
  // first pass adds the sequence column), the sorted batches go to `sink`.
  auto pass = [&](std::vector<external_sort::SortKey> sort_keys,
                  const external_sort::BatchSink& out) -> Status {
    QX_ASSIGN_OR_RETURN(auto sort, external_sort::ExternalSort::make(sequence_schema, std::move(sort_keys),
                                                                     store, budget, cancellation, run_bytes,
                                                                     fan_in, options.batch_rows));
    // The queue is taken out first because the pass's sink appends its output to part.files while
    // the sort finishes. clear() gives the moved-from queue a defined, empty state.
    std::deque<spill::SpillFile> queue = std::move(part.files);
    part.files.clear();
    // Numbering runs on across files, so a row's number is unique within the partition: files of 3
    // and 2 rows get 0 to 2 and 3 to 4.
    int64_t next = 0;
    while (!queue.empty()) {
      QX_ASSIGN_OR_RETURN(spill::SpillBatch read, queue.front().read_batch());
      queue.pop_front();
      arrow::BatchRef batch = read.batch;
      if (!sequenced) {
        const int64_t rows = batch->num_rows;
        int64_t end;
        if (__builtin_add_overflow(next, rows, &end)) return Err("aggregate sequence overflow");
        // 2^61 rows times 8 bytes would be 2^64, so this bound keeps the reservation below from
        // wrapping.
        if (uint64_t(rows) >= (uint64_t{1} << 61)) return Err("aggregate sequence allocation overflow");
        QX_ASSIGN_OR_RETURN(memory::Reservation held, budget.reserve(8 * uint64_t(rows)));
        arrow::PrimitiveBuilder<int64_t> seq(arrow::int64());
        seq.reserve(rows);
        for (int64_t r = next; r < end; ++r) seq.append(r);
        next = end;
        std::vector<arrow::ArrayRef> columns = batch->columns;
        columns.push_back(seq.finish());
        QX_ASSIGN_OR_RETURN(batch, arrow::RecordBatch::make(sequence_schema, std::move(columns), rows));
      }
      QX_RETURN_IF_ERROR(sort.push(std::move(batch)));
    }
    sequenced = true;
    external_sort::Statistics stats;
    Status finished = external_sort::ExternalSort::finish(std::move(sort), out, stats);
    metrics.external_sort_runs += stats.runs_written;
    metrics.external_sort_merge_passes += stats.merge_passes;
    metrics.external_sort_rows += stats.rows;
    metrics.external_sort_largest_batch_bytes =
        std::max(metrics.external_sort_largest_batch_bytes, stats.largest_batch_bytes);
    return finished;
  };
  auto append = [&](const arrow::RecordBatch& batch) -> Status {
    QX_ASSIGN_OR_RETURN(spill::SpillFile file, store.write_batch(batch));
    part.files.push_back(std::move(file));
    return Ok();
  };

  for (auto& aggregate : copy.aggregates) {
    if (!aggregate.distinct) continue;
    if (!aggregate.argument) return Err("unsupported: DISTINCT wildcard");
    const auto* column = aggregate.argument->as<expr::kind::Column>();
    if (!column) return Err("invalid spilled aggregate binding");
    const size_t g = size_t(column->index);
    std::vector<external_sort::SortKey> sort_keys;
    for (size_t k = 0; k < keys; ++k) sort_keys.push_back({k, {false, true}});
    sort_keys.push_back({g, {false, true}});
    sort_keys.push_back({s, {false, true}});
    // Kept across batches, so a run of equal values that crosses a batch boundary still keeps only
    // its first value.
    std::optional<std::string> previous;
    memory::Reservation previous_reserved;
    QX_RETURN_IF_ERROR(pass(std::move(sort_keys), [&](arrow::BatchRef batch) -> Status {
      QX_RETURN_IF_ERROR(options.check_cancel());
      const auto m = spill::columns_memory(*batch);
      const uint64_t rows = uint64_t(batch->num_rows);
      uint64_t need;
      // The charge is 16 bytes a row, three times the column memory and the base: 1000 rows in
      // 1,000,000 bytes need 3,020,096. Bounding *m first keeps the tripling from wrapping.
      if (!m || *m > UINT64_MAX / 3 || __builtin_mul_overflow(rows, uint64_t{16}, &need) ||
          __builtin_add_overflow(need, 3 * *m, &need) ||
          __builtin_add_overflow(need, kWorkspaceBaseBytes, &need)) {
        return Err("distinct mask workspace overflow");
      }
      QX_ASSIGN_OR_RETURN(memory::Reservation workspace, budget.reserve(need));
      std::vector<expr::Value> values;
      for (size_t k = 0; k < keys; ++k) {
        QX_ASSIGN_OR_RETURN(expr::Value v, expr::Value::adopt(batch->column(k), budget));
        values.push_back(std::move(v));
      }
      QX_ASSIGN_OR_RETURN(expr::Value argument, expr::Value::adopt(batch->column(g), budget));
      // The argument is encoded together with the keys, so equal encodings mean the same group and
      // the same value.
      values.push_back(std::move(argument));
      QX_ASSIGN_OR_RETURN(keys::Keys encoded, keys::Keys::with_text_encoding(values, rows, budget, true));
      const auto& column_g = *batch->column(g);
      const bool null_typed = column_g.type->id == arrow::TypeId::Null;
      arrow::BooleanBuilder mask;
      mask.reserve(int64_t(rows));
      bool any = false;
      for (uint64_t r = 0; r < rows; ++r) {
        const std::string_view key = encoded.row(r);
        if (previous && *previous == key) {
          // A repeated NULL is left alone. If nothing is masked, `any` stays false and the column
          // is reused unchanged.
          const bool masked = !null_typed && column_g.is_valid(int64_t(r));
          mask.append(masked);
          any |= masked;
          continue;
        }
        mask.append(false);
        uint64_t stored;
        if (__builtin_add_overflow(uint64_t(key.size()), kStoredKeyOverheadBytes, &stored)) {
          return Err("distinct key overflow");
        }
        // The old reservation is released before the new one is requested, so the two keys are not
        // charged at the same time.
        previous_reserved = memory::Reservation();
        QX_ASSIGN_OR_RETURN(previous_reserved, budget.reserve(stored));
        previous = std::string(key);
      }
      std::vector<arrow::ArrayRef> columns = batch->columns;
      if (any) {
        // A true mask entry picks the NULL. run() gives each aggregate its own argument column,
        // even for identical expressions, so NULLs written for one DISTINCT do not reach another
        // aggregate.
        QX_ASSIGN_OR_RETURN(columns[g],
                            arrow::compute::zip(*mask.finish(),
                                                arrow::new_null_array(column_g.type, column_g.length),
                                                batch->column(g)));
      }
      QX_ASSIGN_OR_RETURN(arrow::BatchRef masked,
                          arrow::RecordBatch::make(sequence_schema, std::move(columns), batch->num_rows));
      return append(*masked);
    }));
    aggregate.distinct = false;
  }
  // The last pass puts the rows back in sequence order and drops the added column, since the
  // returned plan reads the projected schema.
  QX_RETURN_IF_ERROR(pass({{s, {false, true}}}, [&](arrow::BatchRef batch) -> Status {
    std::vector<arrow::ArrayRef> columns(batch->columns.begin(), batch->columns.end() - 1);
    QX_ASSIGN_OR_RETURN(arrow::BatchRef restored,
                        arrow::RecordBatch::make(projected, std::move(columns), batch->num_rows));
    return append(*restored);
  }));
  execute::Prepared prepared{std::move(copy), projected, plan.wide_output};
  return std::make_pair(std::move(part), std::move(prepared));
}

}  // namespace

Status run(const execute::Prepared& prepared, const execute::Options& options, const memory::Budget& budget,
           const spill::SpillStore& store, const rel::Node& child, rel::RunContext& context,
           const rel::Sink& sink, execute::Metrics& metrics) {
  const auto start = Clock::now();
  const bind::Plan& original = prepared.plan;
  const auto program = expr_program::ExpressionProgram::make(
      original, prepared.schema->num_fields(), options.optimise);

  // The rewritten plan reads the projected columns: keys first, then one
  // column per aggregate argument.
  bind::Plan rewritten = original;
  std::vector<types::Type> types;
  const size_t n = rewritten.group_by.size();
  for (size_t i = 0; i < n; ++i) {
    const types::Type t = rewritten.group_by[i].type;
    rewritten.group_by[i] = expr::Expr::column(i, t);
    types.push_back(t);
  }
  std::vector<size_t> argument_of;  // per projected argument column: its aggregate
  // COUNT(*) has no argument and gets no column. With two keys and SUM(a), COUNT(*), AVG(b), the
  // arguments become columns 2 and 3 and argument_of is [0, 2].
  for (size_t a = 0; a < rewritten.aggregates.size(); ++a) {
    auto& argument = rewritten.aggregates[a].argument;
    if (!argument) continue;
    const types::Type t = argument->type;
    argument = expr::Expr::column(n + argument_of.size(), t);
    types.push_back(t);
    argument_of.push_back(a);
  }
  // The filter is applied while projecting, and column numbers now refer to the projected batch,
  // so the old filter and column list would read the wrong columns.
  rewritten.filter.reset();
  rewritten.columns.clear();
  for (size_t c = 0; c < types.size(); ++c) rewritten.columns.push_back(c);
  rewritten.table.reset();
  rewritten.path.reset();
  rewritten.order.clear();
  std::vector<arrow::FieldRef> fields;
  for (size_t c = 0; c < types.size(); ++c) {
    fields.push_back(types[c].field("aggregate_input_" + std::to_string(c), true));
  }
  const arrow::SchemaRef projected = arrow::schema(std::move(fields));

  Processor processor{{}, execute::Prepared{std::move(rewritten), projected, prepared.wide_output},
                      options, budget, store, sink, n};
  uint64_t input_rows = 0;
  // The metrics reach the caller however the run ends.
  struct Report {
    Processor& processor;
    execute::Metrics& out;
    const uint64_t& input_rows;
    Clock::time_point start;
    ~Report() {
      processor.metrics.external_aggregate_seconds = seconds_since(start);
      processor.metrics.external_aggregate_input_rows = input_rows;
      out = std::move(processor.metrics);
    }
  } report{processor, metrics, input_rows, start};
  std::array<Partition, spill_partition::kPartitions> parts;
  {
    QX_ASSIGN_OR_RETURN(auto writer, spill_partition::PartitionWriter::make(store, budget, options, n, 0));
    QX_RETURN_IF_ERROR(child.run(context, [&](arrow::BatchRef batch) -> Status {
      QX_RETURN_IF_ERROR(options.check_cancel());
      const auto m = spill::columns_memory(*batch);
      if (!m || *m >= (uint64_t{1} << 63) || 2 * *m > UINT64_MAX - kWorkspaceBaseBytes) {
        return Err("aggregate projection workspace overflow");
      }
      arrow::BatchRef projected_batch;
      memory::Reservation held;
      {
        QX_ASSIGN_OR_RETURN(memory::Reservation workspace, budget.reserve(2 * *m + kWorkspaceBaseBytes));
        QX_ASSIGN_OR_RETURN(expr::Input input, execute::plan_input(prepared, *batch, budget));
        batch.reset();
        // The filter runs before the program, so the rows counted and spilled are those that
        // passed it.
        if (original.filter) {
          QX_ASSIGN_OR_RETURN(expr::Value mask, original.filter->eval(input, budget));
          QX_ASSIGN_OR_RETURN(input, execute::filter_input(input, expr::boolean(mask), budget, true));
        }
        QX_ASSIGN_OR_RETURN(expr_program::Evaluated evaluated, program.evaluate(input, budget));
        std::vector<arrow::ArrayRef> columns;
        for (auto& k : evaluated.keys) columns.push_back(k.array);
        for (size_t a : argument_of) {
          if (a >= evaluated.inputs.size() || !evaluated.inputs[a]) {
            return Err("invalid spilled aggregate binding");
          }
          columns.push_back(evaluated.inputs[a]->array);
        }
        QX_ASSIGN_OR_RETURN(projected_batch,
                            arrow::RecordBatch::make(projected, std::move(columns), int64_t(input.rows)));
        const auto pm = spill::columns_memory(*projected_batch);
        // The projected batch is charged while the workspace is still held; the workspace is
        // released at the closing brace, before the writer runs. An unknown size asks for
        // UINT64_MAX rather than going uncounted.
        QX_ASSIGN_OR_RETURN(held, budget.reserve(pm.value_or(UINT64_MAX)));
      }
      input_rows += uint64_t(projected_batch->num_rows);
      return writer.push(*projected_batch);
    }));
    QX_ASSIGN_OR_RETURN(parts, spill_partition::PartitionWriter::finish(std::move(writer)));
  }
  // An aggregate without keys gives one row even for no input, such as COUNT(*) = 0, so an empty
  // partition is still run once.
  if (input_rows == 0) {
    QX_RETURN_IF_ERROR(processor.partition(Partition{}, 0));
  } else {
    for (auto& part : parts) {
      if (part.rows == 0) continue;
      QX_RETURN_IF_ERROR(processor.partition(std::move(part), 0));
    }
  }
  return Ok();
}

}  // namespace quorlix::external_aggregate
