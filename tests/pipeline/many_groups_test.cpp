// Grouped queries over about a million groups on the pipelined road, at
// worker counts that give producers uneven shares, each run several times in
// one process: producers, exports and owners pass group lists through the
// process-wide store of kept lists, so later runs take lists that earlier
// ones grew. Every run must give the one-worker rows, byte for byte.
#include "execute/pipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "arrow/ipc/writer.h"
#include "execute/aggregation/spare.h"
#include "parquet/writer.h"
#include "support/sanitizer.h"

namespace quorlix::execute {
namespace {

namespace fs = std::filesystem;

// A table filled by INSERTs: distinct INTEGER keys in order, in the row
// groups a session writes.
constexpr int64_t kDistinctRows = 990000;
constexpr uint64_t kSessionRowGroup = 8192;
// The shape of the orders table at scale 1: dense BIGINT keys and a
// DECIMAL(15,2) price, in row groups of 122,880 rows.
constexpr int64_t kOrderRows = 1500000;
constexpr uint64_t kOrderRowGroup = 122880;

int32_t value_of(int64_t i) { return int32_t((i * 7919) % 20011 - 10000); }
// Prices in cents, 1,000.00 to 500,999.99, from a xorshift sequence.
std::vector<types::int128> order_prices() {
  std::vector<types::int128> out(kOrderRows);
  uint64_t h = 0x9e3779b97f4a7c15ull;
  for (auto& price : out) {
    h ^= h << 13;
    h ^= h >> 7;
    h ^= h << 17;
    price = types::int128(h % 50000000 + 100000);
  }
  return out;
}

class ManyGroups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("qx-many-groups-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    {
      auto schema = arrow::schema({arrow::field("k", arrow::int32()), arrow::field("v", arrow::int32())});
      arrow::PrimitiveBuilder<int32_t> k(arrow::int32()), v(arrow::int32());
      for (int64_t i = 0; i < kDistinctRows; ++i) {
        k.append(int32_t(i));
        v.append(value_of(i));
      }
      write(schema, {k.finish(), v.finish()}, kSessionRowGroup, "o.parquet");
    }
    {
      auto schema = arrow::schema({arrow::field("o_orderkey", arrow::int64()),
                                   arrow::field("o_totalprice", arrow::decimal128(15, 2))});
      arrow::PrimitiveBuilder<int64_t> key(arrow::int64());
      arrow::Decimal128Builder price(15, 2);
      const auto prices = order_prices();
      for (int64_t i = 0; i < kOrderRows; ++i) {
        key.append(i + 1);
        price.append(prices[size_t(i)]);
      }
      write(schema, {key.finish(), price.finish_unchecked()}, kOrderRowGroup, "orders.parquet");
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  static void write(const arrow::SchemaRef& schema, std::vector<arrow::ArrayRef> columns,
                    uint64_t row_group, const std::string& name) {
    auto batch = arrow::RecordBatch::make(schema, std::move(columns));
    ASSERT_TRUE(batch) << batch.error();
    parquet::StringSink sink;
    parquet::WriterOptions wo;
    wo.max_row_group_rows = row_group;
    auto writer = parquet::FileWriter::open(sink, schema, wo);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE((*writer)->write(**batch));
    ASSERT_TRUE((*writer)->close());
    std::ofstream((*dir_ / name).string(), std::ios::binary) << sink.bytes();
  }

  static Options options(uint64_t workers) {
    Options o;
    o.workers = workers;
    o.memory_bytes = 2ull << 30;
    return o;
  }

  static Result<Execution> run(const std::string& sql, const Options& o) {
    QX_ASSIGN_OR_RETURN(Prepared prepared, prepare(sql, {{"o", (*dir_ / "o.parquet").string()},
                                                         {"orders", (*dir_ / "orders.parquet").string()}},
                                                   o));
    return execute(prepared, o);
  }

  static std::vector<uint8_t> stream(const arrow::RecordBatch& batch) {
    arrow::ipc::MemorySink sink;
    EXPECT_TRUE(arrow::ipc::write_stream(sink, batch));
    return sink.bytes();
  }

  static fs::path* dir_;
};
fs::path* ManyGroups::dir_ = nullptr;

// A whole-number value of an INTEGER, BIGINT or DECIMAL column.
types::int128 number_at(const arrow::ArrayData& column, int64_t r) {
  switch (column.id()) {
    case arrow::TypeId::Int32: return column.values<int32_t>()[r];
    case arrow::TypeId::Int64: return column.values<int64_t>()[r];
    default: return column.decimal_value(r);
  }
}

TEST_F(ManyGroups, EveryRunAtEveryWorkerCountGivesTheOneWorkerRows) {
  // The one-worker rows checked against the files' own values: every key
  // once, in file order, with a count of 1 and its row's value as the sum.
  std::vector<types::int128> values(kDistinctRows);
  for (int64_t i = 0; i < kDistinctRows; ++i) values[size_t(i)] = value_of(i);
  const std::vector<types::int128> prices = order_prices();
  struct Case {
    std::string sql;
    int64_t first_key;
    const std::vector<types::int128>* sums;
  };
  const Case cases[] = {
      {"SELECT k, COUNT(*), SUM(v) FROM o GROUP BY k", 0, &values},
      {"SELECT o_orderkey, COUNT(*), SUM(o_totalprice) FROM orders GROUP BY o_orderkey", 1, &prices},
  };
  for (const auto& c : cases) {
    auto base = run(c.sql, options(1));
    ASSERT_TRUE(base) << c.sql << ": " << base.error();
    const arrow::RecordBatch& b = *base->batch;
    ASSERT_EQ(size_t(b.num_rows), c.sums->size()) << c.sql;
    for (int64_t r = 0; r < b.num_rows; ++r) {
      ASSERT_EQ(number_at(*b.column(0), r), c.first_key + r) << c.sql << " row " << r;
      ASSERT_EQ(number_at(*b.column(1), r), 1) << c.sql << " row " << r;
      ASSERT_EQ(number_at(*b.column(2), r), (*c.sums)[size_t(r)]) << c.sql << " row " << r;
    }
    const auto expected = stream(*base->batch);
    // A build that keeps no lists (the sanitizer build) has no history to
    // carry from run to run: one run at two worker counts checks its road.
    const bool keeps = !test_support::address_sanitized();
    const int repeats = keeps ? 3 : 1;
    const std::vector<uint64_t> worker_counts =
        keeps ? std::vector<uint64_t>{8, 13, 16, 32} : std::vector<uint64_t>{13, 32};
    for (int repeat = 0; repeat < repeats; ++repeat) {
      for (uint64_t workers : worker_counts) {
        auto got = run(c.sql, options(workers));
        ASSERT_TRUE(got) << c.sql << " workers " << workers << " run " << repeat << ": " << got.error();
        EXPECT_TRUE(got->metrics.pipelined_attempt) << c.sql << " workers " << workers;
        EXPECT_FALSE(got->metrics.pipeline_replayed)
            << c.sql << " workers " << workers << ": " << got->metrics.attempt_failure.value_or("");
        ASSERT_EQ(stream(*got->batch), expected) << c.sql << " workers " << workers << " run " << repeat;
      }
    }
  }
}

}  // namespace
}  // namespace quorlix::execute
