/*
 * Walks plan trees to find reads that can be shared and rewrites the tree in place. WITH
 * references are counted by id, and inline_single then uses those counts to drop a CteMaterialize
 * that has one reader. For Parquet scans, scan_counts groups equal reads under one ScanKey with a
 * byte estimate, subset tells whether one read can serve another, and wrap_scans applies a
 * finished ReuseMap. Choosing what goes into that map is left to the caller. The walks share
 * children(), so a node kind it doesn't list counts as a leaf.
 */
#include "cte.h"

#include <limits>

namespace quorlix::cte {

using namespace rel::op;

namespace {
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// Fixed overhead of one materialised read, beside its column bytes.
constexpr uint64_t kReadOverheadBytes = 4096;

// Splits a path so that different spellings compare equal: empty and "." pieces are dropped and a
// leading "/" becomes a piece of its own. "/a//b/./c" gives "/", "a", "b", "c", while "a/b" stays
// unequal to "/a/b". ".." is kept as text; nothing is looked up on disk.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') out.push_back("/");
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i && path.compare(i, j - i, ".") != 0) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Bytes per value of a field in a materialised read, by Arrow type.
uint64_t width(const arrow::Field& f) {
  switch (f.type->id) {
    case arrow::TypeId::Boolean: return 2;
    case arrow::TypeId::Int32:
    case arrow::TypeId::Date32: return 5;
    case arrow::TypeId::Decimal128: return 17;
    case arrow::TypeId::Utf8: return 33;
    default: return 9;
  }
}
}  // namespace

bool same_path(const std::string& a, const std::string& b) { return components(a) == components(b); }

// Two spellings of one path are the same map key, since the comparison sees components and not
// text; ScanMap and ReuseMap depend on that to group reads.
bool ScanKeyLess::operator()(const ScanKey& a, const ScanKey& b) const {
  const auto ca = components(a.first), cb = components(b.first);
  if (ca != cb) return ca < cb;
  return a.second < b.second;
}

// Written once for const and mutable trees. The pointers are borrowed from the node's op, so they
// dangle once that op is replaced.
template <class N, class Out>
static void children_of(N& node, Out& out) {
  auto& op = node.op;
  if (auto* n = std::get_if<ScalarEmptyDefault>(&op)) { out.push_back(n->main.get()); out.push_back(n->default_value.get()); }
  else if (auto* n = std::get_if<NullAwareMark>(&op)) { out.push_back(n->left.get()); out.push_back(n->right.get()); }
  else if (auto* n = std::get_if<CorrelatedMark>(&op)) { out.push_back(n->left.get()); out.push_back(n->right.get()); }
  else if (auto* n = std::get_if<rel::op::HashJoin>(&op)) { out.push_back(n->left.get()); out.push_back(n->right.get()); }
  else if (auto* n = std::get_if<TypedNullAwareMark>(&op)) { out.push_back(n->left.get()); out.push_back(n->right.get()); }
  else if (auto* n = std::get_if<UnionAll>(&op)) { out.push_back(n->left.get()); out.push_back(n->right.get()); }
  else if (auto* n = std::get_if<rel::op::Plan>(&op)) out.push_back(n->child.get());
  else if (auto* n = std::get_if<CteMaterialize>(&op)) out.push_back(n->child.get());
  else if (auto* n = std::get_if<ScalarCardinality>(&op)) out.push_back(n->child.get());
  else if (auto* n = std::get_if<Rename>(&op)) out.push_back(n->child.get());
  else if (auto* n = std::get_if<Limit>(&op)) out.push_back(n->child.get());
  else if (auto* n = std::get_if<Filter>(&op)) out.push_back(n->child.get());
  else if (auto* n = std::get_if<ColumnProject>(&op)) out.push_back(n->child.get());
}

std::vector<rel::Node*> children(rel::Node& node) {
  std::vector<rel::Node*> out;
  children_of(node, out);
  return out;
}

std::vector<const rel::Node*> children(const rel::Node& node) {
  std::vector<const rel::Node*> out;
  children_of(node, out);
  return out;
}

// The passes below walk with explicit stacks: a plan may be thousands of
// levels deep (long UNION ALL or join chains), more than a thread's stack
// holds when every level is a call.

namespace {
// Every node of the tree in pre-order (children left to right).
template <class N>
std::vector<N*> preorder(N& root) {
  std::vector<N*> out;
  std::vector<N*> pending{&root};
  while (!pending.empty()) {
    N* n = pending.back();
    pending.pop_back();
    out.push_back(n);
    auto kids = children(*n);
    // Pushed right to left, so the left child is popped first.
    for (size_t i = kids.size(); i-- > 0;) pending.push_back(kids[i]);
  }
  return out;
}
}  // namespace

void count(const rel::Node& root, Counts& counts) {
  for (const rel::Node* n : preorder(root)) {
    if (const auto* m = n->as<CteMaterialize>()) ++counts[m->id];
  }
}

