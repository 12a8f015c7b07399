// SUM and AVG states of 64-bit sums (where the aggregation is optimised)
// or 128-bit ones, widened at the first addition that would leave them (to
// 128, then 256 bits), at 1, 2, 5 and 8 workers held against the
// unoptimised road at 1 worker (every row through the row loop, sums from
// 128 bits): BIGINT values at the 64-bit limits whose running sums
// leave 64 bits and come back, DECIMAL(18,4) extremes, INTEGER values,
// NULLs, groups without values, DECIMAL(38,0) values whose running sums
// leave 128 bits in some groups (widening some partitions' lists and not
// others) and whose totals leave 38 digits in others, INTEGER products
// whose sums leave 38 digits while they are added, DISTINCT, sums of sums,
// several key shapes (none, one numeric key of few and of many groups, a
// pair of numeric keys, an encoded key), spilled groupings and budgets too
// small for either. Every run must give the same rows in the same order,
// or the same message; sums and counts are checked against a tally of the
// file computed here as well.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "execute.h"
#include "execute/aggregation.h"
#include "execute/stream.h"
#include "memory.h"
#include "support/bound.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

namespace aggregation = execute::aggregation;
using types::int128;

// Eight row groups of 1,000 rows read as batches of 500: every worker
// count below gets partials of its own to merge.
constexpr int64_t kRows = 8000;
// A group of k takes four consecutive rows.
constexpr int64_t kPerKey = 4;
using test_support::kHuge;  // 9e37

struct Row {
  int64_t k, few;
  std::optional<int64_t> big;
  std::optional<int32_t> i;
  std::optional<int64_t> d;  // DECIMAL(18,4), unscaled
  std::optional<int128> w;   // DECIMAL(38,0)
};

// Per group of k: three BIGINT values at the limits whose sum fits 64 bits
// though the running sum does not, and a fourth that is NULL or small; in
// every seventh group DECIMAL(38,0) values of 9e37, 9e37, -9e37 (a running
// sum past 2^127) and otherwise small ones.
std::vector<Row> make_rows() {
  std::vector<Row> rows;
  for (int64_t r = 0; r < kRows; ++r) {
    const uint64_t h = test_support::mix(uint64_t(r) * 7919 + 17);
    const int64_t k = r / kPerKey, at = r % kPerKey;
    Row row;
    row.k = k;
    row.few = int64_t(h % 5);
    switch (at) {
      case 0: row.big = INT64_MAX - 600 - k % 1000; break;
      case 1: row.big = INT64_MAX - k % 777; break;
      case 2: row.big = INT64_MIN + k % 555; break;
      default:
        if (k % 3 != 0) row.big = k % 100 - 50;
    }
    if (h % 11 != 0) row.i = (h >> 8) % 2 == 0 ? INT32_MIN + int32_t(h % 7) : INT32_MAX - int32_t(h % 7);
    static constexpr int64_t kMaxD = 999999999999999999LL;  // 18 digits
    if (h % 13 != 0) row.d = (h >> 16) % 3 == 0 ? kMaxD : (h >> 16) % 3 == 1 ? -kMaxD : int64_t(h >> 40) - 8000000;
    if (k % 7 == 0) {
      row.w = at == 2 ? -kHuge : at == 3 ? int128(k) : kHuge;
    } else if (h % 17 != 0) {
      row.w = int128(int64_t(h >> 20)) - 100000;
    }
    rows.push_back(row);
  }
  return rows;
}

void write_rows(const std::filesystem::path& path, const std::vector<Row>& rows) {
  auto schema = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("few", arrow::int64()),
                               arrow::field("big", arrow::int64()), arrow::field("i", arrow::int32()),
                               arrow::field("d", arrow::decimal128(18, 4)),
                               arrow::field("w", arrow::decimal128(38, 0))});
  arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), few(arrow::int64()), big(arrow::int64());
  arrow::PrimitiveBuilder<int32_t> i(arrow::int32());
  arrow::Decimal128Builder d(18, 4), w(38, 0);
  for (const Row& r : rows) {
    k.append(r.k);
    few.append(r.few);
    if (r.big) big.append(*r.big); else big.append_null();
    if (r.i) i.append(*r.i); else i.append_null();
    if (r.d) d.append(*r.d); else d.append_null();
    if (r.w) w.append(*r.w); else w.append_null();
  }
  auto batch = *arrow::RecordBatch::make(
      schema, {k.finish(), few.finish(), big.finish(), i.finish(), d.finish_unchecked(), w.finish_unchecked()});
  ASSERT_TRUE(test_support::write_parquet(path, *batch, 1000));
}

class SumWidthRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quorlix-sum-width-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    rows_ = make_rows();
    ASSERT_NO_FATAL_FAILURE(write_rows(dir_ / "sorted.parquet", rows_));
    // The same rows with every group's first rows first, then its second
    // ones, and so on: no group's rows lie together.
    std::vector<Row> mixed;
    for (int64_t at = 0; at < kPerKey; ++at) {
      for (int64_t r = at; r < kRows; r += kPerKey) mixed.push_back(rows_[size_t(r)]);
    }
    ASSERT_NO_FATAL_FAILURE(write_rows(dir_ / "mixed.parquet", mixed));
    options_.memory_bytes = uint64_t(1) << 30;
    options_.batch_rows = 500;
    local_ = [this](std::string_view reader, std::string_view path) -> Result<std::string> {
      if (reader != "read_parquet" || (path != "sorted" && path != "mixed")) return Err("no such file");
      return (dir_ / (std::string(path) + ".parquet")).string();
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // `sql` reads `file` as @: through read_parquet on the relational road,
  // or as a table (`table`), which single-table plans run on the
  // pipelined road with its producers and partition owners.
  // `plain`: the unoptimised road.
  Result<execute::Execution> run(std::string sql, uint64_t workers, bool plain, const std::string& file = "mixed",
                                 bool table = false) {
    sql.replace(sql.find('@'), 1, table ? file : "read_parquet('" + file + "')");
    options_.workers = workers;
    options_.optimise = !plain;
    auto got = [&]() -> Result<execute::Execution> {
      if (!table) return test_support::run_relational(sql, options_, local_);
      QX_ASSIGN_OR_RETURN(execute::Prepared prepared,
                          execute::prepare(sql, {{file, (dir_ / (file + ".parquet")).string()}}, options_));
      return execute::execute(prepared, options_);
    }();
    options_.optimise = true;
    return got;
  }

  std::filesystem::path dir_;
  std::vector<Row> rows_;
  execute::Options options_;
  execute::LocalFiles local_;
};

std::string outcome(const Result<execute::Execution>& r) {
  if (!r) return "error: " + r.error();
  std::string out;
  for (const auto& c : test_support::column_texts(*r)) out += c + "\n";
  return out;
}

TEST_F(SumWidthRoads, NarrowSumsGiveThePlainRoadsRowsAndMessages) {
  struct Case {
    std::string sql;
    std::string error;  // the message every road gives, or empty
  };
  const Case cases[] = {
      // Many groups of one numeric key, BIGINT sums whose running values
      // leave 64 bits, NULL-only groups of i beside the others.
      {"SELECT k, COUNT(*), SUM(big), AVG(big), COUNT(big), SUM(i), AVG(i), SUM(d), AVG(d) FROM @ GROUP BY k", ""},
      // Few groups (the local accumulators), and no GROUP BY at all.
      {"SELECT few, AVG(big), SUM(i), AVG(i), SUM(d), AVG(d), COUNT(d) FROM @ GROUP BY few", ""},
      {"SELECT AVG(big), SUM(i), SUM(d), AVG(d), AVG(w), COUNT(w) FROM @", ""},
      {"SELECT few, SUM(big) FROM @ GROUP BY few", "BIGINT overflow"},
      // A pair of numeric keys, and an encoded key.
      {"SELECT k, few, AVG(big), SUM(i), SUM(d), AVG(d), AVG(w), COUNT(*) FROM @ GROUP BY k, few", ""},
      {"SELECT k, few, SUM(w) FROM @ GROUP BY k, few", "decimal precision 38 overflow"},
      {"SELECT few, k % 7 = 0, SUM(d), AVG(w), AVG(big) FROM @ GROUP BY few, k % 7 = 0", ""},
      // Running sums past 128 bits in some groups (exact totals back
      // within 38 digits), and totals past 38 digits.
      {"SELECT k, SUM(w), AVG(w), COUNT(w) FROM @ GROUP BY k", ""},
      {"SELECT few, AVG(w), COUNT(w) FROM @ GROUP BY few", ""},
      {"SELECT few, SUM(w) FROM @ GROUP BY few", "decimal precision 38 overflow"},
      {"SELECT SUM(w) FROM @", "decimal precision 38 overflow"},
      // INTEGER products: sums leave 38 digits as they are added.
      {"SELECT k, SUM(big * 4) / 8, AVG(big * 4) FROM @ GROUP BY k", ""},
      {"SELECT k, SUM(big * big) FROM @ GROUP BY k", "decimal precision 38 overflow"},
      {"SELECT k, SUM(d * (1 - d)), AVG(i * 1000003) FROM @ GROUP BY k", ""},
      // DISTINCT, a sum of sums, a filter on sums with an order above.
      {"SELECT few, AVG(DISTINCT big), SUM(DISTINCT w), AVG(DISTINCT w), COUNT(*) FROM @ GROUP BY few", ""},
      {"SELECT few, SUM(DISTINCT big) FROM @ GROUP BY few", "BIGINT overflow"},
      {"SELECT few, SUM(DISTINCT i), AVG(DISTINCT d), COUNT(*) FROM @ GROUP BY few", ""},
      {"SELECT k % 5, SUM(s) / 100000, AVG(s) FROM (SELECT k, SUM(big) AS s FROM @ GROUP BY k) g GROUP BY k % 5", ""},
      {"SELECT k, SUM(d) FROM @ GROUP BY k HAVING SUM(d) > 0 ORDER BY 2 DESC, 1 LIMIT 20", ""},
  };
  for (const std::string file : {"mixed", "sorted"}) {
    for (const Case& c : cases) {
      const std::string expected = outcome(run(c.sql, 1, true, file));
      if (c.error.empty()) {
        ASSERT_EQ(expected.rfind("error: ", 0), std::string::npos) << c.sql << " " << file << ": " << expected;
      } else {
        ASSERT_EQ(expected, "error: " + c.error) << c.sql << " " << file;
      }
      for (bool table : {false, true}) {
        for (uint64_t workers : {1u, 2u, 5u, 8u}) {
          EXPECT_EQ(outcome(run(c.sql, workers, false, file, table)), expected)
              << c.sql << " " << file << " table " << table << " workers " << workers;
        }
      }
    }
  }
}

