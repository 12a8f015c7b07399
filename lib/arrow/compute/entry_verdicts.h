// Text tests run once per dictionary entry instead of once per row.
//
// A Utf8 array decoded from a dictionary carries DictionaryCodes (see
// arrow/array.h): the entry number of every row. test_entries evaluates a
// test on each distinct entry the rows use, the first time a row needs it,
// and reads every other row's verdict by its code. Verdicts are remembered
// per thread, keyed by the dictionary and a caller-chosen text that must
// name the test completely (operator and operands), so all batches of one
// column chunk share them. A remembered dictionary is held weakly: once its
// chunk is gone the verdicts are forgotten and can never be mistaken for
// those of a new dictionary at the same address.
//
// The result is exactly what testing every row's bytes gives: the entries
// are the rows' bytes, and the test is the same function.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "arrow/array.h"

namespace quorlix::arrow::compute {

// When `values` carries dictionary codes: writes bit i of `out` (whole
// bytes, bytes_for_bits(length) of them) as (test(row i) != invert) for
// valid rows and 0 for NULL rows, and returns true. Otherwise writes
// nothing and returns false.
bool test_entries(const ArrayData& values, std::string_view key,
                  const std::function<bool(std::string_view)>& test, bool invert, uint8_t* out);

}  // namespace quorlix::arrow::compute
