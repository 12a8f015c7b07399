// Compact text of a bound expression for table-driven binder tests:
// columns print as $index, literals as their value (with the type after a
// colon unless INTEGER, TEXT, BOOLEAN), operators in SQL spelling.
#pragma once

#include <string>

#include "expr.h"
#include "types.h"

namespace quorlix::testing {

inline std::string render(const expr::Expr& e);

namespace detail {
inline std::string suffix(types::Type t) {
  using types::Tag;
  if (t.tag == Tag::Int || t.tag == Tag::Text || t.tag == Tag::Bool) return "";
  return ":" + t.debug();
}
}  // namespace detail

// Tries the node kinds in turn and recurses into the operands. Functions, NULLIF, negation and
// CASE append their own result type; a column or a binary operator does not, so a test that cares
// about that type has to check it directly.
inline std::string render(const expr::Expr& e) {
  namespace k = expr::kind;
  using detail::suffix;
  if (const auto* c = e.as<k::Column>()) return "$" + std::to_string(c->index);
  if (const auto* l = e.as<k::Literal>()) {
    // A DECIMAL prints its unscaled digits: 2.5 comes out as 25:Decimal(1).
    if (const auto* v = std::get_if<types::int128>(&l->value)) return types::int128_to_string(*v) + suffix(e.type);
    if (const auto* b = std::get_if<bool>(&l->value)) return *b ? "TRUE" : "FALSE";
    if (const auto* t = std::get_if<expr::TextValue>(&l->value)) return "'" + t->text + "'";
    // The length alone is shown, so two values of equal length render alike.
    if (const auto* x = std::get_if<expr::BytesValue>(&l->value)) return "X[" + std::to_string(x->bytes.size()) + "]";
    if (const auto* d = std::get_if<expr::DateValue>(&l->value)) return "DATE " + std::to_string(d->days);
    // None of the values above matched, which leaves NULL. Its type is printed without the
    // exceptions of suffix(), so an INTEGER NULL reads NULL:Int.
    return "NULL:" + e.type.debug();
  }
  if (const auto* b = e.as<k::Binary>()) {
    // The parentheses keep the shape of the tree visible: (($0 + 1) * 2) and ($0 + (1 * 2)) stay
    // apart.
    return "(" + render(*b->left) + " " + expr::op_text(b->op) + " " + render(*b->right) + ")";
  }
  if (const auto* n = e.as<k::Not>()) return "NOT " + render(*n->operand);
  if (const auto* n = e.as<k::Negate>()) return "-" + render(*n->operand) + suffix(e.type);
  if (const auto* n = e.as<k::IsNull>()) return render(*n->operand) + (n->negated ? " IS NOT NULL" : " IS NULL");
  if (const auto* l = e.as<k::Like>()) {
    return render(*l->value) + (l->negated ? " NOT LIKE " : " LIKE ") + render(*l->pattern);
  }
  if (const auto* f = e.as<k::Function>()) return f->name + "(" + render(*f->argument) + ")" + suffix(e.type);
  if (const auto* p = e.as<k::Position>()) return "POSITION(" + render(*p->needle) + " IN " + render(*p->haystack) + ")";
  if (const auto* n = e.as<k::Nullif>()) {
    return "NULLIF(" + render(*n->first) + ", " + render(*n->second) + ")" + suffix(e.type);
  }
  if (const auto* y = e.as<k::ExtractYear>()) return "YEAR(" + render(*y->operand) + ")";
  if (const auto* s = e.as<k::Substring>()) {
    return "SUBSTRING(" + render(*s->value) + ", " + std::to_string(s->skip) + ", " + std::to_string(s->take) + ")";
  }
  if (const auto* c = e.as<k::Cast>()) return "CAST(" + render(*c->operand) + " AS " + e.type.debug() + ")";
  if (const auto* c = e.as<k::Case>()) {
    std::string out = "CASE";
    for (const auto& arm : c->arms) out += " WHEN " + render(*arm.condition) + " THEN " + render(*arm.result);
    // else_branch is followed without a test, so the node must have one; for a CASE written
    // without ELSE the binder supplies NULL:Null.
    return out + " ELSE " + render(*c->else_branch) + " END" + suffix(e.type);
  }
  // A kind with no branch above ends here, so a new one needs its own line to be told apart in
  // tests.
  return "?";
}

}  // namespace quorlix::testing
