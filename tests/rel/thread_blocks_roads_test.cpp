// Scans whose lanes filter, compute and group batch after batch take and
// free their small blocks, and the records of their buffers and arrays,
// through per-thread lists (arrow/buffer.h); with the lists switched off
// (arrow::testing::set_thread_blocks(false)) every such block and record
// comes from the C library's allocator. Over a file whose
// filters keep a different number of rows in every batch (so the blocks'
// sizes vary from batch to batch), both roads at 1, 2 and 8 workers give
// the same rows, and the sums, counts and rows worked out in the test; a
// failing expression fails alike on both, and so does a budget too small.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "arrow/buffer.h"
#include "execute.h"
#include "memory.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

using arrow::int128_t;

constexpr int64_t kRows = 60000;

struct Row {
  int64_t id, qty, day;
  int64_t price;  // hundredths
  int64_t disc;   // hundredths
  std::string flag;
};

std::vector<Row> make_rows() {
  std::vector<Row> rows;
  for (int64_t i = 0; i < kRows; ++i) {
    const uint64_t h = test_support::mix(uint64_t(i) * 7919 + 11);
    // The day drifts with the row number, so a date range keeps a share of
    // rows that changes from batch to batch.
    rows.push_back(Row{i, int64_t(h % 50) + 1, i / 40 + int64_t((h >> 8) % 300), int64_t((h >> 16) % 1000000) + 100,
                       int64_t((h >> 40) % 11), std::string(1, "ANR"[(h >> 48) % 3]) + "x" + std::to_string(h % 7)});
  }
  return rows;
}

class ThreadBlocksRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quorlix-thread-blocks-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    rows_ = make_rows();
    auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("qty", arrow::int64()),
                                 arrow::field("day", arrow::int64()), arrow::field("price", arrow::decimal128(15, 2)),
                                 arrow::field("disc", arrow::decimal128(15, 2)), arrow::field("flag", arrow::utf8())});
    arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), qty(arrow::int64()), day(arrow::int64());
    arrow::Decimal128Builder price(15, 2), disc(15, 2);
    arrow::BinaryBuilder flag(arrow::utf8());
    for (const Row& r : rows_) {
      id.append(r.id);
      qty.append(r.qty);
      day.append(r.day);
      price.append(r.price);
      disc.append(r.disc);
      flag.append(r.flag);
    }
    auto batch = *arrow::RecordBatch::make(
        schema, {id.finish(), qty.finish(), day.finish(), price.finish_unchecked(), disc.finish_unchecked(),
                 *flag.finish()});
    ASSERT_TRUE(test_support::write_parquet(dir_ / "t.parquet", *batch, 4000));
    options_.memory_bytes = uint64_t(1) << 30;
    options_.batch_rows = 1000;
    local_ = test_support::one_parquet_file((dir_ / "t.parquet").string());
  }
  void TearDown() override {
    arrow::testing::set_thread_blocks(true);
    std::filesystem::remove_all(dir_);
  }

  Result<execute::Execution> run(const std::string& sql, uint64_t workers, bool lists) {
    options_.workers = workers;
    arrow::testing::set_thread_blocks(lists);
    auto got = test_support::run_relational(sql, options_, local_);
    arrow::testing::set_thread_blocks(true);
    return got;
  }

  std::filesystem::path dir_;
  std::vector<Row> rows_;
  execute::Options options_;
  execute::LocalFiles local_;
};

int128_t decimal(const execute::Execution& e, int column, int64_t row, int scale) {
  const auto& a = *e.batch->column(column);
  EXPECT_EQ(a.type->scale, scale);
  return a.decimal_value(row);
}

