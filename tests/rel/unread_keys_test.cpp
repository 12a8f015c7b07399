// Groupings whose keys nothing above reads leave them out of their outputs
// (and projections above leave out the plain columns nobody reads), and
// groupings of packed pair keys keep no list of a key no output reads;
// held against the plan without column pruning, whose groupings build every
// key: fewer outputs planned, the same rows in the same order, the same
// failures, at 1, 2, 5 and 8 workers, over a file of many groups with NULL
// keys; budgets where the road keeping every key list fits fit here too;
// and a tally of the groups worked out in the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cte.h"
#include "execute.h"
#include "execute/aggregation.h"
#include "memory.h"
#include "prune.h"
#include "rel/operators.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

constexpr int64_t kRows = 60000;

struct Row {
  int64_t id;
  std::optional<int64_t> a, b;
  std::optional<std::string> t;
  std::optional<int64_t> d;  // hundredths
  int64_t big;
};

std::vector<Row> make_rows() {
  std::vector<Row> rows;
  for (int64_t i = 0; i < kRows; ++i) {
    const uint64_t h = test_support::mix(uint64_t(i) * 7919 + 17);
    Row r;
    r.id = i;
    if (h % 37 != 0) r.a = int64_t((h >> 8) % 20000) - 5000;
    if (h % 41 != 0) r.b = int64_t((h >> 24) % 3);
    if (h % 31 != 0) r.t = "t" + std::to_string((h >> 40) % 50);
    if (h % 23 != 0) r.d = int64_t((h >> 44) % 100000) - 50000;
    // Near 2^62: sums of two or more leave 64 bits, squares stay within
    // 38 digits, and sums of ten squares do not.
    r.big = (int64_t(1) << 62) - int64_t(h % 1000);
    rows.push_back(std::move(r));
  }
  return rows;
}

void write_rows(const std::filesystem::path& path, const std::vector<Row>& rows) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("a", arrow::int64()),
                               arrow::field("b", arrow::int64()), arrow::field("t", arrow::utf8()),
                               arrow::field("d", arrow::decimal128(15, 2)), arrow::field("big", arrow::int64())});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), a(arrow::int64()), b(arrow::int64()), big(arrow::int64());
  arrow::BinaryBuilder t(arrow::utf8());
  arrow::Decimal128Builder d(15, 2);
  auto put = [](arrow::PrimitiveBuilder<int64_t>& to, const std::optional<int64_t>& v) {
    if (v) to.append(*v); else to.append_null();
  };
  for (const Row& r : rows) {
    id.append(r.id);
    put(a, r.a);
    put(b, r.b);
    if (r.t) t.append(*r.t); else t.append_null();
    if (r.d) d.append(*r.d); else d.append_null();
    big.append(r.big);
  }
  auto batch = *arrow::RecordBatch::make(
      schema, {id.finish(), a.finish(), b.finish(), *t.finish(), d.finish_unchecked(), big.finish()});
  ASSERT_TRUE(test_support::write_parquet(path, *batch, 8000));
}

// The outputs of every grouping of a planned tree, added up.
uint64_t grouping_outputs(const rel::Node& n) {
  uint64_t outputs = 0;
  if (const auto* p = n.as<rel::op::Plan>(); p && p->plan.grouped) outputs += p->plan.outputs.size();
  for (const rel::Node* c : cte::children(n)) outputs += grouping_outputs(*c);
  return outputs;
}

class UnreadKeys : public test_support::FolderFixture {
 protected:
  void SetUp() override {
    make_folder("quorlix-unread-keys");
    rows_ = make_rows();
    ASSERT_NO_FATAL_FAILURE(write_rows(dir_ / "t.parquet", rows_));
    options_.predicate_cache_bytes = uint64_t(16) << 20;
    options_.batch_rows = 1000;
    local_ = test_support::one_parquet_file((dir_ / "t.parquet").string());
  }
  void TearDown() override {
    set_roads(true);
    FolderFixture::TearDown();
  }

  // Every road leaves unread keys out now; kept so the cases read as before.
  static void set_roads(bool) {}

  Result<execute::Execution> run(const std::string& sql, uint64_t workers, bool unread) {
    return run_with(set_roads, unread, sql, workers);
  }
  // The outputs the groupings of `sql` build, with column pruning
  // (`unread`: unread keys left out) or without it (every key built).
  uint64_t planned_outputs(const std::string& sql, bool unread) {
    execute::Options options = options_;
    options.column_pruning = unread;
    auto prepared = execute::prepare_with_local_files(sql, {}, options, {}, &local_);
    EXPECT_TRUE(prepared && prepared->node) << sql;
    return prepared && prepared->node ? grouping_outputs(*prepared->node) : 0;
  }
  // The rows of the plan without column pruning at 1 worker.
  Result<execute::Execution> unpruned(const std::string& sql) {
    execute::Options options = options_;
    options.workers = 1;
    options.column_pruning = false;
    return test_support::run_relational(sql, options, local_);
  }

