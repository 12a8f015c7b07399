// The per-batch work of the in-memory hash join: probing one batch of the
// join's left input against the join index built over its right input.
//
// Kernel::run(probe batch, output, checkpoint):
//   1. encodes the batch's left keys (the same text-encoding switch as the
//      build keys, so equal keys give equal bytes);
//   2. walks the probe rows: a NULL key or a key the rejection bitmask
//      refuses is skipped; otherwise every build row on the key's chain
//      (highest row number first) becomes a candidate pair; semi and anti
//      joins without a residual stop at the first pair;
//   3. flushes the candidate buffers whenever they hold batch-rows pairs and
//      once at the end: the residual (through the JoinFilter when there is
//      one, else over fully gathered pairs) decides which pairs match; inner
//      and left outer joins output the matching pairs' joined rows;
//   4. outputs one batch of the rows only the whole batch decides: unmatched
//      rows of left outer (with NULL right columns) and anti joins, matched
//      rows of semi joins, in ascending row order.
// Under a column pick (RunContext::join_outputs), steps 3 and 4 take only
// the columns the pick keeps (Kernel::emit).
// The checkpoint runs before the work, every 1024 probe rows, before each
// flush and before the final batch: the serial probe passes the
// cancellation check, a parallel probe its pipeline's output credit. The
// output callback takes each batch; the reservations paying for its
// gathered columns are released as soon as it returns.
//
// The kernel is read-only while probing, so several runs may share it; each
// run owns its scratch (keys, candidate buffers, matched flags).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow/array.h"
#include "common/result.h"
#include "expr.h"
#include "join_filter.h"
#include "join_index.h"
#include "keys.h"
#include "memory.h"
#include "parquet_scan.h"
#include "rel/context.h"
#include "rel/ordered_batches.h"
#include "rel/split_work.h"

namespace quorlix::rel::probe {

// The checkpoint runs at least once per this many probe rows.
inline constexpr uint64_t kCheckpointRows = 1024;

using KeyPairs = std::vector<std::pair<expr::Expr, expr::Expr>>;
using Checkpoint = std::function<Status()>;
using Output = std::function<Status(arrow::BatchRef)>;

struct Statistics {
  double seconds = 0;
  uint64_t output_rows = 0;
  uint64_t broadcast_batches = 0;  // batches passed through beside a single build row
  uint64_t passed_batches = 0;     // batches whose rows each met one build row, passed through
  uint64_t residual_pairs = 0;
  uint64_t residual_bytes = 0;
  uint64_t bitmask_tests = 0;
  uint64_t bitmask_rejections = 0;

