/*
 * Estimates how many rows a predicate keeps and how many distinct values an expression takes,
 * using the statistics held by scan nodes. For a predicate, the AND-ed conditions are gathered
 * into one interval per column, each column is followed down to its scan, and the resulting shares
 * are combined into one factor. Conditions that cannot be measured raise a flag that adds one
 * fixed share. The distinct count is a separate recursion over plan nodes and expressions. The row
 * and distinct counts feed on estimated_rows, which must be set on the nodes beforehand.
 */
#include "cardinality.h"

#include "platform/stack.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "rel/planner.h"

namespace quorlix::cardinality {

using expr::Expr;
using expr::Op;
using types::int128;
using types::Tag;
namespace k = expr::kind;

namespace {

// Built in unsigned arithmetic, since 2^127 does not fit the signed type. The minimum is derived
// as -max - 1 because its magnitude has no positive counterpart.
constexpr int128 kMax128 = static_cast<int128>((static_cast<unsigned __int128>(1) << 127) - 1);
constexpr int128 kMin128 = -kMax128 - 1;

// Literal value usable against a column of `column_type`, if any.
std::optional<int128> comparable_literal(const Expr& literal, types::Type column_type) {
  const auto* lit = literal.as<k::Literal>();
  if (lit == nullptr) return std::nullopt;
  if (column_type.tag == Tag::Int) {
    // A DECIMAL literal qualifies only with type detail 0, where its stored integer can be
    // compared directly with the column's values.
    const bool exact = literal.type.tag == Tag::Int || (literal.type.tag == Tag::Decimal && literal.type.detail == 0);
    if (!exact) return std::nullopt;
    if (const int128* v = std::get_if<int128>(&lit->value)) return *v;
    return std::nullopt;
  }
  if (column_type.tag == Tag::Date && literal.type.tag == Tag::Date) {
    if (const auto* d = std::get_if<expr::DateValue>(&lit->value)) return static_cast<int128>(d->days);
  }
  return std::nullopt;
}

// Returns false, leaving the intervals untouched, for anything but a comparison of an INTEGER or
// DATE column with a usable literal. The caller then treats the condition as something else.
// Op::Ne is left out because it does not describe a single interval.
bool comparison(const Expr& e, Intervals& intervals) {
  const auto* b = e.as<k::Binary>();
  if (b == nullptr) return false;
  if (b->op != Op::Eq && b->op != Op::Lt && b->op != Op::Le && b->op != Op::Gt && b->op != Op::Ge) return false;
  const Expr* column = b->left.get();
  const Expr* literal = b->right.get();
  Op op = b->op;
  // With the literal on the left, the sides are swapped and the operator mirrored, so 5 < x is
  // recorded as x > 5. If neither side is a column, the check below rejects the pair.
  if (!column->is<k::Column>()) {
    std::swap(column, literal);
    op = mirrored(op);
  }
  const auto* c = column->as<k::Column>();
  if (c == nullptr || (column->type.tag != Tag::Int && column->type.tag != Tag::Date)) return false;
  std::optional<int128> v = comparable_literal(*literal, column->type);
  if (!v) return false;
  // Indexing creates the column's entry, so it comes after the last refusal. Otherwise a rejected
  // condition would leave behind an entry that selectivity() goes on to measure.
  Interval& in = intervals[c->index];
  // A comparison with NULL is not true, so rows that pass have a value in this column. This also
  // makes x IS NULL AND x > 5 a contradiction.
  in.not_null = true;
  // Repeated conditions only narrow the interval: x > 3 followed by x >= 7 leaves a lower end of
  // 7.
  auto lower = [&](int128 x) { in.lower = in.lower ? std::max(*in.lower, x) : x; };
  auto upper = [&](int128 x) { in.upper = in.upper ? std::min(*in.upper, x) : x; };
  switch (op) {
    case Op::Eq: lower(*v); upper(*v); break;
    // Both ends are inclusive, so x < 10 stores 9. Nothing lies below the smallest int128, and
    // subtracting one there would overflow, so the interval is marked empty.
    case Op::Lt: if (*v == kMin128) in.empty = true; else upper(*v - 1); break;
    case Op::Le: upper(*v); break;
    case Op::Gt: if (*v == kMax128) in.empty = true; else lower(*v + 1); break;
    case Op::Ge: lower(*v); break;
    default: break;
  }
  return true;
}

// Follows a column down to the Scan that produces it.
const rel::ColumnStatistics* trace(const rel::Node* node, uint64_t column) {
  // The walk is a loop with a step cap, so a deep plan costs no stack. Running out of steps gives
  // nullptr, the same answer as having no statistics.
  for (int steps = 0; steps < 1024; ++steps) {
    if (const auto* s = node->as<rel::op::Scan>()) {
      return column < s->statistics.size() ? &s->statistics[column] : nullptr;
    }
    if (const auto* r = node->as<rel::op::Rename>()) { node = r->child.get(); continue; }
    if (const auto* cp = node->as<rel::op::ColumnProject>()) {
      if (column >= cp->columns.size()) return nullptr;
      column = cp->columns[column];
      node = cp->child.get();
      continue;
    }
    if (const auto* p = node->as<rel::op::Plan>()) {
      // Grouping or a filter changes which rows come out, so the scan's statistics would no longer
      // describe this column. Computed outputs stop the walk too, a few lines down.
      if (p->plan.grouped || p->plan.filter || column >= p->plan.outputs.size()) return nullptr;
      const auto* e = std::get_if<bind::Output::Expr>(&p->plan.outputs[column].value);
      const auto* c = e ? e->expression.as<k::Column>() : nullptr;
      if (c == nullptr) return nullptr;
      column = c->index;
      node = p->child.get();
      continue;
    }
    return nullptr;
  }
  return nullptr;
}

}  // namespace

void collect(const Expr& predicate, Intervals& intervals, bool& unestimated, bool& never_true) {
  // An explicit stack keeps long AND chains from recursing. The right side is pushed first so that
  // the left is handled first. An OR is not split and ends up as unestimated.
  std::vector<const Expr*> stack{&predicate};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* b = e->as<k::Binary>(); b && b->op == Op::And) {
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
      continue;
    }
    if (comparison(*e, intervals)) continue;
    if (const auto* n = e->as<k::IsNull>(); n && n->operand->is<k::Column>()) {
      Interval& in = intervals[n->operand->as<k::Column>()->index];
      (n->negated ? in.not_null : in.null) = true;
      continue;
    }
    if (const auto* lit = e->as<k::Literal>()) {
      // A conjunct that is NULL or FALSE lets no row through, whatever the others say. A literal
      // TRUE restricts nothing and is skipped.
      if (std::holds_alternative<expr::NullValue>(lit->value)) { never_true = true; continue; }
      if (const bool* v = std::get_if<bool>(&lit->value)) {
        if (!*v) never_true = true;
        continue;
      }
    }
    unestimated = true;
  }
}

