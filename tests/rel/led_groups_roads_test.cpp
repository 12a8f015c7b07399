// Groups led by their first key (aggregation::testing::set_led_groups)
// against every group found by its key row. A join of lines to customers
// and nations grouped by the customer's number, name, balance, phone,
// nation and comment (NULLs in each, texts past the short-string room):
// - customers each once: the number determines the rest, the led road
//   keeps every batch;
// - some customers twice with different comments, their lines at the end
//   of the file or spread through it: the first row that shows two groups
//   under one number settles the groups into key rows midway, in the first
//   batch or after most groups were made (and are met again);
// - a first key NULL for many customers, a first key that names many
//   groups (the nation), and rows too narrow to be led: settled at once.
// Both roads give the same rows in the same order at 1, 2, 5 and 8
// workers, the groups, sums and counts worked out here, and fail or pass
// alike under budgets from too small to roomy, with the same message and
// the same accounted peak at one worker.
// With 2 to 4 workers the join's probe runs on the calling thread, and a
// led grouping keeps its work instead of handing it to the join: the same
// rows in the same order as at 8 workers, where the probe has workers of its
// own and the grouping hands them its work, the same failure, and budgets
// that refuse with the budget's message or pass with those rows.
// The led road's lookahead (old groups looked up and fetched ahead, texts
// compared word by word, a row compared with the row before it when both
// find one group) against the key rows road: second listings whose texts
// differ from the first in one byte (first, middle, last, past the eighth),
// by a byte less, or as an empty text against NULL, met next to the first
// listing's rows; the same rows in the same order at 1, 2, 4 and 8 workers,
// groups counted here, and budgets that fail or pass alike.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "execute.h"
#include "execute/aggregation.h"
#include "execute/stream.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

constexpr int64_t kCustomers = 1000;
// Customers from this number on may be listed twice.
constexpr int64_t kTwiceFrom = 800;
// Lines name customers 0..kLineCustomers-1: those past the last customer
// match none.
constexpr int64_t kLineCustomers = 1070;
constexpr int64_t kLines = 10000;
constexpr int64_t kNations = 25;

struct Customer {
  int64_t id = 0;
  std::string name;
  int64_t nation = 0;
  std::optional<int64_t> balance;  // hundredths
  std::optional<std::string> phone, comment;
  std::optional<bool> flag;
};

struct Line {
  int64_t customer = 0;
  int64_t amount = 0;  // hundredths
};

std::string nation_name(int64_t n) { return "NATION-" + std::string(size_t(n % 7) + 3, char('A' + n)); }

// Customers 0..kCustomers-1; with `twice`, every seventh from kTwiceFrom on is
// listed a second time with another comment.
bool listed_twice(int64_t customer);
std::vector<Customer> customers(bool twice) {
  std::vector<Customer> out;
  auto make = [](int64_t i, int copy) {
    const uint64_t h = test_support::mix(uint64_t(i) * 7919 + 11);
    Customer c;
    c.id = i;
    c.name = "Customer#" + std::string(9 - std::to_string(i).size(), '0') + std::to_string(i);
    c.nation = int64_t(h % kNations);
    if (h % 61 != 0) c.balance = int64_t((h >> 8) % 1000000) - 100000;
    if (h % 43 != 0) c.phone = std::to_string(10 + h % 15) + "-" + std::to_string(100 + (h >> 12) % 900) + "-555-0" +
                               std::to_string(100 + (h >> 20) % 900);
    if (h % 97 != 0) {
      c.comment = std::string(size_t(20 + (h >> 24) % 90), char('a' + (h >> 32) % 26)) + " note " +
                  std::to_string(i) + (copy ? " second" : "");
    }
    if (h % 89 != 0) c.flag = (h >> 40) % 3 == 0;
    return c;
  };
  for (int64_t i = 0; i < kCustomers; ++i) out.push_back(make(i, 0));
  if (twice) {
    for (int64_t i = kTwiceFrom; i < kCustomers; ++i) {
      if (listed_twice(i)) out.push_back(make(i, 1));
    }
  }
  return out;
}

