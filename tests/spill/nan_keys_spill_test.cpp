// REAL join keys holding NaN (both signs), -0.0 and NULL on the spilled
// join: a NaN key matches nothing, as a NULL one, and -0.0 matches 0.0, in
// inner, LEFT, SEMI and ANTI joins, as on the in-memory road.
#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

// Runs joins over two small Parquet files with the spill setting on and off and expects the same
// rows from both. SetUp stores the REAL keys by bit pattern, so NaN sign and payload and the sign
// of zero are chosen exactly; rows() then runs one query in either mode for the test to compare.
struct NaNKeysSpilled : test_support::FolderFixture {
  void SetUp() override {
    make_folder("qx-nan-keys-spill");
    write("a", {{1, 0x7FF8000000000000ULL}, {2, std::bit_cast<uint64_t>(1.5)}, {3, 0x8000000000000000ULL},
                {4, std::nullopt}, {5, 0xFFF8000000000000ULL}, {6, std::bit_cast<uint64_t>(2.5)}});
    // Against a, only two pairs can match: a.3 (-0.0) with b.2 (bits 0, so 0.0), and a.6 with b.3
    // (both 2.5). The NaN in a.5 has the very bits of b.1, so a join comparing raw bits would
    // wrongly pair them.
    write("b", {{1, 0xFFF8000000000000ULL}, {2, 0}, {3, std::bit_cast<uint64_t>(2.5)},
                {4, 0x7FF0000000000001ULL}, {5, std::nullopt}});
    local_ = test_support::parquet_files_in(dir_, {"a", "b"});
  }

  // (id, the REAL value's bit pattern or NULL) rows as read_parquet('name').
  void write(const std::string& name, const std::vector<std::pair<int64_t, std::optional<uint64_t>>>& rows) {
    arrow::PrimitiveBuilder<int64_t> id(arrow::int64());
    arrow::PrimitiveBuilder<double> r(arrow::float64());
    for (const auto& [i, bits] : rows) {
      id.append(i);
      if (bits) r.append(std::bit_cast<double>(*bits)); else r.append_null();
    }
    auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("r", arrow::float64())});
    auto batch = *arrow::RecordBatch::make(schema, {id.finish(), r.finish()}, int64_t(rows.size()));
    // ASSERT_TRUE returns from this function alone, which must therefore return void; SetUp goes
    // on after a failure here.
    ASSERT_TRUE(test_support::write_parquet(dir_ / (name + ".parquet"), *batch, 2));
  }

  std::vector<std::string> rows(const std::string& sql, bool spilled) {
    options_.workers = 2;
    options_.batch_rows = 2;
    options_.spill = spilled ? test_support::spill_settings(dir_ / "spill") : nullptr;
    auto got = test_support::run_relational(sql, options_, local_);
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function returning a
    // value. A failed query yields an empty vector, which then also fails the comparison, as no
    // case expects zero rows.
    EXPECT_TRUE(got) << sql << ": " << (got ? "" : got.error());
    return got ? test_support::sorted_row_texts(*got) : std::vector<std::string>{};
  }
};

TEST_F(NaNKeysSpilled, NaNKeysMatchNothing) {
  const struct {
    const char* sql;
    std::vector<std::string> expected;
  } cases[] = {
      {"SELECT a.id, b.id FROM read_parquet('a') a JOIN read_parquet('b') b ON a.r = b.r", {"[3]|[2]|", "[6]|[3]|"}},
      {"SELECT a.id, b.id FROM read_parquet('a') a LEFT JOIN read_parquet('b') b ON a.r = b.r",
       {"[1]|[null]|", "[2]|[null]|", "[3]|[2]|", "[4]|[null]|", "[5]|[null]|", "[6]|[3]|"}},
      {"SELECT a.id FROM read_parquet('a') a WHERE EXISTS (SELECT 1 FROM read_parquet('b') b WHERE b.r = a.r)",
       {"[3]|", "[6]|"}},
      {"SELECT a.id FROM read_parquet('a') a WHERE NOT EXISTS "
       "(SELECT 1 FROM read_parquet('b') b WHERE b.r = a.r)",
       {"[1]|", "[2]|", "[4]|", "[5]|"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // EXPECT_EQ on vectors compares position by position, so each expected list has to stand in
    // the order of the sorted row texts.
    EXPECT_EQ(rows(c.sql, true), c.expected);
    EXPECT_EQ(rows(c.sql, false), c.expected);
  }
}

}  // namespace
}  // namespace quorlix
