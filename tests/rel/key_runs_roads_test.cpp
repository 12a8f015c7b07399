// A join's output brings each build row's values once per match, in runs
// (a part's suppliers side by side): a grouping by build columns finds a
// row's group from the row before when their keys are equal, both where
// it codes a batch's key columns and where it looks up key rows. Over parts
// with NULLs in every key column and long TEXT keys that differ only in
// bytes the codes' words leave out, joined to four supplier rows each (some
// suppliers NULL), 1, 2, 5 and 8 workers give the groups, distinct counts
// and row counts worked out here, in the order of one worker; under
// budgets from too small to roomy a run gives those rows or refuses as out
// of memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "execute.h"
#include "execute/aggregation.h"
#include "execute/batch_groups.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

constexpr int64_t kParts = 3000;
constexpr int64_t kSuppliersPerPart = 4;

struct Part {
  int64_t id = 0;
  std::optional<std::string> brand, type;
  std::optional<int64_t> size;
};

struct Supply {
  int64_t part = 0;
  std::optional<int64_t> supplier;
};

std::vector<Part> parts() {
  std::vector<Part> out;
  for (int64_t i = 0; i < kParts; ++i) {
    const uint64_t h = test_support::mix(uint64_t(i) * 7919 + 5);
    Part p;
    p.id = i;
    if (h % 53 != 0) p.brand = "Brand#" + std::to_string(1 + h % 5);
    if (h % 47 != 0) {
      // 31 bytes: bytes 16 to 22 lie outside the words a code compares
      // first, and the types differ only there.
      std::string t(31, 'M');
      t[18] = char('a' + (h >> 8) % 6);
      p.type = t;
    }
    if (h % 59 != 0) p.size = int64_t((h >> 16) % 4) * 10;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Supply> supplies() {
  std::vector<Supply> out;
  for (int64_t i = 0; i < kParts; ++i) {
    // A part in seven has no supplier rows.
    if (i % 7 == 3) continue;
    for (int64_t j = 0; j < kSuppliersPerPart; ++j) {
      Supply s;
      s.part = i;
      if ((i + j) % 31 != 0) s.supplier = (i * 13 + j * 101) % 400;
      out.push_back(s);
    }
  }
  return out;
}

bool write_parts(const std::filesystem::path& path, const std::vector<Part>& rows) {
  auto schema = arrow::schema({arrow::field("p_id", arrow::int64()), arrow::field("brand", arrow::utf8()),
                               arrow::field("type", arrow::utf8()), arrow::field("size", arrow::int64())});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), size(arrow::int64());
  arrow::BinaryBuilder brand(arrow::utf8()), type(arrow::utf8());
  for (const Part& p : rows) {
    id.append(p.id);
    p.brand ? brand.append(*p.brand) : brand.append_null();
    p.type ? type.append(*p.type) : type.append_null();
    size.append_option(p.size);
  }
  auto batch = *arrow::RecordBatch::make(schema, {id.finish(), *brand.finish(), *type.finish(), size.finish()},
                                         int64_t(rows.size()));
  return test_support::write_parquet(path, *batch, 1000);
}

bool write_supplies(const std::filesystem::path& path, const std::vector<Supply>& rows) {
  auto schema = arrow::schema({arrow::field("s_part", arrow::int64()), arrow::field("supplier", arrow::int64())});
  arrow::PrimitiveBuilder<int64_t> part(arrow::int64()), supplier(arrow::int64());
  for (const Supply& s : rows) {
    part.append(s.part);
    supplier.append_option(s.supplier);
  }
  auto batch = *arrow::RecordBatch::make(schema, {part.finish(), supplier.finish()}, int64_t(rows.size()));
  return test_support::write_parquet(path, *batch, 2000);
}

using GroupKey = std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<int64_t>>;

// Per group: the distinct suppliers and the joined rows.
struct Expected {
  std::set<int64_t> suppliers;
  int64_t rows = 0;
};

using test_support::int_cell;
using test_support::text_cell;

class KeyRunsRoads : public test_support::FolderFixture {
 protected:
  void SetUp() override {
    make_folder("quorlix-key-runs-roads");
    parts_ = parts();
    supplies_ = supplies();
    ASSERT_TRUE(write_parts(dir_ / "p.parquet", parts_));
    ASSERT_TRUE(write_supplies(dir_ / "s.parquet", supplies_));
    options_.batch_rows = 1000;
    local_ = test_support::parquet_files_in(dir_, {"p", "s"});
    for (const Supply& s : supplies_) {
      const Part& p = parts_[size_t(s.part)];
      Expected& e = expected_[GroupKey{p.brand, p.type, p.size}];
      ++e.rows;
      if (s.supplier) e.suppliers.insert(*s.supplier);
    }
  }
  Result<execute::Execution> run(const std::string& sql, uint64_t workers) {
    options_.workers = workers;
    return test_support::run_relational(sql, options_, local_);
  }

  std::vector<Part> parts_;
  std::vector<Supply> supplies_;
  std::map<GroupKey, Expected> expected_;
};

const std::string kJoin =
    " FROM read_parquet('s'), read_parquet('p') WHERE p_id = s_part GROUP BY brand, type, size";

TEST_F(KeyRunsRoads, EveryWorkerCountGivesTheGroupsWorkedOutHereInOneOrder) {
  // DISTINCT alone (coded by columns at one worker, rows handed to the
  // DISTINCT helpers at more), and beside plain aggregates (key rows).
  const std::vector<std::string> queries = {
      "SELECT brand, type, size, COUNT(DISTINCT supplier)" + kJoin,
      "SELECT brand, type, size, COUNT(DISTINCT supplier), COUNT(*)" + kJoin,
      "SELECT brand, type, size, SUM(supplier), COUNT(*)" + kJoin,
  };
  for (size_t q = 0; q < queries.size(); ++q) {
    std::vector<std::string> one_worker;
    for (uint64_t workers : {1, 2, 5, 8}) {
      {
        SCOPED_TRACE(::testing::Message() << queries[q] << ", " << workers << " workers");
        auto got = run(queries[q], workers);
        ASSERT_TRUE(got) << got.error();
        const arrow::RecordBatch& b = *got->batch;
        ASSERT_EQ(size_t(b.num_rows), expected_.size());
        std::set<GroupKey> seen;
        for (int64_t i = 0; i < b.num_rows; ++i) {
          const GroupKey key{text_cell(*b.column(0), i), text_cell(*b.column(1), i), int_cell(*b.column(2), i)};
          ASSERT_TRUE(seen.insert(key).second) << "group twice, row " << i;
          auto it = expected_.find(key);
          ASSERT_NE(it, expected_.end()) << "row " << i;
          const Expected& e = it->second;
          if (q < 2) {
            EXPECT_EQ(int_cell(*b.column(3), i), int64_t(e.suppliers.size())) << "row " << i;
          }
          if (q >= 1) {
            EXPECT_EQ(int_cell(*b.column(4), i), e.rows) << "row " << i;
          }
        }
        // The same rows in the same order at every worker count.
        const std::vector<std::string> texts = test_support::column_texts(*got);
        if (workers == 1) {
          one_worker = texts;
        } else {
          EXPECT_EQ(texts, one_worker);
        }
      }
    }
  }
}

// Budgets from too small to roomy give the rows of a roomy budget or
// refuse as out of memory.
TEST_F(KeyRunsRoads, BudgetsGiveTheRowsOrRefuseAsOutOfMemory) {
  const std::string sql = "SELECT brand, type, size, COUNT(DISTINCT supplier)" + kJoin;
  auto roomy = run(sql, 1);
  ASSERT_TRUE(roomy) << roomy.error();
  const auto expected = test_support::column_texts(*roomy);
  bool refused = false, passed = false;
  for (uint64_t budget : {uint64_t(256) << 10, uint64_t(1) << 20, uint64_t(2) << 20, uint64_t(64) << 20}) {
    options_.memory_bytes = budget;
    for (uint64_t workers : {1, 8}) {
      SCOPED_TRACE(::testing::Message() << budget << " bytes, " << workers << " workers");
      auto got = run(sql, workers);
      if (got) {
        passed = true;
        EXPECT_EQ(test_support::column_texts(*got), expected);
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
