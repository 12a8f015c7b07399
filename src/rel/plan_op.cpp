// The Plan operator: a single-input plan (filter, grouping, aggregates,
// projection, ORDER BY) over the rows of a child node. It evaluates nothing
// itself; it picks a road and hands the work to the executors:
//   - aggregate without ORDER BY: execute_aggregate_stream;
//   - projection without ORDER BY: one executor per child batch, so only one
//     child batch and its output are held at a time;
//   - anything with ORDER BY: execute_stream gathers the whole input and
//     sorts, and its one output batch is passed on.
// When the attempt holds a spill store, grouped and DISTINCT aggregates run
// out of core (external_aggregate) and ORDER BY sorts through an external
// merge sort; a global aggregate without DISTINCT still runs in memory.
// ORDER BY under a Limit is the exception: it keeps only the rows the Limit
// reads, in memory, as it does without a spill store, and sorts through the
// external sort (running its child again) only when those rows do not fit
// in the budget, so a small LIMIT never writes its whole input to disk.
// Inside a shared pipeline candidate, an aggregate over a shared scan first
// offers itself to the source-owned pipeline, which may decline.
// A plan that only selects child columns takes none of these roads: its
// batches are the child's arrays, with integer columns widened when the
// node carries them in the wide form.
// A grouping by build columns of an inner join over DECIMAL sums, minima
// and maxima of probe columns may first sum the probe rows by join key
// below the join (grouping_below_join, run_summed), falling back to the
// grouping over the join when that road fails.
// Executor outputs keep INTEGER in the wide form; a node field declared
// Int64 gets its column narrowed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "common/saturating.h"
#include "execute/aggregation/partition_fold.h"
#include "execute/key.h"
#include "execute/stream.h"
#include "external_aggregate.h"
#include "external_sort.h"
#include "execute/pipeline/source_owned.h"
#include "rel/column_projection.h"
#include "rel/key_filter.h"
#include "rel/operators.h"
#include "rel/planner.h"
#include "rel/replay.h"
#include "rel/shared_pipeline.h"

namespace quorlix::rel {

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kConversionOverheadBytes = 256;

#ifdef QX_TEST_HOOKS
std::atomic<bool> g_bounded_sort_when_spilling{true};
bool bounded_sort_when_spilling() { return g_bounded_sort_when_spilling.load(std::memory_order_relaxed); }
std::atomic<uint64_t> g_sums_below_joins_taken{0};
std::atomic<uint64_t> g_sums_below_joins_rerun{0};
#else
constexpr bool bounded_sort_when_spilling() { return true; }
#endif

// The bounded sort's failures after which the external sort runs instead:
// those of room (the budget's refusal, 32-bit sort indices). The external
// sort then meets every limit it would have met on its own, and any other
// failure (evaluation, cancellation) is the one it would have met too.
bool external_sort_may_fit(const std::string& message) {
  return message.starts_with("resource-limit: ");
}


// The executor's output batch in the node's schema: unchanged when the
// schemas agree, else Int64 fields narrowed from the wide form. `held` pays
// for converted columns until the caller has passed the batch on.
Result<arrow::BatchRef> conformed(const Node& node, arrow::BatchRef batch,
                                  const memory::Budget& budget, memory::Reservation& held) {
  if (batch->schema == node.schema || *batch->schema == *node.schema) return batch;
  uint64_t bytes = kConversionOverheadBytes;
  for (const auto& c : batch->columns) bytes = sat_add(bytes, arrow::memory_size(*c));
  QX_ASSIGN_OR_RETURN(held, budget.reserve(bytes));
  std::vector<arrow::ArrayRef> columns;
  for (size_t i = 0; i < batch->num_columns(); ++i) {
    const auto& column = batch->column(i);
    if (i < node.schema->num_fields() &&
        node.schema->field(i)->type->id == arrow::TypeId::Int64 &&
        column->type->id != arrow::TypeId::Int64) {
      QX_ASSIGN_OR_RETURN(arrow::ArrayRef narrowed,
                          execute::materialize(column, types::Type::integer()));
      columns.push_back(std::move(narrowed));
    } else {
      columns.push_back(column);
    }
  }
  return arrow::RecordBatch::make(node.schema, std::move(columns), batch->num_rows);
}

Status pass_conformed(const Node& node, arrow::BatchRef batch, const memory::Budget& budget,
                      const Sink& sink) {
  memory::Reservation held;
  QX_ASSIGN_OR_RETURN(arrow::BatchRef out, conformed(node, std::move(batch), budget, held));
  return sink(std::move(out));
}

// Small fixed allowances of the projection road: the batch itself, and the
// array node and validity of a widened integer column.
constexpr uint64_t kWidenedRowBytes = 16;
constexpr uint64_t kWidenedOverheadBytes = 512;

// An Int32 column as Int64, NULL slots 0 (as the wide form narrowed back
// gives them).
arrow::ArrayRef int64_of(const arrow::ArrayData& a) {
  auto values = arrow::Buffer::allocate_for_overwrite(size_t(a.length) * 8);
  int64_t* to = reinterpret_cast<int64_t*>(values->mutable_data());
  const int32_t* from = a.values<int32_t>();
  for (int64_t i = 0; i < a.length; ++i) to[i] = a.is_null(i) ? 0 : from[i];
  arrow::BufferRef validity;
  if (a.null_count > 0) {
    auto bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(a.length)));
    arrow::copy_bits(a.validity(), a.offset, a.length, bits->mutable_data(), 0);
    validity = bits;
  }
  return arrow::make_array(arrow::int64(), a.length, {std::move(validity), std::move(values)});
}

