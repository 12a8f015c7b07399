#include "execute/stream.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/saturating.h"
#include "execute/aggregate_workers.h"
#include "execute/aggregation/partition_fold.h"
#include "execute/aggregation/partitioned.h"
#include "execute/batch_groups.h"
#include "execute/limit_lanes.h"
#include "execute/scan_projection.h"
#include "rel/column_projection.h"
#include "rel/operators.h"
#include "rel/key_filter.h"
#include "rel/planner.h"
#include "rel/probe.h"
#include "rel/replay.h"
#include "execute/metrics.h"
#include "rel/split_work.h"

namespace quorlix::execute {

namespace {
// Output ranges built at once on helper threads.
constexpr uint64_t kOutputWindow = 32;
// Groups a range holds on average for windows of ranges to be built on
// helpers: the hand-off of a window costs more than building ranges of a
// few groups (a HAVING that keeps 66 of 1.5 million groups cuts them into
// 66 ranges of one group each, where the groups of all would have been
// cut), which then go one at a time on the calling thread.
constexpr uint64_t kWindowedRangeGroups = 256;
// Charged per batch queued for the ordered fold helper, beside its memory.
constexpr uint64_t kQueuedFoldBytes = 256;

Status check_cancel(const Options& options) {
  if (options.cancelled()) return Err(std::string(rel::kCancelled));
  return Ok();
}

using execute::seconds_since;

// A refused range goes in pieces only while its estimate is at most this
// share of the budget: a range needing more is a budget small beside the
// statement's batches, where smaller ones would only move its edge.
constexpr uint64_t kPiecesShare = 8;
// Partition helpers over a scan chain start only where the estimates say
// many rows fold into many groups (false: wherever the plan qualifies).
std::atomic<bool> g_estimated_partitions{true};
}  // namespace

Result<expr::Input> plan_input(const Prepared& prepared, const arrow::RecordBatch& batch,
                               const memory::Budget& budget) {
  const auto& plan = prepared.plan;
  const size_t width = prepared.schema->num_fields();
  if (batch.num_columns() != width) return Err("internal: plan input width mismatch");
  expr::Input input;
  input.columns.resize(width);
  input.rows = uint64_t(batch.num_rows);
  auto convert = [&](size_t c) -> Status {
    if (c >= width) return Err("planner removed a required column");
    QX_ASSIGN_OR_RETURN(types::Type type, types::Type::from_field(*prepared.schema->field(c)));
    QX_ASSIGN_OR_RETURN(expr::Value value, expr::normalize_input(batch.column(c), type, budget));
    input.columns[c] = std::move(value);
    return Ok();
  };
  if (plan.prune_columns) {
    for (uint64_t c : plan.columns) QX_RETURN_IF_ERROR(convert(size_t(c)));
  } else {
    for (size_t c = 0; c < width; ++c) QX_RETURN_IF_ERROR(convert(c));
  }
  return input;
}

namespace {

// The Scan whose columns reach the plan through Rename, ColumnProject and at
// most one Filter (which, with scan lanes, hands its predicate to the Scan
// and forwards the batches as they come), with the Scan position of every
// needed plan column. With `joins`, an in-memory hash join in the Scan's
// place does the same work on its output batches where its probe runs, and
// a CTE replay on the batches it replays (rel/replay.h).
// With `one_worker_filter`, a Filter estimated to keep most rows is passed
// at one worker as well, when a Scan lies below it (`filtered` then says
// so): the grouping's transform applies its predicate as a mask where the
// lanes would. A Filter that drops many rows has its batches filtered
// first there too, which the Filter's own road does no slower, and a
// grouping under it with many groups declines its batches (a year's 900K
// rows of a 6-million-row table grouped by two keys into about as many
// groups took a third more time that way).
bool keeps_most_rows(const rel::Node& node, const rel::op::Filter& filter) {
  return double(node.estimated_rows) * 4 >= double(filter.child->estimated_rows) * 3;
}

struct LaneScan {
  const rel::Node* scan = nullptr;
  std::vector<uint64_t> positions;
  bool filtered = false;
  // Per plan column, a literal it takes instead of a Scan column (empty: none).
  std::vector<std::optional<expr::Expr>> constants;
};

std::optional<LaneScan> lane_scan(const rel::Node& child, const bind::Plan& plan,
                                  const Options& options, const rel::RunContext* joins = nullptr,
                                  bool one_worker_filter = false) {
  // map[c]: the position, in the current node's output, of plan input c.
  std::vector<uint64_t> map(child.schema->num_fields());
  for (size_t c = 0; c < map.size(); ++c) map[c] = c;
  const rel::Node* node = &child;
  bool filtered = false;
  while (true) {
    if (node->is<rel::op::Scan>()) break;
    if (joins != nullptr && (rel::probe::accepts_consumer_work(*node, *joins) ||
                             rel::replay::accepts_consumer_work(*node, *joins))) {
      break;
    }
    if (const auto* rename = node->as<rel::op::Rename>()) {
      node = rename->child.get();
    } else if (const auto* project = node->as<rel::op::ColumnProject>()) {
      for (uint64_t& m : map) {
        if (m >= project->columns.size()) return std::nullopt;
        m = project->columns[m];
      }
      node = project->child.get();
    } else if (auto picked = filtered ? std::nullopt : rel::column_projection::picks(*node, options)) {
      // Not below the Filter: its walk to the Scan (rel/filter.cpp) passes
      // no such pick, and it would evaluate the lanes' batches itself.
      for (uint64_t& m : map) {
        if (m >= picked->size()) return std::nullopt;
        m = (*picked)[m];
      }
      node = node->as<rel::op::Plan>()->child.get();
    } else if (const auto* filter = node->as<rel::op::Filter>();
               filter && !filtered && options.optimise &&
               (options.workers >= 2 || (one_worker_filter && keeps_most_rows(*node, *filter)))) {
      // A second Filter would find the predicate slot taken and evaluate
      // its own predicate over the consumer's batches.
      filtered = true;
      node = filter->child.get();
    } else {
      return std::nullopt;
    }
  }
  if (filtered && options.workers < 2 && !node->is<rel::op::Scan>()) return std::nullopt;
  LaneScan found{node, {}, filtered, {}};
  for (uint64_t c : plan.columns) {
    if (c >= map.size()) return std::nullopt;
    found.positions.push_back(map[c]);
  }
  return found;
}

// The Scans below a UnionAll (through renames and column picks) that
// `lane_scan` finds below each branch, for a grouping over several
// branches: each branch's own Scan evaluates the grouping's keys and
// arguments on its lanes, as one Scan's would, when the columns the plan
// reads have the union's own types there (a branch the union converts
// hands its rows up as they are, evaluated by the consumer). Empty when no
// branch qualifies or something else stands between.
// A Plan that picks child columns of their own SQL types and adds literal
// columns (the side tag of an INTERSECT or EXCEPT branch): per output, its
// child column or its literal; absent for any other node.
std::optional<std::vector<std::variant<size_t, expr::Expr>>> tagged_picks(const rel::Node& node,
                                                                          const Options& options) {
  const auto* p = node.as<rel::op::Plan>();
  if (p == nullptr || !options.optimise) return std::nullopt;
  const bind::Plan& plan = p->plan;
  if (plan.grouped || plan.filter || !plan.order.empty() || !plan.group_by.empty() || !plan.aggregates.empty() ||
      plan.outputs.empty() || plan.types.size() != plan.outputs.size()) {
    return std::nullopt;
  }
  const auto& input = p->child->schema->fields;
  std::vector<std::variant<size_t, expr::Expr>> out;
  for (size_t i = 0; i < plan.outputs.size(); ++i) {
    const auto* e = std::get_if<bind::Output::Expr>(&plan.outputs[i].value);
    if (e == nullptr || !(e->expression.type == plan.types[i])) return std::nullopt;
    if (e->expression.is<expr::kind::Literal>()) {
      out.emplace_back(e->expression);
      continue;
    }
    const auto* column = e->expression.as<expr::kind::Column>();
    if (column == nullptr || column->index >= input.size()) return std::nullopt;
    auto type = types::Type::from_field(*input[column->index]);
    if (!type || !(*type == plan.types[i])) return std::nullopt;
    out.emplace_back(size_t(column->index));
  }
  return out;
}

void union_lane_scans(const rel::Node& node, const std::vector<uint64_t>& map, const bind::Plan& plan,
                      const Options& options, const rel::RunContext* joins, bool one_worker_filter,
                      std::vector<LaneScan>& found) {
  const auto* u = node.as<rel::op::UnionAll>();
  for (const rel::Node* branch : {u->left.get(), u->right.get()}) {
    bool same = true;
    bind::Plan shim;
    for (uint64_t c : plan.columns) {
      const uint64_t m = c < map.size() ? map[c] : UINT64_MAX;
      if (m >= branch->schema->num_fields() || m >= node.schema->num_fields()) return;
      auto below = types::Type::from_field(*branch->schema->field(m));
      auto above = types::Type::from_field(*node.schema->field(m));
      same = same && below && above && *below == *above;
      shim.columns.push_back(m);
    }
    if (!same) continue;
    if (branch->is<rel::op::UnionAll>()) {
      std::vector<uint64_t> inner(branch->schema->num_fields());
      for (size_t c = 0; c < inner.size(); ++c) inner[c] = c;
      // The nested union's plan columns are the mapped ones already.
      bind::Plan nested;
      nested.columns.resize(inner.size());
      for (size_t c = 0; c < inner.size(); ++c) nested.columns[c] = c;
      std::vector<LaneScan> below;
      union_lane_scans(*branch, inner, nested, options, joins, one_worker_filter, below);
      for (LaneScan& scan : below) {
        std::vector<uint64_t> positions;
        for (uint64_t m : shim.columns) positions.push_back(scan.positions[size_t(m)]);
        scan.positions = std::move(positions);
        found.push_back(std::move(scan));
      }
      continue;
    }
    // A branch tagged with literal columns: its Scan's lanes read the
    // picked columns and take the literals as constant columns.
    std::optional<std::vector<std::variant<size_t, expr::Expr>>> tagged;
    if (!rel::column_projection::picks(*branch, options)) tagged = tagged_picks(*branch, options);
    if (!tagged) {
      if (auto scan = lane_scan(*branch, shim, options, joins, one_worker_filter)) found.push_back(std::move(*scan));
      continue;
    }
    std::vector<std::optional<expr::Expr>> constants(shim.columns.size());
    bind::Plan read;
    for (size_t k = 0; k < shim.columns.size(); ++k) {
      const auto& out = (*tagged)[size_t(shim.columns[k])];
      if (const auto* literal = std::get_if<expr::Expr>(&out)) {
        constants[k] = *literal;
      } else {
        read.columns.push_back(std::get<size_t>(out));
      }
    }
    auto scan = lane_scan(*branch->as<rel::op::Plan>()->child, read, options, joins, one_worker_filter);
    if (!scan) continue;
    std::vector<uint64_t> positions;
    size_t next = 0;
    for (size_t k = 0; k < constants.size(); ++k) positions.push_back(constants[k] ? 0 : scan->positions[next++]);
    scan->positions = std::move(positions);
    scan->constants = std::move(constants);
    found.push_back(std::move(*scan));
  }
}

std::vector<LaneScan> lane_scans(const rel::Node& child, const bind::Plan& plan, const Options& options,
                                 const rel::RunContext* joins, bool one_worker_filter) {
  if (auto one = lane_scan(child, plan, options, joins, one_worker_filter)) return {std::move(*one)};
  std::vector<LaneScan> found;
  if (!options.optimise) return found;
  std::vector<uint64_t> map(child.schema->num_fields());
  for (size_t c = 0; c < map.size(); ++c) map[c] = c;
  const rel::Node* node = &child;
  while (!node->is<rel::op::UnionAll>()) {
    if (const auto* rename = node->as<rel::op::Rename>()) {
      node = rename->child.get();
      continue;
    }
    std::optional<std::vector<size_t>> picked;
    if (const auto* project = node->as<rel::op::ColumnProject>()) {
      picked = project->columns;
    } else {
      picked = rel::column_projection::picks(*node, options);
    }
    if (!picked) return found;
    for (uint64_t& m : map) {
      if (m >= picked->size()) return found;
      m = (*picked)[m];
    }
    node = node->is<rel::op::ColumnProject>() ? node->as<rel::op::ColumnProject>()->child.get()
                                              : node->as<rel::op::Plan>()->child.get();
  }
  union_lane_scans(*node, map, plan, options, joins, one_worker_filter, found);
  return found;
}

// A grouping led by its first key (Aggregation::leads) over a hash join
// whose probe runs on the calling thread (fewer workers than a parallel
// probe needs): handed to the join, its evaluation and batch grouping would
// run on that thread through the batch grouping of every key, and its fold
// by partitions of a hashed key, both of which the led road spares (a
// probe of 115,000 rows at 4 workers grouped by seven keys, five of them
// texts, coded per batch). Such a grouping keeps its work and folds on one thread, as with
// one worker; the probe's thread hands it the batches.
bool keeps_led_work(const rel::Node& child, const bind::Plan& plan, rel::RunContext& context,
                    Executor& executor, const Options& options) {
  if (!plan.grouped || !plan.prune_columns || !options.optimise || options.spill ||
      options.workers > rel::probe::kProbeMinSpare || !executor.aggregation().leads()) {
    return false;
  }
  const auto found = lane_scan(child, plan, options, &context);
  return found && found->scan->is<rel::op::HashJoin>();
}

// The Scan below a sorted limit whose row groups may be skipped by their
// statistics (limit_lanes::pruning): every output a plain column, the
// plan's filter and every Filter on the way unable to fail, only Rename,
// ColumnProject and Filter between; with the Scan position of the leading
// ORDER BY key's column.
std::optional<std::pair<const rel::Node*, size_t>> skip_scan(const rel::Node& child,
                                                             const bind::Plan& plan) {
  if (plan.grouped || plan.order.empty()) return std::nullopt;
  if (plan.filter && !limit_lanes::cannot_fail(*plan.filter)) return std::nullopt;
  uint64_t column = 0;
  for (size_t j = 0; j < plan.outputs.size(); ++j) {
    const auto* out = std::get_if<bind::Output::Expr>(&plan.outputs[j].value);
    if (!out) return std::nullopt;
    const auto* c = out->expression.as<expr::kind::Column>();
    if (!c) return std::nullopt;
    if (j == plan.order[0].index) column = c->index;
  }
  if (plan.order[0].index >= plan.outputs.size()) return std::nullopt;
  const rel::Node* node = &child;
  while (!node->is<rel::op::Scan>()) {
    if (const auto* rename = node->as<rel::op::Rename>()) {
      node = rename->child.get();
    } else if (const auto* project = node->as<rel::op::ColumnProject>()) {
      if (column >= project->columns.size()) return std::nullopt;
      column = project->columns[column];
      node = project->child.get();
    } else if (const auto* filter = node->as<rel::op::Filter>();
               filter && limit_lanes::cannot_fail(filter->predicate)) {
      node = filter->child.get();
    } else {
      return std::nullopt;
    }
  }
  return std::make_pair(node, size_t(column));
}

// State shared between the Scan's transform (built when the Scan opens) and
// the plan's batch loop.
struct LaneWork {
  std::shared_ptr<const scan_projection::Projection> projection;
  std::shared_ptr<scan_projection::Statistics> statistics =
      std::make_shared<scan_projection::Statistics>();
  bool exact = false;  // the Scan filtered the rows itself
};

Status check_batch_rows(const Options& options) {
  if (options.batch_rows == 0 || options.batch_rows > kMaxBatchRows) {
    return Err("batch size must be 1..131072");
  }
  return Ok();
}

// The input of a rename, projection, plain column pick (with literal
// columns beside, as a tagged set-operation branch adds) or filter; null
// for any other node.
const rel::Node* chain_child(const rel::Node* node, const Options& options) {
  if (const auto* rename = node->as<rel::op::Rename>()) return rename->child.get();
  if (const auto* project = node->as<rel::op::ColumnProject>()) return project->child.get();
  if (const auto* filter = node->as<rel::op::Filter>()) return filter->child.get();
  if (rel::column_projection::picks(*node, options) || tagged_picks(*node, options)) {
    return node->as<rel::op::Plan>()->child.get();
  }
  return nullptr;
}

// True when `node` reads one table through renames, projections and filters
// only. Partition helpers by key blocks take half the worker slots before
// the input runs; above a join those slots are the probe's, and the join
// then runs short of workers (a grouping over an outer join of 1.5 million
// rows at 8 workers took twice as long), so they start over such a chain
// only. Above joins the hashed partitions start at
// the first batch instead, with the slots left free.
bool over_scan_chain(const rel::Node* node, const Options& options) {
  while (node != nullptr && !node->is<rel::op::Scan>()) {
    // Branches read in turn, each one table's chain.
    if (const auto* u = node->as<rel::op::UnionAll>()) {
      return over_scan_chain(u->left.get(), options) && over_scan_chain(u->right.get(), options);
    }
    node = chain_child(node, options);
  }
  return node != nullptr;
}

// True when `node` passes on every row of one table: renames and
// projections over a scan, no filter.
bool over_unfiltered_scan(const rel::Node* node, const Options& options) {
  while (node != nullptr && !node->is<rel::op::Scan>() && !node->is<rel::op::Filter>()) {
    node = chain_child(node, options);
  }
  return node != nullptr && node->is<rel::op::Scan>();
}

// Below these estimates a grouping over a scan chain folds on the scan
// lanes and the calling thread, without partition helpers. The helpers take
// half the worker slots (over an unfiltered scan all but the calling
// thread's) from the lanes before the scan runs, and pay only
// where the fold, not the decode, is the slower side: many rows into many
// groups. At 4 workers 6M rows into 200K keys took 170 ms with them against
// 221 ms without, but 6M rows into 10K keys 134 ms against 93, and 230K
// rows of the same table into 200K keys 43 ms against 26: there the lanes, left with half the slots, decode
// more slowly than the fold gains.
constexpr double kPartitionMinRows = 512.0 * 1024;
constexpr double kPartitionMinGroups = 64.0 * 1024;

// Whether partition helpers are worth their slots for `plan` over the scan
// chain `child`: the rows expected past the chain's filters and the
// runtime key filters its scan carries, and the groups they may form (the
// product of the keys' distinct estimates, at most those rows), both at
// least the limits above.
bool partitions_pay(const rel::Node& child, const bind::Plan& plan, const rel::RunContext& context) {
  if (!g_estimated_partitions.load(std::memory_order_relaxed)) return true;
  const rel::Node* scan = &child;
  while (scan != nullptr && !scan->is<rel::op::Scan>()) scan = chain_child(scan, context.options);
  // Below a UnionAll: its branches' estimates, without key filters.
  double rows = double(child.estimated_rows);
  if (scan != nullptr) {
    for (const auto& filter : rel::key_filters_of(context, scan)) rows *= filter->kept;
  }
  double groups = 1.0;
  for (const expr::Expr& key : plan.group_by) groups *= double(rel::distinct(child, key));
  groups = std::min(groups, rows);
  return rows >= kPartitionMinRows && groups >= kPartitionMinGroups;
}

// The numeric key of the most distinct values by estimate (the first of
// them on a tie), for a grouping by two or more keys of which two or more
// are numeric: hashed partitions routed by a key of few values get rows
// as unevenly as the values fall (6 million rows of 10,000 key values over
// 6 partitions: the fullest 3.7% above the mean, held back by its own last
// batches while the other partitions' threads idled), and by one of a few
// values, fewer partitions than helpers.
std::optional<size_t> widest_route(const rel::Node& child, const bind::Plan& plan) {
  if (plan.group_by.size() < 2) return std::nullopt;
  std::optional<size_t> best;
  uint64_t most = 0;
  for (size_t j = 0; j < plan.group_by.size(); ++j) {
    const types::Tag tag = plan.group_by[j].type.tag;
    if (tag != types::Tag::Int && tag != types::Tag::Decimal) continue;
    const uint64_t values = rel::distinct(child, plan.group_by[j]);
    if (!best || values > most) {
      best = j;
      most = values;
    }
  }
  return best;
}

// Runs `child` to its end, feeding every batch into `executor`.
Status feed_from_child(Executor& executor, const Prepared& prepared, const Options& options,
                       const memory::Budget& budget, const rel::Node& child,
                       rel::RunContext& context) {
  const auto& plan = prepared.plan;
  if (prepared.plan.grouped && options.optimise && !options.spill) {
    executor.aggregation().expect_rows(child.estimated_rows);
    executor.aggregation().start_distinct_workers(prepared.plan, options.workers);
    if (over_scan_chain(&child, options) && partitions_pay(child, prepared.plan, context)) {
      executor.aggregation().start_partitions(prepared.plan, executor.program(), options.workers,
                                              spill::Cancellation(options.cancel, options.second_cancel),
                                              false, over_unfiltered_scan(&child, options),
                                              !prepared.unordered_output, widest_route(child, prepared.plan));
    }
  }
  // Tallies for the aggregate above are made by this statement's fold
  // only (none left from an earlier one that ended early).
  if (prepared.outer_fold) {
    prepared.outer_fold->ahead.reset();
    if (prepared.plan.grouped && prepared.unordered_output && options.optimise && !options.spill) {
      executor.aggregation().tally_outer(prepared.plan, prepared.outer_fold, executor.output_schema());
    }
  }
  // Above joins a grouping by several keys, one of them numeric, may be
  // folded by partitions routed by a hash of that key: otherwise one thread
  // folds every row behind the probe workers (a probe's 115K rows into 42K
  // groups: the probe done ~14 ms before the fold). Its helpers start at
  // the first batch, so the scans and builds below have every slot while
  // they run; the probe of the join right below leaves those slots free
  // (RunContext::consumer_workers).
  const bool led_kept = keeps_led_work(child, plan, context, executor, options);
  const uint64_t partition_helpers =
      plan.grouped && options.optimise && !options.spill && !over_scan_chain(&child, options) && !led_kept
          ? executor.aggregation().partition_helpers_above_join(plan, options.workers)
          : 0;
  struct ConsumerWorkers {
    rel::RunContext& context;
    const rel::Node* join = nullptr;
    ~ConsumerWorkers() {
      if (join) context.consumer_workers.erase(join);
    }
  } consumer_workers{context};
  if (partition_helpers > 0) {
    const rel::Node* node = &child;
    while (node != nullptr && !rel::probe::accepts_consumer_work(*node, context)) node = chain_child(node, options);
    if (node && context.consumer_workers.emplace(node, partition_helpers).second) {
      consumer_workers.join = node;
    }
  }
  bool first_batch = true;
  // An aggregate over a Parquet scan with lanes: as on the single-table road,
  // keys and arguments are evaluated (and batches grouped) on the lanes.
  auto lanes = std::make_shared<LaneWork>();
  // Several below a UnionAll, one per branch read in turn.
  std::vector<LaneScan> scans;
  // At one worker the calling thread decodes, and it groups each batch
  // under the Filter's mask as a lane would (two one-byte keys and eight
  // aggregates over 5.9 million of 6 million rows, which the Filter had
  // copied and the grouping then looked up row by row). Only where the
  // batches may be grouped: the Filter's own road is no slower elsewhere.
  const bool one_worker_filter =
      options.workers < 2 &&
      batch_groups::applies(plan, executor.program().sharing(), plan.group_by.empty(), true);
  std::vector<const rel::Node*> masked;
  if (options.optimise && !options.spill && plan.grouped &&
      plan.prune_columns && !led_kept) {
    for (LaneScan& found : lane_scans(child, plan, options, &context, one_worker_filter)) {
      if (context.scan_transforms.contains(found.scan) ||
          std::any_of(scans.begin(), scans.end(), [&](const LaneScan& s) { return s.scan == found.scan; })) {
        continue;
      }
      if (found.filtered && options.workers < 2) masked.push_back(found.scan);
      scans.push_back(std::move(found));
    }
  }
  for (const LaneScan& found : scans) {
    const rel::Node* scan = found.scan;
    const std::vector<uint64_t>& positions = found.positions;
    const std::vector<std::optional<expr::Expr>>& constants = found.constants;
    auto program = executor.shared_program();
    // The lanes route DISTINCT batches to the helpers themselves.
    auto router = executor.aggregation().distinct_router();
    // Partition helpers fold rows about as fast as lanes group them: the
    // lanes then group only batches that shrink well. A grouping without
    // keys takes each batch as its one group.
    // Beside partitions by key blocks the lanes also tell which batches
    // lie in one block, so the routing thread need not read their keys.
    const bool folds = executor.aggregation().folds_by_partitions();
    // Beside hashed partitions the lanes list each batch's rows by
    // partition, so the routing thread need not read and hash its keys.
    const scan_projection::LaneGrouping grouping{folds ? batch_groups::kFoldedShrink : 1, true,
                                                 folds && plan.group_by.size() == 1,
                                                 executor.aggregation().lane_routes(), true};
    context.scan_transforms.emplace(
        scan, [&prepared, &options, &context, budget, program, lanes, positions, constants, router, scan, grouping](
                  std::optional<parquet_scan::Transform> inner, const expr::Expr* predicate,
                  std::shared_ptr<parquet_scan::ExactFilterCounters> counters)
                  -> Result<parquet_scan::Transform> {
          lanes->exact = inner.has_value();
          // Lanes that group their batches apply the predicate as a mask.
          std::optional<scan_projection::Filter> filter;
          if (inner && predicate && counters &&
              batch_groups::applies(prepared.plan, program->sharing(), grouping.without_keys,
                                    grouping.integer_sums)) {
            filter = scan_projection::Filter{*predicate, std::move(counters), true};
            inner.reset();
          }
          // A Scan opened again replaces the earlier projection: its schemas
          // leave the pass-through set first.
          if (const auto& earlier = lanes->projection) {
            context.consumer_schemas.erase(earlier->schema.get());
            if (earlier->grouped) context.consumer_schemas.erase(earlier->grouped->schema.get());
            if (earlier->one_block_schema) context.consumer_schemas.erase(earlier->one_block_schema.get());
            if (earlier->listed_schema) context.consumer_schemas.erase(earlier->listed_schema.get());
            if (earlier->listed_entries_schema) {
              context.consumer_schemas.erase(earlier->listed_entries_schema.get());
            }
          }
          QX_ASSIGN_OR_RETURN(auto built,
                              scan_projection::transform(prepared, program, std::move(inner), options,
                                                         budget, lanes->statistics, positions,
                                                         std::move(filter), router, grouping, constants));
          lanes->projection = std::move(built.second);
          context.deferred_text[scan] = lanes->projection->deferrable;
          context.consumer_schemas.insert(lanes->projection->schema.get());
          if (lanes->projection->one_block_schema) {
            context.consumer_schemas.insert(lanes->projection->one_block_schema.get());
          }
          if (lanes->projection->listed_entries_schema) {
            context.consumer_schemas.insert(lanes->projection->listed_entries_schema.get());
          }
          if (lanes->projection->listed_schema) {
            context.consumer_schemas.insert(lanes->projection->listed_schema.get());
          }
          if (lanes->projection->grouped) {
            context.consumer_schemas.insert(lanes->projection->grouped->schema.get());
          }
          return std::move(built.first);
        });
  }
  // The Filter between hands its predicate to the Scan (rel/filter.cpp).
  for (const rel::Node* m : masked) context.masked_scans.insert(m);
  // A projection under ORDER BY over a Parquet scan with lanes: the lanes
  // evaluate the outputs (and, under a sorted limit, thin them against the
  // kept rows), so the consumer only collects output batches. Under a spill
  // store only a sorted limit sorts here (a full sort runs out of core).
  const arrow::Schema* lane_output = nullptr;
  const rel::Node* sort_scan = nullptr;
  if (scans.empty() && options.optimise && options.workers >= 2 && !plan.grouped && plan.prune_columns &&
      (!options.spill || executor.limit_lanes())) {
    auto shared = executor.limit_lanes();
    if (!shared) shared = executor.sort_lanes();
    if (shared) {
      if (auto found = lane_scan(child, plan, options);
          found && !context.scan_transforms.contains(found->scan)) {
        sort_scan = found->scan;
        const arrow::SchemaRef schema = executor.output_schema();
        lane_output = schema.get();
        context.consumer_schemas.insert(lane_output);
        context.scan_transforms.emplace(
            sort_scan, [&prepared, &options, budget, shared, schema, positions = std::move(found->positions)](
                      std::optional<parquet_scan::Transform> inner, const expr::Expr*,
                      std::shared_ptr<parquet_scan::ExactFilterCounters>) {
              return limit_lanes::transform(prepared, schema, shared, std::move(inner), positions,
                                            options, budget);
            });
      }
    }
  }
  // Rows and row groups that cannot hold any of the first k rows are not
  // read past their key.
  const rel::Node* skipping = nullptr;
  if (options.optimise && !plan.grouped) {
    if (auto shared = executor.limit_lanes()) {
      if (auto found = skip_scan(child, plan); found && !context.scan_pruning.contains(found->first)) {
        auto factory = limit_lanes::pruning(prepared, shared,
                                            found->first->as<rel::op::Scan>()->projection, found->second);
        if (factory) {
          skipping = found->first;
          context.scan_pruning.emplace(skipping, std::move(factory));
        }
      }
    }
  }
  // A grouping right below a sorted limit that only sorts thins its output
  // batches against the kept rows on the threads that build them.
  const rel::Node* thinned = nullptr;
  if (options.optimise && options.workers >= 2 && !plan.grouped && !context.thinned_outputs.contains(&child)) {
    if (auto thinning = limit_lanes::thinning_for(prepared, child)) {
      thinning->shared = executor.limit_lanes();
      if (thinning->shared) {
        thinned = &child;
        context.thinned_outputs.emplace(thinned, std::move(thinning));
      }
    }
  }
  struct Unregister {
    rel::RunContext& context;
    const std::vector<LaneScan>& scans;
    const rel::Node* sort_scan;
    const LaneWork& lanes;
    const arrow::Schema* lane_output;
    const rel::Node* skipping;
    const std::vector<const rel::Node*>& masked;
    const rel::Node* thinned;
    ~Unregister() {
      if (thinned) context.thinned_outputs.erase(thinned);
      for (const rel::Node* m : masked) context.masked_scans.erase(m);
      if (skipping) context.scan_pruning.erase(skipping);
      for (const LaneScan& found : scans) context.scan_transforms.erase(found.scan);
      if (sort_scan) context.scan_transforms.erase(sort_scan);
      if (lane_output) context.consumer_schemas.erase(lane_output);
      if (const auto& p = lanes.projection) {
        context.consumer_schemas.erase(p->schema.get());
        if (p->grouped) context.consumer_schemas.erase(p->grouped->schema.get());
        if (p->one_block_schema) context.consumer_schemas.erase(p->one_block_schema.get());
        if (p->listed_schema) context.consumer_schemas.erase(p->listed_schema.get());
        if (p->listed_entries_schema) context.consumer_schemas.erase(p->listed_entries_schema.get());
      }
    }
  } unregister{context, scans, sort_scan, *lanes, lane_output, skipping, masked, thinned};
  // One batch into the executor: shaped batches (`projection`) as the lanes
  // or the probe made them, others evaluated here.
  const auto fold = [&executor, &prepared, budget](
                        arrow::BatchRef batch,
                        const std::shared_ptr<const scan_projection::Projection>& projection) -> Status {
    if (projection) return scan_projection::feed(*projection, executor, std::move(batch), budget);
    QX_ASSIGN_OR_RETURN(expr::Input input, plan_input(prepared, *batch, budget));
    batch.reset();
    return executor.batch_with_filter(std::move(input), false);
  };
  // Over operators whose own work runs on worker threads (joins), the folds
  // run in order on the ordered fold helper, off the thread that drains
  // those workers (aggregate_workers.h): same batches, same order. The
  // helper asks for its slot once batches arrive, after the operators below
  // took theirs (a slot held while a join builds would, among other things,
  // turn away the shared-input aggregation of an IN subquery), and again at
  // every batch until one is free; until then the caller folds. The first
  // batch is always folded by the caller: an input of one batch (a small
  // join's whole output) is over before a helper would have started, and
  // the hand-off and the thread would only add to it.
  // A grouping without keys, filter or computed arguments folds a batch in
  // an add or two per row, less than the helper's hand-off of the batch
  // costs: with too few workers for a probe of its own below (the calling
  // thread replays or probes), it folds on the calling thread (an average
  // of a CTE's 1.5 million sums, and a count and sum of those read a
  // second time, each over 184 batches a plain replay hands out at 2 to 4
  // workers). With more, the calling thread drains the probe's workers and
  // the helper keeps it free for that; but over the CTE reference that
  // builds the CTE such a grouping reads first (below) and folds on the
  // calling thread at any worker count: there the calling thread hands the
  // build's output on and has no workers to drain, and the fold overlaps
  // the output built on helpers instead of following it as a replay.
  const bool plain = plan.group_by.empty() && !plan.filter &&
                     std::all_of(plan.aggregates.begin(), plan.aggregates.end(), [](const bind::Agg& a) {
                       return !a.argument || a.argument->is<expr::kind::Column>();
                     });
  const bool light = options.workers <= rel::probe::kProbeMinSpare && plain;
  const bool lane_first_read = plain && plan.grouped && options.workers >= rel::replay::kMinLaneWorkers &&
                               rel::replay::first_read_below(child, context) != nullptr;
  std::unique_ptr<aggregate_workers::OrderedFold> helper;
  uint64_t folded_here = 0;  // batches the calling thread folded
  const bool wants_helper = plan.grouped && options.optimise && !options.spill && options.workers >= 2 &&
                            !over_scan_chain(&child, options) && !light && !lane_first_read &&
                            std::none_of(plan.aggregates.begin(), plan.aggregates.end(),
                                         [](const bind::Agg& a) { return a.distinct; });
  // A grouping without keys that folds on the calling thread, over a CTE
  // reference that builds the CTE, takes the batches as the build keeps
  // them (a first read, rel/replay.h): its folds go on beside the build's
  // output instead of in a replay after it. Not with the ordered fold
  // helper: a fold failing there would be met after a build failure it
  // came before, where the replay road meets the build's alone.
  struct FirstRead {
    rel::RunContext& context;
    const rel::Node* node = nullptr;
    ~FirstRead() {
      if (node) context.first_reads.erase(node);
    }
  } first_read{context};
  if (plan.grouped && plan.group_by.empty() && !wants_helper &&
      std::none_of(plan.aggregates.begin(), plan.aggregates.end(), [](const bind::Agg& a) { return a.distinct; })) {
    if (const rel::Node* node = rel::replay::first_read_below(child, context);
        node && context.first_reads.insert(node).second) {
      first_read.node = node;
    }
  }
  Status ran = child.run(context, [&](arrow::BatchRef batch) -> Status {
    QX_RETURN_IF_ERROR(check_cancel(options));
    if (lane_output && batch->schema.get() == lane_output) return executor.lane_batch(std::move(batch));
    if (first_batch) {
      first_batch = false;
      if (partition_helpers > 0) {
        executor.aggregation().start_partitions(plan, executor.program(), options.workers,
                                                spill::Cancellation(options.cancel, options.second_cancel),
                                                true);
      }
    }
    if (wants_helper && !helper && folded_here > 0) {
      helper = aggregate_workers::OrderedFold::start(budget, options.workers);
    }
    std::shared_ptr<const scan_projection::Projection> projection = lanes->projection;
    if (projection && !scan_projection::shaped_by(*projection, *batch)) projection.reset();
    if (!helper) {
      ++folded_here;
      return fold(std::move(batch), projection);
    }
    const uint64_t bytes = sat_add(arrow::memory_size(*batch), kQueuedFoldBytes);
    return helper->push(
        [&fold, batch = std::move(batch), projection = std::move(projection)]() mutable {
          return fold(std::move(batch), projection);
        },
        bytes);
  });
  if (helper) {
    // The helper's folds came before whatever stopped the input: a failure
    // among them is the one the serial road meets first.
    const Status folded = helper->finish();
    executor.metrics().ordered_fold_batches += helper->helper_folds();
    helper.reset();
    QX_RETURN_IF_ERROR(folded);
  }
  // Batches the partition or DISTINCT helpers still hold came before
  // whatever stopped the input: their failure is the one the serial road
  // meets first.
  if (!ran && plan.grouped) QX_RETURN_IF_ERROR(executor.aggregation().drain_queued());
  QX_RETURN_IF_ERROR(ran);
  if (lanes->projection) lanes->statistics->fold_into(executor.metrics(), lanes->exact);
  return Ok();
}

}  // namespace

LaneProjection::~LaneProjection() {
  context_.scan_transforms.erase(scan_);
  context_.consumer_schemas.erase(schema_.get());
}

void LaneProjection::fold_into(Metrics& metrics) const {
  metrics.batches += shared_->batches.load();
  metrics.input_rows += shared_->input_rows.load();
  metrics.rows_after_filter += shared_->filtered_rows.load();
}

std::unique_ptr<LaneProjection> LaneProjection::make(
    const Prepared& prepared, const Options& options, const memory::Budget& budget, const rel::Node& child,
    rel::RunContext& context, arrow::SchemaRef shaped,
    std::function<Result<arrow::BatchRef>(arrow::BatchRef)> shape) {
  const bind::Plan& plan = prepared.plan;
  if (!options.optimise || options.workers < 2 || plan.grouped || !plan.order.empty() || !plan.prune_columns) {
    return nullptr;
  }
  auto found = lane_scan(child, plan, options);
  if (!found || context.scan_transforms.contains(found->scan)) return nullptr;
  for (const auto& constant : found->constants) {
    if (constant) return nullptr;
  }
  const arrow::SchemaRef output = Executor::output_schema_of(prepared);
  std::unique_ptr<LaneProjection> lanes(new LaneProjection(context, found->scan));
  lanes->schema_ = std::make_shared<const arrow::Schema>(*shaped);
  lanes->shared_ = std::make_shared<limit_lanes::Shared>();
  context.consumer_schemas.insert(lanes->schema_.get());
  context.scan_transforms.emplace(
      found->scan, [&prepared, &options, budget, output, shared = lanes->shared_, schema = lanes->schema_,
                    shape = std::move(shape), positions = std::move(found->positions), filtered = found->filtered](
                       std::optional<parquet_scan::Transform> inner, const expr::Expr* predicate,
                       std::shared_ptr<parquet_scan::ExactFilterCounters>) -> Result<parquet_scan::Transform> {
        // A Filter between that kept its predicate evaluates it over the
        // batches it gets: they stay the Scan's own, for the caller.
        if (filtered && predicate == nullptr) {
          if (inner) return std::move(*inner);
          return parquet_scan::Transform([budget](arrow::BatchRef batch) -> Result<parquet_scan::TransformedBatch> {
            QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(arrow::memory_size(*batch)));
            return parquet_scan::TransformedBatch{std::move(batch), std::move(r), false};
          });
        }
        QX_ASSIGN_OR_RETURN(parquet_scan::Transform project,
                            limit_lanes::transform(prepared, output, shared, std::move(inner), positions, options,
                                                   budget));
        return parquet_scan::Transform(
            [project = std::move(project), shape, schema](
                arrow::BatchRef batch) -> Result<parquet_scan::TransformedBatch> {
              QX_ASSIGN_OR_RETURN(parquet_scan::TransformedBatch projected, project(std::move(batch)));
              QX_ASSIGN_OR_RETURN(arrow::BatchRef shaped_batch, shape(std::move(projected.batch)));
              QX_ASSIGN_OR_RETURN(projected.batch, arrow::RecordBatch::make(schema, shaped_batch->columns,
                                                                            shaped_batch->num_rows));
              return projected;
            });
      });
  return lanes;
}