  std::vector<Row> rows_;
};

std::vector<std::string> columns(const execute::Execution& e) { return test_support::column_texts(e); }

TEST_F(UnreadKeys, BothRoadsGiveTheSameRowsAndFailures) {
  struct Case {
    std::string sql;
    bool fewer;          // the groupings build fewer outputs
    bool fails = false;  // with this message's start
    std::string message{};
  };
  const std::string t = "read_parquet('t')";
  const Case cases[] = {
      // Two keys, neither read above (the shape of a count of groups).
      {"SELECT COUNT(*), SUM(c), MAX(s) FROM (SELECT a, b, COUNT(*) AS c, SUM(d) AS s FROM " + t +
           " GROUP BY a, b) g",
       true},
      // One key read by the grouping above, a TEXT key not.
      {"SELECT a, SUM(c) FROM (SELECT a, t, COUNT(*) AS c FROM " + t + " GROUP BY a, t) g GROUP BY a", true},
      // A key read only by a WHERE above; rows in the inner grouping's order.
      {"SELECT c FROM (SELECT a, b, COUNT(*) AS c FROM " + t + " GROUP BY a, b) g WHERE b = 1", true},
      // HAVING reads one key, nothing reads the other.
      {"SELECT SUM(c), COUNT(*) FROM (SELECT a, t, COUNT(*) AS c FROM " + t + " GROUP BY a, t HAVING a > 10) g",
       true},
      // Keys an ORDER BY under a LIMIT sorts by are built.
      {"SELECT c FROM (SELECT a, b, COUNT(*) AS c FROM " + t + " GROUP BY a, b ORDER BY a DESC, b LIMIT 100) g",
       false},
      // DISTINCT still tells rows apart by the unread column.
      {"SELECT COUNT(*) FROM (SELECT DISTINCT a, b FROM " + t + ") g", true},
      // Set operations compare whole rows: their inputs keep every column
      // (the DISTINCT of the union, counted above, leaves its keys out).
      {"SELECT COUNT(*) FROM (SELECT a, b FROM " + t + " GROUP BY a, b UNION SELECT b, a FROM " + t +
           " GROUP BY b, a) g",
       true},
      // A join above reads one key.
      {"SELECT COUNT(*), SUM(g.c) FROM (SELECT a, b, COUNT(*) AS c FROM " + t + " GROUP BY a, b) g JOIN (SELECT id FROM " +
           t + " WHERE id < 3000) h ON g.a = h.id",
       true},
      // TEXT and DECIMAL keys, a key made by an expression.
      {"SELECT COUNT(*), MIN(c), MAX(c) FROM (SELECT t, d * 2 AS dd, COUNT(*) AS c FROM " + t + " GROUP BY t, d * 2) g",
       true},
      // An INTEGER key wider than 64 bits (sums of values near 2^62).
      {"SELECT COUNT(*), SUM(c) FROM (SELECT s, COUNT(*) AS c FROM (SELECT a, SUM(big) AS s FROM " + t +
           " GROUP BY a) x GROUP BY s) y",
       true},
      // An aggregate nothing reads still fails where its output fails.
      {"SELECT COUNT(*) FROM (SELECT a, b, SUM(big * big) AS s FROM " + t + " GROUP BY b, a) g", true, true,
       "decimal precision 38 overflow"},
      // An arithmetic failure in a key nothing reads.
      {"SELECT COUNT(*) FROM (SELECT a, big * big * big AS q, COUNT(*) FROM " + t + " GROUP BY a, big * big * big) g",
       true, true, "numeric overflow"},
  };
  for (const Case& c : cases) {
    const uint64_t building = planned_outputs(c.sql, false);
    const uint64_t unread = planned_outputs(c.sql, true);
    if (c.fewer) {
      EXPECT_LT(unread, building) << c.sql;
    } else {
      EXPECT_EQ(unread, building) << c.sql;
    }
    auto reference = unpruned(c.sql);
    ASSERT_EQ(!reference, c.fails) << c.sql << ": " << (reference ? "" : reference.error());
    if (!reference) {
      EXPECT_EQ(reference.error().rfind(c.message, 0), 0u) << reference.error();
    }
    for (uint64_t workers : {1u, 2u, 5u, 8u}) {
      for (bool road : {false, true}) {
        auto got = run(c.sql, workers, road);
        ASSERT_NO_FATAL_FAILURE(test_support::expect_as_reference(
            got, reference, c.sql + " workers " + std::to_string(workers) + " road " + std::to_string(road)));
      }
    }
  }
}

