// The private aggregate preflight: its formula against the aggregation's own
// new-group costs, the bound it promises, and the shapes it refuses; and the
// room a producer makes in advance for the groups of its next export, which
// is paid from its budget before it is made.
#include "execute/aggregation/preflight.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "execute.h"
#include "execute/aggregation/partitioned.h"
#include "parquet/writer.h"

namespace quorlix::execute::aggregation {
namespace {

namespace fs = std::filesystem;

class Preflight : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qx-preflight-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto schema = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("t", arrow::utf8()),
                                 arrow::field("x", arrow::int64())});
    arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), x(arrow::int64());
    arrow::BinaryBuilder t(arrow::utf8());
    for (int64_t i = 0; i < kRows; ++i) {
      k.append(i);  // every row a new group: the worst case
      t.append("text-key-" + std::to_string(i * 7));
      x.append(i % 100);
    }
    auto batch = arrow::RecordBatch::make(schema, {k.finish(), *t.finish(), x.finish()});
    ASSERT_TRUE(batch);
    batch_ = *batch;
    path_ = (dir_ / "t.parquet").string();
    parquet::StringSink sink;
    auto writer = parquet::FileWriter::open(sink, schema, parquet::WriterOptions{});
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->write(*batch_));
    ASSERT_TRUE((*writer)->close());
    std::ofstream(path_, std::ios::binary) << sink.bytes();
    options_.memory_bytes = 64 << 20;
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Setup {
    Prepared prepared;
    std::shared_ptr<expr_program::ExpressionProgram> program;
    std::optional<Aggregation> aggregation;
    EvaluatedBatch batch;
  };

  // A producer-shaped aggregation in its own budget and one evaluated batch
  // funded by the query budget.
  Setup setup(const std::string& sql, const memory::Budget& own, bool tokens = true) {
    Setup s;
    auto prepared = prepare(sql, {{"t", path_}}, options_);
    EXPECT_TRUE(prepared) << prepared.error();
    s.prepared = std::move(*prepared);
    const auto& plan = s.prepared.plan;
    s.program = std::make_shared<expr_program::ExpressionProgram>(
        expr_program::ExpressionProgram::make(plan, s.prepared.schema->num_fields(), true));
    auto agg = Aggregation::make(plan, s.program->sharing(), own, true);
    EXPECT_TRUE(agg);
    s.aggregation.emplace(std::move(*agg));
    s.aggregation->disable_dense_window();
    if (tokens) s.aggregation->enable_tokens();
    expr::Input input;
    input.columns.resize(s.prepared.schema->num_fields());
    input.rows = kRows;
    for (uint64_t c : plan.columns) {
      auto type = types::Type::from_field(*s.prepared.schema->field(c));
      auto v = expr::normalize_input(batch_->column(c), *type, query_);
      EXPECT_TRUE(v);
      input.columns[c] = std::move(*v);
    }
    auto evaluated = s.program->evaluate(input, query_);
    EXPECT_TRUE(evaluated);
    auto keys = keys::Keys::with_text_encoding(evaluated->keys, kRows, query_, true);
    EXPECT_TRUE(keys);
    s.batch = EvaluatedBatch{std::move(evaluated->keys), std::move(evaluated->inputs),
                             std::move(*keys), kRows, std::nullopt};
    return s;
  }

  static constexpr int64_t kRows = 1000;
  fs::path dir_;
  std::string path_;
  arrow::BatchRef batch_;
  Options options_;
  memory::Budget query_{256 << 20};
};

TEST_F(Preflight, NumericFormulaUsesTheAggregationsOwnGroupCostAndBoundsTheUpdate) {
  memory::Budget own(64 << 20);
  auto s = setup("SELECT k, COUNT(*), SUM(x), AVG(x) FROM t GROUP BY k", own);
  const auto& plan = s.prepared.plan;
  auto h = preflight::batch_export_headroom(*s.aggregation, s.batch, query_, plan, *s.program);
  ASSERT_TRUE(h) << h.error();
  // The aggregation's new-group cost for a numeric key: 4 x the independent
  // states' width + 192 (AVG shares SUM's state, whose sums take 16 bytes).
  uint64_t width = 0;
  const auto& states = Access::states(*s.aggregation);
  for (size_t a = 0; a < states.size(); ++a) {
    if (s.program->sharing()[a] == a) width += states[a].cost();
  }
  EXPECT_EQ(width, 8u + 24u);
  const uint64_t r = kRows, g = 0;
  const uint64_t b = r * (4 * width + 192);
  EXPECT_EQ(*h, b + 65536 + (48 * (g + r) + 256) + 8 * r + (40 * (g + r) + 512));
  // What aggregating the batch and exporting really take stays within H.
  const uint64_t before = own.used();
  auto tokens = own.reserve(48 * (g + r) + 256);
  ASSERT_TRUE(tokens);
  Metrics metrics;
  ASSERT_TRUE(s.aggregation->update(plan, metrics, std::move(s.batch)));
  auto descriptors = own.reserve(40 * s.aggregation->groups() + 512);
  ASSERT_TRUE(descriptors);
  EXPECT_EQ(s.aggregation->groups(), r);
  EXPECT_LE(own.peak() - before, *h);
}

