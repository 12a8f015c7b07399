/*
 * Prepares a query and runs it to one Arrow batch or a series of batches. Preparation tries a
 * single-table plan first and otherwise builds a relational tree; whether Prepared carries a node
 * decides the road execute takes later. On the baseline road a Parquet reader feeds an Executor,
 * which filters, then either updates an aggregation or keeps projected batches until finish builds
 * the sorted output. Memory is reserved from a Budget before large allocations, so a
 * memory-exhausted error is an expected outcome that filter_input and the spill retry react to.
 * Batches must be fed before finish, which empties the Executor.
 */
#include "execute.h"

#include "execute/stream.h"

#include "execute/limit_lanes.h"
#include "common/saturating.h"

#include <unistd.h>

#include "arrow/compute/concat.h"
#include "arrow/compute/filter.h"
#include "arrow/compute/take.h"
#include "bind.h"
#include "execute/key.h"
#include "execute/aggregation/partitioned.h"
#include "execute/batch_groups.h"
#include "execute/pipeline.h"
#include "execute/scan_projection.h"
#include "external_sort.h"
#include "mixed_numeric/provenance.h"
#include "parallel_scan.h"
#include "parquet_scan.h"
#include "rel/planner.h"
#include "rel/funded_concat.h"
#include "rel/shared_retry.h"
#include "types.h"
#include "execute/metrics.h"

