// The relational query attempt: runs a plan's root through the interpreter
// with a fresh run context, collects the root's batches (each charged to the
// budget), concatenates them into one batch of the root's schema, narrows
// wide INTEGER columns to Int64 unless the caller keeps the wide form, and
// fills the totals of the metrics.
//
// Everything the attempt reserved is given back when it returns, except
// the output's reservation, which the Execution carries. The shared
// pipeline candidate road is not offered: every relational query runs as
// one plain attempt.
#pragma once

#include "execute.h"
#include "rel.h"

namespace quorlix::rel::shared_retry {

Result<execute::Execution> execute_reported(const Node& root, const execute::Options& options,
                                            const memory::Budget& budget, bool wide_output);

}  // namespace quorlix::rel::shared_retry
