/*
 * Works out, bottom up, what each visited node can evaluate to. simplify turns field types and
 * caller flags into one flag per column and starts visit with a fresh budget. visit charges one
 * unit, lets compute visit the children and combine their facts through arithmetic,
 * integer_division, float_add_sub or visit_case, then writes a literal over a constant node. The
 * budget is one int shared by reference across the whole tree. A child without known facts leaves
 * its parent without them too, unless the parent is a CASE that drops the branch holding it.
 */
#include "rel/group_binding/facts.h"

#include <algorithm>

namespace quorlix::rel::facts {

using expr::Expr;
using expr::Op;
using types::int128;
using types::Tag;
using types::Type;
namespace k = expr::kind;

namespace {

// The precision bound 10^38 - 1: the largest magnitude of a 38-digit decimal.
constexpr int128 precision_bound() {
  int128 v = 0;
  for (int i = 0; i < 38; ++i) v = v * 10 + 9;
  return v;
}
constexpr int128 B = precision_bound();
// The widest magnitude bound a REAL sum may carry and stay finite.
constexpr uint16_t kMaxRealBits = 1022;

// The answer when nothing may be assumed, as for a sum that may pass the precision bound or a
// divisor range containing 0. It is weaker than unknown(), which only lacks a constant value:
// FALSE AND unknown() folds to FALSE, FALSE AND none() does not.
Facts none() { return Facts{}; }
Facts unknown() {
  Facts f;
  f.known = true;
  return f;
}
Facts null_facts() {
  Facts f = unknown();
  f.cls = Class::Null;
  return f;
}
Facts boolean_facts(bool b) {
  Facts f = unknown();
  f.cls = Class::Boolean;
  f.boolean = b;
  return f;
}
Facts integer_facts(int128 v) {
  Facts f = unknown();
  f.cls = Class::Integer;
  f.integer = v;
  f.interval = std::make_pair(v, v);
  return f;
}

bool within(int128 x) { return x >= -B && x <= B; }
// False as well when there is no interval. Bounds that pass lie well inside int128, so negating or
// dividing them cannot overflow.
bool interval_within(const Facts& f) { return f.interval && within(f.interval->first) && within(f.interval->second); }
bool same_type(Type a, Type b) { return a == b; }
bool is_null_literal(const Expr& e) {
  const auto* lit = e.as<k::Literal>();
  return lit != nullptr && std::holds_alternative<expr::NullValue>(lit->value);
}
bool proved_false_or_null(const Facts& f) {
  return f.known && (f.cls == Class::Null || (f.cls == Class::Boolean && !f.boolean));
}

// Merges the facts of an INTEGER CASE whose taken branch is not proved. The interval spans every
// result that may be reached; NULL results add nothing, since an interval bounds only non-NULL
// values. With c undecided, CASE WHEN c THEN 1 WHEN TRUE THEN 5 ELSE 9 END gives [1, 5]: the TRUE
// arm ends the walk before the 9.
Facts conditional(const std::vector<std::pair<Facts, Facts>>& arms, const Facts& else_facts) {
  std::optional<std::pair<int128, int128>> range;
  bool any = false, lost = false;
  auto take = [&](const Facts& result) {
    if (result.known && result.cls == Class::Null) return;
    if (!result.interval) {
      lost = true;
      return;
    }
    if (!any) {
      range = result.interval;
      any = true;
    } else {
      range->first = std::min(range->first, result.interval->first);
      range->second = std::max(range->second, result.interval->second);
    }
  };
  for (const auto& [condition, result] : arms) {
    if (!condition.known || !result.known) return none();
    if (proved_false_or_null(condition)) continue;
    take(result);
    if (condition.cls == Class::Boolean && condition.boolean) {
      if (!any && !lost) return null_facts();
      Facts f = unknown();
      if (!lost) f.interval = range;
      return f;
    }
  }
  if (!else_facts.known) return none();
  take(else_facts);
  // Every reachable result is NULL: so is the CASE.
  if (!any && !lost) return null_facts();
  Facts f = unknown();
  if (!lost) f.interval = range;
  return f;
}

// Visits every arm and the ELSE, then looks for the branch that must be taken. With conditions
// FALSE, TRUE, first stops at 1 and the second result replaces the CASE; with only FALSE or NULL
// conditions, ELSE does. Arms after the chosen one may lack known facts, as they vanish with the
// CASE.
Facts visit_case(Expr& e, int& budget, const std::vector<uint8_t>& flags) {
  auto& c = *e.as<k::Case>();
  if (static_cast<int>(c.arms.size()) > budget) return none();
  // A result must have the CASE's own type, so that putting it in the CASE's place changes no type
  // the parent sees; a NULL literal is exempt because it can be rebuilt with that type.
  for (const k::CaseArm& arm : c.arms) {
    if (!same_type(arm.result->type, e.type) && !is_null_literal(*arm.result)) return none();
  }
  if (!same_type(c.else_branch->type, e.type) && !is_null_literal(*c.else_branch)) return none();
  std::vector<std::pair<Facts, Facts>> arm_facts;
  for (k::CaseArm& arm : c.arms) {
    Facts cond = visit(*arm.condition, budget, flags);
    Facts result = visit(*arm.result, budget, flags);
    arm_facts.emplace_back(cond, result);
  }
  Facts else_facts = visit(*c.else_branch, budget, flags);
  // The first arm that may be taken decides.
  size_t first = 0;
  while (first < arm_facts.size() && proved_false_or_null(arm_facts[first].first)) ++first;
  std::optional<size_t> chosen;  // arm index, or arms.size() for ELSE
  if (first == arm_facts.size()) {
    chosen = first;
  } else if (arm_facts[first].first.known && arm_facts[first].first.cls == Class::Boolean &&
             arm_facts[first].first.boolean) {
    chosen = first;
  }
  if (chosen) {
    const bool is_else = *chosen == arm_facts.size();
    Expr& branch = is_else ? *c.else_branch : *c.arms[*chosen].result;
    const Facts branch_facts = is_else ? else_facts : arm_facts[*chosen].second;
    const bool null_branch = branch_facts.known && branch_facts.cls == Class::Null;
    // Reached when the budget ran out before a NULL literal of another type was visited: its facts
    // are not known, so the CASE stays.
    if (!same_type(branch.type, e.type) && !null_branch) return none();
    const Type case_type = e.type;
    // The branch is owned by e, so it is moved out before e is overwritten. From the assignment
    // on, c and branch no longer refer to live nodes.
    Expr taken = std::move(branch);
    e = std::move(taken);
    // A NULL branch of another type keeps the CASE's type.
    if (null_branch && !same_type(e.type, case_type)) e = Expr::null_literal(case_type);
    return branch_facts;
  }
  if (e.type.tag == Tag::Int) return conditional(arm_facts, else_facts);
  return none();
}

Facts compute(Expr& e, int& budget, const std::vector<uint8_t>& flags) {
  if (const auto* col = e.as<k::Column>()) {
    Facts f = unknown();
    if (e.type.tag == Tag::Int) {
      // An index past the flags counts as wide. For col + 1 this decides the outcome: a 64-bit
      // column's upper end becomes 2^63, well inside the bound, while a wide one's becomes 10^38
      // and arithmetic returns none().
      const bool narrow = col->index < flags.size() && flags[col->index] == 1;
      const int128 lo = narrow ? static_cast<int128>(INT64_MIN) : -B;
      const int128 hi = narrow ? static_cast<int128>(INT64_MAX) : B;
      f.interval = std::make_pair(lo, hi);
    }
    return f;
  }
  if (const auto* lit = e.as<k::Literal>()) {
    if (std::holds_alternative<expr::NullValue>(lit->value)) return null_facts();
    if (const bool* b = std::get_if<bool>(&lit->value)) return boolean_facts(*b);
    if (e.type.tag == Tag::Int) {
      if (const int128* v = std::get_if<int128>(&lit->value)) return integer_facts(*v);
    }
    return unknown();
  }
  if (auto* n = e.as<k::Not>()) {
    Facts a = visit(*n->operand, budget, flags);
    if (!a.known) return none();
    if (a.cls == Class::Null) return null_facts();
    if (a.cls == Class::Boolean) return boolean_facts(!a.boolean);
    return unknown();
  }
  if (auto* n = e.as<k::Negate>()) {
    Facts a = visit(*n->operand, budget, flags);
    if (!a.known) return none();
    if (a.cls == Class::Null) return null_facts();
    if (e.type.tag == Tag::Float && a.real_bits) return a;
    if (e.type.tag == Tag::Int && interval_within(a)) {
      Facts f = a.cls == Class::Integer ? integer_facts(-a.integer) : unknown();
      // The ends swap as they change sign: [-3, 8] becomes [-8, 3].
      f.interval = std::make_pair(-a.interval->second, -a.interval->first);
      return f;
    }
    return none();
  }
  if (auto* n = e.as<k::IsNull>()) {
    Facts a = visit(*n->operand, budget, flags);
    if (!a.known) return none();
    // Only a proved constant counts as not NULL; a column with an interval may still be NULL and
    // stays undecided.
    if (a.cls == Class::Boolean || a.cls == Class::Integer) return boolean_facts(n->negated);
    if (a.cls == Class::Null) return boolean_facts(!n->negated);
    return unknown();
  }
  if (auto* n = e.as<k::Cast>()) {
    const Type from = n->operand->type;
    Facts a = visit(*n->operand, budget, flags);
    if (!a.known) return none();
    if (a.cls == Class::Null) return null_facts();
    if (from.tag == Tag::Int && e.type.tag == Tag::Int) return a;
    if (from.tag == Tag::Int && e.type.tag == Tag::Float) {
      Facts f = unknown();
      // 10^38 - 1 lies below 2^127, so 2^128 still covers the value after rounding to REAL. REAL
      // columns and literals get no such bound.
      if (interval_within(a)) f.real_bits = 128;
      return f;
    }
    return none();
  }
  // The result is the first operand or NULL, so the first operand's interval holds for it.
  // NULLIF(4, 4) folds to NULL, NULLIF(4, 5) to 4, and a NULL second operand leaves the first.
  if (auto* n = e.as<k::Nullif>()) {
    const Type ta = n->first->type, tb = n->second->type;
    Facts a = visit(*n->first, budget, flags);
    Facts b = visit(*n->second, budget, flags);
    if (!a.known || !b.known) return none();
    if (a.cls == Class::Null) return null_facts();
    if (ta.tag == Tag::Int && b.cls == Class::Null) return a;
    if (ta.tag != Tag::Int || tb.tag != Tag::Int || !interval_within(a) || !interval_within(b)) return none();
    if (a.cls == Class::Integer && b.cls == Class::Integer) return a.integer == b.integer ? null_facts() : a;
    Facts f = unknown();
    f.interval = a.interval;
    return f;
  }
  if (auto* n = e.as<k::Binary>()) {
    const Type tl = n->left->type, tr = n->right->type;
    Facts a = visit(*n->left, budget, flags);
    Facts b = visit(*n->right, budget, flags);
    if (!a.known || !b.known) return none();
    if (n->op == Op::And || n->op == Op::Or) {
      const bool is_and = n->op == Op::And;
      auto is_bool = [](const Facts& f, bool v) { return f.cls == Class::Boolean && f.boolean == v; };
      // Tested before NULL, because FALSE AND NULL is FALSE and TRUE OR NULL is TRUE.
      if (is_and && (is_bool(a, false) || is_bool(b, false))) return boolean_facts(false);
      if (!is_and && (is_bool(a, true) || is_bool(b, true))) return boolean_facts(true);
      const bool a_const = a.cls == Class::Boolean || a.cls == Class::Null;
      const bool b_const = b.cls == Class::Boolean || b.cls == Class::Null;
      if (a_const && b_const) {
        if (a.cls == Class::Null || b.cls == Class::Null) return null_facts();
        return boolean_facts(is_and ? (a.boolean && b.boolean) : (a.boolean || b.boolean));
      }
      return unknown();
    }
    // Settles NULL for every remaining operator before types or ranges are looked at, so NULL / 0
    // folds to NULL.
    if (a.cls == Class::Null || b.cls == Class::Null) return null_facts();
    if (expr::is_comparison(n->op)) {
      const bool comparable = same_type(tl, tr) && (tl.tag == Tag::Int || tl.tag == Tag::Bool ||
                                                    tl.tag == Tag::Text || tl.tag == Tag::Binary ||
                                                    tl.tag == Tag::Date);
      if (!comparable) return none();
      // Only two constants are decided; disjoint intervals, such as [1, 5] < [7, 9], are not used.
      if (a.cls == Class::Integer && b.cls == Class::Integer) {
        const int128 x = a.integer, y = b.integer;
        bool r = false;
        switch (n->op) {
          case Op::Eq: r = x == y; break;
          case Op::Ne: r = x != y; break;
          case Op::Lt: r = x < y; break;
          case Op::Le: r = x <= y; break;
          case Op::Gt: r = x > y; break;
          default: r = x >= y; break;
        }
        return boolean_facts(r);
      }
      return unknown();
    }
    const bool all_int = tl.tag == Tag::Int && tr.tag == Tag::Int && e.type.tag == Tag::Int;
    if (n->op == Op::Add || n->op == Op::Sub || n->op == Op::Mul) {
      if (all_int) return arithmetic(n->op, a, b);
      if (n->op != Op::Mul && e.type.tag == Tag::Float) return float_add_sub(a, b, tl, tr);
      return none();
    }
    if (n->op == Op::Div && all_int) return integer_division(a, b);
    return none();
  }
  if (e.is<k::Case>()) return visit_case(e, budget, flags);
  return none();  // functions, LIKE, POSITION, SUBSTRING, YEAR: not looked into
}

}  // namespace

// Works on the ends of the intervals: [1, 3] - [10, 20] pairs each end with the opposite one and
// gives [-19, -7]. One end past the 38-digit bound makes the whole result none().
Facts arithmetic(Op op, const Facts& a, const Facts& b) {
  if (!a.known || !b.known) return none();
  if (a.cls == Class::Null || b.cls == Class::Null) return null_facts();
  if (!a.interval || !b.interval) return none();
  const auto [al, ah] = *a.interval;
  const auto [bl, bh] = *b.interval;
  int128 lo = 0, hi = 0;
  if (op == Op::Add) {
    if (__builtin_add_overflow(al, bl, &lo) || __builtin_add_overflow(ah, bh, &hi)) return none();
  } else if (op == Op::Sub) {
    if (__builtin_sub_overflow(al, bh, &lo) || __builtin_sub_overflow(ah, bl, &hi)) return none();
  } else {
    int128 p[4];
    // A product is extreme at a corner, but the signs decide which one: [-2, 3] x [4, 5] has
    // corners -8, -10, 12 and 15, giving [-10, 15].
    const int128 xs[4][2] = {{al, bl}, {al, bh}, {ah, bl}, {ah, bh}};
    for (int i = 0; i < 4; ++i) {
      if (__builtin_mul_overflow(xs[i][0], xs[i][1], &p[i])) return none();
    }
    lo = *std::min_element(p, p + 4);
    hi = *std::max_element(p, p + 4);
  }
  // int128 reaches beyond 10^38 - 1, so passing the overflow checks is not enough.
  if (!within(lo) || !within(hi)) return none();
  Facts f = (a.cls == Class::Integer && b.cls == Class::Integer) ? integer_facts(lo) : unknown();
  f.interval = std::make_pair(lo, hi);
  return f;
}

// Needs a divisor range wholly above or below 0, which also keeps the corner divisions from
// dividing by zero. Quotients truncate toward zero and are extreme at the corners: [-7, 10] / [2,
// 3] has -3, -2, 5 and 3, giving [-3, 5]. A NULL operand has no interval, so a caller must settle
// NULL first or get none().
Facts integer_division(const Facts& a, const Facts& b) {
  if (!a.known || !b.known || !interval_within(a) || !interval_within(b)) return none();
  const auto [al, ah] = *a.interval;
  const auto [bl, bh] = *b.interval;
  if (!(bl >= 1 || bh <= -1)) return none();
  const int128 q[4] = {al / bl, al / bh, ah / bl, ah / bh};
  const int128 lo = *std::min_element(q, q + 4), hi = *std::max_element(q, q + 4);
  if (!within(lo) || !within(hi)) return none();
  Facts f = (a.cls == Class::Integer && b.cls == Class::Integer) ? integer_facts(lo) : unknown();
  f.interval = std::make_pair(lo, hi);
  return f;
}

// Two magnitudes below 2^m give a sum or difference below 2^(m+1): two INTEGERs at 128 bits each
// give 129. A REAL operand without a bound gives none().
Facts float_add_sub(const Facts& a, const Facts& b, Type ta, Type tb) {
  if (!a.known || !b.known) return none();
  auto bits = [](const Facts& f, Type t) -> std::optional<uint16_t> {
    if (t.tag == Tag::Float) return f.real_bits;
    if (t.tag == Tag::Int && interval_within(f)) return uint16_t{128};
    return std::nullopt;
  };
  const auto ba = bits(a, ta), bb = bits(b, tb);
  if (!ba || !bb) return none();
  const uint16_t m = std::max(*ba, *bb);
  // Stops one short, so that m + 1 is at most 1022.
  if (m > kMaxRealBits - 1) return none();
  Facts f = unknown();
  f.real_bits = static_cast<uint16_t>(m + 1);
  return f;
}

// With the budget spent, the node is left as it is. Children are rewritten before their parent, so
// a node that cannot be folded may still end up with folded operands.
Facts visit(Expr& e, int& budget, const std::vector<uint8_t>& flags) {
  if (budget <= 0) return none();
  --budget;
  Facts f = compute(e, budget, flags);
  if (f.known && !e.is<k::Literal>()) {
    if (f.cls == Class::Null) {
      e = Expr::null_literal(e.type);
    } else if (f.cls == Class::Boolean) {
      e = Expr::literal(f.boolean, e.type);
    } else if (f.cls == Class::Integer) {
      e = Expr::literal(f.integer, e.type);
    }
  }
  return f;
}

// Only the rewriting matters here; the root's facts are dropped. Each call has its own budget, so
// one large expression takes no units from the next.
void simplify(Expr& expression, const std::vector<arrow::FieldRef>& fields, const std::vector<uint8_t>& flags) {
  std::vector<uint8_t> column_flags(fields.size(), 0);
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto id = fields[i]->type->id;
    column_flags[i] = (id == arrow::TypeId::Int32 || id == arrow::TypeId::Int64 || (i < flags.size() && flags[i] == 1))
                          ? 1 : 0;
  }
  int budget = kVisitBudget;
  visit(expression, budget, column_flags);
}

}  // namespace quorlix::rel::facts
