// The vectorised evaluator: results for every node kind, the per-node
// reservation figures, NULL logic, the TEXT membership road (with NULL
// literal terms falling back to three-valued OR), deep AND/OR chains, and a
// seeded property test that the budget returns to its entry value after
// every evaluation, successful or not.
#include "expr/evaluate.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "expr/text.h"
#include "support/bound.h"

namespace quorlix::expr {
namespace {

using bound::bin;
using bound::col;
using bound::lit;
using bound::lit_bool;
using bound::lit_text;
using bound::show;
using types::Type;

// The 64-bit type is needed because shifting a plain int by 32 bits is undefined. At 4 GiB the
// budget is large enough that tests built on it do not run into a refusal.
constexpr uint64_t kBudget = uint64_t{1} << 32;

Expr make(Kind k, Type t) { return Expr{std::move(k), t}; }
Expr text_eq(Expr value, std::string literal) {
  return bin(Op::Eq, std::move(value), lit_text(std::move(literal)), Type::boolean());
}
// Joins the terms into a left-deep chain, so {a, b, c} becomes ((a OR b) OR c). The list must not
// be empty, because terms[0] is taken unconditionally; a single term comes back without any OR
// around it.
Expr any_of(std::vector<Expr> terms) {
  Expr out = std::move(terms[0]);
  for (size_t i = 1; i < terms.size(); ++i) out = bin(Op::Or, std::move(out), std::move(terms[i]), Type::boolean());
  return out;
}

// One batch with a column of every type.
struct Batch {
  // Must stay declared before the input. Members are destroyed in reverse order, so the columns
  // give back their reservations while the budget they were charged to still exists.
  memory::Budget budget{kBudget};
  // The cases below address these columns by position, 0 for integer up to 6 for binary, so a new
  // column belongs at the end. Row 1 is NULL in every column, which lets each case over a column
  // show its NULL handling in the middle result.
  Input input = bound::input(
      budget, {bound::column(Type::integer(), "[5, null, -3]"),
               bound::column(Type::text(), R"(["héllo", null, "abc"])"),
               bound::column(Type::boolean(), "[true, null, false]"),
               bound::column(Type::date(), "[0, null, -1]"),
               bound::column(Type::decimal(2), "[1.50, null, -2.25]"),
               bound::column(Type::real(), "[1.5, null, -0.5]"),
               bound::column(Type::binary(), R"(["\x01", null, ""])")});
};

TEST(Evaluate, EveryKind) {
  const Type I = Type::integer(), T = Type::text(), B = Type::boolean();
  struct Case {
    const char* name;
    Expr expr;
    const char* expected;
    const char* arrow_type;
  };
  std::vector<Case> cases;
  cases.push_back({"column", col(0, I), "[5, null, -3]", "Decimal128(38, 0)"});
  cases.push_back({"integer literal", lit(7), "[7, 7, 7]", "Decimal128(38, 0)"});
  cases.push_back({"decimal literal", bound::lit_decimal("1.25", 2), "[1.25, 1.25, 1.25]", "Decimal128(38, 2)"});
  cases.push_back({"boolean literal", lit_bool(true), "[true, true, true]", "Boolean"});
  cases.push_back({"text literal", lit_text("x"), R"(["x", "x", "x"])", "Utf8"});
  cases.push_back({"date literal", Expr::literal(DateValue{19782}, Type::date()), "[19782, 19782, 19782]", "Date32"});
  cases.push_back({"blob literal", Expr::literal(BytesValue{"\x0a"}, Type::binary()), "[x'0a', x'0a', x'0a']", "Binary"});
  // A NULL that carries a type yields an all-null array of that type, whereas the next case, with
  // the NULL type itself, yields Arrow's Null array.
  cases.push_back({"typed NULL literal", bound::null(Type::decimal(2)), "[null, null, null]", "Decimal128(38, 2)"});
  cases.push_back({"NULL-typed literal", bound::null(Type::null()), "[null, null, null]", "Null"});
  cases.push_back({"abs", make(kind::Function{col(0, I), "abs"}, I), "[5, null, 3]", "Decimal128(38, 0)"});
  // Length counts characters, not bytes: "héllo" takes 6 bytes in UTF-8 but gives 5.
  cases.push_back({"length", make(kind::Function{col(1, T), "length"}, I), "[5, null, 3]", "Decimal128(38, 0)"});
  // The inner abs turns the -3 of the last row into 3 before factorial sees it, giving 5! = 120
  // and 3! = 6.
  cases.push_back({"factorial", make(kind::Function{make(kind::Function{col(0, I), "abs"}, I), "factorial"}, I),
                   "[120, null, 6]", "Decimal128(38, 0)"});
  // Positions are 1-based and counted in characters. The first "l" of "héllo" is character 3
  // although it is byte 4, and 0 means the needle does not occur.
  cases.push_back({"position", make(kind::Position{lit_text("l"), col(1, T)}, I), "[3, null, 0]", "Decimal128(38, 0)"});
  // Row 0 becomes NULL because 5 equals the literal, row 1 was NULL already, and -3 differs and
  // passes through.
  cases.push_back({"nullif", make(kind::Nullif{col(0, I), lit(5)}, I), "[null, null, -3]", "Decimal128(38, 0)"});
  cases.push_back({"add", bin(Op::Add, col(0, I), lit(1), I), "[6, null, -2]", "Decimal128(38, 0)"});
  // The integer operand is brought to the decimal's scale before adding: 5 + 1.50 = 6.50 and -3 +
  // -2.25 = -5.25.
  cases.push_back({"add columns", bin(Op::Add, col(0, I), col(4, Type::decimal(2)), Type::decimal(2)),
                   "[6.50, null, -5.25]", "Decimal128(38, 2)"});
  cases.push_back({"compare", bin(Op::Eq, col(0, I), lit(5), B), "[true, null, false]", "Boolean"});
  cases.push_back({"compare columns", bin(Op::Lt, col(0, I), col(5, Type::real()), B), "[false, null, true]", "Boolean"});
  // TRUE is the neutral operand for AND, as FALSE is for OR in the next case, so the column must
  // come through unchanged with its NULL intact.
  cases.push_back({"and", bin(Op::And, col(2, B), lit_bool(true), B), "[true, null, false]", "Boolean"});
  cases.push_back({"or", bin(Op::Or, col(2, B), lit_bool(false), B), "[true, null, false]", "Boolean"});
  cases.push_back({"not", make(kind::Not{col(2, B)}, B), "[false, null, true]", "Boolean"});
  cases.push_back({"negate", make(kind::Negate{col(0, I)}, I), "[-5, null, 3]", "Decimal128(38, 0)"});
  // The leading flag of IsNull negates the test, as it does for Like below. Neither form returns
  // NULL itself; the NULL row gives true here and false in the negated case.
  cases.push_back({"is null", make(kind::IsNull{false, col(0, I)}, B), "[false, true, false]", "Boolean"});
  cases.push_back({"is not null", make(kind::IsNull{true, col(6, Type::binary())}, B), "[true, false, true]", "Boolean"});
  cases.push_back({"like", make(kind::Like{false, col(1, T), lit_text("h%o")}, B), "[true, null, false]", "Boolean"});
  // "_b_" matches exactly three characters with b in the middle, so "abc" matches and is negated
  // to false while "héllo" gives true. The NULL row stays NULL even when negated.
  cases.push_back({"not like", make(kind::Like{true, col(1, T), lit_text("_b_")}, B), "[true, null, false]", "Boolean"});
  cases.push_back({"like column pattern", make(kind::Like{false, lit_text("abc"), col(1, T)}, B), "[false, null, true]", "Boolean"});
  // Dates are day counts from 1970-01-01, so 0 falls in 1970 and -1 is the last day of 1969.
  cases.push_back({"extract year", make(kind::ExtractYear{col(3, Type::date())}, I), "[1970, null, 1969]", "Decimal128(38, 0)"});
  // Skips one character and takes two, again counted in characters, so the two-byte é is neither
  // split nor counted twice.
  cases.push_back({"substring", make(kind::Substring{1, 2, col(1, T)}, T), R"(["él", null, "bc"])", "Utf8"});
  {
    // Only a true condition selects the arm. The NULL condition of row 1 falls to the else branch
    // like a false one, so that row gives 0 and not the NULL stored in the integer column.
    kind::Case c;
    c.else_branch = lit(0);
    c.arms.push_back({col(2, B), col(0, I)});
    cases.push_back({"case", make(std::move(c), I), "[5, 0, 0]", "Decimal128(38, 0)"});
  }
  cases.push_back({"cast", make(kind::Cast{col(0, I)}, T), R"(["5", null, "-3"])", "Utf8"});

  // A fresh batch for each case keeps one case's reservations from affecting the next one's budget
  // figures.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Batch batch;
    const uint64_t entry = batch.budget.used();
    {
      // The result owns a reservation, so it lives in an inner scope that ends before the budget
      // is compared with its entry value. Moving the comparison inside would count the live
      // result.
      auto v = c.expr.eval(batch.input, batch.budget);
      ASSERT_TRUE(v.has_value()) << v.error();
      EXPECT_EQ(show(v->array), c.expected);
      EXPECT_EQ(v->array->type->to_string(), c.arrow_type);
      EXPECT_EQ(v->length(), 3);
      EXPECT_TRUE(arrow::validate(*v->array).has_value());
    }
    EXPECT_EQ(batch.budget.used(), entry);
  }
}

TEST(Evaluate, ColumnIsSharedAndReservesNothing) {
  Batch batch;
  const uint64_t entry = batch.budget.used();
  auto v = col(1, Type::text()).eval(batch.input, batch.budget);
  ASSERT_TRUE(v.has_value());
  // Comparing pointers, not contents, proves that the column node hands out the input's own array
  // and reservation. That is why the budget does not move even while the result is alive.
  EXPECT_EQ(v->array.get(), batch.input.columns[1]->array.get());
  EXPECT_EQ(v->reservation.get(), batch.input.columns[1]->reservation.get());
  EXPECT_EQ(batch.budget.used(), entry);

  // The copy shares its columns with the batch, so resetting one slot empties it only in the copy.
  // A column node that points at an empty slot must report an error instead of dereferencing it.
  Input partial = batch.input;
  partial.columns[1].reset();
  auto missing = col(1, Type::text()).eval(partial, batch.budget);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing projected column");
}

TEST(Evaluate, NodeReservationFigures) {
  memory::Budget budget(kBudget);
  std::string bools = "[";
  for (int i = 0; i < 100; ++i) bools += i ? ", true" : "true";
  bools += "]";
  Input in = bound::input(budget, {bound::column(Type::boolean(), bools)});
  const uint64_t entry = budget.used();
  {
    auto v = make(kind::Not{col(0, Type::boolean())}, Type::boolean()).eval(in, budget);
    ASSERT_TRUE(v.has_value());
    // A node is charged 64 bytes per row plus a fixed 256, so 100 rows cost 6400 + 256 = 6656,
    // however little the boolean result itself needs.
    EXPECT_EQ(v->reservation->bytes(), 100u * 64 + 256);
    EXPECT_EQ(budget.used(), entry + 6656);
  }
  EXPECT_EQ(budget.used(), entry);

  // With no columns at all, a literal can take its length only from the row count.
  Input ten;
  ten.rows = 10;
  auto text = lit_text("abc").eval(ten, budget);
  ASSERT_TRUE(text.has_value());
  // Text adds its bytes to the node figure: 10 * 64 + 256 = 896, plus 10 copies of 3 bytes, makes
  // 926.
  EXPECT_EQ(text->reservation->bytes(), 926u);
}

TEST(Evaluate, LiteralSizeLimits) {
  memory::Budget budget(1 << 20);
  const Expr blob = Expr::literal(BytesValue{std::string(1024, 'x')}, Type::binary());
  Input too_many;
  // 2097152 rows of 1024 bytes are exactly 2^31 bytes, one more than a signed 32-bit offset can
  // hold. The error must name the offsets although the 1 MiB budget would refuse the size as well,
  // so the offset check comes first.
  too_many.rows = 2097152;
  auto refused = blob.eval(too_many, budget);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "resource-limit: binary array exceeds 32-bit offsets");
  Input fits;
  // One row fewer makes 2147482624 bytes, which the offsets can hold, so now the budget is what
  // refuses the column.
  fits.rows = 2097151;
  auto over_budget = blob.eval(fits, budget);
  ASSERT_FALSE(over_budget.has_value());
  EXPECT_TRUE(over_budget.error().starts_with("resource-limit: accounted memory ")) << over_budget.error();

