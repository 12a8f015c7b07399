/*
 * Cuts the work of an ordered query that wants its first k rows by discarding rows and row groups
 * that cannot be among them. Two cut-offs held in Shared drive this: a threshold batch whose last
 * row is the k-th kept so far, and a bound that lanes work out together from pooled key columns.
 * transform evaluates a batch, tests it against both, then offers the surviving keys to the pool,
 * whose compaction publishes the next bound. pruning applies the tighter leading key inside the
 * Parquet scan, and OutputThinning applies the threshold to a grouped child's rows. pool_keys must
 * set up the pool before offers can count.
 */
#include "execute/limit_lanes.h"

#include <cstring>

#include "arrow/compute/concat.h"
#include "arrow/compute/sort.h"
#include "arrow/compute/take.h"
#include "common/saturating.h"
#include "parquet/reader.h"
#include "rel.h"
#include "rel/probe.h"

namespace quorlix::execute::limit_lanes {

using types::int128;

// Whether evaluating e can raise no error on any row, which pruning and thinning_for need before
// rows are dropped ahead of an expression: a dropped row would take its error with it. The test is
// a whitelist walked down the tree, so an unknown kind counts as able to fail. A comparison of two
// columns of one type passes; with a sum as one operand it does not, since arithmetic falls to the
// false answers.
bool cannot_fail(const expr::Expr& e) {
  if (e.is<expr::kind::Column>() || e.is<expr::kind::Literal>()) return true;
  if (const auto* n = e.as<expr::kind::IsNull>()) return cannot_fail(*n->operand);
  if (const auto* n = e.as<expr::kind::Not>()) return cannot_fail(*n->operand);
  if (const auto* b = e.as<expr::kind::Binary>()) {
    if (b->op == expr::Op::And || b->op == expr::Op::Or) return cannot_fail(*b->left) && cannot_fail(*b->right);
    // Operands of differing types are refused even when each is harmless alone, so only
    // comparisons within one type pass.
    return expr::is_comparison(b->op) && b->left->type == b->right->type && cannot_fail(*b->left) &&
           cannot_fail(*b->right);
  }
  return false;
}

namespace {

// Conversions that accept every stored value.
bool decodes_without_checks(parquet::Conversion c) {
  switch (c) {
    case parquet::Conversion::Null:
    case parquet::Conversion::Boolean:
    case parquet::Conversion::Int32:
    case parquet::Conversion::Int64:
    case parquet::Conversion::Float:
    case parquet::Conversion::Double:
    case parquet::Conversion::Int32ToDecimal:
    case parquet::Conversion::Int64ToDecimal:
    case parquet::Conversion::Binary:
    case parquet::Conversion::FixedBinary: return true;
    // A conversion not listed above turns pruning off for scans that project it, so a newly added
    // one stays unpruned until it is listed here.
    default: return false;
  }
}

// The threshold row's leading key as the integer its column stores.
std::optional<int128> stored_value(const arrow::ArrayData& a, int64_t row) {
  // Decimals come back unscaled and the narrower integers widened to int128, so one comparison
  // serves every accepted type. A NULL or another type gives nothing, which callers take as having
  // no cut-off.
  if (!a.is_valid(row)) return std::nullopt;
  switch (a.type->id) {
    case arrow::TypeId::Decimal128: return a.decimal_value(row);
    case arrow::TypeId::Int64: return a.values<int64_t>()[row];
    case arrow::TypeId::Int32:
    case arrow::TypeId::Date32: return a.values<int32_t>()[row];
    default: return std::nullopt;
  }
}

}  // namespace

// Starts the pool afresh for rows ordered by `options`, one pending list per key column. The list
// count is read before `options` is moved from, so these statements must keep their order. A k of
// 0 leaves the pool off, as offer then returns at once.
void Shared::pool_keys(uint64_t k, std::vector<arrow::compute::SortOptions> options, memory::Budget budget) {
  std::lock_guard lock(pool_mutex_);
  pool_k_ = k;
  pool_pending_.assign(options.size(), {});
  pool_options_ = std::move(options);
  pool_budget_.emplace(std::move(budget));
  pool_pending_rows_ = 0;
  pool_best_.clear();
  pool_held_.clear();
}

// Adds one batch's key columns, given in the order of pool_options_, to the pool and compacts it
// once k rows are pending. With k = 100 and batches of 60 rows, the second offer brings 120 and
// compacts. Offers may be lost without harm: a bound needs k real rows that sort no later than it,
// not the best k, so a partial pool gives a looser bound but still a correct one.
void Shared::offer(const std::vector<arrow::ArrayRef>& keys, int64_t rows) {
  if (rows <= 0) return;
  // A lane that finds the pool busy drops its offer rather than wait, so compaction in one lane
  // does not stall the others.
  std::unique_lock lock(pool_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || pool_k_ == 0 || keys.size() != pool_options_.size() || keys.empty()) return;
  uint64_t bytes = 1024;
  // The pool keeps references to the caller's arrays, which therefore outlive the batch, so their
  // full size is charged here as well.
  for (const auto& a : keys) bytes = sat_add(bytes, arrow::memory_size(*a));
  const memory::Budget& budget = *pool_budget_;
  // Turns the pool off until pool_keys runs again, since a k of 0 refuses later offers. The bound
  // already published is left alone: the k rows behind it were seen, so it still holds.
  auto stop = [this] {
    pool_k_ = 0;
    pool_pending_.clear();
    pool_best_.clear();
    pool_held_.clear();
  };
  // The pool is optional, so it must leave half of the budget's limit free after its own charge.
  // With a limit of 1000 and an offer of 100 it needs 600 free, else it stops.
  if (budget.free_bytes() < sat_add(bytes, budget.limit() / 2)) return stop();
  auto held = budget.reserve(bytes);
  if (!held) return stop();
  pool_held_.push_back(std::move(*held));
  for (size_t c = 0; c < keys.size(); ++c) pool_pending_[c].push_back(keys[c]);
  pool_pending_rows_ += uint64_t(rows);
  if (pool_pending_rows_ >= pool_k_ && !compact_pool()) stop();
}

namespace {

// A row of `columns` (n >= k rows) with at least k rows ordering no later
// than it, and those rows (increasing). The row comes from a sorted sample
// of at most 512 rows, at the rank where k of n rows would fall, a little
// beyond; when the rows not after it fall short of k, a later sample row is
// tried, and after the sample's last the k-th row of the full sort.
Result<std::pair<uint32_t, std::vector<uint32_t>>> pick_bound(const std::vector<arrow::compute::SortColumn>& columns,
                                                             uint64_t k) {
  // Requires k of at least 1 and at most n; the full sort below reads entry k - 1.
  const int64_t n = columns[0].values->length;
  std::vector<arrow::ArrayRef> pivot;
  for (const auto& c : columns) pivot.push_back(c.values);
  const int64_t s = std::min<int64_t>(n, 512);
  std::vector<uint32_t> picks(static_cast<size_t>(s));
  // Evenly spaced rows, distinct and increasing because s is at most n. With n = 1000 the step is
  // just under two rows; with n of 512 or less the sample is every row.
  for (int64_t i = 0; i < s; ++i) picks[size_t(i)] = uint32_t(i * n / s);
  std::vector<arrow::compute::SortColumn> sample;
  for (const auto& c : columns) {
    QX_ASSIGN_OR_RETURN(arrow::ArrayRef a, arrow::compute::take_u32(*c.values, picks.data(), s));
    sample.push_back({std::move(a), c.options});
  }
  QX_ASSIGN_OR_RETURN(arrow::ArrayRef order, arrow::compute::lexsort_to_indices(sample));
  const uint32_t* sorted = order->values<uint32_t>();
  // For k = 100, n = 1000 and s = 512 the share is 51.2, a tenth more is 56.32, and the rank is
  // 57. Aiming a little far makes it likelier that the first try already has k rows. When k is
  // close to n the rank can reach s, and the loop is skipped for the full sort.
  int64_t rank = int64_t(double(k) * double(s) / double(n) * 1.1) + 1;
  while (rank < s) {
    const uint32_t row = picks[sorted[rank]];
    std::vector<uint32_t> kept;
    // The pivot is the same set of columns, so the tested row counts among its own kept rows, as
    // do its ties.
    QX_RETURN_IF_ERROR(arrow::compute::rows_not_after(columns, pivot, row, kept));
    if (kept.size() >= k) return std::make_pair(row, std::move(kept));
    // Moves a quarter of the way to the sample's end, at least one place so that the loop
    // finishes: from 57 of 512 the next rank is 170.
    rank += std::max<int64_t>(1, (s - rank) / 4);
  }
  // The first k rows of the full order sort no later than its k-th, so this path has at least k
  // kept rows whatever the ties.
  QX_ASSIGN_OR_RETURN(arrow::ArrayRef full, arrow::compute::lexsort_to_indices(columns));
  const uint32_t row = full->values<uint32_t>()[k - 1];
  std::vector<uint32_t> kept;
  QX_RETURN_IF_ERROR(arrow::compute::rows_not_after(columns, pivot, row, kept));
  return std::make_pair(row, std::move(kept));
}

}  // namespace

// Keeps the pooled rows not after a picked bound row (at least k of them;
// the exact first k, by a full sort, when ties would leave more than half
// as many again) and publishes that row. False when the pool cannot go on.
bool Shared::compact_pool() {
  // Runs with pool_mutex_ held by offer. Results are built in locals and the members replaced only
  // once nothing more can fail; on false, offer stops the pool.
  const memory::Budget& budget = *pool_budget_;
  std::vector<arrow::ArrayRef> all;
  std::vector<arrow::compute::SortColumn> columns;
  uint64_t collected = 0;
  for (size_t c = 0; c < pool_options_.size(); ++c) {
    std::vector<arrow::ArrayRef> parts;
    // Each column joins its parts in the same order, best rows first and then the pending batches,
    // so one row index means the same row in every column.
    if (!pool_best_.empty()) parts.push_back(pool_best_[c]);
    parts.insert(parts.end(), pool_pending_[c].begin(), pool_pending_[c].end());
    auto joined = arrow::compute::concat(parts);
    if (!joined) return false;
    collected = sat_add(collected, arrow::memory_size(**joined));
    columns.push_back({*joined, pool_options_[c]});
    all.push_back(std::move(*joined));
  }
  const int64_t n = all[0]->length;
  const uint64_t working = sat_add(collected, sat_mul(uint64_t(n), 8));
  if (budget.free_bytes() < sat_add(working, budget.limit() / 2)) return false;
  // Held until the function returns, covering the joined columns and 8 bytes a row while the sorts
  // and takes run.
  auto work = budget.reserve(working);
  if (!work) return false;
  if (uint64_t(n) < pool_k_) return true;  // cannot happen: compacted at k pending rows
  auto picked = pick_bound(columns, pool_k_);
  if (!picked) return false;
  uint32_t row = picked->first;
  std::vector<uint32_t> kept = std::move(picked->second);
  // With k = 100, up to 150 rows are kept as they are. If 200 rows all tie, the pick keeps all
  // 200, and the sort cuts them to exactly 100; without this, ties could make the pool grow at
  // each compaction. The bound moves to the k-th row, which still has k rows not after it.
  if (kept.size() > pool_k_ + pool_k_ / 2) {
    auto order = arrow::compute::lexsort_to_indices(columns);
    if (!order) return false;
    const uint32_t* o = (*order)->values<uint32_t>();
    kept.assign(o, o + pool_k_);
    row = o[pool_k_ - 1];
  }
  std::vector<arrow::ArrayRef> best;
  auto bound = std::make_shared<Bound>();
  uint64_t bytes = 1024;
  for (const auto& a : all) {
    auto taken = arrow::compute::take_u32(*a, kept.data(), int64_t(kept.size()));
    if (!taken) return false;
    bytes = sat_add(bytes, arrow::memory_size(**taken));
    best.push_back(std::move(*taken));
    // The bound row, copied out so the bound holds one row's bytes.
    auto one = arrow::compute::take_u32(*a, &row, 1);
    if (!one) return false;
    bound->keys.push_back(std::move(*one));
  }
  columns.clear();
  all.clear();
  // Charged before the old reservations are released, so a refusal comes while the pool is still
  // whole.
  auto held = budget.reserve(bytes);
  if (!held) return false;
  pool_held_.clear();
  pool_held_.push_back(std::move(*held));
  pool_best_ = std::move(best);
  for (auto& p : pool_pending_) p.clear();
  pool_pending_rows_ = 0;
  // Taken last and briefly, with pool_mutex_ already held; code that takes both locks must keep
  // this order or it can deadlock. A new Bound is swapped in rather than the old one edited, so a
  // lane still using the earlier one is undisturbed.
  std::lock_guard publish(mutex_);
  bound_ = std::move(bound);
  return true;
}

// Fills `kept` with the rows that can still be among the first k and returns true, or returns
// false when there is nothing to test against, in which case the caller keeps every row. Ascending
// with a threshold of 50, a bound of 40 keeps rows up to and including 40, while a bound of 50 or
// 60 leaves the threshold to keep those below 50.
Result<bool> rows_to_keep(const std::vector<arrow::compute::SortColumn>& columns,
                          const std::vector<arrow::ArrayRef>& threshold, int64_t threshold_row,
                          const Bound* bound, std::vector<uint32_t>& kept) {
  // The threshold drops the rows that tie it too (they come later in the
  // input); the bound keeps its ties, and is tested instead only when it
  // orders strictly before the threshold.
  bool by_bound = bound && bound->keys.size() == columns.size();
  if (by_bound && !threshold.empty()) {
    std::vector<arrow::compute::SortColumn> b;
    for (size_t i = 0; i < columns.size(); ++i) b.push_back({bound->keys[i], columns[i].options});
    std::vector<uint32_t> first;
    QX_RETURN_IF_ERROR(arrow::compute::rows_before(b, threshold, threshold_row, first));
    // `b` has a single row, so `first` is non-empty exactly when the bound sorts strictly before
    // the threshold.
    by_bound = !first.empty();
  }
  if (by_bound) {
    QX_RETURN_IF_ERROR(arrow::compute::rows_not_after(columns, bound->keys, 0, kept));
    return true;
  }
  if (threshold.empty()) return false;
  QX_RETURN_IF_ERROR(arrow::compute::rows_before(columns, threshold, threshold_row, kept));
  return true;
}

// Builds the factory that gives each file its row-group test and row predicate, both on the
// leading order key alone. `scan_column` is that key's place in `projection`, while `key_output`
// is its place among the plan's outputs, where the threshold batch holds it. An empty result means
// no pruning.
rel::RunContext::ScanPruningFactory pruning(const Prepared& prepared, std::shared_ptr<Shared> shared,
                                            std::vector<size_t> projection, size_t scan_column) {
  const bind::Plan& plan = prepared.plan;
  if (plan.order.empty() || scan_column >= projection.size()) return {};
  const size_t key_output = plan.order[0].index;
  const arrow::compute::SortOptions options{plan.order[0].descending, plan.order[0].nulls_first};
  return [shared, projection = std::move(projection), scan_column, key_output, options](
             const parquet::FileMetadataRef& metadata, const std::vector<const expr::Expr*>& predicates,
             bool key_filtered) -> rel::RunContext::ScanPruning {
    if (key_filtered || !metadata || !metadata->descriptor || !metadata->schema) return {};
    // Pruned rows do not reach these predicates, so one that could fail would raise its error or
    // not depending on how far the threshold had moved.
    for (const expr::Expr* p : predicates) {
      if (!cannot_fail(*p)) return {};
    }
    const auto& d = *metadata->descriptor;
    // The same holds for decoding: a pruned row's other columns may go undecoded, so each
    // projected column must be flat and of a conversion that accepts every value.
    for (size_t root : projection) {
      if (root >= d.roots.size() || !d.roots[root].flat) return {};
      const auto& leaf = d.leaves[size_t(d.roots[root].first_leaf)];
      if (!decodes_without_checks(leaf.conversion)) return {};
    }
    const size_t root = projection[scan_column];
    const auto& leaf = d.leaves[size_t(d.roots[root].first_leaf)];
    const auto id = leaf.arrow_type->id;
    // The statistics, the decoded values and the threshold are compared as plain signed integers,
    // so only columns whose stored integers sort as their values do are accepted. Floating-point
    // columns pass the decoding test above but stop here.
    const bool plain_signed = (leaf.conversion == parquet::Conversion::Int32 &&
                               (id == arrow::TypeId::Int32 || id == arrow::TypeId::Date32)) ||
                              (leaf.conversion == parquet::Conversion::Int64 && id == arrow::TypeId::Int64) ||
                              leaf.conversion == parquet::Conversion::Int32ToDecimal ||
                              leaf.conversion == parquet::Conversion::Int64ToDecimal;
    if (!plain_signed) return {};
    const int leaf_index = d.roots[root].first_leaf;
    // T's leading key, or nothing while fewer than k rows are kept or when
    // it is NULL (valid values may still come before a NULL); the lanes'
    // bound's leading key instead when that one is tighter.
    auto threshold = [shared, key_output, options]() -> std::optional<int128> {
      std::optional<int128> best;
      const arrow::BatchRef t = shared->threshold();
      if (t && t->num_rows > 0 && key_output < t->num_columns()) {
        best = stored_value(*t->column(key_output), t->num_rows - 1);
      }
      if (const auto b = shared->bound(); b && !b->keys.empty()) {
        const std::optional<int128> v = stored_value(*b->keys[0], 0);
        // Replaces the threshold's key only when strictly tighter: the larger value when
        // descending, the smaller when ascending.
        if (v && (!best || (options.descending ? *v > *best : *v < *best))) best = v;
      }
      return best;
    };
    rel::RunContext::ScanPruning out;
    // Asks for the cut-off anew for each group, so later groups gain from rows found meanwhile.
    // Missing statistics mean the group is read.
    out.skip = [shared, metadata, leaf_index, options, threshold](int group) {
      const std::optional<int128> t = threshold();
      if (!t) return false;
      const parquet::ColumnStatistics s = parquet::column_statistics(*metadata, group, leaf_index);
      // NULLs that sort first come before any threshold, and min and max say nothing of them, so a
      // group that has or may have some must be read.
      if (options.nulls_first && (!s.null_count || *s.null_count > 0)) return false;
      // Strict, because a row tying on the leading key may still win on a later one. Ascending
      // with a cut-off of 100, a group whose min is 101 is skipped and one whose min is 100 is
      // read.
      const bool skip = options.descending ? (s.max && int128(*s.max) < *t) : (s.min && int128(*s.min) > *t);
      if (skip) shared->skipped_groups.fetch_add(1);
      return skip;
    };
    const parquet::ProjectionMask mask = parquet::ProjectionMask::of_roots(d.roots.size(), {root});
    out.predicate = [shared, mask, options, threshold](const parquet_scan::ErrorSlotRef&) {
      parquet::RowPredicate predicate;
      predicate.projection = mask;
      predicate.evaluate = [shared, options, threshold](const arrow::RecordBatch& batch) -> Result<arrow::ArrayRef> {
        const int64_t n = batch.num_rows;
        auto bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
        uint8_t* out = bits->mutable_data();
        // Read once per batch, so all its rows meet the same cut-off.
        const std::optional<int128> t = threshold();
        if (!t || batch.num_columns() != 1) {
          // Without a cut-off every bit is set and every row stays; pruned_rows is left unchanged.
          std::memset(out, 0xFF, size_t(arrow::bytes_for_bits(n)));
          return arrow::make_array(arrow::boolean(), n, {nullptr, std::move(bits)});
        }
        const arrow::ArrayData& a = *batch.column(0);
        // A row stays unless its key sorts strictly after T's; NULLs stay
        // only when they sort first.
        auto keep = [&](auto value) {
          int64_t kept = 0;
          for (int64_t r = 0; r < n; ++r) {
            bool k;
            if (!a.is_valid(r)) {
              k = options.nulls_first;
            } else {
              const int128 v = value(r);
              k = options.descending ? v >= *t : v <= *t;
            }
            // Bits are set and not cleared, so a dropped row depends on its bit starting at zero.
            if (k) {
              arrow::set_bit(out, r);
              ++kept;
            }
          }
          shared->pruned_rows.fetch_add(uint64_t(n - kept));
        };
        switch (a.type->id) {
          case arrow::TypeId::Decimal128: keep([&](int64_t r) { return a.decimal_value(r); }); break;
          case arrow::TypeId::Int64: {
            const int64_t* v = a.values<int64_t>();
            keep([v](int64_t r) { return int128(v[r]); });
            break;
          }
          case arrow::TypeId::Int32:
          case arrow::TypeId::Date32: {
            const int32_t* v = a.values<int32_t>();
            keep([v](int64_t r) { return int128(v[r]); });
            break;
          }
          default: std::memset(out, 0xFF, size_t(arrow::bytes_for_bits(n)));
        }
        return arrow::make_array(arrow::boolean(), n, {nullptr, std::move(bits)});
      };
      return predicate;
    };
    return out;
  };
}

// Makes the per-batch step of a lane: normalize the inputs, filter, project, drop hopeless rows,
// offer the keys. `positions` gives, for each of plan.columns in order, the batch column that
// holds it. `prepared` is captured by pointer and must outlive the returned Transform.
Result<parquet_scan::Transform> transform(const Prepared& prepared, arrow::SchemaRef output_schema,
                                          std::shared_ptr<Shared> shared,
                                          std::optional<parquet_scan::Transform> inner,
                                          std::vector<uint64_t> positions, const Options& options,
                                          const memory::Budget& budget) {
  const bind::Plan& plan = prepared.plan;
  std::vector<std::pair<uint64_t, types::Type>> input_list;
  for (uint64_t c : plan.columns) {
    if (c >= prepared.schema->num_fields()) return Err("planner removed a required column");
    QX_ASSIGN_OR_RETURN(types::Type t, types::Type::from_field(*prepared.schema->field(c)));
    input_list.emplace_back(c, t);
  }
  if (positions.size() != input_list.size()) return Err("internal: plan input width mismatch");
  const size_t width = prepared.schema->num_fields();
  const Prepared* plan_ref = &prepared;
  return parquet_scan::Transform(
      [plan_ref, output_schema, shared, inner = std::move(inner), positions = std::move(positions),
       input_list, width, options, budget](arrow::BatchRef batch) -> Result<parquet_scan::TransformedBatch> {
        constexpr std::string_view kCancelled = "cancelled: query execution";
        if (options.cancelled()) return Err(std::string(kCancelled));
        const Prepared& prepared = *plan_ref;
        const bind::Plan& plan = prepared.plan;
        std::optional<memory::Reservation> held;
        if (inner) {
          QX_ASSIGN_OR_RETURN(parquet_scan::TransformedBatch t, (*inner)(std::move(batch)));
          batch = std::move(t.batch);
          held.emplace(std::move(t.reservation));
        } else {
          QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(arrow::memory_size(*batch)));
          held.emplace(std::move(r));
        }
        expr::Input input;
        // Sized to the whole schema, with only the plan's columns filled in, because values are
        // stored under their schema index rather than their place in the batch.
        input.columns.resize(width);
        input.rows = uint64_t(batch->num_rows);
        for (size_t k = 0; k < input_list.size(); ++k) {
          const size_t column = size_t(positions[k]);
          if (column >= size_t(batch->num_columns())) return Err("internal: plan input width mismatch");
          QX_ASSIGN_OR_RETURN(expr::Value v,
                              expr::normalize_input(batch->column(column), input_list[k].second, budget));
          input.columns[input_list[k].first] = std::move(v);
        }
        // The batch is let go before its reservation, so this step does not hold bytes it no
        // longer accounts for.
        batch.reset();
        held.reset();
        shared->input_rows.fetch_add(input.rows);
        shared->batches.fetch_add(1);
        if (plan.filter) {
          QX_ASSIGN_OR_RETURN(expr::Value mask, plan.filter->eval(input, budget));
          QX_ASSIGN_OR_RETURN(input, filter_input(input, expr::boolean(mask), budget, true));
        }
        shared->filtered_rows.fetch_add(input.rows);
        QX_ASSIGN_OR_RETURN(auto projected, project_outputs(prepared, output_schema, input, budget));
        // Drops the input columns before the key test, so they are not held through the take
        // below.
        input = expr::Input{};
        arrow::BatchRef out = std::move(projected.first);
        const arrow::BatchRef threshold = out->num_rows > 0 ? shared->threshold() : nullptr;
        const std::shared_ptr<const Bound> bound = out->num_rows > 0 ? shared->bound() : nullptr;
        if (threshold || bound) {
          std::vector<arrow::compute::SortColumn> columns;
          std::vector<arrow::ArrayRef> pivot;
          for (const auto& o : plan.order) {
            // With no threshold the pivot stays empty, which rows_to_keep reads as having only the
            // bound to test.
            columns.push_back({out->column(o.index), {o.descending, o.nulls_first}});
            if (threshold) pivot.push_back(threshold->column(o.index));
          }
          std::vector<uint32_t> before;
          QX_ASSIGN_OR_RETURN(const bool tested,
                              rows_to_keep(columns, pivot, threshold ? threshold->num_rows - 1 : 0,
                                           bound.get(), before));
          // When every row survives, the batch goes on without a copy.
          if (tested && before.size() < uint64_t(out->num_rows)) {
            QX_ASSIGN_OR_RETURN(out, arrow::compute::take_batch_u32(*out, before.data(), int64_t(before.size()), output_schema));
          }
        }
        // Offered after the test, so the pool receives contenders rather than rows already ruled
        // out.
        if (out->num_rows > 0) {
          std::vector<arrow::ArrayRef> keys;
          for (const auto& o : plan.order) keys.push_back(out->column(o.index));
          shared->offer(keys, out->num_rows);
        }
        uint64_t bytes = 256;
        for (const auto& c : out->columns) bytes = sat_add(bytes, arrow::memory_size(*c));
        QX_ASSIGN_OR_RETURN(memory::Reservation reservation, budget.reserve(bytes));
        if (options.cancelled()) return Err(std::string(kCancelled));
        return parquet_scan::TransformedBatch{std::move(out), std::move(reservation), false};
      });
}

