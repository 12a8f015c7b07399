// The residual (non-equality) predicate of a join, evaluated over candidate
// pairs, and the charged take every join uses to gather columns at rows.
//
// Protocol: JoinFilter::make(predicate, combined fields) once per join;
// then eval(left batch, right batch, left rows, right rows, budget) per
// buffer of candidate pairs (a probe row and a build row with equal keys).
// Only the columns the predicate reads are gathered, each at its side's
// rows, normalised to its engine type and released as soon as the predicate
// has been evaluated. The predicate's columns are numbered over the combined
// schema: the left input's fields followed by the right input's.
//
// gather(column, rows, budget) reserves rows x 17 + 256 bytes (plus the
// taken text bytes of a Utf8 column) before taking, and hands the
// reservation back with the array; "join gather size overflow" when that
// figure passes 64 bits.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "arrow/array.h"
#include "common/result.h"
#include "expr.h"
#include "memory.h"
#include "types.h"

namespace quorlix::join_filter {

// Bytes reserved per gathered row and per gather.
inline constexpr uint64_t kGatherBytesPerRow = 17;
inline constexpr uint64_t kGatherBaseBytes = 256;

struct Gathered {
  arrow::ArrayRef array;
  memory::Reservation reservation;
};

// `column` taken at the UInt32 `rows` (a NULL index gives a NULL row).
Result<Gathered> gather(const arrow::ArrayData& column, const arrow::ArrayData& rows,
                        const memory::Budget& budget);
// The same over plain row numbers (no NULL index).
Result<Gathered> gather(const arrow::ArrayData& column, const uint32_t* rows, uint64_t count,
                        const memory::Budget& budget);
// The bytes that gather reserves for `column` at `rows`, or its failure,
// without taking anything.
Result<uint64_t> gather_bytes(const arrow::ArrayData& column, const uint32_t* rows, uint64_t count);

class JoinFilter {
 public:
  // The prepared residual; fails with the type conversion's message when
  // the predicate reads a field that has no engine type. `predicate` is
  // borrowed from the join node and must outlive the filter.
  static Result<JoinFilter> make(const expr::Expr& predicate,
                                 const std::vector<arrow::FieldRef>& combined_fields);

  struct Evaluated {
    expr::Value value;        // one entry per pair
    uint64_t gathered_bytes;  // memory size of the gathered columns
  };
  // The predicate over every pair (left_rows[k], right_rows[k]).
  Result<Evaluated> eval(const arrow::RecordBatch& left, const arrow::RecordBatch& right,
                         const uint32_t* left_rows, const uint32_t* right_rows, uint64_t pairs,
                         const memory::Budget& budget) const;

  // The columns the predicate reads, ascending, with their engine types.
  const std::vector<std::pair<uint64_t, types::Type>>& columns() const { return columns_; }

 private:
  JoinFilter() = default;
  const expr::Expr* predicate_ = nullptr;
  std::vector<std::pair<uint64_t, types::Type>> columns_;
  size_t field_count_ = 0;
};

// True when a predicate value holds TRUE for pair k (NULL and a value of the
// Null type count as false).
inline bool passes(const arrow::ArrayData& value, int64_t k) {
  if (value.id() == arrow::TypeId::Null) return false;
  return value.is_valid(k) && value.bool_value(k);
}

}  // namespace quorlix::join_filter
