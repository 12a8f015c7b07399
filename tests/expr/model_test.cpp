/*
 * Checks the expression tree and the column values it works on. The first half covers copying,
 * comparing, column remapping and boolean simplification, including chains of 30,000 terms. The
 * second half covers how arrays enter the evaluator: integers are widened to 128-bit decimals,
 * decimals are relabelled in place, rows are gathered and literals are expanded into columns.
 * Wherever memory is reserved, the tests compare the budget with exact figures and expect it back
 * once the values are gone.
 */
#include <gtest/gtest.h>

#include "support/bound.h"

namespace quorlix::expr {
namespace {

using bound::bin;
using bound::col;
using bound::lit;
using types::Type;

const Type kBool = Type::boolean();
const Type kInt = Type::integer();

// Predicates a, b, c as distinct boolean columns.
Expr p(uint64_t i) { return col(i, kBool); }
// The trailing underscore is needed because "and" and "or" are operator spellings in C++ and
// cannot be function names.
Expr and_(Expr l, Expr r) { return bin(Op::And, std::move(l), std::move(r), kBool); }
Expr or_(Expr l, Expr r) { return bin(Op::Or, std::move(l), std::move(r), kBool); }
Expr eq(uint64_t column, int v) { return bin(Op::Eq, col(column, kInt), lit(v), kBool); }

TEST(Expr, StructuralEqualityAndDeepCopy) {
  Expr e = bin(Op::Add, col(0, kInt), lit(1), kInt);
  Expr copy = e;
  EXPECT_EQ(copy, e);
  // Changes a leaf below the copied root. The original must keep index 0, which proves that
  // children are copied and not shared.
  copy.as<kind::Binary>()->left->as<kind::Column>()->index = 7;
  EXPECT_NE(copy, e);
  EXPECT_EQ(e.as<kind::Binary>()->left->as<kind::Column>()->index, 0u);
  // Same value, different types: different expressions.
  EXPECT_NE(lit(5, kInt), lit(5, Type::decimal(0)));
  // This is structural equality: two NULL literals of one type are equal here, unlike NULL = NULL
  // in SQL.
  EXPECT_EQ(Expr::null_literal(kInt), Expr::null_literal(kInt));
  EXPECT_NE(bin(Op::Add, col(0, kInt), lit(1), kInt), bin(Op::Sub, col(0, kInt), lit(1), kInt));
  // Pins the position of Binary among the variant's alternatives, so inserting a kind before it
  // fails here.
  EXPECT_EQ(e.kind.index(), 5u);  // Binary is tag 5
}

TEST(Expr, ColumnsAndRemap) {
  Expr e = Expr{kind::Case{Box(col(4, kInt)), {kind::CaseArm{Box(eq(2, 1)), Box(col(0, kInt))}}}, kInt};
  std::set<uint64_t> seen;
  e.columns(seen);
  EXPECT_EQ(seen, (std::set<uint64_t>{0, 2, 4}));
  Expr moved = e;
  // The map is indexed by old column and holds the new one: 0 goes to 1, 2 to 0 and 4 to 2.
  // Columns 1 and 3 may be empty because the expression does not use them.
  ASSERT_TRUE(moved.remap_columns({1, std::nullopt, 0, std::nullopt, 2}));
  seen.clear();
  moved.columns(seen);
  EXPECT_EQ(seen, (std::set<uint64_t>{0, 1, 2}));
  Expr short_map = e;
  // Three entries do not reach column 4, and the map below has a hole at column 2. Both count as a
  // removed column.
  EXPECT_EQ(short_map.remap_columns({0, 1, 2}).error(), "planner removed a required column");
  Expr hole = e;
  EXPECT_EQ(hole.remap_columns({0, 1, std::nullopt, 3, 4}).error(), "planner removed a required column");
}

TEST(Expr, SimplifyBoolean) {
  struct Case { Expr in, out; };
  std::vector<Case> cases;
  // Nested ANDs are flattened and repeated terms dropped, keeping the order of first appearance.
  cases.push_back({and_(p(0), and_(p(1), p(0))), and_(p(0), p(1))});
  cases.push_back({or_(or_(eq(0, 1), eq(1, 2)), eq(0, 1)), or_(eq(0, 1), eq(1, 2))});
  // Both branches share p(0) and p(1), which move out in front. Nothing is left of the first
  // branch, so it becomes a TRUE literal, and that literal is kept rather than folded away.
  cases.push_back({or_(and_(p(0), p(1)), and_(p(1), and_(p(0), p(2)))),
                   and_(and_(p(0), p(1)), or_(Expr::literal(true, kBool), p(2)))});
  cases.push_back({or_(and_(p(0), p(1)), p(2)), or_(and_(p(0), p(1)), p(2))});
  cases.push_back({or_(and_(p(0), p(1)), and_(p(0), p(2))), and_(p(0), or_(p(1), p(2)))});
  cases.push_back({or_(p(0), and_(p(0), p(1))), and_(p(0), or_(Expr::literal(true, kBool), p(1)))});
  // The repeated term inside the NOT stays, so simplification does not descend below a NOT.
  Expr not_and{kind::Not{Box(and_(p(0), p(0)))}, kBool};
  cases.push_back({not_and, not_and});
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Expr::simplify_boolean(cases[i].in), cases[i].out) << "case " << i;
  }
  // An empty list joins to the neutral value of its operator, which is where the TRUE literals in
  // the cases above come from.
  EXPECT_EQ(simplify_boolean::join({}, Op::And), Expr::literal(true, kBool));
  EXPECT_EQ(simplify_boolean::join({}, Op::Or), Expr::literal(false, kBool));
}

