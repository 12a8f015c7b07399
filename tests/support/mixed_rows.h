// Test fixtures on disk: rows of two INTEGER keys (the second nullable), a
// TEXT key, an INTEGER value and a DECIMAL(38, 0) value, written as one
// Parquet file. The grouping tests that hold two roads of a partitioned
// fold against each other make their rows and write them with this.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "support/parquet_file.h"
#include "types.h"

namespace quorlix::test_support {

struct MixedRow {
  int64_t id = 0;
  int64_t a = 0;
  std::optional<int64_t> b;
  std::string s;
  int64_t x = 0;
  types::int128 d = 0;
};

// Writes `rows` as columns id, a, b, s, x, d to `path`, in row groups of
// `group_rows`. Use as ASSERT_TRUE(write_mixed_rows(...)).
inline ::testing::AssertionResult write_mixed_rows(const std::filesystem::path& path,
                                                   const std::vector<MixedRow>& rows, int64_t group_rows) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("a", arrow::int64()),
                               arrow::field("b", arrow::int64()), arrow::field("s", arrow::utf8()),
                               arrow::field("x", arrow::int64()), arrow::field("d", arrow::decimal128(38, 0))});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), a(arrow::int64()), b(arrow::int64()), x(arrow::int64());
  arrow::BinaryBuilder s(arrow::utf8());
  arrow::Decimal128Builder d(38, 0);
  for (const MixedRow& r : rows) {
    id.append(r.id);
    a.append(r.a);
    if (r.b) b.append(*r.b); else b.append_null();
    s.append(r.s);
    x.append(r.x);
    d.append(r.d);
  }
  auto text = s.finish();
  if (!text) return ::testing::AssertionFailure() << "building the text column: " << text.error();
  auto batch = arrow::RecordBatch::make(schema, {id.finish(), a.finish(), b.finish(), *text, x.finish(),
                                                 d.finish_unchecked()});
  if (!batch) return ::testing::AssertionFailure() << "making the batch: " << batch.error();
  return write_parquet(path, **batch, group_rows);
}

}  // namespace quorlix::test_support
