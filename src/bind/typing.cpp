/*
 * Gives types to operator nodes and to merged CASE or COALESCE branches, refusing combinations the
 * engine does not define. The operator path settles NULL operands first, so the per-operator rules
 * after it see the adopted types. The branch path is a pairwise merge that callers fold over a
 * list of arms. No casts are inserted: operands keep their own types, and only the resulting type
 * is computed.
 */
#include "bind/typing.h"

#include <algorithm>
#include <string>

namespace quorlix::bind {

using expr::Expr;
using expr::Op;
using types::Tag;
using types::Type;

std::string unsupported(std::string_view text) {
  std::string out = "unsupported: ";
  out += text;
  return out;
}

// An untyped NULL is neutral here, so a caller can seed its fold with Type::null(). REAL wins over
// exact numbers, and exact ones take the larger scale: DECIMAL scales 2 and 5 give 5, INTEGER with
// scale 2 gives 2. Unequal types outside the numeric family are refused.
Result<Type> common_type(Type a, Type b) {
  if (a == b) return a;
  if (a.is_null()) return b;
  if (b.is_null()) return a;
  if (a.is_numeric() && b.is_numeric()) {
    if (a.tag == Tag::Float || b.tag == Tag::Float) return Type::real();
    // INTEGER counts as scale 0; any mix with a DECIMAL stays DECIMAL.
    return Type::decimal(static_cast<uint8_t>(std::max(a.exact_scale(), b.exact_scale())));
  }
  return Err("incompatible CASE result types");
}

Result<Expr> binary(Op op, Expr left, Expr right) {
  // Step 1: NULL adoption.
  const bool left_null = left.type.is_null();
  const bool right_null = right.type.is_null();
  // Returning here keeps two NULLs away from the operator table, which would otherwise refuse NULL
  // / NULL for lacking numeric inputs.
  if (left_null && right_null) {
    Type result = Type::null();
    if (expr::is_comparison(op)) {
      left.type = right.type = Type::integer();
      result = Type::boolean();
    } else if (op == Op::And || op == Op::Or) {
      left.type = right.type = Type::boolean();
      result = Type::boolean();
    }
    return Expr::binary(op, std::move(left), std::move(right), result);
  }
  // At most one of these two lines acts, since the case of two NULLs has returned. The adopted
  // type is then judged like a written one, so NULL % DECIMAL is refused just as DECIMAL % DECIMAL
  // is.
  if (left_null) left.type = right.type;
  if (right_null) right.type = left.type;

  // Step 2: the operator's table.
  const Type l = left.type;
  const Type r = right.type;
  Type result;
  switch (op) {
    case Op::Add:
    case Op::Sub:
    case Op::Mul: {
      // REAL is settled before any scale is asked for, because the result then has no decimal
      // scale to work out.
      if (l.tag == Tag::Float || r.tag == Tag::Float) {
        if (!l.is_numeric() || !r.is_numeric()) return Err("arithmetic requires numeric inputs");
        result = Type::real();
        break;
      }
      QX_ASSIGN_OR_RETURN(uint32_t ls, l.scale());
      QX_ASSIGN_OR_RETURN(uint32_t rs, r.scale());
      if (l.tag == Tag::Int && r.tag == Tag::Int) {
        result = Type::integer();
        break;
      }
      // A product needs the digits of both factors: scales 2 and 3 give 5, as in 1.25 * 0.125 =
      // 0.15625. A sum or difference needs only the larger, here 3. The limit is checked before
      // the narrowing to uint8_t, so scales 20 and 19 are refused at 39.
      uint32_t scale = op == Op::Mul ? ls + rs : std::max(ls, rs);
      if (scale > kMaxDecimalScale) return Err(unsupported("decimal scale >38"));
      result = Type::decimal(static_cast<uint8_t>(scale));
      break;
    }
    case Op::Div:
      if (!l.is_numeric() || !r.is_numeric()) return Err("division requires numeric inputs");
      // Only INTEGER by INTEGER stays INTEGER. A DECIMAL on either side makes the quotient REAL,
      // even when both are DECIMAL.
      result = l.tag == Tag::Int && r.tag == Tag::Int ? Type::integer() : Type::real();
      break;
    case Op::Mod: {
      auto ok = [](Type t) { return t.tag == Tag::Int || t.tag == Tag::Float; };
      if (!ok(l) || !ok(r)) {
        return Err(unsupported(
            "remainder requires INTEGER/REAL inputs; exact DECIMAL remainder is not defined"));
      }
      result = l.tag == Tag::Float || r.tag == Tag::Float ? Type::real() : Type::integer();
      break;
    }
    case Op::Eq:
    case Op::Ne:
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    case Op::Ge:
      // Equal tags are enough, so DECIMALs of different scales compare, as do mixed numeric types.
      // DATE against TEXT is refused.
      if (!(l.tag == r.tag || (l.is_numeric() && r.is_numeric()))) {
        return Err("comparison requires compatible types");
      }
      result = Type::boolean();
      break;
    case Op::And:
    case Op::Or:
      if (l.tag != Tag::Bool || r.tag != Tag::Bool) return Err("AND/OR require booleans");
      result = Type::boolean();
      break;
  }
  return Expr::binary(op, std::move(left), std::move(right), result);
}

}  // namespace quorlix::bind
