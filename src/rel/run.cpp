// The push interpreter: Node::run with its cancellation checks, row counting
// and profile records, the operator dispatch, and the simple operators
// (One, Empty, UnionAll, Rename, ColumnProject, Limit, and the scalar
// subquery guards ScalarCardinality and ScalarEmptyDefault).
#include <chrono>

#include "platform/stack.h"
#include <cstdio>
#include <string>

#include "arrow/compute/interleave.h"
#include "rel.h"
#include "rel/context.h"
#include "rel/in_subquery.h"
#include "rel/operators.h"
#include "rel/set_ops.h"
#include "types.h"
#include "execute/metrics.h"

namespace quorlix::rel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTimingScope =
    "includes child execution and downstream consumer; do not sum";

using execute::seconds_since;

// One profile record as JSON text, keys in key order.
std::string profile_record(std::string_view label, uint64_t estimated_rows, double seconds,
                           uint64_t output_rows) {
  char number[64];
  std::snprintf(number, sizeof number, "%.17g", seconds);
  std::string record = "{\"estimated_rows\":" + std::to_string(estimated_rows) +
                       ",\"inclusive_seconds\":" + number + ",\"operator\":\"";
  record += label;
  record += "\",\"output_rows\":" + std::to_string(output_rows) + ",\"timing_scope\":\"";
  record += kTimingScope;
  record += "\"}";
  return record;
}

Status cancelled_error() { return Err(std::string(kCancelled)); }

Status run_one(const Node& node, const Sink& sink) {
  QX_ASSIGN_OR_RETURN(arrow::BatchRef batch, arrow::RecordBatch::make(node.schema, {}, 1));
  return sink(std::move(batch));
}

Status run_union_all(const Node& node, const op::UnionAll& u, RunContext& context,
                     const Sink& sink) {
  const Sink union_sink = [&](arrow::BatchRef batch) -> Status {
    // A grouping above had this branch's Scan shape its batches (the
    // branch's columns it reads have the union's types there).
    if (!context.consumer_schemas.empty() && context.consumer_schemas.contains(batch->schema.get())) {
      return sink(std::move(batch));
    }
    const size_t n = std::min(batch->num_columns(), node.schema->num_fields());
    std::vector<arrow::ArrayRef> columns;
    columns.reserve(n);
    std::vector<memory::Reservation> held;
    for (size_t i = 0; i < n; ++i) {
      QX_ASSIGN_OR_RETURN(arrow::ArrayRef column,
                          set_ops::union_column(batch->column(i), *batch->schema->field(i),
                                                *node.schema->field(i), context.budget, held));
      columns.push_back(std::move(column));
    }
    // The row count is explicit: a branch without columns (SELECT without
    // FROM and without a select list left after pruning) still has rows.
    QX_ASSIGN_OR_RETURN(arrow::BatchRef out,
                        arrow::RecordBatch::make(node.schema, std::move(columns), batch->num_rows));
    return sink(std::move(out));
  };
  QX_RETURN_IF_ERROR(u.left->run(context, union_sink));
  return u.right->run(context, union_sink);
}

Status run_rename(const Node& node, const op::Rename& r, RunContext& context, const Sink& sink) {
  return r.child->run(context, [&](arrow::BatchRef batch) -> Status {
    if (!context.consumer_schemas.empty() && context.consumer_schemas.contains(batch->schema.get())) {
      return sink(std::move(batch));
    }
    QX_ASSIGN_OR_RETURN(arrow::BatchRef out,
                        arrow::RecordBatch::make(node.schema, batch->columns, batch->num_rows));
    return sink(std::move(out));
  });
}

// Whether the hash join under `node` may gather only the columns `node`
// keeps: its batches then carry `node`'s own schema, which must be what
// picking those columns of the join's schema gives.
bool narrows_join_below(const Node& node, const op::ColumnProject& p, const RunContext& context) {
  const auto& options = context.options;
  if (!options.optimise || !options.narrow_join_output || context.spill || !p.child->is<op::HashJoin>()) {
    return false;
  }
  if (node.schema.get() == p.child->schema.get() || context.join_outputs.contains(p.child.get())) return false;
  Result<arrow::SchemaRef> picked = p.child->schema->project(p.columns);
  return picked && **picked == *node.schema;
}