// customers(true), each second listing differing from the first in one
// key only, by a near miss of one kind (the led road settles at the first
// one it meets, so each kind gets its own file): 0-3 a comment of the same
// length with one byte changed (its first, its last, its ninth, one in the
// middle), 4 a comment a byte shorter, 5 a phone of "" where the first is
// NULL (or the other way round), 6 a name of the same length whose first
// byte differs.
constexpr int kNearKinds = 7;
std::vector<Customer> near_customers(int kind) {
  std::vector<Customer> out = customers(false);
  for (int64_t i = kTwiceFrom; i < kCustomers; ++i) {
    if (!listed_twice(i)) continue;
    Customer c = out[size_t(i)];
    if (!c.comment) c.comment = "a comment of exactly forty bytes or so..";
    std::string& comment = *c.comment;
    switch (kind) {
      case 0: comment[0] ^= 1; break;
      case 1: comment.back() ^= 1; break;
      case 2: comment[8] ^= 1; break;
      case 3: comment[comment.size() / 2] ^= 1; break;
      case 4: comment.pop_back(); break;
      case 5: c.phone = c.phone ? std::nullopt : std::optional<std::string>(""); break;
      default: c.name[0] = 'c'; break;
    }
    out.push_back(c);
  }
  return out;
}

bool listed_twice(int64_t customer) {
  return customer >= kTwiceFrom && customer < kCustomers && (customer - kTwiceFrom) % 7 == 0;
}

// Lines of customers 0..kLineCustomers-1 (numbers past the customers match none) in
// hash order; `late`: the lines of customers listed twice only after the
// first three fifths of the others, and mixed with the rest of them (so
// that groups made before the first such line are met again after it).
std::vector<Line> lines(bool late) {
  std::vector<Line> others, twice;
  for (int64_t i = 0; i < kLines; ++i) {
    const uint64_t h = test_support::mix(uint64_t(i) * 104729 + 3);
    const Line l{int64_t(h % kLineCustomers), int64_t((h >> 16) % 500000) + 100};
    if (late && listed_twice(l.customer)) {
      twice.push_back(l);
    } else {
      others.push_back(l);
    }
  }
  if (!late) return others;
  std::vector<Line> out;
  const size_t early = others.size() * 3 / 5;
  for (size_t k = 0; k < early; ++k) out.push_back(others[k]);
  for (size_t k = early, t = 0; k < others.size() || t < twice.size();) {
    if (k < others.size()) out.push_back(others[k++]);
    if (t < twice.size()) out.push_back(twice[t++]);
  }
  return out;
}

bool write_customers(const std::filesystem::path& path, const std::vector<Customer>& rows) {
  auto schema = arrow::schema({arrow::field("c_id", arrow::int64()), arrow::field("c_name", arrow::utf8()),
                               arrow::field("c_nation", arrow::int64()),
                               arrow::field("c_bal", arrow::decimal128(15, 2)),
                               arrow::field("c_phone", arrow::utf8()), arrow::field("c_comment", arrow::utf8()),
                               arrow::field("c_flag", arrow::boolean())});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), nation(arrow::int64());
  arrow::BinaryBuilder name(arrow::utf8()), phone(arrow::utf8()), comment(arrow::utf8());
  arrow::Decimal128Builder balance(15, 2);
  arrow::BooleanBuilder flag;
  for (const Customer& c : rows) {
    id.append(c.id);
    name.append(c.name);
    nation.append(c.nation);
    if (c.balance) balance.append(*c.balance); else balance.append_null();
    phone.append_option(c.phone);
    comment.append_option(c.comment);
    if (c.flag) flag.append(*c.flag); else flag.append_null();
  }
  auto batch = *arrow::RecordBatch::make(schema, {id.finish(), *name.finish(), nation.finish(),
                                                  balance.finish_unchecked(), *phone.finish(), *comment.finish(),
                                                  flag.finish()},
                                         int64_t(rows.size()));
  return test_support::write_parquet(path, *batch, 400);
}