double selectivity(const Expr& predicate, const rel::Node& input) {
  Intervals intervals;
  bool unestimated = false, never_true = false;
  collect(predicate, intervals, unestimated, never_true);
  std::vector<double> values;
  for (const auto& [column, in] : intervals) {
    const rel::ColumnStatistics* stats = trace(&input, column);
    if (stats == nullptr) { unestimated = true; continue; }
    // An impossible interval, or a column required to be both NULL and not NULL, contributes zero
    // without needing counts.
    if (in.empty || (in.null && in.not_null)) { values.push_back(0); continue; }
    std::optional<double> f;
    // The divisor is at least 1, so an empty table does not cause a division by zero.
    if (stats->null_count) f = double(*stats->null_count) / double(std::max<uint64_t>(stats->rows, 1));
    if (in.null) {
      if (!f) { unestimated = true; continue; }
      values.push_back(std::clamp(*f, 0.0, 1.0));
      continue;
    }
    // The share of rows that are not NULL. When the null count is unknown, a range condition is
    // estimated as if there were no NULLs.
    const double share = f ? 1.0 - *f : 1.0;
    // IS NOT NULL alone. It rests entirely on the null count, so without one there is nothing to
    // measure.
    if (!in.lower && !in.upper) {
      if (!f) { unestimated = true; continue; }
      values.push_back(std::clamp(share, 0.0, 1.0));
      continue;
    }
    if (share == 0) { values.push_back(0); continue; }
    if (!stats->bounds) { unestimated = true; continue; }
    const auto [mn, mx] = *stats->bounds;
    int128 w;
    // Counts the integers from minimum to maximum inclusive, so bounds 1 and 100 give 100.
    // Inverted bounds or an overflowing width make the column unestimated.
    if (__builtin_sub_overflow(mx, mn, &w) || w < 0 || __builtin_add_overflow(w, int128(1), &w)) {
      unestimated = true;
      continue;
    }
    const int128 lo = in.lower ? std::max(*in.lower, mn) : mn;
    const int128 hi = in.upper ? std::min(*in.upper, mx) : mx;
    // Covers a condition outside the stored range as well as contradictory ones such as x > 5 AND
    // x < 3.
    if (hi < lo) { values.push_back(0); continue; }
    int128 span;
    if (__builtin_sub_overflow(hi, lo, &span) || __builtin_add_overflow(span, int128(1), &span)) {
      unestimated = true;
      continue;
    }
    // Assumes values spread evenly over the range. With bounds 1 to 100 and a tenth of the rows
    // NULL, x > 90 spans 91 to 100, giving 0.9 * 10 / 100 = 0.09.
    values.push_back(std::clamp(share * double(span) / double(w), 0.0, 1.0));
  }
  // Added once however many conditions went unmeasured, so a long list of them does not push the
  // estimate towards zero.
  if (unestimated) values.push_back(kUnestimatedShare);
  if (never_true) return 0;
  if (values.empty()) return 1;
  // The smallest share counts in full and the others by their square root, which softens the
  // effect of conditions that overlap. Shares 0.04 and 0.25 give 0.04 * 0.5 = 0.02, where a plain
  // product gives 0.01. Sorting first makes the result independent of column order.
  std::sort(values.begin(), values.end());
  double s = values[0];
  for (size_t i = 1; i < values.size(); ++i) s *= std::sqrt(values[i]);
  return s;
}