Status run_column_project(const Node& node, const op::ColumnProject& p, RunContext& context,
                          const Sink& sink) {
  // Removes the entry this run made, on every path.
  struct Registered {
    RunContext* context = nullptr;
    const Node* join = nullptr;
    ~Registered() {
      if (context != nullptr) context->join_outputs.erase(join);
    }
  } registered;
  if (narrows_join_below(node, p, context)) {
    context.join_outputs.emplace(p.child.get(), RunContext::JoinOutput{&p.columns, node.schema});
    registered.context = &context;
    registered.join = p.child.get();
  }
  // Only a join that took this node's registration hands on batches under
  // this node's own schema: they hold the picked columns already.
  const arrow::Schema* narrowed =
      p.child->is<op::HashJoin>() && p.child->schema.get() != node.schema.get() ? node.schema.get() : nullptr;
  return p.child->run(context, [&](arrow::BatchRef batch) -> Status {
    if (!context.consumer_schemas.empty() && context.consumer_schemas.contains(batch->schema.get())) {
      return sink(std::move(batch));
    }
    if (narrowed != nullptr && batch->schema.get() == narrowed) return sink(std::move(batch));
    QX_ASSIGN_OR_RETURN(arrow::BatchRef out, batch->project(p.columns));
    return sink(std::move(out));
  });
}

// LIMIT stops its child once it has passed `count` rows, rather than letting
// it read on to its end: the rest could only be dropped. The stop has to
// travel down the child's stack the way every sink failure does (producers
// stop and return the failure, and operators on the way may add context to
// its text), so it is recognised by this Limit's own flag, set only when its
// sink asked for the stop, never by the text that comes back: once the flag
// is set the rows are complete and the child's result is success, whatever
// it carries. Nested Limits each keep their own flag.
constexpr std::string_view kLimitReached = "internal: limit reached";

Status run_limit(const op::Limit& l, RunContext& context, const Sink& sink) {
  uint64_t remaining = l.count;
  // A sorting Plan below only needs to produce the rows read here.
  const Node* sorted = nullptr;
  if (const auto* plan = l.child->as<op::Plan>();
      plan && !plan->plan.order.empty() && l.count > 0 && !context.sorted_limits.contains(l.child.get())) {
    sorted = l.child.get();
    context.sorted_limits.emplace(sorted, l.count);
  }
  struct Unregister {
    RunContext& context;
    const Node* node;
    ~Unregister() {
      if (node) context.sorted_limits.erase(node);
    }
  } unregister{context, sorted};
  bool stopped_here = false;
  Status result = l.child->run(context, [&](arrow::BatchRef batch) -> Status {
    if (stopped_here) return Err(std::string(kLimitReached));
    const uint64_t n = std::min<uint64_t>(uint64_t(batch->num_rows), remaining);
    remaining -= n;
    if (n > 0) {
      QX_RETURN_IF_ERROR(sink(n == uint64_t(batch->num_rows) ? std::move(batch)
                                                             : batch->slice(0, int64_t(n))));
    }
    if (remaining == 0) {
      stopped_here = true;
      return Err(std::string(kLimitReached));
    }
    return Ok();
  });
  if (stopped_here) return Ok();
  return result;
}

Status run_scalar_cardinality(const Node& node, const op::ScalarCardinality& s,
                              RunContext& context, const Sink& sink) {
  arrow::BatchRef kept;
  QX_RETURN_IF_ERROR(s.child->run(context, [&](arrow::BatchRef batch) -> Status {
    if (batch->num_rows == 0) return Ok();
    if (batch->num_rows > 1 || kept) return Err("scalar subquery returned multiple rows");
    kept = std::move(batch);
    return Ok();
  }));
  if (kept) return sink(std::move(kept));
  std::vector<arrow::ArrayRef> columns;
  for (const auto& field : node.schema->fields) {
    columns.push_back(arrow::new_null_array(field->type, 1));
  }
  QX_ASSIGN_OR_RETURN(arrow::BatchRef row,
                      arrow::RecordBatch::make(node.schema, std::move(columns), 1));
  return sink(std::move(row));
}

// Outer rows that found no group of a correlated scalar subquery carry NULL
// in the subquery's columns; they get the subquery's value over no rows
// instead (COUNT is 0 there, not NULL).
Status run_scalar_empty_default(const Node& node, const op::ScalarEmptyDefault& s,
                                RunContext& context, const Sink& sink) {
  // Only a batch with a row can give the value: a trailing empty batch must
  // not replace one that has it.
  arrow::BatchRef kept;
  QX_RETURN_IF_ERROR(s.default_value->run(context, [&](arrow::BatchRef batch) -> Status {
    if (batch->num_rows > 0) kept = std::move(batch);
    return Ok();
  }));
  if (!kept || kept->num_columns() == 0) return Err("missing scalar empty-input result");
  const auto value = arrow::compute::Datum::scalar(arrow::slice(kept->column(0), 0, 1));
  return s.main->run(context, [&](arrow::BatchRef batch) -> Status {
    if (s.value_column >= batch->num_columns() || s.test_column >= batch->num_columns()) {
      return Err("planner removed a required column");
    }
    const arrow::ArrayData& test = *batch->column(s.test_column);
    arrow::BooleanBuilder mask;
    mask.reserve(batch->num_rows);
    for (int64_t i = 0; i < batch->num_rows; ++i) mask.append(test.is_null(i));
    const arrow::ArrayRef mask_array = mask.finish();
    QX_ASSIGN_OR_RETURN(arrow::ArrayRef column,
                        arrow::compute::zip(*mask_array, value, batch->column(s.value_column)));
    std::vector<arrow::ArrayRef> columns = batch->columns;
    columns[s.value_column] = std::move(column);
    QX_ASSIGN_OR_RETURN(arrow::BatchRef out,
                        arrow::RecordBatch::make(node.schema, std::move(columns), batch->num_rows));
    return sink(std::move(out));
  });
}