bool write_nations(const std::filesystem::path& path) {
  auto schema = arrow::schema({arrow::field("n_id", arrow::int64()), arrow::field("n_name", arrow::utf8())});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64());
  arrow::BinaryBuilder name(arrow::utf8());
  for (int64_t n = 0; n < kNations; ++n) {
    id.append(n);
    name.append(nation_name(n));
  }
  auto batch = *arrow::RecordBatch::make(schema, {id.finish(), *name.finish()}, kNations);
  return test_support::write_parquet(path, *batch, 1000);
}

bool write_lines(const std::filesystem::path& path, const std::vector<Line>& rows) {
  auto schema = arrow::schema({arrow::field("l_cust", arrow::int64()), arrow::field("l_amount", arrow::decimal128(15, 2))});
  arrow::PrimitiveBuilder<int64_t> customer(arrow::int64());
  arrow::Decimal128Builder amount(15, 2);
  for (const Line& l : rows) {
    customer.append(l.customer);
    amount.append(l.amount);
  }
  auto batch = *arrow::RecordBatch::make(schema, {customer.finish(), amount.finish_unchecked()}, int64_t(rows.size()));
  return test_support::write_parquet(path, *batch, 1000);
}

using test_support::int_cell;
using test_support::text_cell;

// A group of the six-key query: number, name, balance, phone, nation, comment.
using Key = std::tuple<int64_t, std::string, std::optional<int64_t>, std::optional<std::string>, std::string,
                       std::optional<std::string>>;

class LedGroupsRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quorlix-led-groups-roads-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(write_customers(dir_ / "c.parquet", customers(false)));
    ASSERT_TRUE(write_customers(dir_ / "cd.parquet", customers(true)));
    for (int kind = 0; kind < kNearKinds; ++kind) {
      ASSERT_TRUE(write_customers(dir_ / ("cv" + std::to_string(kind) + ".parquet"), near_customers(kind)));
    }
    ASSERT_TRUE(write_nations(dir_ / "n.parquet"));
    ASSERT_TRUE(write_lines(dir_ / "l.parquet", lines(false)));
    ASSERT_TRUE(write_lines(dir_ / "ll.parquet", lines(true)));
    options_.memory_bytes = uint64_t(1) << 30;
    options_.batch_rows = 500;
    local_ = [dir = dir_](std::string_view reader, std::string_view path) -> Result<std::string> {
      if (reader != "read_parquet" ||
          (path != "c" && path != "cd" && !path.starts_with("cv") && path != "n" && path != "l" && path != "ll")) {
        return Err("no such file");
      }
      return (dir / (std::string(path) + ".parquet")).string();
    };
  }
  void TearDown() override {
    execute::aggregation::testing::set_led_groups(true);
    std::filesystem::remove_all(dir_);
  }

  Result<execute::Execution> run(const std::string& sql, uint64_t workers, bool led) {
    options_.workers = workers;
    execute::aggregation::testing::set_led_groups(led);
    auto got = test_support::run_relational(sql, options_, local_);
    execute::aggregation::testing::set_led_groups(true);
    return got;
  }

  std::filesystem::path dir_;
  execute::Options options_;
  execute::LocalFiles local_;
};

// `sql` with @C and @L naming the customer and line files.
std::string with_files(std::string sql, const std::string& c, const std::string& l) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"@C", "read_parquet('" + c + "')"},
                          {"@L", "read_parquet('" + l + "')"}}) {
    for (size_t at; (at = sql.find(from)) != std::string::npos;) sql.replace(at, from.size(), to);
  }
  return sql;
}

const std::string kSixKeys =
    "SELECT c_id, c_name, c_bal, c_phone, n_name, c_comment, SUM(l_amount), COUNT(*) "
    "FROM @L, @C, read_parquet('n') WHERE l_cust = c_id AND c_nation = n_id "
    "GROUP BY c_id, c_name, c_bal, c_phone, n_name, c_comment";

