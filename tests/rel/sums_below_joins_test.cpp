// A grouping by build columns of an inner join over DECIMAL sums, minima
// and maxima of probe columns sums the probe rows by join key below the
// join first, at 1 and 2 workers. A fixture of customers with a nation,
// orders and their lines (a line flag filtered), customers whose keys
// repeat with the same or another name, NULL keys and amounts, and order
// keys no customer has: the top 20 by revenue, every group ordered by a key
// that ties across repeated customers (the order of the ties is the groups'
// first encounter), and groups spanning many keys give the rows of the
// unoptimised road (every joined row grouped, 1 worker) in its order at 1,
// 2, 4 and 8 workers (the summed road taken at 1 and 2), and the rows
// worked out here, as do groups put out without ORDER BY. Failures only the
// summed road meets (an argument that fails on a probe row without a build
// row, a partial sum past 38 digits whose group's sum fits) leave the
// answer of the grouping over the join; a failure both meet gives the
// unoptimised road's message; budgets refuse as out of memory or give the
// unoptimised road's rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "execute.h"
#include "memory.h"
#include "rel/operators.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

constexpr int64_t kCustomers = 2000;
constexpr int64_t kOrders = 6000;
constexpr int64_t kLinesPerOrder = 5;
constexpr int64_t kNations = 5;
// The most workers the summed road is taken at.
constexpr uint64_t kSummedWorkers = 2;

// Customer row r: its key (NULL every 50th row; every 97th row from 3 on
// repeats the key of the row before it, with that row's name on even rows
// and a name of its own on odd ones), name, balance in cents and nation.
std::optional<int64_t> customer_key(int64_t r) {
  if (r % 50 == 49) return std::nullopt;
  if (r % 97 == 3) return customer_key(r - 1);
  return (r * 7 + 11) % kCustomers;
}
std::string customer_name(int64_t r) {
  if (r % 97 == 3 && r % 2 == 0) return customer_name(r - 1);
  return "Customer#" + std::to_string(r) + std::string(size_t(r % 17), 'z');
}
int64_t customer_balance(int64_t r) { return int64_t(test_support::mix(uint64_t(r) + 17) % 1000000) - 100000; }
int64_t customer_nation(int64_t r) { return int64_t(test_support::mix(uint64_t(r) + 3) % kNations); }
std::string nation_name(int64_t n) { return "NATION " + std::to_string(n); }

// Order o's customer key (about a tenth of them past every customer, every
// 31st NULL); line i belongs to order i / kLinesPerOrder, as lines follow
// their orders.
std::optional<int64_t> order_customer(int64_t o) {
  if (o % 31 == 0) return std::nullopt;
  return int64_t(test_support::mix(uint64_t(o) * 7919 + 1) % uint64_t(kCustomers + kCustomers / 10));
}
std::optional<int64_t> line_price(int64_t i) {
  if (i % 41 == 0) return std::nullopt;
  return int64_t(test_support::mix(uint64_t(i) + 5) % 10000000);
}
int64_t line_discount(int64_t i) { return int64_t(test_support::mix(uint64_t(i) + 77) % 11); }
bool line_returned(int64_t i) { return test_support::mix(uint64_t(i) + 1234) % 4 == 0; }

arrow::ArrayRef decimal_column(const std::vector<std::optional<int64_t>>& values, int32_t precision) {
  arrow::Decimal128Builder b(precision, 2);
  for (const auto& v : values) {
    if (v) b.append(types::int128(*v)); else b.append_null();
  }
  return b.finish_unchecked();
}

