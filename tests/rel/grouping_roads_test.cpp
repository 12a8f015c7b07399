// Grouping by several keys over a scan: partitions routed by a hash of the
// numeric key, folded on helper threads, against the fold on one thread
// (partition_fold::testing::set_hashed_over_scans(false)). Over random
// files with NULL keys, duplicates, many groups and few, every shape must
// give the one-thread road's rows in its order at 1, 2, 5 and 8 workers,
// fail with its message where an argument or a sum fails, and fail as it
// does under a budget too small for either.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "execute.h"
#include "execute/aggregation/partition_fold.h"
#include "memory.h"
#include "support/bound.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

namespace fold = execute::aggregation::partition_fold;

constexpr int64_t kRows = 40000;

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// One row of a fixture file; NULLs as nullopt.
struct Row {
  int64_t id;
  std::optional<int64_t> a, b, n;
  std::optional<std::string> t;
  std::optional<int64_t> d;  // hundredths
};

std::vector<Row> rows_of(uint64_t seed, int64_t a_values) {
  std::vector<Row> rows;
  for (int64_t i = 0; i < kRows; ++i) {
    const uint64_t h = mix(uint64_t(i) * 7919 + seed);
    Row r;
    r.id = i;
    if (h % 37 != 0) r.a = int64_t((h >> 8) % uint64_t(a_values)) - a_values / 3;
    if (h % 41 != 0) r.b = int64_t((h >> 24) % 3);
    if (h % 29 != 0) r.n = int64_t((h >> 32) % 2000) - 1000;
    if (h % 31 != 0) r.t = "t" + std::to_string((h >> 40) % 50);
    if (h % 23 != 0) r.d = int64_t((h >> 44) % 100000) - 50000;
    rows.push_back(std::move(r));
  }
  return rows;
}

void write_rows(const std::filesystem::path& path, const std::vector<Row>& rows) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("a", arrow::int64()),
                               arrow::field("b", arrow::int64()), arrow::field("n", arrow::int64()),
                               arrow::field("t", arrow::utf8()),
                               arrow::field("d", arrow::decimal128(15, 2))});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), a(arrow::int64()), b(arrow::int64()),
      n(arrow::int64());
  arrow::BinaryBuilder t(arrow::utf8());
  arrow::Decimal128Builder d(15, 2);
  auto put = [](arrow::PrimitiveBuilder<int64_t>& to, const std::optional<int64_t>& v) {
    if (v) to.append(*v); else to.append_null();
  };
  for (const Row& r : rows) {
    id.append(r.id);
    put(a, r.a);
    put(b, r.b);
    put(n, r.n);
    if (r.t) t.append(*r.t); else t.append_null();
    if (r.d) d.append(*r.d); else d.append_null();
  }
  auto batch = *arrow::RecordBatch::make(
      schema, {id.finish(), a.finish(), b.finish(), n.finish(), *t.finish(), d.finish_unchecked()});
  ASSERT_TRUE(test_support::write_parquet(path, *batch, 5000));
}

class GroupingRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorlix-grouping-roads-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    many_ = rows_of(3, 12000);
    ASSERT_NO_FATAL_FAILURE(write_rows(dir_ / "many.parquet", many_));
    ASSERT_NO_FATAL_FAILURE(write_rows(dir_ / "few.parquet", rows_of(5, 4)));
    options_.predicate_cache_bytes = uint64_t(16) << 20;
    options_.memory_bytes = uint64_t(1) << 30;
    options_.batch_rows = 1000;
    local_ = [this](std::string_view reader, std::string_view path) -> Result<std::string> {
      if (reader != "read_parquet") return Err("unsupported: reader");
      if (path != "many" && path != "few") return Err("no such file");
      return (dir_ / (std::string(path) + ".parquet")).string();
    };
  }
  void TearDown() override {
    fold::testing::set_hashed_over_scans(true);
    std::filesystem::remove_all(dir_);
  }

  Result<execute::Execution> run(const std::string& sql, uint64_t workers, bool hashed) {
    options_.workers = workers;
    fold::testing::set_hashed_over_scans(hashed);
    auto got = test_support::run_relational(sql, options_, local_);
    fold::testing::set_hashed_over_scans(true);
    return got;
  }

  std::filesystem::path dir_;
  std::vector<Row> many_;
  execute::Options options_;
  execute::LocalFiles local_;
};

std::vector<std::string> columns(const execute::Execution& e) {
  std::vector<std::string> out;
  if (!e.batch) return out;
  for (int c = 0; c < e.batch->num_columns(); ++c) out.push_back(bound::show(e.batch->column(c)));
  return out;
}

