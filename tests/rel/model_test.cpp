// Plan model: profile labels by variant and deep copies.
#include <gtest/gtest.h>

#include "rel.h"

namespace quorlix::rel {
namespace {

arrow::SchemaRef int_schema(std::vector<std::string> names) {
  std::vector<arrow::FieldRef> fields;
  for (auto& n : names) fields.push_back(types::Type::integer().field(n, true));
  return arrow::schema(std::move(fields));
}

// A two-column leaf for the copy test: the column list, the {5, 7} pair and the nested lists each
// hold one entry per schema name, and the trailing 10 is the node's row estimate.
Node scan(std::string path) {
  return Node(int_schema({"a", "b"}), op::Scan{std::move(path), {0, 1}, {5, 7}, {{}, {}}}, 10);
}

// Operators are built with default children and an empty schema, so label() has to answer from the
// operator's own variant and fields without needing an input below it.
TEST(RelModel, LabelsByVariant) {
  struct Case {
    RelOp op;
    std::string_view label;
  };
  // The same op::Plan type has two labels: with this flag set it reads Aggregate, while the
  // default one below reads ProjectSort.
  bind::Plan grouped;
  grouped.grouped = true;
  std::vector<Case> cases;
  cases.push_back({op::Scan{}, "Scan"});
  cases.push_back({op::One{}, "One"});
  cases.push_back({op::Empty{}, "Empty"});
  // Only the last field differs between these two entries, and it alone turns CteMaterialize into
  // SharedScan.
  cases.push_back({op::CteMaterialize{Child(), 1, false}, "CteMaterialize"});
  cases.push_back({op::CteMaterialize{Child(), 1, true}, "SharedScan"});
  cases.push_back({op::UnionAll{}, "UnionAll"});
  cases.push_back({op::ScalarEmptyDefault{}, "ScalarEmptyDefault"});
  cases.push_back({op::ScalarCardinality{}, "ScalarCardinality"});
  cases.push_back({op::NullAwareMark{}, "NullAwareMark"});
  cases.push_back({op::CorrelatedMark{}, "CorrelatedMark"});
  cases.push_back({op::Plan{}, "ProjectSort"});
  cases.push_back({op::Plan{grouped, Child()}, "Aggregate"});
  cases.push_back({op::Filter{}, "Filter"});
  cases.push_back({op::Rename{}, "Rename"});
  cases.push_back({op::ColumnProject{}, "ColumnProject"});
  cases.push_back({op::Limit{}, "Limit"});
  cases.push_back({op::HashJoin{}, "HashJoin"});
  cases.push_back({op::TypedNullAwareMark{}, "TypedNullAwareMark"});
  // A non-const reference, because each operator is moved into its node; the label is a separate
  // member and stays readable for the comparison.
  for (auto& c : cases) {
    Node node(arrow::schema({}), std::move(c.op), 0);
    EXPECT_EQ(node.label(), c.label);
  }
}

TEST(RelModel, DeepCopyOwnsNewChildrenAndSharesSchema) {
  auto pred = expr::Expr::binary(expr::Op::Gt, expr::Expr::column(0, types::Type::integer()),
                                 expr::Expr::literal(types::int128(3), types::Type::integer()),
                                 types::Type::boolean());
  // Builds Limit over Filter over Scan with estimates 2, 3 and 10, so a copy that stops at the
  // first child can be told from one that reaches the leaf.
  Node filter(int_schema({"a", "b"}), op::Filter{pred, scan("f.parquet")}, 3);
  Node limit(filter.schema, op::Limit{filter, 2}, 2);
  Node copy = limit;
  // A copy shares its nodes until changed; preparation gives every place of
  // a plan its own node before it runs.
  own_nodes(copy);
  // Both pointers are taken after own_nodes, which may replace the copy's nodes; one taken earlier
  // could still name the shared child.
  const auto* original_child = limit.as<op::Limit>()->child.get();
  const auto* copied_child = copy.as<op::Limit>()->child.get();
  EXPECT_NE(original_child, copied_child);
  EXPECT_EQ(copy.schema.get(), limit.schema.get());
  EXPECT_EQ(copy.estimated_rows, 2u);
  const auto* f = copied_child->as<op::Filter>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->predicate, pred);
  // One level further down: the scan under the filter must be a separate node too, not just the
  // limit's direct child.
  EXPECT_NE(f->child.get(), original_child->as<op::Filter>()->child.get());
  EXPECT_EQ(f->child->as<op::Scan>()->path, "f.parquet");
  // Changing the copy leaves the original alone.
  copy.as<op::Limit>()->child->as<op::Filter>()->child->as<op::Scan>()->path = "g.parquet";
  // Had any node on the path from limit to scan still been shared, this would read g.parquet.
  EXPECT_EQ(original_child->as<op::Filter>()->child->as<op::Scan>()->path, "f.parquet");
}

}  // namespace
}  // namespace quorlix::rel
