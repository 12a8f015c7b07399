/*
 * Runs a grouped aggregation over a Parquet file as a pipeline of producers and partitions, with a
 * serial replay behind it. Producers own contiguous row-group ranges, aggregate batches into
 * private partials and export them routed by partition; one coordinating thread, in drain_bounded,
 * hands those parts to partition owners and resumes the producer afterwards. A producer is owned
 * by one job or queue entry at a time and moves between them. execute_reported wraps the attempt:
 * it checks that the source did not change, cleans up, and decides whether a failure is replayed
 * through execute_baseline.
 */
#include "execute/pipeline.h"

#include <deque>

#include "common/saturating.h"
#include "execute/aggregation/preflight.h"
#include "platform/thread_name.h"
#include "execute/metrics.h"

namespace quorlix::execute {

// Decides from the plan, options and budget alone, without opening the file; execute_attempt can
// still turn to the baseline once it has seen the footer. COUNT passes whatever its argument,
// while SUM and AVG need an integer, decimal or NULL-typed argument.
bool pipeline_eligible(const Prepared& prepared, const Options& options,
                       const memory::Budget& budget) {
  const bind::Plan& plan = prepared.plan;
  if (options.workers < 2 || options.spill || !options.optimise || !plan.path || !plan.grouped ||
      plan.group_by.empty() || prepared.node) {
    return false;
  }
  for (const auto& a : plan.aggregates) {
    // Must precede the COUNT shortcut below, so that COUNT(DISTINCT x) is refused too.
    if (a.distinct) return false;
    if (a.kind == bind::Aggregate::Count) continue;
    if (a.kind != bind::Aggregate::Sum && a.kind != bind::Aggregate::Avg) return false;
    if (!a.argument) return false;
    const types::Tag tag = a.argument->type.tag;
    if (tag != types::Tag::Int && tag != types::Tag::Decimal && tag != types::Tag::Null) {
      return false;
    }
    // An integer argument has to be a bare column: SUM(a) over an Int64 column passes and SUM(a +
    // 1) does not. Decimal arguments may be any expression.
    if (tag == types::Tag::Int) {
      // Integer sums only over plain 64- or 32-bit columns.
      const auto* column = a.argument->as<expr::kind::Column>();
      if (!column || column->index >= prepared.schema->num_fields()) return false;
      const auto id = prepared.schema->field(column->index)->type->id;
      if (id != arrow::TypeId::Int32 && id != arrow::TypeId::Int64) return false;
    }
  }
  return budget.active_workers() == 0;
}

}  // namespace quorlix::execute