bool write_fixture(const std::filesystem::path& dir) {
  {
    arrow::PrimitiveBuilder<int64_t> key(arrow::int64()), nation(arrow::int64());
    arrow::BinaryBuilder name(arrow::utf8());
    std::vector<std::optional<int64_t>> balance;
    for (int64_t r = 0; r < kCustomers; ++r) {
      if (auto k = customer_key(r)) key.append(*k); else key.append_null();
      name.append(customer_name(r));
      balance.push_back(customer_balance(r));
      nation.append(customer_nation(r));
    }
    auto schema = arrow::schema({arrow::field("c_key", arrow::int64()), arrow::field("c_name", arrow::utf8()),
                                 arrow::field("c_bal", arrow::decimal128(15, 2)),
                                 arrow::field("c_nat", arrow::int64())});
    auto batch = *arrow::RecordBatch::make(
        schema, {key.finish(), *name.finish(), decimal_column(balance, 15), nation.finish()}, kCustomers);
    if (!test_support::write_parquet(dir / "c.parquet", *batch, 700)) return false;
  }
  {
    arrow::PrimitiveBuilder<int64_t> key(arrow::int64());
    arrow::BinaryBuilder name(arrow::utf8());
    for (int64_t n = 0; n < kNations; ++n) {
      key.append(n);
      name.append(nation_name(n));
    }
    auto schema = arrow::schema({arrow::field("n_key", arrow::int64()), arrow::field("n_name", arrow::utf8())});
    auto batch = *arrow::RecordBatch::make(schema, {key.finish(), *name.finish()}, kNations);
    if (!test_support::write_parquet(dir / "n.parquet", *batch, 100)) return false;
  }
  {
    arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), customer(arrow::int64());
    for (int64_t o = 0; o < kOrders; ++o) {
      id.append(o);
      if (auto c = order_customer(o)) customer.append(*c); else customer.append_null();
    }
    auto schema = arrow::schema({arrow::field("o_id", arrow::int64()), arrow::field("o_ckey", arrow::int64())});
    auto batch = *arrow::RecordBatch::make(schema, {id.finish(), customer.finish()}, kOrders);
    if (!test_support::write_parquet(dir / "o.parquet", *batch, 2000)) return false;
  }
  {
    const int64_t lines = kOrders * kLinesPerOrder;
    arrow::PrimitiveBuilder<int64_t> order(arrow::int64());
    arrow::BinaryBuilder flag(arrow::utf8());
    std::vector<std::optional<int64_t>> price, discount;
    for (int64_t i = 0; i < lines; ++i) {
      order.append(i / kLinesPerOrder);
      price.push_back(line_price(i));
      discount.push_back(line_discount(i));
      flag.append(line_returned(i) ? "R" : "N");
    }
    auto schema = arrow::schema({arrow::field("l_oid", arrow::int64()), arrow::field("l_price", arrow::decimal128(15, 2)),
                                 arrow::field("l_disc", arrow::decimal128(15, 2)), arrow::field("l_flag", arrow::utf8())});
    auto batch = *arrow::RecordBatch::make(
        schema, {order.finish(), decimal_column(price, 15), decimal_column(discount, 15), *flag.finish()}, lines);
    if (!test_support::write_parquet(dir / "l.parquet", *batch, 8000)) return false;
  }
  return true;
}

// The error fixtures: probe rows e (key, a DECIMAL(38,0) value) and build
// rows f (key, name; keys 1 and 2 share a name).
bool write_error_fixture(const std::filesystem::path& dir, const std::vector<std::pair<int64_t, types::int128>>& rows,
                         const std::string& name) {
  arrow::PrimitiveBuilder<int64_t> key(arrow::int64());
  arrow::Decimal128Builder value(38, 0);
  for (const auto& [k, v] : rows) {
    key.append(k);
    value.append(v);
  }
  auto schema = arrow::schema({arrow::field("e_key", arrow::int64()), arrow::field("e_v", arrow::decimal128(38, 0))});
  auto batch = *arrow::RecordBatch::make(schema, {key.finish(), value.finish_unchecked()}, int64_t(rows.size()));
  return test_support::write_parquet(dir / (name + ".parquet"), *batch, 1000);
}

bool write_build_of_errors(const std::filesystem::path& dir) {
  arrow::PrimitiveBuilder<int64_t> key(arrow::int64());
  arrow::BinaryBuilder name(arrow::utf8());
  for (int64_t k = 1; k <= 4; ++k) {
    key.append(k);
    name.append(k <= 2 ? "shared" : "own " + std::to_string(k));
  }
  auto schema = arrow::schema({arrow::field("f_key", arrow::int64()), arrow::field("f_name", arrow::utf8())});
  auto batch = *arrow::RecordBatch::make(schema, {key.finish(), *name.finish()}, 4);
  return test_support::write_parquet(dir / "f.parquet", *batch, 100);
}