// The sums and counts of the many-group grouping against a tally of the
// file, at every worker count on the narrow road.
TEST_F(SumWidthRoads, NarrowSumsMatchATallyOfTheFile) {
  struct Tally {
    int128 big = 0, i = 0, d = 0;
    types::I256 w;  // running sums of w pass 128 bits
    int64_t big_count = 0, w_count = 0, i_count = 0, d_count = 0;
  };
  std::map<int64_t, Tally> tally;
  for (const Row& r : rows_) {
    Tally& t = tally[r.k];
    if (r.big) {
      t.big += *r.big;
      ++t.big_count;
    }
    if (r.w) {
      t.w = t.w + types::I256(*r.w);
      ++t.w_count;
    }
    if (r.i) {
      t.i += *r.i;
      ++t.i_count;
    }
    if (r.d) {
      t.d += *r.d;
      ++t.d_count;
    }
  }
  for (const std::string file : {"mixed", "sorted"}) {
    for (uint64_t workers : {1u, 2u, 5u, 8u}) {
      const std::string where = file + " workers " + std::to_string(workers);
      auto got = run("SELECT k, SUM(big), COUNT(big), SUM(w), COUNT(w), SUM(i), SUM(d) FROM @ GROUP BY k ORDER BY k",
                     workers, false, file);
      ASSERT_TRUE(got) << where << ": " << got.error();
      const arrow::RecordBatch& b = *got->batch;
      ASSERT_EQ(size_t(b.num_rows), tally.size()) << where;
      int64_t r = 0;
      for (const auto& [k, t] : tally) {
        ASSERT_EQ(test_support::int_cell(*b.column(0), r), k) << where;
        ASSERT_EQ(int128(*test_support::int_cell(*b.column(1), r)), t.big) << where << " k " << k;
        ASSERT_EQ(test_support::int_cell(*b.column(2), r), t.big_count) << where << " k " << k;
        ASSERT_TRUE(types::I256(b.column(3)->decimal_value(r)) == t.w) << where << " k " << k;
        ASSERT_EQ(test_support::int_cell(*b.column(4), r), t.w_count) << where << " k " << k;
        // SUM over a group of NULLs only is NULL.
        ASSERT_EQ(b.column(5)->is_null(r), t.i_count == 0) << where << " k " << k;
        ASSERT_EQ(b.column(6)->is_null(r), t.d_count == 0) << where << " k " << k;
        if (t.i_count != 0) { ASSERT_EQ(int128(*test_support::int_cell(*b.column(5), r)), t.i) << where << " k " << k; }
        if (t.d_count != 0) { ASSERT_TRUE(b.column(6)->decimal_value(r) == t.d) << where << " k " << k; }
        ++r;
      }
    }
  }
}

// Spilled under a budget the groups outgrow, both roads give the in-memory
// rows of the plain road (as multisets: spilled partitions come out in
// their own order); under a budget too small for either, both give the
// budget's refusal.
TEST_F(SumWidthRoads, SpilledAndRefusedAlike) {
  const std::string sql = "SELECT k, few, AVG(big), SUM(i), SUM(d), AVG(w), COUNT(*) FROM @ GROUP BY k, few";
  auto reference = run(sql, 1, true);
  ASSERT_TRUE(reference) << reference.error();
  const auto expected = test_support::sorted_row_texts(*reference);
  options_.spill = test_support::spill_settings(dir_ / "spill");
  options_.memory_bytes = uint64_t(2) << 20;
  for (uint64_t workers : {1u, 2u, 8u}) {
    for (bool plain : {false, true}) {
      auto got = run(sql, workers, plain);
      ASSERT_TRUE(got) << got.error() << " workers " << workers << " plain " << plain;
      EXPECT_GT(got->metrics.spill_files_created, 0u) << "workers " << workers << " plain " << plain;
      EXPECT_EQ(test_support::sorted_row_texts(*got), expected) << "workers " << workers << " plain " << plain;
    }
  }
  options_.spill.reset();
  options_.memory_bytes = uint64_t(256) << 10;
  for (uint64_t workers : {1u, 2u, 8u}) {
    for (bool plain : {false, true}) {
      auto got = run(sql, workers, plain);
      ASSERT_FALSE(got) << "workers " << workers << " plain " << plain;
      EXPECT_EQ(got.error().rfind(std::string(memory::kMemoryExhaustedPrefix), 0), 0u) << got.error();
    }
  }
}

}  // namespace
}  // namespace quorlix