  // A TEXT literal too long for 32-bit offsets fails in order, after its
  // reservation was granted, instead of building the column.
  memory::Budget big(uint64_t{1} << 40);
  auto text = lit_text(std::string(1024, 'x')).eval(too_many, big);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().starts_with("resource-limit: ")) << text.error();
  // The reservation granted before the failure has to be given back on the error path.
  EXPECT_EQ(big.used(), 0u);

  Input huge;
  // At 64 bytes per row, 2^60 rows would need 2^66 bytes, which does not fit in 64 bits. The
  // multiplication has to be checked, since a wrapped product could look small enough to be
  // granted.
  huge.rows = uint64_t{1} << 60;
  auto overflow = lit(1).eval(huge, big);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), "batch size overflow");
}

TEST(Evaluate, ThreeValuedLogic) {
  memory::Budget budget(kBudget);
  const Type B = Type::boolean();
  // Every pair of true/false/NULL.
  Input in = bound::input(budget, {bound::column(B, "[true, true, true, false, false, false, null, null, null]"),
                                   bound::column(B, "[true, false, null, true, false, null, true, false, null]")});
  auto run = [&](const Expr& e) { return show(e.eval(in, budget)->array); };
  // FALSE decides an AND even against NULL, while TRUE AND NULL stays NULL.
  EXPECT_EQ(run(bin(Op::And, col(0, B), col(1, B), B)),
            "[true, false, null, false, false, false, null, false, null]");
  // The mirror image of AND: TRUE decides an OR even against NULL, while FALSE OR NULL stays NULL.
  EXPECT_EQ(run(bin(Op::Or, col(0, B), col(1, B), B)),
            "[true, true, true, true, false, null, true, null, null]");
  EXPECT_EQ(run(make(kind::Not{col(1, B)}, B)),
            "[false, true, null, false, true, null, false, true, null]");
  // Operands of the NULL type are accepted as booleans, and the result still has one entry for
  // each of the nine input rows.
  EXPECT_EQ(run(bin(Op::And, bound::null(Type::null()), bound::null(Type::null()), B)),
            "[null, null, null, null, null, null, null, null, null]");
  EXPECT_EQ(run(make(kind::IsNull{true, bound::null(Type::null())}, B)),
            "[false, false, false, false, false, false, false, false, false]");
}

