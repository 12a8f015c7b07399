// CteMaterialize: build once per id, replay to every reference, filtered
// and in parallel where that pays.
#include "rel/replay.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "arrow/compute/filter.h"
#include "common/saturating.h"
#include "rel/key_filter.h"
#include "rel/operators.h"
#include "rel/probe.h"
#include "spill_partition.h"
#include "execute/metrics.h"

namespace quorlix::rel {

namespace {

using Clock = std::chrono::steady_clock;

using execute::seconds_since;

// Keeps the rows of `batch` whose key may be a build key of the join that
// installed `filter`. The caller holds the reservation for the mask and the
// filtered copy (2 x batch memory + 256) while the result lives.
Result<arrow::BatchRef> key_filtered(const arrow::RecordBatch& batch, const ScanKeyFilter& filter,
                                     const memory::Budget& budget) {
  QX_ASSIGN_OR_RETURN(arrow::ArrayRef mask, scan_key_mask(batch, filter, budget));
  return arrow::compute::filter_batch(batch, *mask);
}

// 2 x (batch memory) + 256, saturating so that the budget refuses it.
uint64_t key_filter_bytes(const arrow::RecordBatch& batch) {
  return sat_add(sat_mul(arrow::memory_size(batch), 2), replay::kBatchOverheadBytes);
}

#ifdef QX_TEST_HOOKS
std::atomic<uint64_t> g_first_read_batches{0};
void count_first_read_batch() { g_first_read_batches.fetch_add(1, std::memory_order_relaxed); }
#else
void count_first_read_batch() {}
#endif

}  // namespace

Result<std::shared_ptr<const Materialized>> materialized_storage(
    RunContext& context, uint64_t id, const Node& child, bool shared,
    const std::function<void(const arrow::BatchRef&)>* kept) {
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
      const uint64_t bytes = sat_add(arrow::held_memory_size(*batch), replay::kBatchOverheadBytes);
      QX_ASSIGN_OR_RETURN(memory::Reservation r, context.budget.reserve(bytes));
      built->reservations.push_back(std::move(r));
      built->batches.push_back(std::move(batch));
      if (kept) (*kept)(built->batches.back());
      return Ok();
    }));
  }
  ++(shared ? context.metrics.shared_scan_materializations : context.metrics.cte_materializations);
  context.materialized.emplace(id, built);
  return std::shared_ptr<const Materialized>(std::move(built));
}

