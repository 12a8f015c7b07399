// A join's bitmap of build keys pushed into a probe scan that a Filter
// narrows: taken when the scan holds more than 4 times as many distinct keys
// as are built and the rows the bitmap spares the probe are at least one in
// 8 of those it tests (a key-row filter there needs 16 times as many).
//
// Over an order file and a line file (four lines an order, NULL keys, text,
// DECIMAL and date columns; the lines filtered by date, the orders by date
// and priority, as a three-table revenue query cuts them), at 1, 2, 5 and 8
// workers: the rows of the plain road (no key filters, 1 worker) in its
// order (statements without ORDER BY included), the same failure message,
// no bitmap where the Filter passes too few rows, and under budgets from too
// small to roomy a refusal as out of memory or the plain road's rows. The
// answers are also held against a tally of the files worked out here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "execute.h"
#include "memory.h"
#include "rel/key_filter.h"
#include "support/bound.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;
using test_support::column_texts;
using test_support::mix;

constexpr int64_t kOrders = 12000;
constexpr int64_t kLinesPerOrder = 4;

struct Order {
  int64_t key;
  int32_t day;      // days since the epoch
  int64_t priority;  // 0..9
};

struct Line {
  std::optional<int64_t> order;
  int32_t day;
  std::optional<int64_t> price;  // hundredths
  int64_t tax;                   // hundredths
  std::string note;
};

std::vector<Order> orders_of() {
  std::vector<Order> out;
  for (int64_t i = 0; i < kOrders; ++i) {
    const uint64_t h = mix(uint64_t(i) * 31 + 7);
    out.push_back({i, int32_t(9000 + h % 400), int64_t((h >> 20) % 10)});
  }
  return out;
}

std::vector<Line> lines_of(const std::vector<Order>& orders) {
  std::vector<Line> out;
  for (const Order& o : orders) {
    for (int64_t j = 0; j < kLinesPerOrder; ++j) {
      const uint64_t h = mix(uint64_t(o.key * kLinesPerOrder + j) * 7919 + 3);
      Line l;
      if (h % 53 != 0) l.order = o.key;
      l.day = o.day + int32_t(h % 120);
      if (h % 41 != 0) l.price = int64_t((h >> 16) % 100000);
      l.tax = int64_t((h >> 40) % 9);
      l.note = "line note " + std::to_string(o.key) + "-" + std::to_string(j);
      out.push_back(std::move(l));
    }
  }
  return out;
}

class BitmapBelowFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorlix-bitmap-below-filter-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    orders_ = orders_of();
    lines_ = lines_of(orders_);
    {
      auto schema = arrow::schema({arrow::field("o_key", arrow::int64()), arrow::field("o_day", arrow::date32()),
                                   arrow::field("o_priority", arrow::int64())});
      arrow::PrimitiveBuilder<int64_t> key(arrow::int64()), priority(arrow::int64());
      arrow::PrimitiveBuilder<int32_t> day(arrow::date32());
      for (const Order& o : orders_) {
        key.append(o.key);
        day.append(o.day);
        priority.append(o.priority);
      }
      auto batch = *arrow::RecordBatch::make(schema, {key.finish(), day.finish(), priority.finish()});
      ASSERT_TRUE(test_support::write_parquet(dir_ / "orders.parquet", *batch, 3000));
    }
    {
      auto schema = arrow::schema({arrow::field("l_order", arrow::int64()), arrow::field("l_day", arrow::date32()),
                                   arrow::field("l_price", arrow::decimal128(15, 2)),
                                   arrow::field("l_tax", arrow::decimal128(15, 2)),
                                   arrow::field("l_note", arrow::utf8())});
      arrow::PrimitiveBuilder<int64_t> order(arrow::int64());
      arrow::PrimitiveBuilder<int32_t> day(arrow::date32());
      arrow::Decimal128Builder price(15, 2), tax(15, 2);
      arrow::BinaryBuilder note(arrow::utf8());
      for (const Line& l : lines_) {
        if (l.order) order.append(*l.order); else order.append_null();
        day.append(l.day);
        if (l.price) price.append(*l.price); else price.append_null();
        tax.append(l.tax);
        note.append(l.note);
      }
      auto batch = *arrow::RecordBatch::make(schema, {order.finish(), day.finish(), price.finish_unchecked(),
                                                      tax.finish_unchecked(), *note.finish()});
      ASSERT_TRUE(test_support::write_parquet(dir_ / "lines.parquet", *batch, 4000));
    }
    options_.predicate_cache_bytes = uint64_t(16) << 20;
    options_.memory_bytes = uint64_t(1) << 30;
    options_.batch_rows = 1000;
    local_ = [this](std::string_view reader, std::string_view path) -> Result<std::string> {
      if (reader != "read_parquet") return Err("unsupported: reader");
      if (path != "orders" && path != "lines") return Err("no such file");
      return (dir_ / (std::string(path) + ".parquet")).string();
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<execute::Execution> run(const std::string& sql, uint64_t workers) {
    options_.workers = workers;
    return test_support::run_relational(sql, options_, local_);
  }
  // The plain road: 1 worker, no key filters (nor any other optimisation).
  Result<execute::Execution> plain(const std::string& sql) {
    execute::Options options = options_;
    options.workers = 1;
    options.optimise = false;
    options.memory_bytes = uint64_t(1) << 30;
    return test_support::run_relational(sql, options, local_);
  }

  static constexpr uint64_t kWorkers[] = {1, 2, 5, 8};

  fs::path dir_;
  std::vector<Order> orders_;
  std::vector<Line> lines_;
  execute::Options options_;
  execute::LocalFiles local_;
};

