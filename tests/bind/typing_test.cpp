// Common types of CASE/COALESCE arms and the typing of binary operators over
// every pair of operand types.
#include "bind/typing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlix::bind {
namespace {

using expr::Expr;
using expr::Op;
using types::Type;

TEST(Typing, CommonTypes) {
  struct Row {
    Type a, b;
    const char* result;  // debug name or the message
  };
  // INTEGER joins DECIMAL at the DECIMAL's scale, two DECIMALs take the larger scale, REAL wins
  // over both, and NULL takes the other type.
  const Row rows[] = {
      {Type::integer(), Type::decimal(2), "Decimal(2)"},
      {Type::decimal(1), Type::decimal(3), "Decimal(3)"},
      {Type::real(), Type::decimal(2), "Float"},
      {Type::integer(), Type::real(), "Float"},
      {Type::integer(), Type::decimal(0), "Decimal(0)"},
      {Type::null(), Type::decimal(4), "Decimal(4)"},
      {Type::date(), Type::null(), "Date"},
      {Type::null(), Type::null(), "Null"},
      {Type::text(), Type::text(), "Text"},
      {Type::text(), Type::integer(), "incompatible CASE result types"},
      {Type::boolean(), Type::integer(), "incompatible CASE result types"},
      {Type::binary(), Type::text(), "incompatible CASE result types"},
      {Type::date(), Type::real(), "incompatible CASE result types"},
  };
  for (const Row& r : rows) {
    // The common type must not depend on the order of the arms, so each pair is tried both ways
    // round.
    for (bool swap : {false, true}) {
      auto t = swap ? common_type(r.b, r.a) : common_type(r.a, r.b);
      std::string got = t ? t->debug() : t.error();
      EXPECT_EQ(got, r.result) << r.a.debug() << ", " << r.b.debug();
    }
  }
}

// Every operator over every pair of the eight types: the result type or the
// refusal. A literal of each type stands in for the operand.
TEST(Typing, OperatorTableOverAllTypePairs) {
  const std::vector<Type> all = {Type::integer(), Type::decimal(2), Type::real(), Type::boolean(),
                                 Type::text(),    Type::binary(),     Type::date(), Type::null()};
  // The literal carries type t, so apart from Type::null() it is treated by its type and not as a
  // bare NULL.
  auto operand = [](Type t) { return Expr::null_literal(t); };
  for (Type l : all) {
    for (Type r : all) {
      // The cast relies on the values of Op running from 0 to 12. An operator added after them
      // needs a higher bound here and a rule below, or it falls into the AND/OR branch.
      for (int code = 0; code <= 12; ++code) {
        const Op op = static_cast<Op>(code);
        auto bound = binary(op, operand(l), operand(r));
        // Recompute the expected outcome from the rules, independently.
        Type el = l.is_null() ? r : l;
        // el and er are the types after adoption: a single NULL side takes the other side's type,
        // so NULL + DECIMAL(2) is worked out as two DECIMAL(2) operands.
        Type er = r.is_null() ? l : r;
        std::string expected;
        if (l.is_null() && r.is_null()) {
          // Neither side has a type to lend, so arithmetic stays NULL-typed, while comparisons and
          // AND/OR are still BOOLEAN.
          expected = expr::is_arithmetic(op) ? "Null" : "Bool";
        } else if (op == Op::Add || op == Op::Sub || op == Op::Mul) {
          // REAL is looked for first because it decides the message: REAL + TEXT says that
          // arithmetic requires numeric inputs, while INTEGER + TEXT names the type that does not
          // fit. With two such types the left one is named, so TEXT + BOOLEAN reports Text.
          if (el.tag == types::Tag::Float || er.tag == types::Tag::Float) {
            expected = el.is_numeric() && er.is_numeric() ? "Float" : "arithmetic requires numeric inputs";
          } else if (!el.is_exact()) {
            expected = "expected numeric type, got " + el.debug();
          } else if (!er.is_exact()) {
            expected = "expected numeric type, got " + er.debug();
          } else if (el.tag == types::Tag::Int && er.tag == types::Tag::Int) {
            expected = "Int";
          } else {
            // A product adds the scales, a sum or difference keeps the larger: two DECIMAL(2)
            // operands give Decimal(4) and Decimal(2).
            uint32_t s = op == Op::Mul ? el.exact_scale() + er.exact_scale()
                                       : std::max(el.exact_scale(), er.exact_scale());
            expected = "Decimal(" + std::to_string(s) + ")";
          }
        } else if (op == Op::Div) {
          if (!el.is_numeric() || !er.is_numeric()) {
            expected = "division requires numeric inputs";
          } else {
            // Numeric pairs other than INTEGER by INTEGER divide as REAL, two DECIMALs included.
            expected = el.tag == types::Tag::Int && er.tag == types::Tag::Int ? "Int" : "Float";
          }
        } else if (op == Op::Mod) {
          auto ok = [](Type t) { return t.tag == types::Tag::Int || t.tag == types::Tag::Float; };
          if (!ok(el) || !ok(er)) {
            expected =
                "unsupported: remainder requires INTEGER/REAL inputs; exact DECIMAL remainder is not defined";
          } else {
            expected = el.tag == types::Tag::Float || er.tag == types::Tag::Float ? "Float" : "Int";
          }
        } else if (expr::is_comparison(op)) {
          // Sharing a tag is enough here, whatever the scales, and the numeric types compare with
          // each other.
          expected = el.tag == er.tag || (el.is_numeric() && er.is_numeric()) ? "Bool"
                                                                               : "comparison requires compatible types";
        } else {
          expected = el.tag == types::Tag::Bool && er.tag == types::Tag::Bool ? "Bool" : "AND/OR require booleans";
        }
        std::string got = bound ? bound->type.debug() : bound.error();
        EXPECT_EQ(got, expected) << l.debug() << " " << expr::op_text(op) << " " << r.debug();
        if (bound) {
          // NULL adoption retypes the NULL operand to the other's type.
          const auto* node = bound->as<expr::kind::Binary>();
          ASSERT_NE(node, nullptr);
          // With exactly one NULL side the whole type is compared, scale included, not just the
          // tag.
          if (l.is_null() != r.is_null()) {
            EXPECT_EQ(node->left->type, el);
            EXPECT_EQ(node->right->type, er);
          }
        }
      }
    }
  }
}

TEST(Typing, DecimalScaleLimit) {
  auto a = Expr::literal(types::int128(1), Type::decimal(20));
  auto b = Expr::literal(types::int128(1), Type::decimal(19));
  // 20 + 19 = 39 exceeds the limit of 38, while 20 + 17 = 37 fits. Addition takes the larger
  // scale, 20, so it accepts the same a and b that the product refuses.
  auto over = binary(Op::Mul, a, b);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "unsupported: decimal scale >38");
  EXPECT_EQ(binary(Op::Mul, a, Expr::literal(types::int128(1), Type::decimal(17)))->type, Type::decimal(37));
  EXPECT_EQ(binary(Op::Add, a, b)->type, Type::decimal(20));
}

}  // namespace
}  // namespace quorlix::bind
