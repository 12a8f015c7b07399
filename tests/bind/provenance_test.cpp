// INTEGER/REAL provenance: the row-dependent mixes refused before any data
// is read, the mixes that are allowed, and the facts the binder relies on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bind.h"
#include "bind/render.h"
#include "dialect.h"
#include "mixed_numeric/provenance.h"
#include "sql/parser.h"

namespace quorlix::mixed_numeric {
namespace {

using expr::Expr;
using expr::Op;
using testing::render;
using types::Type;
namespace k = expr::kind;

// x INTEGER $0, r REAL $1, nn INTEGER NOT NULL $2, m INTEGER $3 (facts: a
// row-dependent INTEGER/REAL mix), u INTEGER $4 (facts: both kinds, not by
// row, as a UNION ALL of an INTEGER and a REAL branch gives).
std::vector<arrow::FieldRef> fields() {
  return {arrow::field("x", arrow::int64()), arrow::field("r", arrow::float64()),
          arrow::field("nn", arrow::int64(), false), arrow::field("m", arrow::int64()),
          arrow::field("u", arrow::int64())};
}

std::vector<Fact> facts() {
  // The qualified name picks the function that derives facts from a schema; a bare fields would
  // find the helper above, which takes no arguments. The two lists run in parallel, so f[3] is m
  // and f[4] is u, and inserting a field means moving these indexes.
  std::vector<Fact> f = mixed_numeric::fields(fields());
  f[3].numeric_kinds = kInteger | kReal;
  f[3].mixed_by_row = true;
  // mixed_by_row is left as derived, which is what lets u / 2 pass below where m / 2 is refused.
  f[4].numeric_kinds = kInteger | kReal;
  return f;
}

// Parses and binds one expression against fields(). The binder gets the facts by address, so fs
// has to outlive it. The result may differ from the SQL text, since the binder can replace CASE
// arms that cannot be reached.
Expr bind(std::string_view text) {
  auto parsed = sql::parse_expression(text, dialect::QueryDialect);
  EXPECT_TRUE(parsed.has_value()) << text;
  auto f = fields();
  auto fs = facts();
  bind::Binder binder(f, std::nullopt, &fs);
  auto bound = binder.expr(*parsed);
  EXPECT_TRUE(bound.has_value()) << text << ": " << bound.error();
  return *bound;
}

TEST(Provenance, EnforcingRefusesOnlyRowDependentMixes) {
  struct Row {
    const char* sql;
    const char* message;  // "" when accepted
  };
  // 2.5 is DECIMAL and counts as neither kind, so 1 beside 2.5 is no mix. A condition settled
  // without a row (TRUE, NULL, 1 = 2) leaves one arm unreachable, and the mix is gone. m is
  // refused under /, % and FACTORIAL but not under =, + or ABS. u passes / too, yet becomes a
  // row-dependent mix once a CASE on x chooses between it and 1.
  const Row rows[] = {
      {"CASE WHEN x > 0 THEN 1 ELSE r END", kRowDependentMix},
      {"CASE WHEN x > 0 THEN 1 ELSE r END = 1", kRowDependentMix},
      {"x / (CASE WHEN x > 0 THEN 1 ELSE r END)", kRowDependentMix},
      {"CASE WHEN x > 0 THEN CAST(1 AS REAL) ELSE r END", ""},
      {"CASE WHEN x > 0 THEN 1 ELSE 2.5 END", ""},
      {"CASE WHEN x > 0 THEN x ELSE x + 0.5 END", ""},
      {"CASE WHEN x > 0 THEN 1 END", ""},
      {"CASE WHEN TRUE THEN 1 ELSE r END", ""},
      {"CASE WHEN NULL THEN r ELSE 1 END", ""},
      {"CASE WHEN 1 = 2 THEN r ELSE 1 END", ""},
      {"m / 2", kRowDependentMix},
      {"2 % m", kRowDependentMix},
      {"FACTORIAL(m)", kRowDependentMix},
      {"m = 1", ""},
      {"m + 1", ""},
      {"ABS(m)", ""},
      {"u / 2", ""},
      {"FACTORIAL(u)", ""},
      {"CASE WHEN x > 0 THEN u ELSE 1 END", kRowDependentMix},
      {"CASE WHEN x > 0 THEN m ELSE 1 END", kRowDependentMix},
  };
  const auto fs = facts();
  for (const Row& row : rows) {
    Expr e = bind(row.sql);
    auto enforced = expression_mode(e, fs, true);
    if (*row.message == 0) {
      EXPECT_TRUE(enforced.has_value()) << row.sql << ": " << enforced.error();
    } else {
      ASSERT_FALSE(enforced.has_value()) << row.sql;
      EXPECT_EQ(enforced.error(), row.message) << row.sql;
    }
    // Not enforcing, nothing is ever refused.
    EXPECT_TRUE(expression_mode(e, fs, false).has_value()) << row.sql;
  }
}

TEST(Provenance, FactsOfExpressions) {
  struct Row {
    const char* sql;
    const char* fact;  // "constant rd mixed truth kinds nullability"
  };
  // Truth reads 0 false, 1 true, 2 unknown; kinds add 1 for INTEGER and 2 for REAL; nullability
  // adds 1 for NULL and 2 for a value. So nn / 2 ends in 1 2 (INTEGER, never NULL), nn / nn in 1 3
  // because the divisor may be zero, and nn / 0 in 0 1, always NULL. A CASE with 1 in both arms
  // keeps the constant 1 although it is row-dependent.
  const Row rows[] = {
      {"5", "5 0 0 2 1 2"},
      {"-5", "-5 0 0 2 1 2"},
      {"2.5", "- 0 0 2 0 2"},
      {"TRUE", "- 0 0 1 0 2"},
      {"NULL", "- 0 0 2 0 1"},
      {"x", "- 1 0 2 1 3"},
      {"nn", "- 1 0 2 1 2"},
      {"r", "- 1 0 2 2 3"},
      {"nn IS NULL", "- 1 0 0 0 2"},
      {"nn IS NOT NULL", "- 1 0 1 0 2"},
      {"NOT (nn IS NULL)", "- 1 0 1 0 2"},
      {"NULL IS NULL", "- 0 0 1 0 2"},
      {"1 = 2", "- 0 0 0 0 2"},
      {"1 < 2", "- 0 0 1 0 2"},
      {"x = 1", "- 1 0 2 0 3"},
      {"nn / 0", "- 1 0 2 0 1"},
      {"nn / nn", "- 1 0 2 1 3"},
      {"nn / 2", "- 1 0 2 1 2"},
      {"x / 2", "- 1 0 2 1 3"},
      {"nn / CAST(2 AS REAL)", "- 1 0 2 2 2"},
      {"nn % CAST(0.5 AS REAL)", "- 1 0 2 0 1"},
      {"nn + r", "- 1 0 2 2 3"},
      {"r * 2.5", "- 1 0 2 2 3"},
      {"NULLIF(x, x)", "- 0 0 2 0 1"},
      {"NULLIF(r, r)", "- 1 0 2 2 3"},
      {"NULLIF(nn, 1)", "- 1 0 2 1 3"},
      {"NULLIF(nn, NULL)", "- 1 0 2 1 2"},
      {"ABS(-5)", "- 0 0 2 1 2"},
      {"CAST(NULL AS REAL)", "- 0 0 2 0 1"},
      {"CASE WHEN x > 0 THEN 1 ELSE r END", "- 1 1 2 3 3"},
      {"CASE WHEN x > 0 THEN 1 ELSE 1 END", "1 1 0 2 1 2"},
      {"m + 1", "- 1 1 2 3 3"},
      {"u + 1", "- 1 0 2 3 3"},
  };
  const auto fs = facts();
  for (const Row& row : rows) {
    Expr e = bind(row.sql);
    // Not enforcing, so that the mixed rows at the end give facts to compare instead of an error.
    auto f = expression_mode(e, fs, false);
    ASSERT_TRUE(f.has_value()) << row.sql << ": " << f.error();
    std::string got = (f->constant ? types::int128_to_string(*f->constant) : "-") + " " +
                      std::to_string(f->row_dependent) + " " + std::to_string(f->mixed_by_row) + " " +
                      std::to_string(f->truth) + " " + std::to_string(f->numeric_kinds) + " " +
                      std::to_string(f->nullability);
    EXPECT_EQ(got, row.fact) << row.sql << " bound as " << render(e);
  }
}

// CASE nodes built by hand, as the planner may hand them over without the
// binder's folding.
TEST(Provenance, HandBuiltCases) {
  const auto fs = facts();
  auto col = [](uint64_t i, Type t) { return Expr::column(i, t); };
  auto lit = [](types::int128 v) { return Expr::literal(v, Type::integer()); };
  // The type is stored as given, not worked out from the arms, so a test can declare one that
  // disagrees with them.
  auto make_case = [](Expr cond, Expr then, Expr otherwise, Type type) {
    k::Case c;
    c.arms.push_back(k::CaseArm{std::move(cond), std::move(then)});
    c.else_branch = std::move(otherwise);
    return Expr{std::move(c), type};
  };
  // CASE WHEN TRUE THEN 1 ELSE r END: the ELSE is unreachable.
  auto always = make_case(Expr::literal(true, Type::boolean()), lit(1), col(1, Type::real()), Type::real());
  auto f = expression_mode(always, fs, false);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->numeric_kinds, kInteger);
  // ... and its declared REAL type disagrees with the INTEGER reachable arm.
  EXPECT_EQ(expression_mode(always, fs, true).error(), kReachableTypeScope);
  // CASE WHEN NULL THEN r ELSE 1 END.
  auto never = make_case(Expr::null_literal(Type::boolean()), col(1, Type::real()), lit(1), Type::integer());
  // The NULL condition never takes its arm, so r adds no REAL kind and the declared INTEGER agrees
  // with what is left, even when enforcing.
  f = expression_mode(never, fs, true);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->numeric_kinds, kInteger);
  // CASE WHEN 1 = 2 THEN r ELSE 1 END.
  auto cmp = Expr::binary(Op::Eq, lit(1), lit(2), Type::boolean());
  // Nothing folded this comparison beforehand, so expression_mode has to find from the two
  // constants that it is false.
  auto unequal = make_case(cmp, col(1, Type::real()), lit(1), Type::integer());
  EXPECT_TRUE(expression_mode(unequal, fs, true).has_value());
  // x / CASE WHEN x > 0 THEN 1 ELSE r END, not enforcing: a row-dependent mix.
  auto gt = Expr::binary(Op::Gt, col(0, Type::integer()), lit(0), Type::boolean());
  auto mixed = make_case(gt, lit(1), col(1, Type::real()), Type::real());
  f = expression_mode(mixed, fs, false);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->row_dependent_mix());
  EXPECT_EQ(expression_mode(Expr::binary(Op::Div, col(0, Type::integer()), mixed, Type::real()), fs, true).error(),
            kRowDependentMix);
  // A column index beyond the facts.
  EXPECT_EQ(expression_mode(col(9, Type::integer()), fs, false).error(), kProvenanceColumn);
}