// Passes the selected child columns on, widening Int32/Int64 columns that
// the node carries as wide integers (a column selected twice is widened once).
// At the root of an attempt that narrows its output those columns go out as
// Int64 straight away (the narrowed schema's form): widening each batch only
// for the attempt to narrow the whole result back would copy every value
// twice, and a 64-bit value always narrows.
Status run_projection(const Node& node, const op::Plan& p, const std::vector<size_t>& columns,
                      RunContext& context, const Sink& sink) {
  execute::Metrics local;
  // Only where every such column is read as Int32 or Int64 (a wide value
  // could fail to narrow, and that failure belongs after the whole run).
  const bool narrow = context.narrowed_root == &node && context.narrowed_schema && [&] {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (!types::Type::is_wide_integer(*node.schema->field(i))) continue;
      const auto id = columns[i] < p.child->schema->num_fields()
                          ? p.child->schema->field(columns[i])->type->id
                          : arrow::TypeId::Null;
      if (id != arrow::TypeId::Int32 && id != arrow::TypeId::Int64) return false;
    }
    return true;
  }();
  const arrow::SchemaRef& out_schema = narrow ? context.narrowed_schema : node.schema;
  QX_RETURN_IF_ERROR(p.child->run(context, [&](arrow::BatchRef batch) -> Status {
    // Batches a consumer above had the scan shape for itself pass as they
    // are (its walk to the scan mapped the picks, column_projection::picks).
    if (!context.consumer_schemas.empty() && context.consumer_schemas.contains(batch->schema.get())) {
      return sink(std::move(batch));
    }
    const auto start = Clock::now();
    const uint64_t rows = uint64_t(batch->num_rows);
    uint64_t bytes = kConversionOverheadBytes;
    bool overflow = false;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] >= batch->num_columns()) return Err("planner removed a required column");
      const auto& column = batch->column(columns[i]);
      uint64_t add = arrow::memory_size(*column);
      if (!(*column->type == *out_schema->field(i)->type)) {
        uint64_t widened;
        overflow |= __builtin_mul_overflow(rows, kWidenedRowBytes, &widened) ||
                    __builtin_add_overflow(widened, kWidenedOverheadBytes, &widened) ||
                    __builtin_add_overflow(add, widened, &add);
      }
      overflow |= __builtin_add_overflow(bytes, add, &bytes);
    }
    if (overflow) return Err("column projection size overflow");
    QX_ASSIGN_OR_RETURN(memory::Reservation held, context.budget.reserve(bytes));
    std::vector<arrow::ArrayRef> out;
    std::vector<expr::Value> converted;
    for (size_t i = 0; i < columns.size(); ++i) {
      const auto& column = batch->column(columns[i]);
      const auto& field = *out_schema->field(i);
      if (*column->type == *field.type) {
        out.push_back(column);
        continue;
      }
      std::optional<size_t> earlier;
      for (size_t j = 0; j < i; ++j) {
        if (columns[j] == columns[i] && *out[j]->type == *field.type) earlier = j;
      }
      if (earlier) {
        out.push_back(out[*earlier]);
        continue;
      }
      const auto id = column->type->id;
      if (id == arrow::TypeId::Int32 && field.type->id == arrow::TypeId::Int64) {
        out.push_back(int64_of(*column));
        continue;
      }
      if ((id == arrow::TypeId::Int32 || id == arrow::TypeId::Int64) &&
          types::Type::is_wide_integer(field)) {
        QX_ASSIGN_OR_RETURN(expr::Value v,
                            expr::normalize_input(column, types::Type::integer(), context.budget));
        out.push_back(v.array);
        converted.push_back(std::move(v));
        continue;
      }
      return Err("internal: invalid column projection conversion");
    }
    QX_ASSIGN_OR_RETURN(arrow::BatchRef projected,
                        arrow::RecordBatch::make(out_schema, std::move(out), batch->num_rows));
    batch.reset();
    ++local.batches;
    ++local.column_projection_batches;
    local.column_projection_rows += rows;
    local.rows_after_filter += rows;
    local.evaluation_seconds +=
        std::chrono::duration<double>(Clock::now() - start).count();
    return sink(std::move(projected));
  }));
  merge(context.metrics, local);
  return Ok();
}

// One child batch through its own executor (the streaming and sorting
// sinks): nothing is carried from one batch to the next.
Result<execute::Execution> execute_one_batch(const execute::Prepared& prepared, arrow::BatchRef batch,
                                             RunContext& context) {
  const auto& options = context.options;
  const auto start = Clock::now();
  QX_ASSIGN_OR_RETURN(execute::Executor executor,
                      execute::Executor::make(prepared, context.budget, options.optimise));
  if (options.cancelled()) return Err(std::string(kCancelled));
  QX_ASSIGN_OR_RETURN(expr::Input input, execute::plan_input(prepared, *batch, context.budget));
  batch.reset();
  QX_RETURN_IF_ERROR(executor.batch_with_filter(std::move(input), false));
  if (options.cancelled()) return Err(std::string(kCancelled));
  QX_ASSIGN_OR_RETURN(execute::Execution execution, executor.finish(start));
  if (options.cancelled()) return Err(std::string(kCancelled));
  return execution;
}

