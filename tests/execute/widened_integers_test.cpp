// INTEGER columns a scan's readers decode widened to 128 bits for the scan
// projection (parquet_scan::WideningTransform), against the same columns
// read at their stored width and widened by the projection (as they are
// under a WHERE that keeps every row, whose mask they wait for):
// groupings over BIGINT and INTEGER keys and sums, with NULLs and values at
// the limits, give the same rows at 1, 2, 4 and 8 workers, and the rows an
// independent count of the fixture gives; budgets refuse with the budget's
// message or pass with those rows; a damaged page and a failing sum fail
// with the same message; batch by batch, a widened column is charged as
// the stored one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "execute.h"
#include "execute/scan_projection.h"
#include "expr_program.h"
#include "parquet_scan.h"
#include "parquet/reader.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

namespace projection = execute::scan_projection;

constexpr int64_t kRows = 60000;
constexpr int64_t kGroupRows = 7000;

struct Row {
  int64_t id;
  std::optional<int64_t> a;  // BIGINT key, a few hundred values, some at the limits
  std::optional<int32_t> b;  // INTEGER key
  std::optional<int64_t> n;  // BIGINT summed
};

std::vector<Row> fixture_rows() {
  std::vector<Row> rows;
  const int64_t edges[] = {INT64_MIN, INT64_MAX, -1, 0};
  for (int64_t i = 0; i < kRows; ++i) {
    const uint64_t h = test_support::mix(uint64_t(i) * 7919 + 11);
    Row r{i, std::nullopt, std::nullopt, std::nullopt};
    if (h % 31 != 0) r.a = h % 97 == 0 ? edges[(h >> 7) % 4] : int64_t((h >> 8) % 400) - 150;
    if (h % 29 != 0) r.b = (h >> 20) % 11 == 0 ? ((h >> 30) % 2 ? INT32_MIN : INT32_MAX) : int32_t((h >> 24) % 50) - 20;
    if (h % 23 != 0) r.n = int64_t((h >> 32) % 2000000) - 1000000;
    rows.push_back(r);
  }
  return rows;
}

void write_fixture(const std::filesystem::path& path, const std::vector<Row>& rows) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("a", arrow::int64()),
                               arrow::field("b", arrow::int32()), arrow::field("n", arrow::int64()),
                               arrow::field("day", arrow::date32()), arrow::field("t", arrow::utf8())});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), a(arrow::int64()), n(arrow::int64());
  arrow::PrimitiveBuilder<int32_t> b(arrow::int32()), day(arrow::date32());
  arrow::BinaryBuilder t(arrow::utf8());
  for (const Row& r : rows) {
    id.append(r.id);
    if (r.a) a.append(*r.a); else a.append_null();
    if (r.b) b.append(*r.b); else b.append_null();
    if (r.n) n.append(*r.n); else n.append_null();
    day.append(int32_t(9000 + r.id % 17));
    t.append("t" + std::to_string(r.id % 7));
  }
  auto batch = *arrow::RecordBatch::make(
      schema, {id.finish(), a.finish(), b.finish(), n.finish(), day.finish(), *t.finish()});
  ASSERT_TRUE(test_support::write_parquet(path, *batch, kGroupRows));
}

std::string text(const std::optional<__int128>& v) {
  if (!v) return "NULL";
  __int128 x = *v;
  const bool negative = x < 0;
  std::string s;
  do {
    const int digit = int(x % 10);
    s.insert(s.begin(), char('0' + (digit < 0 ? -digit : digit)));
    x /= 10;
  } while (x != 0);
  return negative ? "-" + s : s;
}

// Row r of an output column: integers (any width) and DECIMAL(38, 0) as
// their digits, other types as bound::show prints them.
std::string cell(const arrow::ArrayRef& a, int64_t r) {
  if (a->is_null(r)) return "NULL";
  switch (a->type->id) {
    case arrow::TypeId::Int32: return text(__int128(a->values<int32_t>()[r]));
    case arrow::TypeId::Int64: return text(__int128(a->values<int64_t>()[r]));
    case arrow::TypeId::Decimal128:
      if (a->type->scale == 0) return text(a->decimal_value(r));
      break;
    default: break;
  }
  return bound::show(arrow::slice(a, r, 1));
}