TEST(Evaluate, TextMembership) {
  memory::Budget budget(kBudget);
  const Type T = Type::text(), B = Type::boolean();
  Input in = bound::input(budget, {bound::column(T, R"(["a", "b", null])"),
                                   bound::column(T, R"(["b", "b", "b"])")});
  // A failed evaluation returns its error text, so the comparison at the call shows the message
  // next to the expected rows.
  auto run = [&](const Expr& e) {
    auto v = e.eval(in, budget);
    EXPECT_TRUE(v.has_value()) << v.error();
    return v ? show(v->array) : v.error();
  };
  const Expr v = col(0, T);
  // v IN ('a','c','d','e','f'): the hash-set road.
  EXPECT_EQ(run(any_of({text_eq(v, "a"), text_eq(v, "c"), text_eq(v, "d"), text_eq(v, "e"), text_eq(v, "f")})),
            "[true, false, null]");
  // v NOT IN ('a', NULL): a NULL literal term keeps three-valued OR.
  const Expr with_null = any_of({text_eq(v, "a"), bin(Op::Eq, v, bound::null(T), B)});
  // For "b" the OR is FALSE OR NULL, which is NULL, and NOT keeps it NULL. Treating the NULL term
  // as a plain non-match would give true here, the classic NOT IN mistake.
  EXPECT_EQ(run(make(kind::Not{with_null}, B)), "[false, null, null]");
  EXPECT_EQ(run(with_null), "[true, null, null]");
  // Shapes that are not membership still give SQL's answers.
  EXPECT_EQ(run(any_of({text_eq(v, "a"), text_eq(v, "b"), lit_bool(false)})), "[true, true, null]");
  // The two terms test different columns, so they cannot be merged into one set. The last row is
  // NULL OR TRUE, which is true; a membership test on the first column alone would give NULL.
  EXPECT_EQ(run(any_of({text_eq(v, "a"), text_eq(col(1, T), "b")})), "[true, true, true]");
  // A TRUE literal settles every row, including the one whose value is NULL.
  EXPECT_EQ(run(any_of({text_eq(v, "a"), lit_bool(true)})), "[true, true, true]");
  EXPECT_EQ(run(any_of({text_eq(v, "a"), bin(Op::Gt, v, lit_text("a"), B)})), "[true, true, null]");
  // Repeating a literal changes nothing: "b" is still false and NULL is still NULL.
  EXPECT_EQ(run(any_of({text_eq(v, "a"), text_eq(v, "a")})), "[true, false, null]");

  const Expr* common = nullptr;
  int terms = 0;
  // A NULL literal term makes the collector refuse the whole chain, which leaves it to ordinary
  // OR. Both variables are reset afterwards so that nothing from this call carries over into the
  // next.
  EXPECT_FALSE(string_terms(with_null, common, [&](std::string_view) { ++terms; }));
  common = nullptr;
  terms = 0;
  // A FALSE literal is neutral in an OR and is skipped without breaking the membership shape. The
  // repeated "a" is reported both times, so the count is 2 and any deduplication is left to the
  // caller.
  EXPECT_TRUE(string_terms(any_of({text_eq(v, "a"), lit_bool(false), text_eq(v, "a")}), common,
                           [&](std::string_view) { ++terms; }));
  EXPECT_EQ(terms, 2);
}

