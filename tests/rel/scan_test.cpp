// Scan, Filter push-down into Parquet row filters, LIMIT stopping the scan,
// and the Plan operator over a scanned file.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "support/parquet_file.h"
#include "parquet/writer.h"
#include "rel/filter.h"
#include "rel/shared_retry.h"
#include "rel_fixture.h"

namespace quorlix::rel {
namespace {

using testing::Harness;
using types::Type;

constexpr int64_t kRows = 20000;

// A file of kRows rows: k = 0..kRows-1 (Int64), g = k % 7 (Int64),
// name = "n" + k (Utf8), in row groups of 5000 rows.
class ScanFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorlix-rel-scan-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "t.parquet").string();
    schema_ = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("g", arrow::int64()),
                             arrow::field("name", arrow::utf8())});
    arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), g(arrow::int64());
    arrow::BinaryBuilder name(arrow::utf8());
    for (int64_t i = 0; i < kRows; ++i) {
      k.append(i);
      g.append(i % 7);
      name.append("n" + std::to_string(i));
    }
    auto batch = *arrow::RecordBatch::make(schema_, {k.finish(), g.finish(), *name.finish()});
    ASSERT_TRUE(test_support::write_parquet(path_, *batch, 5000));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Node scan(std::vector<size_t> projection) const {
    std::vector<arrow::FieldRef> fields;
    for (size_t c : projection) fields.push_back(schema_->field(c));
    const size_t n = projection.size();
    return Node(arrow::schema(fields),
                op::Scan{path_, std::move(projection), std::vector<uint64_t>(n, kRows),
                         std::vector<ColumnStatistics>(n)},
                kRows);
  }

  std::filesystem::path dir_;
  std::string path_;
  arrow::SchemaRef schema_;
};

expr::Expr k_equals(uint64_t column, int64_t v) {
  return bound::bin(expr::Op::Eq, bound::col(column, Type::integer()), bound::lit(v),
                    Type::boolean());
}

TEST_F(ScanFile, PlainScanDeliversEveryRow) {
  Harness h;
  Node s = scan({0, 2});
  std::vector<arrow::BatchRef> out;
  ASSERT_TRUE(h.run(s, out));
  int64_t rows = 0, expect = 0;
  uint64_t bytes = 0;
  for (const auto& b : out) {
    ASSERT_EQ(b->num_columns(), 2u);
    for (int64_t i = 0; i < b->num_rows; ++i) ASSERT_EQ(b->column(0)->values<int64_t>()[i], expect++);
    rows += b->num_rows;
    bytes += arrow::memory_size(*b);
  }
  EXPECT_EQ(rows, kRows);
  EXPECT_EQ(h.context->metrics.input_rows, uint64_t(kRows));
  EXPECT_EQ(h.context->metrics.scan_bytes, bytes);
  EXPECT_EQ(h.context->metrics.pushed_predicate_scans, 0u);
  EXPECT_GT(h.context->metrics.projected_file_bytes, 0u);
  EXPECT_EQ(h.budget.used(), 0u);
}

TEST_F(ScanFile, MissingFileFailsWithTheSystemMessage) {
  Harness h;
  Node s = scan({0});
  s.as<op::Scan>()->path = (dir_ / "absent.parquet").string();
  std::vector<arrow::BatchRef> out;
  Status st = h.run(s, out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("No such file"), std::string::npos) << st.error();
}