TEST(Provenance, BinderRetypesCaseFromReachableArms) {
  // nn is NOT NULL, so its 2.5 arm cannot be reached: in the first two rows it turns into an
  // untyped NULL and the CASE stays INTEGER. In the third, which has no ELSE, the 2.5 is kept and
  // the result is DECIMAL. x may be NULL, so in the last row both arms count.
  const std::pair<const char*, const char*> rows[] = {
      {"CASE WHEN nn IS NULL THEN 2.5 ELSE 1 END", "CASE WHEN $2 IS NULL THEN NULL:Null ELSE 1 END"},
      {"CASE WHEN nn IS NOT NULL THEN 1 ELSE 2.5 END", "CASE WHEN $2 IS NOT NULL THEN 1 ELSE NULL:Null END"},
      {"CASE WHEN nn IS NULL THEN 2.5 END", "CASE WHEN $2 IS NULL THEN 25:Decimal(1) ELSE NULL:Null END:Decimal(1)"},
      {"CASE WHEN x IS NULL THEN 2.5 ELSE 1 END", "CASE WHEN $0 IS NULL THEN 25:Decimal(1) ELSE 1 END:Decimal(1)"},
  };
  for (const auto& [text, rendered] : rows) EXPECT_EQ(render(bind(text)), rendered) << text;
}