// The external sort of a node's output, by the plan's ORDER BY, over the
// attempt's spill store.
Result<external_sort::ExternalSort> make_sort(const Node& node, const op::Plan& p,
                                              RunContext& context) {
  const auto& options = context.options;
  std::vector<external_sort::SortKey> keys;
  for (const auto& o : p.plan.order) keys.push_back({o.index, {o.descending, o.nulls_first}});
  const uint64_t run_bytes = options.spill ? options.spill->max_sort_run_bytes : 0;
  const uint64_t fan_in = options.spill ? options.spill->merge_fan_in : 0;
  return external_sort::ExternalSort::make(node.schema, std::move(keys), *context.spill,
                                           context.budget,
                                           spill::Cancellation(options.cancel, options.second_cancel),
                                           run_bytes, fan_in, options.batch_rows);
}

// Passes the sorted batches on and records the sort in the context.
// The counters are recorded however the sort ends, so a LIMIT that stops
// it early still reports what it did.
Status finish_sort(external_sort::ExternalSort sort, RunContext& context, const Sink& sink) {
  external_sort::Statistics stats;
  Status status = external_sort::ExternalSort::finish(std::move(sort), sink, stats);
  context.metrics.external_sort_runs += stats.runs_written;
  context.metrics.external_sort_merge_passes += stats.merge_passes;
  context.metrics.external_sort_rows += stats.rows;
  context.metrics.external_sort_largest_batch_bytes =
      std::max(context.metrics.external_sort_largest_batch_bytes, stats.largest_batch_bytes);
  context.metrics.output_seconds += stats.seconds;
  return status;
}

// Every batch the sort receives is first given the node's schema (the
// executors keep INTEGER wide; the node may declare Int64), since the sort
// refuses batches of any other schema.
Status push_conformed(const Node& node, external_sort::ExternalSort& sort, arrow::BatchRef batch,
                      const memory::Budget& budget) {
  memory::Reservation held;
  QX_ASSIGN_OR_RETURN(arrow::BatchRef out, conformed(node, std::move(batch), budget, held));
  return sort.push(std::move(out));
}

// Grouped or DISTINCT aggregation out of core; ORDER BY through an external
// sort of its output.
Status run_external_aggregate(const Node& node, const op::Plan& p, const execute::Prepared& prepared,
                              RunContext& context, const Sink& sink) {
  std::optional<external_sort::ExternalSort> sort;
  if (!p.plan.order.empty()) {
    QX_ASSIGN_OR_RETURN(auto made, make_sort(node, p, context));
    sort.emplace(std::move(made));
  }
  execute::Metrics metrics;
  Status aggregated = external_aggregate::run(
      prepared, context.options, context.budget, *context.spill, *p.child, context,
      [&](arrow::BatchRef batch) -> Status {
        if (sort) return push_conformed(node, *sort, std::move(batch), context.budget);
        return pass_conformed(node, std::move(batch), context.budget, sink);
      },
      metrics);
  merge(context.metrics, metrics);
  QX_RETURN_IF_ERROR(std::move(aggregated));
  if (sort) return finish_sort(std::move(*sort), context, sink);
  return Ok();
}

// ORDER BY with a spill store: an aggregate's one output batch, or every
// projected child batch, goes through the external sort.
Status run_external_sort(const Node& node, const op::Plan& p, const execute::Prepared& prepared,
                         RunContext& context, const Sink& sink) {
  QX_ASSIGN_OR_RETURN(external_sort::ExternalSort sort, make_sort(node, p, context));
  execute::Metrics local;
  if (p.plan.grouped) {
    QX_ASSIGN_OR_RETURN(execute::Execution execution,
                        execute::execute_stream(prepared, context.options, context.budget, *p.child,
                                                context));
    merge(local, execution.metrics);
    QX_RETURN_IF_ERROR(push_conformed(node, sort, execution.batch, context.budget));
  } else {
    QX_RETURN_IF_ERROR(p.child->run(context, [&](arrow::BatchRef batch) -> Status {
      QX_ASSIGN_OR_RETURN(execute::Execution execution,
                          execute_one_batch(prepared, std::move(batch), context));
      merge(local, execution.metrics);
      return push_conformed(node, sort, execution.batch, context.budget);
    }));
  }
  merge(context.metrics, local);
  return finish_sort(std::move(sort), context, sink);
}

// The shared pipeline candidate's road: an aggregate over a shared scan,
// aggregated by source owners. False when it declined (nothing was sent
// to the sink); the ordinary roads then run over the same materialisation.
Result<bool> run_source_owned(const Node& node, const op::Plan& p, RunContext& context,
                              const Sink& sink) {
  const auto& options = context.options;
  if (!context.shared_attempt || options.workers <= 1 || !options.optimise || options.spill ||
      context.spill || context.budget.active_workers() != 0 ||
      !shared_pipeline::shape(p.plan, *p.child, options.workers)) {
    return false;
  }
  const Node* shared = shared_pipeline::shared_scan(*p.child);
  const auto& cte = *shared->as<op::CteMaterialize>();
  const Node* scan = cte.child.get();
  const uint64_t threshold =
      std::max<uint64_t>(sat_mul(sat_mul(2, options.workers), options.batch_rows), 1024);
  if (scan->estimated_rows < threshold) return false;
  for (const Node* n : {scan, shared}) {
    if (context.key_filters.contains(n) || context.row_predicates.contains(n) ||
        context.exact_predicates.contains(n) || context.replay_filters.contains(n) ||
        context.scan_transforms.contains(n)) {
      return false;
    }
  }
  QX_ASSIGN_OR_RETURN(std::shared_ptr<const Materialized> storage,
                      materialized_storage(context, cte.id, *cte.child, cte.shared));
  if (!storage->spill_files.empty()) return Err("shared pipeline admitted spilled storage");
  execute::Prepared prepared{p.plan, p.child->schema, true};
  if (!options.column_pruning) {
    prepared.plan.columns.clear();
    for (size_t c = 0; c < p.child->schema->num_fields(); ++c) prepared.plan.columns.push_back(c);
  }
  QX_ASSIGN_OR_RETURN(std::optional<execute::Metrics> metrics,
                      execute::pipeline::source_owned::try_execute(
                          prepared, options, context.budget, std::move(storage),
                          context.shared_attempt, [&](arrow::BatchRef batch) {
                            return pass_conformed(node, std::move(batch), context.budget, sink);
                          }));
  if (!metrics) return false;
  shared_pipeline::merge_metrics(context.metrics, *metrics);
  merge(context.metrics, *metrics);
  return true;
}

