// x [NOT] IN (subquery) over INTEGER, DECIMAL and DATE keys keeps the
// subquery's values as 128-bit numbers (a bitmap over their range where it
// is narrow, else a hash table). Over subqueries with narrow and wide
// ranges, with NULLs, with NULLs only and without rows, and left keys with
// NULLs, at 1, 2, 5 and 8 workers: the three-valued marks worked out here,
// in the select list and as WHERE filters; budgets too small for the
// subquery's values refuse as out of memory, the others give the count
// worked out here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "execute.h"
#include "rel/operators.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

using arrow::int128_t;

constexpr int64_t kLeftRows = 6000;
constexpr int64_t kPow12 = 1000000000000;

// One left or subquery row: an INTEGER, a DECIMAL(12, 2) (hundredths) and
// a DATE (days), each of which may be NULL; `g` picks the subquery rows.
struct Row {
  int64_t id = 0;
  std::optional<int64_t> k, d, day;
  int64_t g = 0;
};

// The three columns by name.
const std::optional<int64_t>& cell(const Row& r, const std::string& column) {
  return column == "k" ? r.k : column == "d" ? r.d : r.day;
}

std::vector<Row> left_rows() {
  std::vector<Row> rows;
  for (int64_t i = 0; i < kLeftRows; ++i) {
    const uint64_t h = test_support::mix(uint64_t(i) * 7919 + 3);
    Row r;
    r.id = i;
    if (i % 37 != 5) r.k = int64_t(h % 700) - 150;
    if (i % 41 != 7) r.d = int64_t((h >> 12) % 4000) - 900;
    if (i % 43 != 9) r.day = 18000 + int64_t((h >> 24) % 900);
    // A few left values meet the wide subquery's far values.
    if (i % 500 == 11) r.k = -3 * kPow12;
    if (i % 500 == 13) r.d = 4 * kPow12;
    if (i % 500 == 17) r.day = 2000000;
    rows.push_back(r);
  }
  return rows;
}

// g 1: values inside the left's range, no NULL; g 2: the same with a NULL
// in every column; g 3: a few values far apart (too wide for a bitmap),
// negative ones among them; g 4: NULLs only; g 6: many distinct values;
// no row has g 5 (an empty subquery).
std::vector<Row> subquery_rows() {
  std::vector<Row> rows;
  for (int64_t j = 0; j < 90; ++j) {
    const uint64_t h = test_support::mix(uint64_t(j) * 104729 + 1);
    Row r;
    r.k = int64_t(h % 700) - 150;
    r.d = int64_t((h >> 12) % 4000) - 900;
    r.day = 18000 + int64_t((h >> 24) % 900);
    r.g = 1;
    rows.push_back(r);
    r.g = 2;
    rows.push_back(r);
  }
  rows.push_back(Row{0, std::nullopt, std::nullopt, std::nullopt, 2});
  for (int64_t j = 0; j < 12; ++j) {
    const uint64_t h = test_support::mix(uint64_t(j) * 31 + 7);
    Row r;
    r.g = 3;
    r.k = j % 3 == 0 ? -3 * kPow12 : j % 3 == 1 ? int64_t(h % 700) - 150 : int64_t(j) * kPow12;
    r.d = j % 3 == 0 ? 4 * kPow12 : j % 3 == 1 ? int64_t((h >> 12) % 4000) - 900 : -int64_t(j) * kPow12;
    r.day = j % 3 == 0 ? 2000000 : j % 3 == 1 ? 18000 + int64_t((h >> 24) % 900) : -700000 + int64_t(j);
    rows.push_back(r);
  }
  rows.push_back(Row{0, std::nullopt, std::nullopt, std::nullopt, 4});
  rows.push_back(Row{0, std::nullopt, std::nullopt, std::nullopt, 4});
  for (int64_t j = 0; j < 20000; ++j) rows.push_back(Row{0, j * 7 - 5000, j * 3 + 1, 10000 + j, 6});
  return rows;
}

::testing::AssertionResult write(const std::filesystem::path& path, const std::vector<Row>& rows) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("k", arrow::int64()),
                               arrow::field("d", arrow::decimal128(12, 2)), arrow::field("day", arrow::date32()),
                               arrow::field("g", arrow::int64())});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), k(arrow::int64()), g(arrow::int64());
  arrow::Decimal128Builder d(12, 2);
  arrow::PrimitiveBuilder<int32_t> day(arrow::date32());
  for (const Row& r : rows) {
    id.append(r.id);
    k.append_option(r.k);
    r.d ? d.append(*r.d) : d.append_null();
    day.append_option(r.day ? std::optional<int32_t>(int32_t(*r.day)) : std::nullopt);
    g.append(r.g);
  }
  auto batch = *arrow::RecordBatch::make(
      schema, {id.finish(), k.finish(), d.finish_unchecked(), day.finish(), g.finish()}, int64_t(rows.size()));
  return test_support::write_parquet(path, *batch, 1000);
}

// The mark of `value` IN the subquery's `column` over rows with g = `g`
// (NOT IN: `negated`), by the three-valued rules of IN.
std::optional<bool> expected_mark(const std::optional<int64_t>& value, const std::vector<Row>& subquery,
                                  const std::string& column, int64_t g, bool negated) {
  bool any = false, null_seen = false, found = false;
  for (const Row& r : subquery) {
    if (r.g != g) continue;
    any = true;
    const auto& v = cell(r, column);
    if (!v) {
      null_seen = true;
    } else if (value && *v == *value) {
      found = true;
    }
  }
  if (!any) return negated;
  if (!value) return std::nullopt;
  if (found) return !negated;
  if (null_seen) return std::nullopt;
  return negated;
}

