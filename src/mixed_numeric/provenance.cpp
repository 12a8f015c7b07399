/*
 * Computes what is known of an expression's value before it runs: which numeric kinds it can have,
 * whether it can be NULL, its constant or truth value, and whether these vary by row. Analyzer
 * walks the expression and builds each node's Fact from its operands' facts, with column facts
 * supplied by the caller. plan_mode applies it to a whole plan in order: the filter, then keys and
 * aggregates, then the outputs that refer to them by index. With enforcing set, the same walk also
 * fails on row-dependent INTEGER/REAL mixes at the places that cannot accept them.
 */
#include "mixed_numeric/provenance.h"

#include <cmath>

#include "bind/branch_types.h"
#include "bind/typing.h"

namespace quorlix::mixed_numeric {

using expr::Expr;
using expr::Op;
using types::int128;
using types::Tag;
using types::Type;
namespace k = expr::kind;

namespace {

constexpr uint8_t kBothKinds = kInteger | kReal;
// Caps the trial evaluation in constant_zero. An evaluation that fails, for want of bytes or
// otherwise, makes the divisor Unknown rather than an error.
constexpr uint64_t kDivisorBudgetBytes = 65536;

Fact by_type(Type type) {
  Fact f;
  f.numeric_kinds = kinds_of(type);
  f.nullability = type.is_null() ? kMayBeNull : (kMayBeNull | kMayBeValue);
  return f;
}

bool is_division(Op op) { return op == Op::Div || op == Op::Mod; }

// Kinds whose values always equal themselves, so NULLIF(a, a) is always NULL.
bool self_equal_type(Type t) {
  // Float falls to the default: a NaN does not equal itself, so NULLIF(a, a) over floats can yield
  // a value.
  switch (t.tag) {
    case Tag::Int:
    case Tag::Decimal:
    case Tag::Bool:
    case Tag::Text:
    case Tag::Binary:
    case Tag::Date:
      return true;
    default:
      return false;
  }
}

// Keeps a reference to the caller's facts, which must outlive it.
class Analyzer {
 public:
  Analyzer(const std::vector<Fact>& facts, bool enforcing) : facts_(facts), enforcing_(enforcing) {}

  Result<Fact> analyse(const Expr& e) {
    if (e.is<k::Binary>()) return binary_chain(e);
    return std::visit([&](const auto& node) { return this->visit(e, node); }, e.kind);
  }

 private:
  Result<Fact> visit(const Expr&, const k::Column& c) { return get(facts_, c.index); }

  Result<Fact> visit(const Expr& e, const k::Literal& lit) {
    Fact f;
    f.row_dependent = false;
    if (std::holds_alternative<expr::NullValue>(lit.value)) {
      f.nullability = kMayBeNull;
      f.numeric_kinds = 0;
      return f;
    }
    f.nullability = kMayBeValue;
    f.numeric_kinds = kinds_of(e.type);
    // An int128 payload under another type tag gives no constant, so combine never compares a raw
    // payload as if it were an INTEGER.
    if (const int128* v = std::get_if<int128>(&lit.value); v && e.type.tag == Tag::Int) f.constant = *v;
    if (const bool* b = std::get_if<bool>(&lit.value)) f.truth = *b ? kTrue : kFalse;
    return f;
  }

  Result<Fact> visit(const Expr& e, const k::Function& fn) {
    QX_ASSIGN_OR_RETURN(Fact child, analyse(*fn.argument));
    // abs returns its argument's own numeric kind, so a mix passes through it; only the constant
    // goes, since abs(-5) is not -5. Other functions take their kinds from the result type.
    if (fn.name == "abs") {
      child.constant.reset();
      return child;
    }
    if (fn.name == "factorial" && enforcing_ && child.row_dependent_mix()) return Err(kRowDependentMix);
    Fact f = by_type(e.type);
    f.row_dependent = child.row_dependent;
    f.nullability = child.nullability;
    return f;
  }