TEST(Expr, LongChainsWalkWithoutDeepRecursion) {
  Expr e = p(0);
  for (uint64_t i = 1; i < 30000; ++i) e = and_(std::move(e), p(i % 5));
  std::set<uint64_t> seen;
  e.columns(seen);
  EXPECT_EQ(seen.size(), 5u);
  std::vector<Expr> terms;
  // The collected terms are already free of duplicates: 30,000 predicates over five columns leave
  // five.
  simplify_boolean::terms(e, Op::And, terms);
  EXPECT_EQ(terms.size(), 5u);
  Expr copy = e;  // deep copy, compare and tear down without recursion
  EXPECT_EQ(copy, e);
  EXPECT_EQ(copy.hash(), e.hash());
  Expr simplified = Expr::simplify_boolean(std::move(copy));
  EXPECT_EQ(simplified, and_(and_(and_(and_(p(0), p(1)), p(2)), p(3)), p(4)));
  // A long OR of distinct equalities keeps every term.
  Expr wide = eq(0, 0);
  for (int i = 1; i < 30000; ++i) wide = or_(std::move(wide), eq(0, i));
  std::set<uint64_t> cols;
  Expr::simplify_boolean(wide).columns(cols);
  EXPECT_EQ(cols.size(), 1u);
}

TEST(Value, NormalizeInt64Reserves16PerRowPlusBitmap) {
  memory::Budget budget(1 << 20);
  arrow::PrimitiveBuilder<int64_t> b(arrow::int64());
  for (int i = 0; i < 1000; ++i) b.append(i - 500);
  auto plain = b.finish();
  {
    auto v = normalize_input(plain, kInt, budget);
    ASSERT_TRUE(v);
    // 1000 rows at 16 bytes plus a fixed 256. The source has no NULLs, so no bitmap is added.
    EXPECT_EQ(budget.used(), 16256u);
    EXPECT_EQ(*v->array->type, *arrow::decimal128(38, 0));
    EXPECT_EQ(numeric(*v).decimal_value(0), -500);
    EXPECT_EQ(numeric(*v).decimal_value(999), 499);
  }
  EXPECT_EQ(budget.used(), 0u);
  auto with_nulls = bound::int64_column("[1, null, -9223372036854775808]");
  {
    // The slice starts at the NULL, so values and validity must both be read from offset 1. Two
    // rows are charged, but the bitmap counts at its full, unsliced size. The smallest 64-bit
    // integer checks that widening keeps the sign.
    auto v = normalize_input(arrow::slice(with_nulls, 1, 2), kInt, budget);
    ASSERT_TRUE(v);
    EXPECT_EQ(budget.used(), 2 * 16 + with_nulls->buffers[0]->size() + 256);
    EXPECT_EQ(bound::show(v->array), "[null, -9223372036854775808]");
    EXPECT_TRUE(arrow::validate(*v->array));
  }
  memory::Budget tiny(100);
  EXPECT_EQ(normalize_input(plain, kInt, tiny).error().substr(0, 32), memory::kMemoryExhaustedPrefix);
  EXPECT_EQ(tiny.used(), 0u);
}