void inline_single(rel::Node& root, const Counts& counts) {
  // Reverse pre-order reaches every node after all of its descendants.
  std::vector<rel::Node*> nodes = preorder(root);
  // The order matters because inlining moves a child's contents up and destroys the child node;
  // its pointer in `nodes` has been used by then.
  for (size_t i = nodes.size(); i-- > 0;) {
    rel::Node& node = *nodes[i];
    while (auto* m = node.as<CteMaterialize>()) {
      auto it = counts.find(m->id);
      if (it == counts.end() || it->second != 1) break;
      // The child is moved out to a local first: assigning to node destroys the op that owns it.
      rel::Node child = std::move(*m->child);
      node = std::move(child);
    }
  }
}

void materialization_ids(const rel::Node& root, uint64_t& largest) {
  for (const rel::Node* n : preorder(root)) {
    if (const auto* m = n->as<CteMaterialize>()) largest = std::max(largest, m->id);
  }
}

std::optional<ScanKey> scan_key(const rel::Node& node) {
  const auto* s = node.as<Scan>();
  if (s == nullptr || s->projection.empty() || s->keyed) return std::nullopt;
  return ScanKey{s->path, s->projection};
}

// 1000 rows of an Int32 and a Utf8 column are 1000 x (5 + 33) + 4096 = 42096 bytes. The division
// tests for overflow before multiplying, and zero rows skip it.
uint64_t scan_estimate(const rel::Node& scan) {
  uint64_t sum = 0;
  for (const auto& f : scan.schema->fields) {
    const uint64_t w = width(*f);
    sum = sum > kMaxU64 - w ? kMaxU64 : sum + w;
  }
  const uint64_t rows = scan.estimated_rows;
  const uint64_t product = (rows != 0 && sum > kMaxU64 / rows) ? kMaxU64 : rows * sum;
  return product > kMaxU64 - kReadOverheadBytes ? kMaxU64 : product + kReadOverheadBytes;
}

void scan_counts(const rel::Node& root, ScanMap& map) {
  std::vector<const rel::Node*> pending{&root};
  while (!pending.empty()) {
    const rel::Node& node = *pending.back();
    pending.pop_back();
    if (node.is<CteMaterialize>()) continue;
    if (auto key = scan_key(node)) {
      // The first scan seen under a key is the one stored; later ones just raise its count.
      auto [it, fresh] = map.try_emplace(*key, ScanInfo{node, 0, scan_estimate(node)});
      ++it->second.count;
    }
    auto kids = children(node);
    for (size_t i = kids.size(); i-- > 0;) pending.push_back(kids[i]);
  }
}

// Wide projection {0, 2, 5} and narrow {5, 0} give {2, 0}. Nullopt means the wide read can't stand
// in: another file, another row count, a column it lacks, or a field that differs.
std::optional<std::vector<size_t>> subset(const ScanKey& wide, const arrow::Schema& wide_schema, uint64_t wide_rows,
                                          const ScanKey& narrow, const arrow::Schema& narrow_schema,
                                          uint64_t narrow_rows) {
  if (!same_path(wide.first, narrow.first) || wide_rows != narrow_rows) return std::nullopt;
  std::vector<size_t> out;
  for (size_t j = 0; j < narrow.second.size(); ++j) {
    size_t i = 0;
    while (i < wide.second.size() && wide.second[i] != narrow.second[j]) ++i;
    if (i == wide.second.size()) return std::nullopt;
    if (i >= wide_schema.num_fields() || j >= narrow_schema.num_fields() ||
        !(*wide_schema.field(i) == *narrow_schema.field(j))) {
      return std::nullopt;
    }
    out.push_back(i);
  }
  return out;
}

void wrap_scans(rel::Node& top, const ReuseMap& reuse) {
  std::vector<rel::Node*> pending{&top};
  while (!pending.empty()) {
    rel::Node& root = *pending.back();
    pending.pop_back();
    if (root.is<CteMaterialize>()) continue;
    if (auto key = scan_key(root)) {
      auto it = reuse.find(*key);
      if (it != reuse.end()) {
        const ScanReuse& r = it->second;
        rel::Node shared = rel::Node(r.scan.schema, CteMaterialize{r.scan, r.id, true}, r.scan.estimated_rows);
        // Identity needs the same width and order, such as {0, 1, 2} of three columns; then no
        // ColumnProject is needed.
        bool identity = r.positions.size() == r.scan.schema->num_fields();
        for (size_t i = 0; identity && i < r.positions.size(); ++i) identity = r.positions[i] == i;
        if (identity) {
          root.op = std::move(shared.op);
        } else {
          root.op = ColumnProject{std::move(shared), r.positions};
        }
        // Stop here: in the identity case the node's child is now the covering Scan itself, and
        // pushing it could match the map and wrap it again without end.
        continue;
      }
    }
    for (rel::Node* c : children(root)) pending.push_back(c);
  }
}

}  // namespace quorlix::cte