// Drops the child's rows that do not sort strictly before the threshold's last row, ahead of the
// plan that would evaluate them. The members `columns`, `options` and `order` run in parallel, one
// entry per order key: the child's column, its sort options and the threshold's column. Apart from
// a failure in the final take, trouble returns the batch unchanged.
Result<arrow::BatchRef> OutputThinning::thin(arrow::BatchRef batch, const memory::Budget& budget) const {
  const int64_t rows = batch->num_rows;
  const arrow::BatchRef threshold = rows > 0 && shared ? shared->threshold() : nullptr;
  if (!threshold || threshold->num_rows == 0) return batch;
  std::vector<arrow::compute::SortColumn> keys;
  std::vector<arrow::ArrayRef> pivot;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] >= size_t(batch->num_columns()) || order[i] >= size_t(threshold->num_columns())) return batch;
    const arrow::ArrayRef& key = batch->column(columns[i]);
    const arrow::ArrayRef& against = threshold->column(order[i]);
    if (!(*key->type == *against->type)) return batch;
    keys.push_back({key, options[i]});
    pivot.push_back(against);
  }
  // Only advice: a test that cannot be made leaves the batch to the
  // consumer, which tests it itself.
  std::vector<uint32_t> before;
  if (!arrow::compute::rows_before(keys, pivot, threshold->num_rows - 1, before)) return batch;
  if (before.size() == uint64_t(rows)) return batch;
  // The thinner copy, paid for at what the take allocates while both are
  // held; refused, the batch goes as it is.
  uint64_t bytes = 256;
  for (const auto& c : batch->columns) {
    const Result<uint64_t> taken = rel::probe::taken_bytes(*c, before.data(), before.size());
    if (!taken) return batch;
    bytes = sat_add(bytes, *taken);
  }
  auto held = budget.reserve(bytes);
  if (!held) return batch;
  QX_ASSIGN_OR_RETURN(arrow::BatchRef thinner, arrow::compute::take_batch_u32(*batch, before.data(), int64_t(before.size())));
  const uint64_t dropped = uint64_t(rows) - before.size();
  // Dropped rows do not reach the plan's own counting, so they are counted here. Both counters
  // rise alike because thinning_for refuses plans with a filter.
  shared->input_rows.fetch_add(dropped);
  shared->filtered_rows.fetch_add(dropped);
  return thinner;
}