TEST(Evaluate, MembershipReservesItsSetOnlyForFiveTerms) {
  const Type T = Type::text();
  // 4 and 5 sit on either side of the point where the set is built; 2 and 9 cover the two ranges
  // further out.
  for (int terms : {2, 4, 5, 9}) {
    memory::Budget budget(kBudget);
    Input in = bound::input(budget, {bound::column(T, R"(["a", "q", null])")});
    std::vector<Expr> list;
    // The literals run from "a" to at most "i", so "a" always matches and "q" never does, and the
    // expected rows are the same for each length.
    for (int k = 0; k < terms; ++k) list.push_back(text_eq(col(0, T), std::string(1, char('a' + k))));
    const Expr e = any_of(std::move(list));
    const uint64_t entry = budget.used();
    const uint64_t node = 3 * 64 + 256;
    {
      auto v = e.eval(in, budget);
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(show(v->array), "[true, false, null]");
      EXPECT_EQ(budget.used(), entry + node) << terms;
    }
    // The set costs 64 bytes per term plus 256, so five terms add 320 + 256 = 576 to the 448 of
    // the node. It is released before the result is returned, so it shows in the peak but not in
    // the usage checked above.
    const uint64_t set = terms >= 5 ? uint64_t(terms) * 64 + 256 : 0;
    EXPECT_EQ(budget.peak(), entry + node + set) << terms;
    EXPECT_EQ(budget.used(), entry);
  }
}

