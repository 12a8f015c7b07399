// An operand of an element-wise kernel: a whole array, or a scalar given as
// a one-row array whose row stands for every row of the other operand.
#pragma once

#include "arrow/array.h"

namespace quorlix::arrow::compute {

struct Datum {
  ArrayRef array;
  bool is_scalar = false;

  Datum(ArrayRef a) : array(std::move(a)) {}  // NOLINT: arrays convert implicitly
  static Datum scalar(ArrayRef one_row) {
    Datum d(std::move(one_row));
    d.is_scalar = true;
    return d;
  }
  const TypeRef& type() const { return array->type; }
};

}  // namespace quorlix::arrow::compute
