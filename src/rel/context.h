// The per-attempt state of a relational run, shared by every operator.
//
// One RunContext exists per query attempt; every Node::run borrows it
// exclusively, on the query's calling thread only, so it needs no lock. The
// predicate maps are keyed by node address (plans stay at one address while
// they run). Registration protocol: an operator inserts an entry only when
// the map has none for that node, before it runs the subtree that reads it,
// and removes exactly the entries it inserted after that subtree returned,
// whatever the result. The materialisation cache lives for the whole
// attempt; the attempt empties it before it builds its output.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <vector>

#include "arrow/array.h"
#include "execute/metrics.h"
#include "execute/options.h"
#include "execute/pipeline/fallback.h"
#include "expr.h"
#include "memory.h"
#include "parquet_scan.h"
#include "rel.h"
#include "spill.h"

namespace quorlix::execute::aggregation::partition_fold {
struct OuterFold;
}
namespace quorlix::execute::limit_lanes {
struct OutputThinning;
}

namespace quorlix::rel {

struct Node;
// A runtime key filter a hash join installs on a scan (defined with the join).
struct ScanKeyFilter;

// A materialised operator input: its batches in memory, each with the
// reservation that pays for it, or (when the attempt spills) its spill files
// in replay order. Shared by the cache and every replay.
struct Materialized {
  std::vector<arrow::BatchRef> batches;
  std::vector<memory::Reservation> reservations;
  memory::Budget budget;
  std::vector<spill::SpillFile> spill_files{};
};

struct RunContext {
  execute::Metrics metrics;
  const execute::Options& options;
  std::map<const Node*, std::shared_ptr<const ScanKeyFilter>> key_filters;
  // Further key filters of other joins on a Scan that already carries one in
  // key_filters, in registration order (rel/key_filter.h says when).
  std::multimap<const Node*, std::shared_ptr<const ScanKeyFilter>> further_key_filters;
  std::map<const Node*, expr::Expr> row_predicates;
  std::map<const Node*, expr::Expr> exact_predicates;
  std::map<const Node*, expr::Expr> replay_filters;
  // Per Scan node: the predicate of a Filter above that evaluates it itself
  // (columns numbered as the Scan's output). Where it reads one text column
  // only, the Scan may drop the rows it rejects ahead of the Filter, testing
  // each dictionary entry once (parquet_scan::text_prefilter).
  std::map<const Node*, expr::Expr> text_prefilters;
  // Per grouping Plan node: the predicate of a Filter right above it that
  // still evaluates it on every row (a HAVING condition); the grouping may
  // leave out the groups it rejects (execute_aggregate_stream's condition).
  std::map<const Node*, expr::Expr> group_filters;
  std::map<uint64_t, std::shared_ptr<const Materialized>> materialized;
  // CTE references (CteMaterialize nodes) whose consumer takes the batches
  // as the build keeps them, when the reference is the one that builds
  // (rel/replay.h, first reads); registered by that consumer.
  std::set<const Node*> first_reads;
  // Per Scan node: wraps the Scan's batch transform (its exact filter, if
  // any) so that a consumer above can move per-row work onto the scan lanes.
  // The Scan then delivers the consumer's batches, not its own columns. An
  // in-memory HashJoin node takes the same entry (and an exact predicate)
  // for its output batches, shaped where its probe runs (rel/probe.h).
  // The factory gets the Scan's exact filter both ready-made and as its
  // predicate (columns numbered as the Scan's output) with its counters, and
  // uses one or the other.
  using ScanTransformFactory = std::function<Result<parquet_scan::Transform>(
      std::optional<parquet_scan::Transform>, const expr::Expr*,
      std::shared_ptr<parquet_scan::ExactFilterCounters>)>;
  std::map<const Node*, ScanTransformFactory> scan_transforms;
  // Scan nodes whose grouping consumer reached them through a Filter at one
  // worker (execute/stream.cpp): that Filter hands its predicate to the
  // Scan, whose transform applies it as a mask, as from two workers.
  std::set<const Node*> masked_scans;
  // Per Scan node: output positions of TEXT columns that the transform its
  // consumer made takes as dictionary entry numbers (parquet_scan::
  // DeferredText), set by that consumer's factory when the Scan opens.
  std::map<const Node*, std::vector<size_t>> deferred_text;
  // Per in-memory HashJoin node: the probe of a hash join stacked right
  // above it (through Rename and ColumnProject nodes), run on each of its
  // output batches where its own probe runs, with the checkpoint its probe
  // uses there; the stacked join's output then comes out of this join
  // (rel/probe.h).
  using ProbeStage = std::function<Status(arrow::BatchRef, const std::function<Status(arrow::BatchRef)>&,
                                          const std::function<Status()>&)>;
  std::map<const Node*, ProbeStage> probe_stages;
  // Per in-memory HashJoin node right under a ColumnProject: the columns
  // that node keeps (positions of the join's output, in its order; one may
  // repeat). The join may gather only those and hand on batches that carry
  // the ColumnProject's own schema, which it then passes on untouched
  // (rel/probe.h); a join that does not gathers every column as before.
  struct JoinOutput {
    const std::vector<size_t>* columns = nullptr;
    arrow::SchemaRef schema;
  };
  std::map<const Node*, JoinOutput> join_outputs;
  // Schemas of such consumer-shaped batches: a Rename or ColumnProject
  // between the Scan and that consumer forwards them untouched (they name or
  // pick the Scan's columns, which these batches no longer hold).
  std::set<const arrow::Schema*> consumer_schemas;
  // Per Plan node with ORDER BY directly under a Limit: the Limit reads only
  // this many of its rows, so the Plan may keep just the first ones.
  std::map<const Node*, uint64_t> sorted_limits;
  // Per in-memory HashJoin node: worker slots that the grouping consuming
  // its output asks for at its first batch (its partitioned fold's
  // helpers); the join's probe leaves them free (probe::probe_workers), and
  // so does the probe of a lower join it is stacked on.
  std::map<const Node*, uint64_t> consumer_workers;
  // Grouping Plan nodes whose output rows reach only a keyless aggregate of
  // order-blind aggregates (run_plan): the order of their rows is never
  // seen, so they may put them out in any order.
  std::set<const Node*> unordered_outputs;
  // Grouping Plan nodes right below a sort that orders their rows by every
  // group key (run_plan): the order in which they make their groups is
  // never seen either.
  std::set<const Node*> key_sorted_outputs;
  // Per such grouping, the aggregate above's request to take its input
  // folded by the grouping's output threads (partition_fold::OuterFold).
  std::map<const Node*, std::shared_ptr<execute::aggregation::partition_fold::OuterFold>> outer_folds;
  // Grouping Plan nodes right below a sorted limit that only sorts: the
  // thinning their output threads apply (limit_lanes::OutputThinning).
  std::map<const Node*, std::shared_ptr<const execute::limit_lanes::OutputThinning>> thinned_outputs;
  // The root node whose output the attempt narrows (wide INTEGER columns to
  // Int64) once the root has run, and the narrowed schema: a Plan node at
  // the root that sorts may narrow its output itself, and the attempt then
  // takes the batch as it comes.
  const Node* narrowed_root = nullptr;
  arrow::SchemaRef narrowed_schema;
  // Per Scan node: a consumer that can tell rows it will drop from the
  // rows' own values or a row group's footer statistics, before anything
  // else is read or evaluated for them. The Scan asks it when it opens the
  // file, with every predicate the Scan will evaluate over the rows (pushed
  // row predicates and its exact filter) and whether a runtime key filter
  // runs; the answer may skip whole row groups and add a row predicate the
  // Parquet reader evaluates first (empty members: nothing).
  struct ScanPruning {
    parquet_scan::GroupSkip skip;
    std::function<parquet::RowPredicate(const parquet_scan::ErrorSlotRef&)> predicate;
  };
  using ScanPruningFactory = std::function<ScanPruning(
      const parquet::FileMetadataRef&, const std::vector<const expr::Expr*>&, bool key_filtered)>;
  std::map<const Node*, ScanPruningFactory> scan_pruning;
  memory::Budget budget;
  // Whether the statement's answer (rows and order) stays the same however
  // its scans' rows are cut into batches (rel::answer_batch_blind), set by
  // the attempt from its root.
  bool batch_blind_answer = false;
  // The attempt's spill store; its presence selects the spilling roads.
  std::optional<spill::SpillStore> spill;
  // The shared pipeline candidate's attempt record, when this attempt is
  // one: aggregate nodes over shared scans may then run source-owned.
  std::shared_ptr<execute::pipeline::fallback::Attempt> shared_attempt;