TEST_F(LedGroupsRoads, BothRoadsGiveTheGroupsWorkedOutHereInOneOrder) {
  for (const bool twice : {false, true}) {
    const std::vector<Customer> cs = customers(twice);
    for (const bool late : {false, true}) {
      // The groups, sums and counts of the join, worked out row by row.
      std::map<Key, std::pair<int64_t, int64_t>> expected;
      for (const Line& l : lines(late)) {
        for (const Customer& c : cs) {
          if (c.id != l.customer) continue;
          auto& [sum, count] = expected[Key{c.id, c.name, c.balance, c.phone, nation_name(c.nation), c.comment}];
          sum += l.amount;
          ++count;
        }
      }
      const std::string sql = with_files(kSixKeys, twice ? "cd" : "c", late ? "ll" : "l");
      for (uint64_t workers : {1, 2, 5, 8}) {
        std::vector<std::string> keyed;
        for (const bool led : {false, true}) {
          SCOPED_TRACE(::testing::Message() << sql << ", " << workers << " workers, led " << led);
          auto got = run(sql, workers, led);
          ASSERT_TRUE(got) << got.error();
          const arrow::RecordBatch& b = *got->batch;
          ASSERT_EQ(size_t(b.num_rows), expected.size());
          std::map<Key, std::pair<int64_t, int64_t>> seen;
          for (int64_t i = 0; i < b.num_rows; ++i) {
            const Key key{*int_cell(*b.column(0), i), *text_cell(*b.column(1), i), int_cell(*b.column(2), i),
                          text_cell(*b.column(3), i), *text_cell(*b.column(4), i), text_cell(*b.column(5), i)};
            ASSERT_TRUE(seen.emplace(key, std::pair{*int_cell(*b.column(6), i), *int_cell(*b.column(7), i)}).second)
                << "group twice, row " << i;
          }
          EXPECT_TRUE(seen == expected);
          const std::vector<std::string> texts = test_support::column_texts(*got);
          if (!led) {
            keyed = texts;
            EXPECT_EQ(got->metrics.led_group_batches, 0u);
          } else {
            EXPECT_EQ(texts, keyed);
            // One thread folds every batch: led throughout with each
            // customer once; with some twice, led until the first row of
            // a second group under one number (three fifths in when such
            // customers' lines come late).
            if (workers == 1 && (!twice || late)) { EXPECT_GT(got->metrics.led_group_batches, 0u); }
          }
        }
      }
    }
  }
}

TEST_F(LedGroupsRoads, SettledShapesGiveTheKeyRowsRoadsRows) {
  const std::vector<std::string> queries = {
      // q10's shape: the one SUM folded as groups are found, the best 20.
      "SELECT c_id, c_name, SUM(l_amount) AS revenue, c_bal, n_name, c_phone, c_comment "
      "FROM @C, @L, read_parquet('n') WHERE c_id = l_cust AND c_nation = n_id "
      "GROUP BY c_id, c_name, c_bal, c_phone, n_name, c_comment ORDER BY revenue DESC, c_id LIMIT 20",
      // Lines without a customer: a NULL first key and NULL texts; a flag
      // and a MAX of text.
      "SELECT c_id, c_name, c_comment, c_flag, COUNT(*), SUM(l_amount), MAX(c_comment) "
      "FROM @L LEFT JOIN @C ON l_cust = c_id GROUP BY c_id, c_name, c_comment, c_flag",
      // A NULL first key over many groups.
      "SELECT CASE WHEN c_id % 10 = 0 THEN NULL ELSE c_id END AS k, c_name, c_comment, SUM(l_amount) "
      "FROM @L, @C WHERE l_cust = c_id GROUP BY CASE WHEN c_id % 10 = 0 THEN NULL ELSE c_id END, c_name, c_comment",
      // A first key that names many groups.
      "SELECT c_nation, c_comment, c_name, COUNT(*) FROM @L, @C WHERE l_cust = c_id "
      "GROUP BY c_nation, c_comment, c_name",
      // Rows too narrow to be led.
      "SELECT c_id, CASE WHEN c_flag THEN 'y' ELSE 'n' END AS f, COUNT(*), SUM(l_amount) FROM @L, @C "
      "WHERE l_cust = c_id GROUP BY c_id, CASE WHEN c_flag THEN 'y' ELSE 'n' END",
  };
  for (const std::string& shape : queries) {
    for (const std::string c : {"c", "cd"}) {
      const std::string sql = with_files(shape, c, "ll");
      for (uint64_t workers : {1, 2, 5, 8}) {
        SCOPED_TRACE(::testing::Message() << sql << ", " << workers << " workers");
        auto keyed = run(sql, workers, false);
        ASSERT_TRUE(keyed) << keyed.error();
        auto led = run(sql, workers, true);
        ASSERT_TRUE(led) << led.error();
        EXPECT_EQ(test_support::column_texts(*led), test_support::column_texts(*keyed));
      }
    }
  }
}