// Left-deep chains of 30,000 terms, as a long IN list or WHERE clause gives.
TEST(Evaluate, DeepChainsUseConstantStack) {
  constexpr int kTerms = 30000;
  memory::Budget budget(kBudget);
  const Type I = Type::integer(), T = Type::text(), B = Type::boolean();
  Input in = bound::input(budget, {bound::column(I, "[1, 2, null]"), bound::column(T, R"(["t9", "zz", null])")});
  const uint64_t entry = budget.used();

  // Each step wraps the tree so far as the left operand, so term(0) ends up deepest, below 29,999
  // operators. Code that recurses down the left side would need a stack frame for each of them.
  auto chain = [&](Op op, auto&& term) {
    Expr e = term(0);
    for (int k = 1; k < kTerms; ++k) e = bin(op, std::move(e), term(k), B);
    return e;
  };
  {
    // Ordinary OR of comparisons: one membership check per node would be
    // quadratic; the evaluator's answer must still come quickly.
    Expr any = chain(Op::Or, [&](int k) { return bin(Op::Eq, col(0, I), lit(k + 2), B); });
    // The literals run from 2 to 30001, so 1 matches none and 2 matches the very first, deepest
    // term.
    auto v = any.eval(in, budget);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(show(v->array), "[false, true, null]");
    // The literals are 0, -1, -2 and so on, which differ from both 1 and 2, so no term is ever
    // false and only the NULL row is undecided.
    Expr all = chain(Op::And, [&](int k) { return bin(Op::Ne, col(0, I), lit(-k), B); });
    auto w = all.eval(in, budget);
    ASSERT_TRUE(w.has_value()) << w.error();
    EXPECT_EQ(show(w->array), "[true, true, null]");
    // A long IN list over TEXT: one membership pass.
    Expr in_list = chain(Op::Or, [&](int k) { return text_eq(col(1, T), "t" + std::to_string(k)); });
    auto m = in_list.eval(in, budget);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(show(m->array), "[true, false, null]");
    // Mostly membership-shaped, broken by its last term.
    Expr broken = chain(Op::Or, [&](int k) {
      // Only the final term compares the integer column, so the chain has no common value and
      // cannot be treated as one membership test. Row 1 holds "zz" and is true solely because its
      // integer is 2.
      return k == kTerms - 1 ? bin(Op::Eq, col(0, I), lit(2), B) : text_eq(col(1, T), "t" + std::to_string(k));
    });
    auto b = broken.eval(in, budget);
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_EQ(show(b->array), "[true, true, null]");
  }
  // All trees and results above are gone with the scope, so only the input's charge may remain.
  EXPECT_EQ(budget.used(), entry);
}

