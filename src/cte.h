// Plan passes deciding what a query materialises once and reads many times.
//
// Every reference to a WITH query is a CteMaterialize node carrying the WITH
// query's id; `inline_single` replaces the node of an id referenced exactly
// once by its child. Shared scans: Scan nodes on one Parquet file whose
// columns one read can serve are wrapped (`wrap_scans`) into a shared
// CteMaterialize around the covering Scan, under a ColumnProject when the
// reader needs fewer or other columns; a Scan marked `keyed` is never
// shared (`scan_key` gives it no key). Both passes skip the inside of
// materialised subtrees.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rel.h"

namespace quorlix::cte {

// A scan key: (file path, projection).
using ScanKey = std::pair<std::string, std::vector<size_t>>;

// Orders keys by path compared component by component, then by projection.
struct ScanKeyLess {
  bool operator()(const ScanKey& a, const ScanKey& b) const;
};

struct ScanInfo {
  rel::Node scan;
  uint64_t count = 0;
  uint64_t estimate = 0;
};

struct ScanReuse {
  rel::Node scan;  // the covering Scan
  uint64_t id = 0;
  std::vector<size_t> positions;
};

using Counts = std::unordered_map<uint64_t, uint64_t>;
using ScanMap = std::map<ScanKey, ScanInfo, ScanKeyLess>;
using ReuseMap = std::map<ScanKey, ScanReuse, ScanKeyLess>;

// Children of a node in the fixed order every pass recurses through.
std::vector<rel::Node*> children(rel::Node& node);
std::vector<const rel::Node*> children(const rel::Node& node);

void count(const rel::Node& root, Counts& counts);
void inline_single(rel::Node& root, const Counts& counts);
void materialization_ids(const rel::Node& root, uint64_t& largest);

std::optional<ScanKey> scan_key(const rel::Node& node);
// Bytes one full read of a Scan holds: rows x field widths + 4096, saturating.
uint64_t scan_estimate(const rel::Node& scan);
void scan_counts(const rel::Node& root, ScanMap& map);
// Positions of the narrow scan's columns within the wide scan's output.
std::optional<std::vector<size_t>> subset(const ScanKey& wide, const arrow::Schema& wide_schema, uint64_t wide_rows,
                                          const ScanKey& narrow, const arrow::Schema& narrow_schema,
                                          uint64_t narrow_rows);
void wrap_scans(rel::Node& root, const ReuseMap& reuse);

// True when two paths name the same file component by component.
bool same_path(const std::string& a, const std::string& b);

}  // namespace quorlix::cte
