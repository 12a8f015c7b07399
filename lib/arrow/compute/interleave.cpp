/*
 * Draws rows from several same-typed arrays into one new array by feeding an ArrayAppender with
 * ranges as long as the input allows. Bounds and lengths are checked in full before any copying,
 * because append_range leaves that to its caller. The batch form runs the array form once per
 * column with the same picks, while zip turns the runs of its mask into alternating ranges of its
 * two arguments.
 */
#include "arrow/compute/interleave.h"

#include "arrow/compute/bitmap_words.h"
#include "arrow/compute/gather.h"

namespace quorlix::arrow::compute {

Result<ArrayRef> interleave(const std::vector<ArrayRef>& arrays, std::span<const RowPick> indices) {
  if (arrays.empty()) return Err("Invalid argument error: interleave requires at least one array");
  const TypeRef& type = arrays[0]->type;
  for (const auto& a : arrays) {
    if (!(*a->type == *type)) {
      return Err("Invalid argument error: cannot interleave arrays of different types " +
                 type->to_string() + " and " + a->type->to_string());
    }
  }
  for (const auto& [a, row] : indices) {
    // The array number is tested first, so arrays[a] is not reached with a bad one.
    if (a >= arrays.size() || row >= size_t(arrays[a]->length)) {
      return Err("Invalid argument error: interleave pick (" + std::to_string(a) + ", " +
                 std::to_string(row) + ") out of bounds");
    }
  }
  // Variable-width output is sized first: allocated once, refused whole when
  // it would pass 32-bit offsets.
  int64_t bytes = 0;
  if (type->is_binary_like() || type->is_large_binary_like()) {
    for (const auto& [a, row] : indices) {
      // NULL rows count as no bytes here, although append_range copies whatever their slots span,
      // so the appender's own overflow check still matters.
      if (arrays[a]->is_valid(int64_t(row))) bytes += int64_t(arrays[a]->binary_value(int64_t(row)).size());
    }
    if (type->is_binary_like() && bytes > kMaxOffset32) return Err(offset_overflow_error(*type));
  }
  QX_ASSIGN_OR_RETURN(ArrayAppender out, ArrayAppender::make(type, int64_t(indices.size()), bytes));
  size_t k = 0;
  while (k < indices.size()) {
    // Extends the run while picks stay in the same array and rows rise by one. Picks (0,4), (0,5),
    // (1,0) give a range of two rows from array 0, then one row from array 1. A repeated row ends
    // the run.
    const auto [a, start] = indices[k];
    size_t end = k + 1;
    while (end < indices.size() && indices[end].first == a &&
           indices[end].second == start + (end - k))
      ++end;
    out.append_range(*arrays[a], int64_t(start), int64_t(end - k));
    k = end;
  }
  return out.finish();
}

Result<BatchRef> interleave_batches(const std::vector<BatchRef>& batches,
                                    std::span<const RowPick> indices) {
  if (batches.empty()) return Err("Invalid argument error: interleave requires at least one batch");
  const size_t n_cols = batches[0]->num_columns();
  for (const auto& b : batches) {
    if (b->num_columns() != n_cols)
      return Err("Invalid argument error: cannot interleave batches of different column counts");
  }
  // Repeats the check interleave makes per column, because with no columns interleave is not
  // called and bad picks would go unnoticed.
  for (const auto& [a, row] : indices) {
    if (a >= batches.size() || row >= size_t(batches[a]->num_rows)) {
      return Err("Invalid argument error: interleave pick (" + std::to_string(a) + ", " +
                 std::to_string(row) + ") out of bounds");
    }
  }
  std::vector<ArrayRef> columns;
  std::vector<ArrayRef> parts(batches.size());
  for (size_t c = 0; c < n_cols; ++c) {
    for (size_t b = 0; b < batches.size(); ++b) parts[b] = batches[b]->columns[c];
    QX_ASSIGN_OR_RETURN(ArrayRef col, interleave(parts, indices));
    columns.push_back(std::move(col));
  }
  // The row count is passed explicitly, so a batch without columns still gets the right one.
  return RecordBatch::make_unchecked(batches[0]->schema, std::move(columns),
                                     int64_t(indices.size()));
}

Result<ArrayRef> zip(const ArrayData& mask, const Datum& truthy, const Datum& falsy) {
  if (mask.id() != TypeId::Boolean && mask.id() != TypeId::Null)
    return Err("Invalid argument error: zip mask must be Boolean, got " + mask.type->to_string());
  if (!(*truthy.type() == *falsy.type())) {
    return Err("Invalid argument error: zip arguments differ in type: " +
               truthy.type()->to_string() + " and " + falsy.type()->to_string());
  }
  const int64_t n = mask.length;
  for (const Datum* d : {&truthy, &falsy}) {
    // A scalar must hold exactly one row, which is why take_from can repeat row 0.
    const int64_t want = d->is_scalar ? 1 : n;
    if (d->array->length != want) {
      return Err("Invalid argument error: zip argument length " +
                 std::to_string(d->array->length) + " does not match " + std::to_string(want));
    }
  }
  BitWords bits = true_bits(mask);
  QX_ASSIGN_OR_RETURN(ArrayAppender out, ArrayAppender::make(truthy.type(), n));
  auto take_from = [&](const Datum& d, int64_t s, int64_t e) {
    if (d.is_scalar) {
      out.append_repeated(*d.array, 0, e - s);
    } else {
      out.append_range(*d.array, s, e - s);
    }
  };
  // End of the last true run; the rows from here to the next run come from falsy. For a mask T F F
  // T T the calls are truthy [0,1), falsy [1,3), truthy [3,5), and the empty falsy ranges at both
  // ends append nothing.
  int64_t done = 0;
  for_each_set_run(bits, [&](int64_t s, int64_t e) {
    take_from(falsy, done, s);
    take_from(truthy, s, e);
    done = e;
  });
  // Rows after the last true run, or all rows when the mask has no true entry.
  take_from(falsy, done, n);
  return out.finish();
}

}  // namespace quorlix::arrow::compute
