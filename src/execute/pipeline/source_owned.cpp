/*
 * Runs a grouped aggregation over materialized batches by giving each owner a contiguous range of
 * them. A first round of jobs proves the key bounds of each range; if the ranges are ordered and
 * narrow enough, a second round on the same runtime aggregates them, and the results are merged
 * and sent to the sink. An empty result means that this road was declined before the sink saw
 * anything, whereas an error belongs to the attempt. Both rounds share the input and one metadata
 * reservation, and try_execute holds the runtime so that it can shut it down on early exits as
 * well.
 */
#include "execute/pipeline/source_owned.h"

#include <atomic>
#include <chrono>

#include "execute/aggregation/source_owned.h"
#include "execute/pipeline.h"
#include "rel/context.h"
#include "execute/metrics.h"

namespace quorlix::execute::pipeline::source_owned {

namespace {

using fallback::Failure;
using types::int128;
using Clock = std::chrono::steady_clock;
using Domain = aggregation::source_owned::Domain;
using Window = aggregation::source_owned::Window;

// Ownership metadata: per owner its state headers, shared headers per
// column, aggregate, output and field, and 4 bytes per byte of output name.
constexpr uint64_t kHeaderBytesPerAggregate = 256;
// This is 8192 + 256, the two parts that the overflow guard in metadata_bytes handles separately.
constexpr uint64_t kOwnerHeaderBytes = 8448;
constexpr uint64_t kSharedHeaderBytes = 1024;
constexpr uint64_t kNameByteFactor = 4;
// Per aggregated batch: 96 bytes per descriptor + 2048.
constexpr uint64_t kEnvelopeBytesPerDescriptor = 96;
constexpr uint64_t kEnvelopeOverheadBytes = 2048;
constexpr uint64_t kWindowSlotBytes = 4;
constexpr uint64_t kWindowOverheadBytes = 256;

#ifdef QX_TEST_HOOKS
// The maximum value means no forced failure, as the count of sent batches does not reach it.
std::atomic<uint64_t> g_fail_output_after{UINT64_MAX};
uint64_t forced_failure_after() { return g_fail_output_after.load(std::memory_order_relaxed); }
#else
constexpr uint64_t forced_failure_after() { return UINT64_MAX; }
#endif

using execute::seconds_since;

spill::Cancellation cancellation_of(const Options& options) {
  return spill::Cancellation(options.cancel, options.second_cancel);
}

const expr::kind::Column* plain_column(const expr::Expr& e) { return e.as<expr::kind::Column>(); }

// An owner's accepted proof.
struct Descriptor {
  // Both ends are inclusive. Without bounds an owner gets no window and is skipped by the ordering
  // test.
  std::optional<std::pair<int128, int128>> bounds;
  std::optional<Window> window;
  uint64_t range_start = 0;
  uint64_t range_end = 0;
};

struct Proof {
  // Indexed by owner number, which is also the order of the batch ranges.
  std::vector<Descriptor> owners;
  uint64_t total_rows = 0;
  uint64_t window_bytes = 0;
};

// Computes the reservation made before the proof starts. With 2 owners, 1 aggregate, 2 columns, 2
// outputs, 3 fields and 10 name bytes: 2 * (256 + 8448) + (8 + 1) * 1024 + 10 * 4 = 26664.
Result<uint64_t> metadata_bytes(const Prepared& prepared, uint64_t owners) {
  const bind::Plan& plan = prepared.plan;
  const uint64_t a = plan.aggregates.size();
  uint64_t per_aggregate;
  if (a >= (uint64_t{1} << 56) - 1 ||
      __builtin_mul_overflow(a, kHeaderBytesPerAggregate, &per_aggregate) ||
      per_aggregate + 256 >= UINT64_MAX - 8192) {
    return Err("source owner state headers overflow");
  }
  const uint64_t h = per_aggregate + kOwnerHeaderBytes;
  const uint64_t counts = uint64_t(plan.columns.size()) + a + uint64_t(plan.outputs.size()) +
                          uint64_t(prepared.schema->num_fields());
  // With this bound (counts + 1) * 1024 is at most (2^54 - 1) * 1024, so the next line cannot
  // overflow.
  if (counts > (uint64_t{1} << 54) - 2) return Err("source shared headers overflow");
  const uint64_t s = counts * kSharedHeaderBytes + kSharedHeaderBytes;
  uint64_t names = 0;
  for (const auto& n : plan.names) {
    if (__builtin_add_overflow(names, uint64_t(n.size()), &names)) {
      return Err("source plan names overflow");
    }
  }
  uint64_t total;
  if (__builtin_mul_overflow(owners, h, &total) || __builtin_add_overflow(total, s, &total) ||
      __builtin_mul_overflow(names, kNameByteFactor, &names) ||
      __builtin_add_overflow(total, names, &total)) {
    return Err("source ownership descriptors overflow");
  }
  return total;
}

// The closure owns the producer while the job waits and runs, then hands it back through the
// completion. It can run once, because the first call moves the producer out.
pipeline_runtime::Job<SourceJob> owner_job(std::unique_ptr<Producer> producer) {
  return [p = std::move(producer)](const spill::Cancellation& c) mutable -> Result<SourceJob> {
    QX_ASSIGN_OR_RETURN(std::unique_ptr<Producer> done, Producer::step(std::move(p), c));
    return SourceJob{std::move(done)};
  };
}

// Submits an owner step; a refusal is recorded in the attempt (the closure
// memory refusal as a resource failure) and the recorded text returned.
Result<uint64_t> submit_owner(Runtime& runtime, std::unique_ptr<Producer> producer,
                              fallback::Attempt& attempt) {
  auto job = owner_job(std::move(producer));
  auto id = runtime.try_submit(job, 0, kOwnerJobBytes);
  if (!id) {
    // The closure memory text lacks the strict prefix, so Failure::from would file it as other and
    // rule out a replay; it is therefore mapped to a resource failure by hand.
    Failure f = id.error() == fallback::kClosureMemory ? Failure::limit(fallback::kClosureMemory)
                                                        : Failure{Failure::Class::Other, id.error()};
    return Err(attempt.record(fallback::kNoPosition, std::move(f)));
  }
  return *id;
}

// Which owner a completion belongs to: its outstanding entry is cleared.
std::optional<size_t> claim_entry(std::vector<std::optional<uint64_t>>& tracking, uint64_t id) {
  for (size_t i = 0; i < tracking.size(); ++i) {
    if (tracking[i] && *tracking[i] == id) {
      tracking[i].reset();
      return i;
    }
  }
  return std::nullopt;
}

// Carries one execution from admission through proof and ownership to output. It keeps references
// to the arguments and the runtime of try_execute, so it must not outlive that call.
class Body {
 public:
  Body(const Prepared& prepared, const Options& options, const memory::Budget& budget,
       std::shared_ptr<const rel::Materialized> input, std::shared_ptr<fallback::Attempt> attempt,
       const Sink& sink, Clock::time_point entry, std::unique_ptr<Runtime>& runtime)
      : prepared_(prepared), options_(options), budget_(budget), input_(std::move(input)),
        attempt_(std::move(attempt)), sink_(sink), entry_(entry), runtime_(runtime),
        cancellation_(cancellation_of(options)) {}

