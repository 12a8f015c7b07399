// Scalar subqueries correlated by equalities: the grouped subquery's scan
// read on its own, filtered by the outer rows' keys, where no row order can
// change the answer (the other reads of the file shared, read once and
// replayed).
//
// Over one file read on both sides, with NULL keys, outer rows that repeat
// a key, keys without a group, one and two correlation keys of INTEGER,
// DECIMAL and REAL, aggregates of INTEGER, DECIMAL and REAL, at 1, 2 and 8
// workers: the rows of the unoptimised road at 1 worker in its order, its
// failure message where a group's value fails, under budgets from too small
// to roomy a refusal as out of memory or those rows (in any order), and the
// same rows with a spill store. The Python tests hold the answers against the peer
// engine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "execute.h"
#include "memory.h"
#include "rel/planner.h"
#include "support/bound.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;
using test_support::mix;

constexpr int64_t kRows = 30000;

// t(id, g, k, k2, kd, kr, w, d, r): g picks the outer rows (100 values); k
// has 20000 values (one or two rows each, some none), k2 four; kd is k as DECIMAL, kr as REAL
// (-0.0 where k is 0); w INTEGER with zeros and negatives, d DECIMAL(15,2),
// r REAL with NaN and infinities. Every key column has NULLs.
void write_t(const fs::path& path) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("g", arrow::int64()),
                               arrow::field("k", arrow::int64()), arrow::field("k2", arrow::int64()),
                               arrow::field("kd", arrow::decimal128(12, 2)), arrow::field("kr", arrow::float64()),
                               arrow::field("w", arrow::int64()), arrow::field("d", arrow::decimal128(15, 2)),
                               arrow::field("r", arrow::float64())});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), g(arrow::int64()), k(arrow::int64()), k2(arrow::int64()),
      w(arrow::int64());
  arrow::Decimal128Builder kd(12, 2), d(15, 2);
  arrow::PrimitiveBuilder<double> kr(arrow::float64()), r(arrow::float64());
  const double reals[] = {0.5, -1.25, 3.0, NAN, INFINITY, -2.5, 1e10, 0.0};
  for (int64_t i = 0; i < kRows; ++i) {
    const uint64_t h = mix(uint64_t(i) * 6151 + 17);
    id.append(i);
    g.append(int64_t((h >> 4) % 100));
    const int64_t key = int64_t((h >> 12) % 20000);
    if (h % 37 == 0) {
      k.append_null();
    } else {
      k.append(key);
    }
    if (h % 43 == 0) k2.append_null(); else k2.append(int64_t((h >> 28) % 4));
    if (h % 41 == 0) kd.append_null(); else kd.append(key * 25);
    if (h % 47 == 0) kr.append_null(); else kr.append(key == 0 ? -0.0 : double(key) / 8.0);
    if (h % 13 == 0) w.append_null(); else w.append(int64_t((h >> 34) % 21) - 10);
    if (h % 17 == 0) d.append_null(); else d.append(int64_t((h >> 40) % 500000) - 100000);
    if (h % 19 == 0) r.append_null(); else r.append(((h >> 50) % 11 == 0) ? reals[(h >> 20) % 8] : double((h >> 44) % 1000) / 4.0);
  }
  auto batch = *arrow::RecordBatch::make(schema, {id.finish(), g.finish(), k.finish(), k2.finish(),
                                                  kd.finish_unchecked(), kr.finish(), w.finish(),
                                                  d.finish_unchecked(), r.finish()});
  ASSERT_TRUE(test_support::write_parquet(path, *batch, 4000));
}

class CorrelatedRoads : public test_support::FolderFixture {
 protected:
  void SetUp() override {
    make_folder("quorlix-correlated-roads");
    ASSERT_NO_FATAL_FAILURE(write_t(dir_ / "t.parquet"));
    options_.predicate_cache_bytes = uint64_t(16) << 20;
    options_.batch_rows = 1000;
    local_ = test_support::one_parquet_file((dir_ / "t.parquet").string());
  }
  Result<execute::Execution> run(const std::string& sql, uint64_t workers) {
    options_.workers = workers;
    return test_support::run_relational(sql, options_, local_);
  }
  // The unoptimised road at 1 worker: every read shared, no key filters.
  Result<execute::Execution> plain(const std::string& sql) {
    execute::Options options = options_;
    options.workers = 1;
    options.optimise = false;
    options.memory_bytes = uint64_t(1) << 30;
    options.spill.reset();
    return test_support::run_relational(sql, options, local_);
  }

