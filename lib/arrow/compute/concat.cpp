/*
 * Joins arrays by measuring all inputs first and then appending each in turn to one appender sized
 * for the total. concat_batches checks every batch against the schema before copying anything,
 * then calls concat once per column.
 */
#include "arrow/compute/concat.h"

#include "arrow/compute/gather.h"

namespace quorlix::arrow::compute {

Result<ArrayRef> concat(const std::vector<ArrayRef>& arrays) {
  if (arrays.empty()) return Err("Invalid argument error: concat requires at least one array");
  const TypeRef& type = arrays[0]->type;
  int64_t rows = 0;
  int64_t bytes = 0;
  for (const auto& a : arrays) {
    if (!(*a->type == *type)) {
      return Err("Invalid argument error: cannot concatenate arrays of different types " +
                 type->to_string() + " and " + a->type->to_string());
    }
    rows += a->length;
    // The difference between last and first offset counts only the bytes a slice really uses:
    // offsets 5, 9, 12 give 7 bytes. Empty arrays are skipped, so their offsets are not read.
    if (a->type->is_binary_like() && a->length > 0)
      bytes += int64_t(a->offsets32()[a->length]) - a->offsets32()[0];
    else if (a->type->is_large_binary_like() && a->length > 0)
      bytes += a->offsets64()[a->length] - a->offsets64()[0];
  }
  // The sum is kept in 64 bits so that it can exceed the 32-bit limit and be seen here, before any
  // row is copied.
  if (type->is_binary_like() && bytes > kMaxOffset32) return Err(offset_overflow_error(*type));
  QX_ASSIGN_OR_RETURN(ArrayAppender out, ArrayAppender::make(type, rows, bytes));
  for (const auto& a : arrays) out.append_range(*a, 0, a->length);
  return out.finish();
}

Result<BatchRef> concat_batches(const SchemaRef& schema, const std::vector<BatchRef>& batches) {
  if (batches.empty()) return RecordBatch::empty(schema);
  const size_t n_fields = schema->num_fields();
  int64_t rows = 0;
  for (size_t b = 0; b < batches.size(); ++b) {
    const RecordBatch& batch = *batches[b];
    // The column count must be checked first, because the loop below indexes the batch's columns
    // by the schema's field numbers.
    if (batch.num_columns() != n_fields) {
      return Err("Invalid argument error: batch " + std::to_string(b) + " has " +
                 std::to_string(batch.num_columns()) + " columns, schema has " +
                 std::to_string(n_fields));
    }
    for (size_t c = 0; c < n_fields; ++c) {
      if (!(*batch.columns[c]->type == *schema->field(c)->type)) {
        return Err("Invalid argument error: batch " + std::to_string(b) + " column " +
                   std::to_string(c) + " has type " + batch.columns[c]->type->to_string() +
                   ", schema expects " + schema->field(c)->type->to_string());
      }
    }
    rows += batch.num_rows;
  }
  std::vector<ArrayRef> columns;
  columns.reserve(n_fields);
  // Reused for every column. Each pass overwrites every slot, so no array from the previous column
  // remains.
  std::vector<ArrayRef> parts(batches.size());
  for (size_t c = 0; c < n_fields; ++c) {
    for (size_t b = 0; b < batches.size(); ++b) parts[b] = batches[b]->columns[c];
    QX_ASSIGN_OR_RETURN(ArrayRef col, concat(parts));
    columns.push_back(std::move(col));
  }
  return RecordBatch::make(schema, std::move(columns), rows);
}

}  // namespace quorlix::arrow::compute