// The grouping below a keyless aggregate `p` whose output order nothing
// can see, if any. The aggregate must give the same row and meet the same
// failures in any order of its input: no WHERE, no DISTINCT, arguments
// read straight from columns (no expression that could fail on one row
// before another), and only COUNT, SUM and AVG (exact: DECIMAL sums are
// checked on their final value only; INTEGER sums on every running sum
// against 38 digits, which 64-bit values cannot reach in fewer than 10^19
// rows, so only of 64-bit fields) and MIN and MAX of exact numbers (of REAL values -0 and 0 tie,
// and the first one met would win). The grouping puts out only its keys
// and aggregates. Between the two only renames and plain column
// selections may stand; a LIMIT, a filter or a sort between them sees the
// order, and a shared input has other readers.
const Node* unordered_grouping(const op::Plan& p) {
  const bind::Plan& plan = p.plan;
  if (!plan.grouped || !plan.group_by.empty() || !plan.order.empty() || plan.filter) return nullptr;
  for (const bind::Agg& a : plan.aggregates) {
    if (a.distinct) return nullptr;
    if (!a.argument) continue;
    const auto* column = a.argument->as<expr::kind::Column>();
    if (column == nullptr || !a.argument->type.is_exact()) return nullptr;
    // An INTEGER sum's running checks need 64-bit values (a field the
    // child narrowed), not wide ones.
    if (a.argument->type.tag == types::Tag::Int &&
        (a.kind == bind::Aggregate::Sum || a.kind == bind::Aggregate::Avg)) {
      const auto& fields = p.child->schema->fields;
      if (column->index >= fields.size()) return nullptr;
      const arrow::TypeId id = fields[size_t(column->index)]->type->id;
      if (id != arrow::TypeId::Int64 && id != arrow::TypeId::Int32) return nullptr;
    }
  }
  const Node* node = p.child.get();
  while (node != nullptr) {
    if (const auto* r = node->as<op::Rename>()) {
      node = r->child.get();
      continue;
    }
    if (const auto* c = node->as<op::ColumnProject>()) {
      node = c->child.get();
      continue;
    }
    const auto* below = node->as<op::Plan>();
    if (below == nullptr || !below->plan.order.empty() || below->plan.filter) return nullptr;
    if (below->plan.grouped) {
      // Its own outputs only keys and aggregates: an expression over them
      // could fail on one group before another.
      if (below->plan.group_by.empty()) return nullptr;
      for (const bind::Output& out : below->plan.outputs) {
        if (std::holds_alternative<bind::Output::Expr>(out.value)) return nullptr;
      }
      return node;
    }
    for (const bind::Output& out : below->plan.outputs) {
      const auto* e = std::get_if<bind::Output::Expr>(&out.value);
      if (e == nullptr || !e->expression.is<expr::kind::Column>()) return nullptr;
    }
    node = below->child.get();
  }
  return nullptr;
}

// The grouping below a sort `p` (a plan that orders its input without
// grouping it) whose every group key is one of the sort's terms, if any:
// two groups differ in a key, which the sort tells apart, so nothing can
// see the order in which the grouping made its groups (nor, the order
// being total, which of them a LIMIT above keeps). The sort puts out only
// columns and has no WHERE, and the grouping only keys and aggregates: an
// expression could fail on one row before another. Between the two only
// renames and plain column selections may stand.
const Node* key_sorted_grouping(const op::Plan& p) {
  const bind::Plan& plan = p.plan;
  if (plan.grouped || plan.order.empty() || plan.filter) return nullptr;
  // Per column of the node reached below: whether a sort term reads it.
  std::vector<bool> sorted(p.child->schema->num_fields(), false);
  for (const bind::Output& out : plan.outputs) {
    const auto* e = std::get_if<bind::Output::Expr>(&out.value);
    if (e == nullptr || !e->expression.is<expr::kind::Column>()) return nullptr;
  }
  for (const bind::Order& o : plan.order) {
    if (o.index >= plan.outputs.size()) return nullptr;
    const auto& e = std::get<bind::Output::Expr>(plan.outputs[o.index].value);
    const uint64_t c = e.expression.as<expr::kind::Column>()->index;
    if (c < sorted.size()) sorted[size_t(c)] = true;
  }
  const Node* node = p.child.get();
  while (node != nullptr) {
    if (const auto* r = node->as<op::Rename>()) {
      node = r->child.get();
      continue;
    }
    if (const auto* c = node->as<op::ColumnProject>()) {
      std::vector<bool> below(c->child->schema->num_fields(), false);
      for (size_t i = 0; i < c->columns.size() && i < sorted.size(); ++i) {
        if (sorted[i] && c->columns[i] < below.size()) below[size_t(c->columns[i])] = true;
      }
      sorted = std::move(below);
      node = c->child.get();
      continue;
    }
    const auto* below = node->as<op::Plan>();
    if (below == nullptr || !below->plan.grouped || below->plan.group_by.empty() ||
        !below->plan.order.empty() || below->plan.filter) {
      return nullptr;
    }
    std::vector<bool> keys(below->plan.group_by.size(), false);
    for (size_t i = 0; i < below->plan.outputs.size(); ++i) {
      const bind::Output& out = below->plan.outputs[i];
      if (std::holds_alternative<bind::Output::Expr>(out.value)) return nullptr;
      const auto* g = std::get_if<bind::Output::Group>(&out.value);
      if (g != nullptr && i < sorted.size() && sorted[i] && g->index < keys.size()) keys[g->index] = true;
    }
    if (!std::all_of(keys.begin(), keys.end(), [](bool k) { return k; })) return nullptr;
    return node;
  }
  return nullptr;
}