  // The file's other reads are shared at every worker count (as below 4
  // workers), so that the grouped side's own read is the one read apart.
  test_support::SharedReads shared_reads_;
};

std::vector<std::string> columns(const execute::Execution& e) { return test_support::column_texts(e); }

// An INTEGER or DECIMAL value as its unscaled integer.
types::int128 number(const arrow::ArrayData& a, int64_t i) {
  if (a.id() == arrow::TypeId::Int64) return a.values<int64_t>()[i];
  return a.decimal_value(i);
}

std::string with_file(std::string sql) {
  for (size_t at; (at = sql.find('@')) != std::string::npos;) sql.replace(at, 1, "read_parquet('t')");
  return sql;
}

struct Case {
  std::string sql;
  // The grouped side's scan is read on its own (with the outer keys as its
  // filter) on the road under test; otherwise both roads share it.
  bool keyed;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // Outer rows under a fifth of their key's average, summed.
      {"SELECT SUM(a.d), COUNT(*) FROM @ a WHERE a.g = 7 AND a.d < (SELECT 0.2 * AVG(b.d) FROM @ b WHERE b.k = a.k)",
       true},
      // NULL for a NULL key or an empty group: COUNT(s) leaves them out.
      {"SELECT COUNT(*), COUNT(s), SUM(s), MIN(s), MAX(s) FROM (SELECT a.id, (SELECT SUM(b.w) FROM @ b "
       "WHERE b.k = a.k) AS s FROM @ a WHERE a.g = 7) x",
       true},
      // Two keys and a local condition; COUNT(*) is 0 for an empty group.
      {"SELECT COUNT(*), SUM(c), MAX(c), SUM(CASE WHEN c = 0 THEN 1 ELSE 0 END) FROM (SELECT (SELECT COUNT(*) "
       "FROM @ b WHERE b.k = a.k AND a.k2 = b.k2 AND b.w > 0) AS c FROM @ a WHERE a.g = 3) x",
       true},
      // Two keys, half a sum against the outer row, outer keys repeated.
      {"SELECT COUNT(*), SUM(a.w), SUM(a.id) FROM @ a WHERE a.g IN (11, 12, 13) AND a.w > (SELECT 0.5 * SUM(b.w) "
       "FROM @ b WHERE b.k = a.k AND b.k2 = a.k2)",
       true},
      // DECIMAL keys; MAX and AVG of DECIMAL, COUNT of a column.
      {"SELECT COUNT(*), SUM(m), COUNT(m), SUM(v), MIN(v) FROM (SELECT (SELECT MAX(b.d) FROM @ b WHERE b.kd = a.kd) "
       "AS m, (SELECT AVG(b.d) + COUNT(b.w) FROM @ b WHERE b.kd = a.kd) AS v FROM @ a WHERE a.g = 5) x",
       true},
      // REAL keys (-0.0 meets 0.0), aggregates of other types.
      {"SELECT COUNT(*), SUM(c), MAX(c) FROM (SELECT (SELECT COUNT(b.r) FROM @ b WHERE a.kr = b.kr) AS c "
       "FROM @ a WHERE a.g = 9) x",
       true},
      // INTEGER average with arithmetic, in a grouping below the top.
      {"SELECT COUNT(*), SUM(n), MAX(v) FROM (SELECT a.k2, COUNT(*) AS n, MAX(a.w - (SELECT AVG(b.w) * 3 - 1 "
       "FROM @ b WHERE b.k = a.k)) AS v FROM @ a WHERE a.g = 21 GROUP BY a.k2) x",
       true},
      // A group's value that fails: some key's sum of w is 0.
      {"SELECT COUNT(*), SUM(q) FROM (SELECT (SELECT 100 / SUM(b.w) FROM @ b WHERE b.k = a.k) AS q FROM @ a "
       "WHERE a.g = 7) x",
       true},
      // Answers a row order could change: the rows themselves, a LIMIT, a
      // grouping on top, MIN/MAX of REAL (-0.0 or 0.0, whichever comes first).
      {"SELECT a.id, a.k, (SELECT SUM(b.w) FROM @ b WHERE b.k = a.k) FROM @ a WHERE a.g = 7", false},
      {"SELECT SUM(s) FROM (SELECT (SELECT SUM(b.w) FROM @ b WHERE b.k = a.k) AS s FROM @ a WHERE a.g = 7 LIMIT 20) x",
       false},
      {"SELECT a.k2, COUNT(*) FROM @ a WHERE a.g = 7 AND a.w < (SELECT AVG(b.w) FROM @ b WHERE b.k = a.k) "
       "GROUP BY a.k2",
       false},
      {"SELECT COUNT(*), COUNT(s) FROM (SELECT (SELECT MIN(b.r) FROM @ b WHERE b.kr = a.kr) AS s FROM @ a "
       "WHERE a.g = 9) x",
       false},
      {"SELECT MAX(a.r) FROM @ a WHERE a.g = 9 AND a.w < (SELECT AVG(b.w) FROM @ b WHERE b.k = a.k)", false},
      // Shapes the join cannot filter: a computed inner key; more outer rows
      // than groups; a computed aggregate argument.
      {"SELECT COUNT(*), SUM(s) FROM (SELECT (SELECT SUM(b.w) FROM @ b WHERE b.k + 1 = a.k) AS s FROM @ a "
       "WHERE a.g = 7) x",
       false},
      {"SELECT COUNT(*), SUM(a.w) FROM @ a WHERE a.w < (SELECT AVG(b.w) FROM @ b WHERE b.k2 = a.k2)", false},
      {"SELECT COUNT(*), SUM(s) FROM (SELECT (SELECT SUM(b.w * 2) FROM @ b WHERE b.k = a.k) AS s FROM @ a "
       "WHERE a.g = 7) x",
       false},
  };
  return all;
}

