// A scan of wide rows (kWideRowBytes of columns besides the key, texts
// above all) takes a bitmap of a join's build keys while the bitmap keeps
// up to a third of its keys, where any other scan needs them to keep a
// quarter at most. Over a probe file of 20,000 customers with four texts
// each and a build file of orders whose bands meet 30% of them (some
// customers twice, NULL keys among the orders): the rows of the plain road
// (no key filters, 1 worker) in its order at 1 to 8 workers (statements
// without ORDER BY included), the bitmap taken over wide rows at under a
// third and not over narrow ones, the sums worked out here, and under
// budgets from too small to roomy a refusal as out of memory or the plain
// road's rows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "execute.h"
#include "rel/key_filter.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;
using test_support::column_texts;
using test_support::mix;

constexpr int64_t kCustomers = 20000;
constexpr int64_t kOrders = 26000;

std::string text_of(const char* stem, uint64_t h, size_t length) {
  std::string s = stem;
  while (s.size() < length) s += char('a' + (h = mix(h)) % 26);
  return s;
}

// A customer's band, 0..99: the orders of the bands below 30 meet 30% of
// the customers.
int64_t band_of(int64_t customer) { return int64_t(mix(uint64_t(customer) + 11) % 100); }

struct Order {
  std::optional<int64_t> customer;
  int64_t band;
  int64_t value;
};

// Every customer has an order (7919 is prime to kCustomers), the first
// 6,000 in that order a second one; one order in 41 has no customer.
std::vector<Order> orders() {
  std::vector<Order> out;
  for (int64_t j = 0; j < kOrders; ++j) {
    const uint64_t h = mix(uint64_t(j) * 104729 + 3);
    const int64_t c = (j * 7919) % kCustomers;
    Order o;
    if (h % 41 != 0) o.customer = c;
    o.band = band_of(c);
    o.value = int64_t((h >> 24) % 5000) - 1000;
    out.push_back(o);
  }
  return out;
}

class WideRowFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorlix-wide-row-filter-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    orders_ = orders();
    {
      auto schema = arrow::schema({arrow::field("ck", arrow::int64()), arrow::field("name", arrow::utf8()),
                                   arrow::field("addr", arrow::utf8()), arrow::field("phone", arrow::utf8()),
                                   arrow::field("note", arrow::utf8()), arrow::field("nation", arrow::int64())});
      arrow::PrimitiveBuilder<int64_t> ck(arrow::int64()), nation(arrow::int64());
      arrow::BinaryBuilder name(arrow::utf8()), addr(arrow::utf8()), phone(arrow::utf8()), note(arrow::utf8());
      for (int64_t c = 0; c < kCustomers; ++c) {
        const uint64_t h = mix(uint64_t(c) * 31 + 1);
        ck.append(c);
        name.append("Customer#" + std::to_string(c));
        addr.append(text_of("addr ", h, 10 + h % 30));
        phone.append(std::to_string(10 + h % 15) + "-" + std::to_string(h % 9000 + 1000));
        note.append(text_of("note ", h >> 7, 20 + (h >> 3) % 90));
        nation.append(int64_t(h % 25));
      }
      auto batch = *arrow::RecordBatch::make(
          schema, {ck.finish(), *name.finish(), *addr.finish(), *phone.finish(), *note.finish(), nation.finish()});
      ASSERT_TRUE(test_support::write_parquet(dir_ / "c.parquet", *batch, 5000));
    }
    {
      auto schema = arrow::schema({arrow::field("ok", arrow::int64()), arrow::field("band", arrow::int64()),
                                   arrow::field("v", arrow::int64())});
      arrow::PrimitiveBuilder<int64_t> ok(arrow::int64()), band(arrow::int64()), v(arrow::int64());
      for (const Order& o : orders_) {
        if (o.customer) ok.append(*o.customer); else ok.append_null();
        band.append(o.band);
        v.append(o.value);
      }
      auto batch = *arrow::RecordBatch::make(schema, {ok.finish(), band.finish(), v.finish()});
      ASSERT_TRUE(test_support::write_parquet(dir_ / "o.parquet", *batch, 3000));
    }
    options_.predicate_cache_bytes = uint64_t(16) << 20;
    options_.memory_bytes = uint64_t(1) << 30;
    options_.batch_rows = 2048;
    local_ = test_support::parquet_files_in(dir_, {"c", "o"});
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

  fs::path dir_;
  std::vector<Order> orders_;
  execute::Options options_;
  execute::LocalFiles local_;
};

// The customers are the probe side (more rows), the orders of the kept
// bands the build.
const std::string kJoin = "FROM read_parquet('c') c JOIN read_parquet('o') o ON c.ck = o.ok ";