// Both roads charge the same for every group and batch: budgets from too
// small to roomy fail or pass alike, at one worker with the same message
// and the same accounted peak. Between about 2.4 and 3.1 MiB which run
// fits at 8 workers turns on timing, and no budget lies there.
TEST_F(LedGroupsRoads, BudgetsFailAndPassAlikeOnBothRoads) {
  bool refused = false, passed = false;
  for (const std::string c : {"c", "cd"}) {
    const std::string sql = with_files(kSixKeys, c, "ll");
    for (uint64_t budget : {uint64_t(256) << 10, uint64_t(1) << 20, uint64_t(4) << 20, uint64_t(64) << 20}) {
      options_.memory_bytes = budget;
      for (uint64_t workers : {1, 8}) {
        SCOPED_TRACE(::testing::Message() << sql << ", " << budget << " bytes, " << workers << " workers");
        auto led = run(sql, workers, true);
        auto keyed = run(sql, workers, false);
        ASSERT_NO_FATAL_FAILURE(test_support::expect_budget_alike(led, keyed, workers, passed, refused));
        if (led) {
          EXPECT_EQ(test_support::column_texts(*led), test_support::column_texts(*keyed));
          if (workers == 1) { EXPECT_EQ(led->metrics.peak_memory_bytes, keyed->metrics.peak_memory_bytes); }
        }
      }
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(passed);
}

// The lookahead changes nothing: near-miss second listings give the rows
// of the key rows road in their order, and budgets fail or pass alike.
TEST_F(LedGroupsRoads, LookaheadGivesTheKeyRowsRoadsRows) {
  for (int file = -2; file < kNearKinds; ++file) {
    const std::string c = file == -2 ? "c" : file == -1 ? "cd" : "cv" + std::to_string(file);
    // The groups counted here: one per distinct listing met by a line.
    std::set<Key> groups;
    const std::vector<Customer> cs = file >= 0 ? near_customers(file) : customers(file == -1);
    for (const Line& l : lines(true)) {
      for (const Customer& cu : cs) {
        if (cu.id == l.customer) {
          groups.insert(Key{cu.id, cu.name, cu.balance, cu.phone, nation_name(cu.nation), cu.comment});
        }
      }
    }
    for (const std::string l : {"l", "ll"}) {
      const std::string sql = with_files(kSixKeys, c, l);
      for (uint64_t workers : {1, 2, 4, 8}) {
        SCOPED_TRACE(::testing::Message() << sql << ", " << workers << " workers");
        std::vector<std::string> texts[2];
        uint64_t led_batches[2] = {};
        for (int road : {0, 1}) {
          auto got = run(sql, workers, road == 1);
          ASSERT_TRUE(got) << got.error();
          EXPECT_EQ(size_t(got->batch->num_rows), groups.size()) << road;
          texts[road] = test_support::column_texts(*got);
          led_batches[road] = got->metrics.led_group_batches;
        }
        EXPECT_EQ(texts[1], texts[0]);
        EXPECT_EQ(led_batches[0], 0u);
        if (workers == 1 && l == "ll") { EXPECT_GT(led_batches[1], 0u); }
      }
    }
  }
  bool refused = false, passed = false;
  const std::string sql = with_files(kSixKeys, "cv0", "ll");
  for (uint64_t budget : {uint64_t(256) << 10, uint64_t(1) << 20, uint64_t(4) << 20, uint64_t(64) << 20}) {
    options_.memory_bytes = budget;
    for (uint64_t workers : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << budget << " bytes, " << workers << " workers");
      auto ahead = run(sql, workers, true);
      auto plain = run(sql, workers, false);
      ASSERT_NO_FATAL_FAILURE(test_support::expect_budget_alike(ahead, plain, workers, passed, refused));
      if (ahead) {
        EXPECT_EQ(test_support::column_texts(*ahead), test_support::column_texts(*plain));
        if (workers == 1) { EXPECT_EQ(ahead->metrics.peak_memory_bytes, plain->metrics.peak_memory_bytes); }
      }
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(passed);
}

// Below 5 workers the probe runs on the calling thread: a led grouping that
// keeps its work gives the rows, in their order, of the grouping at 8
// workers, which hands its work to the join's probe workers, whether it
// stays led, settles midway or never leads; a failing argument fails alike;
// budgets refuse with the budget's message or pass with those rows.
TEST_F(LedGroupsRoads, KeptWorkGivesTheHandedRoadsRows) {
  const std::vector<std::string> queries = {
      kSixKeys,
      "SELECT c_id, c_name, SUM(l_amount) AS revenue, c_bal, n_name, c_phone, c_comment "
      "FROM @C, @L, read_parquet('n') WHERE c_id = l_cust AND c_nation = n_id "
      "GROUP BY c_id, c_name, c_bal, c_phone, n_name, c_comment ORDER BY revenue DESC, c_id LIMIT 20",
      "SELECT c_id, c_name, c_comment, c_flag, COUNT(*), SUM(l_amount), MAX(c_comment) "
      "FROM @L LEFT JOIN @C ON l_cust = c_id GROUP BY c_id, c_name, c_comment, c_flag",
      "SELECT c_nation, c_comment, c_name, COUNT(*) FROM @L, @C WHERE l_cust = c_id "
      "GROUP BY c_nation, c_comment, c_name",
  };
  for (const std::string& shape : queries) {
    for (const std::string c : {"c", "cd"}) {
      for (const std::string l : {"l", "ll"}) {
        const std::string sql = with_files(shape, c, l);
        auto handed = run(sql, 8, true);
        ASSERT_TRUE(handed) << handed.error();
        for (uint64_t workers : {2, 3, 4}) {
          SCOPED_TRACE(::testing::Message() << sql << ", " << workers << " workers");
          auto kept = run(sql, workers, true);
          ASSERT_TRUE(kept) << kept.error();
          EXPECT_EQ(test_support::column_texts(*kept), test_support::column_texts(*handed));
          // Customers each once: led throughout.
          if (shape == kSixKeys && c == "c") { EXPECT_GT(kept->metrics.led_group_batches, 0u); }
        }
      }
    }
  }
  // An argument that fails on one customer's lines fails both roads alike.
  const std::string failing = with_files(
      "SELECT c_id, c_name, c_comment, SUM(l_amount * FACTORIAL(CASE WHEN l_cust = 999 THEN 25 ELSE 1 END)) "
      "FROM @L, @C WHERE l_cust = c_id GROUP BY c_id, c_name, c_comment",
      "c", "l");
  auto handed_failure = run(failing, 8, true);
  ASSERT_FALSE(handed_failure);
  for (uint64_t workers : {2, 4}) {
    auto kept = run(failing, workers, true);
    ASSERT_FALSE(kept) << workers;
    EXPECT_EQ(kept.error(), handed_failure.error()) << workers;
  }
  bool refused = false, passed = false;
  const std::string sql = with_files(kSixKeys, "cd", "ll");
  auto roomy = run(sql, 8, true);
  ASSERT_TRUE(roomy) << roomy.error();
  for (uint64_t budget : {uint64_t(256) << 10, uint64_t(1) << 20, uint64_t(4) << 20, uint64_t(64) << 20}) {
    options_.memory_bytes = budget;
    for (uint64_t workers : {2, 4}) {
      SCOPED_TRACE(::testing::Message() << budget << " bytes, " << workers << " workers");
      auto kept = run(sql, workers, true);
      if (kept) {
        passed = true;
        EXPECT_EQ(test_support::column_texts(*kept), test_support::column_texts(*roomy));
      } else {
        refused = true;
        EXPECT_TRUE(memory::is_memory_exhaustion(kept.error())) << kept.error();
      }
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(passed);
}

}  // namespace
}  // namespace quorlix