TEST_F(CorrelatedRoads, OwnReadsGiveTheUnoptimisedRowsOrderAndFailures) {
  bool some_failure = false;
  for (const Case& c : cases()) {
    const std::string sql = with_file(c.sql);
    SCOPED_TRACE(sql);
    auto reference = plain(sql);
    some_failure = some_failure || !reference;
    for (uint64_t workers : {1u, 2u, 8u}) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      auto got = run(sql, workers);
      ASSERT_NO_FATAL_FAILURE(test_support::expect_as_reference(got, reference, "workers " + std::to_string(workers)));
      if (!got) continue;
      const auto& m = got->metrics;
      // Shared, the file is read once and held; on its own, each side
      // reads it through its own filter (the outer keys, for the grouped
      // side).
      EXPECT_EQ(m.shared_scan_materializations, c.keyed ? 0u : 1u) << "case " << (&c - cases().data());
      if (c.keyed) {
        EXPECT_GT(m.join_prerun_key_filters, 0u) << "case " << (&c - cases().data());
      }
    }
  }
  EXPECT_TRUE(some_failure) << "no case fails: the failing group is gone from the fixture";
}

// The first case's answer worked out here from the file's own values: the
// average of d per k, and the sum and count of the outer rows below a fifth
// of their key's average.
TEST_F(CorrelatedRoads, AnswersMatchATallyOfTheFile) {
  auto all = run("SELECT id, g, k, d FROM read_parquet('t') ORDER BY id", 1);
  ASSERT_TRUE(all) << all.error();
  const auto& b = *all->batch;
  const auto& g = *b.column(1);
  const auto& k = *b.column(2);
  const auto& d = *b.column(3);
  std::map<int64_t, std::pair<types::int128, int64_t>> per_key;  // sum of d, non-NULL count
  for (int64_t i = 0; i < b.num_rows; ++i) {
    if (k.is_null(i)) continue;
    auto& [sum, n] = per_key[int64_t(number(k, i))];
    if (d.is_null(i)) continue;
    sum += number(d, i);
    n += 1;
  }
  // a.d < 0.2 * avg  <=>  5 * a.d * n < sum (n > 0), in hundredths.
  types::int128 total = 0;
  int64_t rows = 0;
  for (int64_t i = 0; i < b.num_rows; ++i) {
    if (number(g, i) != 7 || k.is_null(i) || d.is_null(i)) continue;
    auto it = per_key.find(int64_t(number(k, i)));
    if (it == per_key.end() || it->second.second == 0) continue;
    const types::int128 v = number(d, i);
    if (5 * v * it->second.second < it->second.first) {
      total += v;
      ++rows;
    }
  }
  auto show = [](types::int128 hundredths) {
    const bool negative = hundredths < 0;
    if (negative) hundredths = -hundredths;
    std::string cents = std::to_string(int64_t(hundredths % 100));
    if (cents.size() < 2) cents = "0" + cents;
    return (negative ? "-" : "") + std::to_string(int64_t(hundredths / 100)) + "." + cents;
  };
  ASSERT_GT(rows, 0);
  for (uint64_t workers : {1u, 8u}) {
    auto got = run(with_file(cases()[0].sql), workers);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(columns(*got), (std::vector<std::string>{"[" + show(total) + "]", "[" + std::to_string(rows) + "]"}));
  }
}

