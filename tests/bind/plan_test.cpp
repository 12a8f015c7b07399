// SELECT over one input to a bind::Plan: filter, needed columns, keys,
// aggregates, outputs and ORDER BY, and the refusals of the single-table road.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bind.h"
#include "bind/render.h"

namespace quorlix::bind {
namespace {

using testing::render;

// t(a INTEGER, b INTEGER, c TEXT, r REAL, d DECIMAL(2), bl BLOB)
std::vector<arrow::FieldRef> t_fields() {
  // The position in this list is the number used in Plan::columns and in rendered text, so $0 is a
  // and $4 is d. Reordering or inserting fields changes the expected strings throughout these
  // tests.
  return {arrow::field("a", arrow::int64()),   arrow::field("b", arrow::int64()),
          arrow::field("c", arrow::utf8()),    arrow::field("r", arrow::float64()),
          arrow::field("d", arrow::decimal128(12, 2)), arrow::field("bl", arrow::binary())};
}

// Runs text through parse and bind_output, the route shared by the Plan tests. The path is a fixed
// string which CountStarReadsOneColumn expects back in the plan. Passing an empty field list
// models a query whose input has no columns.
Result<Plan> plan_of(std::string_view text, bool prune = true,
                     std::vector<arrow::FieldRef> fields = t_fields()) {
  QX_ASSIGN_OR_RETURN(sql::Query query, parse(text));
  return bind_output(query, fields, std::string("/data/t.parquet"), prune);
}

// Group and aggregate outputs hold just an index, into group_by and aggregates respectively, while
// a plain output holds its own expression. The last line relies on Aggregate being the remaining
// alternative, since std::get throws for a different one.
std::string describe(const Output& o) {
  if (const auto* e = std::get_if<Output::Expr>(&o.value)) return render(e->expression);
  if (const auto* g = std::get_if<Output::Group>(&o.value)) return "group " + std::to_string(g->index);
  return "agg " + std::to_string(std::get<Output::Aggregate>(o.value).index);
}

TEST(Plan, SelectWithoutFrom) {
  auto p = plan_of("SELECT 1", true, {});
  ASSERT_TRUE(p.has_value()) << p.error();
  // The path is still passed in by plan_of, but without a FROM clause the plan names no table.
  EXPECT_FALSE(p->table.has_value());
  EXPECT_TRUE(p->columns.empty());
  ASSERT_EQ(p->outputs.size(), 1u);
  EXPECT_EQ(describe(p->outputs[0]), "1");
  EXPECT_EQ(p->names, std::vector<std::string>{"1"});
  EXPECT_FALSE(p->grouped);
}

TEST(Plan, CountStarReadsOneColumn) {
  auto p = plan_of("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->table, "t");
  EXPECT_EQ(p->path, "/data/t.parquet");
  // COUNT(*) refers to no column, yet the plan still lists column 0.
  EXPECT_EQ(p->columns, std::vector<uint64_t>{0});
  ASSERT_EQ(p->aggregates.size(), 1u);
  // An absent argument is what distinguishes COUNT(*) from COUNT(c), whose argument renders as $2
  // in the Aggregates test.
  EXPECT_FALSE(p->aggregates[0].argument.has_value());
  EXPECT_EQ(p->aggregates[0].kind, Aggregate::Count);
  EXPECT_EQ(p->aggregates[0].type, types::Type::integer());
  // An aggregate makes the plan grouped even without GROUP BY.
  EXPECT_TRUE(p->grouped);
  EXPECT_EQ(describe(p->outputs[0]), "agg 0");
  EXPECT_EQ(p->names, std::vector<std::string>{"COUNT(*)"});
}

TEST(Plan, PruningFlagDecidesNeededColumns) {
  auto pruned = plan_of("SELECT c FROM t WHERE a > 1");
  ASSERT_TRUE(pruned.has_value()) << pruned.error();
  // The filter's column a counts as needed although it is not selected. The list is in field
  // order, so a comes before c even though c is mentioned first.
  EXPECT_EQ(pruned->columns, (std::vector<uint64_t>{0, 2}));
  EXPECT_TRUE(pruned->prune_columns);
  ASSERT_TRUE(pruned->filter.has_value());
  EXPECT_EQ(render(*pruned->filter), "($0 > 1)");
  auto full = plan_of("SELECT a FROM t", false);
  ASSERT_TRUE(full.has_value());
  // With pruning off, the six fields are listed although the query mentions just a.
  EXPECT_EQ(full->columns, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(full->prune_columns);
  auto aggs = plan_of("SELECT COUNT(DISTINCT b), MIN(c) FROM t GROUP BY d");
  ASSERT_TRUE(aggs.has_value()) << aggs.error();
  // Columns are gathered from aggregate arguments and grouping keys alike: b and c give 1 and 2,
  // and the key d gives 4.
  EXPECT_EQ(aggs->columns, (std::vector<uint64_t>{1, 2, 4}));
  EXPECT_TRUE(aggs->aggregates[0].distinct);
  EXPECT_FALSE(aggs->aggregates[1].distinct);
}

TEST(Plan, GroupingAndOutputs) {
  struct GroupCase {
    const char* sql;
    const char* outputs;  // outputs joined by "; ", or the failure message
    // Left empty, this marks a query that must fail, and outputs then holds the message.
    const char* keys;
  };
  // Outputs follow the SELECT order and point back into the key order: selecting b, a under GROUP
  // BY a, b gives group 1, then group 0. A match is made on the whole expression, so a + 1 is
  // accepted when the key is a + 1 but refused when the key is a.
  const GroupCase cases[] = {
      {"SELECT a, SUM(b) FROM t GROUP BY a", "group 0; agg 0", "$0"},
      {"SELECT SUM(b), a FROM t GROUP BY a", "agg 0; group 0", "$0"},
      {"SELECT a + 1 FROM t GROUP BY a + 1", "group 0", "($0 + 1)"},
      {"SELECT b, a FROM t GROUP BY a, b", "group 1; group 0", "$0 | $1"},
      {"SELECT a + 1, SUM(b) FROM t GROUP BY a", "nonaggregate output must match a GROUP BY expression", ""},
      {"SELECT a, COUNT(*) FROM t", "nonaggregate output must match a GROUP BY expression", ""},
      {"SELECT a FROM t GROUP BY 1", "unsupported: GROUP BY literals/ordinals", ""},
      {"SELECT a FROM t GROUP BY 'x'", "unsupported: GROUP BY literals/ordinals", ""},
      {"SELECT a FROM t GROUP BY ALL", "unsupported: GROUP BY modifiers", ""},
      {"SELECT a FROM t GROUP BY a WITH ROLLUP", "unsupported: GROUP BY modifiers", ""},
      {"SELECT SUM(a) + 1 FROM t", "unsupported: scalar function sum", ""},
      {"SELECT MAX(b) FROM t GROUP BY a", "agg 0", "$0"},
  };
  for (const auto& c : cases) {
    auto p = plan_of(c.sql);
    if (*c.keys == 0) {
      ASSERT_FALSE(p.has_value()) << c.sql;
      EXPECT_EQ(p.error(), c.outputs) << c.sql;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.sql << ": " << p.error();
    std::string outputs, keys;
    // A separator goes in before an item unless it is the first, so a single output is just its
    // own description.
    for (const auto& o : p->outputs) outputs += (outputs.empty() ? "" : "; ") + describe(o);
    for (const auto& k : p->group_by) keys += (keys.empty() ? "" : " | ") + render(k);
    EXPECT_EQ(outputs, c.outputs) << c.sql;
    EXPECT_EQ(keys, c.keys) << c.sql;
    EXPECT_TRUE(p->grouped);
  }
}

TEST(Plan, Aggregates) {
  struct AggCase {
    const char* item;
    const char* result;  // "kind type distinct argument" or the failure message
  };
  // SUM over the decimal column keeps its scale of 2, whereas AVG gives Float for both integer and
  // decimal arguments. A NULL argument leaves SUM and AVG with type Null. MAX accepts the REAL
  // column that SUM and AVG refuse.
  const AggCase cases[] = {
      {"SUM(a)", "0 Int 0 $0"},
      {"sum(d)", "0 Decimal(2) 0 $4"},
      {"AVG(a)", "2 Float 0 $0"},
      {"AVG(d)", "2 Float 0 $4"},
      {"SUM(NULL)", "0 Null 0 NULL:Null"},
      {"AVG(NULL)", "2 Null 0 NULL:Null"},
      {"COUNT(c)", "1 Int 0 $2"},
      {"COUNT(DISTINCT c)", "1 Int 1 $2"},
      {"COUNT(ALL c)", "1 Int 0 $2"},
      {"MIN(c)", "3 Text 0 $2"},
      {"MAX(r)", "4 Float 0 $3"},
      {"SUM(DISTINCT a + b)", "0 Int 1 ($0 + $1)"},
      {"SUM(r)", "expected numeric type, got Float"},
      {"AVG(r)", "expected numeric type, got Float"},
      {"SUM(c)", "expected numeric type, got Text"},
      {"MIN(bl)", "unsupported: binary MIN/MAX"},
      {"MIN(*)", "MIN/MAX require an expression"},
      {"SUM(*)", "SUM/AVG require an expression"},
      {"AVG(*)", "SUM/AVG require an expression"},
      {"SUM(t.*)", "unsupported: named aggregate arguments"},
      {"SUM(x => a)", "unsupported: named aggregate arguments"},
      {"COUNT(a, b)", "unsupported: aggregate DISTINCT/clauses/arity"},
      {"COUNT()", "unsupported: aggregate DISTINCT/clauses/arity"},
      {"COUNT(a) FILTER (WHERE a > 1)", "unsupported: aggregate modifiers"},
      {"COUNT(a) OVER ()", "unsupported: aggregate modifiers"},
      {"SUM(zz)", "unknown or ambiguous column: zz"},
  };
  for (const auto& c : cases) {
    std::string text = std::string("SELECT ") + c.item + " FROM t";
    auto p = plan_of(text);
    // The table has no separate success flag. If a row expected to bind fails instead, its message
    // is compared with the descriptive string and the mismatch is reported.
    if (!p.has_value()) {
      EXPECT_EQ(p.error(), c.result) << text;
      continue;
    }
    ASSERT_EQ(p->aggregates.size(), 1u) << text;
    const Agg& agg = p->aggregates[0];
    // The kind is printed as its enum number, so the table fixes the order: SUM is 0, COUNT 1, AVG
    // 2, MIN 3 and MAX 4. Renumbering the enum means changing these strings.
    std::string got = std::to_string(static_cast<int>(agg.kind)) + " " + agg.type.debug() + " " +
                      (agg.distinct ? "1" : "0") + " " + (agg.argument ? render(*agg.argument) : "*");
    EXPECT_EQ(got, c.result) << text;
    // The output's type must agree with the type of the aggregate it refers to.
    EXPECT_EQ(p->types[0], agg.type) << text;
  }
}

TEST(Plan, OrderBy) {
  struct OrderCase {
    const char* sql;
    // Indexes count outputs from zero while SQL ordinals count from one, so ORDER BY 1 becomes
    // index 0, and ordinal 0 is out of range.
    const char* result;  // "index desc nulls_first; ..." or the message
  };
  // Without a NULLS clause the last flag stays 0 for ascending and descending keys alike, as ORDER
  // BY s DESC shows with 1 1 0. When two outputs share a name, ordering by it is refused as
  // ambiguous.
  const OrderCase cases[] = {
      {"SELECT a AS x FROM t ORDER BY x", "0 0 0"},
      {"SELECT a AS x FROM t ORDER BY 1", "0 0 0"},
      {"SELECT a, b FROM t ORDER BY b DESC NULLS FIRST, 1 ASC NULLS LAST", "1 1 1; 0 0 0"},
      {"SELECT a AS \"X\" FROM t ORDER BY \"X\"", "0 0 0"},
      {"SELECT a AS x FROM t ORDER BY 2", "ORDER BY ordinal out of range"},
      {"SELECT a AS x FROM t ORDER BY 0", "ORDER BY ordinal out of range"},
      {"SELECT a AS x FROM t ORDER BY 1.5", "ORDER BY ordinal out of range"},
      // An unquoted name meets an output in any case, a quoted one exactly.
      {"SELECT A FROM t ORDER BY a", "0 0 0"},
      {"SELECT a AS x FROM t ORDER BY \"X\"", "ORDER BY name must identify one output column"},
      {"SELECT a, b AS a FROM t ORDER BY a", "ORDER BY name must identify one output column"},
      {"SELECT a FROM t ORDER BY t.a", "unsupported: ORDER BY must name an output or ordinal"},
      {"SELECT a FROM t ORDER BY a + 1", "unsupported: ORDER BY must name an output or ordinal"},
      {"SELECT a FROM t ORDER BY 'a'", "unsupported: ORDER BY expression"},
      {"SELECT a FROM t ORDER BY ALL", "unsupported: ORDER BY ALL"},
      {"SELECT a, SUM(b) AS s FROM t GROUP BY a ORDER BY s DESC", "1 1 0"},
  };
  for (const auto& c : cases) {
    auto p = plan_of(c.sql);
    if (!p.has_value()) {
      EXPECT_EQ(p.error(), c.result) << c.sql;
      continue;
    }
    std::string got;
    for (const Order& o : p->order) {
      // The text for one key is index, descending flag, nulls-first flag: b DESC NULLS FIRST on
      // the second output gives 1 1 1.
      got += (got.empty() ? "" : "; ") + std::to_string(o.index) + " " + (o.descending ? "1" : "0") + " " +
             (o.nulls_first ? "1" : "0");
    }
    EXPECT_EQ(got, c.result) << c.sql;
  }
}

TEST(Plan, OutputNamesAsPrinted) {
  auto p = plan_of("SELECT a+1, A, \"a\", a AS N, a IN (), 1.50, TRUE, c AS \"Mixed\", (a), -a, CAST(a AS TEXT) FROM t");
  ASSERT_TRUE(p.has_value()) << p.error();
  // An output without an alias is named by its expression as printed from the parsed form, so a+1
  // gains spaces and TRUE becomes lower case, while 1.50 keeps its final zero and A its case. An
  // unquoted alias is folded, N to n, and a quoted one such as Mixed is kept.
  EXPECT_EQ(p->names, (std::vector<std::string>{"a + 1", "A", "\"a\"", "n", "a IN ()", "1.50", "true", "Mixed",
                                                "(a)", "-a", "CAST(a AS TEXT)"}));
  auto aggregates = plan_of("SELECT count(*), SUM(DISTINCT a), Max(c) FROM t");
  ASSERT_TRUE(aggregates.has_value()) << aggregates.error();
  // Function names keep the case they were written in, although the function itself is recognised
  // in any case.
  EXPECT_EQ(aggregates->names, (std::vector<std::string>{"count(*)", "SUM(DISTINCT a)", "Max(c)"}));
}

TEST(Plan, Wildcards) {
  auto star = plan_of("SELECT * FROM t");
  ASSERT_TRUE(star.has_value()) << star.error();
  EXPECT_EQ(star->names, (std::vector<std::string>{"a", "b", "c", "r", "d", "bl"}));
  auto qualified = plan_of("SELECT t.* FROM t");
  ASSERT_TRUE(qualified.has_value()) << qualified.error();
  // The whole plans are compared, so a wildcard qualified with the table's name must leave no
  // trace in any compared part.
  EXPECT_EQ(*qualified, *star);
  EXPECT_EQ(plan_of("SELECT x.* FROM t").error(), "wildcard has no matching input columns");
  EXPECT_EQ(plan_of("SELECT * EXCLUDE (a) FROM t").error(), "unsupported: wildcard modifiers");
  // Even an unqualified wildcard is refused when it would expand to nothing.
  EXPECT_EQ(plan_of("SELECT * FROM t", true, {}).error(), "wildcard has no matching input columns");
  EXPECT_EQ(plan_of("SELECT abs(a).* FROM t").error(), "unsupported: expression wildcard");
  EXPECT_EQ(plan_of("SELECT a, (a).* EXCLUDE (b) FROM t").error(), "unsupported: expression wildcard");

  // Without a table, qualified wildcards select by the part before the last dot.
  std::vector<arrow::FieldRef> joined = {arrow::field("x.k", arrow::int64()), arrow::field("y.k", arrow::utf8()),
                                         arrow::field("y.v", arrow::int64())};
  // The item is built by hand so that expand_wildcards can be called directly, with field names
  // that already carry their qualifier.
  std::vector<sql::SelectItem> items(1);
  items[0].kind = sql::SelectItemKind::QualifiedWildcard;
  items[0].qualifier.parts.push_back(sql::ident("y"));
  auto expanded = expand_wildcards(items, joined, std::nullopt);
  ASSERT_TRUE(expanded.has_value()) << expanded.error();
  // The qualifier y selects y.k and y.v and passes over x.k, even though x.k and y.k share their
  // last part.
  ASSERT_EQ(expanded->size(), 2u);
  // The alias drops the qualifier, so the visible name is k.
  EXPECT_EQ((*expanded)[0].alias.value, "k");
  EXPECT_EQ((*expanded)[1].alias.value, "v");
  EXPECT_EQ((*expanded)[1].expr.as<sql::Ident>()->value, "y.v");
  // The quote style keeps y.v a single identifier whose name contains a dot, instead of a column v
  // qualified by y.
  EXPECT_EQ((*expanded)[1].expr.as<sql::Ident>()->quote_style, '"');
  // The qualifier now has two parts, y and z, which is refused rather than matched against the
  // field names.
  items[0].qualifier.parts.push_back(sql::ident("z"));
  EXPECT_EQ(expand_wildcards(items, joined, std::nullopt).error(), "unsupported: qualified wildcard namespace");
}

TEST(Plan, Filter) {
  auto null_filter = plan_of("SELECT a FROM t WHERE NULL");
  ASSERT_TRUE(null_filter.has_value()) << null_filter.error();
  // A bare NULL has no boolean type of its own in the query, so the filter must be given one
  // during binding.
  EXPECT_EQ(null_filter->filter->type, types::Type::boolean());
  // Numbers and text are not converted to a truth value.
  EXPECT_EQ(plan_of("SELECT a FROM t WHERE 1").error(), "WHERE requires boolean");
  EXPECT_EQ(plan_of("SELECT a FROM t WHERE c").error(), "WHERE requires boolean");
}

TEST(Plan, RefusalsOfTheSingleTableRoad) {
  // Each query breaks one restriction of this route, and several constructs share a message, so
  // the text identifies the group of constructs and not the exact one.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT a FROM t LIMIT 1", "unsupported: query modifiers/CTE/LIMIT"},
      {"SELECT a FROM t OFFSET 1", "unsupported: query modifiers/CTE/LIMIT"},
      {"WITH w AS (SELECT 1) SELECT a FROM t", "unsupported: query modifiers/CTE/LIMIT"},
      {"SELECT DISTINCT a FROM t", "unsupported: SELECT modifiers"},
      {"SELECT a FROM t GROUP BY a HAVING a > 1", "unsupported: SELECT modifiers"},
      {"SELECT a FROM t AS x", "unsupported: table expressions/aliases"},
      {"SELECT a FROM read_parquet('x.parquet')", "unsupported: table expressions/aliases"},
      {"SELECT a FROM (SELECT 1 AS a)", "unsupported: table expressions/aliases"},
      {"SELECT a FROM s.t", "unsupported: qualified/quoted table names"},
      {"SELECT a FROM \"t\"", "unsupported: qualified/quoted table names"},
      {"SELECT a FROM t JOIN u ON t.a = u.a", "unsupported: joins/multiple tables"},
      {"SELECT a FROM t, u", "unsupported: joins/multiple tables"},
      {"SELECT a FROM t UNION SELECT a FROM t", "unsupported: set operations/subqueries"},
      {"(SELECT a FROM t)", "unsupported: set operations/subqueries"},
      {"VALUES (1)", "unsupported: set operations/subqueries"},
  };
  for (const auto& [text, message] : cases) {
    auto p = plan_of(text);
    ASSERT_FALSE(p.has_value()) << text;
    EXPECT_EQ(p.error(), message) << text;
  }
  // The table name is folded to lower case.
  auto upper = plan_of("SELECT a FROM T_1");
  ASSERT_TRUE(upper.has_value()) << upper.error();
  EXPECT_EQ(upper->table, "t_1");
}

TEST(Parse, Limits) {
  std::string query = "SELECT 1";
  // Trailing spaces bring the text to exactly kMaxQueryBytes without changing the statement, which
  // shows that the limit itself is still accepted; one more space goes over it.
  std::string padded = query + std::string(kMaxQueryBytes - query.size(), ' ');
  EXPECT_TRUE(parse(padded).has_value());
  EXPECT_EQ(parse(padded + " ").error(), "unsupported: SQL >64 KiB");
  // This text is also malformed and deeply nested, yet the size message is expected, so the length
  // must be checked before parsing.
  EXPECT_EQ(parse(std::string(kMaxQueryBytes + 1, '(')).error(), "unsupported: SQL >64 KiB");
  EXPECT_EQ(parse("SELECT 1; SELECT 2").error(), "unsupported: exactly one SELECT required");
  // Empty text holds zero statements and gets the same message as two statements.
  EXPECT_EQ(parse("").error(), "unsupported: exactly one SELECT required");
  EXPECT_EQ(parse("INSERT INTO t VALUES (1)").error(), "unsupported: only SELECT");
  EXPECT_TRUE(parse("SELECT a FROM t WHERE a IN ()").has_value());
  // Searching backwards from position 0 can match just at the start, so this tests the prefix and
  // leaves the parser's own wording open.
  EXPECT_EQ(parse("SELECT FROM WHERE").error().rfind("sql parser error: ", 0), 0u);
  // The parentheses are balanced and the query is short, so nesting depth is the reason for
  // refusal. The parser must return an error here and not run out of stack.
  std::string deep = "SELECT " + std::string(200, '(') + "1" + std::string(200, ')');
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace quorlix::bind
