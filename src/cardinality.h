// Filter selectivity from the Scan statistics gathered at planning time.
//
// collect() reads a bound predicate into per-column value intervals (only
// comparisons of INTEGER or DATE columns with literals, IS [NOT] NULL, TRUE,
// FALSE/NULL and ANDs of those are understood); selectivity() traces each
// interval's column down to its Scan and combines the column fractions, the
// most selective fully and each further one by its square root.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "expr.h"
#include "rel.h"
#include "types.h"

namespace quorlix::cardinality {

struct Interval {
  std::optional<types::int128> lower;
  std::optional<types::int128> upper;
  bool empty = false;
  bool null = false;
  bool not_null = false;
};

using Intervals = std::map<uint64_t, Interval>;

// The share of unrecognised predicate parts.
inline constexpr double kUnestimatedShare = 0.25;

void collect(const expr::Expr& predicate, Intervals& intervals, bool& unestimated, bool& never_true);
// The fraction of the input's rows the predicate keeps.
double selectivity(const expr::Expr& predicate, const rel::Node& input);
// ceil(selectivity x input rows), saturating, at least 1.
uint64_t filter_rows(const expr::Expr& predicate, const rel::Node& input);

}  // namespace quorlix::cardinality
