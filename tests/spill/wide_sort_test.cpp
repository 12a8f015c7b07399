// Spilled sorts and DISTINCT over text whose widths differ by four orders of
// magnitude, with the wide values side by side (in the input and in the
// sort order), REAL edge values and dates before 1970. Every spilled run
// gives the in-memory answer, or fails for resources only at a budget below
// what the in-memory run itself needs; no batch a sort writes or passes on
// is larger than its byte target by more than one row; the spill directory
// is empty afterwards.
#include <gtest/gtest.h>
#include <unistd.h>


#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>

#include "execute.h"
#include "support/parquet_file.h"
#include "support/same_batch.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kWidest = 70000;
constexpr int kColumns = 6;

// x(id, s, f, f2, d, dt). s: NULL on every eleventh row, mostly short text
// (empty included, some non-ASCII), and in blocks of `block` ids out of
// every 23 blocks every `step`-th value is "w..." of 0 to 70,000 bytes, so the wide
// values lie together both in id order and in s order. f: REAL edge values
// (NaN, -0.0, +0.0, infinities, subnormals, NULL) among ordinary ones; f2:
// few distinct values, signed zeros and NaN among them. d, dt: dates from
// 1888 on, most of dt before 1970.
void write_table(const fs::path& path, int64_t rows, int64_t block, int64_t step) {
  auto schema = arrow::schema({
      arrow::field("id", arrow::int64(), false),
      arrow::field("s", arrow::utf8()),
      arrow::field("f", arrow::float64()),
      arrow::field("f2", arrow::float64()),
      arrow::field("d", arrow::date32()),
      arrow::field("dt", arrow::date32()),
  });
  std::mt19937_64 rng(20261215);
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64());
  arrow::BinaryBuilder s(arrow::utf8());
  arrow::PrimitiveBuilder<double> f(arrow::float64()), f2(arrow::float64());
  arrow::PrimitiveBuilder<int32_t> d(arrow::date32()), dt(arrow::date32());
  const double edges[] = {std::numeric_limits<double>::quiet_NaN(),
                          -0.0,
                          0.0,
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::denorm_min(),
                          -std::numeric_limits<double>::denorm_min(),
                          2.5e-310,
                          std::numeric_limits<double>::min(),
                          -std::numeric_limits<double>::max()};
  const char* accents[] = {"é", "日本", "ß", "😀", "Ω"};
  for (int64_t i = 0; i < rows; ++i) {
    const uint64_t r = rng();
    id.append(i);
    if (i % 11 == 3) {
      s.append_null();
    } else if ((i / block) % 23 == 0 && i % step == 0) {
      const size_t width = size_t(r % (kWidest + 1));
      s.append("w" + std::string(width > 0 ? width - 1 : 0, char('a' + (r >> 20) % 26)));
    } else if (r % 9 == 0) {
      s.append(std::string(accents[(r >> 8) % 5]) + std::to_string((r >> 12) % 50));
    } else if (r % 17 == 0) {
      s.append("");
    } else {
      s.append(std::string(size_t((r >> 16) % 12), char('a' + (r >> 24) % 22)) + std::to_string((r >> 32) % 1000));
    }
    if (r % 13 == 0) f.append_null();
    else if ((r >> 5) % 4 == 0) f.append(edges[(r >> 40) % 10]);
    else f.append(double(int64_t((r >> 7) % 2001) - 1000) / 16);
    if ((r >> 45) % 19 == 0) f2.append_null();
    else f2.append((r >> 50) % 7 == 0 ? edges[(r >> 53) % 3] : double((r >> 50) % 40) / 4 - 5);
    if ((r >> 9) % 23 == 0) d.append_null(); else d.append(int32_t((r >> 11) % 50000) - 30000);
    if ((r >> 13) % 29 == 0) dt.append_null(); else dt.append(-int32_t((r >> 17) % 25000) + 500);
  }
  auto batch = *arrow::RecordBatch::make(schema, {id.finish(), *s.finish(), f.finish(), f2.finish(), d.finish(), dt.finish()});
  ASSERT_TRUE(test_support::write_parquet(path, *batch, 10000));
}