// Each row of a result as "a|b|..." of its cells (integers and DECIMALs
// unscaled, texts as they are).
std::vector<std::string> rows_of(const execute::Execution& e) {
  std::vector<std::string> out;
  if (!e.batch) return out;
  for (int64_t r = 0; r < e.batch->num_rows; ++r) {
    std::string row;
    for (int c = 0; c < int(e.batch->num_columns()); ++c) {
      const arrow::ArrayData& a = *e.batch->column(c);
      std::optional<std::string> cell;
      if (a.type->id == arrow::TypeId::Utf8) {
        cell = test_support::text_cell(a, r);
      } else if (auto v = test_support::int_cell(a, r)) {
        cell = std::to_string(*v);
      }
      row += (c == 0 ? "" : "|") + cell.value_or("NULL");
    }
    out.push_back(std::move(row));
  }
  return out;
}

// The joined lines worked out here: per group of (customer key, name,
// balance, nation name), the revenue (scale 4, absent while every price
// is NULL) and the least and greatest price, with the first line (and
// customer row) that met the group.
struct Group {
  std::optional<int64_t> revenue, least, most;
};
using GroupKey = std::tuple<int64_t, std::string, int64_t, std::string>;
std::map<GroupKey, Group> worked_out() {
  std::multimap<int64_t, int64_t> rows_of_key;
  for (int64_t r = 0; r < kCustomers; ++r) {
    if (auto k = customer_key(r)) rows_of_key.emplace(*k, r);
  }
  std::map<GroupKey, Group> groups;
  for (int64_t i = 0; i < kOrders * kLinesPerOrder; ++i) {
    if (!line_returned(i)) continue;
    const std::optional<int64_t> c = order_customer(i / kLinesPerOrder);
    if (!c) continue;
    const auto [from, to] = rows_of_key.equal_range(*c);
    for (auto it = from; it != to; ++it) {
      const int64_t r = it->second;
      Group& g = groups[{*c, customer_name(r), customer_balance(r), nation_name(customer_nation(r))}];
      const std::optional<int64_t> p = line_price(i);
      if (!p) continue;
      g.revenue = g.revenue.value_or(0) + *p * (100 - line_discount(i));
      g.least = std::min(g.least.value_or(*p), *p);
      g.most = std::max(g.most.value_or(*p), *p);
    }
  }
  return groups;
}

std::string cell(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "NULL"; }

constexpr const char* kFrom =
    " FROM read_parquet('c'), read_parquet('o'), read_parquet('l'), read_parquet('n')"
    " WHERE c_key = o_ckey AND l_oid = o_id AND l_flag = 'R' AND c_nat = n_key ";

class SumsBelowJoins : public test_support::FolderFixture {
 protected:
  void SetUp() override {
    make_folder("quorlix-sums-below-joins");
    ASSERT_TRUE(write_fixture(dir_));
    ASSERT_TRUE(write_build_of_errors(dir_));
    options_.batch_rows = 1000;
    local_ = test_support::parquet_files_in(dir_, {"c", "o", "l", "n", "e", "f"});
  }

  Result<execute::Execution> run(const std::string& sql, uint64_t workers) {
    options_.workers = workers;
    return test_support::run_relational(sql, options_, local_);
  }
  // The unoptimised road at 1 worker: every joined row grouped.
  Result<execute::Execution> plain(const std::string& sql) {
    execute::Options options = options_;
    options.workers = 1;
    options.optimise = false;
    options.memory_bytes = uint64_t(1) << 30;
    return test_support::run_relational(sql, options, local_);
  }
};