namespace quorlix::execute {

namespace {



Status check_cancel(const Options& options) {
  if (options.cancelled()) return Err(std::string(kCancelledText));
  return Ok();
}

}  // namespace

Status validate_prepare_options(const Options& options) {
  QX_RETURN_IF_ERROR(check_cancel(options));
  // With unsigned arithmetic 0 - 1 wraps to a huge number, so this one comparison refuses 0 as
  // well as values above the maximum.
  if (options.workers - 1 >= kMaxWorkers) return Err("workers must be 1..64");
  if (options.spill && !options.spill->valid()) return Err("invalid external sort settings");
  return Ok();
}

// Binds a query over at most one Parquet file. The table's schema comes from the file's metadata;
// a query without a table gets an empty schema and no path, which execute_baseline later answers
// from a single row. An error here isn't final, because prepare_with_local_files drops it and asks
// the relational planner.
Result<Prepared> prepare_simple(std::string_view sql, const TableMap& tables,
                                bool column_pruning) {
  QX_ASSIGN_OR_RETURN(sql::Query query, bind::parse(sql));
  QX_ASSIGN_OR_RETURN(std::optional<std::string> table, bind::table_name(query));
  arrow::SchemaRef file_schema = arrow::schema({});
  std::optional<std::string> path;
  if (table) {
    auto it = tables.find(*table);
    if (it == tables.end()) return Err("unknown table: " + *table);
    path = it->second;
    // Opened once and examined on the descriptor (a regular file), never
    // looked up by path a second time.
    auto opened = parquet_scan::open_read_only(*path);
    if (!opened) return Err("M1 table must be a single Parquet file");
    parquet_scan::FdGuard guard{*opened};
    const int fd = *opened;
    parquet::FileSource source(fd, false);
    QX_ASSIGN_OR_RETURN(uint64_t size, source.size());
    QX_ASSIGN_OR_RETURN(parquet::FileMetadataRef metadata, parquet::read_metadata(source, size));
    file_schema = metadata->schema;
  }
  arrow::SchemaRef schema = types::Type::external_schema(*file_schema);
  QX_ASSIGN_OR_RETURN(bind::Plan plan,
                      bind::bind_output(query, schema->fields, path, column_pruning));
  const auto facts = mixed_numeric::fields(schema->fields);
  QX_RETURN_IF_ERROR(mixed_numeric::plan_mode(plan, facts, false, true));
  return Prepared{std::move(plan), std::move(schema), false};
}

Result<Prepared> prepare(std::string_view sql, const TableMap& tables, const Options& options) {
  return prepare_with_local_files(sql, tables, options, {}, nullptr);
}

Result<Prepared> prepare_with_local_files(std::string_view sql, const TableMap& tables,
                                          const Options& options, const ViewMap& views,
                                          const LocalFiles* local_files) {
  QX_RETURN_IF_ERROR(validate_prepare_options(options));
  // The simple road is skipped under spill because execute refuses spill settings on a plan
  // without a node, and that road sets none.
  if (views.empty() && !options.spill) {
    // Whatever stops the single-table road (joins, LIMIT, table functions,
    // ...) sends the query to the relational planner instead.
    auto simple = prepare_simple(sql, tables, options.column_pruning);
    // The error of the simple road is discarded, so what the user reads about a wrong query comes
    // from the planner.
    if (simple) return simple;
  }
  QX_ASSIGN_OR_RETURN(rel::PreparedQuery query,
                      rel::prepare_with_local_files(sql, tables, options, views, local_files));
  Prepared prepared{std::move(query.plan), query.schema, false};
  // Setting node is what sends this plan to the relational executor in run_unsettled.
  prepared.node = std::make_shared<const rel::Node>(std::move(query.root));
  return prepared;
}

// ---- filter ---------------------------------------------------------------------

namespace {

// One filtering attempt. used_optimised tells filter_input whether the extra optimisation memory
// was actually taken, which is what makes a second attempt worthwhile.
Result<expr::Input> filter_once(const expr::Input& input, const arrow::ArrayData& mask,
                                const memory::Budget& budget, bool may_optimise,
                                bool* used_optimised) {
  std::optional<memory::Reservation> mask_bytes;
  if (mask.validity() && mask.null_count > 0) {
    // One bit per row, rounded up to bytes, plus 128: 1000 rows reserve 125 + 128 = 253 bytes.
    // Held until the function returns.
    QX_ASSIGN_OR_RETURN(memory::Reservation r,
                        budget.reserve(uint64_t((input.rows + 7) / 8) + 128));
    mask_bytes.emplace(std::move(r));
  }
  size_t present = 0;
  for (const auto& c : input.columns) present += c.has_value();
  std::optional<memory::Reservation> optimised;
  // The optimised predicate is asked for from two columns up. A refused reservation is not an
  // error here; the plain predicate is used instead.
  if (may_optimise && present >= 2) {
    auto r = budget.reserve(sat_add(sat_mul(input.rows, 32), 128));
    if (r) optimised.emplace(std::move(*r));
  }
  *used_optimised = optimised.has_value();
  QX_ASSIGN_OR_RETURN(auto predicate,
                      arrow::compute::FilterPredicate::make(mask, optimised.has_value()));
  expr::Input out;
  out.columns.resize(input.columns.size());
  out.rows = uint64_t(predicate.selected_count());
  for (size_t i = 0; i < input.columns.size(); ++i) {
    // An absent column keeps its empty slot, so column indexes in expressions still fit the
    // filtered input.
    if (!input.columns[i]) continue;
    const auto& value = *input.columns[i];
    // Covers the filter's output while it is being built. It lasts to the end of the iteration, so
    // it overlaps whatever adopt takes from the budget, and the peak can be above the final size.
    QX_ASSIGN_OR_RETURN(memory::Reservation temp,
                        budget.reserve(sat_mul(arrow::memory_size(*value.array), 2)));
    QX_ASSIGN_OR_RETURN(arrow::ArrayRef filtered, predicate.apply(*value.array));
    QX_ASSIGN_OR_RETURN(expr::Value adopted, expr::Value::adopt(std::move(filtered), budget));
    out.columns[i] = std::move(adopted);
  }
  return out;
}

}  // namespace

Result<expr::Input> filter_input(const expr::Input& input, const arrow::ArrayData& mask,
                                 const memory::Budget& budget, bool may_optimise) {
  bool used_optimised = false;
  auto result = filter_once(input, mask, budget, may_optimise, &used_optimised);
  // Retry just when the optimisation's own reservation may have starved the columns: the error is
  // a memory refusal and the optimised form was in use. By now the first attempt's reservations
  // are gone with its locals. Other errors are returned as they are.
  if (!result && used_optimised && result.error().starts_with(memory::kMemoryExhaustedPrefix)) {
    return filter_once(input, mask, budget, false, &used_optimised);
  }
  return result;
}

// ---- executor -------------------------------------------------------------------

Result<std::pair<arrow::BatchRef, uint64_t>> project_outputs(const Prepared& prepared,
                                                             const arrow::SchemaRef& output_schema,
                                                             const expr::Input& input,
                                                             const memory::Budget& budget) {
  const auto& plan = prepared.plan;
  std::vector<arrow::ArrayRef> columns;
  uint64_t bytes = 256;
  for (size_t j = 0; j < output_schema->num_fields(); ++j) {
    const auto* out = std::get_if<bind::Output::Expr>(&plan.outputs[j].value);
    if (!out) return Err("internal: projection output is not an expression");
    QX_ASSIGN_OR_RETURN(expr::Value value, out->expression.eval(input, budget));
    types::Type type = plan.types[j];
    // output_schema_of passes the same wide_output flag when it builds the fields; the two must
    // agree, or the column would not fit the schema handed to RecordBatch::make.
    if (type.tag == types::Tag::Int && prepared.wide_output) type = types::Type::decimal(0);
    QX_ASSIGN_OR_RETURN(arrow::ArrayRef column, materialize(value.array, type));
    bytes = sat_add(bytes, arrow::memory_size(*column));
    columns.push_back(std::move(column));
  }
  QX_ASSIGN_OR_RETURN(arrow::BatchRef batch,
                      arrow::RecordBatch::make(output_schema, std::move(columns), int64_t(input.rows)));
  return std::make_pair(std::move(batch), bytes);
}

arrow::SchemaRef Executor::output_schema_of(const Prepared& prepared) {
  const auto& plan = prepared.plan;
  const size_t n = std::min(plan.names.size(), plan.types.size());
  std::vector<arrow::FieldRef> fields;
  for (size_t i = 0; i < n; ++i) fields.push_back(plan.types[i].field(plan.names[i], prepared.wide_output));
  return arrow::schema(std::move(fields));
}

// Builds the state for one run. The Executor keeps a bare pointer to prepared, which must
// therefore outlive it. An Aggregation is built even for an ungrouped plan, since finish calls
// finish_updates on it unless it was replaced.
Result<Executor> Executor::make(const Prepared& prepared, const memory::Budget& budget,
                                bool share_states) {
  Executor ex;
  ex.prepared_ = &prepared;
  ex.budget_ = budget;
  const auto& plan = prepared.plan;
  ex.output_schema_ = output_schema_of(prepared);
  ex.program_ = std::make_shared<expr_program::ExpressionProgram>(
      expr_program::ExpressionProgram::make(plan, prepared.schema->num_fields(), share_states));
  for (size_t a = 0; a < ex.program_->sharing().size(); ++a) {
    // An entry that names another aggregate reuses that one's state: sharing {0, 1, 0} counts one
    // shared state.
    if (ex.program_->sharing()[a] != a) ++ex.metrics_.shared_aggregate_states;
  }
  QX_ASSIGN_OR_RETURN(auto agg, aggregation::Aggregation::make(plan, ex.program_->sharing(),
                                                               budget, share_states));
  agg.allow_led_groups(plan);
  ex.aggregation_.emplace(std::move(agg));
  return ex;
}

// Takes one batch to where it is kept: filter, then expressions and aggregation for a grouped
// plan, or projection followed by keep_best under a limit and plain collection without one. With
// prefiltered set the scan has already applied the WHERE, and its input rows are counted
// elsewhere, so both steps are skipped here.
Status Executor::batch_with_filter(expr::Input input, bool prefiltered) {
  const auto started = Clock::now();
  const auto& plan = prepared_->plan;
  ++metrics_.batches;
  if (!prefiltered) metrics_.input_rows += input.rows;
  if (!prefiltered && plan.filter) {
    QX_ASSIGN_OR_RETURN(expr::Value mask, plan.filter->eval(input, *budget_));
    QX_ASSIGN_OR_RETURN(input, filter_input(input, expr::boolean(mask), *budget_, true));
  }
  metrics_.filter_seconds += seconds_since(started);
  metrics_.rows_after_filter += input.rows;
  const auto evaluating = Clock::now();
  if (plan.grouped) {
    QX_ASSIGN_OR_RETURN(expr_program::Evaluated evaluated, program_->evaluate(input, *budget_));
    metrics_.program_steps += program_->steps().size();
    metrics_.evaluation_seconds += seconds_since(evaluating);
    aggregation::EvaluatedBatch batch{std::move(evaluated.keys), std::move(evaluated.inputs),
                                      std::nullopt, input.rows};
    return aggregation_->update(plan, metrics_, std::move(batch));
  }
  QX_ASSIGN_OR_RETURN(auto projected, project_outputs(*prepared_, output_schema_, input, *budget_));
  auto [batch, bytes] = std::move(projected);
  if (limit_) {
    Status kept = keep_best(std::move(batch), bytes);
    metrics_.evaluation_seconds += seconds_since(evaluating);
    return kept;
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation r, budget_->reserve(bytes));
  // Reservations and batches grow in step, so index i of one belongs to index i of the other;
  // drop_after relies on this.
  reservations_.push_back(std::move(r));
  batches_.push_back(std::move(batch));
  metrics_.evaluation_seconds += seconds_since(evaluating);
  return Ok();
}

// Asks for just the first k sorted rows. The request is silently ignored when k is 0, the plan is
// grouped or has no ORDER BY, or batches are already collected, because rows kept before the limit
// were not counted as pending.
void Executor::limit_sorted_output(uint64_t k) {
  const auto& plan = prepared_->plan;
  if (k == 0 || plan.grouped || plan.order.empty() || !batches_.empty()) return;
  limit_ = k;
}

std::vector<parallel_sort::Key> Executor::sort_keys() const {
  std::vector<parallel_sort::Key> keys;
  for (const auto& o : prepared_->plan.order) keys.push_back({o.index, {o.descending, o.nulls_first}});
  return keys;
}

// ORDER BY entries are indexes into the output columns, so the batch passed in must already be
// projected.
std::vector<external_sort::SortColumn> Executor::sort_columns(const arrow::RecordBatch& batch) const {
  std::vector<external_sort::SortColumn> sort;
  for (const auto& o : prepared_->plan.order) {
    sort.push_back({batch.column(o.index), {o.descending, o.nulls_first}});
  }
  return sort;
}

namespace {


uint64_t batch_bytes(const arrow::RecordBatch& batch) {
  uint64_t bytes = 256;
  for (const auto& c : batch.columns) bytes = sat_add(bytes, arrow::memory_size(*c));
  return bytes;
}

}  // namespace

// Above this LIMIT the lanes do not pool their keys: the pool would sort
// as many rows as the consumer keeps, for a bound that tightens slowly.
constexpr uint64_t kPooledLimit = uint64_t{1} << 16;

// Outputs of at least this many rows are concatenated on helpers; below it
// the threads would cost more than the copy.
constexpr uint64_t kSplitConcatRows = uint64_t{1} << 17;

std::shared_ptr<limit_lanes::Shared> Executor::limit_lanes() {
  if (!limit_) return nullptr;
  if (!lanes_) {
    lanes_ = std::make_shared<limit_lanes::Shared>();
    // A threshold found before the lanes existed is published at once, so they can start from it.
    lanes_->publish(threshold_);
    // The lanes pool their passing keys into a bound of their own (see
    // limit_lanes::Shared::offer) while k stays small beside a batch run.
    if (*limit_ <= kPooledLimit) {
      std::vector<arrow::compute::SortOptions> options;
      for (const auto& o : prepared_->plan.order) options.push_back({o.descending, o.nulls_first});
      lanes_->pool_keys(*limit_, std::move(options), *budget_);
    }
  }
  return lanes_;
}

std::shared_ptr<limit_lanes::Shared> Executor::sort_lanes() {
  const auto& plan = prepared_->plan;
  // Lanes without a limit merely deliver projected batches for finish to sort, so they are offered
  // when an ungrouped, ordered query has at least two sort workers and nothing collected so far.
  if (limit_ || plan.grouped || plan.order.empty() || sort_workers_ < 2 || !batches_.empty()) {
    return nullptr;
  }
  if (!lanes_) lanes_ = std::make_shared<limit_lanes::Shared>();  // never a threshold
  return lanes_;
}

Status Executor::lane_batch(arrow::BatchRef batch) {
  if (!lanes_) return Err("internal: lane batch without scan lanes");
  const auto started = Clock::now();
  // The lane counted its rows (limit_lanes::Shared); finish adds them.
  if (!limit_) {
    // Kept as batch_with_filter keeps a projected batch.
    QX_ASSIGN_OR_RETURN(memory::Reservation r, budget_->reserve(batch_bytes(*batch)));
    reservations_.push_back(std::move(r));
    batches_.push_back(std::move(batch));
    metrics_.evaluation_seconds += seconds_since(started);
    return Ok();
  }
  // The false matters: finish adds the lanes' filtered_rows to seen_rows_, and counting here too
  // would double them.
  Status kept = keep_best(batch, batch_bytes(*batch), false);
  metrics_.evaluation_seconds += seconds_since(started);
  return kept;
}

// Keeps a projected batch under a limit of k. Rows that can't reach the first k are cut before
// memory is reserved for them, the rest wait in batches_, and once k new rows wait, drop_after and
// then compact_best shrink the pile. With k = 100, at most 100 best rows and 99 pending ones are
// held when the next batch arrives.
Status Executor::keep_best(arrow::BatchRef batch, uint64_t bytes, bool count_rows) {
  const uint64_t rows = uint64_t(batch->num_rows);
  if (count_rows) seen_rows_ = sat_add(seen_rows_, rows);
  if (rows == 0) return Ok();
  // Against the kept rows' threshold, or the scan lanes' bound when that is
  // tighter (limit_lanes::rows_to_keep).
  const std::shared_ptr<const limit_lanes::Bound> bound = lanes_ ? lanes_->bound() : nullptr;
  if (threshold_ || bound) {
    std::vector<arrow::ArrayRef> pivot;
    if (threshold_) {
      // The pivot is the last row of the sorted best batch, the kth best so far, hence the row
      // index num_rows - 1 passed below.
      for (const auto& o : prepared_->plan.order) pivot.push_back(threshold_->column(o.index));
    }
    std::vector<uint32_t> before;
    QX_RETURN_IF_ERROR(limit_lanes::rows_to_keep(sort_columns(*batch), pivot,
                                                 threshold_ ? threshold_->num_rows - 1 : 0, bound.get(),
                                                 before));
    if (before.empty()) return Ok();
    if (before.size() < rows) {
      QX_ASSIGN_OR_RETURN(batch, arrow::compute::take_batch_u32(*batch, before.data(), int64_t(before.size()), output_schema_));
      bytes = batch_bytes(*batch);
    }
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation r, budget_->reserve(bytes));
  reservations_.push_back(std::move(r));
  // pending_rows_ counts rows added since the last sort; the sorted best rows aren't in it.
  pending_rows_ += uint64_t(batch->num_rows);
  batches_.push_back(std::move(batch));
  // The kept rows are re-sorted once k new ones passed the threshold (at
  // most once per batch): the threshold then tightens as fast as better
  // rows turn up, and the scan's pruning and the lanes test against it.
  // Once it is tight few rows pass, so compactions stay rare and small.
  // Once per bound: rows arriving after it were tested against it above.
  if (pending_rows_ >= *limit_ && bound && bound != dropped_by_) {
    // Bounds are compared by pointer, so a bound is applied to the held rows once, until a new one
    // replaces it.
    dropped_by_ = bound;
    QX_RETURN_IF_ERROR(drop_after(*bound));
    if (pending_rows_ < *limit_) return Ok();
  }
  if (pending_rows_ >= *limit_) return compact_best();
  return Ok();
}

// Drops the held rows that order strictly after the lanes' bound (none of
// them is among the first k), keeping every batch's rows in their order:
// the best rows stay sorted and the rest in arrival order, as compact_best
// expects. Often leaves fewer than k new rows, and the sort waits.
Status Executor::drop_after(const limit_lanes::Bound& bound) {
  // Thinning swaps a batch and its reservation at the same index, so the two lists must match in
  // length. Otherwise the batches are left alone, which costs memory but not correctness:
  // compact_best finds the same first k rows.
  if (reservations_.size() != batches_.size()) return Ok();
  uint64_t pending = 0;
  for (size_t i = 0; i < batches_.size(); ++i) {
    arrow::BatchRef& batch = batches_[i];
    std::vector<uint32_t> kept;
    QX_RETURN_IF_ERROR(arrow::compute::rows_not_after(sort_columns(*batch), bound.keys, 0, kept));
    if (kept.size() < uint64_t(batch->num_rows)) {
      QX_ASSIGN_OR_RETURN(arrow::BatchRef thinner,
                          arrow::compute::take_batch_u32(*batch, kept.data(), int64_t(kept.size()), output_schema_));
      // Refused, the batch stays as it is (the sort keeps it in its turn).
      if (auto held = budget_->reserve(batch_bytes(*thinner))) {
        // The smaller batch is reserved before the larger one's reservation is overwritten, so
        // both count against the budget for a moment.
        batch = std::move(thinner);
        reservations_[i] = std::move(*held);
      }
    }
    // Once compacted, batch 0 holds the sorted best rows and isn't pending. Batches of 100, 60 and
    // 50 rows thinned to 80, 20 and 10 leave 30 pending.
    if (i > 0 || !compacted_) pending += uint64_t(batch->num_rows);
  }
  pending_rows_ = pending;
  return Ok();
}

// Sorts the kept and the newly arrived rows together and keeps the first k.
// The kept rows arrived before the others and ties among them are already in
// arrival order, so the stable sort of the concatenation orders every row
// exactly as the sort of the whole input would.
Status Executor::compact_best() {
  // Nothing has arrived since the last sort, so what is held is already in order; finish can call
  // this without sorting twice.
  if (pending_rows_ == 0) return Ok();
  uint64_t rows = 0, collected = 0;
  for (const auto& b : batches_) {
    rows += uint64_t(b->num_rows);
    collected = sat_add(collected, arrow::memory_size(*b));
  }
  // Pays for the concatenated copy, 8 bytes a row for sorting and a fixed 1024: 2000 rows holding
  // 64000 bytes reserve 64000 + 16000 + 1024 = 81024.
  QX_ASSIGN_OR_RETURN(memory::Reservation work,
                      budget_->reserve(sat_add(collected, sat_add(sat_mul(rows, 8), 1024))));
  QX_ASSIGN_OR_RETURN(arrow::BatchRef all, arrow::compute::concat_batches(output_schema_, batches_));
  QX_ASSIGN_OR_RETURN(arrow::ArrayRef indices,
                      external_sort::sort_indices(sort_columns(*all), rows));
  const int64_t keep = int64_t(std::min(rows, *limit_));
  QX_ASSIGN_OR_RETURN(arrow::BatchRef best, arrow::compute::take_batch_u32(*all, indices->values<uint32_t>(), keep, output_schema_));
  QX_ASSIGN_OR_RETURN(memory::Reservation held, budget_->reserve(batch_bytes(*best)));
  // The old batches go after the new one exists and is paid for; a refusal above leaves the held
  // rows as they were.
  batches_.clear();
  reservations_.clear();
  batches_.push_back(best);
  reservations_.push_back(std::move(held));
  // A threshold needs k rows. With k = 10 and 7 rows held, keep is 7 and the threshold is null,
  // because a row worse than those seven would still be in the result.
  threshold_ = uint64_t(keep) == *limit_ ? best : nullptr;
  compacted_ = true;
  if (lanes_) lanes_->publish(threshold_);
  pending_rows_ = 0;
  return Ok();
}

// Swaps in an aggregation output computed elsewhere. From here on finish and finish_batches read
// from replaced_, and the Executor's own aggregation no longer exists, so feeding it batches of a
// grouped plan must be over.
void Executor::with_aggregation(std::shared_ptr<aggregation::output::AggregateOutput> output) {
  replaced_ = std::move(output);
  aggregation_.reset();
}

// Closes the run and builds the one output batch. The order counts: pending aggregation updates
// end first, then lane totals are added, then the limit's last sort runs, and after that the row
// count is known that sizes the output reservation. Collected batches stay held until the output
// exists, and metrics_ is moved out, so the Executor is spent afterwards.
Result<Execution> Executor::finish(Clock::time_point start) {
  const auto& plan = prepared_->plan;
  if (replaced_) {
    QX_RETURN_IF_ERROR(replaced_->finish_updates());
  } else {
    QX_RETURN_IF_ERROR(aggregation_->finish_updates());
  }
  const auto t = Clock::now();
  if (lanes_) {
    seen_rows_ = sat_add(seen_rows_, lanes_->filtered_rows.load());
    metrics_.batches += lanes_->batches.load();
    metrics_.input_rows += lanes_->input_rows.load();
    metrics_.rows_after_filter += lanes_->filtered_rows.load();
    metrics_.sort_pruned_row_groups += lanes_->skipped_groups.load();
    metrics_.sort_pruned_rows += lanes_->pruned_rows.load();
  }
  if (limit_) {
    // Tests the rows seen rather than the k kept, so an input too large for 32-bit sort indices is
    // refused with a limit just as the row check below refuses it without one.
    if (seen_rows_ > kMaxOutputRows) return Err("resource-limit: output exceeds 32-bit sort indices");
    QX_RETURN_IF_ERROR(compact_best());
  }
  uint64_t rows = 0;
  if (replaced_) {
    rows = replaced_->groups();
  } else if (plan.grouped) {
    rows = aggregation_->groups();
  } else {
    for (const auto& b : batches_) rows += uint64_t(b->num_rows);
  }
  if (rows > kMaxOutputRows) return Err("resource-limit: output exceeds 32-bit sort indices");
  uint64_t reserve_bytes;
  if (replaced_) {
    QX_ASSIGN_OR_RETURN(reserve_bytes, replaced_->output_bytes(plan, 0, rows));
  } else if (plan.grouped) {
    QX_ASSIGN_OR_RETURN(reserve_bytes, aggregation_->output_bytes(plan, 0, rows));
  } else {
    // For ungrouped output the estimate is 128 bytes per output and row plus 128 per row. Three
    // outputs make 512 a row, so 1000 rows give 512000 + 1024 = 513024, unless twice the collected
    // bytes is more.
    const uint64_t per_row = uint64_t(plan.outputs.size()) * 128 + 128;
    uint64_t product;
    if (__builtin_mul_overflow(rows, per_row, &product) || product > UINT64_MAX - 1024) {
      return Err("output size overflow");
    }
    uint64_t collected = 0;
    for (const auto& b : batches_) collected = sat_add(collected, arrow::memory_size(*b));
    reserve_bytes = std::max(product + 1024, sat_mul(collected, 2));
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation output, budget_->reserve(reserve_bytes));
  arrow::BatchRef batch;
  bool sorted = false;
  if (replaced_) {
    QX_ASSIGN_OR_RETURN(batch, replaced_->output_batch(plan, program_->sharing(), output_schema_,
                                                          0, rows));
  } else if (plan.grouped) {
    QX_ASSIGN_OR_RETURN(batch, aggregation_->output_batch(plan, output_schema_, 0, rows));
  } else if (sort_workers_ > 0 && !plan.order.empty() && rows > 0) {
    // The sort gathers straight from the collected batches, narrowing the
    // columns the caller would narrow next.
    std::vector<bool> narrow;
    arrow::SchemaRef schema = output_schema_;
    // Narrowing is all or nothing. Each output field must either go from Decimal128 to Int64 under
    // the same name or equal its target; one other difference, or no field to narrow, clears the
    // flags and the batch keeps output_schema_.
    if (narrow_to_ && narrow_to_->num_fields() == output_schema_->num_fields()) {
      bool other = false;
      for (size_t i = 0; i < output_schema_->num_fields(); ++i) {
        const auto& from = *output_schema_->field(i);
        const auto& to = *narrow_to_->field(i);
        const bool narrows = to.type->id == arrow::TypeId::Int64 &&
                             from.type->id == arrow::TypeId::Decimal128 && from.name == to.name;
        narrow.push_back(narrows);
        other |= !narrows && !(from == to);
      }
      if (other || std::find(narrow.begin(), narrow.end(), true) == narrow.end()) {
        narrow.clear();
      } else {
        schema = narrow_to_;
      }
    }
    QX_ASSIGN_OR_RETURN(batch, parallel_sort::sort_batches(schema, batches_, sort_keys(),
                                                           sort_workers_, *budget_, std::nullopt,
                                                           narrow));
    sorted = true;
  } else if (batches_.size() == 1 && batches_[0]->schema == output_schema_) {
    batch = batches_[0];  // a concatenation of one batch would only copy it
  } else {
    // A long projection is concatenated on split-work helpers (the same
    // batch, byte for byte, and the same errors as one thread's).
    const auto helpers = sort_workers_ > 1 && rows >= kSplitConcatRows
                             ? rel::split_work::Helpers::ask(*budget_, sort_workers_, uint64_t(batches_.size()))
                             : rel::split_work::Helpers();
    QX_ASSIGN_OR_RETURN(batch, rel::funded_concat::concat_split(output_schema_, batches_, helpers));
  }
  // With sort workers set, just aggregated output reaches this sort, since collected batches were
  // sorted while being gathered. Without workers, the branch below sorts on this thread through an
  // index array and a take.
  if (!sorted && sort_workers_ > 0 && !plan.order.empty() && batch->num_rows > 0) {
    QX_ASSIGN_OR_RETURN(batch, parallel_sort::sort_batches(output_schema_, {batch}, sort_keys(),
                                                           sort_workers_, *budget_));
  } else if (!sorted && !plan.order.empty() && batch->num_rows > 0) {
    std::vector<external_sort::SortColumn> sort;
    for (const auto& o : plan.order) {
      sort.push_back({batch->column(o.index), {o.descending, o.nulls_first}});
    }
    QX_ASSIGN_OR_RETURN(arrow::ArrayRef indices,
                        external_sort::sort_indices(sort, uint64_t(batch->num_rows)));
    QX_ASSIGN_OR_RETURN(batch, arrow::compute::take_batch(*batch, *indices));
  }
  // The estimate was made before the batch existed; what it holds above the real size plus 1024
  // bytes is given back, and the remainder travels with the Execution.
  output.release_excess(sat_add(arrow::memory_size(*batch), 1024));
  // The projected batches and their reservations are no longer needed.
  batches_.clear();
  reservations_.clear();
  metrics_.output_seconds += seconds_since(t);
  metrics_.total_seconds = seconds_since(start);
  metrics_.peak_memory_bytes = budget_->peak();
  Execution execution{std::move(batch), std::move(metrics_), {}};
  execution.reservations.push_back(std::move(output));
  return execution;
}

// Hands an aggregated result to sink batch by batch instead of as one batch. It works solely on an
// output installed by with_aggregation, and it moves metrics_ out, so it ends the Executor's use
// as finish does.
Result<Metrics> Executor::finish_batches(Clock::time_point start, const Options& options,
                                         const std::function<Status(arrow::BatchRef)>& sink) {
  if (!replaced_) return Err("internal: batch output without a replaced aggregation");
  const auto& plan = prepared_->plan;
  QX_RETURN_IF_ERROR(replaced_->finish_updates());
  const uint64_t groups = replaced_->groups();
  const uint64_t step = std::max<uint64_t>(options.batch_rows, 1);
  // With several workers a window of ranges is built at once on helper
  // threads; the batches, their order and the first failure in range order
  // are those of one range at a time.
  QX_RETURN_IF_ERROR(output_ranges(
      groups, step, options, *budget_,
      [&](uint64_t first, uint64_t end) -> Result<uint64_t> {
        if (first > end || end > groups) return Err("source owned output range");
        return replaced_->output_bytes(plan, first, end);
      },
      [&](uint64_t first, uint64_t end) -> Result<arrow::BatchRef> {
        return replaced_->output_batch(plan, program_->sharing(), output_schema_, first, end);
      },
      metrics_, sink));
  QX_RETURN_IF_ERROR(check_cancel(options));
  Metrics metrics = std::move(metrics_);
  metrics.total_seconds = seconds_since(start);
  metrics.peak_memory_bytes = budget_->peak();
  metrics.configured_workers = options.workers;
  metrics.peak_workers = budget_->peak_workers();
  return metrics;
}

// ---- baseline run -----------------------------------------------------------------

Result<Execution> execute_baseline(const Prepared& prepared, const Options& options,
                                   const memory::Budget& budget) {
  // The road in order: start aggregation helpers, set up the filter and projection to run inside
  // the scan, read to the end, fold the scan's counters into the metrics, finish.
  const auto start = Clock::now();
  QX_ASSIGN_OR_RETURN(Executor executor, Executor::make(prepared, budget, options.optimise));
  if (options.optimise) executor.sort_with_workers(options.workers);
  const auto& plan = prepared.plan;
  if (!plan.path) {
    // A query without a table sees one row with no columns, so SELECT 1 + 1 yields one row.
    expr::Input input;
    input.rows = 1;
    QX_RETURN_IF_ERROR(executor.batch_with_filter(std::move(input), false));
  } else {
    auto scan_started = Clock::now();
    QX_ASSIGN_OR_RETURN(int fd, parquet_scan::open_read_only(*plan.path));
    parquet_scan::FdGuard guard{fd};
    QX_ASSIGN_OR_RETURN(parquet::FileMetadataRef metadata, parquet_scan::external_metadata(fd, options.optimise));
    // Aggregate helper threads take their worker slots before the scan asks
    // for its lanes. Small files are not worth the threads.
    // Lanes that group their own batches leave the helpers nothing to do.
    const bool lanes_group =
        options.workers >= 2 && batch_groups::applies(plan, executor.program().sharing());
    if (options.optimise && plan.grouped && !options.spill) {
      executor.aggregation().start_distinct_workers(plan, options.workers);
    }
    if (options.optimise && plan.grouped && !options.spill && options.workers > 3 && !lanes_group) {
      // Helpers need a file of at least two batches and no less than 1024 rows: batch_rows of 8192
      // asks for 16384 rows, 100 asks for 1024. The UINT64_MAX test keeps the doubling from
      // wrapping.
      const uint64_t doubled =
          options.batch_rows > UINT64_MAX / 2 ? UINT64_MAX : 2 * options.batch_rows;
      const int64_t file_rows = metadata->footer.num_rows;
      if (file_rows >= 0 && uint64_t(file_rows) >= std::max<uint64_t>(doubled, 1024)) {
        QX_RETURN_IF_ERROR(executor.aggregation().start_workers(plan, options.workers, options.cancel,
                                                                options.second_cancel));
      }
    }
    std::vector<types::Type> column_types;
    // column_types runs parallel to plan.columns, whose entries index the full table schema; the
    // read loop below pairs them by i.
    for (uint64_t c : plan.columns) {
      if (c >= prepared.schema->num_fields()) return Err("planner removed a required column");
      QX_ASSIGN_OR_RETURN(types::Type t, types::Type::from_field(*prepared.schema->field(c)));
      column_types.push_back(t);
    }
    Metrics& m = executor.metrics();
    for (const auto& rg : metadata->footer.row_groups) {
      for (const auto& leaf : metadata->descriptor->leaves) {
        // Parquet stores leaves while the plan names top-level columns, so each leaf of a needed
        // nested column adds its compressed size.
        const bool needed = std::find(plan.columns.begin(), plan.columns.end(),
                                      uint64_t(leaf.root_index)) != plan.columns.end();
        if (!needed || size_t(leaf.leaf_index) >= rg.columns.size()) continue;
        const auto& md = rg.columns[size_t(leaf.leaf_index)].meta_data;
        if (md && md->total_compressed_size > 0)
          m.projected_file_bytes = sat_add(m.projected_file_bytes, uint64_t(md->total_compressed_size));
      }
    }
    std::vector<size_t> roots(plan.columns.begin(), plan.columns.end());
    auto projection = parquet::ProjectionMask::of_roots(metadata->schema->num_fields(), roots);
    // The exact filter runs the WHERE predicate inside the scan (on the scan
    // lanes when the scan is parallel), so only matching rows travel on.
    std::optional<parquet_scan::Transform> transform;
    std::shared_ptr<parquet_scan::ExactFilterCounters> exact_counters;
    // When lanes group their batches, the projection applies the WHERE itself
    // and can leave the kept rows where they are.
    std::optional<scan_projection::Filter> lane_filter;
    if (options.optimise && plan.filter && lanes_group && plan.grouped) {
      exact_counters = std::make_shared<parquet_scan::ExactFilterCounters>();
      lane_filter = scan_projection::Filter{*plan.filter, exact_counters};
      m.exact_filter_scans += 1;
    } else if (options.optimise && plan.filter) {
      expr::Expr filter = *plan.filter;
      std::vector<std::optional<uint64_t>> mapping(prepared.schema->num_fields());
      // The filter names table columns but the scan delivers just the projected ones. With
      // plan.columns {1, 4}, mapping[1] = 0 and mapping[4] = 1, and the others stay empty.
      for (size_t i = 0; i < plan.columns.size(); ++i) mapping[plan.columns[i]] = i;
      QX_RETURN_IF_ERROR(filter.remap_columns(mapping));
      QX_ASSIGN_OR_RETURN(arrow::SchemaRef projected, metadata->schema->project(roots));
      exact_counters = std::make_shared<parquet_scan::ExactFilterCounters>();
      QX_ASSIGN_OR_RETURN(transform, parquet_scan::exact_filter(std::move(filter), *projected, budget,
                                                                options, true, exact_counters));
      m.exact_filter_scans += 1;
    }
    // When this is true the WHERE is done inside the scan; batch_with_filter must not apply it or
    // count its input again.
    const bool prefiltered = transform.has_value() || lane_filter.has_value();
    // For an aggregate plan on several workers, group keys and aggregate
    // arguments are evaluated inside the scan too, on its lanes.
    std::shared_ptr<const scan_projection::Projection> unpacking;
    std::shared_ptr<scan_projection::Statistics> projection_stats;
    if (plan.grouped && options.optimise && options.workers >= 2) {
      projection_stats = std::make_shared<scan_projection::Statistics>();
      // Combines the filter transform, if one was made, with key and argument evaluation. The
      // batches that come out need unpacking, which is why the read loop gives them to feed
      // instead of normalising columns itself.
      QX_ASSIGN_OR_RETURN(auto built,
                          scan_projection::transform(prepared, executor.shared_program(),
                                                     std::move(transform), options, budget,
                                                     projection_stats, std::nullopt,
                                                     std::move(lane_filter)));
      transform = std::move(built.first);
      unpacking = std::move(built.second);
    }
    // guard.release() hands the descriptor to the reader, so the guard doesn't close it as well.
    QX_ASSIGN_OR_RETURN(auto reader,
                        parquet_scan::Reader::with_transform(*plan.path, guard.release(), metadata,
                                                             projection, nullptr, std::move(transform),
                                                             options, budget));
    m.scan_seconds += seconds_since(scan_started);
    // The input read to its end (or its first failure) into the executor.
    const Status read = [&]() -> Status {
      while (true) {
        QX_RETURN_IF_ERROR(check_cancel(options));
        const auto t = Clock::now();
        auto item = reader->next();
        if (!item) return Err(std::move(item).error());
        // Tested again because next() may take long; a batch read after cancellation is not
        // processed.
        QX_RETURN_IF_ERROR(check_cancel(options));
        if (!*item) break;
        arrow::BatchRef batch = std::move(**item);
        if (unpacking) {
          executor.metrics().scan_seconds += seconds_since(t);
          QX_RETURN_IF_ERROR(scan_projection::feed(*unpacking, executor, std::move(batch), budget));
          continue;
        }
        const uint64_t size = arrow::memory_size(*batch);
        if (!prefiltered) executor.metrics().scan_bytes = sat_add(executor.metrics().scan_bytes, size);
        expr::Input input;
        {
          // The raw batch is paid for while its columns are normalised. batch.reset() drops this
          // loop's reference before held goes out of scope, so the reservation outlasts it.
          QX_ASSIGN_OR_RETURN(memory::Reservation held, budget.reserve(size));
          // Sized to the full schema, so expressions can use table column indexes; columns the
          // plan doesn't read stay empty.
          input.columns.resize(prepared.schema->num_fields());
          input.rows = uint64_t(batch->num_rows);
          for (size_t i = 0; i < plan.columns.size(); ++i) {
            QX_ASSIGN_OR_RETURN(expr::Value v,
                                expr::normalize_input(batch->column(i), column_types[i], budget));
            input.columns[plan.columns[i]] = std::move(v);
          }
          batch.reset();
        }
        executor.metrics().scan_seconds += seconds_since(t);
        QX_RETURN_IF_ERROR(executor.batch_with_filter(std::move(input), prefiltered));
      }
      return Ok();
    }();
    // Batches the aggregation's helpers still hold came before whatever
    // stopped the input: their failure is the one the serial road meets first.
    if (!read && plan.grouped) QX_RETURN_IF_ERROR(executor.aggregation().drain_queued());
    QX_RETURN_IF_ERROR(read);
    if (exact_counters) {
      Metrics& em = executor.metrics();
      std::lock_guard lock(exact_counters->mutex);
      em.input_rows += exact_counters->rows_in;
      em.scan_bytes = sat_add(em.scan_bytes, exact_counters->bytes_in);
      em.filter_seconds += exact_counters->seconds;
      // A serial scan runs its filter inside next(), so scan_seconds already includes that time
      // and it is taken out again, though not below zero. On a parallel scan the filter belongs to
      // the lanes, and nothing is subtracted.
      if (!reader->parallel()) em.scan_seconds -= std::min(em.scan_seconds, exact_counters->seconds);
      em.exact_filter_batches += exact_counters->batches;
      em.exact_filter_rows_in += exact_counters->rows_in;
      em.exact_filter_rows_out += exact_counters->rows_out;
    }
    if (projection_stats) projection_stats->fold_into(executor.metrics(), exact_counters != nullptr);
    if (const auto* parallel = reader->parallel()) {
      const auto p = parallel->statistics();
      Metrics& pm = executor.metrics();
      pm.parallel_scan_row_groups += p.groups_completed;
      pm.parallel_scan_helped_groups += p.groups_read_by_caller;
      pm.parallel_scan_peak_queued = std::max(pm.parallel_scan_peak_queued, p.peak_queued_batches);
      pm.parallel_scan_lanes += 1;
    }
  }
  QX_RETURN_IF_ERROR(check_cancel(options));
  QX_ASSIGN_OR_RETURN(Execution execution, executor.finish(start));
  execution.metrics.configured_workers = options.workers;
  execution.metrics.peak_workers = budget.peak_workers();
  if (options.cancelled()) return Err(std::string(kCancelledText));
  return execution;
}

// ---- entry ----------------------------------------------------------------------

namespace {

// One attempt on a budget of its own: the relational tree or the baseline.
Result<Execution> run_unsettled(const Prepared& prepared, const Options& options,
                                const memory::Budget& budget) {
  if (prepared.node) {
    // The shared pipeline candidate, when some aggregate over a shared scan
    // could run source-owned; otherwise one plain relational attempt.
    bool shaped = false;
    if (options.workers >= 2 && options.optimise && !options.spill &&
        budget.active_workers() == 0) {
      rel::shared_retry::visit(*prepared.node, shaped, options);
    }
    if (shaped) {
      return rel::shared_retry::execute_candidate(*prepared.node, options, budget,
                                                  prepared.wide_output);
    }
    return rel::shared_retry::execute_reported(*prepared.node, options, budget,
                                               prepared.wide_output);
  }
  if (pipeline_eligible(prepared, options, budget)) {
    PipelineAttemptReport report;
    return pipeline::fallback::execute_reported(prepared, options, budget, report);
  }
  return execute_baseline(prepared, options, budget);
}

// An attempt ends once what it freed late is freed (memory.h): the
// statement leaves nothing behind it.
Result<Execution> run_attempt(const Prepared& prepared, const Options& options,
                              const memory::Budget& budget) {
  Result<Execution> ran = run_unsettled(prepared, options, budget);
  // Runs after a failure too. The spill retry checks used() right after an attempt, and bytes
  // freed late would otherwise look like retained ones.
  budget.settle();
  return ran;
}

// The query runs first without spilling; only a memory refusal, with every
// reserved byte given back, earns the one retry with spilling.
Result<Execution> execute_with_spill_retry(const Prepared& prepared, const Options& options) {
  // start covers both attempts, so total_seconds of a retried query includes the failed one.
  const auto start = Clock::now();
  memory::Budget first_budget(options.memory_bytes);
  Options in_memory = options;
  // Options is copied, so clearing spill affects the first attempt alone; the caller's options
  // still hold the settings for the retry.
  in_memory.spill.reset();
  auto first = run_attempt(prepared, in_memory, first_budget);
  if (first) return first;
  std::string first_error = std::move(first).error();
  if (!first_error.starts_with(memory::kMemoryExhaustedPrefix)) return Err(std::move(first_error));
  const double first_seconds = seconds_since(start);
  QX_RETURN_IF_ERROR(check_cancel(options));
  // Reservations still held after the failure count as memory in use, and a second full budget
  // beside them could exceed the statement's limit, so no retry follows.
  if (first_budget.used() != 0) {
    return Err(first_error + "; automatic spill: failed attempt retained reservations");
  }
  Options spilling = options;
  auto settings = std::make_shared<SpillSettings>(*options.spill);
  // A new settings object is made so the shared original isn't changed. The retry's own options no
  // longer ask for an automatic retry.
  settings->automatic_retry = false;
  spilling.spill = std::move(settings);
  memory::Budget second_budget(options.memory_bytes);
  auto second = run_attempt(prepared, spilling, second_budget);
  if (!second) {
    return Err(std::move(second).error() + "; automatic spill retry after " + first_error);
  }
  // The other metrics describe the second attempt; peaks are the larger of both, so 900 and 700
  // bytes report 900.
  Metrics& m = second->metrics;
  m.spill_retries = 1;
  m.first_attempt_seconds = first_seconds;
  m.first_attempt_peak_bytes = first_budget.peak();
  m.spill_retry_first_error = std::move(first_error);
  m.peak_memory_bytes = std::max(m.peak_memory_bytes, first_budget.peak());
  m.peak_workers = std::max(m.peak_workers, first_budget.peak_workers());
  m.total_seconds = seconds_since(start);
  return second;
}

}  // namespace

Result<Execution> execute(const Prepared& prepared, const Options& options) {
  // prepare_with_local_files sets a node whenever spill is given, so this catches a single-table
  // plan prepared without spill but run with it.
  if (options.spill && !prepared.node) {
    return Err("spill execution requires a plan prepared with spill options");
  }
  QX_RETURN_IF_ERROR(check_cancel(options));
  // Checked again since these options need not be the ones the plan was prepared with.
  if (options.workers - 1 >= kMaxWorkers) return Err("workers must be 1..64");
  if (options.batch_rows == 0 || options.batch_rows > kMaxBatchRows) {
    return Err("batch size must be 1..131072");
  }
  if (options.spill && options.spill->automatic_retry) {
    return execute_with_spill_retry(prepared, options);
  }
  memory::Budget budget(options.memory_bytes);
  return run_attempt(prepared, options, budget);
}

}  // namespace quorlix::execute
