// Materialisation and replay of shared operator inputs.
//
// A CTE referenced more than once (and a Parquet file scanned more than
// once) is planned as one CteMaterialize node per reference, all with the
// same materialisation id. The first node of an id that runs computes its
// child once and keeps the batches, each with its reservation, in the run
// context's cache (or, when the attempt spills, in spill files); every run
// of any node with that id replays the kept batches, in order, as copies
// that share the arrays. A failed build caches nothing. The cache, and with
// it the kept batches' charge, lives until the query attempt ends.
//
// A replay of a shared scan (shared flag set) can also drop rows per batch:
// by the runtime key filter a hash join installed for that node, and by the
// predicate of a Filter directly above it (through Rename and ColumnProject
// nodes), which the Filter hands down instead of evaluating it itself. With
// such a filter, at least 2 configured workers, the optimisation flag and no
// spill store, the replay runs through `replay::run`: serially, or on the
// ordered batch pipeline (rel/ordered_batches.h) when there are enough
// batches (at least 4 x min(workers - 1, 4)), at least 2 workers are granted
// and a per-worker estimate of 8 x (largest batch memory) + 96 x (largest
// batch rows) + 8192 bytes fits the free budget. Both roads emit the same
// batches in the same order: the pipeline drains its workers in submission
// order.
//
// The reference of a CTE that builds it may hand each batch on to its
// consumer as soon as the build keeps it (a first read), instead of after
// the whole build: a grouping without keys right above (through Rename and
// ColumnProject nodes) that folds on the calling thread (not on the ordered
// fold helper) registers the reference in RunContext::first_reads
// (first_read_below says which) with the optimisation flag, at least 2
// workers and no spill store. Below kMinLaneWorkers such a grouping folds
// on the calling thread anyway; from there on only one without filter or
// computed arguments reads first, and it then folds on the calling thread
// too (a replay would shape its batches on replay workers and hand each on
// to the helper: a wait of several milliseconds after the build for a few
// adds per row). Its folds then run while the build's last steps (the
// output of a grouping below, built on helpers beside the calling thread)
// still go on, instead of in a replay after them. The consumer gets the same batches in the same order. A
// consumer failure stops the feeding and is reported once the build ends
// well (a build failure is the one reported, as the build came first); a
// batch the build keeps while less than first_read_room of the budget is
// free is not handed on then, and it and every later one go after the
// build, as a replay would hand them, so that the consumer's work never
// takes room the build needed.
//
// Protocol of the CteMaterialize case: materialized_storage -> key filter
// lookup (shared nodes only) -> replay::run when a filter applies on the
// parallel-capable configuration, else the plain replay on the calling
// thread (in-memory batches, then spill files read back in order).
//
// Memory: filtering a replayed batch by its key mask reserves 2 x (batch
// memory) + 256 bytes first; the replay filter charges its own steps (it is
// the exact scan filter); replayed batches without a filter are shared, not
// copied, and cost nothing more.
//
// A replay of a CTE (shared flag clear) is a parallel source as a Scan is:
// with the optimisation flag, at least kMinLaneWorkers configured workers
// and no spill store, the operators right above it may hand it their
// per-batch work (a
// Filter its predicate, an aggregate its evaluation and batch grouping,
// registered in RunContext's exact_predicates and scan_transforms for the
// CteMaterialize node, as for a Scan). The replay then shapes every kept
// batch with that work on the ordered batch pipeline when workers are
// granted (else on the calling thread), and the consumer receives the
// shaped batches in the kept order. Likewise a hash join probes a replay of
// a CTE that is built already on its batch workers (`ready`): handing out
// kept batches costs nothing, so the probe need not stay serial.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "execute/options.h"
#include "parquet_scan.h"
#include "rel.h"
#include "rel/context.h"
#include "rel/ordered_batches.h"

