// Which output columns of a plan node provably hold equal values: one class
// number per column, equal numbers meaning equal values on every row. Inner
// join keys of one exact type merge classes; projections and filters keep
// their input's classes; anything else gives every column its own class.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "rel.h"

namespace quorlix::equivalence {

std::vector<size_t> columns_equal(const rel::Node& node);
// Classes of a projection of `child`: per output, (is a plain column, its
// input column).
std::vector<size_t> project(const rel::Node& child, const std::vector<std::pair<bool, size_t>>& items);

}  // namespace quorlix::equivalence