  RunContext(const execute::Options& options_, memory::Budget budget_)
      : options(options_), budget(std::move(budget_)) {
    metrics.configured_workers = options_.workers;
  }
};

// Removes a map entry on scope exit when this scope inserted it.
class Registration {
 public:
  Registration() = default;
  Registration(std::map<const Node*, expr::Expr>* map, const Node* key) : map_(map), key_(key) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    if (map_) map_->erase(key_);
  }
  bool active() const { return map_ != nullptr; }

 private:
  std::map<const Node*, expr::Expr>* map_ = nullptr;
  const Node* key_ = nullptr;
};

// Puts a node in a set for the scope when it is not there already, and
// takes it out at scope exit; node() is the node so put, else nullptr.
class SetRegistration {
 public:
  SetRegistration(std::set<const Node*>& set, const Node* node)
      : set_(set), node_(node != nullptr && set.insert(node).second ? node : nullptr) {}
  SetRegistration(const SetRegistration&) = delete;
  SetRegistration& operator=(const SetRegistration&) = delete;
  ~SetRegistration() {
    if (node_) set_.erase(node_);
  }
  const Node* node() const { return node_; }

 private:
  std::set<const Node*>& set_;
  const Node* node_;
};

// The evaluation input of one batch for the columns `expression` reads
// (absent: none); only those columns are converted and charged.
Result<expr::Input> input(const arrow::RecordBatch& batch, const memory::Budget& budget,
                          const expr::Expr* expression);

// Folds executor and operator counters of `source` into `destination`;
// profile records, attempt texts and totals of the destination stay.
void merge(execute::Metrics& destination, const execute::Metrics& source);

// Batches collected from a root, each with its reservation.
struct Collected {
  std::vector<arrow::BatchRef> batches;
  std::vector<memory::Reservation> reservations;
};

// The collecting sink: reserves each batch's memory and keeps it.
Sink collecting_sink(Collected& collected, const memory::Budget& budget);

// True when either cancel flag of the options is set.
inline bool cancelled(const execute::Options& options) { return options.cancelled(); }
inline constexpr std::string_view kCancelled = execute::kCancelledText;

}  // namespace quorlix::rel
