// Large repeated Parquet reads of one statement: from 4 workers each read on
// its own (parallel lanes, its own filters and key filters) where no operator
// sees batch boundaries or the answer is one order-blind aggregation (the
// road taken), held against the same statements with the reads shared, read
// once into memory and replayed (rel::testing::set_own_parallel_reads(false)).
//
// Over two files, with NULL keys and text, DECIMAL and REAL columns, at 1, 2,
// 4 and 8 workers: the same rows in the same order (statements without
// ORDER BY included), the same failure message, the shared road kept where a
// left join or a REAL aggregate sees batch boundaries, below 4 workers and
// under spill settings; under budgets from too small to roomy the own reads
// never fail where the shared read runs. The answers are also held against
// a tally of the file's rows worked out here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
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

// t(id, o, s, w, d, r, x): o groups rows into about 7500 "orders" of one to
// seven rows (ascending along the file, as a sorted key), s a "supplier"
// of 50 (NULL now and then), w INTEGER, d DECIMAL(12,2), r REAL, x text.
void write_t(const fs::path& path) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("o", arrow::int64()),
                               arrow::field("s", arrow::int64()), arrow::field("w", arrow::int64()),
                               arrow::field("d", arrow::decimal128(12, 2)), arrow::field("r", arrow::float64()),
                               arrow::field("x", arrow::utf8())});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), o(arrow::int64()), s(arrow::int64()), w(arrow::int64());
  arrow::Decimal128Builder d(12, 2);
  arrow::PrimitiveBuilder<double> r(arrow::float64());
  arrow::BinaryBuilder x(arrow::utf8());
  int64_t order = 0;
  for (int64_t i = 0; i < kRows; ++i) {
    const uint64_t h = mix(uint64_t(i) * 7919 + 3);
    if (h % 4 == 0) ++order;
    id.append(i);
    o.append(order);
    if (h % 29 == 0) s.append_null(); else s.append(int64_t((h >> 8) % 50));
    if (h % 13 == 0) w.append_null(); else w.append(int64_t((h >> 20) % 21) - 10);
    d.append(int64_t((h >> 30) % 100000) - 20000);
    r.append(double((h >> 40) % 1000) / 8.0);
    x.append("x" + std::to_string((h >> 50) % 300));
  }
  auto batch = *arrow::RecordBatch::make(
      schema, {id.finish(), o.finish(), s.finish(), w.finish(), d.finish_unchecked(), r.finish(), *x.finish()});
  ASSERT_TRUE(test_support::write_parquet(path, *batch, 4000));
}

class OwnReads : public test_support::FolderFixture {
 protected:
  void SetUp() override {
    make_folder("quorlix-own-reads");
    ASSERT_NO_FATAL_FAILURE(write_t(dir_ / "t.parquet"));
    options_.predicate_cache_bytes = uint64_t(16) << 20;
    options_.batch_rows = 1000;
    // The fixture's file is small: every repeated read of it counts as large.
    rel::testing::set_own_read_bytes(0);
    local_ = test_support::one_parquet_file((dir_ / "t.parquet").string());
  }
  void TearDown() override {
    rel::testing::set_own_parallel_reads(true);
    rel::testing::set_own_read_bytes(rel::kOwnReadBytes);
    FolderFixture::TearDown();
  }

  // Plans and runs `sql` on one road; the road matters at planning only.
  Result<execute::Execution> run(const std::string& sql, uint64_t workers, bool own) {
    return run_with(rel::testing::set_own_parallel_reads, own, sql, workers);
  }
};

std::vector<std::string> columns(const execute::Execution& e) { return test_support::column_texts(e); }

// An INTEGER value, narrow or wide.
int64_t number(const arrow::ArrayData& a, int64_t i) {
  if (a.id() == arrow::TypeId::Int64) return a.values<int64_t>()[i];
  return int64_t(a.decimal_value(i));
}

std::string with_file(std::string sql) {
  for (size_t at; (at = sql.find('@')) != std::string::npos;) sql.replace(at, 1, "read_parquet('t')");
  return sql;
}