namespace replay {

#ifdef QX_TEST_HOOKS
namespace testing {
uint64_t first_read_batches() { return g_first_read_batches.load(std::memory_order_relaxed); }
}  // namespace testing
#endif

const Node* below_renames(const Node& node) {
  const Node* at = &node;
  while (true) {
    if (const auto* r = at->as<op::Rename>()) {
      at = r->child.get();
    } else if (const auto* p = at->as<op::ColumnProject>()) {
      at = p->child.get();
    } else {
      break;
    }
  }
  return at;
}

const Node* first_read_below(const Node& child, const RunContext& context) {
  const auto& options = context.options;
  if (!options.optimise || options.workers < 2 || context.spill) {
    return nullptr;
  }
  const Node* at = below_renames(child);
  const auto* cte = at->as<op::CteMaterialize>();
  if (cte == nullptr || cte->shared || context.materialized.contains(cte->id)) return nullptr;
  return at;
}

uint64_t first_read_room(const arrow::RecordBatch& batch) {
  return sat_add(sat_mul(arrow::memory_size(batch), 8), uint64_t(1) << 20);
}

bool accepts_consumer_work(const Node& node, const RunContext& context) {
  const auto* cte = node.as<op::CteMaterialize>();
  const auto& options = context.options;
  return cte != nullptr && !cte->shared && options.optimise &&
         options.workers >= kMinLaneWorkers && !context.spill;
}

bool ready(const Node& node, const RunContext& context) {
  const Node* at = below_renames(node);
  if (!accepts_consumer_work(*at, context)) return false;
  const auto it = context.materialized.find(at->as<op::CteMaterialize>()->id);
  return it != context.materialized.end() && it->second->spill_files.empty();
}

Result<Target> target(const Node& node, expr::Expr predicate) {
  const Node* current = &node;
  while (true) {
    if (const auto* m = current->as<op::CteMaterialize>()) {
      if (!m->shared) return Target{};
      return Target{{current, std::move(predicate)}};
    }
    if (const auto* r = current->as<op::Rename>()) {
      current = r->child.get();
      continue;
    }
    if (const auto* p = current->as<op::ColumnProject>()) {
      std::vector<std::optional<uint64_t>> mapping(p->columns.begin(), p->columns.end());
      QX_RETURN_IF_ERROR(predicate.remap_columns(mapping));
      current = p->child.get();
      continue;
    }
    return Target{};
  }
}

Result<Work> transform(const arrow::BatchRef& batch, const ScanKeyFilter* key_filter,
                       const parquet_scan::Transform* replay_filter, const memory::Budget& budget,
                       const ordered_batches::WorkerCalls& calls) {
  QX_RETURN_IF_ERROR(calls.credit());
  const auto started = Clock::now();
  Work work;
  work.rows = uint64_t(batch->num_rows);
  arrow::BatchRef current = batch;
  memory::Reservation key_held;
  if (key_filter) {
    QX_ASSIGN_OR_RETURN(key_held, budget.reserve(key_filter_bytes(*batch)));
    QX_ASSIGN_OR_RETURN(current, key_filtered(*batch, *key_filter, budget));
  }
  QX_RETURN_IF_ERROR(calls.credit());
  if (replay_filter) {
    QX_ASSIGN_OR_RETURN(parquet_scan::TransformedBatch filtered, (*replay_filter)(std::move(current)));
    QX_ASSIGN_OR_RETURN(filtered, parquet_scan::unjoined(std::move(filtered)));
    work.seconds = seconds_since(started);
    QX_RETURN_IF_ERROR(calls.credit());
    if (filtered.batch->num_rows > 0) QX_RETURN_IF_ERROR(calls.emit(std::move(filtered.batch)));
    return work;
  }
  work.seconds = seconds_since(started);
  QX_RETURN_IF_ERROR(calls.credit());
  QX_RETURN_IF_ERROR(calls.emit(std::move(current)));
  return work;
}

namespace {

// Up to `wanted` replay workers for `batches` under `spare` active ones, as
// many as the free budget pays for at the per-worker estimate; nothing
// (replay serially) below 2.
std::optional<ordered_batches::Configuration> granted(const std::vector<arrow::BatchRef>& batches,
                                                      uint64_t wanted, uint64_t spare,
                                                      const memory::Budget& budget) {
  uint64_t largest_bytes = 0, largest_rows = 0;
  for (const auto& b : batches) {
    largest_bytes = std::max<uint64_t>(largest_bytes, arrow::memory_size(*b));
    largest_rows = std::max<uint64_t>(largest_rows, uint64_t(b->num_rows));
  }
  // Each worker holds a task's batch, its filtered copy and the filters'
  // evaluation scratch: about 8 x the batch and 96 bytes per row.
  uint64_t per_rows, estimate;
  if (largest_bytes >= (uint64_t(1) << 61) || __builtin_mul_overflow(largest_rows, 96, &per_rows) ||
      __builtin_add_overflow(8 * largest_bytes, per_rows, &estimate) ||
      estimate > UINT64_MAX - kWorkerOverheadBytes) {
    return std::nullopt;
  }
  const uint64_t affordable = budget.free_bytes() / (estimate + kWorkerOverheadBytes);
  memory::Workers grant = budget.workers(std::min(affordable, wanted), spare);
  if (grant.count() < 2) return std::nullopt;
  return ordered_batches::Configuration::with_permits(budget, std::move(grant));
}

// The parallel plan of a filtered replay of `batches`, or nothing (replay
// serially).
std::optional<ordered_batches::Configuration> parallel_configuration(
    const std::vector<arrow::BatchRef>& batches, const execute::Options& options,
    const memory::Budget& budget) {
  const uint64_t spare = options.workers == 0 ? 0 : options.workers - 1;
  const uint64_t wanted = std::min(spare, kMaxReplayWorkers);
  if (spare < 2 || uint64_t(batches.size()) < 4 * wanted) return std::nullopt;
  return granted(batches, wanted, spare, budget);
}

// The parallel plan of a replay shaped by its consumers' work: that work
// (evaluation, batch grouping) is a scan lane's, so every spare worker may
// take a share, as long as each gets 2 batches.
std::optional<ordered_batches::Configuration> consumer_configuration(
    const std::vector<arrow::BatchRef>& batches, const execute::Options& options,
    const memory::Budget& budget) {
  const uint64_t spare = options.workers == 0 ? 0 : options.workers - 1;
  const uint64_t wanted = std::min<uint64_t>(spare, uint64_t(batches.size()) / 2);
  if (wanted < 2) return std::nullopt;
  return granted(batches, wanted, spare, budget);
}

}  // namespace

Result<Statistics> run(const std::vector<arrow::BatchRef>& batches, const arrow::Schema& schema,
                       const ScanKeyFilter* key_filter, const expr::Expr* replay_filter,
                       const execute::Options& options, const memory::Budget& budget,
                       const Sink& sink) {
  Statistics statistics;
  if (batches.empty()) return statistics;
  auto counters = std::make_shared<parquet_scan::ExactFilterCounters>();
  std::optional<parquet_scan::Transform> filter;
  if (replay_filter) {
    QX_ASSIGN_OR_RETURN(filter, parquet_scan::exact_filter(*replay_filter, schema, budget, options,
                                                           false, counters));
  }
  const parquet_scan::Transform* filter_ptr = filter ? &*filter : nullptr;
  const spill::Cancellation cancellation(options.cancel, options.second_cancel);

  if (auto parallel = parallel_configuration(batches, options, budget)) {
    // The pool hands a worker its task's batch by reference; the replay
    // passes on a copy that shares the arrays.
    const std::function<Result<Work>(const arrow::RecordBatch&, const ordered_batches::WorkerCalls&)>
        work = [key_filter, filter_ptr, budget](const arrow::RecordBatch& batch,
                                                const ordered_batches::WorkerCalls& calls) {
          return transform(std::make_shared<const arrow::RecordBatch>(batch), key_filter,
                           filter_ptr, budget, calls);
        };
    const std::function<Status(const Sink&)> producer = [&batches](const Sink& submit) -> Status {
      for (const auto& b : batches) QX_RETURN_IF_ERROR(submit(b));
      return Ok();
    };
    QX_ASSIGN_OR_RETURN(ordered_batches::RunResult<Work> result,
                        ordered_batches::run(std::move(*parallel), budget, cancellation, work,
                                             producer, sink));
    statistics.tasks = result.tasks;
    statistics.output_batches = result.output_batches;
    statistics.peak_queued_batches = result.peak_queued_batches;
    statistics.peak_queued_bytes = result.peak_queued_bytes;
    statistics.seconds = result.totals.seconds;
    statistics.input_rows = result.totals.rows;
    statistics.parallel = 1;
  } else {
    const ordered_batches::WorkerCalls calls{
        [&cancellation] { return cancellation.check(); },
        [&](arrow::BatchRef batch) -> Status {
          ++statistics.output_batches;
          return sink(std::move(batch));
        }};
    for (const auto& b : batches) {
      QX_ASSIGN_OR_RETURN(Work w, transform(b, key_filter, filter_ptr, budget, calls));
      statistics.seconds += w.seconds;
      statistics.input_rows += w.rows;
    }
  }
  std::lock_guard lock(counters->mutex);
  statistics.filtered_batches = counters->batches;
  return statistics;
}

}  // namespace replay

