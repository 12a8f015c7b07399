/*
 * Lists the direct children of an expression node and, on top of that, walks and edits whole trees
 * without recursion. One template decides what counts as a child; the const and mutable
 * for_each_child and rewrite all go through it, so they agree on order and on what is skipped.
 */
#include "sql/walk.h"

#include <vector>

namespace quorlix::sql {
namespace {

// E is Expr or const Expr, so one body serves both. Empty optional parts, such as a missing ELSE,
// are skipped, and a node type without a branch yields nothing.
template <class E, class Fn>
void children(E& e, Fn&& fn) {
  auto visit = [&](auto& box) {
    if (box) fn(*box);
  };
  if (auto* n = e.template as<IsNull>()) {
    visit(n->expr);
  } else if (auto* n = e.template as<IsNotNull>()) {
    visit(n->expr);
  } else if (auto* n = e.template as<UnaryOp>()) {
    visit(n->expr);
  } else if (auto* n = e.template as<Nested>()) {
    visit(n->expr);
  } else if (auto* n = e.template as<InList>()) {
    visit(n->expr);
    for (auto& item : n->list) fn(item);
  } else if (auto* n = e.template as<Between>()) {
    visit(n->expr);
    visit(n->low);
    visit(n->high);
  } else if (auto* n = e.template as<BinaryOp>()) {
    visit(n->left);
    visit(n->right);
  } else if (auto* n = e.template as<Like>()) {
    if (n->kind == LikeKind::Like) {
      visit(n->expr);
      visit(n->pattern);
    }
  } else if (auto* n = e.template as<Cast>()) {
    visit(n->expr);
  } else if (auto* n = e.template as<Extract>()) {
    visit(n->expr);
  } else if (auto* n = e.template as<Position>()) {
    visit(n->needle);
    visit(n->haystack);
  } else if (auto* n = e.template as<Substring>()) {
    visit(n->expr);
    visit(n->substring_from);
    visit(n->substring_for);
  } else if (auto* n = e.template as<Function>()) {
    if (n->args.kind == FunctionArgumentsKind::List) {
      for (auto& a : n->args.list.args) {
        if (!a.named && a.arg.kind == FunctionArgExprKind::Expr) visit(a.arg.expr);
      }
    }
  } else if (auto* n = e.template as<Case>()) {
    visit(n->operand);
    for (auto& w : n->whens) {
      fn(w.condition);
      fn(w.result);
    }
    visit(n->else_result);
  }
}

}  // namespace

void for_each_child(Expr& e, const std::function<void(Expr&)>& fn) { children(e, fn); }

void for_each_child(const Expr& e, const std::function<void(const Expr&)>& fn) {
  children(e, fn);
}

Status rewrite(Expr& root, const RewriteCallback& callback) {
  // Holds pointers into the tree, so a callback may replace its own node but must leave waiting
  // siblings in place.
  std::vector<Expr*> stack{&root};
  std::vector<Expr*> kids;
  while (!stack.empty()) {
    Expr* e = stack.back();
    stack.pop_back();
    QX_ASSIGN_OR_RETURN(bool handled, callback(*e));
    if (handled) continue;
    kids.clear();
    // Collected after the callback, so a replaced node supplies its new children.
    children(*e, [&](Expr& c) { kids.push_back(&c); });
    // Pushed last to first, so the leftmost child is popped next.
    for (size_t i = kids.size(); i-- > 0;) stack.push_back(kids[i]);
  }
  return Ok();
}

}  // namespace quorlix::sql