// One tree evaluated by several threads at once over different inputs and
// one shared budget gives each thread its own answer.
TEST(Evaluate, ConcurrentEvaluationsOfOneTree) {
  const Type I = Type::integer(), T = Type::text(), B = Type::boolean();
  // Text starting with "a" gives the integer column and other text gives its length, so each
  // result mixes both columns and would reveal rows taken from another thread's input.
  kind::Case c;
  c.else_branch = make(kind::Function{col(1, T), "length"}, I);
  c.arms.push_back({make(kind::Like{false, col(1, T), lit_text("a%")}, B), col(0, I)});
  const Expr e = make(std::move(c), I);
  memory::Budget budget(kBudget);
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates and each thread writes only
  // its own element, without a lock.
  std::vector<std::string> results(4);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while threads run. Everything
    // else is captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      std::string ints = "[", texts = "[";
      for (int r = 0; r < 200; ++r) {
        ints += (r ? ", " : "") + std::to_string(t);
        texts += std::string(r ? ", " : "") + (r % 2 ? "\"ab\"" : "\"xyz\"");
      }
      Input in = bound::input(budget, {bound::column(I, ints + "]"), bound::column(T, texts + "]")});
      for (int k = 0; k < 20; ++k) {
        auto v = e.eval(in, budget);
        results[size_t(t)] = v ? show(v->array) : v.error();
      }
    });
  }
  // The results may be read only after every thread has finished.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    const std::string d = std::to_string(t);
    // Even rows hold "xyz" and give length 3; odd rows hold "ab" and give the thread's own number.
    // Thread 2 must therefore start with "[3, 2, 3, 2, 3".
    EXPECT_TRUE(results[size_t(t)].starts_with("[3, " + d + ", 3, " + d + ", 3")) << results[size_t(t)];
  }
  EXPECT_EQ(budget.used(), 0u);
}