  Result<Fact> two_children(const Expr& e, const Expr& a, const Expr& b) {
    QX_ASSIGN_OR_RETURN(Fact fa, analyse(a));
    QX_ASSIGN_OR_RETURN(Fact fb, analyse(b));
    Fact f = by_type(e.type);
    f.row_dependent = fa.row_dependent || fb.row_dependent;
    return f;
  }
  Result<Fact> visit(const Expr& e, const k::Position& p) { return two_children(e, *p.needle, *p.haystack); }
  Result<Fact> visit(const Expr& e, const k::Like& l) { return two_children(e, *l.value, *l.pattern); }

  Result<Fact> one_child_row_dependence(const Expr& e, const Expr& child) {
    QX_ASSIGN_OR_RETURN(Fact fc, analyse(child));
    Fact f = by_type(e.type);
    f.row_dependent = fc.row_dependent;
    return f;
  }
  Result<Fact> visit(const Expr& e, const k::ExtractYear& y) { return one_child_row_dependence(e, *y.operand); }
  Result<Fact> visit(const Expr& e, const k::Substring& s) { return one_child_row_dependence(e, *s.value); }

  Result<Fact> visit(const Expr& e, const k::Not& n) {
    QX_ASSIGN_OR_RETURN(Fact fc, analyse(*n.operand));
    Fact f = by_type(e.type);
    f.row_dependent = fc.row_dependent;
    f.nullability = fc.nullability;
    f.truth = fc.truth == kUnknownTruth ? kUnknownTruth : (fc.truth == kTrue ? kFalse : kTrue);
    return f;
  }

  Result<Fact> visit(const Expr&, const k::Negate& n) {
    QX_ASSIGN_OR_RETURN(Fact f, analyse(*n.operand));
    if (f.constant) {
      // The smallest int128, -2^127, has no positive counterpart and negating it would overflow,
      // so that constant is dropped. A constant 5 becomes -5.
      const int128 min = static_cast<int128>(static_cast<types::uint128>(1) << 127);
      if (*f.constant == min) {
        f.constant.reset();
      } else {
        f.constant = -*f.constant;
      }
    }
    return f;
  }

  Result<Fact> visit(const Expr& e, const k::IsNull& n) {
    QX_ASSIGN_OR_RETURN(Fact fc, analyse(*n.operand));
    Fact f = by_type(e.type);
    f.row_dependent = fc.row_dependent;
    f.nullability = kMayBeValue;
    if (fc.never_null()) {
      f.truth = n.negated ? kTrue : kFalse;
    } else if (fc.always_null()) {
      f.truth = n.negated ? kFalse : kTrue;
    }
    return f;
  }

  Result<Fact> visit(const Expr& e, const k::Cast& c) {
    QX_ASSIGN_OR_RETURN(Fact fc, analyse(*c.operand));
    // Kinds come from the target type alone, so casting a mixed operand to REAL leaves only REAL.
    // An always-NULL operand gives no kind at all.
    Fact f = by_type(e.type);
    f.row_dependent = fc.row_dependent;
    f.nullability = fc.nullability;
    if (fc.always_null()) f.numeric_kinds = 0;
    return f;
  }

  Result<Fact> visit(const Expr&, const k::Nullif& n) {
    QX_ASSIGN_OR_RETURN(Fact fa, analyse(*n.first));
    QX_ASSIGN_OR_RETURN(Fact fb, analyse(*n.second));
    const Expr& a = *n.first;
    const Expr& b = *n.second;
    // Both operands were analysed above, so their errors surface even when the result is known to
    // be NULL.
    if (a.type == b.type && self_equal_type(a.type) && a == b) {
      Fact f;
      f.row_dependent = false;
      f.numeric_kinds = 0;
      f.nullability = kMayBeNull;
      return f;
    }
    // The result is the first operand or NULL, so the second adds no kinds, only row dependence
    // and a possible NULL. The first operand's constant is kept: NULLIF(3, x) has constant 3 yet
    // may be NULL, which is why users of a constant must test never_null too.
    if (!fb.always_null()) {
      fa.row_dependent = fa.row_dependent || fb.row_dependent;
      fa.nullability |= kMayBeNull;
    }
    return fa;
  }

  // std::visit needs an overload for each alternative; analyse sends Binary nodes to binary_chain
  // before dispatching.
  Result<Fact> visit(const Expr& e, const k::Binary&) { return binary_chain(e); }

