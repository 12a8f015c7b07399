// The push interpreter and its simple operators on hand-built trees:
// outputs, profile records, cancellation and budget balance.
#include <gtest/gtest.h>

#include <random>

#include "execute.h"
#include "rel/shared_retry.h"
#include "rel_fixture.h"

namespace quorlix::rel {
namespace {

using testing::Harness;
using testing::rows_of;
using testing::sequence;

// Builds small operator trees by hand, runs them and compares the delivered batches, error texts
// and profile records with worked-out values. A tree usually gets its rows from a Harness source,
// which shows up in the profile as CteMaterialize, and pushes them up to a vector or to a sink
// lambda that may refuse. A child's record comes before its parent's, so record 0 is normally the
// source's and tells how far it ran before being stopped. Records pile up in the Harness context
// until it is reset. The last two tests leave the Harness run and enter through
// shared_retry::execute_reported and execute::execute, to check the budget and the form of the
// final result.
TEST(RelInterp, OneAndEmptyWithProfileRecords) {
  Harness h;
  std::vector<arrow::BatchRef> out;
  ASSERT_TRUE(h.run(Node(arrow::schema({}), op::One{}, 1), out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->num_rows, 1);
  EXPECT_EQ(out[0]->num_columns(), 0u);
  out.clear();
  ASSERT_TRUE(h.run(Node(arrow::schema({}), op::Empty{}, 7), out));
  EXPECT_TRUE(out.empty());
  // Both runs share one context, so the record of Empty follows that of One at index 1.
  ASSERT_EQ(h.context->metrics.profile.size(), 2u);
  const std::string& empty = h.context->metrics.profile[1];
  // The measured seconds differ from run to run, so the record is matched in two pieces, before
  // and after that number.
  EXPECT_EQ(empty.rfind("{\"estimated_rows\":7,\"inclusive_seconds\":", 0), 0u) << empty;
  EXPECT_NE(empty.find(",\"operator\":\"Empty\",\"output_rows\":0,\"timing_scope\":"
                       "\"includes child execution and downstream consumer; do not sum\"}"),
            std::string::npos)
      << empty;
  // The row count belongs to the batch itself, so a batch without columns still counts one row.
  EXPECT_EQ(h.output_rows(0), 1u);
}

TEST(RelInterp, LimitTable) {
  struct Case {
    uint64_t count;
    std::vector<int64_t> expected;
    uint64_t source_rows;  // rows the source passed before the limit stopped it
  };
  // The source sends batches of 3, 4 and 1 rows. A limit of 5 takes 3, cuts the next batch to 2
  // and stops, so the source has passed 7. A limit of 3 is met exactly by the first batch and the
  // second is never passed. A limit of 0 delivers nothing, yet the source still passes its first 3
  // rows.
  const std::vector<Case> cases = {
      {0, {}, 3}, {2, {2}, 3}, {3, {3}, 3}, {5, {3, 2}, 7}, {7, {3, 4}, 7}, {100, {3, 4, 1}, 8},
  };
  for (const auto& c : cases) {
    Harness h;
    auto schema = testing::int64_schema({"a"});
    Node src = h.source(schema, {sequence(schema, 0, 3), sequence(schema, 3, 4),
                                 sequence(schema, 7, 1)});
    Node limit(schema, op::Limit{src, c.count}, c.count);
    std::vector<arrow::BatchRef> out;
    ASSERT_TRUE(h.run(limit, out)) << c.count;
    EXPECT_EQ(rows_of(out), c.expected) << c.count;
    // The values count up from 0 across batches, so a cut batch must keep its first rows, in
    // order.
    int64_t next = 0;
    for (const auto& b : out) {
      for (int64_t i = 0; i < b->num_rows; ++i) {
        EXPECT_EQ(b->column(0)->values<int64_t>()[i], next++);
      }
    }
    EXPECT_EQ(h.operators(), (std::vector<std::string>{"CteMaterialize", "Limit"}));
    EXPECT_EQ(h.output_rows(0), c.source_rows) << c.count;
  }
}

TEST(RelInterp, NestedLimitsStopOnlyTheirOwnChild) {
  Harness h;
  auto schema = testing::int64_schema({"a"});
  Node src = h.source(schema, {sequence(schema, 0, 4), sequence(schema, 4, 4)});
  Node inner(schema, op::Limit{src, 6}, 6);
  Node outer(schema, op::Limit{inner, 2}, 2);
  std::vector<arrow::BatchRef> out;
  // The outer limit is met inside the first batch of 4, while the inner one still wants rows. That
  // stop has to travel through the inner Limit and the run must still end as a success.
  ASSERT_TRUE(h.run(outer, out));
  EXPECT_EQ(rows_of(out), (std::vector<int64_t>{2}));
  // A sink refusal below a Limit is not mistaken for the Limit's own stop.
  Node limit(schema, op::Limit{h.source(schema, {sequence(schema, 0, 4)}), 4}, 4);
  // The source's 4 rows equal the limit, so the Limit's own stop and the sink's refusal fall on
  // the same batch; the refusal has to win.
  Status refused = limit.run(*h.context, [](arrow::BatchRef) -> Status { return Err("full"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "full");
}

TEST(RelInterp, RenameAndColumnProject) {
  Harness h;
  auto schema = testing::int64_schema({"a", "b"});
  auto batch = *arrow::RecordBatch::make(
      schema, {bound::int64_column("[1, 2]"), bound::int64_column("[10, 20]")});
  auto renamed_schema = testing::int64_schema({"x", "y"});
  Node rename(renamed_schema, op::Rename{h.source(schema, {batch})}, 2);
  // The indexes refer to the renamed columns x and y, and one column may be taken twice.
  Node project(testing::int64_schema({"y", "y", "x"}), op::ColumnProject{rename, {1, 1, 0}}, 2);
  std::vector<arrow::BatchRef> out;
  ASSERT_TRUE(h.run(project, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->schema->field(0)->name, "y");
  // The arrays are compared by address, through both operators down to the source batch.
  EXPECT_EQ(out[0]->column(0).get(), batch->column(1).get());  // no copy
  EXPECT_EQ(out[0]->column(1).get(), batch->column(1).get());
  EXPECT_EQ(out[0]->column(2).get(), batch->column(0).get());
  EXPECT_EQ(h.operators(), (std::vector<std::string>{"CteMaterialize", "Rename", "ColumnProject"}));

  // Index 5 lies outside the two-column input and must give an error status.
  Node bad(schema, op::ColumnProject{h.source(schema, {batch}), {5}}, 2);
  out.clear();
  EXPECT_FALSE(h.run(bad, out));
}

TEST(RelInterp, UnionAllCastsAndStopsAtLeftFailure) {
  Harness h;
  auto int64s = testing::int64_schema({"a"});
  auto wide = testing::wide_schema({"a"});
  Node left = h.source(int64s, {sequence(int64s, 1, 2)});
  auto decimal = *arrow::RecordBatch::make(wide, {bound::column(types::Type::integer(), "[5]")});
  Node right = h.source(wide, {decimal});
  // The left Int64 batch is cast to the union's wide schema; the right one already has it, so its
  // array passes through unchanged, as the pointer comparison below shows.
  Node u(wide, op::UnionAll{left, right}, 3);
  std::vector<arrow::BatchRef> out;
  ASSERT_TRUE(h.run(u, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(bound::show(out[0]->column(0)), bound::show(bound::column(types::Type::integer(), "[1, 2]")));
  EXPECT_TRUE(*out[0]->schema == *wide);
  EXPECT_EQ(out[1]->column(0).get(), decimal->column(0).get());

  // A value the target type cannot hold fails instead of becoming NULL.
  auto narrow = arrow::schema({arrow::field("a", arrow::decimal128(3, 0))});
  // The left values are 998, 999 and 1000, and the last needs a fourth digit that DECIMAL(3, 0)
  // does not have.
  Node overflow(narrow, op::UnionAll{h.source(int64s, {sequence(int64s, 998, 3)}),
                                     h.source(int64s, {})}, 3);
  out.clear();
  EXPECT_FALSE(h.run(overflow, out));

  // A failing left child: the right child never runs.
  h.reset();
  auto two_rows = h.source(int64s, {sequence(int64s, 0, 2)});
  // Two rows are one too many for ScalarCardinality, which makes this child fail while it runs.
  Node failing(int64s, op::ScalarCardinality{two_rows}, 1);
  Node u2(int64s, op::UnionAll{failing, h.source(int64s, {sequence(int64s, 0, 1)})}, 2);
  out.clear();
  Status st = h.run(u2, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "scalar subquery returned multiple rows");
  // A right child that ran would add a second CteMaterialize. The nodes that failed still leave
  // their records.
  EXPECT_EQ(h.operators(),
            (std::vector<std::string>{"CteMaterialize", "ScalarCardinality", "UnionAll"}));
}

TEST(RelInterp, ScalarCardinality) {
  auto schema = testing::int64_schema({"a"});
  struct Case {
    std::vector<int64_t> batch_rows;
    std::optional<std::string> error;
    bool null_row;
  };
  // Empty batches around a single row do not matter, and no rows at all, with or without a batch,
  // become one NULL row. The count runs across batches, so {1, 1} fails just as {2} does.
  const std::vector<Case> cases = {
      {{0, 1, 0}, std::nullopt, false},
      {{}, std::nullopt, true},
      {{0}, std::nullopt, true},
      {{1, 1}, "scalar subquery returned multiple rows", false},
      {{2}, "scalar subquery returned multiple rows", false},
  };
  for (const auto& c : cases) {
    Harness h;
    std::vector<arrow::BatchRef> batches;
    for (int64_t r : c.batch_rows) batches.push_back(sequence(schema, 42, r));
    Node node(schema, op::ScalarCardinality{h.source(schema, batches)}, 1);
    std::vector<arrow::BatchRef> out;
    Status st = h.run(node, out);
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(st);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0]->num_rows, 1);
    EXPECT_EQ(out[0]->column(0)->is_valid(0), !c.null_row);
    // The NULL row made for an empty input must carry the column's type too.
    EXPECT_EQ(*out[0]->column(0)->type, *arrow::int64());
  }
}

TEST(RelInterp, CancellationBeforeRunAndBetweenBatches) {
  Harness h;
  auto schema = testing::int64_schema({"a"});
  Node src = h.source(schema, {sequence(schema, 0, 2), sequence(schema, 2, 2)});
  Node limit(schema, op::Limit{src, 10}, 4);
  // With the flag already set the run ends before a node writes a record, hence the empty profile
  // below.
  h.options.cancel->store(true);
  std::vector<arrow::BatchRef> out;
  Status st = h.run(limit, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "cancelled: query execution");
  EXPECT_TRUE(h.context->metrics.profile.empty());

  // The flag is cleared in place, and the same context can run again without a reset.
  h.options.cancel->store(false);
  st = limit.run(*h.context, [&](arrow::BatchRef b) -> Status {
    out.push_back(b);
    h.options.cancel->store(true);  // seen at the next batch
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "cancelled: query execution");
  // The limit of 10 leaves room for the second batch, so only the cancellation can have held it
  // back.
  EXPECT_EQ(rows_of(out), (std::vector<int64_t>{2}));
  EXPECT_EQ(h.operators(), (std::vector<std::string>{"CteMaterialize", "Limit"}));
}

// A node the parent refuses still counts the refused batch's rows.
TEST(RelInterp, RefusedBatchRowsAreCounted) {
  Harness h;
  auto schema = testing::int64_schema({"a"});
  Node src = h.source(schema, {sequence(schema, 0, 5), sequence(schema, 5, 5)});
  Status st = src.run(*h.context, [](arrow::BatchRef) -> Status { return Err("no room"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "no room");
  // 5 of the 10 rows: the refused batch is counted and the second is never pushed.
  EXPECT_EQ(h.output_rows(0), 5u);
}

TEST(RelInterp, InputConvertsOnlyReadColumns) {
  memory::Budget budget(1 << 20);
  auto schema = testing::int64_schema({"a", "b", "c", "d", "e"});
  std::vector<arrow::ArrayRef> columns(5, bound::int64_column("[1, 2, 3]"));
  auto batch = *arrow::RecordBatch::make(schema, columns);
  // The predicate reads column 3 alone, so that is the one slot input() may fill.
  auto e = bound::bin(expr::Op::Gt, bound::col(3, types::Type::integer()), bound::lit(1),
                      types::Type::boolean());
  auto in = input(*batch, budget, &e);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->rows, 3u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(in->columns[i].has_value(), i == 3) << i;
  // The Int64 column arrives in the internal INTEGER form, Decimal128(38, 0).
  EXPECT_EQ(*in->columns[3]->array->type, *arrow::decimal128(38, 0));
  // Without an expression nothing is read, so no column is converted and the call still succeeds.
  auto none = input(*batch, budget, nullptr);
  ASSERT_TRUE(none);
  for (const auto& c : none->columns) EXPECT_FALSE(c.has_value());
}

// The attempt gives back every byte it reserved except the output's, and
// all of them once the output is dropped, on success and on failure.
TEST(RelInterp, AttemptBalancesTheBudget) {
  execute::Options options;
  memory::Budget budget(uint64_t(1) << 30);
  const auto none = arrow::schema({});
  // WITH c AS (SELECT 1) referenced twice under UNION ALL and a LIMIT.
  Node cte(none, op::CteMaterialize{Node(none, op::One{}, 1), 1, false}, 1);
  // Both union children are copies of the same CTE node: the first read materializes it and the
  // second reuses the rows. The limit of 5 is above the 2 rows and cuts nothing.
  Node good(none, op::Limit{Node(none, op::UnionAll{cte, cte}, 2), 5}, 2);
  {
    // The result holds the reservation of its output, so it lives in its own block and is gone
    // before the budget is checked for zero.
    auto result = shared_retry::execute_reported(good, options, budget, false);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->batch->num_rows, 2);
    EXPECT_EQ(result->metrics.cte_materializations, 1u);
    EXPECT_EQ(result->metrics.cte_reuses, 1u);
    // The One under the CTE ran once however often the CTE was read.
    size_t ones = 0;
    // Each comparison adds 0 or 1, which counts the records that name the One operator.
    for (const auto& r : result->metrics.profile) ones += r.find("\"One\"") != std::string::npos;
    EXPECT_EQ(ones, 1u);
  }
  EXPECT_EQ(budget.used(), 0u);

  // Two One rows break the single-row rule after work has begun, so this checks that a failed
  // attempt returns its bytes to the same budget.
  Node failing(none, op::ScalarCardinality{Node(none, op::UnionAll{
      Node(none, op::One{}, 1), Node(none, op::One{}, 1)}, 2)}, 1);
  auto bad = shared_retry::execute_reported(failing, options, budget, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "scalar subquery returned multiple rows");
  EXPECT_EQ(budget.used(), 0u);

  // A budget too small for the kept CTE batches fails with the budget's text.
  memory::Budget tiny(100);
  auto refused = shared_retry::execute_reported(good, options, tiny, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("resource-limit: accounted memory")) << refused.error();
  EXPECT_EQ(tiny.used(), 0u);

  execute::Options bad_rows = options;
  // Zero is just below the accepted range; the change is made on a copy, leaving the shared
  // options valid.
  bad_rows.batch_rows = 0;
  auto rows = shared_retry::execute_reported(good, bad_rows, budget, false);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "batch size must be 1..131072");
}

// execute::execute takes the relational road when the prepared query holds
// a tree; results leave with INTEGER narrowed to Int64 unless kept wide.
TEST(RelInterp, ExecuteRunsAPreparedTree) {
  Harness h;
  auto wide = testing::wide_schema({"n"});
  const auto none = arrow::schema({});
  // This is SELECT 41 AS n: the expression reads no column, and the One below supplies the single
  // row it is evaluated for.
  bind::Plan constant;
  constant.outputs.push_back({bind::Output::Expr{bound::lit(41)}});
  constant.names = {"n"};
  constant.types = {types::Type::integer()};
  Node root(wide, op::Plan{constant, Node(none, op::One{}, 1)}, 1);
  for (bool wide_output : {false, true}) {
    execute::Prepared prepared;
    prepared.schema = wide;
    prepared.wide_output = wide_output;
    // Prepared holds its tree through a shared pointer, so each round gets its own copy of root.
    prepared.node = std::make_shared<const Node>(root);
    execute::Options options = h.options;
    auto result = execute::execute(prepared, options);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->batch->num_rows, 1);
    if (wide_output) {
      EXPECT_TRUE(types::Type::is_wide_integer(*result->batch->schema->field(0)));
    } else {
      EXPECT_EQ(*result->batch->schema->field(0)->type, *arrow::int64());
      // Narrowing changes the field as well as the values: the Int64 field carries no metadata.
      EXPECT_TRUE(result->batch->schema->field(0)->metadata.empty());
      EXPECT_EQ(bound::show(result->batch->column(0)), "[41]");
    }
    // Profile records show that the operator tree was run in both output forms.
    EXPECT_FALSE(result->metrics.profile.empty());
  }
}

}  // namespace
}  // namespace quorlix::rel