namespace {

// The groups [first, end) of a range whose estimate the budget refused
// (`refusal`), in consecutive pieces of half the range, halved again while
// the budget refuses twice a piece's estimate, each built, reserved at its
// estimate and passed on as a range is.
// The state a grouping holds for its output differs with the road it took
// (partitions at several workers hold more per group than one worker's
// table), so a budget one worker's output range fits may leave a few
// megabytes too little beside the partitioned state; smaller batches give
// the same rows in the same order. A single group without as much again
// free fails with the range's own refusal, the message one range at a time
// gives.
// Only for a range of at most an eighth of the budget (kPiecesShare), and
// not where ranges are cut at given positions (their cuts are kept).
Status output_pieces(uint64_t first, uint64_t end, std::string refusal, const Options& options,
                     const memory::Budget& budget,
                     const std::function<Result<uint64_t>(uint64_t, uint64_t)>& estimate_of,
                     const std::function<Result<arrow::BatchRef>(uint64_t, uint64_t)>& build,
                     Metrics& metrics, const rel::Sink& sink) {
  uint64_t piece = (end - first + 1) / 2;
  uint64_t at = first;
  while (at < end) {
    QX_RETURN_IF_ERROR(check_cancel(options));
    const auto t = Clock::now();
    const uint64_t stop = end - at < piece ? end : at + piece;
    QX_ASSIGN_OR_RETURN(uint64_t estimate, estimate_of(at, stop));
    // A piece goes only with as much again free: the sink's own work on the
    // batch (a grouping above folding it) needs room beside it.
    auto held = budget.reserve(sat_add(estimate, estimate));
    if (held) held->release_excess(estimate);
    if (!held) {
      if (!memory::is_memory_exhaustion(held.error())) return Err(std::move(held).error());
      if (piece == 1) return Err(std::move(refusal));
      piece = (piece + 1) / 2;
      continue;
    }
    QX_ASSIGN_OR_RETURN(arrow::BatchRef batch, build(at, stop));
    held->release_excess(sat_add(arrow::memory_size(*batch), 1024));
    metrics.output_seconds += seconds_since(t);
    QX_RETURN_IF_ERROR(sink(std::move(batch)));
    at = stop;
  }
  return Ok();
}

// Ranges [from, from + count) each reserved at its estimate, in order;
// nothing when an estimate fails or the budget refuses one of them (what
// was reserved goes back).
template <class First, class End>
std::optional<std::vector<memory::Reservation>> reserve_estimates(
    const memory::Budget& budget, const std::function<Result<uint64_t>(uint64_t, uint64_t)>& estimate_of,
    uint64_t from, uint64_t count, const First& range_first, const End& range_end) {
  std::vector<memory::Reservation> held;
  for (uint64_t i = 0; i < count; ++i) {
    auto e = estimate_of(range_first(from + i), range_end(from + i));
    if (!e) return std::nullopt;
    auto h = budget.reserve(*e);
    if (!h) return std::nullopt;
    held.push_back(std::move(*h));
  }
  return held;
}

}  // namespace