  Result<Fact> visit(const Expr& e, const k::Case& c) {
    std::optional<Fact> acc;
    bool uncertain = false;
    bool stopped = false;
    Type reachable = Type::null();
    for (const k::CaseArm& arm : c.arms) {
      QX_ASSIGN_OR_RETURN(Fact cond, analyse(*arm.condition));
      // This arm can never be taken, so its result is not analysed and adds neither kinds nor
      // type. A condition that is FALSE or NULL skips the arm alike.
      if (cond.always_null() || cond.truth == kFalse) continue;
      QX_ASSIGN_OR_RETURN(reachable, bind::common_type(reachable, arm.result->type));
      QX_ASSIGN_OR_RETURN(Fact result, analyse(*arm.result));
      acc = acc ? Fact::union_of(*acc, result) : result;
      if (cond.truth != kTrue || cond.row_dependent || cond.may_be_null()) uncertain = true;
      // Later arms and the ELSE cannot be reached: CASE WHEN TRUE THEN 1 ELSE r END stays INTEGER
      // even if r is REAL.
      if (cond.truth == kTrue && cond.never_null()) {
        stopped = true;
        break;
      }
    }
    if (!stopped) {
      QX_ASSIGN_OR_RETURN(reachable, bind::common_type(reachable, c.else_branch->type));
      QX_ASSIGN_OR_RETURN(Fact result, analyse(*c.else_branch));
      acc = acc ? Fact::union_of(*acc, result) : result;
    }
    // acc is set on both roads: stopping requires a merged arm, and without a stop the ELSE was
    // merged.
    Fact f = *acc;
    f.row_dependent = f.row_dependent || uncertain;
    // union_of only gathers kinds; the mix by row arises here, where an undecided condition picks
    // between them. With x > 0 choosing 1 or a REAL column, both kinds remain and the flag is set.
    if (uncertain && f.numeric_kinds == kBothKinds) f.mixed_by_row = true;
    if (enforcing_) {
      if (f.row_dependent_mix()) return Err(kRowDependentMix);
      // The type was bound before dead arms were dropped. If only INTEGER results are reachable
      // but the CASE is typed REAL, the query is refused; a CASE that can reach only NULLs is
      // exempt.
      if (!reachable.is_null() && !(reachable == e.type)) return Err(kReachableTypeScope);
    }
    return f;
  }

  // A left-deep chain of Binary nodes is walked down its left spine without
  // recursion; only right operands recurse.
  Result<Fact> binary_chain(const Expr& top) {
    // For (a + b) + c the spine holds the outer node, then a + b, and cur stops at a. The loop
    // below runs backwards, combining a with b first and that result with c.
    std::vector<const Expr*> spine;
    const Expr* cur = &top;
    while (cur->is<k::Binary>()) {
      spine.push_back(cur);
      cur = cur->as<k::Binary>()->left.get();
    }
    QX_ASSIGN_OR_RETURN(Fact acc, std::visit([&](const auto& node) { return this->visit(*cur, node); },
                                             cur->kind));
    for (size_t i = spine.size(); i-- > 0;) {
      const Expr& node = *spine[i];
      const k::Binary& b = *node.as<k::Binary>();
      std::optional<Divisor> divisor;
      // With a DECIMAL operand the divisor stays unset. An empty optional equals neither Zero nor
      // Unknown, so combine then adds no NULL for it.
      if (is_division(b.op) && b.left->type.tag != Tag::Decimal && b.right->type.tag != Tag::Decimal) {
        divisor = constant_zero(*b.right, b.op);
      }
      QX_ASSIGN_OR_RETURN(Fact right, analyse(*b.right));
      QX_ASSIGN_OR_RETURN(acc, combine(node, b, divisor, acc, right));
    }
    return acc;
  }