// Returns the column mapping for thin, or null when dropping the child's rows early could change
// the outcome. The child must be a grouped plan and this one ungrouped, since an aggregation needs
// all its input rows. `shared` is not set here, and until it is, thin passes batches through.
std::shared_ptr<OutputThinning> thinning_for(const Prepared& prepared, const rel::Node& child) {
  const bind::Plan& plan = prepared.plan;
  const auto* below = child.as<rel::op::Plan>();
  if (!below || !below->plan.grouped || plan.grouped || plan.filter || plan.order.empty()) {
    return nullptr;
  }
  for (const auto& out : plan.outputs) {
    const auto* e = std::get_if<bind::Output::Expr>(&out.value);
    // Every output is checked, not just the order keys, because a dropped row skips them all and
    // an error from any would be lost.
    if (!e || !cannot_fail(e->expression)) return nullptr;
  }
  auto made = std::make_shared<OutputThinning>();
  for (const auto& o : plan.order) {
    if (o.index >= plan.outputs.size()) return nullptr;
    // The loop above has returned unless every output holds an Expr, so this get cannot throw.
    const auto& e = std::get<bind::Output::Expr>(plan.outputs[o.index].value).expression;
    const auto* column = e.as<expr::kind::Column>();
    // The order key must be a bare child column, so that thin can compare the child's values with
    // the threshold's without evaluating anything.
    if (!column || column->index >= child.schema->num_fields()) return nullptr;
    made->columns.push_back(size_t(column->index));
    made->options.push_back({o.descending, o.nulls_first});
    made->order.push_back(o.index);
  }
  return made;
}

}  // namespace quorlix::execute::limit_lanes