// The output ranges of `groups` groups, `step` at a time, go to `sink` in
// order; no groups still give one (empty) range, so the parent sees the
// output's schema. Each range is built as its own batch, reserved at its own
// estimate and trimmed to its size. With several workers a window of ranges
// is built at once on helper threads, when the budget takes every estimate
// of the window together, while the calling thread passes the window before
// on (below); otherwise (no helper free), and for ranges of fewer than
// kWindowedRangeGroups groups on average, one range at a time, as with one
// worker. The batches, their boundaries and order, and the first failure in
// range order (a range's failure is met only after the earlier ranges went
// to the sink) are those of the one-range loop. A range whose estimate the
// budget refuses goes in smaller pieces (output_pieces above) at any worker
// count.
Status output_ranges(uint64_t groups, uint64_t step, const Options& options,
                     const memory::Budget& budget,
                     const std::function<Result<uint64_t>(uint64_t, uint64_t)>& estimate_of,
                     const std::function<Result<arrow::BatchRef>(uint64_t, uint64_t)>& build,
                     Metrics& metrics, const rel::Sink& sink, const std::vector<uint64_t>* positions) {
  // With positions: where each range of positions starts among the groups.
  std::vector<uint64_t> starts;
  if (positions && groups > 0) {
    if (positions->size() != groups) return Err("internal: output positions do not match the groups");
    for (uint64_t g = 0; g < groups; ++g) {
      if (g == 0 || (*positions)[g] / step != (*positions)[g - 1] / step) starts.push_back(g);
    }
    starts.push_back(groups);
  }
  const uint64_t ranges = !starts.empty() ? starts.size() - 1 : groups == 0 ? 1 : (groups - 1) / step + 1;
  const auto range_first = [&](uint64_t r) { return !starts.empty() ? starts[r] : r * step; };
  const auto range_end = [&](uint64_t r) {
    if (!starts.empty()) return starts[r + 1];
    const uint64_t first = r * step;
    return groups - first < step ? groups : first + step;
  };
  const bool sparse = groups / ranges < kWindowedRangeGroups;
  const bool parallel = options.optimise && options.workers >= 2 && ranges >= 2 && !sparse;
  // One range alone, as with one worker (in pieces when the budget refuses
  // it whole).
  const auto one_range = [&](uint64_t r) -> Status {
    const auto t = Clock::now();
    const uint64_t first = range_first(r), end = range_end(r);
    QX_ASSIGN_OR_RETURN(uint64_t estimate, estimate_of(first, end));
    auto one = budget.reserve(estimate);
    if (!one) {
      if (!memory::is_memory_exhaustion(one.error()) || end - first < 2 ||
          estimate > budget.limit() / kPiecesShare || positions != nullptr) {
        return Err(std::move(one).error());
      }
      return output_pieces(first, end, std::move(one).error(), options, budget, estimate_of, build,
                           metrics, sink);
    }
    QX_ASSIGN_OR_RETURN(arrow::BatchRef batch, build(first, end));
    one->release_excess(sat_add(arrow::memory_size(*batch), 1024));
    metrics.output_seconds += seconds_since(t);
    return sink(std::move(batch));
  };
  // A window of ranges built at once: each range's batch (or failure) and
  // the reservation of its estimate, trimmed to the batch once built.
  struct Window {
    uint64_t first = 0;
    std::vector<memory::Reservation> held;
    std::vector<std::optional<Result<arrow::BatchRef>>> built;
  };
  // Every range of the window reserved at its estimate up front; nothing
  // when the budget refuses one of them or an estimate fails (met again in
  // its turn when that range goes alone).
  const auto reserve_window = [&](uint64_t from, uint64_t count) -> std::optional<Window> {
    auto held = reserve_estimates(budget, estimate_of, from, count, range_first, range_end);
    if (!held) return std::nullopt;
    Window w;
    w.first = from;
    w.held = std::move(*held);
    w.built.resize(size_t(count));
    return w;
  };
  const auto build_task = [&](Window& w) {
    return [&](size_t i) -> Status {
      w.built[i].emplace(build(range_first(w.first + i), range_end(w.first + i)));
      if (*w.built[i]) w.held[i].release_excess(sat_add(arrow::memory_size(***w.built[i]), 1024));
      return Ok();
    };
  };
  // A built window's batches to the sink in range order, each reservation
  // given back once its batch went; the first failure in range order.
  const auto pass_on = [&](Window& w) -> Status {
    for (size_t i = 0; i < w.built.size(); ++i) {
      if (i > 0) QX_RETURN_IF_ERROR(check_cancel(options));
      if (!*w.built[i]) return Err(std::move(*w.built[i]).error());
      QX_RETURN_IF_ERROR(sink(std::move(**w.built[i])));
      w.built[i].reset();
      w.held[i] = memory::Reservation();
    }
    return Ok();
  };
  // The helpers build each window while the calling thread passes the
  // window before on: what the sink does with a batch (a grouping above
  // folding it) does not wait for the next window to be built, nor the
  // building for the sink. The helpers are asked for once and kept to the
  // end. The next window is reserved beside the batches of the window being
  // passed on; when the budget refuses that, the window before goes first
  // and the next is reserved again with its room free, and when that is
  // refused too, its first range goes alone. Batches, their boundaries and
  // order, and the first failure in range order are those of one range at
  // a time.
  const rel::split_work::Helpers helpers =
      parallel ? rel::split_work::Helpers::ask(budget, options.workers, kOutputWindow) : rel::split_work::Helpers();
  std::optional<Window> ready;  // built, not yet passed on
  uint64_t r = 0;
  while (r < ranges || ready) {
    QX_RETURN_IF_ERROR(check_cancel(options));
    const auto t = Clock::now();
    std::optional<Window> next;
    if (helpers.count() > 0 && ranges - r >= 2) next = reserve_window(r, std::min(ranges - r, kOutputWindow));
    if (!next) {
      if (ready) {
        QX_RETURN_IF_ERROR(pass_on(*ready));
        ready.reset();
        continue;
      }
      QX_RETURN_IF_ERROR(one_range(r));
      ++r;
      continue;
    }
    Status passed = Ok();
    const auto task = build_task(*next);
    QX_RETURN_IF_ERROR(helpers.run_beside(next->built.size(), task, [&] {
      if (ready) passed = pass_on(*ready);
    }));
    ready.reset();
    QX_RETURN_IF_ERROR(passed);
    metrics.output_seconds += seconds_since(t);
    r += next->built.size();
    ready = std::move(next);
  }
  return Ok();
}

