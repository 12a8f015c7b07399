// Probes of an index whose keys each have one build row take a found key's
// head alone, without reading the row chains. Joins of probe lines to a
// build side of distinct keys, and to one where some keys repeat (the index
// then links rows and the probes walk the chains), by numeric keys in a
// short range (the dense form), spread far apart (hashed) and texts, NULLs
// on both sides and probe keys that find nothing: inner, left outer, semi
// and anti joins and a grouping by build columns above an inner join give
// the rows worked out here at 1, 2, 4 and 8 workers; budgets from too small
// to roomy refuse as out of memory or give the roomy run's rows.
#include <gtest/gtest.h>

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

constexpr int64_t kBuildRows = 1000;
constexpr int64_t kProbeRows = 6000;
constexpr int64_t kSpread = 1000003;

// Build row r's key, or nullopt for a NULL; `repeats`: every eleventh row
// from 5 on takes the key of the row five before it.
std::optional<int64_t> build_key(int64_t r, bool repeats) {
  if (r % 37 == 36) return std::nullopt;
  if (repeats && r % 11 == 5) return build_key(r - 5, false);
  // A permutation of 0..kBuildRows-1 (7 is prime and coprime to 1000).
  return (r * 7 + 3) % kBuildRows;
}

// Probe row i's key (about a tenth past every build key, some NULL) and amount.
std::optional<int64_t> probe_key(int64_t i) {
  const uint64_t h = test_support::mix(uint64_t(i) * 7919 + 5);
  if (h % 29 == 0) return std::nullopt;
  return int64_t(h % uint64_t(kBuildRows + kBuildRows / 10));
}
int64_t probe_amount(int64_t i) { return int64_t(test_support::mix(uint64_t(i) + 99) % 100000); }

std::string text_key(int64_t k) { return "key-" + std::to_string(k) + std::string(size_t(k % 13), 'x'); }
std::string build_name(int64_t r) { return "name " + std::string(size_t(r % 29), char('a' + r % 26)) + std::to_string(r); }

// Key columns: k (the key), h (k spread kSpread apart), t (a text of k).
bool write_build(const std::filesystem::path& path, bool repeats) {
  auto schema = arrow::schema({arrow::field("b_row", arrow::int64()), arrow::field("b_k", arrow::int64()),
                               arrow::field("b_h", arrow::int64()), arrow::field("b_t", arrow::utf8()),
                               arrow::field("b_name", arrow::utf8())});
  arrow::PrimitiveBuilder<int64_t> row(arrow::int64()), k(arrow::int64()), h(arrow::int64());
  arrow::BinaryBuilder t(arrow::utf8()), name(arrow::utf8());
  for (int64_t r = 0; r < kBuildRows; ++r) {
    const std::optional<int64_t> key = build_key(r, repeats);
    row.append(r);
    if (key) {
      k.append(*key);
      h.append(*key * kSpread);
      t.append(text_key(*key));
    } else {
      k.append_null();
      h.append_null();
      t.append_null();
    }
    name.append(build_name(r));
  }
  auto batch = *arrow::RecordBatch::make(schema, {row.finish(), k.finish(), h.finish(), *t.finish(), *name.finish()},
                                         kBuildRows);
  return test_support::write_parquet(path, *batch, 400);
}

bool write_probe(const std::filesystem::path& path) {
  auto schema = arrow::schema({arrow::field("p_id", arrow::int64()), arrow::field("p_k", arrow::int64()),
                               arrow::field("p_h", arrow::int64()), arrow::field("p_t", arrow::utf8()),
                               arrow::field("p_amount", arrow::decimal128(15, 2))});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), k(arrow::int64()), h(arrow::int64());
  arrow::BinaryBuilder t(arrow::utf8());
  arrow::Decimal128Builder amount(15, 2);
  for (int64_t i = 0; i < kProbeRows; ++i) {
    const std::optional<int64_t> key = probe_key(i);
    id.append(i);
    if (key) {
      k.append(*key);
      h.append(*key * kSpread);
      t.append(text_key(*key));
    } else {
      k.append_null();
      h.append_null();
      t.append_null();
    }
    amount.append(probe_amount(i));
  }
  auto batch = *arrow::RecordBatch::make(
      schema, {id.finish(), k.finish(), h.finish(), *t.finish(), amount.finish_unchecked()}, kProbeRows);
  return test_support::write_parquet(path, *batch, 1500);
}

using test_support::int_cell;

class SingleRowProbes : public test_support::FolderFixture {
 protected:
  void SetUp() override {
    make_folder("quorlix-single-row-probes");
    ASSERT_TRUE(write_build(dir_ / "b.parquet", false));
    ASSERT_TRUE(write_build(dir_ / "bd.parquet", true));
    ASSERT_TRUE(write_probe(dir_ / "p.parquet"));
    options_.batch_rows = 500;
    local_ = test_support::parquet_files_in(dir_, {"b", "bd", "p"});
  }

  Result<execute::Execution> run(const std::string& sql, uint64_t workers) {
    options_.workers = workers;
    return test_support::run_relational(sql, options_, local_);
  }
};

// `sql` with @B naming the build file and @K / @P the build and probe key
// columns of one kind (k, h or t).
std::string shaped(std::string sql, const std::string& build, char kind) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"@B", "read_parquet('" + build + "')"},
                          {"@K", std::string("b_") + kind},
                          {"@P", std::string("p_") + kind}}) {
    for (size_t at; (at = sql.find(from)) != std::string::npos;) sql.replace(at, from.size(), to);
  }
  return sql;
}