namespace {

// Replays the kept batches shaped by the consumers' work: on replay workers
// when granted, else on the calling thread; either way the shaped batches
// reach `sink` in the kept order, and a shaped batch without rows is dropped
// unless the work keeps empty results.
Status replay_shaped(const Materialized& storage, const probe::ConsumerWork& work, RunContext& context,
                     const Sink& sink) {
  const auto& options = context.options;
  const memory::Budget& budget = context.budget;
  const spill::Cancellation cancellation(options.cancel, options.second_cancel);
  const parquet_scan::Transform& transform = work.transform;
  auto& m = context.metrics;
  if (auto parallel = replay::consumer_configuration(storage.batches, options, budget)) {
    // The kept batches are all at hand: each worker keeps a few queued.
    parallel->queue_ahead(ordered_batches::kQueuedAhead);
    // The pool hands a worker its task's batch by reference; the work gets
    // a copy that shares the arrays.
    const std::function<Result<replay::Work>(const arrow::RecordBatch&, const ordered_batches::WorkerCalls&)>
        shape = [&transform](const arrow::RecordBatch& batch,
                             const ordered_batches::WorkerCalls& calls) -> Result<replay::Work> {
      replay::Work done;
      done.rows = uint64_t(batch.num_rows);
      const auto started = Clock::now();
      QX_ASSIGN_OR_RETURN(parquet_scan::TransformedBatch shaped,
                          transform(std::make_shared<const arrow::RecordBatch>(batch)));
      QX_ASSIGN_OR_RETURN(shaped, parquet_scan::unjoined(std::move(shaped)));
      done.seconds = seconds_since(started);
      QX_RETURN_IF_ERROR(calls.credit());
      if (shaped.batch->num_rows == 0 && !shaped.keep_empty) return done;
      QX_RETURN_IF_ERROR(calls.emit(std::move(shaped.batch)));
      return done;
    };
    const std::function<Status(const Sink&)> producer = [&storage](const Sink& submit) -> Status {
      for (const auto& b : storage.batches) QX_RETURN_IF_ERROR(submit(b));
      return Ok();
    };
    Result<ordered_batches::RunResult<replay::Work>> ran =
        ordered_batches::run(std::move(*parallel), budget, cancellation, shape, producer, sink);
    work.fold_into(m);
    QX_RETURN_IF_ERROR(ran);
    ++m.parallel_replays;
    m.replay_tasks += ran->tasks;
    m.replay_output_batches += ran->output_batches;
    m.replay_input_rows += ran->totals.rows;
    m.replay_peak_batches = std::max(m.replay_peak_batches, ran->peak_queued_batches);
    m.replay_peak_bytes = std::max(m.replay_peak_bytes, ran->peak_queued_bytes);
    return Ok();
  }
  Status status = [&]() -> Status {
    for (const auto& b : storage.batches) {
      QX_RETURN_IF_ERROR(cancellation.check());
      m.replay_input_rows += uint64_t(b->num_rows);
      QX_ASSIGN_OR_RETURN(parquet_scan::TransformedBatch shaped, transform(b));
      QX_ASSIGN_OR_RETURN(shaped, parquet_scan::unjoined(std::move(shaped)));
      if (shaped.batch->num_rows == 0 && !shaped.keep_empty) continue;
      ++m.replay_output_batches;
      QX_RETURN_IF_ERROR(sink(std::move(shaped.batch)));
    }
    return Ok();
  }();
  work.fold_into(m);
  return status;
}

// The building reference of a first read (see rel/replay.h): each kept
// batch goes on to `sink` while the build goes on, as long as the budget
// has room beside it; the batches not handed on then go after the build,
// in order.
Status run_first_read(const op::CteMaterialize& cte, RunContext& context, const Sink& sink) {
  size_t fed = 0;
  bool held_back = false;
  Status consumer = Ok();
  const std::function<void(const arrow::BatchRef&)> kept = [&](const arrow::BatchRef& batch) {
    if (held_back || !consumer) return;
    if (context.budget.free_bytes() < replay::first_read_room(*batch)) {
      held_back = true;
      return;
    }
    consumer = sink(batch);
    if (!consumer) return;
    ++fed;
    count_first_read_batch();
  };
  QX_ASSIGN_OR_RETURN(std::shared_ptr<const Materialized> storage,
                      materialized_storage(context, cte.id, *cte.child, cte.shared, &kept));
  QX_RETURN_IF_ERROR(consumer);
  for (size_t i = fed; i < storage->batches.size(); ++i) QX_RETURN_IF_ERROR(sink(storage->batches[i]));
  return Ok();
}

}  // namespace

