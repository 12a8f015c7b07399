// From 3 workers a join's probe runs behind scan lanes (on the calling
// thread at 3 and 4 workers, on workers of its own from 5), and the probe
// side's scan takes a bitmap of the build keys however narrow its rows (two
// INTEGER columns here, too few bytes for the width rule that holds at 1
// and 2 workers), where the answer does not depend on batch boundaries (no
// LEFT JOIN above). Over a probe file of 60,000 rows (NULL keys,
// duplicates) and a build file whose keys meet a tenth of them: the rows of
// the one-thread road (no bitmap there) in its order (statements without
// ORDER BY included), the bitmap taken only from 3 workers, the sums worked
// out here, and under budgets from too small to roomy a refusal as out of
// memory or the one-thread road's rows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "execute.h"
#include "rel/operators.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;
using test_support::column_texts;
using test_support::mix;

constexpr int64_t kProbeRows = 60000;
constexpr int64_t kBuildRows = 3000;

struct ProbeRow {
  std::optional<int64_t> k;
  int64_t c;
};

std::vector<ProbeRow> probe_rows() {
  std::vector<ProbeRow> out;
  for (int64_t i = 0; i < kProbeRows; ++i) {
    const uint64_t h = mix(uint64_t(i) * 7919 + 5);
    ProbeRow r;
    if (h % 53 != 0) r.k = int64_t((h >> 8) % 50000);
    r.c = int64_t((h >> 32) % 1000) - 200;
    out.push_back(r);
  }
  return out;
}

// Build key 17 x j for j < kBuildRows: keys 0..50983, about one in 17 of
// the probe's key range; flag j % 5.
int64_t build_key(int64_t j) { return 17 * j; }

class SerialProbeFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorlix-serial-probe-filter-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    probe_ = probe_rows();
    {
      auto schema = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("c", arrow::int64())});
      arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), c(arrow::int64());
      for (const ProbeRow& r : probe_) {
        if (r.k) k.append(*r.k); else k.append_null();
        c.append(r.c);
      }
      auto batch = *arrow::RecordBatch::make(schema, {k.finish(), c.finish()});
      ASSERT_TRUE(test_support::write_parquet(dir_ / "p.parquet", *batch, 10000));
    }
    {
      auto schema = arrow::schema({arrow::field("bk", arrow::int64()), arrow::field("flag", arrow::int64()),
                                   arrow::field("label", arrow::utf8())});
      arrow::PrimitiveBuilder<int64_t> bk(arrow::int64()), flag(arrow::int64());
      arrow::BinaryBuilder label(arrow::utf8());
      for (int64_t j = 0; j < kBuildRows; ++j) {
        bk.append(build_key(j));
        flag.append(j % 5);
        label.append("label " + std::to_string(j % 40));
      }
      auto batch = *arrow::RecordBatch::make(schema, {bk.finish(), flag.finish(), *label.finish()});
      ASSERT_TRUE(test_support::write_parquet(dir_ / "b.parquet", *batch, 1000));
    }
    options_.predicate_cache_bytes = uint64_t(16) << 20;
    options_.memory_bytes = uint64_t(1) << 30;
    options_.batch_rows = 2048;
    local_ = [this](std::string_view reader, std::string_view path) -> Result<std::string> {
      if (reader != "read_parquet" || (path != "p" && path != "b")) return Err("no such file");
      return (dir_ / (std::string(path) + ".parquet")).string();
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<execute::Execution> run(const std::string& sql, uint64_t workers) {
    options_.workers = workers;
    return test_support::run_relational(sql, options_, local_);
  }

  fs::path dir_;
  std::vector<ProbeRow> probe_;
  execute::Options options_;
  execute::LocalFiles local_;
};

const std::string kJoin = "FROM read_parquet('p') p JOIN read_parquet('b') b ON p.k = b.bk ";