TEST_F(CorrelatedRoads, BudgetsAndSpillingGiveTheUnoptimisedAnswer) {
  const std::vector<std::string> sqls = {with_file(cases()[1].sql), with_file(cases()[3].sql),
                                         with_file(cases()[8].sql)};
  bool some_ran = false, some_refused = false;
  for (const std::string& sql : sqls) {
    SCOPED_TRACE(sql);
    auto reference = plain(sql);
    ASSERT_TRUE(reference) << reference.error();
    // No budget within reach of a peak (about 1.5 MB at 8 workers with the
    // file's reads shared, depending on how many batches are queued).
    for (uint64_t budget : {uint64_t(64) << 10, uint64_t(256) << 10, uint64_t(2) << 20, uint64_t(4) << 20,
                            uint64_t(16) << 20}) {
      SCOPED_TRACE("budget " + std::to_string(budget));
      options_.memory_bytes = budget;
      for (uint64_t workers : {1u, 8u}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        auto own = run(sql, workers);
        if (own) {
          some_ran = true;
          // A tight budget may cut the outer rows into other batches, and
          // the rows without a group then come after the others of theirs.
          EXPECT_EQ(test_support::sorted_row_texts(*own), test_support::sorted_row_texts(*reference));
        } else {
          some_refused = true;
          EXPECT_TRUE(memory::is_memory_exhaustion(own.error())) << own.error();
        }
      }
    }
  }
  EXPECT_TRUE(some_ran);
  EXPECT_TRUE(some_refused);

  // With a spill store and a small budget: the roomy answer.
  const fs::path spill_dir = dir_ / "spill";
  auto settings = test_support::spill_settings(spill_dir, false);
  for (const std::string& sql : sqls) {
    SCOPED_TRACE(sql);
    options_.memory_bytes = uint64_t(1) << 30;
    options_.spill.reset();
    auto roomy = plain(sql);
    ASSERT_TRUE(roomy) << roomy.error();
    options_.memory_bytes = uint64_t(4) << 20;
    options_.spill = settings;
    for (uint64_t workers : {1u, 8u}) {
      auto own = run(sql, workers);
      ASSERT_TRUE(own) << own.error() << " workers " << workers;
      // Rows of several may come in another order when spilled: compared
      // as sorted rows.
      EXPECT_EQ(test_support::sorted_row_texts(*own), test_support::sorted_row_texts(*roomy)) << "workers " << workers;
    }
    EXPECT_TRUE(fs::is_empty(spill_dir));
  }
  options_.spill.reset();
}

}  // namespace
}  // namespace quorlix
