/*
 * Checks the SQL parser and printer against each other: text is parsed into a tree, the tree is
 * printed, and the print is parsed again and compared. Tables of hand-written cases pin printed
 * forms, precedence, error texts and the fields that hold rarely used clauses, while
 * expect_round_trip and the seeded generators look for trees that do not survive printing. The
 * later tests cover equality, copying, node builders and in-place replacement, then nesting depth
 * and very long inputs, where recursion or repeated attempts would cost too much. Most parsing
 * goes through kQuery, and each test builds its own trees, so the tests can run in any order.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sql/parser.h"
#include "sql/printer.h"
#include "sql/walk.h"

namespace quorlix::sql {
namespace {

// The engine's dialect: generic plus empty IN lists.
constexpr Dialect kQuery{"QueryDialect", true};

// Parses one expression for tests that want the tree and not the result object. A refused text
// marks the running test as failed but does not stop it, so callers still get an Expr to work
// with.
Expr expr_of(std::string_view text) {
  auto r = parse_expression(text, kQuery);
  EXPECT_TRUE(r) << text << ": " << r.error();
  // Moves the tree out of the local result. After a failure the default Expr takes its place,
  // since a non-void function cannot use the ASSERT macros to leave early.
  return r ? std::move(*r) : Expr();
}

// Parses text that must hold exactly one statement and hands that statement over by value. Callers
// go on to call as<...>() on the result and mostly dereference it at once, so the text must also
// be of the kind the caller expects.
Statement statement_of(std::string_view text) {
  auto r = parse(text, kQuery);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  // A text that parses but yields zero or several statements is a mistake in the test data, for
  // example "SELECT 1; SELECT 2" gives two. It is reported here because indexing element 0 below
  // needs at least one.
  if (!r || r->size() != 1) {
    ADD_FAILURE() << "expected one statement: " << text;
    // ADD_FAILURE does not return, so some Statement must be given back; an empty Query fills that
    // role after the failure has been recorded.
    return Statement{Query{}};
  }
  // The vector is local to this function, so its element can be moved from instead of copied.
  return std::move((*r)[0]);
}

// Parses, prints, parses the print again: the trees must be equal and the
// second print identical to the first.
void expect_round_trip(std::string_view text) {
  // The trace is attached to each failure raised below until the function returns. It is cut to
  // 200 characters because benchmark queries and generated texts can be long; substr accepts
  // shorter texts and returns them whole.
  SCOPED_TRACE(std::string(text.substr(0, 200)));
  auto first = parse(text, kQuery);
  // A failed ASSERT leaves only this helper, so a caller looping over many texts goes on to the
  // next one.
  ASSERT_TRUE(first) << first.error();
  // Each statement is printed and parsed on its own, without the separators that stood around it.
  // A text with no statements has nothing to compare and passes.
  for (const Statement& s : *first) {
    std::string printed = to_sql(s);
    auto again = parse(printed, kQuery);
    ASSERT_TRUE(again) << printed << "\n" << again.error();
    // A print that splits into two statements or vanishes would make the comparison of element 0
    // meaningless, so the count is settled before indexing.
    ASSERT_EQ(again->size(), 1u) << printed;
    EXPECT_TRUE((*again)[0] == s) << printed;
    // Tree equality alone would miss a printer that changes its output from one pass to the next,
    // so the second print must match the first byte for byte.
    EXPECT_EQ(to_sql((*again)[0]), printed);
  }
}

// ------------------------------------------------------------ printed forms

struct Printed {
  // The text given to the parser. Inputs are often in lower case or oddly spaced, so that the
  // expected text shows what the printer normalises.
  const char* input;
  // The expected text. In the Printer tests it is what to_sql returns, so it must itself be valid
  // SQL; in Parser.Precedence it is the rendering made by shape, which is never parsed.
  const char* output;
};

// Pins the printed form of each kind of expression. Keywords and built-in type names come out in
// upper case, while identifiers, function names and number spellings keep the form they were
// written in: "COUNT(*)" and "count(*)" both survive, and "1." does not become "1.0".
TEST(Printer, Expressions) {
  // Several pairs look alike but reach different nodes. "ceil(x)" prints as "CEIL(x)" because it
  // takes the special form, while "ceil(a, 2)" keeps its case as an ordinary call; "position(a,
  // b)" and "position('a' in b)" differ in the same way. A parser change that sends one of them
  // down the other path shows up here as a change of case.
  const Printed cases[] = {
      {"a+1", "a + 1"},
      {"count(*)", "count(*)"},
      {"COUNT(*)", "COUNT(*)"},
      {"A", "A"},
      {"\"A\"", "\"A\""},
      {"\"a\"\"b\"", "\"a\"\"b\""},
      {"`q`", "`q`"},
      {"x IN ()", "x IN ()"},
      {"x not in ()", "x NOT IN ()"},
      {"1.50", "1.50"},
      {"1.", "1."},
      {".5", ".5"},
      {"1e3", "1e3"},
      {"5L", "5L"},
      {"TRUE", "true"},
      {"False", "false"},
      {"null", "NULL"},
      {"'it''s'", "'it''s'"},
      {"x'0a'", "X'0a'"},
      {"N'n'", "N'n'"},
      {"E'a\\nb'", "E'a\\nb'"},
      {"$$d$$", "$$d$$"},
      {"?", "?"},
      {"$1", "$1"},
      {"t.a", "t.a"},
      {"s.\"T\".a", "s.\"T\".a"},
      {"(a)", "(a)"},
      {"a is null", "a IS NULL"},
      {"a is not null", "a IS NOT NULL"},
      {"x in (1,2)", "x IN (1, 2)"},
      {"x not in (select 1)", "x NOT IN (SELECT 1)"},
      {"a between 1 and 2", "a BETWEEN 1 AND 2"},
      {"a not between 1 and 2", "a NOT BETWEEN 1 AND 2"},
      {"a like 'x%'", "a LIKE 'x%'"},
      {"a not like 'x%' escape '!'", "a NOT LIKE 'x%' ESCAPE '!'"},
      {"cast(a as int)", "CAST(a AS INT)"},
      {"a::int", "a::INT"},
      {"try_cast(a as decimal(40, 2))", "TRY_CAST(a AS DECIMAL(40,2))"},
      {"safe_cast(a as text)", "SAFE_CAST(a AS TEXT)"},
      {"cast(a as double precision)", "CAST(a AS DOUBLE PRECISION)"},
      {"cast(a as varchar(10))", "CAST(a AS VARCHAR(10))"},
      {"extract(year from d)", "EXTRACT(YEAR FROM d)"},
      {"position('a' in b)", "POSITION('a' IN b)"},
      {"substring(s from 2 for 3)", "SUBSTRING(s FROM 2 FOR 3)"},
      {"substring(s from 2)", "SUBSTRING(s FROM 2)"},
      {"substring(s, 2, 3)", "SUBSTRING(s, 2, 3)"},
      {"date '2020-01-01'", "DATE '2020-01-01'"},
      {"case x when 1 then 'a' else 'b' end", "CASE x WHEN 1 THEN 'a' ELSE 'b' END"},
      {"case when a then b when c then d end", "CASE WHEN a THEN b WHEN c THEN d END"},
      {"exists(select 1)", "EXISTS (SELECT 1)"},
      {"not exists (select 1)", "NOT EXISTS (SELECT 1)"},
      {"(select max(a) from t)", "(SELECT max(a) FROM t)"},
      {"count(distinct x)", "count(DISTINCT x)"},
      {"sum(all x)", "sum(ALL x)"},
      {"f(t.*)", "f(t.*)"},
      {"f(n => v)", "f(n => v)"},
      {"coalesce(a,b)", "coalesce(a, b)"},
      {"now()", "now()"},
      {"s.f(1)", "s.f(1)"},
      {"-a * b", "-a * b"},
      {"+a", "+a"},
      {"not a = b", "NOT a = b"},
      {"- -1", "- -1"},
      {"a != b", "a <> b"},
      {"a<>b", "a <> b"},
      {"a % b / c", "a % b / c"},
      {"a or b and c", "a OR b AND c"},
      {"a || b", "a || b"},
      {"a <=> b", "a <=> b"},
      {"a & b | c ^ d", "a & b | c ^ d"},
      {"a << 1 >> 2", "a << 1 >> 2"},
      {"~a", "~a"},
      {"a xor b", "a XOR b"},
      {"a is true", "a IS TRUE"},
      {"a is not unknown", "a IS NOT UNKNOWN"},
      {"a is distinct from b", "a IS DISTINCT FROM b"},
      {"a is not distinct from b", "a IS NOT DISTINCT FROM b"},
      {"a ilike 'x'", "a ILIKE 'x'"},
      {"a not similar to 'x'", "a NOT SIMILAR TO 'x'"},
      {"a = any(select 1)", "a = ANY(SELECT 1)"},
      {"a > all(b)", "a > ALL(b)"},
      {"t at time zone 'UTC'", "t AT TIME ZONE 'UTC'"},
      {"ceil(x)", "CEIL(x)"},
      {"ceil(a, 2)", "ceil(a, 2)"},
      {"position(a, b)", "position(a, b)"},
      {"position(a = b, c IN (1))", "position(a = b, c IN (1))"},
      {"position(*)", "position(*)"},
      {"position()", "position()"},
      {"position(x => 1)", "position(x => 1)"},
      {"floor(DISTINCT x)", "floor(DISTINCT x)"},
      {"floor(x to day)", "FLOOR(x TO DAY)"},
      {"trim(both 'x' from y)", "TRIM(BOTH 'x' FROM y)"},
      {"trim(y)", "TRIM(y)"},
      {"overlay(a placing 'b' from 2 for 1)", "OVERLAY(a PLACING 'b' FROM 2 FOR 1)"},
      {"a collate \"C\"", "a COLLATE \"C\""},
      {"interval '1' day", "INTERVAL '1' DAY"},
      {"[1, 2]", "[1, 2]"},
      {"array[1]", "ARRAY[1]"},
      {"(1, 2)", "(1, 2)"},
      {"a[1]", "a[1]"},
      {"sum(x) filter (where x > 1)", "sum(x) FILTER (WHERE x > 1)"},
      {"row_number() over (partition by a order by b desc)",
       "row_number() OVER (PARTITION BY a ORDER BY b DESC)"},
      {"sum(x) over (rows between unbounded preceding and current row)",
       "sum(x) OVER (ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)"},
      {"f(x) over w", "f(x) OVER w"},
      {"string_agg(x, ',' order by x)", "string_agg(x, ',' ORDER BY x)"},
      {"percentile_cont(0.5) within group (order by x)",
       "percentile_cont(0.5) WITHIN GROUP (ORDER BY x)"},
      {"{fn concat(a, b)}", "{fn concat(a, b)}"},
      {"rollup(a, (b, c))", "ROLLUP (a, (b, c))"},
      {"grouping sets ((a), ())", "GROUPING SETS (a, ())"},
      {"\xC3\xA9t\xC3\xA9 + 1", "\xC3\xA9t\xC3\xA9 + 1"},
      {"date", "date"},
      {"year + text", "year + text"},
  };
  for (const Printed& c : cases) {
    SCOPED_TRACE(c.input);
    Expr e = expr_of(c.input);
    EXPECT_EQ(to_sql(e), c.output);
    // The expected output is parsed too and must give the tree the input gave. This catches a
    // table entry that matches the printer but means something else, such as an operand that
    // regroups once printed.
    Expr again = expr_of(c.output);
    EXPECT_TRUE(again == e);
  }
}

// Pins the printed form of whole statements. Implied words are written out where the tree does not
// record their absence: "a b" in a projection prints as "a AS b" and "t x" as "t AS x". Join
// spellings are kept apart instead, so LEFT JOIN and LEFT OUTER JOIN each print as written.
TEST(Printer, Statements) {
  const Printed cases[] = {
      {"with a as (select 1) select distinct x as y from t as u (p, q) join v on e, (select 1) d "
       "where e group by e having e order by e desc nulls first limit 5",
       "WITH a AS (SELECT 1) SELECT DISTINCT x AS y FROM t AS u (p, q) JOIN v ON e, (SELECT 1) "
       "AS d WHERE e GROUP BY e HAVING e ORDER BY e DESC NULLS FIRST LIMIT 5"},
      {"select 1 union select 2 union all select 3", "SELECT 1 UNION SELECT 2 UNION ALL SELECT 3"},
      {"select * from t", "SELECT * FROM t"},
      {"select t.* from t", "SELECT t.* FROM t"},
      {"select a b from t x", "SELECT a AS b FROM t AS x"},
      {"select * from read_parquet('p') as r", "SELECT * FROM read_parquet('p') AS r"},
      {"select 1 from a left join b on x left outer join c using (k) inner join d on y "
       "cross join e semi join f on z left anti join g on w",
       "SELECT 1 FROM a LEFT JOIN b ON x LEFT OUTER JOIN c USING (k) INNER JOIN d ON y "
       "CROSS JOIN e SEMI JOIN f ON z LEFT ANTI JOIN g ON w"},
      {"select 1 from (a join b on x) as j", "SELECT 1 FROM (a JOIN b ON x) AS j"},
      {"values (1, 'a'), (2, 'b')", "VALUES (1, 'a'), (2, 'b')"},
      {"select a from t order by 1 limit 2 offset 3", "SELECT a FROM t ORDER BY 1 LIMIT 2 OFFSET 3"},
      {"create table t(x int not null, y decimal(10, 2) primary key, z text unique, "
       "primary key(x), constraint k unique (y, z))",
       "CREATE TABLE t (x INT NOT NULL, y DECIMAL(10,2) PRIMARY KEY, z TEXT UNIQUE, "
       "PRIMARY KEY (x), CONSTRAINT k UNIQUE (y, z))"},
      {"create table if not exists t (a date, b bool, c real, d bigint, e numeric(5))",
       "CREATE TABLE IF NOT EXISTS t (a DATE, b BOOL, c REAL, d BIGINT, e NUMERIC(5))"},
      {"create view v (a, b) as select 1, 2", "CREATE VIEW v (a, b) AS SELECT 1, 2"},
      {"create unique index if not exists i on t (a desc, b)",
       "CREATE UNIQUE INDEX IF NOT EXISTS i ON t (a DESC, b)"},
      {"insert into t (a, b) values (1, -2)", "INSERT INTO t (a, b) VALUES (1, -2)"},
      {"insert into t select * from u", "INSERT INTO t SELECT * FROM u"},
      {"replace into t values (1)", "REPLACE INTO t VALUES (1)"},
      {"insert or replace into t values (1)", "INSERT OR REPLACE INTO t VALUES (1)"},
      {"update t set a = 1, b = b + 1 where c", "UPDATE t SET a = 1, b = b + 1 WHERE c"},
      {"delete from t where a = 1", "DELETE FROM t WHERE a = 1"},
      {"drop table if exists a, b cascade", "DROP TABLE IF EXISTS a, b CASCADE"},
      {"drop view v", "DROP VIEW v"},
      {"drop index i", "DROP INDEX i"},
      {"set names utf8", "SET NAMES utf8"},
  };
  for (const Printed& c : cases) {
    SCOPED_TRACE(c.input);
    Statement s = statement_of(c.input);
    EXPECT_EQ(to_sql(s), c.output);
    // Unlike the expression table, this sends the expected output through the full round trip,
    // which also requires the second print to equal the first.
    expect_round_trip(c.output);
  }
}

// Runs type names through parse_data_type, without a statement around them. Built-in names are
// printed in upper case and lose the space after a comma, so "decimal(40, 2)" becomes
// "DECIMAL(40,2)"; names such as MyType and geometry keep their case and their argument spacing.
TEST(Printer, DataTypes) {
  const Printed cases[] = {
      {"decimal(40, 2)", "DECIMAL(40,2)"}, {"DECIMAL", "DECIMAL"}, {"dec(5)", "DEC(5)"},
      {"int(11)", "INT(11)"}, {"integer", "INTEGER"}, {"float(24)", "FLOAT(24)"},
      {"double", "DOUBLE"}, {"double(10,2)", "DOUBLE(10,2)"},
      {"double precision", "DOUBLE PRECISION"}, {"varchar(max)", "VARCHAR(MAX)"},
      {"varchar(10 characters)", "VARCHAR(10 CHARACTERS)"}, {"varchar(3 octets)", "VARCHAR(3 OCTETS)"},
      {"character varying(4)", "CHARACTER VARYING(4)"}, {"char varying", "CHAR VARYING"},
      {"char(2)", "CHAR(2)"}, {"smallint", "SMALLINT"}, {"int unsigned", "INT UNSIGNED"},
      {"int8", "INT8"}, {"float64", "FLOAT64"}, {"nvarchar(5)", "NVARCHAR(5)"},
      {"timestamp", "TIMESTAMP"}, {"blob", "BLOB"}, {"uuid", "UUID"}, {"json", "JSON"},
      {"int[]", "INT[]"}, {"array<int>", "ARRAY<INT>"}, {"enum('a', 'b')", "ENUM('a', 'b')"},
      {"array<array<int>>", "ARRAY<ARRAY<INT>>"}, {"array<array<array<int>>>", "ARRAY<ARRAY<ARRAY<INT>>>"},
      {"int[][]", "INT[][]"},
      {"geometry(point, 4326)", "geometry(point, 4326)"}, {"MyType", "MyType"},
  };
  for (const Printed& c : cases) {
    SCOPED_TRACE(c.input);
    auto t = parse_data_type(c.input);
    // The result is dereferenced on the next line, so a refused type must end the test here.
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(to_sql(*t), c.output);
    auto again = parse_data_type(c.output);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(*again == *t);
  }
  // The characters >> also form the shift operator in this grammar, so nested array types need
  // their closing brackets counted one by one. "ARRAY<INT>>" has one bracket too many and
  // "ARRAY<ARRAY<INT>" one too few, and both must be refused.
  EXPECT_FALSE(parse_data_type("ARRAY<INT>>"));
  EXPECT_FALSE(parse_data_type("ARRAY<ARRAY<INT>"));
  // Spellings stay distinct.
  EXPECT_FALSE(*parse_data_type("DECIMAL(10,2)") == *parse_data_type("NUMERIC(10,2)"));
  // INT and INTEGER may mean the same type to an engine, but the tree records the word that was
  // written, since the printer has to reproduce it.
  EXPECT_FALSE(*parse_data_type("INT") == *parse_data_type("INTEGER"));
}

// ------------------------------------------------------------ precedence

// Fully parenthesised rendering of operator structure.
std::string shape(const Expr& e) {
  // Each operator node adds one pair of parentheses around its operands, which are rendered by the
  // same function, so the grouping chosen by the parser becomes visible. For "1 + 2 * 3" the root
  // is the addition and its right side is rendered as "(2 * 3)", giving "(1 + (2 * 3))".
  if (const BinaryOp* b = e.as<BinaryOp>()) {
    return "(" + shape(*b->left) + " " + std::string(to_sql(b->op)) + " " + shape(*b->right) + ")";
  }
  if (const UnaryOp* u = e.as<UnaryOp>()) {
    return "(" + std::string(to_sql(u->op)) + " " + shape(*u->expr) + ")";
  }
  if (const Between* b = e.as<Between>()) {
    // The AND that belongs to BETWEEN is left out, so an AND seen in the result is always a
    // logical one, as in "((a BETWEEN 1 2) AND c)".
    return "(" + shape(*b->expr) + " BETWEEN " + shape(*b->low) + " " + shape(*b->high) + ")";
  }
  if (const IsNull* n = e.as<IsNull>()) return "(" + shape(*n->expr) + " IS NULL)";
  if (const Cast* c = e.as<Cast>()) return "(" + shape(*c->expr) + "::" + to_sql(c->data_type) + ")";
  if (const Like* l = e.as<Like>()) return "(" + shape(*l->expr) + " LIKE " + shape(*l->pattern) + ")";
  // The list members are replaced by dots because only the left operand matters for precedence
  // here. The negated flag is not shown for this node, nor for BETWEEN and LIKE.
  if (const InList* i = e.as<InList>()) return "(" + shape(*i->expr) + " IN ...)";
  // Any other node is printed as plain SQL, and operators inside it are not given extra
  // parentheses. Cases that need full grouping must therefore be built from the node kinds handled
  // above.
  return to_sql(e);
}

// Compares the shape of each parsed text with a fully grouped form. This finds precedence mistakes
// that printing would hide, because to_sql writes no parentheses of its own for "a OR b AND c".
TEST(Parser, Precedence) {
  // The entry with |, ^, &, << and + nests to the right at each step, so it fixes five levels from
  // loosest to tightest in one line. The entries with equal precedence, such as "a - b - c", fix
  // grouping to the left: "((a - b) - c)". In "-x::INT" the cast binds before the minus sign.
  const Printed cases[] = {
      {"NOT a = b", "(NOT (a = b))"},
      {"-a * b", "((- a) * b)"},
      {"a BETWEEN 1 AND 2 AND c", "((a BETWEEN 1 2) AND c)"},
      {"a OR b AND c", "(a OR (b AND c))"},
      {"a AND b OR c", "((a AND b) OR c)"},
      {"1 + 2 * 3", "(1 + (2 * 3))"},
      {"a - b - c", "((a - b) - c)"},
      {"a / b * c % d", "(((a / b) * c) % d)"},
      {"-x::INT", "(- (x::INT))"},
      {"a | b ^ c & d << e + f", "(a | (b ^ (c & (d << (e + f)))))"},
      {"a = 1 IS NULL", "((a = 1) IS NULL)"},
      {"NOT a IS NULL", "(NOT (a IS NULL))"},
      {"a + 1 < b * 2", "((a + 1) < (b * 2))"},
      {"a || b * c", "((a || b) * c)"},
      {"a LIKE 'x' AND b", "((a LIKE 'x') AND b)"},
      {"a + 1 IN (1) OR b", "(((a + 1) IN ...) OR b)"},
      {"NOT NOT a", "(NOT (NOT a))"},
      {"a XOR b OR c AND d", "((a XOR b) OR (c AND d))"},
      {"a = b = c", "((a = b) = c)"},
  };
  for (const Printed& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(shape(expr_of(c.input)), c.output);
  }
}

TEST(Parser, KeywordsAsNamesAndReservedAliases) {
  // Keywords that are no clause words stay usable as names.
  Statement s = statement_of(
      "SELECT date, year, text, position, first, interval, array, cube, rollup, substring, "
      "extract, trim, ceil, floor, overlay, key, value, left, right, filter FROM t");
  const Select* sel = s.as<Query>()->body->as<Select>();
  // Twenty words are listed. A word taken as an alias or as the start of a special form would
  // change this count, and the loop below relies on the items matching the words.
  ASSERT_EQ(sel->projection.size(), 20u);
  for (const SelectItem& item : sel->projection) {
    EXPECT_EQ(item.kind, SelectItemKind::UnnamedExpr);
    // A bare word must become a plain identifier even when it can also open a special form, as
    // DATE does before a string or ARRAY before a bracket.
    EXPECT_TRUE(item.expr.is<Ident>()) << to_sql(item.expr);
  }
  Statement ddl = statement_of("CREATE TABLE t (key INT, index INT, date DATE, text TEXT, value REAL)");
  // KEY and INDEX can open a table constraint, so "key INT" and "index INT" could be misread. All
  // five entries must count as columns and leave the constraint list empty.
  EXPECT_EQ(ddl.as<CreateTable>()->columns.size(), 5u);
  EXPECT_TRUE(ddl.as<CreateTable>()->constraints.empty());
  // Clause words never become implicit aliases.
  for (const char* text : {"SELECT a FROM t WHERE b", "SELECT a FROM t LIMIT 1",
                           "SELECT a FROM t JOIN u ON x", "SELECT a FROM t LEFT JOIN u ON x",
                           "SELECT a FROM t NATURAL JOIN u", "SELECT a FROM t UNION SELECT 1",
                           "SELECT a FROM t ORDER BY a", "SELECT a FROM t GROUP BY a"}) {
    SCOPED_TRACE(text);
    Statement st = statement_of(text);
    const Query* q = st.as<Query>();
    const SetExpr* body = q->body.get();
    // For the UNION text the body is a set operation, and the SELECT whose aliases matter is its
    // left side. The other texts have the SELECT as the body itself.
    if (const SetOperation* op = body->as<SetOperation>()) body = op->left.get();
    const Select* sl = body->as<Select>();
    // Stops the test before the projection is read through a null pointer if the body was some
    // other node.
    ASSERT_NE(sl, nullptr);
    EXPECT_EQ(sl->projection[0].kind, SelectItemKind::UnnamedExpr);
    // Parsing without an error would not be enough. In "FROM t LEFT JOIN u" the word LEFT could be
    // swallowed as an alias of t, and the rest would still read as a plain JOIN with a different
    // meaning.
    EXPECT_FALSE(sl->from[0].relation.alias.has_value());
  }
}

// Fixes how an opening parenthesis is read. SELECT, WITH or VALUES right after it opens a query,
// and other words give a nested expression, a list or a join. With more parentheses in between,
// the choice depends on what follows the inner query.
TEST(Parser, ParenthesisOpensSubqueryOnlyBeforeQueryWords) {
  Expr sub = expr_of("(SELECT 1)");
  EXPECT_TRUE(sub.is<Subquery>());
  Expr with = expr_of("(WITH a AS (SELECT 1) SELECT * FROM a)");
  EXPECT_TRUE(with.is<Subquery>());
  Expr values = expr_of("x IN (VALUES (1))");
  EXPECT_TRUE(values.is<InSubquery>());
  Expr nested = expr_of("((1))");
  ASSERT_TRUE(nested.is<Nested>());
  EXPECT_TRUE(nested.as<Nested>()->expr->is<Nested>());
  // The first list member starts with a subquery, yet the comma after it makes this a list of two
  // expressions and not IN with a subquery.
  Expr list = expr_of("x IN ((SELECT 1), 2)");
  ASSERT_TRUE(list.is<InList>());
  EXPECT_EQ(list.as<InList>()->list.size(), 2u);
  // More parentheses before the query word: a parenthesised query body, or
  // an expression or join that merely starts with a subquery.
  EXPECT_TRUE(expr_of("((SELECT 1) UNION (SELECT 2))").is<Subquery>());
  // The same opening "((SELECT 1)" leads to two results: UNION after the inner parenthesis
  // continues a query, while + makes it an operand inside a nested expression.
  EXPECT_TRUE(expr_of("((SELECT 1) + 1)").is<Nested>());
  EXPECT_TRUE(expr_of("x IN ((SELECT 1) ORDER BY 1)").is<InSubquery>());
  EXPECT_TRUE(expr_of("x IN ((SELECT 1) + 1, 2)").is<InList>());
  // In FROM the same choice is made once more. ORDER BY after the inner parenthesis keeps it a
  // derived table, whereas an alias and a JOIN after it make the outer parentheses a nested join.
  Statement derived = statement_of("SELECT * FROM ((SELECT 1) ORDER BY 1) AS d");
  EXPECT_EQ(derived.as<Query>()->body->as<Select>()->from[0].relation.kind, TableFactorKind::Derived);
  Statement joined = statement_of("SELECT * FROM ((SELECT 1) AS x JOIN t ON true)");
  EXPECT_EQ(joined.as<Query>()->body->as<Select>()->from[0].relation.kind, TableFactorKind::NestedJoin);
  for (const char* text : {"SELECT * FROM ((SELECT 1) ORDER BY 1) AS d",
                           "SELECT * FROM ((SELECT 1) AS x JOIN t ON true)",
                           "SELECT ((SELECT 1) UNION (SELECT 2)), ((SELECT 1) + 1)"}) {
    // The node kinds above say how the text was read; the round trip adds that the printed
    // parentheses lead back to the same reading.
    expect_round_trip(text);
  }
}

// ------------------------------------------------------------ errors

TEST(Parser, ErrorTexts) {
  // Messages are compared in full, so wording, prefix and position are all fixed. Positions count
  // lines and columns from 1: in "SELECT 'abc" the open quote is the eighth character, hence
  // Column: 8. Errors at the end of the input say EOF and carry no position. For the repeated
  // LIMIT the position is that of the token after the second keyword, column 24, not of the
  // keyword at column 18. A very long token is cut and ends in three dots.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"SELECT", "sql parser error: Expected: an expression, found: EOF"},
      {"SELECT 1 +", "sql parser error: Expected: an expression, found: EOF"},
      {"SELECT * FROM", "sql parser error: Expected: identifier, found: EOF"},
      {"SELECT (1", "sql parser error: Expected: ), found: EOF"},
      {"SELECT 'abc", "sql parser error: Unterminated string literal at Line: 1, Column: 8"},
      {"SELECT 1 2", "sql parser error: Expected: end of statement, found: 2 at Line: 1, Column: 10"},
      {"FOO", "sql parser error: Expected: an SQL statement, found: FOO at Line: 1, Column: 1"},
      {"SELECT a FROM t WHERE", "sql parser error: Expected: an expression, found: EOF"},
      {"CREATE TABLE t(x INT", "sql parser error: Expected: ), found: EOF"},
      {"SET x = 1", "sql parser error: Expected: NAMES after SET, found: x at Line: 1, Column: 5"},
      {"SELECT CAST(a AS)", "sql parser error: Expected: a data type name, found: ) at Line: 1, Column: 17"},
      {"SELECT a FROM t\nWHERE a IN (", "sql parser error: Expected: an expression, found: EOF"},
      {"SELECT a FROM t WHERE FROM", "sql parser error: Expected: an expression, found: FROM at Line: 1, Column: 23"},
      {"REINDEX t", "sql parser error: Expected: an SQL statement, found: REINDEX at Line: 1, Column: 1"},
      {"SELECT 1 LIMIT 1 LIMIT 2", "sql parser error: LIMIT specified more than once at Line: 1, Column: 24"},
      {"DROP TABLE t CASCADE RESTRICT", "sql parser error: Cannot specify both CASCADE and RESTRICT in DROP"},
      {"SELECT 1 /* open", "sql parser error: Unexpected EOF while in a multi-line comment at Line: 1, Column: 10"},
      {"SELECT a LIKE b ESCAPE c", "sql parser error: Expected: a value, found: c at Line: 1, Column: 24"},
      {"SELECT a LIKE b ESCAPE", "sql parser error: Expected: a value, found: EOF"},
      {"SELECT x IS 5", "sql parser error: Expected: [NOT] NULL or TRUE|FALSE|UNKNOWN or [NOT] DISTINCT FROM after IS, found: 5 at Line: 1, Column: 13"},
      {"CREATE TABLE t(x DECIMAL(99999999999999999999))", "sql parser error: number out of range: 99999999999999999999"},
      {"SELECT 1 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'",
       "sql parser error: Expected: end of statement, found: "
       "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa... at Line: 1, Column: 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text, kQuery);
    // The message may be read only from a failed result, so an input that is unexpectedly accepted
    // must end the test here.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// The same text is accepted or refused depending on the dialect passed to the parser. Under the
// generic one the closing parenthesis, the fourteenth character, is reported where an expression
// was expected.
TEST(Parser, EmptyInListOnlyUnderQueryDialect) {
  EXPECT_TRUE(parse("SELECT x IN () FROM t", kQuery));
  EXPECT_TRUE(parse("SELECT x NOT IN () FROM t", kQuery));
  auto generic = parse("SELECT x IN () FROM t", kGenericDialect);
  ASSERT_FALSE(generic);
  EXPECT_EQ(generic.error(), "sql parser error: Expected: an expression, found: ) at Line: 1, Column: 14");
}

TEST(Parser, StatementLists) {
  // The semicolon at the end closes the second statement and does not open an empty third one.
  auto two = parse("SELECT 1; SELECT 2;", kQuery);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  // Empty statements and comments produce nothing, and an input made only of them is a successful
  // parse with an empty list, not an error. Code that takes element 0 of a result must therefore
  // check the size.
  auto none = parse(" ;; -- nothing\n", kQuery);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 0u);
}

// ------------------------------------------------------------ refused clauses parse

struct Refused {
  // A full statement that must parse on its own and also pass the round trip.
  const char* text;
  // Inspects the parsed tree and returns true if the clause left its mark in the expected field. A
  // clause that was read and then dropped would still parse, and could even round-trip as a
  // shorter statement, so this check is needed beside the other two.
  std::function<bool(const Statement&)> check;
};

// Shortcut for checks on plain queries. It dereferences both conversions without testing them, so
// the statement must be a query whose body is a single SELECT; for a UNION or a VALUES body the
// inner pointer would be null. The reference lives as long as the statement.
const Select& select_of(const Statement& s) { return *s.as<Query>()->body->as<Select>(); }

// Covers clauses that the grammar accepts and the tree must record, so that a later stage can name
// what it refuses instead of the parser giving a syntax error. Each entry looks at the field that
// belongs to its clause.
TEST(Parser, ClausesTheEngineRefusesStillParse) {
  const Refused cases[] = {
      {"CREATE TABLE t(a VARCHAR(MAX))",
       [](const Statement& s) { return s.as<CreateTable>()->columns[0].data_type.length_max; }},
      {"CREATE TABLE t(a VARCHAR(10 CHARACTERS))",
       [](const Statement& s) {
         return s.as<CreateTable>()->columns[0].data_type.length_unit == CharLengthUnit::Characters;
       }},
      {"CREATE TABLE t(a INT(11))",
       [](const Statement& s) { return to_sql(s.as<CreateTable>()->columns[0].data_type) == "INT(11)"; }},
      {"CREATE TABLE t(a FLOAT(24))",
       [](const Statement& s) { return to_sql(s.as<CreateTable>()->columns[0].data_type) == "FLOAT(24)"; }},
      {"CREATE TABLE t(a SMALLINT)",
       [](const Statement& s) { return to_sql(s.as<CreateTable>()->columns[0].data_type) == "SMALLINT"; }},
      {"CREATE TABLE t(a INT, UNIQUE(a DESC))",
       [](const Statement& s) { return s.as<CreateTable>()->constraints[0].columns[0].column.asc == false; }},
      {"CREATE TABLE t(a INT CONSTRAINT c NOT NULL)",
       [](const Statement& s) { return s.as<CreateTable>()->columns[0].options[0].name.has_value(); }},
      {"CREATE TABLE t(a INT PRIMARY KEY DEFERRABLE)",
       [](const Statement& s) {
         // DEFERRABLE is stored with the column option it follows, here the primary key, and not
         // with the column or the table.
         return s.as<CreateTable>()->columns[0].options[0].option.characteristics.has_value();
       }},
      {"CREATE TABLE t(a INT DEFAULT 1 CHECK (a > 0) REFERENCES u(b))",
       [](const Statement& s) { return s.as<CreateTable>()->columns[0].options.size() == 3; }},
      {"CREATE TABLE t(a INT, FOREIGN KEY (a) REFERENCES u(b), CHECK (a > 1), INDEX i (a))",
       [](const Statement& s) { return s.as<CreateTable>()->constraints.size() == 3; }},
      {"CREATE TABLE t(a INT, UNIQUE KEY k USING BTREE (a))",
       [](const Statement& s) {
         const TableConstraint& c = s.as<CreateTable>()->constraints[0];
         // The tree keeps the index name, the USING method and whether the word was KEY or INDEX,
         // because the printer needs all three to give back the same text.
         return c.index_name && c.index_type && c.index_type_display == KeyOrIndexDisplay::Key;
       }},
      {"CREATE TABLE t(a INT, UNIQUE NULLS NOT DISTINCT (a))",
       [](const Statement& s) { return s.as<CreateTable>()->constraints[0].nulls_distinct == false; }},
      {"CREATE OR REPLACE TEMPORARY TABLE t(a INT)",
       [](const Statement& s) { return s.as<CreateTable>()->or_replace && s.as<CreateTable>()->temporary; }},
      {"CREATE TABLE t AS SELECT 1", [](const Statement& s) { return bool(s.as<CreateTable>()->query); }},
      {"CREATE TABLE t LIKE u", [](const Statement& s) { return s.as<CreateTable>()->like.has_value(); }},
      {"CREATE TABLE t(a INT) COMMENT 'c'",
       [](const Statement& s) { return s.as<CreateTable>()->comment.has_value(); }},
      {"CREATE VIEW v(a INT) AS SELECT 1",
       [](const Statement& s) { return s.as<CreateView>()->columns[0].data_type.has_value(); }},
      {"CREATE OR REPLACE MATERIALIZED VIEW v AS SELECT 1",
       [](const Statement& s) { return s.as<CreateView>()->materialized; }},
      {"CREATE INDEX ON t(x)", [](const Statement& s) { return !s.as<CreateIndex>()->name; }},
      {"CREATE INDEX CONCURRENTLY i ON t USING btree (x text_ops NULLS LAST) INCLUDE (y) WHERE x > 1",
       [](const Statement& s) {
         const CreateIndex& i = *s.as<CreateIndex>();
         // One statement carries several optional index parts, and the conjunction fails if any of
         // them is lost: CONCURRENTLY, USING, the operator class after the column, INCLUDE and the
         // WHERE predicate.
         return i.concurrently && i.using_ && i.columns[0].operator_class && !i.include.empty() &&
                i.predicate;
       }},
      {"DROP TABLE a, b", [](const Statement& s) { return s.as<Drop>()->names.size() == 2; }},
      {"DROP TABLE a CASCADE", [](const Statement& s) { return s.as<Drop>()->cascade; }},
      {"DROP INDEX i ON t", [](const Statement& s) { return s.as<Drop>()->table.has_value(); }},
      {"INSERT OR IGNORE INTO t VALUES (1)",
       [](const Statement& s) { return s.as<Insert>()->or_ == ConflictAction::Ignore; }},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING",
       [](const Statement& s) { return s.as<Insert>()->on.has_value(); }},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET a = 2 WHERE a > 0",
       [](const Statement& s) { return s.as<Insert>()->on->on_conflict.assignments.size() == 1; }},
      {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a = 2",
       [](const Statement& s) { return s.as<Insert>()->on->kind == OnInsertKind::DuplicateKeyUpdate; }},
      {"INSERT INTO t VALUES (1) RETURNING a",
       [](const Statement& s) { return s.as<Insert>()->returning.has_value(); }},
      {"INSERT INTO t DEFAULT VALUES", [](const Statement& s) { return s.as<Insert>()->default_values; }},
      {"INSERT INTO t VALUES (1) LIMIT 1",
       [](const Statement& s) { return s.as<Insert>()->source->limit_clause.has_value(); }},
      {"INSERT INTO t VALUES ROW(1), ROW(2)",
       [](const Statement& s) { return s.as<Insert>()->source->body->as<Values>()->explicit_row; }},
      {"INSERT INTO t AS x VALUES (1)", [](const Statement& s) { return s.as<Insert>()->table_alias.has_value(); }},
      {"INSERT IGNORE INTO t VALUES (1)", [](const Statement& s) { return s.as<Insert>()->ignore; }},
      {"INSERT INTO TABLE t VALUES (1)", [](const Statement& s) { return s.as<Insert>()->table_keyword; }},
      {"INSERT OVERWRITE TABLE t SELECT 1", [](const Statement& s) { return s.as<Insert>()->overwrite; }},
      {"INSERT INTO t SET a = 1", [](const Statement& s) { return !s.as<Insert>()->source; }},
      {"INSERT INTO t VALUES (1) AS n (a)", [](const Statement& s) { return s.as<Insert>()->insert_alias.has_value(); }},
      {"INSERT INTO t WITH w AS (SELECT 1) SELECT * FROM w",
       [](const Statement& s) { return bool(s.as<Insert>()->source->with); }},
      {"UPDATE OR FAIL t AS a SET x = 1 FROM u WHERE a.y = u.y RETURNING x",
       [](const Statement& s) {
         const Update& u = *s.as<Update>();
         return u.or_ && u.table.relation.alias && u.from && u.returning;
       }},
      {"UPDATE t SET (a, b) = (1, 2)",
       [](const Statement& s) { return s.as<Update>()->assignments[0].target.is_tuple; }},
      {"DELETE t WHERE a = 1", [](const Statement& s) { return !s.as<Delete>()->from_keyword; }},
      {"DELETE t1 FROM t1 JOIN t2 ON x", [](const Statement& s) { return s.as<Delete>()->tables.size() == 1; }},
      {"DELETE FROM t USING u WHERE x RETURNING y ORDER BY z LIMIT 1",
       [](const Statement& s) {
         const Delete& d = *s.as<Delete>();
         return d.using_ && d.returning && !d.order_by.empty() && d.limit;
       }},
      {"SELECT a FROM t FOR UPDATE", [](const Statement& s) { return s.as<Query>()->locks.size() == 1; }},
      {"SELECT a FROM t FOR SHARE OF t SKIP LOCKED",
       [](const Statement& s) { return s.as<Query>()->locks[0].nonblock == NonBlock::SkipLocked; }},
      {"SELECT a FROM t FETCH FIRST 1 ROWS ONLY", [](const Statement& s) { return s.as<Query>()->fetch.has_value(); }},
      {"SELECT a FROM t LIMIT ALL", [](const Statement& s) { return s.as<Query>()->limit_clause->limit_all; }},
      {"SELECT a FROM t LIMIT 1, 2",
       [](const Statement& s) {
         // "LIMIT 1, 2" gives the offset first and the limit second, the reverse of "LIMIT 2
         // OFFSET 1". The comma form has a kind of its own, so that the printer can keep the order
         // that was written.
         return s.as<Query>()->limit_clause->kind == LimitClauseKind::OffsetCommaLimit;
       }},
      {"SELECT a FROM t LIMIT 1 BY a", [](const Statement& s) { return !s.as<Query>()->limit_clause->limit_by.empty(); }},
      {"SELECT a FROM t OFFSET 5 ROWS",
       [](const Statement& s) {
         // An OFFSET without LIMIT still creates the limit clause, with its limit left empty. Code
         // that finds a limit clause must not assume that a limit is in it.
         return s.as<Query>()->limit_clause->offset && !s.as<Query>()->limit_clause->limit;
       }},
      {"SELECT a FROM t LIMIT +5", [](const Statement& s) { return s.as<Query>()->limit_clause->limit->is<UnaryOp>(); }},
      {"SELECT a FROM t LIMIT -1", [](const Statement& s) { return s.as<Query>()->limit_clause->limit->is<UnaryOp>(); }},
      {"SELECT a FROM t SETTINGS max_threads = 1", [](const Statement& s) { return s.as<Query>()->settings.has_value(); }},
      {"SELECT a FROM t FORMAT JSON", [](const Statement& s) { return s.as<Query>()->format_clause.has_value(); }},
      {"SELECT a FROM t FOR XML PATH", [](const Statement& s) { return s.as<Query>()->for_clause.has_value(); }},
      {"SELECT a FROM t |> WHERE a > 1", [](const Statement& s) { return s.as<Query>()->pipe_operators.size() == 1; }},
      {"SELECT a FROM t ORDER BY ALL", [](const Statement& s) { return s.as<Query>()->order_by->all; }},
      {"SELECT a FROM t ORDER BY a WITH FILL FROM 1 TO 5 STEP 1 INTERPOLATE (a AS a + 1)",
       [](const Statement& s) {
         // The fill belongs to the sort expression it follows, while INTERPOLATE belongs to the
         // ORDER BY as a whole, so they are looked up at two levels.
         return s.as<Query>()->order_by->exprs[0].with_fill && s.as<Query>()->order_by->interpolate;
       }},
      {"SELECT a FROM t RIGHT JOIN u ON true",
       [](const Statement& s) {
         return select_of(s).from[0].joins[0].join_operator.kind == JoinOperatorKind::Right;
       }},
      {"SELECT a FROM t FULL OUTER JOIN u ON true",
       [](const Statement& s) {
         return select_of(s).from[0].joins[0].join_operator.kind == JoinOperatorKind::FullOuter;
       }},
      {"SELECT a FROM t NATURAL JOIN u",
       [](const Statement& s) {
         // NATURAL is stored as a constraint of the join, in the same place as ON and USING, and
         // not as a join kind.
         return select_of(s).from[0].joins[0].join_operator.constraint.kind == JoinConstraintKind::Natural;
       }},
      {"SELECT a FROM t JOIN u USING (k, l)",
       [](const Statement& s) {
         return select_of(s).from[0].joins[0].join_operator.constraint.using_columns.size() == 2;
       }},
      {"SELECT a FROM t RIGHT ANTI JOIN u ON x CROSS APPLY f(t.a) OUTER APPLY g(1) STRAIGHT_JOIN v ON y",
       [](const Statement& s) { return select_of(s).from[0].joins.size() == 4; }},
      {"SELECT a FROM t ASOF JOIN u MATCH_CONDITION (t.x >= u.x) ON t.k = u.k",
       [](const Statement& s) {
         return select_of(s).from[0].joins[0].join_operator.match_condition.has_value();
       }},
      {"SELECT * EXCLUDE (a) FROM t",
       [](const Statement& s) { return select_of(s).projection[0].options.exclude.has_value(); }},
      {"SELECT t.* EXCEPT (a) REPLACE (b + 1 AS b) FROM t",
       [](const Statement& s) { return !select_of(s).projection[0].options.is_plain(); }},
      {"SELECT * RENAME (a AS b) FROM t",
       [](const Statement& s) { return select_of(s).projection[0].options.rename.has_value(); }},
      {"SELECT * ILIKE 'a%' FROM t",
       [](const Statement& s) { return select_of(s).projection[0].options.ilike.has_value(); }},
      {"SELECT a FROM t GROUP BY a WITH ROLLUP",
       [](const Statement& s) { return select_of(s).group_by.modifiers.size() == 1; }},
      {"SELECT a FROM t GROUP BY ALL", [](const Statement& s) { return select_of(s).group_by.all; }},
      {"SELECT a FROM t GROUP BY GROUPING SETS ((a), (b))",
       [](const Statement& s) { return select_of(s).group_by.exprs[0].is<Grouping>(); }},
      {"SELECT DISTINCT ON (a) a FROM t",
       [](const Statement& s) { return select_of(s).distinct->kind == DistinctKind::On; }},
      {"SELECT TOP 5 a FROM t", [](const Statement& s) { return select_of(s).top.has_value(); }},
      {"SELECT a INTO b FROM t", [](const Statement& s) { return select_of(s).into.has_value(); }},
      {"SELECT a FROM t QUALIFY row_number() OVER (ORDER BY a) = 1",
       [](const Statement& s) { return select_of(s).qualify.has_value(); }},
      {"SELECT a FROM t WINDOW w AS (PARTITION BY a)",
       [](const Statement& s) { return select_of(s).named_window.size() == 1; }},
      {"SELECT a FROM t PREWHERE a > 1 CLUSTER BY a DISTRIBUTE BY a SORT BY a",
       [](const Statement& s) {
         const Select& sl = select_of(s);
         return sl.prewhere && !sl.cluster_by.empty() && !sl.distribute_by.empty() && !sl.sort_by.empty();
       }},
      {"SELECT * FROM t TABLESAMPLE BERNOULLI (10) AS x WITH (NOLOCK)",
       [](const Statement& s) { return select_of(s).from[0].relation.sample.has_value(); }},
      {"SELECT * FROM t PARTITION (p1) WITH ORDINALITY",
       [](const Statement& s) { return select_of(s).from[0].relation.with_ordinality; }},
      {"SELECT * FROM UNNEST(a) AS u (x) WITH ORDINALITY",
       [](const Statement& s) { return select_of(s).from[0].relation.kind == TableFactorKind::Unnest; }},
      {"SELECT * FROM t, LATERAL (SELECT 1) AS l, LATERAL f(t.a)",
       [](const Statement& s) { return select_of(s).from[1].relation.lateral; }},
      {"WITH RECURSIVE r AS (SELECT 1) SELECT * FROM r",
       [](const Statement& s) { return s.as<Query>()->with->recursive; }},
      {"WITH t(a) AS MATERIALIZED (SELECT 1) SELECT * FROM t",
       [](const Statement& s) {
         const Cte& c = s.as<Query>()->with->cte_tables[0];
         // The column list written after the CTE name is kept in its alias, so "t(a)" gives one
         // alias column.
         return c.alias.columns.size() == 1 && c.materialized == true;
       }},
      {"WITH x AS (INSERT INTO t VALUES (1)) SELECT 1",
       [](const Statement& s) {
         // A data-changing statement inside WITH is wrapped as a query body, which lets a CTE hold
         // a query in each case.
         return s.as<Query>()->with->cte_tables[0].query->body->is<StatementBody>();
       }},
      {"SELECT 1 EXCEPT ALL SELECT 2",
       [](const Statement& s) {
         return s.as<Query>()->body->as<SetOperation>()->set_quantifier == SetQuantifier::All;
       }},
      {"SELECT 1 UNION DISTINCT BY NAME SELECT 2",
       [](const Statement& s) {
         // DISTINCT and BY NAME are combined into one quantifier value and not kept as two flags.
         return s.as<Query>()->body->as<SetOperation>()->set_quantifier == SetQuantifier::DistinctByName;
       }},
      {"SELECT 1 MINUS SELECT 2",
       [](const Statement& s) { return s.as<Query>()->body->as<SetOperation>()->op == SetOperator::Minus; }},
      {"(SELECT 1) UNION ALL (SELECT 2)",
       [](const Statement& s) { return s.as<Query>()->body->as<SetOperation>()->left->is<NestedQuery>(); }},
      {"TABLE t", [](const Statement& s) { return s.as<Query>()->body->is<TableRef>(); }},
      {"SET NAMES utf8mb4 COLLATE utf8mb4_bin",
       [](const Statement& s) { return s.as<SetNames>()->collation_name.has_value(); }},
      {"SET NAMES DEFAULT", [](const Statement& s) { return s.as<SetNames>()->is_default; }},
      {"SET NAMES 'utf8'", [](const Statement& s) { return s.as<SetNames>()->charset_name.quote_style == '\''; }},
      {"SELECT count(x) FILTER (WHERE x > 0) OVER w, f(x) IGNORE NULLS, g(1)(x) FROM t",
       [](const Statement& s) { return select_of(s).projection.size() == 3; }},
      {"SELECT a FROM t WHERE a LIKE ANY ('x', 'y')",
       [](const Statement& s) { return select_of(s).selection->as<Like>()->any; }},
      {"SELECT CAST(a AS DATE FORMAT 'YYYY')",
       [](const Statement& s) { return select_of(s).projection[0].expr.as<Cast>()->format.has_value(); }},
      {"SELECT f(x).*, (a).* EXCLUDE (b), t.* FROM t",
       [](const Statement& s) {
         const auto& items = select_of(s).projection;
         // Three ways to qualify a star must stay distinguishable. "f(x).*" and "(a).*" set
         // expr_qualifier and keep an expression, while "t.*" leaves it unset and stores the
         // one-part name t in qualifier. The middle item also shows that EXCLUDE attaches to its
         // own star and not to a neighbour.
         return items.size() == 3 && items[0].kind == SelectItemKind::QualifiedWildcard &&
                items[0].expr_qualifier && items[0].expr.is<Function>() && items[1].expr_qualifier &&
                items[1].options.exclude.has_value() && !items[2].expr_qualifier &&
                items[2].qualifier.parts.size() == 1;
       }},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.text);
    Statement s = statement_of(c.text);
    // On failure the printed tree is added to the message, which shows what the parser made of the
    // clause.
    EXPECT_TRUE(c.check(s)) << to_sql(s);
    // Parses the text afresh, so the check above and the round trip work on separate trees.
    expect_round_trip(c.text);
  }
}

// ------------------------------------------------------------ round trips

std::vector<std::string> bench_queries() {
  // Reads the .sql files straight below bench/queries in the source tree and returns their texts.
  // The directory order is unspecified, which does not matter because each text is tested by
  // itself.
  std::vector<std::string> out;
  std::filesystem::path dir = std::filesystem::path(QX_SOURCE_DIR) / "bench" / "queries";
  std::error_code ec;
  // The error_code overload keeps a missing directory from throwing. The empty result then lets
  // the calling test fail with a message that names the path.
  if (!std::filesystem::is_directory(dir, ec)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".sql") continue;
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Each pass replaces one six-character mark, and the search starts again from the beginning.
    // The loop ends because the inserted path does not contain the mark. The path need not exist,
    // since the queries are parsed and never run.
    for (size_t p; (p = text.find("@DATA@")) != std::string::npos;) text.replace(p, 6, "/tmp/data");
    out.push_back(std::move(text));
  }
  return out;
}

TEST(RoundTrip, BenchQueries) {
  std::vector<std::string> queries = bench_queries();
  // With no files the loop below would check nothing and the test would pass, so an empty list
  // counts as a failure.
  ASSERT_FALSE(queries.empty()) << "no bench queries under " << QX_SOURCE_DIR << "/bench/queries";
  for (const std::string& q : queries) expect_round_trip(q);
}

// Hand-picked statements that combine clauses, to complement the single-clause tables above. Only
// the round trip is checked, so a new entry needs no expected output, but an entry may hold
// several statements or none without being noticed.
TEST(RoundTrip, StatementCorpus) {
  const char* corpus[] = {
      "SELECT 1",
      "SELECT a, b AS c, t.*, * FROM t WHERE a > 1 AND NOT b IS NULL",
      "SELECT count(*), sum(DISTINCT x) FROM t GROUP BY a, b HAVING count(*) > 1 ORDER BY 2 DESC, 1",
      "SELECT * FROM a, b JOIN c ON b.x = c.x LEFT JOIN (SELECT 1 AS y) AS d ON true",
      "SELECT * FROM (a JOIN b ON a.k = b.k) JOIN c ON c.k = a.k",
      "WITH x AS (SELECT 1), y (a) AS (SELECT 2) SELECT * FROM x UNION ALL SELECT * FROM y",
      "SELECT 1 UNION SELECT 2 INTERSECT SELECT 3 EXCEPT SELECT 4",
      "(SELECT 1 ORDER BY 1 LIMIT 1) UNION (SELECT 2)",
      "SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE u.c = t.c) AND EXISTS (SELECT 1)",
      "SELECT CASE WHEN a > 0 THEN 'p' WHEN a < 0 THEN 'n' ELSE 'z' END AS sign FROM t",
      "SELECT a FROM t WHERE d BETWEEN DATE '2020-01-01' AND DATE '2021-01-01' AND s LIKE '%x%'",
      "SELECT EXTRACT(YEAR FROM d), POSITION('a' IN s), SUBSTRING(s FROM 1 FOR 2) FROM t",
      "SELECT CAST(a AS DECIMAL(10,2)), a::BIGINT, CAST(NULL AS INT) FROM t",
      "SELECT \"Quoted\"\"Name\", `tick` FROM \"T\" AS \"X\"",
      "SELECT -1, +2, - -3, NOT NOT true, 1.50, .5, 1e10, 'a''b', X'FF' FROM t",
      "SELECT * FROM read_parquet('/data/x.parquet') AS p JOIN read_csv('/data/y.csv') AS c ON p.k = c.k",
      "SELECT a FROM t LEFT SEMI JOIN u ON t.k = u.k ANTI JOIN v ON t.k = v.k",
      "INSERT INTO t (a, b) VALUES (1, 'x'), (-2, NULL), (3.5, DATE '2020-01-01')",
      "INSERT INTO t SELECT a, b FROM u WHERE c ORDER BY a LIMIT 10",
      "REPLACE INTO t VALUES (1)",
      "UPDATE t SET a = a + 1, b = 'x' WHERE c IS NOT NULL",
      "DELETE FROM t WHERE a IN (1, 2, 3)",
      "CREATE TABLE t (a INT PRIMARY KEY, b TEXT NOT NULL UNIQUE, c DECIMAL(38,10) NULL, "
      "d DATE, e BOOLEAN, f REAL, g VARCHAR(20), UNIQUE (b, c))",
      "CREATE VIEW v AS SELECT a FROM t WHERE b",
      "CREATE VIEW IF NOT EXISTS v (x) AS SELECT 1",
      "CREATE INDEX i ON t (a, b DESC)",
      "DROP TABLE IF EXISTS t",
      "DROP VIEW IF EXISTS v",
      "DROP INDEX IF EXISTS i",
      "SELECT a FROM t WHERE x IN () OR y NOT IN ()",
      "SELECT f(a => 1, b := 2), g(*), h(t.*) FROM t",
      "SELECT a FROM t LIMIT 5 OFFSET 1",
      "VALUES (1), (2)",
      "SELECT * FROM (VALUES (1, 2)) AS v (a, b)",
      "SELECT length(s), abs(x), factorial(3), nullif(a, b), coalesce(a, b, c) FROM t",
      "SELECT avg(x) AS \"avg(x)\" FROM t",
      "SELECT 1 FROM t WHERE (a OR b) AND (c OR (d AND e))",
  };
  for (const char* text : corpus) expect_round_trip(text);
}

// Random expression texts from a small grammar: every text parses, prints,
// and parses back to an equal tree whose print is stable.
class ExprGen {
 public:
  // The seed fixes the engine, which yields the same number sequence everywhere. The texts can
  // still differ between standard libraries, because uniform_int_distribution may map those
  // numbers differently, so the traced text and not the seed identifies a failure.
  explicit ExprGen(uint32_t seed) : rng_(seed) {}

  // Builds one expression by choosing a form and filling its operands with smaller ones. Each
  // nested call gets depth - 1 and depth 0 yields a leaf, so the recursion ends whatever the
  // random choices are.
  std::string gen(int depth) {
    if (depth <= 0) return leaf();
    // Fourteen outcomes: 0 to 12 have their own case and 13 falls to the default. A new form needs
    // a new case and a larger count, or it is never chosen.
    switch (pick(14)) {
      case 0: return operand(depth) + " " + binop() + " " + operand(depth);
      case 1: return "-" + operand(depth);
      // An operand is a leaf or a parenthesised text, and no leaf begins with a minus sign, so
      // this can never produce two dashes in a row, which would start a comment.
      case 2: return "NOT " + operand(depth);
      case 3: return "(" + gen(depth - 1) + ")";
      case 4: return fname() + "(" + args(depth) + ")";
      case 5: return operand(depth) + (pick(2) ? " NOT" : "") + " IN (" + args(depth) + ")";
      // The parentheses around compound operands matter most here: an AND inside a bare bound
      // would be taken for the one that separates the two bounds.
      case 6: return operand(depth) + (pick(2) ? " NOT" : "") + " BETWEEN " + operand(depth) +
                     " AND " + operand(depth);
      case 7: return operand(depth) + (pick(2) ? " IS NULL" : " IS NOT NULL");
      // Places that end at a keyword or a closing parenthesis, as in CAST, CASE and EXISTS, take
      // the output of gen without extra parentheses, which also exercises operators directly
      // beside those keywords.
      case 8: return "CAST(" + gen(depth - 1) + " AS " + type() + ")";
      case 9: return "CASE WHEN " + gen(depth - 1) + " THEN " + gen(depth - 1) + " ELSE " +
                     gen(depth - 1) + " END";
      case 10: return operand(depth) + " LIKE " + operand(depth);
      case 11: return "SUBSTRING(" + gen(depth - 1) + " FROM " + operand(depth) + ")";
      case 12: return "EXISTS (SELECT " + gen(depth - 1) + " FROM t)";
      // The :: cast binds tightly, so the parenthesised operand makes it cover the whole
      // expression: "(a + 1)::INT" instead of "a + 1::INT".
      default: return operand(depth) + "::" + type();
    }
  }

 private:
  // Compound operands are parenthesised so every text is valid whatever the
  // precedence of the operator around it.
  std::string operand(int depth) {
    // One operand in three is a leaf. The others recurse with depth - 1, and since gen calls this
    // only with a depth of at least 1, the depth passed on never falls below 0.
    if (pick(3) == 0) return leaf();
    return "(" + gen(depth - 1) + ")";
  }
  std::string leaf() {
    static const char* leaves[] = {"a", "t.b", "\"Q\"", "1", "2.50", "'s'", "NULL", "TRUE",
                                   "DATE '2020-01-01'", "x'0F'", "count(*)", "c"};
    return leaves[pick(std::size(leaves))];
  }
  std::string binop() {
    static const char* ops[] = {"+", "-", "*", "/", "%", "=", "<>", "!=", "<", "<=", ">", ">=",
                                "AND", "OR", "||"};
    return ops[pick(std::size(ops))];
  }
  std::string fname() {
    static const char* names[] = {"f", "coalesce", "SUM", "count"};
    return names[pick(std::size(names))];
  }
  std::string type() {
    static const char* types[] = {"INT", "DECIMAL(10,2)", "TEXT", "REAL", "DATE", "BIGINT"};
    return types[pick(std::size(types))];
  }
  std::string args(int depth) {
    // The first argument is unconditional and zero to two more follow, so a list holds one to
    // three. Empty lists are left to the fixed cases.
    std::string out = gen(depth - 1);
    int n = static_cast<int>(pick(3));
    for (int i = 0; i < n; ++i) out += ", " + gen(depth - 1);
    return out;
  }
  // The distribution includes both ends, hence n - 1: pick(3) gives 0, 1 or 2. n must not be 0,
  // because the unsigned subtraction would wrap to the largest size_t and the result could index
  // past a table.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Each pick advances this state, so an added or removed pick changes all texts generated after
  // it.
  std::mt19937 rng_;
};

// Random queries: every clause shape the grammar keeps, nested through
// derived tables, subqueries, CTEs and set operations.
class QueryGen {
 public:
  // The expression generator has its own engine, seeded one higher, so that the two do not draw
  // the same number sequence.
  explicit QueryGen(uint32_t seed) : rng_(seed), exprs_(seed + 1) {}

  // Builds an optional WITH, a body, and an optional ORDER BY and limit, in the order the grammar
  // needs. The names are never resolved, so a CTE may be unused or declare two columns for a query
  // that returns one. Nested queries get depth - 1.
  std::string query(int depth) {
    std::string out;
    if (depth > 0 && pick(4) == 0) {
      out += "WITH c" + std::to_string(pick(3)) + (pick(2) ? " (x, y)" : "") + " AS (" +
             query(depth - 1) + ") ";
    }
    out += body(depth);
    if (pick(3) == 0) out += " ORDER BY " + expr() + (pick(2) ? " DESC" : "") + (pick(2) ? " NULLS LAST" : "");
    // Half of the six outcomes add a limit clause: LIMIT alone, LIMIT with OFFSET, or OFFSET
    // alone. The other three fall to the default and add none.
    switch (pick(6)) {
      case 0: out += " LIMIT " + std::to_string(pick(100)); break;
      case 1: out += " LIMIT 5 OFFSET 2"; break;
      case 2: out += " OFFSET 3"; break;
      default: break;
    }
    return out;
  }

 private:
  std::string body(int depth) {
    if (depth > 0 && pick(5) == 0) {
      static const char* ops[] = {" UNION ", " UNION ALL ", " EXCEPT ", " INTERSECT ", " UNION DISTINCT "};
      // Both sides are bare SELECTs without ORDER BY or LIMIT. Written without parentheses, such a
      // clause after the left side would be a syntax error, and after the right side it would
      // apply to the whole set operation.
      return select(depth) + ops[pick(std::size(ops))] + select(depth);
    }
    // A whole query in parentheses can have an ORDER BY or LIMIT inside and, added by query,
    // another one outside.
    if (depth > 0 && pick(8) == 0) return "(" + query(depth - 1) + ")";
    if (pick(10) == 0) return "VALUES (1, 'a'), (2, 'b')";
    return select(depth);
  }

  // Builds one SELECT with one to three items. FROM is present in four cases out of five, and
  // WHERE may follow even without it, since only the grammar is being tested.
  std::string select(int depth) {
    std::string out = "SELECT ";
    if (pick(4) == 0) out += "DISTINCT ";
    size_t items = 1 + pick(3);
    for (size_t i = 0; i < items; ++i) {
      if (i) out += ", ";
      switch (pick(6)) {
        case 0: out += "*"; break;
        case 1: out += "t.*"; break;
        case 2: out += expr() + " AS a" + std::to_string(i); break;
        // An alias without AS is written in quotes, so it cannot be taken for a keyword that
        // continues the expression. The printer adds the AS, so this also tests a text that
        // differs from its print.
        case 3: out += expr() + " \"Q" + std::to_string(i) + "\""; break;
        default: out += expr(); break;
      }
    }
    if (pick(5) != 0) {
      out += " FROM " + factor(depth);
      static const char* joins[] = {" JOIN ", " INNER JOIN ", " LEFT JOIN ", " LEFT OUTER JOIN ",
                                    " SEMI JOIN ", " ANTI JOIN ", " LEFT SEMI JOIN ", " RIGHT JOIN ",
                                    " FULL OUTER JOIN "};
      size_t n = pick(3);
      for (size_t i = 0; i < n; ++i) {
        // A quarter of the additions are cross joins. Of the rest, one in five is a comma, which
        // begins a new FROM entry that later joins attach to, and the others take a join word with
        // USING or ON. A cross join gets no constraint, whereas each join in the table does.
        if (pick(4) == 0) {
          out += " CROSS JOIN " + factor(depth);
        } else if (pick(5) == 0) {
          out += ", " + factor(depth);
        } else {
          out += joins[pick(std::size(joins))] + factor(depth) +
                 (pick(5) == 0 ? " USING (k)" : " ON " + expr());
        }
      }
    }
    // The choice is remembered because the IN condition below must begin with AND if a WHERE was
    // written and with WHERE if not.
    bool where = pick(2);
    if (where) out += " WHERE " + expr();
    if (depth > 0 && pick(4) == 0) {
      out += (where ? " AND x IN (" : " WHERE x IN (") + query(depth - 1) + ")";
    }
    if (pick(3) == 0) {
      out += " GROUP BY " + expr() + (pick(2) ? ", b" : "");
      // HAVING is tied to GROUP BY here, so the generator never produces it alone.
      if (pick(2)) out += " HAVING " + expr();
    }
    return out;
  }

  std::string factor(int depth) {
    // The last two choices are offered only when depth is above 0. One of them calls query with
    // depth - 1, so at depth 0 the range of four keeps the recursion from going further.
    switch (pick(depth > 0 ? 6 : 4)) {
      case 0: return "t";
      case 1: return "u AS v";
      case 2: return "read_parquet('p.parquet') AS p";
      // Combines a quoted name, an alias without AS and a column list, which the printer writes
      // with AS.
      case 3: return "\"T\" w (m, n)";
      case 4: return "(" + query(depth - 1) + ") AS d";
      default: return "(a JOIN b ON a.k = b.k)";
    }
  }

  // Expression depth runs from 1 to 3 and does not depend on the query depth, so even the
  // innermost SELECT gets compound expressions.
  std::string expr() { return exprs_.gen(1 + static_cast<int>(pick(3))); }
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::mt19937 rng_;
  ExprGen exprs_;
};

TEST(RoundTrip, RandomQueries) {
  QueryGen gen(99);
  // The depth passed cycles through 1, 2 and 3. All texts come from one generator, so a failing
  // text depends on the picks before it; the trace prints it in full so that it can be tried
  // alone.
  for (int i = 0; i < 1500; ++i) {
    std::string text = gen.query(1 + i % 3);
    SCOPED_TRACE(text);
    auto first = parse(text, kQuery);
    ASSERT_TRUE(first) << first.error();
    // The checks below look only at element 0, so the count is fixed first.
    ASSERT_EQ(first->size(), 1u);
    std::string printed = to_sql((*first)[0]);
    auto again = parse(printed, kQuery);
    ASSERT_TRUE(again) << printed << ": " << again.error();
    EXPECT_TRUE((*again)[0] == (*first)[0]) << printed;
    EXPECT_EQ(to_sql((*again)[0]), printed);
  }
}

TEST(RoundTrip, RandomExpressions) {
  ExprGen gen(20261213);
  // Depths 1 to 5 take turns, which mixes short texts with strongly nested ones.
  for (int i = 0; i < 2000; ++i) {
    std::string text = gen.gen(1 + i % 5);
    SCOPED_TRACE(text);
    auto first = parse_expression(text, kQuery);
    ASSERT_TRUE(first) << first.error();
    std::string printed = to_sql(*first);
    auto again = parse_expression(printed, kQuery);
    ASSERT_TRUE(again) << printed << ": " << again.error();
    EXPECT_TRUE(*again == *first) << printed;
    EXPECT_EQ(to_sql(*again), printed);
    // Copying is tried on the same random trees, which reach combinations of nodes that the
    // hand-written copy test does not.
    Expr copy = *first;
    EXPECT_TRUE(copy == *first);
  }
}

// Token-level mutations of valid statements (drop, repeat or swap tokens,
// cut the text short): the parser must answer with a tree or a message, never
// crash, and every tree it does build must round-trip.
TEST(RoundTrip, MutatedStatementsNeverCrash) {
  const char* seeds[] = {
      "SELECT a, count(DISTINCT b) AS n FROM t AS x JOIN u ON x.k = u.k WHERE a IN (1, 2) "
      "AND b BETWEEN 1 AND 3 GROUP BY a HAVING count(*) > 1 ORDER BY 1 DESC LIMIT 10",
      "WITH c AS (SELECT 1 AS v) SELECT CASE WHEN v > 0 THEN 'p' ELSE 'n' END FROM c "
      "UNION ALL SELECT CAST(x AS DECIMAL(10,2)) FROM (VALUES (1)) AS v (x)",
      "INSERT INTO t (a, b) VALUES (1, 'x'), (-2, NULL) ON CONFLICT DO NOTHING RETURNING a",
      "CREATE TABLE t (a INT PRIMARY KEY, b VARCHAR(10) NOT NULL, UNIQUE (b DESC))",
      "UPDATE t SET a = a + 1 WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.a)",
      "SELECT SUBSTRING(s FROM 2 FOR 3), EXTRACT(YEAR FROM d), POSITION('a' IN s) FROM t",
  };
  std::mt19937 rng(7);
  size_t parsed = 0;
  for (const char* seed : seeds) {
    // Editing tokens and not characters keeps the pieces lexically valid, so the mutations test
    // the parser more than the tokenizer.
    auto toks = tokenize(seed);
    ASSERT_TRUE(toks);
    std::vector<std::string> words;
    for (const Token& t : *toks) {
      if (t.kind != TokenKind::Whitespace) words.push_back(token_text(t));
    }
    for (int round = 0; round < 400; ++round) {
      // Each round starts from the unchanged token list, so a text is at most three edits away
      // from its seed and a fair share still parses.
      std::vector<std::string> w = words;
      int edits = 1 + static_cast<int>(rng() % 3);
      // The check for an empty list comes before the remainder below, which would divide by zero.
      // Deletion or cutting can empty the list after any edit.
      for (int e = 0; e < edits && !w.empty(); ++e) {
        size_t i = rng() % w.size();
        switch (rng() % 4) {
          case 0: w.erase(w.begin() + static_cast<long>(i)); break;
          // The inserted element may come from the same vector; std::vector requires this overload
          // to work even when the argument is one of its own elements.
          case 1: w.insert(w.begin() + static_cast<long>(i), w[rng() % w.size()]); break;
          // Both indexes can be equal, and the text then stays as it was.
          case 2: std::swap(w[i], w[rng() % w.size()]); break;
          default: w.resize(i); break;
        }
      }
      std::string text;
      // A space after each token keeps neighbours apart, so that two numbers or two operators
      // brought together by an edit do not join into a new token.
      for (const std::string& x : w) text += x + " ";
      SCOPED_TRACE(text);
      auto r = parse(text, kQuery);
      if (!r) {
        // rfind with start position 0 can match only at the beginning, so this tests that the
        // message starts with the prefix.
        EXPECT_EQ(r.error().rfind("sql parser error: ", 0), 0u);
        continue;
      }
      ++parsed;
      // An empty text is a successful parse with no statements and skips this loop, though it was
      // counted above.
      for (const Statement& st : *r) {
        std::string printed = to_sql(st);
        auto again = parse(printed, kQuery);
        ASSERT_TRUE(again) << printed << ": " << again.error();
        ASSERT_EQ(again->size(), 1u) << printed;
        EXPECT_TRUE((*again)[0] == st) << printed;
      }
    }
  }
  // Six seeds with 400 rounds give 2,400 texts. Requiring more than 50 to parse keeps the test
  // from passing when nearly all texts are refused and hardly a tree is compared.
  EXPECT_GT(parsed, 50u);
}

// ------------------------------------------------------------ equality, copy

TEST(Equality, ComparesEveryFieldButSpans) {
  // Pairs of texts with the expected verdict. Unequal pairs may mean the same to an engine, such
  // as 1.0 and 1.00 or the two cast forms, but they print differently and so must compare unequal.
  // Equal pairs differ only in spacing, keyword case or the spelling of an operator, as with !=
  // and <>.
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"1.0", "1.00", false},
      {"count(*)", "COUNT(*)", false},
      {"(a)", "a", false},
      {"a", "  a", true},
      {"\"a\"", "a", false},
      {"\"a\"", "`a`", false},
      {"a + 1", "a+1", true},
      {"a != b", "a <> b", true},
      {"TRUE", "true", true},
      {"5L", "5", false},
      {"x IN (1)", "x NOT IN (1)", false},
      {"CAST(a AS INT)", "a::INT", false},
      {"SUBSTRING(s FROM 1 FOR 2)", "SUBSTRING(s, 1, 2)", false},
      {"f(DISTINCT a)", "f(a)", false},
      {"'a'", "N'a'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(expr_of(c.a) == expr_of(c.b), c.equal);
  }
  // The newline and the keyword case change where the nodes stand in the text and nothing else, so
  // the trees must be equal.
  EXPECT_TRUE(statement_of("SELECT a FROM t") == statement_of("select a\nfrom t"));
  EXPECT_FALSE(statement_of("SELECT a FROM t") == statement_of("SELECT a FROM t AS t"));
  // INNER is optional in SQL, but the tree remembers whether it was written, so the two joins
  // differ.
  EXPECT_FALSE(statement_of("SELECT a FROM t JOIN u ON x") == statement_of("SELECT a FROM t INNER JOIN u ON x"));
}

// Changes one node deep inside a copy and looks at both trees. If copying shared child nodes, the
// original would also print "a + 2".
TEST(Equality, CopiesAreDeepAndIndependent) {
  Statement original = statement_of("SELECT a + 1 AS x FROM t WHERE b IN (1, 2) AND EXISTS (SELECT c FROM u)");
  Statement copy = original;
  EXPECT_TRUE(copy == original);
  Select& sel = *copy.as<Query>()->body->as<Select>();
  // Replaces the right operand of a + 1 two levels below the projection, where only a deep copy
  // has a node of its own.
  sel.projection[0].expr.as<BinaryOp>()->right = box(number("2"));
  EXPECT_FALSE(copy == original);
  // Comparing the printed original with its source text proves that it was not changed, which the
  // inequality above cannot tell.
  EXPECT_EQ(to_sql(original), "SELECT a + 1 AS x FROM t WHERE b IN (1, 2) AND EXISTS (SELECT c FROM u)");
}

// Trees put together by the helper functions must match those that come from the parser, since
// code that rewrites plans mixes both. Equality ignores source positions, which built nodes do not
// take from any text.
TEST(Builders, MakeTheNodesThePlannerNeeds) {
  EXPECT_EQ(to_sql(identifier("Col")), "Col");
  EXPECT_EQ(to_sql(Expr(quoted_ident("a b"))), "\"a b\"");
  EXPECT_EQ(to_sql(and_(boolean(true), boolean(false))), "true AND false");
  EXPECT_EQ(to_sql(aliased_item(number("1"), quoted_ident("one"))), "1 AS \"one\"");
  EXPECT_TRUE(identifier("a") == expr_of("a"));
  EXPECT_TRUE(and_(identifier("a"), identifier("b")) == expr_of("a AND b"));
  Statement s = statement_of("SELECT 1");
  Select& sel = *s.as<Query>()->body->as<Select>();
  // Sets single parts of a parsed SELECT and leaves the rest alone. The projection is replaced as
  // a whole, so the literal 1 disappears from the print.
  sel.group_by = group_by_list({identifier("g")});
  sel.projection = {aliased_item(identifier("g"), ident("k"))};
  EXPECT_EQ(to_sql(s), "SELECT g AS k GROUP BY g");
}

TEST(Rewrite, ReplacingAnExpressionWithItsOwnChild) {
  // Two layers of parentheses make two Nested nodes, so the loop below runs twice and ends when
  // the addition is on top.
  Expr e = expr_of("((a + 1))");
  // Unwrap in place: the moved-from child lives inside the node being replaced.
  while (Nested* n = e.as<Nested>()) e = std::move(*n->expr);
  EXPECT_EQ(to_sql(e), "a + 1");
  Expr c = expr_of("(b)");
  // The source of the copy is owned by the object being assigned to. Assignment must finish taking
  // the value before it destroys the old node, or it would read freed memory.
  c = *c.as<Nested>()->expr;  // copy-assign from a child
  EXPECT_EQ(to_sql(c), "b");
}

// ------------------------------------------------------------ depth and size

std::string repeat(std::string_view s, size_t n) {
  // Joins n copies of s, so repeat("f(", 3) gives "f(f(f(". The exact size is reserved first,
  // which avoids growing the string again and again for the very large inputs below.
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// The counterpart to the refusal test that follows: nesting up to 30 levels must stay accepted, so
// the recursion limit cannot be lowered too far without a failure here.
TEST(Depth, ModerateNestingParses) {
  for (size_t n : {1u, 10u, 30u}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(parse("SELECT " + repeat("(", n) + "1" + repeat(")", n), kQuery));
    EXPECT_TRUE(parse("SELECT " + repeat("NOT ", n) + "true", kQuery));
    // The space after each minus sign is needed, because two dashes side by side would begin a
    // comment and swallow the rest.
    EXPECT_TRUE(parse("SELECT " + repeat("- ", n) + "1", kQuery));
    std::string sub = "SELECT 1";
    // A derived table nests more than a plain parenthesis does, so a third of the levels is used:
    // 0, 3 and 10 for the three sizes.
    for (size_t i = 0; i < n / 3; ++i) sub = "SELECT * FROM (" + sub + ") AS s";
    EXPECT_TRUE(parse(sub, kQuery));
    EXPECT_TRUE(parse("SELECT " + repeat("f(", n) + "1" + repeat(")", n), kQuery));
  }
}

TEST(Depth, DeepNestingIsRefusedCleanly) {
  const std::string limit = "sql parser error: recursion limit exceeded";
  // Each text nests through a different construct, so each recursive path in the parser has to
  // count towards the limit. The IS NULL and ::INT chains have no nested text at all, but every
  // step wraps the tree in another node, and they are refused as well.
  std::vector<std::string> texts = {
      "SELECT " + repeat("(", 200) + "1" + repeat(")", 200),
      "SELECT " + repeat("NOT ", 200) + "true",
      "SELECT " + repeat("- ", 200) + "1",
      "SELECT " + repeat("f(", 200) + "1" + repeat(")", 200),
      "SELECT " + repeat("CASE WHEN ", 200) + "1" + repeat(" THEN 1 END", 200),
      "SELECT a" + repeat(" IS NULL", 200),
      "SELECT a" + repeat("::INT", 200),
      "SELECT " + repeat("(SELECT ", 200) + "1" + repeat(")", 200),
      "SELECT * FROM " + repeat("(", 200) + "t" + repeat(")", 200),
      repeat("WITH a AS (", 200) + "SELECT 1" + repeat(") SELECT 1", 200),
      "SELECT x IN " + repeat("(SELECT x IN ", 200) + "(1)" + repeat(")", 200),
      // Unclosed: the limit is met before the missing parentheses.
      "SELECT " + repeat("(", 100000),
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.substr(0, 60));
    auto r = parse(t, kQuery);
    ASSERT_FALSE(r);
    // The exact message matters: a syntax error or a message about a missing parenthesis would
    // also be a refusal, but would mean that the limit was not what stopped the parser.
    EXPECT_EQ(r.error(), limit);
  }
}

// The deepest trees the limit admits parse, print, copy and compare within a
// 4 MiB stack even with the sanitizers' larger frames (they need about
// 1.5 MiB there, a few hundred KiB in optimised builds): a guard against
// frames growing until the depth limit no longer protects the stack.
TEST(Depth, DeepestAcceptedInputFitsAFewMebibytesOfStack) {
  std::vector<std::string> texts;
  // Twenty sizes in four forms give 80 texts around the limit. Some must be accepted and some
  // refused, which the two counts at the end verify, so the range has to move if the limit does.
  for (size_t n = 40; n < 60; ++n) {
    texts.push_back("SELECT " + repeat("f(", n) + "1" + repeat(")", n));
    texts.push_back("SELECT " + repeat("CASE WHEN ", n) + "1" + repeat(" THEN 1 END", n));
    texts.push_back("SELECT " + repeat("(SELECT ", n) + "1" + repeat(")", n));
    texts.push_back("SELECT " + repeat("(", n) + "1" + repeat(")", n) + " FROM t");
  }
  size_t accepted = 0;
  // The worker records its verdict in this flag, and the assertions run on the test's own thread
  // after the join.
  bool failed = false;
  // Does everything that walks the tree on the small stack: parse, copy, print, parse again and
  // compare, as well as destroying the trees at the end of each pass. It captures the locals by
  // reference, which holds only because the thread is joined before they go away.
  auto work = [&] {
    for (const std::string& t : texts) {
      auto r = parse(t, kQuery);
      if (!r) {
        if (r.error() != "sql parser error: recursion limit exceeded") failed = true;
        continue;
      }
      ++accepted;
      Statement copy = (*r)[0];
      std::string printed = to_sql(copy);
      auto again = parse(printed, kQuery);
      if (!again || !((*again)[0] == copy)) failed = true;
    }
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Gives the thread 4096 * 1024 = 4,194,304 bytes, instead of a default that varies between
  // systems. An overflow would end the whole process, not just fail an assertion.
  pthread_attr_setstacksize(&attr, 4096 * 1024);
  pthread_t thread;
  // pthread_create takes a plain function pointer. This lambda captures nothing and so converts to
  // one; the real work arrives through the void pointer and is cast back to its own type.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<decltype(work)*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &work), 0);
  // The join must come before the flag and the counter are read, as it orders the worker's writes
  // before the reads below.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_FALSE(failed);
  // Without these two bounds the test could pass with no deep tree at all, or with the limit out
  // of reach of the texts.
  EXPECT_GT(accepted, 8u);
  EXPECT_LT(accepted, texts.size());
}

// "((SELECT" may open a parenthesised query or a join or expression that
// starts with a subquery; a failed attempt must not be retried at every
// enclosing level (that would take time exponential in the nesting).
TEST(Depth, ParenthesisedSubqueryAttemptsStayCheap) {
  // If each level tried both readings again, the work would double per level: 10 levels cost about
  // a thousand attempts, but 40 levels about 10 to the power of 12. The largest size would then
  // never finish in time.
  for (size_t n : {10u, 20u, 40u}) {
    std::string join = "SELECT * FROM t";
    std::string expr = "SELECT 1";
    for (size_t i = 0; i < n; ++i) {
      join = "SELECT * FROM ((" + join + ") AS a" + std::to_string(i) + " JOIN u ON true)";
      expr = "SELECT ((" + expr + ") + 1)";
    }
    // The position form with IN and an ordinary call with commas open alike, so nested calls raise
    // the same risk of repeated attempts as the parentheses above.
    std::string position = "SELECT " + repeat("position(", n) + "1" + repeat(", x)", n);
    for (const std::string& text : {join, expr, position}) {
      SCOPED_TRACE(text.substr(0, 80));
      auto start = std::chrono::steady_clock::now();
      auto r = parse(text, kQuery);
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The bound is deliberately wide, so a slow machine or an instrumented build stays within
      // it, while exponential growth does not.
      EXPECT_LT(seconds, 5.0);
      // Deeper sizes may pass the recursion limit, and both outcomes are accepted. What counts is
      // a quick answer, and a refusal for no other reason than the limit.
      if (r) {
        expect_round_trip(text);
      } else {
        EXPECT_EQ(r.error(), "sql parser error: recursion limit exceeded");
      }
    }
  }
}

// Every recursive walk over a 30,000-term chain must stay iterative.
void exercise_long_tree(const std::string& text, size_t min_print) {
  // Parses, prints, copies, compares and reparses one very long statement. A walk that recursed
  // once per term would use tens of thousands of stack frames here. Callers pass a lower bound for
  // the print, so that a truncated output is noticed.
  auto r = parse(text, kQuery);
  // The message is cut because an error could quote a large part of the input.
  ASSERT_TRUE(r) << r.error().substr(0, 200);
  std::string printed = to_sql((*r)[0]);
  EXPECT_GE(printed.size(), min_print);
  Statement copy = (*r)[0];
  EXPECT_TRUE(copy == (*r)[0]);
  auto again = parse(printed, kQuery);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)[0] == (*r)[0]);
  // Walk the WHERE clause, counting nodes.
  if (Query* q = copy.as<Query>()) {
    // The node count runs only for a plain SELECT with a WHERE clause. The UNION chain has a set
    // operation as its body, and the long projection has no WHERE, so both skip this part.
    if (Select* s = q->body->as<Select>()) {
      if (s->selection) {
        size_t nodes = 0;
        // The callback only counts and leaves each expression as it is. The walk runs on the copy,
        // after the comparisons are done.
        ASSERT_TRUE(rewrite(*s->selection, [&](Expr&) -> Result<bool> {
          ++nodes;
          return false;
        }));
        // The IN list comes closest to this bound: 30,000 numbers, the column and the list node
        // itself make 30,002. The operator chains have about twice as many nodes or more.
        EXPECT_GT(nodes, 30000u);
      }
    }
  }
}

TEST(Depth, LongChainsAreIterative) {
  const size_t n = 30000;
  std::string in_list = "SELECT a FROM t WHERE a IN (";
  std::string or_chain = "SELECT a FROM t WHERE ";
  std::string and_chain = "SELECT a FROM t WHERE ";
  std::string plus_chain = "SELECT a FROM t WHERE 0";
  std::string unions = "SELECT 1";
  for (size_t i = 0; i < n; ++i) {
    std::string k = std::to_string(i);
    in_list += (i ? ", " : "") + k;
    or_chain += (i ? " OR a = " : "a = ") + k;
    and_chain += (i ? " AND a <> " : "a <> ") + k;
    plus_chain += " + " + k;
    // The UNION chain stops at 5,000 terms, as each of them is a whole SELECT and not a single
    // operator with a literal.
    if (i < 5000) unions += " UNION ALL SELECT " + k;
  }
  in_list += ")";
  // The bounds are loose lower estimates. The digits of 0 to 29,999 add up to 138,890 characters
  // and the separators to 59,998, together above the 180,000 asked for here.
  exercise_long_tree(in_list, 6 * n);
  exercise_long_tree(or_chain, 10 * n);
  exercise_long_tree(and_chain, 10 * n);
  exercise_long_tree(plus_chain, 4 * n);
  exercise_long_tree(unions, 5000 * 10);
  // A wide projection has no chain of operators, but its 30,001 items still have to pass through
  // the same parse, print, copy and compare steps.
  exercise_long_tree("SELECT " + repeat("a, ", n) + "a FROM t", 3 * n);
}

// A bulk insert is long but shallow, so neither the recursion limit nor the input size may cause a
// refusal.
TEST(Depth, OneMebibyteInsertIsOrdinaryInput) {
  std::string text = "INSERT INTO t (a, b, c) VALUES ";
  size_t rows = 0;
  // A row takes far fewer than 64 characters, so the last one added still leaves the text below 1
  // MiB.
  while (text.size() < (1u << 20) - 64) {
    if (rows) text += ", ";
    // Row 100 becomes (100, 'v3', -9.5), since 100 % 97 is 3 and 100 % 13 is 9. The minus sign
    // adds an operator node in each row, so the rows are not made of bare literals alone.
    text += "(" + std::to_string(rows) + ", 'v" + std::to_string(rows % 97) + "', -" +
            std::to_string(rows % 13) + ".5)";
    ++rows;
  }
  auto r = parse(text, kQuery);
  ASSERT_TRUE(r) << r.error();
  const Insert* ins = (*r)[0].as<Insert>();
  ASSERT_NE(ins, nullptr);
  // Counts the rows in the tree against those written, which would reveal a row that was lost or
  // merged with its neighbour.
  EXPECT_EQ(ins->source->body->as<Values>()->rows.size(), rows);
  Statement copy = (*r)[0];
  EXPECT_TRUE(copy == (*r)[0]);
  // The print only has to exceed half a mebibyte, 524,288 characters, which rules out a truncated
  // output without fixing its exact length.
  EXPECT_EQ(to_sql(copy).size() > (1u << 19), true);
}

}  // namespace
}  // namespace quorlix::sql