  Result<Fact> combine(const Expr& node, const k::Binary& b, std::optional<Divisor> divisor,
                       const Fact& l, const Fact& r) {
    // Only division and remainder refuse a mixed operand; other arithmetic passes the mix on
    // through mixed_by_row.
    if (enforcing_ && is_division(b.op) && (l.row_dependent_mix() || r.row_dependent_mix())) {
      return Err(kRowDependentMix);
    }
    Fact f;
    f.row_dependent = l.row_dependent || r.row_dependent;
    // Both sides must be free of NULL, since a constant may belong to a nullable value. 3 < 5
    // gives kTrue, while NULLIF(3, x) < 5 stays undecided.
    if (expr::is_comparison(b.op) && l.never_null() && r.never_null() && l.constant && r.constant) {
      const int128 x = *l.constant;
      const int128 y = *r.constant;
      bool t = false;
      switch (b.op) {
        case Op::Eq: t = x == y; break;
        case Op::Ne: t = x != y; break;
        case Op::Lt: t = x < y; break;
        case Op::Le: t = x <= y; break;
        case Op::Gt: t = x > y; break;
        case Op::Ge: t = x >= y; break;
        default: break;
      }
      f.truth = t ? kTrue : kFalse;
    }
    if (b.op == Op::And || b.op == Op::Or) {
      // NULL AND FALSE is FALSE and NULL OR TRUE is TRUE, so one NULL operand does not settle the
      // result. For the other operators it does.
      f.nullability = l.always_null() && r.always_null() ? kMayBeNull : (l.nullability | r.nullability);
    } else {
      f.nullability = l.always_null() || r.always_null() ? kMayBeNull : (l.nullability | r.nullability);
    }
    // Division by zero yields NULL: a divisor known to be zero makes the result always NULL, an
    // unknown one only adds the possibility.
    if (divisor == Divisor::Zero) {
      f.nullability = kMayBeNull;
    } else if (divisor == Divisor::Unknown) {
      f.nullability |= kMayBeNull;
    }
    if (expr::is_arithmetic(b.op) && (node.type.tag == Tag::Int || node.type.tag == Tag::Float)) {
      // An INTEGER left side takes on the right side's kinds, and a REAL left side gives REAL with
      // any numeric right side. So mixed + INTEGER stays mixed, but mixed + REAL is plain REAL and
      // the mix ends there.
      uint8_t kinds = 0;
      if (l.numeric_kinds & kInteger) kinds |= r.numeric_kinds;
      if ((l.numeric_kinds & kReal) && r.numeric_kinds != 0) kinds |= kReal;
      // DECIMAL has no kind bit, so the rule above would give 0 for REAL + DECIMAL although the
      // result is a float.
      if (node.type.tag == Tag::Float &&
          (b.left->type.tag == Tag::Decimal || b.right->type.tag == Tag::Decimal)) {
        kinds = kReal;
      }
      f.mixed_by_row = kinds == kBothKinds && (l.mixed_by_row || r.mixed_by_row);
      if (f.always_null()) kinds = 0;
      f.numeric_kinds = kinds;
    } else {
      f.numeric_kinds = kinds_of(node.type);
      f.mixed_by_row = false;
    }
    return f;
  }