TEST(Provenance, NodeBudget) {
  Expr e = Expr::column(0, Type::integer());
  for (int i = 0; i < 127; ++i) {
    e = Expr::binary(Op::Add, std::move(e), Expr::literal(types::int128(i), Type::integer()), Type::integer());
  }
  // 1 + 2 * 127 = 255 nodes, one more Negate makes 256.
  e = Expr{k::Negate{std::move(e)}, Type::integer()};
  // The limit is inclusive: 256 nodes pass a limit of 256 and fail one of 255.
  EXPECT_TRUE(normalize::bounded(e, 256));
  EXPECT_FALSE(normalize::bounded(e, 255));
  Expr more{k::Negate{e}, Type::integer()};
  EXPECT_FALSE(normalize::bounded(more, 256));
}

TEST(Provenance, PlanFacts) {
  auto f = fields();
  // The return type is spelled out so that a parse or bind error leaves through the same Result as
  // an error of plan_mode.
  auto plan_facts = [&](const char* text) -> Result<std::vector<Fact>> {
    QX_ASSIGN_OR_RETURN(sql::Query q, bind::parse(text));
    QX_ASSIGN_OR_RETURN(bind::Plan p, bind::bind_output(q, f, std::nullopt, true));
    // These facts come from the schema alone, without the overrides that facts() makes for m and
    // u.
    return plan_mode(p, mixed_numeric::fields(f), false, true);
  };
  // No row passes 1 = 0, so COUNT(*) is known to be 0 whatever the table holds, while SUM and MIN
  // over nothing are NULL.
  auto empty = plan_facts("SELECT COUNT(*), SUM(x), MIN(x) FROM t WHERE 1 = 0");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ((*empty)[0].constant, types::int128(0));
  EXPECT_FALSE((*empty)[0].row_dependent);
  EXPECT_TRUE((*empty)[1].always_null());
  EXPECT_TRUE((*empty)[2].always_null());
  // Without GROUP BY the table may be empty, so MAX and SUM may be NULL even over a NOT NULL
  // column; COUNT is not.
  auto global = plan_facts("SELECT MAX(nn), SUM(nn), COUNT(x) FROM t");
  ASSERT_TRUE(global.has_value());
  EXPECT_EQ((*global)[0].nullability, kMayBeNull | kMayBeValue);
  EXPECT_EQ((*global)[1].nullability, kMayBeNull | kMayBeValue);
  EXPECT_EQ((*global)[2].nullability, kMayBeValue);
  // A group exists because at least one row fell into it, so MAX and SUM over nn have a value.
  auto grouped = plan_facts("SELECT MAX(nn), SUM(nn), x FROM t GROUP BY x");
  ASSERT_TRUE(grouped.has_value());
  EXPECT_EQ((*grouped)[0].nullability, kMayBeValue);
  EXPECT_EQ((*grouped)[1].nullability, kMayBeValue);
  EXPECT_EQ((*grouped)[2].numeric_kinds, kInteger);
  EXPECT_EQ(plan_facts("SELECT CASE WHEN x > 0 THEN 1 ELSE r END FROM t").error(), kRowDependentMix);
  // A mix in WHERE refuses the plan too, though the output is a plain INTEGER sum.
  EXPECT_EQ(plan_facts("SELECT SUM(x) FROM t WHERE CASE WHEN x > 0 THEN 1 ELSE r END > 0").error(),
            kRowDependentMix);
}