namespace quorlix::execute::pipeline {

namespace {

using aggregation::Access;
using fallback::Failure;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCancelled = "cancelled: query execution";

using execute::seconds_since;

spill::Cancellation cancellation_of(const Options& options) {
  return spill::Cancellation(options.cancel, options.second_cancel);
}

// Tells a runtime worker from the statement's own thread by the thread name, so the prefix given
// to workers is part of the logic, not just a label for debugging.
bool on_pipeline_thread() {
  const auto& name = platform::current_thread_name();
  return name.size() >= pipeline_runtime::kThreadPrefix.size() &&
         name.starts_with(pipeline_runtime::kThreadPrefix);
}

}  // namespace

// ---- producer ----------------------------------------------------------------------

Producer::Producer(std::shared_ptr<const ProducerShared> shared, uint64_t index,
                   uint64_t first_group, uint64_t end_group, uint64_t slice_bytes,
                   memory::Reservation slice, Options options)
    : slice_bytes_(slice_bytes), next_group_(first_group), end_group_(end_group),
      slice_(std::move(slice)), options_(std::move(options)), shared_(std::move(shared)),
      index_(index) {}

Producer::~Producer() = default;

// Takes the producer over and steps it until something has to go back to the coordinator: the
// producer itself, an exported partial, the final partial or an error. A caller without signals,
// or one that is not a worker thread, gets the producer back after at most a few short steps,
// while a worker may keep it for many batches.
Result<JobOutput> Producer::step_morsel(std::unique_ptr<Producer> p) {
  // Held apart from the producer because step consumes it: on failure the producer is already
  // destroyed when the error is recorded with its index.
  const auto attempt = p->shared_->attempt;
  const uint64_t index = p->index_;
  p->rows_since_entry_ = 0;
  p->batches_since_entry_ = 0;
  ++p->metrics_.pipeline_job_steps;
  const auto me = std::this_thread::get_id();
  if (p->last_thread_ && *p->last_thread_ != me) ++p->metrics_.pipeline_thread_changes;
  p->last_thread_ = me;
  const bool on_worker = on_pipeline_thread();
  if (on_worker) p->ran_on_worker_ = true;
  // A raw pointer is enough: it is read only after step has handed the producer back, and the
  // producer's shared_ keeps the signals alive.
  const pipeline_runtime::Signals* signals = p->shared_->signals.get();
  while (true) {
    Step s = step(std::move(p));
    if (auto* failure = std::get_if<Failure>(&s)) {
      return Err(attempt->record(index, std::move(*failure)));
    }
    JobOutput out = std::move(std::get<JobOutput>(s));
    auto* returned = std::get_if<JobOutput::Returned>(&out.value);
    if (!returned) return out;
    p = std::move(returned->producer);
    // An absent cursor means the producer stands between two row groups, or has just finished one,
    // which counts as a stopping point whatever the row and batch counters say.
    const bool bound = !p->cursor_ || p->rows_since_entry_ >= kStepRows ||
                       p->batches_since_entry_ >= kStepBatches;
    // The statement's thread coordinates: it runs one batch of a producer
    // at a time, so exports are dispatched and completions taken promptly.
    // A worker goes on with its producer instead of a round trip through
    // the coordinator while nothing waits for its thread: past a step's
    // bound only when no job is queued, and never while a partition job is.
    // Which thread reads which batch changes nothing a producer computes.
    if (!signals) {
      if (bound) return JobOutput{JobOutput::Returned{std::move(p)}};
      continue;
    }
    if (!on_worker || signals->stopped.load(std::memory_order_relaxed) ||
        signals->queued_other.load(std::memory_order_relaxed) > 0) {
      return JobOutput{JobOutput::Returned{std::move(p)}};
    }
    if (bound) {
      if (signals->queued.load(std::memory_order_relaxed) > 0) {
        return JobOutput{JobOutput::Returned{std::move(p)}};
      }
      p->rows_since_entry_ = 0;
      p->batches_since_entry_ = 0;
      ++p->metrics_.pipeline_job_steps;
    }
  }
}

// Opens a reader on one row group and sets the counters that step and read_batch use to hold the
// delivery against the footer. cursor_ is assigned last, so a failure on the way leaves no
// half-open reader behind.
std::optional<Failure> Producer::open_group(uint64_t group) {
  const auto& shared = *shared_;
  if (!shared.metadata) throw std::logic_error("producer without reader metadata");
  std::vector<size_t> roots(shared.plan->columns.begin(), shared.plan->columns.end());
  auto projection =
      parquet::ProjectionMask::of_roots(shared.metadata->schema->num_fields(), roots);
  auto fd = parquet_scan::open_read_only(shared.path);
  if (!fd) return Failure::from(fd.error());
  // The guard closes the descriptor on the early returns below; release() hands it on to the
  // reader.
  parquet_scan::FdGuard guard{*fd};
  if (group >= uint64_t(shared.metadata->num_row_groups())) {
    return Failure::from("invalid pipeline row-group index");
  }
  const int64_t rows = shared.metadata->row_group_rows(int(group));
  if (rows < 0) return Failure::from("pipeline row-group count is negative");
  expected_rows_ = uint64_t(rows);
  delivered_rows_ = 0;
  progress_ = Progress::InProgress;
  if (options_.cancelled()) return Failure::from(kCancelled);
  auto reader = parquet_scan::Reader::filtered_group(guard.release(), shared.metadata, projection,
                                                     nullptr, std::nullopt, options_,
                                                     shared.budget, int(group));
  if (!reader) return Failure::from(reader.error());
  cursor_ = std::move(*reader);
  cursor_group_ = group;
  cursor_batch_ = 0;
  return std::nullopt;
}

// One move of the producer's state machine. It first makes sure an aggregation exists, then
// applies a batch left pending, and only without one opens the next row group or reads the next
// batch. When the range is used up it finishes. The producer comes back inside the result, except
// on failure or after its final partial, when it is gone.
Producer::Step Producer::step(std::unique_ptr<Producer> p) {
  const auto& shared = *p->shared_;
  if (p->options_.cancelled()) return Failure::from(kCancelled);
  if (!p->aggregation_) {
    if (p->slice_bytes_ < 4096) return Failure::limit(fallback::kSliceTooSmall);
    // The first aggregation uses the slice given at construction. An export moves the slice into
    // the partial, so the aggregation after it has to reserve a new one from the query's budget,
    // and that can be refused.
    if (!p->slice_) {
      auto r = shared.budget.reserve(p->slice_bytes_);
      if (!r) return Failure::from(r.error());
      p->slice_.emplace(std::move(*r));
    }
    // A budget of its own, limited to the slice already reserved from the query's budget. Charges
    // made by the aggregation count against this limit and do not touch the shared budget a second
    // time.
    memory::Budget private_budget(p->slice_bytes_);
    auto agg = aggregation::Aggregation::make(*shared.plan, shared.program->sharing(),
                                              private_budget, true);
    if (!agg) return Failure::from(agg.error());
    agg->disable_dense_window();
    agg->disable_pair_keys();  // its encoded keys are exported whole
    agg->enable_tokens();
    // Reuses the emptied numeric index that export_partial set aside, instead of building a new
    // one after each export.
    if (p->spare_index_) {
      Access::numeric(*agg) = std::move(*p->spare_index_);
      p->spare_index_.reset();
    }
    // Lists kept from merged partials serve again with their pages in
    // place: after an export, room for about as many groups as it had;
    // before the first, kept lists only, when some have room for many.
    // Either is paid from the private budget first; refused, the lists and
    // the index grow with the groups as they are charged.
    const bool numeric = shared.contract->numeric();
    if (p->last_groups_ > 0) {
      if (aggregation::take_group_storage(*agg, p->last_groups_, numeric, true)) {
        (void)agg->reserve_groups(p->last_groups_, numeric);
      }
    } else {
      aggregation::take_group_storage(*agg, kFirstGroups, numeric, false);
    }
    p->aggregation_.emplace(std::move(*agg));
  }
  // A batch that forced an export waits here and must go in before another is read: positions have
  // to rise strictly, and a new batch would overwrite the pending one.
  if (p->pending_) return apply_pending(std::move(p));
  if (!p->cursor_) {
    if (p->next_group_ == p->end_group_) return finish(std::move(p));
    const uint64_t group = p->next_group_++;
    if (auto failure = p->open_group(group)) return std::move(*failure);
  }
  if (p->options_.cancelled()) return Failure::from(kCancelled);
  auto item = p->cursor_->next();
  if (p->options_.cancelled()) return Failure::from(kCancelled);
  if (!item) return Failure::from(item.error());
  if (!*item) {
    if (p->progress_ == Progress::None) throw std::logic_error("row group end without progress");
    const bool failed = p->progress_ == Progress::Failed;
    p->progress_ = Progress::None;
    // A row group that ends early is an error, not a short result: with 10,000 rows in the footer
    // and 9,000 delivered, the attempt fails instead of returning totals that miss rows.
    if (failed || p->delivered_rows_ != p->expected_rows_) {
      return Failure::from("pipeline row-group delivery does not match its footer");
    }
    const auto stats = p->cursor_->statistics();
    p->metrics_.scan_cached_readers += stats.cached_readers;
    p->metrics_.scan_rows_from_cache += stats.rows_from_cache;
    p->metrics_.scan_rows_decoded += stats.rows_decoded;
    p->metrics_.scan_bytes_read += stats.bytes_read;
    p->cursor_.reset();
    // Handing the producer back without a cursor lets step_morsel treat the end of a group as a
    // boundary; the next step opens the following group.
    if (p->next_group_ < p->end_group_) return JobOutput{JobOutput::Returned{std::move(p)}};
    return finish(std::move(p));
  }
  p->cursor_->transfer_batch_ownership();
  return read_batch(std::move(p), std::move(**item));
}

// Carries one decoded batch from raw columns to a pending one: charge it, count it against the
// footer, normalise the columns, filter, evaluate keys and arguments, encode the keys. The result
// is parked in pending_ and not applied directly, so that it survives an export forced by lack of
// room.
Producer::Step Producer::read_batch(std::unique_ptr<Producer> p, arrow::BatchRef batch) {
  const auto& shared = *p->shared_;
  const bind::Plan& plan = *shared.plan;
  const auto& program = *shared.program;
  const memory::Budget& budget = shared.budget;
  const uint64_t r = uint64_t(batch->num_rows);
  // Row group first, then batch within it, taken before the counter moves on. Pairs compare in
  // that order, so {3, 0}, {3, 1}, {4, 0} rises strictly, as apply_pending demands.
  const std::pair<uint64_t, uint64_t> position{p->cursor_group_, p->cursor_batch_};
  if (p->cursor_batch_ == UINT64_MAX) return Failure::from("pipeline source batch counter overflow");
  ++p->cursor_batch_;
  auto batch_bytes = budget.reserve(arrow::memory_size(*batch));
  if (!batch_bytes) return Failure::from(batch_bytes.error());

  if (p->progress_ == Progress::Failed) {
    return Failure::from("pipeline row-group progress already failed");
  }
  uint64_t delivered;
  // The sum is tested for wrap-around as well as against the footer, and Failed is stored so that
  // a later batch or the end of the group cannot pass as normal.
  if (__builtin_add_overflow(p->delivered_rows_, r, &delivered) || delivered > p->expected_rows_) {
    p->progress_ = Progress::Failed;
    return Failure::from("pipeline row group emitted more rows than its footer");
  }
  p->delivered_rows_ = delivered;
  Metrics& m = p->metrics_;
  if (__builtin_add_overflow(m.pipeline_rows_read, r, &m.pipeline_rows_read)) {
    return Failure::from("pipeline row counter overflow");
  }
  m.input_rows += r;
  ++m.batches;
  ++m.pipeline_batches_read;
  m.scan_bytes = sat_add(m.scan_bytes, arrow::memory_size(*batch));
  p->rows_since_entry_ += r;
  ++p->batches_since_entry_;

  // Reserves room for per-batch descriptors by count, not by rows. With 10 schema fields, 2 group
  // keys, 3 aggregates and 5 program steps, d is 20 and the envelope 20 * 96 + 1024 = 2944 bytes.
  // The reservation travels with the pending batch and is given back after the update.
  uint64_t d = 0;
  for (uint64_t part : {uint64_t(shared.schema->num_fields()), uint64_t(plan.group_by.size()),
                        uint64_t(plan.aggregates.size()), uint64_t(program.steps().size())}) {
    if (__builtin_add_overflow(d, part, &d)) return Failure::from("pipeline descriptor count overflow");
  }
  uint64_t envelope_bytes;
  if (__builtin_mul_overflow(d, uint64_t{96}, &envelope_bytes) ||
      __builtin_add_overflow(envelope_bytes, uint64_t{1024}, &envelope_bytes)) {
    return Failure::from("pipeline batch envelope overflow");
  }
  auto envelope = budget.reserve(envelope_bytes);
  if (!envelope) return Failure::from(envelope.error());

  expr::Input input;
  // Sized to the whole schema although just the plan's columns are filled: the batch numbers its
  // columns by position in plan.columns, whereas the input is indexed by schema position. With
  // plan.columns = {2, 5}, batch column 1 becomes input column 5.
  input.columns.resize(shared.schema->num_fields());
  input.rows = r;
  for (size_t i = 0; i < plan.columns.size(); ++i) {
    const uint64_t c = plan.columns[i];
    auto type = types::Type::from_field(*shared.schema->field(c));
    if (!type) return Failure::from(type.error());
    auto value = expr::normalize_input(batch->column(i), *type, budget);
    if (!value) return Failure::from(value.error());
    input.columns[c] = std::move(*value);
  }
  const auto filtering = Clock::now();
  if (plan.filter) {
    auto mask = plan.filter->eval(input, budget);
    if (!mask) return Failure::sql(std::move(mask).error());
    auto kept = filter_input(input, expr::boolean(*mask), budget, true);
    if (!kept) return Failure::from(kept.error());
    input = std::move(*kept);
  }
  m.filter_seconds += seconds_since(filtering);
  m.rows_after_filter += input.rows;
  // From here on the normalised and filtered input is used, so the decoded batch is let go and its
  // charge returned before evaluation asks the same budget for more.
  batch.reset();
  batch_bytes->release_excess(0);

  const auto evaluating = Clock::now();
  auto evaluated = program.evaluate(input, budget);
  if (!evaluated) return Failure::sql(std::move(evaluated).error());
  m.evaluation_seconds += seconds_since(evaluating);
  m.program_steps += program.steps().size();
  std::optional<keys::Keys> keys;
  // No keys are built for a batch the filter emptied; apply_pending drops such a batch before
  // anything reads them.
  if (input.rows > 0) {
    auto k = keys::Keys::with_text_encoding(evaluated->keys, input.rows, budget, program.share());
    if (!k) return Failure::from(k.error());
    keys.emplace(std::move(*k));
  }
  aggregation::EvaluatedBatch eb{std::move(evaluated->keys), std::move(evaluated->inputs),
                                 std::move(keys), input.rows, std::nullopt};
  p->pending_.emplace(PendingBatch{std::move(eb), std::move(*envelope), position});
  return apply_pending(std::move(p));
}

// Adds the pending batch to the private aggregation, or exports the aggregation first when the
// batch might not fit. The memory question is settled before the update starts, since a batch
// applied halfway could be neither retried nor exported.
Producer::Step Producer::apply_pending(std::unique_ptr<Producer> p) {
  if (!p->pending_ || !p->aggregation_) throw std::logic_error("pending batch and aggregation");
  const auto& shared = *p->shared_;
  if (p->pending_->batch.rows == 0) {
    p->pending_.reset();
    return JobOutput{JobOutput::Returned{std::move(p)}};
  }
  aggregation::Aggregation& agg = *p->aggregation_;
  // Asks for the room that both this update and a later export of the result would need. Counting
  // the update alone could leave groups in memory with no budget left to export them.
  auto headroom = aggregation::preflight::batch_export_headroom(
      agg, p->pending_->batch, shared.budget, *shared.plan, *shared.program);
  if (!headroom) return Failure::from(headroom.error());
  const memory::Budget& own = Access::budget(agg);
  const uint64_t free = own.limit() > own.used() ? own.limit() - own.used() : 0;
  if (*headroom > free) {
    // Exporting helps only if there are groups to move out. An empty aggregation that still cannot
    // take the batch would come back here forever, so this ends as a limit failure.
    if (agg.groups() == 0) return Failure::limit(fallback::kBatchCannotFit);
    ++p->metrics_.pipeline_forced_exports;
    Failure failure;
    auto routed = p->export_partial(&failure);
    if (!routed) return failure;
    // pending_ stays set on the returned producer: once the partial is merged, the next step
    // builds an empty aggregation and tries the same batch again.
    return JobOutput{JobOutput::Exported{std::move(p), std::move(*routed)}};
  }
  // Numeric keys dense enough go into a dense window, built here between
  // batches from what the private budget holds beside the headroom, so the
  // update and the export still fit; refused or too sparse, the hash table
  // serves alone. Which index finds a group changes nothing it computes.
  if (shared.contract->numeric() &&
      Access::numeric(agg).prepare(own, free - *headroom)) {
    ++p->metrics_.dense_window_rebuilds;
  }
  PendingBatch pending = std::move(*p->pending_);
  p->pending_.reset();
  const uint64_t rows = pending.batch.rows;
  const auto& last = Access::last_position(agg);
  // A first batch is accepted only into an aggregation without groups, and a later one only at a
  // greater position. A repeated or reordered batch would spoil the encounter order that the
  // tokens record.
  const bool ordered = !shared.plan->group_by.empty() && rows > 0 && Access::tokenized(agg) &&
                       (last ? pending.position > *last : agg.groups() == 0);
  if (!ordered) {
    return Failure::from("ordered aggregation requires a strictly increasing complete source batch");
  }
  // Prepays token growth from the private budget. The 48 bytes are twice the 24 charged per slot
  // below, so a list that doubles its capacity is still covered. With 1000 groups and 8192 rows
  // this is 9192 * 48 + 256 = 441,472 bytes.
  uint64_t token_bytes;
  if (__builtin_add_overflow(agg.groups(), rows, &token_bytes) ||
      __builtin_mul_overflow(token_bytes, uint64_t{48}, &token_bytes) ||
      __builtin_add_overflow(token_bytes, uint64_t{256}, &token_bytes)) {
    return Failure::from("encounter capacity overflow");
  }
  auto token_reservation = own.reserve(token_bytes);
  if (!token_reservation) return Failure::from(token_reservation.error());
  const size_t capacity = Access::token_capacity(agg);
  agg.set_position(pending.position.first, pending.position.second);
  Status updated = agg.update(*shared.plan, p->metrics_, std::move(pending.batch));
  // Charges what the list really grew by, in capacity and not in entries used. The rest is
  // released, and the remainder stays with the aggregation for as long as the list lives.
  const uint64_t grown = uint64_t(Access::token_capacity(agg) - capacity) * 24;
  if (grown > token_bytes) return Failure::from("encounter capacity exceeds prepaid storage");
  token_reservation->release_excess(grown);
  if (grown > 0) Access::keep(agg, std::move(*token_reservation));
  if (!updated) return Failure::from(updated.error());
  // The mark and the position are set only after a successful update, as export_partial refuses an
  // aggregation without the mark and the next batch is compared with this position.
  Access::set_tokenized(agg);
  Access::set_last_position(agg, pending.position);
  pending.envelope = memory::Reservation();
  if (p->options_.cancelled()) return Failure::from(kCancelled);
  return JobOutput{JobOutput::Returned{std::move(p)}};
}

// Turns the private aggregation into a partial routed by partition and leaves the producer without
// aggregation or slice, so the next step starts afresh. On failure the cause goes to *failure,
// with its kind kept, and the returned error carries the text alone; what was moved out is then
// dropped.
Result<RoutedPartial> Producer::export_partial(Failure* failure) {
  auto fail = [&](Failure f) -> Result<RoutedPartial> {
    *failure = std::move(f);
    return Err(failure->text);
  };
  if (!aggregation_) throw std::logic_error("export without an aggregation");
  aggregation::Aggregation agg = std::move(*aggregation_);
  aggregation_.reset();
  memory::Reservation slice = slice_ ? std::move(*slice_) : memory::Reservation();
  slice_.reset();
  if (!Access::tokenized(agg)) {
    return fail(Failure::from("raw partial lacks complete original encounter tokens"));
  }
  const memory::Budget own = Access::budget(agg);
  // The slice has to cover the private limit in full and come from a different budget. Otherwise
  // the exported memory would not be backed by the query's budget once it leaves the producer.
  if (slice.bytes() < own.limit() || slice.funded_by(own)) {
    return fail(Failure::from("raw private budget requires separate full-budget query backing"));
  }
  if (auto s = agg.finish_updates(); !s) return fail(Failure::from(s.error()));
  // Read after finish_updates, and remembered so that the next aggregation can be given room for
  // about as many groups.
  const uint64_t g = agg.groups();
  last_groups_ = g;
  uint64_t descriptor_bytes;
  // Room for the partial's descriptors: 1000 groups take 1000 * 40 + 512 = 40,512 bytes.
  if (__builtin_mul_overflow(g, uint64_t{40}, &descriptor_bytes) ||
      __builtin_add_overflow(descriptor_bytes, uint64_t{512}, &descriptor_bytes)) {
    return fail(Failure::from("raw partial descriptors overflow"));
  }
  auto descriptors = own.reserve(descriptor_bytes);
  if (!descriptors) return fail(Failure::from(descriptors.error()));
  // Has to be kept before the reservations are moved into the partial below, so that this charge
  // travels with the memory it stands for.
  Access::keep(agg, std::move(*descriptors));

  const Contract& contract = *shared_->contract;
  auto raw = std::make_shared<aggregation::RawPartial>();
  raw->null_group = Access::null_group(agg);
  raw->key_values = std::move(Access::key_values(agg));
  raw->states = std::move(Access::states(agg));
  raw->tokens = std::move(Access::tokens(agg));
  raw->reservations = std::move(Access::reservations(agg));
  raw->numeric_keys = std::move(Access::numeric_keys(agg));
  // A partial without groups (everything filtered out, or an empty range)
  // still carries its numeric key list, empty, so routing sees the form the
  // contract expects.
  if (contract.numeric() && !raw->numeric_keys) raw->numeric_keys.emplace();
  if (!contract.numeric()) {
    // The index's run of key bytes is already in group id order: it moves
    // into the partial whole, without a copy per group.
    raw->encoded_keys = Access::encoded(agg).take_keys_by_id();
  }
  raw->group_count = g;
  // The slice now belongs to the partial, so its bytes stay charged to the query for as long as a
  // partition job still reads the raw data, whatever the producer does meanwhile.
  raw->funding = aggregation::RawFunding{std::move(slice)};
  // An index that has a map is emptied and set aside for the next aggregation, which step then
  // hands it to.
  if (Access::numeric(agg).map_size() > 0) {
    spare_index_.emplace(std::move(Access::numeric(agg)));
    spare_index_->clear();
  }
  auto routed = aggregation::partitioned::owned::routing::route(
      std::shared_ptr<const aggregation::RawPartial>(std::move(raw)), shared_->contract,
      cancellation_of(options_));
  if (!routed) return fail(Failure::from(routed.error()));
  ++metrics_.pipeline_partials_exported;
  metrics_.pipeline_groups_exported += g;
  if (on_pipeline_thread()) ++metrics_.pipeline_worker_exports;
  return routed;
}

// Exports what is left, even with no groups at all, so a producer that succeeds ends in exactly
// one Produced. Its metrics leave with it, and the producer is destroyed on return.
Producer::Step Producer::finish(std::unique_ptr<Producer> p) {
  if (p->options_.cancelled()) return Failure::from(kCancelled);
  Failure failure;
  auto routed = p->export_partial(&failure);
  if (!routed) return failure;
  return JobOutput{Produced{std::move(*routed), std::move(p->metrics_), p->ran_on_worker_}};
}

// Flattens the runtime's counters into one block, three slots per counter and one slot per job
// class: worker runs of class 1 land in slot 6 + 1 = 7. The two peaks follow in slots 12 and 13.
void record_runtime(Metrics& metrics, const pipeline_runtime::Statistics& stats) {
  auto& block = metrics.pipeline_runtime;
  for (size_t k = 0; k < 3; ++k) {
    block[k] = stats.submitted[k];
    block[3 + k] = stats.caller_runs[k];
    block[6 + k] = stats.worker_runs[k];
    block[9 + k] = stats.completed[k];
  }
  block[12] = stats.peak_outstanding;
  block[13] = stats.peak_queued;
}

// Adds a finished producer's metrics to the statement's. Counts and seconds are summed, so the
// seconds are work time over the producers and can exceed elapsed time; peaks take the maximum. A
// counter filled by producers but not listed here is lost.
void merge_metrics(Metrics& t, const Metrics& s) {
  t.batches += s.batches;
  t.input_rows += s.input_rows;
  t.rows_after_filter += s.rows_after_filter;
  t.filter_seconds += s.filter_seconds;
  t.evaluation_seconds += s.evaluation_seconds;
  t.program_steps += s.program_steps;
  t.scan_bytes = sat_add(t.scan_bytes, s.scan_bytes);
  t.scan_cached_readers += s.scan_cached_readers;
  t.scan_rows_from_cache += s.scan_rows_from_cache;
  t.scan_rows_decoded += s.scan_rows_decoded;
  t.scan_bytes_read += s.scan_bytes_read;
  t.aggregation_preparation_seconds += s.aggregation_preparation_seconds;
  t.aggregation_seconds += s.aggregation_seconds;
  t.dense_window_rebuilds += s.dense_window_rebuilds;
  t.dense_window_batches += s.dense_window_batches;
  t.peak_dense_window_bytes = std::max(t.peak_dense_window_bytes, s.peak_dense_window_bytes);
  t.short_cache_batches += s.short_cache_batches;
  t.short_cache_hits += s.short_cache_hits;
  t.short_cache_misses += s.short_cache_misses;
  t.short_cache_bypasses += s.short_cache_bypasses;
  t.peak_short_cache_bytes = std::max(t.peak_short_cache_bytes, s.peak_short_cache_bytes);
  t.fast_state_updates += s.fast_state_updates;
  t.pipeline_job_steps += s.pipeline_job_steps;
  t.pipeline_thread_changes += s.pipeline_thread_changes;
  t.pipeline_forced_exports += s.pipeline_forced_exports;
  t.pipeline_partials_exported += s.pipeline_partials_exported;
  t.pipeline_groups_exported += s.pipeline_groups_exported;
  t.pipeline_worker_exports += s.pipeline_worker_exports;
  t.pipeline_batches_read += s.pipeline_batches_read;
  t.pipeline_rows_read += s.pipeline_rows_read;
}

// ---- bounded exchange --------------------------------------------------------------

namespace {

using aggregation::partitioned::owned::FlightRecord;
using aggregation::partitioned::owned::OwnedJob;

struct Exchange {
  std::unique_ptr<Producer> producer;  // absent for a finished producer's final partial
  RoutedPartial partial;
  uint64_t index = 0;
};

// The producer whose export is being merged, parked until the partition jobs are back. It stays
// parked so that it cannot pile up further partials meanwhile, which bounds the memory in flight.
struct FlightHolder {
  std::unique_ptr<Producer> producer;
  uint64_t index = 0;
  uint64_t outstanding = 0;
};

// A refused submission: the fixed closure-memory text is a resource failure.
std::string record_refusal(fallback::Attempt& attempt, const std::string& refusal) {
  Failure f = refusal == fallback::kClosureMemory ? Failure::limit(fallback::kClosureMemory)
                                                   : Failure::from(refusal);
  // Recorded without a producer position, because the refusal came from the coordinator and not
  // from a place in the input.
  return attempt.record(fallback::kNoPosition, std::move(f));
}

// The job moves the producer out of its closure, so it can run just once. It ignores the token it
// is given: the producer looks at the cancellation in its own options.
pipeline_runtime::Job<JobOutput> producer_job(std::unique_ptr<Producer> producer) {
  return [p = std::move(producer)](const spill::Cancellation&) mutable -> Result<JobOutput> {
    return Producer::step_morsel(std::move(p));
  };
}

}  // namespace

// Submits the producer as a class 0 job and notes the job id under its index, which is how
// drain_bounded later finds whose completion arrived. Success or not, the caller no longer owns
// the producer.
Status submit_producer(Runtime& runtime, std::vector<std::optional<uint64_t>>& job_ids,
                       uint64_t index, std::unique_ptr<Producer> producer,
                       fallback::Attempt& attempt) {
  auto job = producer_job(std::move(producer));
  auto id = runtime.try_submit(job, 0, kProducerJobBytes);
  if (!id) return Err(record_refusal(attempt, id.error()));
  job_ids[index] = *id;
  return Ok();
}

// The coordinator's loop, run on the statement's thread. Producers come back here to be
// resubmitted, parked or retired, and their partials go out to the partitions one flight at a
// time. It returns once no producer job is active, the queue is empty and nothing is parked, or
// early when a partition, a submission or cancellation fails.
Status drain_bounded(Runtime& runtime, std::vector<std::optional<uint64_t>>& job_ids,
                     OwnedPartitions& owners, const std::shared_ptr<const bind::Plan>& plan,
                     const std::shared_ptr<const expr_program::ExpressionProgram>& program,
                     const spill::Cancellation& cancellation, Metrics& metrics,
                     const std::shared_ptr<fallback::Attempt>& attempt) {
  std::deque<Exchange> queue;
  std::optional<FlightHolder> holder;
  // Producer failures are held back until the remaining work has settled, and the lowest index
  // wins. If producer 5 fails before producer 2, the error of 2 is still the one returned.
  std::optional<std::pair<uint64_t, std::string>> producer_error;
  const uint64_t p = owners.contract()->partitions;

  // Splits one routed partial into a job per partition that has groups. Whatever can be refused
  // for ownership, shape or memory is tested before a partition leaves its slot, so those refusals
  // find the partitions still in place.
  auto dispatch = [&](Exchange exchange) -> Status {
    QX_RETURN_IF_ERROR(owners.check());
    auto fail = [&](std::string m) -> Status { return Err(owners.fail(std::move(m))); };
    if (owners.finished) return fail("partition input already finalized");
    if (owners.flight) return fail("previous partition batch has unacknowledged jobs");
    if (auto c = cancellation.check(); !c) return fail(c.error());
    RoutedPartial& rp = exchange.partial;
    const Contract& contract = *owners.contract();
    // The partial must have been routed under this very contract, be paid from its budget and have
    // one entry per partition. The total below then proves that routing neither lost nor doubled a
    // group.
    bool identity = rp.contract == owners.contract() && rp.fragment.funded_by(contract.budget) &&
                    rp.raw->funding.funded_by(contract.budget) && rp.groups.size() == p &&
                    rp.growth.size() == p;
    uint64_t total = 0;
    for (size_t i = 0; identity && i < rp.groups.size(); ++i) {
      identity = !__builtin_add_overflow(total, uint64_t(rp.groups[i].size()), &total);
    }
    if (!identity || total != rp.raw->group_count) return fail("wrong-owner or invalid routed partial");
    if (owners.sequence == UINT64_MAX) return fail("partition batch sequence overflow");
    // Reserves the growth of all partitions first. A refusal at the last one then simply drops the
    // earlier credits, with no partition moved yet.
    std::vector<memory::Reservation> credits;
    for (uint64_t i = 0; i < p; ++i) {
      auto r = contract.budget.reserve(rp.growth[i]);
      if (!r) return fail(r.error());
      credits.push_back(std::move(*r));
    }
    auto record = std::make_shared<FlightRecord>();
    record->receipt.contract = rp.contract;
    record->receipt.fragment = std::move(rp.fragment);
    std::vector<OwnedJob> jobs;
    for (uint64_t i = 0; i < p; ++i) {
      if (rp.groups[i].empty()) continue;
      if (!owners.slots[i]) throw std::logic_error("admission requires idle slots");
      OwnedJob job;
      // The partition itself moves into the job, so no other job can touch it. The empty slot
      // marks it as out, and the completion handler insists on finding it empty.
      job.partition = std::move(*owners.slots[i]);
      owners.slots[i].reset();
      job.credit = std::move(credits[i]);
      job.groups = std::move(rp.groups[i]);
      job.raw = rp.raw;
      job.identity = contract.identity;
      job.record = record;
      job.owners_reservation = contract.owners_reservation;
      job.credit_bytes = rp.growth[i];
      job.state_bytes = contract.state_bytes;
      job.index = i;
      job.sequence = owners.sequence;
      jobs.push_back(std::move(job));
    }
    record->readers.store(jobs.size(), std::memory_order_relaxed);  // before any job runs
    // With no groups there is nothing to wait for: no flight is opened, the sequence moves on at
    // once, and the holder set below starts at zero outstanding, so the next turn of the loop
    // resumes the producer.
    if (jobs.empty()) {
      ++owners.sequence;
    } else {
      owners.flight = aggregation::partitioned::owned::Flight{std::nullopt, {}, record,
                                                              owners.sequence, jobs.size()};
    }
    // Set before the jobs are submitted, with the same count as the flight. Both are lowered per
    // completion and have to reach zero together.
    holder = FlightHolder{std::move(exchange.producer), exchange.index, jobs.size()};
    for (auto& owned : jobs) {
      pipeline_runtime::Job<JobOutput> job =
          [owned = std::move(owned), plan, program](
              const spill::Cancellation& c) mutable -> Result<JobOutput> {
        return JobOutput{aggregation::partitioned::owned::run_owned_job(std::move(owned), *plan,
                                                                        *program, c)};
      };
      auto id = runtime.try_submit(job, 1, kPartitionJobBytes);
      if (!id) return Err(record_refusal(*attempt, id.error()));
    }
    return Ok();
  };

  while (true) {
    // 1. Resume the parked producer once its flight is fully acknowledged.
    if (holder && holder->outstanding == 0) {
      FlightHolder done = std::move(*holder);
      holder.reset();
      if (done.producer) {
        QX_RETURN_IF_ERROR(submit_producer(runtime, job_ids, done.index, std::move(done.producer),
                                           *attempt));
      }
    }
    // 2. Dispatch the next export.
    if (!holder && !queue.empty()) {
      Exchange next = std::move(queue.front());
      queue.pop_front();
      QX_RETURN_IF_ERROR(dispatch(std::move(next)));
      // Starts over instead of waiting, since a partial without groups leaves nothing outstanding
      // and the loop could otherwise wait for a completion that does not come.
      continue;
    }
    // 3. Finish or wait.
    bool active = false;
    for (const auto& id : job_ids) active |= id.has_value();
    // All three must be empty: a finished producer is no longer active while its last partial may
    // still be queued or parked with a flight.
    if (!active && queue.empty() && !holder) {
      if (producer_error) return Err(producer_error->second);
      return Ok();
    }
    auto taken = runtime.next_completion();
    if (!taken) return Err("pipeline stalled without runnable jobs");
    // 4. Handle it.
    if (taken->kind == 0) {
      size_t index = job_ids.size();
      for (size_t i = 0; i < job_ids.size(); ++i) {
        if (job_ids[i] && *job_ids[i] == taken->id) index = i;
      }
      if (index == job_ids.size()) throw std::logic_error("active source completion");
      // The slot is cleared before the result is looked at, so a failed or finished producer
      // counts as inactive; a returned one fills it again when resubmitted.
      job_ids[index].reset();
      if (!taken->completion) {
        if (!producer_error || index < producer_error->first) {
          producer_error.emplace(index, std::move(taken->completion).error());
        }
      } else {
        JobOutput& out = *taken->completion;
        if (auto* r = std::get_if<JobOutput::Returned>(&out.value)) {
          QX_RETURN_IF_ERROR(
              submit_producer(runtime, job_ids, index, std::move(r->producer), *attempt));
        } else if (auto* e = std::get_if<JobOutput::Exported>(&out.value)) {
          queue.push_back(Exchange{std::move(e->producer), std::move(e->partial), index});
        } else if (auto* f = std::get_if<Produced>(&out.value)) {
          ++metrics.pipeline_finished_producers;
          if (f->ran_on_worker) ++metrics.pipeline_worker_producers;
          merge_metrics(metrics, f->metrics);
          // The final partial takes the same road as a forced export, but without a producer to
          // resume after its flight.
          queue.push_back(Exchange{nullptr, std::move(f->partial), index});
        } else {
          throw std::logic_error("internal error: entered unreachable code: source job");
        }
      }
    } else {
      // A job that failed as a whole did not bring its partition back, so the loop ends here. An
      // error carried inside a completion is different: it waits until the flight is complete.
      if (!taken->completion) return Err(std::move(taken->completion).error());
      auto* done = std::get_if<OwnedCompletion>(&taken->completion->value);
      if (!done) return Err("partition job returned a producer");
      QX_RETURN_IF_ERROR(owners.check());
      auto& flight = owners.flight;
      // Guards the slots before anything is put back: the completion must belong to the current
      // flight by sequence, record and contract, and its partition must be present with its slot
      // empty. A second completion for the same partition fails because the slot is already
      // filled.
      if (!flight || done->sequence != flight->sequence || done->record != flight->record ||
          done->identity != owners.contract()->identity || done->index >= p ||
          owners.slots[done->index] || !done->partition) {
        return Err(owners.fail("stale, duplicate or wrong-owner partition completion"));
      }
      owners.slots[done->index] = std::move(done->partition);
      done->partition.reset();
      done->armed = false;
      // Keeps the error with the smallest order, not the first to arrive. Errors at orders 7 and
      // then 3 leave 3, so thread timing does not choose the message.
      if (done->error && (!flight->error || done->order < flight->order)) {
        flight->error = done->error;
        flight->order = done->order;
      }
      // The sequence advances only when the last job of the flight is back, which is when every
      // slot is filled again and dispatch may send the next partial.
      if (--flight->outstanding == 0) {
        std::optional<std::string> error = std::move(flight->error);
        flight.reset();
        if (owners.sequence == UINT64_MAX) return Err("partition batch sequence overflow");
        ++owners.sequence;
        if (error) {
          // Recorded here, once the whole flight is back, so the reported
          // text is the smallest-keyed error whatever order the jobs ran in.
          attempt->record(fallback::kNoPosition, Failure::from(*error));
          return Err(owners.fail(*error));
        }
      }
      if (!holder) throw std::logic_error("partition flight");
      --holder->outstanding;
    }
    metrics.pipeline_peak_exchange_depth =
        std::max<uint64_t>(metrics.pipeline_peak_exchange_depth, queue.size() + (holder ? 1 : 0));
  }
}

// ---- the attempt ---------------------------------------------------------------------

namespace {

// Runs the tasks on the runtime's threads and on the caller: one helper job
// per thread (as many as the runtime takes), each helper and the caller
// taking the next task from a shared counter until none is left, so the
// work spreads over every thread however many tasks there are and whatever
// their sizes. Tasks write disjoint data, so which thread runs which task
// changes nothing. A task that throws panics the statement, as any job
// panic would, once every helper has come back.
aggregation::partitioned::ParallelFor parallel_on(Runtime& runtime) {
  return [&runtime](size_t tasks, const std::function<void(size_t)>& task) {
    if (tasks == 0) return;
    std::atomic<size_t> next{0};
    auto drain = [&next, &task, tasks] {
      for (size_t t = next.fetch_add(1, std::memory_order_relaxed); t < tasks;
           t = next.fetch_add(1, std::memory_order_relaxed)) {
        task(t);
      }
    };
    // The caller takes tasks too, so one helper fewer than tasks is enough: 3 tasks on 8 threads
    // ask for 2 helpers, 100 tasks for 8, and a single task for none.
    const size_t helpers = std::min<size_t>(tasks - 1, runtime.threads());
    size_t submitted = 0;
    for (size_t h = 0; h < helpers; ++h) {
      pipeline_runtime::Job<JobOutput> job = [&drain](const spill::Cancellation&) -> Result<JobOutput> {
        drain();
        return JobOutput{JobOutput::TaskDone{}};
      };
      // A refusal is no error here: the caller's own drain goes on until the counter passes the
      // last task, so fewer helpers cost time but not results.
      if (!runtime.try_submit(job, 1, 0)) break;
      ++submitted;
    }
    std::exception_ptr thrown;
    try {
      drain();
    } catch (...) {
      thrown = std::current_exception();
      next.store(tasks, std::memory_order_relaxed);  // the helpers stop at their next task
    }
    bool panicked = false;
    // Every submitted helper must be collected before leaving, even after an exception, because
    // the jobs refer to the counter and the closure on this stack frame. The completions taken are
    // assumed to be the helpers', so no other jobs may be outstanding on the runtime.
    for (; submitted > 0; --submitted) {
      auto taken = runtime.next_completion();
      if (!taken) throw std::logic_error("output task lost");
      panicked |= !taken->completion;
    }
    // An exception of the caller's own task comes first, with its original type; a helper's
    // failure is reported with the general panic text.
    if (thrown) std::rethrow_exception(thrown);
    if (panicked) throw std::runtime_error(std::string(pipeline_runtime::kJobPanicked));
  };
}

// Owned by execute_reported and not by the attempt, so that after an early error return the
// runtime can still be shut down and the bookkeeping given back before a replay is considered.
struct AttemptResources {
  std::unique_ptr<Runtime> runtime;
  std::optional<memory::Reservation> bookkeeping;
};

// Makes one pipelined attempt. The footer is read and tested first, and an input that does not
// suit goes straight to the baseline. After admission it sets up partitions, runtime and
// producers, drains them, and lets the executor build the output from the merged partitions.
Result<Execution> execute_attempt(const Prepared& prepared, const Options& options,
                                  const memory::Budget& budget,
                                  const std::shared_ptr<fallback::Attempt>& attempt,
                                  AttemptResources& held, Clock::time_point started) {
  auto plan = std::make_shared<const bind::Plan>(prepared.plan);
  QX_ASSIGN_OR_RETURN(int fd, parquet_scan::open_read_only(*plan->path));
  parquet::FileMetadataRef metadata;
  {
    // The descriptor serves the footer alone and closes at the end of this block; producers open
    // the path anew for each row group.
    parquet_scan::FdGuard guard{fd};
    QX_ASSIGN_OR_RETURN(metadata, parquet_scan::external_metadata(fd, options.optimise));
  }
  const uint64_t b = options.batch_rows;
  const uint64_t w = options.workers;
  if (b == 0) return Err("pipeline admission requires a positive batch size");
  if (w < 1 || w > 64) return Err("pipeline admission workers must be 1..64");
  if (metadata->num_rows() < 0) return Err("pipeline file row count is negative");
  const uint64_t g_count = uint64_t(metadata->num_row_groups());
  bool aligned = true;
  uint64_t total = 0;
  for (uint64_t g = 0; g < g_count; ++g) {
    const int64_t rows = metadata->row_group_rows(int(g));
    if (rows < 0) return Err("pipeline row-group count is negative");
    if (__builtin_add_overflow(total, uint64_t(rows), &total) || total > uint64_t(INT64_MAX)) {
      return Err("pipeline total row count exceeds i64::MAX");
    }
    // Aligned means that batches end at row-group borders, with the last group exempt. At 8192
    // rows a batch, groups of 16,384 and 10,000 are aligned, while 10,000 and 16,384 are not.
    // Misalignment alone does not rule the pipeline out; see the condition below.
    if (g + 1 < g_count && uint64_t(rows) % b != 0) aligned = false;
  }
  if (total != uint64_t(metadata->num_rows())) return Err("pipeline file and row-group counts disagree");
  if (!aligned && (w < 2 || g_count < 2 || budget.active_workers() > 0)) {
    return execute_baseline(prepared, options, budget);
  }
  for (uint64_t c : plan->columns) {
    if (c >= prepared.schema->num_fields()) throw std::logic_error("needed column outside schema");
    QX_RETURN_IF_ERROR(types::Type::from_field(*prepared.schema->field(c)));
  }
  // One producer per worker but no more than there are row groups, so no producer starts with an
  // empty range. A single producer would gain nothing and goes to the baseline.
  const uint64_t producers = std::min(w, g_count);
  if (producers < 2) return execute_baseline(prepared, options, budget);
  // At least two full batches per producer, and 1024 rows in any case: 8192-row batches and 4
  // producers need 65,536 rows. The saturating products keep huge batch sizes from wrapping to a
  // small threshold.
  const uint64_t threshold = std::max<uint64_t>(sat_mul(sat_mul(2, b), producers), 1024);
  if (total < threshold) return execute_baseline(prepared, options, budget);

  // The dividing line for execute_reported: what returns before this is passed on as it is, and an
  // error after it goes to the verdict on a replay.
  attempt->admit();
  QX_ASSIGN_OR_RETURN(Executor executor, Executor::make(prepared, budget, true));
  executor.sort_with_workers(options.workers);
  auto program = executor.shared_program();
  QX_ASSIGN_OR_RETURN(OwnedPartitions owners,
                      OwnedPartitions::make(*plan, *program, budget, producers));
  uint64_t bookkeeping;
  if (__builtin_mul_overflow(producers, kProducerBookkeepingBytes, &bookkeeping)) {
    return Err("pipeline producer metadata overflow");
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation books, budget.reserve(bookkeeping));
  held.bookkeeping.emplace(std::move(books));
  const spill::Cancellation cancellation = cancellation_of(options);
  QX_ASSIGN_OR_RETURN(held.runtime, Runtime::make(budget, w, 2 * producers, cancellation));
  Runtime& runtime = *held.runtime;

  const uint64_t free = budget.free_bytes();
  // The slices together take at most a quarter of what is free now, leaving the rest for decoded
  // batches, partition growth and replacement slices. With 1 GiB free and 4 producers the share is
  // 64 MiB, before the upper limit is applied.
  const uint64_t share = free / (4 * producers);
  if (share < kMinSliceBytes) {
    return Err(attempt->record(fallback::kNoPosition, Failure::limit(fallback::kSliceTooSmall)));
  }
  const uint64_t slice = std::min(share, kMaxSliceBytes);
  // All slices are reserved before the first producer starts, so a refusal shows up while no
  // producer job is running.
  std::vector<memory::Reservation> slices;
  for (uint64_t i = 0; i < producers; ++i) {
    QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(slice));
    slices.push_back(std::move(r));
  }
  auto shared = std::make_shared<ProducerShared>(ProducerShared{attempt, owners.contract(), plan,
                                                                program, prepared.schema, budget,
                                                                metadata, *plan->path,
                                                                runtime.signals()});
  Options producer_options = options;
  producer_options.workers = 1;
  // Each producer has its own copy of the options, so the cache allowance is divided to keep the
  // sum within what the statement was given.
  if (producer_options.predicate_cache_bytes) *producer_options.predicate_cache_bytes /= producers;
  std::vector<std::optional<uint64_t>> job_ids(static_cast<size_t>(producers));
  for (uint64_t i = 0; i < producers; ++i) {
    // Splits the row groups into contiguous ranges that meet without gap or overlap. For 10 groups
    // and 4 producers the borders are 0, 2, 5, 7 and 10, which gives sizes 2, 3, 2 and 3.
    auto producer = std::make_unique<Producer>(shared, i, i * g_count / producers,
                                               (i + 1) * g_count / producers, slice,
                                               std::move(slices[i]), producer_options);
    QX_RETURN_IF_ERROR(submit_producer(runtime, job_ids, i, std::move(producer), *attempt));
  }
  Metrics& metrics = executor.metrics();
  QX_RETURN_IF_ERROR(
      drain_bounded(runtime, job_ids, owners, plan, program, cancellation, metrics, attempt));
  // A last comparison over the whole file: the rows read, summed over the producers before
  // filtering, have to equal the footer's total.
  if (metrics.pipeline_rows_read != total) {
    return Err("pipeline decoded total differs from admitted source");
  }
  record_runtime(metrics, runtime.statistics());
  // The runtime's own work is done; its threads stay for the output (the
  // order and the columns are built in row chunks on them), its bookkeeping
  // goes back now, and it is destroyed with nothing outstanding after.
  runtime.release_bookkeeping();
  auto output = std::make_shared<aggregation::output::PartitionOutput>(std::move(owners), cancellation);
  // The function given here refers to the runtime, so the output must do its parallel work,
  // including the release of its groups, before the runtime is destroyed below.
  output->set_parallel(parallel_on(runtime));
  executor.with_aggregation(output);
  auto execution = executor.finish(started);
  // The result holds its own copies: the owners' groups go now, freed on
  // the runtime's threads before they are joined.
  output->release_groups();
  held.runtime.reset();
  // Looked at after the cleanup above, so a failed finish leaves by the same road as a good one,
  // with the groups released and the threads gone.
  if (!execution) {
    return Err(attempt->record(fallback::kNoPosition, Failure::sql(std::move(execution).error())));
  }
  execution->metrics.configured_workers = w;
  execution->metrics.peak_workers = budget.peak_workers();
  return execution;
}

}  // namespace

}  // namespace quorlix::execute::pipeline