TEST_F(ThreadBlocksRoads, BothRoadsGiveTheRowsWorkedOutHere) {
  // A filtered sum of products (the day range keeps a varying share).
  const std::string sum_sql =
      "SELECT SUM(price * disc), COUNT(*) FROM read_parquet('t') "
      "WHERE day >= 300 AND day < 1100 AND disc BETWEEN 0.03 AND 0.07 AND qty < 24";
  int128_t want_sum = 0;
  int64_t want_count = 0;
  for (const Row& r : rows_) {
    if (r.day >= 300 && r.day < 1100 && r.disc >= 3 && r.disc <= 7 && r.qty < 24) {
      want_sum += int128_t(r.price) * r.disc;
      ++want_count;
    }
  }
  // Grouped by a text key after a filter keeping most rows.
  const std::string group_sql =
      "SELECT flag, COUNT(*), SUM(qty), SUM(price * (1 - disc)) FROM read_parquet('t') "
      "WHERE day <= 1400 GROUP BY flag ORDER BY flag";
  struct Tally {
    int64_t count = 0, qty = 0;
    int128_t charge = 0;
  };
  std::map<std::string, Tally> want_groups;
  for (const Row& r : rows_) {
    if (r.day > 1400) continue;
    Tally& t = want_groups[r.flag];
    ++t.count;
    t.qty += r.qty;
    t.charge += int128_t(r.price) * (100 - r.disc);
  }
  // Rows out, text among them, in order.
  const std::string rows_sql =
      "SELECT id, flag, price * 2 FROM read_parquet('t') WHERE qty % 7 = 3 AND day % 5 <> 0 ORDER BY id";
  std::vector<const Row*> want_rows;
  for (const Row& r : rows_)
    if (r.qty % 7 == 3 && r.day % 5 != 0) want_rows.push_back(&r);

  for (uint64_t workers : {1, 2, 8}) {
    for (bool lists : {true, false}) {
      SCOPED_TRACE(::testing::Message() << workers << " workers, lists " << lists);
      auto sum = run(sum_sql, workers, lists);
      ASSERT_TRUE(sum) << sum.error();
      ASSERT_EQ(sum->batch->num_rows, 1);
      EXPECT_TRUE(decimal(*sum, 0, 0, 4) == want_sum);
      EXPECT_EQ(sum->batch->column(1)->values<int64_t>()[0], want_count);

      auto groups = run(group_sql, workers, lists);
      ASSERT_TRUE(groups) << groups.error();
      ASSERT_EQ(size_t(groups->batch->num_rows), want_groups.size());
      int64_t i = 0;
      for (const auto& [flag, t] : want_groups) {
        EXPECT_EQ(groups->batch->column(0)->binary_value(i), flag);
        EXPECT_EQ(groups->batch->column(1)->values<int64_t>()[i], t.count);
        EXPECT_EQ(groups->batch->column(2)->values<int64_t>()[i], t.qty);
        EXPECT_TRUE(decimal(*groups, 3, i, 4) == t.charge) << flag;
        ++i;
      }

      auto rows = run(rows_sql, workers, lists);
      ASSERT_TRUE(rows) << rows.error();
      ASSERT_EQ(size_t(rows->batch->num_rows), want_rows.size());
      for (size_t k = 0; k < want_rows.size(); ++k) {
        ASSERT_EQ(rows->batch->column(0)->values<int64_t>()[k], want_rows[k]->id);
        ASSERT_EQ(rows->batch->column(1)->binary_value(int64_t(k)), want_rows[k]->flag);
        ASSERT_TRUE(decimal(*rows, 2, int64_t(k), 2) == int128_t(want_rows[k]->price) * 2);
      }
    }
  }
}

TEST_F(ThreadBlocksRoads, FailuresAndBudgetRefusalsAreTheSameOnBothRoads) {
  const std::string failing = "SELECT id, price / (qty - 17) FROM read_parquet('t') WHERE day < 1200 ORDER BY id";
  const std::string wide = "SELECT id, flag, price FROM read_parquet('t') ORDER BY flag, id";
  for (uint64_t workers : {1, 8}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    auto on = run(failing, workers, true);
    auto off = run(failing, workers, false);
    ASSERT_FALSE(on);
    ASSERT_FALSE(off);
    EXPECT_EQ(on.error(), off.error());
    EXPECT_NE(on.error().find("division by zero"), std::string::npos) << on.error();
    options_.memory_bytes = uint64_t(256) << 10;
    auto small_on = run(wide, workers, true);
    auto small_off = run(wide, workers, false);
    options_.memory_bytes = uint64_t(1) << 30;
    ASSERT_FALSE(small_on);
    ASSERT_FALSE(small_off);
    // At 8 workers the lanes' timing decides which charge meets the limit
    // first, on either road.
    if (workers == 1) {
      EXPECT_EQ(small_on.error(), small_off.error());
    }
    EXPECT_EQ(small_off.error().rfind(memory::kMemoryExhaustedPrefix, 0), 0u) << small_off.error();
    EXPECT_EQ(small_on.error().rfind(memory::kMemoryExhaustedPrefix, 0), 0u) << small_on.error();
  }
}

}  // namespace
}  // namespace quorlix