// Whether the aggregate above can take this grouping's output ranges as
// its input by picking columns: every column it reads is an output column
// of the same type.
bool takes_outer_fold(const aggregation::partition_fold::OuterFold& outer, const arrow::Schema& output) {
  if (!outer.schema || outer.columns.size() != outer.schema->num_fields()) return false;
  for (size_t c = 0; c < outer.columns.size(); ++c) {
    if (outer.columns[c] >= output.num_fields()) return false;
    if (!(*output.field(outer.columns[c])->type == *outer.schema->field(c)->type)) return false;
  }
  return true;
}

// The first ranges of an unordered grouping's output folded into
// partials of the keyless aggregate above (partition_fold::OuterFold)
// rather than passed on: window by window, as the overlapped output builds
// them (each window's estimates reserved up front, beside the window
// before, which goes first when the budget refuses both), every range of a
// window built and folded on a helper or the calling thread. The groups
// folded, a whole number of ranges: where a window cannot be reserved, or
// there are no helpers, the rest goes out as batches as before. A range's
// failure (its build, or a budget refusal) is reported for the first
// failing range of its window, which range by range is met first: the
// folds before it cannot fail otherwise.
Result<uint64_t> fold_outer_ranges(aggregation::partition_fold::OuterFold& outer, uint64_t groups,
                                   uint64_t step, const Options& options, const memory::Budget& budget,
                                   const std::function<Result<uint64_t>(uint64_t, uint64_t)>& estimate_of,
                                   const std::function<Result<arrow::BatchRef>(uint64_t, uint64_t)>& build,
                                   Metrics& metrics) {
  const uint64_t ranges = groups == 0 ? 0 : (groups - 1) / step + 1;
  if (ranges < 2 || !outer.make || !outer.fold || !outer.plan) return uint64_t{0};
  const rel::split_work::Helpers helpers = rel::split_work::Helpers::ask(budget, options.workers, kOutputWindow);
  if (helpers.count() == 0) return uint64_t{0};
  const auto range_first = [&](uint64_t r) { return r * step; };
  const auto range_end = [&](uint64_t r) { return std::min(groups, (r + 1) * step); };
  // The partials of earlier windows, merged into one as each window ends.
  std::optional<aggregation::Aggregation> total;
  std::vector<memory::Reservation> before;
  uint64_t r = 0;
  while (r < ranges) {
    QX_RETURN_IF_ERROR(check_cancel(options));
    const auto t = Clock::now();
    const uint64_t count = std::min(ranges - r, kOutputWindow);
    const auto reserve = [&] { return reserve_estimates(budget, estimate_of, r, count, range_first, range_end); };
    auto held = reserve();
    if (!held && !before.empty()) {
      before.clear();
      held = reserve();
    }
    if (!held) break;
    before.clear();
    std::vector<std::optional<Result<aggregation::Aggregation>>> partials(count);
    QX_RETURN_IF_ERROR(helpers.run(size_t(count), [&](size_t i) -> Status {
      auto& out = partials[i];
      auto batch = build((r + i) * step, range_end(r + i));
      if (!batch) {
        out.emplace(std::unexpected(std::move(batch).error()));
        return Ok();
      }
      (*held)[i].release_excess(sat_add(arrow::memory_size(**batch), 1024));
      std::vector<arrow::ArrayRef> columns;
      for (size_t c : outer.columns) columns.push_back((*batch)->column(c));
      auto input = arrow::RecordBatch::make(outer.schema, std::move(columns), (*batch)->num_rows);
      batch->reset();
      if (!input) {
        out.emplace(std::unexpected(std::move(input).error()));
        return Ok();
      }
      out.emplace(outer.make());
      if (*out) {
        if (Status folded = outer.fold(**out, std::move(*input)); !folded) {
          out.emplace(std::unexpected(std::move(folded).error()));
        }
      }
      return Ok();
    }));
    for (auto& p : partials) {
      if (!p || !*p) return Err(p ? std::move(*p).error() : std::string("internal: output range not folded"));
      if (!total) {
        total.emplace(std::move(**p));
      } else {
        QX_RETURN_IF_ERROR(aggregation::partition_fold::merge_partial(*outer.plan, *total, **p));
      }
    }
    // Held as the window passed on would be while the next is reserved.
    before = std::move(*held);
    metrics.output_seconds += seconds_since(t);
    r += count;
  }
  if (total) outer.partials.push_back(std::move(*total));
  if (r > 0) aggregation::partition_fold::testing::count_folded_outer();
  return std::min(groups, r * step);
}