class WideSort : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("qx-wide-sort-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    spill_dir_ = *dir_ / ("spill-" + std::to_string(counter_++));
    fs::create_directories(spill_dir_);
  }
  void TearDown() override { fs::remove_all(spill_dir_); }

  // The table of `rows` rows, written once per shape.
  execute::TableMap table(int64_t rows, int64_t block, int64_t step) {
    const fs::path path = *dir_ / ("x-" + std::to_string(rows) + "-" + std::to_string(block) + ".parquet");
    if (!fs::exists(path)) write_table(path, rows, block, step);
    return {{"x", path.string()}};
  }

  execute::Options options(uint64_t budget, uint64_t fan_in) const {
    execute::Options o;
    o.batch_rows = batch_rows_;
    o.memory_bytes = budget;
    o.workers = 1;
    if (fan_in > 0) {
      auto s = std::make_shared<execute::SpillSettings>();
      s->directory = spill_dir_.string();
      s->disk_quota_bytes = UINT64_MAX;
      s->max_sort_run_bytes = budget / 16;
      s->merge_fan_in = fan_in;
      o.spill = std::move(s);
    }
    return o;
  }

  Result<execute::Execution> run(const std::string& sql, const execute::TableMap& tables, const execute::Options& o) {
    QX_ASSIGN_OR_RETURN(execute::Prepared prepared, execute::prepare(sql, tables, o));
    auto result = execute::execute(prepared, o);
    EXPECT_TRUE(fs::is_empty(spill_dir_)) << sql;
    return result;
  }

  static ::testing::AssertionResult same(const arrow::RecordBatch& a, const arrow::RecordBatch& b) {
    return test_support::same_batch(a, b);
  }

  struct Reference {
    arrow::BatchRef batch;
    uint64_t need = 0;  // the in-memory run's peak: the least budget it runs in
  };

  Reference reference(const std::string& sql, const execute::TableMap& tables) {
    auto in_memory = run(sql, tables, options(uint64_t(1) << 30, 0));
    EXPECT_TRUE(in_memory) << sql << ": " << in_memory.error();
    if (!in_memory) return {};
    return {in_memory->batch, in_memory->metrics.peak_memory_bytes};
  }

  // One spilled run against the reference; its metrics when it answered.
  std::optional<execute::Metrics> check(const std::string& sql, const execute::TableMap& tables, const Reference& expected, uint64_t budget,
             uint64_t fan_in) {
    const std::string where = sql + " at " + std::to_string(budget >> 20) + " MiB, fan-in " + std::to_string(fan_in);
    auto spilled = run(sql, tables, options(budget, fan_in));
    if (!spilled) {
      EXPECT_TRUE(spilled.error().starts_with("resource-limit: ")) << where << ": " << spilled.error();
      EXPECT_LT(budget, expected.need) << where << " fails where the in-memory run fits: " << spilled.error();
      return std::nullopt;
    }
    EXPECT_TRUE(same(*spilled->batch, *expected.batch)) << where;
    // The widest batch a sort made: its byte target, or one row over it.
    const uint64_t target = budget / (32 * fan_in + 64);
    const uint64_t one_row = kWidest + kColumns * 256 + 256;
    EXPECT_LE(spilled->metrics.external_sort_largest_batch_bytes, target + one_row) << where;
    EXPECT_EQ(spilled->metrics.spill_live_files, 0u) << where;
    EXPECT_LE(spilled->metrics.peak_memory_bytes, budget) << where;
    return spilled->metrics;
  }

  static fs::path* dir_;
  static inline int counter_ = 0;
  uint64_t batch_rows_ = 8192;
  fs::path spill_dir_;
};

fs::path* WideSort::dir_ = nullptr;

// Each query at 5, 8, 10, 16 and 32 MiB with fan-in 2 and 3. The DISTINCT
// aggregate of the shape (every row, five DISTINCT arguments, the
// wide text among them) needs about 14 MB in memory here; at 10 MiB its
// DISTINCT arguments are deduplicated by sorting, and it must answer there
// (it fails below 9 MiB and fits from 11 MiB on).
TEST_F(WideSort, SortsAndDistinctEqualTheInMemoryRoadAtEveryBudget) {
  const auto tables = table(15000, 100, 5);
  batch_rows_ = 1024;
  struct Case {
    std::string sql;
    std::optional<uint64_t> answers_at;  // a budget (MiB) below the in-memory need where it must answer
    bool deduplicates = false;           // there, by sorting its DISTINCT arguments
  };
  const std::vector<Case> cases = {
      {"SELECT id, s FROM x WHERE id % 5000 = 0 OR id % 7 = 0 ORDER BY s NULLS FIRST, id DESC", std::nullopt},
      {"SELECT id, f, s FROM x ORDER BY f DESC NULLS FIRST, id", 16},
      {"SELECT id, d, dt, f2, s FROM x WHERE id % 3 = 0 ORDER BY dt NULLS FIRST, d DESC, f2, id", 5},
      {"SELECT COUNT(DISTINCT f) AS a, COUNT(DISTINCT f2) AS b, COUNT(DISTINCT s) AS c, COUNT(DISTINCT d) AS e, "
       "COUNT(DISTINCT dt) AS g, COUNT(*) AS n FROM x WHERE id % 5000 <> 0",
       10, true},
      {"SELECT id % 2 AS p, COUNT(DISTINCT s) AS c, COUNT(DISTINCT f) AS a, MIN(dt) AS lo FROM x GROUP BY id % 2 "
       "ORDER BY p",
       8},
  };
  for (const auto& c : cases) {
    const Reference expected = reference(c.sql, tables);
    if (!expected.batch) continue;
    for (uint64_t fan_in : {2u, 3u}) {
      for (uint64_t mib : {5u, 8u, 10u, 16u, 32u}) {
        const auto answered = check(c.sql, tables, expected, uint64_t(mib) << 20, fan_in);
        if (c.answers_at && mib >= *c.answers_at) {
          EXPECT_TRUE(answered) << c.sql << " at " << mib << " MiB";
        }
        if (answered && c.deduplicates && c.answers_at == mib) {
          EXPECT_GT(answered->external_aggregate_deduplications, 0u) << c.sql << " at " << mib << " MiB";
          EXPECT_GT(answered->external_sort_merge_passes, 1u) << c.sql << " at " << mib << " MiB";
        }
      }
    }
  }
}

// 300,000 rows; a 32 MiB budget, sort runs of 2 MiB, fan-in 3: the sort
// fits in memory at that budget, and spilled it must too.
TEST_F(WideSort, ClusteredWideValuesSortInsideTheBudget) {
  const auto tables = table(300000, 500, 10);
  const std::string sort = "SELECT id, s FROM x WHERE id % 5000 = 0 OR id % 7 = 0 ORDER BY s NULLS FIRST, id DESC";
  const Reference sorted = reference(sort, tables);
  ASSERT_TRUE(sorted.batch);
  EXPECT_LT(sorted.need, uint64_t(32) << 20);
  const auto spilled = check(sort, tables, sorted, uint64_t(32) << 20, 3);
  ASSERT_TRUE(spilled);
  EXPECT_GT(spilled->external_sort_merge_passes, 1u);
}

}  // namespace
}  // namespace quorlix
