// At 3 and 4 workers a join probe that is expected to put out several rows
// per probe row runs on batch workers instead of the calling thread (the
// shape of a LEFT JOIN of customers with their orders). Over a probe file
// of 4,000 keys and a build file of 48,000 rows that meet most of them
// several times (NULL keys, keys met by none): the one-thread rows in the
// same order (statements without ORDER BY included), batch workers taken at
// 3 and 4 workers where at 2 none are, the customer-count histogram worked
// out here, the same failure as the one-thread road, and under budgets from
// too small to roomy a refusal as out of memory or the one-thread rows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "execute.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;
using test_support::column_texts;
using test_support::mix;

constexpr int64_t kKeys = 4000;
constexpr int64_t kBuildRows = 48000;

struct BuildRow {
  std::optional<int64_t> ck;
  int64_t id;
  int64_t v;
};

// Customer keys below kKeys, skewed so that counts per key vary; one key in
// 3 is never drawn (k % 3 == 2), and one row in 41 has no key.
std::vector<BuildRow> build_rows() {
  std::vector<BuildRow> out;
  for (int64_t i = 0; i < kBuildRows; ++i) {
    const uint64_t h = mix(uint64_t(i) * 104729 + 11);
    BuildRow r;
    r.id = i;
    r.v = int64_t((h >> 40) % 1000);
    if (h % 41 != 0) {
      int64_t k = int64_t((h >> 8) % uint64_t(kKeys));
      k = (k * k / kKeys) % kKeys;
      if (k % 3 == 2) k = (k + 1) % kKeys;
      r.ck = k;
    }
    out.push_back(r);
  }
  return out;
}

class FannedProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorlix-fanned-probe-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    build_ = build_rows();
    {
      auto schema = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("name", arrow::utf8())});
      arrow::PrimitiveBuilder<int64_t> k(arrow::int64());
      arrow::BinaryBuilder name(arrow::utf8());
      for (int64_t i = 0; i < kKeys; ++i) {
        k.append(i);
        name.append("customer " + std::to_string(i % 97));
      }
      auto batch = *arrow::RecordBatch::make(schema, {k.finish(), *name.finish()});
      ASSERT_TRUE(test_support::write_parquet(dir_ / "c.parquet", *batch, 1000));
    }
    {
      auto schema = arrow::schema({arrow::field("ck", arrow::int64()), arrow::field("id", arrow::int64()),
                                   arrow::field("v", arrow::int64())});
      arrow::PrimitiveBuilder<int64_t> ck(arrow::int64()), id(arrow::int64()), v(arrow::int64());
      for (const BuildRow& r : build_) {
        if (r.ck) ck.append(*r.ck); else ck.append_null();
        id.append(r.id);
        v.append(r.v);
      }
      auto batch = *arrow::RecordBatch::make(schema, {ck.finish(), id.finish(), v.finish()});
      ASSERT_TRUE(test_support::write_parquet(dir_ / "o.parquet", *batch, 8000));
    }
    options_.memory_bytes = uint64_t(1) << 30;
    options_.batch_rows = 1024;
    local_ = [this](std::string_view reader, std::string_view path) -> Result<std::string> {
      if (reader != "read_parquet" || (path != "c" && path != "o")) return Err("no such file");
      return (dir_ / (std::string(path) + ".parquet")).string();
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<execute::Execution> run(const std::string& sql, uint64_t workers) {
    options_.workers = workers;
    return test_support::run_relational(sql, options_, local_);
  }

  fs::path dir_;
  std::vector<BuildRow> build_;
  execute::Options options_;
  execute::LocalFiles local_;
};

const std::string kLeft =
    "FROM read_parquet('c') c LEFT JOIN read_parquet('o') o ON c.k = o.ck AND o.v % 7 <> 3 ";
const std::string kHistogram = "SELECT n, COUNT(*) FROM (SELECT c.k, COUNT(o.id) " + kLeft +
                               "GROUP BY c.k) AS per (k, n) GROUP BY n ORDER BY 2 DESC, 1 DESC";