namespace quorlix::rel {

// The cached materialisation of `id`, built from `child` on first use;
// `kept`, when given, is called with each batch the build keeps in memory,
// right after it is kept.
Result<std::shared_ptr<const Materialized>> materialized_storage(
    RunContext& context, uint64_t id, const Node& child, bool shared,
    const std::function<void(const arrow::BatchRef&)>* kept = nullptr);

namespace replay {

// The first node below `node` (itself included) that is neither a Rename
// nor a ColumnProject: what a CTE reference or a Filter's input is once
// the renames and column picks above it are seen through.
const Node* below_renames(const Node& node);

// Whether `node` is a CteMaterialize whose replay takes the per-batch work
// of the operators above it (see the file comment); registrations are then
// always honoured.
bool accepts_consumer_work(const Node& node, const RunContext& context);

// Whether `node` reaches, through Rename and ColumnProject nodes, a CTE
// replay (shared flag clear) whose materialisation is held in memory
// already, under the conditions of accepts_consumer_work.
bool ready(const Node& node, const RunContext& context);

// Kept and filtered batches pay a fixed extra for their bookkeeping, so that
// a stream of tiny or column-less batches is not free.
inline constexpr uint64_t kBatchOverheadBytes = 256;
// Configured workers from which a CTE replay takes its consumers' work.
// With fewer, the few replay workers gain less than the consumer loses:
// its fold helper no longer overlaps the evaluation it took over (three
// replays of 1.5 million rows into filtered sums took 31-42 ms against 21
// at 2 workers; at 4 they tied, at 8 they took a third less).
inline constexpr uint64_t kMinLaneWorkers = 5;
// The CTE reference (a CteMaterialize node without the shared flag) that
// `child` reaches through Rename and ColumnProject nodes, when its CTE is
// not built yet and its build may feed a first read (see the file
// comment); nothing otherwise.
const Node* first_read_below(const Node& child, const RunContext& context);
// Free budget a kept batch needs beside it to be handed on during the
// build: 8 x its memory + 1 MiB, which a grouping without keys takes for a
// batch's evaluation with room to spare.
uint64_t first_read_room(const arrow::RecordBatch& batch);

// Per-worker estimate of the parallel road: 8 x (largest batch memory) +
// 96 x (largest batch rows), plus 8192 bytes of worker overhead.
inline constexpr uint64_t kWorkerOverheadBytes = 8192;
// At most this many workers replay at once; more do not pay for themselves
// on a per-batch filter.
inline constexpr uint64_t kMaxReplayWorkers = 4;

// The statistics of replaying one batch: the seconds from just after the
// first credit check to just before the last one (the emit is not
// included), and the batch's rows before filtering.
struct Work {
  double seconds = 0;
  uint64_t rows = 0;
  void add(const Work& other) {
    seconds += other.seconds;
    rows += other.rows;
  }
};

// The statistics of one replay::run.
struct Statistics {
  uint64_t tasks = 0;           // tasks submitted to workers (parallel road only)
  uint64_t output_batches = 0;  // batches emitted
  uint64_t peak_queued_batches = 0;
  uint64_t peak_queued_bytes = 0;
  double seconds = 0;           // sum of the Work seconds
  uint64_t input_rows = 0;      // sum of the Work rows
  uint64_t filtered_batches = 0;  // batches that passed through the replay filter
  uint64_t parallel = 0;        // 1 when the ordered batch pipeline ran
};

// A Filter's predicate rewritten over the columns of the shared scan below.
using Target = std::optional<std::pair<const Node*, expr::Expr>>;

// The shared scan a predicate placed directly above `node` reaches through
// Rename and ColumnProject nodes, with the predicate rewritten to that
// node's columns; nothing when the walk meets any other node (a
// CteMaterialize without the shared flag included). A ColumnProject that
// does not provide a column the predicate reads fails with "planner removed
// a required column".
Result<Target> target(const Node& node, expr::Expr predicate);

// One batch of a replay: key-filtered when `key_filter` is given, then
// passed through `replay_filter` when given (an empty result is then not
// emitted), and emitted through `calls.emit`; `calls.credit` is checked
// before the work, between the two filters and before the emit.
Result<Work> transform(const arrow::BatchRef& batch, const ScanKeyFilter* key_filter,
                       const parquet_scan::Transform* replay_filter, const memory::Budget& budget,
                       const ordered_batches::WorkerCalls& calls);

// Replays `batches` (all of `schema`) to `sink` in order, filtered by the
// optional key filter and the optional replay filter predicate (columns
// numbered as `schema`), serially or on the ordered batch pipeline (see the
// file comment). No batches: zero statistics.
Result<Statistics> run(const std::vector<arrow::BatchRef>& batches, const arrow::Schema& schema,
                       const ScanKeyFilter* key_filter, const expr::Expr* replay_filter,
                       const execute::Options& options, const memory::Budget& budget,
                       const Sink& sink);

#ifdef QX_TEST_HOOKS
namespace testing {
// Batches handed on during a build so far, process-wide; compiled only into
// builds with the tests.
uint64_t first_read_batches();
}  // namespace testing
#endif

}  // namespace replay
}  // namespace quorlix::rel
