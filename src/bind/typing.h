// Operator typing shared by every binder road: the type of a binary operator
// node from its two bound operands, and the common type of CASE / COALESCE
// arms.
//
// Binary typing runs in two steps. NULL adoption first: a `Null`-typed
// operand takes the other operand's type (the operand node itself is retyped,
// so a NULL compared with TEXT becomes a TEXT NULL); two NULLs give a NULL
// result for arithmetic, INTEGER operands for comparisons and BOOLEAN operands
// for AND/OR. Then the operator's table decides the result type or the
// refusal. The messages are part of the engine's surface and are returned
// exactly as written here.
#pragma once

#include <string_view>

#include "common/result.h"
#include "expr.h"
#include "types.h"

namespace quorlix::bind {

// Results of a decimal operation above this scale are refused.
inline constexpr uint32_t kMaxDecimalScale = 38;

// A typed Binary node of `left op right` (operands kept in written order).
Result<expr::Expr> binary(expr::Op op, expr::Expr left, expr::Expr right);

// The result type of two CASE / COALESCE arms, or "incompatible CASE result types".
Result<types::Type> common_type(types::Type a, types::Type b);

// "unsupported: " + text.
std::string unsupported(std::string_view text);

}  // namespace quorlix::bind
