/*
 * Folds the aggregates of a plan that reads the single row of op::One into SQL literals.
 * aggregate_constants finds the aggregate outputs, constant_text turns each aggregate into literal
 * text or gives up, and the text goes back through the SQL parser, so the result is syntax and not
 * a bound value. An output that cannot be folded keeps an absent slot, so positions still match
 * the plan's outputs.
 */
#include "rel/branch_facts.h"

#include <limits>
#include <string>

#include "bind.h"
#include "bind/branch_types.h"

namespace quorlix::rel::branch_facts {

namespace {

std::string decimal_text(types::int128 v) {
  const bool negative = v < 0;
  // Negating the smallest int128 would overflow, so v + 1 is negated and the 1 is added back
  // unsigned: -5 gives 4 + 1 = 5.
  unsigned __int128 m = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  return negative ? "-" + s : s;
}

std::optional<std::string> constant_text(const bind::Agg& agg) {
  std::optional<expr::Expr> folded;
  if (agg.argument) folded = bind::branch_types::constant(*agg.argument);
  const expr::kind::Literal* lit = folded ? folded->as<expr::kind::Literal>() : nullptr;
  const bool is_null = lit != nullptr && std::holds_alternative<expr::NullValue>(lit->value);
  // Over one row COUNT only asks whether its argument is NULL, so the argument's type does not
  // matter here.
  if (agg.kind == bind::Aggregate::Count) {
    if (!agg.argument) return "1";
    if (lit == nullptr) return std::nullopt;
    return is_null ? "0" : "1";
  }
  if (lit == nullptr) return std::nullopt;
  // Tested ahead of Avg, so an AVG over NULL folds too; the cast keeps the aggregate's type, which
  // a bare NULL would lose.
  if (is_null) {
    if (agg.type.tag == types::Tag::Int) return "CAST(NULL AS BIGINT)";
    if (agg.type.tag == types::Tag::Float) return "CAST(NULL AS REAL)";
    return std::nullopt;
  }
  if (agg.kind == bind::Aggregate::Avg) return std::nullopt;
  if (folded->type.tag != types::Tag::Int) return std::nullopt;
  const auto* v = std::get_if<types::int128>(&lit->value);
  if (v == nullptr || *v < std::numeric_limits<int64_t>::min() || *v > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return decimal_text(*v);
}

}  // namespace

std::vector<std::optional<sql::Expr>> aggregate_constants(const Node& node) {
  const auto* p = node.as<op::Plan>();
  if (p == nullptr) return {};
  std::vector<std::optional<sql::Expr>> out(p->plan.outputs.size());
  if (!p->child->is<op::One>() || !p->plan.group_by.empty() || p->plan.filter) return out;
  for (size_t i = 0; i < out.size(); ++i) {
    const auto* a = std::get_if<bind::Output::Aggregate>(&p->plan.outputs[i].value);
    if (a == nullptr || a->index >= p->plan.aggregates.size()) continue;
    std::optional<std::string> text = constant_text(p->plan.aggregates[a->index]);
    if (!text) continue;
    auto parsed = bind::parse("SELECT " + *text);
    if (!parsed) continue;
    const auto* select = parsed->body ? parsed->body->as<sql::Select>() : nullptr;
    if (select == nullptr || select->projection.empty()) continue;
    const sql::SelectItem& item = select->projection.front();
    if (item.kind == sql::SelectItemKind::UnnamedExpr) out[i] = item.expr;
  }
  return out;
}

}  // namespace quorlix::rel::branch_facts
