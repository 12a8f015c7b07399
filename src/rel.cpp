// Plan model: child boxes and profile labels. The interpreter's run and
// dispatch live in rel/run.cpp.
#include "rel.h"

#include <array>

namespace quorlix::rel {

Child::Child() : ptr_(std::make_unique<Node>()) {}
Child::Child(Node node) : ptr_(std::make_unique<Node>(std::move(node))) {}
Child::Child(const Child& other) : ptr_(std::make_unique<Node>(*other.ptr_)) {}
Child& Child::operator=(const Child& other) {
  if (this != &other) ptr_ = std::make_unique<Node>(*other.ptr_);
  return *this;
}
Child::~Child() = default;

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
