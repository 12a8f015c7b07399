// Plan model: child boxes and profile labels. The interpreter's run and
// dispatch live in rel/run.cpp.
#include "rel.h"

#include <array>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorlix::rel {

// Destroying and unsharing a tree work through explicit lists, never by one
// call per level: a plan may be thousands of levels deep (long UNION ALL or
// join chains), more than a small thread stack holds as nested calls.
namespace {

// The Child slots of a node, in no particular order.
void child_slots(Node& node, std::vector<Child*>& out) {
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (requires { o.left; o.right; }) {
          out.push_back(&o.left);
          out.push_back(&o.right);
        } else if constexpr (requires { o.main; o.default_value; }) {
          out.push_back(&o.main);
          out.push_back(&o.default_value);
        } else if constexpr (requires { o.child; }) {
          out.push_back(&o.child);
        } else {
          static_assert(std::is_same_v<T, op::Scan> || std::is_same_v<T, op::One> || std::is_same_v<T, op::Empty>,
                        "an operator with children must list them here");
        }
      },
      node.op);
}

}  // namespace

Child::Child() : ptr_(std::make_shared<Node>()) {}
Child::Child(Node node) : ptr_(std::make_shared<Node>(std::move(node))) {}

Node* Child::own() {
  if (ptr_.use_count() > 1) ptr_ = std::make_shared<Node>(std::as_const(*ptr_));
  return ptr_.get();
}

Child::~Child() {
  if (!ptr_) return;
  std::vector<std::shared_ptr<Node>> doomed;
  doomed.push_back(std::move(ptr_));
  std::vector<Child*> slots;
  while (!doomed.empty()) {
    std::shared_ptr<Node> node = std::move(doomed.back());
    doomed.pop_back();
    // A node another Child still holds only loses this reference.
    if (node.use_count() > 1) continue;
    slots.clear();
    child_slots(*node, slots);
    for (Child* slot : slots) {
      if (slot->ptr_) doomed.push_back(std::move(slot->ptr_));
    }
  }
}

void own_nodes(Node& root) {
  std::vector<Node*> pending{&root};
  std::vector<Child*> slots;
  while (!pending.empty()) {
    Node* node = pending.back();
    pending.pop_back();
    slots.clear();
    child_slots(*node, slots);
    for (Child* slot : slots) pending.push_back(slot->own());
  }
}

namespace {
constexpr std::array<std::string_view, std::variant_size_v<RelOp>> kLabels = {
    "Scan",           "One",          "Empty",         "CteMaterialize",    "UnionAll",
    "ScalarEmptyDefault", "ScalarCardinality", "NullAwareMark", "CorrelatedMark", "ProjectSort",
    "Filter",         "Rename",       "ColumnProject", "Limit",             "HashJoin",
    "TypedNullAwareMark"};
}  // namespace

std::string_view label_of(size_t variant_index) { return kLabels.at(variant_index); }

std::string_view Node::label() const {
  if (const auto* cte = as<op::CteMaterialize>(); cte && cte->shared) return "SharedScan";
  if (const auto* plan = as<op::Plan>(); plan && plan->plan.grouped) return "Aggregate";
  return label_of(op.index());
}

}  // namespace quorlix::rel