// For the keyless aggregate `p` over `grouping` (unordered_grouping): per
// column of its input, the grouping's output column it shows, through the
// renames and column picks between; absent when one of them is not a plain
// pick.
std::optional<std::vector<size_t>> outer_fold_columns(const op::Plan& p, const Node* grouping) {
  std::vector<size_t> columns(p.child->schema->num_fields());
  for (size_t c = 0; c < columns.size(); ++c) columns[c] = c;
  const Node* node = p.child.get();
  while (node != nullptr && node != grouping) {
    if (const auto* r = node->as<op::Rename>()) {
      node = r->child.get();
      continue;
    }
    if (const auto* pick = node->as<op::ColumnProject>()) {
      for (size_t& c : columns) {
        if (c >= pick->columns.size()) return std::nullopt;
        c = pick->columns[c];
      }
      node = pick->child.get();
      continue;
    }
    const auto* below = node->as<op::Plan>();
    if (below == nullptr || below->plan.grouped) return std::nullopt;
    auto picked = column_projection::columns(below->plan, below->child->schema->fields, node->schema->fields);
    if (!picked) return std::nullopt;
    for (size_t& c : columns) {
      if (c >= picked->size()) return std::nullopt;
      c = (*picked)[c];
    }
    node = below->child.get();
  }
  if (node == nullptr) return std::nullopt;
  for (size_t c : columns) {
    if (c >= node->schema->num_fields()) return std::nullopt;
  }
  return columns;
}

// True when `node`'s subtree holds a CTE reference: its storage is shared
// by readers the planner counted, so the subtree is never run twice.
bool reads_cte(const Node& node) {
  if (node.is<op::CteMaterialize>()) return true;
  bool found = false;
  std::visit(
      [&](const auto& o) {
        if constexpr (requires { o.child; }) found |= reads_cte(*o.child);
        if constexpr (requires { o.left; o.right; }) found |= reads_cte(*o.left) || reads_cte(*o.right);
        if constexpr (requires { o.main; o.default_value; }) {
          found |= reads_cte(*o.main) || reads_cte(*o.default_value);
        }
      },
      node.op);
  return found;
}

// Sums below a join. A grouping whose keys all read the build side of an
// inner equality join without residual, and whose aggregates are SUM, MIN
// and MAX of DECIMAL values read from its probe side only (a grouping by a
// customer's seven columns over a quarter's returned lines), first sums
// the probe rows by their join keys, and the join then meets one row per
// key instead of every probe row: the build side's columns (there four
// texts) are gathered, and the grouping compares them, once per key. The
// answer is the same: every probe row of one key meets the same build rows
// in the same order, so the groups come first in the same order, and exact
// sums of partial sums are the sums. The plan of that road, or nothing:
// more than kSummedMaxWorkers workers, a spill store, an ORDER BY (the sort above does it), a WHERE, a HAVING
// handed down, an output nothing orders, DISTINCT or COUNT, join keys that
// are not exact numbers or dates, a CTE below the join (run_plan may run
// the join twice), or probe keys that the estimates do not expect to
// repeat at least twice over.
// From 3 workers the summed road's accounted peak was above the grouping
// over the join's (a grouping by five customer columns over a join with a
// scan of 6 million lines: 116-118 MB against 115 at 3 to 8 workers, where the
// grouping over the join's peak lies outside the grouping), at 1 and 2
// workers well below it (116 MB against 158-162): it is taken only there.
constexpr uint64_t kSummedMaxWorkers = 2;