struct Case {
  std::string sql;
  // From 4 workers the reads are the statement's own on the road under
  // test; otherwise both roads share them.
  bool own;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // Suppliers of late lines in orders with another supplier and no other
      // late supplier: EXISTS and NOT EXISTS over the same file, grouped and
      // ordered by every group key.
      {"SELECT a.s AS s, COUNT(*) AS n FROM @ a WHERE a.w > 2 AND EXISTS (SELECT * FROM @ b WHERE b.o = a.o AND "
       "b.s <> a.s) AND NOT EXISTS (SELECT * FROM @ c WHERE c.o = a.o AND c.s <> a.s AND c.w > 2) "
       "GROUP BY a.s ORDER BY n DESC, s LIMIT 20",
       true},
      // Large orders by IN over a grouping of the same file, joined back and
      // grouped again; the ORDER BY leaves ties to the grouping's order.
      {"SELECT a.o, SUM(a.w) AS t FROM @ a WHERE a.o IN (SELECT o FROM @ GROUP BY o HAVING SUM(w) > 25) "
       "GROUP BY a.o ORDER BY t DESC LIMIT 40",
       true},
      // Rows themselves, in the order the joins put them out: an inner self
      // join, a semi join, an anti join, a union of two filtered reads.
      {"SELECT a.id, b.id, a.x, b.x FROM @ a JOIN @ b ON a.o = b.o AND a.s = b.s WHERE a.w < b.w", true},
      {"SELECT a.id, a.x FROM @ a WHERE a.o IN (SELECT o FROM @ WHERE x = 'x7')", true},
      {"SELECT a.id, a.s FROM @ a WHERE NOT EXISTS (SELECT * FROM @ b WHERE b.o = a.o AND b.id <> a.id) AND a.w > 5",
       true},
      {"SELECT id, x, s FROM @ WHERE w = 3 UNION ALL SELECT id, x, w FROM @ WHERE s = 7", true},
      // Groupings in first-appearance order, no ORDER BY.
      {"SELECT a.x, COUNT(*), SUM(b.d), MIN(b.w) FROM @ a JOIN @ b ON a.o = b.o WHERE a.s < 5 AND "
       "a.w <> b.w AND a.d > b.d AND a.x <> b.x GROUP BY a.x", true},
      // A left join under one order-blind aggregation.
      {"SELECT COUNT(*), COUNT(b.id), SUM(b.d), SUM(a.id), SUM(a.s), SUM(a.d) FROM @ a LEFT JOIN @ b "
       "ON a.o = b.o AND b.s = 3 WHERE a.w = 1", true},
      // A failure: some order's w sums to 0 (DECIMAL division fails).
      {"SELECT a.o AS o, SUM(a.d / (SELECT SUM(b.w) FROM @ b WHERE b.o = a.o) * 1.0) FROM @ a WHERE a.w = 1 "
       "GROUP BY a.o ORDER BY o",
       false},
      {"SELECT COUNT(*) FROM @ a JOIN @ b ON a.o = b.o WHERE a.d / (b.w * 1.0) > 0 AND a.w > b.w", true},
      // Shared on both roads: a left join's unmatched rows follow its
      // matched ones batch by batch; a REAL sum rounds by its partial sums.
      {"SELECT a.id, b.id FROM @ a LEFT JOIN @ b ON a.o = b.o AND b.s = 3 AND b.w > -5 WHERE a.w = 1 AND a.s >= 0", false},
      {"SELECT a.s AS s, SUM(b.r), MAX(b.r) FROM @ a JOIN @ b ON a.o = b.o AND a.r < b.r GROUP BY a.s ORDER BY s", false},
  };
  return all;
}

TEST_F(OwnReads, OwnReadsGiveTheSharedReadsRowsOrderAndFailures) {
  bool some_failure = false;
  for (const Case& c : cases()) {
    const std::string sql = with_file(c.sql);
    SCOPED_TRACE(sql);
    auto reference = run(sql, 1, false);
    some_failure = some_failure || !reference;
    if (reference) {
      EXPECT_GT(reference->batch->num_rows, 0);
    }
    for (uint64_t workers : {1u, 2u, 4u, 8u}) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "own reads" : "shared reads");
        auto got = run(sql, workers, own);
        ASSERT_NO_FATAL_FAILURE(test_support::expect_as_reference(got, reference, own ? "own reads" : "shared reads"));
        if (!got) continue;
        const bool taken = own && c.own && workers >= 4;
        EXPECT_EQ(got->metrics.shared_scan_materializations, taken ? 0u : 1u) << "case " << (&c - cases().data());
      }
    }
  }
  EXPECT_TRUE(some_failure) << "no case fails: the failing order is gone from the fixture";
}

// At the size the engine runs with, the fixture's small file stays shared
// from 4 workers too.
TEST_F(OwnReads, SmallReadsStayShared) {
  rel::testing::set_own_read_bytes(rel::kOwnReadBytes);
  for (size_t i : {size_t(0), size_t(2)}) {
    const std::string sql = with_file(cases()[i].sql);
    SCOPED_TRACE(sql);
    auto shared = run(sql, 8, false);
    auto own = run(sql, 8, true);
    ASSERT_TRUE(shared) << shared.error();
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(columns(*own), columns(*shared));
    EXPECT_EQ(own->metrics.shared_scan_materializations, 1u);
  }
}