// A selective, total predicate is evaluated inside the decoder: the Scan
// passes only the matching rows, reached through Rename and ColumnProject.
// A filter keeping up to twice that share goes there too when the Scan
// decodes mostly columns the predicate does not read (text counting twice).
TEST_F(ScanFile, SelectiveFilterIsPushedIntoTheDecoder) {
  struct Case {
    std::vector<size_t> projection;  // the Scan's columns
    std::vector<uint64_t> picks;     // of the Scan's columns; the predicate reads the second, k
    uint64_t filter_estimate;
    bool pushed;
    const char* first_column;
  };
  const Case cases[] = {
      {{0, 1, 2}, {2, 0}, kRows / 16, true, R"(["n1234"])"},
      // Beside k: g and the text column, three times k's weight.
      {{0, 1, 2}, {2, 0}, kRows / 16 + 1, true, R"(["n1234"])"},
      {{0, 1, 2}, {2, 0}, kRows / 8, true, R"(["n1234"])"},
      {{0, 1, 2}, {2, 0}, kRows / 8 + 1, false, R"(["n1234"])"},
      // Beside k: g alone.
      {{0, 1}, {1, 0}, kRows / 16, true, "[2]"},
      {{0, 1}, {1, 0}, kRows / 16 + 1, false, "[2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter_estimate);
    Harness h;
    Node s = scan(c.projection);
    std::vector<arrow::FieldRef> picked;
    for (uint64_t i : c.picks) picked.push_back(s.schema->field(i));
    const auto names = arrow::schema(picked);
    Node project(names, op::ColumnProject{Node(s.schema, op::Rename{s}, kRows), c.picks}, kRows);
    Node filter(names, op::Filter{k_equals(1, 1234), project}, c.filter_estimate);
    std::vector<arrow::BatchRef> out;
    ASSERT_TRUE(h.run(filter, out));
    ASSERT_EQ(testing::rows_of(out), (std::vector<int64_t>{1}));
    EXPECT_EQ(bound::show(out[0]->column(0)), c.first_column);
    const auto& m = h.context->metrics;
    EXPECT_EQ(m.pushed_predicate_scans, c.pushed ? 1u : 0u);
    EXPECT_EQ(h.operators().front(), "Scan");
    EXPECT_EQ(h.output_rows(0), c.pushed ? 1u : uint64_t(kRows));
    EXPECT_EQ(m.input_rows, uint64_t(kRows));
    // The registration is gone once the Filter returned.
    EXPECT_TRUE(h.context->row_predicates.empty());
    EXPECT_EQ(h.budget.used(), 0u);
  }
}

TEST_F(ScanFile, NoPushDownWithoutOptimisationOrPredicateCache) {
  for (int variant = 0; variant < 2; ++variant) {
    Harness h;
    if (variant == 0) h.options.optimise = false;
    if (variant == 1) h.options.predicate_cache_bytes.reset();
    h.reset();
    Node s = scan({0});
    Node filter(s.schema, op::Filter{k_equals(0, 7), s}, 1);
    std::vector<arrow::BatchRef> out;
    ASSERT_TRUE(h.run(filter, out));
    EXPECT_EQ(testing::rows_of(out), (std::vector<int64_t>{1}));
    EXPECT_EQ(h.context->metrics.pushed_predicate_scans, 0u);
  }
}

// The search for a Scan passes only Rename and ColumnProject nodes, so of
// two stacked Filters the one directly above the Scan registers with the
// decoder; the other Filter's predicate, stacked on it, is applied by the
// Scan's exact filter to the rows the decoder kept.
TEST_F(ScanFile, StackedFiltersRegisterOnce) {
  Harness h;
  Node s = scan({0, 1});
  auto g_is_3 = bound::bin(expr::Op::Eq, bound::col(1, Type::integer()), bound::lit(3), Type::boolean());
  auto k_small = bound::bin(expr::Op::Lt, bound::col(0, Type::integer()), bound::lit(100), Type::boolean());
  Node lower(s.schema, op::Filter{g_is_3, s}, 10);
  Node upper(s.schema, op::Filter{k_small, lower}, 1);
  std::vector<arrow::BatchRef> out;
  ASSERT_TRUE(h.run(upper, out));
  int64_t rows = 0;
  for (const auto& b : out) {
    for (int64_t i = 0; i < b->num_rows; ++i) {
      EXPECT_EQ(b->column(1)->values<int64_t>()[i], 3);
      EXPECT_LT(b->column(0)->values<int64_t>()[i], 100);
    }
    rows += b->num_rows;
  }
  EXPECT_EQ(rows, 14);  // 3, 10, ..., 94
  EXPECT_EQ(h.context->metrics.pushed_predicate_scans, 1u);
  // The decoder applied g = 3 only; the exact filter then k < 100.
  EXPECT_EQ(h.context->metrics.exact_filter_rows_in, uint64_t((kRows - 3 + 6) / 7));
  EXPECT_EQ(h.context->metrics.exact_filter_rows_out, 14u);
  EXPECT_EQ(h.output_rows(0), 14u);
}

// With scan lanes the Scan applies a Filter's predicate exactly to every
// batch (reached through Rename and ColumnProject) and the Filter evaluates
// nothing; with one worker the Filter evaluates it itself.
TEST_F(ScanFile, ExactFilterRunsInTheScanWithWorkers) {
  for (uint64_t workers : {1u, 2u, 4u}) {
    Harness h;
    h.options.workers = workers;
    h.reset();
    Node s = scan({0, 1, 2});
    const auto names = arrow::schema({schema_->field(2), schema_->field(1)});
    Node project(names, op::ColumnProject{Node(s.schema, op::Rename{s}, kRows), {2, 1}}, kRows);
    auto g_is_5 = bound::bin(expr::Op::Eq, bound::col(1, Type::integer()), bound::lit(5), Type::boolean());
    Node filter(names, op::Filter{g_is_5, project}, kRows / 7);  // too many rows for the decoder
    std::vector<arrow::BatchRef> out;
    ASSERT_TRUE(h.run(filter, out)) << workers;
    int64_t rows = 0;
    for (const auto& b : out) {
      for (int64_t i = 0; i < b->num_rows; ++i) ASSERT_EQ(b->column(1)->values<int64_t>()[i], 5);
      rows += b->num_rows;
    }
    EXPECT_EQ(rows, kRows / 7);
    const auto& m = h.context->metrics;
    const bool exact = workers >= 2;
    EXPECT_EQ(m.exact_filter_scans, exact ? 1u : 0u) << workers;
    EXPECT_EQ(m.pushed_predicate_scans, 0u);
    EXPECT_EQ(h.output_rows(0), exact ? uint64_t(kRows / 7) : uint64_t(kRows)) << workers;
    if (exact) {
      EXPECT_EQ(m.exact_filter_rows_in, uint64_t(kRows));
      EXPECT_EQ(m.exact_filter_rows_out, uint64_t(kRows / 7));
    }
    EXPECT_TRUE(h.context->exact_predicates.empty());
    EXPECT_EQ(h.budget.used(), 0u);
  }
}

TEST_F(ScanFile, LimitStopsTheScanEarly) {
  Harness h;
  h.options.batch_rows = 1000;
  h.reset();
  Node s = scan({0, 2});
  Node limit(s.schema, op::Limit{s, 5}, 5);
  std::vector<arrow::BatchRef> out;
  ASSERT_TRUE(h.run(limit, out));
  EXPECT_EQ(testing::rows_of(out), (std::vector<int64_t>{5}));
  // The scan stopped after its first batch of 1000 rows.
  EXPECT_EQ(h.output_rows(0), 1000u);
  EXPECT_EQ(h.context->metrics.input_rows, 1000u);
  EXPECT_EQ(h.budget.used(), 0u);
}

TEST_F(ScanFile, CancelBetweenBatchesEndsTheScan) {
  Harness h;
  h.options.batch_rows = 1000;
  h.reset();
  Node s = scan({0});
  int batches = 0;
  Status st = s.run(*h.context, [&](arrow::BatchRef) -> Status {
    ++batches;
    h.options.cancel->store(true);
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "cancelled: query execution");
  EXPECT_EQ(batches, 1);
  EXPECT_EQ(h.budget.used(), 0u);
}

TEST(ScanPredicate, TotalTable) {
  const auto i0 = bound::col(0, Type::integer());
  const auto d0 = bound::col(1, Type::decimal(2));
  const auto t0 = bound::col(2, Type::text());
  const auto b0 = bound::col(3, Type::boolean());
  auto cmp = [](expr::Op op, expr::Expr l, expr::Expr r) {
    return bound::bin(op, std::move(l), std::move(r), Type::boolean());
  };
  const auto total_cmp = cmp(expr::Op::Lt, i0, bound::lit(5));
  const auto decimal_cmp = cmp(expr::Op::Eq, i0, bound::lit_decimal("1.50", 2));
  const auto arith = cmp(expr::Op::Eq, bound::bin(expr::Op::Add, i0, bound::lit(1), Type::integer()),
                         bound::lit(2));
  struct Case {
    expr::Expr e;
    bool total;
  };
  const std::vector<Case> cases = {
      {total_cmp, true},
      {cmp(expr::Op::Eq, t0, bound::lit_text("x")), true},
      {decimal_cmp, false},
      {cmp(expr::Op::Eq, d0, d0), false},
      {arith, false},
      {cmp(expr::Op::And, total_cmp, decimal_cmp), false},
      {cmp(expr::Op::Or, total_cmp, cmp(expr::Op::Ne, t0, t0)), true},
      {expr::Expr{expr::kind::Not{total_cmp}, Type::boolean()}, true},
      {expr::Expr{expr::kind::IsNull{false, i0}, Type::boolean()}, true},
      {expr::Expr{expr::kind::IsNull{true, d0}, Type::boolean()}, false},
      {b0, true},
      {bound::lit_bool(true), true},
      {i0, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(scan_predicate::total(cases[i].e), cases[i].total) << i;
  }
}

}  // namespace
}  // namespace quorlix::rel
