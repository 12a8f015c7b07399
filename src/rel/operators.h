// The operator cases of the interpreter's dispatch that live in their own
// modules (rel/scan, rel/filter, rel/replay, rel/plan_op). Each runs one node
// of its variant: it runs its children through Node::run with sinks of its
// own and hands its output batches to `sink`.
#pragma once

#include "rel.h"
#include "rel/context.h"

namespace quorlix::rel {

Status run_scan(const Node& node, const op::Scan& scan, RunContext& context, const Sink& sink);
Status run_filter(const Node& node, const op::Filter& filter, RunContext& context,
                  const Sink& sink);
Status run_materialize(const Node& node, const op::CteMaterialize& cte, RunContext& context,
                       const Sink& sink);
Status run_plan(const Node& node, const op::Plan& plan, RunContext& context, const Sink& sink);

}  // namespace quorlix::rel