[[maybe_unused]] Status not_available(const Node& node) {
  return Err("unsupported: relational operator " + std::string(node.label()));
}

}  // namespace

Status Node::run(RunContext& context, const Sink& sink) const {
  QX_CHECK_STACK();
  const auto start = Clock::now();
  if (context.options.cancelled()) return cancelled_error();
  uint64_t output_rows = 0;
  // A batch climbs the sinks of every node above its producer, one frame
  // chain per level, starting from the producer's own deep frame.
  const Sink counting = [&](arrow::BatchRef batch) -> Status {
    QX_CHECK_STACK();
    if (context.options.cancelled()) return cancelled_error();
    output_rows += uint64_t(batch->num_rows);
    return sink(std::move(batch));
  };
  Status result = run_inner(context, counting);
  context.metrics.profile.push_back(
      profile_record(label(), estimated_rows, seconds_since(start), output_rows));
  return result;
}

Status Node::run_inner(RunContext& context, const Sink& sink) const {
  return std::visit(
      [&](const auto& o) -> Status {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, op::Scan>) {
          return run_scan(*this, o, context, sink);
        } else if constexpr (std::is_same_v<T, op::One>) {
          return run_one(*this, sink);
        } else if constexpr (std::is_same_v<T, op::Empty>) {
          return Ok();
        } else if constexpr (std::is_same_v<T, op::CteMaterialize>) {
          return run_materialize(*this, o, context, sink);
        } else if constexpr (std::is_same_v<T, op::UnionAll>) {
          return run_union_all(*this, o, context, sink);
        } else if constexpr (std::is_same_v<T, op::ScalarCardinality>) {
          return run_scalar_cardinality(*this, o, context, sink);
        } else if constexpr (std::is_same_v<T, op::ScalarEmptyDefault>) {
          return run_scalar_empty_default(*this, o, context, sink);
        } else if constexpr (std::is_same_v<T, op::NullAwareMark>) {
          return run_null_aware_mark(*this, o, context, sink);
        } else if constexpr (std::is_same_v<T, op::TypedNullAwareMark>) {
          return in_subquery::run(*this, *o.left, *o.right, o.key, o.negated, context, sink);
        } else if constexpr (std::is_same_v<T, op::CorrelatedMark>) {
          return run_correlated_mark(*this, o, context, sink);
        } else if constexpr (std::is_same_v<T, op::Plan>) {
          return run_plan(*this, o, context, sink);
        } else if constexpr (std::is_same_v<T, op::Filter>) {
          return run_filter(*this, o, context, sink);
        } else if constexpr (std::is_same_v<T, op::Rename>) {
          return run_rename(*this, o, context, sink);
        } else if constexpr (std::is_same_v<T, op::ColumnProject>) {
          return run_column_project(*this, o, context, sink);
        } else if constexpr (std::is_same_v<T, op::Limit>) {
          return run_limit(o, context, sink);
        } else if constexpr (std::is_same_v<T, op::HashJoin>) {
          return run_hash_join(*this, o, context, sink);
        } else {
          return not_available(*this);
        }
      },
      op);
}

Result<expr::Input> input(const arrow::RecordBatch& batch, const memory::Budget& budget,
                          const expr::Expr* expression) {
  std::set<uint64_t> read;
  if (expression) expression->columns(read);
  return expr::batch_input(batch, read, budget);
}

void merge(execute::Metrics& destination, const execute::Metrics& source) {
  const size_t records = destination.profile.size();
  const uint64_t input_rows = destination.input_rows + source.input_rows;
  destination.merge(source);
  destination.profile.resize(records);
  destination.input_rows = input_rows;
}

Sink collecting_sink(Collected& collected, const memory::Budget& budget) {
  return [&collected, budget](arrow::BatchRef batch) -> Status {
    QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(arrow::held_memory_size(*batch)));
    collected.reservations.push_back(std::move(r));
    collected.batches.push_back(std::move(batch));
    return Ok();
  };
}

}  // namespace quorlix::rel