TEST_F(Preflight, EncodedFormulaAddsSixBytesPerKeyByte) {
  memory::Budget own(64 << 20);
  auto s = setup("SELECT t, COUNT(*) FROM t GROUP BY t", own);
  auto h = preflight::batch_export_headroom(*s.aggregation, s.batch, query_, s.prepared.plan,
                                            *s.program);
  ASSERT_TRUE(h) << h.error();
  uint64_t b = 0;
  for (uint64_t j = 0; j < kRows; ++j) {
    b += 6 * s.batch.prepared->row(j).size() + 4 * (8 + 32 * 1) + 512;
  }
  const uint64_t r = kRows;
  EXPECT_EQ(*h, b + 65536 + (48 * r + 256) + 8 * r + (40 * r + 512));
  const uint64_t before = own.used();
  Metrics metrics;
  ASSERT_TRUE(s.aggregation->update(s.prepared.plan, metrics, std::move(s.batch)));
  EXPECT_LE(own.peak() - before, *h);
}

TEST_F(Preflight, RefusesShapesTheFormulaDoesNotCover) {
  const std::string shape =
      "private aggregate preflight requires a supported nonempty tokenized batch without "
      "dense/helper state";
  {
    memory::Budget own(64 << 20);
    auto s = setup("SELECT k, MIN(x) FROM t GROUP BY k", own);
    auto h = preflight::batch_export_headroom(*s.aggregation, s.batch, query_, s.prepared.plan,
                                              *s.program);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), shape);
  }
  {
    memory::Budget own(64 << 20);
    auto s = setup("SELECT k, COUNT(*) FROM t GROUP BY k", own, /*tokens=*/false);
    auto h = preflight::batch_export_headroom(*s.aggregation, s.batch, query_, s.prepared.plan,
                                              *s.program);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), shape);
  }
  {
    auto s = setup("SELECT k, COUNT(*) FROM t GROUP BY k", query_);
    auto h = preflight::batch_export_headroom(*s.aggregation, s.batch, query_, s.prepared.plan,
                                              *s.program);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), "private aggregate preflight requires a separate query budget");
  }
  {
    memory::Budget own(64 << 20);
    memory::Budget elsewhere(64 << 20);
    auto s = setup("SELECT t, COUNT(*) FROM t GROUP BY t", own);
    auto h = preflight::batch_export_headroom(*s.aggregation, s.batch, elsewhere,
                                              s.prepared.plan, *s.program);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(),
              "private aggregate preflight requires matching normalized query-funded input and keys");
  }
}


TEST_F(Preflight, RoomForTheNextGroupsIsReservedBeforeItIsMade) {
  struct Case {
    const char* sql;
    bool numeric;
  };
  for (const Case& c : {Case{"SELECT k, COUNT(*), SUM(x) FROM t GROUP BY k", true},
                        Case{"SELECT t, COUNT(*) FROM t GROUP BY t", false}}) {
    SCOPED_TRACE(c.sql);
    auto room_left = [&](Aggregation& a) {
      return c.numeric ? Access::numeric(a).room_bytes(kRows) : Access::encoded(a).room_bytes(kRows);
    };
    // The lists are taken as a producer takes them after an export; then
    // the index's room is made only once paid: a table at most half full
    // holds at least 2 x kRows slots of at least 16 bytes.
    uint64_t listed = 0, charged = 0;
    {
      memory::Budget own(64 << 20);
      auto s = setup(c.sql, own);
      ASSERT_TRUE(take_group_storage(*s.aggregation, kRows, c.numeric, true));
      listed = own.used();
      ASSERT_GT(room_left(*s.aggregation), 0u);
      ASSERT_TRUE(s.aggregation->reserve_groups(kRows, c.numeric));
      charged = own.used() - listed;
      EXPECT_GE(charged, 2 * uint64_t(kRows) * 16);
      EXPECT_EQ(room_left(*s.aggregation), 0u);
      // The groups then come without the index growing, and the answer is
      // every key once.
      Metrics metrics;
      ASSERT_TRUE(s.aggregation->update(s.prepared.plan, metrics, std::move(s.batch)));
      EXPECT_EQ(s.aggregation->groups(), uint64_t(kRows));
      EXPECT_EQ(room_left(*s.aggregation), 0u);
      s.aggregation.reset();
      EXPECT_EQ(own.used(), 0u);
    }
    // A budget one byte short of the room: nothing is charged, nothing made.
    {
      memory::Budget own(listed + charged - 1);
      auto s = setup(c.sql, own);
      ASSERT_TRUE(take_group_storage(*s.aggregation, kRows, c.numeric, true));
      ASSERT_EQ(own.used(), listed);
      const uint64_t peak = own.peak();
      EXPECT_FALSE(s.aggregation->reserve_groups(kRows, c.numeric));
      EXPECT_EQ(own.used(), listed);
      EXPECT_EQ(own.peak(), peak);
      EXPECT_GT(room_left(*s.aggregation), 0u);
    }
  }
}

}  // namespace
}  // namespace quorlix::execute::aggregation
