/*
 * Derives facts for an operator tree bottom-up: node_mode asks the children first, runs the node's
 * own expressions against their facts through expression_mode or plan_mode, then merges, loosens,
 * reorders or extends the list for its output. The first error from below ends the walk.
 * empty_stream tells it whether an input is known to yield no rows, which turns columns into known
 * NULLs and counts into known zeros. Non-enforcing walks inside a WithFactsScope share a map held
 * per thread.
 */
#include "mixed_numeric/plans.h"

#include "platform/stack.h"

#include "bind/branch_types.h"

namespace quorlix::mixed_numeric {
namespace {

// A column that may come from a missing row: NULL possible, no constant.
Fact loosened(Fact f) {
  // numeric_kinds and mixed_by_row stay as they are, since a missing row adds a NULL but no
  // numeric kind.
  f.constant.reset();
  f.truth = kUnknownTruth;
  f.row_dependent = true;
  f.nullability |= kMayBeNull;
  return f;
}

Fact mark_fact(uint8_t kinds, uint8_t nullability) {
  Fact f;
  f.row_dependent = true;
  f.mixed_by_row = false;
  f.truth = kUnknownTruth;
  f.numeric_kinds = kinds;
  f.nullability = nullability;
  return f;
}

std::vector<Fact> concat(std::vector<Fact> a, const std::vector<Fact>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool folds_to_nothing(const expr::Expr& predicate) {
  std::optional<expr::Expr> folded = bind::branch_types::constant(predicate);
  if (!folded) return false;
  const auto* lit = folded->as<expr::kind::Literal>();
  if (lit == nullptr) return false;
  if (std::holds_alternative<expr::NullValue>(lit->value)) return true;
  if (const bool* b = std::get_if<bool>(&lit->value)) return !*b;
  return false;
}

thread_local std::unordered_map<uint64_t, std::vector<Fact>>* with_facts = nullptr;

}  // namespace

// Scopes nest by saving the pointer they replace, so they must end in reverse order on the thread
// that made them. An inner scope starts with an empty map and hides the outer one.
WithFactsScope::WithFactsScope() : outer_(with_facts) { with_facts = &facts_; }
WithFactsScope::~WithFactsScope() { with_facts = outer_; }

Result<std::vector<Fact>> node_mode(const rel::Node& node, bool enforcing) {
  using namespace rel::op;
  QX_CHECK_STACK();
  if (node.is<Scan>() || node.is<Empty>()) return fields(node.schema->fields);
  if (node.is<One>()) return std::vector<Fact>{};
  if (const auto* n = node.as<CteMaterialize>()) {
    // An enforcing walk has to visit the child itself, because facts kept by an earlier planner
    // walk were gathered without the mix checks. Shared nodes are also walked anew.
    if (enforcing || with_facts == nullptr || n->shared) return node_mode(*n->child, enforcing);
    if (auto it = with_facts->find(n->id); it != with_facts->end()) return it->second;
    QX_ASSIGN_OR_RETURN(std::vector<Fact> facts, node_mode(*n->child, enforcing));
    // Reached only when the child succeeded, so an error is not kept. The recursion may have added
    // entries for inner WITH queries meanwhile.
    with_facts->emplace(n->id, facts);
    return facts;
  }
  if (const auto* n = node.as<Rename>()) return node_mode(*n->child, enforcing);
  if (const auto* n = node.as<Limit>()) return node_mode(*n->child, enforcing);
  if (const auto* n = node.as<UnionAll>()) {
    QX_ASSIGN_OR_RETURN(std::vector<Fact> left, node_mode(*n->left, enforcing));
    QX_ASSIGN_OR_RETURN(std::vector<Fact> right, node_mode(*n->right, enforcing));
    if (right.size() < left.size()) return Err(kProvenanceColumn);
    for (size_t i = 0; i < left.size(); ++i) left[i] = Fact::union_of(left[i], right[i]);
    return left;
  }
  if (const auto* n = node.as<ScalarEmptyDefault>()) {
    QX_ASSIGN_OR_RETURN(std::vector<Fact> main, node_mode(*n->main, enforcing));
    QX_ASSIGN_OR_RETURN(std::vector<Fact> def, node_mode(*n->default_value, enforcing));
    if (n->value_column >= main.size() || def.empty()) return Err(kProvenanceColumn);
    main[n->value_column] = Fact::union_of(main[n->value_column], def[0]);
    return main;
  }
  if (const auto* n = node.as<ScalarCardinality>()) {
    QX_ASSIGN_OR_RETURN(std::vector<Fact> facts, node_mode(*n->child, enforcing));
    // Over a known empty child each column is always NULL and carries no numeric kind. Otherwise
    // the child may still turn out empty at run time, so its facts are loosened.
    const bool none = empty_stream(*n->child, kEmptyStreamBudget);
    for (Fact& f : facts) f = none ? Fact::always_null_fact() : loosened(f);
    return facts;
  }
  auto mark = [&](const rel::Node& left, const rel::Node& right,
                  const expr::Expr& key) -> Result<std::vector<Fact>> {
    QX_ASSIGN_OR_RETURN(std::vector<Fact> l, node_mode(left, enforcing));
    // The right side is walked for its errors alone. The key sees only left columns, and the mark
    // is appended behind them as one nullable column.
    QX_RETURN_IF_ERROR(node_mode(right, enforcing));
    QX_RETURN_IF_ERROR(expression_mode(key, l, enforcing));
    l.push_back(mark_fact(0, kMayBeNull | kMayBeValue));
    return l;
  };
  if (const auto* n = node.as<NullAwareMark>()) return mark(*n->left, *n->right, n->key);
  if (const auto* n = node.as<TypedNullAwareMark>()) return mark(*n->left, *n->right, n->key);
  if (const auto* n = node.as<CorrelatedMark>()) {
    QX_ASSIGN_OR_RETURN(std::vector<Fact> l, node_mode(*n->left, enforcing));
    QX_ASSIGN_OR_RETURN(std::vector<Fact> r, node_mode(*n->right, enforcing));
    QX_RETURN_IF_ERROR(expression_mode(n->predicate, concat(l, r), enforcing));
    l.push_back(mark_fact(n->mode == 2 ? kInteger : 0, kMayBeValue));
    return l;
  }
  if (const auto* n = node.as<Plan>()) {
    QX_ASSIGN_OR_RETURN(std::vector<Fact> child, node_mode(*n->child, enforcing));
    return plan_mode(n->plan, child, empty_stream(*n->child, kEmptyStreamBudget), enforcing);
  }
  if (const auto* n = node.as<Filter>()) {
    QX_ASSIGN_OR_RETURN(std::vector<Fact> child, node_mode(*n->child, enforcing));
    QX_RETURN_IF_ERROR(expression_mode(n->predicate, child, enforcing));
    return child;
  }
  if (const auto* n = node.as<ColumnProject>()) {
    QX_ASSIGN_OR_RETURN(std::vector<Fact> child, node_mode(*n->child, enforcing));
    std::vector<Fact> out;
    for (size_t c : n->columns) {
      if (c >= child.size()) return Err(kProvenanceColumn);
      out.push_back(child[c]);
    }
    return out;
  }
  if (const auto* n = node.as<HashJoin>()) {
    QX_ASSIGN_OR_RETURN(std::vector<Fact> l, node_mode(*n->left, enforcing));
    QX_ASSIGN_OR_RETURN(std::vector<Fact> r, node_mode(*n->right, enforcing));
    // Each key is judged against its own side before a left join loosens the right facts; the
    // residual comes later and sees those columns as nullable.
    for (const auto& [lk, rk] : n->keys) {
      QX_RETURN_IF_ERROR(expression_mode(lk, l, enforcing));
      QX_RETURN_IF_ERROR(expression_mode(rk, r, enforcing));
    }
    if (n->kind == rel::kLeftJoin) {
      for (Fact& f : r) f = loosened(f);
    }
    std::vector<Fact> both = concat(l, r);
    if (n->residual) QX_RETURN_IF_ERROR(expression_mode(*n->residual, both, enforcing));
    if (n->kind == rel::kSemiJoin || n->kind == rel::kAntiJoin) return l;
    return both;
  }
  return Err(kProvenanceColumn);
}

// False means "not known to be empty", not "has rows". The budget limits the depth of each path:
// with 64, an Empty under 63 Renames is found, under 64 it is not.
bool empty_stream(const rel::Node& node, size_t budget) {
  using namespace rel::op;
  const rel::Node* cur = &node;
  while (true) {
    if (budget == 0) return false;
    --budget;
    if (cur->is<Empty>()) return true;
    if (const auto* n = cur->as<CteMaterialize>()) { cur = n->child.get(); continue; }
    if (const auto* n = cur->as<Rename>()) { cur = n->child.get(); continue; }
    if (const auto* n = cur->as<ColumnProject>()) { cur = n->child.get(); continue; }
    if (const auto* n = cur->as<Limit>()) {
      if (n->count == 0) return true;
      cur = n->child.get();
      continue;
    }
    if (const auto* n = cur->as<UnionAll>()) {
      // The call gets its own copy of the remaining budget, so looking down the left branch takes
      // nothing from the right.
      if (!empty_stream(*n->left, budget)) return false;
      cur = n->right.get();
      continue;
    }
    if (const auto* n = cur->as<Filter>()) {
      if (folds_to_nothing(n->predicate)) return true;
      cur = n->child.get();
      continue;
    }
    if (const auto* n = cur->as<Plan>()) {
      // An aggregate without keys yields a row even from no input (COUNT(*) gives 0), so an empty
      // child proves nothing here.
      if (n->plan.grouped && n->plan.group_by.empty()) return false;
      if (empty_stream(*n->child, budget)) return true;
      return n->plan.filter && folds_to_nothing(*n->plan.filter);
    }
    return false;
  }
}

}  // namespace quorlix::mixed_numeric