// Random expression trees over a random batch; every evaluation, whether it
// succeeds or fails (division by zero in a DECIMAL division, YEAR out of
// range, a refused budget), leaves the budget where it found it.
TEST(Evaluate, BudgetReturnsToEntryValue) {
  // The fixed seed makes runs repeatable with one compiler. Sibling subtrees are generated as
  // function arguments, whose evaluation order C++ leaves open, so another compiler may build
  // different trees.
  std::mt19937_64 rng(424242);
  const Type I = Type::integer(), T = Type::text(), B = Type::boolean(), D = Type::date();
  // Builds a random expression of the wanted type. Depth bounds the nesting: 0 forces a leaf, and
  // above that one draw in three stops early. It is a std::function so that the lambda can call
  // itself.
  std::function<Expr(Type, int)> gen = [&](Type want, int depth) -> Expr {
    const bool leaf = depth == 0 || rng() % 3 == 0;
    if (want == I) {
      if (leaf) return rng() % 2 ? col(0, I) : lit(int64_t(rng() % 5) - 2);
      switch (rng() % 5) {
        case 0: return bin(Op::Add, gen(I, depth - 1), gen(I, depth - 1), I);
        case 1: return make(kind::Function{gen(T, depth - 1), "length"}, I);
        case 2: return make(kind::ExtractYear{gen(D, depth - 1)}, I);
        // Integer leaves are small and often 0, so some divisors are zero and the evaluation fails
        // partway, with other results already reserved.
        case 3: return bin(Op::Div, gen(I, depth - 1), gen(I, depth - 1), I);
        default: {
          kind::Case c;
          c.else_branch = gen(I, depth - 1);
          c.arms.push_back({gen(B, depth - 1), gen(I, depth - 1)});
          return make(std::move(c), I);
        }
      }
    }
    if (want == T) {
      if (leaf) return rng() % 2 ? col(1, T) : lit_text(rng() % 2 ? "ab" : "é");
      return make(kind::Substring{rng() % 3, rng() % 3, gen(T, depth - 1)}, T);
    }
    // Dates are leaves at any depth. The literal is the largest 32-bit day number, far beyond the
    // column's range of about 1915 to 2024, and is there to make the year extraction fail.
    if (want == D) return rng() % 2 ? col(2, D) : Expr::literal(DateValue{2147483647}, D);
    if (leaf) return rng() % 2 ? col(3, B) : lit_bool(rng() % 2);
    switch (rng() % 5) {
      case 0: return bin(Op::And, gen(B, depth - 1), gen(B, depth - 1), B);
      // Both sides may or may not get the same text operand, so this produces membership shapes as
      // well as ordinary ORs.
      case 1: return bin(Op::Or, text_eq(gen(T, depth - 1), "ab"), text_eq(gen(T, depth - 1), "é"), B);
      case 2: return make(kind::Like{rng() % 2 == 0, gen(T, depth - 1), lit_text("%b%")}, B);
      case 3: return bin(Op::Lt, gen(I, depth - 1), gen(I, depth - 1), B);
      default: return make(kind::Not{gen(B, depth - 1)}, B);
    }
  };
  int failures = 0, successes = 0;
  for (int iter = 0; iter < 400; ++iter) {
    // About one run in four gets a tight budget. A node over 40 rows costs 40 * 64 + 256 = 2816
    // bytes, so no more than seven such nodes fit in 20000 at once and deeper trees can be
    // refused.
    memory::Budget budget(rng() % 4 == 0 ? 20000 : kBudget);
    std::string ints = "[", texts = "[", dates = "[", bools = "[";
    const int rows = 1 + int(rng() % 40);
    for (int r = 0; r < rows; ++r) {
      // This is a bare character pointer, so the right-hand side of each + below must be a
      // std::string for the two to be concatenated.
      const char* sep = r ? ", " : "";
      ints += sep + (rng() % 5 == 0 ? std::string("null") : std::to_string(int(rng() % 7) - 3));
      texts += sep + std::string(rng() % 5 == 0 ? "null" : rng() % 2 ? "\"ab\"" : "\"xé\"");
      dates += sep + (rng() % 5 == 0 ? std::string("null") : std::to_string(int(rng() % 40000) - 20000));
      bools += sep + std::string(rng() % 5 == 0 ? "null" : rng() % 2 ? "true" : "false");
    }
    Input in = bound::input(budget, {bound::column(I, ints + "]"), bound::column(T, texts + "]"),
                                     bound::column(D, dates + "]"), bound::column(B, bools + "]")});
    const Expr e = gen(rng() % 2 ? I : B, 4);
    // Taken after the columns are built, so that their own charge is part of the baseline.
    const uint64_t entry = budget.used();
    {
      auto v = e.eval(in, budget);
      if (v) {
        ++successes;
        EXPECT_EQ(v->length(), rows);
        EXPECT_TRUE(arrow::validate(*v->array).has_value());
      } else {
        ++failures;
      }
    }
    // Stops at the first leak, and the message names the iteration that caused it.
    ASSERT_EQ(budget.used(), entry) << "iteration " << iter;
  }
  // These floors keep the test from passing without meaning: both the success path and the error
  // paths must really have been taken.
  EXPECT_GT(successes, 50);
  EXPECT_GT(failures, 10);
}

}  // namespace
}  // namespace quorlix::expr