#ifdef QX_TEST_HOOKS
namespace testing {
void set_estimated_partitions(bool enabled) {
  g_estimated_partitions.store(enabled, std::memory_order_relaxed);
}
}  // namespace testing
#endif

Result<Execution> execute_stream(const Prepared& prepared, const Options& options,
                                 const memory::Budget& budget, const rel::Node& child,
                                 rel::RunContext& context, std::optional<uint64_t> sorted_limit,
                                 arrow::SchemaRef output_as) {
  QX_RETURN_IF_ERROR(check_batch_rows(options));
  const auto start = Clock::now();
  QX_ASSIGN_OR_RETURN(Executor executor, Executor::make(prepared, budget, options.optimise));
  if (options.optimise) executor.sort_with_workers(options.workers);
  if (options.optimise && output_as) executor.narrow_output(std::move(output_as));
  if (sorted_limit && options.optimise) executor.limit_sorted_output(*sorted_limit);
  QX_RETURN_IF_ERROR(feed_from_child(executor, prepared, options, budget, child, context));
  QX_RETURN_IF_ERROR(check_cancel(options));
  QX_ASSIGN_OR_RETURN(Execution execution, executor.finish(start));
  QX_RETURN_IF_ERROR(check_cancel(options));
  return execution;
}

Result<Execution> execute_stream(const Prepared& prepared, const Options& options,
                                 const memory::Budget& budget,
                                 const std::deque<spill::SpillFile>& files,
                                 const spill::Cancellation& cancellation) {
  if (options.batch_rows == 0 || options.batch_rows > kMaxBatchRows) {
    return Err("batch size must be 1..131072");
  }
  const auto start = Clock::now();
  QX_ASSIGN_OR_RETURN(Executor executor, Executor::make(prepared, budget, options.optimise));
  if (options.optimise) executor.sort_with_workers(options.workers);
  for (const auto& file : files) {
    QX_RETURN_IF_ERROR(cancellation.check());
    QX_ASSIGN_OR_RETURN(spill::SpillBatch read, file.read_batch());
    QX_RETURN_IF_ERROR(cancellation.check());
    QX_ASSIGN_OR_RETURN(expr::Input input, plan_input(prepared, *read.batch, budget));
    QX_RETURN_IF_ERROR(executor.batch_with_filter(std::move(input), false));
  }
  QX_RETURN_IF_ERROR(cancellation.check());
  QX_ASSIGN_OR_RETURN(Execution execution, executor.finish(start));
  QX_RETURN_IF_ERROR(cancellation.check());
  return execution;
}