TEST(Provenance, ValidateExpressions) {
  auto f = fields();
  Expr ok = bind("x + 1");
  // Binding accepts the mix; it is the validation below that refuses it.
  Expr bad = bind("CASE WHEN x > 0 THEN 1 ELSE r END");
  EXPECT_TRUE(validate_expressions(f, {&ok}).has_value());
  EXPECT_EQ(validate_expressions(f, {&ok, &bad}).error(), kRowDependentMix);
}

TEST(Provenance, FactUnion) {
  Fact a;
  a.constant = 3;
  a.truth = kTrue;
  a.numeric_kinds = kInteger;
  a.nullability = kMayBeValue;
  Fact b = a;
  EXPECT_EQ(Fact::union_of(a, b), a);
  b.constant = 4;
  b.truth = kFalse;
  b.numeric_kinds = kReal;
  b.nullability = kMayBeNull;
  b.mixed_by_row = true;
  // Whatever the two disagree on widens: 3 and 4 leave no constant, true and false give unknown,
  // and the bits for kinds and nullability are joined. The row-dependent mix carries over although
  // b alone has it.
  Fact u = Fact::union_of(a, b);
  EXPECT_FALSE(u.constant.has_value());
  EXPECT_EQ(u.truth, kUnknownTruth);
  EXPECT_EQ(u.numeric_kinds, kInteger | kReal);
  EXPECT_EQ(u.nullability, kMayBeNull | kMayBeValue);
  EXPECT_TRUE(u.mixed_by_row);
}

}  // namespace
}  // namespace quorlix::mixed_numeric