TEST_F(SerialProbeFilter, TheOneThreadRowsAndTheScanFilteredFromThreeWorkers) {
  struct Case {
    std::string sql;
    bool filtered;  // the probe scan takes the bitmap from 3 workers
  };
  const Case cases[] = {
      // Rows in probe order, no ORDER BY.
      {"SELECT p.k, p.c, b.label " + kJoin, true},
      {"SELECT b.flag, COUNT(*), SUM(p.c), MIN(p.k) " + kJoin + "WHERE b.flag < 3 GROUP BY b.flag ORDER BY 1", true},
      // A second join stacked on the first, and an expression above.
      {"SELECT p.k, p.c * 2, b.flag, b2.label " + kJoin +
           "JOIN read_parquet('b') b2 ON b2.bk = p.k WHERE p.c > 100",
       true},
      // A LEFT join keeps every probe row: no filter.
      {"SELECT p.k, p.c, b.flag FROM read_parquet('p') p LEFT JOIN read_parquet('b') b ON p.k = b.bk", false},
      // A LEFT join above the inner one puts each batch's unmatched rows
      // after its matched ones: other batches below would reorder them.
      {"SELECT p.k, p.c, b.flag, b2.label " + kJoin +
           "LEFT JOIN read_parquet('b') b2 ON b2.bk = p.c * 17 + b.flag",
       false},
  };
  for (const Case& c : cases) {
    auto reference = run(c.sql, 1);
    ASSERT_TRUE(reference) << c.sql << ": " << reference.error();
    const auto expected = column_texts(*reference);
    // The width rule's filters, as at 1 worker.
    const uint64_t wide_scans = reference->metrics.key_filter_scans;
    for (uint64_t workers : {2u, 3u, 4u, 5u, 8u}) {
      auto got = run(c.sql, workers);
      ASSERT_TRUE(got) << c.sql << ": " << got.error();
      EXPECT_EQ(column_texts(*got), expected) << c.sql << " workers " << workers;
      if (c.filtered && workers >= 3) {
        EXPECT_GT(got->metrics.key_filter_scans, wide_scans) << c.sql << " workers " << workers;
      } else {
        EXPECT_EQ(got->metrics.key_filter_scans, wide_scans) << c.sql << " workers " << workers;
      }
    }
  }
}

TEST_F(SerialProbeFilter, CountsAndSumsMatchATally) {
  std::map<int64_t, std::pair<int64_t, int64_t>> by_flag;  // rows, sum of c
  for (const ProbeRow& r : probe_) {
    if (!r.k || *r.k % 17 != 0 || *r.k / 17 >= kBuildRows) continue;
    auto& t = by_flag[(*r.k / 17) % 5];
    t.first += 1;
    t.second += r.c;
  }
  std::string flags, counts, sums;
  for (const auto& [flag, t] : by_flag) {
    const std::string sep = flags.empty() ? "" : ", ";
    flags += sep + std::to_string(flag);
    counts += sep + std::to_string(t.first);
    sums += sep + std::to_string(t.second);
  }
  for (uint64_t workers : {3u, 4u, 5u, 8u}) {
    auto got = run("SELECT b.flag, COUNT(*), SUM(p.c) " + kJoin + "GROUP BY b.flag ORDER BY 1", workers);
    ASSERT_TRUE(got) << got.error();
    EXPECT_GT(got->metrics.key_filter_scans, 0u);
    EXPECT_EQ(column_texts(*got),
              (std::vector<std::string>{"[" + flags + "]", "[" + counts + "]", "[" + sums + "]"}));
  }
}

TEST_F(SerialProbeFilter, BudgetsRefuseOrGiveTheOneThreadRows) {
  const std::string sql = "SELECT p.k, p.c, b.label " + kJoin;
  auto reference = run(sql, 1);
  ASSERT_TRUE(reference) << reference.error();
  test_support::expect_budgets_bound(options_,
                                     {uint64_t(64) << 10, uint64_t(512) << 10, uint64_t(2) << 20, uint64_t(64) << 20},
                                     {3u, 4u, 5u, 8u}, column_texts(*reference),
                                     [&](uint64_t workers) { return run(sql, workers); });
}

}  // namespace
}  // namespace quorlix