  const std::vector<Fact>& facts_;
  bool enforcing_;
};

}  // namespace

uint8_t kinds_of(Type type) {
  if (type.tag == Tag::Int) return kInteger;
  if (type.tag == Tag::Float) return kReal;
  return 0;
}

// A constant or truth value survives only when both sides agree: 1 with 1 keeps the constant, 1
// with 2 drops it. The other fields widen to cover both sides.
Fact Fact::union_of(const Fact& a, const Fact& b) {
  Fact f;
  if (a.constant && b.constant && *a.constant == *b.constant) f.constant = a.constant;
  f.row_dependent = a.row_dependent || b.row_dependent;
  f.mixed_by_row = a.mixed_by_row || b.mixed_by_row;
  f.numeric_kinds = a.numeric_kinds | b.numeric_kinds;
  f.nullability = a.nullability | b.nullability;
  f.truth = a.truth == b.truth ? a.truth : kUnknownTruth;
  return f;
}

Fact Fact::always_null_fact() {
  Fact f;
  f.numeric_kinds = 0;
  f.nullability = kMayBeNull;
  return f;
}

std::vector<Fact> fields(const std::vector<arrow::FieldRef>& fields) {
  std::vector<Fact> out;
  out.reserve(fields.size());
  for (const auto& field : fields) {
    Fact f;
    f.row_dependent = true;
    f.nullability = kMayBeValue | (field->nullable ? kMayBeNull : 0);
    auto type = Type::from_field(*field);
    if (type) {
      f.numeric_kinds = kinds_of(*type);
      if (type->is_null()) {
        f.nullability = kMayBeNull;
        f.numeric_kinds = 0;
      }
    }
    out.push_back(f);
  }
  return out;
}

Result<Fact> get(const std::vector<Fact>& facts, uint64_t index) {
  if (index >= facts.size()) return Err(kProvenanceColumn);
  return facts[index];
}

// Any doubt ends in Unknown, which costs the caller no more than a possible NULL. Integer literals
// are decided directly; float divisors are evaluated over one row, charged to a local budget and
// not to the statement's.
Divisor constant_zero(const Expr& divisor, Op op) {
  std::optional<Expr> folded = bind::branch_types::constant(divisor);
  if (!folded) return Divisor::Unknown;
  if (const auto* lit = folded->as<k::Literal>()) {
    if (const int128* v = std::get_if<int128>(&lit->value); v && folded->type.tag == Tag::Int) {
      return *v == 0 ? Divisor::Zero : Divisor::NonZero;
    }
  }
  if (folded->type.tag != Tag::Float) return Divisor::Unknown;
  memory::Budget budget(kDivisorBudgetBytes);
  expr::Input input;
  input.rows = 1;
  auto value = folded->eval(input, budget);
  if (!value) return Divisor::Unknown;
  const arrow::ArrayData& array = *value->array;
  if (array.length < 1 || array.id() != arrow::TypeId::Float64 || array.is_null(0)) {
    return Divisor::Unknown;
  }
  double v = array.values<double>()[0];
  if (!std::isfinite(v)) return Divisor::Unknown;
  // The operator matters: 0.5 truncates to 0, so x % 0.5 counts as division by zero while x / 0.5
  // does not.
  if (op == Op::Mod) {
    // The remainder kernel divides by the divisor truncated to 64 bits;
    // saturate like a float-to-integer conversion does.
    double t = std::trunc(v);
    if (t == 0.0) return Divisor::Zero;
    return Divisor::NonZero;
  }
  return v == 0.0 ? Divisor::Zero : Divisor::NonZero;
}

Result<Fact> expression_mode(const Expr& expression, const std::vector<Fact>& facts, bool enforcing) {
  Analyzer analyzer(facts, enforcing);
  return analyzer.analyse(expression);
}

Status validate_expressions(const std::vector<arrow::FieldRef>& field_list,
                            const std::vector<const Expr*>& expressions) {
  std::vector<Fact> facts = fields(field_list);
  for (const Expr* e : expressions) {
    QX_RETURN_IF_ERROR(expression_mode(*e, facts, true));
  }
  return Ok();
}

Result<std::vector<Fact>> plan_mode(const bind::Plan& plan, const std::vector<Fact>& facts,
                                    bool known_empty, bool enforcing) {
  Analyzer analyzer(facts, enforcing);
  if (plan.filter) {
    QX_ASSIGN_OR_RETURN(Fact f, analyzer.analyse(*plan.filter));
    // A filter that is FALSE or NULL lets no row through, so the aggregates below are judged as
    // over an empty input.
    if (f.truth == kFalse || f.always_null()) known_empty = true;
  }
  std::vector<Fact> keys;
  for (const Expr& key : plan.group_by) {
    QX_ASSIGN_OR_RETURN(Fact f, analyzer.analyse(key));
    keys.push_back(f);
  }
  const bool grouped = !plan.group_by.empty();
  std::vector<Fact> aggregates;
  for (const bind::Agg& agg : plan.aggregates) {
    std::optional<Fact> arg;
    if (agg.argument) {
      QX_ASSIGN_OR_RETURN(arg, analyzer.analyse(*agg.argument));
    }
    const bool arg_null = arg && arg->always_null();
    Fact f;
    switch (agg.kind) {
      case bind::Aggregate::Count:
        if (known_empty || arg_null) {
          // COUNT over no rows, or over an argument that is always NULL, is exactly 0. Kept as a
          // constant, it lets a comparison with another constant be decided.
          f.constant = 0;
          f.row_dependent = false;
        } else {
          f.row_dependent = true;
        }
        f.numeric_kinds = kinds_of(agg.type);
        f.nullability = agg.type.is_null() ? kMayBeNull : kMayBeValue;
        break;
      case bind::Aggregate::Sum:
      case bind::Aggregate::Avg:
        if (known_empty || arg_null) {
          f = Fact::always_null_fact();
          break;
        }
        f.row_dependent = true;
        f.numeric_kinds = kinds_of(agg.type);
        f.nullability = kMayBeValue;
        // Without keys the input may be empty, which makes SUM and AVG NULL. A group has at least
        // one row, so there NULL needs a nullable argument.
        if (!grouped || (arg && arg->may_be_null())) f.nullability |= kMayBeNull;
        if (agg.type.is_null()) {
          f.numeric_kinds = 0;
          f.nullability = kMayBeNull;
        }
        break;
      case bind::Aggregate::Min:
      case bind::Aggregate::Max:
        if (known_empty) {
          f = Fact::always_null_fact();
          break;
        }
        if (!arg) return Err("internal: missing MIN/MAX provenance input");
        if (arg_null) {
          f = Fact::always_null_fact();
          break;
        }
        // MIN and MAX return one of their input values, so the argument's kinds, mix and constant
        // carry over, unlike SUM, whose kinds follow its result type.
        f = *arg;
        f.row_dependent = true;
        if (!grouped) f.nullability |= kMayBeNull;
        break;
    }
    aggregates.push_back(f);
  }
  std::vector<Fact> out;
  out.reserve(plan.outputs.size());
  for (const bind::Output& output : plan.outputs) {
    if (const auto* e = std::get_if<bind::Output::Expr>(&output.value)) {
      QX_ASSIGN_OR_RETURN(Fact f, analyzer.analyse(e->expression));
      out.push_back(f);
    } else if (const auto* g = std::get_if<bind::Output::Group>(&output.value)) {
      QX_ASSIGN_OR_RETURN(Fact f, get(keys, g->index));
      out.push_back(f);
    } else {
      const auto& a = std::get<bind::Output::Aggregate>(output.value);
      QX_ASSIGN_OR_RETURN(Fact f, get(aggregates, a.index));
      out.push_back(f);
    }
  }
  return out;
}

namespace normalize {

// Tells whether the expression has at most `budget` nodes, using its own stack so that deep trees
// need no recursion. For a + b, which has three nodes, a budget of 3 gives true and 2 gives false
// at the third pop.
bool bounded(const Expr& expression, size_t budget) {
  std::vector<const Expr*> stack{&expression};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (budget == 0) return false;
    --budget;
    std::visit(
        [&](const auto& node) {
          using T = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<T, k::Position>) {
            stack.push_back(node.haystack.get());
            stack.push_back(node.needle.get());
          } else if constexpr (std::is_same_v<T, k::Nullif>) {
            stack.push_back(node.second.get());
            stack.push_back(node.first.get());
          } else if constexpr (std::is_same_v<T, k::Binary>) {
            stack.push_back(node.right.get());
            stack.push_back(node.left.get());
          } else if constexpr (std::is_same_v<T, k::Like>) {
            stack.push_back(node.pattern.get());
            stack.push_back(node.value.get());
          } else if constexpr (std::is_same_v<T, k::Substring>) {
            stack.push_back(node.value.get());
          } else if constexpr (std::is_same_v<T, k::Case>) {
            stack.push_back(node.else_branch.get());
            for (size_t i = node.arms.size(); i-- > 0;) {
              stack.push_back(node.arms[i].result.get());
              stack.push_back(node.arms[i].condition.get());
            }
          } else if constexpr (std::is_same_v<T, k::Function>) {
            stack.push_back(node.argument.get());
          } else if constexpr (std::is_same_v<T, k::Not> || std::is_same_v<T, k::Negate> ||
                               std::is_same_v<T, k::Cast> || std::is_same_v<T, k::IsNull> ||
                               std::is_same_v<T, k::ExtractYear>) {
            // A kind not named in this chain counts as one node and its children are not visited.
            // That suits columns and literals; a new kind with operands needs a branch here.
            stack.push_back(node.operand.get());
          }
        },
        e->kind);
  }
  return true;
}

}  // namespace normalize

}  // namespace quorlix::mixed_numeric
