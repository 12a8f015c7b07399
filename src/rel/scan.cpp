// The Scan operator: decodes the projected columns of one Parquet file batch
// by batch, with up to two Parquet row filters evaluated while decoding (a
// join's runtime key filter, then the predicate a Filter above registered
// for this node; rows they drop are never decoded for the other columns),
// charges each batch to the budget while the parent works on it, and folds
// the reader's and the filters' counters into the metrics.
#include <chrono>
#include <mutex>
#include <set>

#include <unistd.h>

#include "common/saturating.h"
#include "parquet_scan.h"
#include "rel/filter.h"
#include "rel/key_filter.h"
#include "rel/operators.h"
#include "execute/metrics.h"

namespace quorlix::rel {

namespace {

using Clock = std::chrono::steady_clock;
using execute::seconds_since;

// Shared by every row filter predicate of one Scan (scan lanes included).
struct RowFilterCounters {
  std::mutex mutex;
  uint64_t rows = 0;
  uint64_t bytes = 0;
  double seconds = 0;
};

}  // namespace

Status run_scan(const Node& node, const op::Scan& scan, RunContext& context, const Sink& sink) {
  const auto& options = context.options;
  auto& metrics = context.metrics;
  QX_ASSIGN_OR_RETURN(int fd, parquet_scan::open_read_only(scan.path));
  parquet_scan::FdGuard guard{fd};
  QX_ASSIGN_OR_RETURN(parquet::FileMetadataRef metadata, parquet_scan::external_metadata(fd, options.optimise));
  const size_t roots = metadata->schema->num_fields();
  for (size_t c : scan.projection) {
    if (c >= roots) return Err("planner removed a required column");
  }
  for (const auto& rg : metadata->footer.row_groups) {
    for (const auto& leaf : metadata->descriptor->leaves) {
      const bool projected = std::find(scan.projection.begin(), scan.projection.end(),
                                       size_t(leaf.root_index)) != scan.projection.end();
      if (!projected || size_t(leaf.leaf_index) >= rg.columns.size()) continue;
      const auto& md = rg.columns[size_t(leaf.leaf_index)].meta_data;
      if (md && md->total_compressed_size > 0) {
        metrics.projected_file_bytes =
            sat_add(metrics.projected_file_bytes, uint64_t(md->total_compressed_size));
      }
    }
  }
  const auto projection = parquet::ProjectionMask::of_roots(roots, scan.projection);
  auto counters = std::make_shared<RowFilterCounters>();

  // Row filter predicates in evaluation order: a join's runtime key filter
  // first (it is the cheaper and usually the more selective test), then the
  // pushed WHERE predicate, which then sees only the rows the keys kept.
  using PredicateFactory = std::function<parquet::RowPredicate(const parquet_scan::ErrorSlotRef&)>;
  std::vector<PredicateFactory> predicates;

  // The scan positions `read` renumbered to 0, 1, ... in ascending order
  // (the columns a predicate's own projection delivers), and that projection.
  const auto renumbering = [&](const std::set<uint64_t>& read)
      -> Result<std::pair<std::vector<std::optional<uint64_t>>, parquet::ProjectionMask>> {
    std::vector<std::optional<uint64_t>> renumber(scan.projection.size());
    std::vector<size_t> file_columns;
    uint64_t k = 0;
    for (uint64_t position : read) {
      if (position >= renumber.size()) return Err("planner removed a required column");
      renumber[position] = k++;
      file_columns.push_back(scan.projection[position]);
    }
    return std::pair{std::move(renumber), parquet::ProjectionMask::of_roots(roots, file_columns)};
  };

  // A consumer's pruning: its row predicate goes first (it reads one column
  // and, once tight, keeps few rows for every later test).
  parquet_scan::GroupSkip skip;
  if (auto it = context.scan_pruning.find(&node); it != context.scan_pruning.end() && it->second) {
    std::vector<const expr::Expr*> evaluated;
    for (const auto* map : {&context.row_predicates, &context.exact_predicates}) {
      if (auto p = map->find(&node); p != map->end()) evaluated.push_back(&p->second);
    }
    RunContext::ScanPruning pruning = it->second(metadata, evaluated, context.key_filters.contains(&node));
    skip = std::move(pruning.skip);
    if (pruning.predicate) {
      // It reads every decoded row, so it counts them.
      predicates.push_back([make = std::move(pruning.predicate),
                            counters](const parquet_scan::ErrorSlotRef& slot) {
        parquet::RowPredicate predicate = make(slot);
        predicate.evaluate = [inner = std::move(predicate.evaluate),
                              counters](const arrow::RecordBatch& batch) -> Result<arrow::ArrayRef> {
          {
            std::lock_guard lock(counters->mutex);
            counters->rows += uint64_t(batch.num_rows);
          }
          return inner(batch);
        };
        return predicate;
      });
    }
  }

  // Key filters in registration order; the first sees (and counts) every
  // decoded row, each later one only the rows the earlier ones kept.
  bool first_key_filter = true;
  for (const auto& registered : key_filters_of(context, &node)) {
    auto filter = std::make_shared<ScanKeyFilter>(*registered);
    std::set<uint64_t> read;
    for (const auto& key : filter->keys) key.columns(read);
    if (read.empty() && !scan.projection.empty()) read.insert(0);
    QX_ASSIGN_OR_RETURN(auto renumbered, renumbering(read));
    for (auto& key : filter->keys) QX_RETURN_IF_ERROR(key.remap_columns(renumbered.first));
    if (filter->numeric) ++metrics.numeric_membership_filters;
    if (filter->pair) ++metrics.pair_membership_filters;
    if (first_key_filter) {
      ++metrics.key_filter_scans;
    } else {
      ++metrics.further_key_filters;
    }
    predicates.push_back([filter = std::shared_ptr<const ScanKeyFilter>(std::move(filter)),
                          mask = std::move(renumbered.second), budget = context.budget, counters,
                          count_rows = first_key_filter](const parquet_scan::ErrorSlotRef& slot) {
      parquet::RowPredicate predicate;
      predicate.projection = mask;
      predicate.evaluate = [filter, budget, counters, count_rows,
                            slot](const arrow::RecordBatch& batch) -> Result<arrow::ArrayRef> {
        const auto started = Clock::now();
        auto mask = scan_key_mask(batch, *filter, budget);
        if (!mask) {
          slot->record(mask.error());
          return Err(mask.error());
        }
        std::lock_guard lock(counters->mutex);
        if (count_rows) counters->rows += uint64_t(batch.num_rows);
        counters->bytes = sat_add(counters->bytes, arrow::memory_size(batch));
        counters->seconds += seconds_since(started);
        return std::move(*mask);
      };
      return predicate;
    });
    first_key_filter = false;
  }

  if (auto it = context.row_predicates.find(&node); it != context.row_predicates.end()) {
    expr::Expr predicate = it->second;
    std::set<uint64_t> read;
    predicate.columns(read);
    if (read.empty() && !scan.projection.empty()) read.insert(0);
    QX_ASSIGN_OR_RETURN(auto renumbered, renumbering(read));
    QX_RETURN_IF_ERROR(predicate.remap_columns(renumbered.first));
    // Behind a key filter the rows were counted already, as every decoded row.
    const bool count_rows = predicates.empty();
    ++metrics.pushed_predicate_scans;
    predicates.push_back([expression = std::make_shared<const expr::Expr>(std::move(predicate)),
                          mask = std::move(renumbered.second), budget = context.budget, counters,
                          count_rows](const parquet_scan::ErrorSlotRef& slot) {
      parquet::RowPredicate predicate;
      predicate.projection = mask;
      predicate.evaluate = [expression, budget, counters, count_rows,
                            slot](const arrow::RecordBatch& batch) -> Result<arrow::ArrayRef> {
        const auto started = Clock::now();
        auto value = [&]() -> Result<expr::Value> {
          QX_ASSIGN_OR_RETURN(expr::Input in, input(batch, budget, expression.get()));
          return expression->eval(in, budget);
        }();
        if (!value) {
          slot->record(value.error());
          return Err(value.error());
        }
        std::lock_guard lock(counters->mutex);
        if (count_rows) counters->rows += uint64_t(batch.num_rows);
        counters->bytes = sat_add(counters->bytes, arrow::memory_size(batch));
        counters->seconds += seconds_since(started);
        return value->array;
      };
      return predicate;
    });
  }
  parquet_scan::RowFilterFactory factory;
  if (!predicates.empty()) {
    factory = [predicates](const parquet_scan::ErrorSlotRef& slot) -> std::optional<parquet::RowFilter> {
      parquet::RowFilter filter;
      for (const auto& make : predicates) filter.predicates.push_back(make(slot));
      return filter;
    };
  }

  auto exact_counters = std::make_shared<parquet_scan::ExactFilterCounters>();
  std::optional<parquet_scan::Transform> transform;
  if (auto it = context.exact_predicates.find(&node); it != context.exact_predicates.end()) {
    ++metrics.exact_filter_scans;
    QX_ASSIGN_OR_RETURN(arrow::SchemaRef projected, metadata->schema->project(scan.projection));
    QX_ASSIGN_OR_RETURN(parquet_scan::Transform t,
                        parquet_scan::exact_filter(it->second, *projected, context.budget, options,
                                                   false, exact_counters));
    transform = std::move(t);
  }
  const bool exact = transform.has_value();
  bool wrapped = false;
  if (auto it = context.scan_transforms.find(&node); it != context.scan_transforms.end()) {
    const auto exact_predicate = context.exact_predicates.find(&node);
    const expr::Expr* predicate =
        exact_predicate != context.exact_predicates.end() ? &exact_predicate->second : nullptr;
    QX_ASSIGN_OR_RETURN(parquet_scan::Transform t,
                        it->second(std::move(transform), predicate, exact_counters));
    transform = std::move(t);
    wrapped = true;
  }

  // A predicate over one text column only (the Scan's exact filter or the
  // Filter's own above it) drops rows from one test per dictionary entry,
  // before the column's text is built for every row; the readers then keep
  // that column's entry numbers instead of its bytes.
  parquet_scan::DeferredText deferred;
  if (options.optimise && !factory) {
    const expr::Expr* prefilter = nullptr;
    const bool from_exact = exact;
    if (auto it = context.exact_predicates.find(&node); it != context.exact_predicates.end()) {
      prefilter = &it->second;
    } else if (auto p = context.text_prefilters.find(&node); p != context.text_prefilters.end()) {
      prefilter = &p->second;
    }
    auto column = prefilter ? parquet_scan::entry_wise_column(*prefilter) : std::nullopt;
    // Of a conjunction that cannot fail, the first term over one text column
    // will do: a row it rejects fails the whole predicate, which is still
    // applied after (and would have raised no error on that row).
    std::vector<expr::Expr> terms;
    std::optional<size_t> chosen_term;
    if (prefilter && !column && scan_predicate::never_fails(*prefilter)) {
      expr::simplify_boolean::terms(*prefilter, expr::Op::And, terms);
      for (size_t i = 0; i < terms.size(); ++i) {
        const auto& term = terms[i];
        if (auto c = parquet_scan::entry_wise_column(term); c && *c < scan.projection.size()) {
          const size_t root = scan.projection[*c];
          const auto& d = *metadata->descriptor;
          if (root < d.roots.size() && d.roots[root].flat &&
              d.leaves[size_t(d.roots[root].first_leaf)].conversion == parquet::Conversion::Utf8) {
            prefilter = &term;
            column = c;
            chosen_term = i;
            break;
          }
        }
      }
    }
    if (column && *column < scan.projection.size()) {
      const size_t root = scan.projection[*column];
      const auto& d = *metadata->descriptor;
      if (root < d.roots.size() && d.roots[root].flat &&
          d.leaves[size_t(d.roots[root].first_leaf)].conversion == parquet::Conversion::Utf8) {
        // The Scan's own exact filter need not test again what the entry
        // verdicts decided: on the rows they kept, the predicate (or its
        // chosen term) is TRUE, so the whole predicate is the conjunction of
        // the other terms there (none of which can fail), or TRUE itself.
        // A consumer's wrapping keeps the whole test.
        std::optional<parquet_scan::KeptRows> kept;
        if (from_exact && !wrapped) {
          kept = parquet_scan::KeptRows{std::nullopt, exact_counters};
          if (chosen_term) {
            std::vector<expr::Expr> rest;
            for (size_t i = 0; i < terms.size(); ++i) {
              if (i != *chosen_term) rest.push_back(terms[i]);
            }
            if (!rest.empty()) kept->rest = expr::simplify_boolean::join(std::move(rest), expr::Op::And);
          }
        }
        QX_ASSIGN_OR_RETURN(parquet_scan::Transform t,
                            parquet_scan::text_prefilter(*prefilter, size_t(*column), context.budget,
                                                         options, std::move(transform), std::move(kept)));
        transform = std::move(t);
        // The scan's other text columns wait as entry numbers too: only
        // the kept rows' text is built.
        for (size_t other : scan.projection) {
          if (other < d.roots.size() && d.roots[other].flat &&
              d.leaves[size_t(d.roots[other].first_leaf)].conversion == parquet::Conversion::Utf8) {
            deferred.push_back(other);
          }
        }
      }
    }
  }

  // Without a text prefilter, the consumer's transform may still take some
  // text columns as entry numbers (group keys it codes by entry, arguments
  // it evaluates once per entry).
  if (deferred.empty() && wrapped && options.optimise && !factory) {
    if (auto it = context.deferred_text.find(&node); it != context.deferred_text.end()) {
      const auto& d = *metadata->descriptor;
      for (size_t at : it->second) {
        if (at >= scan.projection.size()) continue;
        const size_t root = scan.projection[at];
        if (root < d.roots.size() && d.roots[root].flat &&
            d.leaves[size_t(d.roots[root].first_leaf)].conversion == parquet::Conversion::Utf8) {
          deferred.push_back(root);
        }
      }
    }
  }

  const auto opening = Clock::now();
  QX_ASSIGN_OR_RETURN(auto reader,
                      parquet_scan::Reader::with_transform(scan.path, guard.release(), metadata,
                                                           projection, factory, transform,
                                                           options, context.budget, std::move(skip),
                                                           std::move(deferred)));
  metrics.scan_seconds += seconds_since(opening);
  while (true) {
    if (options.cancelled()) return Err(std::string(kCancelled));
    const auto reading = Clock::now();
    auto item = reader->next();
    if (!item) return Err(std::move(item).error());
    if (options.cancelled()) return Err(std::string(kCancelled));
    metrics.scan_seconds += seconds_since(reading);
    if (!*item) break;
    arrow::BatchRef batch = std::move(**item);
    const uint64_t bytes = arrow::memory_size(*batch);
    QX_ASSIGN_OR_RETURN(memory::Reservation held, context.budget.reserve(bytes));
    reader->transfer_batch_ownership();
    // A wrapping consumer counts the rows and bytes it was handed.
    if (!exact && !wrapped) {
      metrics.scan_bytes = sat_add(metrics.scan_bytes, bytes);
      if (!factory) metrics.input_rows += uint64_t(batch->num_rows);
    }
    QX_RETURN_IF_ERROR(sink(std::move(batch)));
  }
  if (factory) {
    std::lock_guard lock(counters->mutex);
    metrics.input_rows += counters->rows;
    metrics.scan_bytes = sat_add(metrics.scan_bytes, counters->bytes);
    metrics.filter_seconds += counters->seconds;
    if (!reader->parallel()) {
      metrics.scan_seconds = std::max(0.0, metrics.scan_seconds - counters->seconds);
    }
  }
  if (exact) {
    std::lock_guard lock(exact_counters->mutex);
    metrics.scan_bytes = sat_add(metrics.scan_bytes, exact_counters->bytes_in);
    if (!factory) metrics.input_rows += exact_counters->rows_in;
    metrics.filter_seconds += exact_counters->seconds;
    if (!reader->parallel()) {
      metrics.scan_seconds = std::max(0.0, metrics.scan_seconds - exact_counters->seconds);
    }
    metrics.exact_filter_batches += exact_counters->batches;
    metrics.exact_filter_rows_in += exact_counters->rows_in;
    metrics.exact_filter_rows_out += exact_counters->rows_out;
  }
  const auto statistics = reader->statistics();
  metrics.scan_cached_readers += statistics.cached_readers;
  metrics.scan_rows_from_cache += statistics.rows_from_cache;
  metrics.scan_rows_decoded += statistics.rows_decoded;
  metrics.scan_bytes_read += statistics.bytes_read;
  return Ok();
}

}  // namespace quorlix::rel