std::optional<Node> grouping_below_join(const Node& node, const op::Plan& p, const RunContext& context) {
  const auto& options = context.options;
  const bind::Plan& plan = p.plan;
  if (options.workers > kSummedMaxWorkers || !options.optimise || !options.column_pruning || options.spill || context.spill ||
      !plan.grouped || plan.group_by.empty() || plan.aggregates.empty() || !plan.order.empty() || plan.filter ||
      !plan.prune_columns || context.unordered_outputs.contains(&node) || context.group_filters.contains(&node) ||
      context.outer_folds.contains(&node)) {
    return std::nullopt;
  }
  // The plan's columns as the join's, through renames and column picks.
  std::vector<std::optional<uint64_t>> to_join(p.child->schema->num_fields());
  for (size_t c = 0; c < to_join.size(); ++c) to_join[c] = c;
  const Node* below = p.child.get();
  while (true) {
    if (const auto* r = below->as<op::Rename>()) {
      below = r->child.get();
      continue;
    }
    if (const auto* pick = below->as<op::ColumnProject>()) {
      for (auto& c : to_join) {
        if (!c || *c >= pick->columns.size()) return std::nullopt;
        c = pick->columns[size_t(*c)];
      }
      below = pick->child.get();
      continue;
    }
    break;
  }
  const auto* join = below->as<op::HashJoin>();
  if (join == nullptr || join->kind != kInnerJoin || join->residual || join->keys.empty() ||
      reads_cte(*join->left) || reads_cte(*join->right)) {
    return std::nullopt;
  }
  const size_t left_width = join->left->schema->num_fields();
  const size_t right_width = join->right->schema->num_fields();
  for (const auto& [l, r] : join->keys) {
    const types::Tag tag = l.type.tag;
    if (tag != types::Tag::Int && tag != types::Tag::Decimal && tag != types::Tag::Date) return std::nullopt;
  }
  std::vector<expr::Expr> keys = plan.group_by;
  for (expr::Expr& k : keys) {
    if (!k.remap_columns(to_join)) return std::nullopt;
    std::set<uint64_t> read;
    k.columns(read);
    if (read.empty() || *read.begin() < left_width) return std::nullopt;
  }
  std::vector<expr::Expr> arguments;
  for (const bind::Agg& a : plan.aggregates) {
    if (a.distinct || !a.argument || a.argument->type.tag != types::Tag::Decimal) return std::nullopt;
    switch (a.kind) {
      case bind::Aggregate::Sum:
        if (a.type.tag != types::Tag::Decimal || a.type.exact_scale() != a.argument->type.exact_scale()) {
          return std::nullopt;
        }
        break;
      case bind::Aggregate::Min:
      case bind::Aggregate::Max:
        if (!(a.type == a.argument->type)) return std::nullopt;
        break;
      default: return std::nullopt;
    }
    expr::Expr argument = *a.argument;
    if (!argument.remap_columns(to_join)) return std::nullopt;
    std::set<uint64_t> read;
    argument.columns(read);
    if (!read.empty() && *read.rbegin() >= left_width) return std::nullopt;
    arguments.push_back(std::move(argument));
  }
  // The probe keys must repeat: at the probe node as estimated, or at the
  // scan below it (the lines of one order, about two of four past a flag
  // test: a filter's estimate cannot see that its rows keep their keys
  // together).
  const uint64_t probe_rows = join->left->estimated_rows;
  uint64_t key_rows = 1;
  for (const auto& [l, r] : join->keys) key_rows = sat_mul(key_rows, distinct(*join->left, l));
  key_rows = std::min(key_rows, probe_rows);
  if (probe_rows == 0) return std::nullopt;
  if (key_rows > probe_rows / 2) {
    std::vector<expr::Expr> probe_keys;
    for (const auto& [l, r] : join->keys) probe_keys.push_back(l);
    Result<std::optional<ScanTarget>> target = scan_target(*join->left, std::move(probe_keys));
    if (!target || !*target || !(*target)->node->is<op::Scan>() ||
        (*target)->distinct > (*target)->node->estimated_rows / 2) {
      return std::nullopt;
    }
  }

  // The sums by probe key: the keys, then one partial aggregate each.
  const size_t nkeys = join->keys.size();
  bind::Plan partial;
  partial.grouped = true;
  partial.prune_columns = true;
  std::set<uint64_t> partial_reads;
  for (size_t k = 0; k < nkeys; ++k) {
    const expr::Expr& l = join->keys[k].first;
    l.columns(partial_reads);
    partial.group_by.push_back(l);
    partial.outputs.push_back(bind::Output{bind::Output::Group{k}});
    partial.names.push_back("k" + std::to_string(k));
    partial.types.push_back(l.type);
  }
  for (size_t a = 0; a < arguments.size(); ++a) {
    arguments[a].columns(partial_reads);
    const bind::Agg& agg = plan.aggregates[a];
    partial.aggregates.push_back(bind::Agg{arguments[a], agg.type, agg.kind, false});
    partial.outputs.push_back(bind::Output{bind::Output::Aggregate{a}});
    partial.names.push_back("a" + std::to_string(a));
    partial.types.push_back(agg.type);
  }
  partial.columns.assign(partial_reads.begin(), partial_reads.end());
  arrow::SchemaRef partial_schema = schema(partial.names, partial.types);
  Node sums = make(partial_schema, op::Plan{std::move(partial), join->left}, key_rows);

  op::HashJoin joined;
  joined.right = join->right;
  for (size_t k = 0; k < nkeys; ++k) {
    joined.keys.emplace_back(expr::Expr::column(k, join->keys[k].first.type), join->keys[k].second);
  }
  joined.kind = kInnerJoin;
  joined.left = std::move(sums);
  const size_t sums_width = nkeys + arguments.size();
  arrow::SchemaRef joined_schema = combined(partial_schema->fields, join->right->schema->fields);
  const uint64_t joined_rows = std::max<uint64_t>(1, below->estimated_rows / std::max<uint64_t>(1, probe_rows / key_rows));
  Node join_node = make(joined_schema, std::move(joined), joined_rows);

  // The grouping over it: its keys read the build columns where they now
  // stand, its aggregates fold the partial ones.
  bind::Plan over = plan;
  std::vector<std::optional<uint64_t>> to_joined(left_width + right_width);
  for (size_t c = 0; c < right_width; ++c) to_joined[left_width + c] = sums_width + c;
  std::set<uint64_t> reads;
  for (size_t k = 0; k < keys.size(); ++k) {
    if (!keys[k].remap_columns(to_joined)) return std::nullopt;
    keys[k].columns(reads);
    over.group_by[k] = std::move(keys[k]);
  }
  for (size_t a = 0; a < over.aggregates.size(); ++a) {
    bind::Agg& agg = over.aggregates[a];
    agg.argument = expr::Expr::column(nkeys + a, agg.type);
    reads.insert(nkeys + a);
  }
  over.columns.assign(reads.begin(), reads.end());
  return make(node.schema, op::Plan{std::move(over), std::move(join_node)}, node.estimated_rows);
}