TEST(Value, NormalizeRelabelsDecimalsAndKeepsOthers) {
  memory::Budget budget(1 << 20);
  arrow::Decimal128Builder b(10, 2);
  b.append(150);
  auto d = b.finish_unchecked();
  auto v = normalize_input(d, Type::decimal(2), budget);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->array->type, *arrow::decimal128(38, 2));
  // Only the precision in the type changes, from 10 to 38, so the value buffer must be the very
  // same object.
  EXPECT_EQ(v->array->buffers[1], d->buffers[1]);  // no copy
  auto text = bound::column(Type::text(), R"(["a"])");
  auto t = normalize_input(text, Type::text(), budget);
  EXPECT_EQ(t->array, text);
  // An array that does not fit the declared type is a programming error and throws, whereas a
  // refused budget comes back as an error result.
  EXPECT_THROW(normalize_input(text, Type::decimal(1), budget), std::logic_error);
}

TEST(Value, TakeInputGathersPresentColumns) {
  memory::Budget budget(1 << 20);
  const uint64_t before = budget.used();
  {
    auto in = bound::input(budget, {bound::column(kInt, "[10, null, 30]"), nullptr,
                                    bound::column(Type::binary(), R"(["x", "yy", null])"),
                                    bound::column(Type::text(), R"(["a", "b", "c"])")});
    // Row numbers may repeat and come in any order. The absent column 1 stays absent, so the other
    // columns keep their positions.
    auto taken = take_input(in.columns, {2, 0, 2}, budget);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->rows, 3u);
    EXPECT_FALSE(taken->columns[1]);
    EXPECT_EQ(bound::show(taken->columns[0]->array), "[30, 10, 30]");
    EXPECT_EQ(bound::show(taken->columns[2]->array), "[null, x'78', null]");
    EXPECT_EQ(bound::show(taken->columns[3]->array), R"(["c", "a", "c"])");
    // The charge that remains equals the real memory size of the gathered array, not an estimate.
    EXPECT_EQ(taken->columns[2]->reservation->bytes(), arrow::memory_size(*taken->columns[2]->array));
    for (int c : {0, 2, 3}) EXPECT_TRUE(arrow::validate(*taken->columns[size_t(c)]->array));
    // Gathering no rows still yields the present columns, each with length 0.
    auto none = take_input(in.columns, {}, budget);
    EXPECT_EQ(none->rows, 0u);
    EXPECT_EQ(none->columns[0]->array->length, 0);
  }
  EXPECT_EQ(budget.used(), before);
}

TEST(Value, LiteralAndNullColumns) {
  struct Case { Datum value; Type type; std::string expected; };
  const std::vector<Case> cases = {
      {int128(150), Type::decimal(2), "[1.50, 1.50, 1.50]"},
      {true, kBool, "[true, true, true]"},
      {TextValue{"ab"}, Type::text(), R"(["ab", "ab", "ab"])"},
      {BytesValue{"\x01"}, Type::binary(), "[x'01', x'01', x'01']"},
      {DateValue{-3}, Type::date(), "[-3, -3, -3]"},
      {NullValue{}, Type::decimal(2), "[null, null, null]"},
  };
  for (const Case& c : cases) {
    auto a = literal_column(c.value, c.type, 3);
    ASSERT_TRUE(a);
    EXPECT_EQ(bound::show(*a), c.expected);
    EXPECT_EQ(*(*a)->type, *c.type.internal_arrow_type());
    EXPECT_TRUE(arrow::validate(**a));
  }
  EXPECT_EQ(literal_column(int128(1), Type::text(), 1).error(), "expected numeric type, got Text");
  // 2097152 copies of 1024 bytes make 2^31, just past the largest 32-bit offset.
  EXPECT_EQ(literal_column(BytesValue{std::string(1024, 'x')}, Type::binary(), 2097152).error(),
            "resource-limit: binary array exceeds 32-bit offsets");
  // The integers are unscaled, so at scale 1 a stored 5 reads as 0.5 and -1 as -0.1.
  auto d = decimal({int128(5), std::nullopt, int128(-1)}, 1);
  EXPECT_EQ(bound::show(*d), "[0.5, null, -0.1]");
  EXPECT_TRUE(arrow::validate(**d));
  // A scale of 39 exceeds the 38 digits a 128-bit decimal can hold, so it is refused.
  EXPECT_FALSE(decimal_non_null({int128(1)}, 39));
}

}  // namespace
}  // namespace quorlix::expr