TEST_F(SumsBelowJoins, TheRowsWorkedOutHereInTheUnoptimisedOrder) {
  const std::map<GroupKey, Group> groups = worked_out();
  ASSERT_GT(groups.size(), 1000u);
  // Every group by revenue (NULLs last, as DESC puts them), then by key
  // (groups of one key and revenue in the order of their other keys).
  std::vector<std::pair<GroupKey, Group>> by_revenue(groups.begin(), groups.end());
  std::sort(by_revenue.begin(), by_revenue.end(), [](const auto& a, const auto& b) {
    const auto& ra = a.second.revenue;
    const auto& rb = b.second.revenue;
    if (ra.has_value() != rb.has_value()) return ra.has_value();
    if (ra && *ra != *rb) return *ra > *rb;
    return a.first < b.first;
  });
  std::vector<std::string> top;
  for (size_t i = 0; i < 20; ++i) {
    const auto& [k, g] = by_revenue[i];
    top.push_back(std::to_string(std::get<0>(k)) + "|" + std::get<1>(k) + "|" + cell(g.revenue) + "|" +
                  std::to_string(std::get<2>(k)) + "|" + std::get<3>(k));
  }
  std::vector<std::string> by_nation;
  std::map<std::string, Group> nations;
  for (const auto& [k, g] : groups) {
    Group& n = nations[std::get<3>(k)];
    if (g.revenue) n.revenue = n.revenue.value_or(0) + *g.revenue;
    if (g.least) n.least = std::min(n.least.value_or(*g.least), *g.least);
    if (g.most) n.most = std::max(n.most.value_or(*g.most), *g.most);
  }
  for (const auto& [name, g] : nations) {
    by_nation.push_back(name + "|" + cell(g.revenue) + "|" + cell(g.least) + "|" + cell(g.most));
  }
  struct Case {
    std::string sql;
    std::optional<std::vector<std::string>> expected;  // absent: every group, sorted
  };
  const std::vector<Case> cases = {
      {std::string("SELECT c_key, c_name, SUM(l_price * (1 - l_disc)) AS revenue, c_bal, n_name") + kFrom +
           "GROUP BY c_key, c_name, c_bal, n_name ORDER BY revenue DESC, c_key LIMIT 20",
       top},
      // Repeated customers tie on c_key: their order is the groups' first
      // encounter, which the summed road must keep.
      {std::string("SELECT c_key, c_name, SUM(l_price * (1 - l_disc)), c_bal, n_name, MIN(l_price), MAX(l_price)") +
           kFrom + "GROUP BY c_key, c_name, c_bal, n_name ORDER BY c_key",
       std::nullopt},
      {std::string("SELECT n_name, SUM(l_price * (1 - l_disc)), MIN(l_price), MAX(l_price)") + kFrom +
           "GROUP BY n_name ORDER BY n_name",
       by_nation},
  };
  std::vector<std::string> every;
  for (const auto& [k, g] : groups) {
    every.push_back(std::to_string(std::get<0>(k)) + "|" + std::get<1>(k) + "|" + cell(g.revenue) + "|" +
                    std::to_string(std::get<2>(k)) + "|" + std::get<3>(k) + "|" + cell(g.least) + "|" +
                    cell(g.most));
  }
  std::sort(every.begin(), every.end());
  for (const Case& c : cases) {
    for (uint64_t workers : {1, 2, 4, 8}) {
      SCOPED_TRACE(::testing::Message() << c.sql << ", " << workers << " workers");
      const auto before = rel::testing::sums_below_joins_counts();
      auto joined = plain(c.sql);
      const auto between = rel::testing::sums_below_joins_counts();
      auto summed = run(c.sql, workers);
      const auto after = rel::testing::sums_below_joins_counts();
      ASSERT_TRUE(joined) << joined.error();
      ASSERT_TRUE(summed) << summed.error();
      EXPECT_EQ(between.taken, before.taken);
      EXPECT_EQ(after.taken, between.taken + (workers <= kSummedWorkers ? 1 : 0));
      EXPECT_EQ(after.rerun, before.rerun);
      EXPECT_EQ(rows_of(*summed), rows_of(*joined));
      std::vector<std::string> got = rows_of(*summed);
      if (c.expected) {
        EXPECT_EQ(got, *c.expected);
      } else {
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, every);
      }
    }
  }
}

// Without ORDER BY the groups come out as the grouping makes them, in the
// unoptimised road's order; COUNT and a key read from the probe side keep
// the grouping over the join.
TEST_F(SumsBelowJoins, UnorderedGroupsAndOtherGroupings) {
  struct Case {
    std::string sql;
    bool taken;
  };
  const std::vector<Case> cases = {
      {std::string("SELECT c_key, c_name, SUM(l_price), MAX(l_disc)") + kFrom + "GROUP BY c_key, c_name", true},
      {std::string("SELECT c_key, SUM(l_price), COUNT(*)") + kFrom + "GROUP BY c_key ORDER BY c_key", false},
      {std::string("SELECT c_key, l_flag, SUM(l_price)") + kFrom + "GROUP BY c_key, l_flag ORDER BY c_key", false},
  };
  for (const Case& c : cases) {
    for (uint64_t workers : {1, 2, 8}) {
      SCOPED_TRACE(::testing::Message() << c.sql << ", " << workers << " workers");
      const auto before = rel::testing::sums_below_joins_counts();
      auto joined = plain(c.sql);
      auto summed = run(c.sql, workers);
      const auto after = rel::testing::sums_below_joins_counts();
      ASSERT_TRUE(joined) << joined.error();
      ASSERT_TRUE(summed) << summed.error();
      EXPECT_EQ(after.taken, before.taken + (c.taken && workers <= kSummedWorkers ? 1 : 0));
      EXPECT_GT(joined->batch->num_rows, 1000);
      EXPECT_EQ(rows_of(*summed), rows_of(*joined));
    }
  }
}