Result<Metrics> execute_aggregate_stream(const Prepared& prepared, const Options& options,
                                         const memory::Budget& budget, const rel::Node& child,
                                         rel::RunContext& context, const rel::Sink& sink,
                                         const RowCondition* condition,
                                         std::shared_ptr<aggregation::partition_fold::OuterFold> outer) {
  QX_RETURN_IF_ERROR(check_batch_rows(options));
  const auto start = Clock::now();
  QX_ASSIGN_OR_RETURN(Executor executor, Executor::make(prepared, budget, options.optimise));
  if (options.optimise) executor.sort_with_workers(options.workers);
  // The grouping below may fold this aggregate's input into partials on
  // its own threads: each partial evaluated and folded as a batch here is.
  struct Taken {
    std::shared_ptr<aggregation::partition_fold::OuterFold> outer;
    ~Taken() {
      if (!outer) return;
      outer->make = nullptr;
      outer->fold = nullptr;
      outer->partials.clear();
    }
  } taken{outer};
  if (outer && options.optimise && prepared.plan.grouped && prepared.plan.group_by.empty()) {
    outer->plan = &prepared.plan;
    outer->make = [&prepared, &executor, budget]() {
      return aggregation::Aggregation::make(prepared.plan, executor.program().sharing(), budget, true);
    };
    outer->fold = [&prepared, &executor, budget](aggregation::Aggregation& partial,
                                                arrow::BatchRef batch) -> Status {
      QX_ASSIGN_OR_RETURN(expr::Input input, plan_input(prepared, *batch, budget));
      batch.reset();
      QX_ASSIGN_OR_RETURN(expr_program::Evaluated evaluated, executor.program().evaluate(input, budget));
      aggregation::EvaluatedBatch folded{std::move(evaluated.keys), std::move(evaluated.inputs), std::nullopt,
                                         input.rows};
      Metrics unused;
      return partial.update(prepared.plan, unused, std::move(folded));
    };
  }
  QX_RETURN_IF_ERROR(feed_from_child(executor, prepared, options, budget, child, context));
  aggregation::Aggregation& aggregation = executor.aggregation();
  if (outer) {
    for (const aggregation::Aggregation& partial : outer->partials) {
      QX_RETURN_IF_ERROR(aggregation::partition_fold::merge_partial(prepared.plan, aggregation, partial));
    }
    outer->partials.clear();
  }
  // The condition over one partition's groups, range by range as the output
  // would build them.
  aggregation::GroupFilter filter;
  if (condition && condition->keeps && options.optimise) {
    filter = [&](const aggregation::Aggregation& part, uint64_t from,
                 uint64_t to) -> std::optional<std::vector<uint8_t>> {
      const uint64_t groups = std::min(part.groups(), to), step = options.batch_rows;
      std::vector<uint8_t> keep;
      keep.reserve(size_t(groups > from ? groups - from : 0));
      for (uint64_t first = from; first < groups; first += step) {
        if (options.cancelled()) return std::nullopt;
        const uint64_t end = std::min(groups, first + step);
        auto bytes = part.output_bytes(prepared.plan, first, end);
        if (!bytes) return std::nullopt;
        auto held = budget.reserve(*bytes);
        if (!held) return std::nullopt;
        auto batch = part.output_batch(prepared.plan, executor.output_schema(), first, end, &condition->reads);
        if (!batch) return std::nullopt;
        std::optional<std::vector<uint8_t>> told = condition->keeps(std::move(*batch));
        if (!told || told->size() != end - first) return std::nullopt;
        keep.insert(keep.end(), told->begin(), told->end());
      }
      return keep;
    };
  }
  QX_RETURN_IF_ERROR(aggregation.finish_updates(filter ? &filter : nullptr));
  if (aggregation.kept_positions()) ++executor.metrics().filtered_group_outputs;
  // Each range of groups is built as its own batch and passed on, so the
  // output never needs the memory of all groups at once.
  const uint64_t groups = aggregation.groups();
  const uint64_t step = options.batch_rows;
  const auto estimate_of = [&](uint64_t first, uint64_t end) -> Result<uint64_t> {
    return aggregation.output_bytes(prepared.plan, first, end);
  };
  const auto build = [&](uint64_t first, uint64_t end) -> Result<arrow::BatchRef> {
    QX_ASSIGN_OR_RETURN(arrow::BatchRef batch,
                        aggregation.output_batch(prepared.plan, executor.output_schema(), first, end));
    if (prepared.thinning) return prepared.thinning->thin(std::move(batch), budget);
    return batch;
  };
  // The first groups folded by the aggregate above, on this side's threads.
  uint64_t folded = 0;
  // Or every group, read from the states without output rows.
  if (const auto& above = prepared.outer_fold; above && prepared.unordered_output && options.optimise &&
                                               groups > 0 && !aggregation.kept_positions() &&
                                               takes_outer_fold(*above, *executor.output_schema())) {
    const uint64_t parts = std::max<uint64_t>(1, aggregation::Access::partitioned(aggregation)
                                                     ? aggregation::Access::partitioned(aggregation)->partitions()
                                                     : 1);
    const rel::split_work::Helpers helpers = options.workers >= 2 && parts > 1
                                                 ? rel::split_work::Helpers::ask(budget, options.workers, parts)
                                                 : rel::split_work::Helpers();
    const aggregation::partition_fold::ParallelTasks parallel =
        [&helpers](size_t tasks, const std::function<void(size_t)>& task) {
          (void)helpers.run(tasks, [&task](size_t i) -> Status {
            task(i);
            return Ok();
          });
        };
    // An estimate that fails fails on the output road as before.
    if (Result<uint64_t> first_bytes = estimate_of(0, std::min(groups, step))) {
      QX_ASSIGN_OR_RETURN(bool done, aggregation::partition_fold::fold_outer_states(
                                         *above, prepared.plan, aggregation, *executor.output_schema(), budget,
                                         *first_bytes,
                                         helpers.count() > 0 ? parallel : aggregation::partition_fold::ParallelTasks()));
      if (done) folded = groups;
    }
  }
  if (const auto& above = prepared.outer_fold; above && prepared.unordered_output && options.optimise &&
                                               folded == 0 && options.workers >= 2 && !aggregation.kept_positions() &&
                                               takes_outer_fold(*above, *executor.output_schema())) {
    QX_ASSIGN_OR_RETURN(folded, fold_outer_ranges(*above, groups, step, options, budget, estimate_of, build,
                                                  executor.metrics()));
  }
  if (groups == 0 || folded < groups) {
    QX_RETURN_IF_ERROR(output_ranges(
        groups - folded, step, options, budget,
        [&](uint64_t first, uint64_t end) { return estimate_of(first + folded, end + folded); },
        [&](uint64_t first, uint64_t end) { return build(first + folded, end + folded); }, executor.metrics(),
        sink, aggregation.kept_positions()));
  }
  QX_RETURN_IF_ERROR(check_cancel(options));
  Metrics metrics = std::move(executor.metrics());
  metrics.total_seconds = seconds_since(start);
  metrics.peak_memory_bytes = budget.peak();
  metrics.configured_workers = options.workers;
  metrics.peak_workers = budget.peak_workers();
  return metrics;
}

}  // namespace quorlix::execute

