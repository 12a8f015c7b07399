// Typed cells: one value of a row on its way into a catalog table batch.
//
// INSERT converts VALUES literals (session::literal) and query results
// (session::array_cell) into cells checked against the target column; UPDATE
// converts evaluated columns the same way; session::make_batch assembles a
// row set into one record batch of the table's schema. A cell always holds
// the variant that its column's type calls for (NULL aside), so batch
// assembly never converts.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "session.h"
#include "types.h"

namespace quorlix::session {

struct NullCell {
  bool operator==(const NullCell&) const = default;
};
struct DateCell {
  int32_t days = 0;  // since 1970-01-01
  bool operator==(const DateCell&) const = default;
};

// In order: NULL, INTEGER, DECIMAL (unscaled, at the column's scale), REAL
// (finite), BOOLEAN, TEXT, DATE.
using Cell = std::variant<NullCell, int64_t, types::int128, double, bool, std::string, DateCell>;
using Row = std::vector<Cell>;

// One VALUES expression converted for one column.
Expected<Cell> literal(const sql::Expr& expression, const Column& column);

// Whether a value of `value` type may be stored in `column`'s type.
Done validate_assignment_type(types::Type value, const Column& column);

// Row `row` of an evaluated column whose engine type is `value`, converted
// for `column`.
Expected<Cell> array_cell(const arrow::ArrayData& array, int64_t row, types::Type value,
                          const Column& column);

// One record batch of `schema` from the rows (one cell per column each).
Expected<arrow::BatchRef> make_batch(const arrow::SchemaRef& schema, const std::vector<Column>& columns,
                                     const std::vector<Row>& rows);

// Sum of the Arrow memory sizes of a batch's columns.
uint64_t batch_memory_size(const arrow::RecordBatch& batch);

}  // namespace quorlix::session
