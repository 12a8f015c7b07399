// The Plan operator: projection per batch, aggregation, ORDER BY, and
// narrowing of Int64 fields, over hand-built sources.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "rel_fixture.h"

namespace quorlix::rel {
namespace {

using testing::Harness;
using types::Type;

// a = 0..n-1 and g = a % 3 (Int64), in batches of `step` rows.
std::vector<arrow::BatchRef> ag_batches(const arrow::SchemaRef& schema, int64_t n, int64_t step) {
  std::vector<arrow::BatchRef> out;
  for (int64_t at = 0; at < n; at += step) {
    arrow::PrimitiveBuilder<int64_t> a(arrow::int64()), g(arrow::int64());
    for (int64_t i = at; i < std::min(n, at + step); ++i) {
      a.append(i);
      g.append(i % 3);
    }
    out.push_back(*arrow::RecordBatch::make(schema, {a.finish(), g.finish()}));
  }
  return out;
}

bind::Plan projection_plus_one() {
  bind::Plan plan;
  plan.columns = {0};
  plan.prune_columns = true;
  plan.outputs.push_back({bind::Output::Expr{bound::bin(
      expr::Op::Add, bound::col(0, Type::integer()), bound::lit(1), Type::integer())}});
  plan.names = {"x"};
  plan.types = {Type::integer()};
  return plan;
}

// SELECT g, COUNT(*), SUM(a) ... GROUP BY g
bind::Plan grouped_count_sum() {
  bind::Plan plan;
  plan.columns = {0, 1};
  plan.prune_columns = true;
  plan.grouped = true;
  plan.group_by = {bound::col(1, Type::integer())};
  plan.aggregates.push_back({std::nullopt, Type::integer(), bind::Aggregate::Count, false});
  plan.aggregates.push_back({bound::col(0, Type::integer()), Type::integer(), bind::Aggregate::Sum, false});
  plan.outputs = {{bind::Output::Group{0}}, {bind::Output::Aggregate{0}}, {bind::Output::Aggregate{1}}};
  plan.names = {"g", "n", "s"};
  plan.types = {Type::integer(), Type::integer(), Type::integer()};
  return plan;
}

int64_t wide_at(const arrow::ArrayRef& column, int64_t row) {
  return int64_t(column->values<types::int128>()[row]);
}

TEST(RelPlanOp, ProjectionRunsPerBatch) {
  Harness h;
  auto input = testing::int64_schema({"a", "g"});
  Node src = h.source(input, ag_batches(input, 10, 4));
  Node plan(testing::wide_schema({"x"}), op::Plan{projection_plus_one(), src}, 10);
  EXPECT_EQ(plan.label(), "ProjectSort");
  std::vector<arrow::BatchRef> out;
  ASSERT_TRUE(h.run(plan, out));
  EXPECT_EQ(testing::rows_of(out), (std::vector<int64_t>{4, 4, 2}));
  int64_t expect = 1;
  for (const auto& b : out) {
    EXPECT_TRUE(*b->schema == *plan.schema);
    for (int64_t i = 0; i < b->num_rows; ++i) EXPECT_EQ(wide_at(b->column(0), i), expect++);
  }
  EXPECT_EQ(h.context->metrics.batches, 3u);
  EXPECT_EQ(h.budget.used(), 0u);
}

TEST(RelPlanOp, Int64FieldIsNarrowedAndOverflowFails) {
  Harness h;
  auto input = testing::int64_schema({"a", "g"});
  Node plan(testing::int64_schema({"x"}),
            op::Plan{projection_plus_one(), h.source(input, ag_batches(input, 3, 3))}, 3);
  std::vector<arrow::BatchRef> out;
  ASSERT_TRUE(h.run(plan, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(bound::show(out[0]->column(0)), "[1, 2, 3]");

  arrow::PrimitiveBuilder<int64_t> big(arrow::int64()), g(arrow::int64());
  big.append(INT64_MAX);
  g.append(0);
  Node over(testing::int64_schema({"x"}),
            op::Plan{projection_plus_one(),
                     h.source(input, {*arrow::RecordBatch::make(input, {big.finish(), g.finish()})})},
            1);
  out.clear();
  Status st = h.run(over, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "BIGINT overflow");
}

// Random inputs: the grouped plan's counts and sums match a direct tally,
// with and without ORDER BY; the budget comes back to its entry value.
TEST(RelPlanOp, GroupedAggregateMatchesTally) {
  std::mt19937_64 rng(20261213);
  for (int round = 0; round < 8; ++round) {
    Harness h;
    auto input = testing::int64_schema({"a", "g"});
    const int64_t n = int64_t(rng() % 3000);
    const int64_t step = 1 + int64_t(rng() % 700);
    const bool ordered = round % 2 == 1;
    bind::Plan p = grouped_count_sum();
    if (ordered) p.order = {{0, true, false}};
    Node plan(testing::wide_schema({"g", "n", "s"}), op::Plan{p, h.source(input, ag_batches(input, n, step))}, 3);
    EXPECT_EQ(plan.label(), "Aggregate");
    std::vector<arrow::BatchRef> out;
    ASSERT_TRUE(h.run(plan, out));
    std::map<int64_t, std::pair<int64_t, int64_t>> tally;
    for (int64_t i = 0; i < n; ++i) {
      tally[i % 3].first++;
      tally[i % 3].second += i;
    }
    std::map<int64_t, std::pair<int64_t, int64_t>> seen;
    std::vector<int64_t> keys;
    for (const auto& b : out) {
      for (int64_t i = 0; i < b->num_rows; ++i) {
        const int64_t key = wide_at(b->column(0), i);
        keys.push_back(key);
        seen[key] = {wide_at(b->column(1), i), wide_at(b->column(2), i)};
      }
    }
    EXPECT_EQ(seen, tally) << round;
    if (ordered) { EXPECT_TRUE(std::is_sorted(keys.rbegin(), keys.rend())) << round; }
    EXPECT_EQ(h.budget.used(), 0u);
  }
}

// SELECT a AS first, a AS second: a pure selection takes no executor; the
// Int64 column is widened once and shared by both wide fields.
TEST(RelPlanOp, SelectionWidensARepeatedColumnOnce) {
  Harness h;
  auto input = testing::int64_schema({"t.a", "g"});
  bind::Plan p;
  p.columns = {0, 1};
  p.prune_columns = true;
  p.outputs = {{bind::Output::Expr{bound::col(0, Type::integer())}},
               {bind::Output::Expr{bound::col(0, Type::integer())}},
               {bind::Output::Expr{bound::col(1, Type::integer())}}};
  p.names = {"a", "a", "g"};
  p.types = {Type::integer(), Type::integer(), Type::integer()};
  auto schema = arrow::schema({Type::integer().field("a", true), Type::integer().field("a", true),
                               arrow::field("g", arrow::int64())});
  Node plan(schema, op::Plan{p, h.source(input, ag_batches(input, 5, 5))}, 5);
  std::vector<arrow::BatchRef> out;
  ASSERT_TRUE(h.run(plan, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->column(0).get(), out[0]->column(1).get());
  EXPECT_EQ(bound::show(out[0]->column(0)), bound::show(bound::column(Type::integer(), "[0, 1, 2, 3, 4]")));
  EXPECT_EQ(bound::show(out[0]->column(2)), "[0, 1, 2, 0, 1]");
  EXPECT_EQ(h.context->metrics.column_projection_batches, 1u);
  EXPECT_EQ(h.context->metrics.column_projection_rows, 5u);
  EXPECT_EQ(h.budget.used(), 0u);

  // Without optimisation the same plan runs through an executor.
  Harness plain;
  plain.options.optimise = false;
  plain.reset();
  Node again(schema, op::Plan{p, plain.source(input, ag_batches(input, 5, 5))}, 5);
  out.clear();
  Status st = plain.run(again, out);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(plain.context->metrics.column_projection_batches, 0u);
  EXPECT_EQ(bound::show(out[0]->column(2)), "[0, 1, 2, 0, 1]");
}

// SELECT a, COUNT(*), SUM(a) ... GROUP BY a: one group per distinct a.
bind::Plan grouped_by_a() {
  bind::Plan plan = grouped_count_sum();
  plan.group_by = {bound::col(0, Type::integer())};
  return plan;
}

// Many groups under a budget that holds the aggregation, one output range
// and the collected result, but not the aggregation's estimate of all groups
// as one batch: the output comes range by range, each range its own batch of
// at most batch-rows groups in first-appearance order, and the collected
// batches are charged at what they hold. The select list repeats COUNT(*),
// so the output estimate (128 bytes a cell) outweighs the states.
TEST(RelPlanOp, ManyGroupsLeaveOneRangeAtATime) {
  constexpr int64_t n = 60000;
  constexpr uint64_t kRange = 2000;
  constexpr uint64_t kLimit = uint64_t(40) << 20;
  bind::Plan p = grouped_by_a();
  p.outputs = {{bind::Output::Group{0}}};
  p.names = {"a"};
  p.types = {Type::integer()};
  for (int i = 0; i < 7; ++i) {
    p.outputs.push_back({bind::Output::Aggregate{0}});
    p.names.push_back("n" + std::to_string(i));
    p.types.push_back(Type::integer());
  }
  const uint64_t whole_estimate = uint64_t(n) * 128 * (p.outputs.size() + 1) + 1024;
  ASSERT_GT(whole_estimate, kLimit);
  Harness h;
  h.budget = memory::Budget(kLimit);
  h.options.batch_rows = kRange;
  h.reset();
  auto input = testing::int64_schema({"a", "g"});
  Node plan(testing::wide_schema(p.names), op::Plan{p, h.source(input, ag_batches(input, n, 8192))}, 3);
  Collected collected;
  Status st = plan.run(*h.context, collecting_sink(collected, h.budget));
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(collected.batches.size(), size_t((n + kRange - 1) / kRange));
  int64_t next = 0;
  for (const auto& b : collected.batches) {
    EXPECT_LE(uint64_t(b->num_rows), kRange);
    for (const auto& c : b->columns) EXPECT_EQ(c->offset, 0);  // its own arrays, not a slice
    for (int64_t i = 0; i < b->num_rows; ++i, ++next) {
      ASSERT_EQ(wide_at(b->column(0), i), next);
      ASSERT_EQ(wide_at(b->column(7), i), 1);
    }
  }
  EXPECT_EQ(next, n);
  collected = Collected{};
  EXPECT_EQ(h.budget.used(), 0u);
}

// No groups: exactly one empty batch with the output schema. Batch rows
// outside 1..131072 fail before the child runs.
TEST(RelPlanOp, AggregateOutputEdges) {
  {
    Harness h;
    auto input = testing::int64_schema({"a", "g"});
    Node plan(testing::wide_schema({"a", "n", "s"}), op::Plan{grouped_by_a(), h.source(input, {})}, 0);
    std::vector<arrow::BatchRef> out;
    ASSERT_TRUE(h.run(plan, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->num_rows, 0);
    EXPECT_TRUE(*out[0]->schema == *plan.schema);
  }
  for (uint64_t rows : {uint64_t(0), uint64_t(131073)}) {
    Harness h;
    h.options.batch_rows = rows;
    h.reset();
    auto input = testing::int64_schema({"a", "g"});
    Node plan(testing::wide_schema({"a", "n", "s"}),
              op::Plan{grouped_by_a(), h.source(input, ag_batches(input, 10, 4))}, 3);
    std::vector<arrow::BatchRef> out;
    Status st = h.run(plan, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "batch size must be 1..131072");
    EXPECT_EQ(h.operators(), std::vector<std::string>{"Aggregate"});  // the child never ran
  }
  // Cancellation is checked before each range: a flag set while the first
  // range is being consumed stops the output there.
  Harness h;
  h.options.batch_rows = 4;
  h.reset();
  auto input = testing::int64_schema({"a", "g"});
  Node plan(testing::wide_schema({"a", "n", "s"}),
            op::Plan{grouped_by_a(), h.source(input, ag_batches(input, 20, 8))}, 20);
  size_t seen = 0;
  Status st = plan.run(*h.context, [&](arrow::BatchRef) -> Status {
    ++seen;
    h.options.cancel->store(true);
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "cancelled: query execution");
  EXPECT_EQ(seen, 1u);
}

TEST(RelPlanOp, ProjectionOverEmptyChildYieldsNothing) {
  Harness h;
  auto input = testing::int64_schema({"a", "g"});
  Node plan(testing::wide_schema({"x"}), op::Plan{projection_plus_one(), h.source(input, {})}, 0);
  std::vector<arrow::BatchRef> out;
  ASSERT_TRUE(h.run(plan, out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quorlix::rel
