// Operator trees the planner builds for single-input queries, the passes that
// follow (inlining, pruning, shared reads), estimates, and the refusals.
#include <random>
#include <set>

#include "fixture.h"
#include "mixed_numeric/plans.h"
#include "prune.h"

namespace quorlix::planner_test {
namespace {

// Each operator is printed as its name, its output columns in brackets, its estimated rows and
// then its inputs in parentheses. Table t has 100 rows and u has 40. Trees are compared as whole
// strings, so a changed estimate fails a case just as a changed operator does.
TEST_F(PlannerFixture, PlanShapes) {
  struct Case {
    const char* sql;
    const char* tree;
  };
  // In the query with HAVING, a runs from 0 to 99, so a > 10 keeps 89 rows. The HAVING condition
  // has no statistics to use and keeps a quarter, 22.25 rounded up to 23, before the LIMIT cuts
  // the estimate to 3. EXCEPT is built from a union: each arm gains a __set_side column, one
  // Aggregate per key yields __set_min and __set_max, and a Filter over those two decides which
  // keys remain. Its estimate stays at 100 + 40 = 140.
  const Case cases[] = {
      {"SELECT a FROM t", "ProjectSort[a]100(Rename[t.a]100(Scan[a]100))"},
      {"SELECT * FROM t", "ProjectSort[a,b,c]100(Rename[t.a,t.b,t.c]100(Scan[a,b,c]100))"},
      {"SELECT 1", "ProjectSort[1]1(One[]1)"},
      {"SELECT T.A FROM t AS T", "ProjectSort[T.A]100(Rename[t.a]100(Scan[a]100))"},
      {"SELECT a, count(*) FROM t GROUP BY a",
       "ProjectSort[a,count(*)]100(Aggregate[__m2_1,__m2_2]100(Rename[t.a]100(Scan[a]100)))"},
      {"SELECT count(*) FROM t", "ProjectSort[count(*)]100(Aggregate[__m2_1]100(Rename[t.a]100(Scan[a]100)))"},
      {"SELECT b, sum(a) AS s FROM t WHERE a > 10 GROUP BY b HAVING sum(a) > 5 ORDER BY s DESC LIMIT 3",
       "Limit[b,s]3(ProjectSort[b,s]23(Filter[__m2_1,__m2_2]23(Aggregate[__m2_1,__m2_2]89("
       "Filter[t.a,t.b]89(Rename[t.a,t.b]100(Scan[a,b]100))))))"},
      {"SELECT DISTINCT b FROM t ORDER BY b LIMIT 3",
       "Limit[b]3(Aggregate[b]100(ProjectSort[b]100(Rename[t.b]100(Scan[b]100))))"},
      {"SELECT a FROM t UNION SELECT a FROM u",
       "ProjectSort[a]140(Aggregate[__set_key_0]140(UnionAll[__set_key_0]140("
       "ProjectSort[a]100(Rename[t.a]100(Scan[a]100)) ProjectSort[a]40(Rename[u.a]40(Scan[a]40)))))"},
      {"SELECT a FROM t EXCEPT SELECT a FROM u",
       "ProjectSort[a]140(ColumnProject[__set_key_0]140(Filter[__set_key_0,__set_min,__set_max]140("
       "Aggregate[__set_key_0,__set_min,__set_max]140(UnionAll[__set_key_0,__set_side]140("
       "ProjectSort[__set_key_0,__set_side]100(ProjectSort[a]100(Rename[t.a]100(Scan[a]100))) "
       "ProjectSort[__set_key_0,__set_side]40(ProjectSort[a]40(Rename[u.a]40(Scan[a]40))))))))"},
      {"SELECT a FROM t UNION ALL SELECT a FROM u",
       "UnionAll[a]140(ProjectSort[a]100(Rename[t.a]100(Scan[a]100)) ProjectSort[a]40(Rename[u.a]40(Scan[a]40)))"},
      // A CTE read once is inlined; read twice it stays materialised under one id.
      {"WITH c AS (SELECT a FROM t) SELECT * FROM c",
       "ProjectSort[a]100(Rename[c.a]100(ProjectSort[a]100(Rename[t.a]100(Scan[a]100))))"},
      {"WITH c AS (SELECT a FROM t) SELECT a FROM c UNION ALL SELECT a FROM c",
       "UnionAll[a]200(ProjectSort[a]100(Rename[c.a]100(CteMaterialize[a]100(ProjectSort[a]100(Rename[t.a]100("
       "Scan[a]100))))) ProjectSort[a]100(Rename[c.a]100(CteMaterialize[a]100(ProjectSort[a]100(Rename[t.a]100("
       "Scan[a]100))))))"},
      // The same file read twice is read once.
      {"SELECT a, b FROM t UNION ALL SELECT a, b FROM t",
       "UnionAll[a,b]200(ProjectSort[a,b]100(Rename[t.a,t.b]100(SharedScan[a,b]100(Scan[a,b]100))) "
       "ProjectSort[a,b]100(Rename[t.a,t.b]100(SharedScan[a,b]100(Scan[a,b]100))))"},
      // A narrower read of the same file is served by the wider one.
      {"SELECT a, c FROM t UNION ALL SELECT a, a FROM t",
       "UnionAll[a,c]200(ProjectSort[a,c]100(Rename[t.a,t.c]100(SharedScan[a,c]100(Scan[a,c]100))) "
       "ProjectSort[a,a]100(Rename[t.a]100(ColumnProject[a]100(SharedScan[a,c]100(Scan[a,c]100)))))"},
      {"SELECT a FROM t WHERE a BETWEEN 10 AND 19", "ProjectSort[a]10(Filter[t.a]10(Rename[t.a]100(Scan[a]100)))"},
      // An alias column list renames every file column.
      {"SELECT z.p FROM t AS z (p, q, r)", "ProjectSort[z.p]100(Rename[z.p]100(Scan[a]100))"},
      {"SELECT q FROM t AS z (p, q, r)", "ProjectSort[q]100(Rename[z.q]100(Scan[b]100))"},
      {"SELECT x FROM (SELECT a AS x FROM t)", "ProjectSort[x]100(ProjectSort[x]100(Rename[t.a]100(Scan[a]100)))"},
      {"SELECT s.x FROM (SELECT a AS x FROM t) AS s",
       "ProjectSort[s.x]100(Rename[s.x]100(ProjectSort[x]100(Rename[t.a]100(Scan[a]100))))"},
      // Generated names skip the statement's own words.
      {"SELECT a AS __m2_1, count(*) FROM t GROUP BY a",
       "ProjectSort[__m2_1,count(*)]100(Aggregate[__m2_2,__m2_3]100(Rename[t.a]100(Scan[a]100)))"},
      {"SELECT a + 1 AS k, count(*) FROM t GROUP BY k",
       "ProjectSort[k,count(*)]100(Aggregate[__m2_1,__m2_2]100(Rename[t.a]100(Scan[a]100)))"},
      {"SELECT a FROM t LIMIT 0", "Limit[a]0(ProjectSort[a]100(Rename[t.a]100(Scan[a]100)))"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(c.sql), c.tree) << c.sql;
}

// Each statement must fail with exactly this message, which plan() returns behind the prefix
// "error: ". Several messages differ by a detail, so the table also fixes which check answers
// first when a statement breaks more than one rule.
TEST_F(PlannerFixture, Refusals) {
  add_view("v1", "SELECT a, b FROM t");
  // The view has three output columns but two names. Registering it succeeds, and the mismatch is
  // reported once a query reads the view. The same holds for the view below that selects from
  // itself.
  add_view("vcols", "SELECT a, b, c FROM t", {"x", "y"});
  add_view("loop", "SELECT * FROM loop");
  struct Case {
    const char* sql;
    const char* message;
  };
  // The body of a CTE is bound before its column aliases are refused, so the CTE that selects nope
  // reports the unknown column. A CTE sees only those defined before it, hence b cannot read a.
  // The LIMIT 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold,
  // while 5.0 and 1e3 are refused for their form although their values are whole.
  const Case cases[] = {
      {"SELECT a FROM nope", "unknown table: nope"},
      {"SELECT a FROM \"T\"", "unknown table: \"t\""},
      {"SELECT * FROM vcols", "semantic: view column count mismatch"},
      {"SELECT * FROM loop", "semantic: circular view: loop"},
      {"SELECT * FROM t AS z (p, q)", "table alias column count mismatch"},
      {"SELECT * FROM d", "unsupported: relational wildcard over dotted input names"},
      {"SELECT a FROM t UNION ALL SELECT a, b FROM u", "UNION column count mismatch"},
      {"SELECT 1 UNION SELECT 2 ORDER BY 1", "unsupported: UNION modifiers"},
      {"SELECT 1 UNION SELECT 2 LIMIT 1", "unsupported: UNION modifiers"},
      {"SELECT a FROM t EXCEPT ALL SELECT a FROM u", "unsupported: set operation quantifier"},
      {"WITH RECURSIVE c AS (SELECT 1) SELECT * FROM c", "unsupported: recursive CTE"},
      {"WITH c (x) AS (SELECT 1) SELECT * FROM c", "unsupported: CTE column aliases"},
      {"WITH c (x) AS (SELECT nope FROM t) SELECT * FROM c", "unknown or ambiguous column: nope"},
      {"WITH b AS (SELECT x FROM a), a AS (SELECT 1 AS x) SELECT * FROM b", "unknown table: a"},
      {"SELECT a FROM t HAVING a > 1", "unsupported: HAVING without aggregation"},
      {"SELECT DISTINCT ON (a) a FROM t", "unsupported: DISTINCT ON"},
      {"SELECT a FROM t LIMIT 5 OFFSET 1", "unsupported: LIMIT/OFFSET"},
      {"SELECT a FROM t LIMIT +5", "unsupported: LIMIT/OFFSET"},
      {"SELECT a FROM t LIMIT '5'", "unsupported: LIMIT"},
      {"SELECT a FROM t LIMIT 5.0", "invalid LIMIT"},
      {"SELECT a FROM t LIMIT 1e3", "invalid LIMIT"},
      {"SELECT a FROM t LIMIT 18446744073709551616", "invalid LIMIT"},
      {"SELECT a FROM t WHERE a", "WHERE/ON requires boolean"},
      {"SELECT b, count(*) FROM t GROUP BY b ORDER BY 3", "ORDER BY ordinal out of range"},
      {"SELECT c, count(*) FROM t GROUP BY b", "unknown or ambiguous column: c"},
      {"SELECT * FROM read_parquet('t.parquet')",
       "unsupported: local file readers are disabled; enable the Session local-files capability"},
      {"SELECT * FROM read_parquet(b)", "unsupported: local reader requires a string literal path"},
      {"SELECT * FROM read_parquet()", "unsupported: local reader requires exactly one literal path"},
      {"SELECT * FROM read_parquet('a', 'b')", "unsupported: local reader requires exactly one literal path"},
      {"SELECT * FROM (t JOIN u ON t.a = u.a) AS j", "unsupported: alias on parenthesized join"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(c.sql), std::string("error: ") + c.message) << c.sql;
}

// Names are looked up among CTEs first, then views, then tables. The view u therefore replaces the
// table u, and a CTE named u replaces both.
TEST_F(PlannerFixture, ViewsExpandAndHideTables) {
  add_view("v1", "SELECT a, b FROM t WHERE a < 10");
  add_view("v2", "SELECT a FROM v1", {"k"});
  add_view("u", "SELECT 7 AS seven");  // a view named like a table hides it
  // The column list of v2 adds Rename[k] above its query, and the reference to the view adds
  // Rename[v2.k] above that. v1 still produces a and b, so a ColumnProject on top of it drops b.
  // The estimate of 10 comes from a < 10 over the values 0 to 99 and is carried up unchanged.
  EXPECT_EQ(plan("SELECT k FROM v2"),
            "ProjectSort[k]10(Rename[v2.k]10(Rename[k]10(ProjectSort[a]10(Rename[v1.a]10(ColumnProject[a]10("
            "ProjectSort[a,b]10(Filter[t.a,t.b]10(Rename[t.a,t.b]100(Scan[a,b]100)))))))))");
  EXPECT_EQ(plan("SELECT seven FROM u"), "ProjectSort[seven]1(Rename[u.seven]1(ProjectSort[seven]1(One[]1)))");
  // A CTE hides a view of the same name.
  EXPECT_EQ(plan("WITH u AS (SELECT a FROM t) SELECT a FROM u"),
            "ProjectSort[a]100(Rename[u.a]100(ProjectSort[a]100(Rename[t.a]100(Scan[a]100))))");
}

TEST_F(PlannerFixture, ViewDepthAndCountLimits) {
  // v0 reads t; v<i> reads v<i-1>: 64 nested views expand, a 65th level fails.
  add_view("v0", "SELECT a FROM t");
  for (int i = 1; i <= 64; ++i) add_view("v" + std::to_string(i), "SELECT a FROM v" + std::to_string(i - 1));
  // Reading v63 expands v63 down to v0, which is 64 views. v64 needs one more level.
  EXPECT_TRUE(prepare("SELECT a FROM v63"));
  EXPECT_EQ(plan("SELECT a FROM v64"), "error: view expansion memory/depth budget exceeded");
  // 256 references of one view plan; the 257th fails even without nesting.
  std::string many = "SELECT a FROM v0";
  // The string starts with one reference and the loop adds 255, so it holds exactly 256. These
  // references sit side by side, which shows that the count is limited separately from the nesting
  // depth.
  for (int i = 1; i < 256; ++i) many += " UNION ALL SELECT a FROM v0";
  EXPECT_TRUE(prepare(many));
  EXPECT_EQ(plan(many + " UNION ALL SELECT a FROM v0"), "error: view expansion memory/depth budget exceeded");
}

TEST_F(PlannerFixture, CancelledViewExpansion) {
  add_view("v0", "SELECT a FROM t");
  // The flag is raised before planning starts, so the error shows that view expansion itself looks
  // at it. Without the flag the same statement would plan normally.
  options_.cancel->store(true);
  EXPECT_EQ(plan("SELECT a FROM v0"), "error: cancelled: query execution");
}

TEST_F(PlannerFixture, LocalParquetFiles) {
  allow_local_files();
  // Without an alias, the columns are qualified by the function name read_parquet. With an alias,
  // as in the next check, they are qualified by the alias alone.
  EXPECT_EQ(plan("SELECT a FROM read_parquet('u.parquet')"),
            "ProjectSort[a]40(Rename[read_parquet.a]40(Scan[a]40))");
  EXPECT_EQ(plan("SELECT f.b FROM read_parquet('u.parquet') AS f WHERE f.a > 80"),
            "ProjectSort[f.b]9(ColumnProject[f.b]9(Filter[f.a,f.b]9(Rename[f.a,f.b]40(Scan[a,b]40))))");
  EXPECT_EQ(plan("SELECT * FROM read_csv('u.csv')"), "error: unsupported: only Parquet files in this test");
  // Only the prefix is compared, which leaves the wording of the failure to open the file free.
  EXPECT_EQ(plan("SELECT * FROM read_parquet('missing.parquet')").substr(0, 7), "error: ");
}

// Turning optimisation off has to switch off all the follow-up passes together. The expected trees
// below differ from those for the same statements in PlanShapes only through these passes, which
// makes the two tests useful to read side by side.
TEST_F(PlannerFixture, OptimisationOffKeepsThePlanAsBuilt) {
  options_.optimise = false;
  // Without the flag: no CTE wrapper, no pruning, no shared read, rows / 4 filters.
  EXPECT_EQ(plan("WITH c AS (SELECT a FROM t) SELECT a FROM c UNION ALL SELECT a FROM c"),
            "UnionAll[a]200(ProjectSort[a]100(Rename[c.a]100(ProjectSort[a]100(Rename[t.a,t.c]100(Scan[a,c]100)))) "
            "ProjectSort[a]100(Rename[c.a]100(ProjectSort[a]100(Rename[t.a,t.c]100(Scan[a,c]100)))))");
  // The filter keeps 100 / 4 = 25 rows here. With optimisation on, the column bounds give 10 for
  // the same range.
  EXPECT_EQ(plan("SELECT a FROM t WHERE a BETWEEN 10 AND 19"),
            "ProjectSort[a]25(Filter[t.a]25(Rename[t.a]100(Scan[a]100)))");
  EXPECT_EQ(plan("SELECT a, b FROM t UNION ALL SELECT a, b FROM t"),
            "UnionAll[a,b]200(ProjectSort[a,b]100(Rename[t.a,t.b]100(Scan[a,b]100)) "
            "ProjectSort[a,b]100(Rename[t.a,t.b]100(Scan[a,b]100)))");
  // With pruning off but optimisation on, shared reads are still chosen.
  options_.optimise = true;
  options_.column_pruning = false;
  // Without pruning the scans keep column c, which neither arm selects, so the shared read covers
  // all three columns.
  EXPECT_EQ(plan("SELECT a, b FROM t UNION ALL SELECT a, b FROM t"),
            "UnionAll[a,b]200(ProjectSort[a,b]100(Rename[t.a,t.b,t.c]100(SharedScan[a,b,c]100(Scan[a,b,c]100))) "
            "ProjectSort[a,b]100(Rename[t.a,t.b,t.c]100(SharedScan[a,b,c]100(Scan[a,b,c]100))))");
}

TEST_F(PlannerFixture, SharedReadsRespectTheMemoryShare) {
  // t(a, b) holds 100 x (9 + 33) + 4096 = 8296 bytes; one shared read may take
  // an eighth of the memory.
  const std::string sql = "SELECT a, b FROM t UNION ALL SELECT a, b FROM t";
  // An eighth of this budget is exactly 8296 bytes, so the limit is inclusive. One byte less below
  // makes the share too small and the file is read twice.
  options_.memory_bytes = 8296 * 8;
  EXPECT_NE(plan(sql).find("SharedScan"), std::string::npos);
  options_.memory_bytes = 8296 * 8 - 1;
  EXPECT_EQ(plan(sql).find("SharedScan"), std::string::npos);
  // All shared reads together may take a quarter. t(a, c) = 100 x 18 + 4096 =
  // 5896, u(a) = 40 x 9 + 4096 = 4456, d(x.y) = 3 x 9 + 4096 = 4123 bytes; by
  // benefit t then u are taken (10352 bytes) and d no longer fits in 11792.
  options_.memory_bytes = 5896 * 8;
  // The budget is 47168 bytes, so one read may take 5896 and all of them together 11792. The wide
  // read of t uses its single share in full. Adding d to t and u would need 14475 bytes.
  auto p = prepare(
      "SELECT a, c FROM t UNION ALL SELECT a, c FROM t UNION ALL SELECT a, a FROM u UNION ALL "
      "SELECT a, a FROM u UNION ALL SELECT y, y FROM d UNION ALL SELECT y, y FROM d");
  ASSERT_TRUE(p) << p.error();
  const std::string tree = render(p->root);
  EXPECT_NE(tree.find("SharedScan[a,c]100"), std::string::npos) << tree;
  EXPECT_NE(tree.find("SharedScan[a]40"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("SharedScan[x.y]"), std::string::npos) << tree;
  // The quarter is now 15915 bytes. This statement reads only a from t, which takes 100 x 9 + 4096
  // = 4996 bytes, so t, u and d need 4996 + 4456 + 4123 = 13575 together and d is shared as well.
  options_.memory_bytes = 5896 * 8 + 4123 * 4;
  EXPECT_NE(render(prepare("SELECT y FROM d UNION ALL SELECT y FROM d UNION ALL SELECT a FROM t UNION ALL "
                           "SELECT a FROM t UNION ALL SELECT a FROM u UNION ALL SELECT a FROM u")
                       ->root)
                .find("SharedScan[x.y]"),
            std::string::npos);
}

// CTE materialisations and shared reads use the same operator and the same id space, told apart by
// the shared flag. If both started counting at 1, the CTE over u and the read of t would carry one
// id for different contents.
TEST_F(PlannerFixture, SharedReadIdsStartAboveCteIds) {
  auto p = prepare(
      "WITH c AS (SELECT a FROM u) SELECT a FROM c UNION ALL SELECT a FROM c UNION ALL SELECT a FROM t "
      "UNION ALL SELECT a FROM t");
  ASSERT_TRUE(p) << p.error();
  std::vector<std::pair<uint64_t, bool>> ids;
  // A std::function is needed because the lambda calls itself. A node is recorded before its
  // children are visited, so the ids come out in the order of the UNION ALL arms.
  std::function<void(const rel::Node&)> visit = [&](const rel::Node& n) {
    if (const auto* m = n.as<rel::op::CteMaterialize>()) ids.emplace_back(m->id, m->shared);
    for (const rel::Node* c : cte::children(n)) visit(*c);
  };
  visit(p->root);
  // Both references to the CTE carry id 1, and both reads of t carry id 2 with the shared flag
  // set.
  std::vector<std::pair<uint64_t, bool>> expected = {{1, false}, {1, false}, {2, true}, {2, true}};
  EXPECT_EQ(ids, expected);
}

TEST_F(PlannerFixture, ScanStatistics) {
  auto p = prepare("SELECT * FROM t");
  ASSERT_TRUE(p) << p.error();
  // The tree for this statement is a chain of operators with one input each, so following the
  // first child is enough to reach the scan.
  const rel::Node* n = &p->root;
  while (!n->is<rel::op::Scan>()) n = cte::children(*n).front();
  const auto& scan = *n->as<rel::op::Scan>();
  EXPECT_EQ(scan.projection, (std::vector<size_t>{0, 1, 2}));
  // a: 0..99 over two row groups; b: text; c: 0..6 with ten NULLs.
  EXPECT_EQ(scan.distinct, (std::vector<uint64_t>{100, 100, 7}));
  ASSERT_TRUE(scan.statistics[0].bounds);
  EXPECT_EQ(scan.statistics[0].bounds->first, 0);
  EXPECT_EQ(scan.statistics[0].bounds->second, 99);
  EXPECT_EQ(scan.statistics[0].null_count, 0u);
  EXPECT_FALSE(scan.statistics[1].bounds);
  EXPECT_EQ(scan.statistics[2].null_count, 10u);
  EXPECT_EQ(scan.statistics[2].bounds->second, 6);
  EXPECT_EQ(scan.statistics[2].rows, 100u);
}

TEST_F(PlannerFixture, FilterEstimates) {
  struct Case {
    const char* where;
    uint64_t rows;
  };
  // A contradiction such as a > 5 AND a < 3 still yields 1, because an estimate does not drop to
  // zero rows. An OR without a common term falls back to a quarter, 25 of 100. In the combined
  // case the more selective term counts in full and the other by its square root: 0.1 x 0.707 x
  // 100 is 7.07, which rounds up to 8.
  const Case cases[] = {
      {"a BETWEEN 10 AND 19", 10}, {"a > 5 AND a < 3", 1},  {"a = 1 OR a = 2", 25},
      {"c IS NULL", 10},           {"c IS NULL AND c > 1", 1}, {"c IS NOT NULL", 90},
      {"a >= 50 AND c IS NULL", 8},  // 0.1 x sqrt(0.5) x 100, rounded up
      {"a > 1 AND FALSE", 1},                {"a < 0", 1},           {"a = 1", 1},
  };
  for (const Case& c : cases) {
    auto p = prepare(std::string("SELECT a FROM t WHERE ") + c.where);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->root.estimated_rows, c.rows) << c.where;
  }
}

TEST_F(PlannerFixture, OutputPlanForwardsRootColumns) {
  auto p = prepare("SELECT b AS name, a + 1 AS next FROM t");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->plan.names, (std::vector<std::string>{"name", "next"}));
  // These are positions in the root's output, not in the file. b is the second column of t, yet it
  // is output 0 here because it is selected first.
  EXPECT_EQ(p->plan.columns, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(p->plan.types, (std::vector<types::Type>{types::Type::text(), types::Type::integer()}));
  EXPECT_EQ(p->schema, p->root.schema);
  EXPECT_TRUE(p->plan.prune_columns);
}

TEST(CteScans, EstimateAndSubset) {
  auto fields = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())});
  rel::Node scan(fields, rel::op::Scan{"data//t.parquet", {0, 1}, {1, 1}, {{}, {}}}, 1000);
  // A row counts 9 bytes for the 64-bit integer and 33 for the text, and 4096 is added once: 1000
  // x 42 + 4096 = 46096.
  EXPECT_EQ(cte::scan_estimate(scan), 46096u);
  auto narrow = arrow::schema({arrow::field("b", arrow::utf8())});
  cte::ScanKey wide_key{"data//t.parquet", {0, 1}};
  // The answer lists positions within the wide read's output from which the narrow one can be
  // served. Here b is file column 1 and also sits at position 1. The two paths differ by a doubled
  // slash and still count as the same file.
  EXPECT_EQ(cte::subset(wide_key, *fields, 1000, {"data/t.parquet", {1}}, *narrow, 1000),
            std::optional<std::vector<size_t>>(std::vector<size_t>{1}));
  // A different row count rules out reuse even though the path and the columns match.
  EXPECT_FALSE(cte::subset(wide_key, *fields, 1000, {"data/t.parquet", {1}}, *narrow, 999));
  EXPECT_FALSE(cte::subset(wide_key, *fields, 1000, {"data/u.parquet", {1}}, *narrow, 1000));
  // The field differs from the wide read's b only in being non-nullable, and that is enough to
  // refuse the match.
  auto other = arrow::schema({arrow::field("b", arrow::utf8(), false)});
  EXPECT_FALSE(cte::subset(wide_key, *fields, 1000, {"data/t.parquet", {1}}, *other, 1000));
  // A read of no columns is a valid subset. It returns an empty list, which callers must keep
  // apart from the missing value that means no match.
  EXPECT_EQ(cte::subset(wide_key, *fields, 1000, {"data/t.parquet", {}}, *arrow::schema({}), 1000),
            std::optional<std::vector<size_t>>(std::vector<size_t>{}));
}

TEST(NodeProvenance, EmptyStreamBudgetAndUnionWidth) {
  // Builds a chain of Rename operators above one Empty. The old node is moved into the new Rename
  // before n is assigned again, so each step adds one level without copying the tree.
  auto wrap = [](int renames) {
    rel::Node n(arrow::schema({}), rel::op::Empty{}, 0);
    for (int i = 0; i < renames; ++i) n = rel::Node(arrow::schema({}), rel::op::Rename{std::move(n)}, 0);
    return n;
  };
  // 63 renames and the Empty make 64 nodes, which fits the budget. With 64 renames the walk runs
  // out before it reaches the Empty, and the answer is false although the stream has no rows:
  // false means not proved.
  EXPECT_TRUE(mixed_numeric::empty_stream(wrap(63), mixed_numeric::kEmptyStreamBudget));
  EXPECT_FALSE(mixed_numeric::empty_stream(wrap(64), mixed_numeric::kEmptyStreamBudget));
  auto two = arrow::schema({types::Type::integer().field("x", true), types::Type::integer().field("y", true)});
  auto one = arrow::schema({types::Type::integer().field("x", true)});
  // The left input has two columns and the right has one, so the second output column has no
  // counterpart on the right. The analysis must return an error instead of reading past the
  // narrower input.
  rel::Node u(two, rel::op::UnionAll{rel::Node(two, rel::op::Empty{}, 0), rel::Node(one, rel::op::Empty{}, 0)}, 0);
  auto facts = mixed_numeric::node_mode(u, true);
  ASSERT_FALSE(facts);
  EXPECT_EQ(facts.error(), mixed_numeric::kProvenanceColumn);
}

// Every reference of every operator stays inside its input's columns.
void check_tree(const rel::Node& n, std::string& problem) {
  using namespace rel::op;
  auto width = [](const rel::Child& c) { return c->schema->num_fields(); };
  // The set is ordered, so its last element is the highest column used and one comparison covers
  // the whole expression. An expression over columns 0 and 2 needs an input at least 3 wide. An
  // expression without columns, such as a constant, fits any input.
  auto within = [&](const expr::Expr& e, size_t w, const char* what) {
    std::set<uint64_t> used;
    e.columns(used);
    if (!used.empty() && *used.rbegin() >= w) problem += std::string(what) + " reads past its input; ";
  };
  if (const auto* f = n.as<Filter>()) {
    within(f->predicate, width(f->child), "filter");
    // A filter removes rows and leaves columns alone, so pruning its child without updating its
    // own schema would show up here.
    if (!(*n.schema == *f->child->schema)) problem += "filter schema differs; ";
  } else if (const auto* p = n.as<Plan>()) {
    for (uint64_t c : p->plan.columns) {
      if (c >= width(p->child)) problem += "plan column past input; ";
    }
    if (p->plan.filter) within(*p->plan.filter, width(p->child), "plan filter");
    for (const auto& k : p->plan.group_by) within(k, width(p->child), "group key");
    for (const auto& a : p->plan.aggregates) {
      // An aggregate such as count(*) has no argument and therefore nothing to check.
      if (a.argument) within(*a.argument, width(p->child), "aggregate");
    }
    for (const auto& o : p->plan.outputs) {
      if (const auto* e = std::get_if<bind::Output::Expr>(&o.value)) within(e->expression, width(p->child), "output");
    }
    // Each output of the plan must have one field in the node's schema, or the parent's column
    // numbers would point at the wrong values.
    if (n.schema->num_fields() != p->plan.outputs.size()) problem += "plan width; ";
  } else if (const auto* cp = n.as<ColumnProject>()) {
    for (size_t i = 0; i < cp->columns.size(); ++i) {
      // The range test has to come first, because the field comparison after it looks up that same
      // column in the child's schema.
      if (cp->columns[i] >= width(cp->child) ||
          !(*n.schema->field(i) == *cp->child->schema->field(cp->columns[i]))) {
        problem += "column project mismatch; ";
      }
    }
  } else if (const auto* r = n.as<Rename>()) {
    if (n.schema->num_fields() != width(r->child)) problem += "rename width; ";
  } else if (const auto* s = n.as<Scan>()) {
    // The projection, distinct counts and statistics are parallel lists indexed by output column.
    // Pruning has to shorten all of them together with the schema.
    if (s->projection.size() != n.schema->num_fields() || s->distinct.size() != s->projection.size() ||
        s->statistics.size() != s->projection.size()) {
      problem += "scan lists; ";
    }
  } else if (const auto* u = n.as<UnionAll>()) {
    // Only the widths are compared. The names may differ between the arms, as in the union of a, c
    // with a, a above.
    if (width(u->left) != n.schema->num_fields() || width(u->right) != n.schema->num_fields()) problem += "union; ";
  }
  // Findings are appended to one string for the whole tree, so a single run reports each mismatch
  // and not just the first.
  for (const rel::Node* c : cte::children(n)) check_tree(*c, problem);
}

// Plans 200 generated statements with pruning on and off. The two runs must agree on success and
// on the output schema, and both trees must pass check_tree. The trees themselves may differ,
// since pruning is expected to change them.
TEST_F(PlannerFixture, PruningKeepsEveryNeededColumnRandomised) {
  // The seed is fixed, so a run draws the same sequence of numbers each time and a failing
  // statement can be met again.
  std::mt19937 rng(20261213);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  const std::vector<std::string> items = {"a", "b", "c", "a + c", "length(b)", "c * 2", "a AS x", "b AS y"};
  const std::vector<std::string> wheres = {"a > 40", "c IS NULL", "b = 's3'", "a < 70 AND c > 2", "c + a > 5"};
  const std::vector<std::string> aggs = {"sum(a)", "count(c)", "max(c)", "count(*)", "min(b)"};
  int planned = 0;
  for (int round = 0; round < 200; ++round) {
    std::string body;
    const bool grouped = rng() % 3 == 0;
    if (grouped) {
      body = "SELECT b, " + pick(aggs) + " AS g1, " + pick(aggs) + " AS g2 FROM t";
    } else {
      body = std::string("SELECT ") + (rng() % 4 == 0 ? "DISTINCT " : "") + pick(items);
      // Adds zero to two further items with the aliases i2 and i1.
      for (int k = rng() % 3; k > 0; --k) body += ", " + pick(items) + " AS i" + std::to_string(k);
      body += " FROM t";
    }
    if (rng() % 2) body += " WHERE " + pick(wheres);
    if (grouped) {
      body += " GROUP BY b";
      if (rng() % 2) body += " HAVING count(*) > 1";
    }
    std::string sql = body;
    // The body is wrapped in a derived table, read twice through a CTE, or united with itself.
    // Otherwise it stays plain, half of the time with ORDER BY and LIMIT. The CTE and UNION forms
    // put two references above the same columns, where dropping one that is still needed by the
    // other would be noticed.
    switch (rng() % 4) {
      case 0: sql = "SELECT * FROM (" + body + ") AS s"; break;
      case 1: sql = "WITH w AS (" + body + ") SELECT * FROM w UNION ALL SELECT * FROM w"; break;
      case 2: sql = body + " UNION " + body; break;
      default: if (rng() % 2) sql += " ORDER BY 1 LIMIT 7"; break;
    }
    options_.column_pruning = true;
    auto pruned = prepare(sql);
    options_.column_pruning = false;
    auto full = prepare(sql);
    // Pruning must not turn a valid statement into an error or the reverse. When the two disagree,
    // the message picks the error of the side that failed.
    ASSERT_EQ(bool(pruned), bool(full)) << sql << ": " << (pruned ? full.error() : pruned.error());
    // Statements that both runs refuse are skipped. An extra item can become "a AS x AS i1", which
    // has two aliases and is not valid SQL.
    if (!pruned) continue;
    ++planned;
    EXPECT_TRUE(*pruned->schema == *full->schema) << sql;
    std::string problem;
    // Both trees add to the same string, so an inconsistency in the unpruned plan fails the round
    // as well, although the message prints only the pruned tree.
    check_tree(pruned->root, problem);
    check_tree(full->root, problem);
    EXPECT_EQ(problem, "") << sql << "\n" << render(pruned->root);
  }
  // Guards against a test that passes because nearly everything was refused: more than 150 of the
  // 200 rounds must have reached the tree checks.
  EXPECT_GT(planned, 150);
}

}  // namespace
}  // namespace quorlix::planner_test