enum class Shape { Inner, Left, Semi, Anti, Grouped };

struct Query {
  Shape shape;
  const char* sql;
};

const std::vector<Query> kQueries = {
    {Shape::Inner, "SELECT p_id, b_row FROM read_parquet('p'), @B WHERE @P = @K"},
    {Shape::Left, "SELECT p_id, b_row FROM read_parquet('p') LEFT JOIN @B ON @P = @K"},
    {Shape::Semi, "SELECT p_id FROM read_parquet('p') WHERE @P IN (SELECT @K FROM @B)"},
    {Shape::Anti, "SELECT p_id FROM read_parquet('p') WHERE NOT EXISTS (SELECT 1 FROM @B WHERE @K = @P)"},
    {Shape::Grouped,
     "SELECT b_row, b_name, SUM(p_amount), COUNT(*) FROM read_parquet('p'), @B WHERE @P = @K GROUP BY b_row, b_name"},
};

// The rows of a query worked out here, as "a|b|..." texts of integers,
// sorted.
std::vector<std::string> expected_rows(Shape shape, bool repeats) {
  std::multimap<int64_t, int64_t> rows_of_key;  // key -> build row
  for (int64_t r = 0; r < kBuildRows; ++r) {
    if (auto k = build_key(r, repeats)) rows_of_key.emplace(*k, r);
  }
  std::vector<std::string> out;
  std::map<int64_t, std::pair<int64_t, int64_t>> groups;  // build row -> sum, count
  for (int64_t i = 0; i < kProbeRows; ++i) {
    const std::optional<int64_t> k = probe_key(i);
    const auto [from, to] = k ? rows_of_key.equal_range(*k) : std::make_pair(rows_of_key.end(), rows_of_key.end());
    const bool found = from != to;
    switch (shape) {
      case Shape::Inner:
        for (auto it = from; it != to; ++it) out.push_back(std::to_string(i) + "|" + std::to_string(it->second));
        break;
      case Shape::Left:
        if (!found) out.push_back(std::to_string(i) + "|NULL");
        for (auto it = from; it != to; ++it) out.push_back(std::to_string(i) + "|" + std::to_string(it->second));
        break;
      case Shape::Semi:
      case Shape::Anti:
        if (found == (shape == Shape::Semi)) out.push_back(std::to_string(i));
        break;
      case Shape::Grouped:
        for (auto it = from; it != to; ++it) {
          groups[it->second].first += probe_amount(i);
          ++groups[it->second].second;
        }
        break;
    }
  }
  for (const auto& [row, g] : groups) {
    out.push_back(std::to_string(row) + "|" + std::to_string(g.first) + "|" + std::to_string(g.second));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The integer columns of a result (the name column left out) as sorted
// "a|b|..." texts.
std::vector<std::string> result_rows(const execute::Execution& e) {
  std::vector<std::string> out;
  if (!e.batch) return out;
  for (int64_t r = 0; r < e.batch->num_rows; ++r) {
    std::string row;
    for (int c = 0; c < int(e.batch->num_columns()); ++c) {
      const arrow::ArrayData& a = *e.batch->column(c);
      if (a.type->id == arrow::TypeId::Utf8) continue;
      const std::optional<int64_t> v = int_cell(a, r);
      row += (row.empty() ? "" : "|") + (v ? std::to_string(*v) : std::string("NULL"));
    }
    out.push_back(std::move(row));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SingleRowProbes, JoinsGiveTheRowsWorkedOutHereInOneOrder) {
  for (const bool repeats : {false, true}) {
    for (const Query& q : kQueries) {
      const std::vector<std::string> expected = expected_rows(q.shape, repeats);
      ASSERT_FALSE(expected.empty());
      for (const char kind : {'k', 'h', 't'}) {
        const std::string sql = shaped(q.sql, repeats ? "bd" : "b", kind);
        for (uint64_t workers : {1, 2, 4, 8}) {
          SCOPED_TRACE(::testing::Message() << sql << ", " << workers << " workers");
          auto got = run(sql, workers);
          ASSERT_TRUE(got) << got.error();
          EXPECT_EQ(result_rows(*got), expected);
          // One order at every worker count.
          auto serial = run(sql, 1);
          ASSERT_TRUE(serial) << serial.error();
          EXPECT_EQ(test_support::column_texts(*got), test_support::column_texts(*serial));
          // The dense form for the short range, hashed for the others.
          EXPECT_EQ(got->metrics.join_dense_indexes, kind == 'k' ? 1u : 0u);
        }
      }
    }
  }
}

// Budgets from too small to roomy. At 8 workers which run fits turns on
// timing between about 240 and 470 KiB for the join and 1.1 and 1.4 MiB
// for the grouping above it, so no budget lies there (768 KiB: the join
// passes, the grouping refuses).
TEST_F(SingleRowProbes, BudgetsRefuseOrGiveTheRoomyRows) {
  for (const Query& q : {kQueries[0], kQueries[4]}) {
    for (const char kind : {'k', 't'}) {
      const std::string sql = shaped(q.sql, "b", kind);
      SCOPED_TRACE(sql);
      auto roomy = run(sql, 1);
      ASSERT_TRUE(roomy) << roomy.error();
      test_support::expect_budgets_bound(
          options_, {uint64_t(32) << 10, uint64_t(96) << 10, uint64_t(768) << 10, uint64_t(64) << 20}, {1, 8},
          test_support::column_texts(*roomy), [&](uint64_t workers) { return run(sql, workers); });
    }
  }
}

}  // namespace
}  // namespace quorlix