// Keys a grouping does not put out (packed pairs beside NULL keys kept as
// encoded rows, one key put out and the other not): the aggregates of the
// grouping that puts every key out, in its order.
TEST_F(UnreadKeys, KeysNotPutOutLeaveTheAggregatesOfTheKeyedGrouping) {
  struct Case {
    std::string sql;
    std::string keyed;          // the same grouping putting every key out
    std::vector<size_t> picks;  // the keyed query's columns `sql` gives
  };
  const std::string t = "read_parquet('t')";
  const Case cases[] = {
      {"SELECT SUM(d), COUNT(*) FROM " + t + " GROUP BY a, b",
       "SELECT a, b, SUM(d), COUNT(*) FROM " + t + " GROUP BY a, b", {2, 3}},
      {"SELECT b, MAX(t), COUNT(*) FROM " + t + " GROUP BY a, b",
       "SELECT a, b, MAX(t), COUNT(*) FROM " + t + " GROUP BY a, b", {1, 2, 3}},
      {"SELECT COUNT(*), a FROM " + t + " WHERE id % 3 <> 0 GROUP BY id, a",
       "SELECT id, COUNT(*), a FROM " + t + " WHERE id % 3 <> 0 GROUP BY id, a", {1, 2}},
  };
  for (const Case& c : cases) {
    auto all = run(c.keyed, 1, false);
    ASSERT_TRUE(all) << c.keyed << ": " << all.error();
    const auto full = columns(*all);
    std::vector<std::string> expected;
    for (size_t p : c.picks) expected.push_back(full.at(p));
    for (uint64_t workers : {1u, 2u, 5u, 8u}) {
      for (bool road : {false, true}) {
        auto got = run(c.sql, workers, road);
        ASSERT_TRUE(got) << c.sql << ": " << got.error();
        EXPECT_EQ(columns(*got), expected) << c.sql << " workers " << workers << " road " << road;
      }
    }
  }
}

// The groups of (a, b), their rows and the largest sum of d, worked out
// here; budgets from too small to roomy fit wherever the building road
// fits, and a run with spill settings gives the same answer.
TEST_F(UnreadKeys, GroupsMatchATallyAndFitWhereTheBuildingRoadFits) {
  using Key = std::tuple<std::optional<int64_t>, std::optional<int64_t>>;
  std::map<Key, std::pair<int64_t, std::optional<int64_t>>> tally;  // rows, sum of d
  for (const Row& r : rows_) {
    auto& [count, sum] = tally[Key{r.a, r.b}];
    ++count;
    if (r.d) sum = sum.value_or(0) + *r.d;
  }
  std::optional<int64_t> largest;
  for (const auto& [key, group] : tally) {
    if (group.second && (!largest || *group.second > *largest)) largest = group.second;
  }
  auto hundredths = [](int64_t v) {
    const std::string sign = v < 0 ? "-" : "";
    const int64_t m = v < 0 ? -v : v;
    return sign + std::to_string(m / 100) + "." + (m % 100 < 10 ? "0" : "") + std::to_string(m % 100);
  };
  const std::vector<std::string> expected = {"[" + std::to_string(tally.size()) + "]",
                                             "[" + std::to_string(kRows) + "]", "[" + hundredths(*largest) + "]"};
  const std::string sql =
      "SELECT COUNT(*), SUM(c), MAX(s) FROM (SELECT a, b, COUNT(*) AS c, SUM(d) AS s FROM read_parquet('t') "
      "GROUP BY a, b) g";
  for (uint64_t workers : {1u, 8u}) {
    auto got = run(sql, workers, true);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(columns(*got), expected) << "workers " << workers;
  }
  bool refused = false, fitted = false;
  for (uint64_t kib : {256u, 1024u, 2048u, 3072u, 4096u, 6144u, 8192u, 16384u, 65536u}) {
    options_.memory_bytes = uint64_t(kib) << 10;
    for (uint64_t workers : {1u, 8u}) {
      auto building = run(sql, workers, false);
      auto unread = run(sql, workers, true);
      if (building) {
        ASSERT_TRUE(unread) << unread.error() << " KiB " << kib << " workers " << workers;
      }
      if (!unread) {
        refused = true;
        EXPECT_EQ(unread.error().rfind(std::string(memory::kMemoryExhaustedPrefix), 0), 0u) << unread.error();
        continue;
      }
      fitted = true;
      EXPECT_EQ(columns(*unread), expected) << "KiB " << kib << " workers " << workers;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(fitted);
  auto settings = test_support::spill_settings(dir_ / "spill");
  options_.spill = settings;
  options_.memory_bytes = uint64_t(3) << 20;
  for (uint64_t workers : {1u, 8u}) {
    for (bool road : {false, true}) {
      auto got = run(sql, workers, road);
      ASSERT_TRUE(got) << got.error() << " workers " << workers << " road " << road;
      EXPECT_EQ(columns(*got), expected) << "workers " << workers << " road " << road;
    }
  }
  options_.spill.reset();
}

}  // namespace
}  // namespace quorlix