  Result<std::optional<Metrics>> run() {
    QX_RETURN_IF_ERROR(cancellation_.check());
    if (!admitted()) return std::optional<Metrics>();
    // The input must be charged to the same budget that pays for the owners, or the accounting
    // would be split between two domains.
    if (!input_->budget.same_as(budget_)) return Err("source ownership funding domain mismatch");
    if (runtime_) return Err("source proof runtime already exists");

    auto proof = prove();
    if (!proof) {
      const std::string& m = proof.error();
      // Running short of memory during the proof declines this road instead of failing the query,
      // because no output exists yet. Cancellation is checked first, so that a cancelled query
      // reports that and does not move on to another road.
      if (m == fallback::kClosureMemory || fallback::is_memory_exhaustion(m)) {
        QX_RETURN_IF_ERROR(cancellation_.check());
        return std::optional<Metrics>();
      }
      return Err(std::move(proof).error());
    }
    if (!*proof) return std::optional<Metrics>();
    QX_ASSIGN_OR_RETURN(Metrics metrics, own(std::move(**proof)));
    return std::optional<Metrics>(std::move(metrics));
  }

 private:
  bool admitted() const {
    const Options& o = options_;
    if (o.workers < 2 || o.workers > kMaxWorkers || o.batch_rows == 0 || !o.optimise || o.spill) {
      return false;
    }
    if (!shape_admitted(prepared_.plan, *prepared_.schema)) return false;
    // Two batches and two workers are the minimum, so prove creates at least two owners.
    return budget_.active_workers() == 0 && input_->batches.size() >= 2;
  }