// Under spill settings the reads stay shared at every worker count, and
// both roads give the same rows; under budgets from too small to roomy the
// own reads run wherever the shared read runs, with the same rows.
TEST_F(OwnReads, BudgetsAndSpillSettings) {
  const std::vector<std::string> sqls = {with_file(cases()[0].sql), with_file(cases()[2].sql),
                                         with_file(cases()[6].sql)};
  bool some_ran = false, some_refused = false;
  for (const std::string& sql : sqls) {
    SCOPED_TRACE(sql);
    for (uint64_t budget : {uint64_t(256) << 10, uint64_t(1) << 20, uint64_t(4) << 20, uint64_t(16) << 20}) {
      SCOPED_TRACE("budget " + std::to_string(budget));
      options_.memory_bytes = budget;
      auto shared = run(sql, 8, false);
      auto own = run(sql, 8, true);
      if (shared) {
        some_ran = true;
        ASSERT_TRUE(own) << own.error();
        EXPECT_EQ(columns(*own), columns(*shared));
      } else {
        some_refused = true;
        EXPECT_TRUE(memory::is_memory_exhaustion(shared.error())) << shared.error();
        if (!own) {
          EXPECT_TRUE(memory::is_memory_exhaustion(own.error())) << own.error();
        }
      }
    }
  }
  EXPECT_TRUE(some_ran);
  EXPECT_TRUE(some_refused);

  const fs::path spill_dir = dir_ / "spill";
  auto settings = test_support::spill_settings(spill_dir, false);
  options_.memory_bytes = uint64_t(64) << 20;
  options_.spill = settings;
  for (const std::string& sql : sqls) {
    SCOPED_TRACE(sql);
    auto shared = run(sql, 8, false);
    ASSERT_TRUE(shared) << shared.error();
    auto own = run(sql, 8, true);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(columns(*own), columns(*shared));
    EXPECT_EQ(own->metrics.shared_scan_materializations, 1u);
    EXPECT_TRUE(fs::is_empty(spill_dir));
  }
  options_.spill.reset();
}

// The first case worked out here from the file's rows: per supplier, the
// lines with w > 2 whose order holds another supplier's line and no other
// supplier's line with w > 2 (NULL suppliers never compare).
TEST_F(OwnReads, AnswersMatchATallyOfTheFile) {
  auto all = run("SELECT o, s, w, id FROM read_parquet('t') ORDER BY id", 1, false);
  ASSERT_TRUE(all) << all.error();
  const auto& b = *all->batch;
  struct Line {
    int64_t o;
    std::optional<int64_t> s;
    std::optional<int64_t> w;
  };
  std::vector<Line> lines;
  std::map<int64_t, std::vector<size_t>> by_order;
  for (int64_t i = 0; i < b.num_rows; ++i) {
    Line l{int64_t(number(*b.column(0), i)), std::nullopt, std::nullopt};
    if (!b.column(1)->is_null(i)) l.s = number(*b.column(1), i);
    if (!b.column(2)->is_null(i)) l.w = number(*b.column(2), i);
    by_order[l.o].push_back(lines.size());
    lines.push_back(l);
  }
  std::map<std::optional<int64_t>, int64_t> counts;
  for (const Line& a : lines) {
    if (!a.w || *a.w <= 2) continue;
    bool other = false, late_other = false;
    for (size_t j : by_order[a.o]) {
      const Line& c = lines[j];
      if (!a.s || !c.s || *c.s == *a.s) continue;
      other = true;
      if (c.w && *c.w > 2) late_other = true;
    }
    if (other && !late_other) ++counts[a.s];
  }
  // Ordered by count descending, then supplier (NULL last), first 20.
  std::vector<std::pair<int64_t, std::optional<int64_t>>> rows;
  for (const auto& [s, n] : counts) rows.emplace_back(n, s);
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first > y.first;
    if (x.second.has_value() != y.second.has_value()) return x.second.has_value();
    return x.second < y.second;
  });
  if (rows.size() > 20) rows.resize(20);
  std::string ss = "[", ns = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) ss += ", ", ns += ", ";
    ss += rows[i].second ? std::to_string(*rows[i].second) : "null";
    ns += std::to_string(rows[i].first);
  }
  ss += "]", ns += "]";
  ASSERT_FALSE(rows.empty());
  for (uint64_t workers : {1u, 8u}) {
    auto got = run(with_file(cases()[0].sql), workers, true);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(columns(*got), (std::vector<std::string>{ss, ns})) << "workers " << workers;
  }
}

}  // namespace
}  // namespace quorlix
