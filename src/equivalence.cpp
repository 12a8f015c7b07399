/*
 * Computes column equality classes bottom-up over a plan tree. columns_equal passes through
 * operators that keep columns in place, hands projections to project, and merges classes at inner
 * joins. A class number is a column position in the node's own output, so project renumbers what
 * it gets from below. Where nothing can be shown, each column keeps its own number.
 */
#include "equivalence.h"

#include "platform/stack.h"

namespace quorlix::equivalence {

using namespace rel::op;

namespace {
std::vector<size_t> identity(size_t n) {
  std::vector<size_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = i;
  return out;
}
// from and to are taken by value: callers pass elements of classes, which the loop overwrites.
void merge(std::vector<size_t>& classes, size_t from, size_t to) {
  if (from == to) return;
  for (size_t& c : classes) {
    if (c == from) c = to;
  }
}
}  // namespace

std::vector<size_t> project(const rel::Node& child, const std::vector<std::pair<bool, size_t>>& items) {
  std::vector<size_t> out = identity(items.size());
  const std::vector<size_t> below = columns_equal(child);
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].first || items[i].second >= below.size()) continue;
    for (size_t j = 0; j < i; ++j) {
      if (!items[j].first || items[j].second >= below.size()) continue;
      // With child classes {0, 0, 2} and outputs reading columns 2, 0, 1, the last two meet and
      // out becomes {0, 1, 1}.
      if (below[items[i].second] == below[items[j].second]) merge(out, out[i], out[j]);
    }
  }
  return out;
}

std::vector<size_t> columns_equal(const rel::Node& node) {
  const size_t n = node.schema->num_fields();
  // Knowing no equalities is always sound; a tree too deep to walk gets that.
  if (platform::stack_low()) return identity(n);
  if (const auto* f = node.as<Filter>()) return columns_equal(*f->child);
  if (const auto* r = node.as<Rename>()) return columns_equal(*r->child);
  if (const auto* m = node.as<CteMaterialize>()) return columns_equal(*m->child);
  if (const auto* p = node.as<Plan>(); p && !p->plan.grouped) {
    std::vector<std::pair<bool, size_t>> items;
    for (const bind::Output& out : p->plan.outputs) {
      const auto* e = std::get_if<bind::Output::Expr>(&out.value);
      const auto* c = e ? e->expression.as<expr::kind::Column>() : nullptr;
      const bool plain = c != nullptr && !e->expression.type.is_null();
      items.emplace_back(plain, plain ? c->index : 0);
    }
    return project(*p->child, items);
  }
  if (const auto* cp = node.as<ColumnProject>()) {
    std::vector<std::pair<bool, size_t>> items;
    for (size_t c : cp->columns) items.emplace_back(true, c);
    return project(*cp->child, items);
  }
  if (const auto* j = node.as<HashJoin>(); j && j->kind == rel::kInnerJoin) {
    std::vector<size_t> out = columns_equal(*j->left);
    const size_t lw = out.size();
    for (size_t c : columns_equal(*j->right)) out.push_back(c + lw);
    for (const auto& [lk, rk] : j->keys) {
      const auto* l = lk.as<expr::kind::Column>();
      const auto* r = rk.as<expr::kind::Column>();
      if (l == nullptr || r == nullptr || !(lk.type == rk.type)) continue;
      // Floats stay apart since comparing equal does not mean identical: 0.0 equals -0.0.
      if (lk.type.is_null() || lk.type.tag == types::Tag::Float) continue;
      if (l->index >= lw || lw + r->index >= out.size()) continue;
      // With three left columns and one right, key left 1 = right 0 turns {0, 1, 2, 3} into {0, 1,
      // 2, 1}.
      merge(out, out[lw + r->index], out[l->index]);
    }
    return out;
  }
  return identity(n);
}

}  // namespace quorlix::equivalence