  // The proof phase: absent when a range cannot be owned or the ranges
  // are not ordered.
  Result<std::optional<Proof>> prove() {
    const uint64_t batches = input_->batches.size();
    const uint64_t p = std::min<uint64_t>(batches, options_.workers);
    QX_ASSIGN_OR_RETURN(uint64_t bytes, metadata_bytes(prepared_, p));
    QX_ASSIGN_OR_RETURN(memory::Reservation r, budget_.reserve(bytes));
    // Shared with the proof input and later with the owners, so the reservation lasts as long as a
    // job that still refers to it.
    metadata_ = std::make_shared<memory::Reservation>(std::move(r));
    auto input = std::make_shared<proof::Input>();
    input->columns = prepared_.plan.columns;
    input->schema = prepared_.schema;
    input->input = input_;
    input->metadata = metadata_;
    // The dereference relies on shape_admitted having accepted the plan, which requires the key to
    // be a plain column.
    input->key_column = prepared_.plan.group_by[0].as<expr::kind::Column>()->index;
    std::vector<std::unique_ptr<proof::ProofProducer>> producers;
    for (uint64_t i = 0; i < p; ++i) {
      uint64_t start, end;
      // Ranges are half-open and adjoin: 10 batches over 4 owners give 0-2, 2-5, 5-7 and 7-10.
      // None is empty, because p is at most the number of batches. Checking the product for the
      // end also covers the smaller product for the start.
      if (__builtin_mul_overflow(batches, i + 1, &end)) return Err("source owner range overflow");
      start = batches * i / p;
      end /= p;
      auto producer = std::make_unique<proof::ProofProducer>();
      producer->range_start = start;
      producer->range_end = end;
      producer->cursor = start;
      producer->end = end;
      producer->input = input;
      producer->owner = i;
      producers.push_back(std::move(producer));
    }
    // Stored through the reference into try_execute, which shuts it down if a later step returns
    // early.
    QX_ASSIGN_OR_RETURN(runtime_, Runtime::make(budget_, options_.workers, p, cancellation_));
    Runtime& runtime = *runtime_;

    std::vector<std::optional<uint64_t>> tracking(static_cast<size_t>(p));
    std::vector<std::optional<Result<std::unique_ptr<proof::ProofProducer>>>> results(static_cast<size_t>(p));
    for (uint64_t i = 0; i < p; ++i) {
      QX_ASSIGN_OR_RETURN(uint64_t id, proof::submit(runtime, std::move(producers[i])));
      tracking[i] = id;
    }
    // Drains the completions one by one and resubmits a producer that still has batches. An
    // owner's failure is stored rather than returned, so the outcome does not depend on which job
    // finishes first.
    while (auto taken = runtime.next_completion()) {
      auto owner = claim_entry(tracking, taken->id);
      if (!owner) return Err("source proof completion identity");
      if (!taken->completion) {
        results[*owner].emplace(Err(std::move(taken->completion).error()));
        continue;
      }
      auto* held = std::get_if<std::unique_ptr<proof::ProofProducer>>(&*taken->completion);
      if (!held) return Err("aggregate result before source proof");
      std::unique_ptr<proof::ProofProducer> producer = std::move(*held);
      if (producer->owner != *owner) return Err("source proof owner identity");
      // A disqualified owner is not resubmitted, even with batches left, as its range can no
      // longer be accepted.
      if (producer->disqualified || producer->cursor >= producer->end) {
        results[*owner].emplace(std::move(producer));
        continue;
      }
      QX_ASSIGN_OR_RETURN(uint64_t id, proof::submit(runtime, std::move(producer)));
      tracking[*owner] = id;
    }
    // Comes before the results are read, so a cancellation takes precedence over errors stored by
    // the owners.
    QX_RETURN_IF_ERROR(cancellation_.check());

    Proof accepted;
    // Goes in owner order: the first owner that failed or was disqualified settles the result, so
    // a disqualified owner 0 declines the road even if owner 1 failed.
    for (auto& result : results) {
      if (!result) return Err("source proof result missing");
      if (!*result) return Err(std::move(*result).error());
      const proof::ProofProducer& producer = ***result;
      if (producer.disqualified || producer.rows > kMaxOwnerRows) return std::optional<Proof>();
      uint64_t total;
      if (__builtin_add_overflow(accepted.total_rows, producer.rows, &total) ||
          total >= (uint64_t{1} << 63)) {
        return Err("source owned row count exceeds i64::MAX");
      }
      accepted.total_rows = total;
      Descriptor d{producer.bounds, std::nullopt, producer.range_start, producer.range_end};
      if (producer.bounds) {
        int128 width;
        // A key span too wide for a signed 128-bit difference declines the road; it is not an
        // error.
        if (__builtin_sub_overflow(producer.bounds->second, producer.bounds->first, &width)) {
          return std::optional<Proof>();
        }
        // Inclusive bounds need one slot more than their difference: -5 to 10 has width 15 and 16
        // slots, which cost 16 * 4 + 256 = 320 bytes. The unsigned type leaves room for the added
        // one at the largest width.
        const types::uint128 length = types::uint128(width) + 1;
        if (length >= (types::uint128(1) << 62)) return std::optional<Proof>();
        const uint64_t cost = uint64_t(length) * kWindowSlotBytes + kWindowOverheadBytes;
        if (__builtin_add_overflow(accepted.window_bytes, cost, &accepted.window_bytes) ||
            accepted.window_bytes > kMaxWindowBytes) {
          return std::optional<Proof>();
        }
        d.window = Window{producer.bounds->first, uint64_t(length)};
      }
      accepted.owners.push_back(std::move(d));
    }
    bool ascending = true;
    bool descending = true;
    const Descriptor* previous = nullptr;
    // Compares each bounded owner with the previous bounded one. Equality is allowed, so
    // neighbours may share one boundary key: 1-5, 5-9, 9-12 is ascending. With 1-5 and 4-9 both
    // flags fall, since the overlap covers more than a boundary key, and the road is declined.
    for (const auto& d : accepted.owners) {
      if (!d.bounds) continue;
      if (previous) {
        ascending = ascending && d.bounds->first >= previous->bounds->second;
        descending = descending && previous->bounds->first >= d.bounds->second;
      }
      previous = &d;
    }
    if (!ascending && !descending) return std::optional<Proof>();
    return std::optional<Proof>(std::move(accepted));
  }