// Days 9000 + 200 = 1995-03-11 splits the orders' dates in half; the lines
// after it are about three quarters of the file.
const std::string kOrdersFile = "read_parquet('orders')";
const std::string kLinesFile = "read_parquet('lines')";
const std::string kJoin = " FROM " + kOrdersFile + ", " + kLinesFile +
                          " WHERE o_key = l_order AND o_day < DATE '1995-03-11' AND l_day > DATE '1995-03-11'";

TEST_F(BitmapBelowFilter, ThePlainRoadsRowsInItsOrder) {
  struct Case {
    std::string sql;
    bool filtered;  // a bitmap goes below the Filter
  };
  const Case cases[] = {
      // Rows in the probe's order (no ORDER BY), NULL prices among them;
      // every column of the line kept.
      {"SELECT l_order, l_day, l_price, l_note" + kJoin + " AND o_priority < 2", true},
      // Grouped by order and date, and ordered with a LIMIT.
      {"SELECT l_order, SUM(l_price * (1 - l_tax)) AS revenue, o_day" + kJoin + " AND o_priority < 2 GROUP BY l_order, o_day "
       "ORDER BY revenue DESC, o_day, l_order LIMIT 10",
       true},
      {"SELECT COUNT(*), SUM(l_price), MIN(l_note)" + kJoin + " AND o_priority < 3", true},
      // The line Filter passes few rows: the bitmap spares the probe too
      // little.
      {"SELECT l_order, l_price, l_note" + kJoin + " AND o_priority < 2 AND l_day = DATE '1995-03-12'", false},
      // Most orders built: too many keys.
      {"SELECT COUNT(*), SUM(l_price)" + kJoin + " AND o_priority < 8", false},
      // No orders built: an empty key set, no bitmap.
      {"SELECT l_order, l_price" + kJoin + " AND o_priority > 20", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto reference = plain(c.sql);
    ASSERT_TRUE(reference) << reference.error();
    const auto expected = column_texts(*reference);
    for (uint64_t workers : kWorkers) {
      auto got = run(c.sql, workers);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(column_texts(*got), expected) << "workers " << workers;
      if (c.filtered) {
        EXPECT_EQ(got->metrics.key_filter_scans, 1u) << "workers " << workers;
        EXPECT_EQ(got->metrics.numeric_membership_filters, 1u) << "workers " << workers;
      } else if (workers < 3) {
        // From 3 workers a bitmap over narrow probe rows may go below the
        // Filter by the rule that waives the width; below, none does.
        EXPECT_EQ(got->metrics.numeric_membership_filters, 0u) << "workers " << workers;
      }
    }
  }
}

// The join counted and summed per priority, worked out from the rows here.
TEST_F(BitmapBelowFilter, TheJoinMatchesATally) {
  std::map<int64_t, const Order*> by_key;
  for (const Order& o : orders_) by_key[o.key] = &o;
  const int32_t cut = 9200;
  struct Sums {
    int64_t rows = 0, price = 0, tax = 0;  // the greatest tax
  };
  std::map<int64_t, Sums> tally;  // by priority
  for (const Line& l : lines_) {
    if (!l.order || l.day <= cut) continue;
    const Order& o = *by_key.at(*l.order);
    if (o.day >= cut || o.priority >= 2) continue;
    Sums& t = tally[o.priority];
    ++t.rows;
    if (l.price) t.price += *l.price;
    t.tax = std::max(t.tax, l.tax);
  }
  ASSERT_EQ(tally.size(), 2u);
  const auto hundredths = [](int64_t v) {
    return std::to_string(v / 100) + "." + (v % 100 < 10 ? "0" : "") + std::to_string(v % 100);
  };
  std::string priorities, counts, sums, taxes;
  for (const auto& [p, t] : tally) {
    const std::string sep = priorities.empty() ? "" : ", ";
    priorities += sep + std::to_string(p);
    counts += sep + std::to_string(t.rows);
    sums += sep + hundredths(t.price);
    taxes += sep + hundredths(t.tax);
  }
  const std::string sql = "SELECT o_priority, COUNT(*), SUM(l_price), MAX(l_tax)" + kJoin +
                          " AND o_priority < 2 GROUP BY o_priority ORDER BY o_priority";
  for (uint64_t workers : {1u, 8u}) {
    auto got = run(sql, workers);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(column_texts(*got), (std::vector<std::string>{"[" + priorities + "]", "[" + counts + "]",
                                                            "[" + sums + "]", "[" + taxes + "]"}))
        << "workers " << workers;
    EXPECT_EQ(got->metrics.key_filter_scans, 1u) << "workers " << workers;
  }
}

TEST_F(BitmapBelowFilter, FailuresAndBudgetsAsThePlainRoad) {
  // A line late in the file fails an expression above the join, or the
  // Filter on the lines itself (which then lets no filter through it).
  const std::string late = "FACTORIAL(CASE WHEN l_order BETWEEN 11000 AND 11010 THEN 25 ELSE 1 END)";
  const std::string failing[] = {
      "SELECT l_order, l_price * " + late + kJoin + " AND o_priority < 2",
      "SELECT COUNT(*), SUM(l_price * 4000000000000000000000000000000000)" + kJoin + " AND o_priority < 2",
      "SELECT l_order" + kJoin + " AND o_priority < 2 AND " + late + " > 0",
  };
  for (const std::string& sql : failing) {
    SCOPED_TRACE(sql);
    auto reference = plain(sql);
    ASSERT_FALSE(reference);
    for (uint64_t workers : kWorkers) {
      auto got = run(sql, workers);
      ASSERT_FALSE(got) << "workers " << workers;
      EXPECT_EQ(got.error(), reference.error()) << "workers " << workers;
    }
  }
  // Under budgets from too small to roomy the join refuses as out of memory
  // or gives the plain road's rows; the bitmap holds more at once (0.2 MB
  // more at 1 worker, 4 MB at 8, than the join without it), and is taken
  // only with 64 MiB free (all but the build, here).
  const std::string sql = "SELECT l_order, l_price, l_note" + kJoin + " AND o_priority < 2";
  auto reference = plain(sql);
  ASSERT_TRUE(reference) << reference.error();
  bool some_ran = false, some_refused = false;
  // (1 MiB is left out: the peak at 5 and 8 workers comes within a few kB
  // of it, by how many batches are queued at once.)
  for (uint64_t budget : {uint64_t(256) << 10, uint64_t(2) << 20, uint64_t(4) << 20, uint64_t(16) << 20,
                          uint64_t(65) << 20, uint64_t(80) << 20}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    options_.memory_bytes = budget;
    for (uint64_t workers : kWorkers) {
      auto got = run(sql, workers);
      if (got) {
        some_ran = true;
        EXPECT_EQ(column_texts(*got), column_texts(*reference)) << "workers " << workers;
        EXPECT_EQ(got->metrics.key_filter_scans, budget >= (uint64_t(65) << 20) ? 1u : 0u) << "workers " << workers;
      } else {
        some_refused = true;
        EXPECT_TRUE(memory::is_memory_exhaustion(got.error())) << got.error();
      }
    }
  }
  EXPECT_TRUE(some_ran);
  EXPECT_TRUE(some_refused);
}

}  // namespace
}  // namespace quorlix
