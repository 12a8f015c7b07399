// Plans thousands of levels deep (long UNION ALL or join chains) are copied,
// given their own nodes and destroyed without one call per level, so a
// small thread stack holds them; copies share nodes until one is changed.
#include <gtest/gtest.h>

#include "rel.h"
#include "support/small_stack.h"

namespace quorlix::rel {
namespace {

constexpr uint64_t kDepth = 50000;

Node chain(uint64_t depth) {
  Node node(arrow::schema({}), op::Scan{"f.parquet", {}, {}, {}}, 1);
  for (uint64_t i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      node = Node(arrow::schema({}), op::Limit{std::move(node), i}, 1);
    } else {
      node = Node(arrow::schema({}), op::UnionAll{std::move(node), Node()}, 1);
    }
  }
  return node;
}

// The Scan at the bottom of a chain, read through const nodes.
const Node* bottom(const Node& top) {
  const Node* n = &top;
  while (true) {
    if (const auto* l = n->as<op::Limit>()) n = l->child.get();
    else if (const auto* u = n->as<op::UnionAll>()) n = u->left.get();
    else return n;
  }
}

TEST(DeepTree, BuiltCopiedOwnedAndDestroyedOnASmallStack) {
  test_support::run_with_stack(256 << 10, [] {
    Node original = chain(kDepth);
    Node copy = original;
    EXPECT_EQ(bottom(copy), bottom(original));  // shared until changed
    own_nodes(copy);
    EXPECT_NE(bottom(copy), bottom(original));
    // Changing the copy's deepest node leaves the original alone.
    Node* n = &copy;
    while (true) {
      if (auto* l = n->as<op::Limit>()) n = l->child.get();
      else if (auto* u = n->as<op::UnionAll>()) n = u->left.get();
      else break;
    }
    n->as<op::Scan>()->path = "g.parquet";
    EXPECT_EQ(bottom(copy)->as<op::Scan>()->path, "g.parquet");
    EXPECT_EQ(bottom(original)->as<op::Scan>()->path, "f.parquet");
  });
}

TEST(DeepTree, ChangingASharedCopyCopiesOnlyThePathToTheChange) {
  Node original = chain(6);
  Node copy = original;
  auto* top = copy.as<op::UnionAll>();
  ASSERT_NE(top, nullptr);
  // The right branch is not touched: still the original's node.
  const Node* right_before = std::as_const(original).as<op::UnionAll>()->right.get();
  top->left->estimated_rows = 42;
  EXPECT_EQ(std::as_const(copy).as<op::UnionAll>()->right.get(), right_before);
  EXPECT_EQ(std::as_const(original).as<op::UnionAll>()->left->estimated_rows, 1u);
  EXPECT_EQ(std::as_const(copy).as<op::UnionAll>()->left->estimated_rows, 42u);
}

}  // namespace
}  // namespace quorlix::rel