namespace quorlix::execute::pipeline::fallback {

// Gives the statement a cancel flag of its own and moves the caller's to second_cancel, so both
// can stop it. That field is a plain pointer, so the caller's options must outlive the result.
// Options without a flag, or with the second already in use, are copied unchanged.
Options statement_options(const Options& caller) {
  Options options = caller;
  if (!options.second_cancel && options.cancel) {
    options.second_cancel = caller.cancel.get();
    options.cancel = std::make_shared<std::atomic<bool>>(false);
  }
  return options;
}

// Runs the attempt and, if it was admitted and failed in a way the verdict allows, runs the
// statement again from the start through the baseline. Between the two it releases what the
// attempt held, checks for cancellation and confirms that the file is still the one seen at entry.
// The report is filled in on the way, also when an error is returned.
Result<Execution> execute_reported(const Prepared& prepared, const Options& caller_options,
                                   const memory::Budget& budget, PipelineAttemptReport& report) {
  const auto entry = Clock::now();
  // Remembered so that the budget can be compared after cleanup: a replay may start only when the
  // attempt has given back its bytes and workers.
  const uint64_t entry_used = budget.used();
  const uint64_t entry_workers = budget.active_workers();
  // A runtime dropped with jobs outstanding cancels this statement only;
  // the caller's flag (the connection's) is never written.
  const Options options = statement_options(caller_options);
  const spill::Cancellation cancellation = cancellation_of(options);
  if (!prepared.plan.path) throw std::logic_error("pipelined plan without a source path");
  const std::string& path = *prepared.plan.path;
  const Check always = [] { return Ok(); };
  // Captured before the attempt opens the file and compared after each run, so a result is not
  // returned when the source is found to have changed meanwhile.
  QX_ASSIGN_OR_RETURN(Source identity, Source::capture_checked(path, always));

  auto attempt = std::make_shared<Attempt>();
  const auto attempt_started = Clock::now();
  AttemptResources held;
  Result<Execution> result =
      execute_attempt(prepared, options, budget, attempt, held, attempt_started);
  if (!result) attempt->returned(result.error());
  // Still present only if the attempt returned early, possibly with jobs outstanding. These must
  // end before the budget is compared or the statement replayed, and a failed shutdown replaces
  // the attempt's result.
  if (held.runtime) {
    auto shut = Runtime::shutdown_for_retry(std::move(held.runtime));
    if (!shut) {
      result = Err(attempt->record(kNoPosition, Failure::from(shut.error())));
    }
  }
  held.bookkeeping.reset();
  held.runtime.reset();
  const double attempt_seconds = seconds_since(entry);
  report.admitted = attempt->admitted();
  report.attempt_seconds = attempt_seconds;
  report.peak_bytes = budget.peak();
  std::tie(report.first_text, report.second_text) = attempt->diagnostics();

  // Cancellation outranks whatever the attempt returned, a finished result included, and also
  // keeps a cancelled statement from being replayed.
  if (options.cancelled()) return Err(std::string(kCancelled));
  QX_RETURN_IF_ERROR(Source::verify_checked(identity, path, always));
  // Nothing pipelined took place: this is a baseline result or an error from the first tests. It
  // is passed on without a replay and without the pipeline marks in its metrics.
  if (!attempt->admitted()) {
    report.attempt_seconds = 0;
    if (result) result->metrics.total_seconds = seconds_since(entry);
    return result;
  }
  if (result) {
    Metrics& m = result->metrics;
    m.pipelined_attempt = true;
    m.pipeline_attempt_seconds = attempt_seconds;
    m.pipeline_attempt_peak_bytes = report.peak_bytes;
    m.total_seconds = seconds_since(entry);
    return result;
  }
  const std::string error = result.error();
  attempt->returned(error);
  std::tie(report.first_text, report.second_text) = attempt->diagnostics();
  // The verdict weighs the returned error together with what the jobs recorded in the attempt.
  // Without a replay, its text is what the caller sees, which may differ from the error returned
  // first.
  Verdict verdict = attempt->decision(error);
  if (!verdict.replay) return Err(std::move(verdict.text));

  // Bytes or workers still held would shrink the budget the replay runs in, so the statement ends
  // with an error instead of replaying under different limits.
  if (budget.used() != entry_used || budget.active_workers() != entry_workers) {
    return Err("pipeline candidate cleanup did not restore entry ownership");
  }
  QX_RETURN_IF_ERROR(cancellation.check());
  QX_RETURN_IF_ERROR(Source::verify_checked(identity, path, always));
  report.replayed = true;
  const auto replay_started = Clock::now();
  auto replay = execute_baseline(prepared, options, budget);
  report.replay_seconds = seconds_since(replay_started);
  // The replay can take long, so cancellation and the file are tested once more before its result,
  // or its error, is handed out.
  QX_RETURN_IF_ERROR(cancellation.check());
  QX_RETURN_IF_ERROR(Source::verify_checked(identity, path, always));
  if (!replay) return replay;
  // The metrics are the replay's own, with the attempt added on top: its duration, its peak and
  // the reason it failed. The total time counts from entry and so covers both runs.
  Metrics& m = replay->metrics;
  m.pipeline_replayed = true;
  m.pipelined_attempt = true;
  m.pipeline_attempt_seconds = attempt_seconds;
  m.pipeline_replay_seconds = report.replay_seconds;
  m.pipeline_attempt_peak_bytes = report.peak_bytes;
  m.attempt_failure = verdict.text;
  m.attempt_sql_failure = verdict.sql_text;
  m.total_seconds = seconds_since(entry);
  m.peak_memory_bytes = budget.peak();
  m.peak_workers = budget.peak_workers();
  return replay;
}

}  // namespace quorlix::execute::pipeline::fallback