TEST_F(GroupingRoads, HashedPartitionsGiveTheOneThreadRowsInItsOrder) {
  struct Case {
    std::string sql;  // FROM @ reads the file
    bool hashed;      // folded by hashed partitions from 5 workers
  };
  const Case cases[] = {
      {"SELECT a, b, COUNT(*), SUM(d), AVG(d), COUNT(d), SUM(n) FROM @ GROUP BY a, b", true},
      // TEXT first, the numeric key second.
      {"SELECT t, a, COUNT(*), SUM(d) FROM @ GROUP BY t, a", true},
      // A DECIMAL key made by an expression, a filter below.
      {"SELECT a * 0.5, t, AVG(n), COUNT(n) FROM @ WHERE n % 3 <> 0 GROUP BY a * 0.5, t", true},
      // Sorted and limited above; aggregated again above.
      {"SELECT b, a, SUM(d) FROM @ GROUP BY b, a ORDER BY 3 DESC, 1, 2 LIMIT 50", true},
      {"SELECT COUNT(*), SUM(c), SUM(s) FROM (SELECT a, t, COUNT(*) AS c, SUM(d) AS s FROM @ GROUP BY a, t) g",
       true},
      // Not folded by partitions: no numeric key, DISTINCT.
      {"SELECT t, b = 1, COUNT(*) FROM @ GROUP BY t, b = 1", false},
      {"SELECT a, b, COUNT(DISTINCT t) FROM @ GROUP BY a, b", false},
  };
  for (const std::string file : {"many", "few"}) {
    for (const Case& c : cases) {
      std::string sql = c.sql;
      sql.replace(sql.find('@'), 1, "read_parquet('" + file + "')");
      auto reference = run(sql, 1, false);
      ASSERT_TRUE(reference) << sql << ": " << reference.error();
      const auto expected = columns(*reference);
      for (uint64_t workers : {1u, 2u, 5u, 8u}) {
        for (bool hashed : {false, true}) {
          auto got = run(sql, workers, hashed);
          ASSERT_TRUE(got) << sql << ": " << got.error();
          EXPECT_EQ(columns(*got), expected) << sql << " workers " << workers << " hashed " << hashed;
          if (hashed && c.hashed && workers >= 5) {
            EXPECT_GT(got->metrics.partition_fold_batches, 0u) << sql << " workers " << workers;
          } else {
            EXPECT_EQ(got->metrics.partition_fold_batches, 0u)
                << sql << " workers " << workers << " hashed " << hashed;
          }
        }
      }
    }
  }
}

// The counts and sums per (a, b) of the many-group file, in the order the
// groups first appear in the file, computed here.
TEST_F(GroupingRoads, HashedPartitionsMatchATallyInFirstAppearanceOrder) {
  using Key = std::tuple<std::optional<int64_t>, std::optional<int64_t>>;
  std::vector<Key> order;
  std::map<Key, std::pair<int64_t, int64_t>> tally;  // rows, sum of n
  for (const Row& r : many_) {
    auto [it, fresh] = tally.try_emplace(Key{r.a, r.b}, 0, 0);
    if (fresh) order.push_back(it->first);
    it->second.first += 1;
    if (r.n) it->second.second += *r.n;
  }
  auto show = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "null"; };
  std::string as, bs, counts;
  for (const Key& k : order) {
    const std::string sep = as.empty() ? "" : ", ";
    as += sep + show(std::get<0>(k));
    bs += sep + show(std::get<1>(k));
    counts += sep + std::to_string(tally[k].first);
  }
  auto got = run("SELECT a, b, COUNT(*) FROM read_parquet('many') GROUP BY a, b", 8, true);
  ASSERT_TRUE(got) << got.error();
  EXPECT_GT(got->metrics.partition_fold_batches, 0u);
  EXPECT_EQ(columns(*got),
            (std::vector<std::string>{"[" + as + "]", "[" + bs + "]", "[" + counts + "]"}));
}

TEST_F(GroupingRoads, FailuresAreTheOneThreadRoadsOnBothRoads) {
  // Rows 20000..20100 push an INTEGER sum past 38 digits; rows near 30000
  // fail their argument's evaluation.
  const std::string wide = "CASE WHEN id BETWEEN 20000 AND 20100 THEN n * 40000000000000000000000000000000000 ";
  const std::string late = "ELSE FACTORIAL(CASE WHEN id BETWEEN 30000 AND 30010 THEN 25 ELSE 1 END) END";
  const std::string failing[] = {
      "SELECT a, b, SUM(" + wide + late + ") FROM read_parquet('many') GROUP BY a, b",
      "SELECT t, a, COUNT(*), SUM(" + wide + "ELSE n END) FROM read_parquet('few') GROUP BY t, a",
      "SELECT a, b, SUM(CASE WHEN id > 30000 THEN " + late.substr(5) + ") FROM read_parquet('many') GROUP BY a, b",
  };
  for (const std::string& sql : failing) {
    auto reference = run(sql, 1, false);
    ASSERT_FALSE(reference) << sql;
    for (uint64_t workers : {1u, 2u, 5u, 8u}) {
      for (bool hashed : {false, true}) {
        auto got = run(sql, workers, hashed);
        ASSERT_FALSE(got) << sql << " workers " << workers << " hashed " << hashed;
        EXPECT_EQ(got.error(), reference.error()) << sql << " workers " << workers << " hashed " << hashed;
      }
    }
  }
  // A budget too small for the groups, not for the scan (the same scan
  // into a few groups fits): both roads run out of it.
  const std::string sql = "SELECT a, t, COUNT(*), SUM(d), AVG(n) FROM read_parquet('many') GROUP BY a, t";
  const std::string few = "SELECT b, a % 2, COUNT(*), SUM(d), AVG(n) FROM read_parquet('many') GROUP BY b, a % 2";
  options_.memory_bytes = uint64_t(12) << 20;
  for (uint64_t workers : {1u, 2u, 5u, 8u}) {
    for (bool hashed : {false, true}) {
      auto fits = run(few, workers, hashed);
      ASSERT_TRUE(fits) << fits.error() << " workers " << workers << " hashed " << hashed;
      auto got = run(sql, workers, hashed);
      ASSERT_FALSE(got) << "workers " << workers << " hashed " << hashed;
      EXPECT_EQ(got.error().rfind(std::string(memory::kMemoryExhaustedPrefix), 0), 0u)
          << got.error() << " workers " << workers << " hashed " << hashed;
    }
  }
}

}  // namespace
}  // namespace quorlix
