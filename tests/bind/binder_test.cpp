// The expression binder, form by form: SQL text to typed tree or message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bind.h"
#include "bind/render.h"
#include "dialect.h"
#include "sql/parser.h"

namespace quorlix::bind {
namespace {

using testing::render;

// Columns: i INTEGER $0, r REAL $1, d DECIMAL(2) $2, s TEXT $3, b BOOLEAN $4,
// bl BLOB $5, dt DATE $6, n NULL $7.
std::vector<arrow::FieldRef> test_fields() {
  // A field's position here is the $ number in the expected trees, so new fields go at the end:
  // one put in the middle would renumber the columns after it. The n column is the exception, as
  // the binder turns an Arrow null column into a NULL literal and $7 does not appear.
  return {arrow::field("i", arrow::int64()),      arrow::field("r", arrow::float64()),
          arrow::field("d", arrow::decimal128(10, 2)), arrow::field("s", arrow::utf8()),
          arrow::field("b", arrow::boolean()),    arrow::field("bl", arrow::binary()),
          arrow::field("dt", arrow::date32()),    arrow::field("n", arrow::null())};
}

// Parses and binds in one go. The table defaults to "t", which is why t.i resolves in the tables
// below; std::nullopt binds with no table name at all.
Result<expr::Expr> bind_text(std::string_view text, const std::vector<arrow::FieldRef>& fields,
                             std::optional<std::string> table = "t") {
  auto parsed = sql::parse_expression(text, dialect::QueryDialect);
  // A parse error leaves by the same road as a binding error, so a failure row matches on the
  // message alone and does not tell which stage refused the text.
  if (!parsed) return Err(parsed.error());
  Binder binder(fields, std::move(table));
  return binder.expr(*parsed);
}

// One row of a table. An empty `rendered` marks an expected failure and changes what `type` means,
// so a successful binding can't be expected to render as nothing.
struct Case {
  const char* sql;
  const char* rendered;  // expected tree, or "" when the binding fails
  const char* type;      // expected type debug text (success) or the message (failure)
};

// The ASSERTs return from this helper, so the first row that binds when it should fail, or fails
// when it should bind, ends its table and the later rows are not tried. A wrong tree, type or
// message is only an EXPECT and the loop goes on.
void run_cases(const std::vector<Case>& cases, const std::vector<arrow::FieldRef>& fields) {
  for (const Case& c : cases) {
    auto r = bind_text(c.sql, fields);
    if (*c.rendered != 0) {
      // The streamed text is evaluated only when the assertion fails, so error() is not asked of a
      // result that holds a value; the ASSERT_FALSE below relies on the same for *r.
      ASSERT_TRUE(r.has_value()) << c.sql << ": " << r.error();
      EXPECT_EQ(render(*r), c.rendered) << c.sql;
      // The type is checked apart from the tree because many trees don't show it: d * d renders as
      // ($2 * $2), and only this line sees that its scale is 4.
      EXPECT_EQ(r->type.debug(), c.type) << c.sql;
    } else {
      ASSERT_FALSE(r.has_value()) << c.sql << " bound to " << render(*r);
      // The whole message is compared, so rewording an error in the binder or parser breaks rows
      // here.
      EXPECT_EQ(r.error(), c.type) << c.sql;
    }
  }
}

TEST(Binder, NamesAndLiterals) {
  // Decimals render as their digits without the point, then the scale: 1.5 is 15 at scale 1, and
  // 0001.000 is 1000 at scale 3, trailing zeros kept. A bare point adds no scale, so 1. is an Int.
  // Dates render as days since 1970-01-01: 50 years of 365 days and 12 leap days give 18262 for
  // 2020-01-01. A binary literal shows only its length, so X[2] does not check the bytes.
  run_cases(
      {
          {"i", "$0", "Int"},
          {"I", "$0", "Int"},
          {"\"I\"", "", "unknown or ambiguous column: I"},
          {"zz", "", "unknown or ambiguous column: zz"},
          {"n", "NULL:Null", "Null"},
          {"t.i", "$0", "Int"},
          {"T.I", "$0", "Int"},
          {"x.i", "", "unknown or ambiguous column: x.i"},
          {"a.b.c", "", "unsupported: expression a.b.c"},
          {"(i)", "$0", "Int"},
          {"1", "1", "Int"},
          {"1.", "1", "Int"},
          {"1.5", "15:Decimal(1)", "Decimal(1)"},
          {"0001.000", "1000:Decimal(3)", "Decimal(3)"},
          {"1e3", "", "unsupported numeric literal: 1e3"},
          {"1.0000000000000000001", "", "unsupported numeric literal: 1.0000000000000000001"},
          {"100000000000000000000000000000000000000", "", "decimal precision 38 overflow"},
          {"'a'", "'a'", "Text"},
          {"X'0aFF'", "X[2]", "Binary"},
          {"X'0g'", "", "semantic: invalid hexadecimal binary literal"},
          {"X'abc'", "", "semantic: binary literal requires an even number of hexadecimal digits"},
          {"TRUE", "TRUE", "Bool"},
          {"false", "FALSE", "Bool"},
          {"NULL", "NULL:Null", "Null"},
          {"N'a'", "", "unsupported: N'a'"},
          {"E'a'", "", "unsupported: E'a'"},
          {"DATE '2020-01-01'", "DATE 18262", "Date"},
          {"DATE '2020-13-01'", "", "input is out of range"},
          {"DATE '2020-01-01x'", "", "trailing input"},
          {"DATE '2020/01/01'", "", "input contains invalid characters"},
          {"DATE '2020-01'", "", "premature end of input"},
          {"TIMESTAMP '2020-01-01'", "", "unsupported: expression TIMESTAMP '2020-01-01'"},
      },
      test_fields());
}

// Sums and differences take the larger scale (2 and 1 give 2), products add the scales (1 and 2
// give 3). The limit is 38: 18 + 18 + 2 just fits, 18 + 18 + 3 is refused. Division gives Int for
// two integers and Float once a decimal takes part. Operands stay as written in the tree, with no
// cast to the common type.
TEST(Binder, OperatorTyping) {
  // A NULL takes its type from the other operand. With NULL on both sides the operator decides: +
  // leaves them Null, = makes them Int, AND makes them Bool. The last row pins an order of checks:
  // || is refused before its operands are bound, so the unknown column zz goes unreported.
  run_cases(
      {
          {"i + 1", "($0 + 1)", "Int"},
          {"1.5 * 2.25", "(15:Decimal(1) * 225:Decimal(2))", "Decimal(3)"},
          {"d + i", "($2 + $0)", "Decimal(2)"},
          {"d - 1.5", "($2 - 15:Decimal(1))", "Decimal(2)"},
          {"d * d", "($2 * $2)", "Decimal(4)"},
          {"r * d", "($1 * $2)", "Float"},
          {"5 / 2", "(5 / 2)", "Int"},
          {"5.0 / 2", "(50:Decimal(1) / 2)", "Float"},
          {"d / d", "($2 / $2)", "Float"},
          {"i % 2", "($0 % 2)", "Int"},
          {"i % r", "($0 % $1)", "Float"},
          {"5.5 % 2", "",
           "unsupported: remainder requires INTEGER/REAL inputs; exact DECIMAL remainder is not defined"},
          {"'a' + 1", "", "expected numeric type, got Text"},
          {"1 + 'a'", "", "expected numeric type, got Text"},
          {"'a' + r", "", "arithmetic requires numeric inputs"},
          {"s / 1", "", "division requires numeric inputs"},
          {"0.000000000000000001 * 0.000000000000000001 * 0.01", "((1:Decimal(18) * 1:Decimal(18)) * 1:Decimal(2))",
           "Decimal(38)"},
          {"0.000000000000000001 * 0.000000000000000001 * 0.001", "", "unsupported: decimal scale >38"},
          {"NULL + 1", "(NULL:Int + 1)", "Int"},
          {"NULL + NULL", "(NULL:Null + NULL:Null)", "Null"},
          {"NULL = NULL", "(NULL:Int = NULL:Int)", "Bool"},
          {"NULL AND NULL", "(NULL:Bool AND NULL:Bool)", "Bool"},
          {"s = NULL", "($3 = NULL:Text)", "Bool"},
          {"1 = 1.0", "(1 = 10:Decimal(1))", "Bool"},
          {"i < r", "($0 < $1)", "Bool"},
          {"dt >= DATE '2020-01-01'", "($6 >= DATE 18262)", "Bool"},
          {"1 = 'a'", "", "comparison requires compatible types"},
          {"DATE '2020-01-01' = 'x'", "", "comparison requires compatible types"},
          {"i != 2", "($0 <> 2)", "Bool"},
          {"b AND NULL", "($4 AND NULL:Bool)", "Bool"},
          {"b OR i", "", "AND/OR require booleans"},
          {"i || s", "", "unsupported: ||"},
          {"i XOR b", "", "unsupported: XOR"},
          {"i & 1", "", "unsupported: &"},
          {"zz || s", "", "unsupported: ||"},
      },
      test_fields());
}

// IN becomes a chain of ORs that starts from FALSE, so an empty list needs no case of its own and
// binds to FALSE. The left side is bound even then, which is why zz IN () still reports the
// column. BETWEEN becomes two comparisons, with its input standing in the tree twice.
TEST(Binder, PredicatesAndUnary) {
  // NULL is not accepted everywhere a typed operand is: NOT NULL and s LIKE NULL fail, though b
  // AND NULL and s = NULL bind. Unary plus returns its operand without a type check, so +s is just
  // s. Negating the decimal 0.0 goes through Float, since a scaled integer has no negative zero;
  // -0 stays an Int.
  run_cases(
      {
          {"i IN ()", "FALSE", "Bool"},
          {"i NOT IN ()", "NOT FALSE", "Bool"},
          {"zz IN ()", "", "unknown or ambiguous column: zz"},
          {"i IN (1, 2)", "((FALSE OR ($0 = 1)) OR ($0 = 2))", "Bool"},
          {"s NOT IN ('a', NULL)", "NOT ((FALSE OR ($3 = 'a')) OR ($3 = NULL:Text))", "Bool"},
          {"'a' IN (1)", "", "comparison requires compatible types"},
          {"i BETWEEN 1 AND 3", "(($0 >= 1) AND ($0 <= 3))", "Bool"},
          {"i NOT BETWEEN 1 AND 3", "NOT (($0 >= 1) AND ($0 <= 3))", "Bool"},
          {"s BETWEEN 1 AND 2", "", "comparison requires compatible types"},
          {"n IS NULL", "NULL:Null IS NULL", "Bool"},
          {"NULL IS NULL", "NULL:Null IS NULL", "Bool"},
          {"s IS NOT NULL", "$3 IS NOT NULL", "Bool"},
          {"s LIKE 'a%'", "$3 LIKE 'a%'", "Bool"},
          {"s NOT LIKE 'a'", "$3 NOT LIKE 'a'", "Bool"},
          {"s LIKE NULL", "", "LIKE requires strings"},
          {"i LIKE 'a'", "", "LIKE requires strings"},
          {"s ILIKE 'a'", "", "unsupported: expression s ILIKE 'a'"},
          {"s LIKE 'a' ESCAPE '!'", "", "unsupported: expression s LIKE 'a' ESCAPE '!'"},
          {"-i", "-$0", "Int"},
          {"-0", "-0", "Int"},
          {"-0.0", "-CAST(0:Decimal(1) AS Float):Float", "Float"},
          {"-d", "-$2:Decimal(2)", "Decimal(2)"},
          {"-NULL", "-NULL:Null:Null", "Null"},
          {"-'a'", "", "unsupported: -'a'"},
          {"+s", "$3", "Text"},
          {"NOT b", "NOT $4", "Bool"},
          {"NOT NULL", "", "unsupported: NOT NULL"},
          {"NOT i", "", "unsupported: NOT i"},
          {"~i", "", "unsupported: ~i"},
          {"i IS TRUE", "", "unsupported: expression i IS TRUE"},
          {"i IS DISTINCT FROM 1", "", "unsupported: expression i IS DISTINCT FROM 1"},
          {"i IN (SELECT 1)", "", "unsupported: expression i IN (SELECT 1)"},
          {"EXISTS (SELECT 1)", "", "unsupported: expression EXISTS (SELECT 1)"},
          {"(SELECT 1)", "", "unsupported: expression (SELECT 1)"},
      },
      test_fields());
}

// Casts to INTEGER, INT, REAL and TEXT leave a CAST node. BIGINT, DECIMAL, DATE and BOOLEAN are
// settled while binding and leave none: the input must already fit, or be a literal the target
// takes. '1.2' as DECIMAL(10,2) is rescaled to 120, while '1.255' would lose a digit and fails. A
// decimal column is refused even for its own declared type.
TEST(Binder, CastsAndTextForms) {
  // SUBSTRING counts from 1 in SQL and from 0 in the tree, so FROM 2 becomes offset 1; a missing
  // FROM gives 0 and a missing FOR the largest int64. The 1 is taken off before the value is
  // narrowed to 64 bits: FROM 18446744073709551616 (2^64) still fits as 2^64 - 1, one more does
  // not, and FOR, with nothing taken off, already fails at 2^64. Bounds must be integer literals,
  // so even 2.0 is refused.
  run_cases(
      {
          {"CAST(i AS INTEGER)", "CAST($0 AS Int)", "Int"},
          {"CAST(i AS INT)", "CAST($0 AS Int)", "Int"},
          {"CAST(s AS REAL)", "CAST($3 AS Float)", "Float"},
          {"CAST(i AS TEXT)", "CAST($0 AS Text)", "Text"},
          {"i::TEXT", "CAST($0 AS Text)", "Text"},
          {"CAST('1.25' AS DECIMAL(10,2))", "125:Decimal(2)", "Decimal(2)"},
          {"CAST('1.2' AS DECIMAL(10,2))", "120:Decimal(2)", "Decimal(2)"},
          {"CAST('1.255' AS DECIMAL(10,2))", "", "implicit decimal scale loss is unsupported"},
          {"CAST('123' AS DECIMAL(2,0))", "", "decimal cast precision overflow"},
          {"CAST('-1' AS DECIMAL(2,0))", "", "unsupported numeric literal: -1"},
          {"CAST(1.5 AS DECIMAL(10,2))", "", "unsupported: only lossless literal casts in M1"},
          {"CAST(d AS DECIMAL(10,2))", "", "unsupported: only lossless literal casts in M1"},
          {"CAST(i AS BIGINT)", "$0", "Int"},
          {"CAST(s AS BIGINT)", "", "unsupported: only lossless literal casts in M1"},
          {"CAST('1' AS BIGINT)", "", "unsupported: only lossless literal casts in M1"},
          {"CAST(NULL AS BIGINT)", "NULL:Int", "Int"},
          {"CAST(NULL AS DECIMAL(10,2))", "NULL:Decimal(2)", "Decimal(2)"},
          {"CAST(b AS BOOLEAN)", "$4", "Bool"},
          {"CAST('2020-01-01' AS DATE)", "DATE 18262", "Date"},
          {"CAST('2020-02-30' AS DATE)", "", "input is out of range"},
          {"CAST(dt AS DATE)", "$6", "Date"},
          {"CAST(i AS DECIMAL(40,2))", "", "unsupported: CAST AS DECIMAL(40,2)"},
          {"CAST(i AS DECIMAL(10,19))", "", "unsupported: CAST AS DECIMAL(10,19)"},
          {"CAST(i AS DECIMAL)", "", "unsupported: CAST AS DECIMAL"},
          {"CAST(i AS DECIMAL(10))", "", "unsupported: CAST AS DECIMAL(10)"},
          {"CAST(i AS VARCHAR)", "", "unsupported: CAST AS VARCHAR"},
          {"CAST(i AS INT(11))", "", "unsupported: CAST AS INT(11)"},
          {"CAST(i AS DOUBLE)", "", "unsupported: CAST AS DOUBLE"},
          {"TRY_CAST(i AS INTEGER)", "", "unsupported: expression TRY_CAST(i AS INTEGER)"},
          {"EXTRACT(YEAR FROM dt)", "YEAR($6)", "Int"},
          {"EXTRACT(YEAR FROM NULL)", "", "EXTRACT YEAR requires a date"},
          {"EXTRACT(YEAR FROM s)", "", "EXTRACT YEAR requires a date"},
          {"EXTRACT(MONTH FROM dt)", "", "unsupported: expression EXTRACT(MONTH FROM dt)"},
          {"POSITION('a' IN s)", "POSITION('a' IN $3)", "Int"},
          {"POSITION(NULL IN NULL)", "POSITION(NULL:Text IN NULL:Text)", "Int"},
          {"POSITION(i IN s)", "", "POSITION requires text"},
          {"SUBSTRING(s FROM 2)", "SUBSTRING($3, 1, 9223372036854775807)", "Text"},
          {"SUBSTRING(s FROM 2 FOR 3)", "SUBSTRING($3, 1, 3)", "Text"},
          {"SUBSTRING(s, 2, 3)", "SUBSTRING($3, 1, 3)", "Text"},
          {"SUBSTRING(s FOR 0)", "SUBSTRING($3, 0, 0)", "Text"},
          {"SUBSTRING(s FROM 0)", "", "unsupported: SUBSTRING bounds"},
          {"SUBSTRING(s FROM -1)", "", "unsupported: SUBSTRING requires constant bounds"},
          {"SUBSTRING(s FROM 1.5)", "", "unsupported: SUBSTRING requires constant bounds"},
          {"SUBSTRING(s FROM 2 FOR 0.5)", "", "unsupported: SUBSTRING requires constant bounds"},
          {"SUBSTRING(s FROM 2.0)", "", "unsupported: SUBSTRING requires constant bounds"},
          {"SUBSTRING(s FROM i)", "", "unsupported: SUBSTRING requires constant bounds"},
          {"SUBSTRING(s FROM 18446744073709551616)", "SUBSTRING($3, 18446744073709551615, 9223372036854775807)", "Text"},
          {"SUBSTRING(s FROM 18446744073709551617)", "", "out of range integral type conversion attempted"},
          {"SUBSTRING(s FOR 18446744073709551616)", "", "out of range integral type conversion attempted"},
          {"SUBSTRING(i FROM 1)", "", "SUBSTRING requires text"},
          {"SUBSTRING(NULL FROM 1)", "", "SUBSTRING requires text"},
      },
      test_fields());
}

// COALESCE becomes a CASE over IS NOT NULL. NULL arguments drop out, and a leading constant ends
// the list: COALESCE(2, r) is the Int 2, not widened to Float by r. Some rows pin the order of
// checks: COALESCE(zz) reports the argument count before the unknown column, whereas UPPER(zz)
// reports the column before the unsupported function.
TEST(Binder, FunctionsCaseAndCoalesce) {
  // Constant CASE conditions are resolved while binding: a TRUE branch is taken, FALSE and NULL
  // branches are dropped, and a dropped number no longer widens the result, so 1 beside a dropped
  // 2.5 stays Int. Dropped branches must still be compatible with the rest: 'x' under WHEN FALSE
  // fails against ELSE 1. A CASE with an operand becomes equality tests.
  run_cases(
      {
          {"LENGTH(s)", "length($3)", "Int"},
          {"LENGTH(NULL)", "length(NULL:Text)", "Int"},
          {"LENGTH(i)", "", "LENGTH requires text"},
          {"ABS(NULL)", "abs(NULL:Int)", "Int"},
          {"ABS(d)", "abs($2):Decimal(2)", "Decimal(2)"},
          {"abs(r)", "abs($1):Float", "Float"},
          {"ABS(s)", "", "ABS requires number"},
          {"FACTORIAL(i)", "factorial($0)", "Int"},
          {"FACTORIAL(NULL)", "factorial(NULL:Int)", "Int"},
          {"FACTORIAL(1.5)", "", "unsupported: FACTORIAL requires integer"},
          {"UPPER(s)", "", "unsupported: scalar function upper"},
          {"UPPER(zz)", "", "unknown or ambiguous column: zz"},
          {"SUM(i)", "", "unsupported: scalar function sum"},
          {"COUNT(*)", "", "unsupported: scalar argument"},
          {"abs(x => i)", "", "unsupported: scalar argument"},
          {"abs(DISTINCT i)", "", "unsupported: scalar function arity/modifiers"},
          {"pow(i, 2)", "", "unsupported: scalar function arity/modifiers"},
          {"pi()", "", "unsupported: scalar function arity/modifiers"},
          {"abs(i) OVER ()", "", "unsupported: expression abs(i) OVER ()"},
          {"COALESCE(zz)", "", "COALESCE requires at least two arguments"},
          {"COALESCE(NULL, 1)", "1", "Int"},
          {"COALESCE(2, r)", "2", "Int"},
          {"COALESCE(i, 1.5)", "CASE WHEN $0 IS NOT NULL THEN $0 ELSE 15:Decimal(1) END:Decimal(1)", "Decimal(1)"},
          {"COALESCE(NULL, NULL)", "NULL:Null", "Null"},
          {"COALESCE(i, NULL, r)", "CASE WHEN $0 IS NOT NULL THEN $0 ELSE $1 END:Float", "Float"},
          {"COALESCE(i, 'x')", "", "incompatible CASE result types"},
          {"COALESCE(i, *)", "", "unsupported: scalar argument"},
          {"NULLIF(i, 1)", "NULLIF($0, 1)", "Int"},
          {"NULLIF(NULL, 1)", "NULLIF(NULL:Null, 1):Null", "Null"},
          {"NULLIF(i)", "", "NULLIF requires exactly two arguments"},
          {"NULLIF(i, 'a')", "", "comparison requires compatible types"},
          {"CASE WHEN TRUE THEN 1 ELSE 2.5 END", "1", "Int"},
          {"CASE WHEN FALSE THEN 2.5 ELSE 1 END", "1", "Int"},
          {"CASE WHEN NULL THEN 1 END", "NULL:Int", "Int"},
          {"CASE WHEN 1 = 1 THEN 'a' ELSE 'b' END", "'a'", "Text"},
          {"CASE WHEN b THEN 1 WHEN FALSE THEN 2.5 END", "CASE WHEN $4 THEN 1 ELSE NULL:Null END", "Int"},
          {"CASE WHEN b THEN 1 ELSE 2.5 END", "CASE WHEN $4 THEN 1 ELSE 25:Decimal(1) END:Decimal(1)", "Decimal(1)"},
          {"CASE i WHEN 1 THEN 'a' END", "CASE WHEN ($0 = 1) THEN 'a' ELSE NULL:Null END", "Text"},
          {"CASE WHEN 1 THEN 'a' END", "", "CASE WHEN requires boolean"},
          {"CASE WHEN b THEN 1 ELSE 'x' END", "", "incompatible CASE result types"},
          {"CASE WHEN FALSE THEN 'x' ELSE 1 END", "", "incompatible CASE result types"},
      },
      test_fields());
}

TEST(Binder, QualifiedAndQuotedNames) {
  std::vector<arrow::FieldRef> fields = {arrow::field("id", arrow::int64()), arrow::field("ID", arrow::int64())};
  // With two fields that differ only in case, the unquoted id fails although one field is spelled
  // exactly so; quotes are the way to pick either.
  run_cases({{"id", "", "unknown or ambiguous column: id"}, {"\"ID\"", "$1", "Int"}, {"\"id\"", "$0", "Int"}},
            fields);
  // Here the dot is part of the field's name, as opposed to a qualifier written in the SQL text.
  std::vector<arrow::FieldRef> joined = {arrow::field("a.k", arrow::int64()), arrow::field("b.k", arrow::utf8())};
  // The empty string stands for no table: `t` then stays unset, which differs from a table with an
  // empty name. These lookups must come out the same with and without table "a".
  for (const char* table : {"", "a"}) {
    std::optional<std::string> t;
    if (*table) t = table;
    auto bind = [&](const char* text) { return bind_text(text, joined, t); };
    EXPECT_EQ(bind("k").error(), "unknown or ambiguous column: k");
    ASSERT_TRUE(bind("b.k").has_value());
    // b is not the table's name in either round, so b.k is kept whole and finds the second field.
    EXPECT_EQ(render(*bind("b.k")), "$1");
    EXPECT_EQ(bind("a.b.k").error(), "unsupported: expression a.b.k");
  }
  // Without a table the qualifier is part of the name; with table "a" the
  // qualifier is dropped and k alone is ambiguous.
  EXPECT_EQ(render(*bind_text("A.K", joined, std::nullopt)), "$0");
  // The message names k, not a.k: the qualifier is gone before the lookup, so a field called
  // exactly a.k is not found by it.
  EXPECT_EQ(bind_text("a.k", joined, "a").error(), "unknown or ambiguous column: k");
}

TEST(Binder, UnsupportedFieldTypeIsReported) {
  // The REAL column of the other tests is float64. A float32 field is not widened to it; naming
  // the field gives an error that carries the Arrow type.
  std::vector<arrow::FieldRef> fields = {arrow::field("f", arrow::float32())};
  EXPECT_EQ(bind_text("f", fields).error(), "unsupported input type: Float32");
}

// The text is chosen for forms the binder rewrites: a CASE without ELSE, an IN list that becomes
// ORs, and a COALESCE that loses its NULL. An edit made in place on the parsed tree would show up
// in the comparison.
TEST(Binder, BindingDoesNotChangeTheSyntaxTree) {
  auto parsed = sql::parse_expression("CASE WHEN i IN (1, NULL) THEN COALESCE(NULL, s) END", dialect::QueryDialect);
  ASSERT_TRUE(parsed.has_value());
  // The copy has to be taken before binding, as it is what the tree is compared with afterwards.
  const sql::Expr before = *parsed;
  auto fields = test_fields();
  Binder binder(fields, std::string("t"));
  // Binding must succeed for the comparison to mean much: a failure part way could leave later
  // parts of the tree unvisited, and so trivially unchanged.
  ASSERT_TRUE(binder.expr(*parsed).has_value());
  EXPECT_EQ(*parsed, before);
}

}  // namespace
}  // namespace quorlix::bind