TEST_F(SumsBelowJoins, FailuresOfTheSummedRoadLeaveTheAnswerOfTheJoinedOne) {
  const types::int128 big = types::int128(6) * types::pow10(37);
  enum class Road { Summed, Rerun, Either };
  struct Case {
    const char* what;
    std::vector<std::pair<int64_t, types::int128>> rows;
    std::string sql;
    bool fails;  // on every road
    Road road;   // Rerun: the summed road failed and the joined one ran
  };
  const std::string by_key =
      "SELECT f_key, f_name, SUM(e_v * 10) AS s FROM read_parquet('e'), read_parquet('f') WHERE e_key = f_key "
      "GROUP BY f_key, f_name ORDER BY f_key";
  const std::string by_name =
      "SELECT f_name, SUM(e_v) AS s FROM read_parquet('e'), read_parquet('f') WHERE e_key = f_key "
      "GROUP BY f_name ORDER BY f_name";
  // Keys 3 and 4 repeat often enough for the summed road to be taken.
  std::vector<std::pair<int64_t, types::int128>> filler;
  for (int i = 0; i < 8; ++i) filler.emplace_back(3 + i % 2, i);
  const auto with_filler = [&](std::vector<std::pair<int64_t, types::int128>> rows) {
    rows.insert(rows.end(), filler.begin(), filler.end());
    return rows;
  };
  const std::vector<Case> cases = {
      // e_v * 10 fails on key 5's row only, which meets no build row (a key
      // filter of the join may drop it first).
      {"argument past 38 digits without a build row", with_filler({{1, 5}, {1, 7}, {5, big}}), by_key, false,
       Road::Either},
      // Key 1's sum passes 38 digits, key 2's brings the shared name's back.
      {"partial sum past 38 digits", with_filler({{1, big}, {1, big}, {2, -big}, {2, -big + 1}, {2, 1}}), by_name,
       false, Road::Rerun},
      // The group's own sum passes 38 digits on both roads.
      {"group sum past 38 digits", with_filler({{1, big}, {1, big}}), by_name, true, Road::Rerun},
      {"argument past 38 digits with a build row", with_filler({{1, 5}, {1, big}}), by_key, true, Road::Rerun},
      {"no failure", with_filler({{1, 5}, {2, 6}, {2, 1}}), by_name, false, Road::Summed},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(write_error_fixture(dir_, c.rows, "e"));
    for (uint64_t workers : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << workers << " workers");
      const auto before = rel::testing::sums_below_joins_counts();
      auto joined = plain(c.sql);
      auto summed = run(c.sql, workers);
      const auto after = rel::testing::sums_below_joins_counts();
      ASSERT_EQ(bool(joined), !c.fails) << (joined ? "" : joined.error());
      ASSERT_EQ(bool(summed), !c.fails) << (summed ? "" : summed.error());
      if (c.fails) {
        EXPECT_EQ(summed.error(), joined.error());
      } else {
        EXPECT_EQ(rows_of(*summed), rows_of(*joined));
      }
      EXPECT_EQ(after.rerun + after.taken, before.rerun + before.taken + 1);
      if (c.road != Road::Either) {
        EXPECT_EQ(after.rerun, before.rerun + (c.road == Road::Rerun ? 1 : 0));
      }
    }
  }
}

// Budgets from too small to roomy refuse as out of memory or give the
// unoptimised road's rows.
TEST_F(SumsBelowJoins, BudgetsRefuseOrGiveTheUnoptimisedRows) {
  const std::string sql = std::string("SELECT c_key, c_name, SUM(l_price * (1 - l_disc)) AS revenue, c_bal, n_name") +
                          kFrom + "GROUP BY c_key, c_name, c_bal, n_name ORDER BY revenue DESC, c_key LIMIT 20";
  auto reference = plain(sql);
  ASSERT_TRUE(reference) << reference.error();
  test_support::expect_budgets_bound(options_,
                                     {uint64_t(64) << 10, uint64_t(512) << 10, uint64_t(2) << 20, uint64_t(64) << 20},
                                     {1u, 2u}, test_support::column_texts(*reference),
                                     [&](uint64_t workers) { return run(sql, workers); });
}

}  // namespace
}  // namespace quorlix