// Runs the grouping over the summed probe (grouping_below_join's plan),
// keeping its output batches (paid for) until it has ended: a failure
// then leaves nothing sent, and false tells run_plan to run the grouping
// over the join instead, which meets its own failures (a partial sum past
// 38 digits, an argument failing on a probe row no build row meets, the
// budget may be ones it never meets). Cancellation ends the statement.
Result<bool> run_summed(const Node& node, const Node& summed, RunContext& context, const Sink& sink) {
  const auto& over = *summed.as<op::Plan>();
  const Node& probe = *over.child->as<op::HashJoin>()->left;
  execute::Prepared prepared{over.plan, over.child->schema, true};
  std::vector<arrow::BatchRef> kept;
  std::vector<memory::Reservation> paid;
  Result<execute::Metrics> ran = [&]() {
    const SummedProbe registered(&probe);
    return execute::execute_aggregate_stream(
        prepared, context.options, context.budget, *over.child, context,
        [&](arrow::BatchRef batch) -> Status {
          QX_ASSIGN_OR_RETURN(memory::Reservation held,
                              context.budget.reserve(sat_add(arrow::memory_size(*batch), kConversionOverheadBytes)));
          paid.push_back(std::move(held));
          kept.push_back(std::move(batch));
          return Ok();
        },
        nullptr, nullptr);
  }();
  if (!ran) {
    kept.clear();
    paid.clear();
    if (context.options.cancelled() || ran.error() == kCancelled) return Err(ran.error());
#ifdef QX_TEST_HOOKS
    g_sums_below_joins_rerun.fetch_add(1, std::memory_order_relaxed);
#endif
    return false;
  }
#ifdef QX_TEST_HOOKS
  g_sums_below_joins_taken.fetch_add(1, std::memory_order_relaxed);
#endif
  merge(context.metrics, *ran);
  for (size_t i = 0; i < kept.size(); ++i) {
    arrow::BatchRef batch = std::move(kept[i]);
    memory::Reservation held = std::move(paid[i]);
    QX_RETURN_IF_ERROR(pass_conformed(node, std::move(batch), context.budget, sink));
  }
  return true;
}

}  // namespace

#ifdef QX_TEST_HOOKS
namespace testing {
void set_bounded_sort_when_spilling(bool enabled) {
  g_bounded_sort_when_spilling.store(enabled, std::memory_order_relaxed);
}
SumsBelowJoins sums_below_joins_counts() {
  return {g_sums_below_joins_taken.load(std::memory_order_relaxed),
          g_sums_below_joins_rerun.load(std::memory_order_relaxed)};
}
}  // namespace testing
#endif