uint64_t filter_rows(const Expr& predicate, const rel::Node& input) {
  const double rows = std::ceil(selectivity(predicate, input) * double(input.estimated_rows));
  // Written as a negated comparison so that NaN is caught along with values from 2^64 up.
  // Converting either to uint64_t would be undefined.
  if (!(rows < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
  return std::max<uint64_t>(1, static_cast<uint64_t>(rows));
}

}  // namespace quorlix::cardinality

namespace quorlix::rel {

// Starts from the node's row count and lowers it where a column can be followed into a child or a
// scan. Node kinds not listed, out-of-range indexes and aggregate outputs keep the row count. The
// normal exit clamps the answer between 1 and the node's rows.
uint64_t distinct(const Node& node, const expr::Expr& expression) {
  uint64_t value = node.estimated_rows;
  // An estimate may stop early: below a tree too deep to walk, the rows.
  if (platform::stack_low()) return value;
  if (const auto* c = expression.as<expr::kind::Column>()) {
    const uint64_t i = c->index;
    auto child_column = [&](const Node& child, uint64_t col) {
      return distinct(child, expr::Expr::column(col, expression.type));
    };
    if (const auto* s = node.as<op::Scan>()) {
      if (i < s->distinct.size()) value = s->distinct[i];
    } else if (const auto* m = node.as<op::CteMaterialize>()) {
      value = child_column(*m->child, i);
    } else if (const auto* m = node.as<op::ScalarCardinality>()) {
      value = child_column(*m->child, i);
    } else if (const auto* m = node.as<op::Filter>()) {
      value = child_column(*m->child, i);
    } else if (const auto* m = node.as<op::Rename>()) {
      value = child_column(*m->child, i);
    } else if (const auto* m = node.as<op::Limit>()) {
      value = child_column(*m->child, i);
    } else if (const auto* m = node.as<op::ColumnProject>()) {
      if (i < m->columns.size()) value = child_column(*m->child, m->columns[i]);
    } else if (const auto* j = node.as<op::HashJoin>()) {
      const uint64_t lw = j->left->schema->num_fields();
      // A join's columns are the left fields followed by the right ones: with three left fields,
      // column 4 is column 1 of the right child.
      value = i < lw ? child_column(*j->left, i) : child_column(*j->right, i - lw);
    } else if (const auto* mk = node.as<op::NullAwareMark>()) {
      const uint64_t lw = mk->left->schema->num_fields();
      // The column after the left fields is the mark itself, counted as two values.
      value = i < lw ? child_column(*mk->left, i) : 2;
    } else if (const auto* mk = node.as<op::TypedNullAwareMark>()) {
      const uint64_t lw = mk->left->schema->num_fields();
      value = i < lw ? child_column(*mk->left, i) : 2;
    } else if (const auto* p = node.as<op::Plan>()) {
      if (i < p->plan.outputs.size()) {
        const auto& out = p->plan.outputs[i].value;
        if (const auto* e = std::get_if<bind::Output::Expr>(&out)) {
          value = distinct(*p->child, e->expression);
        } else if (const auto* g = std::get_if<bind::Output::Group>(&out)) {
          if (g->index < p->plan.group_by.size()) value = distinct(*p->child, p->plan.group_by[g->index]);
        }
      }
    }
  }
  // A function of one value has no more values than that value: a year
  // of a date, a cast, a piece of a text, a negation.
  const expr::Expr* operand = nullptr;
  if (const auto* y = expression.as<expr::kind::ExtractYear>()) operand = &*y->operand;
  if (const auto* c = expression.as<expr::kind::Cast>()) operand = &*c->operand;
  if (const auto* s = expression.as<expr::kind::Substring>()) operand = &*s->value;
  if (const auto* n = expression.as<expr::kind::Negate>()) operand = &*n->operand;
  // So has an arithmetic of one value and a constant (x + 1, x * 2, x % 7);
  // a remainder of an INTEGER by an INTEGER constant c also has at most
  // 2|c| - 1 (it takes the dividend's sign).
  std::optional<uint64_t> remainders;
  if (const auto* b = expression.as<expr::kind::Binary>();
      b && (b->op == expr::Op::Add || b->op == expr::Op::Sub || b->op == expr::Op::Mul ||
            b->op == expr::Op::Div || b->op == expr::Op::Mod)) {
    const auto* left_literal = b->left->as<expr::kind::Literal>();
    const auto* right_literal = b->right->as<expr::kind::Literal>();
    // Exactly one side must be a literal. With two varying sides, the number of combinations is
    // not bounded by either one.
    if ((left_literal == nullptr) != (right_literal == nullptr)) {
      operand = left_literal ? &*b->right : &*b->left;
      // The constant matters only as the divisor, so 7 % x gets no remainder limit.
      const types::int128* c = right_literal ? std::get_if<types::int128>(&right_literal->value) : nullptr;
      if (b->op == expr::Op::Mod && c && *c != 0 && b->left->type.tag == types::Tag::Int &&
          b->right->type.tag == types::Tag::Int) {
        const types::int128 magnitude = *c < 0 ? -*c : *c;
        // For x % 7 the results run from -6 to 6, which is 13 values. The size check keeps the
        // doubled magnitude within uint64_t.
        if (magnitude < (types::int128(1) << 62)) remainders = uint64_t(2 * magnitude - 1);
      }
    }
  }
  // The operand is measured at the same node, so nested functions unwrap one layer per call until
  // a column or an unhandled expression is reached.
  if (operand) value = distinct(node, *operand);
  if (remainders) value = std::min(value, *remainders);
  // A node cannot show more distinct values than it has rows: a filter estimated at 10 rows over a
  // column of 1000 values gives 10. The floor of 1 holds even when the row estimate is zero.
  return std::max<uint64_t>(1, std::min(value, node.estimated_rows));
}

}  // namespace quorlix::rel
