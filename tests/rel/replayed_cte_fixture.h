// A file for queries that build a CTE once and read it again: 20,000 rows
// of an id, a key `k` of some 1,500 values and a value `n` with NULLs among
// it, read as `read_parquet('t')` in batches of 128 rows (the 1,500 groups
// make 12 batches, the rows some 150). The roads of replaying or probing a
// built CTE are held against each other over it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "execute.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix::rel::testing {

class ReplayedCteFile : public test_support::FolderFixture {
 protected:
  static constexpr int64_t kRows = 20000;

  // Writes the file under a temporary folder named after `name`; `seed`
  // picks the keys and values.
  void write_file(const std::string& name, uint64_t seed) {
    make_folder(name);
    auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("k", arrow::int64()),
                                 arrow::field("n", arrow::int64())});
    arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), k(arrow::int64()), n(arrow::int64());
    for (int64_t i = 0; i < kRows; ++i) {
      const uint64_t h = test_support::mix(uint64_t(i) * 7919 + seed);
      id.append(i);
      k.append(int64_t((h >> 4) % 1500));
      if (h % 11 != 0) n.append(int64_t((h >> 24) % 100000) - 30000); else n.append_null();
    }
    auto batch = *arrow::RecordBatch::make(schema, {id.finish(), k.finish(), n.finish()});
    ASSERT_TRUE(test_support::write_parquet(dir_ / "f.parquet", *batch, 4000));
    options_.batch_rows = 128;
    local_ = test_support::one_parquet_file((dir_ / "f.parquet").string());
  }
};

// The CTEs read twice: the file's groups, and most of its rows.
inline const std::string kGroupsCte =
    "WITH g AS (SELECT k, SUM(n) AS s, COUNT(*) AS c FROM read_parquet('t') GROUP BY k) ";
inline const std::string kRowsCte = "WITH r AS (SELECT id, k, n * 3 AS v FROM read_parquet('t') WHERE id % 5 <> 2) ";

// Conditions over `id` that fail at id 9000 (a factorial's argument) and
// at id 15000 (a product past 38 digits).
inline const std::string kFailsAt9000 = "FACTORIAL(CASE WHEN id = 9000 THEN 40 ELSE 1 END)";
inline const std::string kFailsAt15000 =
    "id * 1000000000000000000000000000000000 * CASE WHEN id = 15000 THEN 100000 ELSE 1 END";

}  // namespace quorlix::rel::testing