Status run_plan(const Node& node, const op::Plan& p, RunContext& context, const Sink& sink) {
  const auto& options = context.options;
  if (p.plan.grouped) {
    QX_ASSIGN_OR_RETURN(bool done, run_source_owned(node, p, context, sink));
    if (done) return Ok();
  }
  if (options.optimise && options.column_pruning) {
    if (auto columns = column_projection::columns(p.plan, p.child->schema->fields, node.schema->fields)) {
      return run_projection(node, p, *columns, context, sink);
    }
  }
  execute::Prepared prepared{p.plan, p.child->schema, true};
  prepared.unordered_output =
      (context.unordered_outputs.contains(&node) || context.key_sorted_outputs.contains(&node)) &&
      !context.group_filters.contains(&node);
  // The grouping below a sort by its every key is told so while it runs.
  const SetRegistration key_sorted(context.key_sorted_outputs, key_sorted_grouping(p));
  if (prepared.unordered_output) {
    if (auto found = context.outer_folds.find(&node); found != context.outer_folds.end()) {
      prepared.outer_fold = found->second;
    }
  }
  if (auto found = context.thinned_outputs.find(&node); found != context.thinned_outputs.end()) {
    prepared.thinning = found->second;
  }
  if (context.spill && p.plan.grouped &&
      (!p.plan.group_by.empty() ||
       std::any_of(p.plan.aggregates.begin(), p.plan.aggregates.end(),
                   [](const bind::Agg& a) { return a.distinct; }))) {
    return run_external_aggregate(node, p, prepared, context, sink);
  }
  if (std::optional<Node> summed = grouping_below_join(node, p, context)) {
    QX_ASSIGN_OR_RETURN(bool done, run_summed(node, *summed, context, sink));
    if (done) return Ok();
  }
  if (p.plan.grouped && p.plan.order.empty()) {
    // A Filter right above: its predicate per output row, as it evaluates it.
    std::optional<execute::RowCondition> condition;
    if (auto found = context.group_filters.find(&node); found != context.group_filters.end()) {
      const expr::Expr* predicate = &found->second;
      condition.emplace();
      std::set<uint64_t> read;
      predicate->columns(read);
      condition->reads.assign(node.schema->num_fields(), false);
      for (uint64_t c : read) {
        if (c < condition->reads.size()) condition->reads[size_t(c)] = true;
      }
      condition->keeps = [&node, predicate, budget = context.budget](arrow::BatchRef batch)
          -> std::optional<std::vector<uint8_t>> {
        memory::Reservation held;
        auto shaped = conformed(node, std::move(batch), budget, held);
        if (!shaped) return std::nullopt;
        auto in = input(**shaped, budget, predicate);
        if (!in) return std::nullopt;
        auto mask = predicate->eval(*in, budget);
        if (!mask) return std::nullopt;
        const arrow::ArrayData& m = *mask->array;
        if (m.id() != arrow::TypeId::Boolean || m.length != (*shaped)->num_rows) return std::nullopt;
        std::vector<uint8_t> keep(size_t(m.length));
        for (int64_t i = 0; i < m.length; ++i) keep[size_t(i)] = uint8_t(m.is_valid(i) && m.bool_value(i));
        return keep;
      };
    }
    // The grouping below, if nothing else can see the order of its rows,
    // is told so while this aggregate reads it.
    const SetRegistration unordered(context.unordered_outputs, unordered_grouping(p));
    // The grouping may fold this aggregate's input on its own threads.
    struct OuterFolds {
      RunContext& context;
      const Node* grouping = nullptr;
      ~OuterFolds() {
        if (grouping) context.outer_folds.erase(grouping);
      }
    } outer_folds{context};
    std::shared_ptr<execute::aggregation::partition_fold::OuterFold> outer;
    if (unordered.node() && options.optimise) {
      if (auto columns = outer_fold_columns(p, unordered.node())) {
        outer = std::make_shared<execute::aggregation::partition_fold::OuterFold>();
        outer->columns = std::move(*columns);
        outer->schema = p.child->schema;
        if (context.outer_folds.emplace(unordered.node(), outer).second) {
          outer_folds.grouping = unordered.node();
        } else {
          outer.reset();
        }
      }
    }
    QX_ASSIGN_OR_RETURN(execute::Metrics metrics,
                        execute::execute_aggregate_stream(
                            prepared, options, context.budget, *p.child, context,
                            [&](arrow::BatchRef batch) {
                              return pass_conformed(node, std::move(batch), context.budget, sink);
                            },
                            condition ? &*condition : nullptr, outer));
    merge(context.metrics, metrics);
    return Ok();
  }
  if (!p.plan.grouped && p.plan.order.empty()) {
    execute::Metrics local;
    // With scan lanes below, each batch is projected (and narrowed to this
    // node's types) on the lane that read it.
    const std::unique_ptr<execute::LaneProjection> lanes = execute::LaneProjection::make(
        prepared, options, context.budget, *p.child, context, node.schema,
        [&node, budget = context.budget](arrow::BatchRef batch) -> Result<arrow::BatchRef> {
          memory::Reservation held;
          return conformed(node, std::move(batch), budget, held);
        });
    QX_RETURN_IF_ERROR(p.child->run(context, [&](arrow::BatchRef batch) -> Status {
      if (lanes && batch->schema == lanes->schema()) {
        QX_ASSIGN_OR_RETURN(batch, arrow::RecordBatch::make(node.schema, batch->columns, batch->num_rows));
        return sink(std::move(batch));
      }
      // As on the projection road: a consumer's own batches pass.
      if (!context.consumer_schemas.empty() && context.consumer_schemas.contains(batch->schema.get())) {
        return sink(std::move(batch));
      }
      QX_ASSIGN_OR_RETURN(execute::Execution execution,
                          execute_one_batch(prepared, std::move(batch), context));
      merge(local, execution.metrics);
      return pass_conformed(node, execution.batch, context.budget, sink);
    }));
    if (lanes) lanes->fold_into(local);
    merge(context.metrics, local);
    return Ok();
  }
  // Under a Limit the sort may keep only the rows the Limit reads, unless
  // the output is narrowed afterwards: narrowing tests every row.
  std::optional<uint64_t> sorted_limit;
  if (auto it = context.sorted_limits.find(&node); it != context.sorted_limits.end()) {
    bool narrowed = false;
    for (size_t i = 0; i < node.schema->num_fields() && i < p.plan.types.size(); ++i) {
      narrowed |= node.schema->field(i)->type->id == arrow::TypeId::Int64 &&
                  p.plan.types[i].tag == types::Tag::Int;
    }
    if (!narrowed) sorted_limit = it->second;
  }
  // The executor keeps only those rows when it may optimise; without that
  // it sorts every row in memory, which a spill store must not allow.
  const bool bounded = sorted_limit && options.optimise && !p.plan.grouped;
  if (context.spill && !(bounded && bounded_sort_when_spilling())) {
    return run_external_sort(node, p, prepared, context, sink);
  }
  // The executor may narrow while it sorts, for this node's own Int64
  // fields or, at the root, for the attempt's narrowing; conformed() then
  // has nothing left to do.
  const arrow::SchemaRef output_as =
      context.narrowed_root == &node && context.narrowed_schema ? context.narrowed_schema : node.schema;
  Result<execute::Execution> run = execute::execute_stream(prepared, options, context.budget,
                                                           *p.child, context, sorted_limit, output_as);
  if (!run && context.spill && external_sort_may_fit(run.error())) {
    // Nothing reached the sink yet and every reservation of the bounded
    // sort is back; the child's counters of the first run stay recorded.
    ++context.metrics.bounded_sort_fallbacks;
    return run_external_sort(node, p, prepared, context, sink);
  }
  QX_ASSIGN_OR_RETURN(execute::Execution execution, std::move(run));
  merge(context.metrics, execution.metrics);
  if (execution.batch->schema == context.narrowed_schema && context.narrowed_root == &node) {
    return sink(execution.batch);  // narrowed for the attempt already
  }
  return pass_conformed(node, execution.batch, context.budget, sink);
}

}  // namespace quorlix::rel