TEST_F(FannedProbe, TheOneThreadRowsAndTheProbeOnWorkersAtThreeAndFour) {
  struct Case {
    std::string sql;
    bool fanned;  // probed on batch workers at 3 and 4 workers
  };
  const Case cases[] = {
      {kHistogram, true},
      // Rows in probe order, unmatched customers among them, no ORDER BY.
      {"SELECT c.k, c.name, o.id, o.v " + kLeft, true},
      {"SELECT c.k, COUNT(o.id), SUM(o.v), MAX(c.name) " + kLeft + "GROUP BY c.k", true},
      // An expression and a filter above the join.
      {"SELECT c.k, o.v * 3 + c.k " + kLeft + "WHERE o.v IS NULL OR o.v > 500", true},
  };
  for (const Case& c : cases) {
    auto reference = run(c.sql, 1);
    ASSERT_TRUE(reference) << c.sql << ": " << reference.error();
    const auto expected = column_texts(*reference);
    // At 2 workers the probe runs on the calling thread.
    uint64_t serial_runs = 0;
    for (uint64_t workers : {2u, 3u, 4u, 5u}) {
      auto got = run(c.sql, workers);
      ASSERT_TRUE(got) << c.sql << ": " << got.error();
      EXPECT_EQ(column_texts(*got), expected) << c.sql << " workers " << workers;
      const uint64_t runs = got->metrics.batch_pipeline_runs;
      if (workers == 2) serial_runs = runs;
      if (c.fanned && (workers == 3 || workers == 4)) {
        EXPECT_GT(runs, serial_runs) << c.sql << " workers " << workers;
      }
    }
  }
}

TEST_F(FannedProbe, TheHistogramMatchesATally) {
  std::map<int64_t, int64_t> orders;  // per customer key, its orders kept by the ON condition
  for (int64_t k = 0; k < kKeys; ++k) orders[k] = 0;
  for (const BuildRow& r : build_) {
    if (r.ck && r.v % 7 != 3) ++orders[*r.ck];
  }
  std::map<int64_t, int64_t> customers;  // per order count, its customers
  for (const auto& [k, n] : orders) ++customers[n];
  std::vector<std::pair<int64_t, int64_t>> rows(customers.begin(), customers.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first > b.first;
  });
  ASSERT_GT(rows.size(), 5u);
  ASSERT_GT(customers[0], 0);  // customers without orders count too
  std::string ns, counts;
  for (const auto& [n, count] : rows) {
    const std::string sep = ns.empty() ? "" : ", ";
    ns += sep + std::to_string(n);
    counts += sep + std::to_string(count);
  }
  for (uint64_t workers : {3u, 4u}) {
    auto got = run(kHistogram, workers);
    ASSERT_TRUE(got) << got.error();
    EXPECT_GT(got->metrics.batch_pipeline_runs, 0u);
    EXPECT_EQ(column_texts(*got), (std::vector<std::string>{"[" + ns + "]", "[" + counts + "]"}));
  }
}

TEST_F(FannedProbe, FailsAsTheOneThreadRoad) {
  // A few joined rows far apart overflow the factorial.
  const std::string sql = "SELECT c.k, FACTORIAL(CASE WHEN o.id % 9000 = 8999 THEN 40 ELSE 1 END) " + kLeft;
  auto reference = run(sql, 1);
  ASSERT_FALSE(reference);
  for (uint64_t workers : {3u, 4u}) {
    auto got = run(sql, workers);
    ASSERT_FALSE(got) << "workers " << workers;
    EXPECT_EQ(got.error(), reference.error()) << "workers " << workers;
  }
}

TEST_F(FannedProbe, BudgetsRefuseOrGiveTheOneThreadRows) {
  const std::string sql = "SELECT c.k, c.name, o.id, o.v " + kLeft;
  auto reference = run(sql, 1);
  ASSERT_TRUE(reference) << reference.error();
  test_support::expect_budgets_bound(
      options_, {uint64_t(64) << 10, uint64_t(512) << 10, uint64_t(2) << 20, uint64_t(64) << 20}, {3u, 4u},
      column_texts(*reference), [&](uint64_t workers) { return run(sql, workers); });
}

}  // namespace
}  // namespace quorlix
