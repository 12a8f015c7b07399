// Test helper: two record batches equal in schema, row count and every
// column's values, with the first difference named on failure.
#pragma once

#include <gtest/gtest.h>

#include "arrow/array.h"

namespace quorlix::test_support {

inline ::testing::AssertionResult same_batch(const arrow::RecordBatch& a, const arrow::RecordBatch& b) {
  if (!(*a.schema == *b.schema)) return ::testing::AssertionFailure() << "schemas differ";
  if (a.num_rows != b.num_rows) return ::testing::AssertionFailure() << "rows " << a.num_rows << " vs " << b.num_rows;
  for (size_t c = 0; c < a.num_columns(); ++c) {
    if (!arrow::array_equals(*a.column(c), *b.column(c))) {
      return ::testing::AssertionFailure() << "column " << a.schema->field(c)->name << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quorlix::test_support