  // The owner phase, the merge and the output.
  Result<Metrics> own(Proof accepted) {
    // Set once the proof has been accepted and before any owner state is built, so admitted tells
    // a declined road from one that began aggregating.
    attempt_->admit();
    QX_ASSIGN_OR_RETURN(Executor executor, Executor::make(prepared_, budget_, true));
    // Holds the plan copy, program, input and reservation through shared ownership, so that
    // running jobs do not depend on the lifetime of this call's locals.
    auto shared = std::make_shared<OwnerShared>(OwnerShared{
        attempt_, std::make_shared<const bind::Plan>(prepared_.plan), executor.shared_program(),
        prepared_.schema, budget_, input_, metadata_});
    const uint64_t p = accepted.owners.size();
    std::vector<std::unique_ptr<Producer>> producers;
    // All aggregations are built before the first job is submitted, so a failure here leaves no
    // owner job running.
    for (uint64_t i = 0; i < p; ++i) {
      const Descriptor& d = accepted.owners[i];
      QX_ASSIGN_OR_RETURN(aggregation::Aggregation agg,
                          aggregation::source_owned::owner_aggregation(
                              *shared->plan, *shared->program, budget_, d.window));
      producers.push_back(
          std::make_unique<Producer>(shared, std::move(agg), d.range_start, d.range_end, i));
    }
    Runtime& runtime = *runtime_;
    std::vector<std::optional<aggregation::Aggregation>> results(static_cast<size_t>(p));
    std::vector<std::optional<uint64_t>> tracking(static_cast<size_t>(p));
    for (uint64_t i = 0; i < p; ++i) {
      QX_ASSIGN_OR_RETURN(uint64_t id, submit_owner(runtime, std::move(producers[i]), *attempt_));
      tracking[i] = id;
    }
    Metrics& metrics = executor.metrics();
    std::optional<std::pair<uint64_t, std::string>> kept;
    while (auto taken = runtime.next_completion()) {
      auto owner = claim_entry(tracking, taken->id);
      if (!owner) return Err("source owner completion identity");
      if (!taken->completion) {
        // Producer::step has already recorded its own failures, and repeating one at the same
        // position changes nothing. Recording here also covers an error that reached the
        // completion without passing through step.
        std::string m = attempt_->record(*owner, Failure::sql(std::move(taken->completion).error()));
        // Keeps the text of the lowest-numbered failing owner, whatever the order of completion,
        // while the loop goes on draining the others.
        if (!kept || *owner < kept->first) kept.emplace(*owner, std::move(m));
        continue;
      }
      auto* held = std::get_if<std::unique_ptr<Producer>>(&*taken->completion);
      if (!held) return Err("proof result after aggregate dispatch");
      std::unique_ptr<Producer> producer = std::move(*held);
      if (!producer->finished()) {
        QX_ASSIGN_OR_RETURN(uint64_t id, submit_owner(runtime, std::move(producer), *attempt_));
        tracking[*owner] = id;
        continue;
      }
      // Each producer counts into its own metrics, and they are summed here on the collecting
      // side, so the jobs need no shared counters.
      merge_metrics(metrics, producer->metrics());
      results[*owner].emplace(std::move(producer->aggregation()));
    }
    // Must be read before the shutdown, which takes the runtime away and leaves the reference
    // above unusable.
    const auto stats = runtime.statistics();
    QX_RETURN_IF_ERROR(Runtime::shutdown_for_retry(std::move(runtime_)));
    // Returned after the shutdown, so the workers are stopped before the caller can act on the
    // failure.
    if (kept) return Err(std::move(kept->second));
    // Cross-checks the two rounds: a batch skipped or aggregated twice would make the rows read
    // differ from the rows proved.
    if (metrics.pipeline_rows_read != accepted.total_rows) {
      return Err("source owner delivered row count mismatch");
    }
    metrics.source_owners = p;
    record_runtime(metrics, stats);
    metrics.source_window_bytes = accepted.window_bytes;
    // Measured from the entry of try_execute to this point, so it includes the owner round as well
    // as the proof.
    metrics.source_proof_seconds = seconds_since(entry_);

    const auto finishing = Clock::now();
    std::vector<aggregation::Aggregation> aggregations;
    std::vector<Domain> domains;
    // Aggregations and domains are filled in the same owner order, so equal indexes belong
    // together when they are merged.
    for (uint64_t i = 0; i < p; ++i) {
      if (!results[i]) return Err("source owner result missing");
      aggregations.push_back(std::move(*results[i]));
      domains.push_back(accepted.owners[i].bounds);
    }
    results.clear();
    QX_ASSIGN_OR_RETURN(auto output, aggregation::source_owned::SourceOwned::finish(
                                         std::move(aggregations), domains, *shared->plan,
                                         *shared->program, cancellation_, metadata_));
    metrics.source_finish_seconds = seconds_since(finishing);
    metrics.source_merged_boundary_groups = output->merged_boundary_groups();
    // Dropped after finish, which still reads the plan and program through shared. Letting go of
    // both here keeps this call from holding the reservation throughout the output.
    shared.reset();
    metadata_.reset();
    executor.with_aggregation(std::move(output));
    uint64_t sent = 0;
    const uint64_t fail_after = forced_failure_after();
    auto result = executor.finish_batches(entry_, options_, [&](arrow::BatchRef batch) -> Status {
      // With a limit of 2, two batches reach the sink and the third call fails. The text begins
      // with the strict prefix, so it is classed as a resource failure after output has already
      // been sent.
      if (sent >= fail_after) {
        return Err("resource-limit: accounted memory forced by a test after " +
                   std::to_string(sent) + " output batches");
      }
      ++sent;
      return sink_(std::move(batch));
    });
    if (!result) {
      // Output has no owner, so the failure goes in without a position and an sql error from an
      // owner keeps precedence. Errors returned by the sink take this path too.
      return Err(attempt_->record(fallback::kNoPosition, Failure::sql(std::move(result).error())));
    }
    return std::move(*result);
  }