Status run_materialize(const Node& node, const op::CteMaterialize& cte, RunContext& context,
                       const Sink& sink) {
  if (!cte.shared && !context.spill && context.first_reads.contains(&node) &&
      !context.materialized.contains(cte.id)) {
    return run_first_read(cte, context, sink);
  }
  QX_ASSIGN_OR_RETURN(std::shared_ptr<const Materialized> storage,
                      materialized_storage(context, cte.id, *cte.child, cte.shared));
  // A CTE replay takes the work its consumers registered for it, as a Scan
  // does; a registration is always honoured (accepts_consumer_work is the
  // consumers' test too).
  if (replay::accepts_consumer_work(node, context) && storage->spill_files.empty()) {
    QX_ASSIGN_OR_RETURN(std::optional<probe::ConsumerWork> work, probe::consumer_work(node, context));
    if (work) return replay_shaped(*storage, *work, context, sink);
  }
  // Only shared scans carry filters: a join's key filter or a Filter's
  // predicate targets the shared node itself. The key filter is copied: the
  // join that installed it removes its entry when this run returns.
  std::shared_ptr<const ScanKeyFilter> key_filter_copy;
  if (cte.shared) {
    if (auto it = context.key_filters.find(&node); it != context.key_filters.end()) {
      key_filter_copy = it->second;
      auto& m = context.metrics;
      ++m.key_filter_scans;
      ++m.shared_key_filter_scans;
      if (key_filter_copy->numeric) ++m.numeric_membership_filters;
      if (key_filter_copy->pair) ++m.pair_membership_filters;
    }
  }
  const ScanKeyFilter* key_filter = key_filter_copy.get();
  const auto& options = context.options;
  if (cte.shared && options.optimise && options.workers >= 2 && !context.spill) {
    const expr::Expr* replay_filter = nullptr;
    if (auto it = context.replay_filters.find(&node); it != context.replay_filters.end()) {
      replay_filter = &it->second;
    }
    if (key_filter || replay_filter) {
      QX_ASSIGN_OR_RETURN(replay::Statistics s,
                          replay::run(storage->batches, *node.schema, key_filter, replay_filter,
                                      options, context.budget, sink));
      auto& m = context.metrics;
      m.parallel_replays += s.parallel;
      m.replay_tasks += s.tasks;
      m.replay_output_batches += s.output_batches;
      m.replay_input_rows += s.input_rows;
      m.replay_filtered_batches += s.filtered_batches;
      m.replay_peak_batches = std::max(m.replay_peak_batches, s.peak_queued_batches);
      m.replay_peak_bytes = std::max(m.replay_peak_bytes, s.peak_queued_bytes);
      m.filter_seconds += s.seconds;
      return Ok();
    }
  }
  // The plain replay, on the calling thread.
  const auto replay_one = [&](arrow::BatchRef batch) -> Status {
    if (!key_filter) return sink(std::move(batch));
    const auto started = Clock::now();
    QX_ASSIGN_OR_RETURN(memory::Reservation held, context.budget.reserve(key_filter_bytes(*batch)));
    QX_ASSIGN_OR_RETURN(arrow::BatchRef kept, key_filtered(*batch, *key_filter, context.budget));
    batch.reset();
    context.metrics.filter_seconds += seconds_since(started);
    return sink(std::move(kept));
  };
  for (const auto& batch : storage->batches) QX_RETURN_IF_ERROR(replay_one(batch));
  for (const auto& file : storage->spill_files) {
    QX_ASSIGN_OR_RETURN(spill::SpillBatch read, file.read_batch());
    QX_RETURN_IF_ERROR(replay_one(read.batch));
  }
  context.metrics.spilled_batches_replayed += storage->spill_files.size();
  return Ok();
}

}  // namespace quorlix::rel
