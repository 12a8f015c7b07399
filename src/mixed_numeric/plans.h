// INTEGER/REAL provenance carried through relational operator trees.
//
// node_mode gives one Fact per output column of a node, walking its children
// first. With `enforcing` set it is the query's final proof that no
// expression anywhere mixes INTEGER and REAL by row; without it the planner
// uses the facts to bind expressions over a node. empty_stream answers
// whether a node is known to yield no rows (a bounded downward look).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "mixed_numeric/provenance.h"
#include "rel.h"

namespace quorlix::mixed_numeric {

// The budget callers pass to empty_stream: how far down it looks.
inline constexpr size_t kEmptyStreamBudget = 64;

Result<std::vector<Fact>> node_mode(const rel::Node& node, bool enforcing);

// While one lives on the calling thread, node_mode without `enforcing`
// keeps the facts of each WITH query's plan by its materialisation id and
// answers later reads of it from there: the planner asks for the facts of
// every input it binds over, and a chain of N WITH queries would otherwise
// walk N plans N times. Made around one statement's planning, while the
// plan of an id does not change.
class WithFactsScope {
 public:
  WithFactsScope();
  ~WithFactsScope();
  WithFactsScope(const WithFactsScope&) = delete;
  WithFactsScope& operator=(const WithFactsScope&) = delete;

 private:
  std::unordered_map<uint64_t, std::vector<Fact>> facts_;
  std::unordered_map<uint64_t, std::vector<Fact>>* outer_;
};

bool empty_stream(const rel::Node& node, size_t budget);

}  // namespace quorlix::mixed_numeric