  const Prepared& prepared_;
  const Options& options_;
  const memory::Budget& budget_;
  std::shared_ptr<const rel::Materialized> input_;
  std::shared_ptr<fallback::Attempt> attempt_;
  const Sink& sink_;
  Clock::time_point entry_;
  // Refers to the local of try_execute; empty before the proof and again after the shutdown in
  // own.
  std::unique_ptr<Runtime>& runtime_;
  spill::Cancellation cancellation_;
  std::shared_ptr<memory::Reservation> metadata_;
};

}  // namespace

// Decides from the plan and schema alone, without looking at data: one plain key column of exact
// type, no filter, no order, no distinct aggregate, and arguments that are plain columns.
bool shape_admitted(const bind::Plan& plan, const arrow::Schema& input) {
  if (!plan.grouped || plan.group_by.size() != 1 || plan.filter || !plan.order.empty()) {
    return false;
  }
  const expr::Expr& key = plan.group_by[0];
  if (!plain_column(key) || !key.type.is_exact()) return false;
  for (const auto& a : plan.aggregates) {
    if (a.distinct) return false;
    // An aggregate without an argument is accepted only as a row count.
    if (!a.argument) {
      if (a.kind != bind::Aggregate::Count) return false;
      continue;
    }
    const auto* column = plain_column(*a.argument);
    if (!column) return false;
    // Counting a column places no demand on its type, so the type tests below concern sums and
    // averages.
    if (a.kind == bind::Aggregate::Count) continue;
    if (a.kind != bind::Aggregate::Sum && a.kind != bind::Aggregate::Avg) return false;
    const types::Type t = a.argument->type;
    if (!t.is_exact() && !t.is_null()) return false;
    // The declared type alone does not settle this, so the physical Arrow type is examined. An
    // index outside the schema declines the plan before the field is read.
    if (t.tag == types::Tag::Int) {
      // INTEGER sums only over plain 64- or 32-bit columns.
      if (column->index >= input.num_fields()) return false;
      const auto id = input.field(column->index)->type->id;
      if (id != arrow::TypeId::Int32 && id != arrow::TypeId::Int64) return false;
    }
  }
  return true;
}

// Charges, normalizes, evaluates and aggregates one batch. The envelope is reserved first and held
// until the call returns: 3 fields, 1 key, 2 aggregates and 4 program steps make 10 descriptors,
// or 10 * 96 + 2048 = 3008 bytes.
Status Producer::aggregate(const arrow::RecordBatch& batch) {
  const OwnerShared& shared = *shared_;
  const bind::Plan& plan = *shared.plan;
  const auto& program = *shared.program;
  uint64_t d = 0;
  for (uint64_t part : {uint64_t(shared.schema->num_fields()), uint64_t(plan.group_by.size()),
                        uint64_t(plan.aggregates.size()), uint64_t(program.steps().size())}) {
    if (__builtin_add_overflow(d, part, &d)) return Err("source batch envelope overflow");
  }
  uint64_t bytes;
  if (__builtin_mul_overflow(d, kEnvelopeBytesPerDescriptor, &bytes) ||
      bytes >= UINT64_MAX - kEnvelopeOverheadBytes) {
    return Err("source batch envelope overflow");
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation envelope,
                      shared.budget.reserve(bytes + kEnvelopeOverheadBytes));
  const uint64_t rows = uint64_t(batch.num_rows);
  expr::Input input;
  // Sized to the whole schema so that each value sits at its schema index; columns the plan does
  // not use keep a default value.
  input.columns.resize(shared.schema->num_fields());
  input.rows = rows;
  for (uint64_t c : plan.columns) {
    QX_ASSIGN_OR_RETURN(types::Type type, types::Type::from_field(*shared.schema->field(c)));
    QX_ASSIGN_OR_RETURN(expr::Value value,
                        expr::normalize_input(batch.column(c), type, shared.budget));
    input.columns[c] = std::move(value);
  }
  const auto evaluating = Clock::now();
  QX_ASSIGN_OR_RETURN(expr_program::Evaluated evaluated, program.evaluate(input, shared.budget));
  metrics_.evaluation_seconds += seconds_since(evaluating);
  metrics_.program_steps += program.steps().size();
  metrics_.input_rows += rows;
  // This is the count that own compares with the proved total, so it must grow exactly once per
  // batch.
  metrics_.pipeline_rows_read += rows;
  ++metrics_.batches;
  ++metrics_.pipeline_batches_read;
  aggregation::EvaluatedBatch eb{std::move(evaluated.keys), std::move(evaluated.inputs),
                                 std::nullopt, rows, std::nullopt};
  return aggregation_.update(plan, metrics_, std::move(eb));
}

// Works through the rest of the owner's range in one job, checking for cancellation before each
// batch. It takes the producer over and gives it back on success; on failure the producer is
// destroyed and only the recorded text returns.
Result<std::unique_ptr<Producer>> Producer::step(std::unique_ptr<Producer> p,
                                                 const spill::Cancellation& cancellation) {
  // Copied out now because the failure path destroys the producer before it records the error.
  const auto attempt = p->shared_->attempt;
  const uint64_t owner = p->owner_;
  ++p->metrics_.pipeline_job_steps;
  Status status = Ok();
  while (true) {
    status = cancellation.check();
    if (!status || p->cursor_ >= p->end_) break;
    const arrow::BatchRef& batch = p->shared_->input->batches[size_t(p->cursor_)];
    ++p->cursor_;
    status = p->aggregate(*batch);
    if (!status) break;
  }
  if (!status) {
    // Frees the owner's partial aggregation state before the failure is reported.
    p.reset();
    return Err(attempt->record(owner, Failure::sql(std::move(status).error())));
  }
  return p;
}

Result<std::optional<Metrics>> try_execute(const Prepared& prepared, const Options& options,
                                           const memory::Budget& budget,
                                           std::shared_ptr<const rel::Materialized> input,
                                           std::shared_ptr<fallback::Attempt> attempt,
                                           const Sink& sink) {
  const auto entry = Clock::now();
  std::unique_ptr<Runtime> runtime;
  Result<std::optional<Metrics>> result =
      Body(prepared, options, budget, std::move(input), attempt, sink, entry, runtime).run();
  // Reached with a live runtime when the proof declined or a step returned early; own shuts it
  // down itself on its normal path. A failed shutdown replaces even an empty result with an error.
  if (runtime) {
    auto shut = Runtime::shutdown_for_retry(std::move(runtime));
    if (!shut) {
      return Err(attempt->record(fallback::kNoPosition,
                                 Failure{Failure::Class::Other, std::move(shut).error()}));
    }
  }
  // Files errors that skipped record, such as a row count mismatch. Texts already stored are
  // recognized and not filed twice.
  if (!result) attempt->returned(result.error());
  return result;
}

#ifdef QX_TEST_HOOKS
namespace testing {
// An empty argument switches the forced failure off. The setting is global to the process and
// stays until it is changed again.
void fail_output_after(std::optional<uint64_t> batches) {
  g_fail_output_after.store(batches.value_or(UINT64_MAX), std::memory_order_relaxed);
}
}  // namespace testing
#endif

}  // namespace quorlix::execute::pipeline::source_owned

namespace quorlix::execute::pipeline::source_owned::proof {

// Unlike submit_owner, a refusal is returned without being recorded in the attempt, so run can
// still treat a shortage of closure memory as a reason to decline.
Result<uint64_t> submit(Runtime& runtime, std::unique_ptr<ProofProducer> producer) {
  pipeline_runtime::Job<SourceJob> job =
      [p = std::move(producer)](const spill::Cancellation& c) mutable -> Result<SourceJob> {
    // On failure the producer stays in the closure and is destroyed with it; on success it moves
    // into the completion for the next round.
    QX_RETURN_IF_ERROR(step(*p, c));
    return SourceJob{std::move(p)};
  };
  return runtime.try_submit(job, 0, kProofJobBytes);
}

}  // namespace quorlix::execute::pipeline::source_owned::proof