// Every output row as text, its cells joined, sorted.
std::vector<std::string> rows_as_text(const execute::Execution& e) {
  std::vector<std::string> out;
  for (int64_t r = 0; r < e.batch->num_rows; ++r) {
    std::string row;
    for (size_t c = 0; c < e.batch->num_columns(); ++c) row += cell(e.batch->column(c), r) + "|";
    out.push_back(std::move(row));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class WidenedIntegers : public test_support::FolderFixture {
 protected:
  void SetUp() override {
    make_folder("quorlix-widened-integers");
    rows_ = fixture_rows();
    ASSERT_NO_FATAL_FAILURE(write_fixture(dir_ / "t.parquet", rows_));
    options_.batch_rows = 1000;
    local_ = test_support::parquet_files_in(dir_, {"t", "damaged"});
  }
  Result<execute::Execution> run(const std::string& sql, uint64_t workers) {
    options_.workers = workers;
    return test_support::run_relational(sql, options_, local_);
  }
  // `sql` at one worker with its reads of `file` under a WHERE that keeps
  // every row: the columns come at their stored width and are widened by
  // the projection. No column is read widened.
  Result<execute::Execution> stored_width(std::string sql, const std::string& file = "t") {
    const std::string from = "read_parquet('" + file + "')";
    const std::string to = "(SELECT * FROM " + from + " WHERE id >= 0) AS r";
    for (size_t at = 0; (at = sql.find(from, at)) != std::string::npos; at += to.size()) sql.replace(at, from.size(), to);
    const uint64_t before = projection::testing::widened_batches();
    auto got = run(sql, 1);
    EXPECT_EQ(projection::testing::widened_batches(), before) << sql;
    return got;
  }

  std::vector<Row> rows_;
};

// The rows of the columns widened after, and the counted rows.
TEST_F(WidenedIntegers, GroupingsGiveTheRowsOfColumnsWidenedAfter) {
  const std::vector<std::string> cases = {
      "SELECT a, b, COUNT(*), SUM(n) FROM read_parquet('t') GROUP BY a, b",
      "SELECT COUNT(*), SUM(q), MAX(c), MIN(q) FROM (SELECT a, id, SUM(n) AS q, COUNT(*) AS c "
      "FROM read_parquet('t') GROUP BY a, id) g",
      "SELECT b, MIN(a), MAX(a), MIN(n), MAX(id), COUNT(day) FROM read_parquet('t') GROUP BY b",
      "SELECT t, b, SUM(n), COUNT(a) FROM read_parquet('t') GROUP BY t, b",
      "SELECT a % 100, SUM(n + b), COUNT(*) FROM read_parquet('t') GROUP BY a % 100",
      "SELECT a, COUNT(*), SUM(b) FROM read_parquet('t') WHERE n > 0 GROUP BY a",
      "SELECT day, COUNT(*), SUM(n) FROM read_parquet('t') GROUP BY day",
      "SELECT b, a, SUM(n) FROM read_parquet('t') GROUP BY b, a ORDER BY b, a LIMIT 50",
  };
  const uint64_t before = projection::testing::widened_batches();
  for (const std::string& sql : cases) {
    auto reference = stored_width(sql);
    ASSERT_TRUE(reference) << sql << ": " << reference.error();
    for (uint64_t workers : {1, 2, 4, 8}) {
      SCOPED_TRACE(sql + " workers " + std::to_string(workers));
      auto got = run(sql, workers);
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(*got->batch->schema == *reference->batch->schema);
      // The stored columns' rows in their order where the order is the
      // plan's, otherwise as a multiset.
      if (sql.find("ORDER BY") != std::string::npos) {
        EXPECT_EQ(test_support::column_texts(*got), test_support::column_texts(*reference));
      } else {
        EXPECT_EQ(rows_as_text(*got), rows_as_text(*reference));
      }
    }
  }
  // The lanes took widened columns.
  EXPECT_GT(projection::testing::widened_batches(), before);

  // Independent counts of the fixture for the first two statements.
  std::map<std::pair<std::optional<int64_t>, std::optional<int32_t>>, std::pair<int64_t, std::optional<__int128>>> pairs;
  std::map<std::pair<std::optional<int64_t>, int64_t>, std::pair<int64_t, std::optional<__int128>>> by_id;
  for (const Row& r : rows_) {
    auto& p = pairs[{r.a, r.b}];
    p.first += 1;
    if (r.n) p.second = p.second.value_or(0) + *r.n;
    auto& q = by_id[{r.a, r.id}];
    q.first += 1;
    if (r.n) q.second = q.second.value_or(0) + *r.n;
  }
  std::vector<std::string> want;
  for (const auto& [key, v] : pairs) {
    const std::optional<__int128> a = key.first ? std::optional<__int128>(*key.first) : std::nullopt;
    const std::optional<__int128> b = key.second ? std::optional<__int128>(*key.second) : std::nullopt;
    want.push_back(text(a) + "|" + text(b) + "|" + text(v.first) + "|" + text(v.second) + "|");
  }
  std::sort(want.begin(), want.end());
  std::optional<__int128> sum, least;
  int64_t most = 0;
  for (const auto& [key, v] : by_id) {
    most = std::max(most, v.first);
    if (!v.second) continue;
    sum = sum.value_or(0) + *v.second;
    least = least ? std::min(*least, *v.second) : *v.second;
  }
  const std::vector<std::string> want_all = {text(int64_t(by_id.size())) + "|" + text(sum) + "|" + text(most) +
                                             "|" + text(least) + "|"};
  for (uint64_t workers : {1, 8}) {
    auto got = run(cases[0], workers);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(rows_as_text(*got), want);
    auto all = run(cases[1], workers);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(rows_as_text(*all), want_all);
  }
}

// Under budgets from too small to roomy, the widened road refuses with the
// budget's message or passes with the stored columns' rows.
TEST_F(WidenedIntegers, BudgetsFitOrRefuse) {
  const std::string sql =
      "SELECT COUNT(*), SUM(q), MAX(c) FROM (SELECT a, id, SUM(n) AS q, COUNT(*) AS c "
      "FROM read_parquet('t') GROUP BY a, id) g";
  auto reference = stored_width(sql);
  ASSERT_TRUE(reference) << reference.error();
  bool passed = false, refused = false;
  for (uint64_t budget : {uint64_t(1) << 20, uint64_t(3) << 20, uint64_t(6) << 20, uint64_t(12) << 20, uint64_t(64) << 20}) {
    options_.memory_bytes = budget;
    for (uint64_t workers : {1, 2, 4, 8}) {
      SCOPED_TRACE("budget " + std::to_string(budget) + " workers " + std::to_string(workers));
      auto got = run(sql, workers);
      if (got) {
        passed = true;
        EXPECT_EQ(rows_as_text(*got), rows_as_text(*reference));
      } else {
        refused = true;
        EXPECT_TRUE(memory::is_memory_exhaustion(got.error())) << got.error();
      }
    }
  }
  EXPECT_TRUE(passed);
  EXPECT_TRUE(refused);
}

// A damaged page of a widened column in a late row group, and sums that
// overflow (one late in the scan), fail at every worker count with the
// message the stored columns give.
TEST_F(WidenedIntegers, FailuresAreTheRoadBeforesFailures) {
  std::filesystem::copy_file(dir_ / "t.parquet", dir_ / "damaged.parquet");
  auto md = parquet::read_metadata_file((dir_ / "damaged.parquet").string());
  ASSERT_TRUE(md) << md.error();
  const auto& chunk = (*md)->footer.row_groups[6].columns[1];
  ASSERT_TRUE(chunk.meta_data);
  {
    const int fd = ::open((dir_ / "damaged.parquet").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string garbage(12, '\xff');
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), off_t(chunk.meta_data->data_page_offset)),
              ssize_t(garbage.size()));
    ::close(fd);
  }
  const std::vector<std::string> failing = {
      "SELECT a, b, COUNT(*), SUM(n) FROM read_parquet('damaged') GROUP BY a, b",
      "SELECT COUNT(*), SUM(q) FROM (SELECT a, id, SUM(n) AS q FROM read_parquet('damaged') GROUP BY a, id) g",
      "SELECT b, SUM(CASE WHEN id > 50000 THEN a * 100000000000000000000000000 ELSE n END) "
      "FROM read_parquet('t') GROUP BY b",
      "SELECT b, SUM(a) FROM read_parquet('t') GROUP BY b",
  };
  for (const std::string& sql : failing) {
    auto expected = stored_width(sql, sql.find("damaged") != std::string::npos ? "damaged" : "t");
    ASSERT_FALSE(expected) << sql;
    for (uint64_t workers : {1, 2, 4, 8}) {
      auto got = run(sql, workers);
      ASSERT_FALSE(got) << sql << " workers " << workers;
      EXPECT_EQ(got.error(), expected.error()) << sql << " workers " << workers;
    }
  }
}

