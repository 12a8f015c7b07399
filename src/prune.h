// Column pruning of a finished plan: every node keeps only the columns some
// ancestor reads, Scans read fewer Parquet columns, and a ColumnProject goes
// wherever a node must keep computing columns its parent does not read. The
// root keeps all its columns. Inputs of materialised, union and mark nodes
// are barriers: each is pruned on its own, never narrowed from above.
// A grouping whose group keys nobody above reads leaves them out of its
// outputs (they still group), unless building them could fail.
#pragma once

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/result.h"
#include "rel.h"

namespace quorlix::prune {

Result<rel::Node> prune(rel::Node root);
// The rewritten node and its kept positions (ascending).
Result<std::pair<rel::Node, std::vector<size_t>>> walk(rel::Node node, std::set<size_t> needed);
// `node` unchanged for the identity list, else a ColumnProject over it.
Result<rel::Node> project(rel::Node node, const std::vector<size_t>& columns);
// Old position -> new position for a node of `n` columns keeping `kept`.
std::vector<std::optional<uint64_t>> mapping(size_t n, const std::vector<size_t>& kept);

}  // namespace quorlix::prune