  void add(const Statistics& other) {
    seconds += other.seconds;
    output_rows += other.output_rows;
    broadcast_batches += other.broadcast_batches;
    passed_batches += other.passed_batches;
    residual_pairs += other.residual_pairs;
    residual_bytes += other.residual_bytes;
    bitmask_tests += other.bitmask_tests;
    bitmask_rejections += other.bitmask_rejections;
  }
};

// The encoded keys of one side of `pairs` (left: first expressions, right:
// second) over one batch: the columns the expressions read are normalised to
// their fields' engine types, every expression evaluated in pair order.
// With helpers, a long Int64 or Int32 key column is widened on several
// threads (the same values, reservation and messages as the serial road).
// With `bounds`, a single key that is a long Int64 or Int32 column read
// as it is has its bounds (join_index::KeyBounds) taken while it is
// widened; `bounds` stays empty otherwise. The keys are an equality's
// (keys::Keys::for_equality): a NaN key, like a NULL one, matches nothing.
Result<keys::Keys> encode_keys(const arrow::RecordBatch& batch, const KeyPairs& pairs, bool right,
                               const memory::Budget& budget, bool text_encoding,
                               const split_work::Helpers* helpers = nullptr,
                               std::optional<join_index::KeyBounds>* bounds = nullptr);

// The parallel plan of a probe, or nothing (probe serially): at least 5
// configured workers (fewer leave too few for the scan lanes), a probe
// estimate of at least 8 batches; one worker per 4 estimated batches, at
// most workers - 1 (the cap of active ones), with `share` at most half of
// them so that the probe side's scan lanes find workers too, and at least 2
// granted. The probe then runs off the calling thread, which keeps reading
// the probe side and feeding the consumer. A probe that carries the probe
// of a join stacked on it (`staged`) does several times the work per input
// batch, so one estimated batch per worker is enough. A probe over a scan
// whose key filters are expected to pass few of its rows (`light`) takes
// at most kLightProbeWorkers: decoding the rows dropped is then most of
// the work, and the scan lanes need the workers more than a probe that
// mostly waits for rows. A probe expected to put out at least kFanOutFactor
// rows per probe row (`fans_out`) works mostly on rows its scan never
// decoded: below kProbeMinSpare spare workers it takes every one of them
// from kFanOutMinSpare on, and its scan reads on the calling thread (150,000
// customers meeting 1.5 million orders in a LEFT JOIN; on the calling thread alone
// that probe was a third of the query at 4 workers while three slots idled).
inline constexpr uint64_t kProbeMinSpare = 4;
inline constexpr uint64_t kFanOutFactor = 2;
inline constexpr uint64_t kFanOutMinSpare = 2;
// The configured workers the probe of `node` plans with: the slots its
// consumer keeps (RunContext::consumer_workers) taken off, as long as at
// least kProbeMinSpare spare ones stay for the probe; otherwise all of them.
uint64_t probe_workers(const Node& node, const RunContext& context);
inline constexpr uint64_t kProbeBatchesPerWorker = 4;
inline constexpr uint64_t kLightProbeWorkers = 2;
std::optional<ordered_batches::Configuration> parallel_configuration(uint64_t workers,
                                                                     uint64_t batch_rows,
                                                                     const memory::Budget& budget,
                                                                     uint64_t probe_rows,
                                                                     bool share = false,
                                                                     bool staged = false,
                                                                     bool light = false,
                                                                     bool fans_out = false);

// Consumer work: the operators right above an in-memory hash join may hand
// it their per-batch work, as they do to a Scan (RunContext's
// exact_predicates and scan_transforms, keyed by the HashJoin node): a
// Filter its predicate, an aggregate its evaluation and batch grouping. The
// join then shapes every output batch of the probe with that work where the
// probe runs, on the batch workers of a parallel probe, and the consumer
// receives the shaped batches in the same order as the plain ones. Only
// joins that take the in-memory road accept it (no spill store, not the
// reverse existence join; the optimisation flag and at least 2 configured
// workers), so a registration is always honoured.
bool accepts_consumer_work(const Node& node, const RunContext& context);

struct ConsumerWork {
  parquet_scan::Transform transform;
  std::shared_ptr<parquet_scan::ExactFilterCounters> counters;
  bool exact = false;  // a Filter's predicate is part of the work
  // The exact filter's figures, added to the query metrics after the probe.
  void fold_into(execute::Metrics& metrics) const;
};

// The work registered for `node` (a HashJoin, or a CTE replay), built over
// its output schema; nothing when no consumer registered any.
Result<std::optional<ConsumerWork>> consumer_work(const Node& node, const RunContext& context);

// `next` behind the consumer work: each batch is shaped first; a shaped
// batch without rows is dropped unless the work keeps empty results. The
// shaped batch's reservation is held until `next` returns.
Output shaped_output(const parquet_scan::Transform& transform, Output next);

// Stacked joins: a join whose probe input is another in-memory join
// (through Rename and ColumnProject nodes) registers its probe as that
// join's ProbeStage (RunContext::probe_stages) and runs its input: every
// output batch of the lower probe is reshaped as the upper join's probe
// batch and probed right away, where the lower probe runs, so the probes
// of stacked joins share the lower join's batch workers and their outputs
// come in the serial order (lower batch by lower batch). The lower join
// takes a stage only as it takes consumer work (accepts_consumer_work).
//
// stage_target: that lower join below `left`, with the nodes between (top
// first); nothing when there is none or it already has a registration.
const Node* stage_target(const Node& left, const RunContext& context,
                         std::vector<const Node*>& between);
// The lower join's output batch as the upper join's probe batch: the nodes
// between applied bottom-up.
Result<arrow::BatchRef> reshape(arrow::BatchRef batch, const std::vector<const Node*>& between);
// `next` behind a stage: each batch goes through the stage first.
Output staged_output(const RunContext::ProbeStage& stage, Output next, Checkpoint checkpoint);

// The rejection bitmask's verdict on one probe key: true when `mask` (if
// there is one) discards it. Counts the test and the rejection in `stats`.
inline bool rejected(const join_index::RejectionMask* mask, std::string_view key, Statistics& stats) {
  if (mask == nullptr) return false;
  ++stats.bitmask_tests;
  if (mask->passes(key)) return false;
  ++stats.bitmask_rejections;
  return true;
}

// The memory size of `column` taken at `rows` (arrow::compute::take_u32),
// or the take's failure, without taking it.
Result<uint64_t> taken_bytes(const arrow::ArrayData& column, const uint32_t* rows, uint64_t n);

// A single build row met by every probe row: an inner join without keys,
// residual or filter over a build side of one row (an uncorrelated scalar
// subquery's value joined to every row) outputs the columns of each probe
// batch of at most batch-rows rows as they are, the build row's values
// repeated beside them, instead of taking every probe row: the same rows,
// batches and failures, and the same reservations as the takes it saves
// (held as long). A column passes through only when it is exactly the size
// of its take (not a slice of larger buffers), so that operators above,
// which charge what a batch holds, charge what they charged for the take.
//
// Every probe row met once: when one flush holds the pairs of probe rows 0,
// 1, ..., n - 1 of a batch of n rows, each with one build row (an inner or
// left outer join without a residual looking up a foreign key whose rows
// without a match a key filter dropped below), the probe's columns pass
// through in the same way, beside the build rows taken: the same rows,
// batches, failures and reservations as the take of every probe row.
// Narrowed output: with `emit`, the kernel's output batches hold only the
// columns at those positions (over the left input's columns then the right
// input's; in that order, a position may repeat) under `output_schema`, as
// picking them from the full batch would. A column left out is never taken,
// but every reservation its take would have made is made (the same bytes,
// in the same order, held as long) and every failure it would have met is
// met, so budgets and errors are those of the full batch.
struct Kernel {
  join_index::View index;
  const KeyPairs* keys = nullptr;
  uint8_t kind = 0;
  const expr::Expr* residual = nullptr;              // absent: no residual
  const join_filter::JoinFilter* filter = nullptr;  // absent: residual over gathered pairs
  arrow::BatchRef build;
  arrow::SchemaRef combined;
  arrow::SchemaRef output_schema;
  arrow::SchemaRef right_schema;
  memory::Budget budget{0};
  bool optimise = true;     // also the probe keys' text-encoding switch
  uint64_t batch_rows = 8192;
  bool parallel = false;    // charge every gathered column
  const std::vector<size_t>* emit = nullptr;  // absent: every column

  Result<Statistics> run(const arrow::RecordBatch& probe, const Output& output,
                         const Checkpoint& checkpoint) const;
};

}  // namespace quorlix::rel::probe