// The projection itself, batch by batch: the file's batches read widened
// and read as stored (the reader told to widen none) go through one
// transform each, under budgets of their own. Every step leaves both budgets at the same charge and peak,
// the statistics count the same bytes, and the batches handed on are
// alike.
TEST_F(WidenedIntegers, AWidenedBatchIsChargedAsTheStoredOne) {
  auto prepared = execute::prepare("SELECT a, b, COUNT(*), SUM(n), MAX(t) FROM t GROUP BY a, b",
                                   {{"t", (dir_ / "t.parquet").string()}}, options_);
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_FALSE(prepared->node);
  const auto& plan = prepared->plan;
  auto program = std::make_shared<const expr_program::ExpressionProgram>(
      expr_program::ExpressionProgram::make(plan, prepared->schema->num_fields(), true));
  auto md = parquet::read_metadata_file((dir_ / "t.parquet").string());
  ASSERT_TRUE(md) << md.error();
  std::vector<size_t> roots(plan.columns.begin(), plan.columns.end());
  const auto mask = parquet::ProjectionMask::of_roots((*md)->schema->num_fields(), roots);
  struct Side {
    memory::Budget budget{uint64_t(64) << 20};
    std::shared_ptr<projection::Statistics> statistics = std::make_shared<projection::Statistics>();
    std::optional<parquet_scan::Transform> transform;
    std::vector<size_t> widened;
    std::unique_ptr<parquet::BatchReader> reader;
  };
  Side sides[2];
  for (bool widened : {false, true}) {
    Side& side = sides[widened];
    auto built = projection::transform(*prepared, program, std::nullopt, options_, side.budget, side.statistics);
    ASSERT_TRUE(built) << built.error();
    side.transform = std::move(built->first);
    if (widened) side.widened = parquet_scan::widened_roots(side.transform, mask, **md);
    auto source = parquet::FileSource::open((dir_ / "t.parquet").string());
    ASSERT_TRUE(source) << source.error();
    parquet::ReaderOptions o;
    o.batch_rows = 1000;
    o.projection = mask;
    o.widened_integers = side.widened;
    auto reader = parquet::BatchReader::open(*source, *md, std::move(o));
    ASSERT_TRUE(reader) << reader.error();
    side.reader = std::move(*reader);
  }
  // a, b and n are read widened on one side only.
  EXPECT_TRUE(sides[0].widened.empty());
  EXPECT_EQ(sides[1].widened.size(), 3u);
  int64_t batches = 0;
  while (true) {
    std::optional<parquet_scan::TransformedBatch> out[2];
    for (int side = 0; side < 2; ++side) {
      auto batch = sides[side].reader->next();
      ASSERT_TRUE(batch) << batch.error();
      if (!*batch) continue;
      EXPECT_EQ((**batch)->column(0)->type->id, side ? arrow::TypeId::Decimal128 : arrow::TypeId::Int64);
      auto t = (*sides[side].transform)(std::move(**batch));
      ASSERT_TRUE(t) << t.error();
      out[side].emplace(std::move(*t));
    }
    ASSERT_EQ(out[0].has_value(), out[1].has_value());
    if (!out[0]) break;
    ++batches;
    EXPECT_EQ(sides[1].budget.used(), sides[0].budget.used()) << "batch " << batches;
    EXPECT_EQ(sides[1].budget.peak(), sides[0].budget.peak()) << "batch " << batches;
    EXPECT_TRUE(*out[1]->batch->schema == *out[0]->batch->schema);
    for (size_t c = 0; c < out[0]->batch->num_columns(); ++c) {
      EXPECT_EQ(bound::show(out[1]->batch->column(c)), bound::show(out[0]->batch->column(c))) << c;
    }
  }
  EXPECT_EQ(batches, kRows / 1000);
  EXPECT_EQ(sides[1].statistics->input_bytes, sides[0].statistics->input_bytes);
  EXPECT_EQ(sides[1].statistics->input_rows, uint64_t(kRows));
}

}  // namespace
}  // namespace quorlix
