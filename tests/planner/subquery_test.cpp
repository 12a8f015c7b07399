// Subquery planning: the operator trees of IN, EXISTS and scalar subqueries,
// the placement of IN semi joins, and the refusals with their messages.
#include "fixture.h"

namespace quorlix::planner_test {
namespace {

TEST_F(PlannerFixture, SubqueryShapes) {
  struct Case {
    const char* sql;
    const char* tree;
  };
  const Case cases[] = {
      // A positive IN of one exact type is a semi join right over the scan.
      {"SELECT a FROM t WHERE a IN (SELECT a FROM u)",
       "ProjectSort[a]25(Rename[t.a]25(HashJoin[a]25(Scan[a]100 ProjectSort[a]40(Rename[u.a]40(Scan[a]40)))))"},
      {"SELECT a FROM t WHERE a NOT IN (SELECT a FROM u)",
       "ProjectSort[a]25(ColumnProject[t.a]25(Filter[t.a,__m2_1]25(NullAwareMark[t.a,__m2_1]100(Rename[t.a]100(Scan[a]100) ProjectSort[a]40(Rename[u.a]40(Scan[a]40))))))"},
      {"SELECT a IN (SELECT a FROM u) FROM t",
       "ProjectSort[__m2_1]100(ColumnProject[__m2_1]100(NullAwareMark[t.a,__m2_1]100(Rename[t.a]100(Scan[a]100) ProjectSort[a]40(Rename[u.a]40(Scan[a]40)))))"},
      // INTEGER against DECIMAL: the typed mark under a filter.
      {"SELECT a FROM t WHERE a IN (SELECT a * 1.5 FROM u)",
       "ProjectSort[a]100(ColumnProject[t.a]100(Filter[t.a,__m2_1]100(TypedNullAwareMark[t.a,__m2_1]100(Rename[t.a]100(Scan[a]100) ProjectSort[a * 1.5]40(Rename[u.a]40(Scan[a]40))))))"},
      // The correlation becomes the key; the subquery keeps its own condition.
      {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.a AND u.b = 's1')",
       "ProjectSort[a]10(HashJoin[t.a]10(Rename[t.a]100(Scan[a]100) ColumnProject[__m2_1]10(ProjectSort[__m2_1,__m2_2]10(Filter[u.a,u.b]10(Rename[u.a,u.b]40(Scan[a,b]40))))))"},
      {"SELECT a FROM t WHERE NOT EXISTS (SELECT * FROM u)",
       "ProjectSort[a]4000(HashJoin[t.a]4000(Rename[t.a]100(Scan[a]100) ProjectSort[__m2_1]40(Rename[u.a]40(Scan[a]40))))"},
      // Outside WHERE, and by any predicate, EXISTS is a correlated mark.
      {"SELECT a, EXISTS (SELECT 1 FROM u WHERE u.a < t.a) FROM t",
       "ProjectSort[a,__m2_1]100(CorrelatedMark[t.a,__m2_1]100(Rename[t.a]100(Scan[a]100) ProjectSort[__m2_2]40(Rename[u.a]40(Scan[a]40))))"},
      {"SELECT (SELECT 1) FROM t",
       "ProjectSort[__m2_1]100(ColumnProject[__m2_1]100(HashJoin[t.a,__m2_1]100(Rename[t.a]100(Scan[a]100) ScalarCardinality[__m2_1]1(ProjectSort[__m2_1]1(One[]1)))))"},
      // Grouped by the correlated column, left-joined, with the empty-input default.
      {"SELECT a, (SELECT COUNT(*) FROM u WHERE u.a = t.a) FROM t",
       "ProjectSort[a,__m2_1]100(ColumnProject[t.a,__m2_1]100(ScalarEmptyDefault[t.a,__m2_1,__m2_2]100(HashJoin[t.a,__m2_1,__m2_2]100(Rename[t.a]100(Scan[a]100) ProjectSort[__m2_1,__m2_2]40(Aggregate[__m2_3,__m2_4]40(Rename[u.a]40(Scan[a]40)))) ProjectSort[__m2_1]0(Aggregate[__m2_5]0(Empty[u.a]0)))))"},
      {"SELECT a, (SELECT COUNT(*) FROM u WHERE u.a < t.a) FROM t",
       "ProjectSort[a,__m2_1]100(CorrelatedMark[t.a,__m2_1]100(Rename[t.a]100(Scan[a]100) ProjectSort[__m2_2]40(Rename[u.a]40(Scan[a]40))))"},
      // The IN semi join goes below the inner join, to u's side.
      {"SELECT t.a FROM t JOIN u ON t.a = u.a WHERE u.b IN (SELECT b FROM t)",
       "ProjectSort[t.a]10(ColumnProject[t.a]10(HashJoin[t.a,u.a]10(Rename[t.a]100(Scan[a]100) Rename[u.a]10(ColumnProject[a]10(HashJoin[a,b]10(Scan[a,b]40 ProjectSort[b]100(Rename[t.b]100(Scan[b]100))))))))"},
      {"SELECT b, count(*) FROM t GROUP BY b HAVING count(*) > (SELECT count(*) FROM u)",
       "ProjectSort[b,count(*)]25(ColumnProject[__m2_1,__m2_2]25(Filter[__m2_1,__m2_2,__m2_3]25(HashJoin[__m2_1,__m2_2,__m2_3]100(Aggregate[__m2_1,__m2_2]100(Rename[t.b]100(Scan[b]100)) ScalarCardinality[__m2_3]1(ProjectSort[__m2_3]40(Aggregate[__m2_4]40(Rename[u.b]40(Scan[b]40))))))))"},
      {"SELECT a FROM t WHERE a IN ()",
       "ProjectSort[a]1(Filter[t.a]1(Rename[t.a]100(Scan[a]100)))"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(c.sql), c.tree) << c.sql;
}

}  // namespace
}  // namespace quorlix::planner_test