TEST_F(WideRowFilter, ThePlainRoadsRowsAndBitmapsOverWideRowsOnly) {
  struct Case {
    std::string sql;
    uint64_t scans;  // scans that take a bitmap
  };
  const Case cases[] = {
      // Every customer text, rows in probe order: 30% of the customers.
      {"SELECT c.ck, c.name, c.addr, c.phone, c.note, o.v " + kJoin + "WHERE o.band < 30", 1},
      // A grouping by the customer's texts over the join, the top 25 sums.
      {"SELECT c.ck, c.name, c.addr, c.phone, c.note, SUM(o.v), COUNT(*) " + kJoin +
           "WHERE o.band < 30 GROUP BY c.ck, c.name, c.addr, c.phone, c.note ORDER BY 6 DESC, 1 LIMIT 25",
       1},
      // Narrow rows (one text): the quarter rule, no filter.
      {"SELECT c.ck, c.name, o.v " + kJoin + "WHERE o.band < 30", 0},
      // 40% of the customers: too many keys for wide rows as well.
      {"SELECT c.ck, c.name, c.addr, c.phone, c.note, o.v " + kJoin + "WHERE o.band < 40", 0},
      // 20%: any row width takes the bitmap.
      {"SELECT c.ck, c.name, o.v " + kJoin + "WHERE o.band < 20", 1},
      // A LEFT join keeps every customer.
      {"SELECT c.ck, c.name, c.addr, c.phone, c.note, o.v FROM read_parquet('c') c LEFT JOIN read_parquet('o') o "
       "ON c.ck = o.ok AND o.band < 30",
       0},
  };
  for (const Case& c : cases) {
    auto reference = plain(c.sql);
    ASSERT_TRUE(reference) << c.sql << ": " << reference.error();
    const auto expected = column_texts(*reference);
    for (uint64_t workers : {1u, 2u, 4u, 8u}) {
      auto got = run(c.sql, workers);
      ASSERT_TRUE(got) << c.sql << ": " << got.error();
      EXPECT_EQ(column_texts(*got), expected) << c.sql << " workers " << workers;
      EXPECT_EQ(got->metrics.key_filter_scans, c.scans) << c.sql << " workers " << workers;
    }
  }
}

TEST_F(WideRowFilter, CountsAndSumsMatchATally) {
  // Per nation of the customer: orders and their values, for bands below 30.
  std::map<int64_t, std::pair<int64_t, int64_t>> by_nation;
  for (const Order& o : orders_) {
    if (!o.customer || o.band >= 30) continue;
    auto& t = by_nation[int64_t(mix(uint64_t(*o.customer) * 31 + 1) % 25)];
    t.first += 1;
    t.second += o.value;
  }
  std::string nations, counts, sums;
  for (const auto& [nation, t] : by_nation) {
    const std::string sep = nations.empty() ? "" : ", ";
    nations += sep + std::to_string(nation);
    counts += sep + std::to_string(t.first);
    sums += sep + std::to_string(t.second);
  }
  const std::string sql = "SELECT c.nation, COUNT(*), SUM(o.v), MAX(c.note), MIN(c.addr), MIN(c.phone), MIN(c.name) " + kJoin +
                          "WHERE o.band < 30 GROUP BY c.nation ORDER BY 1";
  for (uint64_t workers : {1u, 4u, 8u}) {
    auto got = run(sql, workers);
    ASSERT_TRUE(got) << got.error();
    EXPECT_GT(got->metrics.key_filter_scans, 0u);
    const auto columns = column_texts(*got);
    ASSERT_EQ(columns.size(), 7u);
    EXPECT_EQ(columns[0], "[" + nations + "]");
    EXPECT_EQ(columns[1], "[" + counts + "]");
    EXPECT_EQ(columns[2], "[" + sums + "]");
  }
}

TEST_F(WideRowFilter, BudgetsRefuseOrGiveThePlainRoadsRows) {
  const std::string sql = "SELECT c.ck, c.name, c.addr, c.phone, c.note, o.v " + kJoin + "WHERE o.band < 30";
  auto reference = plain(sql);
  ASSERT_TRUE(reference) << reference.error();
  test_support::expect_budgets_bound(options_,
                                     {uint64_t(64) << 10, uint64_t(512) << 10, uint64_t(2) << 20, uint64_t(64) << 20},
                                     {1u, 2u, 4u, 8u}, column_texts(*reference),
                                     [&](uint64_t workers) { return run(sql, workers); });
}

}  // namespace
}  // namespace quorlix