class MarkRoads : public test_support::FolderFixture {
 protected:
  void SetUp() override {
    make_folder("quorlix-mark-roads");
    left_ = left_rows();
    subquery_ = subquery_rows();
    ASSERT_TRUE(write(dir_ / "t.parquet", left_));
    ASSERT_TRUE(write(dir_ / "s.parquet", subquery_));
    options_.batch_rows = 1000;
    local_ = test_support::parquet_files_in(dir_, {"t", "s"});
  }
  Result<execute::Execution> run(const std::string& sql, uint64_t workers) {
    options_.workers = workers;
    return test_support::run_relational(sql, options_, local_);
  }

  // `column` IN and NOT IN each group's subquery rows, as marks and as
  // filters, at 1 to 8 workers: the marks worked out here.
  void expect_marks(const std::string& column);

  std::vector<Row> left_, subquery_;
};

// Each column's marks are a test of their own (as one test the three
// came near the 900-second limit in the sanitizer build).
void MarkRoads::expect_marks(const std::string& column) {
  for (int64_t g : {1, 2, 3, 4, 5, 6}) {
    for (bool negated : {false, true}) {
      const std::string in = std::string(negated ? " NOT IN " : " IN ") + "(SELECT " + column +
                             " FROM read_parquet('s') WHERE g = " + std::to_string(g) + ")";
      // The mark itself, row by row.
      const std::string marks = "SELECT id, " + column + in + " AS m FROM read_parquet('t') ORDER BY id";
      // As a WHERE filter: the rows whose mark is TRUE.
      const std::string kept = "SELECT COUNT(*), SUM(id) FROM read_parquet('t') WHERE " + column + in;
      std::vector<std::optional<bool>> want;
      int64_t want_count = 0, want_sum = 0;
      for (const Row& r : left_) {
        want.push_back(expected_mark(cell(r, column), subquery_, column, g, negated));
        if (want.back() == std::optional<bool>(true)) {
          ++want_count;
          want_sum += r.id;
        }
      }
      for (uint64_t workers : {1, 2, 5, 8}) {
        {
          SCOPED_TRACE(::testing::Message() << column << in << ", " << workers << " workers");
          auto got = run(marks, workers);
          ASSERT_TRUE(got) << got.error();
          ASSERT_EQ(got->batch->num_rows, kLeftRows);
          const auto& ids = *got->batch->column(0);
          const auto& m = *got->batch->column(1);
          ASSERT_EQ(m.type->id, arrow::TypeId::Boolean);
          for (int64_t i = 0; i < kLeftRows; ++i) {
            ASSERT_EQ(ids.values<int64_t>()[i], i);
            const std::optional<bool> mark = m.is_null(i) ? std::nullopt : std::optional<bool>(m.bool_value(i));
            ASSERT_EQ(mark, want[size_t(i)]) << "row " << i;
          }
          auto counted = run(kept, workers);
          ASSERT_TRUE(counted) << counted.error();
          ASSERT_EQ(counted->batch->num_rows, 1);
          EXPECT_EQ(counted->batch->column(0)->values<int64_t>()[0], want_count);
          if (want_count > 0) {
            EXPECT_EQ(counted->batch->column(1)->values<int64_t>()[0], want_sum);
          } else {
            EXPECT_TRUE(counted->batch->column(1)->is_null(0));
          }
        }
      }
    }
  }
}

TEST_F(MarkRoads, TheThreeValuedMarksWorkedOutHereOfIntegers) { expect_marks("k"); }

TEST_F(MarkRoads, TheThreeValuedMarksWorkedOutHereOfDecimals) { expect_marks("d"); }

TEST_F(MarkRoads, TheThreeValuedMarksWorkedOutHereOfDates) { expect_marks("day"); }

// The subquery's 20,000 distinct values are charged 128 bytes each: a
// budget that cannot hold them refuses as out of memory, one that
// can gives the count worked out here.
TEST_F(MarkRoads, BudgetsRefuseOrGiveTheCountWorkedOutHere) {
  const std::string sql =
      "SELECT COUNT(*) FROM read_parquet('t') WHERE k NOT IN (SELECT k FROM read_parquet('s') WHERE g = 6)";
  int64_t want = 0;
  for (const Row& r : left_) {
    if (expected_mark(r.k, subquery_, "k", 6, true) == std::optional<bool>(true)) ++want;
  }
  bool refused = false, passed = false;
  for (uint64_t budget : {uint64_t(1) << 20, uint64_t(2) << 20, uint64_t(3) << 20, uint64_t(64) << 20}) {
    options_.memory_bytes = budget;
    for (uint64_t workers : {1, 8}) {
      SCOPED_TRACE(::testing::Message() << budget << " bytes, " << workers << " workers");
      auto got = run(sql, workers);
      if (got) {
        passed = true;
        EXPECT_EQ(got->batch->column(0)->values<int64_t>()[0], want);
      } else {
        refused = true;
        EXPECT_TRUE(memory::is_memory_exhaustion(got.error())) << got.error();
      }
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(passed);
}

}  // namespace
}  // namespace quorlix
